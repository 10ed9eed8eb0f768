/*
 * Picks a thread count and passes stereo blocks between two threads through a ring of slots. One
 * mutex guards the ring, and one condition variable wakes either side.
 */
#include "render/Workers.h"

#include <algorithm>

namespace kvm::render
{

int defaultJobs()
{
    // hardware_concurrency may return 0 when the count is unknown.
    return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}

// At least two slots, so the producer can fill one while the consumer holds the other.
BlockPipe::BlockPipe(int numSlots, int blockSize) : slots(static_cast<size_t>(std::max(numSlots, 2)))
{
    for (auto& slot : slots)
    {
        slot.left.resize(static_cast<size_t>(blockSize));
        slot.right.resize(static_cast<size_t>(blockSize));
    }
}

void BlockPipe::push(const float* left, const float* right, int n)
{
    std::unique_lock<std::mutex> guard(lock);
    changed.wait(guard, [&] { return size < slots.size(); });
    auto& slot = slots[(head + size) % slots.size()];
    std::copy(left, left + n, slot.left.begin());
    std::copy(right, right + n, slot.right.begin());
    slot.count = n;
    ++size;
    changed.notify_all();
}

void BlockPipe::close()
{
    std::lock_guard<std::mutex> guard(lock);
    closed = true;
    changed.notify_all();
}

bool BlockPipe::pop(const float*& left, const float*& right, int& n)
{
    std::unique_lock<std::mutex> guard(lock);
    // The slot handed out last is released only now, which keeps its pointers valid until this
    // call.
    if (held)
    {
        head = (head + 1) % slots.size();
        --size;
        held = false;
        changed.notify_all();
    }
    // Blocks still queued after close are handed out before false is returned.
    changed.wait(guard, [&] { return size > 0 || closed; });
    if (size == 0)
        return false;
    const auto& slot = slots[head];
    left = slot.left.data();
    right = slot.right.data();
    n = slot.count;
    held = true;
    return true;
}

} // namespace kvm::render
