// Shared pieces of the SDP tests: SDP texts written one line per string, parsed
// into owned libosip2 records, rendered back to text.
#pragma once

#include <gtest/gtest.h>
#include <sys/time.h>

#include <osipparser2/osip_parser.h>
#include <osipparser2/sdp_message.h>

#include <initializer_list>
#include <memory>
#include <string>

namespace sdp_test {

struct sdp_free {
    void operator()(sdp_message_t *s) const noexcept { sdp_message_free(s); }
};
using sdp_ptr = std::unique_ptr<sdp_message_t, sdp_free>;

// Lines joined with CRLF, each line ended.
inline std::string lines(std::initializer_list<const char *> ls) {
    std::string s;
    for (const char *l : ls) s += std::string(l) + "\r\n";
    return s;
}

inline sdp_ptr parse(const std::string &text) {
    sdp_message_t *s = nullptr;
    EXPECT_EQ(sdp_message_init(&s), 0);
    if (!s) return nullptr;
    if (sdp_message_parse(s, text.c_str()) != 0) {
        ADD_FAILURE() << "unparsable SDP:\n" << text;
        sdp_message_free(s);
        return nullptr;
    }
    return sdp_ptr(s);
}

inline std::string render(sdp_message_t *s) {
    if (!s) return "(none)";
    char *t = nullptr;
    if (sdp_message_to_str(s, &t) != 0 || !t) return "(unrenderable)";
    std::string out(t);
    osip_free(t);
    return out;
}

}  // namespace sdp_test
