#include "core/MasterProcessor.h"
#include "ui/MasterEditor.h"
#include "ui/Style.h"

#include <benchmark/benchmark.h>

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>

namespace
{

// The editor needs the framework's GUI side, set up on this (the main)
// thread and kept to the end: shut down from a static destructor it would
// outlive the framework's own statics.
void initialiseGui()
{
    static auto* gui = new juce::ScopedJuceInitialiser_GUI();
    juce::ignoreUnused(gui);
}

// One full repaint of the editor (every component, the page 0 controls) at the
// given window width through the framework's software renderer, as a host
// window repaints after it was uncovered. The panel texture is built before
// timing starts.
void editorRepaint(benchmark::State& state)
{
    initialiseGui();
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
    initialiseGui();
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
    initialiseGui();
    kvm::MasterProcessor processor;
    auto editor = std::make_unique<kvm::MasterEditor>(processor);
    auto& panel = editor->getPanel();
    for (auto _ : state)
        panel.tick();
}
BENCHMARK(editorTick)->Unit(benchmark::kMicrosecond);

} // namespace
