// Imager throughput at 48 kHz stereo in 512-sample blocks. The "x_realtime"
// counter is seconds of audio processed per second of processing time.
#include "dsp/Imager.h"

#include "BenchSupport.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <vector>

namespace
{
using kvmbench::kBlock;
using kvmbench::kRate;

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
    const auto source = kvmbench::correlatedNoise(1.0, 7);
    kvmbench::runBlocks(state, source, [&](float* l, float* r, int n) {
        imager.updateSettings(settings);
        imager.process(l, r, n);
    });
}

} // namespace

BENCHMARK(BM_ImagerStereo48k)->ArgName("monoBassHz")->Arg(20)->Arg(120);
