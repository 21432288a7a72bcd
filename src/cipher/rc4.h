// RC4 as a plain stream cipher over whole datagrams (no key-stream bytes are
// dropped). The transport sets up a fresh state for every datagram, so each one
// starts at the beginning of the key stream; the VOS cipher uses it too.
#pragma once

#include <nettle/arcfour.h>

// The key stream's state: nettle's ARCFOUR context (permutation and the two
// indices), kept between calls so consecutive calls continue the stream.
struct rc4_state {
    arcfour_ctx ctx{};
};

// Keys the state. An empty key (the default of the RC4 key setting, or a number
// without a password) acts as one zero byte; a key longer than 256 bytes uses its
// first 256, as the key schedule never reaches further.
void rc4_setup(rc4_state *state, const unsigned char *key, int key_length) noexcept;
// XORs length bytes in place with the next bytes of the key stream.
void rc4_crypt(rc4_state *state, unsigned char *data, int length) noexcept;
