#include "analysis/TargetStyles.h"
#include "dsp/Stabilizer.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

namespace
{

constexpr double kFs = 48000.0;
constexpr int kBlock = 512;

// Stereo 512-sample blocks at 48 kHz; "x_realtime" is seconds of audio per
// second of processing. The argument is stabAmount in percent: 0 leaves every
// correction section idle (analysis only), 100 keeps all ten bands working.
void stabilizerStereo48k(benchmark::State& state)
{
    kvm::StabilizerSettings settings;
    settings.stabOn = true;
    settings.stabAmount = static_cast<float>(state.range(0)) / 100.0f;
    settings.stabSpeed = 500.0f;
    settings.targetCurve = kvm::builtInCurve(kvm::balanced);

    kvm::Stabilizer stabilizer;
    stabilizer.updateSettings(settings);
    stabilizer.prepare(kFs);

    // One second of white noise (far brighter than the target) plus a bass
    // tone, played in a loop.
    const int length = static_cast<int>(kFs) / kBlock * kBlock;
    std::vector<float> source(static_cast<size_t>(2 * length));
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> noise(-0.2f, 0.2f);
    for (int i = 0; i < length; ++i)
    {
        const float tone = static_cast<float>(0.3 * std::sin(0.0131 * i));
        source[static_cast<size_t>(2 * i)] = tone + noise(rng);
        source[static_cast<size_t>(2 * i + 1)] = tone + noise(rng);
    }

    std::vector<float> left(kBlock), right(kBlock);
    int pos = 0;
    for (auto _ : state)
    {
        for (int i = 0; i < kBlock; ++i)
        {
            left[static_cast<size_t>(i)] = source[static_cast<size_t>(2 * (pos + i))];
            right[static_cast<size_t>(i)] = source[static_cast<size_t>(2 * (pos + i) + 1)];
        }
        stabilizer.process(left.data(), right.data(), kBlock);
        benchmark::DoNotOptimize(left.data());
        benchmark::DoNotOptimize(right.data());
        pos = (pos + kBlock) % length;
    }
    state.counters["x_realtime"] = benchmark::Counter(static_cast<double>(state.iterations()) * kBlock / kFs, benchmark::Counter::kIsRate);
}

} // namespace

BENCHMARK(stabilizerStereo48k)->ArgName("amount")->Arg(0)->Arg(100);
