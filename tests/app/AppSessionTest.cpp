// The app without its window, on the message thread as the app runs it:
// the whole-song Assistant sets what `kvmaster assist` sets, each song keeps
// its chain (also from one run of the app to the next), files that cannot be
// used change nothing, and an export is, byte for byte, what `kvmaster
// master` writes with the same settings (one song and an album), while the
// message thread keeps running and a cancel leaves no file.
#include "AppTestSupport.h"

#include "app/AppSession.h"
#include "app/ExportDialog.h"

#include "core/ParameterIds.h"
#include "core/UserPresets.h"

#include <ebur128.h>
#include <gtest/gtest.h>

using namespace kvm;

namespace
{

// Each test gets its own temporary folder for songs, settings and kept chains, with a session
// built over it. The session works in the background, so the helpers start something and then run
// the message loop until it shows a result. A failed ASSERT inside a void helper leaves only that
// helper, and the test itself goes on.
class AppSessionTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        folder = kvmtest::makeUniqueTempFolder("kvm-session");
        makeSession();
    }
    void TearDown() override
    {
        // The session was built on a reference to the settings, so it goes first. The folder
        // holding both their files goes last.
        session.reset();
        settings.reset();
        folder.deleteRecursively();
    }

    // Also stands for a restart in the middle of a test: the folder stays, so the new session
    // finds what the old one wrote. The notices gathered so far stay too.
    void makeSession()
    {
        // Assigning the new settings below destroys the old ones, which the old session still
        // refers to, so that session has to be gone by then.
        session.reset();
        juce::PropertiesFile::Options options;
        options.applicationName = "settings";
        options.filenameSuffix = ".xml";
        options.folderName = folder.getFullPathName();
        // The full path is passed in, so the settings stay in the test's folder and not in the
        // user's own.
        settings = std::make_unique<juce::PropertiesFile>(folder.getChildFile("settings.xml"), options);
        session = std::make_unique<app::AppSession>(*settings, folder.getChildFile("chains"), false);
        session->onNotice = [this](const juce::String& text) { notices.add(text); };
    }

    // EXPECT and not ASSERT, because ASSERT can only return from a void function. A failed cut
    // marks the test as failed but still hands back the path.
    juce::File cut(const char* name, double offset, double seconds)
    {
        const auto file = folder.getChildFile(name);
        EXPECT_TRUE(apptest::cutMusic(file, offset, seconds));
        return file;
    }

    // Opens songs and waits until each is read through (or refused).
    void open(const juce::Array<juce::File>& files)
    {
        session->openSongs(files);
        ASSERT_TRUE(apptest::pumpUntil(
            [&] {
                // A song counts as read once it has an analysis. A refused file must therefore
                // leave the list, or the wait runs its full minute; an empty list passes at once.
                for (int i = 0; i < session->getSongCount(); ++i)
                    if (session->getSong(i).analysis == nullptr)
                        return false;
                return true;
            },
            60000));
        // The condition is never true, so this runs the loop for the full 100 ms; its false result
        // is expected and ignored.
        apptest::pumpUntil([] { return false; }, 100); // the refusals' notices
    }

    float value(const char* id) { return render::realValue(session->getProcessor(), id); }
    void set(const char* id, double v) { ASSERT_EQ(render::setParameter(session->getProcessor(), id, v).code, render::noFailure); }

    // Waits up to five minutes for the job to end, in success or not; the caller reads which from
    // getFailure().
    app::ExportJob& exportAndWait(const app::ExportRequest& request)
    {
        auto* job = session->startExport(request);
        EXPECT_NE(job, nullptr);
        EXPECT_TRUE(apptest::pumpUntil([job] { return job->isDone(); }, 300000));
        return *job;
    }

    juce::File folder;
    std::unique_ptr<juce::PropertiesFile> settings;
    std::unique_ptr<app::AppSession> session;
    // In order of arrival, across sessions. A test that looks for one file's notice clears the
    // list first, so that an earlier one cannot match.
    juce::StringArray notices;
};

bool sameBytes(const juce::File& a, const juce::File& b)
{
    juce::MemoryBlock x, y;
    // A file that cannot be read, or two empty ones, count as different, so an export that wrote
    // nothing cannot pass.
    return a.loadFileAsData(x) && b.loadFileAsData(y) && x.getSize() > 0 && x == y;
}

