/*
 * Shows the session's state in the bar and passes the user's clicks back to it. Clicks go straight
 * to the session or to the window's callbacks and change nothing in the bar themselves; a timer
 * polls the session 30 times a second through refresh, which brings the controls, the overview and
 * the drawn texts up to date. The texts are kept as members, so that refresh can compare them and
 * repaint only the boxes that changed, and paint merely draws what is stored.
 */
#include "app/SongBar.h"

#include "app/AppLayout.h"

#include "ui/Style.h"

#include <cmath>

namespace kvm::app
{

namespace
{

constexpr int kTickHz = 30;
// 300 ticks, which is ten seconds at 30 ticks a second.
constexpr int kNoticeTicks = 10 * kTickHz;

juce::Rectangle<int> box(const layout::Box& b)
{
    return { b.x, b.y, b.width, b.height };
}

// Rounds down, so the clock doesn't run ahead of the song: 125.37 s gives "2:05", or "2:05.3" with
// tenths. Minutes are not folded into hours, so 3661 s reads "61:01". Negative times count as
// zero.
juce::String clock(double seconds, bool tenths)
{
    seconds = std::max(0.0, seconds);
    const auto whole = static_cast<int>(std::floor(seconds));
    auto text = juce::String(whole / 60) + ":" + juce::String(whole % 60).paddedLeft('0', 2);
    if (tenths)
        text << "." << juce::String(static_cast<int>(std::floor((seconds - whole) * 10.0)));
    return text;
}

// Empty while no sample rate is known. The rate gets a decimal only when it is no whole number of
// kHz: 48000 gives 48, 44100 gives 44.1.
juce::String describeFormat(const io::AudioInfo& info)
{
    if (info.sampleRate <= 0.0)
        return {};
    juce::String text(info.container);
    if (info.floatingPoint)
        text << " 32-bit float";
    else if (info.bitsPerSample > 0)
        text << " " << info.bitsPerSample << "-bit";
    text << ", " << juce::String(info.sampleRate / 1000.0, std::fmod(info.sampleRate, 1000.0) == 0.0 ? 0 : 1) << " kHz, "
         << (info.channels == 1 ? "mono" : "stereo");
    return text;
}

juce::String figures(const char* what, const SongSketch& s)
{
    // SongSketch starts its levels at -100 and -120, meaning not measured; both fall under this
    // limit and show as dashes.
    const auto v = [](float x) { return x <= -99.0f ? juce::String("--") : juce::String(x, 1); };
    return juce::String(what) + " " + v(s.integrated) + " LUFS, LRA " + juce::String(s.range, 1) + " LU, short-term max "
           + v(s.shortTermMax) + ", true peak " + v(s.truePeak) + " dBTP";
}

} // namespace

// The session is held by reference and must outlive the bar. The refresh before the timer starts
// fills the controls at once instead of one tick later.
SongBar::SongBar(AppSession& s) : session(s)
{
    for (auto* b : { &openButton, &homeButton, &playButton, &stopButton, &loopButton, &assistButton, &analyseButton, &exportButton })
    {
        // Keys belong to the window's shortcuts, not to whichever button was clicked last.
        b->setWantsKeyboardFocus(false);
        addAndMakeVisible(*b);
    }
    openButton.setTooltip("Open songs (Ctrl+O); or drop audio files on the window");
    homeButton.setTooltip("Back to the start (Home)");
    playButton.setTooltip("Play or pause (Space)");
    stopButton.setTooltip("Stop and go back to the start");
    loopButton.setTooltip("Play the chosen region over and over (L); drag across the overview to choose it");
    assistButton.setTooltip("The Master Assistant on the whole song: it listens to the loudest 30 s and sets the chain");
    analyseButton.setTooltip("Measure the master: the whole song through the chain, drawn over the song in the overview");
    exportButton.setTooltip("Write the master: delivery profile, format, rate, word length (Ctrl+E)");

    // Tested at the click, as the window can set its callbacks only after the bar has been
    // constructed.
    openButton.onClick = [this] { if (onOpen) onOpen(); };
    homeButton.onClick = [this] { session.goToStart(); };
    playButton.onClick = [this] { session.togglePlay(); };
    stopButton.onClick = [this] { session.stop(); };
    loopButton.onClick = [this] { session.toggleLoop(); };
    assistButton.onClick = [this] { session.assistWholeSong(); };
    analyseButton.onClick = [this] { session.analyseMaster(); };
    exportButton.onClick = [this] { if (onExport) onExport(); };

    songBox.setWantsKeyboardFocus(false);
    songBox.setTextWhenNothingSelected("No song");
    songBox.setTextWhenNoChoicesAvailable("No song");
    songBox.setTooltip("The songs open in the app; each keeps its own chain");
    songBox.onChange = [this] {
        const int index = songBox.getSelectedItemIndex();
        // Nothing selected gives index -1, and picking the song already current must not select it
        // again.
        if (index >= 0 && index != session.getCurrentIndex())
            session.selectSong(index);
    };
    addAndMakeVisible(songBox);

    overview.onSeek = [this](double seconds) { session.seekSeconds(seconds); };
    overview.onLoop = [this](double start, double end) { session.setLoopSeconds(start, end); };
    addAndMakeVisible(overview);

    // Changing the size calls resized, which places the children.
    setSize(layout::canvasWidth, layout::barHeight);
    refresh();
    startTimerHz(kTickHz);
}

SongBar::~SongBar()
{
    // No tick may reach refresh while the members it uses are being destroyed.
    stopTimer();
}

// A second notice replaces the first and starts the full time again.
void SongBar::showNotice(const juce::String& text)
{
    noticeText = text;
    noticeCountdown = kNoticeTicks;
    repaint(box(layout::status));
}

// The boxes are fixed positions on the canvas and don't follow the component's size; scaling has
// to happen outside the bar.
void SongBar::resized()
{
    openButton.setBounds(box(layout::open));
    songBox.setBounds(box(layout::songBox));
    homeButton.setBounds(box(layout::home));
    playButton.setBounds(box(layout::play));
    stopButton.setBounds(box(layout::stop));
    loopButton.setBounds(box(layout::loop));
    assistButton.setBounds(box(layout::assist));
    analyseButton.setBounds(box(layout::analyse));
    exportButton.setBounds(box(layout::exportButton));
    overview.setBounds(box(layout::overview));
}

void SongBar::paint(juce::Graphics& g)
{
    // The drawing is cached, so nothing that changes from tick to tick may go in here; the texts
    // are drawn over it afterwards.
    background.paint(g, getLocalBounds(), [](juce::Graphics& pic) {
        const auto area = juce::Rectangle<float>(0.0f, 0.0f, static_cast<float>(layout::canvasWidth), static_cast<float>(layout::barHeight));
        drawPanel(pic, area, Palette::panel.brighter(0.06f), 0.0f);
        // The same rule under it as under the editor's header.
        pic.setColour(juce::Colours::black.withAlpha(0.9f));
        pic.fillRect(area.getX(), area.getBottom() - 3.5f, area.getWidth(), 2.0f);
        pic.setColour(Palette::accent.withAlpha(0.75f));
        pic.fillRect(area.getX(), area.getBottom() - 1.5f, area.getWidth(), 1.5f);
    });

    const auto format = box(layout::format).toFloat();
    g.setColour(Palette::text);
    g.setFont(plainFont(12.0f));
    // The format box holds two lines: the format in its top 15 units, the length in the rest.
    g.drawFittedText(formatText, format.withHeight(15.0f).toNearestInt(), juce::Justification::centredLeft, 1);
    g.setColour(Palette::textDim);
    g.setFont(plainFont(11.0f));
    g.drawFittedText(lengthText, format.withTrimmedTop(15.0f).toNearestInt(), juce::Justification::centredLeft, 1);

    const auto position = box(layout::position).toFloat();
    drawWell(g, position, 3.0f);
    g.setColour(Palette::text.interpolatedWith(Palette::accent, 0.45f));
    g.setFont(boldFont(15.0f, 0.04f));
    g.drawFittedText(positionText, position.reduced(6.0f, 0.0f).toNearestInt(), juce::Justification::centred, 1);

    const auto status = box(layout::status);
    g.setFont(plainFont(11.5f));
    // A notice covers the status line without replacing its text. refresh keeps statusText current
    // meanwhile, so the right line is back when the notice ends.
    if (noticeCountdown > 0)
    {
        g.setColour(Palette::violet);
        g.drawFittedText(noticeText, status, juce::Justification::centredLeft, 1, 0.9f);
    }
    else
    {
        g.setColour(Palette::textDim);
        g.drawFittedText(statusText, status, juce::Justification::centredLeft, 1, 0.9f);
    }
}

// Runs on each refresh but refills the list only when the number of songs or the current one has
// changed. The shown values start at -1 and -2, and a count is never -1, so the first call fills
// it even with no song open.
void SongBar::refreshSongBox()
{
    const int count = session.getSongCount();
    const int current = session.getCurrentIndex();
    if (count == shownSongs && current == shownCurrent)
        return;
    shownSongs = count;
    shownCurrent = current;
    // Changes made here are silent; otherwise onChange would take them for the user's choice and
    // call selectSong.
    songBox.clear(juce::dontSendNotification);
    for (int i = 0; i < count; ++i)
        songBox.addItem(session.getSong(i).file.getFileName(), i + 1);
    if (current >= 0)
        songBox.setSelectedItemIndex(current, juce::dontSendNotification);
    songBox.setEnabled(count > 0);
}

// Collects everything into locals first, then hands the overview its state and compares the texts
// with those on screen. It may also be called outside the timer; each extra call moves the
// blinking on by one tick but leaves the notice's countdown alone.
void SongBar::refresh()
{
    refreshSongBox();
    const auto* song = session.getCurrentSong();
    SongOverview::State view;
    view.emptyText = "Open a song (OPEN, Ctrl+O) or drop audio files here";
    juce::String format, length, position, status;
    if (song != nullptr)
    {
        const double rate = song->info.sampleRate;
        const double seconds = rate > 0.0 ? static_cast<double>(song->info.frames) / rate : 0.0;
        format = describeFormat(song->info);
        // Until the song has been read through, its length is given without tenths and as "about";
        // an unknown length shows nothing.
        length = song->analysis != nullptr ? clock(seconds, true) : seconds > 0.0 ? "about " + clock(seconds, false) : juce::String();
        position = clock(session.getPositionSeconds(), true) + " / " + clock(seconds, true);
        if (song->analysis != nullptr)
        {
            // An analysis attached to a song must carry its sketch, as it is dereferenced for the
            // status text below. analyseSong sets it whenever it succeeds.
            view.song = song->analysis->sketch;
            const auto& t = song->analysis->track;
            if (t.in.rate > 0.0 && t.stretchLength > 0)
            {
                // From frames to seconds: at 44100 Hz, a start of 1,323,000 and a length of
                // 1,323,000 mark 30 s to 60 s.
                view.heardStart = static_cast<double>(t.stretchStart) / t.in.rate;
                view.heardEnd = view.heardStart + static_cast<double>(t.stretchLength) / t.in.rate;
            }
            status = figures("Song", *view.song);
        }
        view.master = song->master;
        view.masterSource = song->masterSource;
        view.masterStale = song->masterStale;
        if (song->master != nullptr)
            status << "    |    " << figures("Master", *song->master);
        view.length = seconds;
        view.position = session.getPositionSeconds();
        view.loopStart = session.getLoopStartSeconds();
        view.loopEnd = session.getLoopEndSeconds();
        view.loopOn = session.isLoopOn();
        view.readingProgress = session.readingProgress();
        view.masterProgress = session.masterProgress();
    }
    else
    {
        position = "-:-- / -:--";
        status = session.isLiveInput() ? "Live input plays through the chain" : "No song open";
    }
    // Comes after both branches, so that live input replaces the song's clock as well.
    if (session.isLiveInput())
        position = "LIVE INPUT";
    // Cheap to call on each tick, since the overview ignores a state equal to its own.
    overview.update(view);

    // A cycle of 20 ticks, two thirds of a second: lit for 14 ticks, dark for 6.
    blink = (blink + 1) % 20;
    const bool lit = blink < 14;
    playButton.setButtonText(session.isPlaying() ? "PAUSE" : "PLAY");
    playButton.setToggleState(session.isPlaying(), juce::dontSendNotification);
    loopButton.setToggleState(session.isLoopOn(), juce::dontSendNotification);
    const bool assisting = session.isAssisting();
    const auto assistText = assisting ? juce::String("LISTENING") : juce::String("ASSIST SONG");
    if (assistButton.getButtonText() != assistText)
        assistButton.setButtonText(assistText);
    assistButton.setToggleState(assisting && lit, juce::dontSendNotification);
    analyseButton.setToggleState(session.isAnalysingMaster() && lit, juce::dontSendNotification);
    auto* job = session.getExport();
    // A finished job may still be there, so a pointer alone doesn't mean that an export is
    // running.
    const bool exporting = job != nullptr && ! job->isDone();
    const auto exportText = exporting ? "EXPORT " + juce::String(juce::roundToInt(job->progress() * 100.0)) + " %" : juce::String("EXPORT");
    if (exportButton.getButtonText() != exportText)
        exportButton.setButtonText(exportText);
    exportButton.setToggleState(exporting && lit, juce::dontSendNotification);
    // OPEN is left out, being the way to get a first song.
    for (auto* b : { &homeButton, &playButton, &stopButton, &loopButton, &assistButton, &analyseButton, &exportButton })
        b->setEnabled(song != nullptr);

    if (format != formatText || length != lengthText)
    {
        formatText = format;
        lengthText = length;
        repaint(box(layout::format));
    }
    // The text has tenths of a second, so in normal playback it changes about ten times a second,
    // not on all 30 ticks.
    if (position != positionText)
    {
        positionText = position;
        repaint(box(layout::position));
    }
    if (status != statusText)
    {
        statusText = status;
        repaint(box(layout::status));
    }
}

void SongBar::timerCallback()
{
    // Repaints once, on the tick where the countdown reaches zero, to bring the status text back.
    if (noticeCountdown > 0 && --noticeCountdown == 0)
        repaint(box(layout::status));
    refresh();
}

} // namespace kvm::app
