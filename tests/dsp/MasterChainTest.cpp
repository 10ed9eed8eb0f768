// The chain engine's frame and its input and output stages: latency and the
// dry path, gain, balance, subsonic, compare, delta, dither, the non-finite
// guard, monitoring and mono write-back, and the meter-step bookkeeping.
#include "dsp/Levels.h"
#include "dsp/MasterChain.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

using namespace kvm;

namespace
{
constexpr double kRate = 48000.0;
constexpr double kTwoPi = 6.283185307179586;

struct Stereo
{
    std::vector<float> left, right;
    explicit Stereo(size_t n = 0) : left(n, 0.0f), right(n, 0.0f) {}
    size_t size() const { return left.size(); }
};

Stereo noise(size_t n, float level, unsigned seed = 3)
{
    Stereo s(n);
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-level, level);
    for (size_t i = 0; i < n; ++i)
    {
        s.left[i] = d(rng);
        s.right[i] = d(rng);
    }
    return s;
}

Stereo sine(size_t n, double freq, float amplitudeLeft, float amplitudeRight)
{
    Stereo s(n);
    for (size_t i = 0; i < n; ++i)
    {
        const auto v = static_cast<float>(std::sin(kTwoPi * freq * static_cast<double>(i) / kRate));
        s.left[i] = amplitudeLeft * v;
        s.right[i] = amplitudeRight * v;
    }
    return s;
}

struct CountingListener : LoudnessListener
{
    int ticks = 0;
    MeterTick last;
    void meterTick(const MeterTick& tick) override
    {
        ++ticks;
        last = tick;
    }
};

// Processes a whole signal through the engine in blocks of the given size.
Stereo run(MasterChain& engine, Stereo signal, int block = 512, int channels = 2, LoudnessListener* listener = nullptr)
{
    for (size_t start = 0; start < signal.size(); start += static_cast<size_t>(block))
    {
        const int n = static_cast<int>(std::min(signal.size() - start, static_cast<size_t>(block)));
        float* ptrs[2] = { signal.left.data() + start, signal.right.data() + start };
        engine.process(ptrs, channels, n, listener);
    }
    return signal;
}

struct EngineFixture : ::testing::Test
{
    MasterChain engine;
    EngineSettings settings;

    void prepare(double rate = kRate, int block = 512)
    {
        engine.updateSettings(settings);
        engine.prepare(rate, block);
    }
    void apply() { engine.updateSettings(settings); }
};

float maxAbsDiffDelayed(const std::vector<float>& in, const std::vector<float>& out, int delay)
{
    float worst = 0.0f;
    for (size_t i = 0; i < out.size(); ++i)
    {
        const float expected = i >= static_cast<size_t>(delay) ? in[i - static_cast<size_t>(delay)] : 0.0f;
        worst = std::max(worst, std::abs(out[i] - expected));
    }
    return worst;
}

double rms(const std::vector<float>& x, size_t from, size_t to)
{
    double sum = 0.0;
    for (size_t i = from; i < to; ++i)
        sum += static_cast<double>(x[i]) * x[i];
    return std::sqrt(sum / static_cast<double>(to - from));
}
} // namespace

TEST_F(EngineFixture, LatencyFollowsTheRate)
{
    const std::pair<double, int> cases[] = { { 44100.0, 124 }, { 48000.0, 132 }, { 96000.0, 228 } };
    for (const auto& [rate, latency] : cases)
    {
        prepare(rate);
        EXPECT_EQ(engine.getLatency(), latency) << rate;
    }
}

// Neutral settings pass the input unchanged, delayed by exactly the reported
// latency, with the maximizer on or off (it keeps its delay either way).
TEST_F(EngineFixture, NeutralChainIsAPureDelayOfTheReportedLatency)
{
    // White noise with samples up to 0.25 peaks about 7 dB under the default
    // -1 dBTP ceiling between its samples (at 0.5 it would pass the ceiling).
    const auto input = noise(20000, 0.25f);
    for (bool maxOn : { true, false })
    {
        settings = EngineSettings {};
        settings.max.maxOn = maxOn;
        prepare();
        const auto out = run(engine, input, 500);
        EXPECT_EQ(maxAbsDiffDelayed(input.left, out.left, engine.getLatency()), 0.0f) << maxOn;
        EXPECT_EQ(maxAbsDiffDelayed(input.right, out.right, engine.getLatency()), 0.0f) << maxOn;
    }
}