// Integrated loudness and true peak as libebur128 reads the file (decoded by ffmpeg).
std::pair<double, double> ebur128Of(const juce::File& file)
{
    const auto raw = file.getSiblingFile(file.getFileNameWithoutExtension() + ".f32");
    // Decodes to interleaved stereo 32-bit floats. If that fails, the values returned lie far
    // outside what a caller would accept, so its checks fail too.
    if (apptest::shell("ffmpeg -nostdin -v error -y -i " + apptest::shellQuoted(file.getFullPathName()) + " -f f32le -ac 2 "
                       + apptest::shellQuoted(raw.getFullPathName()))
        != 0)
        return { -999.0, 999.0 };
    juce::MemoryBlock bytes;
    raw.loadFileAsData(bytes);
    raw.deleteFile();
    // The rate is fixed here and ffmpeg is not told to resample, so the file has to be at 44.1
    // kHz.
    auto* state = ebur128_init(2, 44100, EBUR128_MODE_I | EBUR128_MODE_TRUE_PEAK);
    // A frame is two 4-byte floats, hence the 8: 12 s make 4233600 bytes, or 529200 frames.
    ebur128_add_frames_float(state, static_cast<const float*>(bytes.getData()), bytes.getSize() / 8);
    double lufs = 0.0, left = 0.0, right = 0.0;
    ebur128_loudness_global(state, &lufs);
    ebur128_true_peak(state, 0, &left);
    ebur128_true_peak(state, 1, &right);
    ebur128_destroy(&state);
    // The peaks come back as linear values; the higher channel counts, and 0.5 would give about
    // -6.02 dB.
    return { lufs, 20.0 * std::log10(std::max(left, right)) };
}

} // namespace

TEST_F(AppSessionTest, WholeSongAssistSetsWhatKvmasterAssistSets)
{
    // At 14 s the song is as long as the stretch named in the notice below, so the Assistant
    // listens to all of it.
    const auto song = cut("assist.flac", 40.0, 14.0);
    open({ song });
    ASSERT_NE(session->getCurrentSong(), nullptr);
    session->assistWholeSong();
    ASSERT_TRUE(apptest::pumpUntil([&] { return ! session->isAssisting(); }, 120000));
    ASSERT_TRUE(notices.joinIntoString("\n").contains("Assistant, on the loudest 14 s (0:00-0:13): ")) << notices.joinIntoString("\n");

    const auto preset = folder.getChildFile("cli.kvmaster");
    // The command line's result travels through a preset file into a second processor, so both
    // chains can be read the same way.
    ASSERT_EQ(apptest::kvmaster({ "assist", song.getFullPathName(), "--save-preset", preset.getFullPathName(), "--quiet" }), 0);
    MasterProcessor cli;
    ASSERT_TRUE(cli.loadUserPreset(preset));
    // Compared without a tolerance: the app and the command line must arrive at exactly the same
    // values.
    for (const auto* id : kParamIds)
        EXPECT_EQ(value(id), render::realValue(cli, id)) << id;
    // And the master was measured for the overview once the chain was set.
    ASSERT_TRUE(apptest::pumpUntil([&] { return session->getCurrentSong()->master != nullptr; }, 60000));
    EXPECT_EQ(session->getCurrentSong()->masterSource, "analysed");
}

TEST_F(AppSessionTest, EachSongKeepsItsChainFromOneRunToTheNext)
{
    const auto a = cut("a.flac", 10.0, 4.0), b = cut("b.flac", 70.0, 4.0);
    open({ a });
    set("inGain", 3.0);
    open({ b });
    // A song without a chain of its own starts from the chain in use.
    EXPECT_FLOAT_EQ(value("inGain"), 3.0f);
    set("inGain", -2.0);
    set("maxCeiling", -1.5);
    // Songs are numbered in the order they were opened: a is 0, b is 1.
    session->selectSong(0);
    EXPECT_FLOAT_EQ(value("inGain"), 3.0f);
    // This test never sets a ceiling for a, so -1.0 shows that b's -1.5 did not carry over.
    EXPECT_FLOAT_EQ(value("maxCeiling"), -1.0f);
    session->selectSong(1);
    EXPECT_FLOAT_EQ(value("inGain"), -2.0f);
    EXPECT_FLOAT_EQ(value("maxCeiling"), -1.5f);

    // The app quits and starts again: the last chain, and each song's.
    session->saveState();
    makeSession();
    // No song is open yet, so this is the chain last in use, which was b's.
    EXPECT_FLOAT_EQ(value("inGain"), -2.0f);
    open({ a });
    // The song's own chain wins over the -2.0 in use, unlike b's first opening above, where there
    // was none to find.
    EXPECT_FLOAT_EQ(value("inGain"), 3.0f);
    // The new session never opened b, so its entry must come from the saved settings.
    EXPECT_TRUE(session->getRecentSongs().getAllFilenames().contains(b.getFullPathName()));
}

