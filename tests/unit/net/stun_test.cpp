// The STUN message encoder and parser against canned bytes (our own requests,
// answers recorded from stund and coturn, and broken messages), the Binding
// Request timer and the NAT keepalive timer.
#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/stun_fuzz_one.h"
#include "net/stun.h"
#include "phone/alias.h"
#include "phone/group.h"
#include "support/hex.h"
#include "support/transport_helpers.h"

namespace {

using wire_test::hex;
using bytes = std::vector<uint8_t>;

// Two hex digits, a space and the terminator fill the four bytes of t exactly, so a longer format
// would be cut short by snprintf.
std::string dump(const bytes &b) {
    std::string s;
    char t[4];
    for (uint8_t c : b) {
        snprintf(t, sizeof(t), "%02x ", c);
        s += t;
    }
    return s;
}

// A message of `type` with the id 10 11 .. 1f around the attribute bytes; the
// header's length is that of the attributes unless `length` says otherwise.
bytes message(uint16_t type, const bytes &attrs, int length = -1) {
    // The override is for headers that lie: k_mapped is 12 bytes long, and passing 16 or 4 claims
    // more or less than what really follows.
    uint16_t len = static_cast<uint16_t>(length < 0 ? attrs.size() : length);
    // STUN numbers travel high byte first, so 0x0111 becomes 01 11. The casts keep the low eight
    // bits of each shifted value.
    bytes m = {static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type), static_cast<uint8_t>(len >> 8),
               static_cast<uint8_t>(len)};
    // Sixteen id bytes after the four above make the fixed 20-byte header; attributes therefore
    // start at offset 20.
    for (int i = 0x10; i < 0x20; i++) m.push_back(static_cast<uint8_t>(i));
    for (uint8_t b : attrs) m.push_back(b);
    return m;
}
// One attribute: type, length, then `n` bytes of `fill` after the given value.
bytes attr(uint16_t type, const bytes &value, size_t n = 0, uint8_t fill = 0) {
    // The length field counts the value and the fill together, and no padding is added. So
    // attr(0x8022, {}, 5, 's') is 9 bytes long, which lets a test build lengths that are no
    // multiple of four.
    const size_t len = value.size() + n;
    bytes a = {static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type), static_cast<uint8_t>(len >> 8),
               static_cast<uint8_t>(len)};
    for (uint8_t b : value) a.push_back(b);
    for (size_t i = 0; i < n; i++) a.push_back(fill);
    return a;
}
// Keeps the order of the parts, which matters where a test repeats an attribute or puts an unknown
// one in front of a good one.
bytes cat(std::initializer_list<bytes> parts) {
    bytes out;
    for (const bytes &p : parts)
        for (uint8_t b : p) out.push_back(b);
    return out;
}
// Twelve bytes in all, four of attribute header and eight of value; the header-length rows below
// count against this size.
const bytes k_mapped = attr(0x0001, hex("00 01 c6 00 7f 00 00 01"));  // 127.0.0.1:50688

// Parses from a heap block of exactly the datagram's size, so a read past its
// end is caught by the address sanitizer.
int parse(const bytes &b, StunMessage *m) {
    // The data() of an empty vector may or may not be null, so an empty datagram is passed as an
    // explicit null pointer with size 0.
    std::vector<char> exact(b.begin(), b.end());
    return stunParseMessage(exact.empty() ? nullptr : exact.data(), static_cast<unsigned int>(exact.size()), m,
                            false);
}

// Recorded here: stund 0.97 and coturn 4.6.1 answering a classic Binding
// Request from 127.0.0.1 with the id 10 11 .. 1f.
const char *k_stund_answer =
    "0101 0044 101112131415161718191a1b1c1d1e1f"
    "0001 0008 0001 c600 7f000001"   // MAPPED-ADDRESS 127.0.0.1:50688
    "0004 0008 0001 0d96 7f000002"   // SOURCE-ADDRESS 127.0.0.2:3478
    "0005 0008 0001 0d97 7f000003"   // CHANGED-ADDRESS 127.0.0.3:3479
    "0020 0008 0001 d611 6f111212"   // XOR-MAPPED-ADDRESS
    "8022 0010 566f766964612e6f726720302e393700";  // SOFTWARE
