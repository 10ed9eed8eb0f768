/*
 * Turns audio levels, parameter values and published gains into the curves and draggable nodes of
 * a frequency plot. Each tick, update() feeds the analysers and calls refresh(), which copies the
 * current values, prepares the x columns and builds the paths and node centres that paint() later
 * fills. Mouse handlers go the other way: they hit-test the stored centres, write to parameters
 * inside host gestures, then call refresh() so the drawing shows what the parameters accepted.
 * Geometry holds the pixel mappings that both directions share. Responses are rebuilt when their
 * inputs, the size or the sample rate change; the spectra are rebuilt on every refresh.
 */
#include "ui/displays/SpectrumDisplay.h"

#include "core/MasterProcessor.h"
#include "dsp/DynamicEq.h"
#include "ui/displays/DisplayFrame.h"
#include "ui/displays/ResponseCurves.h"

#include <cmath>

namespace kvm
{

namespace
{
constexpr float kMinFrequency = 20.0f;
// Must agree with the log(1000) in Geometry::xOf: three decades are a factor of 1000. Changing one
// alone would put nodes and grid lines away from the frequency a drag at that x produces.
constexpr float kDecades = 3.0f;             // 20 Hz .. 20 kHz
constexpr float kGainSpanDb = 15.0f;         // the gain axis shows +-15 dB
constexpr float kSpectrumFloorDb = -96.0f;
constexpr float kSpectrumTopDb = -12.0f;
constexpr float kResponseLimitDb = 40.0f;    // the EQ sum is limited to +-40 dB before mapping
constexpr float kSilentOutputDb = -90.0f;    // below this mid-range level no target is drawn
// Larger than the drawn node radii (6.5 and 8 px), so a click just outside the circle still grabs
// it.
constexpr float kNodeHitRadius = 10.0f;
// Taken from the processor class, so a band is drawn as active from the same minimum range that
// class defines.
constexpr float kActiveRangeDb = DynamicEq::kMinRangeDb;
constexpr int kSpectrumStep = 2;             // pixels between spectrum and response points
constexpr int kCoarseStep = 3;               // pixels between target and dynamic-EQ points
constexpr float kTargetBandLow = 31.5f;      // centre of the target curve's first band

// The axis ends, 20 Hz and 20 kHz, get no line or label of their own.
const float gridFrequencies[] { 30.0f, 50.0f, 100.0f, 200.0f, 500.0f, 1000.0f, 2000.0f, 5000.0f, 10000.0f };
const float gridGains[] { -12.0f, -6.0f, 0.0f, 6.0f, 12.0f };
const float targetProbeFrequencies[] { 125.0f, 250.0f, 500.0f, 1000.0f, 2000.0f, 4000.0f };

// Truncates to whole units: 10000 gives "10k", but 1500 would give "1k", so grid entries from 1000
// Hz up need to be whole kilohertz.
juce::String frequencyLabel(float f)
{
    return f < 1000.0f ? juce::String(static_cast<int>(f)) : juce::String(static_cast<int>(f / 1000.0f)) + "k";
}

juce::String gainLabel(float g)
{
    return g > 0.0f ? "+" + juce::String(static_cast<int>(g)) : juce::String(static_cast<int>(g));
}

// The path of a curve closed along a horizontal base line.
juce::Path closedAlong(const std::vector<juce::Point<float>>& points, float baseY)
{
    // Runs from the base line up to the first point, along the curve and back down under the last
    // one. An empty list returns an empty path, since front() and back() need at least one point.
    juce::Path area;
    if (points.empty())
        return area;
    // Three floats per point, a marker with x and y, plus room for the opening, the last edge and
    // the closing marker.
    area.preallocateSpace(3 * static_cast<int>(points.size()) + 8);
    area.startNewSubPath(points.front().x, baseY);
    for (const auto& p : points)
        area.lineTo(p);
    area.lineTo(points.back().x, baseY);
    area.closeSubPath();
    return area;
}

juce::Path lineThrough(const std::vector<juce::Point<float>>& points)
{
    juce::Path line;
    if (points.empty())
        return line;
    line.preallocateSpace(3 * static_cast<int>(points.size()) + 4);
    line.startNewSubPath(points.front());
    for (size_t i = 1; i < points.size(); ++i)
        line.lineTo(points[i]);
    return line;
}

// Returns the dashes as a filled outline, so the result is painted with fillPath, not strokePath.
// The stroking cost falls on the refresh that builds the path and not on each repaint.
juce::Path dashed(const juce::Path& line, float thickness, float dash, float gap)
{
    juce::Path outline;
    const float pattern[] { dash, gap };
    juce::PathStrokeType(thickness).createDashedStroke(outline, line, pattern, 2);
    return outline;
}

juce::Path stroked(const juce::Path& line, float thickness)
{
    juce::Path outline;
    juce::PathStrokeType(thickness, juce::PathStrokeType::curved, juce::PathStrokeType::rounded).createStrokedPath(outline, line);
    return outline;
}
} // namespace

// ---------------------------------------------------------------------------
// Geometry

SpectrumDisplay::Geometry SpectrumDisplay::Geometry::forSize(int width, int height) noexcept
{
    // Margins are 30 px left, 22 top, 6 right and 18 bottom, each cut to the space that remains so
    // that no size turns negative. A 600 x 300 component gives x0 = 30, y0 = 22, pw = 564, ph =
    // 260; one 20 px wide gives x0 = 20 and pw = 0.
    const float w = static_cast<float>(width), h = static_cast<float>(height);
    Geometry geo;
    geo.x0 = std::min(w, 30.0f);
    geo.y0 = std::min(h, 22.0f);
    geo.pw = (w - geo.x0) - std::min(w - geo.x0, 6.0f);
    geo.ph = (h - geo.y0) - std::min(h - geo.y0, 18.0f);
    return geo;
}

// Logarithmic and not limited to the plot: 200 Hz lies one third of the way along, x = 218 for a
// 564 px plot starting at 30. The frequency must be above zero.
float SpectrumDisplay::Geometry::xOf(float frequency) const noexcept
{
    return x0 + pw * std::log(frequency / kMinFrequency) / std::log(1000.0f);
}

// Inverse of xOf inside the plot. Positions outside give the nearest end and the middle gives
// about 632 Hz; a plot without width gives 20 Hz instead of dividing by zero.
float SpectrumDisplay::Geometry::frequencyAt(float x) const noexcept
{
    const float t = pw > 0.0f ? juce::jlimit(0.0f, 1.0f, (x - x0) / pw) : 0.0f;
    return kMinFrequency * std::pow(10.0f, kDecades * t);
}

// Gains beyond +-15 dB map outside the plot, where paint() clips them. With y0 = 22 and ph = 260,
// +6 dB lands at 22 + 260 * 9 / 30 = 100.
float SpectrumDisplay::Geometry::yOfGain(float gainDb) const noexcept
{
    return y0 + ph * (kGainSpanDb - gainDb) / (2.0f * kGainSpanDb);
}

float SpectrumDisplay::Geometry::gainAt(float y) const noexcept
{
    // Guards the division below when the component is too low to have a plot; 0 dB is the neutral
    // answer.
    if (!(ph > 0.0f))
        return 0.0f;
    return kGainSpanDb - (juce::jlimit(y0, y0 + ph, y) - y0) * (2.0f * kGainSpanDb) / ph;
}

// Levels have their own 84 dB scale, unrelated to the gain axis: -54 dB sits at mid-height, where
// the gain axis shows 0 dB.
float SpectrumDisplay::Geometry::yOfLevel(float levelDb) const noexcept
{
    const float level = juce::jlimit(kSpectrumFloorDb, kSpectrumTopDb, levelDb);
    return (y0 + ph) - ph * (level - kSpectrumFloorDb) / (kSpectrumTopDb - kSpectrumFloorDb);
}

// ---------------------------------------------------------------------------

SpectrumDisplay::SpectrumDisplay(MasterProcessor& p) : processor(p)
{
    setOpaque(true);
    setTooltip("Drag the EQ nodes (and the pink Dynamic EQ nodes) to set frequency and gain, mouse wheel for Q, double-click to "
               "reset. The dotted line is the target tonal balance");

    // Builds IDs such as "eq1Freq", numbered from 1 while the arrays count from 0. An ID that is
    // not found leaves a null pointer, which every handler checks before use.
    auto& tree = processor.getParameters();
    const auto id = [](const char* prefix, int n, const char* suffix) { return juce::String(prefix) + juce::String(n) + suffix; };
    for (int b = 0; b < kNumEqBands; ++b)
        eqNodes[static_cast<size_t>(b)] = { tree.getParameter(id("eq", b + 1, "Freq")), tree.getParameter(id("eq", b + 1, "Gain")),
                                            tree.getParameter(id("eq", b + 1, "Q")) };
    // The range takes the gain slot, so dragging a dynamic-EQ node vertically or double-clicking
    // it acts on its range without special handling.
    for (int b = 0; b < kNumDynEqBands; ++b)
        dynEqNodes[static_cast<size_t>(b)] = { tree.getParameter(id("deq", b + 1, "Freq")),
                                               tree.getParameter(id("deq", b + 1, "Range")),
                                               tree.getParameter(id("deq", b + 1, "Q")) };
    eqOnParameter = tree.getParameter("eqOn");
}

SpectrumDisplay::~SpectrumDisplay() = default;

// Both analysers work through the one shared fft, so they compute one after the other. refresh()
// comes last because buildSpectra reads the levels they produce.
void SpectrumDisplay::update()
{
    inputAnalyser.pull(processor.inputDisplay);
    outputAnalyser.pull(processor.outputDisplay);
    inputAnalyser.compute(fft);
    outputAnalyser.compute(fft);
    refresh();
}

// Does not call onEqBandSelected, so an owner can set the band from inside that callback without
// starting a loop.
void SpectrumDisplay::setSelectedEqBand(int band)
{
    selectedEqBand = juce::jlimit(0, kNumEqBands - 1, band);
    repaint();
}

void SpectrumDisplay::setSelectedDynEqBand(int band)
{
    selectedDynEqBand = juce::jlimit(0, kNumDynEqBands - 1, band);
    repaint();
}

void SpectrumDisplay::resized()
{
    refresh();
}

// ---------------------------------------------------------------------------
// Building what is drawn

void SpectrumDisplay::refresh()
{
    // Values are read before anything is built, and the rate before prepareColumns, because each
    // column stores a unit-circle point that depends on it. A published rate of 0 becomes 8000.
    fillSettings(processor.getRawValues(), settings);
    sampleRate = std::max(processor.getPublishedSampleRate(), 8000.0);
    for (size_t k = 0; k < stabGain.size(); ++k)
        stabGain[k] = processor.published.stabGain[k].load();
    for (size_t k = 0; k < dynEqGain.size(); ++k)
        dynEqGain[k] = processor.published.dynEqGain[k].load();
    targetCurve = processor.currentTargetCurve();

    // Columns come first: the spectra and responses iterate over them, and a change of size or
    // rate clears the flags that buildResponses checks.
    const auto geo = geometry();
    prepareColumns(geo);
    buildSpectra(geo);
    buildResponses(geo);
    buildNodes(geo);
    repaint();
}

void SpectrumDisplay::prepareColumns(const Geometry& geo)
{
    // The initial columnsRate of 0 differs from any rate refresh() can set, so the first call
    // builds the lists.
    if (columnsSize == getLocalBounds() && columnsRate == sampleRate)
        return;
    columnsSize = getLocalBounds();
    columnsRate = sampleRate;
    const auto make = [&](std::vector<Column>& list, int step) {
        list.clear();
        // Both ends are included: a 564 px plot gets 283 columns at step 2 and 189 at step 3. A
        // plot of zero width still gets one column, at x0.
        for (float x = geo.x0; x <= geo.x0 + geo.pw; x += static_cast<float>(step))
        {
            const float f = geo.frequencyAt(x);
            list.push_back({ x, f, ResponsePoint::at(sampleRate, f) });
        }
    };
    make(columns, kSpectrumStep);
    make(coarseColumns, kCoarseStep);
    // The finished paths hold the old x positions and rate, so each response must be rebuilt even
    // if its settings are unchanged.
    eqBuilt = stabBuilt = dynEqBuilt = false;
}

void SpectrumDisplay::buildSpectra(const Geometry& geo)
{
    std::vector<juce::Point<float>> output, input;
    output.reserve(columns.size());
    input.reserve(columns.size());
    for (const auto& column : columns)
    {
        output.emplace_back(column.x, geo.yOfLevel(outputAnalyser.levelAt(column.frequency, sampleRate)));
        input.emplace_back(column.x, geo.yOfLevel(inputAnalyser.levelAt(column.frequency, sampleRate)));
    }
    outputArea = closedAlong(output, geo.y0 + geo.ph);
    inputLine = stroked(lineThrough(input), 1.3f);

    // The target floats with the output's mid-range level: only its shape counts.
    float midLevel = 0.0f;
    // Averages six octave-spaced probes from 125 Hz to 4 kHz. The result is both the silence test
    // and the offset that lifts the target to the output's level.
    for (float f : targetProbeFrequencies)
        midLevel += outputAnalyser.levelAt(f, sampleRate);
    midLevel /= static_cast<float>(std::size(targetProbeFrequencies));
    targetShown = midLevel > kSilentOutputDb;
    // Cleared first so that a silent output leaves no line from an earlier refresh.
    targetLine.clear();
    if (targetShown)
    {
        std::vector<juce::Point<float>> target;
        target.reserve(coarseColumns.size());
        for (const auto& column : coarseColumns)
        {
            // Position in octaves above the first band: 63 Hz gives 1, and about 89 Hz gives 1.5,
            // halfway between entries 1 and 2. Below 31.5 Hz the first entry holds. The upper
            // limit of 8.999 keeps n + 1 at 9 or less, inside the curve's ten entries.
            const float p = juce::jlimit(0.0f, 8.999f, std::log2(column.frequency / kTargetBandLow));
            const int n = static_cast<int>(p);
            const float lower = targetCurve[static_cast<size_t>(n)], upper = targetCurve[static_cast<size_t>(n + 1)];
            target.emplace_back(column.x, geo.yOfLevel(lower + (upper - lower) * (p - static_cast<float>(n)) + midLevel));
        }
        targetLine = dashed(lineThrough(target), 1.6f, 2.0f, 4.0f);
    }
}

namespace
{
// eqOn is left out on purpose of the comparison: switching the EQ changes the colours paint()
// picks, not the shape, so no rebuild is needed.
bool sameCurve(const EqualiserSettings& a, const EqualiserSettings& b)
{
    return a.eqHpf == b.eqHpf && a.eqLpf == b.eqLpf && a.eqFreq == b.eqFreq && a.eqGain == b.eqGain && a.eqQ == b.eqQ;
}

// Unlike the EQ comparison this includes deqOn, because the areas are left empty while it is off
// and have to be built when it comes on.
bool sameCurves(const DynamicEqSettings& a, const DynamicEqSettings& b)
{
    return a.deqOn == b.deqOn && a.deqFreq == b.deqFreq && a.deqQ == b.deqQ && a.deqRange == b.deqRange;
}
} // namespace

void SpectrumDisplay::buildResponses(const Geometry& geo)
{
    const float zeroY = geo.yOfGain(0.0f);
    // Scratch list shared by the three responses. The EQ block finds it empty; the later ones
    // clear it first, or they would continue the previous curve.
    std::vector<juce::Point<float>> points;
    points.reserve(columns.size());

    if (!eqBuilt || !sameCurve(settings.eq, builtEq))
    {
        const auto eqSet = equaliserSections(settings.eq, sampleRate);
        eqCurve.clear();
        for (const auto& column : columns)
        {
            // The limit is wider than the +-15 dB axis, so steep cuts run off the plot before they
            // flatten, while y stays within a bounded distance of it.
            const auto db = static_cast<float>(juce::jlimit(-static_cast<double>(kResponseLimitDb), static_cast<double>(kResponseLimitDb),
                                                            eqSet.responseDb(column.point)));
            eqCurve.push_back({ column.frequency, db });
            points.emplace_back(column.x, geo.yOfGain(db));
        }
        eqArea = closedAlong(points, zeroY);
        eqLine = stroked(lineThrough(points), 2.0f);
        builtEq = settings.eq;
        eqBuilt = true;
    }

    // The Stabilizer's curve moves with its corrections, usually a little on every tick.
    if (!settings.stab.stabOn)
    {
        stabLine.clear();
        // Forces a rebuild when the Stabilizer comes back on, even with the same gains, since its
        // line has just been cleared.
        stabBuilt = false;
    }
    else if (!stabBuilt || stabGain != builtStabGain)
    {
        const auto stabSet = stabilizerSections(stabGain, sampleRate);
        points.clear();
        for (const auto& column : columns)
            points.emplace_back(column.x, geo.yOfGain(static_cast<float>(stabSet.responseDb(column.point))));
        stabLine = dashed(lineThrough(points), 1.5f, 6.0f, 4.0f);
        builtStabGain = stabGain;
        stabBuilt = true;
    }

    // A change in one band rebuilds all four areas.
    if (!dynEqBuilt || !sameCurves(settings.deq, builtDeq) || dynEqGain != builtDynEqGain)
    {
        for (int b = 0; b < kNumDynEqBands; ++b)
        {
            auto& area = dynEqAreas[static_cast<size_t>(b)];
            area.clear();
            // Ranges may be negative, so the size decides. The band's area was cleared above, so
            // skipping here leaves nothing of it on screen.
            if (!settings.deq.deqOn || !(std::abs(settings.deq.deqRange[static_cast<size_t>(b)]) >= kActiveRangeDb))
                continue;
            // Uses the band's current gain, whereas its node sits at the range: the area moves
            // with the processing while the node stays put.
            const auto section = dynamicEqSection(settings.deq, b, dynEqGain[static_cast<size_t>(b)], sampleRate);
            points.clear();
            // powerGain is floored at 1e-20, so the logarithm stays finite, at -200 dB or above.
            for (const auto& column : coarseColumns)
                points.emplace_back(column.x, geo.yOfGain(static_cast<float>(10.0 * std::log10(powerGain(section, column.point)))));
            area = closedAlong(points, zeroY);
        }
        builtDeq = settings.deq;
        builtDynEqGain = dynEqGain;
        dynEqBuilt = true;
    }
}

// Centres follow the parameter values, not the mouse, so a dragged node shows the snapped and
// limited position. nodeAt tests the same centres that paintNode draws at.
void SpectrumDisplay::buildNodes(const Geometry& geo)
{
    for (size_t b = 0; b < eqCentres.size(); ++b)
        eqCentres[b] = { geo.xOf(settings.eq.eqFreq[b]), geo.yOfGain(settings.eq.eqGain[b]) };
    for (size_t b = 0; b < dynEqCentres.size(); ++b)
        dynEqCentres[b] = { geo.xOf(settings.deq.deqFreq[b]), geo.yOfGain(settings.deq.deqRange[b]) };
}

// ---------------------------------------------------------------------------
// Nodes and the mouse

juce::Point<float> SpectrumDisplay::nodeCentre(NodeRef node) const noexcept
{
    if (node.kind == NodeRef::eq)
        return eqCentres[static_cast<size_t>(juce::jlimit(0, kNumEqBands - 1, node.band))];
    if (node.kind == NodeRef::dynEq)
        return dynEqCentres[static_cast<size_t>(juce::jlimit(0, kNumDynEqBands - 1, node.band))];
    // No node gives the origin, so callers that care must test isNone() first.
    return {};
}

SpectrumDisplay::NodeRef SpectrumDisplay::nodeAt(juce::Point<float> position) const noexcept
{
    // Dynamic-EQ nodes win where the two kinds overlap, and cannot be hit while that section is
    // off. Within a kind the lowest band inside the radius wins, not the nearest.
    if (settings.deq.deqOn)
        for (int b = 0; b < kNumDynEqBands; ++b)
            if (position.getDistanceFrom(dynEqCentres[static_cast<size_t>(b)]) < kNodeHitRadius)
                return { NodeRef::dynEq, b };
    // No check of eqOn: nodes of a switched-off EQ stay grabbable, which is how mouseDown can
    // switch it on.
    for (int b = 0; b < kNumEqBands; ++b)
        if (position.getDistanceFrom(eqCentres[static_cast<size_t>(b)]) < kNodeHitRadius)
            return { NodeRef::eq, b };
    return {};
}

// The band is not limited here and a node of kind none would fall through to the EQ array, so
// callers rule that out first. The returned pointers may be null.
const SpectrumDisplay::NodeParameters& SpectrumDisplay::parametersOf(NodeRef node) const noexcept
{
    if (node.kind == NodeRef::dynEq)
        return dynEqNodes[static_cast<size_t>(node.band)];
    return eqNodes[static_cast<size_t>(node.band)];
}

void SpectrumDisplay::sendValue(juce::RangedAudioParameter* p, float realValue)
{
    if (p != nullptr)
        p->setValueNotifyingHost(p->convertTo0to1(realValue)); // snapped to the parameter's steps
}

void SpectrumDisplay::setHover(NodeRef node)
{
    // Mouse moves arrive in quick succession; without this each would cause a repaint.
    if (node == hoverTarget)
        return;
    hoverTarget = node;
    setMouseCursor(node.isNone() ? juce::MouseCursor::NormalCursor : juce::MouseCursor::DraggingHandCursor);
    repaint();
}

void SpectrumDisplay::mouseMove(const juce::MouseEvent& e)
{
    setHover(nodeAt(e.position));
}

void SpectrumDisplay::mouseExit(const juce::MouseEvent&)
{
    // A drag that leaves the component keeps its node raised and the hand cursor.
    if (dragTarget.isNone())
        setHover({});
}

void SpectrumDisplay::mouseDown(const juce::MouseEvent& e)
{
    dragTarget = nodeAt(e.position);
    if (dragTarget.isNone())
        return;

    if (dragTarget.kind == NodeRef::dynEq)
    {
        selectedDynEqBand = dragTarget.band;
        if (onDynEqBandSelected)
            onDynEqBandSelected(dragTarget.band);
    }
    else
    {
        selectedEqBand = dragTarget.band;
        if (onEqBandSelected)
            onEqBandSelected(dragTarget.band);
        // Grabbing a node of a switched-off EQ switches it on.
        if (eqOnParameter != nullptr && eqOnParameter->getValue() < 0.5f)
        {
            // A complete gesture of its own, closed before the drag's gestures open, so the host
            // sees the switch as a separate change.
            eqOnParameter->beginChangeGesture();
            eqOnParameter->setValueNotifyingHost(1.0f);
            eqOnParameter->endChangeGesture();
        }
    }
    const auto& node = parametersOf(dragTarget);
    // Opened here and closed in mouseUp, so the host can treat the whole drag as one change. The
    // begin and end calls must pair up, which relies on dragTarget staying the same in between.
    for (auto* p : { node.frequency, node.gain })
        if (p != nullptr)
            p->beginChangeGesture();
    refresh();
}

void SpectrumDisplay::mouseDrag(const juce::MouseEvent& e)
{
    if (dragTarget.isNone())
        return;
    const auto geo = geometry();
    const auto& node = parametersOf(dragTarget);
    sendValue(node.frequency, geo.frequencyAt(e.position.x));
    // The axis reaches +-15 dB but nodes stop at +-12: dragging to the top edge reads 15 and sends
    // 12.
    sendValue(node.gain, juce::jlimit(-kNodeGainLimitDb, kNodeGainLimitDb, geo.gainAt(e.position.y)));
    refresh();
}

void SpectrumDisplay::mouseUp(const juce::MouseEvent&)
{
    if (dragTarget.isNone())
        return;
    const auto& node = parametersOf(dragTarget);
    for (auto* p : { node.frequency, node.gain })
        if (p != nullptr)
            p->endChangeGesture();
    // Cleared after the gestures are ended, because the lookup above depends on it.
    dragTarget = {};
    refresh();
}

void SpectrumDisplay::mouseDoubleClick(const juce::MouseEvent& e)
{
    const auto hit = nodeAt(e.position);
    if (hit.isNone())
        return;
    // Resets the gain or range and leaves frequency and Q alone. The default is already
    // normalised, so it bypasses sendValue.
    if (auto* p = parametersOf(hit).gain)
    {
        p->beginChangeGesture();
        p->setValueNotifyingHost(p->getDefaultValue());
        p->endChangeGesture();
    }
    refresh();
}

void SpectrumDisplay::mouseWheelMove(const juce::MouseEvent& e, const juce::MouseWheelDetails& wheel)
{
    auto target = nodeAt(e.position);
    if (target.isNone())
        target = { NodeRef::eq, selectedEqBand };
    if (auto* p = parametersOf(target).width)
    {
        // Only the direction of the wheel counts, not its distance. The step is in normalised
        // units, so 0.50 becomes 0.54 whatever the Q range, and the ends hold at 0 and 1.
        const float step = wheel.deltaY > 0.0f ? kWheelStep : -kWheelStep;
        p->beginChangeGesture();
        p->setValueNotifyingHost(juce::jlimit(0.0f, 1.0f, p->getValue() + step));
        p->endChangeGesture();
    }
    refresh();
}

// ---------------------------------------------------------------------------
// Drawing

void SpectrumDisplay::paintGrid(juce::Graphics& g) const
{
    const auto bounds = getLocalBounds().toFloat();
    const auto geo = geometry();
    drawDisplayBackdrop(g, *this);
    drawScreen(g, bounds, kDisplayCorner);

    g.setFont(plainFont(9.5f));
    for (float f : gridFrequencies)
    {
        // Whole-pixel positions keep the 1 px lines from being smeared over two columns.
        const float x = std::trunc(geo.xOf(f));
        g.setColour(Palette::darkGreen);
        g.fillRect(juce::Rectangle<float>(x, geo.y0, 1.0f, geo.ph));
        g.setColour(Palette::textDim);
        g.drawText(frequencyLabel(f), juce::Rectangle<float>(x - 20.0f, geo.y0 + geo.ph + 3.0f, 40.0f, 12.0f),
                   juce::Justification::centred, false);
    }
    for (float gain : gridGains)
    {
        const float y = std::trunc(geo.yOfGain(gain));
        g.setColour(gain == 0.0f ? Palette::outline : Palette::darkGreen);
        g.fillRect(juce::Rectangle<float>(geo.x0, y, geo.pw, 1.0f));
        g.setColour(Palette::textDim);
        g.drawText(gainLabel(gain), juce::Rectangle<float>(0.0f, y - 6.0f, 26.0f, 12.0f), juce::Justification::centredRight, false);
    }

    drawDisplayTitle(g, "EQ / SPECTRUM", { 10.0f, 3.0f, 140.0f, 18.0f });
    drawLegend(g, { 0.0f, 3.0f, bounds.getWidth() - 10.0f, 18.0f },
               { { "IN", Palette::slate }, { "OUT", Palette::teal }, { "EQ", Palette::orange }, { "DYN", Palette::pink },
                 { "TARGET", Palette::violet } });
}

void SpectrumDisplay::paintNode(juce::Graphics& g, NodeRef node, juce::Colour colour, bool active, const juce::String& label) const
{
    const auto centre = nodeCentre(node);
    // Selection is kept per kind, so one EQ node and one dynamic-EQ node can be highlighted
    // together.
    const bool selected = node.kind == NodeRef::eq ? node.band == selectedEqBand : node.band == selectedDynEqBand;
    const bool raised = selected || node == hoverTarget || node == dragTarget;
    const float radius = raised ? 8.0f : 6.5f;
    const auto circle = juce::Rectangle<float>(2.0f * radius, 2.0f * radius).withCentre(centre);
    g.setColour(selected ? colour : Palette::panelRaised);
    g.fillEllipse(circle);
    // An inactive node keeps its place and label but its outline drops to 40% opacity (102 of
    // 255).
    g.setColour(colour.withAlpha(static_cast<juce::uint8>(active ? 255 : 102)));
    g.drawEllipse(circle, 1.3f);
    g.setColour(selected ? Palette::background : Palette::text);
    g.setFont(boldFont(8.5f, 0.0f));
    g.drawText(label, juce::Rectangle<float>(centre.x - 10.0f, centre.y - 6.0f, 20.0f, 12.0f), juce::Justification::centred, false);
}

void SpectrumDisplay::paint(juce::Graphics& g)
{
    background.paint(g, getLocalBounds(), [this](juce::Graphics& bg) { paintGrid(bg); });

    const auto geo = geometry();
    juce::Graphics::ScopedSaveState clip(g);
    // Curves can reach beyond the plot because yOfGain does not limit them; this keeps them off
    // the labels and title. The saved state restores the clip when the method ends.
    g.reduceClipRegion(geo.plot().toNearestInt());

    // The uint8 casts select the 0 to 255 overload of withAlpha, so 71 is about 28%; the float
    // values are fractions.
    g.setGradientFill(juce::ColourGradient::vertical(Palette::teal.withAlpha(static_cast<juce::uint8>(71)), geo.y0,
                                                     Palette::teal.withAlpha(0.03f), geo.y0 + geo.ph));
    g.fillPath(outputArea);
    g.setColour(Palette::slate.brighter(0.5f).withAlpha(static_cast<juce::uint8>(217)));
    g.fillPath(inputLine);

    if (targetShown)
    {
        g.setColour(Palette::violet.withAlpha(static_cast<juce::uint8>(217)));
        g.fillPath(targetLine);
    }

    if (settings.stab.stabOn)
    {
        g.setColour(Palette::violet.withAlpha(static_cast<juce::uint8>(230)));
        g.fillPath(stabLine);
    }
    // A switched-off EQ is still drawn, dimmed, so its shape and nodes stay visible for editing.
    const bool eqOn = settings.eq.eqOn;
    g.setColour(Palette::orange.withAlpha(eqOn ? 0.12f : 0.04f));
    g.fillPath(eqArea);
    g.setColour(eqOn ? Palette::orange : Palette::textDim);
    g.fillPath(eqLine);

    if (settings.deq.deqOn)
    {
        g.setColour(Palette::pink.withAlpha(static_cast<juce::uint8>(89)));
        for (const auto& area : dynEqAreas)
            g.fillPath(area);
        for (int b = 0; b < kNumDynEqBands; ++b)
            paintNode(g, { NodeRef::dynEq, b }, Palette::pink, std::abs(settings.deq.deqRange[static_cast<size_t>(b)]) >= kActiveRangeDb,
                      "D" + juce::String(b + 1));
    }
    for (int b = 0; b < kNumEqBands; ++b)
        paintNode(g, { NodeRef::eq, b }, Palette::orange, eqOn, juce::String(b + 1));
}

// Runs after the children have been painted, so the glass covers them as well as the plot.
void SpectrumDisplay::paintOverChildren(juce::Graphics& g)
{
    glass.paint(g, getLocalBounds());
}

} // namespace kvm
