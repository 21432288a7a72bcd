// The payload ciphers on their own: published vectors where the algorithm has
// them, known answers of this system's wire forms, and, where no ciphertext is
// published, agreement with the second implementations in support/cipher_ref.h
// (each first checked against a published vector).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "support/cipher_ref.h"
#include "support/hex.h"
#include "cipher/avscrypt.h"
#include "cipher/ecmcrypt.h"
#include "cipher/et263_encrypt.h"
#include "cipher/fastcrypt.h"
#include "cipher/n2c_crypt.h"
#include "cipher/rc4.h"
#include "cipher/voscrypt.h"
#include "phone/alias.h"
#include "phone/contact.h"
#include "phone/group.h"
#include "phone/phone.h"
#include "core/app.h"
#include "core/log.h"

namespace {

using cipher_ref::bytes;
using cipher_ref::of;
using wire_test::hex;

// Each byte becomes three characters, two hex digits and a space, so four bytes of buffer hold one
// byte's text and its NUL. The tests use it for failure messages and traces.
std::string dump(const bytes &b) {
    std::string o;
    char t[4];
    for (uint8_t x : b) {
        snprintf(t, sizeof(t), "%02x ", x);
        o += t;
    }
    return o;
}

// The data comes in by value and is ciphered in place in that copy, so the caller's bytes stay.
// The key length is passed apart from the pointer, which lets a key hold a NUL byte, as the test
// of the empty key needs.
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

// Both implementations must meet the published bytes before later tests may use one to judge the
// other. RC4 is an XOR with a key stream, so deciphering is the same call on the ciphertext.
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
    // Rules out an empty key that simply leaves the text unciphered, which the comparisons below
    // would not explain by themselves.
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
    // The letters repeat every 23 bytes, and 256 is not a multiple of 23. Byte 256 is therefore
    // 'd' while byte 0 is 'a', so wrong handling of the length would not be hidden by a key that
    // happens to line up.
    for (int i = 0; i < 300; i++) k300 += static_cast<char>('a' + i % 23);
    bytes text = of("INVITE sip:1002@example.org SIP/2.0");
    EXPECT_EQ(rc4_daemon(k300, text), cipher_ref::rc4(k300, text));
    // RC4's key schedule takes 256 steps, so bytes 256 to 299 are never reached and cutting them
    // off must give the same ciphertext.
    EXPECT_EQ(rc4_daemon(k300, text), rc4_daemon(k300.substr(0, 256), text));
    std::string k256 = k300.substr(0, 256);
    EXPECT_EQ(rc4_daemon(k256, text), cipher_ref::rc4(k256, text));
}

TEST(rc4_cipher, consecutive_calls_continue_the_stream) {
    bytes text = of("Plaintext");
    rc4_state st;
    rc4_setup(&st, reinterpret_cast<const unsigned char *>("Key"), 3);
    // The nine bytes are split 4 and 5. The second call must go on from the stream position kept
    // in st; a restart would encipher "ntext" with the first key stream bytes again and miss the
    // published value.
    rc4_crypt(&st, text.data(), 4);
    rc4_crypt(&st, text.data() + 4, 5);
    EXPECT_EQ(text, hex("BB F3 16 E8 D9 40 AF 0A D3"));
    // Nothing happens to a negative or empty length.
    rc4_crypt(&st, text.data(), 0);
    // The text is already ciphertext here, so even one byte processed by either call would show in
    // the comparison that follows.
    rc4_crypt(&st, text.data(), -5);
    EXPECT_EQ(text, hex("BB F3 16 E8 D9 40 AF 0A D3"));
}

// ---- fast cipher ----------------------------------------------------------------

struct xtea_vector {
    uint32_t key[4];
    uint32_t plain[2];
    uint32_t cipher[2];
};
// Published 32-cycle XTEA vectors (words as printed, big-endian).
const xtea_vector xtea32_vectors[] = {
    {{0, 0, 0, 0}, {0, 0}, {0xDEE9D4D8, 0xF7131ED9}},
    {{0x00010203, 0x04050607, 0x08090A0B, 0x0C0D0E0F}, {0x41424344, 0x45464748}, {0x497DF3D0, 0x72612CB5}},
    {{0x00010203, 0x04050607, 0x08090A0B, 0x0C0D0E0F}, {0x41414141, 0x41414141}, {0xE78F2D13, 0x744341D8}},
    {{0, 0, 0, 0}, {0x41424344, 0x45464748}, {0xA0390589, 0xF8B8EFA5}},
};

// The reference is held to the published words first, then the daemon's pair of functions. That
// earns the reference the right to judge the 8-cycle form in the next test, for which there is no
// published vector here.
TEST(fast_cipher, xtea_32_cycle_published_vectors_second_implementation_then_daemon) {
    for (const auto &v : xtea32_vectors) {
        SCOPED_TRACE(testing::Message() << std::hex << v.plain[0]);
        // xtea_enc works in place, so it gets a copy and the shared vector table stays intact for
        // the daemon's call.
        uint32_t ref[2] = {v.plain[0], v.plain[1]};
        cipher_ref::xtea_enc(ref, v.key, 32);
        EXPECT_EQ(ref[0], v.cipher[0]);
        EXPECT_EQ(ref[1], v.cipher[1]);
        uint32_t out[2] = {};
        encipher_new(v.plain, out, v.key, 32);
        EXPECT_EQ(out[0], v.cipher[0]);
        EXPECT_EQ(out[1], v.cipher[1]);
        uint32_t back[2] = {};
        decipher_new(out, back, v.key, 32);
        EXPECT_EQ(back[0], v.plain[0]);
        EXPECT_EQ(back[1], v.plain[1]);
    }
}

TEST(fast_cipher, eight_cycles_agree_with_the_second_implementation) {
    // The keys and blocks mix zeros, ones and set top bits, so that the 32-bit additions wrap and
    // the shifts meet a high bit. A signed or wider intermediate value would then give a different
    // result.
    const uint32_t keys[][4] = {{0, 0, 0, 0}, {0x04030201, 0x08070605, 0x0C0B0A09, 0x100F0E0D},
                                {0xFFFFFFFF, 0x80000000, 0x7FFFFFFF, 0x9E3779B9}};
    const uint32_t blocks[][2] = {{0, 0}, {0x20202020, 0x52454749}, {0xFFFFFFFF, 0xFFFFFFFF}, {1, 0x80000000}};
    for (const auto &k : keys)
        for (const auto &b : blocks) {
            uint32_t ref[2] = {b[0], b[1]};
            cipher_ref::xtea_enc(ref, k, 8);
            uint32_t out[2];
            encipher_new(b, out, k, 8);
            EXPECT_EQ(out[0], ref[0]);
            EXPECT_EQ(out[1], ref[1]);
            // One word may by chance come out equal to its input; both words staying the same
            // would mean no enciphering took place.
            EXPECT_FALSE(out[0] == b[0] && out[1] == b[1]);
            // Input and output are the same array, so decipher_new has to read both words before
            // it stores either.
            decipher_new(out, out, k, 8);  // in place
            EXPECT_EQ(out[0], b[0]);
            EXPECT_EQ(out[1], b[1]);
        }
}

