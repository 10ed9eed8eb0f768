#pragma once

#include <cstddef>
#include <vector>

namespace kvm
{

// Fixed delay on a power-of-two ring buffer. Only prepare allocates.
class DelayLine
{
public:
    // Sizes the ring to at least delay + margin samples and clears it.
    void prepare(int delay, int margin);
    void reset() noexcept;
    // Returns the sample pushed `delay` calls earlier (the input itself when delay <= 0).
    float push(float x) noexcept
    {
        if (delay <= 0)
            return x;
        buffer[static_cast<std::size_t>(writeIndex)] = x;
        writeIndex = (writeIndex + 1) & mask;
        return buffer[static_cast<std::size_t>((writeIndex - delay - 1) & mask)];
    }
    int getDelay() const noexcept { return delay; }

private:
    std::vector<float> buffer; // ring storage, power-of-two length
    int mask = 0;              // buffer length - 1
    int writeIndex = 0;        // next slot to write
    int delay = 0;             // delay in samples
};

} // namespace kvm
