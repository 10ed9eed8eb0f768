#include "analysis/LoudnessMeter.h"

#include <algorithm>
#include <array>
#include <cfloat>
#include <climits>
#include <cmath>
#include <iterator>

namespace kvm
{

namespace
{

constexpr int kMomentaryBlocks = 4;
constexpr float kGateFloor = -70.0f; // absolute gate, also the lowest histogram edge
constexpr int kTopBin = LoudnessMeter::kHistogramBins - 1;

// The filters run in pieces of at most this many samples; after each piece
// state words that have decayed below kNegligible are set to zero. Such a
// word cannot change any float output (it is far below the resolution of
// every non-zero input), but left alone it would sink into subnormal numbers
// during silence and stay there, which costs a hundred cycles per operation.
constexpr int kPieceSamples = 256;
constexpr double kNegligible = 1.0e-200;

double loudnessOf(double meanSquare) noexcept
{
    return meanSquare <= 1.0e-12 ? -100.0 : 10.0 * std::log10(meanSquare) - 0.691;
}

// Histogram bin of a loudness above the absolute gate (single precision).
int binOf(float loudness) noexcept
{
    const float position = (loudness + 70.0f) * 10.0f;
    return position >= static_cast<float>(kTopBin) ? kTopBin : static_cast<int>(position);
}

// First bin at or above (level + 70) * 10, floored; INT_MAX when past the top.
int gateBinOf(float level) noexcept
{
    const float position = std::floor((level + 70.0f) * 10.0f);
    if (!(position < static_cast<float>(LoudnessMeter::kHistogramBins)))
        return INT_MAX;
    return std::max(0, static_cast<int>(position));
}

float binCentre(int k) noexcept
{
    return (static_cast<float>(k) + 0.5f) * 0.1f - 70.0f;
}

// Mean square that each bin centre stands for, for the range's ungated level.
const std::array<double, LoudnessMeter::kHistogramBins>& centrePowers()
{
    static const auto table = [] {
        std::array<double, LoudnessMeter::kHistogramBins> t {};
        for (int k = 0; k < LoudnessMeter::kHistogramBins; ++k)
            t[static_cast<size_t>(k)] = std::pow(10.0, (static_cast<double>(binCentre(k)) + 0.691) / 10.0);
        return t;
    }();
    return table;
}

void settle(double& z) noexcept
{
    const double magnitude = std::abs(z);
    // Also clears non-finite state so that one bad sample cannot freeze the meter.
    if (!(magnitude >= kNegligible && magnitude <= DBL_MAX))
        z = 0.0;
}

void settle(Biquad& section) noexcept
{
    settle(section.z1);
    settle(section.z2);
}

// BS.1770 stage 1 (high shelf) and stage 2 (high pass), re-derived for fs.
void designKWeighting(LoudnessMeter::KWeighting& k, double fs) noexcept
{
    {
        const double K = std::tan(5284.078578647628 / fs);
        const double Vh = std::pow(10.0, 0.19999219269866736);
        const double Vb = std::pow(Vh, 0.4996667741545416);
        const double Q = 0.7071752369554196;
        const double a0 = 1.0 + K / Q + K * K;
        Biquad& s = k.shelf;
        s.b0 = (Vh + Vb * K / Q + K * K) / a0;
        s.b1 = 2.0 * (K * K - Vh) / a0;
        s.b2 = (Vh - Vb * K / Q + K * K) / a0;
        s.a1 = 2.0 * (K * K - 1.0) / a0;
        s.a2 = (1.0 - K / Q + K * K) / a0;
    }
    {
        const double K = std::tan(119.8061151453059 / fs);
        const double Q = 0.5003270373238773;
        const double a0 = 1.0 + K / Q + K * K;
        Biquad& s = k.highPass;
        s.b0 = 1.0;
        s.b1 = -2.0;
        s.b2 = 1.0;
        s.a1 = 2.0 * (K * K - 1.0) / a0;
        s.a2 = (1.0 - K / Q + K * K) / a0;
    }
}

} // namespace

void LoudnessMeter::prepare(double sampleRate)
{
    designKWeighting(kLeft, sampleRate);
    designKWeighting(kRight, sampleRate);

    const double samples = std::round(0.1 * sampleRate);
    blockSize = samples >= 1.0 ? static_cast<int32_t>(std::min(samples, static_cast<double>(INT_MAX))) : 1;

    centrePowers(); // builds the shared table here rather than on the audio thread

    reset();
}

void LoudnessMeter::reset() noexcept
{
    kLeft.shelf.reset();
    kLeft.highPass.reset();
    kRight.shelf.reset();
    kRight.highPass.reset();
    samplesInBlock = 0;
    blockEnergy = 0.0;
    std::fill(std::begin(ring), std::end(ring), 0.0);
    ringIndex = 0;
    blockCount = 0;
    momentary = -100.0f;
    shortTerm = -100.0f;
    restartIntegrated();
}

void LoudnessMeter::restartIntegrated() noexcept
{
    gateEnergy.fill(0.0);
    gateCount.fill(0);
    rangeCount.fill(0);
    rangeTotal = 0;
    integrated = -100.0f;
    range = 0.0f;
}

bool LoudnessMeter::process(const float* channel1, const float* channel2, int numSamples) noexcept
{
    bool completed = false;
    while (numSamples > 0)
    {
        const int n = std::min({ numSamples, blockSize - samplesInBlock, kPieceSamples });
        if (channel2 != nullptr)
            filterPiece(channel1, channel2, n);
        else
            filterOne(channel1, n);
        channel1 += n;
        if (channel2 != nullptr)
            channel2 += n;
        numSamples -= n;

        samplesInBlock += n;
        if (samplesInBlock == blockSize)
        {
            completeBlock();
            completed = true;
        }
    }
    return completed;
}

void LoudnessMeter::filterPiece(const float* channel1, const float* channel2, int n) noexcept
{
    // Local copies keep coefficients and state in registers for the loop.
    Biquad l1 = kLeft.shelf, l2 = kLeft.highPass;
    Biquad r1 = kRight.shelf, r2 = kRight.highPass;
    double energy = blockEnergy;
#if defined(__GNUC__)
    // Both channels side by side, one per lane: each lane does exactly the
    // per-channel arithmetic of Biquad::process.
    using Pair = double __attribute__((vector_size(16)));
    using FloatPair = float __attribute__((vector_size(8)));
    struct Section
    {
        Pair b0, b1, b2, a1, a2, z1, z2;
        Section(const Biquad& l, const Biquad& r) noexcept
            : b0 { l.b0, r.b0 }, b1 { l.b1, r.b1 }, b2 { l.b2, r.b2 }, a1 { l.a1, r.a1 }, a2 { l.a2, r.a2 },
              z1 { l.z1, r.z1 }, z2 { l.z2, r.z2 }
        {
        }
        Pair process(Pair in) noexcept
        {
            const Pair y = b0 * in + z1;
            z1 = b1 * in - a1 * y + z2;
            z2 = b2 * in - a2 * y;
            return __builtin_convertvector(__builtin_convertvector(y, FloatPair), Pair);
        }
    };
    Section stage1(l1, r1);
    Section stage2(l2, r2);
    for (int i = 0; i < n; ++i)
    {
        const Pair in { static_cast<double>(channel1[i]), static_cast<double>(channel2[i]) };
        const Pair out = stage2.process(stage1.process(in));
        const Pair squares = out * out;
        energy += squares[0] + squares[1];
    }
    l1.z1 = stage1.z1[0];
    l1.z2 = stage1.z2[0];
    r1.z1 = stage1.z1[1];
    r1.z2 = stage1.z2[1];
    l2.z1 = stage2.z1[0];
    l2.z2 = stage2.z2[0];
    r2.z1 = stage2.z1[1];
    r2.z2 = stage2.z2[1];
#else
    for (int i = 0; i < n; ++i)
    {
        const double left = l2.process(l1.process(channel1[i]));
        const double right = r2.process(r1.process(channel2[i]));
        energy += left * left + right * right;
    }
#endif
    blockEnergy = energy;

    settle(l1);
    settle(l2);
    settle(r1);
    settle(r2);
    kLeft.shelf = l1;
    kLeft.highPass = l2;
    kRight.shelf = r1;
    kRight.highPass = r2;
}

void LoudnessMeter::filterOne(const float* channel, int n) noexcept
{
    // Channel 1's arithmetic alone; channel 2's filters rest.
    Biquad shelf = kLeft.shelf, highPass = kLeft.highPass;
    double energy = blockEnergy;
    for (int i = 0; i < n; ++i)
    {
        const double y = highPass.process(shelf.process(channel[i]));
        energy += y * y;
    }
    blockEnergy = energy;
    settle(shelf);
    settle(highPass);
    kLeft.shelf = shelf;
    kLeft.highPass = highPass;
}

double LoudnessMeter::meanOfLast(int n) const noexcept
{
    double sum = 0.0;
    int slot = ringIndex;
    for (int i = 0; i < n; ++i)
    {
        slot = slot == 0 ? kRingBlocks - 1 : slot - 1;
        sum += ring[slot];
    }
    return sum / n;
}

void LoudnessMeter::completeBlock() noexcept
{
    ring[ringIndex] = blockEnergy / blockSize;
    ringIndex = (ringIndex + 1) % kRingBlocks;
    ++blockCount;
    blockEnergy = 0.0;
    samplesInBlock = 0;

    if (blockCount >= kMomentaryBlocks)
    {
        const double meanSquare = meanOfLast(kMomentaryBlocks);
        momentary = static_cast<float>(loudnessOf(meanSquare));
        if (momentary > kGateFloor)
        {
            const auto bin = static_cast<size_t>(binOf(momentary));
            gateEnergy[bin] += meanSquare;
            gateCount[bin] += 1;
            updateIntegratedAndRange();
        }
    }

    if (blockCount >= kRingBlocks)
    {
        shortTerm = static_cast<float>(loudnessOf(meanOfLast(kRingBlocks)));
        if (shortTerm > kGateFloor)
        {
            rangeCount[static_cast<size_t>(binOf(shortTerm))] += 1;
            ++rangeTotal;
        }
    }
    else if (blockCount >= kMomentaryBlocks)
    {
        // Provisional value over the 0.4 .. 2.9 s seen so far; never gated into the range.
        shortTerm = static_cast<float>(loudnessOf(meanOfLast(static_cast<int>(blockCount))));
    }
}

void LoudnessMeter::addLongTermOf(const LoudnessMeter& other) noexcept
{
    for (size_t k = 0; k < static_cast<size_t>(kHistogramBins); ++k)
    {
        gateEnergy[k] += other.gateEnergy[k];
        gateCount[k] += other.gateCount[k];
        rangeCount[k] += other.rangeCount[k];
    }
    rangeTotal += other.rangeTotal;
    updateIntegratedAndRange();
}

void LoudnessMeter::updateIntegratedAndRange() noexcept
{
    // Integrated: absolute-gated blocks, then the relative gate at bin resolution.
    double energy = 0.0;
    uint64_t count = 0;
    for (int k = 0; k < kHistogramBins; ++k)
    {
        energy += gateEnergy[static_cast<size_t>(k)];
        count += gateCount[static_cast<size_t>(k)];
    }
    if (count == 0)
        return;

    const auto ungated = static_cast<float>(loudnessOf(energy / static_cast<double>(count)));
    const int relativeBin = gateBinOf(ungated - 10.0f);
    if (relativeBin > kTopBin)
    {
        integrated = -100.0f;
    }
    else
    {
        double gatedEnergy = 0.0;
        uint64_t gatedCount = 0;
        for (int k = relativeBin; k < kHistogramBins; ++k)
        {
            gatedEnergy += gateEnergy[static_cast<size_t>(k)];
            gatedCount += gateCount[static_cast<size_t>(k)];
        }
        integrated = gatedCount == 0 ? -100.0f
                                     : static_cast<float>(loudnessOf(gatedEnergy / static_cast<double>(gatedCount)));
    }

    // Loudness range: 10th to 95th percentile of the relatively gated short-term values.
    if (rangeTotal <= 0)
        return;

    const auto& powers = centrePowers();
    double power = 0.0;
    for (int k = 0; k < kHistogramBins; ++k)
        power += static_cast<double>(rangeCount[static_cast<size_t>(k)]) * powers[static_cast<size_t>(k)];
    const auto ungatedShort = static_cast<float>(loudnessOf(power / static_cast<double>(rangeTotal)));

    const int gate = gateBinOf(ungatedShort - 20.0f);
    if (gate >= kHistogramBins)
        return;

    int64_t total = 0;
    for (int k = gate; k < kHistogramBins; ++k)
        total += rangeCount[static_cast<size_t>(k)];
    if (total <= 0)
        return;

    const double highCount = 0.95 * static_cast<double>(total);
    const double lowCount = 0.10 * static_cast<double>(total);
    float high = 20.0f;
    float low = 20.0f;
    bool lowFound = false;
    int64_t running = 0;
    for (int k = gate; k < kHistogramBins; ++k)
    {
        running += rangeCount[static_cast<size_t>(k)];
        if (!lowFound && static_cast<double>(running) >= lowCount)
        {
            low = binCentre(k);
            lowFound = true;
        }
        if (static_cast<double>(running) >= highCount)
        {
            high = binCentre(k);
            break;
        }
    }
    range = std::max(0.0f, high - low);
}

} // namespace kvm
