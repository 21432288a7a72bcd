// libFuzzer target over the transport's decode step under each cipher: the
// first byte of the input picks the cipher switched on, the rest is the
// datagram received, which then goes the whole receive path.
#include "core/app.h"
#include "core/log.h"
#include "transport_fuzz_one.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool quiet = [] {
        klog_set_sink([](const char *, void *) {}, nullptr);
        return true;
    }();
    (void)quiet;
    if (size == 0) return 0;
    int *switches[] = {&gi_fast_crypt, &gi_rc4_crypt, &gi_et263_crypt, &gi_vos_crypt,
                       &gi_avs_crypt,  &gi_n2c_crypt, &gi_ecm_crypt};
    int *on = switches[data[0] % 7];
    *on = 1;
    transport_fuzz::feed(data + 1, size - 1);
    *on = 0;
    return 0;
}
