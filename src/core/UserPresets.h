#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

namespace kvm
{

inline constexpr const char* kPresetExtension = ".kvmaster";
inline constexpr const char* kPresetPattern = "*.kvmaster";
inline constexpr int kMaxListedPresets = 256;

// "KV Audio/KV-Master/Presets" under the user's application-data folder; an
// empty path when that location is unknown. Not created here.
juce::File defaultPresetFolder();

// The file a preset name is saved to: the trimmed name made legal as a file
// name plus the extension. An empty path when nothing of the name is left.
juce::File presetFileFor(const juce::File& folder, const juce::String& name);

// The name a preset file is shown under: its file name without the extension
// ("" for a file named just ".kvmaster").
juce::String presetDisplayName(const juce::File& file);

// The preset files directly inside the folder, sorted by path ignoring case,
// at most the first 256, without those whose name without extension is empty.
juce::Array<juce::File> listUserPresets(const juce::File& folder);

// Writes the XML in the framework's default text format to `target` through a
// temporary file in the same folder, which then replaces the target. Creates
// the folder. On failure returns false and leaves an existing target intact.
bool writePresetFile(const juce::XmlElement& xml, const juce::File& target);

// Reads and checks a preset file as the stored state is checked. An invalid
// tree when the file is missing, too large, unreadable or not ours.
juce::ValueTree readPresetFile(const juce::File& file, const juce::AudioProcessorValueTreeState& parameters);

} // namespace kvm
