#pragma once

#include "core/EngineSettings.h"

#include <array>
#include <bitset>
#include <string>

namespace kvm
{

// What the assistant proposes: the complete settings record and its one-line
// summary. When ok is false nothing should be applied and text says why.
struct AssistantResult
{
    bool ok = false;         // a proposal was made
    EngineSettings settings; // the proposal (the current settings when !ok)
    std::string text;        // UTF-8 summary
};

// Parameters (by ParamIndex) whose values the proposal must keep as they are.
using FixedParameters = std::bitset<kNumParams>;

// What a caller other than the plug-in tells the analysis about its passage.
struct AssistantOptions
{
    // Parameters the user has set: the proposal keeps them from `current`
    // and works around them (a fixed ceiling is the one the gain search uses).
    FixedParameters fixed;
    // The passage is one channel given as both: loudness is measured as one
    // channel (BS.1770), not as played on two loudspeakers (3.01 LU more).
    bool oneChannel = false;
};

// Analyses a captured stereo passage and proposes input gain, corrective EQ
// towards the target curve, Stabilizer, glue, three-band dynamics, mono bass
// and the maximizer gain that reaches the target loudness. Renders the
// capture through its own chain and maximizer, so it is slow (seconds for
// 30 s of audio) and belongs on a worker thread. Touches nothing but its
// arguments and its own objects.
// When the passage carries DC or infrasonic energy the input's subsonic
// filter is switched on at 20 Hz and the rest is measured as it filters it.
AssistantResult runAssistant(const float* left, const float* right, int numSamples, double sampleRate,
                             const EngineSettings& current, const TonalCurve& targetCurve, float targetLufs,
                             const AssistantOptions& options = {});

// Building blocks of the analysis, exposed for testing.

// 95th percentile of the 50 ms mean levels (dB) of the low, mid and high bands
// of the three-band split at f1 / f2, after scaling the input by lin. A band
// without one full window reads -100.
std::array<float, 3> bandLevels95(const float* left, const float* right, int numSamples, double sampleRate,
                                  float f1, float f2, float lin);

// Side-to-mid energy ratio below fc in dB (fourth-order low pass on both);
// 0 dB for an empty input.
float lowSideRatio(const float* left, const float* right, int numSamples, double sampleRate, float fc);

// Integrated loudness of a rendered pair after a fresh maximizer with the
// proposal's maximizer fields, switched on at the given gain. The maximizer's
// delay is skipped; -100 when nothing is left after it. With oneChannel the
// left channel alone is measured.
float maximizerTrial(const float* left, const float* right, int numSamples, double sampleRate,
                     const EngineSettings& proposal, float gainDb, bool oneChannel = false);

// Share of the passage's power that lies below 15 Hz, DC included, in dB
// (-120 for silence); `dcShare` receives the share of the DC alone.
float infrasonicShare(const float* left, const float* right, int numSamples, double sampleRate, float& dcShare);

} // namespace kvm
