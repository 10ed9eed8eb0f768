#pragma once

#include "ui/Style.h"
#include "ui/displays/DisplayFrame.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <array>

namespace kvm
{

class MasterProcessor;

// Vectorscope of the output (mid upwards, side across) with the phase
// correlation bar and the stereo width readout.
class StereoScope : public juce::Component, public juce::SettableTooltipClient
{
public:
    static constexpr int kRingSize = 2048;  // newest output sample pairs kept
    static constexpr int kReadChunk = 1024; // samples taken from each queue per read

    // The square the dots are drawn in, the header above it and the footer below.
    struct Geometry
    {
        float side = 0.0f;            // s: the square's side
        float left = 0.0f, top = 0.0f; // t, m: the square's top-left corner
        float cx = 0.0f, cy = 0.0f;   // centre
        float radius = 0.0f;          // s / 2
        float footerTop = 0.0f;       // h - footer height
        float footer = 0.0f;          // footer height

        static Geometry forSize(int width, int height) noexcept;
    };

    explicit StereoScope(MasterProcessor& processor);
    ~StereoScope() override;

    // Every editor tick: takes the new output sample pairs, follows the
    // published correlation, measures the width and redraws.
    void update();

    float getShownCorrelation() const noexcept { return shownCorrelation; }
    float getStereoWidth() const noexcept { return width; }
    // Dots per unit of sample value (loud material fills 95 % of the radius).
    float getScale() const noexcept { return scale; }
    // "CORR 0.84   WIDTH 12%"
    juce::String readoutText() const;
    Geometry geometry() const noexcept { return Geometry::forSize(getWidth(), getHeight()); }

    void paint(juce::Graphics&) override;
    void paintOverChildren(juce::Graphics&) override;
    void resized() override;

private:
    void rebuildDots();
    void paintGrid(juce::Graphics& g) const;

    MasterProcessor& processor;

    alignas(16) std::array<float, kRingSize> scopeLeft {};  // newest output samples, left
    alignas(16) std::array<float, kRingSize> scopeRight {}; // newest output samples, right
    int scopeIndex = 0;                                     // next ring slot
    float shownCorrelation = 1.0f;                          // displayed phase correlation, -1..+1
    float width = 0.0f;                                     // side energy share of the ring, 0..1
    float scale = 0.0f;                                     // pixels per unit sample value

    juce::RectangleList<float> dots; // one small square per second ring pair

    CachedDrawing background; // screen, title, grid and labels
    DisplayGlass glass;       // the glass over everything

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(StereoScope)
};

} // namespace kvm
