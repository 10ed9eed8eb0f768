// Reference loading through the audio-file reader on the processor's loader
// thread: the streamed measurement, hostile files, cancelling, time limits.
#include "analysis/CaptureAnalyser.h"
#include "analysis/ReferenceTrack.h"
#include "core/MasterProcessor.h"
#include "core/StoredState.h"
#include "support/MusicFiles.h"
#include "support/TempFolder.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <cmath>
#include <fstream>
#include <random>
#include <thread>
#include <vector>

using namespace kvm;

namespace
{
using Clock = std::chrono::steady_clock;

// Measured on the steady clock, so a change of the system time during a test cannot stretch or
// shrink the result.
double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Noise with a slow level swing and a tone: loudness range, peaks and a tonal tilt to measure.
std::vector<float> music(size_t n, double rate, unsigned seed, float level)
{
    // Repeatable for a given seed within one build. The noise state and the tone are bounded by 1
    // and 0.3, so no sample exceeds 1.3 times `level`: at 0.4 the ceiling is 0.52, which leaves
    // the 16-bit files unclipped.
    std::vector<float> x(n);
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    float state = 0.0f;
    for (size_t i = 0; i < n; ++i)
    {
        const double t = static_cast<double>(i) / rate;
        // A one-pole low pass: each sample moves the state 8 % of the way to a fresh random value,
        // which takes energy out of the highs and gives the tonal tilt.
        state += 0.08f * (dist(rng) - state);
        // Runs between 0.10 and 1.00, a swing of 20 dB, once every 14.3 s or so (1 / 0.07 Hz).
        // Signals much shorter than that see only part of the swing.
        const float swing = static_cast<float>(0.55 + 0.45 * std::sin(2.0 * M_PI * 0.07 * t));
        x[i] = level * swing * (state + 0.3f * static_cast<float>(std::sin(2.0 * M_PI * 220.0 * t)));
    }
    return x;
}

// Appends the low `bytes` bytes of `v`, lowest first, as RIFF fields need: 350000 is 0x00055730
// and goes out as 30 57 05 00. `bytes` must not exceed 4, because shifting a 32-bit value by 32 or
// more is undefined.
void putLe(std::vector<uint8_t>& b, uint32_t v, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
// The same with the highest byte first, for the AIFF fields: 18 in four bytes goes out as 00 00 00
// 12.
void putBe(std::vector<uint8_t>& b, uint32_t v, int bytes)
{
    for (int i = bytes - 1; i >= 0; --i)
        b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// A 16-bit PCM WAV whose header says what it is told, over `dataBytes` of noise.
std::vector<uint8_t> wavClaiming(uint32_t channels, uint32_t rate, uint32_t claimedDataBytes, size_t dataBytes)
{
    // The header takes 44 bytes. `claimedDataBytes` goes into both size fields and `dataBytes`
    // only decides how much noise follows, so the two can disagree. `channels` is written in two
    // bytes and must stay below 65536.
    std::vector<uint8_t> b;
    const auto tag = [&b](const char* t) { b.insert(b.end(), t, t + 4); };
    tag("RIFF");
    // 36 is the rest of the header after this field: 4 for WAVE, 24 for the fmt chunk and 8 for
    // the data chunk's tag and size.
    putLe(b, 36 + claimedDataBytes, 4);
    tag("WAVE");
    tag("fmt ");
    putLe(b, 16, 4);
    putLe(b, 1, 2);
    putLe(b, channels, 2);
    putLe(b, rate, 4);
    putLe(b, rate * channels * 2, 4);
    putLe(b, channels * 2, 2);
    putLe(b, 16, 2);
    tag("data");
    putLe(b, claimedDataBytes, 4);
    std::mt19937 rng(3);
    for (size_t i = 0; i < dataBytes; ++i)
        b.push_back(static_cast<uint8_t>(rng()));
    return b;
}

// A 16-bit AIFF with `channels` channels and `frames` frames claimed over a little data.
std::vector<uint8_t> aiffClaiming(uint32_t channels, uint32_t frames, size_t dataBytes)
{
    // The chunk sizes here match the bytes that follow; only the COMM chunk claims too much. With
    // 32767 channels a frame takes 65534 bytes, so 350000 bytes hold five whole frames where a
    // million are claimed.
    std::vector<uint8_t> b;
    const auto tag = [&b](const char* t) { b.insert(b.end(), t, t + 4); };
    tag("FORM");
    // The size counts what follows it: 4 for AIFF, 26 for the COMM chunk (8 of tag and size, 18 of
    // content) and 16 for the SSND tag, size, offset and block size, then the samples.
    putBe(b, static_cast<uint32_t>(4 + 26 + 16 + dataBytes), 4);
    tag("AIFF");
    tag("COMM");
    putBe(b, 18, 4);
    putBe(b, channels, 2);
    putBe(b, frames, 4);
    putBe(b, 16, 2);
    const uint8_t rate44100[10] = { 0x40, 0x0E, 0xAC, 0x44, 0, 0, 0, 0, 0, 0 }; // 80-bit extended 44100
    b.insert(b.end(), rate44100, rate44100 + 10);
    tag("SSND");
    // The 8 covers the two zero fields below, which belong to the chunk's content and come before
    // the samples.
    putBe(b, static_cast<uint32_t>(8 + dataBytes), 4);
    putBe(b, 0, 4);
    putBe(b, 0, 4);
    std::mt19937 rng(4);
    for (size_t i = 0; i < dataBytes; ++i)
        b.push_back(static_cast<uint8_t>(rng()));
    return b;
}

// A file that cannot be opened gives an empty vector and no error, so callers have to check the
// size.
std::vector<uint8_t> fileBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return { std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>() };
}

// Reads one figure from Linux's /proc/self/status, where a line looks like "VmRSS:    12345 kB".
// The key must include the colon: std::stol skips the blanks after it and stops at the unit, but
// would throw on a leftover colon. Gives -1 when the file or the key is not there.
long statusKilobytes(const char* key)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(key, 0) == 0)
            return std::stol(line.substr(std::strlen(key)));
    return -1;
}

