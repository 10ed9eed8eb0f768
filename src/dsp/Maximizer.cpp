#include "dsp/Maximizer.h"

#include "dsp/Levels.h"

#include <algorithm>
#include <cmath>
#include <iterator>

namespace kvm
{

namespace
{
constexpr double kLookaheadSeconds = 0.002;
constexpr int kMinLookahead = 8;
constexpr double kInputGainSeconds = 0.03;
constexpr int kCompensationMargin = 17; // 15 + 17 gives a ring of 32
constexpr int kPeakAlignMargin = 10;    // 6 + 10 gives a ring of 16
constexpr int kLookaheadMargin = 12;    // ring >= lookahead + 18

enum Mode : int { transparent = 0, balanced = 1, loud = 2, clip = 3 };

// Release time multiplier per character.
constexpr double kReleaseFactor[4] = { 1.6, 1.0, 0.6, 0.45 };

// Above the knee k, |u| bends towards K = k + range along a tanh curve.
inline float softClip(float u, float k, float range) noexcept
{
    const float a = std::fabs(u);
    if (!(a > k))
        return u;
    const float shaped = k + range * std::tanh((a - k) / range);
    return u < 0.0f ? -shaped : shaped;
}
} // namespace

void SlidingMinimum::prepare(int newWindow, int newCapacity)
{
    window = std::max(newWindow, 1);
    capacity = std::max(newCapacity, window + 1);
    values.assign(static_cast<size_t>(capacity), 0.0f);
    stamps.assign(static_cast<size_t>(capacity), 0);
    reset();
}

void SlidingMinimum::reset() noexcept
{
    head = 0;
    tail = 0;
    counter = 0;
}

Maximizer::Maximizer()
{
    prepare(sampleRate);
}

int Maximizer::lookaheadFor(double fs) noexcept
{
    return std::max(static_cast<int>(std::lround(kLookaheadSeconds * fs)), kMinLookahead);
}

void Maximizer::prepare(double fs)
{
    sampleRate = fs;
    lookahead = lookaheadFor(fs);

    for (int ch = 0; ch < 2; ++ch)
    {
        compensation[ch].prepare(Oversampler2x::kLatency, kCompensationMargin);
        peakAlign[ch].prepare(kPeakAlignDelay, kPeakAlignMargin);
        lookaheadDelays[ch].prepare(lookahead + kPeakAlignDelay, kLookaheadMargin);
        minimums[ch].prepare(lookahead + 2, lookahead + 3);
        averages[ch].ring.assign(static_cast<size_t>(lookahead), 1.0);
    }
    inputGain.setTime(kInputGainSeconds, sampleRate);
    reset();
}

void Maximizer::updateSettings(const MaximizerSettings& newSettings) noexcept
{
    settings = newSettings;
}

float Maximizer::inputGainTarget() const noexcept
{
    return settings.maxOn ? dbToGain(settings.maxGain) : 1.0f;
}

void Maximizer::reset() noexcept
{
    for (int ch = 0; ch < 2; ++ch)
    {
        oversamplers[ch].reset();
        compensation[ch].reset();
        truePeaks[ch].reset();
        peakAlign[ch].reset();
        lookaheadDelays[ch].reset();
        minimums[ch].reset();
        std::fill(averages[ch].ring.begin(), averages[ch].ring.end(), 1.0);
        averages[ch].sum = static_cast<double>(lookahead);
        heldGain[ch] = 1.0f;
    }
    averageIndex = 0;
    for (int ch = 0; ch < 2; ++ch)
    {
        std::fill(std::begin(recentInput[ch]), std::end(recentInput[ch]), 0.0f);
        std::fill(std::begin(recentOutput[ch]), std::end(recentOutput[ch]), 0.0f);
    }
    recentIndex = 0;
    // Cleared histories are what a replay of the cleared rings gives.
    oversamplersCurrent = true;
    truePeaksCurrent = true;
    unclippedRun = kUnclippedToIdle;
    inputGain.setCurrent(inputGainTarget());
    grDb = 0.0f;
}

Maximizer::BlockValues Maximizer::deriveBlockValues() const noexcept
{
    BlockValues v {};
    v.ceiling = dbToGain(settings.maxCeiling);
    v.gainTarget = inputGainTarget();

    const int mode = settings.maxMode;
    v.clipLevel = mode == clip ? v.ceiling : 1.26f * v.ceiling;
    v.kneeStart = (mode == clip ? 0.85f : 0.75f) * v.clipLevel;

    // A negative mode index still picks a character instead of reading outside the table.
    const int character = ((mode % 4) + 4) % 4;
    const double releaseMs = std::max(static_cast<double>(settings.maxRelease), 1.0) * kReleaseFactor[character];
    v.release = static_cast<float>(std::exp(-1.0 / (releaseMs * 0.001 * sampleRate)));

    v.link = std::min(std::max(settings.maxLink, 0.0f), 1.0f);
    return v;
}

void Maximizer::rebuildOversamplers() noexcept
{
    // The last 32 inputs fix the 31 zero-stuffed interpolator inputs and, through
    // them, the 31 decimator inputs; every one of those was unclipped.
    for (int ch = 0; ch < 2; ++ch)
    {
        oversamplers[ch].reset();
        for (int j = 0; j < kReplayLength; ++j)
        {
            float u0, u1;
            oversamplers[ch].up(recentInput[ch][(recentIndex - kReplayLength + j) & (kRecent - 1)], u0, u1);
            oversamplers[ch].down(u0, u1);
        }
    }
    oversamplersCurrent = true;
}

void Maximizer::rebuildTruePeaks() noexcept
{
    // The interpolator's history is just its last inputs.
    for (int ch = 0; ch < 2; ++ch)
    {
        truePeaks[ch].reset();
        for (int j = 0; j < TruePeakInterpolator::kTapsPerPhase; ++j)
            truePeaks[ch].push(recentOutput[ch][(recentIndex - TruePeakInterpolator::kTapsPerPhase + j) & (kRecent - 1)]);
    }
    truePeaksCurrent = true;
}

void Maximizer::process(float* left, float* right, int n) noexcept
{
    if (n <= 0)
    {
        grDb = 0.0f;
        return;
    }

    const BlockValues v = deriveBlockValues();
    const bool on = settings.maxOn;
    const bool clipping = on && (settings.maxMode == loud || settings.maxMode == clip);
    const bool truePeak = on && settings.maxTruePeak;

    if (truePeak && !truePeaksCurrent)
        rebuildTruePeaks();
    truePeaksCurrent = truePeak;

    // One loop per combination of switches keeps the per-sample path free of them.
    float blockMin = 1.0f;
    if (clipping)
    {
        if (!oversamplersCurrent)
            rebuildOversamplers();
        blockMin = truePeak ? run<true, true, true, true>(left, right, 0, n, v) : run<true, true, false, true>(left, right, 0, n, v);
        unclippedRun = 0;
    }
    else
    {
        // Keep the oversamplers running until the last clipped value has left the decimator.
        const int keep = oversamplersCurrent ? std::min(std::max(kUnclippedToIdle - unclippedRun, 0), n) : 0;
        if (keep > 0)
        {
            if (!on)
                blockMin = run<false, false, false, true>(left, right, 0, keep, v);
            else
                blockMin = truePeak ? run<true, false, true, true>(left, right, 0, keep, v) : run<true, false, false, true>(left, right, 0, keep, v);
        }
        if (keep < n)
        {
            float restMin;
            if (!on)
                restMin = run<false, false, false, false>(left, right, keep, n - keep, v);
            else
                restMin = truePeak ? run<true, false, true, false>(left, right, keep, n - keep, v) : run<true, false, false, false>(left, right, keep, n - keep, v);
            blockMin = std::min(blockMin, restMin);
            oversamplersCurrent = false;
        }
        unclippedRun = std::min(unclippedRun + n, kUnclippedToIdle);
    }

    grDb = blockMin >= 1.0f ? 0.0f : -gainToDb(blockMin);
}

template <bool On, bool Clip, bool TruePeak, bool KeepOversamplers>
float Maximizer::run(float* left, float* right, int offset, int n, const BlockValues& v) noexcept
{
    static_assert(!Clip || KeepOversamplers, "the clipper needs the oversamplers");
    static_assert(On || (!Clip && !TruePeak), "off means no clipping and no detection");

    const float c = v.ceiling;
    const float knee = v.kneeStart;
    const float range = v.clipLevel - v.kneeStart;
    const float rho = v.release;
    const float link = v.link;
    const double length = static_cast<double>(lookahead);

    double* rings[2] = { averages[0].ring.data(), averages[1].ring.data() };
    double sums[2] = { averages[0].sum, averages[1].sum };
    float held[2] = { heldGain[0], heldGain[1] };
    int index = averageIndex;
    int recent = recentIndex;
    float blockMin = 1.0f;

    for (int i = offset; i < offset + n; ++i)
    {
        const float g = inputGain.next(v.gainTarget);
        const float in[2] = { left[i], right[i] };
        float peak[2];
        float delayed[2];

        for (int ch = 0; ch < 2; ++ch)
        {
            const float x = g * in[ch];
            recentInput[ch][recent] = x;
            const float d = compensation[ch].push(x);

            float y;
            if constexpr (Clip)
            {
                float u0, u1;
                oversamplers[ch].up(x, u0, u1);
                y = oversamplers[ch].down(softClip(u0, knee, range), softClip(u1, knee, range));
            }
            else
            {
                if constexpr (KeepOversamplers)
                {
                    float u0, u1;
                    oversamplers[ch].up(x, u0, u1);
                    oversamplers[ch].down(u0, u1);
                }
                y = d;
            }
            recentOutput[ch][recent] = y;

            const float s = peakAlign[ch].push(std::fabs(y));
            if constexpr (TruePeak)
                peak[ch] = std::max(s, truePeaks[ch].push(y));
            else
                peak[ch] = s;
            delayed[ch] = lookaheadDelays[ch].push(y);
        }
        recent = (recent + 1) & (kRecent - 1);

        const float det[2] = { std::max(peak[0], link * peak[1]), std::max(peak[1], link * peak[0]) };

        for (int ch = 0; ch < 2; ++ch)
        {
            float required = 1.0f;
            if constexpr (On)
            {
                if (det[ch] > c)
                    required = c / det[ch];
            }
            const float m = minimums[ch].push(required);

            float h = held[ch];
            h = h <= m ? (h - m) * rho + m : m;
            held[ch] = h;

            sums[ch] += static_cast<double>(h) - rings[ch][index];
            rings[ch][index] = static_cast<double>(h);
            // sum >= length gives exactly 1 after the division as well.
            const float a = sums[ch] >= length ? 1.0f : static_cast<float>(sums[ch] / length);

            float out = a * delayed[ch];
            if constexpr (On)
                out = std::min(std::max(out, -c), c);
            (ch == 0 ? left : right)[i] = out;
            blockMin = std::min(blockMin, a);
        }

        index = index + 1 == lookahead ? 0 : index + 1;
    }

    averages[0].sum = sums[0];
    averages[1].sum = sums[1];
    heldGain[0] = held[0];
    heldGain[1] = held[1];
    averageIndex = index;
    recentIndex = recent;
    return blockMin;
}

} // namespace kvm
