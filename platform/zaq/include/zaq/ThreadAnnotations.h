// SPDX-License-Identifier: Apache-2.0
// Lock rules that clang checks at compile time (-Wthread-safety): which lock
// guards a field, which locks a function takes, releases or needs held.
// Other compilers see empty macros.

#ifndef ZAQ_THREAD_ANNOTATIONS_H_
#define ZAQ_THREAD_ANNOTATIONS_H_

#if defined(__clang__)
#define ZAQ_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define ZAQ_THREAD_ANNOTATION(x)
#endif

// A class whose objects are locks.
#define ZAQ_CAPABILITY(name) ZAQ_THREAD_ANNOTATION(capability(name))
// A guard class that holds a lock for its lifetime.
#define ZAQ_SCOPED_CAPABILITY ZAQ_THREAD_ANNOTATION(scoped_lockable)
// A field read or written only while the lock is held (shared for reads).
#define ZAQ_GUARDED_BY(lock) ZAQ_THREAD_ANNOTATION(guarded_by(lock))
// A function that needs the lock held by its caller.
#define ZAQ_REQUIRES(...) ZAQ_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ZAQ_REQUIRES_SHARED(...) ZAQ_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
// A function that takes or releases the lock.
#define ZAQ_ACQUIRE(...) ZAQ_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ZAQ_ACQUIRE_SHARED(...) ZAQ_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define ZAQ_RELEASE(...) ZAQ_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define ZAQ_RELEASE_SHARED(...) ZAQ_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
// Lock order: this lock is taken before (or after) the named ones whenever
// both are held (checked with -Wthread-safety-beta).
#define ZAQ_ACQUIRED_BEFORE(...) ZAQ_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ZAQ_ACQUIRED_AFTER(...) ZAQ_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
// A function that must not be called with the lock held.
#define ZAQ_EXCLUDES(...) ZAQ_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// A function whose locking the analysis cannot follow.
#define ZAQ_NO_THREAD_SAFETY_ANALYSIS ZAQ_THREAD_ANNOTATION(no_thread_safety_analysis)

#endif  // ZAQ_THREAD_ANNOTATIONS_H_