struct ReferenceLoadFixture : ::testing::Test
{
    // Ten minutes of 48 kHz stereo, written once for the tests that need a load to take a while.
    static juce::File sharedFolder;
    // Static because googletest builds a new fixture object for each test, and this 115 MB file
    // (28.8 million frames of 4 bytes) should be written just once. Tests only read it.
    static juce::String bigPath;

    static void SetUpTestSuite()
    {
        sharedFolder = kvmtest::makeUniqueTempFolder("kvm_reference_load");
        bigPath = writeWav(sharedFolder, "Long Song.wav", 48000.0, 600.0);
    }
    static void TearDownTestSuite() { sharedFolder.deleteRecursively(); }

    static juce::String writeWav(const juce::File& folder, const juce::String& name, double rate, double seconds,
                                 unsigned seed = 1)
    {
        // Writes 16-bit stereo by repeating one generated block of 262144 frames, about 5.5 s at
        // 48 kHz, so a long file costs little time and memory to make. The right channel uses the
        // next seed and so differs from the left. Gives an empty path if no writer can be made.
        const auto file = folder.getChildFile(name);
        juce::WavAudioFormat wav;
        auto stream = std::make_unique<juce::FileOutputStream>(file);
        std::unique_ptr<juce::AudioFormatWriter> writer(wav.createWriterFor(stream.get(), rate, 2, 16, {}, 0));
        if (writer == nullptr)
            return {};
        // On success the writer owns the stream and deletes it, so the pointer must be let go
        // here. Releasing it before the null check would leak the stream when createWriterFor
        // fails.
        stream.release();
        const int block = 1 << 18;
        const auto total = static_cast<juce::int64>(rate * seconds);
        auto left = music(static_cast<size_t>(block), rate, seed, 0.4f);
        auto right = music(static_cast<size_t>(block), rate, seed + 1, 0.4f);
        // The last block is shortened to fit: 600 s at 48 kHz is 28800000 frames, that is 109 full
        // blocks and one of 226304.
        for (juce::int64 done = 0; done < total; done += block)
        {
            const float* channels[] = { left.data(), right.data() };
            writer->writeFromFloatArrays(channels, 2, static_cast<int>(std::min<juce::int64>(block, total - done)));
        }
        // The writer is destroyed as the function returns, which completes the header and closes
        // the file before the caller can open it.
        return file.getFullPathName();
    }

