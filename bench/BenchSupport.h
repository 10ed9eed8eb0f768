#pragma once

// What every module benchmark shares: 48 kHz stereo in 512-sample blocks, a
// looped source, and the "x_realtime" counter (seconds of audio processed per
// second of processing time).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <utility>
#include <vector>

namespace kvmbench
{

constexpr double kRate = 48000.0;
constexpr int kBlock = 512;

struct StereoSource
{
    std::vector<float> left, right;
    int length() const { return static_cast<int>(left.size()); }
};

// `seconds` of material (rounded down to whole blocks) from a generator that
// returns the {left, right} pair for sample i.
template <typename Generator>
StereoSource makeSource(double seconds, Generator&& generate)
{
    const int length = std::max(1, static_cast<int>(seconds * kRate) / kBlock) * kBlock;
    StereoSource source;
    source.left.resize(static_cast<size_t>(length));
    source.right.resize(static_cast<size_t>(length));
    for (int i = 0; i < length; ++i)
    {
        const std::pair<float, float> frame = generate(i);
        source.left[static_cast<size_t>(i)] = frame.first;
        source.right[static_cast<size_t>(i)] = frame.second;
    }
    return source;
}

// A low and a high tone, the material of the EQ, glue, exciter and maximizer runs.
inline float twoTones(int i, double low = 0.4, double high = 0.2)
{
    return static_cast<float>(low * std::sin(0.0131 * i) + high * std::sin(0.731 * i));
}

// Gaussian noise on the left, the right mostly correlated with it.
inline StereoSource correlatedNoise(double seconds, unsigned seed)
{
    std::mt19937 rng(seed);
    std::normal_distribution<float> noise(0.0f, 0.25f);
    return makeSource(seconds, [&](int) {
        const float l = noise(rng);
        return std::pair<float, float> { l, 0.7f * l + 0.3f * noise(rng) };
    });
}

// Feeds the looped source block by block to process(left, right, n).
template <typename Process>
void runBlocks(benchmark::State& state, const StereoSource& source, Process&& process)
{
    std::vector<float> left(kBlock), right(kBlock);
    int position = 0;
    for (auto _ : state)
    {
        std::copy_n(source.left.begin() + position, kBlock, left.begin());
        std::copy_n(source.right.begin() + position, kBlock, right.begin());
        process(left.data(), right.data(), kBlock);
        benchmark::DoNotOptimize(left.data());
        benchmark::DoNotOptimize(right.data());
        position = (position + kBlock) % source.length();
    }
    state.counters["x_realtime"] = benchmark::Counter(static_cast<double>(state.iterations()) * kBlock / kRate,
                                                      benchmark::Counter::kIsRate);
}

} // namespace kvmbench
