// Thread-safety annotations: what a lock guards and which locks a function
// needs, takes or gives back, checked by clang's -Wthread-safety (see
// scripts/test.sh) and empty for every other compiler.
#pragma once

#if defined(__clang__)
#define DEDUCE_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define DEDUCE_THREAD_ATTRIBUTE(x)
#endif

// A type whose objects are locks.
#define CAPABILITY(name) DEDUCE_THREAD_ATTRIBUTE(capability(name))
// A type whose objects hold a lock for their lifetime.
#define SCOPED_CAPABILITY DEDUCE_THREAD_ATTRIBUTE(scoped_lockable)
// A member read and written only with the lock held.
#define GUARDED_BY(x) DEDUCE_THREAD_ATTRIBUTE(guarded_by(x))
// A pointer member whose target is read and written only with the lock held.
#define PT_GUARDED_BY(x) DEDUCE_THREAD_ATTRIBUTE(pt_guarded_by(x))
// A function called with the locks held, which holds them still on return.
#define REQUIRES(...) DEDUCE_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
// A function that takes the locks (or, on a scoped lock's constructor, the
// lock it holds).
#define ACQUIRE(...) DEDUCE_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
// A function that gives the locks back.
#define RELEASE(...) DEDUCE_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))
// A function that takes the locks when it returns `result`.
#define TRY_ACQUIRE(...) DEDUCE_THREAD_ATTRIBUTE(try_acquire_capability(__VA_ARGS__))
// A function called without the locks (it takes them itself).
#define EXCLUDES(...) DEDUCE_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))
// A function after which the analysis may take the lock as held.
#define ASSERT_CAPABILITY(x) DEDUCE_THREAD_ATTRIBUTE(assert_capability(x))
// A function the analysis leaves alone.
#define NO_THREAD_SAFETY_ANALYSIS DEDUCE_THREAD_ATTRIBUTE(no_thread_safety_analysis)