// All sixteen bytes differ, so a key word put together in the wrong byte order or taken from the
// wrong place changes the result.
bytes key_bytes() { return hex("01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f 10"); }

TEST(fast_cipher, key_words_little_endian_block_words_big_endian) {
    // The key bytes sit in a temporary that is gone once this statement ends. The encryption below
    // therefore depends on the key having been taken over during the call.
    ASSERT_EQ(set_crypto_key(key_bytes().data(), 4), 0);
    bytes block = hex("11 22 33 44 55 66 77 88");
    bytes out(8);
    ASSERT_EQ(fast_encrypt(reinterpret_cast<char *>(block.data()), 8, reinterpret_cast<char *>(out.data())), 0);
    // Key bytes 01 02 03 04 are the word 0x04030201; the block's first 4 bytes its first word.
    const uint32_t k[4] = {0x04030201, 0x08070605, 0x0C0B0A09, 0x100F0E0D};
    const uint32_t v[2] = {0x11223344, 0x55667788};
    uint32_t w[2];
    encipher_new(v, w, k, 8);
    // Writes each word out with its top byte first: 0x11223344 would become 11 22 33 44. Key words
    // go the other way, so the test fails if the two orders are exchanged.
    bytes want = {uint8_t(w[0] >> 24), uint8_t(w[0] >> 16), uint8_t(w[0] >> 8), uint8_t(w[0]),
                  uint8_t(w[1] >> 24), uint8_t(w[1] >> 16), uint8_t(w[1] >> 8), uint8_t(w[1])};
    EXPECT_EQ(out, want) << dump(out);
    EXPECT_EQ(out, cipher_ref::fast(key_bytes(), block, true));
    EXPECT_EQ(block, hex("11 22 33 44 55 66 77 88")) << "separate output: the input stays";
}

TEST(fast_cipher, whole_blocks_only_each_block_alone_in_place) {
    ASSERT_EQ(set_crypto_key(key_bytes().data(), 4), 0);
    // Other key types change nothing.
    bytes other = hex("ff ff ff ff ff ff ff ff ff ff ff ff ff ff ff ff");
    // Both refused calls come after a good key was set. The comparison with the reference under
    // key_bytes() further down proves that neither of them disturbed it.
    EXPECT_EQ(set_crypto_key(other.data(), 3), -1);
    EXPECT_EQ(set_crypto_key(nullptr, 4), -1);

    std::string text = "    REGISTER sip:x SIP/2.0\r\nCSeq: 1 REGISTER\r\n\r\n";
    // Rounds up to the next multiple of 8 and adds at least one NUL even when the text already
    // fits. This text has 48 bytes and becomes (48 + 8) / 8 * 8 = 56; one of 49 bytes would also
    // become 56.
    text.resize((text.size() + 8) / 8 * 8, '\0');
    bytes plain = of(text);
    bytes buf = plain;
    char *p = reinterpret_cast<char *>(buf.data());
    // Source and destination are the same buffer, so this also checks that a block is read in full
    // before it is overwritten.
    ASSERT_EQ(fast_encrypt(p, static_cast<int>(buf.size()), p), 0);
    EXPECT_EQ(buf, cipher_ref::fast(key_bytes(), plain, true)) << dump(buf);
    ASSERT_EQ(fast_decrypt(p, static_cast<int>(buf.size()), p), 0);
    EXPECT_EQ(buf, plain);

    // Two equal blocks at different places encipher alike.
    bytes two = of("ABCDEFGHxxxxxxxxABCDEFGH");
    char *t = reinterpret_cast<char *>(two.data());
    ASSERT_EQ(fast_encrypt(t, 24, t), 0);
    // Blocks 1 and 3 hold the same eight letters with a different block between them. Equal
    // ciphertext shows that no block depends on its position or on the one before it.
    EXPECT_TRUE(std::equal(two.begin(), two.begin() + 8, two.begin() + 16));
    EXPECT_NE(bytes(two.begin(), two.begin() + 8), of("ABCDEFGH"));

    // The positive lengths are not multiples of 8; -8 is one, so it is refused for its sign alone.
    // None exceeds the 56-byte buffer, and a refusal must come before the first byte is changed.
    for (int len : {12, 7, 1, 15, -8}) {
        SCOPED_TRACE(len);
        bytes b = plain;
        char *q = reinterpret_cast<char *>(b.data());
        EXPECT_EQ(fast_encrypt(q, len, q), -1);
        EXPECT_EQ(fast_decrypt(q, len, q), -1);
        EXPECT_EQ(b, plain) << "nothing done";
    }
    // Zero is a multiple of 8 and counts as success with nothing to do, unlike the lengths above.
    EXPECT_EQ(fast_encrypt(p, 0, p), 0);
}

