// The payload cipher steps of the transport: what goes on the wire under each
// cipher, what a ciphered datagram from the server becomes before the parser,
// which cipher each direction takes when several are switched on, and what
// happens to plain SIP from a peer without the cipher. The wire bytes expected
// come from the second implementations in support/cipher_ref.h.
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "cipher/avscrypt.h"
#include "cipher/ecmcrypt.h"
#include "cipher/fastcrypt.h"
#include "cipher/n2c_crypt.h"
#include "cipher/voscrypt.h"
#include "phone/alias.h"
#include "phone/contact.h"
#include "phone/group.h"
#include "support/cipher_ref.h"
#include "support/hex.h"
#include "support/transport_helpers.h"

namespace transport_test {
namespace {

using cipher_ref::bytes;

const std::string k_options =
    "OPTIONS sip:alice@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bK-ok\r\n"
    "From: <sip:bob@127.0.0.1>;tag=ok\r\nTo: <sip:alice@127.0.0.1>\r\nCall-ID: ok@127.0.0.1\r\n"
    "CSeq: 9 OPTIONS\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n";

std::string str(const bytes &b) { return std::string(b.begin(), b.end()); }
bytes raw(const std::string &s) { return bytes(s.begin(), s.end()); }

class cipher_path : public transport_fixture {
protected:
    ksock *sip() { return ksock_find(&a.sockets, a.phone.sip_socket); }
    // One datagram through the send path: what the peer receives.
    std::string sent(const std::string &text) {
        sockaddr_in to = peer_addr;
        EXPECT_EQ(ksock_sendto(&a.sockets, a.phone.sip_socket, text.data(), text.size(),
                               reinterpret_cast<sockaddr *>(&to), sizeof(to)),
                  0);
        EXPECT_EQ(transport_send(sip()), 0);
        auto got = peer_drain(1000);
        EXPECT_EQ(got.size(), 1u);
        return got.empty() ? std::string() : got[0].bytes;
    }
    // One datagram from the peer through the receive path: true when `plain`
    // reached the parser as the received text.
    bool reaches_parser(const std::string &wire, const std::string &plain) {
        log_capture log;
        peer_send(wire);
        pollfd p{a.phone.sip_socket, POLLIN, 0};
        EXPECT_EQ(poll(&p, 1, 2000), 1);
        last_rc = transport_recv(sip());  // -1 for a fast-cipher datagram of an odd length
        settle();
        return log.has("Receive a Message:\n" + plain);
    }
    void rc4_key(const char *k) {
        key_ = k;
        gs_rc4_key = key_.data();
    }
    std::string key_;
    int last_rc = 0;
};

TEST_F(cipher_path, rc4_both_directions_with_and_without_a_key) {
    gi_rc4_crypt = 1;
    for (const char *k : {"", "s3cret-key"}) {
        SCOPED_TRACE(std::string("key '") + k + "'");
        rc4_key(k);
        log_capture log;
        EXPECT_EQ(sent(k_options), str(cipher_ref::rc4(k, raw(k_options))));
        EXPECT_TRUE(reaches_parser(str(cipher_ref::rc4(k, raw(k_options))), k_options));
        // Each datagram starts at the beginning of the key stream.
        EXPECT_EQ(sent(k_options), str(cipher_ref::rc4(k, raw(k_options))));
        if (*k) {
            EXPECT_FALSE(log.has(k)) << "the key was logged";
        }
        // Plain SIP from a peer without the cipher does not survive.
        EXPECT_FALSE(reaches_parser(k_options, k_options));
    }
}

const bytes k_fast_key = wire_test::hex("00112233445566778899aabbccddeeff");

std::string fast_wire(const std::string &framed) { return str(cipher_ref::fast(k_fast_key, raw(framed), true)); }

TEST_F(cipher_path, fast_framing_on_the_wire) {
    gi_fast_crypt = 1;
    ASSERT_EQ(set_crypto_key(k_fast_key.data(), 4), 0);
    struct {
        std::string datagram, framed;
    } rows[] = {
        {"a", "a"},  // one or two bytes (a keepalive) go out as they are
        {"ab", "ab"},
        {"abc", fast_wire("    abc" + std::string(1, '\0'))},
        {"abcdefg", fast_wire("        abcdefg" + std::string(1, '\0'))},
        {"abcdef", fast_wire(" abcdef" + std::string(1, '\0'))},
        {k_options, fast_wire(std::string(8 - (k_options.size() + 1) % 8, ' ') + k_options + std::string(1, '\0'))},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.datagram.substr(0, 10));
        std::string wire = sent(r.datagram);
        EXPECT_EQ(wire, r.framed);
        EXPECT_EQ(wire.size() % 8 == 0, r.datagram.size() > 2);
    }
}

TEST_F(cipher_path, fast_received_padding_and_terminator_removed) {
    gi_fast_crypt = 1;
    ASSERT_EQ(set_crypto_key(k_fast_key.data(), 4), 0);
    std::string framed = std::string(8 - (k_options.size() + 1) % 8, ' ') + k_options + std::string(1, '\0');
    EXPECT_TRUE(reaches_parser(fast_wire(framed), k_options));
    // Seven bytes or fewer (keepalives) come plain.
    log_capture log;
    EXPECT_FALSE(reaches_parser("\r\n\r\n", "x"));
    EXPECT_FALSE(log.has("fast_decrypt() error"));
    // Plain SIP of a multiple of 8 bytes deciphers to noise.
    std::string plain8 = k_options + std::string(8 - k_options.size() % 8, ' ');
    EXPECT_FALSE(reaches_parser(plain8, k_options));
}

TEST_F(cipher_path, fast_received_odd_lengths_dropped_and_blank_datagrams_stay_inside_the_buffer) {
    gi_fast_crypt = 1;
    ASSERT_EQ(set_crypto_key(k_fast_key.data(), 4), 0);
    {
        log_capture log;
        peer_send(std::string(12, 'x'));
        pollfd p{a.phone.sip_socket, POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 2000), 1);
        EXPECT_EQ(transport_recv(sip()), -1);
        EXPECT_TRUE(log.has("fast_decrypt() error: len=12"));
    }
    // Deciphering to spaces only, or NULs only: stripped to nothing, no read
    // before the buffer (the sanitizers would see it), nothing parsed.
    for (const std::string &blank : {std::string(16, ' '), std::string(16, '\0'), std::string(8, ' ') + std::string(8, '\0')}) {
        log_capture log;
        peer_send(fast_wire(blank));
        pollfd p{a.phone.sip_socket, POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 2000), 1);
        EXPECT_EQ(transport_recv(sip()), 0);
        EXPECT_FALSE(log.has("Receive a Message"));
        EXPECT_EQ(gs_buffer[0], '\0');
    }
}