TEST_F(EngineFixture, MeasuredImpulseDelayEqualsLatency)
{
    prepare();
    Stereo impulse(1024);
    impulse.left[10] = impulse.right[10] = 0.5f;
    const auto out = run(engine, impulse, 64);
    const auto peak = std::max_element(out.left.begin(), out.left.end(), [](float a, float b) { return std::abs(a) < std::abs(b); });
    EXPECT_EQ(static_cast<int>(peak - out.left.begin()) - 10, engine.getLatency());
}

TEST_F(EngineFixture, BalanceOnlyAttenuatesAndFades)
{
    settings.max.maxOn = false;
    prepare();
    settings.input.balance = 1.0f;
    apply();
    const auto input = sine(48000, 1000.0, 0.5f, 0.5f);
    const auto out = run(engine, input);
    const int latency = engine.getLatency();
    // After several time constants of the 25 ms fade the left is silent and the right untouched.
    EXPECT_EQ(rms(out.left, 24000, 48000), 0.0);
    EXPECT_NEAR(rms(out.right, 24000, 48000), rms(input.right, 24000 - static_cast<size_t>(latency), 48000 - static_cast<size_t>(latency)), 1e-6);
    // The fade has no step: neighbouring left samples move smoothly at the start.
    EXPECT_GT(rms(out.left, static_cast<size_t>(latency) + 480, static_cast<size_t>(latency) + 960), 0.05);
}

TEST_F(EngineFixture, InputGainGlidesInsteadOfStepping)
{
    settings.max.maxOn = false;
    prepare();
    settings.input.inGain = 12.0f;
    apply();
    Stereo dc(9600);
    std::fill(dc.left.begin(), dc.left.end(), 0.1f);
    std::fill(dc.right.begin(), dc.right.end(), 0.1f);
    const auto out = run(engine, dc);
    const size_t start = static_cast<size_t>(engine.getLatency());
    // One-pole glide with a 20 ms constant: 63 % of the way after 960 samples.
    const float target = 0.1f * dbToGain(12.0f);
    EXPECT_NEAR(out.left[start + 960], 0.1f + (target - 0.1f) * (1.0f - std::exp(-1.0f)), 2e-3f);
    for (size_t i = start + 1; i < out.size(); ++i)
        ASSERT_LT(out.left[i] - out.left[i - 1], 0.002f) << i;
    EXPECT_NEAR(out.left.back(), target, 1e-3f);
}

TEST_F(EngineFixture, SubsonicFilterIsOffAtItsLowestStepAndSteepAbove)
{
    struct Case { float subsonic; double freq; double expectedDb; double tolerance; };
    const Case cases[] = {
        { 10.0f, 15.0, 0.0, 0.01 },  // default: unfiltered
        { 20.0f, 20.0, -3.01, 0.1 }, // Butterworth corner
        { 20.0f, 10.0, -24.1, 0.5 }, // one octave down, fourth order
    };
    for (const auto& c : cases)
    {
        settings = EngineSettings {};
        settings.max.maxOn = false;
        settings.input.subsonic = c.subsonic;
        prepare();
        const auto out = run(engine, sine(96000, c.freq, 0.5f, 0.5f));
        const double level = 20.0 * std::log10(rms(out.left, 48000, 96000) / (0.5 / std::sqrt(2.0)));
        EXPECT_NEAR(level, c.expectedDb, c.tolerance) << c.subsonic << " Hz filter at " << c.freq << " Hz";
    }
}

