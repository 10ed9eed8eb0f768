#pragma once

#include "ui/Style.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <initializer_list>

namespace kvm
{

// Corner radius of every analysis display's frame.
constexpr float kDisplayCorner = 6.0f;

// The background behind a display's rounded corners: the editor's own
// background where the display sits on its parent (a display is opaque, so
// its parent does not draw there).
void drawDisplayBackdrop(juce::Graphics& g, const juce::Component& display);

// The glass over an analysis display, drawn after its content: shadows along
// the top and sides, a diagonal sheen, the dark rim and the edge highlights.
void drawDisplayGlass(juce::Graphics& g, juce::Rectangle<float> bounds, float corner = kDisplayCorner);

// The glass of one display, drawn once per size and scale into an image and
// composited on every repaint only where it is not fully transparent: along
// the edges and under the sheen.
class DisplayGlass
{
public:
    void paint(juce::Graphics& g, juce::Rectangle<int> bounds);

private:
    CachedDrawing image;             // the glass over transparent pixels
    juce::Path covered;              // where it is not transparent, in component units
    juce::Rectangle<int> coveredFor; // the bounds `covered` was made for
};

// A display's title in its top-left corner (light blue, bold, spaced).
void drawDisplayTitle(juce::Graphics& g, const juce::String& title, juce::Rectangle<float> area);

struct LegendEntry
{
    const char* text;
    juce::Colour colour;
};

// A row of colour swatches with names, packed against the right edge of
// `area` (the last entry rightmost).
void drawLegend(juce::Graphics& g, juce::Rectangle<float> area, std::initializer_list<LegendEntry> entries);

// A loudness reading with one decimal, or "--" while nothing is measured
// (-99 and below).
juce::String loudnessReading(float lufs);

} // namespace kvm
