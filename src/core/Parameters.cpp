/*
 * Builds the complete parameter layout for the value tree state and supplies the text shown for
 * float values. createParameterLayout() walks the groups in ParamIndex order and passes each
 * parameter to LayoutBuilder, which looks up the string ID, sets whether it can be automated and
 * collects finished groups. Ranges are written as small Range records and become JUCE ranges only
 * when a parameter is made. The text functions are stored inside the float parameters and called
 * later with real-unit values. Order matters throughout, because the builder asserts that each
 * parameter arrives at its own index.
 */
#include "core/Parameters.h"

#include "core/EngineSettings.h"
#include "core/ParameterIds.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <functional>

namespace kvm
{

//==============================================================================
// Value-to-text formats. Nearest-integer forms use roundToInt, which sends
// halves to the even neighbour.

juce::String gainText(float x)
{
    // The plus sign starts above half of the last printed digit, so 0.04 reads "0.0 dB" while 0.3
    // reads "+0.3 dB". Negative numbers bring their own minus.
    return (x > 0.05f ? "+" : "") + juce::String(x, 1) + " dB";
}

juce::String frequencyText(float x)
{
    // Precision drops as the number grows, to keep the text short: 440 gives "440 Hz", 2500 gives
    // "2.50 kHz" and 12000 gives "12.0 kHz".
    if (x >= 1000.0f)
        return juce::String(x / 1000.0f, x < 10000.0f ? 2 : 1) + " kHz";
    return juce::String(juce::roundToInt(x)) + " Hz";
}

juce::String timeText(float x)
{
    // One decimal matters for short times and is dropped from 10 upwards: 6.5 gives "6.5 ms" and
    // 150 gives "150 ms". Long times stay in milliseconds, so 1500 reads "1500 ms".
    return (x < 10.0f ? juce::String(x, 1) : juce::String(juce::roundToInt(x))) + " ms";
}

juce::String percentText(float x)
{
    return juce::String(juce::roundToInt(x)) + " %";
}

juce::String ratioText(float x)
{
    return (x < 10.0f ? juce::String(x, 1) : juce::String(juce::roundToInt(x))) + ":1";
}

juce::String loudnessText(float x)
{
    return juce::String(x, 1) + " LUFS";
}

juce::String balanceText(float x)
{
    // The side is told by a letter, so the number is formatted without its sign: -30 gives "30 L".
    // Values within half a unit of the middle read "C" instead of a zero with a side.
    const float magnitude = std::abs(x);
    if (magnitude < 0.5f)
        return "C";
    return juce::String(juce::roundToInt(magnitude)) + (x < 0.0f ? " L" : " R");
}

juce::String decimalText(float x)
{
    return juce::String(x, 2);
}

juce::String slopeText(float x)
{
    // The sign threshold lies below the 0.05 step of the tilt parameter, so its first positive
    // step already reads "+0.05 dB/oct".
    return (x > 0.02f ? "+" : "") + juce::String(x, 2) + " dB/oct";
}

juce::String cutOffBelowText(float x, float threshold)
{
    // For filters whose lowest setting means off. The callers pass a threshold half a step above
    // the range's start: with 10.5, the value 10 reads "Off" and 11 reads "11 Hz". This decides
    // the text alone.
    return x <= threshold ? juce::String("Off") : frequencyText(x);
}

juce::String cutOffAboveText(float x)
{
    // The mirror case, where the top of the range means off. With the 10 Hz step of the EQ high
    // cut, 21490 still reads "21.5 kHz" and 21500 reads "Off".
    return x >= 21500.0f ? juce::String("Off") : frequencyText(x);
}

juce::String rangeText(float x)
{
    // Treats anything that would round to zero as no range at all, while the first steps on either
    // side, -0.1 and +0.1, already print as gains.
    return std::abs(x) < 0.05f ? juce::String("Off") : gainText(x);
}

//==============================================================================
namespace
{

using TextFunction = std::function<juce::String(float)>;

// Marks a range without skew.
constexpr float kLinear = -1.0e9f;

// A float range whose skew puts `centre` in the middle of the normalised range.
struct Range
{
    float start;
    float end;
    // Values snap to multiples of this, counted from start, in the parameter's own unit.
    float step;
    float centre; // kLinear for a linear mapping
};

// Ranges shared by several parameters.
constexpr Range kBandFrequency { 20.0f, 20000.0f, 1.0f, 1000.0f };
// Used for EQ gains, dynamic EQ ranges and dynamics band gains; widening it changes all three.
constexpr Range kBandGain { -12.0f, 12.0f, 0.1f, kLinear };
// Parameters hold 0 to 100, whereas the mix fields in the settings records are fractions, so their
// defaults are multiplied by 100 below.
constexpr Range kPercent { 0.0f, 100.0f, 1.0f, kLinear };
constexpr Range kWidth { 0.0f, 200.0f, 1.0f, kLinear };
// Also the range of the maximizer gain, not just of the exciter drives.
constexpr Range kDrive { 0.0f, 24.0f, 0.1f, kLinear };

juce::NormalisableRange<float> makeRange(const Range& r)
{
    juce::NormalisableRange<float> range(r.start, r.end, r.step);
    // The exact comparison is sound because kLinear is assigned as a marker and not computed. For
    // a skewed range the centre must lie strictly between start and end. Example: 20 to 20000 with
    // centre 1000 gives a skew of about 0.23, so a control at half travel reads 1000 Hz instead of
    // 10010.
    if (r.centre != kLinear)
        range.setSkewForCentre(r.centre);
    return range;
}

template <std::size_t N>
juce::StringArray toStringArray(const std::array<const char*, N>& entries)
{
    juce::StringArray result;
    for (const char* entry : entries)
        result.add(entry);
    return result;
}

// The switches a host should not record: they are for listening, not mixing.
bool isAutomatable(ParamIndex p)
{
    // Solos are listed band by band, so a further band needs its own entry. Bypass is not in the
    // list and stays automatable.
    constexpr ParamIndex listeningSwitches[] { ParamIndex::gainMatch, ParamIndex::delta,   ParamIndex::monitor,
                                               ParamIndex::mb1Solo,   ParamIndex::mb2Solo, ParamIndex::mb3Solo };
    return std::find(std::begin(listeningSwitches), std::end(listeningSwitches), p) == std::end(listeningSwitches);
}

ParamIndex offsetIndex(ParamIndex first, int offset)
{
    // Goes through int because an enum class has no arithmetic. Nothing is range-checked: the
    // caller must keep the offset a whole number of strides inside the family, as in eq1Gain + 8
    // for eq3Gain.
    return static_cast<ParamIndex>(index(first) + offset);
}

// Adds parameters to the current group; parameters must arrive in ParamIndex order.
class LayoutBuilder
{
public:
    // Must be called before the first add, since parameters go into the open group.
    void beginGroup(const char* groupId, const char* groupName)
    {
        // The previous group has to move into the layout first; assigning over it would destroy
        // the parameters it holds.
        flushGroup();
        group = std::make_unique<juce::AudioProcessorParameterGroup>(groupId, groupName, "|");
    }

