#include "io/PendingFiles.h"

#include <atomic>
#include <csignal>
#include <cstring>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace kvm::io
{

namespace
{

// A slot is free, being filled or emptied by one thread (busy), or holds a
// path the signal handler may remove. Only a full slot is ever read by the
// handler, and a slot's text changes only while it is busy, so the handler
// needs neither locks nor allocation.
enum SlotState : int { slotFree = 0, slotBusy = 1, slotFull = 2 };

constexpr int numSlots = 64;
constexpr size_t maxPath = 4096;

struct Slot
{
    std::atomic<int> state { slotFree };
    char path[maxPath] {};
};

Slot slots[numSlots];

static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs lock-free atomics");

void removeFile(const char* path) noexcept
{
#ifdef _WIN32
    ::_unlink(path);
#else
    ::unlink(path);
#endif
}

extern "C" void cleanUpAndReraise(int signalNumber)
{
    for (auto& slot : slots)
        if (slot.state.load(std::memory_order_acquire) == slotFull)
            removeFile(slot.path);

#ifdef _WIN32
    std::signal(signalNumber, SIG_DFL);
    std::raise(signalNumber);
#else
    // The signal is blocked while its handler runs: restore the default
    // action, unblock it and send it again, so the process ends by it.
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(signalNumber, &action, nullptr);
    sigset_t unblock;
    sigemptyset(&unblock);
    sigaddset(&unblock, signalNumber);
    sigprocmask(SIG_UNBLOCK, &unblock, nullptr);
    raise(signalNumber);
#endif
}

void install(int signalNumber) noexcept
{
#ifdef _WIN32
    std::signal(signalNumber, cleanUpAndReraise);
#else
    struct sigaction previous {};
    if (sigaction(signalNumber, nullptr, &previous) != 0)
        return;
    // A signal the process was started ignoring (nohup's SIGHUP) stays ignored.
    if (! (previous.sa_flags & SA_SIGINFO) && previous.sa_handler == SIG_IGN)
        return;
    struct sigaction action {};
    action.sa_handler = cleanUpAndReraise;
    sigemptyset(&action.sa_mask);
    // Every one of the three is held off while one of them cleans up.
    sigaddset(&action.sa_mask, SIGINT);
    sigaddset(&action.sa_mask, SIGTERM);
    sigaddset(&action.sa_mask, SIGHUP);
    action.sa_flags = SA_RESTART;
    sigaction(signalNumber, &action, nullptr);
#endif
}

} // namespace

bool registerPendingFile(const char* path) noexcept
{
    if (path == nullptr)
        return false;
    const size_t length = std::strlen(path);
    if (length == 0 || length >= maxPath)
        return false;
    for (auto& slot : slots)
    {
        int expected = slotFree;
        if (slot.state.compare_exchange_strong(expected, slotBusy, std::memory_order_acquire))
        {
            std::memcpy(slot.path, path, length + 1);
            slot.state.store(slotFull, std::memory_order_release);
            return true;
        }
    }
    return false;
}

void unregisterPendingFile(const char* path) noexcept
{
    if (path == nullptr)
        return;
    for (auto& slot : slots)
    {
        int expected = slotFull;
        if (slot.state.load(std::memory_order_acquire) != slotFull
            || ! slot.state.compare_exchange_strong(expected, slotBusy, std::memory_order_acquire))
            continue;
        if (std::strcmp(slot.path, path) == 0)
        {
            slot.path[0] = '\0';
            slot.state.store(slotFree, std::memory_order_release);
            return;
        }
        slot.state.store(slotFull, std::memory_order_release);
    }
}

void installSignalCleanup() noexcept
{
    install(SIGINT);
    install(SIGTERM);
#ifndef _WIN32
    install(SIGHUP);
#endif
}

} // namespace kvm::io
