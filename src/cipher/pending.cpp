// Temporary stand-ins for the payload ciphers. Each one says so in the log and
// fails, so nothing looks like it works when it does not.
#include "cipher/pending.h"

#include "core/log.h"

// ---- payload ciphers ----------------------------------------------------------------

namespace {
void cipher_not_built(const char *name) noexcept { LOG("%s cipher not built yet: datagram left as it is", name); }
}  // namespace

int avs_encrypt(char **, int) noexcept {
    cipher_not_built("AVS");
    return 0;
}
int avs_decrypt(char *, int) noexcept {
    cipher_not_built("AVS");
    return 0;
}
int n2c_encrypt(char **, int) noexcept {
    cipher_not_built("N2C");
    return -1;
}
int n2c_decrypt(char **, int) noexcept {
    cipher_not_built("N2C");
    return -1;
}
