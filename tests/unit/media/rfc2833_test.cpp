// Telephone-event payloads against the bytes RFC 2833 section 3.5 lays out.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "media/rfc2833.h"

namespace {

// Every payload of one digit, as hex, until the fill refuses.
std::vector<std::string> payloads(char digit) {
    std::vector<std::string> out;
    rfc2833_event *e = rfc2833_create_event(digit);
    if (!e) return out;
    // The payloads end when the fill returns a negative value; the bound of ten stops the loop if
    // it never does, and leaves room for a surplus payload to show up in the comparison.
    for (int i = 0; i < 10; ++i) {
        unsigned char buf[8] = {};
        int len = 0;
        int duration = rfc2833_fill_buffer(e, buf, &len);
        if (duration < 0) break;
        EXPECT_EQ(len, 4);
        // The duration travels high byte first, so bytes 01 40 must match a returned 320.
        EXPECT_EQ(duration, (buf[2] << 8) | buf[3]);
        char text[9];
        snprintf(text, sizeof(text), "%02X%02X%02X%02X", buf[0], buf[1], buf[2], buf[3]);
        out.push_back(text);
    }
    rfc2833_destroy(e);
    return out;
}

// The second byte goes from 07 to 87 when the end bit is set, with volume 7 kept. Durations run
// 160, 320, 480, and the last three payloads are identical.
TEST(Rfc2833, DigitsGiveTwoGrowingPayloadsThenThreeEnds) {
    struct row {
        char digit;
        std::vector<std::string> want;
    } rows[] = {
        {'#', {"0B0700A0", "0B070140", "0B8701E0", "0B8701E0", "0B8701E0"}},
        {'0', {"000700A0", "00070140", "008701E0", "008701E0", "008701E0"}},
        {'9', {"090700A0", "09070140", "098701E0", "098701E0", "098701E0"}},
        {'*', {"0A0700A0", "0A070140", "0A8701E0", "0A8701E0", "0A8701E0"}},
    };
    for (const auto &r : rows) EXPECT_EQ(payloads(r.digit), r.want) << r.digit;
}

TEST(Rfc2833, OtherCharactersMakeNoEvent) {
    // '/' and ':' sit just outside '0' to '9' in ASCII, so they catch a range check that is off by
    // one.
    for (char c : {'a', 'A', ' ', '\0', '/', ':', 'p'}) EXPECT_EQ(rfc2833_create_event(c), nullptr) << int(c);
    int len = 0;
    unsigned char buf[4];
    EXPECT_EQ(rfc2833_fill_buffer(nullptr, buf, &len), -1);
}

}  // namespace
