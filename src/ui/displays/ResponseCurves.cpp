/*
 * Computes the decibel response of filter chains from their biquad coefficients. The coefficients
 * come from the design functions of the DSP classes, so no filter formula is repeated here. A
 * caller collects sections into a set, then evaluates it at points prepared once per frequency.
 * Points and sections must use the same sample rate.
 */
#include "ui/displays/ResponseCurves.h"

#include "dsp/DynamicEq.h"
#include "dsp/Equaliser.h"
#include "dsp/Stabilizer.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace kvm
{

ResponsePoint ResponsePoint::at(double fs, double f) noexcept
{
    const double w = 2.0 * 3.141592653589793 * f / fs;
    // Real and imaginary parts of one and two samples of delay, hence the minus signs. At a
    // quarter of the sample rate they are 0, -1, -1 and 0.
    return { std::cos(w), -std::sin(w), std::cos(2.0 * w), -std::sin(2.0 * w) };
}

double powerGain(const Biquad& s, const ResponsePoint& p) noexcept
{
    const double nRe = s.b0 + s.b1 * p.c1 + s.b2 * p.c2;
    const double nIm = s.b1 * p.s1 + s.b2 * p.s2;
    const double dRe = 1.0 + s.a1 * p.c1 + s.a2 * p.c2;
    const double dIm = s.a1 * p.s1 + s.a2 * p.s2;
    // Squared magnitude of numerator over denominator, with a0 taken as 1. The inner floor
    // prevents a division by zero, the outer one limits a perfect notch to -200 dB so its
    // logarithm stays finite.
    return std::max((nRe * nRe + nIm * nIm) / std::max(dRe * dRe + dIm * dIm, 1.0e-20), 1.0e-20);
}

void SectionSet::add(const Biquad& section) noexcept
{
    // A section beyond the capacity is dropped silently.
    if (count < kCapacity)
        sections[static_cast<std::size_t>(count++)] = section;
}

double SectionSet::responseDb(const ResponsePoint& point) const noexcept
{
    // The sum of the sections' logarithms as the logarithm of their product:
    // ten floored factors stay far inside the range of a double.
    double product = 1.0;
    for (int i = 0; i < count; ++i)
        product *= powerGain(sections[static_cast<std::size_t>(i)], point);
    // The factors are powers, hence 10 and not 20. An empty set leaves the product at 1, which is
    // 0 dB.
    return 10.0 * std::log10(product);
}

SectionSet equaliserSections(const EqualiserSettings& eq, double fs) noexcept
{
    SectionSet set;
    for (int k = 0; k < Equaliser::kNumBands; ++k)
    {
        const auto i = static_cast<std::size_t>(k);
        Biquad band;
        Equaliser::designBand(band, fs, k, eq.eqFreq[i], eq.eqGain[i], eq.eqQ[i]);
        set.add(band);
    }
    Biquad stage1, stage2;
    // Each cut is a cascade of two sections and adds nothing while disengaged. The stage variables
    // can be reused below because add() stores copies.
    if (Equaliser::lowCutEngaged(eq.eqHpf))
    {
        Equaliser::designLowCut(stage1, stage2, fs, eq.eqHpf);
        set.add(stage1);
        set.add(stage2);
    }
    if (Equaliser::highCutEngaged(eq.eqLpf, fs))
    {
        Equaliser::designHighCut(stage1, stage2, fs, eq.eqLpf);
        set.add(stage1);
        set.add(stage2);
    }
    return set;
}

SectionSet stabilizerSections(const std::array<float, kNumTonalBands>& gainsDb, double fs) noexcept
{
    SectionSet set;
    for (int k = 0; k < kNumTonalBands; ++k)
    {
        Biquad band;
        Stabilizer::designCorrection(band, fs, k, gainsDb[static_cast<std::size_t>(k)]);
        set.add(band);
    }
    return set;
}

// The gain is passed apart from the settings, so one band can be evaluated at any momentary gain.
// The band index is not checked.
Biquad dynamicEqSection(const DynamicEqSettings& deq, int band, float gainDb, double fs) noexcept
{
    const auto i = static_cast<std::size_t>(band);
    Biquad section;
    DynamicEq::designGainSection(section, fs, deq.deqFreq[i], deq.deqQ[i], gainDb);
    return section;
}

} // namespace kvm
