// The fast cipher and its key.
#include "cipher/fastcrypt.h"

#include <array>
#include <cstring>
#include <optional>
#include <string>

#include "core/log.h"
#include "phone/syscfg.h"

namespace {

// Enciphers or deciphers buffers of whole 8-byte blocks under a shared 16-byte key. fast_encrypt
// and fast_decrypt both go through run, which turns g_key into four words and passes each block as
// two words to encipher_new or decipher_new. fast_crypt_load_key parses the setting and installs
// the result through set_crypto_key. The key words are rebuilt on each run, so a new key takes
// effect with the next call.
constexpr uint32_t k_delta = 0x9E3779B9u;

// Placeholder until the deployment's key is known; both ends must share it.
constexpr std::array<unsigned char, FAST_CRYPT_KEY_BYTES> k_default_key = {'o', 'r', 'v', '-', 'f', 'a', 's', 't',
                                                                           '-', 'p', 'l', 'a', 'c', 'e', '!', '!'};
std::array<unsigned char, FAST_CRYPT_KEY_BYTES> g_key = k_default_key;

void key_words(uint32_t k[4]) noexcept {
    for (int i = 0; i < 4; i++) {
        const unsigned char *b = g_key.data() + 4 * i;
        // Key bytes 01 02 03 04 give 0x04030201, whereas load_be would give 0x01020304. Both ends
        // must keep this difference or their blocks no longer match.
        k[i] = uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
    }
}

uint32_t load_be(const unsigned char *b) noexcept {
    return uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | uint32_t{b[3]};
}

void store_be(uint32_t v, unsigned char *b) noexcept {
    b[0] = static_cast<unsigned char>(v >> 24);
    b[1] = static_cast<unsigned char>(v >> 16);
    b[2] = static_cast<unsigned char>(v >> 8);
    b[3] = static_cast<unsigned char>(v);
}

int hex_digit(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

int run(char *input, int length, char *output, bool encipher) noexcept {
    // Negative lengths need their own test, since -8 % 8 is 0. A zero length then succeeds even
    // with null buffers.
    if (length < 0 || length % 8 != 0) return -1;
    if (length == 0) return 0;
    if (!input || !output) return -1;
    uint32_t k[4];
    key_words(k);
    auto *in = reinterpret_cast<unsigned char *>(input);
    auto *out = reinterpret_cast<unsigned char *>(output);
    for (int at = 0; at < length; at += 8) {
        // Both words are read before either is stored, which is what lets input and output be the
        // same buffer.
        uint32_t v[2] = {load_be(in + at), load_be(in + at + 4)};
        if (encipher)
            encipher_new(v, v, k, FAST_CRYPT_CYCLES);
        else
            decipher_new(v, v, k, FAST_CRYPT_CYCLES);
        store_be(v[0], out + at);
        store_be(v[1], out + at + 4);
    }
    return 0;
}

}  // namespace

int set_crypto_key(const unsigned char *key, int type) noexcept {
    if (!key || type != FAST_CRYPT_KEY_TYPE) return -1;
    // Copies 16 bytes whatever the caller holds, so key must point to at least that many.
    memcpy(g_key.data(), key, g_key.size());
    return 0;
}

int fast_crypt_load_key() noexcept {
    std::optional<std::string> v = getsyscfg("FAST_CRYPT_KEY");
    if (!v) {
        set_crypto_key(k_default_key.data(), FAST_CRYPT_KEY_TYPE);
        return -1;
    }
    // Parsed into a local buffer, so a bad digit halfway never leaves g_key partly replaced.
    unsigned char key[FAST_CRYPT_KEY_BYTES];
    bool ok = v->size() == 2 * sizeof(key);
    for (size_t i = 0; ok && i < sizeof(key); i++) {
        int hi = hex_digit((*v)[2 * i]), lo = hex_digit((*v)[2 * i + 1]);
        if (hi < 0 || lo < 0) ok = false;
        else key[i] = static_cast<unsigned char>(hi << 4 | lo);
    }
    if (!ok) {
        LOG("FAST_CRYPT_KEY is not 32 hex digits: the built-in fast cipher key applies");
        set_crypto_key(k_default_key.data(), FAST_CRYPT_KEY_TYPE);
        return -1;
    }
    set_crypto_key(key, FAST_CRYPT_KEY_TYPE);
    return 0;
}

int fast_encrypt(char *input, int length, char *output) noexcept { return run(input, length, output, true); }

int fast_decrypt(char *input, int length, char *output) noexcept { return run(input, length, output, false); }

void encipher_new(const uint32_t in[2], uint32_t out[2], const uint32_t key[4], unsigned cycles) noexcept {
    if (!in || !out || !key) return;
    uint32_t y = in[0], z = in[1], sum = 0;
    for (unsigned n = 0; n < cycles; n++) {
        // Each half changes by a value computed from the other half and sum alone, so it can be
        // subtracted again. In the first cycle sum is 0 and picks key[0]; after the addition it is
        // 0x9E3779B9, whose bits 11 and 12 pick key[3].
        y += (((z << 4) ^ (z >> 5)) + z) ^ (sum + key[sum & 3]);
        sum += k_delta;
        z += (((y << 4) ^ (y >> 5)) + y) ^ (sum + key[(sum >> 11) & 3]);
    }
    out[0] = y;
    out[1] = z;
}

void decipher_new(const uint32_t in[2], uint32_t out[2], const uint32_t key[4], unsigned cycles) noexcept {
    if (!in || !out || !key) return;
    // Starts from the sum enciphering ended with: for 8 cycles 0xF1BBCDC8, after wrapping at 32
    // bits. The cycle count must therefore be the same in both directions.
    uint32_t y = in[0], z = in[1], sum = k_delta * cycles;
    for (unsigned n = 0; n < cycles; n++) {
        // The steps run backwards: z is restored first, while y still holds the value z was mixed
        // with, and only then is sum lowered for y.
        z -= (((y << 4) ^ (y >> 5)) + y) ^ (sum + key[(sum >> 11) & 3]);
        sum -= k_delta;
        y -= (((z << 4) ^ (z >> 5)) + z) ^ (sum + key[sum & 3]);
    }
    out[0] = y;
    out[1] = z;
}