    // New for each test, so every test starts without a reference and with the default time limit.
    MasterProcessor processor;
    juce::File folder;

    void SetUp() override { folder = kvmtest::makeUniqueTempFolder("kvm_reference_load_case"); }
    void TearDown() override { folder.deleteRecursively(); }

    juce::String writeBytes(const juce::String& name, const std::vector<uint8_t>& bytes)
    {
        const auto file = folder.getChildFile(name);
        EXPECT_TRUE(file.replaceWithData(bytes.data(), bytes.size()));
        return file.getFullPathName();
    }

    float get(const char* id) { return processor.getParameters().getRawParameterValue(id)->load(); }
    // The whole parameter tree as text, so that one comparison shows a property added, removed or
    // changed by a load that should have left things alone.
    juce::String state() { return processor.getParameters().state.createXml()->toString(); }

    // Polls as the editor's tick does until a notice arrives (at most `seconds`).
    juce::String pollUntilNotice(double seconds)
    {
        const auto start = Clock::now();
        while (secondsSince(start) < seconds)
        {
            const auto notice = processor.pollReference();
            if (notice.isNotEmpty())
                return notice;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // An empty string means the time ran out. Some tests expect exactly that, to show that a
        // dropped load stays silent.
        return {};
    }
};

juce::File ReferenceLoadFixture::sharedFolder;
juce::String ReferenceLoadFixture::bigPath;

} // namespace

TEST(CaptureAnalyserTest, BlockByBlockEqualsTheWholeRecording)
{
    // Any block sizes give analyseCapture's numbers (tolerance 1e-4 dB / LU;
    // the arithmetic is the same, so they agree to the bit in practice).
    const double rate = 44100.0;
    // Forty seconds span almost three level swings, so the loudness range has something to
    // measure.
    const auto left = music(static_cast<size_t>(rate * 40.0), rate, 11, 0.5f);
    const auto right = music(left.size(), rate, 12, 0.3f);
    const auto whole = analyseCapture(left.data(), right.data(), static_cast<int>(left.size()), rate);
    ASSERT_TRUE(whole.ok);

    std::mt19937 rng(5);
    // From one sample at a time up to blocks of more than two seconds. The generator carries on
    // between rounds, so each round cuts the signal differently.
    for (const int maxBlock : { 1, 64, 4096, 100000 })
    {
        CaptureAnalyser analyser;
        analyser.prepare(rate);
        std::uniform_int_distribution<int> size(1, maxBlock);
        for (size_t start = 0; start < left.size();)
        {
            // Sizes start at 1, so the loop always moves forward, and the last block is cut to the
            // samples left.
            const int len = static_cast<int>(std::min<size_t>(static_cast<size_t>(size(rng)), left.size() - start));
            analyser.process(left.data() + start, right.data() + start, len);
            start += static_cast<size_t>(len);
        }
        const auto streamed = analyser.result();
        EXPECT_EQ(streamed.ok, whole.ok);
        EXPECT_NEAR(streamed.integrated, whole.integrated, 1e-4f) << maxBlock;
        EXPECT_NEAR(streamed.truePeak, whole.truePeak, 1e-4f) << maxBlock;
        EXPECT_NEAR(streamed.range, whole.range, 1e-4f) << maxBlock;
        EXPECT_NEAR(streamed.seconds, whole.seconds, 1e-9) << maxBlock;
        for (size_t b = 0; b < whole.curve.size(); ++b)
            EXPECT_NEAR(streamed.curve[b], whole.curve[b], 1e-4f) << maxBlock << " band " << b;
    }

    // The peak of the last samples counts, as in analyseCapture.
    std::vector<float> spike(48000 * 4, 0.01f);
    // The spike is the very last sample, where a meter that still holds delayed samples would miss
    // it. The rest lies at -40 dB and the spike near -0.9 dB, so a miss could not pass the
    // tolerance.
    spike.back() = 0.9f;
    CaptureAnalyser analyser;
    analyser.prepare(48000.0);
    analyser.process(spike.data(), spike.data(), static_cast<int>(spike.size()));
    EXPECT_NEAR(analyser.result().truePeak,
                analyseCapture(spike.data(), spike.data(), static_cast<int>(spike.size()), 48000.0).truePeak, 1e-4f);
}

