#pragma once

#include "dsp/ChainTypes.h"
#include "ui/Style.h"
#include "ui/displays/DisplayFrame.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <vector>

namespace kvm
{

class MasterProcessor;

// The scrolling loudness graph: output short-term (thick) and momentary
// (thin), input short-term (grey), the Maximizer's gain reduction as bars
// from the top and the target loudness, over the last 5 to 120 seconds.
class LoudnessHistory : public juce::Component, public juce::SettableTooltipClient
{
public:
    static constexpr int kCapacity = 1200;          // meter steps kept: 120 s at one step per 100 ms
    static constexpr double kMinSpanSeconds = 5.0;
    static constexpr double kMaxSpanSeconds = 120.0;
    static constexpr double kZoomIn = 0.85;          // span factor per wheel notch towards the user

    // The plot: -42..0 LUFS upwards, the newest step at the right edge.
    struct Geometry
    {
        float x0 = 0.0f, y0 = 0.0f, pw = 0.0f, ph = 0.0f;
        int steps = 1;          // meter steps across the width
        float stepWidth = 0.0f; // pixels per step

        static Geometry forSize(int width, int height, double spanSeconds) noexcept;
        float xOfStep(int stepsBack) const noexcept { return x0 + pw - static_cast<float>(stepsBack) * stepWidth; }
        float yOf(float lufs) const noexcept; // limited to -42..0 LUFS
    };

    explicit LoudnessHistory(MasterProcessor& processor);
    ~LoudnessHistory() override;

    // Appends one meter step to the ring (no redraw).
    void add(const MeterTick& step) noexcept;
    // Every editor tick: appends every pending meter step of the processor,
    // reads the target and redraws.
    void update();

    // One wheel notch: towards the user zooms in (span x 0.85), away zooms out.
    void zoom(bool in);
    double getSpanSeconds() const noexcept { return spanSeconds; }
    juce::int64 getWritten() const noexcept { return written; }
    // The step i steps before the newest (0: the newest); i < min(written, kCapacity).
    const MeterTick& stepsBack(int i) const noexcept;
    Geometry geometry() const noexcept { return Geometry::forSize(getWidth(), getHeight(), spanSeconds); }
    // Outlines of the drawn lines, for looking at where they run.
    const juce::Path& getOutputShortTermLine() const noexcept { return outShortTermLine; }
    const juce::Path& getInputShortTermLine() const noexcept { return inShortTermLine; }

    void mouseWheelMove(const juce::MouseEvent&, const juce::MouseWheelDetails&) override;
    void paint(juce::Graphics&) override;
    void paintOverChildren(juce::Graphics&) override;
    void resized() override;

private:
    // Rebuilds the bars, lines and target from the ring.
    void rebuild();
    void paintGrid(juce::Graphics& g) const;

    MasterProcessor& processor;

    std::vector<MeterTick> points; // ring of the last kCapacity meter steps, allocated once
    juce::int64 written = 0;       // steps ever written; the next goes to written mod kCapacity
    double spanSeconds = 30.0;     // visible time span, 5..120 s
    float targetLufs = -14.0f;     // the target loudness parameter

    // Drawing built by rebuild(), in component coordinates.
    juce::RectangleList<float> reductionBars;
    juce::Path inShortTermLine, outMomentaryLine, outShortTermLine; // stroked outlines
    juce::Path targetLine;                                          // dashed outline

    CachedDrawing background; // screen, grid, labels, title and legend
    DisplayGlass glass;       // the glass over everything

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(LoudnessHistory)
};

} // namespace kvm
