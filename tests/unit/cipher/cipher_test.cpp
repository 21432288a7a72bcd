// The payload ciphers on their own: published vectors where the algorithm has
// them, known answers of this system's wire forms, and, where no ciphertext is
// published, agreement with the second implementations in support/cipher_ref.h
// (each first checked against a published vector).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "support/cipher_ref.h"
#include "support/hex.h"
#include "cipher/rc4.h"

namespace {

using cipher_ref::bytes;
using cipher_ref::of;
using wire_test::hex;

std::string dump(const bytes &b) {
    std::string o;
    char t[4];
    for (uint8_t x : b) {
        snprintf(t, sizeof(t), "%02x ", x);
        o += t;
    }
    return o;
}

bytes rc4_daemon(const std::string &key, bytes data) {
    rc4_state st;
    rc4_setup(&st, reinterpret_cast<const unsigned char *>(key.data()), static_cast<int>(key.size()));
    rc4_crypt(&st, data.data(), static_cast<int>(data.size()));
    return data;
}

// ---- RC4 ----------------------------------------------------------------------------

struct rc4_vector {
    const char *key;
    const char *plain;
    const char *cipher;
};
// The published test vectors.
const rc4_vector rc4_vectors[] = {
    {"Key", "Plaintext", "BB F3 16 E8 D9 40 AF 0A D3"},
    {"Wiki", "pedia", "10 21 BF 04 20"},
    {"Secret", "Attack at dawn", "45 A0 1F 64 5F C3 5B 38 35 52 54 4B 9B F5"},
};

TEST(rc4_cipher, published_vectors_daemon_and_second_implementation) {
    for (const auto &v : rc4_vectors) {
        SCOPED_TRACE(v.key);
        EXPECT_EQ(rc4_daemon(v.key, of(v.plain)), hex(v.cipher)) << dump(rc4_daemon(v.key, of(v.plain)));
        EXPECT_EQ(cipher_ref::rc4(v.key, of(v.plain)), hex(v.cipher));
        // The same operation restores the text.
        EXPECT_EQ(rc4_daemon(v.key, hex(v.cipher)), of(v.plain));
    }
}

TEST(rc4_cipher, empty_key_acts_as_one_zero_byte) {
    bytes text = of("REGISTER sip:example.org SIP/2.0\r\n\r\n");
    bytes empty = rc4_daemon("", text);
    EXPECT_NE(empty, text);
    EXPECT_EQ(empty, rc4_daemon(std::string(1, '\0'), text));
    // The key schedule reading the key text's NUL at every step.
    EXPECT_EQ(empty, cipher_ref::rc4("", text));
    // A null key pointer is the empty key too, never a read through it.
    rc4_state st;
    rc4_setup(&st, nullptr, 0);
    bytes viaNull = text;
    rc4_crypt(&st, viaNull.data(), static_cast<int>(viaNull.size()));
    EXPECT_EQ(viaNull, empty);
}

TEST(rc4_cipher, long_keys_use_their_first_256_bytes) {
    std::string k300;
    for (int i = 0; i < 300; i++) k300 += static_cast<char>('a' + i % 23);
    bytes text = of("INVITE sip:1002@example.org SIP/2.0");
    EXPECT_EQ(rc4_daemon(k300, text), cipher_ref::rc4(k300, text));
    EXPECT_EQ(rc4_daemon(k300, text), rc4_daemon(k300.substr(0, 256), text));
    std::string k256 = k300.substr(0, 256);
    EXPECT_EQ(rc4_daemon(k256, text), cipher_ref::rc4(k256, text));
}

TEST(rc4_cipher, consecutive_calls_continue_the_stream) {
    bytes text = of("Plaintext");
    rc4_state st;
    rc4_setup(&st, reinterpret_cast<const unsigned char *>("Key"), 3);
    rc4_crypt(&st, text.data(), 4);
    rc4_crypt(&st, text.data() + 4, 5);
    EXPECT_EQ(text, hex("BB F3 16 E8 D9 40 AF 0A D3"));
    // Nothing happens to a negative or empty length.
    rc4_crypt(&st, text.data(), 0);
    rc4_crypt(&st, text.data(), -5);
    EXPECT_EQ(text, hex("BB F3 16 E8 D9 40 AF 0A D3"));
}

}  // namespace
