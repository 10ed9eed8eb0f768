#pragma once

#include <juce_graphics/juce_graphics.h>

namespace kvm
{

// Cell `index` of a grid that places `count` entries in `columns` columns over
// `area`: cells are area width / columns wide and area height / rows high,
// filled row by row (integer pixels, divisions truncate).
inline juce::Rectangle<int> gridCell(juce::Rectangle<int> area, int count, int columns, int index)
{
    columns = std::max(1, columns);
    const int rows = std::max(1, (count + columns - 1) / columns);
    const int cellWidth = area.getWidth() / columns;
    const int cellHeight = area.getHeight() / rows;
    return { area.getX() + (index % columns) * cellWidth, area.getY() + (index / columns) * cellHeight, cellWidth, cellHeight };
}

} // namespace kvm
