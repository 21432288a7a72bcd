// The ECM cipher.
#include "cipher/ecmcrypt.h"

#include <cstdio>
#include <optional>
#include <string>

#include "phone/syscfg.h"
#include "sip/md5.h"

// Swaps the nibbles of each byte and XORs the result with a repeating 32-character key, or
// reverses the two steps to decode. Both directions derive g_key through ecm_crypt_init while
// ecm_init is 0. The key position restarts at each call, so decoding must start at the byte where
// encoding started.
int ecm_init = 0;

namespace {

constexpr int k_key_bytes = 32;
// Placeholder until the deployment's key text is known; both ends must share it.
constexpr const char *k_default_key_text = "placeholders";

unsigned char g_key[k_key_bytes + 1];

unsigned char swap_nibbles(unsigned char b) noexcept { return static_cast<unsigned char>((b << 4) | (b >> 4)); }

}  // namespace

int ecm_crypt_init() noexcept {
    std::optional<std::string> text = getsyscfg("ECM_CRYPT_KEY");
    if (!text || text->empty()) text = k_default_key_text;
    unsigned char digest[MD5_DIGEST_LEN];
    MD5(text->data(), text->size(), digest);
    // Each pass writes two digits and a NUL that the next pass overwrites; the last NUL lands at
    // index 32, hence the extra byte in g_key.
    for (size_t i = 0; i < MD5_DIGEST_LEN; i++)
        snprintf(reinterpret_cast<char *>(g_key) + 2 * i, 3, "%2.2x", digest[i]);
    ecm_init = 1;
    return 0;
}

int ecm_encrypt(char *data, int length) noexcept {
    if (!data || length <= 0) return 0;
    if (!ecm_init) ecm_crypt_init();
    for (int i = 0; i < length; i++) {
        auto b = static_cast<unsigned char>(data[i]);
        // Byte 0x1A becomes 0xA1, and with key character '3' (0x33) 0x92; decoding must therefore
        // XOR before it swaps.
        data[i] = static_cast<char>(swap_nibbles(b) ^ g_key[i % k_key_bytes]);
    }
    return length;
}

int ecm_decrypt(char *data, int length) noexcept {
    if (!data || length <= 0) return 0;
    if (!ecm_init) ecm_crypt_init();
    for (int i = 0; i < length; i++) {
        auto b = static_cast<unsigned char>(data[i] ^ g_key[i % k_key_bytes]);
        data[i] = static_cast<char>(swap_nibbles(b));
    }
    return length;
}
