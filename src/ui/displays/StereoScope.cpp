/*
 * Turns the output's sample pairs into a dot cloud with a correlation bar and a width readout. On
 * each tick update() drains both display queues into a ring, eases the shown correlation towards
 * the published one and measures the width, then has rebuildDots() turn the ring into rectangles
 * and ask for a repaint. paint() computes no dots itself: it draws the stored list over the cached
 * grid, so whatever changes the ring or the size has to go through rebuildDots() first. Geometry
 * is derived afresh from the component size at each use, which keeps dots, grid and footer
 * aligned.
 */
#include "ui/displays/StereoScope.h"

#include "core/MasterProcessor.h"
#include "ui/displays/DisplayFrame.h"

#include <cmath>

namespace kvm
{

namespace
{
constexpr float kDiagonal = 0.7071f;       // cos 45 degrees
constexpr float kFill = 0.95f;             // loud material reaches this share of the radius
constexpr float kLeastMagnified = 0.05f;   // quieter material is not magnified further
constexpr float kCorrelationFollow = 0.3f; // share of the distance to the published value per tick
constexpr float kDotSize = 1.5f;
constexpr float kSettled = 1.0e-4f;        // a smaller change of the shown correlation is not redrawn
} // namespace

// Header and footer take their height first and the square gets what remains, centred. At 200 x
// 300 the header is 24, the footer 40 and the inner width 180, so side is 180, left 10, top 52 and
// the centre (100, 142). At a height of 50 the footer shrinks to 26 and side becomes 0, not
// negative.
StereoScope::Geometry StereoScope::Geometry::forSize(int w, int h) noexcept
{
    const float width = static_cast<float>(w), height = static_cast<float>(h);
    Geometry geo;
    const float header = std::min(height, 24.0f);
    geo.footer = std::min(height - header, 40.0f);
    const float inner = std::max(width - 20.0f, 0.0f);
    geo.side = std::min(height - header - geo.footer, inner);
    geo.left = (inner - geo.side) / 2.0f + 10.0f;
    geo.top = header + (height - header - geo.footer - geo.side) / 2.0f;
    geo.cx = geo.left + geo.side / 2.0f;
    geo.cy = geo.top + geo.side / 2.0f;
    geo.radius = geo.side / 2.0f;
    geo.footerTop = height - geo.footer;
    return geo;
}

StereoScope::StereoScope(MasterProcessor& p) : processor(p)
{
    // An opaque component has to cover its whole area itself, since JUCE does not paint what lies
    // behind it.
    setOpaque(true);
    setTooltip("Vectorscope: vertical = mid (mono), horizontal = side (stereo). The bar shows the phase correlation (+1 mono, 0 wide, "
               "below 0 = phase problems)");
    dots.ensureStorageAllocated(kRingSize / 2);
}

StereoScope::~StereoScope() = default;

void StereoScope::update()
{
    // The audio thread writes the left queue before the right one: reading
    // only what both hold keeps every pair from the same instant.
    int arrived = 0;
    // A full chunk may mean more is waiting, so reading goes on until a short one. If more than
    // kRingSize pairs arrive, the oldest are overwritten.
    for (;;)
    {
        const int wanted = std::min({ kReadChunk, processor.leftDisplay.getNumReady(), processor.rightDisplay.getNumReady() });
        float left[kReadChunk], right[kReadChunk];
        const int got = processor.leftDisplay.read(left, wanted);
        // Asks for the count the left queue really gave, so both queues advance equally and the
        // channels stay paired.
        processor.rightDisplay.read(right, got);
        for (int i = 0; i < got; ++i)
        {
            const auto slot = static_cast<size_t>(scopeIndex);
            // One NaN or infinity in the ring would spoil the energy sums and the scale until
            // overwritten, so it is stored as silence.
            scopeLeft[slot] = std::isfinite(left[i]) ? left[i] : 0.0f;
            scopeRight[slot] = std::isfinite(right[i]) ? right[i] : 0.0f;
            scopeIndex = (scopeIndex + 1) % kRingSize;
        }
        arrived += got;
        if (got < kReadChunk)
            break;
    }

    const float published = processor.published.correlation.load();
    // The steps shrink as the reading closes in: from 1.0 towards 0.0 it shows 0.7, then 0.49.
    const float shownBefore = shownCorrelation;
    if (std::isfinite(published))
        shownCorrelation += (published - shownCorrelation) * kCorrelationFollow;
    // Without new samples the dots stay; a settled reading moves no pixel.
    if (arrived == 0 && std::abs(shownCorrelation - shownBefore) < kSettled)
        return;

    // Equal channels give a width of 0, opposite ones 1, and a single channel 0.5. The small
    // constant in the divisor makes silence read 0 instead of dividing zero by zero.
    double side = 0.0, mid = 0.0;
    for (size_t i = 0; i < static_cast<size_t>(kRingSize); ++i)
    {
        const double l = scopeLeft[i], r = scopeRight[i];
        side += (l - r) * (l - r) * 0.25;
        mid += (l + r) * (l + r) * 0.25;
    }
    width = static_cast<float>(side / (side + mid + 1.0e-12));

    rebuildDots();
}

void StereoScope::resized()
{
    // The dots are stored in pixels, so a new size needs them recomputed even when no samples
    // arrive.
    rebuildDots();
}

void StereoScope::rebuildDots()
{
    const auto geo = geometry();
    float largest = 1.0e-4f;
    for (size_t i = 0; i < static_cast<size_t>(kRingSize); ++i)
        largest = std::max({ largest, std::abs(scopeLeft[i]), std::abs(scopeRight[i]) });
    // With a radius of 90 and a peak of 0.5 the scale is 171, which puts a left-only peak 85.5
    // pixels from the centre.
    scale = kFill * geo.radius / std::max(largest, kLeastMagnified);

    dots.clear();
    const float k = kDiagonal * scale;
    for (size_t i = 0; i < static_cast<size_t>(kRingSize); i += 2)
    {
        const float l = scopeLeft[i], r = scopeRight[i];
        // A louder left channel moves the dot left, matching the L label. Equal channels at the
        // peak would land about 1.34 radii up, so positions are clamped to the square.
        const float x = juce::jlimit(geo.left, geo.left + geo.side, geo.cx - (l - r) * k);
        const float y = juce::jlimit(geo.top, geo.top + geo.side, geo.cy - (l + r) * k);
        dots.addWithoutMerging({ x - kDotSize / 2.0f, y - kDotSize / 2.0f, kDotSize, kDotSize });
    }
    repaint();
}

juce::String StereoScope::readoutText() const
{
    return "CORR " + juce::String(shownCorrelation, 2) + "   WIDTH " + juce::String(juce::roundToInt(100.0f * width)) + "%";
}

// Draws no readings, because the result is cached; anything that changes per tick belongs in
// paint().
void StereoScope::paintGrid(juce::Graphics& g) const
{
    const auto geo = geometry();
    drawDisplayBackdrop(g, *this);
    drawScreen(g, getLocalBounds().toFloat(), kDisplayCorner);
    drawDisplayTitle(g, "STEREO", { 10.0f, 3.0f, 100.0f, 18.0f });

    g.setColour(Palette::darkGreen);
    const float circle = std::max(geo.side - 2.0f, 0.0f);
    g.drawEllipse(geo.cx - circle / 2.0f, geo.cy - circle / 2.0f, circle, circle, 1.0f);
    g.drawLine(geo.cx, geo.top, geo.cx, geo.top + geo.side, 1.0f);
    g.drawLine(geo.left, geo.cy, geo.left + geo.side, geo.cy, 1.0f);
    // Ends the diagonals on the circle of the full radius; the L and R labels sit at their upper
    // ends.
    const float d = geo.radius * kDiagonal;
    g.drawLine(geo.cx - d, geo.cy - d, geo.cx + d, geo.cy + d, 0.7f);
    g.drawLine(geo.cx - d, geo.cy + d, geo.cx + d, geo.cy - d, 0.7f);

    g.setColour(Palette::textDim);
    g.setFont(boldFont(9.0f, 0.0f));
    const float labelY = std::trunc(geo.cy - d) - 10.0f;
    g.drawText("M", juce::Rectangle<float>(geo.cx - 8.0f, geo.top + 2.0f, 16.0f, 10.0f), juce::Justification::centred, false);
    g.drawText("L", juce::Rectangle<float>(std::trunc(geo.cx - d) - 12.0f, labelY, 12.0f, 10.0f), juce::Justification::centred, false);
    g.drawText("R", juce::Rectangle<float>(std::trunc(geo.cx + d), labelY, 12.0f, 10.0f), juce::Justification::centred, false);
}

void StereoScope::paint(juce::Graphics& g)
{
    background.paint(g, getLocalBounds(), [this](juce::Graphics& bg) { paintGrid(bg); });
    const auto geo = geometry();
    const float w = static_cast<float>(getWidth());
    const float inner = std::max(w - 20.0f, 0.0f);

    g.setColour(Palette::teal.withAlpha(static_cast<juce::uint8>(115)));
    g.fillRectList(dots);

    // Correlation bar: from the centre to the value, red when negative.
    const float barHeight = std::max(std::min(geo.footer, 12.0f) - 4.0f, 0.0f);
    const float barTop = geo.footerTop + 8.0f;
    g.setColour(Palette::panelRaised);
    g.fillRoundedRectangle(10.0f, barTop, inner, barHeight, 3.0f);
    // At a width of 220 a correlation of 0.5 lands at 160 and the centre at 110. For -0.5 the
    // value is 60, so the fill starts at the smaller of the two and takes the absolute distance as
    // its width.
    const float value = (juce::jlimit(-1.0f, 1.0f, shownCorrelation) + 1.0f) * (w - 20.0f) / 2.0f + 10.0f;
    const float centre = (w - 20.0f) / 2.0f + 10.0f;
    g.setColour(shownCorrelation < 0.0f ? Palette::red : Palette::teal);
    g.fillRect(juce::Rectangle<float>(std::min(value, centre), barTop, std::abs(value - centre), barHeight));
    g.setColour(Palette::text);
    g.fillRect(juce::Rectangle<float>(value - 1.0f, geo.footerTop + 6.0f, 2.0f, barHeight + 4.0f));

    const float textTop = geo.footerTop + std::min(geo.footer, 12.0f) + 6.0f;
    const juce::Rectangle<float> textRow(10.0f, textTop, inner, std::max(geo.footer - (textTop - geo.footerTop), 0.0f));
    g.setFont(plainFont(9.5f));
    g.setColour(Palette::textDim);
    g.drawText("-1", textRow.withWidth(20.0f), juce::Justification::centredLeft, false);
    g.drawText("+1", textRow.withTrimmedLeft(std::max(inner - 20.0f, 0.0f)), juce::Justification::centredRight, false);
    g.setColour(Palette::text);
    g.drawText(readoutText(), textRow.reduced(20.0f, 0.0f), juce::Justification::centred, false);
}

void StereoScope::paintOverChildren(juce::Graphics& g)
{
    glass.paint(g, getLocalBounds());
}

} // namespace kvm
