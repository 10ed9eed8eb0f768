// Loudness meter: EBU Tech 3341 / 3342 conformance with generated signals,
// agreement with libebur128 on synthetic signals and produced music, and the
// meter's own rules for start-up, restarts, gating and chunked feeding.
#include "analysis/LoudnessMeter.h"
#include "dsp/Biquad.h"
#include "support/AudioFiles.h"
#include "support/MusicFiles.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <ebur128.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

using kvm::LoudnessMeter;

namespace
{

constexpr double kPi = 3.141592653589793;
constexpr double kSilence = -1000.0; // a tone level that means digital silence

struct Stereo
{
    std::vector<float> left, right;
    double rate = 48000.0;
    size_t size() const { return left.size(); }
};

struct Tone
{
    double dbfs;
    double seconds;
};

// A sine on both channels (or only the left), level changing per segment with
// continuous phase.
Stereo toneSequence(const std::vector<Tone>& tones, double freq = 1000.0, double rate = 48000.0,
                    bool leftOnly = false)
{
    Stereo s;
    s.rate = rate;
    size_t i = 0;
    for (const Tone& t : tones)
    {
        const auto n = static_cast<size_t>(std::llround(t.seconds * rate));
        const double amp = t.dbfs <= kSilence ? 0.0 : std::pow(10.0, t.dbfs / 20.0);
        for (size_t k = 0; k < n; ++k, ++i)
            s.left.push_back(static_cast<float>(amp * std::sin(2.0 * kPi * freq * static_cast<double>(i) / rate)));
    }
    s.right = leftOnly ? std::vector<float>(s.left.size(), 0.0f) : s.left;
    return s;
}

// Pink noise (economy three-pole filter on white noise), about -21 dBFS RMS.
class PinkNoise
{
public:
    explicit PinkNoise(unsigned seed) : rng(seed) {}
    float next()
    {
        const double w = dist(rng);
        b0 = 0.99765 * b0 + w * 0.0990460;
        b1 = 0.96300 * b1 + w * 0.2965164;
        b2 = 0.57000 * b2 + w * 1.0526913;
        return static_cast<float>((b0 + b1 + b2 + w * 0.1848) * 0.05);
    }

private:
    std::mt19937 rng;
    std::uniform_real_distribution<double> dist { -1.0, 1.0 };
    double b0 = 0, b1 = 0, b2 = 0;
};

// Independent pink noise per channel whose level jumps to a random value in
// [lowDb, highDb] every `hold` seconds; `silenceChance` of the segments are silent.
Stereo steppedNoise(double seconds, double rate, double lowDb, double highDb, double hold, double silenceChance,
                    unsigned seed)
{
    Stereo s;
    s.rate = rate;
    PinkNoise nl(seed), nr(seed + 1);
    std::mt19937 rng(seed + 2);
    std::uniform_real_distribution<double> level(lowDb, highDb), coin(0.0, 1.0), len(0.5, 1.5);
    const auto total = static_cast<size_t>(seconds * rate);
    while (s.left.size() < total)
    {
        const double gain = coin(rng) < silenceChance ? 0.0 : std::pow(10.0, level(rng) / 20.0);
        const auto n = std::min(total - s.left.size(), static_cast<size_t>(hold * len(rng) * rate));
        for (size_t k = 0; k < n; ++k)
        {
            s.left.push_back(static_cast<float>(gain * nl.next()));
            s.right.push_back(static_cast<float>(gain * nr.next()));
        }
    }
    return s;
}

// Logarithmic sine sweep 20 Hz .. 20 kHz; the right channel 6 dB lower and shifted in phase.
Stereo sweep(double seconds, double rate)
{
    Stereo s;
    s.rate = rate;
    const auto n = static_cast<size_t>(seconds * rate);
    const double f0 = 20.0, f1 = std::min(20000.0, 0.45 * rate), k = std::log(f1 / f0);
    for (size_t i = 0; i < n; ++i)
    {
        const double t = static_cast<double>(i) / rate;
        const double phase = 2.0 * kPi * f0 * seconds / k * (std::exp(t / seconds * k) - 1.0);
        s.left.push_back(static_cast<float>(0.1 * std::sin(phase)));
        s.right.push_back(static_cast<float>(0.05 * std::sin(phase + 1.0)));
    }
    return s;
}

struct Reading
{
    float momentary, shortTerm, integrated, range;
};

// Feeds the whole signal step by step, as the chain engine does, and returns
// the readings after every completed 100 ms step.
std::vector<Reading> measure(LoudnessMeter& meter, const Stereo& s)
{
    std::vector<Reading> steps;
    size_t pos = 0;
    while (pos < s.size())
    {
        const int chunk = static_cast<int>(std::min<size_t>(static_cast<size_t>(meter.samplesToNextStep()), s.size() - pos));
        if (meter.process(s.left.data() + pos, s.right.data() + pos, chunk))
            steps.push_back({ meter.momentary, meter.shortTerm, meter.integrated, meter.range });
        pos += static_cast<size_t>(chunk);
    }
    return steps;
}

std::vector<Reading> measure(const Stereo& s)
{
    LoudnessMeter meter;
    meter.prepare(s.rate);
    return measure(meter, s);
}

float maxOf(const std::vector<Reading>& steps, size_t from, size_t to, float Reading::*field)
{
    float m = -1000.0f;
    for (size_t i = from; i < std::min(to, steps.size()); ++i)
        m = std::max(m, steps[i].*field);
    return m;
}

// ---------------------------------------------------------------------------
// BS.1770 and EBU conformance
// ---------------------------------------------------------------------------

TEST(LoudnessMeter, ReferenceSineReadsBs1770Level)
{
    // 997 Hz at full scale: -3.01 LUFS on one channel, 0 LUFS on both.
    for (const bool leftOnly : { true, false })
    {
        SCOPED_TRACE(leftOnly ? "one channel" : "both channels");
        const auto steps = measure(toneSequence({ { 0.0, 1.0 } }, 997.0, 48000.0, leftOnly));
        ASSERT_EQ(steps.size(), 10u);
        const float expected = leftOnly ? -3.01f : 0.0f;
        EXPECT_NEAR(steps[3].momentary, expected, 0.01f); // the first 400 ms window
        EXPECT_NEAR(steps[9].momentary, expected, 0.01f);
    }
}

TEST(LoudnessMeter, Tech3341SteadyAndSequencedTones)
{
    struct Case
    {
        const char* name;
        std::vector<Tone> tones;
        bool checkMomentaryAndShortTerm; // steady tones: every reading is the level
        float expected;
    };
    const std::vector<Case> cases = {
        { "case 1: -23 dBFS", { { -23, 20 } }, true, -23.0f },
        { "case 2: -33 dBFS", { { -33, 20 } }, true, -33.0f },
        { "case 3: -36/-23/-36", { { -36, 10 }, { -23, 60 }, { -36, 10 } }, false, -23.0f },
        { "case 4: -72/-36/-23/-36/-72", { { -72, 10 }, { -36, 10 }, { -23, 60 }, { -36, 10 }, { -72, 10 } }, false, -23.0f },
        { "case 5: -26/-20/-26", { { -26, 20 }, { -20, 20.1 }, { -26, 20 } }, false, -23.0f },
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const auto steps = measure(toneSequence(c.tones));
        ASSERT_FALSE(steps.empty());
        EXPECT_NEAR(steps.back().integrated, c.expected, 0.1f);
        if (c.checkMomentaryAndShortTerm)
        {
            EXPECT_NEAR(steps.back().momentary, c.expected, 0.1f);
            EXPECT_NEAR(steps.back().shortTerm, c.expected, 0.1f);
        }
    }
}

TEST(LoudnessMeter, Tech3341AlternatingToneKeepsShortTermConstant)
{
    // Case 9: 1.34 s at -20 dBFS then 1.66 s at -30 dBFS, five times: every
    // 3 s window reads -23 LUFS once the window is full.
    std::vector<Tone> tones;
    for (int i = 0; i < 5; ++i)
    {
        tones.push_back({ -20, 1.34 });
        tones.push_back({ -30, 1.66 });
    }
    const auto steps = measure(toneSequence(tones));
    ASSERT_EQ(steps.size(), 150u);
    for (size_t i = 29; i < steps.size(); ++i)
        EXPECT_NEAR(steps[i].shortTerm, -23.0f, 0.1f) << "step " << i;
}

TEST(LoudnessMeter, Tech3341MaximaOfToneBursts)
{
    // Cases 10 to 13: the highest short-term reading of a 3 s burst and the
    // highest momentary reading of a 0.4 s burst equal the burst's level.
    // Short-term bursts start anywhere within a step (a 100 ms hop loses at
    // most 50 ms of the 3 s burst); momentary bursts start on a step, since a
    // 400 ms window on a 100 ms hop cannot cover an unaligned 400 ms burst.
    struct Case
    {
        const char* name;
        double burstSeconds;
        float Reading::*field;
        bool aligned;
        std::vector<double> levels;
    };
    std::vector<double> rising;
    for (int db = -38; db <= -19; ++db)
        rising.push_back(db);
    const std::vector<Case> cases = {
        { "case 10: short-term, -23 dBFS", 3.0, &Reading::shortTerm, false, std::vector<double>(20, -23.0) },
        { "case 11: short-term, rising", 3.0, &Reading::shortTerm, false, rising },
        { "case 12: momentary, -23 dBFS", 0.4, &Reading::momentary, true, std::vector<double>(20, -23.0) },
        { "case 13: momentary, rising", 0.4, &Reading::momentary, true, rising },
    };
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> offsetMs(0, 99);
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::vector<Tone> tones;
        std::vector<double> burstStart;
        double t = 0.0;
        for (double level : c.levels)
        {
            const double gap = c.burstSeconds + 0.5 + (c.aligned ? 0.0 : offsetMs(rng) * 0.001);
            tones.push_back({ kSilence, gap });
            tones.push_back({ level, c.burstSeconds });
            t += gap;
            burstStart.push_back(t);
            t += c.burstSeconds;
        }
        tones.push_back({ kSilence, c.burstSeconds + 0.5 });
        const auto steps = measure(toneSequence(tones));
        for (size_t b = 0; b < c.levels.size(); ++b)
        {
            // Steps ending between the burst's start and a window length after its end.
            const auto from = static_cast<size_t>(burstStart[b] * 10.0);
            const auto to = static_cast<size_t>((burstStart[b] + 2.0 * c.burstSeconds) * 10.0) + 1;
            EXPECT_NEAR(maxOf(steps, from, to, c.field), c.levels[b], 0.1) << "burst " << b;
        }
    }
}

