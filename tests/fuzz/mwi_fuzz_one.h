// One message-summary body through the summary reader, in every form the UI
// text can take (single server, a line number; message waiting on and off) and
// into a buffer too small for most texts. The bytes are cut at the first zero,
// as a NOTIFY body reaches the reader as text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "sip/mwi.h"

namespace mwi_fuzz {

// The reader's result for the body under each form; the text must always be
// a terminated string within its buffer.
inline int feed(const uint8_t *data, size_t size) {
    std::string body(reinterpret_cast<const char *>(data), strnlen(reinterpret_cast<const char *>(data), size));
    int last = 0;
    for (int mwi : {0, 1})
        for (int line_index : {-1, 0, 19}) {
            char buf[1024];
            last = mwi_summary_text(body.c_str(), mwi, line_index, buf, sizeof(buf));
            if (last == 1 && strnlen(buf, sizeof(buf)) == sizeof(buf)) __builtin_trap();
            char small[6];
            mwi_summary_text(body.c_str(), mwi, line_index, small, sizeof(small));
            if (strnlen(small, sizeof(small)) == sizeof(small)) __builtin_trap();
        }
    return last;
}

}  // namespace mwi_fuzz
