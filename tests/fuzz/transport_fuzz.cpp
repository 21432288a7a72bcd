// libFuzzer target over the SIP receive path (datagram in, up to the stack
// hand-off and the stack's own processing of the event).
#include "transport_fuzz_one.h"

#include "core/log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool quiet = [] {
        klog_set_sink([](const char *, void *) {}, nullptr);
        return true;
    }();
    (void)quiet;
    transport_fuzz::feed(data, size);
    return 0;
}