    // defaultValue is in real units, not normalised. The label goes to the host separately, while
    // the text function already appends the unit itself.
    void addFloat(ParamIndex p, const juce::String& name, const Range& r, float defaultValue,
                  const char* label, TextFunction text)
    {
        // The text function is moved into the lambda, which the parameter keeps, so it outlives
        // this call. The unnamed int is the length limit JUCE passes, which is ignored here.
        const auto attributes = juce::AudioParameterFloatAttributes()
                                    .withLabel(label)
                                    .withAutomatable(isAutomatable(p))
                                    .withStringFromValueFunction([text = std::move(text)](float v, int) { return text(v); });
        group->addChild(std::make_unique<juce::AudioParameterFloat>(idFor(p), name, makeRange(r), defaultValue, attributes));
    }

    void addBool(ParamIndex p, const juce::String& name, bool defaultValue)
    {
        const auto attributes = juce::AudioParameterBoolAttributes().withAutomatable(isAutomatable(p));
        group->addChild(std::make_unique<juce::AudioParameterBool>(idFor(p), name, defaultValue, attributes));
    }

    // defaultIndex counts from zero into choices.
    void addChoice(ParamIndex p, const juce::String& name, const juce::StringArray& choices, int defaultIndex)
    {
        const auto attributes = juce::AudioParameterChoiceAttributes().withAutomatable(isAutomatable(p));
        group->addChild(std::make_unique<juce::AudioParameterChoice>(idFor(p), name, choices, defaultIndex, attributes));
    }

