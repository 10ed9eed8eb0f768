#pragma once

#include <atomic>

namespace kvm::render
{

// How far a run has got, and the request to stop it. The run counts work in
// units of its own (the total may grow as it finds more to do) from any of
// its threads; a front end reads fraction() whenever it likes (a terminal
// bar, an export dialog's timer) and may call cancel() from any thread. A
// cancelled run stops at its next block and writes nothing.
class Progress
{
public:
    void addWork(double units) noexcept;
    void advance(double units) noexcept;
    // The input audio the run covers, for a speed in multiples of real time.
    void addAudio(double seconds) noexcept;

    double fraction() const noexcept; // done / total, 0..1
    double audioSeconds() const noexcept { return audio.load(); }

    void cancel() noexcept { stopRequested.store(true); }
    bool cancelled() const noexcept { return stopRequested.load(std::memory_order_relaxed); }
    // For the steps of the run, which check it at every block.
    const std::atomic<bool>* cancelFlag() const noexcept { return &stopRequested; }

private:
    std::atomic<double> total { 0.0 }, done { 0.0 }, audio { 0.0 };
    std::atomic<bool> stopRequested { false };
};

} // namespace kvm::render