// A store of the test's own, for the settings the ciphers read from it.
class store_file {
public:
    // Points ORV_SYSCFG at a file in a fresh directory, so the loaders read the test's settings
    // instead of the machine's. The file does not exist until the first write().
    store_file() {
        char tmpl[] = "/tmp/orv-cipher-test.XXXXXX";
        dir_ = mkdtemp(tmpl) ? tmpl : "/tmp";
        path_ = dir_ + "/syscfg";
        // The old value is copied into a string at once, because the pointer from getenv need not
        // survive the setenv on the next line.
        if (const char *old = getenv("ORV_SYSCFG")) saved_ = old;
        setenv("ORV_SYSCFG", path_.c_str(), 1);
    }
    // Puts the earlier ORV_SYSCFG back for the tests that follow. The file has to go before the
    // directory, since rmdir removes only an empty one.
    ~store_file() {
        if (saved_.empty())
            unsetenv("ORV_SYSCFG");
        else
            setenv("ORV_SYSCFG", saved_.c_str(), 1);
        unlink(path_.c_str());
        rmdir(dir_.c_str());
    }
    // Opening with "w" empties the file, so every call replaces the whole store: a test that needs
    // several settings must write them together. A failed assertion here leaves only this
    // function, and the calling test goes on.
    void write(const std::string &text) {
        FILE *f = fopen(path_.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fputs(text.c_str(), f);
        fclose(f);
    }

private:
    std::string dir_, path_, saved_;
};

// Collects log text for as long as the object lives. The destructor clears the sink and does not
// put back an earlier one, so captures must not be nested: the end of the inner one would silence
// the outer one too.
class log_capture {
public:
    // The sink keeps this object's address, so a capture has to stay where it was built until it
    // is destroyed.
    log_capture() { klog_set_sink(&log_capture::sink, this); }
    ~log_capture() { klog_set_sink(nullptr, nullptr); }
    std::string text;

private:
    // A static member, because the logger takes a plain function pointer; the object comes back
    // through arg. Pieces are appended, so a search can span several log calls.
    static void sink(const char *t, void *arg) { static_cast<log_capture *>(arg)->text += t; }
};

// Enciphers under whichever key is loaded at the moment, which makes its result a fingerprint of
// that key. The input must be whole 8-byte blocks, since the return value is not looked at.
bytes fast_block(const bytes &plain) {
    bytes b = plain;
    char *p = reinterpret_cast<char *>(b.data());
    fast_encrypt(p, static_cast<int>(b.size()), p);
    return b;
}

TEST(fast_cipher, key_from_the_store_or_the_built_in_one) {
    store_file store;
    const bytes plain = of("INVITE s");
    const std::string key_hex = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";

    store.write("# no key\n");
    EXPECT_EQ(fast_crypt_load_key(), -1);
    // The built-in key is not known to the test. Its ciphertext of a fixed block stands in for it
    // and is compared later to tell which key is in force.
    const bytes built_in = fast_block(plain);

    store.write("FAST_CRYPT_KEY=" + key_hex + "\n");
    {
        log_capture log;
        EXPECT_EQ(fast_crypt_load_key(), 0);
        // Loading a good key may log something, but the digits of the key must not appear in it.
        EXPECT_EQ(log.text.find(key_hex), std::string::npos) << "the key was logged";
    }
    EXPECT_EQ(fast_block(plain), cipher_ref::fast(hex(key_hex), plain, true));
    EXPECT_NE(fast_block(plain), built_in);

    // Malformed: logged once, and the built-in key applies.
    for (const std::string &bad : {key_hex.substr(0, 31), key_hex + "0", "0g" + key_hex.substr(2), std::string()}) {
        SCOPED_TRACE(bad);
        // The good key is loaded again before each bad one. Without this, the built-in key left by
        // the previous round would still be there, and a loader that merely kept the old key would
        // pass.
        store.write("FAST_CRYPT_KEY=" + key_hex + "\n");
        ASSERT_EQ(fast_crypt_load_key(), 0);
        store.write("FAST_CRYPT_KEY=" + bad + "\n");
        log_capture log;
        EXPECT_EQ(fast_crypt_load_key(), -1);
        EXPECT_NE(log.text.find("FAST_CRYPT_KEY"), std::string::npos);
        // Searching for an empty string succeeds at position 0, so the check that the value is
        // absent can only be made for a non-empty value.
        if (!bad.empty()) {
            EXPECT_EQ(log.text.find(bad), std::string::npos) << "the value was logged";
        }
        EXPECT_EQ(fast_block(plain), built_in);
    }
}

// ---- known answers -----------------------------------------------------------------

using byte_op = std::function<bytes(bytes)>;

// Each byte has its nibbles swapped and is then XORed with the key text. With key text starting
// "90", 12 becomes 21 and 21 ^ 39 = 18, then AB becomes BA and BA ^ 30 = 8A. Both directions must
// return the length they were given, 0 for empty input.
byte_op ecm(bool encode) {
    return [encode](bytes b) {
        int r = encode ? ecm_encrypt(reinterpret_cast<char *>(b.data()), static_cast<int>(b.size()))
                       : ecm_decrypt(reinterpret_cast<char *>(b.data()), static_cast<int>(b.size()));
        EXPECT_EQ(r, static_cast<int>(b.size()));
        return b;
    };
}

// Variant 1 and every number not listed share the default branch, so an unknown variant gives a
// convert-16 object. The caller owns the object and must release it.
encryptent *et263_object(int variant) {
    switch (variant) {
    case 2: return create_convert_8();
    case 3: return create_parity_exchange_16();
    case 4: return create_parity_exchange_8();
    default: return create_convert_16();
    }
}

// One ET263 object of the variant over the datagram, result `want`.
byte_op et263(int variant, int depth, int want = 0, bool through_decrypt = false) {
    // Depth and length limit the part that is changed, rounded down to 4 bytes for 16-bit variants
    // and 2 for 8-bit ones. With 9 bytes and depth 40 under convert 16, the first 8 are used: the
    // pairs 01 02, 03 04, 05 06, 07 08 come out in reverse order and 09 stays.
    return [=](bytes b) {
        encryptent *e = et263_object(variant);
        EXPECT_NE(e, nullptr);
        if (!e) return b;
        // Calls go through the object's table of functions with the object as first argument.
        // Choosing decrypt here lets a row show that both entries perform the same transform.
        auto op = through_decrypt ? e->ops->decrypt : e->ops->encrypt;
        EXPECT_EQ(op(e, reinterpret_cast<char *>(b.data()), static_cast<int>(b.size()), depth), want);
        // Released after the call and through the same table, whatever the call returned, so a
        // failing row leaks nothing.
        e->ops->release(e);
        return b;
    };
}

// Values wrap after 255: in a run of 300 bytes, byte 256 is 0 again.
bytes counting(int n) {
    bytes b;
    for (int i = 0; i < n; i++) b.push_back(static_cast<uint8_t>(i));
    return b;
}

// head must not exceed n, or the reversal would run past the end of the vector.
bytes reversed_head(int n, int head) {
    bytes b = counting(n);
    std::reverse(b.begin(), b.begin() + head);
    return b;
}

// A phone of the test's own with the numbers 1001 (password pw1001), 1002 (no
// password) and 2001 on a second account, where the VOS cipher finds them.
struct vos_phone {
    // The phone lives inside this app, so the whole structure must stay in place while the cipher
    // holds a pointer to the phone.
    app owner;
    vos_phone() {
        kobj_set(&owner, "app", nullptr, KOBJ_MAGIC_INPLACE, nullptr);
        phone_init(&owner.phone, &owner);
        group *g = group_create(&owner.phone);
        klist_push_back(&owner.phone.groups, g);
        alias *a = alias_create(g);
        klist_push_back(&g->aliases, a);
        add(a, "1001", "pw1001");
        add(a, "1002", "");
        alias *b = alias_create(g);
        klist_push_back(&g->aliases, b);
        add(b, "2001", "pw2001");
        // Handed over last, when both accounts and their numbers are in the lists the cipher
        // searches.
        vos_crypt_set_phone(&owner.phone);
    }
    ~vos_phone() {
        // The cipher lets go of the phone before it is destroyed; in the other order it would hold
        // a pointer to freed accounts for a moment, and for good if this line were missing.
        vos_crypt_set_phone(nullptr);
        phone_destroy(&owner.phone);
    }
    // Builds the contact fully before linking it. The index is the list count before the push, so
    // 1001 gets 0 and 1002 gets 1 in the same account, and the first contact added becomes the
    // current one.
    static void add(alias *a, const char *number, const char *password) {
        contact *c = contact_create(a);
        c->s_dial_digits = number;
        c->s_passwd = password;
        c->i_index = a->contacts.count;
        klist_push_back(&a->contacts, c);
        if (!a->current_contact) a->current_contact = c;
    }
};

// A REGISTER of `size` bytes from that number.
std::string register_from(const std::string &number, size_t size) {
    std::string head = "REGISTER sip:example.org SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:5060;branch=z9hG4bK-1\r\n"
                       "From: <sip:" + number + "@example.org>;tag=1\r\nTo: <sip:" + number +
                       "@example.org>\r\nCall-ID: c1\r\nCSeq: 1 REGISTER\r\nX-Pad: ";
    std::string tail = "\r\nContent-Length: 0\r\n\r\n";
    // The comparison comes first because the sizes are unsigned and a subtraction below zero would
    // ask for a huge string. For 1001 the fixed text takes 209 bytes, so size 500 gives 291
    // padding letters, and size 0 gives the shortest complete request.
    return head + std::string(size > head.size() + tail.size() ? size - head.size() - tail.size() : 0, 'p') + tail;
}

// vos_encrypt on a heap copy: the new block, or the old one when it fails.
byte_op vos_enc(int want_length) {
    // The frame adds a 10-byte header and the identifier. For 500 bytes from 1001 that is 514 in
    // all, and the length field at bytes 6 and 7 counts what follows it: 2 + 4 + 500 = 506, or 01
    // FA.
    return [want_length](bytes b) {
        // The block must come from malloc because vos_encrypt takes the address of the pointer and
        // may put another block there. Whatever the pointer holds afterwards is copied and freed
        // here.
        char *block = static_cast<char *>(malloc(b.size()));
        memcpy(block, b.data(), b.size());
        int r = vos_encrypt(&block, static_cast<int>(b.size()));
        EXPECT_EQ(r, want_length);
        // On failure the original length is used, so a caller can check that the plain datagram
        // came through unchanged.
        bytes out(block, block + (r > 0 ? r : static_cast<int>(b.size())));
        free(block);
        return out;
    };
}

// vos_decrypt in place: the whole received length comes back.
byte_op vos_dec() {
    // The return value is left aside on purpose: the tests judge the whole buffer, including the
    // part after the payload. The pointer must still name the same memory, since it belongs to the
    // vector and not to malloc.
    return [](bytes b) {
        char *p = reinterpret_cast<char *>(b.data());
        vos_decrypt(&p, static_cast<int>(b.size()));
        EXPECT_EQ(p, reinterpret_cast<char *>(b.data())) << "the block moved";
        return b;
    };
}

bytes cat(bytes a, const bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Builds what a decoder leaves when the payload has moved to the front and the bytes freed behind
// it are cleared: 14 of them for VOS with a four-digit number, 4 for AVS.
bytes with_zeros(bytes b, size_t n) {
    b.resize(b.size() + n, 0);
    return b;
}

// The AVS table and the N2C multiplier the known answers use.
bytes test_table() {
    // Without the i / 16 term the pattern would repeat every 256 bytes, as 256 * 7 is a multiple
    // of 256. With it, byte 0 is 3 and byte 256 is 19, so reading from the wrong part of the table
    // shows up.
    bytes t(4096);
    for (size_t i = 0; i < t.size(); i++) t[i] = static_cast<uint8_t>(i * 7 + i / 16 + 3);
    return t;
}
// No spaces here, unlike dump, since the result is written as a setting: the 4096 table bytes
// become 8192 digits.
std::string hex_of(const bytes &b) {
    std::string o;
    char t[3];
    for (uint8_t x : b) {
        snprintf(t, sizeof(t), "%02x", x);
        o += t;
    }
    return o;
}
// A fixed second makes the generator's two draws repeatable, so whole AVS frames can be compared
// byte for byte.
constexpr time_t k_avs_time = 1800000000;
time_t avs_clock() { return k_avs_time; }
// SCNo and Factor as the generator draws them for a second.
std::pair<int, int> avs_draw(time_t t) {
    // rand_r keeps its state in this local variable, so working out the expected values does not
    // disturb the process-wide generator that one of the tests watches.
    unsigned seed = static_cast<unsigned>(t);
    int r1 = rand_r(&seed);
    // The first rand_r call has changed seed, so it is set anew from the time OR'ed with the first
    // draw. The second number thus depends on the first, and the order of the two draws matters.
    seed = static_cast<unsigned>(t) | static_cast<unsigned>(r1);
    int r2 = rand_r(&seed);
    return {r1 % 256, r2 % 256};
}

byte_op avs_enc(int want) {
    return [want](bytes b) {
        // malloc(0) may return null, so an empty input still gets one byte, and the copy is
        // skipped because an empty vector's data() may be null as well.
        char *block = static_cast<char *>(malloc(b.empty() ? 1 : b.size()));
        if (!b.empty()) memcpy(block, b.data(), b.size());
        int r = avs_encrypt(&block, static_cast<int>(b.size()));
        EXPECT_EQ(r, want);
        // A result of 0 means the datagram was left alone, so the original length is copied out
        // for comparison.
        bytes out(block, block + (r > 0 ? r : static_cast<int>(b.size())));
        free(block);
        return out;
    };
}
// The result is a flag and not a length: 1 when the buffer was decoded in place, 0 when it was
// passed over untouched.
byte_op avs_dec(int want) {
    return [want](bytes b) {
        EXPECT_EQ(avs_decrypt(reinterpret_cast<char *>(b.data()), static_cast<int>(b.size())), want);
        return b;
    };
}
byte_op n2c_enc(int want) {
    return [want](bytes b) {
        char *block = static_cast<char *>(malloc(b.empty() ? 1 : b.size()));
        if (!b.empty()) memcpy(block, b.data(), b.size());
        int r = n2c_encrypt(&block, static_cast<int>(b.size()));
        EXPECT_EQ(r, want);
        // Only a successful result may be used as an index; -1 would read in front of the block.
        // On success the block must hold one byte more than the length returned.
        if (r > 0) {
            EXPECT_EQ(block[r], '\0') << "a NUL after the frame";
        }
        bytes out(block, block + (r > 0 ? r : static_cast<int>(b.size())));
        free(block);
        return out;
    };
}
byte_op n2c_dec(int want) {
    return [want](bytes b) {
        // The decoder also takes the address of a pointer, so a local one is passed and then
        // checked to show that the work was done in the vector's own memory.
        char *p = reinterpret_cast<char *>(b.data());
        EXPECT_EQ(n2c_decrypt(&p, static_cast<int>(b.size())), want);
        EXPECT_EQ(p, reinterpret_cast<char *>(b.data())) << "the block moved";
        return b;
    };
}
constexpr uint64_t k_mult = 2654435;

bytes n2c_decoded(const bytes &payload) {
    // Inverts the encoding map by searching it for each payload byte. The map is a permutation, so
    // exactly one v matches and the output has as many bytes as the payload.
    bytes map = cipher_ref::n2c_map(k_mult), out;
    for (uint8_t b : payload)
        for (int v = 0; v < 256; v++)
            if (map[v] == b) out.push_back(static_cast<uint8_t>(v));
    // The payload moves to the front; the last 4 received bytes stay as they were.
    bytes whole = out;
    // A 9-byte frame has a 4-byte header and 5 payload bytes. After the move, positions 0 to 4
    // hold the decoded bytes and 5 to 8 still hold the received 20 30 40 50. The payload must have
    // at least 4 bytes for this to be right.
    whole.insert(whole.end(), payload.end() - 4, payload.end());
    return whole;
}

// The expected return value is bound into op by the helper that made it, so in and out need only
// describe the buffer before and after.
struct known_answer {
    const char *name;
    byte_op op;
    bytes in, out;
};

// The store holds ECM_CRYPT_KEY=abc: the key is MD5("abc") in hex,
// "900150983cd24fb0d6963f7d28e17f72".
std::vector<known_answer> known_answers() {
    // The expected frames are computed when this is called, but the operations run later in the
    // loop, so settings, clock and phone must be ready by then. The AVS decoding row uses row 17
    // and factor 200, which do not come from the clock: the decoder has to take both from the
    // frame.
    return {
        {"ECM nibbles swapped then K[0], K[1]", ecm(true), hex("12 AB"), hex("18 8A")},
        {"ECM decode", ecm(false), hex("18 8A"), hex("12 AB")},
        {"ECM index 32 and 33 use K[0] and K[1] again", ecm(true), bytes(34, 0),
         of("900150983cd24fb0d6963f7d28e17f7290")},
        {"ECM empty", ecm(true), bytes(), bytes()},
        {"ET263 convert 16, L 9: N 8", et263(1, 40), hex("01 02 03 04 05 06 07 08 09"),
         hex("07 08 05 06 03 04 01 02 09")},
        {"ET263 unknown variant acts as convert 16", et263(7, 40), hex("01 02 03 04 05 06 07 08 09"),
         hex("07 08 05 06 03 04 01 02 09")},
        {"ET263 convert 8 reverses 0..39 of 100", et263(2, 40), counting(100), reversed_head(100, 40)},
        {"ET263 parity exchange 16", et263(3, 40), hex("01 02 03 04 05 06"), hex("03 04 01 02 05 06")},
        {"ET263 parity exchange 8", et263(4, 40), hex("01 02 03"), hex("02 01 03")},
        {"ET263 decrypt is the same transform", et263(3, 40, 0, true), hex("01 02 03 04 05 06"),
         hex("03 04 01 02 05 06")},
        {"ET263 depth 3 under a 16-bit variant", et263(1, 3, -1), hex("01 02 03 04 05 06"),
         hex("01 02 03 04 05 06")},
        {"ET263 depth 1 under an 8-bit variant", et263(4, 1, -1), hex("01 02 03"), hex("01 02 03")},
        {"ET263 3 bytes under a 16-bit variant", et263(3, 40), hex("01 02 03"), hex("01 02 03")},
        {"VOS header of a 500-byte datagram for 1001", vos_enc(514), of(register_from("1001", 500)),
         cat(cat(hex("4B 53 00 00 00 01 01 FA 00 04"), of("1001")), cipher_ref::rc4("pw1001", of(register_from("1001", 500))))},
        {"VOS decode: payload to the front, zeros after", vos_dec(),
         cipher_ref::vos_frame("1001", "pw1001", of(register_from("1001", 500))),
         with_zeros(of(register_from("1001", 500)), 14)},
        {"VOS empty password: RC4 keyed by one zero byte", vos_enc(500 + 14), of(register_from("1002", 500)),
         cat(cat(hex("4B 53 00 00 00 01 01 FA 00 04"), of("1002")), cipher_ref::rc4(std::string(1, '\0'), of(register_from("1002", 500))))},
        {"VOS 8 bytes: nothing read past them", vos_dec(), hex("4B 53 00 00 00 01 00 00"), hex("4B 53 00 00 00 01 00 00")},
        {"AVS 300 bytes become 304", avs_enc(304), counting(300),
         cipher_ref::avs_frame(test_table(), avs_draw(k_avs_time).first, avs_draw(k_avs_time).second, counting(300))},
        {"AVS 304 decode to the 300 and 4 zeros", avs_dec(1),
         cipher_ref::avs_frame(test_table(), 17, 200, counting(300)), with_zeros(counting(300), 4)},
        {"AVS empty: nothing done", avs_enc(0), bytes(), bytes()},
        {"AVS 4 bytes not examined", avs_dec(0), hex("00 00 00 04"), hex("00 00 00 04")},
        {"N2C 9 bytes, header 1, length 5, decoded", n2c_dec(5), hex("00 01 00 05 10 20 30 40 50"),
         n2c_decoded(hex("10 20 30 40 50"))},
        {"N2C 8 bytes rejected", n2c_dec(-1), hex("00 01 00 04 10 20 30 40"), hex("00 01 00 04 10 20 30 40")},
        {"N2C frame", n2c_enc(9), hex("00 01 7f 80 ff"), cipher_ref::n2c_frame(cipher_ref::n2c_map(k_mult), hex("00 01 7f 80 ff"))},
        {"N2C empty fails", n2c_enc(-1), bytes(), bytes()},
        {"ET263 depth 6 rounds down to 4", et263(1, 6), hex("01 02 03 04 05 06 07 08"),
         hex("03 04 01 02 05 06 07 08")},
    };
}

TEST(cipher_known_answers, table) {
    store_file store;
    // All three settings go into one write, because a second write would wipe out the first.
    store.write("ECM_CRYPT_KEY=abc\nAVS_SECRET_DATA=" + hex_of(test_table()) + "\nN2C_CRYPT_MULT=" +
                std::to_string(k_mult) + "\n");
    ASSERT_EQ(ecm_crypt_init(), 0);
    ASSERT_EQ(avs_load_table(), 0);
    // The N2C map is built only when none exists yet. Clearing MapSize makes the next call build
    // it again with this store's multiplier and not keep one from an earlier test.
    MapSize = 0;
    init_security_map();
    avs_set_clock(avs_clock);
    // Must outlive the loop, as the VOS rows look up their passwords in this phone.
    vos_phone numbers;
    for (const auto &k : known_answers()) {
        SCOPED_TRACE(k.name);
        bytes got = k.op(k.in);
        EXPECT_EQ(got, k.out) << dump(got);
    }
    // The clock is global, so the fixed second must not stay behind for later tests.
    avs_set_clock(nullptr);
}

TEST(ecm_cipher, key_derived_once_default_key_lowercase_round_trip) {
    store_file store;
    const bytes plain = of("SIP/2.0 200 OK\r\nCSeq: 1 REGISTER\r\n\r\n");
    store.write("ECM_CRYPT_KEY=abc\n");
    ASSERT_EQ(ecm_crypt_init(), 0);
    EXPECT_EQ(ecm_init, 1);
    bytes abc = ecm(true)(plain);
    EXPECT_EQ(ecm(false)(abc), plain);
    // Once derived, a change of the setting is not seen.
    store.write("ECM_CRYPT_KEY=other\n");
    // The store has changed but ecm_crypt_init has not been called again, so encryption must go on
    // with the key derived from "abc".
    EXPECT_EQ(ecm(true)(plain), abc);

    // Missing and empty both take the built-in key text.
    store.write("ECM_CRYPT_KEY=\n");
    // An explicit call derives the key anew even though one is already set; the comparison with
    // the MD5 of "abc" below would fail otherwise.
    ecm_crypt_init();
    // A zero byte stays zero when its nibbles are swapped, and zero XOR key is the key.
    // Enciphering 32 zeros therefore shows the whole key text without access to it.
    bytes zeros = ecm(true)(bytes(32, 0));  // the key itself
    store.write("# none\n");
    ecm_crypt_init();
    EXPECT_EQ(ecm(true)(bytes(32, 0)), zeros);
    EXPECT_NE(zeros, of("900150983cd24fb0d6963f7d28e17f72"));
    for (uint8_t c : zeros) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << int(c);
}

TEST(et263_cipher, every_variant_depth_and_length_agrees_with_the_second_implementation) {
    for (int variant : {1, 2, 3, 4})
        for (int depth : {-1, 0, 1, 2, 3, 4, 5, 8, 39, 40, 41, 1000})
            for (int len : {0, 1, 2, 3, 4, 5, 7, 8, 9, 40, 41, 100}) {
                SCOPED_TRACE(testing::Message() << "variant " << variant << " depth " << depth << " len " << len);
                bytes in = counting(len);
                // The 8-bit variants exchange single bytes in pairs, so they need 2 bytes; the
                // 16-bit ones exchange two-byte words and need 4. Depth 3 is thus valid for
                // variant 2 and an error for variant 1.
                int unit = (variant == 2 || variant == 4) ? 2 : 4;
                // Only the depth decides between 0 and -1. A datagram shorter than the unit is
                // still a success in which nothing moves, which the lengths 0 to 3 cover.
                bytes got = et263(variant, depth, depth < unit ? -1 : 0)(in);
                EXPECT_EQ(got, cipher_ref::et263(variant, depth, in)) << dump(got);
                // Its own inverse.
                EXPECT_EQ(et263(variant, depth, depth < unit ? -1 : 0)(got), in);
            }
}

TEST(et263_cipher, switch_off_does_nothing_and_a_useless_depth_is_said_at_start) {
    // The switch, variant and depth are globals, so they are reset here and again at the end to
    // keep this test apart from its neighbours.
    settings_reset();
    bytes b = counting(10);
    EXPECT_EQ(et263_crypt(reinterpret_cast<char *>(b.data()), 10), 0);
    EXPECT_EQ(b, counting(10));
    gi_et263_crypt = 1;
    struct {
        // Depths on both sides of each limit: 3 and 4 around the 16-bit unit, 1 and 2 around the
        // 8-bit one. The unknown variant 9 is refused with depth 2, which fits its treatment as a
        // 16-bit variant.
        int variant, depth, result;
    } rows[] = {{1, 3, -1}, {3, 3, -1}, {1, 4, 0}, {2, 1, -1}, {4, 2, 0}, {2, 3, 0}, {9, 2, -1}};
    for (const auto &r : rows) {
        gi_et263_crypt_t = r.variant;
        gi_et263_crypt_l = r.depth;
        log_capture log;
        EXPECT_EQ(et263_check_depth(), r.result) << r.variant << "/" << r.depth;
        // Compares two truth values, so the test fails both when a useless depth goes unreported
        // and when a usable one is complained about.
        EXPECT_EQ(log.text.find("ET263 depth") != std::string::npos, r.result < 0) << log.text;
    }
    settings_reset();
}

// ---- VOS --------------------------------------------------------------------------

std::string response_to(const std::string &number) {
    // From carries 9999 and only To carries the number asked for, so taking the identifier from
    // the wrong header gives a visibly different answer.
    return "SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP 10.0.0.1;branch=z9hG4bK-2\r\nFrom: <sip:9999@example.org>;tag=a\r\n"
           "To: <sip:" + number + "@example.org>;tag=b\r\nCall-ID: c2\r\nCSeq: 1 INVITE\r\nContent-Length: 0\r\n\r\n";
}

TEST(vos_cipher, identifier_from_to_in_responses_from_from_in_requests) {
    EXPECT_STREQ(get_vos_id_by_msg(response_to("1001").c_str()), "1001");
    EXPECT_STREQ(get_vos_id_by_msg(register_from("1001", 0).c_str()), "1001");
    std::string long_user(200, '7');
    // A user part of 200 digits is cut to 127 characters, not refused.
    EXPECT_STREQ(get_vos_id_by_msg(register_from(long_user, 0).c_str()), long_user.substr(0, 127).c_str());
    std::string no_user = register_from("1001", 0);
    // The text replaced is 16 characters long, up to and including the '@', which leaves "From:
    // <sip:example.org>". Such a message parses but has no user, so the answer is an empty string,
    // while text that is not SIP gives null.
    no_user.replace(no_user.find("From: <sip:1001@"), 16, "From: <sip:");
    EXPECT_STREQ(get_vos_id_by_msg(no_user.c_str()), "");
    EXPECT_EQ(get_vos_id_by_msg("not SIP at all"), nullptr);
    EXPECT_EQ(get_vos_id_by_msg(nullptr), nullptr);
}

TEST(vos_cipher, sending_fails_plain_for_unknown_numbers_no_user_and_a_wrapping_length) {
    vos_phone numbers;
    log_capture log;
    std::string no_user = register_from("1001", 0);
    no_user.replace(no_user.find("From: <sip:1001@"), 16, "From: <sip:");
    // The last entry is one byte over the limit: 65,522 bytes plus 14 make 65,536, more than a
    // datagram of 65,535. The others fail because no account has the number, because there is no
    // user, or because the text cannot be parsed.
    for (const std::string &text : {register_from("3001", 300), no_user, std::string("garbage"),
                                    register_from("1001", 65525 - 4 + 1)}) {
        SCOPED_TRACE(text.substr(0, 40));
        EXPECT_EQ(vos_enc(-1)(of(text)), of(text));
    }
    EXPECT_NE(log.text.find("FUNCTION FAILED"), std::string::npos);
    // The largest datagram whose length field still fits: 65,535 bytes framed.
    bytes top = vos_enc(65535)(of(register_from("1001", 65525 - 4)));
    // FF F7 is 65,527, which is 2 + 4 + 65,521: the length field leaves out the 8 bytes up to its
    // own end, and 8 + 65,527 = 65,535.
    EXPECT_EQ(bytes(top.begin(), top.begin() + 8), hex("4B 53 00 00 00 01 FF F7"));
    EXPECT_EQ(top, cipher_ref::vos_frame("1001", "pw1001", of(register_from("1001", 65525 - 4))));
    // The second account's number takes its own password.
    EXPECT_EQ(vos_enc(300 + 14)(of(register_from("2001", 300))),
              cipher_ref::vos_frame("2001", "pw2001", of(register_from("2001", 300))));
    EXPECT_EQ(log.text.find("pw1001"), std::string::npos) << "a password was logged";
    EXPECT_EQ(log.text.find("pw2001"), std::string::npos) << "a password was logged";
}

TEST(vos_cipher, received_datagrams_not_in_vos_form_stay_as_they_are) {
    vos_phone numbers;
    const bytes good = cipher_ref::vos_frame("1001", "pw1001", of(response_to("1001")));
    // Overwrites the length field, high byte first. The correct value is the datagram size less 8,
    // so the rows using size less 7 and size less 9 miss it by one on either side.
    auto field = [](bytes b, int v) {
        b[6] = static_cast<uint8_t>(v >> 8);
        b[7] = static_cast<uint8_t>(v);
        return b;
    };
    bytes id_past_end = good;
    id_past_end[9] = 0xFF;  // identifier running past the datagram
    bytes short_field = hex("4B 53 00 00 00 01 00 03 00 04 31 30 30 31");  // field 3 < 2 + 4, and 11 != 14
    // Here the lengths agree, 6 = 2 + 4 and 14 bytes in all, but no byte is left for a payload.
    // The datagram must be refused for that reason alone.
    bytes empty_payload = hex("4B 53 00 00 00 01 00 06 00 04 31 30 30 31");
    bytes wrong_id = good;
    wrong_id[0] = 0x4C;
    const bytes rows[] = {
        bytes(good.begin(), good.begin() + 7),                  // 7 bytes
        hex("4B 53 00 00 00 01 00 00"),                         // 8 bytes, field matching
        hex("4B 53 00 00 00 01 00 01 00"),                      // 9 bytes, field matching
        field(good, static_cast<int>(good.size()) - 7),         // length field one too big
        field(good, static_cast<int>(good.size()) - 9),         // one too small
        id_past_end,
        short_field,
        empty_payload,
        wrong_id,
        cipher_ref::vos_frame("3001", "x", of(response_to("3001"))),  // no account with that number
        of(response_to("1001")),                                     // plain SIP
    };
    log_capture log;
    for (const auto &r : rows) {
        SCOPED_TRACE(dump(r));
        // Every refusal has to be made before anything is written, since the datagram is then
        // handed on as received.
        EXPECT_EQ(vos_dec()(r), r);
    }
    EXPECT_NE(log.text.find("can not get password!"), std::string::npos);
    // And the good one decodes, its identifier logged, not its password.
    EXPECT_EQ(vos_dec()(good), with_zeros(of(response_to("1001")), 14));
    EXPECT_NE(log.text.find("identifier = 1001"), std::string::npos);
    EXPECT_EQ(log.text.find("pw1001"), std::string::npos);
}

TEST(vos_cipher, key_record_and_its_two_inner_steps) {
    vos_phone numbers;
    // An identifier of 256 characters is refused, as is a null one, and no record is made in
    // either case.
    EXPECT_EQ(create_voscrypt(std::string(256, '1').c_str(), "pw"), nullptr);
    EXPECT_EQ(create_voscrypt(nullptr, "pw"), nullptr);
    voscrypt *r = create_voscrypt("1001", "pw1001");
    ASSERT_NE(r, nullptr);
    bytes text = of(response_to("1001"));
    char *p = reinterpret_cast<char *>(text.data());
    int total = vos_crypt_encrypt(r, &p, static_cast<int>(text.size()));
    ASSERT_EQ(total, static_cast<int>(text.size()) + 14);
    // The frame is written to the record's own output block, and text stays plain. It is copied
    // out here because releasing the record below ends the life of that block.
    bytes framed(r->output.get(), r->output.get() + total);
    EXPECT_EQ(framed, cipher_ref::vos_frame("1001", "pw1001", text));
    {
        log_capture log;
        vos_crypt_release(r);
        size_t first = log.text.find("CHECKPOINT");
        ASSERT_NE(first, std::string::npos);
        EXPECT_NE(log.text.find("CHECKPOINT", first + 1), std::string::npos) << "one for each of password and block";
    }
    char *q = reinterpret_cast<char *>(framed.data());
    // The return value is the payload length without the 14 bytes of framing, so only that many
    // bytes are compared afterwards.
    EXPECT_EQ(vos_crypt_decrypt(&q, total), static_cast<int>(text.size()));
    EXPECT_EQ(bytes(framed.begin(), framed.begin() + static_cast<long>(text.size())), text);
}

// ---- AVS and N2C ------------------------------------------------------------------

class table_ciphers : public ::testing::Test {
protected:
    void SetUp() override {
        // Runs before each test and loads table and map anew, as both are global and the tests
        // change them. If an assertion fails here, the test body is skipped.
        store.write("AVS_SECRET_DATA=" + hex_of(test_table()) + "\nN2C_CRYPT_MULT=" + std::to_string(k_mult) + "\n");
        ASSERT_EQ(avs_load_table(), 0);
        MapSize = 0;
        init_security_map();
        ASSERT_NE(create_n2c_crypt(), nullptr);
    }
    // Clears the clock even after a failed assertion, which a line at the end of a test body could
    // not promise.
    void TearDown() override { avs_set_clock(nullptr); }
    // Being a member, the store exists before SetUp writes to it and is removed only after
    // TearDown.
    store_file store;
};

TEST_F(table_ciphers, n2c_map_is_the_permutation_of_the_multiplier_and_round_trips) {
    EXPECT_EQ(MapSize, 256);
    EXPECT_EQ(bytes(EncodeMapTable, EncodeMapTable + 256), cipher_ref::n2c_map(k_mult));
    // If decoding undoes encoding for all 256 values, no two values can share a code, so this also
    // proves that the map is a permutation.
    for (int v = 0; v < 256; v++) EXPECT_EQ(DecodeMapTable[EncodeMapTable[v]], v);
    // Built once: a second call with another multiplier in the store changes nothing.
    store.write("N2C_CRYPT_MULT=3\n");
    init_security_map();
    EXPECT_EQ(bytes(EncodeMapTable, EncodeMapTable + 256), cipher_ref::n2c_map(k_mult));
    // Large multipliers: j * M needs 64 bits.
    store.write("N2C_CRYPT_MULT=2147483647\n");
    // With this multiplier the product for j = 255 is about 5.5 * 10^11, far beyond 32 bits; a
    // narrower product would wrap and give another permutation.
    MapSize = 0;
    init_security_map();
    EXPECT_EQ(bytes(EncodeMapTable, EncodeMapTable + 256), cipher_ref::n2c_map(2147483647));
    // Zero, one above the largest accepted value 2147483647, a negative number, digits followed by
    // a letter, an empty value, and a number too large for 64 bits. Each is to be logged and
    // replaced.
    for (const char *bad : {"0", "2147483648", "-5", "12a", "", "99999999999999999999"}) {
        SCOPED_TRACE(bad);
        store.write(std::string("N2C_CRYPT_MULT=") + bad + "\n");
        MapSize = 0;
        log_capture log;
        init_security_map();
        EXPECT_NE(log.text.find("N2C_CRYPT_MULT"), std::string::npos);
        bytes built_in(EncodeMapTable, EncodeMapTable + 256);
        store.write("# none\n");
        // The built-in multiplier is not known here, so the map after a bad setting is compared
        // with the map built when the setting is absent.
        MapSize = 0;
        init_security_map();
        EXPECT_EQ(bytes(EncodeMapTable, EncodeMapTable + 256), built_in) << "the built-in multiplier";
    }
    // The loop left the built-in multiplier in use, so the known one is loaded again before the
    // round trips are compared with the reference.
    store.write("N2C_CRYPT_MULT=" + std::to_string(k_mult) + "\n");
    MapSize = 0;
    init_security_map();
    // From 5, the shortest payload the decoder accepts, to 65,531, which with the 4 header bytes
    // fills a datagram of 65,535.
    for (int len : {5, 6, 100, 1500, 65531}) {
        SCOPED_TRACE(len);
        bytes d(static_cast<size_t>(len));
        // 31 is odd, so any 256 bytes in a row are all different; the longer runs therefore pass
        // through every entry of both maps.
        for (int i = 0; i < len; i++) d[static_cast<size_t>(i)] = static_cast<uint8_t>(i * 31 + 7);
        bytes framed = n2c_enc(len + 4)(d);
        EXPECT_EQ(framed, cipher_ref::n2c_frame(cipher_ref::n2c_map(k_mult), d));
        bytes back = n2c_dec(len)(framed);
        EXPECT_EQ(bytes(back.begin(), back.begin() + len), d);
    }
}

TEST_F(table_ciphers, n2c_rejects_what_is_not_its_own_and_wrapping_lengths) {
    const bytes good = cipher_ref::n2c_frame(cipher_ref::n2c_map(k_mult), of("SIP/2.0 200 OK\r\n\r\n"));
    bytes bad_header = good, long_field = good, short_field = good;
    // Each copy has one fault only: a header value other than 1, or a length field one above or
    // one below the payload's 18 bytes. The length check must be exact in both directions.
    bad_header[1] = 2;
    long_field[3]++;
    short_field[3]--;
    for (const bytes &r : {bad_header, long_field, short_field, of("REGISTER sip:x SIP/2.0\r\n\r\n"), hex("00 01"),
                           bytes(good.begin(), good.begin() + 8)}) {
        SCOPED_TRACE(dump(r));
        EXPECT_EQ(n2c_dec(-1)(r), r);
    }
    // 65,532 bytes plus the 4-byte header would be 65,536, so the call fails and the plain data
    // stays.
    EXPECT_EQ(n2c_enc(-1)(bytes(65532, 'x')), bytes(65532, 'x'));
}

TEST_F(table_ciphers, avs_round_trips_same_second_same_row_and_leaves_rand_alone) {
    avs_set_clock(avs_clock);
    const bytes d = of("REGISTER sip:example.org SIP/2.0\r\nCSeq: 1 REGISTER\r\n\r\n");
    srand(4321);
    // Records the first number that follows this seed, then seeds again. If encryption called
    // srand or rand in between, the rand() below would give a different number.
    const int next = rand();
    srand(4321);
    bytes a = avs_enc(static_cast<int>(d.size()) + 4)(d);
    bytes b = avs_enc(static_cast<int>(d.size()) + 4)(d);
    EXPECT_EQ(rand(), next) << "the process-wide generator was reseeded or drawn from";
    EXPECT_EQ(a[0], b[0]);
    EXPECT_EQ(a[1], b[1]);
    EXPECT_EQ(a[0], avs_draw(k_avs_time).first);
    EXPECT_EQ(a[1], avs_draw(k_avs_time).second);
    bytes plain;
    // The second implementation opens the daemon's frame, so an error made alike in the daemon's
    // own encoder and decoder cannot cancel out.
    ASSERT_TRUE(cipher_ref::avs_unframe(test_table(), a, &plain));
    EXPECT_EQ(plain, d);
    EXPECT_EQ(avs_dec(1)(a), with_zeros(d, 4));
    // Another second, another row or factor.
    avs_set_clock([]() -> time_t { return k_avs_time + 1; });
    bytes c = avs_enc(static_cast<int>(d.size()) + 4)(d);
    EXPECT_TRUE(c[0] != a[0] || c[1] != a[1]);
    EXPECT_EQ(avs_dec(1)(c), with_zeros(d, 4));
    // Every row and factor decodes.
    for (int scno : {0, 1, 128, 255})
        for (int factor : {0, 0x5A, 255}) EXPECT_EQ(avs_dec(1)(cipher_ref::avs_frame(test_table(), scno, factor, d)), with_zeros(d, 4));
}

TEST_F(table_ciphers, avs_passes_plain_sip_and_refuses_wrapping_lengths) {
    const bytes plain = of("REGISTER sip:example.org SIP/2.0\r\nCSeq: 1 REGISTER\r\nContent-Length: 0\r\n\r\n");
    // A complete SIP request, two inputs of at most 4 bytes, and a 5-byte one. All must come back
    // unchanged with result 0.
    for (const bytes &r : {plain, hex("01"), hex("01 02 03 04"), hex("00 00 00 05 00")}) {
        SCOPED_TRACE(dump(r));
        EXPECT_EQ(avs_dec(0)(r), r);
    }
    // The refusal is reported as 0, where VOS and N2C give -1. 65,532 + 4 passes 65,535; the next
    // line shows that one byte less is accepted and fills it exactly.
    EXPECT_EQ(avs_enc(0)(bytes(65532, 'x')), bytes(65532, 'x'));
    EXPECT_EQ(avs_enc(65535)(bytes(65531, 'x')).size(), 65535u);
}

TEST_F(table_ciphers, avs_table_from_the_store_or_the_built_in_one) {
    avs_set_clock(avs_clock);
    const bytes d = of("OPTIONS sip:x SIP/2.0\r\n\r\n");
    const auto draw = avs_draw(k_avs_time);
    // Checks that the table from the store is in use before it is taken away; otherwise the
    // differing result further down would prove nothing.
    EXPECT_EQ(avs_enc(static_cast<int>(d.size()) + 4)(d), cipher_ref::avs_frame(test_table(), draw.first, draw.second, d));
    store.write("# none\n");
    EXPECT_EQ(avs_load_table(), -1);
    const bytes built_in = avs_enc(static_cast<int>(d.size()) + 4)(d);
    EXPECT_NE(built_in, cipher_ref::avs_frame(test_table(), draw.first, draw.second, d));
    std::string good = hex_of(test_table());
    // One digit short, one byte too long, and a first byte that is not hex. The table is accepted
    // only as exactly 8192 hex digits.
    for (const std::string &bad : {good.substr(1), good + "00", "zz" + good.substr(2)}) {
        store.write("AVS_SECRET_DATA=" + bad + "\n");
        log_capture log;
        EXPECT_EQ(avs_load_table(), -1);
        EXPECT_NE(log.text.find("AVS_SECRET_DATA"), std::string::npos);
        // The 40 digits from position 10 occur in all three bad values, so the one search detects
        // a logged value whichever fault it has.
        EXPECT_EQ(log.text.find(good.substr(10, 40)), std::string::npos) << "the table was logged";
        EXPECT_EQ(avs_enc(static_cast<int>(d.size()) + 4)(d), built_in);
    }
}

}  // namespace