TEST_F(AppSessionTest, FilesThatCannotBeUsedChangeNothing)
{
    const auto good = cut("good.flac", 10.0, 6.0);
    open({ good });
    set("glueThreshold", -21.0);
    juce::MemoryBlock bytes;
    ASSERT_TRUE(good.loadFileAsData(bytes));
    std::string scribbled(static_cast<const char*>(bytes.getData()), bytes.getSize());
    // Overwrites the middle third and leaves the beginning, with the file's header, intact: of 900
    // bytes, 300 to 599 change. The pattern depends only on the position, so each run damages the
    // same bytes alike.
    for (size_t i = scribbled.size() / 3; i < scribbled.size() * 2 / 3; ++i)
        scribbled[i] = static_cast<char>(i * 131);
    const auto write = [&](const char* name, const std::string& content) {
        auto f = folder.getChildFile(name);
        // Makes the file exist even when there is nothing to write, which sets empty.wav apart
        // from missing.wav.
        f.create();
        if (! content.empty())
            f.replaceWithData(content.data(), content.size());
        return f;
    };
    // cut.flac is taken from the overwritten bytes, so it is both short and damaged: of 900 bytes
    // it keeps 450, the last 150 of them overwritten.
    const juce::Array<juce::File> bad { folder.getChildFile("missing.wav"), write("empty.wav", ""),
                                        write("notes.mp3", "not audio at all"),
                                        write("cut.flac", scribbled.substr(0, scribbled.size() / 2)),
                                        write("scribbled.flac", scribbled) };
    for (const auto& file : bad)
    {
        notices.clear();
        open({ file });
        EXPECT_TRUE(notices.joinIntoString("\n").contains(file.getFileName())) << file.getFileName() << ": " << notices.joinIntoString("\n");
        ASSERT_EQ(session->getSongCount(), 1) << file.getFileName();
        ASSERT_NE(session->getCurrentSong(), nullptr);
        EXPECT_EQ(session->getCurrentSong()->file, good);
        EXPECT_FLOAT_EQ(value("glueThreshold"), -21.0f) << file.getFileName();
        EXPECT_FALSE(session->getRecentSongs().getAllFilenames().contains(file.getFullPathName())) << file.getFileName();
    }
    // Only the good song has a chain kept.
    EXPECT_EQ(folder.getChildFile("chains").findChildFiles(juce::File::findFiles, false).size(), 1);
}

TEST_F(AppSessionTest, ExportIsWhatKvmasterMasterWritesByteForByte)
{
    const auto a = cut("first.flac", 25.0, 12.0), b = cut("second.flac", 120.0, 9.0);
    open({ a, b });
    session->selectSong(0);
    // The program comes before the two edits, so the exported chain is that program with changes
    // on top.
    session->getProcessor().setCurrentProgram(4);
    set("excOn", 1.0);
    set("imgStereoize", 20.0);
    // The user preset kvmaster reads: the app's chain, saved by name.
    ASSERT_TRUE(session->saveUserPreset("as exported"));
    const auto preset = presetFileFor(defaultPresetFolder(), "as exported");
    ASSERT_TRUE(preset.existsAsFile());

    app::ExportRequest one;
    one.songs = { a };
    one.output = folder.getChildFile("app.flac");
    one.profile = "streaming";
    one.bits = "16";
    const auto& job = exportAndWait(one);
    ASSERT_EQ(job.getFailure().code, render::noFailure) << job.getFailure().message;
    const auto report = app::reportOf(job);
    ASSERT_TRUE(report.ok);
    ASSERT_EQ(report.rows.size(), 2u);
    EXPECT_TRUE(report.result.front().startsWith("Result: ")) << report.result.front();

    const auto cli = folder.getChildFile("cli.flac");
    // These arguments must mirror the request's fields, since a setting that differs could change
    // the bytes.
    ASSERT_EQ(apptest::kvmaster({ "master", a.getFullPathName(), cli.getFullPathName(), "--preset-file", preset.getFullPathName(),
                                  "--profile", "streaming", "--bits", "16", "--quiet" }),
              0);
    EXPECT_TRUE(sameBytes(one.output, cli));
    // Measured by libebur128 and not by the app's own meter. Two true-peak estimates can differ
    // slightly, hence the 0.1 dB of room.
    const auto [lufs, peak] = ebur128Of(one.output);
    EXPECT_NEAR(lufs, -14.0, 0.2);
    EXPECT_LE(peak, -1.0 + 0.1);

    // The two songs as an album, into a folder.
    app::ExportRequest album;
    album.songs = { a, b };
    album.album = true;
    // An album's output is a folder, with no extension to tell the format, so the format is set
    // separately.
    album.output = folder.getChildFile("app album");
    album.format = "wav";
    album.profile = "apple";
    const auto& albumJob = exportAndWait(album);
    ASSERT_EQ(albumJob.getFailure().code, render::noFailure) << albumJob.getFailure().message;
    // One row more than the single song's two, for the second song.
    EXPECT_EQ(app::reportOf(albumJob).rows.size(), 3u);
    const auto cliAlbum = folder.getChildFile("cli album");
    ASSERT_EQ(apptest::kvmaster({ "master", "--album", cliAlbum.getFullPathName(), a.getFullPathName(), b.getFullPathName(),
                                  "--preset-file", preset.getFullPathName(), "--profile", "apple", "--format", "wav", "--quiet" }),
              0);
    for (const char* name : { "first.wav", "second.wav" })
        EXPECT_TRUE(sameBytes(album.output.getChildFile(name), cliAlbum.getChildFile(name))) << name;
}

