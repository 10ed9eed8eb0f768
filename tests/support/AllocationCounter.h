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

// True when malloc itself is counted (not under the sanitizers, which own it).
bool countsMalloc() noexcept;

} // namespace kvmtest
