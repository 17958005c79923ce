// Clang thread-safety annotations; no-ops elsewhere. With -Wthread-safety, clang checks at
// compile time that every GUARDED_BY field is touched only with its mutex held.
#pragma once

#if defined(__clang__)
#define ORVANE_TSA(x) __attribute__((x))
#else
#define ORVANE_TSA(x)
#endif

#define CAPABILITY(x) ORVANE_TSA(capability(x))
#define SCOPED_CAPABILITY ORVANE_TSA(scoped_lockable)
#define GUARDED_BY(x) ORVANE_TSA(guarded_by(x))
#define PT_GUARDED_BY(x) ORVANE_TSA(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) ORVANE_TSA(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) ORVANE_TSA(acquired_after(__VA_ARGS__))
#define REQUIRES(...) ORVANE_TSA(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) ORVANE_TSA(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) ORVANE_TSA(acquire_capability(__VA_ARGS__))
#define RELEASE(...) ORVANE_TSA(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) ORVANE_TSA(try_acquire_capability(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) ORVANE_TSA(assert_capability(x))
#define NO_THREAD_SAFETY_ANALYSIS ORVANE_TSA(no_thread_safety_analysis)