TEST_F(AppSessionTest, TenMinuteExportMovesEndsAndCancelsWhileTheMessageThreadRuns)
{
    // Ten minutes of music: the five-minute song twice over, as 16-bit WAV
    // (quick to write and read: the test's time goes into the export).
    const auto song = folder.getChildFile("long.wav");
    // One extra loop plays the song twice, and -t 600 cuts the result at ten minutes.
    ASSERT_EQ(apptest::shell("ffmpeg -nostdin -v error -y -stream_loop 1 -i " + apptest::shellQuoted(juce::String(kvmtest::musicFiles().front()))
                             + " -t 600 -c:a pcm_s16le " + apptest::shellQuoted(song.getFullPathName())),
              0);
    open({ song });
    // Never shown; it only supplies the request its current settings would give.
    app::ExportDialog dialog(*session, *settings);

    // The message thread's longest pause, measured by a 5 ms timer.
    struct Watch : juce::Timer
    {
        juce::uint32 last = juce::Time::getMillisecondCounter(), longest = 0;
        void timerCallback() override
        {
            const auto now = juce::Time::getMillisecondCounter();
            // The timer fires on the message thread, so a long gap means the thread was busy:
            // calls at 1000, 1006 and 1090 ms give 84. The unsigned subtraction stays right when
            // the counter wraps.
            longest = std::max(longest, now - last);
            last = now;
        }
    } watch;
    watch.startTimer(5);

    auto request = dialog.currentRequest();
    request.output = folder.getChildFile("long-master.wav");
    auto* job = session->startExport(request);
    ASSERT_NE(job, nullptr);
    std::vector<double> seen;
    ASSERT_TRUE(apptest::pumpUntil(
        [&] {
            // Only changes are stored, so the size counts steps of progress and not polls. The
            // empty check must come first, as back() needs an element.
            if (seen.empty() || job->progress() != seen.back())
                seen.push_back(job->progress());
            return job->isDone();
        },
        600000));
    watch.stopTimer();
    std::printf("10-minute export: %zu progress steps, the message thread's longest pause %u ms\n", seen.size(), watch.longest);
    ASSERT_EQ(job->getFailure().code, render::noFailure) << job->getFailure().message;
    EXPECT_GT(seen.size(), 20u);
    // Progress may pause but never go back.
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    EXPECT_DOUBLE_EQ(job->progress(), 1.0);
    EXPECT_TRUE(request.output.existsAsFile());
    // Generous: a blocked thread would stop for the whole export, a busy machine for a moment.
    EXPECT_LT(watch.longest, 2000u);
    session->finishExport();

    // Cancelled on the way: no file, no hidden file, the old one as it was.
    const auto before = request.output.getLastModificationTime();
    // The first export's file is still there, so this run has to be allowed to replace it.
    request.replace = true;
    job = session->startExport(request);
    ASSERT_NE(job, nullptr);
    // Past a tenth, the cancel lands in the middle of the work. The isDone() part ends the wait if
    // the job stops early.
    ASSERT_TRUE(apptest::pumpUntil([&] { return job->progress() > 0.1 || job->isDone(); }, 600000));
    job->cancel();
    // cancel() is only a request, so the outcome is checked once the job has ended.
    ASSERT_TRUE(apptest::pumpUntil([&] { return job->isDone(); }, 60000));
    EXPECT_TRUE(job->wasCancelled());
    EXPECT_EQ(request.output.getLastModificationTime(), before);
    // The second cancel aims at a new name, where no file may appear at all.
    const auto other = folder.getChildFile("other.wav");
    request.output = other;
    request.replace = false;
    session->finishExport();
    job = session->startExport(request);
    ASSERT_TRUE(apptest::pumpUntil([&] { return job->progress() > 0.1 || job->isDone(); }, 600000));
    job->cancel();
    ASSERT_TRUE(apptest::pumpUntil([&] { return job->isDone(); }, 60000));
    EXPECT_FALSE(other.exists());
    // Without a flag to ignore them, hidden files are listed too, which this check relies on.
    for (const auto& f : folder.findChildFiles(juce::File::findFiles, false, "*"))
        EXPECT_FALSE(f.getFileName().startsWith(".")) << "left behind: " << f.getFileName();
    EXPECT_TRUE(app::reportOf(*job).result.front().startsWith("Export cancelled"));
}
