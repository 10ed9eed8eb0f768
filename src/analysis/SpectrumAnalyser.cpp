#include "analysis/SpectrumAnalyser.h"

#include <algorithm>
#include <cmath>

namespace kvm
{

namespace
{
constexpr int kReadChunk = 2048;      // samples taken from the queue per read
constexpr float kFullScale = 1024.0f; // bin magnitude of a full-scale sine under the window
constexpr float kCeilingDb = 200.0f;  // keeps overflowing transforms finite
constexpr float kRise = 0.4f;
constexpr float kFall = 0.1f;
constexpr float kStartDb = -120.0f;
} // namespace

SpectrumFft::SpectrumFft() : work(static_cast<size_t>(2 * kSize), 0.0f)
{
    constexpr float twoPi = 6.2831853071795864f;
    for (int i = 0; i < kSize; ++i)
        window[static_cast<size_t>(i)] = 0.5f - 0.5f * std::cos(twoPi * static_cast<float>(i) / static_cast<float>(kSize - 1));
}

SpectrumAnalyser::SpectrumAnalyser() noexcept
{
    levels.fill(kStartDb);
    powers.fill(std::pow(10.0f, kStartDb / 10.0f));
}

void SpectrumAnalyser::pull(DisplayQueue& queue) noexcept
{
    // Reads straight into the ring, never across its end.
    for (;;)
    {
        const int room = std::min(kReadChunk, kHistory - writeIndex);
        float* dest = history.data() + writeIndex;
        const int got = queue.read(dest, room);
        if (got <= 0)
            break;
        // One non-finite sample would poison every bin for good.
        for (int i = 0; i < got; ++i)
            if (!std::isfinite(dest[i]))
                dest[i] = 0.0f;
        writeIndex = (writeIndex + got) % kHistory;
    }
}

void SpectrumAnalyser::compute(SpectrumFft& shared) noexcept
{
    float* work = shared.work.data();
    const int firstPart = kHistory - writeIndex; // oldest samples: writeIndex .. end
    for (int k = 0; k < firstPart; ++k)
        work[k] = history[static_cast<size_t>(writeIndex + k)] * shared.window[static_cast<size_t>(k)];
    for (int k = firstPart; k < kHistory; ++k)
        work[k] = history[static_cast<size_t>(k - firstPart)] * shared.window[static_cast<size_t>(k)];
    std::fill(work + kHistory, work + 2 * kHistory, 0.0f);

    shared.fft.performFrequencyOnlyForwardTransform(work, true);

    for (int i = 0; i < kBins; ++i)
    {
        const float a = work[i] / kFullScale;
        const float target = a > 0.0f ? std::clamp(20.0f * std::log10(a), kFloorDb, kCeilingDb) : kFloorDb;
        float& level = levels[static_cast<size_t>(i)];
        level += (target - level) * (target > level ? kRise : kFall);
        powers[static_cast<size_t>(i)] = std::pow(10.0f, level / 10.0f);
    }
}

float SpectrumAnalyser::levelAt(float frequency, double sampleRate) const noexcept
{
    if (!(frequency > 0.0f))
        return kFloorDb;

    const float binWidth = static_cast<float>(std::max(sampleRate, 8000.0) / kHistory);
    // Limited in float before truncating so that no frequency overflows an int.
    const auto binOf = [binWidth](float f, int lowest) {
        const float b = std::clamp(f / binWidth, static_cast<float>(lowest), static_cast<float>(kBins - 1));
        return static_cast<int>(b);
    };
    const int lo = binOf(0.944f * frequency, 1);
    const int hi = binOf(1.059f * frequency, lo);

    double sum = 0.0;
    for (int i = lo; i <= hi; ++i)
        sum += static_cast<double>(powers[static_cast<size_t>(i)]);
    const double p = sum / static_cast<double>(hi - lo + 1);
    return static_cast<float>(10.0 * std::log10(p + 1.0e-20)) + 3.0f * std::log2(frequency / 1000.0f);
}

} // namespace kvm
