// The Standalone app playing a song through its own audio device, as a user
// hears it: the machine has no sound card, so the app's ALSA input is a
// named pipe this test fills at the song's own pace (the system's "file"
// PCM plug-in reads its capture data from the pipe, so the app's audio
// thread runs exactly as fast as the song is written). The page tabs are
// clicked with the display's pointer, each page is read back at 1296 x 702
// and saved, and the analysis displays must have moved away from the
// picture the app showed while its input was silent.
#include "HostedPlugin.h"
#include "ScreenCapture.h"
#include "support/MusicFiles.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#if JUCE_LINUX && defined(KVM_STANDALONE_APP)
 #include <cerrno>
 #include <csignal>
 #include <cstdlib>
 #include <fcntl.h>
 #include <sys/stat.h>
 #include <unistd.h>

using namespace kvmtest;

namespace
{
// Writes stereo float frames into a pipe at the song's sample rate, silence
// until `playing` is set. The app opens and closes its input more than once
// while it looks for devices, so the pipe is opened again whenever its
// reader has gone.
class PipeFeeder
{
public:
    PipeFeeder(juce::File pipeFile, const juce::AudioBuffer<float>& song, double rate)
        : path(pipeFile.getFullPathName().toStdString()), song(song), rate(rate), thread([this] { run(); })
    {
    }

    ~PipeFeeder()
    {
        stopping = true;
        thread.join();
    }

    std::atomic<bool> playing { false };
    std::atomic<juce::int64> framesWritten { 0 };

private:
    void run()
    {
        constexpr int blockFrames = 512;
        std::vector<float> interleaved(2 * blockFrames);
        int position = 0;
        auto due = std::chrono::steady_clock::now();
        while (! stopping)
        {
            // Non-blocking until a reader is there, so the feeder can stop.
            const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
            if (fd < 0)
            {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                continue;
            }
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
            due = std::chrono::steady_clock::now();
            bool open = true;
            while (open && ! stopping)
            {
                const bool music = playing;
                for (int i = 0; i < blockFrames; ++i)
                    for (int ch = 0; ch < 2; ++ch)
                        interleaved[static_cast<size_t>(2 * i + ch)] = music ? song.getSample(ch, (position + i) % song.getNumSamples()) : 0.0f;
                if (music)
                    position = (position + blockFrames) % song.getNumSamples();
                const auto* bytes = reinterpret_cast<const char*>(interleaved.data());
                size_t left = interleaved.size() * sizeof(float);
                while (left > 0)
                {
                    const auto n = ::write(fd, bytes, left);
                    if (n <= 0)
                    {
                        open = false; // the app closed its input (EPIPE)
                        break;
                    }
                    bytes += n;
                    left -= static_cast<size_t>(n);
                }
                framesWritten += blockFrames;
                due += std::chrono::microseconds(static_cast<juce::int64>(1.0e6 * blockFrames / rate));
                std::this_thread::sleep_until(due);
            }
            ::close(fd);
        }
    }

    const std::string path;
    const juce::AudioBuffer<float>& song;
    const double rate;
    std::atomic<bool> stopping { false };
    std::thread thread;
};

// A home of the app's own: its ALSA configuration routes the default
// capture device to the pipe and playback to nothing, and its settings
// leave the input open (the app mutes its input until told otherwise, to
// spare a user's speakers a feedback loop).
juce::File prepareHome(const juce::File& home, const juce::File& pipe)
{
    home.deleteRecursively();
    home.getChildFile(".config").createDirectory();
    home.getChildFile(".asoundrc").replaceWithText(
        "pcm.kvmsong {\n"
        "    type file\n"
        "    slave.pcm \"null\"\n"
        "    file \"/dev/null\"\n"
        "    infile \"" + pipe.getFullPathName() + "\"\n"
        "    format \"raw\"\n"
        "}\n"
        "pcm.!default {\n"
        "    type asym\n"
        "    playback.pcm \"null\"\n"
        "    capture.pcm \"kvmsong\"\n"
        "}\n");
    home.getChildFile(".config/KV-Master.settings").replaceWithText(
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<PROPERTIES>\n  <VALUE name=\"shouldMuteInput\" val=\"0\"/>\n</PROPERTIES>\n");
    mkfifo(pipe.getFullPathName().toRawUTF8(), 0600);
    return home;
}
} // namespace