// Port 0xdefe is 57086. The header length 0x40 is 64: three address attributes of 12 bytes and a
// last one of 4 + 24. Unlike the stund answer it carries no 0x0020 attribute.
const char *k_coturn_answer =
    "0101 0040 101112131415161718191a1b1c1d1e1f"
    "0001 0008 0001 defe 7f000001"
    "0004 0008 0001 0d96 7f000004"
    "0005 0008 0001 0d96 7f000004"
    "8022 0018 436f7475726e2d342e362e312027476f7273742700000000";

// Runs one set of checks over both recordings. The stund one also holds a 0x0020 attribute, which
// must leave the plain MAPPED-ADDRESS result as it is.
TEST(stun_parse, recorded_server_answers_parse_whole) {
    struct row {
        const char *name;
        const char *wire;
        uint16_t mapped_port, changed_port;
        uint32_t source;
    } rows[] = {
        {"stund, with XOR-MAPPED-ADDRESS 0x0020", k_stund_answer, 50688, 3479, 0x7F000002},
        {"coturn", k_coturn_answer, 57086, 3478, 0x7F000004},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        StunMessage m;
        // An ASSERT, because the fields read below mean something only after a parse that returned
        // 1.
        ASSERT_EQ(parse(hex(r.wire), &m), 1);
        EXPECT_EQ(m.msg_type, 0x0101);
        EXPECT_TRUE(m.has_mapped_address);
        // Family 1 is IPv4, the value in the sixth byte of the attribute.
        EXPECT_EQ(m.mapped_address.family, 1);
        EXPECT_EQ(m.mapped_address.port, r.mapped_port);
        EXPECT_EQ(m.mapped_address.addr, 0x7F000001u);
        EXPECT_TRUE(m.has_source_address);
        EXPECT_EQ(m.source_address.addr, r.source);
        EXPECT_TRUE(m.has_changed_address);
        EXPECT_EQ(m.changed_address.port, r.changed_port);
        EXPECT_FALSE(m.has_error_code);
        for (int i = 0; i < 16; i++) EXPECT_EQ(m.id[i], 0x10 + i);
    }
}

