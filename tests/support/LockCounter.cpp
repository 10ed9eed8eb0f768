#include "support/LockCounter.h"

#if ! defined(KVM_SANITIZE_BUILD) && ! defined(KVM_TSAN_BUILD) && defined(__linux__)
 #define KVM_COUNT_LOCKS 1
#else
 #define KVM_COUNT_LOCKS 0
#endif

#if KVM_COUNT_LOCKS
 #include <dlfcn.h>
 #include <pthread.h>
 #include <semaphore.h>
#endif

namespace
{
thread_local bool counting = false;
thread_local std::size_t locks = 0;

inline void noteLock() noexcept
{
    if (counting)
        ++locks;
}
} // namespace

namespace kvmtest
{
LockScope::LockScope() noexcept
{
    locks = 0;
    counting = true;
}

LockScope::~LockScope()
{
    counting = false;
}

std::size_t LockScope::count() const noexcept
{
    return locks;
}

bool countsLocks() noexcept
{
    return KVM_COUNT_LOCKS != 0;
}
} // namespace kvmtest

#if KVM_COUNT_LOCKS
namespace
{
// The C library's own entry points, looked up before main runs.
using MutexFn = int (*)(pthread_mutex_t*);
using RwFn = int (*)(pthread_rwlock_t*);
using SemFn = int (*)(sem_t*);
MutexFn realMutexLock = nullptr, realMutexTryLock = nullptr;
RwFn realReadLock = nullptr, realWriteLock = nullptr;
SemFn realSemWait = nullptr;

template <typename Fn>
Fn next(const char* name) noexcept
{
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

__attribute__((constructor)) void findRealLocks()
{
    realMutexLock = next<MutexFn>("pthread_mutex_lock");
    realMutexTryLock = next<MutexFn>("pthread_mutex_trylock");
    realReadLock = next<RwFn>("pthread_rwlock_rdlock");
    realWriteLock = next<RwFn>("pthread_rwlock_wrlock");
    realSemWait = next<SemFn>("sem_wait");
}
} // namespace

extern "C"
{
int pthread_mutex_lock(pthread_mutex_t* m)
{
    noteLock();
    if (realMutexLock == nullptr)
        findRealLocks();
    return realMutexLock(m);
}

int pthread_mutex_trylock(pthread_mutex_t* m)
{
    noteLock();
    if (realMutexTryLock == nullptr)
        findRealLocks();
    return realMutexTryLock(m);
}

int pthread_rwlock_rdlock(pthread_rwlock_t* l)
{
    noteLock();
    if (realReadLock == nullptr)
        findRealLocks();
    return realReadLock(l);
}

int pthread_rwlock_wrlock(pthread_rwlock_t* l)
{
    noteLock();
    if (realWriteLock == nullptr)
        findRealLocks();
    return realWriteLock(l);
}

int sem_wait(sem_t* s)
{
    noteLock();
    if (realSemWait == nullptr)
        findRealLocks();
    return realSemWait(s);
}
}
#endif
