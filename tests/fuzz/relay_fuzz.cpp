// libFuzzer target over the relay client's decoders of the relay server's bytes.
#include "core/log.h"
#include "relay_fuzz_one.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool quiet = [] {
        klog_set_sink([](const char *, void *) {}, nullptr);
        return true;
    }();
    (void)quiet;
    relay_fuzz::feed(data, size);
    return 0;
}
