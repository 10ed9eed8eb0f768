#include "dsp/Maximizer.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

namespace
{

constexpr double kFs = 48000.0;
constexpr int kBlock = 512;

// Stereo 512-sample blocks at 48 kHz driven 6 dB into the limiter;
// "xRealTime" is seconds of audio per second of processing. Arguments: the
// character (-1 for the module off) and true-peak detection.
void maximizerStereo48k(benchmark::State& state)
{
    const int mode = static_cast<int>(state.range(0));
    kvm::MaximizerSettings settings;
    settings.maxOn = mode >= 0;
    settings.maxMode = mode >= 0 ? mode : 1;
    settings.maxTruePeak = state.range(1) != 0;
    settings.maxGain = 6.0f;
    settings.maxLink = 0.8f;

    kvm::Maximizer maximizer;
    maximizer.updateSettings(settings);
    maximizer.prepare(kFs);

    // One second of a two-tone signal with a slow level swell, played in a loop.
    const int length = static_cast<int>(kFs) / kBlock * kBlock;
    std::vector<float> source(static_cast<size_t>(length));
    for (int i = 0; i < length; ++i)
    {
        const double swell = 0.6 + 0.4 * std::sin(0.0007 * i);
        source[static_cast<size_t>(i)] = static_cast<float>(swell * (0.6 * std::sin(0.0131 * i) + 0.3 * std::sin(0.731 * i)));
    }

    std::vector<float> left(kBlock), right(kBlock);
    int pos = 0;
    for (auto _ : state)
    {
        for (int i = 0; i < kBlock; ++i)
        {
            left[static_cast<size_t>(i)] = source[static_cast<size_t>(pos + i)];
            right[static_cast<size_t>(i)] = -0.8f * source[static_cast<size_t>(pos + i)];
        }
        maximizer.process(left.data(), right.data(), kBlock);
        benchmark::DoNotOptimize(left.data());
        benchmark::DoNotOptimize(right.data());
        pos = (pos + kBlock) % length;
    }
    state.SetItemsProcessed(state.iterations() * kBlock);
    state.counters["xRealTime"] = benchmark::Counter(static_cast<double>(state.iterations()) * kBlock / kFs, benchmark::Counter::kIsRate);
}

} // namespace

BENCHMARK(maximizerStereo48k)
    ->ArgNames({ "mode", "truePeak" })
    ->Args({ 0, 1 })
    ->Args({ 1, 1 })
    ->Args({ 2, 1 })
    ->Args({ 3, 1 })
    ->Args({ 1, 0 })
    ->Args({ -1, 1 });
