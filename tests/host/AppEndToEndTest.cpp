// The Standalone app as a user meets it, run as a program of its own and
// driven through the display's real pointer and keyboard. The machine has
// no sound card: the app's ALSA output goes through the system's "file"
// plug-in into a named pipe that this test drains at the song's own pace, so
// the app plays in real time and the test hears what it plays. It opens a
// song through the file chooser, plays it (the editor's displays move), seeks
// by a click on the overview, loops a dragged region, lets the Assistant
// listen to the whole song, saves the chain as a user preset, exports with a
// delivery profile (the file is, byte for byte, what kvmaster writes with
// that preset and profile, and libebur128 reads it at its target and
// ceiling), takes a second song and a damaged file by drops, and quits.
// Screenshots of each stage go to the build's screenshot folder.
#include "HostedPlugin.h"
#include "ScreenCapture.h"
#include "support/MusicFiles.h"

#include "app/AppLayout.h"

#include <ebur128.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#if JUCE_LINUX && defined(KVM_STANDALONE_APP) && defined(KVM_CLI_PATH)
 #include <X11/keysym.h>
 #include <csignal>
 #include <cstdlib>
 #include <fcntl.h>
 #include <sys/stat.h>
 #include <unistd.h>

using namespace kvmtest;
namespace layout = kvm::app::layout;
using Clock = std::chrono::steady_clock;

