#include "dsp/GlueCompressor.h"

#include "BenchSupport.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

namespace
{

constexpr double kFs = kvmbench::kRate;
using kvmbench::kBlock;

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
    const auto source = kvmbench::makeSource(1.0, [](int i) {
        const double swell = 0.5 + 0.5 * std::sin(2.0 * 3.141592653589793 * 2.0 * i / kFs);
        const auto s = static_cast<float>(swell) * kvmbench::twoTones(i);
        return std::pair<float, float> { s, 0.7f * s };
    });
    kvmbench::runBlocks(state, source, [&](float* l, float* r, int n) { glue.process(l, r, n); });
}

} // namespace

BENCHMARK(glueStereo48k)->ArgName("variant")->Arg(0)->Arg(1)->Arg(2)->Arg(3);
