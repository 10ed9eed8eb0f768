#include "analysis/TargetStyles.h"
#include "dsp/Stabilizer.h"

#include "BenchSupport.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

namespace
{

constexpr double kFs = kvmbench::kRate;
using kvmbench::kBlock;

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
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> noise(-0.2f, 0.2f);
    const auto source = kvmbench::makeSource(1.0, [&](int i) {
        const auto tone = static_cast<float>(0.3 * std::sin(0.0131 * i));
        const float l = tone + noise(rng);
        return std::pair<float, float> { l, tone + noise(rng) };
    });
    kvmbench::runBlocks(state, source, [&](float* l, float* r, int n) { stabilizer.process(l, r, n); });
}

} // namespace

BENCHMARK(stabilizerStereo48k)->ArgName("amount")->Arg(0)->Arg(100);
