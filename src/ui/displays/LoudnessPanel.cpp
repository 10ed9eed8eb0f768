/*
 * Shows the processor's loudness readings as a column of text, comparing the integrated value with
 * the target and the true peak with the ceiling. update() copies the published values and the two
 * parameters into members and repaints only on a change; paint() works from those copies alone, so
 * one drawing uses one consistent set. A click merely sends a reset request to the processor, and
 * its effect appears through a later update(). Readings at or below -99 count as not measured.
 */
#include "ui/displays/LoudnessPanel.h"

#include "core/MasterProcessor.h"
#include "core/ParameterIds.h"
#include "ui/displays/DisplayFrame.h"

#include <cmath>
#include <iterator>

namespace kvm
{

namespace
{
constexpr float kOnTargetLu = 1.0f;       // within this the integrated reading is on target
constexpr float kOverCeilingDb = 0.05f;   // a true peak this far over the ceiling is drawn red
constexpr float kRowLabelHeight = 18.0f;
constexpr float kRowValueHeight = 40.0f;
constexpr float kRowTargetHeight = 16.0f;
constexpr float kGap = 8.0f;
constexpr float kReadoutHeight = 21.0f;

// The fallback stands in when the parameter has no value pointer, so callers always get a usable
// number.
float rawValue(const MasterProcessor& processor, ParamIndex index, float fallback)
{
    const auto* raw = processor.getRawValues()[static_cast<size_t>(index)];
    return raw != nullptr ? raw->load() : fallback;
}

juce::String oneDecimal(float value)
{
    return juce::String(value, 1);
}
} // namespace

LoudnessPanel::LoudnessPanel(MasterProcessor& p) : processor(p)
{
    setOpaque(true);
    setTooltip("Output loudness (EBU R128). Click to restart the integrated measurement");
}

LoudnessPanel::~LoudnessPanel() = default;

void LoudnessPanel::update()
{
    const auto& published = processor.published;
    const float values[] { published.outIntegrated.load(), published.outShortTerm.load(), published.outMomentary.load(),
                           published.outRange.load(),      published.truePeakMaxDb.load(), published.inIntegrated.load(),
                           rawValue(processor, ParamIndex::targetLufs, -14.0f), rawValue(processor, ParamIndex::maxCeiling, -1.0f) };
    // Runs parallel to the values above: entry i of one belongs to entry i of the other, so a new
    // reading must be added to both at the same position.
    float* const members[] { &integratedOut, &shortTermOut, &momentaryOut, &rangeOut, &truePeakHeld, &integratedIn, &targetLufs, &ceilingDb };
    bool changed = false;
    for (size_t i = 0; i < std::size(values); ++i)
    {
        // The short circuit skips only the comparison; the copy is a statement of its own, so
        // every member is refreshed even after the first difference.
        changed = changed || *members[i] != values[i];
        *members[i] = values[i];
    }
    if (changed)
        repaint();
}

juce::Colour LoudnessPanel::integratedColour(float integrated, float target) noexcept
{
    // Has to come first: an unmeasured -100 would otherwise pass as a reading far below the target
    // and get the normal text colour.
    if (integrated <= -99.0f)
        return Palette::textDim;
    const float d = integrated - target;
    // Both limits belong to the on-target band. With a target of -14, readings of -15 and -13 are
    // teal, -12.5 is orange and -16 has the plain text colour.
    if (std::abs(d) <= kOnTargetLu)
        return Palette::teal;
    return d > kOnTargetLu ? Palette::orange : Palette::text;
}

bool LoudnessPanel::truePeakOver(float truePeak, float ceiling) noexcept
{
    // The margin keeps a peak that sits at the ceiling from flickering red: with a ceiling of
    // -1.0, -0.97 is still accepted and -0.9 is over.
    return truePeak > ceiling + kOverCeilingDb;
}

void LoudnessPanel::mouseDown(const juce::MouseEvent&)
{
    processor.requestLoudnessReset();
}

void LoudnessPanel::paint(juce::Graphics& g)
{
    const float w = static_cast<float>(getWidth()), h = static_cast<float>(getHeight());
    background.paint(g, getLocalBounds(), [this, w, h](juce::Graphics& bg) {
        drawDisplayBackdrop(bg, *this);
        drawScreen(bg, { 0.0f, 0.0f, w, h }, kDisplayCorner);
    });

    auto area = juce::Rectangle<float>(12.0f, 6.0f, std::max(0.0f, w - 24.0f), std::max(0.0f, h - 12.0f));
    // Copied before row() starts cutting strips off area; the footer takes its width from it.
    const auto content = area;
    // Each call cuts the next strip off the top of area, so the order of the calls is the layout.
    // A strip is never taller than what is left, so rows shrink to nothing in a low panel. All
    // rows together take 208 px, which needs a height of at least 220.
    const auto row = [&area](float height) { return area.removeFromTop(std::min(height, area.getHeight())); };

    g.setColour(Palette::textDim);
    g.setFont(boldFont(10.5f, 0.0f));
    g.drawText("INTEGRATED", row(kRowLabelHeight), juce::Justification::centredLeft, false);

    const bool measured = integratedOut > -99.0f;
    const auto colour = integratedColour(integratedOut, targetLufs);
    const auto valueRow = row(kRowValueHeight);
    g.setColour(colour);
    g.setFont(boldFont(36.0f, 0.0f));
    g.drawText(loudnessReading(integratedOut), valueRow, juce::Justification::centredLeft, false);
    g.setColour(Palette::textDim);
    g.setFont(boldFont(11.0f, 0.0f));
    // The unit starts 98 px in, to the right of the large number, and the trimmed top moves its
    // centre 7 px down towards the number's foot.
    g.drawText("LUFS", valueRow.withTrimmedLeft(98.0f).withTrimmedTop(14.0f), juce::Justification::centredLeft, false);

    const float d = integratedOut - targetLufs;
    g.setColour(measured ? colour : Palette::textDim);
    g.setFont(plainFont(10.5f));
    // Only the plus sign is added by hand, as negative numbers bring their own: -12.3 against -14
    // reads "+1.7 LU vs target -14.0". Without a reading the difference would be meaningless, so
    // the target stands alone.
    g.drawText(measured ? (d >= 0.0f ? "+" : "") + oneDecimal(d) + " LU vs target " + oneDecimal(targetLufs)
                        : "target " + oneDecimal(targetLufs),
               row(kRowTargetHeight), juce::Justification::centredLeft, false);
    // The returned strip is dropped on purpose; the call just leaves a gap.
    row(kGap);

    const bool peakMeasured = truePeakHeld > -99.0f;
    // The array order is the order on screen. The peak-to-loudness ratio needs both of its
    // readings, since a -100 placeholder in either would give a false number; a peak of -1.0 with
    // -14.0 integrated gives 13.0 LU. The range has no unmeasured state and starts at 0.0.
    const struct
    {
        const char* label;
        juce::String value;
        juce::Colour colour;
    } readouts[] {
        { "SHORT-TERM", loudnessReading(shortTermOut), Palette::text },
        { "MOMENTARY", loudnessReading(momentaryOut), Palette::text },
        { "RANGE", oneDecimal(rangeOut) + " LU", Palette::text },
        { "TRUE PEAK", peakMeasured ? oneDecimal(truePeakHeld) + " dB" : juce::String("--"),
          truePeakOver(truePeakHeld, ceilingDb) ? Palette::red : Palette::text },
        { "PLR", peakMeasured && measured ? oneDecimal(truePeakHeld - integratedOut) + " LU" : juce::String("--"), Palette::text },
        { "INPUT", loudnessReading(integratedIn), Palette::slate.brighter(0.4f) },
    };
    for (const auto& readout : readouts)
    {
        // Label and value share one strip, aligned to opposite sides.
        const auto r = row(kReadoutHeight);
        g.setColour(Palette::textDim);
        g.setFont(boldFont(10.5f, 0.0f));
        g.drawText(readout.label, r, juce::Justification::centredLeft, false);
        g.setColour(readout.colour);
        g.setFont(boldFont(13.0f, 0.0f));
        g.drawText(readout.value, r, juce::Justification::centredRight, false);
    }

    g.setColour(Palette::textDim.withAlpha(static_cast<juce::uint8>(178)));
    g.setFont(plainFont(9.5f));
    // Placed from the bottom edge, independent of the rows above.
    g.drawText("click to reset", juce::Rectangle<float>(12.0f, h - 20.0f, content.getWidth(), 14.0f), juce::Justification::centredLeft,
               false);
}

void LoudnessPanel::paintOverChildren(juce::Graphics& g)
{
    glass.paint(g, getLocalBounds());
}

} // namespace kvm
