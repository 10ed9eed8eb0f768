// Reference track: reading, measuring, the target it sets and clearing it.
#include "analysis/ReferenceTrack.h"
#include "analysis/TargetStyles.h"
#include "core/MasterProcessor.h"
#include "core/StoredState.h"
#include "support/TempFolder.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

using namespace kvm;

namespace
{
using Channels = std::vector<std::vector<float>>;

// White noise through a one-pole low pass: a tonal balance far from the built-in curves.
std::vector<float> dullNoise(size_t n, float level, unsigned seed)
{
    // The state is a running mean of values between -1 and 1, so samples stay within `level`. They
    // are much quieter than that on average, around 0.09 times `level` RMS.
    std::vector<float> x(n);
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    float state = 0.0f;
    for (auto& v : x)
    {
        state += 0.05f * (dist(rng) - state);
        v = level * state;
    }
    return x;
}

struct ReferenceFixture : ::testing::Test
{
    MasterProcessor processor;
    juce::File folder;

    void SetUp() override
    {
        folder = kvmtest::makeUniqueTempFolder("kvm_reference");
    }
    void TearDown() override { folder.deleteRecursively(); }

    juce::String write(const juce::String& name, const Channels& channels, double rate, bool flac = false)
    {
        // Writes one file with as many channels as the vector holds: 24-bit FLAC or 16-bit WAV.
        // There must be at least one channel, and all must be as long as the first, whose size is
        // used for every pointer.
        const auto file = folder.getChildFile(name);
        std::unique_ptr<juce::AudioFormat> format;
        if (flac)
            format = std::make_unique<juce::FlacAudioFormat>();
        else
            format = std::make_unique<juce::WavAudioFormat>();
        auto stream = std::make_unique<juce::FileOutputStream>(file);
        EXPECT_TRUE(stream->openedOk());
        std::unique_ptr<juce::AudioFormatWriter> writer(format->createWriterFor(
            stream.get(), rate, static_cast<unsigned>(channels.size()), flac ? 24 : 16, {}, 0));
        EXPECT_NE(writer, nullptr);
        // The path is returned even when no writer could be made; the expectation above has then
        // already failed the test.
        if (writer == nullptr)
            return file.getFullPathName();
        // From here on the writer owns the stream and deletes it. Its own destructor, on return,
        // finishes the file before the test loads it.
        stream.release();
        std::vector<const float*> pointers;
        for (const auto& c : channels)
            pointers.push_back(c.data());
        writer->writeFromFloatArrays(pointers.data(), static_cast<int>(pointers.size()), static_cast<int>(channels[0].size()));
        return file.getFullPathName();
    }

    juce::String writeBytes(const juce::String& name, const void* data, size_t size)
    {
        const auto file = folder.getChildFile(name);
        EXPECT_TRUE(file.replaceWithData(data, size));
        return file.getFullPathName();
    }

    // Gives the value in the parameter's own units, such as -11 for `targetLufs`, not the 0 to 1
    // range that hosts use.
    float get(const char* id) { return processor.getParameters().getRawParameterValue(id)->load(); }
    void set(const char* id, float value)
    {
        // setValueNotifyingHost takes a value from 0 to 1, hence the conversion. The change goes
        // the way of one made by a host or a control, listeners included.
        auto* p = processor.getParameters().getParameter(id);
        p->setValueNotifyingHost(p->convertTo0to1(value));
    }
};

void expectSameReference(const ReferenceSummary& a, const ReferenceSummary& b)
{
    // Exact equality even for the floats: a reference that was left alone has not been measured
    // again, so nothing may differ.
    EXPECT_EQ(a.loaded, b.loaded);
    EXPECT_EQ(a.name, b.name);
    EXPECT_EQ(a.lufs, b.lufs);
    EXPECT_EQ(a.curve, b.curve);
}
} // namespace

TEST(ReferenceTrackText, NamesTargetsAndNotice)
{
    // Both kinds of slash end a folder name, whatever the platform, and a bare name comes back as
    // it is.
    EXPECT_EQ(referenceFileName("/music/My Song.wav"), "My Song.wav");
    EXPECT_EQ(referenceFileName("C:\\Music\\take.2.flac"), "take.2.flac");
    EXPECT_EQ(referenceFileName("bare.ogg"), "bare.ogg");

    // Only the last extension goes, so "take.2.flac" keeps its inner dot. A dot in first place
    // does not count as one, or ".wav" would leave an empty name.
    EXPECT_EQ(referenceDisplayName("My Song.wav"), "My Song");
    EXPECT_EQ(referenceDisplayName("take.2.flac"), "take.2");
    EXPECT_EQ(referenceDisplayName(".wav"), ".wav");
    EXPECT_EQ(referenceDisplayName("noextension"), "noextension");

    // Targets are rounded to half units and kept between -24 and -5. A tie goes to the quieter
    // side: -7.25 is 14.5 half units below zero, becomes 15 and gives -7.5. -30 and -4 show the
    // two limits.
    struct Case { float integrated, target; };
    for (const auto c : { Case { -7.3f, -7.5f }, Case { -7.25f, -7.5f }, Case { -30.0f, -24.0f }, Case { -4.0f, -5.0f },
                          Case { -14.2f, -14.0f }, Case { -9.75f, -10.0f } })
        EXPECT_EQ(referenceTargetLufs(c.integrated), c.target) << c.integrated;

    ReferenceMeasurement m;
    m.status = ReferenceStatus::ok;
    m.name = "My Song";
    m.analysis.integrated = -9.8f;
    m.analysis.truePeak = -0.3f;
    m.analysis.range = 5.2f;
    EXPECT_EQ(referenceNotice(m), "Reference \"My Song\": -9.8 LUFS, -0.3 dBTP, LRA 5.2 LU");
}