TEST(LoudnessMeter, Tech3342LoudnessRange)
{
    struct Case
    {
        const char* name;
        std::vector<Tone> tones;
        float expected;
    };
    const std::vector<Case> cases = {
        { "case 1: -20/-30", { { -20, 20 }, { -30, 20 } }, 10.0f },
        { "case 2: -20/-15", { { -20, 20 }, { -15, 20 } }, 5.0f },
        { "case 3: -40/-20", { { -40, 20 }, { -20, 20 } }, 20.0f },
        { "case 4: -50/-35/-20/-35/-50", { { -50, 20 }, { -35, 20 }, { -20, 20 }, { -35, 20 }, { -50, 20 } }, 15.0f },
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const auto steps = measure(toneSequence(c.tones));
        EXPECT_NEAR(steps.back().range, c.expected, 1.0f);
    }
}

// ---------------------------------------------------------------------------
// Agreement with libebur128
// ---------------------------------------------------------------------------

struct Ebur128Deleter
{
    void operator()(ebur128_state* st) const { ebur128_destroy(&st); }
};

// Feeds both meters whole steps of the signal and compares momentary and
// short-term readings at every step, then integrated loudness and range.
void expectAgreementWithLibebur128(const Stereo& s)
{
    LoudnessMeter meter;
    meter.prepare(s.rate);
    std::unique_ptr<ebur128_state, Ebur128Deleter> ref(
        ebur128_init(2, static_cast<unsigned long>(s.rate),
                     EBUR128_MODE_M | EBUR128_MODE_S | EBUR128_MODE_I | EBUR128_MODE_LRA));
    ASSERT_NE(ref, nullptr);

    const int step = meter.samplesToNextStep();
    std::vector<float> frames(2 * static_cast<size_t>(step));
    double worstMomentary = 0.0, worstShortTerm = 0.0;
    size_t worstMomentaryStep = 0, worstShortTermStep = 0, compared = 0;
    size_t steps = 0;
    for (size_t pos = 0; pos + static_cast<size_t>(step) <= s.size(); pos += static_cast<size_t>(step))
    {
        ASSERT_TRUE(meter.process(s.left.data() + pos, s.right.data() + pos, step));
        for (size_t i = 0; i < static_cast<size_t>(step); ++i)
        {
            frames[2 * i] = s.left[pos + i];
            frames[2 * i + 1] = s.right[pos + i];
        }
        ASSERT_EQ(ebur128_add_frames_float(ref.get(), frames.data(), static_cast<size_t>(step)), EBUR128_SUCCESS);
        ++steps;

        double m = 0.0, st = 0.0;
        ebur128_loudness_momentary(ref.get(), &m);
        ebur128_loudness_shortterm(ref.get(), &st);
        if (steps >= 4 && m > -70.0)
        {
            ++compared;
            const double d = std::abs(meter.momentary - m);
            if (d > worstMomentary)
                worstMomentary = d, worstMomentaryStep = steps;
        }
        if (steps >= 30 && st > -70.0)
        {
            const double d = std::abs(meter.shortTerm - st);
            if (d > worstShortTerm)
                worstShortTerm = d, worstShortTermStep = steps;
        }
    }
    ASSERT_GT(compared, 0u);
    EXPECT_LE(worstMomentary, 0.1) << "momentary at step " << worstMomentaryStep;
    EXPECT_LE(worstShortTerm, 0.1) << "short-term at step " << worstShortTermStep;

    double integrated = 0.0, range = 0.0;
    ebur128_loudness_global(ref.get(), &integrated);
    ebur128_loudness_range(ref.get(), &range);
    EXPECT_NEAR(meter.integrated, integrated, 0.1);
    EXPECT_NEAR(meter.range, range, 0.5);
}

