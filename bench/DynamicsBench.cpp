// Multiband dynamics throughput at 48 kHz stereo in 512-sample blocks. The
// "x_realtime" counter is seconds of audio processed per second of CPU time.
#include "dsp/MultibandDynamics.h"

#include "BenchSupport.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <vector>

namespace
{
using kvmbench::kBlock;
using kvmbench::kRate;

enum Scenario : int { compressing = 0, belowThreshold = 1, soloMid = 2, ratioOne = 3 };

kvm::DynamicsSettings settingsFor(int scenario)
{
    kvm::DynamicsSettings s;
    s.mbOn = true;
    s.mbThr = { -30.0f, -30.0f, -30.0f };
    s.mbRatio = { 3.0f, 3.0f, 3.0f };
    s.mbGain = { 2.0f, 1.0f, 3.0f };
    s.mbMix = 0.8f;
    if (scenario == belowThreshold)
        s.mbThr = { 0.0f, 0.0f, 0.0f };
    else if (scenario == soloMid)
        s.mbSolo = { false, true, false };
    else if (scenario == ratioOne)
        s.mbRatio = { 1.0f, 1.0f, 1.0f };
    return s;
}

void dynamicsStereo48k(benchmark::State& state)
{
    const kvm::DynamicsSettings settings = settingsFor(static_cast<int>(state.range(0)));
    kvm::MultibandDynamics dynamics;
    dynamics.updateSettings(settings);
    dynamics.prepare(kRate);

    // Ten seconds of noise at about -12 dBFS RMS, looped: every band sits well
    // above -30 dB and well below 0 dB.
    const auto source = kvmbench::correlatedNoise(10.0, 11);
    kvmbench::runBlocks(state, source, [&](float* l, float* r, int n) {
        dynamics.updateSettings(settings);
        dynamics.process(l, r, n);
    });
}

} // namespace

// 0 compressing, 1 below threshold, 2 mid band soloed, 3 ratio 1.
BENCHMARK(dynamicsStereo48k)->ArgName("scenario")->Arg(0)->Arg(1)->Arg(2)->Arg(3);
