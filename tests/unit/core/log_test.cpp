// Log lines: the prefix of every line and the message formatted as printf would.
#include "core/log.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <string>
#include <vector>

namespace {

std::string format(const char *file, int line, const char *func, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
std::string format(const char *file, int line, const char *func, const char *fmt, ...) {
    char text[4096];
    va_list ap;
    va_start(ap, fmt);
    size_t n = klog_format(text, sizeof(text), file, line, func, fmt, ap);
    va_end(ap);
    EXPECT_EQ(n, strlen(text));
    return std::string(text, n);
}

size_t format_to(char *text, size_t size, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
size_t format_to(char *text, size_t size, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    size_t n = klog_format(text, size, "src/core/app.cpp", 12, "run", fmt, ap);
    va_end(ap);
    return n;
}

// What printf makes of the same format and arguments.
std::string printf_ref(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
std::string printf_ref(const char *fmt, ...) {
    char text[8192];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof(text), fmt, ap);
    va_end(ap);
    return text;
}

const std::string kPrefix = "\033[1;32msrc/app.cpp:12:run():\033[m";

TEST(Log, PrefixNamesTheUnitWithoutItsFolder) {
    EXPECT_EQ(format("src/core/app.cpp", 12, "run", "started"), kPrefix + "started\n");
    EXPECT_EQ(format("src/app.cpp", 12, "run", "started"), kPrefix + "started\n");
    EXPECT_EQ(format("tools/orv_phone.cpp", 7, "main", "x"), "\033[1;32mtools/orv_phone.cpp:7:main():\033[mx\n");
    // A message ending in a newline gets no second one.
    EXPECT_EQ(format("src/core/app.cpp", 12, "run", "two\n"), kPrefix + "two\n");
    EXPECT_EQ(format("src/core/app.cpp", 12, "run", "%s", ""), kPrefix + "\n");
}

// Each row formats the same arguments through the log and through snprintf.
TEST(Log, ConversionsMatchPrintf) {
    const char *msg = "INVITE sip:1001@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:5060\r\n";
    const char *volatile null_text = nullptr;  // kept from the compiler's format check
    struct row {
        std::string got, want;
    } rows[] = {
        {format("src/core/app.cpp", 12, "run", "recv %d bytes from:%s:%d", 812, "127.0.0.1", 5060),
         printf_ref("recv %d bytes from:%s:%d", 812, "127.0.0.1", 5060)},
        {format("src/core/app.cpp", 12, "run", "Sending Message to %s:%d:\n%s", "10.0.0.1", 5060, msg),
         printf_ref("Sending Message to %s:%d:\n%s", "10.0.0.1", 5060, msg)},
        {format("src/core/app.cpp", 12, "run", "send msg:%.*s to ui", 5, "rg1\nxyz"),
         printf_ref("send msg:%.*s to ui", 5, "rg1\nxyz")},
        {format("src/core/app.cpp", 12, "run", "[%.*s]", 10, "ab"), printf_ref("[%.*s]", 10, "ab")},
        {format("src/core/app.cpp", 12, "run", "[%.*s]", 0, "ab"), printf_ref("[%.*s]", 0, "ab")},
        {format("src/core/app.cpp", 12, "run", "[%.*s]", -1, "ab"), printf_ref("[%.*s]", -1, "ab")},
        {format("src/core/app.cpp", 12, "run", "%d %d %i", INT_MIN, INT_MAX, -7),
         printf_ref("%d %d %i", INT_MIN, INT_MAX, -7)},
        {format("src/core/app.cpp", 12, "run", "%u %lu %lld %llu %zu", UINT_MAX, ULONG_MAX, LLONG_MIN, ULLONG_MAX,
                static_cast<size_t>(42)),
         printf_ref("%u %lu %lld %llu %zu", UINT_MAX, ULONG_MAX, LLONG_MIN, ULLONG_MAX, static_cast<size_t>(42))},
        {format("src/core/app.cpp", 12, "run", "%ld", -123456789L), printf_ref("%ld", -123456789L)},
        {format("src/core/app.cpp", 12, "run", "%c%c 100%%", 'o', 'k'), printf_ref("%c%c 100%%", 'o', 'k')},
        {format("src/core/app.cpp", 12, "run", "%s", null_text), printf_ref("%s", "(null)")},
        {format("src/core/app.cpp", 12, "run", "%p %p %p", static_cast<void *>(nullptr), static_cast<const void *>(msg),
                reinterpret_cast<void *>(static_cast<uintptr_t>(0xabc))),
         printf_ref("%p %p %p", static_cast<void *>(nullptr), static_cast<const void *>(msg),
                    reinterpret_cast<void *>(static_cast<uintptr_t>(0xabc)))},
        // Anything else goes through printf itself.
        {format("src/core/app.cpp", 12, "run", "%5d|%-4s|%x|%08.3f|%p", 42, "ab", 255, 3.14159,
                static_cast<void *>(nullptr)),
         printf_ref("%5d|%-4s|%x|%08.3f|%p", 42, "ab", 255, 3.14159, static_cast<void *>(nullptr))},
        {format("src/core/app.cpp", 12, "run", "%s=%ld.%06ld", "t", 17L, 5L), printf_ref("%s=%ld.%06ld", "t", 17L, 5L)},
    };
    // The line ends in one newline: the message's own, or one added.
    for (const row &r : rows) EXPECT_EQ(r.got, kPrefix + r.want + (r.want.ends_with('\n') ? "" : "\n"));
}

// A message longer than a line is cut; the line still ends in a newline and
// fits the buffer, on both paths.
TEST(Log, LongMessagesAreCut) {
    std::string big(10000, 'x');
    char text[4096];
    size_t sizes[] = {format_to(text, sizeof(text), "%s", big.c_str()),
                      format_to(text, sizeof(text), "%s%5d", big.c_str(), 1)};
    for (size_t n : sizes) {
        EXPECT_EQ(n, sizeof(text) - 1);
        EXPECT_EQ(text[n - 1], '\n');
        EXPECT_EQ(text[n], '\0');
        EXPECT_EQ(std::string(text, kPrefix.size()), kPrefix);
        EXPECT_EQ(text[n - 2], 'x');
    }
    EXPECT_EQ(format_to(text, 2, "x"), 0u);
}

void capture(const char *text, void *arg) { static_cast<std::vector<std::string> *>(arg)->push_back(text); }

// LOG keeps each call site's prefix; what reaches the sink is the same line
// klog_format gives, for the short path and for printf's.
TEST(Log, CallSitesLogTheSameLine) {
    std::vector<std::string> lines;
    klog_set_sink(capture, &lines);
    for (int i = 0; i < 2; ++i) {
        LOG("round %d of %s", i, "two");
        LOG("%p|%5d", static_cast<void *>(nullptr), i);
    }
    klog_set_sink(nullptr, nullptr);
    ASSERT_EQ(lines.size(), 4u);
    for (int i = 0; i < 2; ++i) {
        const std::string &a = lines[2 * i], &b = lines[2 * i + 1];
        EXPECT_TRUE(a.ends_with("TestBody():\033[mround " + std::to_string(i) + " of two\n")) << a;
        EXPECT_TRUE(b.ends_with("TestBody():\033[m" + printf_ref("%p|%5d", static_cast<void *>(nullptr), i) + "\n"))
            << b;
        EXPECT_EQ(a.rfind("\033[1;32m", 0), 0u) << a;
        EXPECT_NE(a.find("log_test.cpp:"), std::string::npos) << a;
    }
}

}  // namespace