TEST_F(EngineFixture, CompareIsTheAlignedInputMatchedAndSoftLimited)
{
    settings.max.maxOn = false;
    settings.out.outGain = 6.0f; // the chain raises loudness by 6 dB
    prepare();
    const auto input = noise(48000 * 8, 0.2f);
    run(engine, input);
    EXPECT_NEAR(engine.getReadouts().gainMatchDb, 6.0f, 0.1f);

    settings.out.bypass = true;
    settings.out.gainMatch = true;
    apply();
    const auto in2 = noise(48000, 0.2f, 11);
    const auto out = run(engine, in2);
    // After the 25 ms fade: input raised by about 6 dB, never above 1.
    const size_t latency = static_cast<size_t>(engine.getLatency());
    const double gain = rms(out.left, 12000, 48000) / rms(in2.left, 12000 - latency, 48000 - latency);
    EXPECT_NEAR(20.0 * std::log10(gain), 6.0, 0.15);

    settings.out.gainMatch = false;
    apply();
    auto loud = noise(48000, 1.0f, 12);
    const auto limited = run(engine, loud);
    for (size_t i = 24000; i < limited.size(); ++i)
    {
        ASSERT_LE(std::abs(limited.left[i]), 1.0f);
        const float dry = loud.left[i - latency];
        const float expected = std::abs(dry) <= 0.9f ? dry : std::copysign(0.9f + 0.1f * std::tanh((std::abs(dry) - 0.9f) * 10.0f), dry);
        ASSERT_NEAR(limited.left[i], expected, 1e-5f) << i;
    }
}

TEST_F(EngineFixture, DeltaWithEveryModuleOffTendsToSilence)
{
    settings.max.maxOn = false;
    settings.out.delta = true;
    prepare();
    const auto out = run(engine, noise(48000 * 6, 0.3f));
    // The match estimate settles at 0 dB, so the processed signal minus the
    // matched input vanishes.
    EXPECT_LT(rms(out.left, out.size() - 48000, out.size()), 1e-5);
}

TEST_F(EngineFixture, DitherOnSilenceStaysWithinOneStep)
{
    struct Case { int code; float step; };
    for (const auto& c : { Case { 1, 1.0f / 8388608.0f }, Case { 2, 1.0f / 32768.0f } })
    {
        settings = EngineSettings {};
        settings.out.dither = c.code;
        prepare();
        const auto out = run(engine, Stereo(48000));
        float worst = 0.0f;
        int nonZero = 0;
        for (size_t i = 0; i < out.size(); ++i)
        {
            worst = std::max({ worst, std::abs(out.left[i]), std::abs(out.right[i]) });
            nonZero += out.left[i] != 0.0f ? 1 : 0;
            ASSERT_EQ(std::fmod(out.left[i], c.step), 0.0f) << "not on the quantisation grid";
        }
        EXPECT_LE(worst, c.step) << c.code;
        EXPECT_GT(nonZero, 1000) << c.code;
    }
}

TEST_F(EngineFixture, ShapedDitherPushesNoiseUpwards)
{
    // Energy of the quantisation error in the lowest and highest eighth of the
    // band, via a crude DFT over a few bins.
    const auto bandEnergy = [](const std::vector<float>& x, double fromHz, double toHz) {
        double sum = 0.0;
        for (double f = fromHz; f < toHz; f += (toHz - fromHz) / 16.0)
        {
            double re = 0.0, im = 0.0;
            for (size_t i = 0; i < x.size(); ++i)
            {
                re += x[i] * std::cos(kTwoPi * f * static_cast<double>(i) / kRate);
                im += x[i] * std::sin(kTwoPi * f * static_cast<double>(i) / kRate);
            }
            sum += re * re + im * im;
        }
        return sum;
    };
    std::vector<double> tilt;
    for (int code : { 2, 3 })
    {
        settings = EngineSettings {};
        settings.out.dither = code;
        settings.max.maxOn = false;
        prepare();
        const auto out = run(engine, Stereo(8192));
        std::vector<float> err(out.left.begin(), out.left.end());
        tilt.push_back(10.0 * std::log10(bandEnergy(err, 18000.0, 21000.0) / bandEnergy(err, 500.0, 3500.0)));
    }
    EXPECT_NEAR(tilt[0], 0.0, 3.0);   // plain TPDF: flat
    EXPECT_GT(tilt[1], 15.0);         // shaped: far more noise up high than down low
}