TEST(StandaloneApp, EveryPageWhileASongPlays)
{
    double rate = 0.0;
    const auto song = readAudio(juce::File(musicFiles().front()), 0, -1, rate);
    ASSERT_GT(song.getNumSamples(), static_cast<int>(20.0 * rate)) << "no song of 20 s";

    std::signal(SIGPIPE, SIG_IGN); // a closed pipe is an answer, not the end of the test
    const auto home = juce::File(hostPath(KVM_SCREENSHOT_DIR)).getSiblingFile("standalone-song-home");
    const auto pipe = home.getChildFile("song.f32");
    prepareHome(home, pipe);
    PipeFeeder feeder(pipe, song, rate);

    // The app reads its home from the environment it starts with.
    const juce::String testHome(std::getenv("HOME"));
    setenv("HOME", home.getFullPathName().toRawUTF8(), 1);
    juce::ChildProcess app;
    const bool started = app.start(juce::StringArray { KVM_STANDALONE_APP }, 0);
    setenv("HOME", testHome.toRawUTF8(), 1);
    ASSERT_TRUE(started);

    juce::Rectangle<int> window;
    for (int attempt = 0; attempt < 200 && window.isEmpty() && app.isRunning(); ++attempt)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        window = findWindowOnScreen("KV-Master");
    }
    ASSERT_FALSE(window.isEmpty()) << "no window named KV-Master";
    ASSERT_GE(window.getWidth(), 1296);
    // The editor fills the bottom of the window, under the app's options bar.
    const juce::Rectangle<int> editor(window.getX(), window.getBottom() - 702, 1296, 702);
    const float scale = 1296.0f / 1440.0f;
    const auto onEditor = [scale](juce::Rectangle<float> canvas) { return (canvas * scale).getSmallestIntegerContainer(); };
    const auto onScreen = [&](juce::Rectangle<float> canvas) { return onEditor(canvas) + editor.getPosition(); };

    std::this_thread::sleep_for(std::chrono::seconds(2));
    ASSERT_GT(feeder.framesWritten.load(), 0) << "the app never opened its input";
    pointAt(onScreen({ 1150.0f, 20.0f, 1.0f, 1.0f }).getPosition(), false); // the empty header
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto idle = captureScreen(editor);

    feeder.playing = true;
    const auto before = feeder.framesWritten.load();
    std::this_thread::sleep_for(std::chrono::seconds(12));
    // Paced by the song: 12 s of it, give or take the pipe's buffer and a busy machine.
    EXPECT_NEAR(static_cast<double>(feeder.framesWritten.load() - before) / rate, 12.0, 1.5);

    const juce::Rectangle<float> tabs[] { { 148, 398, 100, 24 }, { 254, 398, 110, 24 }, { 370, 398, 170, 24 } };
    juce::Image pages[3];
    for (int page = 0; page < 3; ++page)
    {
        pointAt(onScreen(tabs[page]).getCentre(), true);
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        pointAt(onScreen({ 1150.0f, 20.0f, 1.0f, 1.0f }).getPosition(), false);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const auto shot = pages[page] = captureScreen(editor);
        saveScreenshot(shot, "hosted-song-Standalone-page" + juce::String(page));

        const std::pair<const char*, juce::Rectangle<float>> displays[] {
            { "spectrum", { 12, 106, 580, 284 } }, { "history", { 600, 106, 380, 284 } },  { "scope", { 988, 106, 196, 284 } },
            { "loudness", { 1192, 106, 166, 284 } }, { "meters", { 1366, 110, 62, 276 } },
        };
        for (const auto& [name, canvas] : displays)
            EXPECT_GT(changedShare(idle, shot, onEditor(canvas)), 0.01) << name << " on page " << page << " did not move";
    }
    // Each click brought its own page of module strips.
    const auto strips = onEditor({ 12, 430, 1416, 340 });
    EXPECT_GT(changedShare(pages[0], pages[1], strips), 0.05);
    EXPECT_GT(changedShare(pages[1], pages[2], strips), 0.05);

    EXPECT_TRUE(app.isRunning()) << "the app quit while playing";
    app.kill();
}
#endif
