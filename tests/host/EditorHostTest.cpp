// The editor as a DAW shows it: opened from the built VST 3 and LV2 bundles,
// drawn into a real window, resized through the host, closed; opened and
// closed repeatedly while the audio thread runs; and the Standalone app.
#include "HostedPlugin.h"
#include "ScreenCapture.h"

#if KVM_HOST_COUNTS_ALLOCATIONS
 #include "support/AllocationCounter.h"
 #include <execinfo.h>
 #include <link.h>
#endif

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

using namespace kvmtest;

namespace
{
constexpr double kAspect = 1440.0 / 780.0;

class HostedEditorTest : public ::testing::TestWithParam<Format>
{
};

void pumpFor(int milliseconds)
{
    juce::MessageManager::getInstance()->runDispatchLoopUntil(milliseconds);
}

// Opens the plug-in's editor in a top-level window at the screen's origin,
// as a host does, and lets the plug-in draw.
std::unique_ptr<juce::AudioProcessorEditor> openEditor(juce::AudioPluginInstance& plugin)
{
    std::unique_ptr<juce::AudioProcessorEditor> editor(plugin.createEditorIfNeeded());
    if (editor == nullptr)
        return editor;
    editor->setTopLeftPosition(0, 0);
    editor->setVisible(true);
    editor->addToDesktop(0);
    pumpFor(100);
    return editor;
}

// Closes the editor as a host does: the plug-in's view is removed, then the
// window goes.
void closeEditor(std::unique_ptr<juce::AudioProcessorEditor>& editor)
{
    pumpFor(50);
    editor.reset();
    pumpFor(20);
}

// Whether a pixel of a screenshot looks like the editor's lit teal tab
// rather than a black or empty window.
bool isTeal(juce::Colour c) { return c.getGreen() > 150 && c.getBlue() > 140 && c.getRed() < 170; }
bool isDark(juce::Colour c) { return c.getRed() < 60 && c.getGreen() < 60 && c.getBlue() < 70; }

// Reads the editor's window from the screen once the plug-in has drawn it.
// A hosted LV2 editor can miss its very first exposure on this host and
// stay black until the next window event reaches it; the pointer entering
// the window, as it does when a user reaches for a control, brings it.
juce::Image screenshotOf(juce::Component& window, juce::Point<int> tealProbe)
{
    juce::Image shot;
    for (int attempt = 0; attempt < 50; ++attempt)
    {
        pointAt(window.getScreenBounds().getCentre() + juce::Point<int>(attempt % 2, 0), false);
        pumpFor(100);
        shot = captureScreen(window.getScreenBounds());
        if (isTeal(shot.getPixelAt(tealProbe.x, tealProbe.y)))
            break;
    }
    return shot;
}

void expectHeldToTheLimits(const juce::Component& editor)
{
    const int w = editor.getWidth(), h = editor.getHeight();
    EXPECT_GE(w, 720);
    EXPECT_LE(w, 2880);
    EXPECT_GE(h, 390);
    EXPECT_LE(h, 1560);
    EXPECT_NEAR(static_cast<double>(w) / h, kAspect, 0.01) << w << " x " << h;
}
} // namespace

TEST_P(HostedEditorTest, OpensDrawsResizesAndCloses)
{
    auto plugin = loadPlugin(GetParam());
    ASSERT_NE(plugin, nullptr);
    auto editor = openEditor(*plugin);
    ASSERT_NE(editor, nullptr);
    EXPECT_EQ(editor->getWidth(), 1296);
    EXPECT_EQ(editor->getHeight(), 702);

    // The TONE tab (canvas 148..248 x 398..422) at the opening scale of 0.9
    // is lit; the chain strip's screen above it is dark.
    const auto shot = screenshotOf(*editor, { 178, 369 });
    saveScreenshot(shot, juce::String("hosted-editor-") + formatName(GetParam()));
    EXPECT_TRUE(isTeal(shot.getPixelAt(178, 369))) << shot.getPixelAt(178, 369).toDisplayString(false);
    EXPECT_TRUE(isDark(shot.getPixelAt(630, 67))) << shot.getPixelAt(630, 67).toDisplayString(false);

    // The host asks for sizes outside the limits and off the aspect ratio.
    for (const auto& asked : { juce::Point<int>(3000, 1000), juce::Point<int>(500, 500), juce::Point<int>(1600, 1200),
                               juce::Point<int>(1440, 780) })
    {
        editor->setSize(asked.x, asked.y);
        // An LV2 editor answers with the size it took on its next idle call.
        for (int wait = 0; wait < 40 && (editor->getWidth() < 720 || editor->getWidth() > 2880
                                          || std::abs(static_cast<double>(editor->getWidth()) / editor->getHeight() - kAspect) > 0.01); ++wait)
            pumpFor(50);
        SCOPED_TRACE(asked.toString().toStdString());
        expectHeldToTheLimits(*editor);
    }

    closeEditor(editor);
}