TEST_F(EngineFixture, NonFiniteSamplesReachTheHostAsZero)
{
    // Filters and dynamics that would hold on to a NaN for good.
    settings.input.subsonic = 30.0f;
    settings.glue.glueOn = true;
    settings.mb.mbOn = true;
    prepare();
    auto input = noise(4096, 0.3f);
    input.left[100] = std::numeric_limits<float>::quiet_NaN();
    input.right[200] = std::numeric_limits<float>::infinity();
    const auto out = run(engine, input, 256);
    for (size_t i = 0; i < out.size(); ++i)
    {
        ASSERT_TRUE(std::isfinite(out.left[i])) << i;
        ASSERT_TRUE(std::isfinite(out.right[i])) << i;
    }

    // The chain carries on exactly as if the bad samples had been silence.
    MasterChain clean;
    clean.updateSettings(settings);
    clean.prepare(kRate, 512);
    auto zeroed = input;
    zeroed.left[100] = 0.0f;
    zeroed.right[200] = 0.0f;
    const auto expected = run(clean, zeroed, 256);
    EXPECT_EQ(out.left, expected.left);
    EXPECT_EQ(out.right, expected.right);
}

TEST_F(EngineFixture, MonitorMatrix)
{
    struct Case { int monitor; float left, right; };
    // Input: left 0.4, right 0.1 (constant after the latency).
    const Case cases[] = {
        { 0, 0.4f, 0.1f }, { 1, 0.25f, 0.25f }, { 2, 0.15f, 0.15f }, { 3, 0.4f, 0.4f }, { 4, 0.1f, 0.1f }, { 9, 0.4f, 0.1f },
    };
    for (const auto& c : cases)
    {
        settings = EngineSettings {};
        settings.max.maxOn = false;
        settings.out.monitor = c.monitor;
        prepare();
        Stereo in(1024);
        std::fill(in.left.begin(), in.left.end(), 0.4f);
        std::fill(in.right.begin(), in.right.end(), 0.1f);
        const auto out = run(engine, in);
        EXPECT_FLOAT_EQ(out.left.back(), c.left) << "monitor " << c.monitor;
        EXPECT_FLOAT_EQ(out.right.back(), c.right) << "monitor " << c.monitor;
    }
}

// Samples near the largest float are finite, so they pass the guard; the
// sums and differences of the monitor matrix and the mono write-back must not
// overflow them into infinities.
TEST_F(EngineFixture, HugeFiniteSamplesStayFiniteThroughEveryMonitorAndAMonoHost)
{
    constexpr float huge = std::numeric_limits<float>::max();
    struct Case { int monitor; int channels; float left, right; };
    const Case cases[] = {
        { 1, 2, huge, huge }, { 1, 2, -huge, -huge }, { 2, 2, huge, -huge }, { 2, 2, -huge, huge },
        { 0, 1, huge, huge }, { 0, 1, -huge, -huge },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "monitor " << c.monitor << ", " << c.channels << " channel(s), " << c.left << " / " << c.right);
        settings = EngineSettings {};
        settings.max.maxOn = false;
        settings.out.monitor = c.monitor;
        prepare();
        Stereo in(2048);
        std::fill(in.left.begin(), in.left.end(), c.left);
        std::fill(in.right.begin(), in.right.end(), c.right);
        const auto out = run(engine, in, 512, c.channels);
        for (size_t i = 0; i < out.size(); ++i)
        {
            ASSERT_TRUE(std::isfinite(out.left[i])) << i;
            ASSERT_TRUE(std::isfinite(out.right[i])) << i;
        }
    }
}

TEST_F(EngineFixture, MonoHostReceivesTheMidOfTheProcessedPair)
{
    settings.max.maxOn = false;
    settings.input.balance = 1.0f; // left silenced: the mono result is half the signal
    prepare();
    Stereo in(4800);
    std::fill(in.left.begin(), in.left.end(), 0.4f);
    const auto out = run(engine, in, 512, 1);
    EXPECT_NEAR(out.left.back(), 0.2f, 1e-6f);
}

TEST_F(EngineFixture, OneMeterStepPerHundredMillisecondsWhateverTheBlocks)
{
    prepare(kRate, 512);
    CountingListener listener;
    auto signal = sine(48000 * 2, 997.0, 0.5f, 0.5f);
    std::mt19937 rng(4);
    std::uniform_int_distribution<int> size(1, 512);
    size_t start = 0;
    while (start < signal.size())
    {
        const int n = static_cast<int>(std::min<size_t>(static_cast<size_t>(size(rng)), signal.size() - start));
        float* ptrs[2] = { signal.left.data() + start, signal.right.data() + start };
        engine.process(ptrs, 2, n, &listener);
        start += static_cast<size_t>(n);
    }
    EXPECT_EQ(listener.ticks, 20);
    // Identical channels: correlation goes to 1; the tick carries the step's true peak.
    EXPECT_NEAR(engine.getReadouts().correlation, 1.0f, 1e-4f);
    EXPECT_NEAR(listener.last.truePeakDb, gainToDb(0.5f), 0.1f);
}

