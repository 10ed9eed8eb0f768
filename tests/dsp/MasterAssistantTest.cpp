#include "analysis/MasterAssistant.h"

#include "core/ParameterIds.h"

#include "analysis/OctaveBandAnalyser.h"
#include "analysis/TargetStyles.h"
#include "dsp/Biquad.h"
#include "dsp/Maximizer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace kvm
{
namespace
{

constexpr double kFs = 48000.0;
constexpr double kPi = 3.141592653589793;

struct Stereo
{
    std::vector<float> left, right;
    int size() const { return static_cast<int>(left.size()); }
};

enum class Kind
{
    mix,       // correlated stereo noise with a falling spectrum
    identical, // the same noise on both channels
    leftOnly,  // noise on the left channel, silence on the right
    noBass,    // mix without anything below a few hundred hertz
    noTop      // mix without anything above a few kilohertz
};

void filterInPlace(std::vector<float>& x, Biquad* sections, int count)
{
    for (float& v : x)
        for (int k = 0; k < count; ++k)
            v = sections[k].process(v);
}

// Eighth-order Butterworth (two fourth-order cascades), steep enough to empty
// the outer octave bands.
void steepFilter(std::vector<float>& x, bool highPass, double f)
{
    Biquad s[4];
    for (int k = 0; k < 4; k += 2)
    {
        if (highPass)
            designButterworthHighPass(s[k], s[k + 1], kFs, f);
        else
            designButterworthLowPass(s[k], s[k + 1], kFs, f);
    }
    filterInPlace(x, s, 4);
}

// Scales a signal so that its integrated loudness is lufs.
void scaleTo(Stereo& s, float lufs)
{
    for (int pass = 0; pass < 2; ++pass)
    {
        const CaptureAnalysis a = analyseCapture(s.left.data(), s.right.data(), s.size(), kFs);
        const auto k = static_cast<float>(std::pow(10.0, (lufs - a.integrated) / 20.0));
        for (int i = 0; i < s.size(); ++i)
        {
            s.left[static_cast<size_t>(i)] *= k;
            s.right[static_cast<size_t>(i)] *= k;
        }
    }
}

Stereo makeSignal(double seconds, float lufs, Kind kind = Kind::mix, unsigned seed = 1)
{
    const auto n = static_cast<size_t>(std::lround(seconds * kFs));
    std::mt19937 rng(seed);
    std::normal_distribution<float> noise(0.0f, 1.0f);
    Stereo s;
    s.left.resize(n);
    s.right.resize(n);
    float smoothL = 0.0f, smoothR = 0.0f;
    for (size_t i = 0; i < n; ++i)
    {
        const float common = noise(rng);
        const float l = 0.8f * common + 0.2f * noise(rng);
        const float r = 0.8f * common + 0.2f * noise(rng);
        smoothL = 0.98f * smoothL + 0.02f * l;
        smoothR = 0.98f * smoothR + 0.02f * r;
        s.left[i] = 6.0f * smoothL + 0.2f * l;
        s.right[i] = 6.0f * smoothR + 0.2f * r;
    }
    // Like a released mix, nothing below 20 Hz (else the Assistant would
    // find infrasonic energy and switch the subsonic filter on).
    for (auto* channel : { &s.left, &s.right })
    {
        Biquad sub[2];
        designButterworthHighPass(sub[0], sub[1], kFs, 20.0);
        filterInPlace(*channel, sub, 2);
    }
    switch (kind)
    {
        case Kind::identical: s.right = s.left; break;
        case Kind::leftOnly: std::fill(s.right.begin(), s.right.end(), 0.0f); break;
        case Kind::noBass:
            steepFilter(s.left, true, 600.0);
            steepFilter(s.right, true, 600.0);
            break;
        case Kind::noTop:
            steepFilter(s.left, false, 2500.0);
            steepFilter(s.right, false, 2500.0);
            break;
        case Kind::mix: break;
    }
    if (lufs > -200.0f)
        scaleTo(s, lufs);
    else
        std::fill(s.left.begin(), s.left.end(), 0.0f), std::fill(s.right.begin(), s.right.end(), 0.0f);
    return s;
}

AssistantResult assist(const Stereo& s, float targetLufs, const EngineSettings& current = {},
                       const TonalCurve& curve = builtInCurve(balanced))
{
    return runAssistant(s.left.data(), s.right.data(), s.size(), kFs, current, curve, targetLufs);
}

// The loudness the summary predicts ("... -> -14.0 LUFS").
float statedLoudness(const std::string& text)
{
    const auto pos = text.find(" -> ");
    EXPECT_NE(pos, std::string::npos) << text;
    return pos == std::string::npos ? 0.0f : std::strtof(text.c_str() + pos + 4, nullptr);
}

bool contains(const std::string& text, const char* part)
{
    return text.find(part) != std::string::npos;
}

TEST(MasterAssistant, RefusesTooLittleOrTooQuietAudio)
{
    struct Case
    {
        double seconds;
        float lufs;
        bool ok;
    };
    const Case cases[] = {
        { 1.9, -12.0f, false },   // loud but short
        { 2.0, -12.0f, true },    // exactly the minimum length
        { 4.0, -65.0f, false },   // measurable but below -60 LUFS
        { 4.0, -1000.0f, false }, // silence
    };
    EngineSettings current;
    current.eq.eqGain[2] = 1.5f;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.seconds << " s at " << c.lufs << " LUFS");
        const AssistantResult r = assist(makeSignal(c.seconds, c.lufs), -14.0f, current);
        EXPECT_EQ(r.ok, c.ok);
        if (!c.ok)
        {
            EXPECT_EQ(r.text, "not enough audio");
            EXPECT_EQ(r.settings.eq.eqGain[2], 1.5f);
            EXPECT_FALSE(r.settings.mb.mbOn);
        }
    }
    const AssistantResult none = runAssistant(nullptr, nullptr, 0, kFs, current, builtInCurve(balanced), -14.0f);
    EXPECT_FALSE(none.ok);
    EXPECT_EQ(none.text, "not enough audio");
}