TEST(LoudnessMeter, AgreesWithLibebur128OnSyntheticSignals)
{
    struct Case
    {
        const char* name;
        Stereo signal;
    };
    // libebur128 takes the short-term values for the range once per second,
    // this meter every 100 ms: the levels here hold long enough for the two
    // samplings to see the same distribution (abrupt steps every second or two
    // can move either range by a few LU).
    const Case cases[] = {
        { "stepped pink noise, 48 kHz", steppedNoise(90.0, 48000.0, -40.0, -10.0, 8.0, 0.0, 1) },
        { "noise bursts and silence, 44.1 kHz", steppedNoise(60.0, 44100.0, -60.0, -8.0, 0.8, 0.3, 2) },
        { "quiet programme near the absolute gate, 48 kHz", steppedNoise(60.0, 48000.0, -52.0, -38.0, 1.0, 0.1, 3) },
        { "stepped pink noise, 96 kHz", steppedNoise(60.0, 96000.0, -30.0, -14.0, 8.0, 0.0, 4) },
        { "stepped pink noise, 32 kHz", steppedNoise(60.0, 32000.0, -30.0, -14.0, 8.0, 0.0, 5) },
        { "sine sweep, 48 kHz", sweep(60.0, 48000.0) },
        { "left channel only, 44.1 kHz", toneSequence({ { -20, 10 }, { -31, 10 }, { -14, 10 } }, 440.0, 44100.0, true) },
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        expectAgreementWithLibebur128(c.signal);
    }
}