// Several rows stand on the two sides of a limit. USERNAME passes with 252 bytes and fails with
// 256, and also with 5, which is no multiple of four. ERROR-CODE passes with 263 bytes, a 4-byte
// head and 259 of reason, and fails with 264. UNKNOWN-ATTRIBUTES passes with 16 bytes, eight types
// of two bytes, and fails with 20 and with 6.
TEST(stun_parse, broken_messages_fail_and_optional_attributes_are_skipped) {
    // The type decides what happens to an attribute the parser does not know: 0x7FFE lies below
    // 0x8000 and fails the whole message, while 0x8020 and 0x8022 lie above and are stepped over,
    // even at a length of 5.
    struct row {
        const char *name;
        // The whole datagram with its header. Rows that break an attribute behind k_mapped show
        // that a good address in front does not rescue the message.
        bytes wire;
        // What stunParseMessage returns: 1 for a message taken, 0 for one refused.
        int expect;
    } rows[] = {
        {"19 bytes", hex("0101 0000 101112131415161718191a1b1c1d1e"), 0},
        {"header length 16 over 12 bytes of attributes", message(0x0101, k_mapped, 16), 0},
        {"header length 4 under 12 bytes", message(0x0101, k_mapped, 4), 0},
        {"attribute claims 12 bytes, 8 follow",
         message(0x0101, hex("0001 000c 0001 c600 7f000001")), 0},
        {"2 stray bytes after the attributes", message(0x0101, cat({k_mapped, hex("0004")})), 0},
        {"MAPPED-ADDRESS of 7 bytes", message(0x0101, attr(0x0001, hex("00 01 c6 00 7f 00 00"))), 0},
        {"MAPPED-ADDRESS of 12 bytes", message(0x0101, attr(0x0001, hex("00 01 c6 00 7f 00 00 01"), 4)), 0},
        {"MAPPED-ADDRESS family 2", message(0x0101, attr(0x0001, hex("00 02 c6 00 7f 00 00 01"))), 0},
        {"SOURCE-ADDRESS family 0", message(0x0101, cat({k_mapped, attr(0x0004, hex("00 00 0d 96 7f 00 00 02"))})),
         0},
        {"REFLECTED-FROM of 7 bytes", message(0x0101, cat({k_mapped, attr(0x000B, {}, 7)})), 0},
        {"XOR-MAPPED-ADDRESS of 12 bytes", message(0x0101, cat({k_mapped, attr(0x0020, hex("00 01"), 10)})), 0},
        {"CHANGE-REQUEST of 3 bytes", message(0x0001, attr(0x0003, {}, 3)), 0},
        {"USERNAME of 256 bytes", message(0x0001, attr(0x0006, {}, 256, 'u')), 0},
        {"USERNAME of 5 bytes", message(0x0001, attr(0x0006, {}, 5, 'u')), 0},
        {"PASSWORD of 6 bytes", message(0x0001, attr(0x0007, {}, 6, 'p')), 0},
        {"MESSAGE-INTEGRITY of 19 bytes", message(0x0101, cat({k_mapped, attr(0x0008, {}, 19)})), 0},
        {"ERROR-CODE of 264 bytes", message(0x0111, attr(0x0009, hex("0000 04 00"), 260, 'r')), 0},
        {"ERROR-CODE of 2 bytes", message(0x0111, attr(0x0009, hex("0000"))), 0},
        {"UNKNOWN-ATTRIBUTES of 20 bytes", message(0x0111, attr(0x000A, {}, 20, 1)), 0},
        {"UNKNOWN-ATTRIBUTES of 6 bytes", message(0x0111, attr(0x000A, {}, 6, 1)), 0},
        {"unknown mandatory type 0x7FFE", message(0x0101, cat({attr(0x7FFE, {}, 4), k_mapped})), 0},
        {"0x8020 skipped", message(0x0101, cat({attr(0x8020, {}, 8), k_mapped})), 1},
        {"0x8022 of 5 bytes skipped", message(0x0101, cat({k_mapped, attr(0x8022, {}, 5, 's')})), 1},
        {"no attributes at all", message(0x0101, {}), 1},
        {"USERNAME of 252 bytes", message(0x0001, attr(0x0006, {}, 252, 'u')), 1},
        {"ERROR-CODE of 263 bytes", message(0x0111, attr(0x0009, hex("0000 04 00"), 259, 'r')), 1},
        {"UNKNOWN-ATTRIBUTES of 16 bytes", message(0x0111, attr(0x000A, {}, 16, 1)), 1},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(std::string(r.name) + ": " + dump(r.wire));
        // A new record for each row, so that flags set by one message cannot be seen by the next.
        StunMessage m;
        EXPECT_EQ(parse(r.wire, &m), r.expect);
    }
    StunMessage m;
    // Called directly rather than through parse(): a null datagram and a null record must both
    // come back as 0 and not be followed.
    EXPECT_EQ(stunParseMessage(nullptr, 0, &m, false), 0);
    EXPECT_EQ(stunParseMessage("x", 1, nullptr, false), 0);
}

TEST(stun_parse, text_attributes_are_copied_within_their_limits_and_terminated) {
    StunMessage m;
    // A full reason of 259 bytes, then an ERROR-CODE again with a short reason:
    // the record holds the last one, terminated at its own length.
    ASSERT_EQ(parse(message(0x0111, cat({attr(0x0009, hex("0000 04 01"), 259, 'r'),
                                         attr(0x0009, hex("0000 05 1f"), 4, 'x'),
                                         attr(0x0006, {}, 252, 'u')})),
                    &m),
              1);
    ASSERT_TRUE(m.has_error_code);
    // The bytes 05 1f are class 5 and number 31, which together stand for error 531.
    EXPECT_EQ(m.error_code.error_class, 5);
    EXPECT_EQ(m.error_code.number, 31);
    EXPECT_EQ(m.error_code.size_reason, 4);
    // The reason before this one was 259 bytes long. Without a terminator at offset 4 the string
    // could run on into what that one left behind.
    EXPECT_STREQ(m.error_code.reason, "xxxx");
    ASSERT_TRUE(m.has_username);
    EXPECT_EQ(m.username.size_value, 252);
    // strlen agrees with size_value only if the terminator sits directly after the last of the 252
    // bytes.
    EXPECT_EQ(strlen(m.username.value), 252u);

    // Reuses m, which still holds what the first parse put there. Only the unknown-attribute
    // fields are read from here on, so the checks do not depend on whether the parser clears the
    // record.
    ASSERT_EQ(parse(message(0x0111, attr(0x000A, hex("0001 0003 8022 0020"))), &m), 1);
    ASSERT_TRUE(m.has_unknown_attributes);
    // Eight bytes of value at two bytes a type give four entries. The 0x8022 in the list is plain
    // data here and is not skipped as an attribute would be.
    ASSERT_EQ(m.unknown_attributes.num_attributes, 4);
    EXPECT_EQ(m.unknown_attributes.attr_type[0], 0x0001);
    EXPECT_EQ(m.unknown_attributes.attr_type[3], 0x0020);
}

