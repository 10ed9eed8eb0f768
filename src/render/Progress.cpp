/*
 * Keeps the run's counters in atomics, so that its threads can add to them without a lock.
 */
#include "render/Progress.h"

#include <algorithm>

namespace kvm::render
{

namespace
{

void add(std::atomic<double>& value, double amount) noexcept
{
    // A failed exchange loads the current value into v, so the sum is redone and no thread's
    // amount is lost.
    for (double v = value.load(); ! value.compare_exchange_weak(v, v + amount);)
        ;
}

} // namespace

void Progress::addWork(double units) noexcept
{
    add(total, units);
}

void Progress::advance(double units) noexcept
{
    add(done, units);
}

void Progress::addAudio(double seconds) noexcept
{
    add(audio, seconds);
}

double Progress::fraction() const noexcept
{
    const double t = total.load();
    // Gives 0 before any work is planned, instead of dividing by zero.
    return std::clamp(t > 0.0 ? done.load() / t : 0.0, 0.0, 1.0);
}

} // namespace kvm::render
