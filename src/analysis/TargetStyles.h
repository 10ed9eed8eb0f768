#pragma once

#include "core/EngineSettings.h"

#include <array>

namespace kvm
{

// Index of the targetStyle choice. The first eight have a built-in curve;
// Reference takes its curve from a measured reference track.
enum TargetStyle : int
{
    balanced = 0,
    pop = 1,
    edm = 2,
    hipHop = 3,
    rock = 4,
    acoustic = 5,
    orchestral = 6,
    loFi = 7,
    reference = 8
};

constexpr int kNumTargetStyles = 9;
constexpr int kNumBuiltInCurves = 8;

// Nominal octave-band centres of a TonalCurve, in Hz.
inline constexpr std::array<float, kNumTonalBands> kTonalBandCentres {
    31.5f, 63.0f, 125.0f, 250.0f, 500.0f, 1000.0f, 2000.0f, 4000.0f, 8000.0f, 16000.0f
};

// The bands whose mean is the curve's 0 dB: 125 Hz .. 4 kHz.
constexpr int kCurveMidFirst = 2;
constexpr int kCurveMidLast = 7;

// The style's display name; empty outside 0..8.
const char* styleName(int index) noexcept;

// Nearest style of a raw targetStyle parameter value (not limited to 0..8).
int nearestStyle(float parameterValue) noexcept;

// The normalised curve of a built-in style. Reference and any other index
// outside 0..7 give the Balanced curve.
TonalCurve builtInCurve(int index) noexcept;

// Shifts a curve so that its bands 125 Hz .. 4 kHz average 0 dB (mean taken
// left to right in single precision).
void normaliseCurve(TonalCurve& curve) noexcept;

} // namespace kvm