// The kept fuzz corpus, replayed on every test run (under the sanitizers of the
// test build): recorded answers, our request, broken messages, SIP text.
TEST(stun_parse, the_kept_fuzz_corpus_runs_clean) {
    std::vector<std::string> files;
    // With an error_code the iterator does not throw when the directory is missing but starts out
    // at its end, so the size check below reports the problem in readable form.
    std::error_code ec;
    for (const auto &e :
         std::filesystem::directory_iterator(std::string(ORV_SOURCE_DIR) + "/tests/fuzz/corpus/stun", ec))
        files.push_back(e.path().string());
    // Without a lower bound, an empty directory would pass, since the loop below would have
    // nothing to run.
    ASSERT_GE(files.size(), 10u) << "the kept corpus is missing";
    // Lives across the whole loop because the log is searched only after the last file.
    transport_test::log_capture quiet;
    for (const std::string &f : files) {
        SCOPED_TRACE(f);
        std::ifstream in(f, std::ios::binary);
        // istreambuf_iterator hands over raw bytes, white space included. The extra parentheses
        // keep the line from being read as a function declaration.
        std::string b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_TRUE(stun_fuzz::feed(reinterpret_cast<const uint8_t *>(b.data()), b.size()));
    }
    // The recorded answer with our id put in was taken, and the rig let it go again.
    EXPECT_TRUE(quiet.has("NAT IP:127.0.0.1:50688"));
    // The flag is global to the process, so a 1 left here would reach the tests that run
    // afterwards.
    EXPECT_EQ(g_stun_ok, 0);
}

// A fixed random source: 0x01020304, 0x05060708, ...
uint32_t g_counter = 0;
uint32_t counting_rand() {
    // Starting from a counter of zero, b is 1, 5, 9 and 13 on four calls, so these calls yield the
    // bytes 1 to 16 with no repeat.
    uint32_t b = 4 * g_counter++ + 1;
    return (b << 24) | ((b + 1) << 16) | ((b + 2) << 8) | (b + 3);
}

class stun_encode : public ::testing::Test {
protected:
    // The random source is global. Taking the test's function out here works even when an ASSERT
    // has ended the test early.
    void TearDown() override { stun_set_rand(nullptr); }
};

TEST_F(stun_encode, the_binding_request_is_28_bytes_with_a_random_id) {
    transport_test::log_capture log;
    // The capture spans only the build and the encode, with no ASSERT inside it: a return before
    // GetCapturedStdout would leave standard output captured.
    testing::internal::CaptureStdout();
    StunMessage req;
    stunBuildReqSimple(&req, "", false, false, 0);
    char buf[2048];
    // The expected 28 bytes are the 20-byte header and one CHANGE-REQUEST of 4 + 4. The last
    // argument switches on the output that is looked for in the log below.
    unsigned int n = stunEncodeMessage(&req, buf, sizeof(buf), "", true);
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_EQ(n, 28u);
    bytes wire(buf, buf + n);
    bytes masked = wire;
    // Bytes 4 to 19 are the random id. Zeroing them in a copy lets the rest be compared with a
    // constant, while wire keeps the id for the next check.
    std::fill(masked.begin() + 4, masked.begin() + 20, 0);
    EXPECT_EQ(masked, hex("0001 0008 00000000000000000000000000000000 0003 0004 00000000")) << dump(wire);
    EXPECT_EQ(memcmp(wire.data() + 4, req.id, 16), 0);
    // The verbose output is for the log: a line's console UI owns standard output.
    EXPECT_EQ(out, "");
    EXPECT_TRUE(log.has("Encoding stun message:"));
    EXPECT_TRUE(log.has("Encoding ChangeRequest: 0"));

    // Another request, another id; a non-zero id replaces the first byte.
    StunMessage again;
    stunBuildReqSimple(&again, "", false, false, 0);
    EXPECT_NE(memcmp(again.id, req.id, 16), 0);
    stunBuildReqSimple(&again, "", true, true, 0x5A);
    EXPECT_EQ(again.id[0], 0x5A);
    // Both change flags are set in this request: 0x4 | 0x2 is 6, where the request above, with
    // neither, had 0.
    EXPECT_EQ(again.change_request.value, 0x6u);
}

