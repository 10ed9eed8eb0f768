// kvm_installed_plugin_probe: loads an installed KV-Master plug-in (a VST 3 or
// LV2 bundle, by path) through the framework's plug-in hosting, as a DAW does,
// and renders a WAV file through it. Run by scripts/package-test.sh inside a
// fresh Debian root, where the package's own files are all it can find.
//
//   kvm_installed_plugin_probe BUNDLE IN.wav OUT.wav
//
// Exit code 0 when the plug-in loaded, reported its latency and wrote a
// finite, non-silent render of the input's length; 1 otherwise (with why).
#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_audio_processors/juce_audio_processors.h>

#include <cmath>
#include <cstdio>
#include <memory>

namespace
{
int fail(const juce::String& why)
{
    std::fprintf(stderr, "probe: %s\n", why.toRawUTF8());
    return 1;
}

// A VST 3 is found by its bundle's path; an LV2 by its URI, among the plug-ins
// of the folder that holds the bundle (the one named as the bundle is).
std::unique_ptr<juce::AudioPluginInstance> load(const juce::String& bundle, double rate, int block, juce::String& error)
{
    juce::AudioPluginFormatManager formats;
    formats.addDefaultFormats();
    const juce::File bundleFolder(bundle);
    juce::OwnedArray<juce::PluginDescription> found;
    for (auto* format : formats.getFormats())
    {
        if (format->getName() == "VST3" && bundle.endsWithIgnoreCase(".vst3"))
            format->findAllTypesForFile(found, bundle);
        else if (format->getName() == "LV2" && bundle.endsWithIgnoreCase(".lv2"))
            for (const auto& uri : format->searchPathsForPlugins(juce::FileSearchPath(bundleFolder.getParentDirectory().getFullPathName()),
                                                                 false, false))
            {
                juce::OwnedArray<juce::PluginDescription> inFolder;
                format->findAllTypesForFile(inFolder, uri);
                for (auto* description : inFolder)
                    if (description->name == bundleFolder.getFileNameWithoutExtension())
                        found.add(new juce::PluginDescription(*description));
            }
    }
    if (found.isEmpty())
    {
        error = "no plug-in found in " + bundle;
        return nullptr;
    }
    return formats.createPluginInstance(*found.getFirst(), rate, block, error);
}
} // namespace

int main(int argc, char* argv[])
{
    if (argc != 4)
        return fail("usage: kvm_installed_plugin_probe BUNDLE IN.wav OUT.wav");
    const juce::ScopedJuceInitialiser_GUI framework;
    const juce::String bundle = argv[1];
    const juce::File inFile(juce::File::getCurrentWorkingDirectory().getChildFile(argv[2]));
    const juce::File outFile(juce::File::getCurrentWorkingDirectory().getChildFile(argv[3]));

    juce::WavAudioFormat wav;
    auto input = inFile.createInputStream();
    if (input == nullptr)
        return fail("cannot open " + inFile.getFullPathName());
    std::unique_ptr<juce::AudioFormatReader> reader(wav.createReaderFor(input.release(), true));
    if (reader == nullptr || reader->numChannels != 2)
        return fail("cannot read a stereo WAV from " + inFile.getFullPathName());
    const auto length = static_cast<int>(reader->lengthInSamples);
    const double rate = reader->sampleRate;
    juce::AudioBuffer<float> audio(2, length);
    reader->read(&audio, 0, length, 0, true, true);

    constexpr int block = 512;
    juce::String error;
    auto plugin = load(bundle, rate, block, error);
    if (plugin == nullptr)
        return fail("cannot load " + bundle + ": " + error);
    plugin->enableAllBuses();
    plugin->setRateAndBufferSizeDetails(rate, block);
    plugin->prepareToPlay(rate, block);
    // The input and a second of silence for the latency, in host-sized blocks.
    const int tail = static_cast<int>(rate);
    juce::AudioBuffer<float> rendered(2, length + tail);
    rendered.clear();
    for (int ch = 0; ch < 2; ++ch)
        rendered.copyFrom(ch, 0, audio, ch, 0, length);
    juce::MidiBuffer midi;
    for (int start = 0; start < rendered.getNumSamples(); start += block)
    {
        const int n = std::min(block, rendered.getNumSamples() - start);
        juce::AudioBuffer<float> view(rendered.getArrayOfWritePointers(), 2, start, n);
        plugin->processBlock(view, midi);
    }
    plugin->releaseResources();
    // The latency reaches a host as a message (VST 3) or through its port once
    // blocks run (LV2), as in a DAW.
    juce::MessageManager::getInstance()->runDispatchLoopUntil(200);
    const int latency = plugin->getLatencySamples();
    if (latency <= 0 || latency >= tail)
        return fail("the plug-in reports a latency of " + juce::String(latency) + " samples");

    float peak = 0.0f;
    for (int ch = 0; ch < 2; ++ch)
        for (int i = latency; i < latency + length; ++i)
        {
            const float x = rendered.getSample(ch, i);
            if (! std::isfinite(x))
                return fail("the render is not finite");
            peak = std::max(peak, std::abs(x));
        }
    if (peak < 1.0e-4f)
        return fail("the render is silent");

    outFile.deleteFile();
    std::unique_ptr<juce::AudioFormatWriter> writer(
        wav.createWriterFor(outFile.createOutputStream().release(), rate, 2, 24, {}, 0));
    if (writer == nullptr || ! writer->writeFromAudioSampleBuffer(rendered, latency, length))
        return fail("cannot write " + outFile.getFullPathName());
    std::printf("%s: %s %s, latency %d samples, %d frames rendered, peak %.1f dBFS\n", bundle.toRawUTF8(),
                plugin->getPluginDescription().pluginFormatName.toRawUTF8(), plugin->getName().toRawUTF8(), latency, length,
                20.0 * std::log10(peak));
    return 0;
}
