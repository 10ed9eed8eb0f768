#include "ui/Choice.h"

#include "ui/Style.h"

namespace kvm
{

Choice::Choice(juce::AudioProcessorValueTreeState& tree, const juce::String& parameterId, const juce::String& labelText)
    : label(labelText)
{
    auto* parameter = tree.getParameter(parameterId);
    if (auto* choices = dynamic_cast<juce::AudioParameterChoice*>(parameter))
    {
        box.addItemList(choices->choices, 1);
        box.setTooltip(choices->getName(64));
    }
    addAndMakeVisible(box);
    if (parameter != nullptr)
        attachment = std::make_unique<juce::ComboBoxParameterAttachment>(*parameter, box, tree.undoManager);
}

Choice::~Choice() = default;

void Choice::resized()
{
    const int w = getWidth(), h = getHeight();
    const int labelBand = label.isEmpty() ? 0 : std::min(h, 15);
    const int rest = h - labelBand;
    const int boxHeight = std::min(rest, 24);
    box.setBounds(0, labelBand + (rest - boxHeight) / 2, w, boxHeight);
}

void Choice::paint(juce::Graphics& g)
{
    if (label.isEmpty())
        return;
    g.setColour(Palette::accent.withAlpha(static_cast<juce::uint8>(230)));
    g.setFont(boldFont(10.5f, 0.02f));
    g.drawFittedText(label.toUpperCase(), 0, 0, getWidth(), std::min(getHeight(), 14), juce::Justification::centred, 1, 0.6f);
}

} // namespace kvm
