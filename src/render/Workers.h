#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>
#include <vector>

namespace kvm::render
{

// Threads for a run: --jobs, or else every core.
int defaultJobs();

// Runs task(order[0]), task(order[1]), ... on up to `threads` threads, the
// caller's among them, each thread taking the next index as it becomes free;
// returns when all have run. Results must go to per-index slots, so that they
// do not depend on which thread ran what.
template <typename Task>
void runInParallel(const std::vector<size_t>& order, int threads, Task&& task)
{
    std::atomic<size_t> next { 0 };
    const auto work = [&] {
        for (size_t k = next++; k < order.size(); k = next++)
            task(order[k]);
    };
    const size_t extra = order.empty() ? 0 : std::min(order.size(), static_cast<size_t>(threads > 1 ? threads : 1)) - 1;
    std::vector<std::thread> helpers;
    for (size_t i = 0; i < extra; ++i)
        helpers.emplace_back(work);
    work();
    for (auto& t : helpers)
        t.join();
}

// A bounded queue of stereo blocks from one producer thread to one consumer
// thread. The producer waits while all slots are full, so memory stays fixed.
class BlockPipe
{
public:
    BlockPipe(int slots, int blockSize);

    // Producer: copies n <= blockSize frames in.
    void push(const float* left, const float* right, int n);
    // Producer: no more blocks.
    void close();

    // Consumer: the oldest block, or false once closed and empty. The
    // pointers stay valid until the next call to pop.
    bool pop(const float*& left, const float*& right, int& n);

private:
    struct Slot
    {
        std::vector<float> left, right;
        int count = 0;
    };
    std::vector<Slot> slots;
    size_t head = 0;     // next slot to read
    size_t size = 0;     // filled slots
    bool held = false;   // the consumer still reads the slot before head
    bool closed = false;
    std::mutex lock;
    std::condition_variable changed;
};

} // namespace kvm::render
