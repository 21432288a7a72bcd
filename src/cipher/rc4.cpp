// RC4 on nettle's ARCFOUR.
#include "cipher/rc4.h"

#include <cstddef>

void rc4_setup(rc4_state *state, const unsigned char *key, int key_length) noexcept {
    if (!state) return;
    // nettle takes 1 to 256 key bytes. With no key at all the key schedule would
    // read the text's terminating NUL at every step: the same as the key 00.
    static const unsigned char zero_key[1] = {0};
    if (!key || key_length <= 0) {
        key = zero_key;
        key_length = 1;
    }
    if (key_length > ARCFOUR_MAX_KEY_SIZE) key_length = ARCFOUR_MAX_KEY_SIZE;
    arcfour_set_key(&state->ctx, static_cast<size_t>(key_length), key);
}

void rc4_crypt(rc4_state *state, unsigned char *data, int length) noexcept {
    if (!state || !data || length <= 0) return;
    arcfour_crypt(&state->ctx, static_cast<size_t>(length), data, data);
}
