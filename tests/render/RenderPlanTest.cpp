// How a render is planned from its options, before any audio: when a target
// is in force and the file is corrected to it, what contradicts it, and what
// a delivery profile fills in (and an explicit option keeps).
#include "render/Master.h"

#include <gtest/gtest.h>

#include <functional>

namespace
{

using namespace kvm::render;

// Both tests are tables: each row fills fresh Options through a small lambda, a planner runs on
// them and the outcome is compared with the row's expected values. The first table goes through
// planRun, which judges a whole Run and leaves aimed, correct and measure in it; the second goes
// through planOutput, which settles format, bits, bitrate and rate in an OutputPlan. A failing row
// is named by its text, through SCOPED_TRACE.
TEST(RenderPlan, ATargetInForceIsMetAndOnlyThen)
{
    struct Case
    {
        const char* what;
        std::function<void(Options&)> set;
        // When this is not noFailure, the flags and measure after it are never compared, so their
        // values in such rows mean nothing.
        int code;
        // The two part ways only under noCorrection: "a target kept from" expects aimed true but
        // correct false.
        bool aimed, correct;
        LevelMeasure measure = LevelMeasure::integrated;
    };
    // Some rows work as pairs. maxGain=6 is refused beside the podcast target but accepted with
    // noCorrection, so the clash is with correcting, not with aiming. The audiobook profile is
    // measured by RMS until a LUFS target is given, which brings back integrated.
    const std::vector<Case> cases {
        { "nothing asked", [](Options&) {}, noFailure, false, false },
        { "--target-lufs", [](Options& o) { o.hasTargetLufs = true, o.targetLufs = -16.0; }, noFailure, true, true },
        { "a profile with a target", [](Options& o) { o.profile = "ebu"; }, noFailure, true, true },
        { "a profile without one", [](Options& o) { o.profile = "CD"; }, noFailure, false, false },
        { "an RMS profile", [](Options& o) { o.profile = "audiobook"; }, noFailure, true, true, LevelMeasure::rms },
        { "an RMS profile, a LUFS target given",
          [](Options& o) { o.profile = "audiobook", o.hasTargetLufs = true, o.targetLufs = -18.0; }, noFailure, true, true },
        { "the Assistant", [](Options& o) { o.assist = true; }, noFailure, true, true },
        { "an album", [](Options& o) { o.albumDir = "/tmp"; }, noFailure, true, true },
        { "a target kept from", [](Options& o) { o.hasTargetLufs = true, o.noCorrection = true; }, noFailure, true, false },
        { "no target to keep from", [](Options& o) { o.noCorrection = true; }, usageError, false, false },
        { "corrected and not", [](Options& o) { o.toTarget = true, o.noCorrection = true; }, usageError, false, false },
        { "a gain beside a target", [](Options& o) { o.profile = "podcast", o.sets = { "maxGain=6" }; }, usageError, false, false },
        { "the maximizer off beside a target", [](Options& o) { o.assist = true, o.sets = { "maxOn=Off" }; }, usageError, false, false },
        { "a gain kept", [](Options& o) { o.assist = true, o.noCorrection = true, o.sets = { "maxGain=6" }; }, noFailure, true, false },
        { "an RMS profile for an album", [](Options& o) { o.profile = "audiobook", o.albumDir = "/tmp"; }, usageError, false, false },
        { "an unknown profile", [](Options& o) { o.profile = "spotify"; }, usageError, false, false },
        { "a target out of range", [](Options& o) { o.hasTargetLufs = true, o.targetLufs = -100.0; }, usageError, false, false },
        { "a ceiling out of range", [](Options& o) { o.hasCeiling = true, o.ceiling = -6.0; }, usageError, false, false },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        // Qualified because testing::Test has a member function called Run, which the plain name
        // would find inside a test body.
        kvm::render::Run run;
        c.set(run.options);
        const auto f = planRun(run);
        EXPECT_EQ(f.code, c.code) << f.message;
        // This tests the expected code, not the returned one, so a row that is wrongly refused
        // still has its fields compared.
        if (c.code != noFailure)
            continue;
        EXPECT_EQ(run.aimed, c.aimed);
        EXPECT_EQ(run.correct, c.correct);
        EXPECT_EQ(run.measure, c.measure);
    }
}

TEST(RenderPlan, AProfileFillsInWhatNoOptionGave)
{
    struct Case
    {
        const char* what;
        std::function<void(Options&)> set;
        const char* out; // "" for a folder of files
        kvm::io::FileFormat format;
        // The one that does not apply to the format is 0: MP3 has 0 bits and a bitrate of 192, WAV
        // has 24 bits and a bitrate of 0.
        int bits, bitrate;
        double rate;
        const char *formatSource, *rateSource;
    };
    // Format and rate are decided separately. For audiobook, naming book.wav turns MP3 at 192 into
    // 24-bit WAV, yet the rate of 44100 still comes from the profile. For cd, the options replace
    // 16 bits and 44100 with 24 and 48000 while the format stays the profile's.
    const std::vector<Case> cases {
        { "audiobook into a folder", [](Options& o) { o.profile = "audiobook"; }, "", kvm::io::FileFormat::mp3, 0, 192, 44100.0,
          "profile audiobook", "profile audiobook" },
        { "audiobook as a named WAV", [](Options& o) { o.profile = "audiobook"; }, "book.wav", kvm::io::FileFormat::wav, 24, 0,
          44100.0, "OUT's extension", "profile audiobook" },
        { "a CD", [](Options& o) { o.profile = "cd"; }, "", kvm::io::FileFormat::wav, 16, 0, 44100.0, "profile cd",
          "profile cd" },
        { "a CD at a rate given", [](Options& o) { o.profile = "cd", o.rate = "48000", o.bits = "24"; }, "", kvm::io::FileFormat::wav,
          24, 0, 48000.0, "profile cd", "--rate" },
        { "a CD profile for Opus keeps Opus's rate", [](Options& o) { o.profile = "cd"; }, "x.opus", kvm::io::FileFormat::opus, 0,
          160, 0.0, "OUT's extension", "Opus" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        Options o;
        c.set(o);
        OutputPlan plan;
        const juce::File out = juce::File::getCurrentWorkingDirectory().getChildFile(c.out);
        // A null OUT stands for a folder, where no extension can choose the format.
        const auto f = planOutput(o, *c.out != '\0' ? &out : nullptr, plan);
        ASSERT_EQ(f.code, noFailure) << f.message;
        EXPECT_EQ(plan.format, c.format);
        EXPECT_EQ(plan.bits, c.bits);
        EXPECT_EQ(bitrateOf(plan), c.bitrate);
        EXPECT_EQ(plan.rate, c.rate);
        EXPECT_EQ(plan.formatSource, c.formatSource);
        EXPECT_EQ(plan.rateSource, c.rateSource);
    }
}

} // namespace
