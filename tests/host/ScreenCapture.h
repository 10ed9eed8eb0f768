#pragma once

#include <juce_graphics/juce_graphics.h>

namespace kvmtest
{

// The pixels the display shows inside `area` (screen coordinates), read back
// from the window system, so whatever any window (a plug-in's own included)
// drew is there. Parts outside the screen stay black.
juce::Image captureScreen(juce::Rectangle<int> area);

// Writes a PNG into the build folder's screenshot directory; returns its path.
juce::File saveScreenshot(const juce::Image& image, const juce::String& name);

} // namespace kvmtest
