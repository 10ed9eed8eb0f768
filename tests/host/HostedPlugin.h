#pragma once

#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_audio_processors/juce_audio_processors.h>

#include <memory>
#include <string>
#include <vector>

namespace kvmtest
{

enum class Format { vst3, lv2 };

inline const char* formatName(Format f) { return f == Format::vst3 ? "VST3" : "LV2"; }

// The formats built for this platform: a Windows build has the VST 3 only.
std::vector<Format> builtFormats();

// A path of the build machine as this program sees it: under Wine the
// machine's root is drive Z.
juce::String hostPath(const char* buildMachinePath);

// Path of the built bundle for a format.
juce::String bundlePath(Format format);

// Loads the built bundle through the framework's plug-in hosting and returns
// the first (only) plug-in in it, prepared at the given rate and block size.
// Fails the current test and returns null when anything goes wrong.
std::unique_ptr<juce::AudioPluginInstance> loadPlugin(Format format, double sampleRate = 48000.0, int blockSize = 512);

// The plug-in description the host reads from the bundle.
juce::PluginDescription describePlugin(Format format);

// Runs the message loop briefly so the plug-in's queued notifications arrive.
void pumpMessages();

// Processes one block of silence so that a hosted LV2 takes pending parameter
// changes and restored state.
void processSilence(juce::AudioPluginInstance& plugin, int numSamples = 64);

// Finds a parameter by its display name.
juce::AudioProcessorParameter* findParameter(juce::AudioPluginInstance& plugin, const juce::String& name);

// Reads `length` frames from frame `start` (the whole file when length < 0)
// with the framework's readers and sets `rate`; empty when unreadable.
juce::AudioBuffer<float> readAudio(const juce::File& file, juce::int64 start, int length, double& rate);

// Sets a parameter to the value whose text reads `text` (choices, switches) or
// to the normalised value `normalised`.
void setNormalised(juce::AudioProcessorParameter& p, float normalised);

// Plays `seconds` of the looped song through the plug-in in 512-sample
// blocks from `position` (moved on), running the message loop for
// `pumpMilliseconds` every `pumpEveryBlocks` blocks, as a host's message
// thread runs beside its audio thread.
void playSong(juce::AudioPluginInstance& plugin, const juce::AudioBuffer<float>& song, double rate, int& position,
              double seconds, int pumpEveryBlocks, int pumpMilliseconds);

#ifdef KVM_CLI_PATH
// Runs the built kvmaster with these arguments, quietly through the shell;
// its exit code, or -1 when it did not exit normally.
int runCommandLineTool(const std::vector<std::string>& args);
#endif

} // namespace kvmtest