TEST_F(stun_encode, the_id_comes_from_the_random_source) {
    stun_set_rand(counting_rand);
    // Set back so that the expected bytes do not depend on how often the source was called before.
    g_counter = 0;
    StunMessage req;
    stunBuildReqSimple(&req, nullptr, false, false, 0);
    // Four values of the source, whatever their byte order in the id: each of
    // the 16 bytes 1..16 shows up once.
    bytes id(req.id, req.id + 16);
    std::sort(id.begin(), id.end());
    bytes expect;
    for (int i = 1; i <= 16; i++) expect.push_back(static_cast<uint8_t>(i));
    EXPECT_EQ(id, expect);
    // Four calls of four bytes cover the 16-byte id exactly; a fifth would be a value drawn and
    // thrown away.
    EXPECT_EQ(g_counter, 4u);
}

// Fills the record from attribute 0x000B down to 0x0001, while the expected bytes rise from 0001
// to 000b: the order on the wire is the encoder's own.
TEST_F(stun_encode, every_attribute_in_its_order_and_without_message_integrity) {
    StunMessage m;
    m.msg_type = 0x0101;
    for (int i = 0; i < 16; i++) m.id[i] = static_cast<uint8_t>(0x10 + i);
    // Port and address are given as plain integers; the encoder has to lay them out high byte
    // first, so 0x1388 shows up as 13 88.
    auto addr = [](uint16_t port, uint32_t a) {
        StunAtrAddress4 x;
        x.family = 1;
        x.port = port;
        x.addr = a;
        return x;
    };
    m.has_reflected_from = true;
    m.reflected_from = addr(11, 0x0B0B0B0B);
    m.has_unknown_attributes = true;
    // Three types make 6 bytes, a size the parser refuses. The encoder repeats the last type,
    // hence the length 8 and the double 0023 in the expected bytes.
    m.unknown_attributes.num_attributes = 3;
    m.unknown_attributes.attr_type[0] = 0x0021;
    m.unknown_attributes.attr_type[1] = 0x0022;
    m.unknown_attributes.attr_type[2] = 0x0023;
    m.has_error_code = true;
    m.error_code.error_class = 4;
    // Class 4 and number 20 appear on the wire as 04 14.
    m.error_code.number = 20;
    // Copied without a terminator: size_reason, not the text, says how many bytes are sent. The
    // same holds for password and username below.
    memcpy(m.error_code.reason, "Bad!", 4);
    m.error_code.size_reason = 4;
    // Set on purpose, and a password is passed to the encoder as well, yet the expected bytes go
    // from 0007 straight on to 0009.
    m.has_message_integrity = true;
    m.has_password = true;
    memcpy(m.password.value, "pass", 4);
    m.password.size_value = 4;
    m.has_username = true;
    memcpy(m.username.value, "user", 4);
    m.username.size_value = 4;
    m.has_changed_address = true;
    m.changed_address = addr(5, 0x05050505);
    m.has_source_address = true;
    m.source_address = addr(4, 0x04040404);
    m.has_change_request = true;
    m.change_request.value = 6;
    m.has_response_address = true;
    m.response_address = addr(2, 0x02020202);
    m.has_mapped_address = true;
    m.mapped_address = addr(0x1388, 0xC0000201);

    char buf[512];
    unsigned int n = stunEncodeMessage(&m, buf, sizeof(buf), "secret", false);
    // The length 0x6c is 108: five addresses at 12 bytes, three 4-byte values at 8 and two 8-byte
    // values at 12. With the header the message is 128 bytes.
    bytes expect = hex(
        "0101 006c 101112131415161718191a1b1c1d1e1f"
        "0001 0008 0001 1388 c0000201"
        "0002 0008 0001 0002 02020202"
        "0003 0004 00000006"
        "0004 0008 0001 0004 04040404"
        "0005 0008 0001 0005 05050505"
        "0006 0004 75736572"
        "0007 0004 70617373"
        "0009 0008 0000 04 14 42616421"
        "000a 0008 0021 0022 0023 0023"
        "000b 0008 0001 000b 0b0b0b0b");
    EXPECT_EQ(bytes(buf, buf + n), expect) << dump(bytes(buf, buf + n));

    // It parses back to the same values.
    StunMessage back;
    ASSERT_EQ(parse(bytes(buf, buf + n), &back), 1);
    EXPECT_EQ(back.mapped_address.port, 0x1388);
    EXPECT_EQ(back.reflected_from.addr, 0x0B0B0B0Bu);
    EXPECT_STREQ(back.username.value, "user");
    EXPECT_FALSE(back.has_message_integrity);

    // What does not fit is not written.
    EXPECT_EQ(stunEncodeMessage(&m, buf, 60, "", false), 0u);
}

