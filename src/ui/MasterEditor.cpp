#include "ui/MasterEditor.h"

#include "core/MasterProcessor.h"
#include "ui/Style.h"

namespace kvm
{

MasterEditor::MasterEditor(MasterProcessor& owner)
    : juce::AudioProcessorEditor(owner), panel(owner), tooltips(this, 600)
{
    setLookAndFeel(&style);
    addAndMakeVisible(panel);
    setResizable(true, true);
    setResizeLimits(minWidth, minHeight, maxWidth, maxHeight);
    getConstrainer()->setFixedAspectRatio(static_cast<double>(MainPanel::canvasWidth) / MainPanel::canvasHeight);
    setSize(initialWidth, initialHeight);
    startTimer(tickMilliseconds);
}

MasterEditor::~MasterEditor()
{
    // No tick may reach a member that is being destroyed.
    stopTimer();
    setLookAndFeel(nullptr);
}

void MasterEditor::paint(juce::Graphics& g)
{
    g.fillAll(Palette::background);
}

void MasterEditor::resized()
{
    // Only the transform follows the window; the canvas keeps its layout.
    const float scale = static_cast<float>(getWidth()) / static_cast<float>(MainPanel::canvasWidth);
    panel.setTransform(juce::AffineTransform::scale(scale));
    panel.setBounds(0, 0, MainPanel::canvasWidth, MainPanel::canvasHeight);
}

void MasterEditor::timerCallback()
{
    panel.tick();
}

} // namespace kvm
