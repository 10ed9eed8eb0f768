/*
 * Keeps a ring of meter steps and draws the newest part of it as a graph running back in time from
 * the right edge. update() drains the processor's pending steps into the ring, then rebuild()
 * turns the visible ones into ready outlines and bars, which paint() merely fills. New steps, a
 * new target, a zoom or a resize all have to go through rebuild(), because the stored shapes are
 * in component coordinates. The grid is cached apart from them and must be invalidated when the
 * time span changes.
 */
#include "ui/displays/LoudnessHistory.h"

#include "core/MasterProcessor.h"
#include "core/ParameterIds.h"
#include "ui/displays/DisplayFrame.h"

#include <cmath>

namespace kvm
{

namespace
{
constexpr float kLowestLufs = -42.0f;
constexpr float kNoReading = -99.0f;       // at or below: no value, the line breaks
constexpr float kBarMinimumDb = 0.05f;     // smaller reductions draw no bar
constexpr float kBarFullDb = 12.0f;        // a bar reaches a third of the height here
constexpr int kStepsPerSecond = 10;

// Stroking happens here, once per rebuild, so that a repaint only has to fill the finished
// outline.
juce::Path strokedLine(const juce::Path& line, float thickness)
{
    juce::Path outline;
    juce::PathStrokeType(thickness, juce::PathStrokeType::curved, juce::PathStrokeType::rounded).createStrokedPath(outline, line);
    return outline;
}
} // namespace

// The margins (30 left, 22 top, 8 right, 18 bottom) shrink when the component is smaller than they
// are, so the plot's width and height reach 0 but never go negative. A width of 638 with a 30 s
// span gives a 600 px plot, 300 steps and 2 px per step.
LoudnessHistory::Geometry LoudnessHistory::Geometry::forSize(int width, int height, double spanSeconds) noexcept
{
    const float w = static_cast<float>(width), h = static_cast<float>(height);
    Geometry geo;
    geo.x0 = std::min(w, 30.0f);
    geo.y0 = std::min(h, 22.0f);
    geo.pw = (w - geo.x0) - std::min(w - geo.x0, 8.0f);
    geo.ph = (h - geo.y0) - std::min(h - geo.y0, 18.0f);
    geo.steps = std::max(1, static_cast<int>(spanSeconds * kStepsPerSecond));
    geo.stepWidth = geo.pw / static_cast<float>(geo.steps);
    return geo;
}

float LoudnessHistory::Geometry::yOf(float lufs) const noexcept
{
    // The level's share of the 42 LU range is measured up from the bottom edge: -21 lies halfway,
    // and a reading above 0 stays on the top edge.
    return (y0 + ph) - ph * (juce::jlimit(kLowestLufs, 0.0f, lufs) - kLowestLufs) / -kLowestLufs;
}

// The ring gets its full size here, so add() never allocates and stepsBack() can index any slot.
LoudnessHistory::LoudnessHistory(MasterProcessor& p) : processor(p), points(static_cast<size_t>(kCapacity))
{
    setOpaque(true);
    setTooltip("Loudness over time: short-term (thick) and momentary (thin) output, input (grey), maximizer gain reduction (red) and "
               "the target loudness. Mouse wheel zooms time");
}

LoudnessHistory::~LoudnessHistory() = default;

void LoudnessHistory::add(const MeterTick& step) noexcept
{
    // Once the ring is full, the oldest step is overwritten: with 1200 steps written, the next
    // goes to slot 0. The counter itself never wraps back, which keeps the order of steps
    // recoverable.
    points[static_cast<size_t>(written % kCapacity)] = step;
    ++written;
}

void LoudnessHistory::update()
{
    const auto before = written;
    MeterTick step;
    // Reads until the queue is empty, so several steps that piled up between two calls are all
    // kept in order and cost a single rebuild.
    while (processor.meterTicks.read(&step, 1) == 1)
        add(step);
    const auto* target = processor.getRawValues()[static_cast<size_t>(ParamIndex::targetLufs)];
    const float newTarget = target != nullptr ? target->load() : -14.0f;
    // A meter step arrives every 100 ms: on the ticks between, nothing moved.
    if (written == before && newTarget == targetLufs)
        return;
    targetLufs = newTarget;
    rebuild();
}

// With 1203 steps written, i = 0 reads slot 1202 % 1200 = 2. An i outside the stated range gives a
// negative index early on, or a newer step once the ring has wrapped; nothing checks it here.
const MeterTick& LoudnessHistory::stepsBack(int i) const noexcept
{
    return points[static_cast<size_t>((written - 1 - i) % kCapacity)];
}

// Only the sign of the vertical movement counts, so a large delta zooms by the same factor as a
// small one.
void LoudnessHistory::mouseWheelMove(const juce::MouseEvent&, const juce::MouseWheelDetails& wheel)
{
    zoom(wheel.deltaY > 0.0f);
}

void LoudnessHistory::zoom(bool in)
{
    spanSeconds *= in ? kZoomIn : 1.0 / kZoomIn;
    // Limiting after the multiplication keeps the span within what the ring can hold: 120 s at 10
    // steps per second is exactly its 1200 steps.
    spanSeconds = juce::jlimit(kMinSpanSeconds, kMaxSpanSeconds, spanSeconds);
    background.invalidate(); // the time grid follows the span
    rebuild();
}

void LoudnessHistory::resized()
{
    rebuild();
}

void LoudnessHistory::rebuild()
{
    const auto geo = geometry();
    // Limits the loops to steps that fit the plot, are still in the ring and were really written,
    // which is what stepsBack() requires.
    const int count = static_cast<int>(std::min<juce::int64>({ geo.steps, kCapacity, written }));

    reductionBars.clear();
    for (int i = 0; i < count; ++i)
    {
        const float reduction = stepsBack(i).maxGr;
        // Step i fills the slot from i + 1 to i steps back, so the newest bar ends at the right
        // edge. The width is at least 1 px, since long spans give steps narrower than a pixel. A
        // reduction of 6 dB covers half of the 33 % maximum height.
        if (reduction >= kBarMinimumDb)
            reductionBars.addWithoutMerging({ geo.xOfStep(i + 1), geo.y0, std::max(geo.stepWidth, 1.0f),
                                              geo.ph * 0.33f * juce::jlimit(0.0f, 1.0f, reduction / kBarFullDb) });
    }

    // Walks from the newest step leftwards. A step without a reading ends the current stretch and
    // the next valid one starts a new subpath, so gaps stay open instead of being bridged by a
    // straight line.
    const auto line = [&](float MeterTick::*field, float thickness) {
        juce::Path path;
        path.preallocateSpace(3 * count + 8);
        bool drawing = false;
        for (int i = 0; i < count; ++i)
        {
            const float value = stepsBack(i).*field;
            if (value <= kNoReading)
            {
                drawing = false;
                continue;
            }
            const juce::Point<float> point(geo.xOfStep(i), geo.yOf(value));
            if (drawing)
                path.lineTo(point);
            else
                path.startNewSubPath(point);
            drawing = true;
        }
        return strokedLine(path, thickness);
    };
    inShortTermLine = line(&MeterTick::inShortTerm, 1.4f);
    outMomentaryLine = line(&MeterTick::outMomentary, 1.0f);
    outShortTermLine = line(&MeterTick::outShortTerm, 2.2f);

    juce::Path target;
    const float targetY = geo.yOf(targetLufs);
    target.startNewSubPath(geo.x0, targetY);
    target.lineTo(geo.x0 + geo.pw, targetY);
    const float dashes[] { 6.0f, 4.0f };
    targetLine.clear();
    juce::PathStrokeType(1.4f).createDashedStroke(targetLine, target, dashes, 2);
    repaint();
}

void LoudnessHistory::paintGrid(juce::Graphics& g) const
{
    const auto bounds = getLocalBounds().toFloat();
    const auto geo = geometry();
    drawDisplayBackdrop(g, *this);
    drawScreen(g, bounds, kDisplayCorner);
    g.setFont(plainFont(9.5f));

    for (int level = -42; level <= 0; level += 6)
    {
        // Whole pixel positions keep the 1 px grid lines from being smeared over two rows.
        const float y = std::trunc(geo.yOf(static_cast<float>(level)));
        g.setColour(Palette::darkGreen);
        g.fillRect(juce::Rectangle<float>(geo.x0, y, geo.pw, 1.0f));
        g.setColour(Palette::textDim);
        g.drawText(juce::String(level), juce::Rectangle<float>(0.0f, y - 6.0f, 26.0f, 12.0f), juce::Justification::centredRight, false);
    }

    // Wider spacing on long spans keeps the labels apart: 30 s is marked every 5 s, 120 s every 10
    // s.
    const int every = spanSeconds > 40.0 ? 10 : 5;
    for (int s = 0; s <= static_cast<int>(spanSeconds); s += every)
    {
        const float x = std::trunc(geo.xOfStep(s * kStepsPerSecond));
        g.setColour(Palette::darkGreen);
        g.fillRect(juce::Rectangle<float>(x, geo.y0, 1.0f, geo.ph));
        g.setColour(Palette::textDim);
        // A label that would reach into the frame's rim ends at the rim instead.
        auto label = juce::Rectangle<float>(x - 20.0f, geo.y0 + geo.ph + 3.0f, 40.0f, 12.0f);
        const float rim = bounds.getRight() - 4.0f;
        // The "now" label is the usual case: it is centred 8 px from the right edge and 40 px
        // wide, so it would run 12 px past the component.
        const bool atRim = label.getRight() > rim;
        g.drawText(s == 0 ? juce::String("now") : "-" + juce::String(s) + "s", atRim ? label.withRight(rim) : label,
                   atRim ? juce::Justification::centredRight : juce::Justification::centred, false);
    }

    drawDisplayTitle(g, "LOUDNESS (LUFS)", { 10.0f, 3.0f, 200.0f, 18.0f });
    drawLegend(g, { 0.0f, 3.0f, bounds.getWidth() - 10.0f, 18.0f },
               { { "SHORT", Palette::teal }, { "MOM", Palette::teal.withAlpha(static_cast<juce::uint8>(102)) }, { "IN", Palette::slate },
                 { "GR", Palette::red } });
}

void LoudnessHistory::paint(juce::Graphics& g)
{
    background.paint(g, getLocalBounds(), [this](juce::Graphics& bg) { paintGrid(bg); });

    const auto geo = geometry();
    juce::Graphics::ScopedSaveState clip(g);
    // Holds strokes and the target's label inside the plot, off the axis labels; the saved state
    // lifts the clip when paint() returns.
    g.reduceClipRegion(juce::Rectangle<float>(geo.x0, geo.y0, geo.pw, geo.ph).toNearestInt());

    g.setColour(Palette::red.withAlpha(static_cast<juce::uint8>(140)));
    g.fillRectList(reductionBars);

    // Later fills cover earlier ones, so the output's short-term line stays readable over the
    // bars, the input and the momentary line.
    g.setColour(Palette::slate);
    g.fillPath(inShortTermLine);
    g.setColour(Palette::teal.withAlpha(static_cast<juce::uint8>(89)));
    g.fillPath(outMomentaryLine);
    g.setColour(Palette::teal);
    g.fillPath(outShortTermLine);

    g.setColour(Palette::violet);
    g.fillPath(targetLine);
    g.setFont(boldFont(10.0f, 0.0f));
    g.drawText("TARGET " + juce::String(targetLufs, 1), juce::Rectangle<float>(geo.x0 + 6.0f, geo.yOf(targetLufs) - 15.0f, 120.0f, 13.0f),
               juce::Justification::centredLeft, false);
}

void LoudnessHistory::paintOverChildren(juce::Graphics& g)
{
    glass.paint(g, getLocalBounds());
}

} // namespace kvm
