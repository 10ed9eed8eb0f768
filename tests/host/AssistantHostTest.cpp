// The Master Assistant from the hosted plug-in's editor, as a user runs it in a
// DAW: the VST 3 plays a song, ASSIST is clicked with the display's own
// pointer (the plug-in's window gets real button events), the button shows
// that it listens, the capture ends by itself at 29.9 s (and, in a second
// round, on the second click), the proposal reaches the host's parameters, the
// summary appears in the header, and the plug-in then renders the song as
// `kvmaster` does with the same settings.
#include "HostedPlugin.h"
#include "ScreenCapture.h"
#include "support/MusicFiles.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

#if JUCE_LINUX && defined(KVM_CLI_PATH)


 #include <cstdlib>
 #include <string>
 #include <sys/wait.h>
 #include <vector>

using namespace kvmtest;

namespace
{
void pumpFor(int milliseconds)
{
    juce::MessageManager::getInstance()->runDispatchLoopUntil(milliseconds);
}

// A left click at a point of the screen: the display delivers the press and
// release to whichever window is there, the plug-in's own included.
void clickScreen(juce::Point<int> at)
{
    pointAt(at, true);
    pumpFor(100);
}

// The plug-in's own state inside the VST 3 host's state.
std::unique_ptr<juce::XmlElement> pluginXml(juce::AudioPluginInstance& plugin)
{
    juce::MemoryBlock hostState;
    plugin.getStateInformation(hostState);
    auto outer = juce::AudioProcessor::getXmlFromBinary(hostState.getData(), static_cast<int>(hostState.getSize()));
    auto* component = outer != nullptr ? outer->getChildByName("IComponent") : nullptr;
    juce::MemoryBlock blob;
    if (component == nullptr || ! blob.fromBase64Encoding(component->getAllSubText()))
        return {};
    return juce::AudioProcessor::getXmlFromBinary(blob.getData(), static_cast<int>(blob.getSize()));
}

int maxChannelDifferenceOf(const juce::Image& a, const juce::Image& b)
{
    if (a.getBounds() != b.getBounds())
        return 256;
    int worst = 0;
    for (int y = 0; y < a.getHeight(); ++y)
        for (int x = 0; x < a.getWidth(); ++x)
        {
            const auto p = a.getPixelAt(x, y), q = b.getPixelAt(x, y);
            worst = std::max({ worst, std::abs(p.getRed() - q.getRed()), std::abs(p.getGreen() - q.getGreen()),
                               std::abs(p.getBlue() - q.getBlue()) });
        }
    return worst;
}

bool isViolet(juce::Colour c) { return c.getRed() > 120 && c.getBlue() > 180 && c.getGreen() < 170; }

int countPixels(const juce::Image& image, bool (*test)(juce::Colour))
{
    int count = 0;
    for (int y = 0; y < image.getHeight(); ++y)
        for (int x = 0; x < image.getWidth(); ++x)
            count += test(image.getPixelAt(x, y)) ? 1 : 0;
    return count;
}

struct HostedSession
{
    juce::AudioBuffer<float> song;
    double rate = 0.0;
    std::unique_ptr<juce::AudioPluginInstance> plugin;
    std::unique_ptr<juce::AudioProcessorEditor> editor;
    int position = 0;
    float scale = 1.0f;

    // A canvas rectangle of the editor on the screen.
    juce::Rectangle<int> onScreen(juce::Rectangle<float> canvas) const
    {
        return (canvas * scale).getSmallestIntegerContainer() + editor->getScreenPosition();
    }

    // Plays the song on, letting the message loop run between blocks as a
    // host's message thread runs beside its audio thread.
    void play(double seconds) { playSong(*plugin, song, rate, position, seconds, 16, 2); }

    std::vector<float> parameterValues() const
    {
        std::vector<float> values;
        for (auto* p : plugin->getParameters())
            values.push_back(p->getValue());
        return values;
    }

    // Waits (with the message loop running) until the proposal changed the parameters.
    bool waitForChange(const std::vector<float>& before)
    {
        for (int i = 0; i < 600; ++i)
        {
            pumpFor(50);
            if (parameterValues() != before)
            {
                pumpFor(300); // every parameter of the proposal, and the summary drawn
                return true;
            }
        }
        return false;
    }
};
} // namespace

