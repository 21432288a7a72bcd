// libFuzzer target over the STUN parser and the transport's STUN filter.
#include "stun_fuzz_one.h"

#include "core/log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool quiet = [] {
        klog_set_sink([](const char *, void *) {}, nullptr);
        return true;
    }();
    (void)quiet;
    if (!stun_fuzz::feed(data, size)) __builtin_trap();
    return 0;
}
