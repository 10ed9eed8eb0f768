// Cost of a full loudness measurement at 48 kHz stereo: LoudnessMeter
// (integrated and range) with one TruePeakInterpolator per channel, beside
// libebur128 in EBUR128_MODE_I | EBUR128_MODE_LRA | EBUR128_MODE_TRUE_PEAK,
// on the same signal. BM_LoudnessSpeedRatio times both in the same iteration
// (thread CPU time, so that other load on the machine cancels out) and reports
// libebur128's time over the meter's, and the differences of the readings.
#include "analysis/LoudnessMeter.h"
#include "dsp/TruePeakInterpolator.h"

#include <benchmark/benchmark.h>
#include <ebur128.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <random>
#include <vector>

namespace
{

constexpr double kRate = 48000.0;
constexpr int kChunk = 512; // a typical host block
constexpr double kSeconds = 60.0;

struct Signal
{
    std::vector<float> left, right; // planar, for the meter
    std::vector<float> interleaved; // the same frames for libebur128
};

// Independent pink noise per channel, level stepping between -40 and -10 dBFS
// every four to ten seconds, with silent stretches in between (where filter
// state decays towards subnormal numbers). The holds are long enough that
// libebur128's once-a-second short-term sampling for the range sees the same
// distribution as the meter's 100 ms steps.
Signal makeSignal()
{
    Signal s;
    std::mt19937 rng(42);
    std::uniform_real_distribution<double> white(-1.0, 1.0), level(-40.0, -10.0), hold(4.0, 10.0), coin(0.0, 1.0);
    double state[2][3] {};
    const auto total = static_cast<size_t>(kSeconds * kRate);
    while (s.left.size() < total)
    {
        const double gain = coin(rng) < 0.15 ? 0.0 : std::pow(10.0, level(rng) / 20.0);
        const auto n = std::min(total - s.left.size(), static_cast<size_t>(hold(rng) * kRate));
        for (size_t i = 0; i < n; ++i)
        {
            for (int c = 0; c < 2; ++c)
            {
                double* b = state[c];
                const double w = white(rng);
                b[0] = 0.99765 * b[0] + w * 0.0990460;
                b[1] = 0.96300 * b[1] + w * 0.2965164;
                b[2] = 0.57000 * b[2] + w * 1.0526913;
                const auto v = static_cast<float>(gain * (b[0] + b[1] + b[2] + w * 0.1848) * 0.25);
                (c == 0 ? s.left : s.right).push_back(v);
            }
        }
    }
    for (size_t i = 0; i < total; ++i)
    {
        s.interleaved.push_back(s.left[i]);
        s.interleaved.push_back(s.right[i]);
    }
    return s;
}

const Signal& signal()
{
    static const Signal s = makeSignal();
    return s;
}

struct Readings
{
    double integrated = 0.0, range = 0.0, truePeakDb = 0.0;
};

double toDb(double linear)
{
    return linear <= 1.0e-6 ? -120.0 : 20.0 * std::log10(linear);
}

Readings measureWithMeter(const Signal& s)
{
    kvm::LoudnessMeter meter;
    meter.prepare(kRate);
    kvm::TruePeakInterpolator peakLeft, peakRight;
    float peak = 0.0f;
    const auto total = static_cast<int>(s.left.size());
    for (int pos = 0; pos < total; pos += kChunk)
    {
        const int n = std::min(kChunk, total - pos);
        const float* l = s.left.data() + pos;
        const float* r = s.right.data() + pos;
        for (int i = 0; i < n; ++i)
            peak = std::max(peak, std::max(peakLeft.push(l[i]), peakRight.push(r[i])));
        meter.process(l, r, n);
    }
    return { meter.integrated, meter.range, toDb(peak) };
}

Readings measureWithLibebur128(const Signal& s)
{
    ebur128_state* st = ebur128_init(2, static_cast<unsigned long>(kRate),
                                     EBUR128_MODE_I | EBUR128_MODE_LRA | EBUR128_MODE_TRUE_PEAK);
    const size_t total = s.left.size();
    for (size_t pos = 0; pos < total; pos += kChunk)
        ebur128_add_frames_float(st, s.interleaved.data() + 2 * pos, std::min<size_t>(kChunk, total - pos));
    Readings r;
    double peakLeft = 0.0, peakRight = 0.0;
    ebur128_loudness_global(st, &r.integrated);
    ebur128_loudness_range(st, &r.range);
    ebur128_true_peak(st, 0, &peakLeft);
    ebur128_true_peak(st, 1, &peakRight);
    r.truePeakDb = toDb(std::max(peakLeft, peakRight));
    ebur128_destroy(&st);
    return r;
}

void report(benchmark::State& state, const Readings& r)
{
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(signal().left.size()));
    state.counters["integrated"] = r.integrated;
    state.counters["range"] = r.range;
    state.counters["truePeakDb"] = r.truePeakDb;
}

void BM_LoudnessMeter(benchmark::State& state)
{
    const Signal& s = signal();
    Readings r;
    for (auto _ : state)
    {
        r = measureWithMeter(s);
        benchmark::DoNotOptimize(r);
    }
    report(state, r);
}
BENCHMARK(BM_LoudnessMeter)->Unit(benchmark::kMillisecond);

void BM_Libebur128(benchmark::State& state)
{
    const Signal& s = signal();
    Readings r;
    for (auto _ : state)
    {
        r = measureWithLibebur128(s);
        benchmark::DoNotOptimize(r);
    }
    report(state, r);
}
BENCHMARK(BM_Libebur128)->Unit(benchmark::kMillisecond);

double threadSeconds()
{
    timespec t {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1.0e-9 * static_cast<double>(t.tv_nsec);
}

void BM_LoudnessSpeedRatio(benchmark::State& state)
{
    const Signal& s = signal();
    double meterSeconds = 0.0, libSeconds = 0.0;
    Readings a, b;
    for (auto _ : state)
    {
        const double t0 = threadSeconds();
        a = measureWithMeter(s);
        const double t1 = threadSeconds();
        b = measureWithLibebur128(s);
        const double t2 = threadSeconds();
        benchmark::DoNotOptimize(a);
        benchmark::DoNotOptimize(b);
        meterSeconds += t1 - t0;
        libSeconds += t2 - t1;
    }
    const auto runs = static_cast<double>(state.iterations());
    state.counters["meter_ms"] = 1000.0 * meterSeconds / runs;
    state.counters["ebur128_ms"] = 1000.0 * libSeconds / runs;
    state.counters["speedup"] = libSeconds / meterSeconds;
    state.counters["dIntegrated"] = a.integrated - b.integrated;
    state.counters["dRange"] = a.range - b.range;
    state.counters["dTruePeakDb"] = a.truePeakDb - b.truePeakDb;
}
BENCHMARK(BM_LoudnessSpeedRatio)->Unit(benchmark::kMillisecond);

} // namespace