TEST(MasterAssistant, InputGainAimsAtMinus18WithinTwelveDecibels)
{
    struct Case
    {
        float lufs;
        float gain;
        const char* prefix; // nullptr: no input part in the summary
        const char* glue;
    };
    const Case cases[] = {
        { -30.0f, 12.0f, "input +12.0 dB, ", ", glue -15 dB," },
        { -18.04f, 0.0f, nullptr, ", glue -15 dB," },
        { -20.0f, 2.0f, "input +2.0 dB, ", ", glue -15 dB," },
        { -3.0f, -12.0f, "input -12.0 dB, ", ", glue -12 dB," },
        { -55.0f, 12.0f, "input +12.0 dB, ", ", glue -40 dB," },
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.lufs << " LUFS");
        const AssistantResult r = assist(makeSignal(3.0, c.lufs), -14.0f);
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.settings.input.inGain, c.gain);
        if (c.prefix != nullptr)
            EXPECT_EQ(r.text.rfind(c.prefix, 0), 0u) << r.text;
        else
            EXPECT_EQ(r.text.rfind("EQ up to ", 0), 0u) << r.text;
        EXPECT_TRUE(contains(r.text, c.glue)) << r.text;
        // The glue threshold sits 3 dB above the loudness after the input gain.
        EXPECT_NEAR(r.settings.glue.glueThreshold, std::min(std::max(c.lufs + c.gain + 3.0f, -40.0f), 0.0f), 0.02f);
    }
}

