#include "dsp/Exciter.h"

#include "dsp/Levels.h"

#include <algorithm>
#include <cmath>

namespace kvm
{

namespace
{
constexpr double kSmoothingSeconds = 0.03;
constexpr double kDcBlockHz = 10.0;
constexpr double kDcBlockQ = 0.70710678118654752; // 1 / sqrt(2)
constexpr int kDryRingMargin = 17;                  // 15 + 17 gives a ring of 32
constexpr int kChunk = 64;                          // base-rate samples per processing pass

// The curves all have slope 1 at the origin. Any other mode leaves y alone.
template <int M>
inline float shape(float y) noexcept
{
    if constexpr (M == Exciter::tape)
    {
        return std::tanh(y);
    }
    else if constexpr (M == Exciter::tube)
    {
        return std::tanh(y + 0.2f * (y * y));
    }
    else if constexpr (M == Exciter::warm)
    {
        return y / (std::fabs(y) + 1.0f);
    }
    else if constexpr (M == Exciter::triode)
    {
        return y >= 0.0f ? 1.0f - std::exp(-y) : (std::exp(1.4f * y) - 1.0f) / 1.4f;
    }
    else if constexpr (M == Exciter::retro)
    {
        constexpr float limit = 2.0f / 3.0f;
        if (std::fabs(y) < 1.0f)
            return y - (y * y * y) / 3.0f;
        return y >= 1.0f ? limit : -limit;
    }
    else
    {
        return y;
    }
}

// Linear drive. Drives at or below -120 dB (outside the control's range) would
// be 0 and divide by zero; they stay at -120 dB, where the curves are linear.
inline float driveGain(float db) noexcept
{
    constexpr float minimum = 1.0e-6f;
    return std::max(dbToGain(db), minimum);
}

// One band blended with its shaped copy.
template <int M>
inline float blend(float band, float drive, float mix) noexcept
{
    return band + mix * (shape<M>(drive * band) / drive - band);
}
} // namespace

void Exciter::prepare(double fs)
{
    sampleRate = fs;
    designedLowMid = -1.0f;
    designedMidHigh = -1.0f;

    for (auto& delay : dryDelays)
        delay.prepare(kLatency, kDryRingMargin);
    for (auto& dc : dcBlockers)
        designHighPass(dc, sampleRate, kDcBlockHz, kDcBlockQ);
    for (int k = 0; k < 3; ++k)
    {
        driveSmoothers[k].setTime(kSmoothingSeconds, sampleRate);
        mixSmoothers[k].setTime(kSmoothingSeconds, sampleRate);
    }
    designCrossovers();
    reset();
}

void Exciter::designCrossovers() noexcept
{
    for (auto& split : splits)
        split.design(2.0 * sampleRate, static_cast<double>(settings.excLowMid), static_cast<double>(settings.excMidHigh));
    designedLowMid = settings.excLowMid;
    designedMidHigh = settings.excMidHigh;
}

void Exciter::updateSettings(const ExciterSettings& newSettings) noexcept
{
    settings = newSettings;
    if (settings.excLowMid != designedLowMid || settings.excMidHigh != designedMidHigh)
        designCrossovers();
}

void Exciter::reset() noexcept
{
    for (int ch = 0; ch < 2; ++ch)
    {
        oversamplers[ch].reset();
        splits[ch].reset();
        dryDelays[ch].reset();
        dcBlockers[ch].reset();
    }
    for (int k = 0; k < 3; ++k)
    {
        driveSmoothers[k].setCurrent(driveGain(settings.excDrive[static_cast<size_t>(k)]));
        mixSmoothers[k].setCurrent(settings.excMix[static_cast<size_t>(k)]);
    }
}

void Exciter::process(float* left, float* right, int n) noexcept
{
    if (n <= 0)
        return;

    if (!settings.excOn)
    {
        processOff(left, right, n);
        return;
    }

    // The curve is fixed for the block, so each one gets its own loop.
    switch (settings.excMode)
    {
        case tape: processOn<tape>(left, right, n); break;
        case tube: processOn<tube>(left, right, n); break;
        case warm: processOn<warm>(left, right, n); break;
        case triode: processOn<triode>(left, right, n); break;
        case retro: processOn<retro>(left, right, n); break;
        default: processOn<-1>(left, right, n); break;
    }
}

// The work runs in passes over chunks so that each stage is a tight loop: the
// recursive filters of both channels interleave, and the curves run over whole
// arrays (vectorised where they need no library call). Every sample sees the
// same operations in the same order as a sample-by-sample loop would.
template <int M>
void Exciter::processOn(float* left, float* right, int n) noexcept
{
    const float driveTarget[3] = { driveGain(settings.excDrive[0]), driveGain(settings.excDrive[1]), driveGain(settings.excDrive[2]) };
    const float mixTarget[3] = { settings.excMix[0], settings.excMix[1], settings.excMix[2] };

    for (int start = 0; start < n; start += kChunk)
    {
        const int len = std::min(kChunk, n - start);
        const int len2 = 2 * len;

        float drive[3][2 * kChunk]; // per band, held for both oversampled samples
        float mix[3][2 * kChunk];
        for (int i = 0; i < len; ++i)
        {
            for (int k = 0; k < 3; ++k)
            {
                drive[k][2 * i] = drive[k][2 * i + 1] = driveSmoothers[k].next(driveTarget[k]);
                mix[k][2 * i] = mix[k][2 * i + 1] = mixSmoothers[k].next(mixTarget[k]);
            }
        }

        float up[2][2 * kChunk]; // oversampled input per channel
        for (int i = 0; i < len; ++i)
        {
            const float in[2] = { left[start + i], right[start + i] };
            for (int ch = 0; ch < 2; ++ch)
            {
                // The dry path keeps running so that switching off is seamless.
                dryDelays[ch].push(in[ch]);
                oversamplers[ch].up(in[ch], up[ch][2 * i], up[ch][2 * i + 1]);
            }
        }

        float bands[2][3][2 * kChunk]; // per channel and band, oversampled
        for (int j = 0; j < len2; ++j)
            for (int ch = 0; ch < 2; ++ch)
                splits[ch].split(up[ch][j], bands[ch][0][j], bands[ch][1][j], bands[ch][2][j]);

        float sum[2][2 * kChunk]; // shaped and blended bands, per channel
        for (int ch = 0; ch < 2; ++ch)
        {
            for (int k = 0; k < 3; ++k)
                for (int j = 0; j < len2; ++j)
                    bands[ch][k][j] = blend<M>(bands[ch][k][j], drive[k][j], mix[k][j]);
            for (int j = 0; j < len2; ++j)
                sum[ch][j] = bands[ch][0][j] + bands[ch][1][j] + bands[ch][2][j];
        }

        for (int i = 0; i < len; ++i)
        {
            float out[2];
            for (int ch = 0; ch < 2; ++ch)
                out[ch] = dcBlockers[ch].process(oversamplers[ch].down(sum[ch][2 * i], sum[ch][2 * i + 1]));
            left[start + i] = out[0];
            right[start + i] = out[1];
        }
    }
}

void Exciter::processOff(float* left, float* right, int n) noexcept
{
    const float driveTarget[3] = { driveGain(settings.excDrive[0]), driveGain(settings.excDrive[1]), driveGain(settings.excDrive[2]) };
    const float mixTarget[3] = { settings.excMix[0], settings.excMix[1], settings.excMix[2] };

    for (int i = 0; i < n; ++i)
    {
        for (int k = 0; k < 3; ++k)
        {
            driveSmoothers[k].next(driveTarget[k]);
            mixSmoothers[k].next(mixTarget[k]);
        }

        const float in[2] = { left[i], right[i] };
        float out[2];
        for (int ch = 0; ch < 2; ++ch)
        {
            out[ch] = dryDelays[ch].push(in[ch]);
            // The oversampler histories stay current for a seamless switch-on.
            float u0, u1;
            oversamplers[ch].up(in[ch], u0, u1);
            oversamplers[ch].down(u0, u1);
        }
        left[i] = out[0];
        right[i] = out[1];
    }
}

} // namespace kvm
