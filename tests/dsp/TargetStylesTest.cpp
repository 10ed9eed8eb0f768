#include "analysis/TargetStyles.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace kvm
{
namespace
{

float midMean(const TonalCurve& c)
{
    float sum = 0.0f;
    for (int k = 2; k <= 7; ++k)
        sum += c[static_cast<size_t>(k)];
    return sum / 6.0f;
}

TEST(TargetStyles, EveryBuiltInCurveAveragesZeroOverTheMidBandsAndKeepsItsShape)
{
    for (int style = 0; style < kNumBuiltInCurves; ++style)
    {
        SCOPED_TRACE(styleName(style));
        const TonalCurve c = builtInCurve(style);
        EXPECT_NEAR(midMean(c), 0.0f, 1.0e-6f);
        // Normalising only shifts: steps between neighbouring bands are as designed
        // (Balanced, Lo-Fi and Orchestral checked against their table rows).
        if (style == balanced)
            EXPECT_NEAR(c[1] - c[0], 1.0f, 1.0e-6f);
        if (style == loFi)
            EXPECT_NEAR(c[9] - c[8], -7.0f, 1.0e-6f);
        if (style == orchestral)
            EXPECT_NEAR(c[0] - c[2], -3.5f, 1.0e-6f);
    }

    // Balanced: the mid sum is -3.5, so everything moves up by 3.5 / 6.
    const TonalCurve balancedCurve = builtInCurve(balanced);
    const float expected[10] = { 4.0f, 5.0f, 4.0f, 2.0f, 0.0f, -1.0f, -3.0f, -5.5f, -8.0f, -12.0f };
    for (int k = 0; k < 10; ++k)
        EXPECT_NEAR(balancedCurve[static_cast<size_t>(k)], expected[k] + 3.5f / 6.0f, 1.0e-6f) << "band " << k;
    EXPECT_NEAR(balancedCurve[0], 4.5833f, 1.0e-4f);
    EXPECT_NEAR(balancedCurve[9], -11.4167f, 1.0e-4f);
}

TEST(TargetStyles, NamesAndOutOfRangeStyles)
{
    const char* names[9] = { "Balanced", "Pop", "EDM", "Hip-Hop", "Rock", "Acoustic", "Orchestral", "Lo-Fi", "Reference" };
    for (int i = 0; i < 9; ++i)
        EXPECT_EQ(std::string(styleName(i)), names[i]);
    for (int i : { -1, 9, 100, -100000 })
        EXPECT_EQ(std::string(styleName(i)), "") << i;

    // Reference and anything else outside the table fall back to Balanced.
    const TonalCurve balancedCurve = builtInCurve(balanced);
    for (int i : { static_cast<int>(reference), 9, 1000, -1 })
        EXPECT_EQ(builtInCurve(i), balancedCurve) << i;
    EXPECT_NE(builtInCurve(hipHop), balancedCurve);
}

TEST(TargetStyles, ParameterValuesReadAsTheNearestStyle)
{
    EXPECT_EQ(nearestStyle(0.0f), 0);
    EXPECT_EQ(nearestStyle(2.49f), 2);
    EXPECT_EQ(nearestStyle(2.5f), 3);
    EXPECT_EQ(nearestStyle(7.6f), 8);
    EXPECT_EQ(nearestStyle(std::nanf("")), 0);
    EXPECT_EQ(std::string(styleName(nearestStyle(1.0e30f))), "");
}

TEST(TargetStyles, NormaliseCurveSubtractsTheMidMean)
{
    TonalCurve c { 10.0f, 10.0f, 1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f, -30.0f, -40.0f };
    normaliseCurve(c);
    EXPECT_FLOAT_EQ(c[0], 6.5f);
    EXPECT_FLOAT_EQ(c[2], -2.5f);
    EXPECT_FLOAT_EQ(c[7], 2.5f);
    EXPECT_FLOAT_EQ(c[9], -43.5f);
}

} // namespace
} // namespace kvm