// ---- each direction's order -------------------------------------------------------

enum cipher_id { FAST, RC4, ET263, VOS, AVS, N2C, ECM };
const char *const k_names[] = {"fast", "RC4", "ET263", "VOS", "AVS", "N2C", "ECM"};
const cipher_id k_send_order[] = {FAST, RC4, ET263, VOS, AVS, N2C, ECM};
const cipher_id k_recv_order[] = {ET263, VOS, AVS, N2C, ECM, RC4, FAST};
// The ciphers that recognise their own datagrams and let plain SIP through.
bool passes_plain(cipher_id c) { return c == VOS || c == AVS || c == N2C; }
constexpr uint64_t k_mult = 977;
constexpr time_t k_avs_time = 1800000123;
time_t avs_clock() { return k_avs_time; }
bytes avs_table() {
    bytes t(4096);
    for (size_t i = 0; i < t.size(); i++) t[i] = static_cast<uint8_t>(i * 13 + 5);
    return t;
}
std::string table_hex() {
    std::string o;
    char t[3];
    for (uint8_t x : avs_table()) {
        snprintf(t, sizeof(t), "%02x", x);
        o += t;
    }
    return o;
}
std::pair<int, int> avs_draw() {
    unsigned seed = static_cast<unsigned>(k_avs_time);
    int r1 = rand_r(&seed);
    seed = static_cast<unsigned>(k_avs_time) | static_cast<unsigned>(r1);
    int r2 = rand_r(&seed);
    return {r1 % 256, r2 % 256};
}
// MD5("abc") in hex: the ECM key of ECM_CRYPT_KEY=abc.
const std::string k_ecm_abc = "900150983cd24fb0d6963f7d28e17f72";
const char *const k_rc4_key = "rc4-key";

int *switch_of(cipher_id c) {
    switch (c) {
    case FAST: return &gi_fast_crypt;
    case RC4: return &gi_rc4_crypt;
    case ET263: return &gi_et263_crypt;
    case ECM: return &gi_ecm_crypt;
    case VOS: return &gi_vos_crypt;
    case AVS: return &gi_avs_crypt;
    case N2C: return &gi_n2c_crypt;
    }
    return nullptr;
}

std::string fast_framed(const std::string &text) {
    return std::string(8 - (text.size() + 1) % 8, ' ') + text + std::string(1, '\0');
}

