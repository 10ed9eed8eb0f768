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

// Moves the display's pointer to a point of the screen and, with `click`,
// presses and releases the left button there, as a user does.
void pointAt(juce::Point<int> screenPoint, bool click);

// Types `text` (plain ASCII) on the display's keyboard, then Return if
// `thenReturn`: the keys go to the window that has the keyboard focus.
void typeKeys(const juce::String& text, bool thenReturn);

// Presses one key (an X keysym, such as XK_space or 'o') with Control held
// when `control`: the key goes to the window that has the keyboard focus.
void pressKey(unsigned long keysym, bool control = false);

// Presses the left button at `from`, moves to `to` in small steps and
// releases it there, as a user drags.
void dragWith(juce::Point<int> from, juce::Point<int> to);

// Drops files on whatever top-level window lies under `screenPoint`, as a
// file manager does (the XDND protocol, as another X client); true when
// the window took the drop.
bool dropFiles(juce::Point<int> screenPoint, const juce::StringArray& paths);

// The screen bounds of a shown top-level window with this title (another
// process's too), or an empty rectangle while there is none.
juce::Rectangle<int> findWindowOnScreen(const juce::String& title);

// The share of pixels of `area` that differ by more than a faint flicker
// between two screenshots of the same size.
double changedShare(const juce::Image& a, const juce::Image& b, juce::Rectangle<int> area);

} // namespace kvmtest
