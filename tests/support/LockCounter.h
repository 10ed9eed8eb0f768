#pragma once

#include <cstddef>

namespace kvmtest
{

// Counts the locks the current thread takes while a scope is active: every
// pthread mutex and read-write lock and every semaphore wait, whether the
// code took it through std::mutex, the framework's CriticalSection or
// directly. Linked only into the programs that use it: it replaces the
// pthread entry points for the whole program.
class LockScope
{
public:
    LockScope() noexcept;
    ~LockScope();
    std::size_t count() const noexcept;

    LockScope(const LockScope&) = delete;
    LockScope& operator=(const LockScope&) = delete;
};

// False in the sanitizer builds, whose runtimes own these entry points:
// then nothing is counted.
bool countsLocks() noexcept;

} // namespace kvmtest
