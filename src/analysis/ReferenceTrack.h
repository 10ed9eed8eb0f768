#pragma once

#include "analysis/OctaveBandAnalyser.h"

#include <juce_audio_formats/juce_audio_formats.h>

namespace kvm
{

// How reading and measuring a reference file ended.
enum class ReferenceStatus { ok, unreadable, tooShort, silent };

// The measurement of one reference file.
struct ReferenceMeasurement
{
    ReferenceStatus status = ReferenceStatus::unreadable; // outcome
    juce::String fileName;                                // name with extension
    juce::String name;                                    // name as shown and stored
    CaptureAnalysis analysis;                             // valid when status is ok
};

// At most this much of a file is read, and shorter files are refused.
constexpr double kReferenceMaxSeconds = 600.0;
constexpr double kReferenceMinSeconds = 3.0;

// The part of a path after its last separator ('/' or '\').
juce::String referenceFileName(const juce::String& path);

// A file name without its extension; a leading dot (".wav") is not an extension.
juce::String referenceDisplayName(const juce::String& fileName);

// Target loudness taken from a reference: rounded to half a LU, -24..-5.
float referenceTargetLufs(float integrated) noexcept;

// Opens the file with the first basic format that accepts it, reads at most the
// first ten minutes (up to two channels) and measures them. Slow for long
// files: meant for the message thread, which waits for it.
ReferenceMeasurement measureReference(const juce::String& path);

// The notice shown for a measurement, whatever its outcome.
juce::String referenceNotice(const ReferenceMeasurement& measurement);

} // namespace kvm
