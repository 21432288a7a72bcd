// The fast cipher: XTEA with 8 cycles instead of 32, in electronic-codebook mode
// over 8-byte blocks, each block alone. Key words are taken from the key bytes
// little-endian (the device's own order), block words big-endian; all arithmetic
// is on uint32_t, so the build machine and the device agree. The transport adds
// the space padding and the terminating NUL around the datagram.
#pragma once

#include <cstdint>

constexpr int FAST_CRYPT_KEY_TYPE = 4;  // the only key type set_crypto_key takes
constexpr int FAST_CRYPT_KEY_BYTES = 16;
constexpr int FAST_CRYPT_CYCLES = 8;

// With type 4 copies 16 key bytes into the fast cipher's key: 0. Any other type
// (or no key) changes nothing: -1.
int set_crypto_key(const unsigned char *key, int type) noexcept;
// Installs the key of the store setting FAST_CRYPT_KEY (32 hex digits), read
// once at start; when it is absent the built-in key stays, and when it is
// malformed that is logged and the built-in key is installed. 0 when the store's
// key is in use, -1 when the built-in one is.
int fast_crypt_load_key() noexcept;

// Enciphers (deciphers) each 8-byte block of input into the same place of output
// (the two may be one buffer): 0; -1 when the length is not a multiple of 8
// (nothing done).
int fast_encrypt(char *input, int length, char *output) noexcept;
int fast_decrypt(char *input, int length, char *output) noexcept;

// One XTEA block of two words with `cycles` cycles (in and out may be the same).
void encipher_new(const uint32_t in[2], uint32_t out[2], const uint32_t key[4], unsigned cycles) noexcept;
void decipher_new(const uint32_t in[2], uint32_t out[2], const uint32_t key[4], unsigned cycles) noexcept;