TEST(MasterAssistant, ReachesTheTargetAndPicksTheMaximizerCharacter)
{
    const Stereo s = makeSignal(4.0, -20.0f);
    struct Case
    {
        float target;
        int mode;
    };
    for (const Case c : { Case { -9.0f, 2 }, Case { -9.5f, 2 }, Case { -10.0f, 1 }, Case { -16.0f, 1 } })
    {
        SCOPED_TRACE(testing::Message() << "target " << c.target);
        const AssistantResult r = assist(s, c.target);
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.settings.max.maxMode, c.mode);
        EXPECT_TRUE(r.settings.max.maxOn);
        EXPECT_GT(r.settings.max.maxGain, 0.0f);
        EXPECT_LT(r.settings.max.maxGain, 24.0f);
        // One decimal, and the bisection lands within a rounding step of the target.
        EXPECT_FLOAT_EQ(r.settings.max.maxGain, std::round(r.settings.max.maxGain * 10.0f) / 10.0f);
        EXPECT_NEAR(statedLoudness(r.text), c.target, 0.2f) << r.text;
        EXPECT_FALSE(contains(r.text, "(")) << r.text;
    }
}

TEST(MasterAssistant, ReportsTargetsOutOfReachEitherWay)
{
    // -50 LUFS gets +12 dB of input gain; 24 dB more still ends near -14.
    const AssistantResult quiet = assist(makeSignal(3.0, -50.0f), -9.0f);
    ASSERT_TRUE(quiet.ok);
    EXPECT_EQ(quiet.settings.max.maxGain, 24.0f);
    EXPECT_LT(statedLoudness(quiet.text), -9.0f);
    const std::string unreachable = " (target not reachable)";
    ASSERT_GT(quiet.text.size(), unreachable.size());
    EXPECT_EQ(quiet.text.substr(quiet.text.size() - unreachable.size()), unreachable) << quiet.text;

    // Brought to about -18 by the input gain: already louder than -24.
    const AssistantResult loud = assist(makeSignal(3.0, -6.0f), -24.0f);
    ASSERT_TRUE(loud.ok);
    EXPECT_EQ(loud.settings.max.maxGain, 0.0f);
    EXPECT_GT(statedLoudness(loud.text), -23.7f);
    const std::string suffix = " (mix is louder than the target: lower the input or output gain)";
    ASSERT_GT(loud.text.size(), suffix.size());
    EXPECT_EQ(loud.text.substr(loud.text.size() - suffix.size()), suffix) << loud.text;
    EXPECT_TRUE(contains(loud.text, ", maximizer +0.0 dB -> ")) << loud.text;
}

TEST(MasterAssistant, MonoBassOnlyForWideLowEnd)
{
    struct Case
    {
        Kind kind;
        bool imgOnBefore;
        float monoBassBefore;
        bool switched;
    };
    const Case cases[] = {
        { Kind::identical, false, 20.0f, false },
        { Kind::identical, true, 140.0f, false }, // left exactly as it was
        { Kind::leftOnly, false, 20.0f, true },
        { Kind::mix, false, 20.0f, false },       // mostly common bass
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "case " << (&c - cases));
        const Stereo s = makeSignal(3.0, -16.0f, c.kind);
        EngineSettings current;
        current.img.imgOn = c.imgOnBefore;
        current.img.imgMonoBass = c.monoBassBefore;
        const AssistantResult r = assist(s, -14.0f, current);
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.settings.img.imgOn, c.switched || c.imgOnBefore);
        EXPECT_EQ(r.settings.img.imgMonoBass, c.switched ? 100.0f : c.monoBassBefore);
        EXPECT_EQ(contains(r.text, ", mono bass 100 Hz, maximizer"), c.switched) << r.text;
    }
}

TEST(MasterAssistant, LowSideRatio)
{
    const Stereo same = makeSignal(2.0, -16.0f, Kind::identical);
    EXPECT_LT(lowSideRatio(same.left.data(), same.right.data(), same.size(), kFs, 120.0f), -60.0f);

    // One channel only: mid and side are the same signal.
    const Stereo one = makeSignal(2.0, -16.0f, Kind::leftOnly);
    EXPECT_NEAR(lowSideRatio(one.left.data(), one.right.data(), one.size(), kFs, 120.0f), 0.0f, 1e-4f);

    // Wide highs over a mono bass: the low pass keeps the side out.
    const int n = 96000;
    std::vector<float> l(static_cast<size_t>(n)), r(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i)
    {
        const auto bass = static_cast<float>(0.3 * std::sin(2.0 * kPi * 60.0 * i / kFs));
        const auto top = static_cast<float>(0.3 * std::sin(2.0 * kPi * 3000.0 * i / kFs));
        l[static_cast<size_t>(i)] = bass + top;
        r[static_cast<size_t>(i)] = bass - top;
    }
    EXPECT_LT(lowSideRatio(l.data(), r.data(), n, kFs, 120.0f), -60.0f);
    // Anti-phase bass is all side.
    for (int i = 0; i < n; ++i)
        r[static_cast<size_t>(i)] = -l[static_cast<size_t>(i)];
    EXPECT_GT(lowSideRatio(l.data(), r.data(), n, kFs, 120.0f), 60.0f);
    EXPECT_EQ(lowSideRatio(l.data(), r.data(), 0, kFs, 120.0f), 0.0f);
}

