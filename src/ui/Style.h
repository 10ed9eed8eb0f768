#pragma once

#include <juce_graphics/juce_graphics.h>

#include <functional>

namespace kvm
{

// The editor's named colours.
namespace Palette
{
inline const juce::Colour background { 0xff0b0b0cu };  // editor fill, text on "on" buttons
inline const juce::Colour well { 0xff07090au };        // combo-box body
inline const juce::Colour panel { 0xff1b1c1eu };       // popup menus, tooltips, section cards
inline const juce::Colour panelRaised { 0xff27292cu }; // text-button body when off
inline const juce::Colour outline { 0xff3a3d41u };     // combo and tooltip outline
inline const juce::Colour text { 0xffece6d8u };        // main text (cream)
inline const juce::Colour textDim { 0xff8b8882u };     // secondary and disabled text
inline const juce::Colour accent { 0xff8fd0ffu };      // control labels, knob ticks, combo arrows
inline const juce::Colour violet { 0xffb08cffu };
inline const juce::Colour yellow { 0xfff4e06du };
inline const juce::Colour teal { 0xff2fe0cfu };
inline const juce::Colour pink { 0xffff7ab8u };
inline const juce::Colour red { 0xffff4d6au };
inline const juce::Colour blue { 0xff5aa9ffu };
inline const juce::Colour orange { 0xffffa53du };
inline const juce::Colour darkGreen { 0xff18201fu }; // display backgrounds
inline const juce::Colour slate { 0xff5b6b82u };     // display grid, secondary traces
} // namespace Palette

// Accent of a chain module by its module number; teal for anything else.
juce::Colour moduleColour(int module) noexcept;

// Colour of the LOW, MID and HIGH band strips (index taken modulo 3).
juce::Colour bandColour(int band) noexcept;

// The default sans-serif typeface in its "Bold" style.
juce::Font boldFont(float height, float kerning);

// The default sans-serif typeface, plain.
juce::Font plainFont(float height);

// The 512 x 256 brushed-metal noise that panels, cards and off buttons are
// tiled with. Built once per process from a fixed seed, so it is the same on
// every run.
const juce::Image& panelTexture();

// A drawing that does not change between repaints, kept as an image at the
// device resolution it is shown at and blitted: a panel's texture, gradients
// and sheen are drawn once per window size, not on every repaint.
class CachedDrawing
{
public:
    // Draws `area` (in g's coordinates) with `draw`, from the cache when it was
    // made at g's current device scale.
    void paint(juce::Graphics& g, juce::Rectangle<int> area, const std::function<void(juce::Graphics&)>& draw);
    void invalidate() noexcept { image = {}; }

private:
    juce::Image image;  // the drawing in device pixels
    float scale = 0.0f; // device pixels per unit when it was made
    juce::Rectangle<int> madeFor; // the area it shows
};

// Shared drawing routines of the editor's components.
void drawPanel(juce::Graphics& g, juce::Rectangle<float> r, juce::Colour base, float corner);
void drawCard(juce::Graphics& g, juce::Rectangle<float> r, float corner);
void drawLed(juce::Graphics& g, juce::Rectangle<float> r, juce::Colour colour, bool on);
void drawWell(juce::Graphics& g, juce::Rectangle<float> r, float corner);
void drawScreen(juce::Graphics& g, juce::Rectangle<float> r, float corner);
void drawScrew(juce::Graphics& g, juce::Point<float> centre, float radius);
void drawEditorBackground(juce::Graphics& g, juce::Rectangle<float> canvas);

} // namespace kvm
