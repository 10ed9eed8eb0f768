#include "dsp/DelayLine.h"
#include "dsp/Levels.h"
#include "dsp/ParamSmoother.h"

#include <gtest/gtest.h>

#include <cmath>

namespace kvm
{
namespace
{

TEST(Levels, DecibelsToGainWithSilenceFloor)
{
    EXPECT_EQ(dbToGain(-120.0f), 0.0f);
    EXPECT_EQ(dbToGain(-150.0), 0.0);
    EXPECT_GT(dbToGain(-119.9f), 0.0f);
    EXPECT_NEAR(dbToGain(-119.9), 1.0116e-6, 1e-9);
    EXPECT_EQ(dbToGain(0.0f), 1.0f);
    EXPECT_NEAR(dbToGain(20.0 * std::log10(2.0)), 2.0, 1e-12);
    EXPECT_NEAR(dbToGain(-6.0f), 0.501187f, 1e-6f);
}

TEST(Levels, GainToDecibelsWithSilenceFloor)
{
    EXPECT_EQ(gainToDb(0.0f), -120.0f);
    EXPECT_EQ(gainToDb(1.0e-6), -120.0);
    EXPECT_EQ(gainToDb(1.0e-6f), -120.0f);
    EXPECT_EQ(gainToDb(-0.5f), -120.0f);
    EXPECT_NEAR(gainToDb(2.0e-6), -113.9794, 1e-4);
    EXPECT_EQ(gainToDb(1.0), 0.0);
    EXPECT_NEAR(gainToDb(0.5f), -6.0206f, 1e-4f);
    // Round trip above the floor.
    for (double db : { -100.0, -24.0, 0.0, 12.0 })
        EXPECT_NEAR(gainToDb(dbToGain(db)), db, 1e-9);
}

TEST(DelayLine, ZeroDelayPassesThrough)
{
    DelayLine d;
    d.prepare(0, 14);
    EXPECT_EQ(d.getDelay(), 0);
    for (float x : { 0.5f, -1.0f, 0.25f })
        EXPECT_EQ(d.push(x), x);

    DelayLine unprepared;
    EXPECT_EQ(unprepared.push(0.75f), 0.75f);
}

TEST(DelayLine, ReturnsTheSamplePushedDelayCallsEarlier)
{
    struct Case
    {
        int delay, margin;
    };
    // Margin 0 with a power-of-two delay is the tight case for the ring size.
    for (const Case& c : { Case { 1, 0 }, Case { 15, 25 }, Case { 16, 0 }, Case { 132, 14 }, Case { 7, 1 } })
    {
        DelayLine d;
        d.prepare(c.delay, c.margin);
        EXPECT_EQ(d.getDelay(), c.delay);
        for (int n = 0; n < 5 * c.delay + 50; ++n)
        {
            const float y = d.push(static_cast<float>(n + 1));
            const float expected = n < c.delay ? 0.0f : static_cast<float>(n + 1 - c.delay);
            ASSERT_EQ(y, expected) << "delay " << c.delay << " call " << n;
        }
    }
}

TEST(DelayLine, ResetAndPrepareClearTheLine)
{
    DelayLine d;
    d.prepare(4, 4);
    for (int n = 0; n < 10; ++n)
        d.push(1.0f);
    d.reset();
    for (int n = 0; n < 4; ++n)
        EXPECT_EQ(d.push(2.0f), 0.0f);
    EXPECT_EQ(d.push(2.0f), 2.0f);

    d.prepare(3, 4);
    EXPECT_EQ(d.getDelay(), 3);
    for (int n = 0; n < 3; ++n)
        EXPECT_EQ(d.push(5.0f), 0.0f);
    EXPECT_EQ(d.push(5.0f), 5.0f);
}

TEST(ParamSmoother, CoefficientAndExponentialApproach)
{
    ParamSmoother s;
    s.setTime(0.02, 48000.0);
    EXPECT_EQ(s.coefficient, static_cast<float>(std::exp(-1.0 / 960.0)));

    s.setCurrent(0.0f);
    float v = 0.0f;
    for (int n = 0; n < 960; ++n)
        v = s.next(1.0f);
    // One time constant covers 1 - 1/e of the step.
    EXPECT_NEAR(v, 1.0f - std::exp(-1.0f), 1e-3f);
    EXPECT_EQ(s.current, v);
    // Where float rounding would stop the approach short, it lands exactly.
    for (int n = 0; n < 960 * 20; ++n)
        v = s.next(1.0f);
    EXPECT_EQ(v, 1.0f);

    // From above, towards a negative target.
    s.setTime(0.03, 44100.0);
    s.setCurrent(2.0f);
    const float first = s.next(-1.0f);
    EXPECT_FLOAT_EQ(first, (2.0f + 1.0f) * s.coefficient - 1.0f);
    EXPECT_LT(first, 2.0f);
    EXPECT_GT(first, -1.0f);
}

TEST(ParamSmoother, ZeroTimeJumpsToTheTarget)
{
    ParamSmoother s;
    s.setTime(0.0, 48000.0);
    EXPECT_EQ(s.coefficient, 0.0f);
    s.setCurrent(3.0f);
    EXPECT_EQ(s.next(-2.0f), -2.0f);
}

} // namespace
} // namespace kvm
