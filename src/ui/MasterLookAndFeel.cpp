#include "ui/MasterLookAndFeel.h"

#include "ui/Style.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace kvm
{

namespace
{
juce::Colour white(juce::uint8 alpha) { return juce::Colours::white.withAlpha(alpha); }
juce::Colour black(juce::uint8 alpha) { return juce::Colours::black.withAlpha(alpha); }

// A point at angle a (clockwise from 12 o'clock) and radius rho around (cx, cy).
juce::Point<float> polar(float cx, float cy, float rho, float a)
{
    return { cx + rho * std::sin(a), cy - rho * std::cos(a) };
}

juce::Path arc(float cx, float cy, float rho, float from, float to)
{
    juce::Path p;
    p.addCentredArc(cx, cy, rho, rho, 0.0f, from, to, true);
    return p;
}

void strokeLine(juce::Graphics& g, juce::Point<float> a, juce::Point<float> b, float width, juce::PathStrokeType::EndCapStyle ends)
{
    juce::Path p;
    p.startNewSubPath(a);
    p.lineTo(b);
    g.strokePath(p, juce::PathStrokeType(width, juce::PathStrokeType::curved, ends));
}

bool enabledWithParent(const juce::Component& c)
{
    // isEnabled already answers false when any parent is disabled.
    return c.isEnabled();
}
} // namespace

MasterLookAndFeel::MasterLookAndFeel()
{
    setColour(juce::ResizableWindow::backgroundColourId, Palette::background);
    setColour(juce::ComboBox::backgroundColourId, Palette::well);
    setColour(juce::ComboBox::outlineColourId, Palette::outline);
    setColour(juce::ComboBox::textColourId, Palette::text.interpolatedWith(Palette::accent, 0.45f));
    setColour(juce::ComboBox::arrowColourId, Palette::accent);
    setColour(juce::PopupMenu::backgroundColourId, Palette::panel);
    setColour(juce::PopupMenu::textColourId, Palette::text);
    setColour(juce::PopupMenu::highlightedBackgroundColourId, Palette::accent.withAlpha(0.35f));
    setColour(juce::PopupMenu::highlightedTextColourId, Palette::text);
    setColour(juce::TextButton::buttonColourId, Palette::panelRaised);
    setColour(juce::TextButton::buttonOnColourId, Palette::teal);
    setColour(juce::TextButton::textColourOffId, Palette::text);
    setColour(juce::TextButton::textColourOnId, Palette::background);
    setColour(juce::Label::textColourId, Palette::text);
    setColour(juce::Slider::rotarySliderFillColourId, Palette::teal);
    setColour(juce::Slider::trackColourId, Palette::teal);
    setColour(juce::TooltipWindow::backgroundColourId, Palette::panel);
    setColour(juce::TooltipWindow::textColourId, Palette::text);
    setColour(juce::TooltipWindow::outlineColourId, Palette::outline);
}

void MasterLookAndFeel::drawButtonBackground(juce::Graphics& g, juce::Button& button, const juce::Colour&,
                                             bool highlighted, bool down)
{
    const float w = std::max(0.0f, static_cast<float>(button.getWidth()) - 3.0f);
    const float h = std::max(0.0f, static_cast<float>(button.getHeight()) - 3.0f);
    const juce::Rectangle<float> body(1.5f, down ? 2.0f : 1.5f, w, h);
    const auto accent = button.findColour(juce::TextButton::buttonOnColourId);

    g.setColour(black(191));
    g.fillRoundedRectangle(0.5f, 0.5f, w + 2.0f, h + 2.0f, 4.0f);

    float topLineAlpha;
    if (button.getToggleState())
    {
        g.setColour(accent.withAlpha(static_cast<juce::uint8>(41)));
        g.fillRoundedRectangle(-1.0f, -1.0f, w + 5.0f, h + 5.0f, 5.5f);

        const auto e = highlighted ? accent.brighter(0.1f) : accent;
        g.setGradientFill(juce::ColourGradient::vertical(e.brighter(0.35f), body.getY(), e.darker(0.35f), body.getBottom()));
        g.fillRoundedRectangle(body, 3.0f);
        g.setGradientFill(juce::ColourGradient(white(76), body.getCentreX(), body.getCentreY(),
                                               white(0), body.getCentreX(), body.getY() - 0.3f * body.getHeight(), true));
        g.fillRoundedRectangle(body, 3.0f);
        topLineAlpha = 0.4f;
    }
    else
    {
        auto base = button.findColour(juce::TextButton::buttonColourId);
        if (highlighted)
            base = base.brighter(0.15f);
        g.setGradientFill(juce::ColourGradient::vertical(base.brighter(0.25f), body.getY(), base.darker(0.45f), body.getBottom()));
        g.fillRoundedRectangle(body, 3.0f);
        g.setTiledImageFill(panelTexture(), 0, 0, 0.5f);
        g.fillRoundedRectangle(body, 3.0f);
        topLineAlpha = 0.16f;
    }

    g.setColour(juce::Colours::white.withAlpha(topLineAlpha));
    g.drawLine(body.getX() + 3.0f, body.getY() + 0.75f, body.getRight() - 3.0f, body.getY() + 0.75f, 1.0f);

    g.setColour(black(230));
    g.drawRoundedRectangle(body, 3.0f, 0.8f);
}

juce::Font MasterLookAndFeel::getTextButtonFont(juce::TextButton&, int buttonHeight)
{
    return boldFont(std::min(0.55f * static_cast<float>(buttonHeight), 13.0f), 0.03f);
}

void MasterLookAndFeel::drawButtonText(juce::Graphics& g, juce::TextButton& button, bool, bool down)
{
    g.setFont(getTextButtonFont(button, button.getHeight()));
    const auto colour = button.findColour(button.getToggleState() ? juce::TextButton::textColourOnId : juce::TextButton::textColourOffId);
    g.setColour(colour.withMultipliedAlpha(enabledWithParent(button) ? 1.0f : 0.5f));
    g.drawFittedText(button.getButtonText(), 4, down ? 3 : 2, button.getWidth() - 8, button.getHeight() - 4,
                     juce::Justification::centred, 1);
}

void MasterLookAndFeel::drawComboBox(juce::Graphics& g, int width, int height, bool, int, int, int, int, juce::ComboBox& box)
{
    const float w = static_cast<float>(width), h = static_cast<float>(height);
    drawWell(g, { 0.0f, 0.0f, w, h }, 3.0f);

    const auto base = box.findColour(juce::ComboBox::backgroundColourId).interpolatedWith(Palette::accent, 0.05f);
    g.setGradientFill(juce::ColourGradient::vertical(base.brighter(0.35f), 2.0f, base, h - 2.0f));
    g.fillRoundedRectangle(2.0f, 2.0f, w - 4.0f, h - 4.0f, 2.0f);
    g.setColour(white(10));
    g.fillRoundedRectangle(2.0f, 2.0f, w - 4.0f, 0.45f * (h - 4.0f), 2.0f);

    juce::Path chevron;
    chevron.startNewSubPath(w - 17.0f, h / 2.0f - 2.0f);
    chevron.lineTo(w - 13.0f, h / 2.0f + 2.5f);
    chevron.lineTo(w - 9.0f, h / 2.0f - 2.0f);
    g.setColour(box.findColour(juce::ComboBox::arrowColourId).withAlpha(enabledWithParent(box) ? 0.9f : 0.4f));
    g.strokePath(chevron, juce::PathStrokeType(1.5f, juce::PathStrokeType::mitered, juce::PathStrokeType::butt));
}

juce::Font MasterLookAndFeel::getComboBoxFont(juce::ComboBox&)
{
    return plainFont(13.0f);
}

void MasterLookAndFeel::positionComboBoxText(juce::ComboBox& box, juce::Label& label)
{
    label.setBounds(6, 1, std::max(0, box.getWidth() - 26), box.getHeight() - 2);
    label.setFont(getComboBoxFont(box));
}

void MasterLookAndFeel::drawPopupMenuBackground(juce::Graphics& g, int width, int height)
{
    drawPanel(g, { 0.0f, 0.0f, static_cast<float>(width), static_cast<float>(height) }, Palette::panel, 0.0f);
    g.setColour(Palette::accent.withAlpha(static_cast<juce::uint8>(128)));
    g.drawRect(0, 0, width, height, 1);
}

juce::Font MasterLookAndFeel::getPopupMenuFont()
{
    return plainFont(14.0f);
}

void MasterLookAndFeel::drawLinearSlider(juce::Graphics& g, int x, int y, int width, int height, float sliderPos, float minSliderPos,
                                         float maxSliderPos, juce::Slider::SliderStyle style, juce::Slider& slider)
{
    if (style != juce::Slider::LinearHorizontal)
    {
        LookAndFeel_V4::drawLinearSlider(g, x, y, width, height, sliderPos, minSliderPos, maxSliderPos, style, slider);
        return;
    }

    const float fx = static_cast<float>(x), fy = static_cast<float>(y);
    const float fw = static_cast<float>(width), fh = static_cast<float>(height);
    const float trackTop = fy + (fh - 6.0f) / 2.0f;
    drawWell(g, { fx, trackTop, fw, 6.0f }, 3.0f);

    g.setColour(slider.findColour(juce::Slider::trackColourId).withAlpha(enabledWithParent(slider) ? 0.9f : 0.35f));
    g.fillRoundedRectangle(fx + 1.0f, trackTop + 1.0f, std::max(0.0f, sliderPos - fx - 1.0f), 4.0f, 2.0f);

    const float th = std::min(fh, 18.0f);
    const float ty = fy + fh / 2.0f - th / 2.0f;
    g.setColour(black(153));
    g.fillRoundedRectangle(sliderPos - 6.0f, ty + 1.5f, 12.0f, th, 2.0f);
    const juce::Rectangle<float> thumb(sliderPos - 6.0f, ty, 12.0f, th);
    g.setGradientFill(juce::ColourGradient::vertical(juce::Colour(0xff4a4d52u), thumb.getY(), juce::Colour(0xff1a1b1du), thumb.getBottom()));
    g.fillRoundedRectangle(thumb, 2.0f);
    g.setColour(Palette::text);
    g.fillRect(sliderPos - 0.75f, ty + 3.0f, 1.5f, th - 6.0f);
    g.setColour(juce::Colours::black);
    g.drawRoundedRectangle(thumb, 2.0f, 0.8f);
}

void MasterLookAndFeel::drawRotarySlider(juce::Graphics& g, int x, int y, int width, int height, float p, float start, float end,
                                         juce::Slider& slider)
{
    const float W = std::max(0.0f, static_cast<float>(width) - 2.0f);
    const float H = std::max(0.0f, static_cast<float>(height) - 2.0f);
    const float R = std::min(W, H) / 2.0f;
    const float cx = static_cast<float>(x) + 1.0f + W / 2.0f;
    const float cy = static_cast<float>(y) + 1.0f + H / 2.0f;
    const auto fill = slider.findColour(juce::Slider::rotarySliderFillColourId);
    const bool enabled = enabledWithParent(slider);
    const float v = start + p * (end - start);

    // Scale ticks; 0, 5 and 10 are major. Lines of one colour and width are
    // filled as one path (they never overlap), the same drawing in one pass.
    const float L = std::max(0.1f * R, 2.5f);
    juce::Path majorTicks, minorTicks;
    for (int i = 0; i <= 10; ++i)
    {
        const bool major = i == 0 || i == 5 || i == 10;
        const float a = start + (static_cast<float>(i) / 10.0f) * (end - start);
        (major ? majorTicks : minorTicks)
            .addLineSegment(juce::Line<float>(polar(cx, cy, R, a), polar(cx, cy, R - (major ? 1.6f * L : L), a)), major ? 1.4f : 1.0f);
    }
    g.setColour(Palette::accent.withAlpha(enabled ? 0.9f : 0.3f));
    g.fillPath(majorTicks);
    g.setColour(Palette::accent.withAlpha(enabled ? 0.55f : 0.3f));
    g.fillPath(minorTicks);

    // Track and value arc.
    const float T = std::max(0.075f * R, 2.0f);
    const float rho = R - 1.6f * L - T / 2.0f - 1.5f;
    const juce::PathStrokeType roundStroke(T + 1.5f, juce::PathStrokeType::curved, juce::PathStrokeType::rounded);
    g.setColour(black(204));
    g.strokePath(arc(cx, cy, rho, start, end), roundStroke);

    const bool bipolar = static_cast<bool>(slider.getProperties().getWithDefault("bipolar", false));
    const float fixedEnd = bipolar ? (start + end) / 2.0f : start;
    const auto valueArc = arc(cx, cy, rho, std::min(fixedEnd, v), std::max(fixedEnd, v));
    if (enabled)
    {
        g.setColour(fill.withAlpha(static_cast<juce::uint8>(56)));
        g.strokePath(valueArc, juce::PathStrokeType(2.8f * T, juce::PathStrokeType::curved, juce::PathStrokeType::rounded));
        g.setColour(fill);
    }
    else
    {
        g.setColour(fill.withSaturation(0.0f).withAlpha(static_cast<juce::uint8>(102)));
    }
    g.strokePath(valueArc, juce::PathStrokeType(T, juce::PathStrokeType::curved, juce::PathStrokeType::rounded));

    // The machined body, when there is room for one.
    const float J = rho - T / 2.0f - std::max(0.07f * R, 2.0f);
    if (J < 4.0f)
        return;

    g.setColour(black(76));
    g.fillEllipse(cx - (J + 2.5f), cy + 0.16f * J - (J + 2.5f), 2.0f * (J + 2.5f), 2.0f * (J + 2.5f));
    g.setColour(black(153));
    g.fillEllipse(cx - (J + 0.8f), cy + 0.07f * J - (J + 0.8f), 2.0f * (J + 0.8f), 2.0f * (J + 0.8f));

    g.setGradientFill(juce::ColourGradient::vertical(juce::Colour(0xff3d4044u), cy - J, juce::Colour(0xff0f1011u), cy + J));
    g.fillEllipse(cx - J, cy - J, 2.0f * J, 2.0f * J);

    // Knurling turns with the value; its highlights are brighter towards the
    // bottom. The grooves are one path; highlights of one alpha share a path.
    const int N = J > 18.0f ? 40 : 28;
    juce::Path grooves;
    std::array<std::pair<juce::uint8, juce::Path>, 40> highlights;
    int numHighlights = 0;
    for (int k = 0; k < N; ++k)
    {
        const float a = v + juce::MathConstants<float>::twoPi * static_cast<float>(k) / static_cast<float>(N);
        grooves.addLineSegment(juce::Line<float>(polar(cx, cy, J - 0.6f, a), polar(cx, cy, 0.8f * J, a)), 1.0f);
        const float b = a + 0.06f;
        const auto alpha = juce::Colours::white.withAlpha(0.04f + 0.07f * (0.5f - 0.5f * std::cos(b))).getAlpha();
        auto* group = std::find_if(highlights.begin(), highlights.begin() + numHighlights, [alpha](const auto& h) { return h.first == alpha; });
        if (group == highlights.begin() + numHighlights)
            *group = { alpha, {} }, ++numHighlights;
        group->second.addLineSegment(juce::Line<float>(polar(cx, cy, J - 0.8f, b), polar(cx, cy, 0.82f * J, b)), 0.7f);
    }
    g.setColour(black(140));
    g.fillPath(grooves);
    for (int h = 0; h < numHighlights; ++h)
    {
        g.setColour(juce::Colours::white.withAlpha(highlights[static_cast<size_t>(h)].first));
        g.fillPath(highlights[static_cast<size_t>(h)].second);
    }

    g.setColour(juce::Colours::black);
    g.drawEllipse(cx - J, cy - J, 2.0f * J, 2.0f * J, 1.0f);

    const float C = 0.74f * J;
    juce::ColourGradient cap(juce::Colour(0xff5a5d62u), cx - C, cy - C, juce::Colour(0xff1a1b1du), cx + C, cy + C, false);
    cap.addColour(0.45, juce::Colour(0xff2d2f32u));
    cap.addColour(0.7, juce::Colour(0xff35373bu));
    g.setGradientFill(cap);
    g.fillEllipse(cx - C, cy - C, 2.0f * C, 2.0f * C);

    juce::Path rings;
    const float ringStep = std::max(0.12f * C, 1.6f);
    for (float r = 0.3f * C; r < C; r += ringStep)
        rings.addEllipse(cx - r, cy - r, 2.0f * r, 2.0f * r);
    g.setColour(white(9));
    g.strokePath(rings, juce::PathStrokeType(0.6f));

    g.setColour(white(64));
    g.strokePath(arc(cx, cy, C - 0.5f, -2.2f, 0.6f), juce::PathStrokeType(0.9f));
    g.setColour(black(178));
    g.drawEllipse(cx - C, cy - C, 2.0f * C, 2.0f * C, 0.8f);

    const float pw = std::max(0.1f * J, 1.8f);
    const auto from = polar(cx, cy, 0.3f * C, v), to = polar(cx, cy, 0.96f * J, v);
    const juce::Point<float> shadowShift(0.0f, 0.8f);
    g.setColour(black(153));
    strokeLine(g, from + shadowShift, to + shadowShift, pw, juce::PathStrokeType::rounded);
    g.setColour(enabled ? Palette::text : Palette::textDim);
    strokeLine(g, from, to, pw, juce::PathStrokeType::rounded);
}

void MasterLookAndFeel::drawTooltip(juce::Graphics& g, const juce::String& text, int width, int height)
{
    g.fillAll(Palette::panel);
    g.setColour(Palette::accent.withAlpha(static_cast<juce::uint8>(153)));
    g.drawRect(0, 0, width, height, 1);
    g.setColour(Palette::text);
    g.setFont(plainFont(13.0f));
    g.drawFittedText(text, 6, 3, width - 12, height - 6, juce::Justification::centredLeft, 6);
}

} // namespace kvm
