// Imager throughput at 48 kHz stereo in 512-sample blocks. The "x_realtime"
// counter is seconds of audio processed per second of processing time.
#include "dsp/Imager.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <vector>

namespace
{
constexpr double kRate = 48000.0;
constexpr int kBlock = 512;

// Argument: mono-bass frequency in Hz (20 = off).
void BM_ImagerStereo48k(benchmark::State& state)
{
    kvm::ImagerSettings settings;
    settings.imgOn = true;
    settings.imgWidth = { 0.6f, 1.2f, 1.5f };
    settings.imgStereoize = 0.3f;
    settings.imgMonoBass = static_cast<float>(state.range(0));

    kvm::Imager imager;
    imager.updateSettings(settings);
    imager.prepare(kRate);

    // One second of correlated noise, looped.
    const int length = static_cast<int>(kRate) / kBlock * kBlock;
    std::vector<float> sourceLeft(static_cast<size_t>(length)), sourceRight(static_cast<size_t>(length));
    std::mt19937 rng(7);
    std::normal_distribution<float> noise(0.0f, 0.25f);
    for (int i = 0; i < length; ++i)
    {
        sourceLeft[static_cast<size_t>(i)] = noise(rng);
        sourceRight[static_cast<size_t>(i)] = 0.7f * sourceLeft[static_cast<size_t>(i)] + 0.3f * noise(rng);
    }

    std::vector<float> left(kBlock), right(kBlock);
    int position = 0;
    for (auto _ : state)
    {
        std::copy_n(sourceLeft.begin() + position, kBlock, left.begin());
        std::copy_n(sourceRight.begin() + position, kBlock, right.begin());
        imager.updateSettings(settings);
        imager.process(left.data(), right.data(), kBlock);
        benchmark::DoNotOptimize(left.data());
        benchmark::DoNotOptimize(right.data());
        position = (position + kBlock) % length;
    }
    state.counters["x_realtime"] = benchmark::Counter(static_cast<double>(state.iterations()) * kBlock / kRate,
                                                      benchmark::Counter::kIsRate);
}

} // namespace

BENCHMARK(BM_ImagerStereo48k)->ArgName("monoBassHz")->Arg(20)->Arg(120);
