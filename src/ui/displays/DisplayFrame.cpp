#include "ui/displays/DisplayFrame.h"

#include "ui/Style.h"

namespace kvm
{

namespace
{
// The part of `r` where a linear gradient from `from` to `to` is below its
// midpoint: `r` clipped by the line through the midpoint, square to the
// gradient.
juce::Path beforeHalfway(juce::Rectangle<float> r, juce::Point<float> from, juce::Point<float> to)
{
    const auto direction = to - from;
    const float limit = direction.getDotProduct(from + direction * 0.5f);
    const juce::Point<float> corners[] { r.getTopLeft(), r.getTopRight(), r.getBottomRight(), r.getBottomLeft() };
    const auto inside = [&](juce::Point<float> p) { return direction.getDotProduct(p) <= limit; };
    juce::Path path;
    bool started = false;
    const auto add = [&](juce::Point<float> p) {
        if (started)
            path.lineTo(p);
        else
            path.startNewSubPath(p);
        started = true;
    };
    for (int i = 0; i < 4; ++i)
    {
        const auto a = corners[i], b = corners[(i + 1) % 4];
        if (inside(a))
            add(a);
        if (inside(a) != inside(b))
        {
            const float da = direction.getDotProduct(a), db = direction.getDotProduct(b);
            add(a + (b - a) * ((limit - da) / (db - da)));
        }
    }
    path.closeSubPath();
    return path;
}
} // namespace

void drawDisplayBackdrop(juce::Graphics& g, const juce::Component& display)
{
    if (const auto* parent = display.getParentComponent())
    {
        juce::Graphics::ScopedSaveState state(g);
        g.addTransform(juce::AffineTransform::translation(static_cast<float>(-display.getX()), static_cast<float>(-display.getY())));
        drawEditorBackground(g, parent->getLocalBounds().toFloat());
    }
    else
    {
        g.fillAll(Palette::background);
    }
}

void drawDisplayGlass(juce::Graphics& g, juce::Rectangle<float> r, float corner)
{
    const auto black = [](juce::uint8 alpha) { return juce::Colours::black.withAlpha(alpha); };
    const auto white = [](juce::uint8 alpha) { return juce::Colours::white.withAlpha(alpha); };
    const auto inner = r.reduced(2.0f);
    {
        juce::Graphics::ScopedSaveState state(g);
        juce::Path glass;
        glass.addRoundedRectangle(inner, std::max(corner - 2.0f, 0.0f));
        g.reduceClipRegion(glass);

        // The screen sits under the bezel: shadows from the top and the sides.
        g.setGradientFill(juce::ColourGradient::vertical(black(153), inner.getY(), black(0), inner.getY() + 9.0f));
        g.fillRect(inner.withHeight(std::min(9.0f, inner.getHeight())));
        const float side = std::min(6.0f, inner.getWidth() / 2.0f);
        g.setGradientFill(juce::ColourGradient::horizontal(black(89), inner.getX(), black(0), inner.getX() + 6.0f));
        g.fillRect(inner.withWidth(side));
        g.setGradientFill(juce::ColourGradient::horizontal(black(0), inner.getRight() - 6.0f, black(89), inner.getRight()));
        g.fillRect(inner.withLeft(inner.getRight() - side));

        // A sheen across the upper left that ends in a soft edge halfway
        // along the gradient; only the part before that edge is filled.
        const juce::Point<float> from = inner.getTopLeft();
        const juce::Point<float> to(inner.getX() + 0.55f * inner.getWidth(), inner.getY() + 0.9f * inner.getHeight());
        juce::ColourGradient sheen(white(18), from.x, from.y, white(0), to.x, to.y, false);
        sheen.addColour(0.48, white(6));
        sheen.addColour(0.5, white(0));
        g.setGradientFill(sheen);
        g.fillPath(beforeHalfway(inner, from, to));
    }

    g.setColour(juce::Colour(0xff050506u));
    g.drawRoundedRectangle(r.reduced(1.25f), std::max(corner - 1.0f, 0.0f), 2.0f);
    const float left = r.getX() + corner, right = r.getRight() - corner;
    if (right > left)
    {
        g.setColour(white(26));
        g.fillRect(juce::Rectangle<float>(left, r.getBottom() - 1.0f, right - left, 1.0f));
        g.setColour(black(204));
        g.fillRect(juce::Rectangle<float>(left, r.getY(), right - left, 1.0f));
    }
}

void DisplayGlass::paint(juce::Graphics& g, juce::Rectangle<int> bounds)
{
    const auto r = bounds.toFloat();
    if (coveredFor != bounds)
    {
        // The rim, the top and side shadows and the outline lie within 12 px
        // of the edges; the sheen within the first half of its gradient.
        coveredFor = bounds;
        covered.clear();
        covered.addRectangle(r.withHeight(std::min(12.0f, r.getHeight())));
        covered.addRectangle(r.withTop(std::max(r.getY(), r.getBottom() - 3.0f)));
        covered.addRectangle(r.withWidth(std::min(9.0f, r.getWidth())));
        covered.addRectangle(r.withLeft(std::max(r.getX(), r.getRight() - 9.0f)));
        const auto inner = r.reduced(2.0f);
        if (!inner.isEmpty())
            covered.addPath(beforeHalfway(inner, inner.getTopLeft(),
                                          { inner.getX() + 0.55f * inner.getWidth(), inner.getY() + 0.9f * inner.getHeight() }));
    }
    juce::Graphics::ScopedSaveState state(g);
    g.reduceClipRegion(covered);
    image.paint(g, bounds, [r](juce::Graphics& glass) { drawDisplayGlass(glass, r); });
}

void drawDisplayTitle(juce::Graphics& g, const juce::String& title, juce::Rectangle<float> area)
{
    g.setColour(Palette::accent);
    g.setFont(boldFont(11.0f, 0.06f));
    g.drawText(title, area, juce::Justification::centredLeft, false);
}

void drawLegend(juce::Graphics& g, juce::Rectangle<float> area, std::initializer_list<LegendEntry> entries)
{
    const auto font = boldFont(10.5f, 0.0f);
    g.setFont(font);
    float right = area.getRight();
    const float middle = area.getCentreY();
    for (auto entry = std::rbegin(entries); entry != std::rend(entries); ++entry)
    {
        const float width = font.getStringWidthFloat(entry->text) + 26.0f;
        const float x = right - width;
        g.setColour(entry->colour);
        g.fillRoundedRectangle(x, middle - 2.0f, 12.0f, 4.0f, 2.0f);
        g.setColour(Palette::textDim);
        g.drawText(entry->text, juce::Rectangle<float>(x + 16.0f, area.getY(), width - 16.0f, area.getHeight()),
                   juce::Justification::centredLeft, false);
        right = x;
    }
}

juce::String loudnessReading(float lufs)
{
    return lufs <= -99.0f ? juce::String("--") : juce::String(lufs, 1);
}

} // namespace kvm
