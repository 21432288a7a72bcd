// libFuzzer target over the AVS cipher's decoder.
#include "cipher_fuzz_one.h"
#include "core/log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool quiet = [] {
        klog_set_sink([](const char *, void *) {}, nullptr);
        return true;
    }();
    (void)quiet;
    cipher_fuzz::avs_one(data, size);
    return 0;
}
