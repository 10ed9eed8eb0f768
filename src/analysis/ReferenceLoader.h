#pragma once

#include "analysis/ReferenceTrack.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace kvm
{

// Measures reference files on one worker thread of its own, so that the
// thread that asks (the host's message thread) never waits for a decoder.
// Only the newest request counts: starting another cancels the one running,
// and a cancelled or superseded measurement is never handed out. The owner
// collects the result by polling take(). The destructor cancels and joins.
class ReferenceLoader
{
public:
    ReferenceLoader() = default;
    ~ReferenceLoader();

    // Queues `path` for measuring and returns at once (the worker starts on
    // the first call).
    void start(const juce::String& path, double timeLimitSeconds = kReferenceTimeLimitSeconds);

    // Cancels whatever is queued or running; nothing is handed out for it.
    void cancel();

    // A request is queued, running, or its result not yet taken.
    bool isBusy() const;

    // The newest request's measurement once it is done (then forgotten).
    std::optional<ReferenceMeasurement> take();

    // Blocks until the newest request is done or `seconds` pass; true if done.
    bool waitUntilDone(double seconds);

private:
    struct Request
    {
        juce::String path;
        double timeLimitSeconds = kReferenceTimeLimitSeconds;
        uint64_t id = 0;
    };

    void run();

    mutable std::mutex mutex;
    std::condition_variable wake;     // a request or the end is due
    std::condition_variable finished; // a result was stored
    std::optional<Request> queued;
    std::shared_ptr<std::atomic<bool>> runningCancel; // the running request's flag
    std::optional<ReferenceMeasurement> result;       // of request latestId
    uint64_t latestId = 0;                            // newest request
    uint64_t runningId = 0;                           // request being measured, 0 = none
    bool ending = false;
    std::thread worker;
};

} // namespace kvm
