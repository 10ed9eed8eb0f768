#pragma once

#include "core/EngineSettings.h"
#include "dsp/Biquad.h"

#include <array>

namespace kvm
{

// The point z = e^(jw) of frequency f on the unit circle, as the parts every
// section's response at f is evaluated from: cos w, -sin w, cos 2w, -sin 2w.
// Worked out once per drawn column, shared by every section.
struct ResponsePoint
{
    double c1 = 1.0, s1 = 0.0, c2 = 1.0, s2 = 0.0;

    static ResponsePoint at(double fs, double f) noexcept;
};

// A section's power gain |H|^2 at a point, its denominator and the result
// floored at 1e-20 (the arithmetic of magnitudeDb).
double powerGain(const Biquad& section, const ResponsePoint& point) noexcept;

// Filter sections whose magnitude responses add up to one curve of the
// spectrum display. The sections come from the same designs the engine runs,
// so the drawn curve is the response the engine applies.
struct SectionSet
{
    static constexpr int kCapacity = 10;

    std::array<Biquad, kCapacity> sections {};
    int count = 0;

    void add(const Biquad& section) noexcept;
    // Sum of the sections' magnitudes in dB at a point.
    double responseDb(const ResponsePoint& point) const noexcept;
};

// The six bands and the engaged cut filters of the equaliser (the channel
// modes do not change the curve).
SectionSet equaliserSections(const EqualiserSettings& eq, double fs) noexcept;

// The Stabilizer's ten correction sections at the given gains (dB).
SectionSet stabilizerSections(const std::array<float, kNumTonalBands>& gainsDb, double fs) noexcept;

// One dynamic-EQ band's gain section at its current gain (dB).
Biquad dynamicEqSection(const DynamicEqSettings& deq, int band, float gainDb, double fs) noexcept;

} // namespace kvm
