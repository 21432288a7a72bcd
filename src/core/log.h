// The daemon's log: every line goes to standard error and starts with the source
// file, line and function, coloured, so a log read on a serial console shows at a
// glance where each line came from. There are no levels and no log file.
// Never pass a password, an HA1 value or a cipher key to LOG.
#pragma once

#include <cstdarg>
#include <cstddef>

// Emphasis inside a message.
#define LOG_RED "\033[1;31m"
#define LOG_YELLOW "\033[1;33m"
#define LOG_END "\033[m"

void klog(const char *file, int line, const char *func, const char *fmt, ...) noexcept
    __attribute__((format(printf, 4, 5)));
void vklog(const char *file, int line, const char *func, const char *fmt, va_list ap) noexcept
    __attribute__((format(printf, 4, 0)));

// One log line as it is written: the prefix, the message and a newline, cut to
// fit size. Returns the length written (0 when size is below 3).
size_t klog_format(char *text, size_t size, const char *file, int line, const char *func, const char *fmt,
                   va_list ap) noexcept __attribute__((format(printf, 6, 0)));

// Where log lines go; tests point it at a capture function. Null restores standard error.
using klog_sink_fn = void (*)(const char *text, void *arg);
void klog_set_sink(klog_sink_fn sink, void *arg) noexcept;

// "src/core/app.cpp" out of whatever path the compiler was given; the log shows
// it without the subsystem folder ("src/app.cpp").
constexpr const char *klog_short_file(const char *path) {
    const char *best = path;
    for (const char *p = path; *p; ++p)
        if (p[0] == 's' && p[1] == 'r' && p[2] == 'c' && p[3] == '/' && (p == path || p[-1] == '/'))
            best = p;
    return best;
}

// One call site's prefix, put together the first time the line is logged.
struct klog_site {
    char prefix[256];
    size_t length;
    klog_site(const char *file, int line, const char *func) noexcept;
};
void klog_at(const klog_site *site, const char *fmt, ...) noexcept __attribute__((format(printf, 2, 3)));

#define LOG(...)                                                                             \
    do {                                                                                     \
        static const klog_site klog_site_(klog_short_file(__FILE__), __LINE__, __func__);    \
        klog_at(&klog_site_, __VA_ARGS__);                                                   \
    } while (0)
