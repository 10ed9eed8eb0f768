// The reference track loaded in the hosted plug-in as a user loads it: REF in
// the header, "Load reference track..." in its menu, the path typed into the
// framework's file chooser, while audio plays on a thread of its own. The
// message thread must stay responsive throughout (the longest gap between its
// timer callbacks is measured), a good file becomes the target, and a
// damaged one changes nothing.
#include "HostedPlugin.h"
#include "ScreenCapture.h"

#include <gtest/gtest.h>

#if JUCE_LINUX

 #include <atomic>
 #include <chrono>
 #include <random>
 #include <thread>
 #include <unistd.h>

using namespace kvmtest;

namespace
{
using Clock = std::chrono::steady_clock;

// Longer than any repaint of the editor, even instrumented; far shorter than
// the seconds a five-minute reference takes to measure.
constexpr double kStallMs = 1000.0;

void pumpFor(int milliseconds) { juce::MessageManager::getInstance()->runDispatchLoopUntil(milliseconds); }

// The longest time between two callbacks of a fast message-thread timer.
struct GapTimer : juce::Timer
{
    Clock::time_point last = Clock::now();
    double longestMs = 0.0;

    void restart()
    {
        last = Clock::now();
        longestMs = 0.0;
        startTimer(5);
    }
    void timerCallback() override
    {
        const auto now = Clock::now();
        longestMs = std::max(longestMs, std::chrono::duration<double, std::milli>(now - last).count());
        last = now;
    }
};

// Plays noise through the plug-in in real time on a thread of its own, as a host's audio thread does.
struct AudioThread
{
    juce::AudioPluginInstance& plugin;
    std::atomic<bool> stop { false };
    std::atomic<long> blocks { 0 };
    std::thread thread;

    explicit AudioThread(juce::AudioPluginInstance& p) : plugin(p)
    {
        thread = std::thread([this] {
            juce::AudioBuffer<float> block(2, 512);
            juce::MidiBuffer midi;
            std::mt19937 rng(1);
            std::uniform_real_distribution<float> dist(-0.3f, 0.3f);
            auto next = Clock::now();
            while (! stop.load())
            {
                for (int ch = 0; ch < 2; ++ch)
                    for (int i = 0; i < 512; ++i)
                        block.setSample(ch, i, dist(rng));
                plugin.processBlock(block, midi);
                ++blocks;
                next += std::chrono::microseconds(10667); // 512 samples at 48 kHz
                std::this_thread::sleep_until(next);
            }
        });
    }
    ~AudioThread()
    {
        stop.store(true);
        thread.join();
    }
};

juce::String writeLongWav(const juce::File& file, double seconds)
{
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatWriter> writer(wav.createWriterFor(new juce::FileOutputStream(file), 48000.0, 2, 16, {}, 0));
    if (writer == nullptr)
        return {};
    juce::AudioBuffer<float> block(2, 48000);
    std::mt19937 rng(2);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    for (int ch = 0; ch < 2; ++ch)
    {
        float state = 0.0f;
        for (int i = 0; i < block.getNumSamples(); ++i)
        {
            state += 0.1f * (dist(rng) - state);
            block.setSample(ch, i, 0.5f * state);
        }
    }
    for (int s = 0; s < static_cast<int>(seconds); ++s)
        writer->writeFromAudioSampleBuffer(block, 0, block.getNumSamples());
    return file.getFullPathName();
}

// A WAV whose header claims 1921 channels.
juce::String writeWideWav(const juce::File& file)
{
    juce::MemoryOutputStream out;
    const int channels = 1921, dataBytes = 350000;
    out.write("RIFF", 4);
    out.writeInt(36 + dataBytes);
    out.write("WAVEfmt ", 8);
    out.writeInt(16);
    out.writeShort(1);
    out.writeShort(static_cast<short>(channels));
    out.writeInt(48000);
    out.writeInt(48000 * channels * 2);
    out.writeShort(static_cast<short>(channels * 2));
    out.writeShort(16);
    out.write("data", 4);
    out.writeInt(dataBytes);
    juce::Random random(3);
    for (int i = 0; i < dataBytes; ++i)
        out.writeByte(static_cast<char>(random.nextInt(256)));
    file.replaceWithData(out.getData(), out.getDataSize());
    return file.getFullPathName();
}

juce::String stateText(juce::AudioPluginInstance& plugin)
{
    juce::MemoryBlock block;
    plugin.getStateInformation(block);
    return block.toBase64Encoding();
}

struct Session
{
    std::unique_ptr<juce::AudioPluginInstance> plugin;
    std::unique_ptr<juce::AudioProcessorEditor> editor;
    float scale = 1.0f;

    juce::Rectangle<int> onScreen(juce::Rectangle<float> canvas) const
    {
        return (canvas * scale).getSmallestIntegerContainer() + editor->getScreenPosition();
    }

