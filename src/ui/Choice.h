#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <memory>

namespace kvm
{

// A combo box with an optional label above it, bound to a choice parameter.
class Choice : public juce::Component
{
public:
    Choice(juce::AudioProcessorValueTreeState& tree, const juce::String& parameterId, const juce::String& label);
    ~Choice() override;

    juce::ComboBox& getBox() noexcept { return box; }
    const juce::String& getLabel() const noexcept { return label; }
    bool isAttached() const noexcept { return attachment != nullptr; }

    void paint(juce::Graphics&) override;
    void resized() override;

private:
    juce::ComboBox box;                                             // the parameter's choices, IDs from 1
    juce::String label;                                             // may be empty
    std::unique_ptr<juce::ComboBoxParameterAttachment> attachment;  // absent for a missing parameter

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(Choice)
};

} // namespace kvm
