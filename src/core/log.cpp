// Log line formatting: one fixed prefix, then the caller's message.
//
// The daemon logs every message it sends and receives, so a log line is on the
// path of every datagram. Each call site puts its prefix together once (LOG
// keeps it in a static of its own) and the common conversions (%s, %.*s, %d,
// %u, %c, %p, %%) are written without the printf machinery; a format with anything else goes to vsnprintf whole. The line
// leaves in one write(2): standard error is unbuffered, and one write keeps a
// line whole beside the other processes sharing the stream.
#include "core/log.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace {
klog_sink_fn g_sink = nullptr;
void *g_sink_arg = nullptr;

constexpr size_t k_line_size = 4096;

// Appends to the caller's buffer, keeping room for the final newline and NUL.
struct line_buf {
    char *text;
    size_t cap;  // size - 2
    size_t used = 0;

    void put(const char *s, size_t n) noexcept {
        if (used >= cap) return;
        if (n > cap - used) n = cap - used;
        memcpy(text + used, s, n);
        used += n;
    }
    void put(const char *s) noexcept { put(s, strlen(s)); }
    void put(char c) noexcept {
        if (used < cap) text[used++] = c;
    }
    void put_unsigned(unsigned long long v) noexcept {
        char digits[24];
        size_t n = 0;
        do {
            digits[n++] = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v);
        while (n) put(digits[--n]);
    }
    void put_signed(long long v) noexcept {
        if (v < 0) {
            put('-');
            put_unsigned(0ULL - static_cast<unsigned long long>(v));
        } else {
            put_unsigned(static_cast<unsigned long long>(v));
        }
    }
};

// Writes fmt with its arguments when every conversion is one of %s, %.*s, %d,
// %i, %u, %ld, %lu, %lld, %llu, %zu, %c, %p and %% (no flags or widths); false at
// the first other one, the buffer then holding part of the message.
bool format_simple(line_buf *out, const char *fmt, va_list ap) noexcept {
    const char *p = fmt;
    while (*p) {
        const char *pct = strchr(p, '%');
        if (!pct) {
            out->put(p);
            return true;
        }
        out->put(p, static_cast<size_t>(pct - p));
        p = pct + 1;
        if (p[0] == '.' && p[1] == '*' && p[2] == 's') {
            int n = va_arg(ap, int);
            const char *s = va_arg(ap, const char *);
            if (!s) {
                out->put("(null)");
            } else if (n > 0) {
                const void *nul = memchr(s, '\0', static_cast<size_t>(n));
                out->put(s, nul ? static_cast<size_t>(static_cast<const char *>(nul) - s) : static_cast<size_t>(n));
            } else if (n < 0) {
                out->put(s);
            }
            p += 3;
            continue;
        }
        if (*p == 'z') {
            if (p[1] != 'u') return false;
            out->put_unsigned(va_arg(ap, size_t));
            p += 2;
            continue;
        }
        int longs = 0;
        while (*p == 'l' && longs < 2) {
            ++p;
            ++longs;
        }
        if (longs && *p != 'd' && *p != 'i' && *p != 'u') return false;
        switch (*p) {
            case 'd':
            case 'i':
                if (longs == 2)
                    out->put_signed(va_arg(ap, long long));
                else if (longs == 1)
                    out->put_signed(va_arg(ap, long));
                else
                    out->put_signed(va_arg(ap, int));
                break;
            case 'u':
                if (longs == 2)
                    out->put_unsigned(va_arg(ap, unsigned long long));
                else if (longs == 1)
                    out->put_unsigned(va_arg(ap, unsigned long));
                else
                    out->put_unsigned(va_arg(ap, unsigned));
                break;
            case 's': {
                const char *s = va_arg(ap, const char *);
                out->put(s ? s : "(null)");
                break;
            }
            case 'c':
                out->put(static_cast<char>(va_arg(ap, int)));
                break;
            case 'p': {
                if (longs) return false;
                // As glibc prints pointers: "(nil)" or 0x and lower-case hex.
                const void *ptr = va_arg(ap, const void *);
                if (!ptr) {
                    out->put("(nil)");
                    break;
                }
                char digits[2 * sizeof(uintptr_t)];
                size_t n = 0;
                for (uintptr_t v = reinterpret_cast<uintptr_t>(ptr); v; v >>= 4) digits[n++] = "0123456789abcdef"[v & 15];
                out->put("0x", 2);
                while (n) out->put(digits[--n]);
                break;
            }
            case '%':
                out->put('%');
                break;
            default:
                return false;
        }
        ++p;
    }
    return true;
}

