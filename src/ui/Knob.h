#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <memory>

namespace kvm
{

// A rotary control with its label above and its value text below, bound to
// one parameter. A knob whose parameter is missing still draws but does nothing.
class Knob : public juce::Component
{
public:
    Knob(juce::AudioProcessorValueTreeState& tree, const juce::String& parameterId, const juce::String& label, juce::Colour accent,
         bool bipolar);
    ~Knob() override;

    // Replaces the label (not the component's name).
    void setName(const juce::String& newLabel) override;
    const juce::String& getLabel() const noexcept { return label; }

    juce::Slider& getSlider() noexcept { return slider; }
    bool isAttached() const noexcept { return attachment != nullptr; }

    void paint(juce::Graphics&) override;
    void resized() override;

private:
    juce::Slider slider;                                           // the rotary part
    juce::String label;                                            // drawn in upper case above the rotary
    std::unique_ptr<juce::SliderParameterAttachment> attachment;   // absent for a missing parameter

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(Knob)
};

} // namespace kvm
