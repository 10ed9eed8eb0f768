/*
 * Draws one band's strip, with a lamp, a title and an optional reduction meter in the header, and
 * lays out the band's controls in a grid below. layOutHeader computes the title, bar and readout
 * areas, and paint relies on them, so it must run again whenever the width or the title changes.
 * The meter value comes from an atomic through updateMeter, which paint does not call itself.
 */
#include "ui/BandStrip.h"

#include "ui/Layout.h"
#include "ui/Style.h"

namespace kvm
{

// 150 gives "150" and 3000 gives "3.0k".
juce::String formatFrequency(float hz)
{
    if (hz >= 1000.0f)
        return juce::String(hz / 1000.0f, 1) + "k";
    return juce::String(juce::roundToInt(hz));
}

namespace
{
juce::Font titleFont() { return boldFont(11.0f, 0.0f); }
juce::Font readoutFont() { return plainFont(9.0f); }
} // namespace

BandStrip::BandStrip(const juce::String& titleText, juce::Colour bandColour, const std::atomic<float>* meterSource)
    : title(titleText), colour(bandColour), meter(meterSource)
{
    layOutHeader();
}

// The strip keeps plain pointers and does not own the controls, so they must stay alive while they
// are set here. A null entry leaves its cell empty.
void BandStrip::setControls(std::vector<juce::Component*> newControls, int newColumns)
{
    controls = std::move(newControls);
    columns = std::max(1, newColumns);
    // Called directly, because new controls need placing even when the strip's size stays the
    // same.
    resized();
}

juce::Rectangle<int> BandStrip::cellBounds(int index) const
{
    // The header takes the top 24 pixels; a lower strip leaves cells of no height instead of a
    // negative one.
    const int top = std::min(getHeight(), 24);
    const juce::Rectangle<int> area(2, top, std::max(0, getWidth() - 4), getHeight() - top);
    return gridCell(area, static_cast<int>(controls.size()), columns, index);
}

void BandStrip::layOutHeader()
{
    const float w = static_cast<float>(getWidth());
    // Empty areas tell paint to leave out the bar or the readout, so both are cleared before each
    // layout.
    readoutArea = {};
    barArea = {};
    if (meter == nullptr)
    {
        titleArea = { 20.0f, 4.0f, std::max(0.0f, w - 24.0f), 18.0f };
        return;
    }

    // The title stops short of the bar. The readout is right-aligned against
    // the bar and drawn only where the title leaves room for its widest text:
    // a range such as "MID  150 - 3.0k" would be drawn over it.
    barArea = { w - 66.0f, 8.0f, 56.0f, 9.0f };
    titleArea = { 20.0f, 4.0f, std::max(0.0f, barArea.getX() - 4.0f - 20.0f), 18.0f };
    const juce::Rectangle<float> readout { w - 100.0f, 8.0f, 30.0f, 9.0f };
    // Measured with "00.0" instead of the current value, so that the readout does not come and go
    // as the number changes.
    const float readoutTextLeft = readout.getRight() - readoutFont().getStringWidthFloat("00.0");
    if (titleArea.getX() + titleFont().getStringWidthFloat(title) + 2.0f <= readoutTextLeft)
        readoutArea = readout;
}

void BandStrip::resized()
{
    layOutHeader();
    for (size_t i = 0; i < controls.size(); ++i)
        if (controls[i] != nullptr)
            controls[i]->setBounds(cellBounds(static_cast<int>(i)));
}

void BandStrip::setTitle(const juce::String& text)
{
    if (text == title)
        return;
    title = text;
    // A longer title can take the room of the readout, so the header is laid out again.
    layOutHeader();
    repaint();
}

juce::String BandStrip::titleForBand(int band, float lowMid, float midHigh)
{
    switch (band)
    {
        case 0: return "LOW  < " + formatFrequency(lowMid);
        case 1: return "MID  " + formatFrequency(lowMid) + " - " + formatFrequency(midHigh);
        default: return "HIGH  > " + formatFrequency(midHigh);
    }
}

void BandStrip::updateMeter() noexcept
{
    // Rises at once and falls by at most 0.4 per call: from 6.0 with the meter at 0, it shows 5.6,
    // then 5.2. The speed of the fall thus depends on how often this is called.
    if (meter != nullptr)
        shownReduction = std::max(shownReduction - 0.4f, meter->load(std::memory_order_relaxed));
}

void BandStrip::paint(juce::Graphics& g)
{
    const float w = static_cast<float>(getWidth()), h = static_cast<float>(getHeight());

    // The cast selects the overload that takes alpha as 0 to 255; the float one expects 0 to 1.
    g.setColour(juce::Colours::black.withAlpha(static_cast<juce::uint8>(71)));
    g.fillRoundedRectangle(2.0f, 0.0f, std::max(0.0f, w - 4.0f), h, 5.0f);
    g.setColour(juce::Colours::black.withAlpha(static_cast<juce::uint8>(128)));
    g.drawRoundedRectangle(2.5f, 0.5f, std::max(0.0f, w - 5.0f), std::max(0.0f, h - 1.0f), 5.0f, 1.0f);
    g.setColour(juce::Colours::white.withAlpha(static_cast<juce::uint8>(13)));
    g.drawLine(7.0f, h - 0.5f, w - 7.0f, h - 0.5f, 1.0f);

    drawLed(g, { 9.0f, 10.0f, 6.0f, 6.0f }, colour, isEnabled());

    g.setColour(Palette::text);
    g.setFont(titleFont());
    g.drawText(title, titleArea, juce::Justification::centredLeft, true);

    if (barArea.isEmpty())
        return;
    drawWell(g, barArea, 2.0f);
    g.setColour(Palette::red);
    // A reduction of 12 fills the 54 pixels inside the well, so 3 draws 13.5 pixels. Larger values
    // stay at full width, while the readout still shows the real number.
    g.fillRoundedRectangle(barArea.getX() + 1.0f, 9.0f, juce::jlimit(0.0f, 1.0f, shownReduction / 12.0f) * 54.0f, 7.0f, 1.5f);
    if (readoutArea.isEmpty())
        return;
    g.setColour(Palette::textDim);
    g.setFont(readoutFont());
    g.drawText(juce::String(shownReduction, 1), readoutArea, juce::Justification::centredRight, false);
}

} // namespace kvm
