/*
 * Collects the export choices, hands them to the session as one ExportRequest and turns the
 * finished job into a report. A change of profile fills in the other choices, and a change of
 * format adapts the output name; the choices reach the settings when an export starts. The running
 * flag locks the controls while a timer polls the session's job, whose results are read once it is
 * done. reportOf() makes plain lines and cells out of the run, and ReportView draws them or a
 * single message. The job belongs to the session, so destroying the dialog does not end it.
 */
#include "app/ExportDialog.h"

#include "app/AppLayout.h"

#include "render/Profiles.h"
#include "render/Report.h"

#include "ui/Style.h"

#include <cmath>

namespace kvm::app
{

namespace
{

juce::Rectangle<int> box(const layout::Box& b)
{
    return { b.x, b.y, b.width, b.height };
}

// Levels at or below -99 are printed as "--", while -14.04 gives "-14.0". The report tests a
// track's target against the same bound.
juce::String v1(float x)
{
    return x <= -99.0f ? juce::String("--") : juce::String(x, 1);
}

juce::String hz(double rate)
{
    return juce::String(static_cast<long>(std::lround(rate))) + " Hz";
}

struct FormatChoice
{
    const char* label;
    const char* name;      // as the render layer takes it
    const char* extension;
};

// Index plus one is the format box's id, and that id is what remember() stores, so a new format
// belongs at the end: reordering would change what a stored choice means. The clamps written as 0
// to 5 further down count on these six rows.
const FormatChoice kFormats[] = {
    { "WAV", "wav", ".wav" },   { "FLAC", "flac", ".flac" }, { "AIFF", "aiff", ".aiff" },
    { "MP3", "mp3", ".mp3" },   { "Opus", "opus", ".opus" }, { "AAC (.m4a)", "aac", ".m4a" },
};
// Box ids are the index plus two, id 1 being the song's own rate: 48000 sits at index 1 and has id
// 3. The constructor's limit of 5 goes with these four rates.
const double kRates[] = { 44100.0, 48000.0, 88200.0, 96000.0 };
// Runs parallel to the labels below, with box ids one above the index. currentRequest() treats
// entry 0 as the default, so "24" has to stay first.
const char* const kBits[] = { "24", "16", "32f" };
const char* const kBitsLabels[] = { "24-bit", "16-bit", "32-bit float" };

// The file a typed path names; none for a relative or empty one.
juce::File fileFromText(const juce::String& text)
{
    const auto path = text.trim();
    return juce::File::isAbsolutePath(path) ? juce::File(path) : juce::File();
}

int formatIndex(io::FileFormat f)
{
    // Compares through formatFromName(), so the table needs no enum values of its own. A format
    // that is not in it falls back to index 0, WAV.
    for (int i = 0; i < static_cast<int>(std::size(kFormats)); ++i)
    {
        io::FileFormat g {};
        if (io::formatFromName(kFormats[i].name, g) && g == f)
            return i;
    }
    return 0;
}

// The chain's notes on what the export did, in the command line's words.
juce::String correctionNote(const render::Track& t)
{
    if (! t.corrected || t.correction == nullptr)
        return {};
    char text[200];
    std::snprintf(text, sizeof(text), "Correction for the whole file: maximizer %+.1f -> %+.1f dB",
                  static_cast<double>(t.startGain), static_cast<double>(t.choice.maxGain));
    juce::String note(text);
    // The output gain is mentioned just when the correction moved it away from its setting;
    // otherwise the note has the maximizer's gains alone, as in "+3.0 -> +4.5 dB".
    if (t.choice.outGain != t.correction->settingsOutGain())
    {
        std::snprintf(text, sizeof(text), ", output gain %+.1f -> %+.1f dB", static_cast<double>(t.correction->settingsOutGain()),
                      static_cast<double>(t.choice.outGain));
        note << text;
    }
    return note + " (loudness measured at " + juce::String(static_cast<int>(t.correction->points().size())) + " gains)";
}

juce::String targetText(const render::Run& run, float target)
{
    if (run.measure == render::LevelMeasure::rms)
        return "RMS " + juce::String(target, 1) + " dB (window " + juce::String(run.windowLow, 0) + " to "
               + juce::String(run.windowHigh, 0) + ")";
    return juce::String(target, 1) + " LUFS";
}

} // namespace

// ---------------------------------------------------------------------------
// The report

ExportReport reportOf(const ExportJob& job)
{
    ExportReport r;
    const auto& run = job.getRun();
    const auto& failure = job.getFailure();
    // Tested ahead of the failures, because a cancelled run can also carry a failure code and
    // would otherwise be reported as failed.
    if (job.wasCancelled() || failure.code == render::cancelled)
    {
        r.result.push_back("Export cancelled: nothing was written, an existing file is as it was.");
        return r;
    }
    if (failure.code != render::noFailure)
    {
        r.result.push_back("Export failed: " + juce::String(failure.message));
        for (const auto& f : job.getFileFailures())
            if (f != failure.message)
                r.result.push_back(juce::String(f));
        return r;
    }
    r.ok = true;
    // The first track that succeeded and still has its processor speaks for the whole run in the
    // delivery line. Finding none is reported as nothing written, and ok goes back to false.
    const auto* first = [&]() -> const render::Track* {
        for (const auto& t : run.tracks)
            if (t->failure.code == render::noFailure && t->processor != nullptr)
                return t.get();
        return nullptr;
    }();
    if (first == nullptr)
    {
        r.ok = false;
        r.result.push_back("Nothing was written.");
        for (const auto& f : job.getFileFailures())
            r.result.push_back(juce::String(f));
        return r;
    }
    // The conversion is mentioned just when the rates differ: a 96000 Hz song delivered at 44100
    // Hz reads "44100 Hz (converted from 96000 Hz)".
    const auto delivery = [&](const render::Track& t) {
        juce::String line = juce::String(run.plan.formatName) + ", " + juce::String(render::codecText(run.plan)) + ", " + hz(t.outRate);
        if (t.outRate != t.in.rate)
            line << " (converted from " << hz(t.in.rate) << ")";
        return line + ", dither: " + juce::String(render::ditherText(run.plan, t.ditherCode));
    };
    const float ceiling = run.ceiling;
    if (run.mode == render::Mode::single)
    {
        const auto& t = *first;
        r.head.push_back(t.inFile.getFileName() + " -> " + t.outFile.getFullPathName());
        r.head.push_back("Delivery: " + delivery(t));
    }
    else
    {
        int written = 0;
        for (const auto& t : run.tracks)
            written += t->failure.code == render::noFailure ? 1 : 0;
        r.head.push_back("Album: " + juce::String(written) + " of " + juce::String(static_cast<int>(run.tracks.size()))
                         + " file(s) -> " + job.getRequest().output.getFullPathName());
        r.head.push_back("Delivery: " + delivery(*first));
    }
    if (run.profile != nullptr)
        r.head.push_back("Profile " + juce::String(run.profile->name) + ": " + juce::String(run.profile->title));
    for (const auto& note : run.notes)
        r.head.push_back(juce::String(note));
    if (run.mode == render::Mode::single && ! correctionNote(*first).isEmpty())
        r.head.push_back(correctionNote(*first));
    r.head.push_back((run.aimed ? "Target " + targetText(run, run.target) : juce::String("No loudness target")) + ", ceiling "
                     + juce::String(ceiling, 1) + " dBTP");

    if (run.mode == render::Mode::single)
    {
        const auto& t = *first;
        r.columns = { "LUFS-I", "S max", "M max", "LRA", "dBTP", "dBFS" };
        // The cells must come in the order of the columns above, since ReportView matches them by
        // position.
        const auto row = [](const char* label, const render::StreamMeasure& m) {
            return ExportReport::Row { label, { v1(m.integrated()), v1(m.shortTermMax), v1(m.momentaryMax), juce::String(m.range(), 1),
                                                v1(m.truePeakDb()), v1(m.samplePeakDb()) } };
        };
        r.rows.push_back(row("Before", t.before));
        r.rows.push_back(row("After", t.after));
        const auto v = render::verdictOf(run, t);
        char text[240];
        // Three wordings: a LUFS target, an RMS target with its window, or no target to compare
        // with. The UTF-8 pointers belong to temporaries that live until the snprintf call is
        // over, which is long enough.
        if (v.aimed && t.target > -99.0f && run.measure != render::LevelMeasure::rms)
            std::snprintf(text, sizeof(text), "Result: %s LUFS integrated (target %.1f), true peak %s dBTP (ceiling %.1f)",
                          v1(t.after.integrated()).toRawUTF8(), static_cast<double>(t.target), v1(t.after.truePeakDb()).toRawUTF8(),
                          static_cast<double>(ceiling));
        else if (v.aimed && run.measure == render::LevelMeasure::rms)
            std::snprintf(text, sizeof(text), "Result: RMS %s dB (window %.0f to %.0f), %s LUFS integrated, true peak %s dBTP (ceiling %.1f)",
                          v1(t.after.rmsDb()).toRawUTF8(), static_cast<double>(run.windowLow), static_cast<double>(run.windowHigh),
                          v1(t.after.integrated()).toRawUTF8(), v1(t.after.truePeakDb()).toRawUTF8(), static_cast<double>(ceiling));
        else
            std::snprintf(text, sizeof(text), "Result: %s LUFS integrated, true peak %s dBTP (ceiling %.1f)",
                          v1(t.after.integrated()).toRawUTF8(), v1(t.after.truePeakDb()).toRawUTF8(), static_cast<double>(ceiling));
        // Has to be the first result line: ReportView draws that one bold and in teal, and the
        // lines after it in orange as remarks.
        r.result.push_back(text);
        if (t.encodedMeasured)
            r.result.push_back("True peak after encoding " + juce::String(t.encoded.truePeakDb(), 2) + " dBTP (before encoding "
                               + juce::String(t.after.truePeakDb(), 2) + ")");
        if (! v.miss.empty())
            r.result.push_back(juce::String(v.miss));
        return r;
    }

    r.columns = { "LUFS in", "LUFS out", "target", "dBTP", "max gain" };
    for (const auto& tp : run.tracks)
    {
        const auto& t = *tp;
        if (t.failure.code != render::noFailure)
        {
            // One cell instead of five tells ReportView to run the message across the row.
            r.rows.push_back({ t.inFile.getFileName(), { "failed: " + juce::String(t.failure.message) } });
            continue;
        }
        // A corrected track reports the gain the correction chose, another one the maxGain its own
        // processor holds. The plus is added by hand below, as numbers print just a minus: 2.5
        // becomes "+2.5".
        const float gain = t.corrected ? t.choice.maxGain : render::realValue(*t.processor, "maxGain");
        r.rows.push_back({ t.inFile.getFileName(),
                           { v1(t.before.integrated()), v1(t.after.integrated()), t.target > -99.0f ? v1(t.target) : "--",
                             v1(t.after.truePeakDb()), (gain >= 0.0f ? "+" : "") + juce::String(gain, 1) } });
        const auto v = render::verdictOf(run, t);
        if (! v.miss.empty())
            r.result.push_back(t.inFile.getFileName() + ": " + juce::String(v.miss));
    }
    if (run.mode == render::Mode::album)
    {
        r.rows.push_back({ "Album", { v1(run.albumBefore.integrated), v1(run.albumAfter.integrated), run.aimed ? v1(run.target) : "--",
                                      v1(run.albumTruePeak), "" } });
        // Inserted at the front because the loop has already added the files' misses, and the
        // first line is the one drawn as the result.
        r.result.insert(r.result.begin(), "Result: album " + v1(run.albumAfter.integrated) + " LUFS integrated"
                                              + (run.aimed ? " (target " + juce::String(run.target, 1) + ")" : juce::String())
                                              + ", highest true peak " + v1(run.albumTruePeak) + " dBTP (ceiling "
                                              + juce::String(ceiling, 1) + ")");
        if (! run.albumMiss.empty())
            r.result.push_back(juce::String(run.albumMiss));
    }
    return r;
}

void ReportView::show(const ExportReport& r)
{
    report = r;
    text.clear();
    repaint();
}

void ReportView::showText(const juce::String& t, juce::Colour colour)
{
    // The reverse of show(): the report is emptied and the message takes its place, as paint()
    // looks at the text first.
    report = {};
    text = t;
    textColour = colour;
    repaint();
}

void ReportView::paint(juce::Graphics& g)
{
    const auto area = getLocalBounds().toFloat();
    drawWell(g, area, 4.0f);
    auto inner = area.reduced(10.0f, 8.0f);
    if (text.isNotEmpty())
    {
        g.setColour(textColour);
        g.setFont(plainFont(13.0f));
        g.drawFittedText(text, inner.toNearestInt(), juce::Justification::topLeft, 12);
        return;
    }
    // From here down, each part cuts its strip off the top of inner, so the order of drawing is
    // the order on screen, and a part that is missing takes no room.
    const float line = 16.0f;
    g.setFont(plainFont(12.0f));
    g.setColour(Palette::text);
    for (const auto& h : report.head)
    {
        g.drawFittedText(h, inner.removeFromTop(line).toNearestInt(), juce::Justification::centredLeft, 1, 0.85f);
    }
    if (! report.columns.empty())
    {
        inner.removeFromTop(6.0f);
        // More than three rows means a list of files, whose names need the wide label. Before and
        // After stay at 80: with 680 pixels inside, six columns then get 100 each.
        const float labelWidth = report.rows.size() > 3 ? 170.0f : 80.0f;
        const float cell = (inner.getWidth() - labelWidth) / static_cast<float>(report.columns.size());
        auto header = inner.removeFromTop(line);
        g.setColour(Palette::accent);
        g.setFont(boldFont(11.0f, 0.03f));
        header.removeFromLeft(labelWidth);
        for (const auto& c : report.columns)
            g.drawText(c, header.removeFromLeft(cell), juce::Justification::centredRight);
        g.setFont(plainFont(12.5f));
        for (const auto& row : report.rows)
        {
            auto r = inner.removeFromTop(line);
            g.setColour(Palette::textDim);
            g.drawFittedText(row.label, r.removeFromLeft(labelWidth).toNearestInt(), juce::Justification::centredLeft, 1, 0.8f);
            g.setColour(Palette::text);
            // A lone cell under several columns is a failed file's message, which gets the full
            // width after the label.
            if (row.cells.size() == 1 && report.columns.size() > 1)
                g.drawFittedText(row.cells.front(), r.toNearestInt(), juce::Justification::centredLeft, 1, 0.8f);
            else
                for (const auto& c : row.cells)
                    g.drawText(c, r.removeFromLeft(cell), juce::Justification::centredRight);
        }
        inner.removeFromTop(6.0f);
    }
    for (size_t k = 0; k < report.result.size(); ++k)
    {
        // The first line is teal and later ones orange, but they are red throughout when the
        // export did not succeed. Later lines get the height of two, as a remark may wrap.
        g.setColour(k == 0 && report.ok ? Palette::teal : report.ok ? Palette::orange : Palette::red);
        g.setFont(k == 0 ? boldFont(12.5f, 0.0f) : plainFont(12.0f));
        const int lines = k == 0 ? 1 : 2;
        g.drawFittedText(report.result[k], inner.removeFromTop(line * static_cast<float>(lines)).toNearestInt(),
                         juce::Justification::topLeft, lines, 0.85f);
    }
}

// ---------------------------------------------------------------------------
// The dialog

ExportDialog::ExportDialog(AppSession& s, juce::PropertiesFile& p) : session(s), settings(p)
{
    // Id 1 is no profile and the profiles follow from 2, which selectedProfile() undoes by
    // subtracting 2. The stored choice is this id, so it depends on the order of the profiles.
    profileBox.addItem("None: the chain as set", 1);
    int id = 2;
    for (const auto& profile : render::deliveryProfiles())
    {
        juce::String text = juce::String(profile.name) + ": ";
        if (profile.target.has_value())
            text << (profile.measure == render::LevelMeasure::rms ? "RMS " : "") << juce::String(*profile.target, 0)
                 << (profile.measure == render::LevelMeasure::rms ? " dB, " : " LUFS, ");
        if (profile.ceiling.has_value())
            text << juce::String(*profile.ceiling, 0) << " dBTP, ";
        text << profile.title;
        profileBox.addItem(text, id++);
    }
    for (int i = 0; i < static_cast<int>(std::size(kFormats)); ++i)
        formatBox.addItem(kFormats[i].label, i + 1);
    rateBox.addItem("Song's rate", 1);
    for (int i = 0; i < static_cast<int>(std::size(kRates)); ++i)
        rateBox.addItem(hz(kRates[i]), i + 2);
    for (int i = 0; i < static_cast<int>(std::size(kBits)); ++i)
        bitsBox.addItem(kBitsLabels[i], i + 1);

    for (auto* c : { &profileBox, &formatBox, &rateBox, &bitsBox, &loudnessBox })
        addAndMakeVisible(*c);
    addAndMakeVisible(tagsToggle);
    addAndMakeVisible(albumToggle);
    addAndMakeVisible(outputEditor);
    addAndMakeVisible(chooseButton);
    addAndMakeVisible(startButton);
    addAndMakeVisible(closeButton);
    addAndMakeVisible(progressBar);
    addAndMakeVisible(reportView);
    tagsToggle.setTooltip("ReplayGain 2 tags (R128 gains for Opus) measured on the written file");
    outputEditor.setSelectAllWhenFocused(false);
    startButton.setColour(juce::TextButton::buttonColourId, Palette::orange.darker(0.3f));

    const int songs = session.getSongCount();
    albumToggle.setButtonText(songs > 1 ? "All " + juce::String(songs) + " songs as an album (one chain, the album's loudness) into a folder"
                                        : juce::String("As an album: open several songs (one chain, the album's loudness)"));
    albumToggle.setEnabled(songs > 1);
    // The toggle changes the output from a file to a folder or back; the repaint is for the label
    // beside it, which paint() draws as FOLDER or OUTPUT.
    albumToggle.onClick = [this] {
        updateOutputName();
        repaint();
    };

    // The choices of the last export.
    profileBox.setSelectedId(settings.getIntValue("exportProfile", 1), juce::dontSendNotification);
    // An id the box does not hold, say one stored when there were more profiles, reads back as 0
    // and gives way to the first entry.
    if (profileBox.getSelectedId() == 0)
        profileBox.setSelectedId(1, juce::dontSendNotification);
    formatBox.setSelectedId(settings.getIntValue("exportFormat", 1), juce::dontSendNotification);
    if (formatBox.getSelectedId() == 0)
        formatBox.setSelectedId(1, juce::dontSendNotification);
    rateBox.setSelectedId(juce::jlimit(1, 5, settings.getIntValue("exportRate", 1)), juce::dontSendNotification);
    bitsBox.setSelectedId(juce::jlimit(1, 3, settings.getIntValue("exportBits", 1)), juce::dontSendNotification);
    tagsToggle.setToggleState(settings.getBoolValue("exportTags", false), juce::dontSendNotification);
    refillLoudness();

    profileBox.onChange = [this] { profileChanged(); };
    formatBox.onChange = [this] { formatChanged(); };
    startButton.onClick = [this] { startExport(); };
    closeButton.onClick = [this] { cancelOrClose(); };
    chooseButton.onClick = [this] { chooseOutput(); };
    updateOutputName();
    formatChanged();
    reportView.showText("The export renders the song through the chain as the command line does (kvmaster master):\n"
                        "a profile sets the loudness target, ceiling and file it asks for; any choice here wins over it.",
                        Palette::textDim);

    // The running export, if the dialog opens while one is on.
    running = session.getExport() != nullptr && ! session.getExport()->isDone();
    // Repeats the lock on the bits box, which formatChanged() set before running was known.
    setEditable(! running);
    setSize(layout::dialogWidth, layout::dialogHeight);
    startTimerHz(30);
}

ExportDialog::~ExportDialog()
{
    stopTimer();
}

const render::DeliveryProfile* ExportDialog::selectedProfile() const
{
    // Id 1 gives -1 and an empty box -2; both mean no profile. The pointer refers to an entry in
    // the render layer's own list, not to a copy.
    const int index = profileBox.getSelectedId() - 2;
    const auto& profiles = render::deliveryProfiles();
    return index >= 0 && index < static_cast<int>(profiles.size()) ? &profiles[static_cast<size_t>(index)] : nullptr;
}

juce::String ExportDialog::extension() const
{
    const int i = juce::jlimit(0, static_cast<int>(std::size(kFormats)) - 1, formatBox.getSelectedId() - 1);
    return kFormats[i].extension;
}

void ExportDialog::refillLoudness()
{
    // Id 1 means meeting a target and id 2 keeping the gains; just the wording of id 1 depends on
    // the profile.
    const auto* profile = selectedProfile();
    const bool targeted = profile != nullptr && profile->target.has_value();
    const float chainTarget = render::realValue(session.getProcessor(), "targetLufs");
    loudnessBox.clear(juce::dontSendNotification);
    if (targeted)
        loudnessBox.addItem("Meet the profile's target (" + juce::String(*profile->target, 1)
                                + (profile->measure == render::LevelMeasure::rms ? " dB RMS)" : " LUFS)"), 1);
    else
        loudnessBox.addItem("Meet the chain's target (" + juce::String(chainTarget, 1) + " LUFS)", 1);
    loudnessBox.addItem("Keep the chain's gains as set", 2);
    // A profile with a target selects meeting it. Otherwise the stored choice counts, with keeping
    // the gains as the default: a stored 1 gives 1, anything else 2. Settings are written when an
    // export starts, so a choice made since then is dropped when the list is refilled.
    loudnessBox.setSelectedId(targeted ? 1 : settings.getIntValue("exportLoudness", 2) == 1 ? 1 : 2, juce::dontSendNotification);
}

void ExportDialog::profileChanged()
{
    // The profile fills in what it asks for; the user may still change it.
    if (const auto* profile = selectedProfile())
    {
        if (profile->format.has_value())
            formatBox.setSelectedId(formatIndex(*profile->format) + 1, juce::dontSendNotification);
        // A rate that is not in the box leaves the selection as it is.
        if (profile->rate.has_value())
            for (int i = 0; i < static_cast<int>(std::size(kRates)); ++i)
                if (kRates[i] == *profile->rate)
                    rateBox.setSelectedId(i + 2, juce::dontSendNotification);
        if (profile->bits.has_value())
            bitsBox.setSelectedId(*profile->bits == 16 ? 2 : 1, juce::dontSendNotification);
    }
    // Comes after the format box is set, as formatChanged() reads its new value for the bits box
    // and the output name. The boxes were set without notification, so this runs once.
    refillLoudness();
    formatChanged();
}

void ExportDialog::formatChanged()
{
    io::FileFormat f {};
    io::formatFromName(kFormats[juce::jlimit(0, 5, formatBox.getSelectedId() - 1)].name, f);
    // A lossy format has no bit depth to choose, and during an export the box stays locked.
    bitsBox.setEnabled(! io::isLossy(f) && ! running);
    updateOutputName();
}

void ExportDialog::updateOutputName()
{
    const auto* song = session.getCurrentSong();
    auto current = fileFromText(outputEditor.getText());
    if (albumToggle.getToggleState())
    {
        // A path ending in an audio extension is left over from a single export and gives way to a
        // Masters folder beside the song; a folder the user chose is kept.
        if (current == juce::File() || current.hasFileExtension("wav;flac;aif;aiff;mp3;opus;m4a"))
            current = song != nullptr ? song->file.getParentDirectory().getChildFile("Masters") : juce::File();
        outputEditor.setText(current.getFullPathName(), false);
        return;
    }
    // An empty path, a folder or a name without a dot is not taken as the file, so a name is
    // suggested beside the song: /music/take.flac leads to take-master, and with MP3 chosen the
    // field shows /music/take-master.mp3.
    if (current == juce::File() || current.isDirectory()
        || ! current.getFileName().containsChar('.'))
        current = song != nullptr ? song->file.getSiblingFile(song->file.getFileNameWithoutExtension() + "-master") : juce::File();
    // A name already there keeps its stem and just changes its extension, mix.wav to mix.flac.
    // With neither a song nor a path, the field stays as it is.
    if (current != juce::File())
        outputEditor.setText(current.withFileExtension(extension()).getFullPathName(), false);
}

void ExportDialog::chooseOutput()
{
    const bool album = albumToggle.getToggleState();
    chooser = std::make_unique<juce::FileChooser>(album ? "Folder for the album" : "Export the master as",
                                                  fileFromText(outputEditor.getText()), album ? "" : "*" + extension());
    const int chooserFlags = album ? juce::FileBrowserComponent::openMode | juce::FileBrowserComponent::canSelectDirectories
                            : juce::FileBrowserComponent::saveMode | juce::FileBrowserComponent::canSelectFiles;
    juce::Component::SafePointer<ExportDialog> self(this);
    chooser->launchAsync(chooserFlags, [self](const juce::FileChooser& c) {
        if (self == nullptr || c.getResult() == juce::File())
            return;
        auto file = c.getResult();
        // Brings the name in line with the format box, whatever extension was typed in the
        // chooser.
        if (! self->albumToggle.getToggleState())
            file = file.withFileExtension(self->extension());
        self->outputEditor.setText(file.getFullPathName(), false);
    });
}

ExportRequest ExportDialog::currentRequest() const
{
    ExportRequest r;
    const auto* profile = selectedProfile();
    r.album = albumToggle.getToggleState() && session.getSongCount() > 1;
    if (r.album)
        for (int i = 0; i < session.getSongCount(); ++i)
            r.songs.push_back(session.getSong(i).file);
    else if (const auto* song = session.getCurrentSong())
        r.songs.push_back(song->file);
    r.output = fileFromText(outputEditor.getText());
    r.profile = profile != nullptr ? profile->name : "";
    const int f = juce::jlimit(0, 5, formatBox.getSelectedId() - 1);
    io::FileFormat format {};
    io::formatFromName(kFormats[f].name, format);
    // An album names its format; a single file's follows its extension.
    if (r.album)
        r.format = kFormats[f].name;
    // Values the profile gives by itself are left to it, as on the command line.
    const int rate = rateBox.getSelectedId() - 2;
    // Index -1, the song's rate, sends nothing, and neither does the rate the profile names: with
    // a 48000 Hz profile, 48000 leaves r.rate unset while 96000 sends "96000".
    if (rate >= 0 && ! (profile != nullptr && profile->rate.has_value() && *profile->rate == kRates[rate]))
        r.rate = std::to_string(static_cast<long>(kRates[rate]));
    if (! io::isLossy(format))
    {
        const int bits = juce::jlimit(0, 2, bitsBox.getSelectedId() - 1);
        // Compared as text, so a profile's 16 matches "16". Without a depth in the profile, 24 is
        // the default and is left out; a profile of 16 with the box at 24 sends "24".
        const bool fromProfile = profile != nullptr && profile->bits.has_value() && std::to_string(*profile->bits) == kBits[bits];
        const bool byDefault = (profile == nullptr || ! profile->bits.has_value()) && bits == 0;
        if (! fromProfile && ! byDefault)
            r.bits = kBits[bits];
    }
    const bool targeted = profile != nullptr && profile->target.has_value();
    const bool meet = loudnessBox.getSelectedId() == 1;
    // asPlanned stands for opposite choices: with a profile target it is the one that meets the
    // target, without one it is the one that keeps the gains. keepGains and meetTarget are the
    // departures from the plan in each case.
    r.loudness = targeted ? (meet ? ExportRequest::Loudness::asPlanned : ExportRequest::Loudness::keepGains)
                          : (meet ? ExportRequest::Loudness::meetTarget : ExportRequest::Loudness::asPlanned);
    r.loudnessTags = tagsToggle.getToggleState();
    return r;
}

void ExportDialog::remember() const
{
    settings.setValue("exportProfile", profileBox.getSelectedId());
    settings.setValue("exportFormat", formatBox.getSelectedId());
    settings.setValue("exportRate", rateBox.getSelectedId());
    settings.setValue("exportBits", bitsBox.getSelectedId());
    settings.setValue("exportLoudness", loudnessBox.getSelectedId());
    settings.setValue("exportTags", tagsToggle.getToggleState());
}

void ExportDialog::startExport()
{
    if (running)
        return;
    auto request = currentRequest();
    if (request.songs.empty())
    {
        reportView.showText("Open a song first.", Palette::red);
        return;
    }
    if (request.output == juce::File())
    {
        reportView.showText("Give the output a full path (Choose... picks one).", Palette::red);
        return;
    }
    if (! request.album && request.output.existsAsFile() && ! askedToReplace)
    {
        // Asked once; Export again replaces it.
        askedToReplace = true;
        reportView.showText(request.output.getFileName() + " exists. Press Export again to replace it, or choose another name.",
                            Palette::orange);
        return;
    }
    // An album is not asked about existing files: it carries the replace flag from the start.
    request.replace = askedToReplace || request.album;
    askedToReplace = false;
    remember();
    // The session runs one export at a time and answers null while another is on. The running flag
    // is set after this test, so a refusal leaves the controls editable.
    if (session.startExport(request) == nullptr)
    {
        reportView.showText("An export is still running.", Palette::orange);
        return;
    }
    running = true;
    progressValue = 0.0;
    setEditable(false);
    reportView.showText("Exporting " + (request.album ? juce::String(static_cast<int>(request.songs.size())) + " songs" : request.songs.front().getFileName())
                            + "...",
                        Palette::textDim);
}

void ExportDialog::cancelOrClose()
{
    if (running)
    {
        // Cancelling just asks the job to stop. The dialog stays locked until the timer sees the
        // job done, shows the report and turns the button back into Close.
        if (auto* job = session.getExport())
            job->cancel();
        return;
    }
    // The session forgets the finished job first; onClose comes last, as it ends the window's
    // modal state and so leads to the deletion of this dialog.
    session.finishExport();
    if (onClose)
        onClose();
}

bool ExportDialog::isExporting() const
{
    return running;
}

void ExportDialog::setEditable(bool editable)
{
    // The close button is not in this list, since it serves as Cancel during the export. The album
    // toggle and the bits box follow below with conditions of their own.
    for (auto* c : std::initializer_list<juce::Component*> { &profileBox, &formatBox, &rateBox, &loudnessBox, &tagsToggle,
                                                             &outputEditor, &chooseButton, &startButton })
        c->setEnabled(editable);
    albumToggle.setEnabled(editable && session.getSongCount() > 1);
    io::FileFormat f {};
    io::formatFromName(kFormats[juce::jlimit(0, 5, formatBox.getSelectedId() - 1)].name, f);
    bitsBox.setEnabled(editable && ! io::isLossy(f));
    closeButton.setButtonText(editable ? "Close" : "Cancel");
}

void ExportDialog::timerCallback()
{
    auto* job = session.getExport();
    // Outside an export there is nothing to follow, and a finished job is reported once, as
    // running is cleared below.
    if (! running || job == nullptr)
        return;
    progressValue = job->progress();
    // The job works beside the message thread, so its run and failures are left alone until it
    // says it is done.
    if (! job->isDone())
        return;
    running = false;
    progressValue = job->wasCancelled() ? 0.0 : 1.0;
    reportView.show(reportOf(*job));
    setEditable(true);
}

void ExportDialog::paint(juce::Graphics& g)
{
    drawPanel(g, getLocalBounds().toFloat(), Palette::panel, 0.0f);
    g.setColour(Palette::accent);
    g.setFont(boldFont(12.0f, 0.03f));
    // Right-aligned, with its edge 8 pixels before the box: for a box at x 120, a label 100 wide
    // runs from 12 to 112.
    const auto label = [&](const layout::Box& b, const juce::String& text, int width = 100) {
        g.drawText(text, juce::Rectangle<int>(b.x - width - 8, b.y, width, b.height), juce::Justification::centredRight);
    };
    label(layout::profileBox, "PROFILE");
    label(layout::formatBox, "FORMAT");
    label(layout::rateBox, "RATE", 50);
    label(layout::bitsBox, "BITS", 44);
    label(layout::loudnessBox, "LOUDNESS");
    label(layout::outputEditor, albumToggle.getToggleState() ? "FOLDER" : "OUTPUT");
}

void ExportDialog::resized()
{
    // The labels in paint() are placed from these same layout boxes, so a control moved in the
    // layout takes its label along.
    profileBox.setBounds(box(layout::profileBox));
    formatBox.setBounds(box(layout::formatBox));
    rateBox.setBounds(box(layout::rateBox));
    bitsBox.setBounds(box(layout::bitsBox));
    loudnessBox.setBounds(box(layout::loudnessBox));
    tagsToggle.setBounds(box(layout::tagsToggle));
    albumToggle.setBounds(box(layout::albumToggle));
    outputEditor.setBounds(box(layout::outputEditor));
    chooseButton.setBounds(box(layout::chooseButton));
    progressBar.setBounds(box(layout::progressBar));
    reportView.setBounds(box(layout::report));
    startButton.setBounds(box(layout::exportStart));
    closeButton.setBounds(box(layout::exportClose));
}

} // namespace kvm::app
