#include "dsp/Imager.h"

#include <algorithm>
#include <cstddef>

namespace kvm
{

namespace
{
constexpr double kSmoothingSeconds = 0.03;
constexpr double kButterworthQ = 0.70710678;
constexpr double kMinMonoBassHz = 20.0;
constexpr float kMonoBassOffHz = 20.5f; // at or below: mono bass is bypassed
constexpr double kStereoizeHighPassHz = 300.0;
constexpr double kStereoizeDelayMs = 9.0;
constexpr double kStereoizeRingMs = 20.0;
constexpr int kStereoizeRingMargin = 12;
constexpr float kStereoizeGain = 0.7f;

inline float limitWidth(float w) noexcept
{
    return std::min(std::max(w, 0.0f), 2.0f);
}

int nextPowerOfTwo(int n) noexcept
{
    int p = 1;
    while (p < n)
        p *= 2;
    return p;
}
} // namespace

void Imager::prepare(double fs)
{
    sampleRate = fs;
    designedLowMid = -1.0f;
    designedMidHigh = -1.0f;
    designedMonoBass = -1.0f;

    for (auto& s : widthSmoothers)
        s.setTime(kSmoothingSeconds, sampleRate);
    stereoizeSmoother.setTime(kSmoothingSeconds, sampleRate);

    // Milliseconds times the rate, then divided: 0.009 * 48000 rounds to just
    // under 432 in double and would lose a sample at the common rates.
    stereoizeDelay = std::max(1, static_cast<int>(kStereoizeDelayMs * sampleRate / 1000.0));
    // The tap stays inside the ring: 9 ms < 12 samples + 20 ms.
    const int ringLength = nextPowerOfTwo(kStereoizeRingMargin + static_cast<int>(kStereoizeRingMs * sampleRate / 1000.0));
    ring.assign(static_cast<std::size_t>(ringLength), 0.0f);
    ringMask = ringLength - 1;
    designHighPass(stereoizeHighPass, sampleRate, kStereoizeHighPassHz, kButterworthQ);

    updateSettings(settings);
    reset();
}

void Imager::designCrossovers() noexcept
{
    // ThreeBandSplit keeps the upper crossover at least 1.25x the lower one.
    for (auto& split : splits)
        split.design(sampleRate, static_cast<double>(settings.imgLowMid), static_cast<double>(settings.imgMidHigh));
    designedLowMid = settings.imgLowMid;
    designedMidHigh = settings.imgMidHigh;
}

void Imager::designMonoBass() noexcept
{
    const double f = std::max(static_cast<double>(settings.imgMonoBass), kMinMonoBassHz);
    for (auto& lp : monoBassLowPass)
        designLowPass(lp, sampleRate, f, kButterworthQ);
    designAllPass(midAllPass, sampleRate, f, kButterworthQ);
    designAllPass(sideAllPass, sampleRate, f, kButterworthQ);
    designedMonoBass = settings.imgMonoBass;
}

void Imager::updateSettings(const ImagerSettings& newSettings) noexcept
{
    settings = newSettings;
    if (settings.imgLowMid != designedLowMid || settings.imgMidHigh != designedMidHigh)
        designCrossovers();
    if (settings.imgMonoBass != designedMonoBass)
        designMonoBass();
}

void Imager::reset() noexcept
{
    for (auto& split : splits)
        split.reset();
    for (auto& lp : monoBassLowPass)
        lp.reset();
    midAllPass.reset();
    sideAllPass.reset();
    stereoizeHighPass.reset();
    std::fill(ring.begin(), ring.end(), 0.0f);
    writeIndex = 0;

    for (int k = 0; k < 3; ++k)
        widthSmoothers[k].setCurrent(limitWidth(settings.imgWidth[static_cast<std::size_t>(k)]));
    stereoizeSmoother.setCurrent(settings.imgStereoize);
}

void Imager::process(float* left, float* right, int n) noexcept
{
    if (n <= 0 || ring.empty())
        return;
    if (settings.imgMonoBass > kMonoBassOffHz)
        run<true>(left, right, n);
    else
        run<false>(left, right, n);
}

template <bool MonoBass>
void Imager::run(float* left, float* right, int n) noexcept
{
    const float widthTarget[3] = { limitWidth(settings.imgWidth[0]), limitWidth(settings.imgWidth[1]),
                                   limitWidth(settings.imgWidth[2]) };
    const float stereoizeTarget = settings.imgStereoize;

    // Locals so that the compiler can keep the ring position in registers.
    float* const ringData = ring.data();
    const int mask = ringMask;
    const int delay = stereoizeDelay;
    int w = writeIndex;

    for (int i = 0; i < n; ++i)
    {
        float l1, l2, l3, r1, r2, r3;
        splits[0].split(left[i], l1, l2, l3);
        splits[1].split(right[i], r1, r2, r3);

        const float w1 = widthSmoothers[0].next(widthTarget[0]);
        const float w2 = widthSmoothers[1].next(widthTarget[1]);
        const float w3 = widthSmoothers[2].next(widthTarget[2]);

        float mid = (l1 + r1) * 0.5f + (l2 + r2) * 0.5f + (l3 + r3) * 0.5f;
        float side = (l1 - r1) * 0.5f * w1 + (l2 - r2) * 0.5f * w2 + (l3 - r3) * 0.5f * w3;

        if constexpr (MonoBass)
        {
            // LR4 low-pass + LR4 high-pass = the second-order all-pass, so this
            // leaves the LR4 high-passed side with the mid's phase.
            const float low = monoBassLowPass[1].process(monoBassLowPass[0].process(side));
            side = sideAllPass.process(side) - low;
            mid = midAllPass.process(mid);
        }

        // The ring and its high-pass run even at zero amount, so a rising
        // control fades in from a history that is already filled.
        const float amount = stereoizeSmoother.next(stereoizeTarget);
        ringData[w] = mid;
        w = (w + 1) & mask;
        const float tap = ringData[(w - delay) & mask];
        side += kStereoizeGain * amount * stereoizeHighPass.process(tap);

        left[i] = mid + side;
        right[i] = mid - side;
    }
    writeIndex = w;
}

} // namespace kvm
