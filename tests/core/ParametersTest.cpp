/*
 * Checks that the parameter layout, the id and choice tables, the display texts and the settings
 * fill agree with one another. A table of 120 expected rows is the reference: a row's position is
 * its parameter index, and both the id list and the live parameters are compared with it in that
 * order. Tests that need live parameters use a small host processor, whose raw value pointers go
 * into fillSettings. The record that comes out is flattened into a map keyed by parameter id, so
 * fields and rows can be matched by name. The remaining tests call the text functions or the fill
 * directly with chosen numbers.
 */
#include "core/EngineSettings.h"
#include "core/ParameterIds.h"
#include "core/Parameters.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace
{

using namespace kvm;

//==============================================================================
// A processor that does nothing but own a parameter tree built from the layout.
class ParameterHost final : public juce::AudioProcessor
{
public:
    // The AudioProcessor base is already built when state is initialised, so the tree can register
    // the layout's groups and parameters with *this. The null argument means there is no undo
    // manager.
    ParameterHost() : state(*this, nullptr, "PARAMETERS", createParameterLayout()) {}

    using juce::AudioProcessor::processBlock;

    const juce::String getName() const override { return "ParameterHost"; }
    void prepareToPlay(double, int) override {}
    void releaseResources() override {}
    // Overriding the float version would hide the base class's double version, which the using
    // declaration above keeps visible.
    void processBlock(juce::AudioBuffer<float>&, juce::MidiBuffer&) override {}
    double getTailLengthSeconds() const override { return 0.0; }
    bool acceptsMidi() const override { return false; }
    bool producesMidi() const override { return false; }
    juce::AudioProcessorEditor* createEditor() override { return nullptr; }
    bool hasEditor() const override { return false; }
    int getNumPrograms() override { return 1; }
    int getCurrentProgram() override { return 0; }
    void setCurrentProgram(int) override {}
    const juce::String getProgramName(int) override { return {}; }
    void changeProgramName(int, const juce::String&) override {}
    void getStateInformation(juce::MemoryBlock&) override {}
    void setStateInformation(const void*, int) override {}

    // The id must exist in the layout: getParameter returns null for an unknown id, and the result
    // is dereferenced here.
    juce::RangedAudioParameter& param(const char* id) { return *state.getParameter(id); }

    // Sets a parameter from a real-unit value, as presets and the editor do.
    void set(const char* id, float value)
    {
        // setValueNotifyingHost takes a value from 0 to 1, so the real value first goes through
        // the parameter's range: for balance, -100 becomes 0 and 100 becomes 1. The tree's raw
        // value is updated during the call, so a fill made right afterwards sees the change.
        auto& p = param(id);
        p.setValueNotifyingHost(p.convertTo0to1(value));
    }

    RawParameterTable rawTable()
    {
        // Slot i receives the pointer for kParamIds[i], which gives the table the same order as
        // the parameter indices. The pointers refer to atomics owned by state, so they follow
        // later changes and are valid only while this host lives.
        RawParameterTable raw {};
        for (int i = 0; i < kNumParams; ++i)
            raw[static_cast<std::size_t>(i)] = state.getRawParameterValue(kParamIds[static_cast<std::size_t>(i)]);
        return raw;
    }

    juce::AudioProcessorValueTreeState state;
};

// Fixture for the tests that need live parameters. GoogleTest builds a new one for each test, so a
// value set in one test does not reach another and each test starts from the defaults.
class ParametersTest : public ::testing::Test
{
protected:
    // Must stay above host. Members are built in declaration order and destroyed in reverse, so
    // JUCE is initialised before the parameter tree, which uses a timer, and shut down after it.
    juce::ScopedJuceInitialiser_GUI juceInit;
    ParameterHost host;
};

//==============================================================================
// The expected parameter set, row by row.

enum class Kind { Float, Bool, Choice };
using Strings = std::vector<std::string>;
using TextFn = juce::String (*)(float);

// These lists are written out again instead of being taken from the tables under test, so a
// changed word or order there shows as a mismatch. Order matters because the value of a choice
// parameter is a position in its list.
const Strings kStyles { "Balanced", "Pop", "EDM", "Hip-Hop", "Rock", "Acoustic", "Orchestral", "Lo-Fi", "Reference" };
const Strings kMonitor { "Stereo", "Mono", "Side", "Left", "Right" };
const Strings kChannel { "Stereo", "Mid", "Side" };
const Strings kRatios { "1.5:1", "2:1", "4:1", "10:1" };
const Strings kAttacks { "0.1 ms", "0.3 ms", "1 ms", "3 ms", "10 ms", "30 ms" };
const Strings kReleases { "0.1 s", "0.3 s", "0.6 s", "1.2 s", "Auto" };
const Strings kExcModes { "Tape", "Tube", "Warm", "Triode", "Retro" };
const Strings kMaxModes { "Transparent", "Balanced", "Loud", "Clip" };
const Strings kDither { "Off", "24-bit", "16-bit", "16-bit Shaped" };

// The Row and TextCase tables hold functions of one float, so the limit is bound in a wrapper. The
// limit lies between the lowest value and the next step: with a range starting at 10 and a step of
// 1, 10 reads "Off" and 11 reads "11 Hz".
juce::String offBelow10(float x) { return cutOffBelowText(x, 10.5f); }
juce::String offBelow20(float x) { return cutOffBelowText(x, 20.5f); }

// One expected parameter. Which fields count depends on kind: Float rows use the range, label and
// text function, Bool rows only the default, and Choice rows the default and the list.
struct Row
{
    const char* id;
    const char* name;
    Kind kind;
    // Zero in Choice rows, where the checks do not read them because the list itself gives the
    // bounds.
    float start, end, step;
    float centre; // 0 for a linear range
    float def;    // real units, choice index, or 0/1
    const char* label = "";
    // Needed in each Float row, because the text format test calls it without a null check. Bool
    // and Choice rows leave it null.
    TextFn text = nullptr;
    // Needed in each Choice row, where it is dereferenced without a null check.
    const Strings* choices = nullptr;
};

// Row i describes the parameter with index i, so order is part of the check. A new parameter needs
// a row at its own index, and the numbers that depend on position must move with it: the enum spot
// checks, the first and last index of the groups, and the count of automatable parameters.
const std::vector<Row> kRows {
    { "inGain", "Input Gain", Kind::Float, -24, 24, 0.1, 0, 0, "dB", gainText },
    { "balance", "Balance", Kind::Float, -100, 100, 1, 0, 0, "%", balanceText },
    { "subsonic", "Subsonic Filter", Kind::Float, 10, 60, 1, 25, 10, "Hz", offBelow10 },
    { "targetStyle", "Target Style", Kind::Choice, 0, 0, 0, 0, 0, "", nullptr, &kStyles },
    { "targetLufs", "Target Loudness", Kind::Float, -24, -5, 0.5, 0, -14, "LUFS", loudnessText },
    { "bypass", "Bypass (Compare)", Kind::Bool, 0, 1, 1, 0, 0 },
    { "gainMatch", "Gain Match", Kind::Bool, 0, 1, 1, 0, 1 },
    { "delta", "Delta", Kind::Bool, 0, 1, 1, 0, 0 },
    { "monitor", "Monitor", Kind::Choice, 0, 0, 0, 0, 0, "", nullptr, &kMonitor },
    { "eqOn", "EQ", Kind::Bool, 0, 1, 1, 0, 1 },
    { "eqHpf", "EQ Low Cut", Kind::Float, 10, 300, 1, 40, 10, "Hz", offBelow10 },
    { "eqLpf", "EQ High Cut", Kind::Float, 2000, 22000, 10, 9000, 22000, "Hz", cutOffAboveText },
    { "eq1Freq", "EQ Low Shelf Freq", Kind::Float, 20, 20000, 1, 1000, 60, "Hz", frequencyText },
    { "eq1Gain", "EQ Low Shelf Gain", Kind::Float, -12, 12, 0.1, 0, 0, "dB", gainText },
    { "eq1Q", "EQ Low Shelf Slope", Kind::Float, 0.2, 6, 0.01, 1, 0.7, "", decimalText },
    { "eq1Mode", "EQ Low Shelf Channel", Kind::Choice, 0, 0, 0, 0, 0, "", nullptr, &kChannel },
    { "eq2Freq", "EQ Low Mid Freq", Kind::Float, 20, 20000, 1, 1000, 180, "Hz", frequencyText },
    { "eq2Gain", "EQ Low Mid Gain", Kind::Float, -12, 12, 0.1, 0, 0, "dB", gainText },
    { "eq2Q", "EQ Low Mid Q", Kind::Float, 0.2, 6, 0.01, 1, 0.8, "", decimalText },
    { "eq2Mode", "EQ Low Mid Channel", Kind::Choice, 0, 0, 0, 0, 0, "", nullptr, &kChannel },
    { "eq3Freq", "EQ Mid Freq", Kind::Float, 20, 20000, 1, 1000, 500, "Hz", frequencyText },
    { "eq3Gain", "EQ Mid Gain", Kind::Float, -12, 12, 0.1, 0, 0, "dB", gainText },
    { "eq3Q", "EQ Mid Q", Kind::Float, 0.2, 6, 0.01, 1, 0.8, "", decimalText },
    { "eq3Mode", "EQ Mid Channel", Kind::Choice, 0, 0, 0, 0, 0, "", nullptr, &kChannel },
    { "eq4Freq", "EQ Upper Mid Freq", Kind::Float, 20, 20000, 1, 1000, 1800, "Hz", frequencyText },
    { "eq4Gain", "EQ Upper Mid Gain", Kind::Float, -12, 12, 0.1, 0, 0, "dB", gainText },
    { "eq4Q", "EQ Upper Mid Q", Kind::Float, 0.2, 6, 0.01, 1, 0.8, "", decimalText },
    { "eq4Mode", "EQ Upper Mid Channel", Kind::Choice, 0, 0, 0, 0, 0, "", nullptr, &kChannel },
    { "eq5Freq", "EQ Presence Freq", Kind::Float, 20, 20000, 1, 1000, 5000, "Hz", frequencyText },
    { "eq5Gain", "EQ Presence Gain", Kind::Float, -12, 12, 0.1, 0, 0, "dB", gainText },
    { "eq5Q", "EQ Presence Q", Kind::Float, 0.2, 6, 0.01, 1, 0.8, "", decimalText },
    { "eq5Mode", "EQ Presence Channel", Kind::Choice, 0, 0, 0, 0, 0, "", nullptr, &kChannel },
    { "eq6Freq", "EQ High Shelf Freq", Kind::Float, 20, 20000, 1, 1000, 12000, "Hz", frequencyText },
    { "eq6Gain", "EQ High Shelf Gain", Kind::Float, -12, 12, 0.1, 0, 0, "dB", gainText },
    { "eq6Q", "EQ High Shelf Slope", Kind::Float, 0.2, 6, 0.01, 1, 0.7, "", decimalText },
    { "eq6Mode", "EQ High Shelf Channel", Kind::Choice, 0, 0, 0, 0, 0, "", nullptr, &kChannel },
    { "deqOn", "Dynamic EQ", Kind::Bool, 0, 1, 1, 0, 0 },
    { "deqAttack", "Dynamic EQ Attack", Kind::Float, 0.5, 50, 0.1, 6, 5, "ms", timeText },
    { "deqRelease", "Dynamic EQ Release", Kind::Float, 20, 1000, 1, 150, 120, "ms", timeText },
    { "deq1Freq", "Dynamic EQ 1 Freq", Kind::Float, 20, 20000, 1, 1000, 120, "Hz", frequencyText },
    { "deq1Q", "Dynamic EQ 1 Q", Kind::Float, 0.3, 8, 0.01, 1.5, 1.2, "", decimalText },
    { "deq1Thr", "Dynamic EQ 1 Threshold", Kind::Float, -60, 0, 0.1, 0, -30, "dB", gainText },
    { "deq1Range", "Dynamic EQ 1 Range", Kind::Float, -12, 12, 0.1, 0, 0, "dB", rangeText },
    { "deq1Mode", "Dynamic EQ 1 Channel", Kind::Choice, 0, 0, 0, 0, 0, "", nullptr, &kChannel },
    { "deq2Freq", "Dynamic EQ 2 Freq", Kind::Float, 20, 20000, 1, 1000, 400, "Hz", frequencyText },
    { "deq2Q", "Dynamic EQ 2 Q", Kind::Float, 0.3, 8, 0.01, 1.5, 1.2, "", decimalText },
    { "deq2Thr", "Dynamic EQ 2 Threshold", Kind::Float, -60, 0, 0.1, 0, -30, "dB", gainText },
    { "deq2Range", "Dynamic EQ 2 Range", Kind::Float, -12, 12, 0.1, 0, 0, "dB", rangeText },
    { "deq2Mode", "Dynamic EQ 2 Channel", Kind::Choice, 0, 0, 0, 0, 0, "", nullptr, &kChannel },
    { "deq3Freq", "Dynamic EQ 3 Freq", Kind::Float, 20, 20000, 1, 1000, 3000, "Hz", frequencyText },
    { "deq3Q", "Dynamic EQ 3 Q", Kind::Float, 0.3, 8, 0.01, 1.5, 1.5, "", decimalText },
    { "deq3Thr", "Dynamic EQ 3 Threshold", Kind::Float, -60, 0, 0.1, 0, -30, "dB", gainText },
    { "deq3Range", "Dynamic EQ 3 Range", Kind::Float, -12, 12, 0.1, 0, 0, "dB", rangeText },
    { "deq3Mode", "Dynamic EQ 3 Channel", Kind::Choice, 0, 0, 0, 0, 0, "", nullptr, &kChannel },
    { "deq4Freq", "Dynamic EQ 4 Freq", Kind::Float, 20, 20000, 1, 1000, 7500, "Hz", frequencyText },
    { "deq4Q", "Dynamic EQ 4 Q", Kind::Float, 0.3, 8, 0.01, 1.5, 2, "", decimalText },
    { "deq4Thr", "Dynamic EQ 4 Threshold", Kind::Float, -60, 0, 0.1, 0, -36, "dB", gainText },
    { "deq4Range", "Dynamic EQ 4 Range", Kind::Float, -12, 12, 0.1, 0, 0, "dB", rangeText },
    { "deq4Mode", "Dynamic EQ 4 Channel", Kind::Choice, 0, 0, 0, 0, 0, "", nullptr, &kChannel },
    { "stabOn", "Stabilizer", Kind::Bool, 0, 1, 1, 0, 0 },
    { "stabAmount", "Stabilizer Amount", Kind::Float, 0, 100, 1, 0, 50, "%", percentText },
    { "stabSpeed", "Stabilizer Speed", Kind::Float, 200, 5000, 1, 1200, 1500, "ms", timeText },
    { "stabTilt", "Stabilizer Tilt", Kind::Float, -1.5, 1.5, 0.05, 0, 0, "dB/oct", slopeText },
    { "glueOn", "Glue", Kind::Bool, 0, 1, 1, 0, 0 },
    { "glueThreshold", "Glue Threshold", Kind::Float, -40, 0, 0.1, 0, -18, "dB", gainText },
    { "glueRatio", "Glue Ratio", Kind::Choice, 0, 0, 0, 0, 1, "", nullptr, &kRatios },
    { "glueAttack", "Glue Attack", Kind::Choice, 0, 0, 0, 0, 4, "", nullptr, &kAttacks },
    { "glueRelease", "Glue Release", Kind::Choice, 0, 0, 0, 0, 4, "", nullptr, &kReleases },
    { "glueMakeup", "Glue Makeup", Kind::Float, 0, 12, 0.1, 0, 0, "dB", gainText },
    { "glueScHpf", "Glue Side-Chain HPF", Kind::Float, 20, 250, 1, 80, 60, "Hz", offBelow20 },
    { "glueMix", "Glue Mix", Kind::Float, 0, 100, 1, 0, 100, "%", percentText },
    { "mbOn", "Dynamics", Kind::Bool, 0, 1, 1, 0, 0 },
    { "mbLowMid", "Dynamics Low/Mid Crossover", Kind::Float, 40, 1000, 1, 200, 150, "Hz", frequencyText },
    { "mbMidHigh", "Dynamics Mid/High Crossover", Kind::Float, 1000, 12000, 1, 3500, 3000, "Hz", frequencyText },
    { "mbMix", "Dynamics Mix", Kind::Float, 0, 100, 1, 0, 100, "%", percentText },
    { "mb1Thr", "Dynamics Low Threshold", Kind::Float, -50, 0, 0.1, 0, -20, "dB", gainText },
    { "mb1Ratio", "Dynamics Low Ratio", Kind::Float, 1, 10, 0.01, 2.5, 2, "", ratioText },
    { "mb1Attack", "Dynamics Low Attack", Kind::Float, 0.5, 100, 0.1, 12, 30, "ms", timeText },
    { "mb1Release", "Dynamics Low Release", Kind::Float, 20, 1000, 1, 160, 200, "ms", timeText },
    { "mb1Gain", "Dynamics Low Gain", Kind::Float, -12, 12, 0.1, 0, 0, "dB", gainText },
    { "mb1Solo", "Dynamics Low Solo", Kind::Bool, 0, 1, 1, 0, 0 },
    { "mb2Thr", "Dynamics Mid Threshold", Kind::Float, -50, 0, 0.1, 0, -20, "dB", gainText },
    { "mb2Ratio", "Dynamics Mid Ratio", Kind::Float, 1, 10, 0.01, 2.5, 2, "", ratioText },
    { "mb2Attack", "Dynamics Mid Attack", Kind::Float, 0.5, 100, 0.1, 12, 15, "ms", timeText },
    { "mb2Release", "Dynamics Mid Release", Kind::Float, 20, 1000, 1, 160, 140, "ms", timeText },
    { "mb2Gain", "Dynamics Mid Gain", Kind::Float, -12, 12, 0.1, 0, 0, "dB", gainText },
    { "mb2Solo", "Dynamics Mid Solo", Kind::Bool, 0, 1, 1, 0, 0 },
    { "mb3Thr", "Dynamics High Threshold", Kind::Float, -50, 0, 0.1, 0, -20, "dB", gainText },
    { "mb3Ratio", "Dynamics High Ratio", Kind::Float, 1, 10, 0.01, 2.5, 2, "", ratioText },
    { "mb3Attack", "Dynamics High Attack", Kind::Float, 0.5, 100, 0.1, 12, 5, "ms", timeText },
    { "mb3Release", "Dynamics High Release", Kind::Float, 20, 1000, 1, 160, 90, "ms", timeText },
    { "mb3Gain", "Dynamics High Gain", Kind::Float, -12, 12, 0.1, 0, 0, "dB", gainText },
    { "mb3Solo", "Dynamics High Solo", Kind::Bool, 0, 1, 1, 0, 0 },
    { "excOn", "Exciter", Kind::Bool, 0, 1, 1, 0, 0 },
    { "excMode", "Exciter Mode", Kind::Choice, 0, 0, 0, 0, 0, "", nullptr, &kExcModes },
    { "excLowMid", "Exciter Low/Mid Crossover", Kind::Float, 50, 1000, 1, 250, 200, "Hz", frequencyText },
    { "excMidHigh", "Exciter Mid/High Crossover", Kind::Float, 1000, 12000, 1, 4000, 4000, "Hz", frequencyText },
    { "exc1Drive", "Exciter Low Drive", Kind::Float, 0, 24, 0.1, 0, 0, "dB", gainText },
    { "exc1Mix", "Exciter Low Mix", Kind::Float, 0, 100, 1, 0, 50, "%", percentText },
    { "exc2Drive", "Exciter Mid Drive", Kind::Float, 0, 24, 0.1, 0, 3, "dB", gainText },
    { "exc2Mix", "Exciter Mid Mix", Kind::Float, 0, 100, 1, 0, 50, "%", percentText },
    { "exc3Drive", "Exciter High Drive", Kind::Float, 0, 24, 0.1, 0, 6, "dB", gainText },
    { "exc3Mix", "Exciter High Mix", Kind::Float, 0, 100, 1, 0, 50, "%", percentText },
    { "imgOn", "Imager", Kind::Bool, 0, 1, 1, 0, 0 },
    { "imgLowMid", "Imager Low/Mid Crossover", Kind::Float, 40, 1000, 1, 250, 250, "Hz", frequencyText },
    { "imgMidHigh", "Imager Mid/High Crossover", Kind::Float, 1000, 12000, 1, 4000, 4000, "Hz", frequencyText },
    { "img1Width", "Imager Low Width", Kind::Float, 0, 200, 1, 0, 100, "%", percentText },
    { "img2Width", "Imager Mid Width", Kind::Float, 0, 200, 1, 0, 100, "%", percentText },
    { "img3Width", "Imager High Width", Kind::Float, 0, 200, 1, 0, 100, "%", percentText },
    { "imgStereoize", "Stereoize", Kind::Float, 0, 100, 1, 0, 0, "%", percentText },
    { "imgMonoBass", "Mono Bass", Kind::Float, 20, 300, 1, 100, 20, "Hz", offBelow20 },
    { "maxOn", "Maximizer", Kind::Bool, 0, 1, 1, 0, 1 },
    { "maxGain", "Maximizer Gain", Kind::Float, 0, 24, 0.1, 0, 0, "dB", gainText },
    { "maxCeiling", "Ceiling", Kind::Float, -3, 0, 0.1, 0, -1, "dB", gainText },
    { "maxRelease", "Maximizer Release", Kind::Float, 1, 1000, 0.1, 100, 120, "ms", timeText },
    { "maxMode", "Maximizer Character", Kind::Choice, 0, 0, 0, 0, 1, "", nullptr, &kMaxModes },
    { "maxTruePeak", "True Peak", Kind::Bool, 0, 1, 1, 0, 1 },
    { "maxLink", "Stereo Link", Kind::Float, 0, 100, 1, 0, 100, "%", percentText },
    { "outGain", "Output Gain", Kind::Float, -24, 6, 0.1, 0, 0, "dB", gainText },
    { "dither", "Dither", Kind::Choice, 0, 0, 0, 0, 0, "", nullptr, &kDither },
};

// Ids whose parameters must report that they cannot be automated; the others must report that they
// can. The six entries here leave 120 - 6 = 114, the total checked at the end of the row test.
const std::set<std::string> kNotAutomatable { "gainMatch", "delta", "monitor", "mb1Solo", "mb2Solo", "mb3Solo" };

TEST(ParameterIds, FollowTheTableOrder)
{
    // Ends the test on a size mismatch, because the loop below uses the row number to index
    // kParamIds.
    ASSERT_EQ(kRows.size(), static_cast<std::size_t>(kNumParams));
    for (std::size_t i = 0; i < kRows.size(); ++i)
        EXPECT_STREQ(kParamIds[i], kRows[i].id) << "index " << i;

    // The loop compares id strings only, so these lines tie the enum to the same order at points
    // spread from first to last. For example, eq3Freq is 20 because 12 parameters come before the
    // first EQ band and two bands of four follow: 12 + 8 = 20.
    EXPECT_EQ(index(ParamIndex::inGain), 0);
    EXPECT_EQ(index(ParamIndex::targetStyle), 3);
    EXPECT_EQ(index(ParamIndex::eq3Freq), 20);
    EXPECT_EQ(index(ParamIndex::glueRelease), 67);
    EXPECT_EQ(index(ParamIndex::imgMonoBass), 110);
    EXPECT_EQ(index(ParamIndex::dither), 119);
    EXPECT_STREQ(paramId(ParamIndex::mb2Solo), "mb2Solo");
}

TEST(ParameterIds, ChoiceListsHoldTheExactStrings)
{
    // Takes the actual list as auto because the lists differ in length and need not share a type
    // with Strings. A failed size check returns from the lambda only, so no element is read past
    // the end and the remaining lists are still compared.
    auto expectList = [](const auto& actual, const Strings& expected) {
        ASSERT_EQ(actual.size(), expected.size());
        for (std::size_t i = 0; i < expected.size(); ++i)
            EXPECT_EQ(std::string(actual[i]), expected[i]);
    };
    expectList(kTargetStyleNames, kStyles);
    expectList(kMonitorModes, kMonitor);
    expectList(kChannelModes, kChannel);
    expectList(kGlueRatioNames, kRatios);
    expectList(kGlueAttackNames, kAttacks);
    expectList(kGlueReleaseNames, kReleases);
    expectList(kExciterModes, kExcModes);
    expectList(kMaximizerCharacters, kMaxModes);
    expectList(kDitherModes, kDither);
}

// Walks the processor's flat parameter list, which follows the order in which the layout added its
// groups, and compares entry i with row i. The common properties come first, then a switch on the
// row's kind checks the concrete parameter class and its own data.
TEST_F(ParametersTest, EveryParameterMatchesItsRow)
{
    const auto& params = host.getParameters();
    // The loop indexes both lists up to kNumParams, so a wrong count has to end the test here.
    ASSERT_EQ(params.size(), kNumParams);

    int automatable = 0;
    for (int i = 0; i < kNumParams; ++i)
    {
        const Row& row = kRows[static_cast<std::size_t>(i)];
        SCOPED_TRACE(row.id);
        // The id is a member of this subclass, so the plain parameter pointer has to be cast
        // first. The null check asserts rather than expects because the pointer is used right
        // after it.
        auto* withId = dynamic_cast<juce::AudioProcessorParameterWithID*>(params[i]);
        ASSERT_NE(withId, nullptr);
        EXPECT_EQ(withId->paramID, row.id);
        EXPECT_EQ(withId->getVersionHint(), 1);
        // The argument is a maximum length. The names in the table are well below 100 characters,
        // so none is cut.
        EXPECT_EQ(withId->getName(100), row.name);
        EXPECT_EQ(withId->isAutomatable(), kNotAutomatable.count(row.id) == 0);
        EXPECT_FALSE(withId->isMetaParameter());
        EXPECT_FALSE(withId->isOrientationInverted());
        automatable += withId->isAutomatable() ? 1 : 0;

        switch (row.kind)
        {
            case Kind::Float:
            {
                auto* p = dynamic_cast<juce::AudioParameterFloat*>(withId);
                ASSERT_NE(p, nullptr);
                // Range values are compared exactly, so the layout must use the same float
                // constants as the row, including steps such as 0.1 that have no exact binary
                // form.
                EXPECT_EQ(p->range.start, row.start);
                EXPECT_EQ(p->range.end, row.end);
                EXPECT_EQ(p->range.interval, row.step);
                EXPECT_FALSE(p->range.symmetricSkew);
                // Zero can stand for "linear" because no skewed row has its centre at 0. Ranges
                // that are symmetric about 0, such as stabTilt from -1.5 to 1.5, are linear and
                // have 0 in the middle anyway.
                if (row.centre == 0.0f)
                {
                    EXPECT_EQ(p->range.skew, 1.0f);
                }
                else
                {
                    // A skewed range maps a value to ((value - start) / (end - start)) raised to
                    // the skew. Setting that to 0.5 at the centre gives skew = log(0.5) /
                    // log(proportion). For subsonic the proportion is (25 - 10) / (60 - 10) = 0.3,
                    // so the skew is about 0.576.
                    const double expectedSkew = std::log(0.5) / std::log((row.centre - row.start) / (row.end - row.start));
                    EXPECT_NEAR(p->range.skew, expectedSkew, 1.0e-5 * expectedSkew);
                    // Tests the same rule by its effect: the centre value must sit at the middle
                    // of the control.
                    EXPECT_NEAR(p->range.convertTo0to1(row.centre), 0.5f, 1.0e-5f);
                }
                // The tree starts from the normalised default, so the value is a round trip.
                EXPECT_EQ(withId->getDefaultValue(), p->range.convertTo0to1(row.def));
                // The tolerance grows with the default so that float rounding fits at both ends of
                // the scale: it is 0.00001 for a default of 0 and 0.22 for the 22000 of eqLpf.
                EXPECT_NEAR(p->get(), row.def, 1.0e-5f * std::max(1.0f, std::abs(row.def)));
                EXPECT_EQ(p->getLabel(), row.label);
                break;
            }
            case Kind::Bool:
            {
                auto* p = dynamic_cast<juce::AudioParameterBool*>(withId);
                ASSERT_NE(p, nullptr);
                // The row stores the switch as 0 or 1 in a float, so it is turned into a bool by
                // the same "above one half" rule that the fill applies.
                EXPECT_EQ(p->get(), row.def > 0.5f);
                EXPECT_EQ(p->getLabel(), "");
                break;
            }
            case Kind::Choice:
            {
                auto* p = dynamic_cast<juce::AudioParameterChoice*>(withId);
                ASSERT_NE(p, nullptr);
                // Sizes must agree before the loop, which reads both lists with one index.
                ASSERT_EQ(p->choices.size(), static_cast<int>(row.choices->size()));
                for (int c = 0; c < p->choices.size(); ++c)
                    EXPECT_EQ(p->choices[c].toStdString(), (*row.choices)[static_cast<std::size_t>(c)]);
                // For a choice the default is a position, not a value: glueAttack has 4, which
                // selects "10 ms" in its list.
                EXPECT_EQ(p->getIndex(), static_cast<int>(row.def));
                EXPECT_EQ(p->getLabel(), "");
                break;
            }
        }
    }
    // Together with the check on each id, this total keeps kNotAutomatable and the table in step:
    // adding a parameter or changing its automation flag means changing this number as well.
    EXPECT_EQ(automatable, 114);
}

// Checks that each float parameter was given the text function named in its row, by comparing the
// text the parameter returns with a direct call of that function.
TEST_F(ParametersTest, FloatParametersUseTheirTextFormat)
{
    for (const Row& row : kRows)
    {
        if (row.kind != Kind::Float)
            continue;
        SCOPED_TRACE(row.id);
        auto& p = host.param(row.id);
        // Linear rows hold 0 as their centre, which may lie outside or at the edge of the range,
        // so the midpoint is used instead. For targetLufs that is 0.5 * (-24 - 5) = -14.5.
        const float centre = row.centre != 0.0f ? row.centre : 0.5f * (row.start + row.end);
        // Samples both ends, one step inside each end, the centre and the default. The values next
        // to the ends show whether a special text such as "Off" stops where it should.
        for (float v : { row.start, row.start + row.step, centre, row.def, row.end - row.step, row.end })
        {
            // Converting to 0..1 and back rounds the value and snaps it to the step. The text
            // function must get this result rather than v, since the parameter formats the
            // converted value and a small difference could change the last digit.
            const float snapped = p.convertFrom0to1(p.convertTo0to1(v));
            EXPECT_EQ(p.getText(p.convertTo0to1(v), 0), row.text(snapped)) << "value " << v;
        }
    }
}

// The expected groups cover the indices 0 to 119 without gaps or overlaps, so this also shows that
// each parameter belongs to exactly one group.
TEST_F(ParametersTest, GroupsComeInOrderWithTheirParameters)
{
    struct Group
    {
        const char* id;
        const char* name;
        // Both bounds are inclusive parameter indices, so eq with 9 to 35 holds 27 parameters:
        // three general ones and six bands of four.
        int first, last;
    };
    const Group expected[] {
        { "input", "Input", 0, 2 },           { "target", "Target", 3, 4 },
        { "monitor", "Monitoring", 5, 8 },    { "eq", "EQ", 9, 35 },
        { "dyneq", "Dynamic EQ", 36, 58 },    { "stab", "Stabilizer", 59, 62 },
        { "glue", "Glue", 63, 70 },           { "dynamics", "Dynamics", 71, 92 },
        { "exciter", "Exciter", 93, 102 },    { "imager", "Imager", 103, 110 },
        { "maximizer", "Maximizer", 111, 117 }, { "output", "Output", 118, 119 },
    };

    const auto groups = host.getParameterTree().getSubgroups(false);
    // Guards the read of expected[g] below, since the array has 12 entries.
    ASSERT_EQ(groups.size(), 12);
    // No parameter may sit directly at the root; false asks for the direct members only, not those
    // inside the groups.
    EXPECT_TRUE(host.getParameterTree().getParameters(false).isEmpty());
    for (int g = 0; g < groups.size(); ++g)
    {
        const Group& e = expected[g];
        SCOPED_TRACE(e.id);
        EXPECT_EQ(groups[g]->getID(), e.id);
        EXPECT_EQ(groups[g]->getName(), e.name);
        EXPECT_EQ(groups[g]->getSeparator(), "|");
        EXPECT_TRUE(groups[g]->getSubgroups(false).isEmpty());
        const auto members = groups[g]->getParameters(false);
        // The size has to match first, because member i is compared with the id at index first +
        // i.
        ASSERT_EQ(members.size(), e.last - e.first + 1);
        for (int i = 0; i < members.size(); ++i)
            EXPECT_EQ(dynamic_cast<juce::AudioProcessorParameterWithID*>(members[i])->paramID, kParamIds[static_cast<std::size_t>(e.first + i)]);
    }
}

//==============================================================================
// Text formats.

struct TextCase
{
    // A plain function pointer, so a format that takes a limit needs one of the wrappers or a
    // function with the limit built in.
    TextFn format;
    float value;
    const char* text;
};

// Calls the formats directly, so values between the steps of a parameter can be tried too. Whole
// numbers round halves to even: 2.5 % reads "2 %" and 3.5 % reads "4 %". The form is chosen from
// the value before rounding: 9.99 gives "10.0:1" but 10 gives "10:1", and a gain of 0.05 prints as
// 0.1 without the plus sign that 0.1 itself gets.
TEST(ParameterText, FormatsAndTheirEdges)
{
    const TextCase cases[] {
        { gainText, 0.0f, "0.0 dB" },          { gainText, 0.1f, "+0.1 dB" },
        { gainText, 0.05f, "0.1 dB" },         { gainText, -3.0f, "-3.0 dB" },
        { gainText, 24.0f, "+24.0 dB" },
        { frequencyText, 500.0f, "500 Hz" },   { frequencyText, 1800.0f, "1.80 kHz" },
        { frequencyText, 12000.0f, "12.0 kHz" }, { frequencyText, 999.0f, "999 Hz" },
        { frequencyText, 1000.0f, "1.00 kHz" }, { frequencyText, 9990.0f, "9.99 kHz" },
        { frequencyText, 10000.0f, "10.0 kHz" }, { frequencyText, 20.0f, "20 Hz" },
        { frequencyText, 998.5f, "998 Hz" },   { frequencyText, 997.5f, "998 Hz" }, // halves to even
        { timeText, 5.0f, "5.0 ms" },          { timeText, 9.9f, "9.9 ms" },
        { timeText, 10.0f, "10 ms" },          { timeText, 120.0f, "120 ms" },
        { timeText, 12.5f, "12 ms" },
        { percentText, 50.0f, "50 %" },        { percentText, 0.0f, "0 %" },
        { percentText, 200.0f, "200 %" },      { percentText, 2.5f, "2 %" },
        { percentText, 3.5f, "4 %" },
        { ratioText, 2.5f, "2.5:1" },          { ratioText, 1.0f, "1.0:1" },
        { ratioText, 9.99f, "10.0:1" },        { ratioText, 10.0f, "10:1" },
        { loudnessText, -14.0f, "-14.0 LUFS" }, { loudnessText, -5.0f, "-5.0 LUFS" },
        { balanceText, 0.0f, "C" },            { balanceText, -0.4f, "C" },
        { balanceText, -30.0f, "30 L" },       { balanceText, 12.0f, "12 R" },
        { balanceText, 100.0f, "100 R" },      { balanceText, -1.0f, "1 L" },
        { decimalText, 0.7f, "0.70" },         { decimalText, 6.0f, "6.00" },
        { decimalText, 1.25f, "1.25" },
        { slopeText, 0.5f, "+0.50 dB/oct" },   { slopeText, 0.0f, "0.00 dB/oct" },
        { slopeText, 0.02f, "0.02 dB/oct" },   { slopeText, 0.05f, "+0.05 dB/oct" },
        { slopeText, -1.5f, "-1.50 dB/oct" },
        { offBelow10, 10.0f, "Off" },          { offBelow10, 11.0f, "11 Hz" },
        { offBelow10, 10.5f, "Off" },          { offBelow10, 300.0f, "300 Hz" },
        { offBelow20, 20.0f, "Off" },          { offBelow20, 21.0f, "21 Hz" },
        { cutOffAboveText, 22000.0f, "Off" },  { cutOffAboveText, 21500.0f, "Off" },
        { cutOffAboveText, 21490.0f, "21.5 kHz" }, { cutOffAboveText, 2000.0f, "2.00 kHz" },
        { rangeText, 0.0f, "Off" },            { rangeText, 0.04f, "Off" },
        { rangeText, -0.1f, "-0.1 dB" },       { rangeText, 0.1f, "+0.1 dB" },
        { rangeText, -12.0f, "-12.0 dB" },
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.format(c.value), c.text) << "value " << c.value;
}

// Covers the path a host takes: the value goes through the parameter's range and step before it
// reaches the text function. This ties a format to an id, which the direct calls above cannot do.
TEST_F(ParametersTest, HostTextsAtTheDocumentedPoints)
{
    struct Case
    {
        const char* id;
        float value;
        const char* text;
    };
    const Case cases[] {
        { "eq4Freq", 1800.0f, "1.80 kHz" }, { "eq4Freq", 12000.0f, "12.0 kHz" }, { "eq4Freq", 500.0f, "500 Hz" },
        { "mb1Ratio", 2.5f, "2.5:1" },      { "mb1Ratio", 10.0f, "10:1" },        { "stabTilt", 0.5f, "+0.50 dB/oct" },
        { "balance", -30.0f, "30 L" },      { "subsonic", 10.0f, "Off" },         { "subsonic", 11.0f, "11 Hz" },
        { "eqHpf", 10.0f, "Off" },          { "eqHpf", 11.0f, "11 Hz" },          { "glueScHpf", 20.0f, "Off" },
        { "glueScHpf", 21.0f, "21 Hz" },    { "imgMonoBass", 20.0f, "Off" },      { "imgMonoBass", 21.0f, "21 Hz" },
        { "eqLpf", 22000.0f, "Off" },       { "eqLpf", 21500.0f, "Off" },         { "eqLpf", 21490.0f, "21.5 kHz" },
        { "deq1Range", 0.0f, "Off" },       { "deq1Range", -0.1f, "-0.1 dB" },    { "deq1Range", 0.1f, "+0.1 dB" },
        { "inGain", 0.0f, "0.0 dB" },       { "inGain", 0.1f, "+0.1 dB" },        { "maxCeiling", -1.0f, "-1.0 dB" },
    };
    for (const auto& c : cases)
    {
        // Only the conversion is used and the parameter itself is not set, so the cases do not
        // affect one another or the default texts checked after the loop.
        auto& p = host.param(c.id);
        EXPECT_EQ(p.getText(p.convertTo0to1(c.value), 0), c.text) << c.id << " at " << c.value;
    }
    // Nothing has been set in this test, so these are the texts of the defaults: position 4 in the
    // attack and release lists and position 1 in the ratio and character lists.
    EXPECT_EQ(host.param("glueAttack").getCurrentValueAsText(), "10 ms");
    EXPECT_EQ(host.param("glueRelease").getCurrentValueAsText(), "Auto");
    EXPECT_EQ(host.param("glueRatio").getCurrentValueAsText(), "2:1");
    EXPECT_EQ(host.param("maxMode").getCurrentValueAsText(), "Balanced");
}

//==============================================================================
// Settings fill.

// Every parameter-sourced field of a record, named by the parameter it carries.
std::map<std::string, double> fieldsOf(const EngineSettings& s)
{
    // A key written twice would leave the map one entry short, which the size check in
    // CoverEveryParameterButTheTargetPair reports. Switches and choice positions become plain
    // numbers, so one comparison works for each field type.
    std::map<std::string, double> f;
    // Arrays count bands from 0 but ids count from 1, so values[0] of eqFreq is stored under
    // "eq1Freq". The band count comes from the array's own size.
    auto band = [&f](const std::string& prefix, const std::string& suffix, const auto& values) {
        for (std::size_t b = 0; b < values.size(); ++b)
            f[prefix + std::to_string(b + 1) + suffix] = static_cast<double>(values[b]);
    };

    f["inGain"] = s.input.inGain;
    // The record holds percentages as fractions, so a full turn to the left is -1 here while the
    // parameter says -100.
    f["balance"] = s.input.balance;
    f["subsonic"] = s.input.subsonic;

    f["eqOn"] = s.eq.eqOn;
    f["eqHpf"] = s.eq.eqHpf;
    f["eqLpf"] = s.eq.eqLpf;
    band("eq", "Freq", s.eq.eqFreq);
    band("eq", "Gain", s.eq.eqGain);
    band("eq", "Q", s.eq.eqQ);
    band("eq", "Mode", s.eq.eqMode);

    f["stabOn"] = s.stab.stabOn;
    f["stabAmount"] = s.stab.stabAmount;
    f["stabSpeed"] = s.stab.stabSpeed;
    f["stabTilt"] = s.stab.stabTilt;

    f["deqOn"] = s.deq.deqOn;
    f["deqAttack"] = s.deq.deqAttack;
    f["deqRelease"] = s.deq.deqRelease;
    band("deq", "Freq", s.deq.deqFreq);
    band("deq", "Q", s.deq.deqQ);
    band("deq", "Thr", s.deq.deqThr);
    band("deq", "Range", s.deq.deqRange);
    band("deq", "Mode", s.deq.deqMode);

    f["glueOn"] = s.glue.glueOn;
    f["glueThreshold"] = s.glue.glueThreshold;
    // Ratio, attack and release hold converted numbers, not list positions: position 1 of the
    // ratio list is stored as 2.0.
    f["glueRatio"] = s.glue.glueRatio;
    f["glueAttack"] = s.glue.glueAttack;
    // In milliseconds, with -1 standing for the "Auto" entry.
    f["glueRelease"] = s.glue.glueRelease;
    f["glueMakeup"] = s.glue.glueMakeup;
    f["glueScHpf"] = s.glue.glueScHpf;
    f["glueMix"] = s.glue.glueMix;

    f["mbOn"] = s.mb.mbOn;
    f["mbLowMid"] = s.mb.mbLowMid;
    f["mbMidHigh"] = s.mb.mbMidHigh;
    band("mb", "Thr", s.mb.mbThr);
    band("mb", "Ratio", s.mb.mbRatio);
    band("mb", "Attack", s.mb.mbAttack);
    band("mb", "Release", s.mb.mbRelease);
    band("mb", "Gain", s.mb.mbGain);
    band("mb", "Solo", s.mb.mbSolo);
    f["mbMix"] = s.mb.mbMix;

    f["excOn"] = s.exc.excOn;
    f["excMode"] = s.exc.excMode;
    f["excLowMid"] = s.exc.excLowMid;
    f["excMidHigh"] = s.exc.excMidHigh;
    band("exc", "Drive", s.exc.excDrive);
    band("exc", "Mix", s.exc.excMix);

    f["imgOn"] = s.img.imgOn;
    f["imgLowMid"] = s.img.imgLowMid;
    f["imgMidHigh"] = s.img.imgMidHigh;
    band("img", "Width", s.img.imgWidth);
    f["imgStereoize"] = s.img.imgStereoize;
    f["imgMonoBass"] = s.img.imgMonoBass;

    f["maxOn"] = s.max.maxOn;
    f["maxGain"] = s.max.maxGain;
    f["maxCeiling"] = s.max.maxCeiling;
    f["maxRelease"] = s.max.maxRelease;
    f["maxMode"] = s.max.maxMode;
    f["maxTruePeak"] = s.max.maxTruePeak;
    f["maxLink"] = s.max.maxLink;

    f["outGain"] = s.out.outGain;
    f["dither"] = s.out.dither;
    f["monitor"] = s.out.monitor;
    f["bypass"] = s.out.bypass;
    f["gainMatch"] = s.out.gainMatch;
    f["delta"] = s.out.delta;
    return f;
}

// A record whose non-parameter fields hold values no fill would write.
EngineSettings recordWithMarkedExtras()
{
    EngineSettings s;
    // Gives 0.5, 1.5, 2.5 and so on, so each point differs from its neighbours and a cleared or
    // shifted curve is noticed.
    for (std::size_t i = 0; i < s.stab.targetCurve.size(); ++i)
        s.stab.targetCurve[i] = 0.5f + static_cast<float>(i);
    // The default order reversed, so a fill that reset the order would be caught.
    s.out.order = { 6, 5, 4, 3, 2, 1, 0 };
    return s;
}

// Builds the marked record again and compares it exactly with what is left after a fill. The
// caller must have started from recordWithMarkedExtras, otherwise the comparison has no meaning.
void expectExtrasUntouched(const EngineSettings& s)
{
    const EngineSettings marked = recordWithMarkedExtras();
    EXPECT_EQ(s.stab.targetCurve, marked.stab.targetCurve);
    EXPECT_EQ(s.out.order, marked.out.order);
}

// Guards the helper that the fill tests depend on. If fieldsOf missed a field or misspelled its
// key, those tests could skip a parameter without failing.
TEST(SettingsFields, CoverEveryParameterButTheTargetPair)
{
    // The values do not matter here, only the keys, so a default record is enough.
    const auto fields = fieldsOf(EngineSettings {});
    EXPECT_EQ(fields.size(), static_cast<std::size_t>(kNumParams - 2));
    // The lambda captures id through an initialiser because C++17 does not allow a structured
    // binding to be captured directly. The comparison is between a string and a character pointer,
    // so it goes by text.
    for (const auto& [id, value] : fields)
        EXPECT_NE(std::find_if(kParamIds.begin(), kParamIds.end(), [&id = id](const char* p) { return id == p; }),
                  kParamIds.end())
            << id;
    // With the right size and each key a known id, the absence of these two proves that the other
    // 118 parameters are all present.
    EXPECT_EQ(fields.count("targetStyle") + fields.count("targetLufs"), 0u);
}

// Ties two sets of defaults together: those in the parameter layout and those of a default-built
// EngineSettings. Changing one of them alone makes this test fail.
TEST_F(ParametersTest, FreshParametersFillTheDefaultRecord)
{
    EngineSettings filled = recordWithMarkedExtras();
    fillSettings(host.rawTable(), filled);

    const auto expected = fieldsOf(EngineSettings {});
    const auto actual = fieldsOf(filled);
    // at throws if a key is missing instead of adding a zero. The tolerance allows for the trip
    // through 0..1 and grows with the value, as in the row test.
    for (const auto& [id, value] : expected)
        EXPECT_NEAR(actual.at(id), value, 1.0e-5 * std::max(1.0, std::abs(value))) << id;
    expectExtrasUntouched(filled);
}

// Passes plain floats to the fill instead of live parameters. That avoids range limits and steps,
// so each value can be chosen to identify its source.
TEST(SettingsFill, ConvertsEachParameterIntoItsOwnField)
{
    // Ids whose value is multiplied by 0.01 on the way into the record. A new percentage parameter
    // has to be added here, or its raw value will be expected.
    const std::set<std::string> percentages { "balance", "stabAmount", "glueMix", "mbMix", "exc1Mix", "exc2Mix", "exc3Mix",
                                              "img1Width", "img2Width", "img3Width", "imgStereoize", "maxLink" };
    // The number expected for each list position, in the order of the choice texts: "0.3 s" at
    // position 1 of the release list becomes 300 ms, and "Auto" at the end becomes -1.
    const std::map<std::string, std::vector<double>> glueTables {
        { "glueRatio", { 1.5, 2.0, 4.0, 10.0 } },
        { "glueAttack", { 0.1, 0.3, 1.0, 3.0, 10.0, 30.0 } },
        { "glueRelease", { 100.0, 300.0, 600.0, 1200.0, -1.0 } },
    };

    // Distinct values per parameter, so a value landing in the wrong field shows.
    std::array<float, kNumParams> values {};
    // A float gets 1000 plus its index, so inGain is 1000 and outGain is 1118. These lie outside
    // many of the ranges, so the test also requires the fill to pass floats on without limiting
    // them. A choice gets its index modulo the list size, which keeps it valid: glueRelease gets
    // 67 % 5 = 2 and should give 600.
    for (std::size_t i = 0; i < values.size(); ++i)
    {
        const Row& row = kRows[i];
        if (row.kind == Kind::Float)
            values[i] = 1000.0f + static_cast<float>(i);
        else if (row.kind == Kind::Bool)
            values[i] = row.def > 0.5f ? 0.0f : 1.0f; // the opposite of the default
        else
            values[i] = static_cast<float>((i % row.choices->size()));
    }

    EngineSettings s = recordWithMarkedExtras();
    fillSettings(values, s);
    const auto fields = fieldsOf(s);

    for (std::size_t i = 0; i < values.size(); ++i)
    {
        const std::string id = kRows[i].id;
        // Skips the two target parameters, which have no field in the record. The coverage test
        // makes sure that no other id is skipped here.
        if (fields.count(id) == 0)
            continue;
        // Starts from the raw value, which is right for plain floats and for choices stored as
        // positions. The branches replace it for switches, table entries and percentages: balance
        // has index 1, so 1001 becomes 10.01.
        double expected = values[i];
        if (kRows[i].kind == Kind::Bool)
            expected = values[i] > 0.5f ? 1.0 : 0.0;
        else if (glueTables.count(id) != 0)
            expected = glueTables.at(id)[static_cast<std::size_t>(values[i])];
        else if (percentages.count(id) != 0)
            expected = static_cast<double>(values[i] * 0.01f);
        // Compares as floats with a tolerance of a few units in the last place, because 0.1 and
        // similar table entries are doubles that a float field cannot hold exactly.
        EXPECT_FLOAT_EQ(static_cast<float>(fields.at(id)), static_cast<float>(expected)) << id;
    }
    expectExtrasUntouched(s);
}

// Runs the whole path from a parameter change through the raw pointers to the record. The values
// are mostly range ends and list ends, where a wrong scale or an off-by-one position shows
// clearly.
TEST_F(ParametersTest, FillFollowsParameterChanges)
{
    struct Case
    {
        const char* id;
        float value;
        double field;
    };
    const Case cases[] {
        { "glueRelease", 4.0f, -1.0 }, { "glueRelease", 0.0f, 100.0 }, { "glueRatio", 3.0f, 10.0 },
        { "glueAttack", 0.0f, 0.1 },   { "balance", -100.0f, -1.0 },   { "balance", 100.0f, 1.0 },
        { "img2Width", 200.0f, 2.0 },  { "img2Width", 0.0f, 0.0 },     { "dither", 3.0f, 3.0 },
        { "monitor", 4.0f, 4.0 },      { "eq6Mode", 2.0f, 2.0 },       { "deq3Mode", 1.0f, 1.0 },
        { "mb2Solo", 1.0f, 1.0 },      { "maxTruePeak", 0.0f, 0.0 },   { "exc3Mix", 20.0f, 0.2 },
        { "deq4Thr", -60.0f, -60.0 },  { "eq3Freq", 20000.0f, 20000.0 }, { "maxMode", 3.0f, 3.0 },
    };
    // Changes add up because the cases share one host. That does no harm, since each case sets its
    // own parameter just before the fill and looks only at that field.
    for (const auto& c : cases)
    {
        host.set(c.id, c.value);
        // A new record for each case, so a field the fill failed to write would show its default
        // instead of the previous result.
        EngineSettings s;
        fillSettings(host.rawTable(), s);
        // The tolerance is tight even for large values: floats near 20000 are about 0.002 apart,
        // so eq3Freq has to arrive exactly.
        EXPECT_NEAR(fieldsOf(s).at(c.id), c.field, 1.0e-6) << c.id << " at " << c.value;
    }
}

// Feeds the fill values that a list position or switch would not normally have. An index is
// rounded and kept within its list, so 7 for the ratio gives the last entry, 10, and -1 gives the
// first, 1.5.
TEST(SettingsFill, RoundsAndLimitsChoiceIndices)
{
    struct Case
    {
        ParamIndex param;
        float raw;
        const char* field;
        double expected;
    };
    // Halves round away from zero here, unlike in the text formats: a ratio of 2.5 becomes
    // position 3, while "2.5 %" is shown as "2 %". A switch is not rounded but compared with one
    // half, so exactly 0.5 is off. For gainMatch that differs from its default of on, which shows
    // that the fill really wrote it.
    const Case cases[] {
        { ParamIndex::glueRatio, -1.0f, "glueRatio", 1.5 },     // limited to the first entry
        { ParamIndex::glueRatio, 7.0f, "glueRatio", 10.0 },     // limited to the last entry
        { ParamIndex::glueAttack, 9.0f, "glueAttack", 30.0 },
        { ParamIndex::glueRelease, 99.0f, "glueRelease", -1.0 },
        { ParamIndex::glueRelease, -3.0f, "glueRelease", 100.0 },
        { ParamIndex::glueRatio, 2.5f, "glueRatio", 10.0 },     // halves go away from zero
        { ParamIndex::glueAttack, 0.49f, "glueAttack", 0.1 },
        { ParamIndex::eq4Mode, 1.5f, "eq4Mode", 2.0 },
        { ParamIndex::excMode, 3.4f, "excMode", 3.0 },
        { ParamIndex::dither, 2.5f, "dither", 3.0 },
        { ParamIndex::bypass, 0.5f, "bypass", 0.0 },            // on only above one half
        { ParamIndex::bypass, 0.51f, "bypass", 1.0 },
        { ParamIndex::gainMatch, 0.5f, "gainMatch", 0.0 },
    };
    for (const auto& c : cases)
    {
        // The other parameters stay at 0, a valid position for each list, so only the one under
        // test has an unusual value.
        std::array<float, kNumParams> values {};
        values[static_cast<std::size_t>(index(c.param))] = c.raw;
        EngineSettings s;
        fillSettings(values, s);
        // c.field names the map key, and at throws if it is misspelled, so a wrong name cannot
        // pass as a zero.
        EXPECT_FLOAT_EQ(static_cast<float>(fieldsOf(s).at(c.field)), static_cast<float>(c.expected)) << c.field << " from " << c.raw;
    }
}

} // namespace
