#include "ui/Style.h"

#include <cmath>

namespace kvm
{

namespace
{
juce::Colour white(juce::uint8 alpha) { return juce::Colours::white.withAlpha(alpha); }
juce::Colour black(juce::uint8 alpha) { return juce::Colours::black.withAlpha(alpha); }

juce::Image buildPanelTexture()
{
    constexpr int width = 512, height = 256;
    constexpr float twoPi = juce::MathConstants<float>::twoPi;
    juce::Image image(juce::Image::ARGB, width, height, true);
    juce::Random random(1728237);
    float previous = 0.0f; // row level of the row above: rows drift, not jump

    for (int i = 0; i < height; ++i)
    {
        const float u1 = random.nextFloat();
        const float u2 = random.nextFloat();
        const float phase1 = random.nextFloat() * twoPi;
        const float phase2 = random.nextFloat() * twoPi;
        const int f1 = random.nextInt(3) + 1;
        const int f2 = random.nextInt(7) + 5;
        const float d = (u1 - 0.5f) * 0.8f + 0.3f * previous;
        previous = d;
        const float o = d + (u2 < 0.03f ? 0.45f : 0.0f); // rare bright streaks

        for (int j = 0; j < width; ++j)
        {
            const float t = static_cast<float>(j) / 512.0f * twoPi;
            float v = o + 0.12f * std::sin(t * static_cast<float>(f1) + phase1)
                      + 0.08f * std::sin(t * static_cast<float>(f2) + phase2)
                      + 0.12f * (random.nextFloat() - 0.5f);
            juce::Colour c;
            if (v < -1.0f)
                c = juce::Colours::black.withAlpha(0.32f);
            else
            {
                v = std::min(v, 1.0f);
                c = v >= 0.0f ? juce::Colours::white.withAlpha(0.11f * v) : juce::Colours::black.withAlpha(0.32f * -v);
            }
            image.setPixelAt(j, i, c);
        }
    }
    return image;
}

void fillCircle(juce::Graphics& g, float cx, float cy, float diameter)
{
    g.fillEllipse(cx - diameter / 2.0f, cy - diameter / 2.0f, diameter, diameter);
}
} // namespace

juce::Colour moduleColour(int module) noexcept
{
    switch (module)
    {
        case 0: return Palette::orange;
        case 1: return Palette::violet;
        case 2: return Palette::pink;
        case 3: return Palette::blue;
        case 4: return Palette::red;
        case 5: return Palette::yellow;
        default: return Palette::teal;
    }
}

juce::Colour bandColour(int band) noexcept
{
    static const juce::Colour colours[] { juce::Colour(0xffff7a59u), juce::Colour(0xfff4e06du), juce::Colour(0xff5aa9ffu) };
    return colours[((band % 3) + 3) % 3];
}

juce::Font boldFont(float height, float kerning)
{
    return juce::Font(juce::Font::getDefaultSansSerifFontName(), "Bold", height).withExtraKerningFactor(kerning);
}

juce::Font plainFont(float height)
{
    return juce::Font(height);
}

const juce::Image& panelTexture()
{
    static const juce::Image texture = buildPanelTexture();
    return texture;
}

void CachedDrawing::paint(juce::Graphics& g, juce::Rectangle<int> area, const std::function<void(juce::Graphics&)>& draw)
{
    const float deviceScale = g.getInternalContext().getPhysicalPixelScaleFactor();
    if (! image.isValid() || deviceScale != scale || area != madeFor)
    {
        scale = deviceScale;
        madeFor = area;
        image = juce::Image(juce::Image::ARGB, std::max(1, juce::roundToInt(static_cast<float>(area.getWidth()) * scale)),
                            std::max(1, juce::roundToInt(static_cast<float>(area.getHeight()) * scale)), true, juce::SoftwareImageType());
        juce::Graphics ig(image);
        ig.addTransform(juce::AffineTransform::translation(static_cast<float>(-area.getX()), static_cast<float>(-area.getY()))
                            .scaled(scale));
        draw(ig);
    }
    // One device pixel per image pixel: the renderer blits it untransformed,
    // at the nearest whole device pixel.
    juce::Graphics::ScopedSaveState state(g);
    g.setImageResamplingQuality(juce::Graphics::lowResamplingQuality);
    g.drawImageTransformed(image, juce::AffineTransform::scale(1.0f / scale)
                                      .translated(static_cast<float>(area.getX()), static_cast<float>(area.getY())));
}

void drawPanel(juce::Graphics& g, juce::Rectangle<float> r, juce::Colour base, float corner)
{
    juce::Graphics::ScopedSaveState state(g);
    juce::Path shape;
    shape.addRoundedRectangle(r, corner);
    g.reduceClipRegion(shape);

    g.setGradientFill(juce::ColourGradient::vertical(base.brighter(0.12f), r.getY(), base.darker(0.3f), r.getBottom()));
    g.fillRect(r);

    // Anchored by position, so panels at different places show different patches.
    g.setTiledImageFill(panelTexture(), 7 * static_cast<int>(r.getX()), 3 * static_cast<int>(r.getY()), 0.45f);
    g.fillRect(r);

    juce::ColourGradient sheen(white(0), r.getX(), r.getY(), white(0), r.getRight(), r.getBottom(), false);
    sheen.addColour(0.3, white(6));
    sheen.addColour(0.45, white(14));
    sheen.addColour(0.62, white(5));
    g.setGradientFill(sheen);
    g.fillRect(r);
}

void drawCard(juce::Graphics& g, juce::Rectangle<float> r, float corner)
{
    g.setColour(black(140));
    g.fillRoundedRectangle(r.getX() - 0.5f, r.getY() + 1.0f, r.getWidth() + 1.0f, r.getHeight() + 1.0f, corner);

    drawPanel(g, r, Palette::panel, corner);

    juce::ColourGradient bevel = juce::ColourGradient::vertical(white(51), r.getY(), black(128), r.getBottom());
    bevel.addColour(0.12, white(13));
    bevel.addColour(0.85, black(38));
    g.setGradientFill(bevel);
    g.drawRoundedRectangle(r.getX() + 0.75f, r.getY() + 0.75f, r.getWidth() - 1.5f, r.getHeight() - 1.5f, corner, 1.5f);

    g.setColour(black(217));
    g.drawRoundedRectangle(r.getX() - 0.25f, r.getY() - 0.25f, r.getWidth() + 0.5f, r.getHeight() + 0.5f, corner + 0.25f, 0.8f);
}

void drawLed(juce::Graphics& g, juce::Rectangle<float> r, juce::Colour c, bool on)
{
    const float cx = r.getCentreX(), cy = r.getCentreY();
    const float q = std::min(r.getWidth(), r.getHeight()) / 2.0f;

    if (on)
    {
        g.setGradientFill(juce::ColourGradient(c.withAlpha(static_cast<juce::uint8>(115)), cx, cy,
                                               c.withAlpha(0.0f), cx + 2.4f * q, cy, true));
        fillCircle(g, cx, cy, 4.8f * q);
    }

    g.setColour(juce::Colour(0xff060607u));
    fillCircle(g, cx, cy, 2.0f * q + 2.0f);

    if (! on)
    {
        const auto dulled = juce::Colour::fromHSV(c.getHue(), std::min(c.getSaturation() * 0.5f, 1.0f), c.getBrightness(), c.getFloatAlpha());
        c = juce::Colour(static_cast<juce::uint8>(dulled.getRed() * 0.3125f),
                         static_cast<juce::uint8>(dulled.getGreen() * 0.3125f),
                         static_cast<juce::uint8>(dulled.getBlue() * 0.3125f),
                         dulled.getAlpha());
    }

    g.setGradientFill(juce::ColourGradient(on ? c.brighter(0.9f) : c.brighter(0.4f), cx - 0.3f * q, cy - 0.35f * q,
                                           on ? c.darker(0.15f) : c.darker(0.4f), cx + q, cy + q, true));
    fillCircle(g, cx, cy, 2.0f * q);

    g.setColour(juce::Colours::white.withAlpha(on ? 0.6f : 0.18f));
    g.fillEllipse(cx - 0.3f * q - 0.35f * q, cy - 0.4f * q - 0.25f * q, 0.7f * q, 0.5f * q);
}

void drawWell(juce::Graphics& g, juce::Rectangle<float> r, float corner)
{
    juce::Path shape;
    shape.addRoundedRectangle(r, corner);
    g.setColour(juce::Colour(0xff040405u));
    g.fillPath(shape);

    juce::Graphics::ScopedSaveState state(g);
    g.reduceClipRegion(shape);
    g.setGradientFill(juce::ColourGradient::vertical(black(204), r.getY(), black(0), r.getY() + 5.0f));
    g.fillRect(r.withHeight(5.0f));
    g.setColour(white(23));
    g.drawLine(r.getX() + corner, r.getBottom() - 0.5f, r.getRight() - corner, r.getBottom() - 0.5f, 1.0f);
}

void drawScreen(juce::Graphics& g, juce::Rectangle<float> r, float corner)
{
    g.setGradientFill(juce::ColourGradient::vertical(juce::Colour(0xff030304u), r.getY(), juce::Colour(0xff1c1d20u), r.getBottom()));
    g.fillRoundedRectangle(r, corner);

    const auto base = Palette::well.interpolatedWith(Palette::accent, 0.025f);
    const auto inner = r.reduced(2.0f);
    g.setGradientFill(juce::ColourGradient::vertical(base.brighter(0.25f), inner.getY(), base, inner.getY() + 0.6f * inner.getHeight()));
    g.fillRoundedRectangle(inner, std::max(corner - 2.0f, 1.0f));

    juce::Graphics::ScopedSaveState state(g);
    juce::Path clip;
    clip.addRectangle(inner);
    g.reduceClipRegion(clip);
    // The rows never overlap: one fill of the whole list draws them alike.
    juce::RectangleList<float> scanLines;
    for (float y = inner.getY() + 1.0f; y < inner.getBottom(); y += 3.0f)
        scanLines.addWithoutMerging({ inner.getX(), y, inner.getWidth(), 1.0f });
    g.setColour(black(46));
    g.fillRectList(scanLines);
}

void drawScrew(juce::Graphics& g, juce::Point<float> centre, float q)
{
    const float cx = centre.x, cy = centre.y;
    const float outer = 2.0f * q + 2.4f;

    g.setColour(juce::Colours::black.withAlpha(0.7f));
    fillCircle(g, cx, cy, outer);
    g.setColour(white(18));
    g.drawEllipse(cx - outer / 2.0f, cy - outer / 2.0f + 0.6f, outer, outer, 0.6f);

    juce::ColourGradient head(juce::Colour(0xff9a9da2u), cx - 0.45f * q, cy - 0.55f * q,
                              juce::Colour(0xff222326u), cx + 0.6f * q, cy + 0.9f * q, true);
    head.addColour(0.55, juce::Colour(0xff4c4f54u));
    g.setGradientFill(head);
    fillCircle(g, cx, cy, 2.0f * q);

    // The slot's angle comes from the position, so screws look turned at random but never move.
    const float a = std::fmod(0.71f * cy + 0.37f * cx, juce::MathConstants<float>::pi);
    const juce::Point<float> half(std::cos(a) * 0.78f * q, std::sin(a) * 0.78f * q);
    g.setColour(juce::Colour(0xff0d0d0eu));
    g.drawLine(juce::Line<float>(centre - half, centre + half), std::max(0.34f * q, 1.0f));
    g.setColour(white(46));
    const juce::Point<float> down(0.0f, 0.22f * q);
    g.drawLine(juce::Line<float>(centre - half + down, centre + half + down), 0.5f);
}

void drawEditorBackground(juce::Graphics& g, juce::Rectangle<float> r)
{
    g.fillAll(Palette::background);
    drawPanel(g, r, Palette::background.brighter(0.04f), 0.0f);
    drawPanel(g, r.withHeight(46.0f), Palette::panel.brighter(0.06f), 0.0f);

    g.setGradientFill(juce::ColourGradient::vertical(white(36), r.getY(), white(0), r.getY() + 6.0f));
    g.fillRect(r.withHeight(6.0f));

    g.setColour(black(230));
    g.fillRect(r.getX(), r.getY() + 45.0f, r.getWidth(), 2.0f);
    g.setColour(Palette::accent.withAlpha(static_cast<juce::uint8>(191)));
    g.fillRect(r.getX(), r.getY() + 47.0f, r.getWidth(), 1.5f);
    g.setColour(black(153));
    g.fillRect(r.getX(), r.getY() + 48.5f, r.getWidth(), 1.0f);
}

} // namespace kvm
