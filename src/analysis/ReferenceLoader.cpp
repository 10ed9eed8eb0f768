#include "analysis/ReferenceLoader.h"

#include <chrono>

namespace kvm
{

ReferenceLoader::~ReferenceLoader()
{
    {
        const std::lock_guard<std::mutex> lock(mutex);
        ending = true;
        queued.reset();
        if (runningCancel != nullptr)
            runningCancel->store(true);
    }
    wake.notify_all();
    if (worker.joinable())
        worker.join();
}

void ReferenceLoader::start(const juce::String& path, double timeLimitSeconds)
{
    {
        const std::lock_guard<std::mutex> lock(mutex);
        if (ending)
            return;
        queued = Request { path, timeLimitSeconds, ++latestId };
        result.reset();
        if (runningCancel != nullptr)
            runningCancel->store(true);
        if (! worker.joinable())
            worker = std::thread([this] { run(); });
    }
    wake.notify_all();
}

void ReferenceLoader::cancel()
{
    const std::lock_guard<std::mutex> lock(mutex);
    ++latestId; // whatever finishes now is stale
    queued.reset();
    result.reset();
    if (runningCancel != nullptr)
        runningCancel->store(true);
}

bool ReferenceLoader::isBusy() const
{
    const std::lock_guard<std::mutex> lock(mutex);
    return queued.has_value() || result.has_value() || (runningId != 0 && runningId == latestId);
}

std::optional<ReferenceMeasurement> ReferenceLoader::take()
{
    const std::lock_guard<std::mutex> lock(mutex);
    auto taken = std::move(result);
    result.reset();
    return taken;
}

bool ReferenceLoader::waitUntilDone(double seconds)
{
    std::unique_lock<std::mutex> lock(mutex);
    const auto idle = [this] { return result.has_value() || (! queued.has_value() && runningId != latestId); };
    return finished.wait_for(lock, std::chrono::duration<double>(seconds), idle);
}

void ReferenceLoader::run()
{
    std::unique_lock<std::mutex> lock(mutex);
    for (;;)
    {
        wake.wait(lock, [this] { return ending || queued.has_value(); });
        if (ending)
            return;

        const Request request = *queued;
        queued.reset();
        auto cancelFlag = std::make_shared<std::atomic<bool>>(false);
        runningCancel = cancelFlag;
        runningId = request.id;
        lock.unlock();

        ReferenceReadOptions options;
        options.timeLimitSeconds = request.timeLimitSeconds;
        options.cancel = cancelFlag.get();
        auto measurement = measureReference(request.path, options);

        lock.lock();
        runningCancel.reset();
        runningId = 0;
        if (request.id == latestId && ! cancelFlag->load() && ! ending)
            result = std::move(measurement);
        lock.unlock();
        finished.notify_all();
        lock.lock();
    }
}

} // namespace kvm
