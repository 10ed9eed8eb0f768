#pragma once

#include <gtest/gtest.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdint>

namespace kvmtest
{

// Paints a component and its children with the framework's software renderer
// into an opaque image at the given scale.
juce::Image renderComponent(juce::Component& component, float scale = 1.0f);

// A fresh transparent software image of the given size.
juce::Image blankImage(int width, int height);

// Largest difference of any colour channel between two images of the same
// size (in 8-bit levels), or 256 when their sizes differ.
int maxChannelDifference(const juce::Image& a, const juce::Image& b);

// 64-bit FNV-1a hash over the pixels' ARGB bytes, row by row.
std::uint64_t hashPixels(const juce::Image& image);

// Goldens: every channel of every pixel may differ from the stored PNG by at
// most this many levels (of 255). The framework's software renderer is exact
// on one machine; the bound absorbs rounding differences of other compilers.
constexpr int kGoldenTolerance = 3;

// Compares `image` with tests/ui/goldens/<name>.png. On a mismatch the actual
// image and an amplified difference are written to the build folder for
// inspection. With KVM_WRITE_GOLDENS=1 in the environment (set only by
// scripts/update-goldens.sh) the golden is written instead and the check passes.
::testing::AssertionResult matchesGolden(const juce::String& name, const juce::Image& image);

// Whether the run writes goldens instead of comparing.
bool writingGoldens();

// Runs the message loop for a while so that queued updates and repaints happen.
void pump(int milliseconds = 20);

// Sends real mouse events through a component's window, so hit-testing,
// transforms and listeners all take part. Times are synthetic and far apart
// unless a double click is asked for.
class Mouse
{
public:
    explicit Mouse(juce::Component& windowComponent) : window(windowComponent) {}

    void move(juce::Component& target, juce::Point<float> local);
    void click(juce::Component& target, juce::Point<float> local, juce::ModifierKeys modifiers = {});
    void doubleClick(juce::Component& target, juce::Point<float> local);
    // Presses at `from`, moves in `steps` equal steps to `to` and releases.
    void drag(juce::Component& target, juce::Point<float> from, juce::Point<float> to, int steps = 10);

    // A press and a later release, for what happens while the button is held.
    void press(juce::Component& target, juce::Point<float> local);
    void moveHeld(juce::Component& target, juce::Point<float> local);
    void release(juce::Component& target, juce::Point<float> local);

    // One notch of the mouse wheel, towards the user for positive deltaY.
    void wheel(juce::Component& target, juce::Point<float> local, float deltaY);

    void clickCentre(juce::Component& target) { click(target, target.getLocalBounds().toFloat().getCentre()); }

private:
    void send(juce::Component& target, juce::Point<float> local, juce::ModifierKeys modifiers, juce::int64 advance);

    juce::Component& window;
    juce::int64 time = 1000000;
};

} // namespace kvmtest
