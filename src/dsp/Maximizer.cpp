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

void SlidingMinimum::push(const float* v, float* out, int n) noexcept
{
    float* const vals = values.data();
    int64_t* const times = stamps.data();
    int h = head;
    int t = tail;
    int64_t now = counter;

    // Common case (1 = no reduction, for a while): the queue holds one value
    // and every new value equals it. Each push then replaces that entry in
    // place and returns the value just pushed.
    if (n > 0 && h != t && (h + 1 == capacity ? 0 : h + 1) == t)
    {
        const float only = vals[h];
        int same = 0;
        for (int i = 0; i < n; ++i)
            same += v[i] == only;
        if (same == n)
        {
            if (out != v)
                std::copy_n(v, n, out);
            vals[h] = v[n - 1];
            counter = now + n;
            times[h] = counter;
            return;
        }
    }
    for (int i = 0; i < n; ++i)
    {
        const float x = v[i];
        ++now;
        while (h != t)
        {
            const int back = t == 0 ? capacity - 1 : t - 1;
            if (vals[back] < x)
                break;
            t = back;
        }
        vals[t] = x;
        times[t] = now;
        t = t + 1 == capacity ? 0 : t + 1;
        while (times[h] <= now - window)
            h = h + 1 == capacity ? 0 : h + 1;
        out[i] = vals[h];
    }
    head = h;
    tail = t;
    counter = now;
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
    TruePeakDetector::estimateBound(); // builds the shared value here rather than on the audio thread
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
    compensationCurrent = true;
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

void Maximizer::rebuildCompensation() noexcept
{
    // The delay reads back 15 samples, well within the 32 recent inputs.
    for (int ch = 0; ch < 2; ++ch)
    {
        compensation[ch].reset();
        for (int j = 0; j < kRecent; ++j)
            compensation[ch].push(recentInput[ch][(recentIndex + j) & (kRecent - 1)]);
    }
    compensationCurrent = true;
}

void Maximizer::rebuildTruePeaks() noexcept
{
    // The detector's history is just its last inputs.
    constexpr int taps = TruePeakDetector::kTapsPerPhase;
    for (int ch = 0; ch < 2; ++ch)
    {
        truePeaks[ch].reset();
        for (int j = 0; j < taps; ++j)
            truePeaks[ch].push(recentOutput[ch][(recentIndex - taps + j) & (kRecent - 1)]);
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
        compensationCurrent = false;
    }
    else
    {
        if (!compensationCurrent)
            rebuildCompensation();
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
    // Inputs at or under this level cannot give a true-peak estimate above c.
    const float quietLevel = c / TruePeakDetector::estimateBound();

    double* rings[2] = { averages[0].ring.data(), averages[1].ring.data() };
    double sumLeft = averages[0].sum;  // running sums of the averaging rings
    double sumRight = averages[1].sum;
    float heldLeft = heldGain[0];      // released gains
    float heldRight = heldGain[1];
    int index = averageIndex;
    float blockMin = 1.0f;
    float* io[2] = { left, right };

    // Everything up to the sliding minimum is feed-forward, so it runs a chunk
    // at a time, stage by stage (the filters then work on several samples at
    // once); only the release and the attack ramp go sample by sample.
    for (int start = offset; start < offset + n; start += kChunk)
    {
        const int m = std::min(kChunk, offset + n - start);

        float g[kChunk]; // input gain, shared by both channels
        for (int i = 0; i < m; ++i)
            g[i] = inputGain.next(v.gainTarget);

        float peak[2][kChunk];    // detector input per channel
        float delayed[2][kChunk]; // look-ahead delay output per channel
        for (int ch = 0; ch < 2; ++ch)
        {
            float x[kChunk]; // gained input
            float y[kChunk]; // the signal the limiter works on
            const float* in = io[ch] + start;
            for (int i = 0; i < m; ++i)
                x[i] = g[i] * in[i];
            // Only the newest kRecent inputs can still be replayed.
            for (int i = std::max(m - kRecent, 0); i < m; ++i)
                recentInput[ch][(recentIndex + i) & (kRecent - 1)] = x[i];
            // While clipping the compensation output is unused; the delay is
            // rebuilt from the recent inputs when it is needed again.
            if constexpr (!Clip)
            {
                for (int i = 0; i < m; ++i)
                    y[i] = compensation[ch].push(x[i]);
            }

            if constexpr (KeepOversamplers)
            {
                float u0[kChunk];
                float u1[kChunk];
                oversamplers[ch].up(x, u0, u1, m);
                if constexpr (Clip)
                {
                    for (int i = 0; i < m; ++i)
                    {
                        u0[i] = softClip(u0[i], knee, range);
                        u1[i] = softClip(u1[i], knee, range);
                    }
                    oversamplers[ch].down(u0, u1, y, m);
                }
                else
                {
                    float unused[kChunk];
                    oversamplers[ch].down(u0, u1, unused, m);
                }
            }

            bool estimated = false; // peak[ch] holds true-peak estimates
            if constexpr (TruePeak)
            {
                // Estimates only decide the gain above the ceiling. If no sample
                // they read (this chunk and the 11 before it) exceeds
                // quietLevel, none of them can exceed c; the sample peak then
                // gives the same required gains in both channels (whatever the
                // link, a detector value at or under c never changes one), so
                // the estimates are not computed.
                int loud = 0; // samples over quietLevel (or NaN)
                for (int j = 1; j < TruePeakDetector::kTapsPerPhase; ++j)
                    loud += !(std::fabs(recentOutput[ch][(recentIndex - j) & (kRecent - 1)]) <= quietLevel);
                for (int i = 0; i < m; ++i)
                    loud += !(std::fabs(y[i]) <= quietLevel);
                if (loud == 0)
                {
                    truePeaks[ch].skip(y, m);
                }
                else
                {
                    truePeaks[ch].push(y, peak[ch], m);
                    estimated = true;
                }
            }
            for (int i = std::max(m - kRecent, 0); i < m; ++i)
                recentOutput[ch][(recentIndex + i) & (kRecent - 1)] = y[i];
            for (int i = 0; i < m; ++i)
            {
                const float s = peakAlign[ch].push(std::fabs(y[i]));
                peak[ch][i] = estimated ? std::max(s, peak[ch][i]) : s;
                delayed[ch][i] = lookaheadDelays[ch].push(y[i]);
            }
        }
        recentIndex = (recentIndex + m) & (kRecent - 1);

        // Required gains and their sliding minima are feed-forward as well.
        float minimum[2][kChunk]; // required gain, then its minimum over the window
        for (int i = 0; i < m; ++i)
        {
            const float det[2] = { std::max(peak[0][i], link * peak[1][i]), std::max(peak[1][i], link * peak[0][i]) };
            for (int ch = 0; ch < 2; ++ch)
            {
                float required = 1.0f;
                if constexpr (On)
                {
                    if (det[ch] > c)
                        required = c / det[ch];
                }
                minimum[ch][i] = required;
            }
        }
        minimums[0].push(minimum[0], minimum[0], m);
        minimums[1].push(minimum[1], minimum[1], m);

        // Release and attack ramp: the recursive part, both channels interleaved.
        const auto ramp = [&](int ch, float& h, double& sum, float mMin) noexcept {
            h = h <= mMin ? (h - mMin) * rho + mMin : mMin;
            sum += static_cast<double>(h) - rings[ch][index];
            rings[ch][index] = static_cast<double>(h);
            // sum >= length gives exactly 1 after the division as well.
            return sum >= length ? 1.0f : static_cast<float>(sum / length);
        };
        const auto limit = [&](float out) noexcept {
            if constexpr (On)
                out = std::min(std::max(out, -c), c);
            return out;
        };
        float* outLeft = left + start;
        float* outRight = right + start;
        for (int i = 0; i < m; ++i)
        {
            const float aLeft = ramp(0, heldLeft, sumLeft, minimum[0][i]);
            outLeft[i] = limit(aLeft * delayed[0][i]);
            blockMin = std::min(blockMin, aLeft);
            const float aRight = ramp(1, heldRight, sumRight, minimum[1][i]);
            outRight[i] = limit(aRight * delayed[1][i]);
            blockMin = std::min(blockMin, aRight);
            index = index + 1 == lookahead ? 0 : index + 1;
        }
    }

    averages[0].sum = sumLeft;
    averages[1].sum = sumRight;
    heldGain[0] = heldLeft;
    heldGain[1] = heldRight;
    averageIndex = index;
    return blockMin;
}

} // namespace kvm
