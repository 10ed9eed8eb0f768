#pragma once

#include <cstddef>

namespace kvmtest
{

// Counts heap allocations made by the current thread while a scope is active.
// operator new and, outside sanitizer builds, malloc/calloc/realloc are counted.
class AllocationScope
{
public:
    AllocationScope() noexcept;
    ~AllocationScope();
    std::size_t count() const noexcept;

    AllocationScope(const AllocationScope&) = delete;
    AllocationScope& operator=(const AllocationScope&) = delete;
};

// Called on the counting thread for each allocation a scope counts there, for
// example to find out which code allocated; allocations the observer makes
// itself are not counted. Per thread.
using AllocationObserver = void (*)(void* context);
void setAllocationObserver(AllocationObserver observer, void* context) noexcept;

// True when malloc itself is counted (not under the sanitizers, which own it).
bool countsMalloc() noexcept;

} // namespace kvmtest
