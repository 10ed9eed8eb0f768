#include "core/MasterProcessor.h"
#include "ui/MasterEditor.h"
#include "ui/Style.h"

#include "GuiBenchSupport.h"

#include <benchmark/benchmark.h>

#include <juce_gui_basics/juce_gui_basics.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>

#include <random>
#include <vector>

namespace
{

// One full repaint of the editor (every component, the page 0 controls) at the
// given window width through the framework's software renderer, as a host
// window repaints after it was uncovered. The panel texture is built before
// timing starts.
void editorRepaint(benchmark::State& state)
{
    kvmbench::initialiseGui();
    const int width = static_cast<int>(state.range(0));
    const int height = width * kvm::MainPanel::canvasHeight / kvm::MainPanel::canvasWidth;
    kvm::MasterProcessor processor;
    auto editor = std::make_unique<kvm::MasterEditor>(processor);
    editor->setSize(width, height);
    editor->getPanel().showPage(static_cast<int>(state.range(1)));
    kvm::panelTexture();

    juce::Image image(juce::Image::ARGB, width, height, true, juce::SoftwareImageType());
    for (auto _ : state)
    {
        juce::Graphics g(image);
        editor->paintEntireComponent(g, true);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(editorRepaint)->Args({ 1296, 0 })->Args({ 1296, 1 })->Args({ 1296, 2 })->Args({ 2880, 0 })->Unit(benchmark::kMillisecond);

// The first repaint at a new window size, when the cached panel and card
// drawings are made again (the window alternates between two sizes).
void editorRepaintAfterResize(benchmark::State& state)
{
    kvmbench::initialiseGui();
    kvm::MasterProcessor processor;
    auto editor = std::make_unique<kvm::MasterEditor>(processor);
    kvm::panelTexture();
    juce::Image image(juce::Image::ARGB, 1296, 702, true, juce::SoftwareImageType());
    bool small = false;
    for (auto _ : state)
    {
        small = ! small;
        editor->setSize(small ? 1294 : 1296, small ? 701 : 702);
        juce::Graphics g(image);
        editor->paintEntireComponent(g, true);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(editorRepaintAfterResize)->Unit(benchmark::kMillisecond);

// The 33 ms tick with nothing to update: no audio has run, no value moved.
void editorTick(benchmark::State& state)
{
    kvmbench::initialiseGui();
    kvm::MasterProcessor processor;
    auto editor = std::make_unique<kvm::MasterEditor>(processor);
    auto& panel = editor->getPanel();
    for (auto _ : state)
        panel.tick();
}
BENCHMARK(editorTick)->Unit(benchmark::kMicrosecond);

} // namespace

namespace
{

// The 33 ms tick while a song plays with every module on, in a window on the
// display at 1296 x 702: the tick itself plus the repaints it causes, painted
// at once through the window's peer as the message loop would after the tick.
// Between ticks 33 ms of audio go through the processor (not timed). The
// argument is the page shown (page 1 has the Dynamics meters). Reports
// the mean and the 99th percentile of the per-tick time in milliseconds.
void editorTickPlaying(benchmark::State& state)
{
    kvmbench::initialiseGui();
    kvm::MasterProcessor processor;
    auto& tree = processor.getParameters();
    for (const char* id : { "eqOn", "stabOn", "deqOn", "glueOn", "mbOn", "excOn", "imgOn", "maxOn" })
        tree.getParameter(id)->setValueNotifyingHost(1.0f);
    tree.getParameter("eq2Gain")->setValueNotifyingHost(0.7f);
    processor.prepareToPlay(48000.0, 512);

    auto editor = std::make_unique<kvm::MasterEditor>(processor);
    editor->setSize(1296, 702);
    editor->getPanel().showPage(static_cast<int>(state.range(0)));
    editor->addToDesktop(0);
    editor->setVisible(true);
    auto* peer = editor->getPeer();
    if (peer == nullptr)
    {
        state.SkipWithError("no display");
        return;
    }
    kvm::panelTexture();
    juce::MessageManager::getInstance()->runDispatchLoopUntil(300); // mapped and first painted
    peer->performAnyPendingRepaintsNow();

    // Two tones and noise, loud enough to move every meter.
    std::mt19937 random(3);
    std::uniform_real_distribution<float> noise(-0.1f, 0.1f);
    juce::AudioBuffer<float> buffer(2, 512);
    juce::MidiBuffer midi;
    long long sample = 0;
    const auto play = [&](int blocks) {
        for (int b = 0; b < blocks; ++b)
        {
            for (int i = 0; i < 512; ++i, ++sample)
            {
                const double t = static_cast<double>(sample) / 48000.0;
                const auto x = static_cast<float>(0.4 * std::sin(2.0 * juce::MathConstants<double>::pi * 70.0 * t)
                                                  + 0.2 * std::sin(2.0 * juce::MathConstants<double>::pi * 2100.0 * t));
                buffer.setSample(0, i, x + noise(random));
                buffer.setSample(1, i, 0.8f * x + noise(random));
            }
            processor.processBlock(buffer, midi);
        }
    };
    play(200);

    std::vector<double> times;
    for (auto _ : state)
    {
        state.PauseTiming();
        play(3); // 32 ms at 48 kHz
        // Lets the display confirm the previous paint; the editor's own timer
        // may tick here too, and what its ticks leave unpainted is counted
        // below, so the figure errs on the high side.
        juce::MessageManager::getInstance()->runDispatchLoopUntil(3);
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        editor->getPanel().tick();
        peer->performAnyPendingRepaintsNow();
        times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }

    std::sort(times.begin(), times.end());
    double sum = 0.0;
    for (double t : times)
        sum += t;
    state.counters["mean_ms"] = times.empty() ? 0.0 : sum / static_cast<double>(times.size());
    state.counters["p99_ms"] = times.empty() ? 0.0 : times[std::min(times.size() - 1, static_cast<size_t>(0.99 * static_cast<double>(times.size())))];
    editor->removeFromDesktop();
}
BENCHMARK(editorTickPlaying)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(600);

} // namespace
