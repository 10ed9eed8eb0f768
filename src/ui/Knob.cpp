#include "ui/Knob.h"

#include "ui/Style.h"

namespace kvm
{

Knob::Knob(juce::AudioProcessorValueTreeState& tree, const juce::String& parameterId, const juce::String& labelText, juce::Colour accent,
           bool bipolar)
    : label(labelText)
{
    slider.setSliderStyle(juce::Slider::RotaryHorizontalVerticalDrag);
    slider.setTextBoxStyle(juce::Slider::NoTextBox, true, 0, 0);
    slider.setColour(juce::Slider::rotarySliderFillColourId, accent);
    slider.setRotaryParameters(1.25f * juce::MathConstants<float>::pi, 2.75f * juce::MathConstants<float>::pi, true);
    slider.setMouseDragSensitivity(220);
    slider.setVelocityBasedMode(false);
    slider.getProperties().set("bipolar", bipolar);
    addAndMakeVisible(slider);

    if (auto* parameter = tree.getParameter(parameterId))
    {
        attachment = std::make_unique<juce::SliderParameterAttachment>(*parameter, slider, tree.undoManager);
        // Double-click and alt-click go back to the parameter's default, as a legal value of its range.
        const auto& range = parameter->getNormalisableRange();
        const float normalisedDefault = juce::jlimit(0.0f, 1.0f, parameter->getDefaultValue());
        slider.setDoubleClickReturnValue(true, range.snapToLegalValue(range.convertFrom0to1(normalisedDefault)),
                                         juce::ModifierKeys::altModifier);
        slider.setTooltip(parameter->getName(64) + "  (double-click to reset)");
    }

    slider.onValueChange = [this] { repaint(); };
}

Knob::~Knob() = default;

void Knob::setName(const juce::String& newLabel)
{
    label = newLabel;
    repaint();
}

void Knob::resized()
{
    const int w = getWidth(), h = getHeight();
    const int labelBand = std::min(h, 15);
    const int valueBand = std::min(h - labelBand, 24);
    const int side = std::max(0, std::min({ h - labelBand - valueBand, w - 8, 64 }));
    slider.setBounds((w - side) / 2, labelBand + (h - labelBand - valueBand - side) / 2, side, side);
}

void Knob::paint(juce::Graphics& g)
{
    const int w = getWidth(), h = getHeight();
    const bool enabled = isEnabled();

    // The label shrinks in half-point steps down to 8.5, then is squeezed.
    const auto text = label.toUpperCase();
    float height = 10.5f;
    auto font = boldFont(height, 0.02f);
    while (font.getStringWidthFloat(text) > static_cast<float>(w) && height > 8.5f)
    {
        height -= 0.5f;
        font = boldFont(height, 0.0f);
    }
    g.setFont(font);
    g.setColour(Palette::accent.withAlpha(enabled ? 0.9f : 0.45f));
    g.drawFittedText(text, 0, 0, w, std::min(h, 14), juce::Justification::centred, 1, 0.7f);

    g.setFont(plainFont(12.0f));
    g.setColour(enabled ? Palette::text : Palette::textDim);
    g.drawFittedText(slider.getTextFromValue(slider.getValue()), 0, slider.getBottom() + 1, w, 15, juce::Justification::centred, 1);
}

} // namespace kvm
