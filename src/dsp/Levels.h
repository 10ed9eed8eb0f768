#pragma once

#include <cmath>

namespace kvm
{

// dB <-> linear conversions used throughout the chain. -120 dB is treated as
// silence in both directions so that "off" gains multiply by exactly zero and
// silent signals read a finite level.

constexpr double kSilenceDb = -120.0;
constexpr double kSilenceGain = 1.0e-6;

inline double dbToGain(double db) noexcept
{
    if (db <= kSilenceDb)
        return 0.0;
    return std::pow(10.0, db / 20.0);
}

inline float dbToGain(float db) noexcept
{
    return static_cast<float>(dbToGain(static_cast<double>(db)));
}

inline double gainToDb(double g) noexcept
{
    if (g <= kSilenceGain)
        return kSilenceDb;
    return 20.0 * std::log10(g);
}

inline float gainToDb(float g) noexcept
{
    return static_cast<float>(gainToDb(static_cast<double>(g)));
}

} // namespace kvm
