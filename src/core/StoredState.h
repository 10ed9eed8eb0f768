#pragma once

#include "core/EngineSettings.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <optional>
#include <utility>
#include <vector>

namespace kvm
{

// Property names on the root of the stored state (host blob and preset files).
namespace stateKeys
{
inline const juce::Identifier order { "order" };
inline const juce::Identifier program { "program" };
inline const juce::Identifier presetName { "presetName" };
inline const juce::Identifier refName { "refName" };
inline const juce::Identifier refLufs { "refLufs" };
inline const juce::Identifier refCurve { "refCurve" };
} // namespace stateKeys

// The loaded reference track as the state carries it.
struct ReferenceSummary
{
    bool loaded = false;  // a reference is in use
    juce::String name;    // file name without folder and extension
    float lufs = -100.0f; // integrated loudness, -100 when unknown
    TonalCurve curve {};  // ten-band tonal curve in dB
};

// Limits that keep a hostile blob or file from exhausting memory or the
// parser's recursion: real states are a few kilobytes with ~125 tags.
constexpr size_t kMaxStateTextBytes = 4u * 1024u * 1024u;
constexpr int kMaxStateTags = 2048;

// Writes the tree as single-line XML inside the framework's binary wrapper.
void writeStateBlob(const juce::ValueTree& state, juce::MemoryBlock& destination);

// Unwraps a host blob and checks everything before anything is applied: the
// wrapper, UTF-8, the XML, the root tag (the tree's type) and every stored
// value of a known parameter, which must be a finite number and is then
// clamped and snapped as the parameter will hold it. Returns an invalid tree
// when any check fails.
juce::ValueTree readStateBlob(const void* data, int sizeInBytes, const juce::AudioProcessorValueTreeState& parameters);

// The same checks for XML text given as UTF-8 bytes (a preset file's content;
// a leading byte-order mark is skipped).
juce::ValueTree parseStateText(const char* utf8, size_t numBytes, const juce::AudioProcessorValueTreeState& parameters);

// True for well-formed UTF-8 (no overlong forms, surrogates or code points
// above U+10FFFF).
bool isValidUtf8(const char* data, size_t numBytes) noexcept;

// Reads numeric text (surrounding white space allowed). False for anything that
// is not entirely one finite number.
bool parseFiniteNumber(const juce::String& text, double& value);

// Adds an element holding the current value for every parameter the state
// does not mention, so that replacing the tree leaves those parameters as they
// are (the framework would return them to their defaults).
void addMissingParameters(juce::ValueTree& state, juce::AudioProcessorValueTreeState& parameters);

// The normalised value of every known parameter that a state holds.
using StoredValues = std::vector<std::pair<juce::RangedAudioParameter*, float>>;

// Reads them from a state that is not yet live: once replaceState has made it
// the parameter tree's state, the framework's timer writes to it from the
// message thread, which need not be the thread restoring it.
StoredValues readStoredValues(const juce::ValueTree& state, const juce::AudioProcessorValueTreeState& parameters);

// Makes every parameter report exactly its stored value. The framework's
// replaceState skips a parameter whose raw value already equals the stored
// one, but a switch keeps the exact value a host set (0.9 is "on", raw value
// 1), so after a restore it would still report 0.9 where 1 was stored. Call
// after replaceState. With announceUnchanged, parameters that already hold
// their stored value tell their listeners (the format wrapper) too.
void settleParameters(const StoredValues& values, bool announceUnchanged);

// The stored program: an integer in -1..numPrograms-1; absent or anything else gives 0.
int readProgram(const juce::ValueTree& state, int numPrograms);

// The stored reference, or nothing when "refCurve" does not hold exactly ten
// finite numbers.
std::optional<ReferenceSummary> readReference(const juce::ValueTree& state);

// Sets the three reference properties from a loaded reference, or removes them.
void writeReference(juce::ValueTree& state, const ReferenceSummary& reference);

// Ten values with two decimals joined by ",".
juce::String formatReferenceCurve(const TonalCurve& curve);

} // namespace kvm
