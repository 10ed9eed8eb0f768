#pragma once

#include "analysis/OctaveBandAnalyser.h"

#include <juce_core/juce_core.h>

#include <atomic>

namespace kvm
{

// How reading and measuring a reference file ended.
enum class ReferenceStatus { ok, unreadable, tooShort, silent, timedOut, cancelled };

// The measurement of one reference file.
struct ReferenceMeasurement
{
    ReferenceStatus status = ReferenceStatus::unreadable; // outcome
    juce::String fileName;                                // name with extension
    juce::String name;                                    // name as shown and stored
    CaptureAnalysis analysis;                             // valid when status is ok
    std::string readError;                                // the reader's reason when unreadable
    double timeLimitSeconds = 0.0;                        // the limit a timed-out load ran into
};

// At most this much of a file is read, and shorter files are refused.
constexpr double kReferenceMaxSeconds = 600.0;
constexpr double kReferenceMinSeconds = 3.0;
// A load that takes longer than this gives up.
constexpr double kReferenceTimeLimitSeconds = 30.0;

// How long a measurement may take and how it is stopped early.
struct ReferenceReadOptions
{
    double timeLimitSeconds = kReferenceTimeLimitSeconds; // wall time for opening, decoding and measuring
    const std::atomic<bool>* cancel = nullptr;            // set by another thread to stop
};

// The part of a path after its last separator ('/' or '\').
juce::String referenceFileName(const juce::String& path);

// A file name without its extension; a leading dot (".wav") is not an extension.
juce::String referenceDisplayName(const juce::String& fileName);

// Target loudness taken from a reference: rounded to half a LU, -24..-5.
float referenceTargetLufs(float integrated) noexcept;

// Opens the file with the audio-file reader, decodes at most the first ten
// minutes (the first two channels) and measures them block by block, so
// memory stays small whatever the file claims. Takes up to the time limit:
// meant for a worker thread.
ReferenceMeasurement measureReference(const juce::String& path, const ReferenceReadOptions& options = {});

// The notice shown for a measurement, whatever its outcome.
juce::String referenceNotice(const ReferenceMeasurement& measurement);

} // namespace kvm