// ---- the two timers ------------------------------------------------------------------------

class stun_timers : public transport_test::transport_fixture {
protected:
    void SetUp() override {
        transport_fixture::SetUp();
        // The remembered requests belong to the process and not to the phone, so a new phone alone
        // would not get rid of them.
        stun_forget_requests();
    }
    void TearDown() override {
        stun_forget_requests();
        // Has to come before the base TearDown(), because queue() looks the SIP socket up in the
        // phone that is taken down there.
        klist_empty(&queue());
        transport_fixture::TearDown();
    }
    // Needs the SIP socket to be registered in a.sockets, so call it only between SetUp() and
    // TearDown().
    klist &queue() { return ksock_find(&a.sockets, a.phone.sip_socket)->send_queue; }
    // What the SIP socket has queued: bytes and destination "a.b.c.d:port".
    std::vector<std::pair<std::string, std::string>> queued() {
        std::vector<std::pair<std::string, std::string>> out;
        // Only reads the queue. A test that sends again has to empty it first, or the earlier
        // datagrams are counted too.
        for (klist_item *it = queue().head; it; it = it->next) {
            auto *b = static_cast<send_buf *>(it->obj);
            sockaddr_in to{};
            if (b->addr.size() >= sizeof(to)) memcpy(&to, b->addr.data(), sizeof(to));
            char ip[INET_ADDRSTRLEN] = "";
            inet_ntop(AF_INET, &to.sin_addr, ip, sizeof(ip));
            // Built from a range, so zero bytes inside the datagram survive; STUN headers and the
            // keepalive payload both contain some.
            out.emplace_back(std::string(b->data.begin(), b->data.end()),
                             std::string(ip) + ":" + std::to_string(ntohs(to.sin_port)));
        }
        return out;
    }
    alias *add_alias(group *g, const char *server) {
        alias *al = alias_create(g);
        // A null server leaves the field as alias_create made it, while "" sets an empty one; the
        // keepalive test uses both.
        if (server) al->s_server = server;
        klist_push_back(&g->aliases, al);
        return al;
    }
};

TEST_F(stun_timers, a_request_goes_from_the_sip_socket_to_the_server_port) {
    struct row {
        const char *server;
        const char *to;
    } rows[] = {
        {"127.0.0.9", "127.0.0.9:3478"},
        {"127.0.0.9:3578", "127.0.0.9:3578"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.server);
        a.phone.stun_server = r.server;
        transport_test::log_capture log;
        // The result is 1 here and also below, where nothing is sent, so only the queue tells
        // whether a request went out.
        EXPECT_EQ(phone_stun(&a.phone), 1);
        auto q = queued();
        ASSERT_EQ(q.size(), 1u);
        EXPECT_EQ(q[0].second, r.to);
        ASSERT_EQ(q[0].first.size(), 28u);
        // The explicit length is needed because the literal begins with a zero byte. The bytes are
        // type 0x0001 and an attribute length of 8.
        EXPECT_EQ(q[0].first.substr(0, 4), std::string("\x00\x01\x00\x08", 4));
        EXPECT_TRUE(log.has("stun msg sending!"));
        klist_empty(&queue());
    }
    // No server, or a port that is no port: nothing goes out, the timer goes on.
    for (const char *server : {"", "127.0.0.9:", "127.0.0.9:70000", "127.0.0.9:12x"}) {
        SCOPED_TRACE(server);
        // In turn: no server, an empty port, a port above 65535 and one with a letter behind its
        // digits. None of them falls back to port 3478.
        a.phone.stun_server = server;
        EXPECT_EQ(phone_stun(&a.phone), 1);
        EXPECT_EQ(queued().size(), 0u);
    }
}