namespace
{

constexpr double kRate = 44100.0;

void sleepMs(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

juce::String quoted(const juce::String& s)
{
    return "'" + s.replace("'", "'\\''") + "'";
}

int shell(const juce::String& command)
{
    return std::system((command + " >/dev/null 2>&1").toRawUTF8());
}

// Drains the app's output pipe at 44.1 kHz, noting the level of every 100 ms.
class OutputListener
{
public:
    explicit OutputListener(const juce::File& pipe) : path(pipe.getFullPathName().toStdString()), thread([this] { run(); }) {}
    ~OutputListener()
    {
        stopping = true;
        thread.join();
    }

    // The levels (dBFS RMS of 100 ms) heard since `from`.
    std::vector<float> levelsSince(Clock::time_point from) const
    {
        const std::lock_guard<std::mutex> lock(guard);
        std::vector<float> out;
        for (const auto& [when, level] : heard)
            if (when >= from)
                out.push_back(level);
        return out;
    }
    // Waits until a 100 ms level since `from` passes the test.
    bool waitFor(Clock::time_point from, const std::function<bool(float)>& test, int timeoutMs) const
    {
        const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
        while (Clock::now() < end)
        {
            for (const float level : levelsSince(from))
                if (test(level))
                    return true;
            sleepMs(50);
        }
        return false;
    }
    std::atomic<bool> opened { false };

private:
    void run()
    {
        constexpr int frames = 4410;
        std::vector<float> block(2 * frames);
        while (! stopping)
        {
            const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
            if (fd < 0)
            {
                sleepMs(5);
                continue;
            }
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
            opened = true;
            auto due = Clock::now();
            bool open = true;
            while (open && ! stopping)
            {
                auto* bytes = reinterpret_cast<char*>(block.data());
                size_t left = block.size() * sizeof(float);
                while (left > 0 && ! stopping)
                {
                    const auto n = ::read(fd, bytes, left);
                    if (n == 0)
                    {
                        // No writer (the app between devices): wait for the next.
                        sleepMs(5);
                        if (! hasWriter(fd))
                            continue;
                    }
                    if (n < 0)
                    {
                        open = false;
                        break;
                    }
                    bytes += n;
                    left -= static_cast<size_t>(n);
                }
                double sum = 0.0;
                for (const float x : block)
                    sum += static_cast<double>(x) * x;
                const float level = static_cast<float>(10.0 * std::log10(sum / static_cast<double>(block.size()) + 1.0e-20));
                {
                    const std::lock_guard<std::mutex> lock(guard);
                    heard.emplace_back(Clock::now(), level);
                }
                due += std::chrono::microseconds(static_cast<juce::int64>(1.0e6 * frames / kRate));
                std::this_thread::sleep_until(due);
            }
            ::close(fd);
        }
    }
    static bool hasWriter(int) { return true; }

    const std::string path;
    std::atomic<bool> stopping { false };
    mutable std::mutex guard;
    std::vector<std::pair<Clock::time_point, float>> heard;
    std::thread thread;
};

// How many pixels of `area` show the editor's notice violet.
int violetPixels(const juce::Image& image, juce::Rectangle<int> area)
{
    int n = 0;
    for (int y = area.getY(); y < area.getBottom(); ++y)
        for (int x = area.getX(); x < area.getRight(); ++x)
        {
            const auto c = image.getPixelAt(x, y);
            n += std::abs(c.getRed() - 0xb0) < 40 && std::abs(c.getGreen() - 0x8c) < 40 && c.getBlue() > 0xd0 ? 1 : 0;
        }
    return n;
}

// The app, its home and what it shows.
class App
{
public:
    // `asoundrc`: the home's ALSA configuration; `settings`: the app's
    // settings file, or empty.
    App(const juce::File& homeFolder, const juce::String& asoundrc, const juce::String& settings, const juce::StringArray& args,
        const juce::StringArray& environment = {})
        : home(homeFolder)
    {
        home.getChildFile(".config").createDirectory();
        home.getChildFile(".asoundrc").replaceWithText(asoundrc);
        if (settings.isNotEmpty())
            home.getChildFile(".config/KV-Master.settings").replaceWithText(settings);
        // The app reads its home from the environment it starts with.
        const juce::String testHome(std::getenv("HOME"));
        setenv("HOME", home.getFullPathName().toRawUTF8(), 1);
        std::vector<std::pair<std::string, std::string>> restore;
        for (const auto& assignment : environment)
        {
            const auto name = assignment.upToFirstOccurrenceOf("=", false, false).toStdString();
            const char* was = std::getenv(name.c_str());
            restore.emplace_back(name, was != nullptr ? was : "");
            setenv(name.c_str(), assignment.fromFirstOccurrenceOf("=", false, false).toRawUTF8(), 1);
        }
        juce::StringArray command { KVM_STANDALONE_APP };
        command.addArray(args);
        started = process.start(command, 0);
        setenv("HOME", testHome.toRawUTF8(), 1);
        for (const auto& [name, value] : restore)
            value.empty() ? unsetenv(name.c_str()) : setenv(name.c_str(), value.c_str(), 1);
    }
    ~App()
    {
        if (process.isRunning())
            process.kill();
    }

    // Waits for the main window under this title; false when it never came.
    bool waitForWindow(const juce::String& title, int timeoutMs = 20000)
    {
        const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
        while (Clock::now() < end && process.isRunning())
        {
            // A window just mapped may still be taking its size: the same
            // bounds twice, 300 ms apart.
            const auto found = findWindowOnScreen(title);
            sleepMs(300);
            if (! found.isEmpty() && findWindowOnScreen(title) == found)
            {
                window = found;
                scale = static_cast<float>(window.getWidth()) / static_cast<float>(layout::canvasWidth);
                return true;
            }
            sleepMs(100);
        }
        return false;
    }

    // A point of the bar's canvas on the screen.
    juce::Point<int> bar(float x, float y) const
    {
        return { window.getX() + juce::roundToInt(x * scale), window.getY() + layout::menuBarHeight + juce::roundToInt(y * scale) };
    }
    juce::Point<int> barCentre(const layout::Box& b) const
    {
        return bar(static_cast<float>(b.x) + static_cast<float>(b.width) * 0.5f, static_cast<float>(b.y) + static_cast<float>(b.height) * 0.5f);
    }
    juce::Rectangle<int> barRect(const layout::Box& b) const
    {
        const auto tl = bar(static_cast<float>(b.x), static_cast<float>(b.y));
        return { tl.x, tl.y, juce::roundToInt(static_cast<float>(b.width) * scale), juce::roundToInt(static_cast<float>(b.height) * scale) };
    }
    // The overview at a share of the song's length.
    juce::Point<int> overviewAt(double share) const
    {
        const float x = static_cast<float>(layout::overview.x + 6) + static_cast<float>(share) * static_cast<float>(layout::overview.width - 12);
        return bar(x, static_cast<float>(layout::overview.y) + static_cast<float>(layout::overview.height) * 0.6f);
    }
    juce::Rectangle<int> editor() const
    {
        const int top = window.getY() + layout::menuBarHeight + juce::roundToInt(static_cast<float>(layout::barHeight) * scale);
        return { window.getX(), top, window.getWidth(), window.getBottom() - top };
    }
    juce::Rectangle<int> onEditor(juce::Rectangle<float> canvas) const
    {
        return (canvas * scale).getSmallestIntegerContainer() + editor().getPosition();
    }
    // Keys go to the window under the pointer.
    void key(unsigned long keysym, bool control = false)
    {
        pointAt(barCentre(layout::format), false);
        sleepMs(100);
        pressKey(keysym, control);
        sleepMs(200);
    }
    juce::Image shot(const juce::String& name) const
    {
        const auto image = captureScreen(window);
        saveScreenshot(image, name);
        return image;
    }
    // Waits until the status line shows a notice.
    bool waitForNotice(int timeoutMs)
    {
        const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
        while (Clock::now() < end)
        {
            if (violetPixels(captureScreen(barRect(layout::status)), { 0, 0, barRect(layout::status).getWidth(), barRect(layout::status).getHeight() }) > 20)
                return true;
            sleepMs(100);
        }
        return false;
    }
    // Opens, through the chooser a key or a click brought up, the last file
    // of the folder it shows (an open chooser that takes several files has
    // a read-only name box): a click in the list, End, Return.
    bool chooseLast(const juce::String& dialogTitle, const juce::String& shotName)
    {
        juce::Rectangle<int> dialog;
        for (int i = 0; i < 50 && dialog.isEmpty(); ++i)
        {
            sleepMs(100);
            dialog = findWindowOnScreen(dialogTitle);
        }
        if (dialog.isEmpty())
            return false;
        sleepMs(500);
        pointAt({ dialog.getCentreX(), dialog.getY() + 95 }, true);
        sleepMs(300);
        pressKey(XK_End, false);
        sleepMs(400);
        saveScreenshot(captureScreen(dialog), shotName);
        pressKey(XK_Return, false);
        return true;
    }

    juce::File home;
    juce::ChildProcess process;
    bool started = false;
    juce::Rectangle<int> window;
    float scale = 1.0f;
};

juce::String pipeAlsa(const juce::File& pipe)
{
    return "pcm.kvmout {\n"
           "    type file\n"
           "    slave.pcm \"null\"\n"
           "    file \"" + pipe.getFullPathName() + "\"\n"
           "    format \"raw\"\n"
           "}\n"
           "pcm.!default {\n"
           "    type plug\n"
           "    slave {\n"
           "        pcm \"kvmout\"\n"
           "        format FLOAT_LE\n"
           "        rate 44100\n"
           "        channels 2\n"
           "    }\n"
           "}\n";
}

// A song of 8 s of music, then 6 s of digital silence: where playback is can be heard.
bool makeSong(const juce::File& file, double offset)
{
    return shell("ffmpeg -nostdin -v error -y -ss " + juce::String(offset) + " -t 8 -i " + quoted(juce::String(musicFiles().front()))
                 + " -af apad=whole_dur=14 -c:a flac " + quoted(file.getFullPathName()))
           == 0;
}

bool sameBytes(const juce::File& a, const juce::File& b)
{
    juce::MemoryBlock x, y;
    return a.loadFileAsData(x) && b.loadFileAsData(y) && x.getSize() > 0 && x == y;
}

// Integrated loudness and true peak of a file as libebur128 reads it.
std::pair<double, double> ebur128Of(const juce::File& file)
{
    double rate = 0.0;
    const auto audio = readAudio(file, 0, -1, rate);
    if (audio.getNumSamples() == 0)
        return { -999.0, 999.0 };
    auto* state = ebur128_init(2, static_cast<unsigned long>(rate), EBUR128_MODE_I | EBUR128_MODE_TRUE_PEAK);
    std::vector<float> frames(static_cast<size_t>(audio.getNumSamples()) * 2);
    for (int i = 0; i < audio.getNumSamples(); ++i)
        for (int c = 0; c < 2; ++c)
            frames[static_cast<size_t>(2 * i + c)] = audio.getSample(std::min(c, audio.getNumChannels() - 1), i);
    ebur128_add_frames_float(state, frames.data(), static_cast<size_t>(audio.getNumSamples()));
    double lufs = 0.0, left = 0.0, right = 0.0;
    ebur128_loudness_global(state, &lufs);
    ebur128_true_peak(state, 0, &left);
    ebur128_true_peak(state, 1, &right);
    ebur128_destroy(&state);
    return { lufs, 20.0 * std::log10(std::max(left, right)) };
}

struct Folder
{
    juce::File f;
    ~Folder() { f.deleteRecursively(); }
};

} // namespace

TEST(AppEndToEnd, OpenPlaySeekLoopAssistExportAndDrops)
{
    std::signal(SIGPIPE, SIG_IGN);
    // Lower-case letters and separators only, as the keyboard types them.
    const Folder work { juce::File("/tmp").getChildFile("kvmapp" + juce::String(static_cast<int>(getpid()))) };
    work.f.deleteRecursively();
    ASSERT_TRUE(work.f.createDirectory());
    const auto song = work.f.getChildFile("song.flac"), other = work.f.getChildFile("other.flac");
    ASSERT_TRUE(makeSong(song, 60.0));
    ASSERT_TRUE(makeSong(other, 150.0));
    const auto damaged = work.f.getChildFile("damaged.wav");
    damaged.replaceWithText("RIFF\x10\x00\x00\x00WAVEfmt not really a sound file");
    const auto home = work.f.getChildFile("home");
    ASSERT_TRUE(home.createDirectory());
    const auto pipe = work.f.getChildFile("out.f32");
    ASSERT_EQ(mkfifo(pipe.getFullPathName().toRawUTF8(), 0600), 0);
    OutputListener output(pipe);

    // The chooser opens in the folder a song was last opened from.
    const juce::String settings = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<PROPERTIES>\n  <VALUE name=\"lastSongFolder\" val=\""
                                  + work.f.getFullPathName() + "\"/>\n</PROPERTIES>\n";
    App app(home, pipeAlsa(pipe), settings, {});
    ASSERT_TRUE(app.started);
    ASSERT_TRUE(app.waitForWindow("KV-Master")) << "no window named KV-Master";
    EXPECT_EQ(app.window.getWidth(), 1296);
    EXPECT_EQ(app.editor().getHeight(), 702);
    sleepMs(1500);
    const auto rest = app.shot("app-rest");

    // Ctrl+O, the chooser, the song (the folder's last file).
    app.key('o', true);
    ASSERT_TRUE(app.chooseLast("Open songs", "app-chooser"));
    ASSERT_TRUE(app.waitForWindow("KV-Master - song.flac")) << "the chooser's song did not open";
    // Read through: the overview draws it.
    const auto overview = app.barRect(layout::overview);
    for (int i = 0; i < 100; ++i)
    {
        if (changedShare(rest.getClippedImage(overview - app.window.getPosition()), captureScreen(overview),
                         { 0, 0, overview.getWidth(), overview.getHeight() })
            > 0.05)
            break;
        sleepMs(100);
    }
    ASSERT_TRUE(output.opened.load()) << "the app never opened its output";
    const auto idle = captureScreen(app.editor());

    // Space plays: the pipe hears music and the editor's displays move.
    auto mark = Clock::now();
    app.key(XK_space);
    EXPECT_TRUE(output.waitFor(mark, [](float level) { return level > -40.0f; }, 3000)) << "no music came out";
    sleepMs(2000);
    app.shot("app-playing");
    const auto onEditor = [&](juce::Rectangle<float> canvas) { return (canvas * app.scale).getSmallestIntegerContainer(); };
    const std::pair<const char*, juce::Rectangle<float>> displays[] {
        { "spectrum", { 12, 106, 580, 284 } }, { "history", { 600, 106, 380, 284 } }, { "scope", { 988, 106, 196, 284 } },
        { "loudness", { 1192, 106, 166, 284 } }, { "meters", { 1366, 110, 62, 276 } },
    };
    {
        const auto playing = captureScreen(app.editor());
        // The history's trace grows from its right edge, a few pixels a second.
        for (const auto& [name, canvas] : displays)
            EXPECT_GT(changedShare(idle, playing, onEditor(canvas)), juce::String(name) == "history" ? 0.002 : 0.01) << name << " did not move";
    }
    // The editor's page tabs, clicked as in a DAW.
    const juce::Rectangle<float> tabs[] { { 254, 398, 110, 24 }, { 370, 398, 170, 24 }, { 148, 398, 100, 24 } };
    juce::Image pages[3];
    for (int page = 0; page < 3; ++page)
    {
        pointAt(app.onEditor(tabs[page]).getCentre(), true);
        sleepMs(700);
        pages[page] = captureScreen(app.editor());
    }
    const auto strips = onEditor({ 12, 430, 1416, 340 });
    EXPECT_GT(changedShare(pages[0], pages[1], strips), 0.05);
    EXPECT_GT(changedShare(pages[1], pages[2], strips), 0.05);

    // A click into the silent end: the app goes silent; one near the start: music again.
    mark = Clock::now();
    pointAt(app.overviewAt(0.85), true);
    EXPECT_TRUE(output.waitFor(mark, [](float level) { return level < -80.0f; }, 3000)) << "the seek into the silence was not heard";
    mark = Clock::now();
    pointAt(app.overviewAt(0.1), true);
    EXPECT_TRUE(output.waitFor(mark, [](float level) { return level > -40.0f; }, 3000)) << "the seek back was not heard";

    // A dragged region loops: 9 s from its start would reach the silence at 8 s without it.
    dragWith(app.overviewAt(0.05), app.overviewAt(0.25));
    sleepMs(600);
    mark = Clock::now();
    sleepMs(9000);
    const auto looped = output.levelsSince(mark);
    ASSERT_GT(looped.size(), 60u);
    EXPECT_GT(*std::min_element(looped.begin(), looped.end()), -70.0f) << "the loop did not hold";
    app.shot("app-looping");
    app.key('l');
    mark = Clock::now();
    app.key(XK_space);
    EXPECT_TRUE(output.waitFor(mark, [](float level) { return level < -80.0f; }, 3000)) << "space did not pause";

    // The Assistant on the whole song: its summary shows in the editor's header.
    pointAt(app.barCentre(layout::assist), true);
    bool assisted = false;
    for (int i = 0; i < 600 && ! assisted; ++i)
    {
        sleepMs(100);
        assisted = violetPixels(captureScreen(app.onEditor({ 1096, 4, 332, 38 })), { 0, 0, 299, 35 }) > 30;
    }
    ASSERT_TRUE(assisted) << "no Assistant notice in the header";
    sleepMs(1500); // the master's analysis
    app.shot("app-assisted");

    // The chain as a user preset (Ctrl+S; the song's name is offered).
    app.key('s', true);
    juce::Rectangle<int> ask;
    for (int i = 0; i < 50 && ask.isEmpty(); ++i, sleepMs(100))
        ask = findWindowOnScreen("Save as user preset");
    ASSERT_FALSE(ask.isEmpty()) << "no preset dialog";
    typeKeys({}, true);
    const auto preset = home.getChildFile(".config/KV Audio/KV-Master/Presets/song.kvmaster");
    for (int i = 0; i < 50 && ! preset.existsAsFile(); ++i)
        sleepMs(100);
    ASSERT_TRUE(preset.existsAsFile());

    // Ctrl+E, the streaming profile (the one below "None"), Export.
    app.key('e', true);
    juce::Rectangle<int> dialog;
    for (int i = 0; i < 50 && dialog.isEmpty(); ++i, sleepMs(100))
        dialog = findWindowOnScreen("Export");
    ASSERT_FALSE(dialog.isEmpty()) << "no export dialog";
    sleepMs(400);
    const auto inDialog = [&](const layout::Box& b) {
        return juce::Point<int>(dialog.getX() + b.x + b.width / 2, dialog.getY() + b.y + b.height / 2);
    };
    pointAt(inDialog(layout::profileBox), true);
    sleepMs(400);
    pressKey(XK_Escape);
    sleepMs(200);
    pressKey(XK_Down);
    sleepMs(300);
    saveScreenshot(captureScreen(dialog), "app-export-dialog");
    const auto exported = work.f.getChildFile("song-master.wav");
    pointAt(inDialog(layout::exportStart), true);
    sleepMs(150);
    saveScreenshot(captureScreen(dialog), "app-exporting");
    for (int i = 0; i < 600 && ! exported.existsAsFile(); ++i)
        sleepMs(100);
    ASSERT_TRUE(exported.existsAsFile()) << "the export wrote nothing";
    sleepMs(800);
    saveScreenshot(captureScreen(dialog), "app-exported");
    pointAt(inDialog(layout::exportClose), true);
    sleepMs(1500);
    app.shot("app-after");

    const auto cli = work.f.getChildFile("cli.wav");
    ASSERT_EQ(runCommandLineTool({ "master", song.getFullPathName().toStdString(), cli.getFullPathName().toStdString(), "--preset-file",
                                   preset.getFullPathName().toStdString(), "--profile", "streaming" }),
              0);
    EXPECT_TRUE(sameBytes(exported, cli)) << "the app's export differs from kvmaster's";
    const auto [lufs, peak] = ebur128Of(exported);
    EXPECT_NEAR(lufs, -14.0, 0.2);
    EXPECT_LE(peak, -1.0 + 0.1);

    // A second song by a drop: it becomes the song in the window.
    ASSERT_TRUE(dropFiles(app.overviewAt(0.5), { other.getFullPathName() })) << "the window refused the drop";
    ASSERT_TRUE(app.waitForWindow("KV-Master - other.flac", 5000)) << "the dropped song did not open";
    // A damaged file by a drop: a notice, and the song stays.
    sleepMs(12000); // the last notice fades
    ASSERT_TRUE(dropFiles(app.overviewAt(0.5), { damaged.getFullPathName() }));
    EXPECT_TRUE(app.waitForNotice(5000)) << "no notice for the damaged file";
    app.shot("app-damaged-file");
    EXPECT_FALSE(findWindowOnScreen("KV-Master - other.flac").isEmpty());
    EXPECT_TRUE(app.process.isRunning());

    // Ctrl+Q: the app quits and keeps each song's chain.
    app.key('q', true);
    for (int i = 0; i < 100 && app.process.isRunning(); ++i)
        sleepMs(100);
    EXPECT_FALSE(app.process.isRunning()) << "the app did not quit";
    EXPECT_EQ(home.getChildFile(".config/KV Audio/KV-Master/Songs").findChildFiles(juce::File::findFiles, false, "*.chain").size(), 2);
    EXPECT_TRUE(home.getChildFile(".config/KV-Master.settings").loadFileAsString().contains("lastChain"));
}

TEST(AppEndToEnd, WorksWithoutADeviceAndKeepsWorkingWhenItsDeviceGoes)
{
    const Folder work { juce::File("/tmp").getChildFile("kvmappdev" + juce::String(static_cast<int>(getpid()))) };
    work.f.deleteRecursively();
    ASSERT_TRUE(work.f.createDirectory());
    const auto song = work.f.getChildFile("song.flac");
    ASSERT_TRUE(makeSong(song, 60.0));
    const auto exportWith = [&](App& app, const juce::File& output) {
        app.key('e', true);
        juce::Rectangle<int> dialog;
        for (int i = 0; i < 50 && dialog.isEmpty(); ++i, sleepMs(100))
            dialog = findWindowOnScreen("Export");
        if (dialog.isEmpty())
            return false;
        sleepMs(400);
        pointAt({ dialog.getX() + layout::exportStart.x + 20, dialog.getY() + layout::exportStart.y + 10 }, true);
        for (int i = 0; i < 300 && ! output.existsAsFile(); ++i)
            sleepMs(100);
        pointAt({ dialog.getX() + layout::exportClose.x + 20, dialog.getY() + layout::exportClose.y + 10 }, true);
        sleepMs(300);
        return output.existsAsFile();
    };

    {
        // No sound card at all: the default device names a card that is not there.
        const auto home = work.f.getChildFile("nodevice");
        ASSERT_TRUE(home.createDirectory());
        App app(home, "pcm.!default {\n    type hw\n    card 9\n}\n", {}, { song.getFullPathName() }, { "JACK_NO_START_SERVER=1" });
        ASSERT_TRUE(app.started);
        ASSERT_TRUE(app.waitForWindow("KV-Master - song.flac")) << "the song on the command line did not open";
        EXPECT_TRUE(app.waitForNotice(3000)) << "no notice that there is no device";
        app.shot("app-no-device");
        app.key(XK_space); // nothing to play on: a notice, no harm
        EXPECT_TRUE(exportWith(app, work.f.getChildFile("song-master.wav"))) << "no export without a device";
        EXPECT_TRUE(app.process.isRunning());
    }

    // A JACK server that goes away while the song plays: as a card unplugged.
    if (shell("command -v jackd") != 0)
        GTEST_SKIP() << "jackd is not installed (scripts/apt-packages-tests.txt lists jackd2)";
    const auto server = "kvmtest" + juce::String(static_cast<int>(getpid()));
    juce::ChildProcess jack;
    setenv("JACK_NO_AUDIO_RESERVATION", "1", 1);
    ASSERT_TRUE(jack.start(juce::StringArray { "jackd", "--no-realtime", "--name", server, "-d", "dummy", "-r", "44100", "-p", "512" }, 0));
    sleepMs(1500);
    ASSERT_TRUE(jack.isRunning()) << jack.readAllProcessOutput();
    const auto home = work.f.getChildFile("jack");
    ASSERT_TRUE(home.createDirectory());
    const juce::String settings = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<PROPERTIES>\n"
                                  "  <VALUE name=\"audioSetup\">\n"
                                  "    <DEVICESETUP deviceType=\"JACK\" audioOutputDeviceName=\"system\" audioInputDeviceName=\"\"\n"
                                  "                 audioDeviceRate=\"44100.0\" audioDeviceBufferSize=\"512\"/>\n"
                                  "  </VALUE>\n</PROPERTIES>\n";
    App app(home, "pcm.!default {\n    type hw\n    card 9\n}\n", settings, { song.getFullPathName() }, { "JACK_DEFAULT_SERVER=" + server });
    ASSERT_TRUE(app.started);
    ASSERT_TRUE(app.waitForWindow("KV-Master - song.flac"));
    sleepMs(1500);
    app.key(XK_space);
    sleepMs(1500);
    app.shot("app-jack-playing");
    jack.kill();
    EXPECT_TRUE(app.waitForNotice(4000)) << "no notice when the device went";
    app.shot("app-device-gone");
    EXPECT_TRUE(app.process.isRunning()) << "the app ended with its device";
    work.f.getChildFile("song-master.wav").deleteFile();
    EXPECT_TRUE(exportWith(app, work.f.getChildFile("song-master.wav"))) << "no export after the device went";
    EXPECT_TRUE(app.process.isRunning());
}
#endif
