/*
 * Draws a song's waveform and loudness over time, with its master on top, and turns clicks and
 * drags into times. update takes a complete State and is the only way in; paint works from that
 * state and the drag in progress. What stays the same during playback is drawn by drawStill into a
 * cache, while the loop, legend and playhead are drawn afresh on top. xAt and secondsAt map
 * between time and pixels over the same plotArea, so the mouse hits what is drawn. The results
 * leave through onSeek and onLoop, in seconds.
 */
#include "app/SongOverview.h"

#include "ui/Style.h"

#include <algorithm>
#include <cmath>

namespace kvm::app
{

namespace
{

// The loudness scale of the curves: -42 LUFS at the bottom, -2 at the top.
constexpr float kLoudnessLow = -42.0f;
// A span of 40 LU over the plot's height, so -22 LUFS lies exactly halfway up.
constexpr float kLoudnessHigh = -2.0f;
// A drag shorter than this is a click.
constexpr float kDragPixels = 4.0f;

juce::String timeText(double seconds)
{
    const auto s = static_cast<int>(std::floor(std::max(0.0, seconds)));
    return juce::String(s / 60) + ":" + juce::String(s % 60).paddedLeft('0', 2);
}

} // namespace

// A field missing here would not cause a repaint when it alone changes. Sketches are compared by
// pointer, not by content, so new data has to arrive as a new object.
bool SongOverview::State::operator==(const State& o) const noexcept
{
    return song == o.song && master == o.master && masterSource == o.masterSource && masterStale == o.masterStale
           && length == o.length && position == o.position && loopStart == o.loopStart && loopEnd == o.loopEnd
           && loopOn == o.loopOn && heardStart == o.heardStart && heardEnd == o.heardEnd
           && readingProgress == o.readingProgress && masterProgress == o.masterProgress && emptyText == o.emptyText;
}

SongOverview::SongOverview()
{
    setOpaque(false);
    // Hovering changes nothing in the picture, so no repaint is wanted for it.
    setRepaintsOnMouseActivity(false);
    setMouseCursor(juce::MouseCursor::IBeamCursor);
}

void SongOverview::update(const State& next)
{
    if (next == state)
        return;
    // These are the fields drawStill reads. One it newly comes to use must be added, or the cached
    // picture goes stale; position, loop and progress are kept out, as they would force a redraw
    // of the whole waveform during playback. The comparison needs the old state, so it comes
    // before the assignment.
    if (next.song != state.song || next.master != state.master || next.masterStale != state.masterStale
        || next.length != state.length || next.heardStart != state.heardStart || next.heardEnd != state.heardEnd)
        still.invalidate();
    state = next;
    repaint();
}

void SongOverview::resized()
{
    still.invalidate();
}

juce::Rectangle<float> SongOverview::plotArea() const noexcept
{
    return getLocalBounds().toFloat().reduced(6.0f, 5.0f);
}

// The fraction of the plot's width times the length: with the plot starting at 6 and 1000 wide, x
// = 256 in a song of 200 s gives 50 s. Positions outside the plot go to the nearer end, and an
// unknown length or an empty plot gives 0.
double SongOverview::secondsAt(float x) const noexcept
{
    const auto area = plotArea();
    if (state.length <= 0.0 || area.getWidth() <= 0.0f)
        return 0.0;
    return std::clamp(static_cast<double>((x - area.getX()) / area.getWidth()), 0.0, 1.0) * state.length;
}

// The way back from secondsAt: 50 s of 200 s gives x = 256 in the same plot. Without a length
// everything falls on the left edge.
float SongOverview::xAt(double seconds) const noexcept
{
    const auto area = plotArea();
    if (state.length <= 0.0)
        return area.getX();
    return area.getX() + static_cast<float>(std::clamp(seconds / state.length, 0.0, 1.0)) * area.getWidth();
}

void SongOverview::drawSketch(juce::Graphics& g, const SongSketch& sketch, juce::Rectangle<float> area, juce::Colour wave,
                              juce::Colour loudness, float waveAlpha) const
{
    if (sketch.frames <= 0 || sketch.low.empty() || state.length <= 0.0)
        return;
    const float mid = area.getCentreY();
    const float half = area.getHeight() * 0.5f;
    const auto columns = static_cast<int>(area.getWidth());
    // The time axis is always the song's, while the rate is the sketch's own. A master at another
    // rate therefore still lines up: for 200 s over 1000 columns, a column covers 8820 frames at
    // 44.1 kHz and 9600 at 48 kHz.
    const double framesPerColumn = state.length * sketch.rate / std::max(1, columns);
    g.setColour(wave.withMultipliedAlpha(waveAlpha));
    const auto buckets = static_cast<int64_t>(sketch.low.size());
    for (int c = 0; c < columns; ++c)
    {
        const auto first = static_cast<int64_t>(c * framesPerColumn / sketch.bucketFrames);
        // At least one bucket per column, even where a bucket is wider than a column. With 9600
        // frames per column and 2344 per bucket, column 0 takes buckets 0 to 3 and column 1 takes
        // 4 to 7.
        const auto last = std::max(first + 1, static_cast<int64_t>((c + 1) * framesPerColumn / sketch.bucketFrames));
        // A sketch that ends before the song leaves the remaining columns empty.
        if (first >= buckets)
            break;
        float lo = 0.0f, hi = 0.0f;
        for (auto b = first; b < std::min(last, buckets); ++b)
        {
            lo = std::min(lo, sketch.low[static_cast<size_t>(b)]);
            hi = std::max(hi, sketch.high[static_cast<size_t>(b)]);
        }
        // Samples beyond full scale are cut at the plot's edge. y grows downwards, so the highest
        // sample gives the top.
        const float top = mid - std::clamp(hi, -1.0f, 1.0f) * half;
        const float bottom = mid - std::clamp(lo, -1.0f, 1.0f) * half;
        // At least one pixel high, so that silence still shows as a line.
        g.fillRect(area.getX() + static_cast<float>(c), top, 1.0f, std::max(1.0f, bottom - top));
    }

    // Short-term loudness, one point per 100 ms step.
    juce::Path curve;
    bool started = false;
    const double stepSeconds = 0.1;
    for (size_t k = 0; k < sketch.shortTerm.size(); ++k)
    {
        const float lufs = sketch.shortTerm[k];
        // Values at or below the scale's bottom, -100 for "none yet" among them, break the curve;
        // the next audible value starts a new piece instead of being joined across the gap.
        if (lufs <= kLoudnessLow)
        {
            started = false;
            continue;
        }
        // A value belongs to the end of its step, hence k + 1: index 29 is drawn at 3.0 s.
        const float x = xAt(static_cast<double>(k + 1) * stepSeconds);
        const float level = (std::min(lufs, kLoudnessHigh) - kLoudnessLow) / (kLoudnessHigh - kLoudnessLow);
        const float y = area.getBottom() - level * area.getHeight();
        if (! started)
            curve.startNewSubPath(x, y);
        else
            curve.lineTo(x, y);
        started = true;
    }
    g.setColour(loudness);
    g.strokePath(curve, juce::PathStrokeType(1.6f, juce::PathStrokeType::curved, juce::PathStrokeType::rounded));
}

// Needs a song, which it dereferences unchecked; paint returns earlier when there is none.
void SongOverview::drawStill(juce::Graphics& g) const
{
    const auto area = plotArea();
    // Loudness grid: -30, -20, -10 LUFS.
    g.setFont(plainFont(9.5f));
    for (const float lufs : { -30.0f, -20.0f, -10.0f })
    {
        // The same formula as for the curves, so the lines can be read against them: -20 LUFS lies
        // at 22/40, or 55 % of the height.
        const float y = area.getBottom() - (lufs - kLoudnessLow) / (kLoudnessHigh - kLoudnessLow) * area.getHeight();
        g.setColour(Palette::slate.withAlpha(0.35f));
        g.drawHorizontalLine(juce::roundToInt(y), area.getX(), area.getRight());
        g.setColour(Palette::slate.withAlpha(0.9f));
        g.drawText(juce::String(static_cast<int>(lufs)), juce::Rectangle<float>(area.getRight() - 26.0f, y - 10.0f, 24.0f, 10.0f),
                   juce::Justification::centredRight);
    }
    // Time ticks: every 10 s, 30 s or a minute, as the length allows.
    const double tick = state.length > 600.0 ? 60.0 : state.length > 120.0 ? 30.0 : 10.0;
    // Starts one tick in and stops before the end: a song of 200 s gets marks from 0:30 to 3:00.
    for (double t = tick; t < state.length; t += tick)
    {
        const float x = xAt(t);
        g.setColour(Palette::slate.withAlpha(0.35f));
        g.drawVerticalLine(juce::roundToInt(x), area.getBottom() - 5.0f, area.getBottom());
        g.setColour(Palette::slate.withAlpha(0.9f));
        g.drawText(timeText(t), juce::Rectangle<float>(x + 2.0f, area.getBottom() - 11.0f, 40.0f, 10.0f),
                   juce::Justification::centredLeft);
    }

    // Where the Assistant listens.
    if (state.heardEnd > state.heardStart)
    {
        const float x0 = xAt(state.heardStart), x1 = xAt(state.heardEnd);
        g.setColour(Palette::violet.withAlpha(0.10f));
        g.fillRect(x0, area.getY(), x1 - x0, area.getHeight());
        g.setColour(Palette::violet.withAlpha(0.8f));
        g.fillRect(x0, area.getY(), x1 - x0, 2.0f);
    }

    drawSketch(g, *state.song, area, Palette::slate.brighter(0.5f), Palette::accent, 0.55f);
    // Drawn after the song and more transparent, so that the song's waveform shows through;
    // fainter still once the chain has changed since the measurement.
    if (state.master != nullptr)
        drawSketch(g, *state.master, area, Palette::teal, Palette::orange, state.masterStale ? 0.22f : 0.38f);

}

void SongOverview::paint(juce::Graphics& g)
{
    const auto bounds = getLocalBounds().toFloat();
    drawScreen(g, bounds, 6.0f);
    const auto area = plotArea();

    // Without a song there is only text. A negative progress means that no reading is under way.
    if (state.song == nullptr)
    {
        g.setFont(plainFont(13.0f));
        g.setColour(Palette::textDim);
        juce::String text = state.emptyText;
        if (state.readingProgress >= 0.0f)
            text = "Reading the song... " + juce::String(juce::roundToInt(state.readingProgress * 100.0f)) + " %";
        g.drawFittedText(text, area.toNearestInt(), juce::Justification::centred, 2);
        return;
    }

    still.paint(g, getLocalBounds(), [this](juce::Graphics& pic) { drawStill(pic); });

    // The loop, or the region being dragged.
    const bool showDrag = dragging && std::abs(dragTo - dragFrom) >= kDragPixels;
    // A drag hides the existing loop while it lasts, but only once it is long enough to count. Its
    // ends are pixels already, whereas the loop's are seconds and go through xAt.
    if (showDrag || state.loopEnd > state.loopStart)
    {
        const float x0 = showDrag ? std::min(dragFrom, dragTo) : xAt(state.loopStart);
        const float x1 = showDrag ? std::max(dragFrom, dragTo) : xAt(state.loopEnd);
        const bool lit = showDrag || state.loopOn;
        g.setColour(Palette::yellow.withAlpha(lit ? 0.16f : 0.06f));
        g.fillRect(x0, area.getY(), x1 - x0, area.getHeight());
        g.setColour(Palette::yellow.withAlpha(lit ? 0.9f : 0.35f));
        g.fillRect(x0, area.getY(), 1.5f, area.getHeight());
        g.fillRect(x1 - 1.5f, area.getY(), 1.5f, area.getHeight());
    }

    // Legend.
    g.setFont(boldFont(10.0f, 0.03f));
    auto legend = juce::Rectangle<float>(area.getX() + 4.0f, area.getY() + 3.0f, 600.0f, 12.0f);
    // Each call draws one entry and moves the rectangle on by its width, so the order of the calls
    // is the order on screen.
    const auto key = [&](juce::Colour c, const juce::String& text) {
        g.setColour(c);
        g.fillRoundedRectangle(legend.getX(), legend.getCentreY() - 1.5f, 12.0f, 3.0f, 1.5f);
        g.setColour(Palette::text.withAlpha(0.85f));
        const float w = g.getCurrentFont().getStringWidthFloat(text) + 6.0f;
        g.drawText(text, juce::Rectangle<float>(legend.getX() + 16.0f, legend.getY(), w, legend.getHeight()),
                   juce::Justification::centredLeft);
        legend.removeFromLeft(16.0f + w + 10.0f);
    };
    key(Palette::accent, "SONG " + (state.song->integrated > -99.0f ? juce::String(state.song->integrated, 1) + " LUFS" : juce::String("--")));
    if (state.master != nullptr)
        key(Palette::orange, "MASTER " + (state.master->integrated > -99.0f ? juce::String(state.master->integrated, 1) + " LUFS" : juce::String("--"))
                                 + " (" + state.masterSource + (state.masterStale ? ", chain changed since" : "") + ")");
    if (state.masterProgress >= 0.0f)
        key(Palette::orange.withAlpha(0.4f), "MASTER " + juce::String(juce::roundToInt(state.masterProgress * 100.0f)) + " %");

    // The playhead.
    const float px = xAt(state.position);
    g.setColour(Palette::text);
    g.fillRect(px - 0.75f, area.getY(), 1.5f, area.getHeight());
    g.setColour(Palette::text.withAlpha(0.25f));
    g.fillRect(px - 2.5f, area.getY(), 5.0f, area.getHeight());
}

void SongOverview::mouseDown(const juce::MouseEvent& e)
{
    // Without a length there is no time to seek to, so the later mouse events are ignored too.
    dragging = state.length > 0.0;
    dragFrom = dragTo = e.position.x;
}

void SongOverview::mouseDrag(const juce::MouseEvent& e)
{
    if (! dragging)
        return;
    // Keeps the highlight inside the plot when the mouse leaves it.
    dragTo = std::clamp(e.position.x, plotArea().getX(), plotArea().getRight());
    repaint();
}

void SongOverview::mouseUp(const juce::MouseEvent& e)
{
    if (! dragging)
        return;
    // Cleared before the callbacks, so that any drawing they cause shows the session's loop and
    // not the finished drag.
    dragging = false;
    dragTo = std::clamp(e.position.x, plotArea().getX(), plotArea().getRight());
    if (std::abs(dragTo - dragFrom) >= kDragPixels)
    {
        // Sorted, so that dragging to the left works as well: between x = 306 and x = 256, with a
        // plot 1000 wide and 200 s long, the loop is 50 s to 60 s.
        if (onLoop)
            onLoop(secondsAt(std::min(dragFrom, dragTo)), secondsAt(std::max(dragFrom, dragTo)));
    }
    else if (onSeek)
        onSeek(secondsAt(dragFrom));
    // Removes the highlight even if the callback led to no new state.
    repaint();
}

} // namespace kvm::app