#if KVM_HOST_COUNTS_ALLOCATIONS
namespace
{
// Counts the allocations made with the loaded plug-in's code on the stack;
// the framework's hosting allocates on the audio thread by itself (channel
// lists, messages to an open LV2 UI), which is not the plug-in's doing.
class PluginAllocations
{
public:
    PluginAllocations()
    {
        dl_iterate_phdr(&PluginAllocations::collect, this);
        void* frames[4];
        backtrace(frames, 4); // loads the unwinder now, not inside an allocation
    }

    bool foundPlugin() const { return ! ranges.empty(); }
    std::size_t count() const { return allocations.load(); }

    // The allocation observer of the audio thread.
    static void observe(void* self)
    {
        auto& me = *static_cast<PluginAllocations*>(self);
        void* frames[64];
        const int n = backtrace(frames, 64);
        for (int i = 0; i < n; ++i)
            for (const auto& [begin, end] : me.ranges)
                if (reinterpret_cast<std::uintptr_t>(frames[i]) >= begin && reinterpret_cast<std::uintptr_t>(frames[i]) < end)
                {
                    ++me.allocations;
                    return;
                }
    }

private:
    static int collect(dl_phdr_info* info, std::size_t, void* self)
    {
        if (info->dlpi_name == nullptr || ! juce::String(info->dlpi_name).endsWith("KV-Master.so"))
            return 0;
        for (int i = 0; i < info->dlpi_phnum; ++i)
        {
            const auto& segment = info->dlpi_phdr[i];
            if (segment.p_type == PT_LOAD && (segment.p_flags & PF_X) != 0)
                static_cast<PluginAllocations*>(self)->ranges.emplace_back(info->dlpi_addr + segment.p_vaddr,
                                                                           info->dlpi_addr + segment.p_vaddr + segment.p_memsz);
        }
        return 0;
    }

    std::vector<std::pair<std::uintptr_t, std::uintptr_t>> ranges; // the plug-in's code
    std::atomic<std::size_t> allocations { 0 };
};
} // namespace
#endif