TEST(MasterAssistant, NeverBoostsAnEmptyOuterOctave)
{
    // A target that wants far more bass and air than any of these signals has.
    TonalCurve hungry = builtInCurve(balanced);
    hungry[0] += 20.0f;
    hungry[1] += 20.0f;
    hungry[8] += 20.0f;
    hungry[9] += 20.0f;

    struct Case
    {
        Kind kind;
        size_t band;       // EQ band index
        size_t octave;     // the octave band the rule looks at
        bool emptyOctave;  // expected to read below -45 dB
    };
    const Case cases[] = {
        { Kind::noBass, 0, 0, true },
        { Kind::mix, 0, 0, false },
        { Kind::noTop, 5, 9, true },
        { Kind::mix, 5, 9, false },
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "case " << (&c - cases));
        const Stereo s = makeSignal(3.0, -16.0f, c.kind);
        const CaptureAnalysis a = analyseCapture(s.left.data(), s.right.data(), s.size(), kFs);
        ASSERT_EQ(a.curve[c.octave] < -45.0f, c.emptyOctave) << a.curve[c.octave];
        const AssistantResult r = assist(s, -14.0f, {}, hungry);
        ASSERT_TRUE(r.ok);
        if (c.emptyOctave)
            EXPECT_LE(r.settings.eq.eqGain[c.band], 0.0f);
        else
            EXPECT_EQ(r.settings.eq.eqGain[c.band], 3.5f); // the boost limit
    }
}

