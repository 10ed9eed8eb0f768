#pragma once

#include "dsp/ChainTypes.h"

#include <juce_core/juce_core.h>

#include <array>
#include <atomic>

namespace kvm
{

// Values the audio thread publishes once per host block for the editor.
// Each field is its own atomic; a reader may combine fields of different blocks.
struct PublishedMeters
{
    std::atomic<float> inputPeak { 0.0f };  // held maximum, read-and-reset by the reader
    std::atomic<float> outputPeak { 0.0f }; // held maximum, read-and-reset by the reader
    std::atomic<float> outMomentary { -100.0f };
    std::atomic<float> outShortTerm { -100.0f };
    std::atomic<float> outIntegrated { -100.0f };
    std::atomic<float> outRange { 0.0f };
    std::atomic<float> inShortTerm { -100.0f };
    std::atomic<float> inIntegrated { -100.0f };
    std::atomic<float> truePeakMaxDb { -100.0f };
    std::atomic<float> glueGr { 0.0f };
    std::atomic<float> maxGr { 0.0f };
    std::atomic<float> correlation { 1.0f };
    std::atomic<float> gainMatchDb { 0.0f };
    std::array<std::atomic<float>, 3> dynamicsGr {};
    std::array<std::atomic<float>, 4> dynEqGain {};
    std::array<std::atomic<float>, 10> stabGain {};

    // Audio thread: peaks are held as maxima, everything else is copied.
    void publish(const ChainReadouts& r) noexcept;

    // Message thread: the largest peak since the previous read.
    float takeInputPeak() noexcept { return inputPeak.exchange(0.0f); }
    float takeOutputPeak() noexcept { return outputPeak.exchange(0.0f); }
};

// Single-producer single-consumer queue over a fixed array. A full queue drops
// the newest items of a write; nothing queued is ever overwritten.
template <typename T, std::size_t Size>
class SpscQueue
{
public:
    SpscQueue() = default;
    explicit SpscQueue(const T& initial) { storage.fill(initial); }

    // Writes as many items as there is room for; returns how many were taken.
    int write(const T* items, int count) noexcept
    {
        int start1, size1, start2, size2;
        fifo.prepareToWrite(count, start1, size1, start2, size2);
        std::copy(items, items + size1, storage.begin() + start1);
        std::copy(items + size1, items + size1 + size2, storage.begin() + start2);
        fifo.finishedWrite(size1 + size2);
        return size1 + size2;
    }

    bool push(const T& item) noexcept { return write(&item, 1) == 1; }

    // Reads up to count items; returns how many were read.
    int read(T* items, int count) noexcept
    {
        int start1, size1, start2, size2;
        fifo.prepareToRead(count, start1, size1, start2, size2);
        std::copy(storage.begin() + start1, storage.begin() + start1 + size1, items);
        std::copy(storage.begin() + start2, storage.begin() + start2 + size2, items + size1);
        fifo.finishedRead(size1 + size2);
        return size1 + size2;
    }

    int getNumReady() const noexcept { return fifo.getNumReady(); }
    int getFreeSpace() const noexcept { return fifo.getFreeSpace(); }
    static constexpr int capacity() noexcept { return static_cast<int>(Size) - 1; }

private:
    juce::AbstractFifo fifo { static_cast<int>(Size) };
    std::array<T, Size> storage {};
};

using MeterTickQueue = SpscQueue<MeterTick, 2048>;
using DisplayQueue = SpscQueue<float, 32768>;

} // namespace kvm
