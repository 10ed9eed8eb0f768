// Whole-engine throughput at 48 kHz stereo in 512-sample blocks. The
// "x_realtime" counter is seconds of audio processed per second of CPU time.
#include "dsp/MasterChain.h"

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

namespace
{
constexpr double kRate = 48000.0;
constexpr int kBlock = 512;

void runEngine(benchmark::State& state, const kvm::EngineSettings& settings)
{
    kvm::MasterChain engine;
    engine.updateSettings(settings);
    engine.prepare(kRate, kBlock);

    // Ten seconds of loud noise, looped, so the dynamics have work to do.
    const int length = static_cast<int>(kRate) * 10;
    std::vector<float> sourceLeft(static_cast<size_t>(length)), sourceRight(static_cast<size_t>(length));
    std::mt19937 rng(5);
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
        float* channels[2] = { left.data(), right.data() };
        engine.updateSettings(settings);
        engine.process(channels, 2, kBlock, nullptr);
        benchmark::DoNotOptimize(left.data());
        position = (position + kBlock) % (length - kBlock);
    }
    state.counters["x_realtime"] = benchmark::Counter(static_cast<double>(state.iterations()) * kBlock / kRate,
                                                      benchmark::Counter::kIsRate);
}

void BM_EngineDefaults(benchmark::State& state)
{
    runEngine(state, kvm::EngineSettings {});
}

void BM_EngineEveryModuleOn(benchmark::State& state)
{
    kvm::EngineSettings settings;
    settings.eq.eqOn = true;
    settings.stab.stabOn = true;
    settings.deq.deqOn = true;
    settings.glue.glueOn = true;
    settings.mb.mbOn = true;
    settings.exc.excOn = true;
    settings.img.imgOn = true;
    settings.max.maxOn = true;
    settings.max.maxGain = 6.0f;
    runEngine(state, settings);
}
} // namespace

BENCHMARK(BM_EngineDefaults)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EngineEveryModuleOn)->Unit(benchmark::kMicrosecond);
