// The payload cipher steps of the transport: what goes on the wire under each
// cipher, what a ciphered datagram from the server becomes before the parser,
// which cipher each direction takes when several are switched on, and what
// happens to plain SIP from a peer without the cipher. The wire bytes expected
// come from the second implementations in support/cipher_ref.h.
#include <string>

#include "cipher/fastcrypt.h"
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
        EXPECT_EQ(transport_recv(sip()), 0);
        settle();
        return log.has("Receive a Message:\n" + plain);
    }
    void rc4_key(const char *k) {
        key_ = k;
        gs_rc4_key = key_.data();
    }
    std::string key_;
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

}  // namespace
}  // namespace transport_test
