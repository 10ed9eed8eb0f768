#include "support/AllocationCounter.h"

#include <cstdlib>
#include <new>

namespace
{
thread_local bool counting = false;
thread_local std::size_t allocations = 0;
thread_local kvmtest::AllocationObserver observer = nullptr;
thread_local void* observerContext = nullptr;
thread_local bool observing = false; // inside the observer: its own allocations are not counted

inline void noteAllocation() noexcept
{
    if (! counting || observing)
        return;
    ++allocations;
    if (observer != nullptr)
    {
        observing = true;
        observer(observerContext);
        observing = false;
    }
}
} // namespace

namespace kvmtest
{
AllocationScope::AllocationScope() noexcept
{
    allocations = 0;
    counting = true;
}

AllocationScope::~AllocationScope()
{
    counting = false;
}

std::size_t AllocationScope::count() const noexcept
{
    return allocations;
}

void setAllocationObserver(AllocationObserver newObserver, void* context) noexcept
{
    observer = newObserver;
    observerContext = context;
}

bool countsMalloc() noexcept
{
#if defined(KVM_SANITIZE_BUILD)
    return false;
#else
    return true;
#endif
}
} // namespace kvmtest

// operator new replacements: every form funnels through these two.
void* operator new(std::size_t size)
{
    noteAllocation();
    if (void* p = std::malloc(size == 0 ? 1 : size))
        return p;
    throw std::bad_alloc();
}

void* operator new[](std::size_t size)
{
    return operator new(size);
}

void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    noteAllocation();
    return std::malloc(size == 0 ? 1 : size);
}

void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept
{
    return operator new(size, tag);
}

void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

#if ! defined(KVM_SANITIZE_BUILD)
// glibc's own entry points, so that C allocations (the framework's heap blocks
// use malloc) are seen too. The sanitizers provide malloc themselves.
extern "C" void* __libc_malloc(std::size_t);
extern "C" void* __libc_calloc(std::size_t, std::size_t);
extern "C" void* __libc_realloc(void*, std::size_t);

extern "C" void* malloc(std::size_t size)
{
    noteAllocation();
    return __libc_malloc(size);
}

extern "C" void* calloc(std::size_t n, std::size_t size)
{
    noteAllocation();
    return __libc_calloc(n, size);
}

extern "C" void* realloc(void* p, std::size_t size)
{
    noteAllocation();
    return __libc_realloc(p, size);
}
#endif
