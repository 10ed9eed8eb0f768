#include "dsp/Equaliser.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

namespace
{

constexpr double kFs = 48000.0;
constexpr int kBlock = 512;

// Stereo 512-sample blocks at 48 kHz; "x_realtime" is seconds of audio per
// second of processing. Argument: 0 neutral, 1 six stereo bands, 2 six bands
// and both cuts, 3 six bands in mixed stereo/mid/side and both cuts.
void equaliserStereo48k(benchmark::State& state)
{
    const int variant = static_cast<int>(state.range(0));
    kvm::EqualiserSettings settings;
    if (variant >= 1)
        settings.eqGain = { 3.0f, -2.0f, 1.5f, -4.0f, 2.0f, -3.0f };
    if (variant >= 2)
    {
        settings.eqHpf = 30.0f;
        settings.eqLpf = 18000.0f;
    }
    if (variant >= 3)
        settings.eqMode = { 1, 0, 2, 0, 1, 2 };

    kvm::Equaliser eq;
    eq.updateSettings(settings);
    eq.prepare(kFs);

    // One second of a two-tone signal, played in a loop.
    const int length = static_cast<int>(kFs) / kBlock * kBlock;
    std::vector<float> source(static_cast<size_t>(length));
    for (int i = 0; i < length; ++i)
        source[static_cast<size_t>(i)] = static_cast<float>(0.4 * std::sin(0.0131 * i) + 0.2 * std::sin(0.731 * i));

    std::vector<float> left(kBlock), right(kBlock);
    int pos = 0;
    for (auto _ : state)
    {
        for (int i = 0; i < kBlock; ++i)
        {
            left[static_cast<size_t>(i)] = source[static_cast<size_t>(pos + i)];
            right[static_cast<size_t>(i)] = 0.7f * source[static_cast<size_t>(pos + i)];
        }
        eq.process(left.data(), right.data(), kBlock);
        benchmark::DoNotOptimize(left.data());
        benchmark::DoNotOptimize(right.data());
        pos = (pos + kBlock) % length;
    }
    state.counters["x_realtime"] = benchmark::Counter(static_cast<double>(state.iterations()) * kBlock / kFs, benchmark::Counter::kIsRate);
}

} // namespace

BENCHMARK(equaliserStereo48k)->ArgName("variant")->Arg(0)->Arg(1)->Arg(2)->Arg(3);