TEST_F(ReferenceFixture, ThreeSecondsIsTheShortestReference)
{
    const auto shortPath = write("short.wav", { dullNoise(139200, 0.5f, 1) }, 48000.0); // 2.9 s
    EXPECT_EQ(processor.loadReference(shortPath), "Reference is too short (at least 3 seconds)");
    EXPECT_FALSE(processor.isReferenceLoaded());

    // Exactly at the limit, which must still be accepted: the minimum is inclusive.
    const auto longPath = write("Exact Three.wav", { dullNoise(144000, 0.5f, 1) }, 48000.0); // 3.0 s
    const auto notice = processor.loadReference(longPath);
    EXPECT_TRUE(notice.startsWith("Reference \"Exact Three\": ")) << notice;
    EXPECT_TRUE(notice.endsWith(" LU")) << notice;
    EXPECT_TRUE(processor.isReferenceLoaded());
}

TEST_F(ReferenceFixture, LoadSetsTheTargetAndTheStoredState)
{
    const auto path = write("Dull.flac", { dullNoise(48000 * 4, 0.5f, 2), dullNoise(48000 * 4, 0.5f, 3) }, 48000.0, true);
    const auto notice = processor.loadReference(path);
    const auto reference = processor.getReference();
    ASSERT_TRUE(reference.loaded) << notice;

    // Formats the loudness as the notice does, with one decimal, so the expected text follows from
    // the measurement and needs no fixed figure.
    char lufsText[16];
    std::snprintf(lufsText, sizeof(lufsText), "%.1f", static_cast<double>(reference.lufs));
    EXPECT_TRUE(notice.startsWith("Reference \"Dull\": " + juce::String(lufsText) + " LUFS, ")) << notice;
    EXPECT_TRUE(notice.contains(" dBTP, LRA ")) << notice;
    EXPECT_EQ(reference.name, "Dull");
    EXPECT_EQ(get("targetStyle"), 8.0f);
    // Exact, because the target is worked out from the same loudness that getReference gives.
    EXPECT_EQ(get("targetLufs"), referenceTargetLufs(reference.lufs));

    // Read back from the parameter tree, which is what gets saved, and not from the processor's
    // own copy.
    const auto stored = readReference(processor.getParameters().state);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->name, "Dull");

    // "Reference" as the target now means the file's curve, far from Balanced.
    EXPECT_EQ(processor.currentTargetCurve(), reference.curve);
    // Without this the check above would prove little: with equal curves, falling back to the
    // built-in one would look the same.
    EXPECT_NE(reference.curve, builtInCurve(0));
}

TEST_F(ReferenceFixture, OnlyTheFirstTenMinutesAreMeasured)
{
    // 20 minutes at 8 kHz mono: a quiet tone, then 20 dB louder.
    const double rate = 8000.0;
    // 4800000 samples, exactly ten minutes, so the louder tone begins where the measuring should
    // stop.
    const size_t half = static_cast<size_t>(600.0 * rate);
    std::vector<float> signal(2 * half);
    for (size_t i = 0; i < signal.size(); ++i)
        signal[i] = (i < half ? 0.05f : 0.5f) * static_cast<float>(std::sin(2.0 * M_PI * 1000.0 * static_cast<double>(i) / rate));
    const auto path = write("long.wav", { signal }, rate);
    // Keeps the first 10 s, all from the quiet part. The tone is steady, so its loudness equals
    // that of the full ten minutes.
    signal.resize(static_cast<size_t>(10.0 * rate));
    const auto quiet = analyseCapture(signal.data(), signal.data(), static_cast<int>(signal.size()), rate);

    processor.loadReference(path);
    ASSERT_TRUE(processor.isReferenceLoaded());
    // Measuring all twenty minutes would come out at least 17 dB higher, as the mean power would
    // be about 50 times that of the quiet tone. The tolerance cannot hide that.
    EXPECT_NEAR(processor.getReference().lufs, quiet.integrated, 0.1f);
}

