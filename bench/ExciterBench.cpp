#include "dsp/Exciter.h"

#include "BenchSupport.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

namespace
{

constexpr double kFs = kvmbench::kRate;
using kvmbench::kBlock;

// Stereo 512-sample blocks at 48 kHz; "x_realtime" is seconds of audio per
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

    // One second of a two-tone signal in opposite phase, played in a loop.
    const auto source = kvmbench::makeSource(1.0, [](int i) {
        const float s = kvmbench::twoTones(i);
        return std::pair<float, float> { s, -s };
    });
    kvmbench::runBlocks(state, source, [&](float* l, float* r, int n) { exciter.process(l, r, n); });
}

} // namespace

BENCHMARK(exciterStereo48k)->ArgName("mode")->Arg(0)->Arg(1)->Arg(2)->Arg(3)->Arg(4)->Arg(-1);
