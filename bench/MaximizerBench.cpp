#include "dsp/Maximizer.h"

#include "BenchSupport.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

namespace
{

constexpr double kFs = kvmbench::kRate;
using kvmbench::kBlock;

// Stereo 512-sample blocks at 48 kHz driven 6 dB into the limiter;
// "x_realtime" is seconds of audio per second of processing. Arguments: the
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
    const auto source = kvmbench::makeSource(1.0, [](int i) {
        const double swell = 0.6 + 0.4 * std::sin(0.0007 * i);
        const auto s = static_cast<float>(swell) * kvmbench::twoTones(i, 0.6, 0.3);
        return std::pair<float, float> { s, -0.8f * s };
    });
    kvmbench::runBlocks(state, source, [&](float* l, float* r, int n) { maximizer.process(l, r, n); });
    state.SetItemsProcessed(state.iterations() * kBlock);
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
