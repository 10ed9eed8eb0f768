#include "HostedPlugin.h"

#include <gtest/gtest.h>

#ifdef KVM_CLI_PATH
 #include <cstdlib>
 #include <sys/wait.h>
#endif

namespace kvmtest
{

std::vector<Format> builtFormats()
{
#if JUCE_WINDOWS
    return { Format::vst3 };
#else
    return { Format::vst3, Format::lv2 };
#endif
}

juce::String hostPath(const char* buildMachinePath)
{
    juce::String path(buildMachinePath);
#if JUCE_WINDOWS
    if (path.startsWithChar('/'))
        path = "Z:" + path.replaceCharacter('/', '\\');
#endif
    return path;
}

juce::String bundlePath(Format format)
{
#if JUCE_WINDOWS
    // The framework's VST 3 hosting on Windows loads the module inside the bundle.
    juce::ignoreUnused(format);
    return hostPath(KVM_VST3_BUNDLE);
#else
    return format == Format::vst3 ? juce::String(KVM_VST3_BUNDLE) : juce::String(KVM_LV2_BUNDLE);
#endif
}

namespace
{
std::unique_ptr<juce::AudioPluginFormat> makeFormat(Format format)
{
#if JUCE_PLUGINHOST_LV2
    if (format == Format::lv2)
        return std::make_unique<juce::LV2PluginFormat>();
#endif
    juce::ignoreUnused(format);
    return std::make_unique<juce::VST3PluginFormat>();
}

// A VST 3 is found by its bundle path; an LV2 by its URI once the folder that
// holds the bundle has been searched.
void findPlugin(juce::AudioPluginFormat& pluginFormat, Format format, juce::OwnedArray<juce::PluginDescription>& found)
{
    if (format == Format::vst3)
    {
        pluginFormat.findAllTypesForFile(found, bundlePath(format));
        return;
    }
#if JUCE_PLUGINHOST_LV2
    const juce::File bundle(bundlePath(format));
    pluginFormat.searchPathsForPlugins(juce::FileSearchPath(bundle.getParentDirectory().getFullPathName()), false, false);
    pluginFormat.findAllTypesForFile(found, KVM_LV2_URI);
#endif
}

} // namespace

void pumpMessages()
{
    // As a DAW's message loop would, let queued notifications reach the host.
    juce::MessageManager::getInstance()->runDispatchLoopUntil(30);
}

juce::PluginDescription describePlugin(Format format)
{
    auto pluginFormat = makeFormat(format);
    juce::OwnedArray<juce::PluginDescription> found;
    findPlugin(*pluginFormat, format, found);
    EXPECT_EQ(found.size(), 1) << "plug-ins found in " << bundlePath(format);
    return found.isEmpty() ? juce::PluginDescription {} : *found.getFirst();
}

std::unique_ptr<juce::AudioPluginInstance> loadPlugin(Format format, double sampleRate, int blockSize)
{
    auto pluginFormat = makeFormat(format);
    juce::OwnedArray<juce::PluginDescription> found;
    findPlugin(*pluginFormat, format, found);
    if (found.isEmpty())
    {
        ADD_FAILURE() << "no plug-in in " << bundlePath(format);
        return nullptr;
    }

    juce::String error;
    auto instance = pluginFormat->createInstanceFromDescription(*found.getFirst(), sampleRate, blockSize, error);
    if (instance == nullptr)
    {
        ADD_FAILURE() << "could not load " << bundlePath(format) << ": " << error;
        return nullptr;
    }

    instance->enableAllBuses();
    instance->setRateAndBufferSizeDetails(sampleRate, blockSize);
    instance->prepareToPlay(sampleRate, blockSize);
    pumpMessages();
    return instance;
}

void processSilence(juce::AudioPluginInstance& plugin, int numSamples)
{
    juce::AudioBuffer<float> buffer(std::max(plugin.getTotalNumInputChannels(), plugin.getTotalNumOutputChannels()), numSamples);
    buffer.clear();
    juce::MidiBuffer midi;
    plugin.processBlock(buffer, midi);
    pumpMessages();
}

juce::AudioProcessorParameter* findParameter(juce::AudioPluginInstance& plugin, const juce::String& name)
{
    for (auto* p : plugin.getParameters())
        if (p->getName(256) == name)
            return p;
    ADD_FAILURE() << "no parameter named " << name;
    return nullptr;
}

juce::AudioBuffer<float> readAudio(const juce::File& file, juce::int64 start, int length, double& rate)
{
    juce::AudioFormatManager manager;
    manager.registerBasicFormats();
    std::unique_ptr<juce::AudioFormatReader> reader(manager.createReaderFor(file));
    if (reader == nullptr)
        return {};
    rate = reader->sampleRate;
    if (length < 0)
        length = static_cast<int>(reader->lengthInSamples);
    juce::AudioBuffer<float> buffer(static_cast<int>(reader->numChannels), length);
    reader->read(&buffer, 0, length, start, true, true);
    return buffer;
}

void setNormalised(juce::AudioProcessorParameter& p, float normalised)
{
    p.beginChangeGesture();
    p.setValueNotifyingHost(normalised);
    p.endChangeGesture();
}

void playSong(juce::AudioPluginInstance& plugin, const juce::AudioBuffer<float>& song, double rate, int& position,
              double seconds, int pumpEveryBlocks, int pumpMilliseconds)
{
    juce::MidiBuffer midi;
    juce::AudioBuffer<float> block(2, 512);
    const int total = static_cast<int>(seconds * rate);
    for (int done = 0; done < total; done += 512)
    {
        for (int ch = 0; ch < 2; ++ch)
            block.copyFrom(ch, 0, song, ch, (position + done) % (song.getNumSamples() - 512), 512);
        plugin.processBlock(block, midi);
        if ((done / 512) % pumpEveryBlocks == 0)
            juce::MessageManager::getInstance()->runDispatchLoopUntil(pumpMilliseconds);
    }
    position += total;
}

#ifdef KVM_CLI_PATH
namespace
{
std::string quote(const std::string& s)
{
    std::string q = "'";
    for (const char c : s)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}
} // namespace

int runCommandLineTool(const std::vector<std::string>& args)
{
    std::string command = quote(KVM_CLI_PATH);
    for (const auto& a : args)
        command += " " + quote(a);
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
#endif

} // namespace kvmtest
