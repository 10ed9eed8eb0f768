// The editor's cost while a song plays through every module: each analysis
// display's update and repaint on its own, the whole 33 ms tick with the
// window's repaint at two window sizes (mean and 99th percentile), and the
// audio thread's block with the editor open and closed.
//
// Needs a display: run under xvfb-run -s "-screen 0 3200x1800x24". Between
// two timed ticks the song plays on (33 ms of audio through the processor)
// and the message loop runs, untimed. Times are the CPU time of the thread
// (the message thread, or the audio thread for the block), so other work on
// a shared machine does not count; the window system's own drawing runs in
// its server and is not part of it.
#include "core/MasterProcessor.h"
#include "ui/MainPanel.h"
#include "ui/MasterLookAndFeel.h"
#include "ui/Style.h"

#include "GuiBenchSupport.h"

#include <benchmark/benchmark.h>

#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <time.h>


#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <functional>
#include <memory>
#include <numeric>
#include <vector>

namespace
{

const char* const kSong = "/usr/share/games/hex-a-hop/hex-a-hop/music-game.ogg";
constexpr double kTickSeconds = 0.033;
constexpr int kBlock = 512;

// CPU seconds this thread has used.
double threadSeconds()
{
    timespec t {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1.0e-9 * static_cast<double>(t.tv_nsec);
}

// 40 s from the middle of the song at its own rate; empty when unreadable.
struct Song
{
    juce::AudioBuffer<float> audio;
    double rate = 0.0;
};

const Song& song()
{
    static const Song loaded = [] {
        Song s;
        juce::OggVorbisAudioFormat format;
        std::unique_ptr<juce::AudioFormatReader> reader(format.createReaderFor(new juce::FileInputStream(juce::File(kSong)), true));
        if (reader == nullptr || reader->sampleRate <= 0.0)
            return s;
        const auto length = static_cast<int>(std::min<juce::int64>(reader->lengthInSamples, static_cast<juce::int64>(40.0 * reader->sampleRate)));
        s.audio.setSize(2, length);
        reader->read(&s.audio, 0, length, (reader->lengthInSamples - length) / 2, true, true);
        s.rate = reader->sampleRate;
        return s;
    }();
    return loaded;
}

// The processor with every module of the chain at work, playing the song in
// host blocks of 512 samples.
struct PlayingProcessor
{
    kvm::MasterProcessor processor;
    juce::AudioBuffer<float> block { 2, kBlock };
    juce::MidiBuffer midi;
    int position = 0;

    PlayingProcessor()
    {
        processor.prepareToPlay(song().rate, kBlock);
        const std::pair<const char*, float> settings[] {
            { "eqOn", 1.0f },      { "eq2Gain", 2.0f },   { "eq5Gain", -1.5f },  { "eqHpf", 25.0f },      { "stabOn", 1.0f },
            { "deqOn", 1.0f },     { "deq2Range", -4.0f }, { "deq3Range", 3.0f }, { "glueOn", 1.0f },     { "mbOn", 1.0f },
            { "excOn", 1.0f },     { "imgOn", 1.0f },     { "imgStereoize", 30.0f }, { "maxOn", 1.0f },   { "maxGain", 6.0f },
        };
        for (const auto& [id, value] : settings)
            if (auto* p = processor.getParameters().getParameter(id))
                p->setValueNotifyingHost(p->convertTo0to1(value));
    }

    // Plays the next host block; returns the seconds it took.
    double playBlock()
    {
        const auto& audio = song().audio;
        for (int c = 0; c < 2; ++c)
            block.copyFrom(c, 0, audio, c, position, kBlock);
        position = (position + kBlock) % (audio.getNumSamples() - kBlock);
        const double start = threadSeconds();
        processor.processBlock(block, midi);
        return threadSeconds() - start;
    }

    void playTick()
    {
        const int blocks = static_cast<int>(kTickSeconds * song().rate / kBlock + 0.5);
        for (int b = 0; b < blocks; ++b)
            playBlock();
    }
};

void reportPercentiles(benchmark::State& state, std::vector<double>& seconds)
{
    if (seconds.empty())
        return;
    std::sort(seconds.begin(), seconds.end());
    const double mean = std::accumulate(seconds.begin(), seconds.end(), 0.0) / static_cast<double>(seconds.size());
    state.counters["mean_ms"] = 1000.0 * mean;
    state.counters["p99_ms"] = 1000.0 * seconds[std::min(seconds.size() - 1, seconds.size() * 99 / 100)];
}

// ---------------------------------------------------------------------------
// One display: its update and a repaint of it alone at the window's scale
// (arg 1: window width; 1296 is scale 0.9, 2880 scale 2).

enum DisplayIndex { spectrum = 0, history, scope, loudness, meters };

void displayUpdateAndPaint(benchmark::State& state)
{
    kvmbench::initialiseGui();
    if (song().rate <= 0.0)
    {
        state.SkipWithError("could not read the song");
        return;
    }
    PlayingProcessor playing;
    kvm::MainPanel panel(playing.processor);
    kvm::MasterLookAndFeel style;
    panel.setLookAndFeel(&style);

    juce::Component* display = nullptr;
    std::function<void()> update;
    switch (static_cast<DisplayIndex>(state.range(0)))
    {
        case spectrum: display = &panel.getSpectrum(); update = [&] { panel.getSpectrum().update(); }; break;
        case history: display = &panel.getHistory(); update = [&] { panel.getHistory().update(); }; break;
        case scope: display = &panel.getScope(); update = [&] { panel.getScope().update(); }; break;
        case loudness: display = &panel.getLoudnessPanel(); update = [&] { panel.getLoudnessPanel().update(); }; break;
        case meters: display = &panel.getLevelMeters(); update = [&] { panel.getLevelMeters().update(playing.processor.published); }; break;
    }
    const float scale = static_cast<float>(state.range(1)) / static_cast<float>(kvm::MainPanel::canvasWidth);
    juce::Image image(juce::Image::ARGB, juce::roundToInt(static_cast<float>(display->getWidth()) * scale),
                      juce::roundToInt(static_cast<float>(display->getHeight()) * scale), true, juce::SoftwareImageType());
    kvm::panelTexture();

    // Ten seconds in, so the history and the meters hold real data.
    for (int t = 0; t < 300; ++t)
    {
        playing.playTick();
        update();
    }
    std::vector<double> seconds;
    double updating = 0.0, glass = 0.0;
    for (auto _ : state)
    {
        state.PauseTiming();
        playing.playTick();
        state.ResumeTiming();
        const double start = threadSeconds();
        update();
        const double updated = threadSeconds();
        juce::Graphics g(image);
        g.addTransform(juce::AffineTransform::scale(scale));
        display->paintEntireComponent(g, true);
        const double painted = threadSeconds();
        seconds.push_back(painted - start);
        updating += updated - start;

        state.PauseTiming(); // the glass overlay alone, for the profile of the repaint
        const double glassStart = threadSeconds();
        display->paintOverChildren(g);
        glass += threadSeconds() - glassStart;
        state.ResumeTiming();
    }
    reportPercentiles(state, seconds);
    const double n = static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
    state.counters["update_ms"] = 1000.0 * updating / n;
    state.counters["glass_ms"] = 1000.0 * glass / n;
    panel.setLookAndFeel(nullptr);
}
BENCHMARK(displayUpdateAndPaint)
    ->ArgNames({ "display", "width" })
    ->ArgsProduct({ { spectrum, history, scope, loudness, meters }, { 1296, 2880 } })
    ->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------------------
// The whole tick as the editor's timer runs it, with the repaint of the
// window it causes (the panel scaled to the window, as the editor shows it),
// at a window width of arg 0.

class Window : public juce::Component
{
public:
    explicit Window(kvm::MasterProcessor& processor) : panel(processor)
    {
        setLookAndFeel(&style);
        addAndMakeVisible(panel);
        setOpaque(true);
    }
    ~Window() override { setLookAndFeel(nullptr); }

    void paint(juce::Graphics& g) override { g.fillAll(kvm::Palette::background); }
    void resized() override
    {
        panel.setTransform(juce::AffineTransform::scale(static_cast<float>(getWidth()) / static_cast<float>(kvm::MainPanel::canvasWidth)));
        panel.setBounds(0, 0, kvm::MainPanel::canvasWidth, kvm::MainPanel::canvasHeight);
    }

    kvm::MasterLookAndFeel style;
    kvm::MainPanel panel;
};

void pump(int milliseconds)
{
    juce::MessageManager::getInstance()->runDispatchLoopUntil(milliseconds);
}

void editorTickWithSong(benchmark::State& state)
{
    kvmbench::initialiseGui();
    if (song().rate <= 0.0)
    {
        state.SkipWithError("could not read the song");
        return;
    }
    const int width = static_cast<int>(state.range(0));
    PlayingProcessor playing;
    Window window(playing.processor);
    window.setSize(width, width * kvm::MainPanel::canvasHeight / kvm::MainPanel::canvasWidth);
    window.addToDesktop(0);
    window.setVisible(true);
    auto* peer = window.getPeer();
    if (peer == nullptr)
    {
        state.SkipWithError("no display");
        return;
    }
    peer->performAnyPendingRepaintsNow();
    pump(200);

    for (int t = 0; t < 100; ++t)
    {
        playing.playTick();
        window.panel.tick();
        peer->performAnyPendingRepaintsNow();
        pump(2);
    }
    std::vector<double> seconds;
    for (auto _ : state)
    {
        state.PauseTiming();
        playing.playTick();
        pump(2); // window-system replies, so the next repaint is not held back
        state.ResumeTiming();
        const double start = threadSeconds();
        window.panel.tick();
        peer->performAnyPendingRepaintsNow();
        seconds.push_back(threadSeconds() - start);
    }
    reportPercentiles(state, seconds);
    window.removeFromDesktop();
}
BENCHMARK(editorTickWithSong)->ArgName("width")->Arg(1296)->Arg(2880)->Iterations(600)->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------------------
// The audio thread's host block (512 samples, every module on) with the
// editor open or closed. As in a host, the blocks run on their own thread
// while the message thread ticks the panel; both run at four times real
// speed (a block every 512 / 4 samples of time, a tick every 33 / 4 ms), so
// the queues are drained as often per block as in real use. Closed, the
// queues fill up and drop. Reports the mean and 99th percentile of the
// audio thread's CPU time per block.

void audioBlockWithEditor(benchmark::State& state)
{
    kvmbench::initialiseGui();
    if (song().rate <= 0.0)
    {
        state.SkipWithError("could not read the song");
        return;
    }
    const bool editorOpen = state.range(0) != 0;
    constexpr int kBlocks = 4000;
    constexpr double kSpeed = 4.0;
    PlayingProcessor playing;
    std::unique_ptr<kvm::MainPanel> panel;
    if (editorOpen)
        panel = std::make_unique<kvm::MainPanel>(playing.processor);
    for (int b = 0; b < 2000; ++b) // settle, and fill the queues when no editor drains them
        playing.playBlock();

    for (auto _ : state)
    {
        std::vector<double> seconds;
        seconds.reserve(kBlocks);
        std::atomic<bool> finished { false };
        const auto period = std::chrono::duration<double>(kBlock / song().rate / kSpeed);
        std::thread audio([&] {
            auto next = std::chrono::steady_clock::now();
            for (int b = 0; b < kBlocks; ++b)
            {
                seconds.push_back(playing.playBlock());
                next += std::chrono::duration_cast<std::chrono::steady_clock::duration>(period);
                std::this_thread::sleep_until(next);
            }
            finished = true;
        });
        while (!finished)
        {
            if (panel != nullptr)
                panel->tick();
            std::this_thread::sleep_for(std::chrono::duration<double>(kTickSeconds / kSpeed));
        }
        audio.join();
        state.SetIterationTime(std::accumulate(seconds.begin(), seconds.end(), 0.0));
        const auto mean = std::accumulate(seconds.begin(), seconds.end(), 0.0) / static_cast<double>(seconds.size());
        std::sort(seconds.begin(), seconds.end());
        state.counters["us_per_block"] = 1.0e6 * mean;
        state.counters["p99_us"] = 1.0e6 * seconds[seconds.size() * 99 / 100];
    }
}
BENCHMARK(audioBlockWithEditor)->ArgName("editor")->Arg(0)->Arg(1)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace
