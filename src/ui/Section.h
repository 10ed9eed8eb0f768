#pragma once

#include "ui/Style.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <functional>
#include <memory>

namespace kvm
{

// A round on/off button with an LED and a power symbol.
class PowerButton : public juce::ToggleButton
{
public:
    explicit PowerButton(juce::Colour colour);

    juce::Colour getColour() const noexcept { return colour; }

protected:
    void paintButton(juce::Graphics&, bool shouldDrawButtonAsHighlighted, bool shouldDrawButtonAsDown) override;

private:
    juce::Colour colour; // the LED's colour

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(PowerButton)
};

// A titled card that groups a module's controls and carries its power button.
// The main panel adds the controls; the power button is the only child the
// section makes itself.
class Section : public juce::Component
{
public:
    // The power button exists only when a tree is given and holds the parameter.
    Section(const juce::String& title, juce::AudioProcessorValueTreeState* tree, const juce::String& powerParameterId, juce::Colour accent);
    ~Section() override;

    // Runs when the power button is clicked or its parameter changes, before the section repaints.
    std::function<void()> onPowerChanged;

    PowerButton* getPowerButton() const noexcept { return powerButton.get(); }
    // True without a power button, else the button's state.
    bool isPowered() const noexcept;

    const juce::String& getTitle() const noexcept { return title; }
    juce::Colour getAccent() const noexcept { return accent; }

    // Strength 0..1 of the outline that flashes the section.
    float getHighlight() const noexcept { return highlight; }
    void setHighlight(float strength);

    // The area below the header that holds the controls, in local coordinates.
    juce::Rectangle<int> contentArea() const noexcept;

    void paint(juce::Graphics&) override;
    void resized() override;

private:
    std::unique_ptr<PowerButton> powerButton;                     // absent for Input, Output and missing parameters
    std::unique_ptr<juce::ButtonParameterAttachment> powerAttachment; // declared after the button: goes first
    juce::String title;                                           // drawn in upper case
    juce::Colour accent;                                          // header LED, title, flash outline
    float highlight = 0.0f;                                       // flash strength, 0..1
    CachedDrawing card;                                           // the card and its screws

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(Section)
};

} // namespace kvm
