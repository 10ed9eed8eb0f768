// The whole editor while the hosted plug-in plays a song with every module on:
// the page tabs are clicked with the display's own pointer, each page is read
// back from the screen at 1296 x 702 and saved into the build folder, and the
// five analysis displays must have moved away from the idle editor's picture.
// Under Wine, whose display outputs report no vertical blank, this is what
// catches a Windows editor that paints once and never again (the framework
// mend in cmake/juce-patches/14-windows-repaints-without-vertical-blank.patch).
#include "HostedPlugin.h"
#include "ScreenCapture.h"
#include "support/MusicFiles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

using namespace kvmtest;

namespace
{
void pumpFor(int milliseconds)
{
    juce::MessageManager::getInstance()->runDispatchLoopUntil(milliseconds);
}

// The pointer's move or click, and the editor's answer to it.
void touch(juce::Point<int> at, bool click)
{
    pointAt(at, click);
    pumpFor(100);
}

class HostedDisplays : public ::testing::TestWithParam<Format>
{
};
} // namespace

TEST_P(HostedDisplays, EveryPageWhileASongPlays)
{
    double rate = 0.0;
    const auto song = readAudio(juce::File(hostPath(musicFiles().front().c_str())), 0, -1, rate);
    ASSERT_GT(song.getNumSamples(), static_cast<int>(20.0 * rate)) << "no song of 20 s";

    auto plugin = loadPlugin(GetParam(), rate, 512);
    ASSERT_NE(plugin, nullptr);
    for (const char* name : { "EQ", "Dynamic EQ", "Stabilizer", "Glue", "Dynamics", "Exciter", "Imager", "Maximizer" })
        if (auto* p = findParameter(*plugin, name))
            setNormalised(*p, 1.0f);
    if (auto* p = findParameter(*plugin, "EQ Low Mid Gain"))
        setNormalised(*p, 0.7f);
    if (auto* p = findParameter(*plugin, "EQ Presence Gain"))
        setNormalised(*p, 0.4f);
    processSilence(*plugin);

    std::unique_ptr<juce::AudioProcessorEditor> editor(plugin->createEditorIfNeeded());
    ASSERT_NE(editor, nullptr);
    editor->setTopLeftPosition(0, 0);
    editor->setVisible(true);
    editor->addToDesktop(0);
    pumpFor(500);
    ASSERT_EQ(editor->getWidth(), 1296);
    const float scale = static_cast<float>(editor->getWidth()) / 1440.0f;
    const auto onEditor = [scale](juce::Rectangle<float> canvas) { return (canvas * scale).getSmallestIntegerContainer(); };
    const auto onScreen = [&](juce::Rectangle<float> canvas) { return onEditor(canvas) + editor->getScreenPosition(); };
    const auto shoot = [&] {
        // The pointer inside the window brings a hosted LV2 editor's first exposure.
        touch(onScreen({ 1150.0f, 20.0f, 1.0f, 1.0f }).getPosition(), false); // the empty header
        return captureScreen(editor->getScreenBounds());
    };
    const auto idle = shoot();

    int position = 0;
    // The editor's 33 ms tick runs beside the audio, as in a host.
    const auto play = [&](double seconds) { playSong(*plugin, song, rate, position, seconds, 8, 5); };
    play(12.0);

    const juce::Rectangle<float> tabs[] { { 148, 398, 100, 24 }, { 254, 398, 110, 24 }, { 370, 398, 170, 24 } };
    for (int page = 0; page < 3; ++page)
    {
        touch(onScreen(tabs[page]).getCentre(), true);
        play(1.5);
        const auto shot = shoot();
        saveScreenshot(shot, juce::String("hosted-song-") + formatName(GetParam()) + "-page" + juce::String(page));

        // Each display shows the music: spectra and curves, the history's
        // lines and bars, the scope's cloud, readings, lit meter segments.
        const std::pair<const char*, juce::Rectangle<float>> displays[] {
            { "spectrum", { 12, 106, 580, 284 } }, { "history", { 600, 106, 380, 284 } },  { "scope", { 988, 106, 196, 284 } },
            { "loudness", { 1192, 106, 166, 284 } }, { "meters", { 1366, 110, 62, 276 } },
        };
        for (const auto& [name, canvas] : displays)
            EXPECT_GT(changedShare(idle, shot, onEditor(canvas)), 0.01) << name << " on page " << page << " did not move";
    }
    editor.reset();
    pumpFor(50);
}

INSTANTIATE_TEST_SUITE_P(Formats, HostedDisplays, ::testing::ValuesIn(builtFormats()),
                         [](const ::testing::TestParamInfo<Format>& info) { return std::string(formatName(info.param)); });
