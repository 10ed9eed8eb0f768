#include "dsp/GlueCompressor.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

namespace
{

constexpr double kFs = 48000.0;
constexpr int kBlock = 512;

// Stereo 512-sample blocks at 48 kHz; "x_realtime" is seconds of audio per
// second of processing. Argument: 0 defaults (Auto release, side-chain filter),
// 1 fixed release, 2 Auto with a low threshold (reducing nearly all the time),
// 3 side-chain filter off and parallel mix.
void glueStereo48k(benchmark::State& state)
{
    const int variant = static_cast<int>(state.range(0));
    kvm::GlueSettings settings;
    settings.glueOn = true;
    settings.glueMakeup = 2.0f;
    if (variant == 1)
        settings.glueRelease = 300.0f;
    if (variant == 2)
    {
        settings.glueThreshold = -36.0f;
        settings.glueRatio = 4.0f;
    }
    if (variant == 3)
    {
        settings.glueScHpf = 20.0f;
        settings.glueMix = 0.5f;
    }

    kvm::GlueCompressor glue;
    glue.updateSettings(settings);
    glue.prepare(kFs);

    // One second of a two-tone signal with a slow level swell, played in a loop.
    const int length = static_cast<int>(kFs) / kBlock * kBlock;
    std::vector<float> source(static_cast<size_t>(length));
    for (int i = 0; i < length; ++i)
    {
        const double swell = 0.5 + 0.5 * std::sin(2.0 * 3.141592653589793 * 2.0 * i / kFs);
        source[static_cast<size_t>(i)] = static_cast<float>(swell * (0.4 * std::sin(0.0131 * i) + 0.2 * std::sin(0.731 * i)));
    }

    std::vector<float> left(kBlock), right(kBlock);
    int pos = 0;
    for (auto _ : state)
    {
        for (int i = 0; i < kBlock; ++i)
        {
            left[static_cast<size_t>(i)] = source[static_cast<size_t>(pos + i)];
            right[static_cast<size_t>(i)] = 0.7f * source[static_cast<size_t>(pos + i)];
        }
        glue.process(left.data(), right.data(), kBlock);
        benchmark::DoNotOptimize(left.data());
        benchmark::DoNotOptimize(right.data());
        pos = (pos + kBlock) % length;
    }
    state.counters["x_realtime"] = benchmark::Counter(static_cast<double>(state.iterations()) * kBlock / kFs, benchmark::Counter::kIsRate);
}

} // namespace

BENCHMARK(glueStereo48k)->ArgName("variant")->Arg(0)->Arg(1)->Arg(2)->Arg(3);
