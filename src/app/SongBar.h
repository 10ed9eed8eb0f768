#pragma once

// The app's bar above the editor: OPEN, the song (a list when several are
// open), its format and length, the transport, the loop, the whole-song
// Assistant, the master's analysis and EXPORT, over the song's overview and a
// line for notices. Laid out on the editor's canvas width and scaled with it.
#include "app/AppSession.h"
#include "app/SongOverview.h"

#include "ui/PillButton.h"
#include "ui/Style.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

namespace kvm::app
{

class SongBar : public juce::Component, private juce::Timer
{
public:
    explicit SongBar(AppSession& session);
    ~SongBar() override;

    // What the window does for the bar.
    std::function<void()> onOpen;
    std::function<void()> onExport;

    // A line for the user, shown for about ten seconds.
    void showNotice(const juce::String& text);
    const juce::String& getNoticeText() const noexcept { return noticeText; }

    // Pulls the session's state into the controls and the overview.
    void refresh();

    SongOverview& getOverview() noexcept { return overview; }

    void paint(juce::Graphics&) override;
    void resized() override;

private:
    void timerCallback() override;
    void refreshSongBox();

    AppSession& session;
    PillButton openButton { "OPEN", Palette::teal };
    juce::ComboBox songBox;
    PillButton homeButton { "|<", Palette::teal };
    PillButton playButton { "PLAY", Palette::teal };
    PillButton stopButton { "STOP", Palette::teal };
    PillButton loopButton { "LOOP", Palette::yellow };
    PillButton assistButton { "ASSIST SONG", Palette::violet };
    PillButton analyseButton { "ANALYSE", Palette::blue };
    PillButton exportButton { "EXPORT", Palette::orange };
    SongOverview overview;
    CachedDrawing background;  // the bar's panel, drawn once per size

    juce::String formatText, lengthText, positionText, statusText; // drawn by paint
    juce::String noticeText;
    int noticeCountdown = 0;  // ticks left for the notice
    int blink = 0;            // 0..19, for buttons of work in progress
    int shownSongs = -1;      // the song box was filled for this many songs
    int shownCurrent = -2;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(SongBar)
};

} // namespace kvm::app
