/*
 * Turns linear peaks and a gain reduction into falling bars with peak holds, drawn as stacks of
 * small segments. Each tick, one update() reads the published values and hands them to the other,
 * which moves the displayed state and asks for a repaint only if a shown value changed. Falls and
 * holds are counted in calls, not in time, so the tick rate sets their speed. paint() only reads
 * that state and maps it to fractions of a column.
 */
#include "ui/displays/LevelMeters.h"

#include "core/EditorExchange.h"
#include "ui/Style.h"

#include <algorithm>
#include <cmath>
#include <iterator>

namespace kvm
{

namespace
{
constexpr float kScaleDb = 60.0f;       // the peak columns show -60..0 dBFS
constexpr float kReductionScaleDb = 24.0f;
constexpr float kLabelHeight = 14.0f;
constexpr float kPitch = 4.0f;          // segment pitch: 3 px lit, 1 px gap

// Zero, negative and NaN peaks fail the comparison and read as the floor, so the logarithm sees
// only positive values; 0.5 gives about -6 dB.
float peakDb(float peak)
{
    return peak > 0.0f ? std::max(20.0f * std::log10(peak), LevelMeters::kFloorDb) : LevelMeters::kFloorDb;
}

// The bar rises at once but falls at most 1.2 dB per call: from -10 with a new -30 it shows -11.2.
// An expired hold drops to the current db, not to the slower bar, and an equal peak restarts its
// age.
void follow(float& level, float& hold, int& age, float db)
{
    level = std::max(level - LevelMeters::kPeakFallDb, db);
    ++age;
    if (db >= hold || age > LevelMeters::kHoldTicks)
    {
        hold = db;
        age = 0;
    }
}

struct Column
{
    const char* label;
    float fill;       // lit fraction of the height, 0..1
    float holdFill;   // hold fraction, or 0 for none
    bool reduction;   // grows downwards in one colour
};

void paintColumn(juce::Graphics& g, juce::Rectangle<float> r, const Column& column)
{
    g.setColour(Palette::accent.withAlpha(static_cast<juce::uint8>(217)));
    g.setFont(boldFont(9.0f, 0.06f));
    g.drawText(column.label, juce::Rectangle<float>(r.getX() - 4.0f, r.getBottom() - kLabelHeight, r.getWidth() + 8.0f, kLabelHeight),
               juce::Justification::centred, false);

    drawWell(g, r.withTrimmedBottom(kLabelHeight), 2.0f);

    const float usable = std::max(r.getHeight() - kLabelHeight - 4.0f, 0.0f);
    // The last segment needs no gap after it, hence the added pixel: 100 usable pixels give 101 /
    // 4, so 25 segments. At least one is drawn however small the column.
    const int count = std::max(1, static_cast<int>((usable + 1.0f) / kPitch));
    // -1 matches no segment and so means no hold; a full-scale hold is limited to the top segment,
    // as 1.0 * 25 would be one past it.
    const int holdSegment = column.holdFill > 0.0f ? std::min(static_cast<int>(column.holdFill * static_cast<float>(count)), count - 1) : -1;
    const float barWidth = std::max(r.getWidth() - 4.0f, 0.0f);
    const float glowWidth = std::max(r.getWidth() - 2.0f, 0.0f);

    for (int i = 0; i < count; ++i)
    {
        const float centre = (static_cast<float>(i) + 0.5f) / static_cast<float>(count);
        juce::Colour colour = Palette::red;
        float y = r.getY() + 2.0f + kPitch * static_cast<float>(i);
        if (!column.reduction)
        {
            // On the 60 dB scale these limits lie at -6 and -15 dBFS.
            colour = centre > 0.9f ? Palette::red : centre > 0.75f ? Palette::orange : Palette::teal;
            y = r.getY() + 2.0f + usable - kPitch * static_cast<float>(i + 1) + 1.0f;
        }
        // A segment lights once the fill reaches its middle; the hold segment lights even above
        // the bar.
        const bool lit = column.fill >= centre || i == holdSegment;
        if (lit)
        {
            g.setColour(colour);
            g.fillRect(juce::Rectangle<float>(r.getX() + 2.0f, y, barWidth, 3.0f));
            g.setColour(colour.withAlpha(static_cast<juce::uint8>(64)));
            g.fillRect(juce::Rectangle<float>(r.getX() + 1.0f, y - 0.5f, glowWidth, 4.0f));
        }
        else
        {
            g.setColour(colour.withAlpha(static_cast<juce::uint8>(26)));
            g.fillRect(juce::Rectangle<float>(r.getX() + 2.0f, y, barWidth, 3.0f));
        }
    }
}

float peakFraction(float db)
{
    return juce::jlimit(0.0f, 1.0f, (db + kScaleDb) / kScaleDb);
}
} // namespace

LevelMeters::LevelMeters() = default;
LevelMeters::~LevelMeters() = default;

void LevelMeters::update(float inputPeak, float outputPeak, float reductionDb)
{
    const float before[] { inputLevel, outputLevel, reduction, inputHold, outputHold };
    follow(inputLevel, inputHold, inputHoldAge, peakDb(inputPeak));
    follow(outputLevel, outputHold, outputHoldAge, peakDb(outputPeak));
    // A non-finite reduction counts as 0, so it cannot stick in the displayed value through later
    // ticks.
    reduction = std::max(reduction - kReductionFallDb, std::isfinite(reductionDb) ? reductionDb : 0.0f);
    const float after[] { inputLevel, outputLevel, reduction, inputHold, outputHold };
    if (!std::equal(std::begin(before), std::end(before), std::begin(after)))
        repaint();
}

void LevelMeters::update(PublishedMeters& published)
{
    float dynamics = 0.0f;
    for (const auto& band : published.dynamicsGr)
        dynamics = std::max(dynamics, band.load());
    // Bands act on different ranges, so only the largest counts, while the stages in series add
    // up: 2 + 3 dB with bands at 1 and 4 gives 9.
    const float total = published.glueGr.load() + published.maxGr.load() + dynamics;
    update(published.takeInputPeak(), published.takeOutputPeak(), total);
}

void LevelMeters::paint(juce::Graphics& g)
{
    const float w = static_cast<float>(getWidth()), h = static_cast<float>(getHeight());
    const float columnWidth = std::floor((w - 4.0f - 4.0f) / 3.0f);
    const Column columns[] {
        { "IN", peakFraction(inputLevel), peakFraction(inputHold), false },
        { "OUT", peakFraction(outputLevel), peakFraction(outputHold), false },
        { "GR", juce::jlimit(0.0f, 1.0f, reduction / kReductionScaleDb), 0.0f, true },
    };
    for (int c = 0; c < 3; ++c)
    {
        const float x = 2.0f + static_cast<float>(c) * (columnWidth + 2.0f);
        // The last column takes the pixels lost to rounding down: at a width of 100 the columns
        // are 30, 30 and 32 wide.
        const float cw = c < 2 ? columnWidth : w - 2.0f - x;
        paintColumn(g, { x, 0.0f, std::max(cw, 0.0f), h }, columns[c]);
    }
}

} // namespace kvm
