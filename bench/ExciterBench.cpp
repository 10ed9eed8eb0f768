#include "dsp/Exciter.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

namespace
{

constexpr double kFs = 48000.0;
constexpr int kBlock = 512;

// Stereo 512-sample blocks at 48 kHz; "xRealTime" is seconds of audio per
// second of processing. The argument is the curve, or -1 for the module off.
void exciterStereo48k(benchmark::State& state)
{
    const int mode = static_cast<int>(state.range(0));
    kvm::ExciterSettings settings;
    settings.excOn = mode >= 0;
    settings.excMode = mode >= 0 ? mode : 0;
    settings.excDrive = { 6.0f, 9.0f, 12.0f };
    settings.excMix = { 0.6f, 0.5f, 0.4f };

    kvm::Exciter exciter;
    exciter.updateSettings(settings);
    exciter.prepare(kFs);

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
            right[static_cast<size_t>(i)] = -source[static_cast<size_t>(pos + i)];
        }
        exciter.process(left.data(), right.data(), kBlock);
        benchmark::DoNotOptimize(left.data());
        benchmark::DoNotOptimize(right.data());
        pos = (pos + kBlock) % length;
    }
    state.counters["xRealTime"] = benchmark::Counter(static_cast<double>(state.iterations()) * kBlock / kFs, benchmark::Counter::kIsRate);
}

} // namespace

BENCHMARK(exciterStereo48k)->ArgName("mode")->Arg(0)->Arg(1)->Arg(2)->Arg(3)->Arg(4)->Arg(-1);
