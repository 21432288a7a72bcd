// libFuzzer target over the paths that read a received SDP body. Besides the
// sanitizers, it stops on an answer that does not parse back or has other than
// one live line of ours, and on a channel set-up that claims success without a
// gateway client.
#include <cstdlib>

#include "sdp_fuzz_one.h"

#include "core/log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool quiet = [] {
        klog_set_sink([](const char *, void *) {}, nullptr);
        return true;
    }();
    (void)quiet;
    sdp_fuzz::outcome o = sdp_fuzz::feed(data, size);
    if (o.bad_answers != 0 || o.init_media_ok != 0 || (o.parsed && o.t38_rc != 0)) abort();
    return 0;
}