TEST_F(ReferenceLoadFixture, GoodFileGivesWhatTheWholeFileMeasurementGives)
{
    // The old way: the whole file read into memory with the framework's reader, then analyseCapture.
    const auto path = writeWav(folder, "My Song.wav", 44100.0, 20.0, 7);
    double rate = 0.0;
    juce::AudioBuffer<float> samples;
    {
        juce::WavAudioFormat wav;
        std::unique_ptr<juce::AudioFormatReader> reader(
            wav.createReaderFor(new juce::FileInputStream(juce::File(path)), true));
        // The reader owns the file stream, and this inner scope ends it before the processor opens
        // the same file.
        ASSERT_NE(reader, nullptr);
        rate = reader->sampleRate;
        samples.setSize(2, static_cast<int>(reader->lengthInSamples));
        reader->read(&samples, 0, samples.getNumSamples(), 0, true, true);
    }
    ReferenceMeasurement expected;
    expected.status = ReferenceStatus::ok;
    expected.fileName = "My Song.wav";
    expected.name = "My Song";
    expected.analysis = analyseCapture(samples.getReadPointer(0), samples.getReadPointer(1), samples.getNumSamples(), rate);

    // Synchronously, and started, then polled as the editor does: the same outcome.
    const auto notice = processor.loadReference(path);
    // Compares text in which the figures have one decimal; the finer comparison with the in-memory
    // analysis follows in the loop over both processors.
    EXPECT_EQ(notice, referenceNotice(expected));
    MasterProcessor polled;
    polled.startReferenceLoad(path);
    EXPECT_TRUE(polled.isReferenceLoading());
    juce::String polledNotice;
    // Allows at least 30 s (3000 ticks of 10 ms) and ends at the first notice.
    for (int tick = 0; tick < 3000 && polledNotice.isEmpty(); ++tick)
    {
        polledNotice = polled.pollReference();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(polledNotice, notice);
    EXPECT_FALSE(polled.isReferenceLoading());

    for (auto* p : { &processor, &polled })
    {
        const auto reference = p->getReference();
        EXPECT_TRUE(reference.loaded);
        EXPECT_EQ(reference.name, "My Song");
        EXPECT_NEAR(reference.lufs, expected.analysis.integrated, 1e-4f);
        for (size_t b = 0; b < reference.curve.size(); ++b)
            EXPECT_NEAR(reference.curve[b], expected.analysis.curve[b], 1e-4f) << b;
        auto& tree = p->getParameters();
        EXPECT_EQ(tree.getRawParameterValue("targetStyle")->load(), 8.0f);
        // An exact comparison works although the loudness may differ by 1e-4, because the target
        // is rounded to half units.
        EXPECT_EQ(tree.getRawParameterValue("targetLufs")->load(), referenceTargetLufs(expected.analysis.integrated));
        const auto stored = readReference(tree.state);
        ASSERT_TRUE(stored.has_value());
        EXPECT_EQ(stored->name, "My Song");
    }
    EXPECT_EQ(processor.getParameters().state.getProperty(stateKeys::refCurve),
              polled.getParameters().state.getProperty(stateKeys::refCurve));
}

TEST_F(ReferenceLoadFixture, CompressedFilesAreMeasuredOverWhatTheyHold)
{
    // Made with Debian's encoders; loudness as the WAV within 0.5 LU (lossy
    // coding), and a 2 s file is too short whatever length its header gives.
    const auto wav = writeWav(folder, "source.wav", 48000.0, 8.0, 21);
    const auto shortWav = writeWav(folder, "short.wav", 48000.0, 2.0, 22);
    // A separate processor measures the WAV, so the figure the compressed files are held against
    // comes from no lossy decoder.
    MasterProcessor plain;
    ASSERT_TRUE(plain.loadReference(wav).startsWith("Reference \"source\""));
    const float lufs = plain.getReference().lufs;

    for (const char* extension : { ".mp3", ".ogg", ".m4a", ".opus", ".flac" })
    {
        for (const bool isShort : { false, true })
        {
            const auto out = folder.getChildFile(juce::String(isShort ? "short" : "song") + extension);
            const auto command = "ffmpeg -nostdin -loglevel error -y -i '" + (isShort ? shortWav : wav) + "' '"
                                 + out.getFullPathName() + "'";
            // A non-zero status means ffmpeg is missing or lacks an encoder. That stops the test
            // here, before a missing file could be taken for a reader's failure.
            ASSERT_EQ(std::system(command.toRawUTF8()), 0) << command;
            const auto notice = processor.loadReference(out.getFullPathName());
            if (isShort)
            {
                EXPECT_EQ(notice, "Reference is too short (at least 3 seconds)") << extension;
                continue;
            }
            ASSERT_TRUE(notice.startsWith("Reference \"song\"")) << extension << ": " << notice;
            EXPECT_NEAR(processor.getReference().lufs, lufs, 0.5f) << extension;
        }
    }
}

TEST_F(ReferenceLoadFixture, HostileFilesAreRefusedQuicklyAndChangeNothing)
{
    const auto good = writeWav(folder, "Good.wav", 48000.0, 5.0, 3);
    // With a reference already in place, a refused file has something to damage: the name, the
    // curve and the target all have to survive.
    ASSERT_TRUE(processor.loadReference(good).startsWith("Reference \"Good\""));
    const auto before = state();

    struct Case
    {
        juce::String path;
        bool mustFail; // a mutation may leave the file decodable: then it need only not crash
    };
    std::vector<Case> cases = {
        { writeBytes("wide.wav", wavClaiming(1921, 48000, 350000, 350000)), true },
        { writeBytes("wide.aiff", aiffClaiming(32767, 1000000, 350000)), true },
        // 384 kHz for 600 s claimed (1.8 GB as floats), 350 KB there.
        { writeBytes("fast.wav", wavClaiming(2, 384000, 384000u * 600u * 4u, 350000)), true },
    };
    const auto ogg = fileBytes(kvmtest::musicFiles()[0]);
    // fileBytes gives nothing for a missing file, and the remainder by `span` below would then
    // divide by zero. The bound also keeps the 4096-byte header range inside the file.
    ASSERT_GT(ogg.size(), 20000u);
    std::mt19937 rng(9);
    for (int i = 0; i < 12; ++i)
    {
        // Each round starts again from the intact bytes, so damage does not pile up from file to
        // file.
        auto bytes = ogg;
        // Headers (first 4 KB) and audio packets alike, a few bytes at a time.
        const size_t span = i < 6 ? 4096 : bytes.size();
        for (int k = 0; k < 8; ++k)
            bytes[rng() % span] = static_cast<uint8_t>(rng());
        // Cut after the bytes are changed, so in a longer file some changes of the last six rounds
        // can fall in the part removed. The stream may then also end in the middle of a page.
        bytes.resize(std::min<size_t>(bytes.size(), 300000));
        cases.push_back({ writeBytes("mutated" + juce::String(i) + ".ogg", bytes), false });
    }

    for (const auto& c : cases)
    {
        const auto start = Clock::now();
        const auto notice = processor.loadReference(c.path);
        const double took = secondsSince(start);
        const auto name = referenceFileName(c.path);
        EXPECT_LT(took, 10.0) << notice; // generous: the old readers looped for ever here
        if (c.mustFail)
        {
            // Either notice is right, since a reader may refuse the header or deliver just what is
            // there. The 384 kHz file holds 87500 frames, about 0.23 s, and the 1921-channel one
            // 91 whole frames.
            EXPECT_TRUE(notice == "Could not read " + name || notice == "Reference is too short (at least 3 seconds)")
                << notice;
        }
        if (! notice.startsWith("Reference \""))
        {
            EXPECT_EQ(state(), before) << notice;
            EXPECT_EQ(processor.getReference().name, "Good") << notice;
        }
        else
        {
            // This file still decoded and replaced the reference. Loading the good one again
            // brings back the state that `before` describes, which the next case is compared with.
            ASSERT_TRUE(processor.loadReference(good).startsWith("Reference \"Good\""));
        }
    }
}

TEST_F(ReferenceLoadFixture, LongFileLoadsInBoundedMemory)
{
    // Ten minutes of 48 kHz stereo held as floats would be 230 MB; streamed,
    // the load adds a few MB at most (bound 64 MB on the peak resident size).
    processor.setReferenceTimeLimit(600.0); // instrumented builds measure slowly
    std::ofstream("/proc/self/clear_refs") << "5"; // resets the peak (VmHWM) to the current size
    // The temporary stream above is closed at the end of its statement, so the reset has taken
    // effect before this reading. Had it been refused, an older peak could only make the growth
    // look larger.
    const long rssBefore = statusKilobytes("VmRSS:");
    const auto notice = processor.loadReference(bigPath);
    const long peak = statusKilobytes("VmHWM:");
    ASSERT_TRUE(notice.startsWith("Reference \"Long Song\"")) << notice;
    // Catches the -1 of a system without these figures, which would make the difference below
    // meaningless.
    ASSERT_GT(rssBefore, 0);
    RecordProperty("peakGrowthKilobytes", static_cast<int>(peak - rssBefore));
#if ! defined(KVM_SANITIZE_BUILD) // the sanitizer keeps freed memory in quarantine
    EXPECT_LT(peak - rssBefore, 64 * 1024) << "peak grew by " << (peak - rssBefore) << " kB";
#endif
}

TEST_F(ReferenceLoadFixture, NewerLoadCancelsTheOlder)
{
    // Written before the clock starts, so the time measured below covers loading only.
    const auto small = writeWav(folder, "Small.wav", 48000.0, 4.0, 5);
    processor.startReferenceLoad(bigPath);
    // Gives the first load time to get going, so that the second one interrupts work in progress.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const auto start = Clock::now();
    processor.startReferenceLoad(small);
    // Takes the first notice of any kind, so one from the older load would show up here and fail
    // the next check.
    const auto notice = pollUntilNotice(60.0);
    EXPECT_TRUE(notice.startsWith("Reference \"Small\"")) << notice;
    EXPECT_EQ(processor.getReference().name, "Small");
    EXPECT_LT(secondsSince(start), 10.0); // did not wait for ten minutes of audio first

    // Nothing of the older load turns up later.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // The one notice has been handed out already, so a further poll must have nothing to tell.
    EXPECT_EQ(processor.pollReference(), "");
    EXPECT_FALSE(processor.isReferenceLoading());
    EXPECT_EQ(processor.getReference().name, "Small");
}

TEST_F(ReferenceLoadFixture, SlowLoadGivesUpAtItsTimeLimit)
{
    const auto before = state();
    processor.setReferenceTimeLimit(0.05);
    const auto start = Clock::now();
    const auto notice = processor.loadReference(bigPath);
    EXPECT_TRUE(notice.startsWith("Gave up reading Long Song.wav")) << notice;
    // A hundred times the limit, which leaves room for a busy machine yet is far less than a load
    // without a limit might take.
    EXPECT_LT(secondsSince(start), 5.0);
    EXPECT_EQ(state(), before);
    EXPECT_FALSE(processor.isReferenceLoaded());

    // Clearing while a load runs: the load is dropped.
    processor.setReferenceTimeLimit(kReferenceTimeLimitSeconds);
    processor.startReferenceLoad(bigPath);
    processor.clearReference();
    EXPECT_FALSE(processor.isReferenceLoading());
    // Empty after the full 0.2 s: the cleared load reports neither a result nor a failure.
    EXPECT_EQ(pollUntilNotice(0.2), "");
    EXPECT_FALSE(processor.isReferenceLoaded());
}

TEST_F(ReferenceLoadFixture, DestroyingTheProcessorDuringALoadReturnsPromptly)
{
    // Without a wait the processor goes away while its load is just starting; with 50 ms it is
    // likely to be reading.
    for (const int waitMs : { 0, 50 })
    {
        auto owner = std::make_unique<MasterProcessor>();
        owner->startReferenceLoad(bigPath);
        std::this_thread::sleep_for(std::chrono::milliseconds(waitMs));
        const auto start = Clock::now();
        // The destructor runs here, on the test's thread, and is the only thing timed.
        owner.reset();
        EXPECT_LT(secondsSince(start), 5.0) << waitMs;
    }
}
