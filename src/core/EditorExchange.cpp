/*
 * Copies the chain's readouts into atomics that the editor polls at its own pace. The two peaks
 * accumulate until the reader takes them; the other values show just the latest block.
 */
#include "core/EditorExchange.h"

namespace kvm
{

namespace
{
void holdMax(std::atomic<float>& held, float value) noexcept
{
    // A reset by the reader between the load and the store is undone for this block.
    if (value > held.load(std::memory_order_relaxed))
        held.store(value);
}

template <size_t N>
void copyArray(std::array<std::atomic<float>, N>& to, const std::array<float, N>& from) noexcept
{
    for (size_t i = 0; i < N; ++i)
        to[i].store(from[i]);
}
} // namespace

void PublishedMeters::publish(const ChainReadouts& r) noexcept
{
    // If three blocks peak at 0.3, 0.8 and 0.5 between two reads, the reader gets 0.8, where a
    // plain store would leave 0.5.
    holdMax(inputPeak, r.inputPeak);
    holdMax(outputPeak, r.outputPeak);
    outMomentary.store(r.outMomentary);
    outShortTerm.store(r.outShortTerm);
    outIntegrated.store(r.outIntegrated);
    outRange.store(r.outRange);
    inShortTerm.store(r.inShortTerm);
    inIntegrated.store(r.inIntegrated);
    truePeakMaxDb.store(r.truePeakMaxDb);
    glueGr.store(r.glueGr);
    maxGr.store(r.maxGr);
    correlation.store(r.correlation);
    gainMatchDb.store(r.gainMatchDb);
    copyArray(dynamicsGr, r.dynamicsGr);
    copyArray(dynEqGain, r.dynEqGain);
    copyArray(stabGain, r.stabGain);
}

} // namespace kvm