Stereo decodeOgg(const std::string& path)
{
    auto decoded = kvmtest::decodeOgg(path);
    Stereo s;
    s.left = std::move(decoded.left);
    s.right = std::move(decoded.right);
    s.rate = decoded.rate;
    return s;
}

TEST(LoudnessMeter, AgreesWithLibebur128OnMusic)
{
    for (const std::string& path : kvmtest::musicFiles())
    {
        SCOPED_TRACE(path);
        ASSERT_TRUE(juce::File(path).existsAsFile()) << "missing music file; run scripts/setup.sh";
        const Stereo music = decodeOgg(path);
        ASSERT_GT(music.size(), static_cast<size_t>(30.0 * music.rate)) << "could not decode";
        expectAgreementWithLibebur128(music);
    }
}

// ---------------------------------------------------------------------------
// The meter's own rules
// ---------------------------------------------------------------------------

TEST(LoudnessMeter, StepLengthFollowsSampleRate)
{
    LoudnessMeter unprepared;
    EXPECT_EQ(unprepared.samplesToNextStep(), 4800);

    const struct
    {
        double rate;
        int samples;
    } cases[] = { { 10.0, 1 }, { 14.9, 1 }, { 15.0, 2 }, { 44100.0, 4410 }, { 48000.0, 4800 }, { 88200.0, 8820 }, { 192000.0, 19200 } };
    for (const auto& c : cases)
    {
        LoudnessMeter meter;
        meter.prepare(c.rate);
        EXPECT_EQ(meter.samplesToNextStep(), c.samples) << c.rate << " Hz";
    }
}

