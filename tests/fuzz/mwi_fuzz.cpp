// libFuzzer target over the message-summary reader.
#include "core/log.h"
#include "mwi_fuzz_one.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // Runs once, on the first input; later inputs keep the silent log sink.
    static bool quiet = [] {
        klog_set_sink([](const char *, void *) {}, nullptr);
        return true;
    }();
    (void)quiet;
    // The result is dropped: a failed check traps inside feed.
    mwi_fuzz::feed(data, size);
    return 0;
}