TEST_F(EngineFixture, CorrelationOfOppositeChannelsIsMinusOne)
{
    settings.max.maxOn = false;
    prepare();
    run(engine, sine(48000 * 2, 440.0, 0.5f, -0.5f));
    EXPECT_NEAR(engine.getReadouts().correlation, -1.0f, 1e-3f);
}

TEST_F(EngineFixture, SilenceKeepsTheMatchAndReportsNoPeak)
{
    prepare();
    CountingListener listener;
    run(engine, Stereo(48000), 512, 2, &listener);
    EXPECT_EQ(engine.getReadouts().gainMatchDb, 0.0f);
    EXPECT_EQ(listener.last.truePeakDb, -120.0f);
    EXPECT_EQ(engine.getReadouts().correlation, 1.0f);
}

TEST_F(EngineFixture, LoudnessResetRestartsTheLongTermValues)
{
    prepare();
    run(engine, noise(48000 * 4, 0.5f));
    ASSERT_GT(engine.getReadouts().truePeakMaxDb, -10.0f);
    ASSERT_GT(engine.getReadouts().outIntegrated, -40.0f);
    engine.resetLoudness();
    EXPECT_EQ(engine.getReadouts().truePeakMaxDb, -100.0f);
    run(engine, Stereo(480));
    EXPECT_EQ(engine.getReadouts().outIntegrated, -100.0f);
}

TEST_F(EngineFixture, UnknownOrderCodesDoNothing)
{
    settings.out.order = { 7, 7, 7, 5, 7, 7, 7 };
    settings.max.maxOn = false;
    prepare();
    const auto input = noise(4096, 0.3f);
    const auto out = run(engine, input);
    EXPECT_EQ(maxAbsDiffDelayed(input.left, out.left, engine.getLatency()), 0.0f);
}

// The stored order decides what feeds what: an EQ boost ahead of the glue
// drives it harder than the same boost behind it.
TEST_F(EngineFixture, ModulesRunInTheStoredOrder)
{
    const auto glueReduction = [this](ChainOrder order) {
        settings = EngineSettings {};
        settings.max.maxOn = false;
        settings.eq.eqGain[2] = 12.0f; // +12 dB at 500 Hz
        settings.glue.glueOn = true;
        settings.glue.glueThreshold = -30.0f;
        settings.out.order = order;
        prepare();
        run(engine, sine(48000, 500.0, 0.1f, 0.1f));
        return engine.getReadouts().glueGr;
    };
    const float eqFirst = glueReduction({ 0, 1, 2, 3, 4, 5, 6 });
    const float glueFirst = glueReduction({ 6, 5, 4, 3, 2, 1, 0 });
    EXPECT_GT(eqFirst, glueFirst + 3.0f);
    EXPECT_GT(glueFirst, 0.0f);
}

// Every module on at its defaults: the reported latency is still the measured
// delay of an impulse, and nothing allocates or produces non-finite output.
TEST_F(EngineFixture, EveryModuleOnKeepsTheReportedLatency)
{
    settings.eq.eqOn = settings.stab.stabOn = settings.deq.deqOn = settings.glue.glueOn = true;
    settings.mb.mbOn = settings.exc.excOn = settings.img.imgOn = settings.max.maxOn = true;
    settings.exc.excMix = { 0.0f, 0.0f, 0.0f };
    prepare();
    Stereo impulse(4096);
    impulse.left[100] = impulse.right[100] = 0.25f;
    const auto out = run(engine, impulse, 256);
    const auto peak = std::max_element(out.left.begin(), out.left.end(), [](float a, float b) { return std::abs(a) < std::abs(b); });
    // The crossovers' all-pass phase moves an impulse's peak by a sample or
    // two; a module that added real delay would move it by at least 15.
    EXPECT_NEAR(static_cast<int>(peak - out.left.begin()) - 100, engine.getLatency(), 2);
    for (float v : out.left)
        ASSERT_TRUE(std::isfinite(v));
}
