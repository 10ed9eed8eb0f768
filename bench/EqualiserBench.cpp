#include "dsp/Equaliser.h"

#include "BenchSupport.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

namespace
{

constexpr double kFs = kvmbench::kRate;
using kvmbench::kBlock;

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
    const auto source = kvmbench::makeSource(1.0, [](int i) {
        const float s = kvmbench::twoTones(i);
        return std::pair<float, float> { s, 0.7f * s };
    });
    kvmbench::runBlocks(state, source, [&](float* l, float* r, int n) { eq.process(l, r, n); });
}

} // namespace

BENCHMARK(equaliserStereo48k)->ArgName("variant")->Arg(0)->Arg(1)->Arg(2)->Arg(3);
