#include "ui/PillButton.h"

namespace kvm
{

PillButton::PillButton(const juce::String& buttonText, juce::Colour accent) : juce::TextButton(buttonText)
{
    setColour(juce::TextButton::buttonOnColourId, accent);
}

ParamPill::ParamPill(juce::AudioProcessorValueTreeState& tree, const juce::String& parameterId, const juce::String& buttonText, juce::Colour accent)
    : PillButton(buttonText, accent)
{
    setClickingTogglesState(true);
    if (auto* parameter = tree.getParameter(parameterId))
    {
        attachment = std::make_unique<juce::ButtonParameterAttachment>(*parameter, *this, tree.undoManager);
        setTooltip(parameter->getName(64));
    }
}

ParamPill::~ParamPill() = default;

} // namespace kvm