// The message after the prefix, then the final newline.
void put_message(line_buf *out, const char *fmt, va_list ap) noexcept {
    if (fmt) {
        const size_t start = out->used;
        va_list again;
        va_copy(again, ap);
        if (!format_simple(out, fmt, ap)) {
            out->used = start;
            int m = vsnprintf(out->text + start, out->cap + 1 - start, fmt, again);
            if (m > 0) out->used += static_cast<size_t>(m) < out->cap - start ? static_cast<size_t>(m) : out->cap - start;
        }
        va_end(again);
    }
    if (out->used == 0 || out->text[out->used - 1] != '\n') out->text[out->used++] = '\n';
    out->text[out->used] = '\0';
}

// "src/sip/sipmsg.cpp" is logged as "src/sipmsg.cpp": the unit's name is what
// a reader of the log looks for, not the folder it sits in.
void put_prefix(line_buf *out, const char *file, int line, const char *func) noexcept {
    if (!file) file = "(null)";
    out->put("\033[1;32m");
    const char *base = strncmp(file, "src/", 4) == 0 ? strrchr(file, '/') : nullptr;
    if (base && base > file + 3) {
        out->put("src/");
        out->put(base + 1);
    } else {
        out->put(file);
    }
    out->put(':');
    out->put_signed(line);
    out->put(':');
    out->put(func ? func : "(null)");
    out->put("():\033[m");
}

void write_all(const char *text, size_t n) noexcept {
    while (n > 0) {
        ssize_t w = write(STDERR_FILENO, text, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return;
        }
        text += w;
        n -= static_cast<size_t>(w);
    }
}

void emit(const char *text, size_t n) noexcept {
    if (n == 0) return;
    if (g_sink) {
        g_sink(text, g_sink_arg);
        return;
    }
    write_all(text, n);
}
}  // namespace

void klog_set_sink(klog_sink_fn sink, void *arg) noexcept {
    g_sink = sink;
    g_sink_arg = arg;
}

size_t klog_format(char *text, size_t size, const char *file, int line, const char *func, const char *fmt,
                   va_list ap) noexcept {
    if (!text || size < 3) return 0;
    line_buf out{text, size - 2};
    put_prefix(&out, file, line, func);
    put_message(&out, fmt, ap);
    return out.used;
}

klog_site::klog_site(const char *file, int line, const char *func) noexcept {
    line_buf out{prefix, sizeof(prefix) - 2};
    put_prefix(&out, file, line, func);
    length = out.used;
}

void klog_at(const klog_site *site, const char *fmt, ...) noexcept {
    char text[k_line_size];
    line_buf out{text, sizeof(text) - 2};
    if (site) out.put(site->prefix, site->length);
    va_list ap;
    va_start(ap, fmt);
    put_message(&out, fmt, ap);
    va_end(ap);
    emit(text, out.used);
}

void vklog(const char *file, int line, const char *func, const char *fmt, va_list ap) noexcept {
    char text[k_line_size];
    size_t n = klog_format(text, sizeof(text), file, line, func, fmt, ap);
    emit(text, n);
}


void klog(const char *file, int line, const char *func, const char *fmt, ...) noexcept {
    va_list ap;
    va_start(ap, fmt);
    vklog(file, line, func, fmt, ap);
    va_end(ap);
}
