// Whole-engine throughput at 48 kHz stereo in 512-sample blocks. The
// "x_realtime" counter is seconds of audio processed per second of CPU time.
#include "dsp/MasterChain.h"

#include "BenchSupport.h"

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

namespace
{
using kvmbench::kBlock;
using kvmbench::kRate;

void runEngine(benchmark::State& state, const kvm::EngineSettings& settings)
{
    kvm::MasterChain engine;
    engine.updateSettings(settings);
    engine.prepare(kRate, kBlock);

    // Ten seconds of loud noise, looped, so the dynamics have work to do.
    const auto source = kvmbench::correlatedNoise(10.0, 5);
    kvmbench::runBlocks(state, source, [&](float* l, float* r, int n) {
        float* channels[2] = { l, r };
        engine.updateSettings(settings);
        engine.process(channels, 2, n, nullptr);
    });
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
