#include "ui/ChainStrip.h"

#include "analysis/TargetStyles.h"
#include "core/ChainOrder.h"
#include "core/MasterProcessor.h"
#include "ui/Style.h"

#include <cmath>
#include <limits>

namespace kvm
{

namespace
{
struct ModuleInfo
{
    const char* power;
    int page;
};

ModuleInfo moduleInfo(int module) noexcept
{
    static constexpr ModuleInfo infos[kNumModules] { { "eqOn", 0 },  { "stabOn", 0 }, { "deqOn", 0 }, { "glueOn", 1 },
                                                     { "mbOn", 1 }, { "excOn", 2 },  { "imgOn", 2 } };
    return module >= 0 && module < kNumModules ? infos[module] : ModuleInfo { "eqOn", 2 };
}

// One decimal, with a plus sign only for values clearly above zero.
juce::String signedText(float value)
{
    return (value > 0.05f ? "+" : "") + juce::String(value, 1);
}

// Reductions are published as positive dB and shown as cuts.
juce::String formatReduction(float gr)
{
    return (gr > 0.05f ? "-" : "") + juce::String(std::abs(gr), 1) + " dB";
}

float load(const std::atomic<float>& value) noexcept
{
    return value.load(std::memory_order_relaxed);
}
} // namespace

ChainStrip::ChainStrip(MasterProcessor& p)
    : processor(p), tree(p.getParameters()), order(p.getChainOrder())
{
    rebuildItems();
    setTooltip("Click a stage to edit it, click its dot to switch it on/off, drag the modules to change their order");
}

void ChainStrip::rebuildItems()
{
    items.clear();
    items.push_back({ "input", "INPUT", {}, Palette::textDim, -1, -1, {} });
    for (int module : order)
    {
        const auto info = moduleInfo(module);
        items.push_back({ "m" + juce::String(module), moduleLabel(module), info.power, moduleColour(module), info.page, module, {} });
    }
    items.push_back({ "max", "MAXIMIZER", "maxOn", Palette::red, 1, -1, {} });
    items.push_back({ "output", "OUTPUT", {}, Palette::textDim, -1, -1, {} });
    layoutItems();
}

void ChainStrip::layoutItems()
{
    const auto n = static_cast<float>(items.size());
    const float width = (static_cast<float>(getWidth()) - tileGap * (n - 1.0f)) / n;
    for (size_t i = 0; i < items.size(); ++i)
        items[i].bounds = { static_cast<float>(i) * (width + tileGap), 0.0f, width, static_cast<float>(getHeight()) };
}

void ChainStrip::resized()
{
    layoutItems();
}

void ChainStrip::syncOrder()
{
    const auto current = processor.getChainOrder();
    if (current != order && pressedIndex < 0)
    {
        order = current;
        rebuildItems();
    }
    repaint();
}

float ChainStrip::parameter(const juce::String& id, float fallback) const
{
    if (auto* raw = tree.getRawParameterValue(id))
        return raw->load();
    return fallback;
}

bool ChainStrip::isOn(const ChainItem& item) const
{
    return item.powerParameter.isEmpty() || parameter(item.powerParameter) > 0.5f;
}

juce::String ChainStrip::valueText(const ChainItem& item) const
{
    const auto& published = processor.published;
    if (item.key == "input")
        return signedText(parameter("inGain")) + " dB";
    if (item.key == "output")
    {
        const float shortTerm = load(published.outShortTerm);
        return (shortTerm <= -99.0f ? juce::String("--") : juce::String(shortTerm, 1)) + " LUFS";
    }
    if (item.key == "max")
        return "+" + juce::String(parameter("maxGain"), 1) + "  GR " + juce::String(load(published.maxGr), 1);

    switch (item.module)
    {
        case moduleEqualiser:
        {
            int bands = 0;
            for (int b = 1; b <= 6; ++b)
                if (std::abs(parameter("eq" + juce::String(b) + "Gain")) > 0.05f)
                    ++bands;
            return juce::String(bands) + (bands == 1 ? " band" : " bands");
        }
        case moduleStabilizer:
            return styleName(juce::roundToInt(parameter("targetStyle")));
        case moduleDynamicEq:
        {
            float largest = 0.0f;
            for (const auto& gain : published.dynEqGain)
                if (std::abs(load(gain)) > std::abs(largest))
                    largest = load(gain);
            return signedText(largest) + " dB";
        }
        case moduleGlue:
            return formatReduction(load(published.glueGr));
        case moduleDynamics:
        {
            float largest = load(published.dynamicsGr[0]);
            for (const auto& gr : published.dynamicsGr)
                largest = std::max(largest, load(gr));
            return formatReduction(largest);
        }
        case moduleExciter:
        {
            static const char* const modes[] { "Tape", "Tube", "Warm", "Triode", "Retro" };
            return modes[juce::jlimit(0, 4, juce::roundToInt(parameter("excMode")))];
        }
        case moduleImager:
        {
            const float monoBass = parameter("imgMonoBass");
            if (monoBass > 20.5f)
                return "Mono < " + juce::String(juce::roundToInt(monoBass));
            return "Corr " + juce::String(load(published.correlation), 2);
        }
        default:
            return {};
    }
}

int ChainStrip::tileAt(juce::Point<float> position) const
{
    int found = -1;
    for (size_t i = 0; i < items.size(); ++i)
        if (items[i].bounds.contains(position))
            found = static_cast<int>(i);
    return found;
}

void ChainStrip::mouseMove(const juce::MouseEvent& e)
{
    const int tile = tileAt(e.position);
    if (tile == hoverIndex)
        return;
    hoverIndex = tile;
    const bool module = tile >= 0 && items[static_cast<size_t>(tile)].module >= 0;
    setMouseCursor(module ? juce::MouseCursor::DraggingHandCursor : juce::MouseCursor::PointingHandCursor);
    repaint();
}

void ChainStrip::mouseExit(const juce::MouseEvent&)
{
    if (hoverIndex < 0)
        return;
    hoverIndex = -1;
    repaint();
}

void ChainStrip::mouseDown(const juce::MouseEvent& e)
{
    pressedIndex = -1;
    dragging = false;

    int tile = -1;
    for (size_t i = 0; i < items.size() && tile < 0; ++i)
        if (items[i].bounds.contains(e.position))
            tile = static_cast<int>(i);
    if (tile < 0)
        return;

    const auto& item = items[static_cast<size_t>(tile)];
    const float mx = e.position.x, my = e.position.y;
    const auto& r = item.bounds;
    if (item.powerParameter.isNotEmpty() && mx >= r.getX() + 3.0f && mx < r.getX() + 22.0f && my >= r.getY() + 4.0f
        && my < r.getY() + 23.0f)
    {
        if (auto* power = tree.getParameter(item.powerParameter))
        {
            power->beginChangeGesture();
            power->setValueNotifyingHost(power->getValue() > 0.5f ? 0.0f : 1.0f);
            power->endChangeGesture();
        }
        repaint();
        return;
    }

    pressedIndex = tile;
    grabOffset = mx - r.getX();
    dragX = mx;
}

void ChainStrip::mouseDrag(const juce::MouseEvent& e)
{
    if (pressedIndex < 0 || items[static_cast<size_t>(pressedIndex)].module < 0)
        return;
    const float mx = e.position.x;
    if (! dragging && juce::roundToInt(std::abs(mx - e.mouseDownPosition.x)) < 5)
        return;

    dragging = true;
    dragX = mx;

    int first = -1, last = -1;
    dropIndex = -1;
    for (size_t i = 0; i < items.size(); ++i)
    {
        const auto& r = items[i].bounds;
        if (items[i].module < 0)
            continue;
        if (first < 0)
            first = static_cast<int>(i);
        last = static_cast<int>(i);
        if (r.getX() - 6.0f <= mx && mx <= r.getRight() + 6.0f)
            dropIndex = static_cast<int>(i);
    }
    if (dropIndex < 0 && first >= 0)
        dropIndex = mx < items[static_cast<size_t>(first)].bounds.getX() ? first : last;
    repaint();
}

void ChainStrip::mouseUp(const juce::MouseEvent&)
{
    if (pressedIndex < 0)
        return;

    if (dragging)
    {
        if (dropIndex >= 0 && dropIndex != pressedIndex)
        {
            int first = 0;
            while (first < static_cast<int>(items.size()) && items[static_cast<size_t>(first)].module < 0)
                ++first;
            std::vector<int> slots(order.begin(), order.end());
            const int moved = slots[static_cast<size_t>(pressedIndex - first)];
            slots.erase(slots.begin() + (pressedIndex - first));
            slots.insert(slots.begin() + (dropIndex - first), moved);
            std::copy(slots.begin(), slots.end(), order.begin());
            processor.setChainOrder(order);
            rebuildItems();
            if (onOrderChanged)
                onOrderChanged();
        }
    }
    else if (onSelect)
    {
        const auto& item = items[static_cast<size_t>(pressedIndex)];
        onSelect(item.page, item.key);
    }

    pressedIndex = dropIndex = -1;
    dragging = false;
    repaint();
}

void ChainStrip::paint(juce::Graphics& g)
{
    if (items.empty())
        return;
    if (items.front().bounds.getWidth() <= 0.0f)
        layoutItems();
    const float stripHeight = static_cast<float>(getHeight());

    // Chevrons between the tiles.
    g.setColour(Palette::textDim.withAlpha(static_cast<juce::uint8>(153)));
    const juce::PathStrokeType chevronStroke(1.4f, juce::PathStrokeType::mitered, juce::PathStrokeType::butt);
    for (size_t i = 0; i + 1 < items.size(); ++i)
    {
        const auto& r = items[i].bounds;
        const float right = r.getRight(), cy = r.getCentreY();
        juce::Path chevron;
        chevron.startNewSubPath(right + 3.0f, cy - 4.0f);
        chevron.lineTo(right + 7.5f, cy);
        chevron.lineTo(right + 3.0f, cy + 4.0f);
        g.strokePath(chevron, chevronStroke);
    }

    // Bracket under the reorderable modules.
    float minX = std::numeric_limits<float>::max(), maxRight = std::numeric_limits<float>::lowest();
    for (const auto& item : items)
        if (item.module >= 0)
        {
            minX = std::min(minX, item.bounds.getX());
            maxRight = std::max(maxRight, item.bounds.getRight());
        }
    if (maxRight > minX)
    {
        g.setColour(Palette::outline);
        g.fillRect(minX, stripHeight - 1.0f, maxRight - minX, 1.0f);
    }

    const auto drawTile = [&](size_t i) {
        const auto& item = items[i];
        auto bounds = item.bounds;
        if (static_cast<int>(i) == pressedIndex)
            bounds.setX(dragX - grabOffset);
        const float x = bounds.getX(), y = bounds.getY(), w = bounds.getWidth(), h = bounds.getHeight();
        const bool on = isOn(item);

        const juce::Rectangle<float> card(x + 0.5f, y + 1.5f, std::max(0.0f, w - 1.0f), std::max(0.0f, h - 3.0f));
        drawCard(g, card, 4.0f);
        if (static_cast<int>(i) == pressedIndex || static_cast<int>(i) == hoverIndex)
        {
            g.setColour(juce::Colours::white.withAlpha(static_cast<juce::uint8>(static_cast<int>(i) == pressedIndex ? 20 : 10)));
            g.fillRoundedRectangle(card, 4.0f);
        }
        if (on)
        {
            g.setColour(item.colour.withAlpha(static_cast<juce::uint8>(217)));
            g.fillRect(x + 8.0f, y + h - 6.0f, w - 16.0f, 2.0f);
        }
        if (h - 32.0f > 8.0f)
            drawWell(g, { x + 8.0f, y + 23.0f, std::max(0.0f, w - 16.0f), h - 32.0f }, 2.0f);

        const bool hasDot = item.powerParameter.isNotEmpty();
        if (hasDot)
            drawLed(g, { x + 8.0f, y + 9.0f, 9.0f, 9.0f }, item.colour, on);

        g.setFont(boldFont(11.0f, 0.06f));
        g.setColour(on ? Palette::accent : Palette::textDim);
        if (hasDot)
            g.drawText(item.label, juce::Rectangle<float>(x + 20.0f, y + 2.0f, std::max(0.0f, w - 20.0f), 26.0f),
                       juce::Justification::centredLeft, true);
        else
            g.drawText(item.label, juce::Rectangle<float>(x + 6.0f, y + 2.0f, w - 6.0f, 26.0f), juce::Justification::centred, true);

        g.setFont(plainFont(10.0f));
        g.setColour(on ? item.colour.withAlpha(static_cast<juce::uint8>(230)) : Palette::textDim.withAlpha(static_cast<juce::uint8>(153)));
        g.drawText(on ? valueText(item) : juce::String("off"),
                   juce::Rectangle<float>(x + 6.0f, y + 22.0f, std::max(0.0f, w - 12.0f), std::max(0.0f, h - 28.0f)),
                   juce::Justification::centred, true);
    };

    // The held tile goes last, so that it stays visible over the tiles it passes.
    for (size_t i = 0; i < items.size(); ++i)
        if (static_cast<int>(i) != pressedIndex)
            drawTile(i);
    if (pressedIndex >= 0)
        drawTile(static_cast<size_t>(pressedIndex));

    // Where a dragged module would land.
    if (pressedIndex >= 0 && dropIndex >= 0)
    {
        const auto& target = items[static_cast<size_t>(dropIndex)].bounds;
        const float markerX = pressedIndex < dropIndex ? target.getRight() + 6.0f : target.getX() - 6.0f;
        g.setColour(Palette::teal);
        g.fillRoundedRectangle(markerX - 1.5f, 2.0f, 3.0f, stripHeight - 4.0f, 1.5f);
    }
}

} // namespace kvm