TEST(MasterAssistant, ProposalChangesOnlyItsOwnFields)
{
    EngineSettings current;
    current.input.balance = 0.3f;
    current.input.subsonic = 25.0f;
    current.eq.eqHpf = 30.0f;
    current.eq.eqLpf = 18000.0f;
    current.eq.eqMode = { 1, 2, 1, 2, 1, 2 };
    current.deq.deqOn = true;
    current.exc.excOn = true;
    current.mb.mbLowMid = 200.0f;
    current.mb.mbMidHigh = 2500.0f;
    current.mb.mbSolo = { true, false, true };
    current.img.imgWidth = { 0.5f, 1.5f, 2.0f };
    current.out.order = { 6, 5, 4, 3, 2, 1, 0 };
    current.out.outGain = 2.5f;
    current.out.dither = 2;
    current.out.monitor = 3;
    current.out.bypass = true;
    current.out.delta = true;
    current.max.maxCeiling = -0.3f;
    current.max.maxLink = 0.2f;

    const TonalCurve curve = builtInCurve(pop);
    const Stereo s = makeSignal(3.0, -16.0f);
    const AssistantResult r = assist(s, -12.0f, current, curve);
    ASSERT_TRUE(r.ok);
    const EngineSettings& w = r.settings;

    // Switched off or reset for listening.
    EXPECT_FALSE(w.out.delta);
    EXPECT_FALSE(w.out.bypass);
    EXPECT_EQ(w.out.monitor, 0);
    // Left alone.
    EXPECT_EQ(w.input.balance, 0.3f);
    EXPECT_EQ(w.input.subsonic, 25.0f);
    EXPECT_EQ(w.eq.eqHpf, 30.0f);
    EXPECT_EQ(w.eq.eqLpf, 18000.0f);
    EXPECT_TRUE(w.deq.deqOn);
    EXPECT_TRUE(w.exc.excOn);
    EXPECT_EQ(w.mb.mbLowMid, 200.0f);
    EXPECT_EQ(w.mb.mbMidHigh, 2500.0f);
    EXPECT_EQ(w.img.imgWidth, current.img.imgWidth);
    EXPECT_EQ(w.out.order, current.out.order);
    EXPECT_EQ(w.out.outGain, 2.5f);
    EXPECT_EQ(w.out.dither, 2);

    // Proposed.
    const std::array<float, 6> freqs { 70.0f, 160.0f, 450.0f, 1500.0f, 4500.0f, 11000.0f };
    const std::array<float, 6> qs { 0.7f, 0.8f, 0.7f, 0.7f, 0.8f, 0.7f };
    EXPECT_TRUE(w.eq.eqOn);
    EXPECT_EQ(w.eq.eqFreq, freqs);
    EXPECT_EQ(w.eq.eqQ, qs);
    EXPECT_EQ(w.eq.eqMode, (std::array<int, 6> {}));
    float eqMax = 0.0f;
    for (float g : w.eq.eqGain)
    {
        EXPECT_GE(g, -4.0f);
        EXPECT_LE(g, 3.5f);
        if (std::fabs(g) > std::fabs(eqMax))
            eqMax = g;
    }
    char eqPart[32];
    std::snprintf(eqPart, sizeof(eqPart), "EQ up to %+.1f dB, ", static_cast<double>(eqMax));
    EXPECT_TRUE(contains(r.text, eqPart)) << r.text;

    EXPECT_TRUE(w.stab.stabOn);
    EXPECT_EQ(w.stab.stabAmount, 0.35f);
    EXPECT_EQ(w.stab.stabSpeed, 2000.0f);
    EXPECT_EQ(w.stab.stabTilt, 0.0f);
    EXPECT_EQ(w.stab.targetCurve, curve);

    EXPECT_TRUE(w.glue.glueOn);
    EXPECT_EQ(w.glue.glueRatio, 2.0f);
    EXPECT_EQ(w.glue.glueAttack, 10.0f);
    EXPECT_LE(w.glue.glueRelease, 0.0f);
    EXPECT_EQ(w.glue.glueMakeup, 0.0f);
    EXPECT_EQ(w.glue.glueScHpf, 90.0f);
    EXPECT_EQ(w.glue.glueMix, 1.0f);

    EXPECT_TRUE(w.mb.mbOn);
    EXPECT_EQ(w.mb.mbRatio, (std::array<float, 3> { 2.0f, 1.7f, 1.6f }));
    EXPECT_EQ(w.mb.mbAttack, (std::array<float, 3> { 30.0f, 15.0f, 5.0f }));
    EXPECT_EQ(w.mb.mbRelease, (std::array<float, 3> { 200.0f, 140.0f, 90.0f }));
    EXPECT_EQ(w.mb.mbGain, (std::array<float, 3> {}));
    EXPECT_EQ(w.mb.mbSolo, (std::array<bool, 3> {}));
    EXPECT_EQ(w.mb.mbMix, 1.0f);
    // Thresholds 4 dB under each band's loud level, measured after the input gain.
    const auto levels = bandLevels95(s.left.data(), s.right.data(), s.size(), kFs, 200.0f, 2500.0f,
                                     std::pow(10.0f, w.input.inGain / 20.0f));
    for (size_t b = 0; b < 3; ++b)
        EXPECT_EQ(w.mb.mbThr[b], std::round(levels[b] - 4.0f)) << "band " << b;

    EXPECT_TRUE(w.max.maxOn);
    EXPECT_EQ(w.max.maxCeiling, -1.0f);
    EXPECT_TRUE(w.max.maxTruePeak);
    EXPECT_EQ(w.max.maxRelease, 120.0f);
    EXPECT_EQ(w.max.maxLink, 1.0f);
}