TEST(HostedAssistant, ListensStopsAppliesShowsTheSummaryAndRendersAsTheTool)
{
    HostedSession s;
    for (const auto& file : musicFiles())
    {
        s.song = readAudio(juce::File(file), 0, -1, s.rate);
        if (s.song.getNumSamples() > static_cast<int>(45.0 * s.rate))
            break;
    }
    ASSERT_GT(s.song.getNumSamples(), static_cast<int>(45.0 * s.rate)) << "no song of 45 s";

    s.plugin = loadPlugin(Format::vst3, s.rate, 512);
    ASSERT_NE(s.plugin, nullptr);
    s.editor.reset(s.plugin->createEditorIfNeeded());
    ASSERT_NE(s.editor, nullptr);
    s.editor->setTopLeftPosition(0, 0);
    s.editor->setVisible(true);
    s.editor->addToDesktop(0);
    pumpFor(300);
    s.scale = static_cast<float>(s.editor->getWidth()) / 1440.0f;
    const auto assist = s.onScreen({ 482.0f, 11.0f, 104.0f, 26.0f });
    const auto corner = s.onScreen({ 1096.0f, 4.0f, 332.0f, 38.0f });

    s.play(2.0);
    const auto idleButton = captureScreen(assist);
    EXPECT_EQ(countPixels(idleButton, isViolet), 0) << "ASSIST is lit before it was pressed";

    // Round 1: the capture ends by itself at 29.9 s.
    clickScreen(assist.getCentre());
    juce::Image early, late;
    int litShots = 0, darkShots = 0;
    for (int second = 0; second < 29; ++second)
    {
        s.play(1.0);
        // A few shots some ticks apart, so that both phases of the blink show.
        for (int shotIndex = 0; shotIndex < 3; ++shotIndex)
        {
            pumpFor(110);
            const auto shot = captureScreen(assist);
            const bool lit = countPixels(shot, isViolet) > 200;
            (lit ? litShots : darkShots) += 1;
            // Two lit shots some seconds apart: only the counted seconds differ.
            if (lit && second >= 2 && second <= 8 && ! early.isValid())
                early = shot;
            if (lit && second >= 12 && ! late.isValid())
                late = shot;
        }
    }
    EXPECT_GT(litShots, 20) << "the button does not light while it listens";
    EXPECT_GT(darkShots, 3) << "the button does not blink while it listens";
    ASSERT_TRUE(early.isValid() && late.isValid());
    EXPECT_GT(maxChannelDifferenceOf(early, late), 0) << "the seconds do not count";
    const auto before = s.parameterValues();
    s.play(1.5); // past 29.9 s: the next tick stops the capture and starts the analysis
    ASSERT_TRUE(s.waitForChange(before)) << "no proposal was applied";
    s.play(0.1);
    pumpFor(200);
    const auto summary = captureScreen(corner);
    saveScreenshot(summary, "hosted-assistant-summary");
    EXPECT_GT(countPixels(summary, isViolet), 30) << "no summary in the header";

    // The plug-in now renders a song excerpt as the tool does with the same settings.
    const auto dir = makeUniqueTempFolder("kvm_assist");
    struct Cleanup { juce::File d; ~Cleanup() { d.deleteRecursively(); } } cleanup { dir };
    auto xml = pluginXml(*s.plugin);
    ASSERT_NE(xml, nullptr);
    const auto preset = dir.getChildFile("Proposal.kvmaster");
    ASSERT_TRUE(xml->writeTo(preset));
    const int excerptStart = static_cast<int>(20.0 * s.rate), excerptLength = static_cast<int>(4.0 * s.rate);
    juce::AudioBuffer<float> excerpt(2, excerptLength);
    for (int ch = 0; ch < 2; ++ch)
        excerpt.copyFrom(ch, 0, s.song, ch, excerptStart, excerptLength);
    const auto in = dir.getChildFile("excerpt.wav"), out = dir.getChildFile("tool.wav");
    {
        juce::WavAudioFormat wav;
        std::unique_ptr<juce::AudioFormatWriter> writer(wav.createWriterFor(new juce::FileOutputStream(in), s.rate, 2, 32, {}, 0));
        ASSERT_NE(writer, nullptr);
        writer->writeFromAudioSampleBuffer(excerpt, 0, excerptLength);
    }
    ASSERT_EQ(runCommandLineTool({ "master", in.getFullPathName().toStdString(), out.getFullPathName().toStdString(), "--preset-file",
                        preset.getFullPathName().toStdString(), "--bits", "32f", "--quiet" }),
              0);
    double toolRate = 0.0;
    const auto tool = readAudio(out, 0, -1, toolRate);
    ASSERT_EQ(tool.getNumSamples(), excerptLength);

    s.plugin->releaseResources();
    s.plugin->prepareToPlay(s.rate, 512);
    const int latency = s.plugin->getLatencySamples();
    juce::AudioBuffer<float> stream(2, excerptLength + latency);
    stream.clear();
    for (int ch = 0; ch < 2; ++ch)
        stream.copyFrom(ch, 0, excerpt, ch, 0, excerptLength);
    juce::MidiBuffer midi;
    for (int pos = 0; pos < stream.getNumSamples(); pos += 512)
    {
        juce::AudioBuffer<float> block(stream.getArrayOfWritePointers(), 2, pos, std::min(512, stream.getNumSamples() - pos));
        s.plugin->processBlock(block, midi);
    }
    long differing = 0;
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < excerptLength; ++i)
            differing += stream.getSample(ch, i + latency) != tool.getSample(ch, i) ? 1 : 0;
    EXPECT_EQ(differing, 0);

    // Round 2: a second click ends the capture early.
    s.play(0.5);
    clickScreen(assist.getCentre());
    s.play(12.0);
    const auto beforeSecond = s.parameterValues();
    clickScreen(assist.getCentre());
    s.play(0.2);
    EXPECT_TRUE(s.waitForChange(beforeSecond)) << "the second click did not stop and analyse";

    pumpFor(50);
    s.editor.reset();
    pumpFor(20);
}

#endif
