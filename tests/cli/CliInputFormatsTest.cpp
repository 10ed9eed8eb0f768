// kvmaster reads compressed inputs at their exact length (gapless), and a
// damaged input is refused with its reason and the input-invalid code.
#include "CliFixture.h"

#include "io/AudioFileReader.h"

using kvmtest::CliTest;

namespace
{

// Runs the command through the shell with its output discarded, so a missing program or encoder
// shows only as false. File names in the arguments must already be quoted.
bool ffmpeg(const std::string& arguments)
{
    return std::system(("ffmpeg -nostdin -v error -y " + arguments + " >/dev/null 2>&1").c_str()) == 0;
}

} // namespace

// A neutral master (maximizer off, 32-bit float out) of an Opus, an AAC and an
// MP3 file has exactly the original's length, and its samples are the
// decoded input's.
TEST_F(CliTest, CompressedInputsAreMasteredAtExactlyTheirLength)
{
    // Opus gets a 48 kHz source because the encoder does not take 44.1 kHz: a resampled file would
    // have another sample count than its source.
    struct Case { const char* name; const char* encode; double rate; int channels; };
    for (const auto& c : { Case { "in.opus", "-c:a libopus", 48000.0, 2 }, Case { "in.m4a", "-c:a aac", 44100.0, 2 },
                           Case { "in-mono.m4a", "-c:a aac", 48000.0, 1 }, Case { "in.mp3", "-c:a libmp3lame", 44100.0, 2 } })
    {
        SCOPED_TRACE(c.name);
        const auto sourceName = std::string(c.name) + ".source.wav";
        const auto source = writeTestWav(sourceName.c_str(), c.channels, c.rate, 2.5);
        const auto in = path(c.name);
        ASSERT_TRUE(ffmpeg("-i " + quote(source) + " " + c.encode + " " + quote(in)));
        const auto outName = std::string(c.name) + ".out.wav";
        const auto out = path(outName.c_str());
        // Float output is not rounded to an integer grid, which the exact comparison of samples
        // below relies on.
        const auto r = run({ "master", in, out, "--set", "maxOn=0", "--bits", "32f", "--quiet" });
        ASSERT_EQ(r.code, 0) << r.err;

        const auto original = readAll(source);
        const auto mastered = readAll(out);
        ASSERT_EQ(mastered.getNumChannels(), c.channels);
        // 2.5 s at 44.1 kHz are 110250 samples, about 107.7 AAC frames of 1024, so encoder delay
        // or padding left in would change the count.
        EXPECT_EQ(mastered.getNumSamples(), original.getNumSamples());

        kvm::io::ReadError error;
        auto reader = kvm::io::AudioFileReader::open(in, {}, error);
        ASSERT_NE(reader, nullptr) << error.message;
        // Sized by the mastered file, so the loops below stay inside both buffers even when the
        // length check above has failed.
        juce::AudioBuffer<float> decoded(c.channels, mastered.getNumSamples());
        ASSERT_TRUE(reader->read(0, decoded.getArrayOfWritePointers(), c.channels, decoded.getNumSamples()));
        for (int ch = 0; ch < c.channels; ++ch)
            for (int i = 0; i < decoded.getNumSamples(); ++i)
                ASSERT_EQ(mastered.getSample(ch, i), decoded.getSample(ch, i)) << "channel " << ch << " sample " << i;
    }
}

TEST_F(CliTest, DamagedInputGetsItsReasonAndTheInputInvalidCode)
{
    const auto source = writeTestWav("source.wav", 2, 44100.0, 3.0);
    const auto whole = path("whole.flac");
    ASSERT_TRUE(ffmpeg("-i " + quote(source) + " -c:a flac " + quote(whole)));
    const auto cut = path("cut.flac");
    {
        // Half of the bytes keep the FLAC header, which still states the full length. The file is
        // thus recognised as audio and fails for its missing frames, not as an unknown format.
        juce::MemoryBlock data;
        juce::File(whole).loadFileAsData(data);
        juce::File(cut).replaceWithData(data.getData(), data.getSize() / 2);
    }
    const auto out = path("out.wav");
    const auto r = run({ "master", cut, out, "--quiet" });
    EXPECT_EQ(r.code, 4);
    // Searching backwards from position 0 can only match at the start, so this tests the prefix.
    EXPECT_EQ(r.err.rfind("kvmaster: input file is truncated: " + cut, 0), 0u) << r.err;
    EXPECT_NE(r.err.find("frames are missing"), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_FALSE(juce::File(out).exists());

    // One good and one damaged file: the good one is still reported, while the exit code tells of
    // the failure.
    const auto analysis = run({ "analyze", whole, cut, "--json", "--quiet" });
    EXPECT_EQ(analysis.code, 4);
    const auto json = juce::JSON::parse(juce::String(analysis.out));
    // The pointer refers to the array held by json, and is null when the property is no array.
    const auto* failures = json.getProperty("failures", {}).getArray();
    ASSERT_NE(failures, nullptr) << analysis.out;
    ASSERT_EQ(failures->size(), 1);
    EXPECT_EQ((*failures)[0].getProperty("file", {}).toString(), juce::String(cut));
    EXPECT_TRUE((*failures)[0].getProperty("reason", {}).toString().contains("truncated")) << analysis.out;
    EXPECT_EQ(static_cast<int>((*failures)[0].getProperty("code", {})), 4);
    EXPECT_EQ(json.getProperty("files", {}).getArray()->size(), 1);
}