// A passage carrying DC (or rumble below 15 Hz) gets the subsonic filter at
// 20 Hz, and the rest of the proposal is what the same passage without it
// gets; a clean passage, or one the user's filter already covers, does not.
TEST(MasterAssistant, DcOrInfrasonicEnergySwitchesTheSubsonicFilterOn)
{
    Stereo clean = makeSignal(4.0, -18.0f, Kind::noBass);
    float dcShare = 0.0f;
    EXPECT_LT(infrasonicShare(clean.left.data(), clean.right.data(), clean.size(), kFs, dcShare), -40.0f);
    const AssistantResult plain = assist(clean, -14.0f);
    ASSERT_TRUE(plain.ok);
    EXPECT_EQ(plain.settings.input.subsonic, 10.0f);
    EXPECT_FALSE(contains(plain.text, "subsonic")) << plain.text;

    Stereo offset = clean;
    for (auto* channel : { &offset.left, &offset.right })
        for (float& x : *channel)
            x += 0.3f;
    const float share = infrasonicShare(offset.left.data(), offset.right.data(), offset.size(), kFs, dcShare);
    EXPECT_GT(share, -3.0f);
    EXPECT_NEAR(dcShare, share, 1.0f);
    const AssistantResult fixed = assist(offset, -14.0f);
    ASSERT_TRUE(fixed.ok);
    EXPECT_EQ(fixed.settings.input.subsonic, 20.0f);
    EXPECT_TRUE(contains(fixed.text, "subsonic 20 Hz (DC offset), ")) << fixed.text;
    // Measured through the filter, the rest is what the clean passage gets.
    EXPECT_NEAR(fixed.settings.input.inGain, plain.settings.input.inGain, 0.11f);
    for (size_t b = 0; b < 6; ++b)
        EXPECT_NEAR(fixed.settings.eq.eqGain[b], plain.settings.eq.eqGain[b], 0.21f) << "band " << b;
    for (size_t b = 0; b < 3; ++b)
        EXPECT_NEAR(fixed.settings.mb.mbThr[b], plain.settings.mb.mbThr[b], 1.0f) << "band " << b;
    EXPECT_NEAR(fixed.settings.max.maxGain, plain.settings.max.maxGain, 0.3f);

    // Rumble: a 6 Hz tone as strong as the music.
    Stereo rumble = clean;
    for (size_t i = 0; i < rumble.left.size(); ++i)
    {
        const auto x = static_cast<float>(0.2 * std::sin(2.0 * kPi * 6.0 * static_cast<double>(i) / kFs));
        rumble.left[i] += x;
        rumble.right[i] += x;
    }
    const AssistantResult lowEnd = assist(rumble, -14.0f);
    EXPECT_EQ(lowEnd.settings.input.subsonic, 20.0f);
    EXPECT_TRUE(contains(lowEnd.text, "subsonic 20 Hz (infrasonic energy)")) << lowEnd.text;

    // A subsonic filter already at 30 Hz stays where the user put it.
    EngineSettings current;
    current.input.subsonic = 30.0f;
    EXPECT_EQ(assist(offset, -14.0f, current).settings.input.subsonic, 30.0f);
}