TEST(LoudnessMeter, ReadingsStartAsBlocksArrive)
{
    // 0.5 s of tone, then silence: the momentary value needs four blocks, the
    // short-term value is provisional (mean of all blocks so far) until block 30.
    const auto steps = measure(toneSequence({ { -20, 0.5 }, { kSilence, 3.5 } }));
    ASSERT_EQ(steps.size(), 40u);
    for (size_t i = 0; i < 3; ++i)
    {
        EXPECT_EQ(steps[i].momentary, -100.0f);
        EXPECT_EQ(steps[i].shortTerm, -100.0f);
        EXPECT_EQ(steps[i].integrated, -100.0f);
    }
    EXPECT_NEAR(steps[3].momentary, -20.0f, 0.05f);
    EXPECT_NEAR(steps[3].shortTerm, -20.0f, 0.05f);
    // Block 10: five tone blocks out of ten.
    EXPECT_NEAR(steps[9].shortTerm, -20.0f - 10.0f * std::log10(2.0f), 0.05f);
    // Block 29 is still provisional (5 of 29), block 30 the first full 3 s window (5 of 30).
    EXPECT_NEAR(steps[28].shortTerm, -20.0f - 10.0f * std::log10(29.0f / 5.0f), 0.05f);
    EXPECT_NEAR(steps[29].shortTerm, -20.0f - 10.0f * std::log10(6.0f), 0.05f);
    // The tone has left the momentary window; integrated keeps its value over
    // silence: windows holding 4, 4, 3, 2 and 1 tone blocks.
    EXPECT_EQ(steps[12].momentary, -100.0f);
    EXPECT_NEAR(steps.back().integrated, -20.0f + 10.0f * std::log10(0.7f), 0.05f);
    // A short-term value above the gate existed only from block 30 on.
    for (size_t i = 0; i <= 30; ++i)
        EXPECT_EQ(steps[i].range, 0.0f) << "step " << i;
}

TEST(LoudnessMeter, ChunkingAndMonoFeedDoNotChangeReadings)
{
    const Stereo s = steppedNoise(12.0, 44100.0, -40.0, -10.0, 1.0, 0.2, 11);
    LoudnessMeter whole, chunked;
    whole.prepare(s.rate);
    chunked.prepare(s.rate);
    whole.process(s.left.data(), s.right.data(), static_cast<int>(s.size()));

    std::mt19937 rng(3);
    std::uniform_int_distribution<int> len(1, 9000);
    int completed = 0;
    for (size_t pos = 0; pos < s.size();)
    {
        const int n = static_cast<int>(std::min<size_t>(static_cast<size_t>(len(rng)), s.size() - pos));
        const int before = chunked.samplesToNextStep();
        const bool stepped = chunked.process(s.left.data() + pos, s.right.data() + pos, n);
        EXPECT_EQ(stepped, n >= before);
        completed += stepped ? 1 + (n - before) / 4410 : 0;
        pos += static_cast<size_t>(n);
    }
    EXPECT_EQ(completed, static_cast<int>(s.size() / 4410));
    EXPECT_EQ(chunked.momentary, whole.momentary);
    EXPECT_EQ(chunked.shortTerm, whole.shortTerm);
    EXPECT_EQ(chunked.integrated, whole.integrated);
    EXPECT_EQ(chunked.range, whole.range);
    EXPECT_EQ(chunked.samplesToNextStep(), whole.samplesToNextStep());

    // Mono: the same pointer twice reads exactly like two identical channels.
    LoudnessMeter mono, twin;
    mono.prepare(s.rate);
    twin.prepare(s.rate);
    std::vector<float> copy = s.left;
    mono.process(s.left.data(), s.left.data(), static_cast<int>(s.size()));
    twin.process(s.left.data(), copy.data(), static_cast<int>(s.size()));
    EXPECT_EQ(mono.momentary, twin.momentary);
    EXPECT_EQ(mono.integrated, twin.integrated);
    EXPECT_EQ(mono.range, twin.range);
}

