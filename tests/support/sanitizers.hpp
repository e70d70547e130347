// VESTRAL_TSAN is defined in a ThreadSanitizer build, whichever compiler made it.
#pragma once

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VESTRAL_TSAN 1
#endif
#endif
#if defined(__SANITIZE_THREAD__) && !defined(VESTRAL_TSAN)
#define VESTRAL_TSAN 1
#endif
