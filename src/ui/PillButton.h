#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <memory>

namespace kvm
{

// A rounded text button lit in its accent colour while its toggle state is on.
class PillButton : public juce::TextButton
{
public:
    PillButton(const juce::String& buttonText, juce::Colour accent);

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(PillButton)
};

// A pill that switches a boolean parameter: a click toggles it, and the
// parameter's changes from elsewhere (automation, presets) move it.
class ParamPill : public PillButton
{
public:
    ParamPill(juce::AudioProcessorValueTreeState& tree, const juce::String& parameterId, const juce::String& buttonText, juce::Colour accent);
    ~ParamPill() override;

    bool isAttached() const noexcept { return attachment != nullptr; }

private:
    std::unique_ptr<juce::ButtonParameterAttachment> attachment; // absent for a missing parameter

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(ParamPill)
};

} // namespace kvm