TEST_F(ReferenceFixture, MonoFileReadsLikeBothChannelsTheSame)
{
    const auto x = dullNoise(48000 * 4, 0.4f, 5);
    processor.loadReference(write("mono.flac", { x }, 48000.0, true));
    const auto mono = processor.getReference();
    processor.loadReference(write("stereo.wav", { x, x }, 48000.0));
    const auto stereo = processor.getReference();
    ASSERT_TRUE(mono.loaded && stereo.loaded);
    // A mono file counted as a single channel would be about 3 LU lower, since equal channels add
    // their power. The small tolerances allow for 24-bit samples in one file and 16-bit in the
    // other.
    EXPECT_NEAR(mono.lufs, stereo.lufs, 0.01f);
    for (size_t b = 0; b < mono.curve.size(); ++b)
        EXPECT_NEAR(mono.curve[b], stereo.curve[b], 0.05f) << b;
}

TEST_F(ReferenceFixture, FailuresLeaveThePreviousReference)
{
    const auto good = write("Good.wav", { dullNoise(48000 * 4, 0.5f, 6) }, 48000.0);
    processor.loadReference(good);
    set("targetLufs", -11.0f);
    // The snapshots are taken after the target was moved by hand, so a failed load that set the
    // target again from the old reference would also show.
    const auto before = processor.getReference();
    ASSERT_TRUE(before.loaded);
    const auto stateBefore = processor.getParameters().state.createXml()->toString();

    juce::MemoryBlock goodBytes;
    ASSERT_TRUE(juce::File(good).loadFileAsData(goodBytes));
    const std::string garbage(5000, 'x');
    const std::string text = "not audio at all";

    struct Case { juce::String path, notice; };
    // Only unreadable files are named in their notice. The truncated file has 30 bytes, fewer than
    // the 44 that a WAV header needs before any sample. The silent one lasts 4 s, so it is refused
    // for its silence and not for its length.
    const Case cases[] = {
        { writeBytes("corrupt.wav", garbage.data(), garbage.size()), "Could not read corrupt.wav" },
        { writeBytes("truncated.wav", goodBytes.getData(), 30), "Could not read truncated.wav" },
        { writeBytes("notes.txt", text.data(), text.size()), "Could not read notes.txt" },
        { folder.getChildFile("missing.flac").getFullPathName(), "Could not read missing.flac" },
        { write("silent.wav", { std::vector<float>(48000 * 4, 0.0f) }, 48000.0), "Reference is silent" },
        { write("tiny.wav", { dullNoise(4800, 0.5f, 7) }, 48000.0), "Reference is too short (at least 3 seconds)" },
    };
    for (const auto& c : cases)
    {
        // All cases run on the same processor against one snapshot, so a change left behind by one
        // of them also fails those after it.
        EXPECT_EQ(processor.loadReference(c.path), c.notice);
        expectSameReference(processor.getReference(), before);
        EXPECT_EQ(get("targetLufs"), -11.0f);
        EXPECT_EQ(get("targetStyle"), 8.0f);
        EXPECT_EQ(processor.getParameters().state.createXml()->toString(), stateBefore) << c.notice;
    }
}

TEST_F(ReferenceFixture, ClearingFallsBackToBalancedOnlyFromReference)
{
    const auto path = write("Ref.wav", { dullNoise(48000 * 4, 0.5f, 8) }, 48000.0);
    processor.loadReference(path);
    ASSERT_EQ(get("targetStyle"), 8.0f);

    processor.clearReference();
    EXPECT_FALSE(processor.isReferenceLoaded());
    EXPECT_EQ(processor.getReference().name, "");
    // -100 stands for no measured loudness when nothing is loaded.
    EXPECT_EQ(processor.getReference().lufs, -100.0f);
    EXPECT_EQ(get("targetStyle"), 0.0f);
    // The properties must be gone, not just emptied, so that a saved state carries no trace of the
    // reference.
    EXPECT_FALSE(processor.getParameters().state.hasProperty(stateKeys::refCurve));
    EXPECT_FALSE(processor.getParameters().state.hasProperty(stateKeys::refName));

    // "Reference" without a reference is Balanced.
    set("targetStyle", 8.0f);
    // Style 8 can still be chosen with nothing loaded, so the curve needs a fallback at the point
    // of use as well as when clearing.
    EXPECT_EQ(processor.currentTargetCurve(), builtInCurve(0));

    // Loading moves the style to 8 again, so the change to 1 that follows is a deliberate choice
    // made while a reference is loaded.
    processor.loadReference(path);
    set("targetStyle", 1.0f);
    processor.clearReference();
    // Clearing resets the style only while it is 8: above it went from 8 to 0, here 1 stays 1.
    EXPECT_EQ(get("targetStyle"), 1.0f);
}
