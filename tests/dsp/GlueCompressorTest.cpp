#include "dsp/GlueCompressor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace kvm
{
namespace
{

constexpr double kFs = 48000.0;

// A steady detector level: +a, -a, ... (constant peak, no side-chain ripple).
std::vector<float> alternating(double amplitude, int n)
{
    std::vector<float> x(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i)
        x[static_cast<size_t>(i)] = static_cast<float>((i % 2 == 0) ? amplitude : -amplitude);
    return x;
}

std::vector<float> noise(int n, uint32_t seed, float amp)
{
    std::vector<float> x(static_cast<size_t>(n));
    for (auto& v : x)
    {
        seed = seed * 1664525u + 1013904223u;
        v = amp * (static_cast<float>(seed >> 8) / 16777216.0f * 2.0f - 1.0f);
    }
    return x;
}

double dbToLinear(double db) { return std::pow(10.0, db / 20.0); }

// Processes the same signal on both channels, in 512-sample blocks.
std::vector<float> run(GlueCompressor& glue, std::vector<float> x)
{
    std::vector<float> right = x;
    const int n = static_cast<int>(x.size());
    for (int pos = 0; pos < n; pos += 512)
        glue.process(x.data() + pos, right.data() + pos, std::min(512, n - pos));
    EXPECT_EQ(x, right);
    return x;
}

void runSilence(GlueCompressor& glue, int n) { run(glue, std::vector<float>(static_cast<size_t>(n), 0.0f)); }

GlueSettings settingsFor(float threshold, float ratio, float attack, float release)
{
    GlueSettings s;
    s.glueOn = true;
    s.glueThreshold = threshold;
    s.glueRatio = ratio;
    s.glueAttack = attack;
    s.glueRelease = release;
    s.glueScHpf = 20.0f; // detector sees the signal as it is
    return s;
}

GlueCompressor prepared(const GlueSettings& s)
{
    GlueCompressor glue;
    glue.updateSettings(s);
    glue.prepare(kFs);
    return glue;
}

// Steady levels relative to the threshold against the knee formula
// (o + 3)^2 * (1 - 1/ratio) / 12 inside +-3 dB, o * (1 - 1/ratio) above.
TEST(GlueCompressor, StaticCurveFollowsTheSoftKnee)
{
    struct Case
    {
        float threshold, ratio;
        double overDb, expectedGr;
    };
    const Case cases[] = {
        { -18.0f, 2.0f, -3.5, 0.0 },
        { -18.0f, 2.0f, -3.0, 0.0 },
        { -18.0f, 10.0f, -2.995, 0.005 * 0.005 * 0.9 / 12.0 }, // just inside the knee
        { -18.0f, 2.0f, 0.0, 0.375 },
        { -18.0f, 2.0f, 3.0, 1.5 },
        { -18.0f, 4.0f, 10.0, 7.5 },
        { -30.0f, 10.0f, 1.0, 1.2 },
        { -6.0f, 1.5f, 5.0, 5.0 / 3.0 },
        { -18.0f, 1.0f, 10.0, 0.0 }, // a ratio of 1 never compresses
    };
    for (const Case& c : cases)
    {
        GlueCompressor glue = prepared(settingsFor(c.threshold, c.ratio, 0.1f, 100.0f));
        const double amp = dbToLinear(c.threshold + c.overDb);
        const std::vector<float> in = alternating(amp, 24000);
        const std::vector<float> out = run(glue, in);

        EXPECT_NEAR(glue.getGainReductionDb(), c.expectedGr, 1e-3) << c.threshold << " " << c.ratio << " " << c.overDb;
        EXPECT_NEAR(std::fabs(out.back()), amp * dbToLinear(-c.expectedGr), amp * 1e-4);
        if (c.overDb < -3.0 || c.ratio <= 1.0f)
            EXPECT_EQ(out, in) << "below the knee nothing may change";
        else if (c.overDb > -3.0)
            EXPECT_GT(glue.getGainReductionDb(), 0.0f) << c.overDb;
    }
}

// The detector reads the high-passed side chain (off at 20.5 Hz and below);
// the gain always acts on the unfiltered signal.
TEST(GlueCompressor, SideChainFilterShapesOnlyTheDetector)
{
    struct Case
    {
        float scHpf;
        bool dc; // DC input; otherwise a tone at half the rate
        double expectedGr;
    };
    const Case cases[] = {
        { 20.0f, true, 7.5 },
        { 20.5f, true, 7.5 },
        { 21.0f, true, 0.0 }, // DC never reaches the detector
        { 250.0f, false, 7.5 },
    };
    for (const Case& c : cases)
    {
        GlueSettings s = settingsFor(-18.0f, 4.0f, 1.0f, 100.0f);
        s.glueScHpf = c.scHpf;
        GlueCompressor glue = prepared(s);
        const double amp = dbToLinear(-8.0);
        const std::vector<float> in = c.dc ? std::vector<float>(96000, static_cast<float>(amp)) : alternating(amp, 96000);
        const std::vector<float> out = run(glue, in);
        EXPECT_NEAR(glue.getGainReductionDb(), c.expectedGr, 2e-3) << c.scHpf;
        EXPECT_NEAR(std::fabs(out.back()), amp * dbToLinear(-c.expectedGr), amp * 3e-4) << c.scHpf;
    }
}

// From no reduction, a step to 7.5 dB of target reduction reaches
// 1 - e^-1 of it after one attack time.
TEST(GlueCompressor, AttackFollowsItsTimeConstant)
{
    for (float attackMs : { 0.1f, 1.0f, 10.0f, 30.0f })
    {
        GlueCompressor glue = prepared(settingsFor(-18.0f, 4.0f, attackMs, 300.0f));
        const int n = std::max(1, static_cast<int>(std::lround(attackMs * 0.001 * kFs)));
        run(glue, alternating(dbToLinear(-8.0), n));
        const double expected = 7.5 * (1.0 - std::exp(-n / (attackMs * 0.001 * kFs)));
        EXPECT_NEAR(glue.getGainReductionDb(), expected, 0.01 * expected) << attackMs;
    }
}

// After a short full reduction, the release takes 1/e of it in one release
// time; Auto releases that fast after short peaks (120 ms).
TEST(GlueCompressor, ReleaseFollowsItsTimeConstant)
{
    for (float releaseMs : { 100.0f, 300.0f, 600.0f, 1200.0f, -1.0f })
    {
        GlueCompressor glue = prepared(settingsFor(-18.0f, 4.0f, 0.1f, releaseMs));
        run(glue, alternating(dbToLinear(-8.0), 96)); // 2 ms: fully attacked
        const float start = glue.getGainReductionDb();
        EXPECT_NEAR(start, 7.5, 1e-3);
        const double tau = releaseMs > 0.0f ? releaseMs : 120.0f;
        runSilence(glue, static_cast<int>(tau * 0.001 * kFs));
        EXPECT_NEAR(glue.getGainReductionDb() / start, std::exp(-1.0), 0.005) << releaseMs;
    }
}

// Auto: after a dense passage the slow envelope holds the reduction and lets
// it fall with 1.5 s; after a short peak only the fast envelope's tail is held.
TEST(GlueCompressor, AutoReleaseHoldsAfterDensePassages)
{
    const GlueSettings s = settingsFor(-18.0f, 4.0f, 10.0f, -1.0f);
    const double amp = dbToLinear(-8.0); // 7.5 dB target

    GlueCompressor dense = prepared(s);
    run(dense, alternating(amp, 8 * 48000));
    EXPECT_NEAR(dense.getGainReductionDb(), 7.5, 1e-3);
    runSilence(dense, 24000);
    EXPECT_GT(dense.getGainReductionDb(), 0.6 * 7.5); // the fast envelope alone: about 0.1 dB
    runSilence(dense, 48000);
    const float atOneAndAHalf = dense.getGainReductionDb();
    runSilence(dense, 72000);
    EXPECT_NEAR(dense.getGainReductionDb() / atOneAndAHalf, std::exp(-1.0), 0.005);

    GlueCompressor burst = prepared(s);
    run(burst, alternating(amp, 960)); // 20 ms
    runSilence(burst, 24000);
    EXPECT_LT(burst.getGainReductionDb(), 0.2 * 7.5);
    EXPECT_GT(burst.getGainReductionDb(), 0.0f);
}

// The slow envelope rests while a fixed release is chosen and resumes from
// where it was when Auto is selected again.
TEST(GlueCompressor, AutoResumesItsSlowEnvelope)
{
    GlueSettings s = settingsFor(-18.0f, 4.0f, 10.0f, -1.0f);
    GlueCompressor glue = prepared(s);
    run(glue, alternating(dbToLinear(-8.0), 8 * 48000));

    s.glueRelease = 100.0f;
    glue.updateSettings(s);
    runSilence(glue, 48000);
    EXPECT_LT(glue.getGainReductionDb(), 0.01f);

    s.glueRelease = -1.0f;
    glue.updateSettings(s);
    runSilence(glue, 1);
    EXPECT_GT(glue.getGainReductionDb(), 0.99f * 7.5f);
}

TEST(GlueCompressor, MixZeroLeavesTheSignalButReportsTheReduction)
{
    GlueSettings s = settingsFor(-18.0f, 4.0f, 1.0f, 300.0f);
    s.glueMix = 0.0f;
    s.glueMakeup = 6.0f;
    s.glueScHpf = 60.0f;
    GlueCompressor glue = prepared(s);

    const std::vector<float> in = noise(20000, 5u, 0.8f);
    EXPECT_EQ(run(glue, in), in);
    EXPECT_GT(glue.getGainReductionDb(), 3.0f);
}

// Below the threshold the gain is makeup blended by mix; both glide with 20 ms
// after a change, and reset jumps them to their targets.
TEST(GlueCompressor, MakeupAndMixGlideOverTwentyMilliseconds)
{
    GlueSettings s = settingsFor(0.0f, 4.0f, 1.0f, 300.0f);
    GlueCompressor glue = prepared(s);
    const double amp = 0.01;
    const int tau = 960;
    auto gainAfter = [&](int n) { return std::fabs(run(glue, alternating(amp, n)).back()) / amp; };

    const double m = dbToLinear(6.0);
    s.glueMakeup = 6.0f;
    glue.updateSettings(s);
    EXPECT_NEAR(gainAfter(tau), m + (1.0 - m) * std::exp(-1.0), 1e-3);
    EXPECT_NEAR(gainAfter(48000), m, 1e-4);

    s.glueMix = 0.25f;
    glue.updateSettings(s);
    const double w = 0.25 + 0.75 * std::exp(-1.0);
    EXPECT_NEAR(gainAfter(tau), 1.0 + w * (m - 1.0), 1e-3);

    s.glueMakeup = 12.0f;
    s.glueMix = 0.5f;
    glue.updateSettings(s);
    glue.reset();
    EXPECT_NEAR(gainAfter(1), 1.0 + 0.5 * (dbToLinear(12.0) - 1.0), 1e-4);
    EXPECT_EQ(glue.getGainReductionDb(), 0.0f);
}

} // namespace
} // namespace kvm