// A null second channel measures the first alone, as BS.1770 measures a
// one-channel programme: exactly 10 log10(2) below the same channel played
// on two loudspeakers, and what libebur128 reads of a mono file.
TEST(LoudnessMeter, OneChannelReadsAsBs1770MonoAndLibebur128)
{
    const Stereo s = steppedNoise(12.0, 48000.0, -26.0, -16.0, 1.0, 0.0, 5);
    LoudnessMeter one, dual;
    one.prepare(s.rate);
    dual.prepare(s.rate);
    one.process(s.left.data(), nullptr, static_cast<int>(s.size()));
    dual.process(s.left.data(), s.left.data(), static_cast<int>(s.size()));
    EXPECT_NEAR(dual.momentary - one.momentary, 3.0103, 1e-3);
    EXPECT_NEAR(dual.shortTerm - one.shortTerm, 3.0103, 1e-3);
    EXPECT_NEAR(dual.integrated - one.integrated, 3.0103, 0.02);

    ebur128_state* st = ebur128_init(1, static_cast<unsigned long>(s.rate), EBUR128_MODE_I);
    ebur128_add_frames_float(st, s.left.data(), s.size());
    double reference = 0.0;
    ebur128_loudness_global(st, &reference);
    ebur128_destroy(&st);
    EXPECT_NEAR(one.integrated, reference, 0.1);

    // The BS.1770 check on one channel: a 997 Hz sine at full scale reads -3.01 LUFS.
    std::vector<float> sine(48000);
    for (size_t i = 0; i < sine.size(); ++i)
        sine[i] = static_cast<float>(std::sin(2.0 * 3.141592653589793 * 997.0 * static_cast<double>(i) / 48000.0));
    LoudnessMeter tone;
    tone.prepare(48000.0);
    tone.process(sine.data(), nullptr, static_cast<int>(sine.size()));
    EXPECT_NEAR(tone.momentary, -3.01f, 0.05f);
}

// shortTermComplete tells a 3 s value from the provisional ones before it.
TEST(LoudnessMeter, ShortTermIsCompleteFromTheThirtiethBlock)
{
    LoudnessMeter meter;
    meter.prepare(48000.0);
    std::vector<float> block(4800, 0.1f);
    for (int k = 1; k <= 31; ++k)
    {
        meter.process(block.data(), block.data(), static_cast<int>(block.size()));
        EXPECT_EQ(meter.shortTermComplete(), k >= 30) << "block " << k;
    }
    meter.reset();
    EXPECT_FALSE(meter.shortTermComplete());
}

// Programmes measured apart and merged read as libebur128 reads the same
// states together: one gate over all of them. A quiet and a loud programme
// make the relative gate of the set differ from either one's own.
TEST(LoudnessMeter, MergedProgrammesReadAsOneSet)
{
    const Stereo loud = steppedNoise(40.0, 44100.0, -22.0, -8.0, 2.0, 0.0, 21);
    const Stereo quiet = steppedNoise(30.0, 44100.0, -45.0, -25.0, 2.0, 0.1, 22);
    LoudnessMeter set;
    std::vector<std::unique_ptr<ebur128_state, Ebur128Deleter>> refs;
    for (const Stereo* s : { &loud, &quiet })
    {
        LoudnessMeter alone;
        alone.prepare(s->rate);
        alone.process(s->left.data(), s->right.data(), static_cast<int>(s->size()));
        set.addLongTermOf(alone);

        refs.emplace_back(ebur128_init(2, static_cast<unsigned long>(s->rate), EBUR128_MODE_I | EBUR128_MODE_LRA));
        ASSERT_NE(refs.back(), nullptr);
        std::vector<float> frames(2 * s->size());
        for (size_t i = 0; i < s->size(); ++i)
            frames[2 * i] = s->left[i], frames[2 * i + 1] = s->right[i];
        ebur128_add_frames_float(refs.back().get(), frames.data(), s->size());
    }
    std::vector<ebur128_state*> states { refs[0].get(), refs[1].get() };
    double integrated = 0.0, range = 0.0;
    ebur128_loudness_global_multiple(states.data(), states.size(), &integrated);
    ebur128_loudness_range_multiple(states.data(), states.size(), &range);
    EXPECT_NEAR(set.integrated, integrated, 0.1);
    EXPECT_NEAR(set.range, range, 0.5);

    // Merging a meter that measured nothing changes nothing.
    const float before = set.integrated;
    set.addLongTermOf(LoudnessMeter {});
    EXPECT_EQ(set.integrated, before);
}

