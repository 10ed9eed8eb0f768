#pragma once

#include "core/EngineSettings.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <functional>
#include <vector>

namespace kvm
{

class MasterProcessor;

// One tile of the chain strip.
struct ChainItem
{
    juce::String key;           // section key: "input", "m0".."m6", "max", "output"
    juce::String label;         // stage name drawn on the tile
    juce::String powerParameter; // on/off parameter, empty for INPUT and OUTPUT
    juce::Colour colour;        // tile accent
    int page = -1;              // main-panel page of the stage's section, -1 for none
    int module = -1;            // module number for a reorderable tile, -1 for a fixed one
    juce::Rectangle<float> bounds; // in strip coordinates
};

// The signal path as ten tiles: INPUT, the seven modules in their current
// order, MAXIMIZER and OUTPUT. A click opens a stage, a click on its dot
// switches it, and dragging a module tile moves the module in the chain.
class ChainStrip : public juce::Component, public juce::SettableTooltipClient
{
public:
    static constexpr int numTiles = 10;
    static constexpr float tileGap = 12.0f;

    explicit ChainStrip(MasterProcessor& processor);

    // Rereads the processor's order (unless a tile is held) and repaints, so
    // the value texts follow the readouts.
    void syncOrder();

    const std::vector<ChainItem>& getItems() const noexcept { return items; }
    const ChainOrder& getOrder() const noexcept { return order; }
    int getDropIndex() const noexcept { return dropIndex; }
    bool isDragging() const noexcept { return dragging; }

    // The text in a tile's well while its stage is on.
    juce::String valueText(const ChainItem& item) const;
    bool isOn(const ChainItem& item) const;

    std::function<void(int page, const juce::String& key)> onSelect;
    std::function<void()> onOrderChanged;

    void paint(juce::Graphics&) override;
    void resized() override;
    void mouseMove(const juce::MouseEvent&) override;
    void mouseExit(const juce::MouseEvent&) override;
    void mouseDown(const juce::MouseEvent&) override;
    void mouseDrag(const juce::MouseEvent&) override;
    void mouseUp(const juce::MouseEvent&) override;

private:
    void rebuildItems();
    void layoutItems();
    int tileAt(juce::Point<float> position) const; // last tile containing it, or -1
    float parameter(const juce::String& id, float fallback = 0.0f) const;

    MasterProcessor& processor;
    juce::AudioProcessorValueTreeState& tree;
    std::vector<ChainItem> items; // the ten tiles, left to right
    ChainOrder order;             // module number in each slot, first slot first
    int pressedIndex = -1;        // tile under a held button, -1 when none
    int dropIndex = -1;           // tile a dragged module would land on, -1 when none
    int hoverIndex = -1;          // tile under the mouse, -1 when none
    bool dragging = false;        // the held tile has moved far enough to drag
    float dragX = 0.0f;           // mouse x while dragging
    float grabOffset = 0.0f;      // mouse x minus the held tile's x at the press

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(ChainStrip)
};

} // namespace kvm