TEST_F(stun_timers, the_keepalive_goes_to_each_registrar_when_idle) {
    // The limit is in seconds while advance_ms counts milliseconds: the checks at 9999 and at
    // 10000 stand on either side of it.
    keepalive_exp = 10;
    group *g1 = group_create(&a.phone);
    klist_push_back(&a.phone.groups, g1);
    group *g2 = group_create(&a.phone);
    klist_push_back(&a.phone.groups, g2);
    add_alias(g1, "127.0.0.5");
    add_alias(g1, nullptr);  // no registrar: nothing
    add_alias(g1, "");
    add_alias(g2, "127.0.0.6:5070");
    // Carriage return, line feed and a zero byte. Without the length 3 the constructor would stop
    // at the zero and the comparison would miss it.
    const std::string crlf0("\r\n\0", 3);

    // Notes activity now, which gives the idle time a known start.
    phone_keepalive(&a.phone);
    transport_test::advance_ms(9999);
    transport_test::log_capture log;
    EXPECT_EQ(phone_check_keepalive(&a.phone), 1);
    EXPECT_TRUE(log.has("no need to keepalive!"));
    EXPECT_EQ(queued().size(), 0u);

    transport_test::advance_ms(1);
    EXPECT_EQ(phone_check_keepalive(&a.phone), 1);
    EXPECT_TRUE(log.has("UDP keepalive!"));
    auto q = queued();
    ASSERT_EQ(q.size(), 2u);
    // Port 5060 is filled in where the registrar names none; the second one keeps its own 5070.
    // The order follows the groups.
    EXPECT_EQ(q[0], std::make_pair(crlf0, std::string("127.0.0.5:5060")));
    EXPECT_EQ(q[1], std::make_pair(crlf0, std::string("127.0.0.6:5070")));
    klist_empty(&queue());

    // The keepalive itself counts as activity: not again at once.
    EXPECT_EQ(phone_check_keepalive(&a.phone), 1);
    EXPECT_EQ(queued().size(), 0u);

    // Received traffic postpones it.
    transport_test::advance_ms(6000);
    phone_keepalive(&a.phone);
    // By now 12 s have passed since the last keepalive but only 6 s since the received traffic, so
    // nothing is due. The 4 s further down complete the ten.
    transport_test::advance_ms(6000);
    EXPECT_EQ(phone_check_keepalive(&a.phone), 1);
    EXPECT_EQ(queued().size(), 0u);
    transport_test::advance_ms(4000);
    EXPECT_EQ(phone_check_keepalive(&a.phone), 1);
    EXPECT_EQ(queued().size(), 2u);
    klist_empty(&queue());

    // Switched off: nothing, however long it was idle.
    gi_no_keepalive = 1;
    log.clear();
    transport_test::advance_ms(60000);
    EXPECT_EQ(phone_check_keepalive(&a.phone), 1);
    EXPECT_TRUE(log.has("no keepalive!"));
    EXPECT_EQ(queued().size(), 0u);
}

// A step of the calendar clock (a registrar's Date may set it) moves nothing:
// only the monotonic clock counts idle time.
int g_wall_sec = 0;
// Takes the place of the system's calendar clock and returns 0 for success, as gettimeofday does.
int stepping_wall_clock(timeval *tv) {
    tv->tv_sec = g_wall_sec;
    tv->tv_usec = 0;
    return 0;
}

TEST_F(stun_timers, a_wall_clock_step_neither_stops_nor_bursts_keepalives) {
    keepalive_exp = 10;
    group *g = group_create(&a.phone);
    klist_push_back(&a.phone.groups, g);
    add_alias(g, "127.0.0.5");
    ktimer_set_wall_clock(stepping_wall_clock);
    g_wall_sec = 2000000000;
    phone_keepalive(&a.phone);
    // Measured on this clock the idle time would now be hugely negative and would not reach ten
    // seconds for decades.
    g_wall_sec = 1000;  // back by decades
    transport_test::advance_ms(10000);
    EXPECT_EQ(phone_check_keepalive(&a.phone), 1);
    EXPECT_EQ(queued().size(), 1u) << "a clock stepped back stopped the keepalive";
    klist_empty(&queue());
    // Measured on this clock far more than ten seconds would have gone by, though only one second
    // really has.
    g_wall_sec = 2100000000;  // forward by years
    transport_test::advance_ms(1000);
    EXPECT_EQ(phone_check_keepalive(&a.phone), 1);
    EXPECT_EQ(queued().size(), 0u) << "a clock stepped forward made a burst";
    // The clock hook is global. The checks above are EXPECTs, so a failing one still lets this
    // line run.
    ktimer_set_wall_clock(nullptr);
}

}  // namespace