// A host opens and closes the editor while playback goes on: the audio thread
// never waits for it, the plug-in never allocates on it, and nothing leaks
// (the sanitizer pass checks the leaks).
TEST_P(HostedEditorTest, OpeningAndClosingTwentyTimesDuringPlaybackLeavesTheAudioThreadAlone)
{
    auto plugin = loadPlugin(GetParam(), 48000.0, 256);
    ASSERT_NE(plugin, nullptr);
#if KVM_HOST_COUNTS_ALLOCATIONS
    PluginAllocations pluginAllocations;
    ASSERT_TRUE(pluginAllocations.foundPlugin());
#endif

    std::atomic<bool> playing { true };
    std::atomic<int> blocks { 0 };
    std::thread audio([&] {
#if KVM_HOST_COUNTS_ALLOCATIONS
        setAllocationObserver(&PluginAllocations::observe, &pluginAllocations);
#endif
        juce::AudioBuffer<float> buffer(2, 256);
        juce::MidiBuffer midi;
        midi.ensureSize(256);
        double phase = 0.0;
        while (playing.load())
        {
            for (int i = 0; i < buffer.getNumSamples(); ++i, phase += 2.0 * juce::MathConstants<double>::pi * 440.0 / 48000.0)
                for (int ch = 0; ch < 2; ++ch)
                    buffer.setSample(ch, i, 0.3f * static_cast<float>(std::sin(phase)));
            {
#if KVM_HOST_COUNTS_ALLOCATIONS
                AllocationScope scope;
#endif
                plugin->processBlock(buffer, midi);
            }
            ++blocks;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
#if KVM_HOST_COUNTS_ALLOCATIONS
        setAllocationObserver(nullptr, nullptr);
#endif
    });

#if JUCE_WINDOWS
    constexpr int cycles = 3; // under Wine each window takes seconds; Linux runs all twenty
#else
    constexpr int cycles = 20;
#endif
    for (int cycle = 0; cycle < cycles; ++cycle)
    {
        auto editor = openEditor(*plugin);
        ASSERT_NE(editor, nullptr);
        pumpFor(60); // at least one tick of the editor's timer
        closeEditor(editor);
    }

    playing = false;
    audio.join();
    EXPECT_GT(blocks.load(), 100);
#if KVM_HOST_COUNTS_ALLOCATIONS
    EXPECT_EQ(pluginAllocations.count(), 0u);
#endif
}

// COMPARE (the plug-in's bypass parameter, which hosts may also use as their
// bypass) keeps the state the user gave it while the host's own bypass stays
// put; the host's bypass still switches it.
TEST_P(HostedEditorTest, CompareKeepsItsStateWhileTheHostBypassStaysPut)
{
    auto plugin = loadPlugin(GetParam(), 48000.0, 512);
    ASSERT_NE(plugin, nullptr);
    auto* compare = findParameter(*plugin, "Bypass (Compare)");
    auto* match = findParameter(*plugin, "Gain Match");
    auto* output = findParameter(*plugin, "Output Gain");
    ASSERT_NE(compare, nullptr);
    ASSERT_NE(match, nullptr);
    ASSERT_NE(output, nullptr);
    setNormalised(*match, 0.0f);
    setNormalised(*output, 0.0f); // the output gain's lowest setting: the master is far quieter than the input

    // Output level over input level, in dB, for one second of a sine.
    const auto gainOfOneSecond = [&] {
        juce::AudioBuffer<float> buffer(2, 512);
        juce::MidiBuffer midi;
        double inSquares = 0.0, outSquares = 0.0, phase = 0.0;
        for (int block = 0; block < 94; ++block)
        {
            for (int i = 0; i < 512; ++i, phase += 2.0 * juce::MathConstants<double>::pi * 440.0 / 48000.0)
                for (int ch = 0; ch < 2; ++ch)
                    buffer.setSample(ch, i, 0.25f * static_cast<float>(std::sin(phase)));
            inSquares += block >= 47 ? 2 * 512 * 0.25 * 0.25 / 2 : 0.0;
            plugin->processBlock(buffer, midi);
            if (block >= 47)
                for (int ch = 0; ch < 2; ++ch)
                    for (int i = 0; i < 512; ++i)
                        outSquares += buffer.getSample(ch, i) * buffer.getSample(ch, i);
        }
        return 10.0 * std::log10(outSquares / inSquares);
    };

    const double processed = gainOfOneSecond();
    EXPECT_LT(processed, -12.0);
    setNormalised(*compare, 1.0f);
    EXPECT_NEAR(gainOfOneSecond(), 0.0, 0.5) << "COMPARE plays the input";
    setNormalised(*compare, 0.0f);
    EXPECT_NEAR(gainOfOneSecond(), processed, 0.5);

    if (auto* hostBypass = plugin->getBypassParameter(); hostBypass != nullptr && hostBypass != compare)
    {
        setNormalised(*hostBypass, 1.0f);
        EXPECT_NEAR(gainOfOneSecond(), 0.0, 0.5) << "the host's bypass switches COMPARE on";
        setNormalised(*hostBypass, 0.0f);
        EXPECT_NEAR(gainOfOneSecond(), processed, 0.5);
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, HostedEditorTest, ::testing::ValuesIn(builtFormats()),
                         [](const auto& info) { return std::string(formatName(info.param)); });

#if JUCE_LINUX && defined(KVM_STANDALONE_APP)
TEST(StandaloneApp, StartsShowsTheEditorAndQuits)
{
    juce::ChildProcess app;
    ASSERT_TRUE(app.start(juce::StringArray { KVM_STANDALONE_APP }, 0));

    // The window is mapped first and sized once its content is laid out, so
    // its size is read once it has reached the editor's or the wait is over.
    juce::Rectangle<int> window;
    const auto fullSize = [&window] { return window.getWidth() >= 1296 && window.getHeight() >= 702; };
    for (int attempt = 0; attempt < 200 && ! fullSize() && app.isRunning(); ++attempt)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        window = findWindowOnScreen("KV-Master");
    }
    ASSERT_FALSE(window.isEmpty()) << "no window named KV-Master";
    EXPECT_GE(window.getWidth(), 1296);
    EXPECT_GE(window.getHeight(), 702);

    // The app's window holds the editor at the bottom of its content.
    juce::Image shot;
    const juce::Point<int> tab(178, window.getHeight() - 702 + 369);
    for (int attempt = 0; attempt < 50; ++attempt)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        shot = captureScreen(window);
        if (isTeal(shot.getPixelAt(tab.x, tab.y)))
            break;
    }
    saveScreenshot(shot, "standalone");
    EXPECT_TRUE(isTeal(shot.getPixelAt(tab.x, tab.y))) << shot.getPixelAt(tab.x, tab.y).toDisplayString(false);

    EXPECT_TRUE(app.isRunning());
    app.kill();
}
#endif