// The filters as plainly written, one section call per sample and channel:
// the meter's momentary value must match at every step bit for bit.
TEST(LoudnessMeter, MomentaryMatchesPlainKWeightingBitForBit)
{
    const Stereo s = steppedNoise(8.0, 48000.0, -50.0, 0.0, 0.5, 0.3, 17);
    const double fs = s.rate;
    kvm::Biquad shelf[2], highPass[2];
    for (int ch = 0; ch < 2; ++ch)
    {
        const double k1 = std::tan(5284.078578647628 / fs);
        const double vh = std::pow(10.0, 0.19999219269866736);
        const double vb = std::pow(vh, 0.4996667741545416);
        const double q1 = 0.7071752369554196;
        const double a01 = 1.0 + k1 / q1 + k1 * k1;
        shelf[ch].b0 = (vh + vb * k1 / q1 + k1 * k1) / a01;
        shelf[ch].b1 = 2.0 * (k1 * k1 - vh) / a01;
        shelf[ch].b2 = (vh - vb * k1 / q1 + k1 * k1) / a01;
        shelf[ch].a1 = 2.0 * (k1 * k1 - 1.0) / a01;
        shelf[ch].a2 = (1.0 - k1 / q1 + k1 * k1) / a01;
        const double k2 = std::tan(119.8061151453059 / fs);
        const double q2 = 0.5003270373238773;
        const double a02 = 1.0 + k2 / q2 + k2 * k2;
        highPass[ch].b0 = 1.0;
        highPass[ch].b1 = -2.0;
        highPass[ch].b2 = 1.0;
        highPass[ch].a1 = 2.0 * (k2 * k2 - 1.0) / a02;
        highPass[ch].a2 = (1.0 - k2 / q2 + k2 * k2) / a02;
    }

    LoudnessMeter meter;
    meter.prepare(fs);
    std::vector<double> blocks; // mean squares of the completed blocks
    double energy = 0.0;
    const int blockSize = 4800;
    std::mt19937 rng(8);
    for (size_t pos = 0; pos < s.size();)
    {
        const int n = static_cast<int>(std::min<size_t>(1 + rng() % 3000, s.size() - pos));
        for (int i = 0; i < n; ++i)
        {
            const double l = highPass[0].process(shelf[0].process(s.left[pos + static_cast<size_t>(i)]));
            const double r = highPass[1].process(shelf[1].process(s.right[pos + static_cast<size_t>(i)]));
            energy += l * l + r * r;
            if ((pos + static_cast<size_t>(i) + 1) % blockSize == 0)
            {
                blocks.push_back(energy / blockSize);
                energy = 0.0;
            }
        }
        meter.process(s.left.data() + pos, s.right.data() + pos, n);
        pos += static_cast<size_t>(n);
        if (blocks.size() >= 4)
        {
            double sum = 0.0; // newest first, as the meter adds them
            for (size_t k = 0; k < 4; ++k)
                sum += blocks[blocks.size() - 1 - k];
            const double mean = sum / 4;
            const float expected = mean <= 1.0e-12 ? -100.0f : static_cast<float>(10.0 * std::log10(mean) - 0.691);
            ASSERT_EQ(meter.momentary, expected) << "after block " << blocks.size();
        }
    }
    EXPECT_EQ(blocks.size(), s.size() / blockSize);
}

TEST(LoudnessMeter, RestartIntegratedKeepsShortTermRunning)
{
    const Stereo loud = toneSequence({ { -14, 10 } });
    const Stereo quiet = toneSequence({ { -30, 10 } });
    LoudnessMeter restarted, untouched;
    restarted.prepare(48000.0);
    untouched.prepare(48000.0);
    measure(restarted, loud);
    measure(untouched, loud);
    ASSERT_NEAR(restarted.integrated, -14.0f, 0.1f);

    restarted.restartIntegrated();
    EXPECT_EQ(restarted.integrated, -100.0f);
    EXPECT_EQ(restarted.range, 0.0f);
    EXPECT_EQ(restarted.momentary, untouched.momentary);
    EXPECT_EQ(restarted.shortTerm, untouched.shortTerm);

    const auto a = measure(restarted, quiet);
    const auto b = measure(untouched, quiet);
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i)
    {
        ASSERT_EQ(a[i].momentary, b[i].momentary) << "step " << i;
        ASSERT_EQ(a[i].shortTerm, b[i].shortTerm) << "step " << i;
    }

    // The first step after the restart has a value again, and the integrated
    // value is made of exactly the momentary windows since the restart (all
    // above the gates here; the first ones still overlap the loud past).
    EXPECT_GT(a.front().integrated, -100.0f);
    double energy = 0.0;
    for (const Reading& r : a)
        energy += std::pow(10.0, (r.momentary + 0.691) / 10.0);
    EXPECT_NEAR(a.back().integrated, 10.0 * std::log10(energy / static_cast<double>(a.size())) - 0.691, 0.01);
    EXPECT_GT(b.back().integrated, a.back().integrated + 5.0f);
    EXPECT_LT(a.back().range, b.back().range);
}

