// Bad input on the receive path, and the send path's cipher framing. The kept
// fuzz corpus is replayed here too, so every test run covers it with the
// sanitizers on; each input is followed by a well-formed request, which must
// still reach the stack.
#include <filesystem>
#include <fstream>
#include <sstream>

#include "fuzz/transport_fuzz_one.h"
#include "net/relay.h"
#include "support/transport_helpers.h"

namespace transport_test {
namespace {

// Feeds raw datagrams through transport_fuzz::feed and queued ones through transport_send, then
// judges the result by return value, captured log text and what a peer socket reads. The receive
// tests build their bad inputs by editing this one valid request or by padding another to a chosen
// size, and follow them with the unedited request to show that the receive path still works. The
// send tests share the send_path fixture, where a datagram first waits on the SIP socket's queue
// and leaves when transport_send runs. Tests that look into gs_buffer must do so before anything
// else passes through it.
const std::string k_options =
    "OPTIONS sip:alice@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bK-ok\r\n"
    "From: <sip:bob@127.0.0.1>;tag=ok\r\nTo: <sip:alice@127.0.0.1>\r\nCall-ID: ok@127.0.0.1\r\n"
    "CSeq: 9 OPTIONS\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n";

// An OPTIONS whose padding header brings the datagram to `size` bytes.
std::string padded_options(size_t size) {
    std::string head =
        "OPTIONS sip:alice@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bK-big\r\n"
        "From: <sip:bob@127.0.0.1>;tag=big\r\nTo: <sip:alice@127.0.0.1>\r\nCall-ID: big@127.0.0.1\r\n"
        "CSeq: 1 OPTIONS\r\nX-Pad: ";
    std::string tail = "\r\nContent-Length: 0\r\n\r\n";
    // A size below the unpadded length cannot be met, so the request comes back whole with an
    // empty X-Pad header instead of letting the unsigned subtraction below wrap.
    if (size < head.size() + tail.size()) return head + tail;
    return head + std::string(size - head.size() - tail.size(), 'p') + tail;
}

// The well-formed request after a bad one still makes a server transaction.
void expect_still_answering() {
    // The capture starts right before the good request, so the line looked for below belongs to
    // this feed and not to an earlier one.
    log_capture log;
    EXPECT_EQ(transport_fuzz::feed(reinterpret_cast<const uint8_t *>(k_options.data()), k_options.size()), 0);
    EXPECT_TRUE(log.has("OPTIONS answered ")) << "a good request after bad input was no longer answered";
}

TEST(transport_input, bad_datagrams_are_dropped_and_the_next_request_still_gets_through) {
    settings_reset();
    // Without a working rig no row means anything, so the test stops here before feeding the first
    // input.
    ASSERT_TRUE(transport_fuzz::the_rig().ok);
    std::string with_nul_header = k_options;
    // "tag=" is four characters, so this overwrites the 'o' of the From tag. The datagram keeps
    // its length and simply has a NUL in mid-header.
    with_nul_header[with_nul_header.find("tag=ok") + 4] = '\0';
    std::string with_nul_body = k_options;
    // 17 is the length of "Content-Length: 0", here and in the edits below. The length announced
    // matches the four bytes appended next, so the NULs are the one odd thing about this input.
    with_nul_body.replace(with_nul_body.find("Content-Length: 0"), 17, "Content-Length: 4");
    // The explicit length is needed because building a string from the literal alone would stop at
    // the first NUL and append just "a".
    with_nul_body += std::string("a\0b\0", 4);
    std::string long_cl = k_options;
    // 4000000000 fits an unsigned 32-bit integer but not a signed one, so it also tries the
    // conversion of the number as well as the comparison with the datagram's size.
    long_cl.replace(long_cl.find("Content-Length: 0"), 17, "Content-Length: 4000000000");
    std::string neg_cl = k_options;
    neg_cl.replace(neg_cl.find("Content-Length: 0"), 17, "Content-Length: -5");
    std::string word_cl = k_options;
    word_cl.replace(word_cl.find("Content-Length: 0"), 17, "Content-Length: many");
    std::string short_cl = k_options;
    // Two bytes are announced and ten follow, which leaves eight that belong to no message.
    short_cl.replace(short_cl.find("Content-Length: 0"), 17, "Content-Length: 2");
    short_cl += "0123456789";
    // Rows with embedded NULs pass their byte count explicitly, for example 17 for the binary
    // junk: five raw bytes, a space, "SIP/2.0" and two CR LF pairs. The row cut before the blank
    // line drops the last two bytes, so its final header is complete but the header section is not
    // closed.
    struct row {
        const char *name;
        std::string bytes;
    } rows[] = {
        {"empty datagram", ""},
        {"keepalive CR LF NUL", std::string("\r\n\0", 3)},
        {"65,535 bytes", padded_options(65535)},
        {"longer than the buffer", padded_options(70000)},
        {"a NUL inside a header", with_nul_header},
        {"NULs in the body", with_nul_body},
        {"truncated in the start line", "OPTIONS sip:alice@127.0.0.1 SI"},
        {"truncated in the headers", k_options.substr(0, k_options.find("Call-ID"))},
        {"truncated before the blank line", k_options.substr(0, k_options.size() - 2)},
        {"Content-Length beyond the datagram", long_cl},
        {"negative Content-Length", neg_cl},
        {"Content-Length not a number", word_cl},
        {"garbage after the body", short_cl},
        {"binary junk", std::string("\xff\xfe\x00\x01\x80 SIP/2.0\r\n\r\n", 17)},
        {"only a start line", "SIP/2.0 200 OK\r\n\r\n"},
        {"a response nobody asked for", "SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP 127.0.0.1\r\nCSeq: 1 INVITE\r\n\r\n"},
        {"an INVITE without headers", "INVITE sip:a@b SIP/2.0\r\n\r\n"},
        {"an ACK for nothing", "ACK sip:a@b SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1;branch=z9hG4bK-x\r\n"
                               "CSeq: 1 ACK\r\nCall-ID: x\r\nFrom: <sip:a@b>;tag=1\r\nTo: <sip:a@b>;tag=2\r\n\r\n"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        log_capture log;
        // Bad input is not an error for the caller: feed must return 0 for these rows just as it
        // does for a good request.
        EXPECT_EQ(transport_fuzz::feed(reinterpret_cast<const uint8_t *>(r.bytes.data()), r.bytes.size()), 0);
        // Checked after every row, so the trace names the input that stopped the receive path
        // rather than just the last one.
        expect_still_answering();
    }
}

TEST(transport_input, a_full_size_datagram_keeps_its_terminating_nul_inside_the_buffer) {
    settings_reset();
    log_capture log;
    std::string big = padded_options(65535);
    EXPECT_EQ(transport_fuzz::feed(reinterpret_cast<const uint8_t *>(big.data()), big.size()), 0);
    EXPECT_TRUE(log.has("recv 65535 bytes"));
    EXPECT_TRUE(log.has("OPTIONS answered "));  // it parses whole
    // Index GS_BUFFER_SIZE is the extra byte behind the nominal size. It must still hold the NUL
    // after the largest datagram that is accepted.
    EXPECT_EQ(gs_buffer[GS_BUFFER_SIZE], '\0');

    // One byte more cannot be a whole datagram in the buffer: dropped, not cut.
    log.clear();
    big = padded_options(65536);
    EXPECT_EQ(transport_fuzz::feed(reinterpret_cast<const uint8_t *>(big.data()), big.size()), 0);
    EXPECT_TRUE(log.has("does not fit the receive buffer, dropped"));
    // No transaction in the log shows that the datagram was dropped before the stack saw a
    // shortened copy of it.
    EXPECT_FALSE(log.has("new transaction!"));
}

std::vector<std::string> corpus_files() {
    std::vector<std::string> files;
    // With an error code the iterator does not throw when the directory cannot be opened; the list
    // stays empty and the caller's size check reports it.
    std::error_code ec;
    for (const auto &e :
         std::filesystem::directory_iterator(std::string(ORV_SOURCE_DIR) + "/tests/fuzz/corpus/transport", ec))
        if (e.is_regular_file()) files.push_back(e.path().string());
    return files;
}

TEST(transport_input, the_kept_fuzz_corpus_runs_clean) {
    settings_reset();
    auto files = corpus_files();
    ASSERT_GE(files.size(), 10u) << "the kept corpus is missing";
    for (const std::string &f : files) {
        SCOPED_TRACE(f);
        // Binary mode and the read through a stringstream keep NULs and line ends as stored. An
        // empty file yields an empty string, which is fed as an empty datagram.
        std::ifstream in(f, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        std::string bytes = ss.str();
        log_capture log;
        EXPECT_EQ(transport_fuzz::feed(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size()), 0);
        expect_still_answering();
    }
}

// ---- send path ------------------------------------------------------------------------

TEST(transport_send_path, fast_cipher_framing) {
    // A frame is padding spaces, the data and one NUL, with at least one space, rounded up to a
    // multiple of 8. Length 6 needs 6 + 2 = 8 and fits with one space; length 7 needs 9, so it
    // grows to 16 with eight spaces.
    struct row {
        int length;
        int framed;
    } rows[] = {
        {0, 8}, {3, 8}, {6, 8}, {7, 16}, {8, 16}, {15, 24}, {65527, 65536}, {65534, 65536},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.length);
        std::string data(static_cast<size_t>(r.length), 'x');
        // Filled with '?' so that a byte the framing failed to write cannot pass for a space or
        // the closing NUL.
        std::vector<char> out(GS_BUFFER_SIZE + 1, '?');
        int pad = r.framed - r.length - 1;
        int n = transport_fast_frame(reinterpret_cast<const unsigned char *>(data.data()), r.length, out.data(),
                                     static_cast<int>(out.size()));
        ASSERT_EQ(n, r.framed);
        EXPECT_EQ(n % 8, 0);
        EXPECT_GE(pad, 1);
        EXPECT_LE(pad, 8);
        EXPECT_EQ(std::string(out.data(), static_cast<size_t>(pad)), std::string(static_cast<size_t>(pad), ' '));
        EXPECT_EQ(std::string(out.data() + pad, static_cast<size_t>(r.length)), data);
        EXPECT_EQ(out[static_cast<size_t>(pad + r.length)], '\0');
    }
    // A datagram whose framing would pass the buffer's end is refused.
    std::string big(65535, 'x');
    std::vector<char> out(GS_BUFFER_SIZE + 1);
    // 65535 + 2 = 65537 would round up to 65544.
    EXPECT_EQ(transport_fast_frame(reinterpret_cast<const unsigned char *>(big.data()), 65535, out.data(),
                                   static_cast<int>(out.size())),
              -1);
}

class send_path : public transport_fixture {
protected:
    // This only queues: nothing reaches the peer until transport_send runs. A failed ASSERT in
    // here leaves this helper, not the test that called it.
    void queue(const std::string &bytes) {
        sockaddr_in to = peer_addr;
        ASSERT_EQ(ksock_sendto(&a.sockets, a.phone.sip_socket, bytes.data(), bytes.size(),
                               reinterpret_cast<sockaddr *>(&to), sizeof(to)),
                  0);
    }
    ksock *sip() { return ksock_find(&a.sockets, a.phone.sip_socket); }
};

TEST_F(send_path, queued_datagrams_go_out_in_order_in_one_writable_event_and_refresh_activity) {
    queue("one");
    queue("two");
    // 1 is a value no fresh timestamp would have, so anything greater shows that the send
    // refreshed it.
    a.phone.last_activity = 1;
    ASSERT_EQ(transport_send(sip()), 0);
    EXPECT_EQ(sip()->send_queue.count, 0);
    auto got = peer_drain(1000);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].bytes, "one");
    EXPECT_EQ(got[1].bytes, "two");
    EXPECT_GT(a.phone.last_activity, 1);
    // With STUN in use only received traffic counts as activity.
    gi_is_stun = 1;
    a.phone.last_activity = 1;
    queue("three");
    ASSERT_EQ(transport_send(sip()), 0);
    EXPECT_EQ(a.phone.last_activity, 1);
    EXPECT_EQ(peer_drain(1000).at(0).bytes, "three");
    EXPECT_EQ(transport_send(sip()), 0);  // nothing queued
}

// A writable event sends at most one receive pass's worth; the rest waits for
// the next.
TEST_F(send_path, one_writable_event_sends_a_bounded_number) {
    for (int i = 0; i < 100; i++) queue("d" + std::to_string(i));
    ASSERT_EQ(transport_send(sip()), 0);
    // Datagrams d0 to d63 went out in this event, and 100 - 64 = 36 stay queued.
    EXPECT_EQ(sip()->send_queue.count, 36);
    auto got = peer_drain(1000);
    ASSERT_EQ(got.size(), 64u);
    EXPECT_EQ(got.back().bytes, "d63");
}

TEST_F(send_path, fast_cipher_leaves_one_and_two_byte_datagrams_plain) {
    gi_fast_crypt = 1;
    log_capture log;
    for (const char *d : {"a", "ab"}) {
        queue(d);
        ASSERT_EQ(transport_send(sip()), 0);
        EXPECT_EQ(peer_drain(1000).at(0).bytes, d);
    }
    // A longer one goes out framed and enciphered, never plain.
    queue("abc");
    EXPECT_EQ(transport_send(sip()), 0);
    auto got = peer_drain(1000);
    ASSERT_EQ(got.size(), 1u);
    // Three bytes plus one NUL and four spaces make a frame of 8.
    EXPECT_EQ(got[0].bytes.size(), 8u);
    EXPECT_EQ(got[0].bytes.find("abc"), std::string::npos);
    EXPECT_EQ(sip()->send_queue.count, 0);
}

TEST_F(send_path, a_send_error_drops_the_datagram) {
    log_capture log;
    sockaddr_in nowhere = peer_addr;
    nowhere.sin_port = 0;  // refused by the kernel at once
    ASSERT_EQ(ksock_sendto(&a.sockets, a.phone.sip_socket, "x", 1, reinterpret_cast<sockaddr *>(&nowhere),
                           sizeof(nowhere)),
              0);
    // The error is reported, yet the queue must be empty afterwards: a datagram that cannot be
    // sent must not block those behind it.
    EXPECT_EQ(transport_send(sip()), -1);
    EXPECT_EQ(sip()->send_queue.count, 0);
    EXPECT_TRUE(log.has("send error:"));
}

TEST_F(send_path, through_a_relay_datagrams_go_without_cipher_and_come_from_the_relay) {
    relay r;
    r.socket = a.phone.sip_socket;
    a.phone.relay_handle = &r;
    gi_fast_crypt = 1;
    log_capture log;
    queue("abc");
    // The fast cipher would frame the datagram in gs_buffer first.
    memset(gs_buffer, 'm', 16);
    // The relay tunnel is not built: its send reports the error it set.
    EXPECT_EQ(transport_send(sip()), -1);
    EXPECT_TRUE(log.has("send error:"));
    EXPECT_EQ(std::string(gs_buffer, 16), std::string(16, 'm')) << "a relayed datagram is sent without cipher";
    peer_send("OPTIONS");
    pollfd p{a.phone.sip_socket, POLLIN, 0};
    // The datagram must have arrived before the read. An empty socket makes transport_recv return
    // 0, which would hide the relay's -1.
    ASSERT_EQ(poll(&p, 1, 2000), 1);
    EXPECT_EQ(transport_recv(sip()), -1);
    EXPECT_TRUE(log.has("recv error:"));
    // The relay lives on this test's stack, so the phone must not keep the pointer once the body
    // ends.
    a.phone.relay_handle = nullptr;
}

TEST_F(send_path, nothing_waiting_reads_as_zero) {
    EXPECT_EQ(transport_recv(sip()), 0);
    EXPECT_EQ(transport_error(sip()), 0);
}

}  // namespace
}  // namespace transport_test