    juce::AudioProcessorValueTreeState::ParameterLayout finish()
    {
        // No later beginGroup() follows the last group, so without this flush it would be missing
        // from the layout.
        flushGroup();
        // Catches parameters left out at the end, which the order check in idFor() cannot notice.
        // Like the other jasserts, it acts in debug builds only.
        jassert(next == kNumParams);
        // The layout owns its groups and cannot be copied, and a member is not moved implicitly on
        // return. The builder is spent afterwards.
        return std::move(layout);
    }

private:
    juce::ParameterID idFor(ParamIndex p)
    {
        jassert(group != nullptr);
        // Adding eqHpf before eqOn, for example, would stop here with index 10 against an expected
        // 9.
        jassert(index(p) == next);
        // Looking up an ID advances the count, so each add function must call idFor() exactly once
        // per parameter.
        ++next;
        // The second value is JUCE's version hint for the parameter ID.
        return { paramId(p), 1 };
    }

    void flushGroup()
    {
        // The group is null before the first beginGroup(). Moving it into the layout leaves it
        // null again, so a repeated flush does nothing.
        if (group != nullptr)
            layout.add(std::move(group));
    }

    juce::AudioProcessorValueTreeState::ParameterLayout layout; // groups already complete
    std::unique_ptr<juce::AudioProcessorParameterGroup> group;  // group being filled
    int next = 0;                                               // ParamIndex expected next
};

TextFunction cutOffBelow(float threshold)
{
    // The threshold is captured by value because the function is called long after the layout has
    // been built.
    return [threshold](float x) { return cutOffBelowText(x, threshold); };
}

} // namespace

// Adding or moving a parameter here needs the same change in ParamIndex and kParamIds. Braced
// values are start, end, step and centre, in that order.
juce::AudioProcessorValueTreeState::ParameterLayout createParameterLayout()
{
    using P = ParamIndex;

    // Band defaults come from the settings record so that a fresh record and a
    // fresh parameter set agree.
    const EqualiserSettings eqDefaults;
    const DynamicEqSettings deqDefaults;
    const DynamicsSettings mbDefaults;
    const ExciterSettings excDefaults;

    // Built once and used for the ten channel choices of the two equalisers.
    const juce::StringArray channelModes = toStringArray(kChannelModes);
    const juce::String bandNames[] { "Low", "Mid", "High" };

    LayoutBuilder b;

    b.beginGroup("input", "Input");
    b.addFloat(P::inGain, "Input Gain", { -24.0f, 24.0f, 0.1f, kLinear }, 0.0f, "dB", gainText);
    b.addFloat(P::balance, "Balance", { -100.0f, 100.0f, 1.0f, kLinear }, 0.0f, "%", balanceText);
    // The default equals the range's start, so a fresh instance shows the filter as "Off".
    b.addFloat(P::subsonic, "Subsonic Filter", { 10.0f, 60.0f, 1.0f, 25.0f }, 10.0f, "Hz", cutOffBelow(10.5f));

    b.beginGroup("target", "Target");
    b.addChoice(P::targetStyle, "Target Style", toStringArray(kTargetStyleNames), 0);
    b.addFloat(P::targetLufs, "Target Loudness", { -24.0f, -5.0f, 0.5f, kLinear }, -14.0f, "LUFS", loudnessText);

    b.beginGroup("monitor", "Monitoring");
    b.addBool(P::bypass, "Bypass (Compare)", false);
    b.addBool(P::gainMatch, "Gain Match", true);
    b.addBool(P::delta, "Delta", false);
    b.addChoice(P::monitor, "Monitor", toStringArray(kMonitorModes), 0);

    b.beginGroup("eq", "EQ");
    b.addBool(P::eqOn, "EQ", eqDefaults.eqOn);
    b.addFloat(P::eqHpf, "EQ Low Cut", { 10.0f, 300.0f, 1.0f, 40.0f }, eqDefaults.eqHpf, "Hz", cutOffBelow(10.5f));
    // Runs the opposite way to the low cut: its off position is the upper end.
    b.addFloat(P::eqLpf, "EQ High Cut", { 2000.0f, 22000.0f, 10.0f, 9000.0f }, eqDefaults.eqLpf, "Hz", cutOffAboveText);
    {
        const char* prefixes[] { "EQ Low Shelf", "EQ Low Mid", "EQ Mid", "EQ Upper Mid", "EQ Presence", "EQ High Shelf" };
        for (int i = 0; i < 6; ++i)
        {
            const auto k = static_cast<std::size_t>(i);
            // k selects the default and o the parameter. For i = 2, o is 8, so eq1Freq (12)
            // becomes eq3Freq (20), named "EQ Mid Freq".
            const int o = i * kEqBandStride;
            const juce::String prefix = prefixes[i];
            // The outer bands are shelves, so their Q parameter is displayed as "Slope"; its ID
            // and range stay those of the other bands.
            const bool shelf = i == 0 || i == 5;
            b.addFloat(offsetIndex(P::eq1Freq, o), prefix + " Freq", kBandFrequency, eqDefaults.eqFreq[k], "Hz", frequencyText);
            b.addFloat(offsetIndex(P::eq1Gain, o), prefix + " Gain", kBandGain, eqDefaults.eqGain[k], "dB", gainText);
            b.addFloat(offsetIndex(P::eq1Q, o), prefix + (shelf ? " Slope" : " Q"), { 0.2f, 6.0f, 0.01f, 1.0f },
                       eqDefaults.eqQ[k], "", decimalText);
            b.addChoice(offsetIndex(P::eq1Mode, o), prefix + " Channel", channelModes, eqDefaults.eqMode[k]);
        }
    }

    b.beginGroup("dyneq", "Dynamic EQ");
    b.addBool(P::deqOn, "Dynamic EQ", deqDefaults.deqOn);
    b.addFloat(P::deqAttack, "Dynamic EQ Attack", { 0.5f, 50.0f, 0.1f, 6.0f }, deqDefaults.deqAttack, "ms", timeText);
    b.addFloat(P::deqRelease, "Dynamic EQ Release", { 20.0f, 1000.0f, 1.0f, 150.0f }, deqDefaults.deqRelease, "ms", timeText);
    for (int i = 0; i < 4; ++i)
    {
        const auto k = static_cast<std::size_t>(i);
        const int o = i * kDeqBandStride;
        // Display names count from 1 while i counts from 0: i = 3 gives "Dynamic EQ 4" and offset
        // 15.
        const juce::String prefix = "Dynamic EQ " + juce::String(i + 1);
        b.addFloat(offsetIndex(P::deq1Freq, o), prefix + " Freq", kBandFrequency, deqDefaults.deqFreq[k], "Hz", frequencyText);
        b.addFloat(offsetIndex(P::deq1Q, o), prefix + " Q", { 0.3f, 8.0f, 0.01f, 1.5f }, deqDefaults.deqQ[k], "", decimalText);
        b.addFloat(offsetIndex(P::deq1Thr, o), prefix + " Threshold", { -60.0f, 0.0f, 0.1f, kLinear }, deqDefaults.deqThr[k], "dB",
                   gainText);
        // Uses rangeText so that a band at zero reads "Off" rather than "0.0 dB".
        b.addFloat(offsetIndex(P::deq1Range, o), prefix + " Range", kBandGain, deqDefaults.deqRange[k], "dB", rangeText);
        b.addChoice(offsetIndex(P::deq1Mode, o), prefix + " Channel", channelModes, deqDefaults.deqMode[k]);
    }

    b.beginGroup("stab", "Stabilizer");
    b.addBool(P::stabOn, "Stabilizer", false);
    b.addFloat(P::stabAmount, "Stabilizer Amount", kPercent, 50.0f, "%", percentText);
    b.addFloat(P::stabSpeed, "Stabilizer Speed", { 200.0f, 5000.0f, 1.0f, 1200.0f }, 1500.0f, "ms", timeText);
    b.addFloat(P::stabTilt, "Stabilizer Tilt", { -1.5f, 1.5f, 0.05f, kLinear }, 0.0f, "dB/oct", slopeText);

    b.beginGroup("glue", "Glue");
    b.addBool(P::glueOn, "Glue", false);
    b.addFloat(P::glueThreshold, "Glue Threshold", { -40.0f, 0.0f, 0.1f, kLinear }, -18.0f, "dB", gainText);
    // Glue defaults are positions in the choice lists: 1 is "2:1" here, and 4 is "10 ms" for the
    // attack and "Auto" for the release.
    b.addChoice(P::glueRatio, "Glue Ratio", toStringArray(kGlueRatioNames), 1);
    b.addChoice(P::glueAttack, "Glue Attack", toStringArray(kGlueAttackNames), 4);
    b.addChoice(P::glueRelease, "Glue Release", toStringArray(kGlueReleaseNames), 4);
    b.addFloat(P::glueMakeup, "Glue Makeup", { 0.0f, 12.0f, 0.1f, kLinear }, 0.0f, "dB", gainText);
    // This range starts at 20 instead of 10, so the off threshold moves to 20.5.
    b.addFloat(P::glueScHpf, "Glue Side-Chain HPF", { 20.0f, 250.0f, 1.0f, 80.0f }, 60.0f, "Hz", cutOffBelow(20.5f));
    b.addFloat(P::glueMix, "Glue Mix", kPercent, 100.0f, "%", percentText);

    b.beginGroup("dynamics", "Dynamics");
    b.addBool(P::mbOn, "Dynamics", mbDefaults.mbOn);
    b.addFloat(P::mbLowMid, "Dynamics Low/Mid Crossover", { 40.0f, 1000.0f, 1.0f, 200.0f }, mbDefaults.mbLowMid, "Hz",
               frequencyText);
    // The two crossover ranges meet at 1000 Hz, so the lower one can equal the upper one but not
    // pass it. The exciter and imager crossovers keep the same rule.
    b.addFloat(P::mbMidHigh, "Dynamics Mid/High Crossover", { 1000.0f, 12000.0f, 1.0f, 3500.0f }, mbDefaults.mbMidHigh, "Hz",
               frequencyText);
    b.addFloat(P::mbMix, "Dynamics Mix", kPercent, mbDefaults.mbMix * 100.0f, "%", percentText);
    for (int i = 0; i < 3; ++i)
    {
        const auto k = static_cast<std::size_t>(i);
        const int o = i * kMbBandStride;
        const juce::String prefix = "Dynamics " + bandNames[i];
        // The calls in this loop follow the enumerator order from Thr to Solo; swapping two of
        // them would trip the check in idFor().
        b.addFloat(offsetIndex(P::mb1Thr, o), prefix + " Threshold", { -50.0f, 0.0f, 0.1f, kLinear }, mbDefaults.mbThr[k], "dB",
                   gainText);
        b.addFloat(offsetIndex(P::mb1Ratio, o), prefix + " Ratio", { 1.0f, 10.0f, 0.01f, 2.5f }, mbDefaults.mbRatio[k], "",
                   ratioText);
        b.addFloat(offsetIndex(P::mb1Attack, o), prefix + " Attack", { 0.5f, 100.0f, 0.1f, 12.0f }, mbDefaults.mbAttack[k], "ms",
                   timeText);
        b.addFloat(offsetIndex(P::mb1Release, o), prefix + " Release", { 20.0f, 1000.0f, 1.0f, 160.0f }, mbDefaults.mbRelease[k],
                   "ms", timeText);
        b.addFloat(offsetIndex(P::mb1Gain, o), prefix + " Gain", kBandGain, mbDefaults.mbGain[k], "dB", gainText);
        b.addBool(offsetIndex(P::mb1Solo, o), prefix + " Solo", mbDefaults.mbSolo[k]);
    }

    b.beginGroup("exciter", "Exciter");
    b.addBool(P::excOn, "Exciter", excDefaults.excOn);
    b.addChoice(P::excMode, "Exciter Mode", toStringArray(kExciterModes), excDefaults.excMode);
    b.addFloat(P::excLowMid, "Exciter Low/Mid Crossover", { 50.0f, 1000.0f, 1.0f, 250.0f }, excDefaults.excLowMid, "Hz",
               frequencyText);
    b.addFloat(P::excMidHigh, "Exciter Mid/High Crossover", { 1000.0f, 12000.0f, 1.0f, 4000.0f }, excDefaults.excMidHigh, "Hz",
               frequencyText);
    for (int i = 0; i < 3; ++i)
    {
        const auto k = static_cast<std::size_t>(i);
        const int o = i * kExcBandStride;
        const juce::String prefix = "Exciter " + bandNames[i];
        b.addFloat(offsetIndex(P::exc1Drive, o), prefix + " Drive", kDrive, excDefaults.excDrive[k], "dB", gainText);
        // The record's fraction becomes a percentage: a stored 0.25 would show as "25 %".
        b.addFloat(offsetIndex(P::exc1Mix, o), prefix + " Mix", kPercent, excDefaults.excMix[k] * 100.0f, "%", percentText);
    }

    b.beginGroup("imager", "Imager");
    b.addBool(P::imgOn, "Imager", false);
    b.addFloat(P::imgLowMid, "Imager Low/Mid Crossover", { 40.0f, 1000.0f, 1.0f, 250.0f }, 250.0f, "Hz", frequencyText);
    b.addFloat(P::imgMidHigh, "Imager Mid/High Crossover", { 1000.0f, 12000.0f, 1.0f, 4000.0f }, 4000.0f, "Hz", frequencyText);
    // Here the defaults are literals, not fields of a settings record. 100 is the middle of the 0
    // to 200 range.
    for (int i = 0; i < 3; ++i)
        b.addFloat(offsetIndex(P::img1Width, i * kImgBandStride), "Imager " + bandNames[i] + " Width", kWidth, 100.0f, "%",
                   percentText);
    b.addFloat(P::imgStereoize, "Stereoize", kPercent, 0.0f, "%", percentText);
    // The default is the lowest value, which reads "Off".
    b.addFloat(P::imgMonoBass, "Mono Bass", { 20.0f, 300.0f, 1.0f, 100.0f }, 20.0f, "Hz", cutOffBelow(20.5f));

    b.beginGroup("maximizer", "Maximizer");
    b.addBool(P::maxOn, "Maximizer", true);
    b.addFloat(P::maxGain, "Maximizer Gain", kDrive, 0.0f, "dB", gainText);
    b.addFloat(P::maxCeiling, "Ceiling", { -3.0f, 0.0f, 0.1f, kLinear }, -1.0f, "dB", gainText);
    // The 0.1 step shows in the text only below 10 ms; from there on timeText rounds to whole
    // milliseconds.
    b.addFloat(P::maxRelease, "Maximizer Release", { 1.0f, 1000.0f, 0.1f, 100.0f }, 120.0f, "ms", timeText);
    b.addChoice(P::maxMode, "Maximizer Character", toStringArray(kMaximizerCharacters), 1);
    b.addBool(P::maxTruePeak, "True Peak", true);
    b.addFloat(P::maxLink, "Stereo Link", kPercent, 100.0f, "%", percentText);

    b.beginGroup("output", "Output");
    b.addFloat(P::outGain, "Output Gain", { -24.0f, 6.0f, 0.1f, kLinear }, 0.0f, "dB", gainText);
    // Has to remain the last addition, because dither closes ParamIndex and finish() expects the
    // count to be complete.
    b.addChoice(P::dither, "Dither", toStringArray(kDitherModes), 0);

    return b.finish();
}

} // namespace kvm
