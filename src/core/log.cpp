// Log line formatting: one fixed prefix, then the caller's message.
#include "core/log.h"

#include <cstdio>
#include <cstring>

namespace {
klog_sink_fn g_sink = nullptr;
void *g_sink_arg = nullptr;
}

void klog_set_sink(klog_sink_fn sink, void *arg) noexcept {
    g_sink = sink;
    g_sink_arg = arg;
}

void vklog(const char *file, int line, const char *func, const char *fmt, va_list ap) noexcept {
    char text[4096];
    // "src/sip/sipmsg.cpp" is logged as "src/sipmsg.cpp": the unit's name is what
    // a reader of the log looks for, not the folder it sits in.
    const char *unit = file;
    if (file && strncmp(file, "src/", 4) == 0) {
        const char *base = strrchr(file, '/');
        if (base && base > file + 3) unit = base + 1;
    }
    int n = unit != file ? snprintf(text, sizeof(text), "\033[1;32msrc/%s:%d:%s():\033[m", unit, line, func)
                         : snprintf(text, sizeof(text), "\033[1;32m%s:%d:%s():\033[m", file, line, func);
    if (n < 0) return;
    size_t used = static_cast<size_t>(n) < sizeof(text) ? static_cast<size_t>(n) : sizeof(text) - 1;
    int m = vsnprintf(text + used, sizeof(text) - used, fmt, ap);
    if (m >= 0) {
        used += static_cast<size_t>(m);
        if (used > sizeof(text) - 2) used = sizeof(text) - 2;
    }
    if (used == 0 || text[used - 1] != '\n') {
        text[used++] = '\n';
        text[used] = '\0';
    }
    if (g_sink) {
        g_sink(text, g_sink_arg);
        return;
    }
    fputs(text, stderr);
    fflush(stderr);
}

void klog(const char *file, int line, const char *func, const char *fmt, ...) noexcept {
    va_list ap;
    va_start(ap, fmt);
    vklog(file, line, func, fmt, ap);
    va_end(ap);
}
