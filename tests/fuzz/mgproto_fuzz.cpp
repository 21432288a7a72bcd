// libFuzzer target over the media-gateway message decoders.
#include "core/log.h"
#include "mgproto_fuzz_one.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool quiet = [] {
        klog_set_sink([](const char *, void *) {}, nullptr);
        return true;
    }();
    (void)quiet;
    mgproto_fuzz::feed(data, size);
    return 0;
}