// What a server speaking the cipher sends for this text.
std::string encode_as(cipher_id c, const std::string &text) {
    switch (c) {
    case FAST: return fast_wire(fast_framed(text));
    case RC4: return str(cipher_ref::rc4(k_rc4_key, raw(text)));
    case ET263: return str(cipher_ref::et263(1, 40, raw(text)));
    case ECM: return str(cipher_ref::ecm(k_ecm_abc, raw(text), true));
    case VOS: return str(cipher_ref::vos_frame("bob", "bob-pw", raw(text)));
    case AVS: return str(cipher_ref::avs_frame(avs_table(), avs_draw().first, avs_draw().second, raw(text)));
    case N2C: return str(cipher_ref::n2c_frame(cipher_ref::n2c_map(k_mult), raw(text)));
    }
    return {};
}

class cipher_order : public cipher_path {
protected:
    void SetUp() override {
        cipher_path::SetUp();
        char tmpl[] = "/tmp/orv-cipher-order.XXXXXX";
        dir_ = mkdtemp(tmpl) ? tmpl : "/tmp";
        store_ = dir_ + "/syscfg";
        FILE *f = fopen(store_.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fputs(("ECM_CRYPT_KEY=abc\nN2C_CRYPT_MULT=" + std::to_string(k_mult) + "\nAVS_SECRET_DATA=" + table_hex() + "\n").c_str(), f);
        fclose(f);
        if (const char *old = getenv("ORV_SYSCFG")) saved_ = old;
        setenv("ORV_SYSCFG", store_.c_str(), 1);
        ecm_crypt_init();
        ASSERT_EQ(avs_load_table(), 0);
        MapSize = 0;
        init_security_map();
        avs_set_clock(avs_clock);
        ASSERT_EQ(set_crypto_key(k_fast_key.data(), 4), 0);
        rc4_key(k_rc4_key);
        // The number the test's requests come from, for the VOS cipher.
        group *g = group_create(&a.phone);
        klist_push_back(&a.phone.groups, g);
        alias *al = alias_create(g);
        klist_push_back(&g->aliases, al);
        contact *c = contact_create(al);
        c->s_dial_digits = "bob";
        c->s_passwd = "bob-pw";
        klist_push_back(&al->contacts, c);
        al->current_contact = c;
        vos_crypt_set_phone(&a.phone);
    }
    void TearDown() override {
        avs_set_clock(nullptr);
        vos_crypt_set_phone(nullptr);
        if (saved_.empty())
            unsetenv("ORV_SYSCFG");
        else
            setenv("ORV_SYSCFG", saved_.c_str(), 1);
        unlink(store_.c_str());
        rmdir(dir_.c_str());
        cipher_path::TearDown();
    }
    std::string dir_, store_, saved_;
};

TEST_F(cipher_order, each_cipher_alone_and_every_pair_each_direction_first_in_its_own_order) {
    const int n = sizeof(k_names) / sizeof(k_names[0]);
    for (int i = 0; i < n; i++)
        for (int j = i; j < n; j++) {
            const auto a = static_cast<cipher_id>(i), b = static_cast<cipher_id>(j);
            SCOPED_TRACE(std::string(k_names[a]) + " + " + k_names[b]);
            for (int k = 0; k < n; k++) *switch_of(static_cast<cipher_id>(k)) = 0;
            *switch_of(a) = 1;
            *switch_of(b) = 1;
            cipher_id out = FAST, in = FAST;
            for (cipher_id c : k_send_order)
                if (*switch_of(c)) {
                    out = c;
                    break;
                }
            for (cipher_id c : k_recv_order)
                if (*switch_of(c)) {
                    in = c;
                    break;
                }
            EXPECT_EQ(sent(k_options), encode_as(out, k_options)) << "sent with " << k_names[out];
            EXPECT_TRUE(reaches_parser(encode_as(in, k_options), k_options)) << "received with " << k_names[in];
            EXPECT_EQ(last_rc, 0);
            // Plain SIP from a peer without the cipher.
            EXPECT_EQ(reaches_parser(k_options, k_options), passes_plain(in));
        }
}

TEST_F(cipher_order, fast_and_et263_sent_with_fast_received_through_et263) {
    gi_fast_crypt = 1;
    gi_et263_crypt = 1;
    EXPECT_EQ(sent(k_options), fast_wire(fast_framed(k_options)));
    EXPECT_TRUE(reaches_parser(str(cipher_ref::et263(1, 40, raw(k_options))), k_options));
    EXPECT_FALSE(reaches_parser(fast_wire(fast_framed(k_options)), k_options));
}

TEST_F(cipher_order, a_failed_encode_goes_out_plain) {
    // VOS: a request from a number without an account. (The 16-bit length
    // limits of VOS, AVS and N2C lie beyond what UDP carries; the cipher tests
    // hold them.)
    std::string stranger = k_options;
    stranger.replace(stranger.find("sip:bob@"), 8, "sip:eve@");
    gi_vos_crypt = 1;
    EXPECT_EQ(sent(stranger), stranger);
    EXPECT_EQ(sent(k_options), encode_as(VOS, k_options));
}

}  // namespace
}  // namespace transport_test
