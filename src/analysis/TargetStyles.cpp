#include "analysis/TargetStyles.h"

#include "core/ParameterIds.h"

#include <cmath>

namespace kvm
{

namespace
{
static_assert(kTargetStyleNames.size() == static_cast<size_t>(kNumTargetStyles), "one name per style");

// Built-in curves as designed (dB, 31.5 Hz .. 16 kHz); normalised on fetch.
constexpr std::array<TonalCurve, kNumBuiltInCurves> kCurves { {
    { 4.0f, 5.0f, 4.0f, 2.0f, 0.0f, -1.0f, -3.0f, -5.5f, -8.0f, -12.0f },   // Balanced
    { 3.5f, 5.0f, 3.5f, 1.5f, 0.0f, -1.0f, -2.5f, -4.5f, -7.0f, -10.5f },   // Pop
    { 7.0f, 8.0f, 5.0f, 2.0f, 0.0f, -1.5f, -3.0f, -5.0f, -7.5f, -11.0f },   // EDM
    { 8.0f, 8.0f, 5.0f, 2.0f, 0.0f, -1.5f, -3.5f, -6.0f, -8.5f, -12.0f },   // Hip-Hop
    { 2.0f, 4.0f, 4.0f, 2.5f, 0.5f, 0.0f, -2.0f, -4.5f, -7.5f, -12.0f },    // Rock
    { 0.0f, 2.0f, 3.0f, 2.0f, 0.0f, -1.0f, -3.0f, -5.5f, -8.5f, -13.0f },   // Acoustic
    { -1.0f, 1.5f, 2.5f, 2.0f, 0.0f, -1.5f, -4.0f, -7.0f, -10.0f, -15.0f }, // Orchestral
    { 3.0f, 5.0f, 4.5f, 3.0f, 0.5f, -1.0f, -4.0f, -8.0f, -13.0f, -20.0f },  // Lo-Fi
} };
} // namespace

const char* styleName(int index) noexcept
{
    if (index < 0 || index >= kNumTargetStyles)
        return "";
    return kTargetStyleNames[static_cast<size_t>(index)];
}

int nearestStyle(float parameterValue) noexcept
{
    // A NaN value reads as the first style; huge values saturate rather than overflow.
    if (!(parameterValue > -1.0e6f))
        return 0;
    if (parameterValue > 1.0e6f)
        return 1000000;
    return static_cast<int>(std::lround(parameterValue));
}

void normaliseCurve(TonalCurve& curve) noexcept
{
    float sum = 0.0f;
    for (int k = kCurveMidFirst; k <= kCurveMidLast; ++k)
        sum += curve[static_cast<size_t>(k)];
    const float mean = sum / static_cast<float>(kCurveMidLast - kCurveMidFirst + 1);
    for (float& v : curve)
        v -= mean;
}

TonalCurve builtInCurve(int index) noexcept
{
    TonalCurve curve = kCurves[static_cast<size_t>(index >= 0 && index < kNumBuiltInCurves ? index : balanced)];
    normaliseCurve(curve);
    return curve;
}

} // namespace kvm