// Parameters the caller fixed stay as they are, and the rest is proposed
// around them: a fixed ceiling is the one the gain search works under.
TEST(MasterAssistant, FixedParametersStayAndTheProposalWorksAroundThem)
{
    const Stereo s = makeSignal(4.0, -20.0f);
    EngineSettings current;
    current.max.maxCeiling = -3.0f;
    current.glue.glueRatio = 4.0f;
    current.input.inGain = 2.0f;
    AssistantOptions options;
    for (const auto p : { ParamIndex::maxCeiling, ParamIndex::glueRatio, ParamIndex::inGain })
        options.fixed.set(static_cast<size_t>(index(p)));
    const AssistantResult r = runAssistant(s.left.data(), s.right.data(), s.size(), kFs, current, builtInCurve(balanced),
                                           -14.0f, options);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.settings.max.maxCeiling, -3.0f);
    EXPECT_EQ(r.settings.glue.glueRatio, 4.0f);
    EXPECT_EQ(r.settings.input.inGain, 2.0f);
    EXPECT_FALSE(contains(r.text, "input ")) << r.text;
    // The loudness it states is reached under the fixed ceiling.
    EXPECT_NEAR(statedLoudness(r.text), -14.0f, 0.3f) << r.text;
    const AssistantResult free = assist(s, -14.0f);
    EXPECT_EQ(free.settings.max.maxCeiling, -1.0f);
    EXPECT_GT(r.settings.max.maxGain, free.settings.max.maxGain) << "a lower ceiling needs more gain";

    // A mono passage measured as one channel aims 3 dB higher in the maximizer.
    const Stereo mono = makeSignal(4.0, -20.0f, Kind::identical);
    AssistantOptions oneChannel;
    oneChannel.oneChannel = true;
    const AssistantResult asOne = runAssistant(mono.left.data(), mono.right.data(), mono.size(), kFs, {},
                                               builtInCurve(balanced), -14.0f, oneChannel);
    const AssistantResult asTwo = assist(mono, -14.0f);
    ASSERT_TRUE(asOne.ok && asTwo.ok);
    EXPECT_NEAR(asOne.settings.input.inGain - asTwo.settings.input.inGain, 3.0f, 0.11f);
    EXPECT_NEAR(statedLoudness(asOne.text), -14.0f, 0.3f) << asOne.text;
}

TEST(MasterAssistant, BandLevelsTakeTheLoudPassages)
{
    const int n = 96000;
    std::vector<float> mid(static_cast<size_t>(n)), bass(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i)
    {
        // Silent first half: the mean would sit 3 dB lower, the 95th percentile does not.
        const float on = i >= n / 2 ? 1.0f : 0.0f;
        mid[static_cast<size_t>(i)] = on * static_cast<float>(0.5 * std::sin(2.0 * kPi * 1000.0 * i / kFs));
        bass[static_cast<size_t>(i)] = static_cast<float>(0.5 * std::sin(2.0 * kPi * 50.0 * i / kFs));
    }
    const float sineLevel = -9.031f; // 0.5^2 / 2 in dB

    const auto m = bandLevels95(mid.data(), mid.data(), n, kFs, 150.0f, 3000.0f, 1.0f);
    EXPECT_NEAR(m[1], sineLevel, 0.15f);
    EXPECT_LT(m[0], sineLevel - 30.0f);
    EXPECT_LT(m[2], sineLevel - 15.0f);

    const auto louder = bandLevels95(mid.data(), mid.data(), n, kFs, 150.0f, 3000.0f, 2.0f);
    EXPECT_NEAR(louder[1] - m[1], 6.02f, 0.01f);

    const auto b = bandLevels95(bass.data(), bass.data(), n, kFs, 150.0f, 3000.0f, 1.0f);
    EXPECT_NEAR(b[0], sineLevel, 0.15f);
    EXPECT_LT(b[1], sineLevel - 15.0f);

    // Less than one 50 ms window: nothing measured.
    const auto none = bandLevels95(mid.data(), mid.data(), 2399, kFs, 150.0f, 3000.0f, 1.0f);
    EXPECT_EQ(none, (std::array<float, 3> { -100.0f, -100.0f, -100.0f }));
}

TEST(MasterAssistant, MaximizerTrialMeasuresAfterTheDelay)
{
    // Quiet enough that the limiter never acts: loudness follows the gain.
    const Stereo s = makeSignal(3.0, -30.0f);
    EngineSettings proposal;
    proposal.max.maxOn = false; // the trial switches it on
    proposal.max.maxMode = 2;
    const float at0 = maximizerTrial(s.left.data(), s.right.data(), s.size(), kFs, proposal, 0.0f);
    const float at6 = maximizerTrial(s.left.data(), s.right.data(), s.size(), kFs, proposal, 6.0f);
    EXPECT_NEAR(at0, -30.0f, 0.3f);
    EXPECT_NEAR(at6 - at0, 6.0f, 0.01f);

    const int delay = Maximizer::lookaheadFor(kFs) + 21;
    EXPECT_EQ(maximizerTrial(s.left.data(), s.right.data(), delay, kFs, proposal, 0.0f), -100.0f);
}

} // namespace
} // namespace kvm
