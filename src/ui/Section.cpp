#include "ui/Section.h"

#include "ui/Style.h"

namespace kvm
{

PowerButton::PowerButton(juce::Colour c) : colour(c)
{
    setButtonText({});
}

void PowerButton::paintButton(juce::Graphics& g, bool highlighted, bool down)
{
    const float w = static_cast<float>(getWidth()), h = static_cast<float>(getHeight());
    const float s = std::max(0.0f, std::min(w - 2.0f, h - 2.0f));
    const float x0 = (w - 2.0f - s) / 2.0f + 1.0f;
    const float y0 = (h - 2.0f - s) / 2.0f + 1.0f;

    g.setColour(juce::Colours::black.withAlpha(static_cast<juce::uint8>(178)));
    g.fillEllipse(x0 - 1.0f, y0 - 1.0f, s + 2.0f, s + 2.0f);

    g.setGradientFill(juce::ColourGradient(juce::Colour(0xff6a6d72u), x0, y0, juce::Colour(0xff1c1d1fu), x0 + s, y0 + s, false));
    g.fillEllipse(x0, y0, s, s);

    const bool on = getToggleState();
    const auto led = juce::Rectangle<float>(x0, y0, s, s).reduced(0.16f * s).translated(0.0f, down ? 0.5f : 0.0f);
    drawLed(g, led, colour, on);

    // Power symbol: an arc open at the top and a stroke into it.
    const float cx = led.getCentreX(), cy = led.getCentreY();
    const float r = 0.27f * led.getWidth();
    juce::Path symbol;
    symbol.addCentredArc(cx, cy, r, r, 0.0f, 0.75f, juce::MathConstants<float>::twoPi - 0.75f, true);
    symbol.startNewSubPath(cx, cy - r - 1.0f);
    symbol.lineTo(cx, cy - 0.5f);
    if (on)
        g.setColour(juce::Colours::black.withAlpha(static_cast<juce::uint8>(140)));
    else
        g.setColour((highlighted ? Palette::text : Palette::textDim).withAlpha(static_cast<juce::uint8>(204)));
    g.strokePath(symbol, juce::PathStrokeType(1.3f, juce::PathStrokeType::curved, juce::PathStrokeType::rounded));
}

Section::Section(const juce::String& titleText, juce::AudioProcessorValueTreeState* tree, const juce::String& powerParameterId,
                 juce::Colour accentColour)
    : title(titleText), accent(accentColour)
{
    // A power button bound to nothing would be a dead switch: without the
    // parameter the section has none and never dims.
    auto* parameter = tree != nullptr && powerParameterId.isNotEmpty() ? tree->getParameter(powerParameterId) : nullptr;
    if (parameter == nullptr)
        return;

    powerButton = std::make_unique<PowerButton>(accent);
    addAndMakeVisible(*powerButton);
    powerButton->onClick = [this] {
        if (onPowerChanged)
            onPowerChanged();
        repaint();
    };
    powerAttachment = std::make_unique<juce::ButtonParameterAttachment>(*parameter, *powerButton, tree->undoManager);
    powerButton->setTooltip("Enable " + parameter->getName(64));
}

Section::~Section() = default;

bool Section::isPowered() const noexcept
{
    return powerButton == nullptr || powerButton->getToggleState();
}

void Section::setHighlight(float strength)
{
    highlight = juce::jlimit(0.0f, 1.0f, strength);
    repaint();
}

juce::Rectangle<int> Section::contentArea() const noexcept
{
    return { 8, 32, std::max(0, getWidth() - 16), std::max(0, getHeight() - 36) };
}

void Section::resized()
{
    if (powerButton != nullptr)
        powerButton->setBounds(getWidth() - 26, 5, 18, 18);
}

void Section::paint(juce::Graphics& g)
{
    const float w = static_cast<float>(getWidth()), h = static_cast<float>(getHeight());
    card.paint(g, getLocalBounds(), [w, h](juce::Graphics& cg) {
        drawCard(cg, { 1.0f, 1.0f, std::max(0.0f, w - 2.0f), std::max(0.0f, h - 2.0f) }, 5.0f);
        if (h > 150.0f)
        {
            drawScrew(cg, { 8.0f, h - 8.0f }, 2.6f);
            drawScrew(cg, { w - 8.0f, h - 8.0f }, 2.6f);
        }
    });

    if (highlight > 0.0f)
    {
        g.setColour(accent.withAlpha(0.8f * highlight));
        g.drawRoundedRectangle(1.5f, 1.5f, std::max(0.0f, w - 3.0f), std::max(0.0f, h - 3.0f), 5.0f, highlight + 1.0f);
    }

    const bool powered = isPowered();
    drawLed(g, { 9.0f, 12.0f, 7.0f, 7.0f }, accent, powered);

    g.setColour(powered ? accent : accent.withAlpha(static_cast<juce::uint8>(128)));
    g.setFont(boldFont(12.5f, 0.06f));
    g.drawText(title.toUpperCase(), juce::Rectangle<float>(21.0f, 6.0f, w - 52.0f, 20.0f), juce::Justification::centredLeft, true);

    if (w - 8.0f > 8.0f)
    {
        g.setColour(juce::Colours::black.withAlpha(static_cast<juce::uint8>(178)));
        g.fillRect(8.0f, 28.0f, w - 16.0f, 1.0f);
        g.setColour(juce::Colours::white.withAlpha(static_cast<juce::uint8>(18)));
        g.fillRect(8.0f, 29.0f, w - 16.0f, 1.0f);
    }
}

} // namespace kvm