    // REF, "Load reference track...", the path typed into the chooser's file
    // name box and Return: the chooser goes to the file's folder and selects
    // it. The second Return (the chooser's Open) is left to the caller.
    bool chooseFile(const juce::String& path, const juce::String& shotName)
    {
        const auto ref = onScreen({ 822.0f, 11.0f, 46.0f, 26.0f });
        juce::Rectangle<int> dialog;
        // A click right after another window closed may only bring the
        // editor's window forward: then the menu is asked for again.
        for (int attempt = 0; attempt < 3 && dialog.isEmpty(); ++attempt)
        {
            pointAt(ref.getCentre(), true);
            pumpFor(400);
            // The menu opens under the button; its first item is the load.
            pointAt({ ref.getX() + 30, ref.getBottom() + 12 }, false);
            pumpFor(150);
            pointAt({ ref.getX() + 30, ref.getBottom() + 12 }, true);
            for (int i = 0; i < 20 && dialog.isEmpty(); ++i)
            {
                pumpFor(100);
                dialog = findWindowOnScreen("Reference track");
            }
        }
        if (dialog.isEmpty())
        {
            saveScreenshot(captureScreen({ 0, 0, 1600, 1000 }), shotName + "-no-chooser");
            return false;
        }
        pumpFor(300);
        saveScreenshot(captureScreen(dialog), shotName);
        // The file name box runs along the bottom, above the buttons.
        const juce::Point<int> nameBox { dialog.getCentreX(), dialog.getBottom() - 62 };
        pointAt(nameBox, true);
        pumpFor(200);
        typeKeys(path, true);
        pumpFor(300);
        return true;
    }
};
} // namespace

TEST(HostedReference, LoadsFromTheChooserWhileAudioPlaysAndTheMessageThreadRuns)
{
    // Lower-case letters and separators only, as the keyboard types them.
    const auto folder = juce::File("/tmp").getChildFile("kvmrefhost" + juce::String(static_cast<int>(getpid())));
    ASSERT_TRUE(folder.createDirectory());
    struct Cleanup { juce::File d; ~Cleanup() { d.deleteRecursively(); } } cleanup { folder };
    const auto good = writeLongWav(folder.getChildFile("long.wav"), 300.0);
    const auto bad = writeWideWav(folder.getChildFile("wide.wav"));
    ASSERT_TRUE(good.isNotEmpty());

    for (const auto format : builtFormats())
    {
        SCOPED_TRACE(formatName(format));
        Session s;
        s.plugin = loadPlugin(format, 48000.0, 512);
        ASSERT_NE(s.plugin, nullptr);
        s.editor.reset(s.plugin->createEditorIfNeeded());
        ASSERT_NE(s.editor, nullptr);
        s.editor->setTopLeftPosition(0, 0);
        s.editor->setVisible(true);
        s.editor->addToDesktop(0);
        pumpFor(400);
        s.scale = static_cast<float>(s.editor->getWidth()) / 1440.0f;
        auto* style = findParameter(*s.plugin, "Target Style");
        ASSERT_NE(style, nullptr);
        ASSERT_NE(style->getCurrentValueAsText(), "Reference");

        GapTimer gaps;
        {
            AudioThread audio(*s.plugin);

            // A damaged file: refused, nothing changes, nothing crashes.
            pumpFor(300);
            const auto before = stateText(*s.plugin);
            ASSERT_TRUE(s.chooseFile(bad, juce::String("hosted-reference-chooser-") + formatName(format)));
            gaps.restart();
            typeKeys({}, true);
            pumpFor(2000);
            EXPECT_EQ(stateText(*s.plugin), before);
            EXPECT_NE(style->getCurrentValueAsText(), "Reference");
            const double badGap = gaps.longestMs;

            // Five minutes of audio: measured on the loader while the message thread keeps ticking.
            ASSERT_TRUE(s.chooseFile(good, juce::String("hosted-reference-chooser2-") + formatName(format)));
            gaps.restart();
            const auto start = Clock::now();
            typeKeys({}, true);
            bool loaded = false;
            while (! loaded && Clock::now() - start < std::chrono::seconds(60))
            {
                pumpFor(20);
                loaded = style->getCurrentValueAsText() == "Reference";
            }
            pumpFor(200);
            gaps.stopTimer();
            const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
            EXPECT_TRUE(loaded) << "the reference did not become the target";
            EXPECT_GT(seconds, 0.3) << "the load was too quick to show anything";
            // The figure itself is printed below; its bound only tells a load on
            // the message thread (seconds for this file) from the editor's own
            // repaints (tens of milliseconds), so a busy machine cannot fail it.
            EXPECT_LT(gaps.longestMs, kStallMs) << "the message thread stalled";
            EXPECT_LT(badGap, kStallMs) << "the message thread stalled on the damaged file";
            EXPECT_TRUE(stateText(*s.plugin) != before);
            RecordProperty(std::string("longestGapMs") + formatName(format), static_cast<int>(std::lround(gaps.longestMs)));
            RecordProperty(std::string("loadSeconds") + formatName(format), static_cast<int>(std::lround(seconds * 1000.0)));
            std::printf("[%s] load %.2f s, longest message-thread gap %.1f ms (damaged file %.1f ms), %ld audio blocks\n",
                        formatName(format), seconds, gaps.longestMs, badGap, audio.blocks.load());
            saveScreenshot(captureScreen(s.onScreen({ 1096.0f, 4.0f, 332.0f, 38.0f })),
                           juce::String("hosted-reference-notice-") + formatName(format));
        }
        s.editor.reset();
        pumpFor(50);
    }
}

#endif
