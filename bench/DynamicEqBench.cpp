// Dynamic EQ throughput at 48 kHz stereo in 512-sample blocks. The
// "x_realtime" counter is seconds of audio processed per second of
// processing time.
#include "dsp/DynamicEq.h"

#include "BenchSupport.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <vector>

namespace
{
using kvmbench::kBlock;
using kvmbench::kRate;

// Argument: number of active bands (0..4), in the modes stereo, mid, side, stereo.
void BM_DynamicEqStereo48k(benchmark::State& state)
{
    const int active = static_cast<int>(state.range(0));
    kvm::DynamicEqSettings settings;
    settings.deqOn = true;
    settings.deqThr = { -30.0f, -28.0f, -34.0f, -36.0f };
    settings.deqMode = { 0, 1, 2, 0 };
    const float ranges[4] = { -6.0f, 4.0f, -9.0f, -3.0f };
    for (int b = 0; b < active; ++b)
        settings.deqRange[static_cast<size_t>(b)] = ranges[b];

    kvm::DynamicEq eq;
    eq.updateSettings(settings);
    eq.prepare(kRate);

    // One second of noise in 50 ms bursts, looped, so the gains keep moving
    // and the peak sections are redesigned.
    std::mt19937 rng(11);
    std::normal_distribution<float> noise(0.0f, 0.25f);
    const auto source = kvmbench::makeSource(1.0, [&](int i) {
        const float burst = (i / 2400) % 2 == 0 ? 1.0f : 0.1f;
        const float l = burst * noise(rng);
        return std::pair<float, float> { l, 0.6f * l + 0.4f * burst * noise(rng) };
    });
    kvmbench::runBlocks(state, source, [&](float* l, float* r, int n) {
        eq.updateSettings(settings);
        eq.process(l, r, n);
    });
}

} // namespace

BENCHMARK(BM_DynamicEqStereo48k)->ArgName("bands")->DenseRange(0, 4);