TEST(LoudnessMeter, GatingOfSilenceAndExtremeLevels)
{
    // Silence alone measures nothing.
    const auto silent = measure(toneSequence({ { kSilence, 10 } }));
    EXPECT_EQ(silent.back().momentary, -100.0f);
    EXPECT_EQ(silent.back().shortTerm, -100.0f);
    EXPECT_EQ(silent.back().integrated, -100.0f);
    EXPECT_EQ(silent.back().range, 0.0f);

    // A long silent gap (absolute gate) leaves the integrated value as it was;
    // a constant level has no range.
    const auto steady = measure(toneSequence({ { -23, 20 } }));
    const auto gap = measure(toneSequence({ { -23, 10 }, { kSilence, 20 }, { -23, 10 } }));
    EXPECT_NEAR(gap.back().integrated, steady.back().integrated, 0.1f);
    EXPECT_EQ(steady.back().range, 0.0f);

    // Above the histogram: +25 LUFS is still measured from the block energies,
    // while a relative gate above +20 LUFS (at +40 LUFS) gives no value.
    const auto hot = measure(toneSequence({ { 25, 5 } }));
    EXPECT_NEAR(hot.back().integrated, 25.0f, 0.1f);
    const auto hotter = measure(toneSequence({ { 40, 5 } }));
    EXPECT_NEAR(hotter.back().momentary, 40.0f, 0.1f);
    EXPECT_EQ(hotter.back().integrated, -100.0f);
}

TEST(LoudnessMeter, RelativeGateCountsItsWholeBin)
{
    // 10 s at -20 dBFS, then 30 s that read about 0.05 LU under the exact
    // relative gate but inside the 0.1 LU bin holding it: the quiet part counts,
    // so the integrated value is the ungated mean (an exact gate would give -20).
    LoudnessMeter meter;
    meter.prepare(48000.0);
    const auto steps = measure(meter, toneSequence({ { -20, 10 }, { -35.77, 30 } }));
    double energy = 0.0;
    int blocks = 0;
    for (const Reading& r : steps)
        if (r.momentary > -70.0f)
            energy += std::pow(10.0, (r.momentary + 0.691) / 10.0), ++blocks;
    const double ungated = 10.0 * std::log10(energy / blocks) - 0.691;
    ASSERT_LT(steps.back().momentary, ungated - 10.0); // the quiet part is below the exact gate
    EXPECT_NEAR(steps.back().integrated, ungated, 0.01);
}

TEST(LoudnessMeter, RecoversFromNonFiniteInputAndResetsCleanly)
{
    const Stereo tone = toneSequence({ { -23, 8 } });
    LoudnessMeter meter;
    meter.prepare(48000.0);
    std::vector<float> bad(480, std::numeric_limits<float>::quiet_NaN());
    meter.process(bad.data(), bad.data(), static_cast<int>(bad.size()));
    const auto steps = measure(meter, tone);
    EXPECT_NEAR(steps.back().momentary, -23.0f, 0.1f);
    EXPECT_NEAR(steps.back().shortTerm, -23.0f, 0.1f);
    EXPECT_NEAR(steps.back().integrated, -23.0f, 0.1f);

    // After reset the meter reads exactly like a fresh one.
    meter.reset();
    LoudnessMeter fresh;
    fresh.prepare(48000.0);
    const auto again = measure(meter, tone);
    const auto first = measure(fresh, tone);
    ASSERT_EQ(again.size(), first.size());
    EXPECT_EQ(again.back().momentary, first.back().momentary);
    EXPECT_EQ(again.back().integrated, first.back().integrated);
    EXPECT_EQ(again.back().range, first.back().range);
}

} // namespace
