#include "dsp/DelayLine.h"

#include <algorithm>

namespace kvm
{

void DelayLine::prepare(int newDelay, int margin)
{
    delay = std::max(newDelay, 0);
    // At least delay + 1 slots: with exactly `delay` slots the read index would
    // meet the slot just written and the line would pass the input through.
    const int needed = std::max(delay + margin, delay + 1);
    int size = 1;
    while (size < needed)
        size <<= 1;
    buffer.assign(static_cast<std::size_t>(size), 0.0f);
    mask = size - 1;
    writeIndex = 0;
}

void DelayLine::reset() noexcept
{
    std::fill(buffer.begin(), buffer.end(), 0.0f);
    writeIndex = 0;
}

} // namespace kvm
