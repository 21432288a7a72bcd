// The daemon registers with a registrar that speaks each payload cipher: a
// registrar of the test's own on loopback, built on the second cipher
// implementations of the test tree, with the keys in the daemon's store. Under
// each cipher the REGISTER must decode to a REGISTER, the ciphered 401 must get
// the right digest credentials, and the ciphered 200 must bring the account up.
// The ciphers that recognise their own datagrams (AVS, N2C, VOS) must also take
// a 401 that comes plain.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <nettle/md5.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "harness.h"
#include "support/cipher_ref.h"
#include "support/hex.h"

namespace orvtest {
namespace {

using cipher_ref::bytes;

// Kept as hex because it is used in three ways: as text in the daemon's store, through
// wire_test::hex as the raw key of the test's own cipher, and as the string the log must not
// contain.
const std::string k_fast_key_hex = "8899aabbccddeeff0011223344556677";
// Goes to the store in decimal and into n2c_map on the test's side, so changing it here changes
// both ends together.
const uint64_t k_mult = 7919;
const std::string k_password = "s3cret";
// MD5("abc") in hex, the ECM key of ECM_CRYPT_KEY=abc.
const std::string k_ecm_key = "900150983cd24fb0d6963f7d28e17f72";

// Fills the table from a formula, so every run and both ends get the same bytes. Each value is cut
// to its low eight bits: index 0 gives 17, and index 16 gives 2433 ^ 1 = 2432, stored as 128.
bytes avs_table() {
    bytes t(4096);
    for (size_t i = 0; i < t.size(); i++) t[i] = static_cast<uint8_t>((i * 151 + 17) ^ (i >> 4));
    return t;
}

// The digits must be lower case: digest authentication hashes the hex text of earlier hashes, so
// upper case would change the final response.
std::string hex_of(const bytes &b) {
    std::string o;
    char t[3];
    for (uint8_t x : b) {
        snprintf(t, sizeof(t), "%02x", x);
        o += t;
    }
    return o;
}

std::string md5_hex(const std::string &s) {
    md5_ctx ctx;
    md5_init(&ctx);
    md5_update(&ctx, s.size(), reinterpret_cast<const uint8_t *>(s.data()));
    uint8_t d[MD5_DIGEST_SIZE];
    md5_digest(&ctx, sizeof(d), d);
    return hex_of(bytes(d, d + sizeof(d)));
}

enum kind { FAST, RC4, ET263, VOS, AVS, N2C, ECM };

// One row of the test table. args is appended to the daemon's command line, while the other
// settings steer only the test's side, so a key or type named in args has to be repeated in its
// field.
struct cipher_case {
    const char *name;
    kind k;
    std::vector<std::string> args;
    std::string rc4_key;
    int et263_type = 1;
    // Affects the 401 only; the 200 that follows is ciphered in every case.
    bool plain_401 = false;
};
void PrintTo(const cipher_case &c, std::ostream *os) { *os << c.name; }

// The registrar's side of the cipher.
struct speaker {
    // A reference, so the case must outlive the speaker; the test parameter does.
    const cipher_case &c;

    std::string encode(const std::string &text) const {
        bytes t(text.begin(), text.end());
        bytes out;
        switch (c.k) {
        case FAST: {
            // Puts 1 to 8 spaces in front and a NUL behind so that the length is a multiple of 8.
            // A text of 20 bytes gets 3 spaces (3 + 20 + 1 = 24); one of 23 gets 8, not 0, so at
            // least one space is there for decode to find.
            std::string framed = std::string(8 - (text.size() + 1) % 8, ' ') + text + std::string(1, '\0');
            out = cipher_ref::fast(wire_test::hex(k_fast_key_hex), bytes(framed.begin(), framed.end()), true);
            break;
        }
        // RC4 XORs with a key stream, so decode makes the same call to get the text back.
        case RC4: out = cipher_ref::rc4(c.rc4_key, t); break;
        case ET263: out = cipher_ref::et263(c.et263_type, 40, t); break;
        case VOS: out = cipher_ref::vos_frame("1001", k_password, t); break;
        case AVS: out = cipher_ref::avs_frame(avs_table(), 201, 77, t); break;
        case N2C: out = cipher_ref::n2c_frame(cipher_ref::n2c_map(k_mult), t); break;
        case ECM: out = cipher_ref::ecm(k_ecm_key, t, true); break;
        }
        return std::string(out.begin(), out.end());
    }

    // The text of a datagram from the daemon, or nothing when it is not in the
    // cipher's form.
    std::optional<std::string> decode(const std::string &wire) const {
        bytes w(wire.begin(), wire.end());
        bytes out;
        switch (c.k) {
        case FAST: {
            // Whole blocks of 8 only, as encode produces them.
            if (w.size() % 8 != 0) return std::nullopt;
            out = cipher_ref::fast(wire_test::hex(k_fast_key_hex), w, false);
            size_t lead = 0;
            while (lead < out.size() && out[lead] == ' ') lead++;
            // An empty result has lead 0 and is turned away before back() is reached; a result of
            // nothing but spaces fails on its last byte, which is not NUL.
            if (lead == 0 || out.empty() || out.back() != 0) return std::nullopt;
            out = bytes(out.begin() + static_cast<long>(lead), out.end() - 1);
            break;
        }
        case RC4: out = cipher_ref::rc4(c.rc4_key, w); break;
        case ET263: out = cipher_ref::et263(c.et263_type, 40, w); break;
        case VOS: {
            // The size test comes first so that the fixed header bytes can be read. Bytes 6 and 7
            // hold, high byte first, the count of bytes after the first 8: a datagram of 120 bytes
            // must carry 0 and 112 there.
            if (w.size() < 10 || w[0] != 0x4B || w[1] != 0x53 || (w[6] << 8 | w[7]) + 8 != int(w.size()))
                return std::nullopt;
            size_t n = w[9];
            if (std::string(w.begin() + 10, w.begin() + 10 + static_cast<long>(n)) != "1001") return std::nullopt;
            // What follows the user name is RC4 under the account's password, the same string the
            // daemon is given with -p.
            out = cipher_ref::rc4(k_password, bytes(w.begin() + 10 + static_cast<long>(n), w.end()));
            break;
        }
        case AVS:
            if (!cipher_ref::avs_unframe(avs_table(), w, &out)) return std::nullopt;
            break;
        case N2C:
            if (!cipher_ref::n2c_unframe(cipher_ref::n2c_map(k_mult), w, &out)) return std::nullopt;
            break;
        // No form is checked here, nor for RC4 and ET263: a wrong key yields garbage instead of
        // nothing, and the test's check for the request line catches it.
        case ECM: out = cipher_ref::ecm(k_ecm_key, w, false); break;
        }
        return std::string(out.begin(), out.end());
    }
};

// The value of a header (first of that name, case-insensitive), or "".
std::string header(const std::string &msg, const std::string &name) {
    size_t at = 0;
    while (at < msg.size()) {
        size_t end = msg.find("\r\n", at);
        // An empty line ends the headers, so a body is never searched; an unterminated last line
        // is ignored as well.
        if (end == std::string::npos || end == at) break;
        std::string line = msg.substr(at, end - at);
        size_t colon = line.find(':');
        if (colon != std::string::npos) {
            std::string n = line.substr(0, colon);
            while (!n.empty() && n.back() == ' ') n.pop_back();
            if (strcasecmp(n.c_str(), name.c_str()) == 0) {
                std::string v = line.substr(colon + 1);
                while (!v.empty() && v.front() == ' ') v.erase(0, 1);
                return v;
            }
        }
        at = end + 2;
    }
    return "";
}

// A parameter of a digest header: name="value" or name=value.
std::string param(const std::string &h, const std::string &name) {
    size_t at = 0;
    while ((at = h.find(name + "=", at)) != std::string::npos) {
        // The name must start the text or follow a space or comma; otherwise a search for nonce
        // would stop at the tail of cnonce.
        if (at == 0 || h[at - 1] == ' ' || h[at - 1] == ',') {
            size_t v = at + name.size() + 1;
            if (v < h.size() && h[v] == '"') return h.substr(v + 1, h.find('"', v + 1) - v - 1);
            size_t e = h.find_first_of(", ", v);
            return h.substr(v, e == std::string::npos ? std::string::npos : e - v);
        }
        // Steps past the rejected match, or find would return the same position for ever.
        at++;
    }
    return "";
}

// Via, From, Call-ID and CSeq are echoed because a SIP client matches an answer to its request by
// them. The extra headers must each end in CRLF, since Content-Length follows directly.
std::string reply(const std::string &req, const std::string &status, const std::string &extra) {
    return "SIP/2.0 " + status + "\r\nVia: " + header(req, "Via") + "\r\nFrom: " + header(req, "From") +
           "\r\nTo: " + header(req, "To") + ";tag=reg1\r\nCall-ID: " + header(req, "Call-ID") +
           "\r\nCSeq: " + header(req, "CSeq") + "\r\n" + extra + "Content-Length: 0\r\n\r\n";
}

// Holds the registrar's UDP socket, which is bound before the daemon starts, so the first REGISTER
// waits in its queue even if the test reads late.
class RegisterCipherTest : public ::testing::TestWithParam<cipher_case> {
protected:
    void SetUp() override {
        std::string why = daemon_env_problem();
        if (!why.empty()) GTEST_SKIP() << why;
        fd_ = socket(AF_INET, SOCK_DGRAM, 0);
        ASSERT_GE(fd_, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The port in the zeroed address is 0, so the kernel picks a free one; getsockname then
        // tells which.
        ASSERT_EQ(bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0);
        socklen_t len = sizeof(a);
        getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    void TearDown() override {
        // The descriptor is still -1 when SetUp skipped the test before opening the socket.
        if (fd_ >= 0) close(fd_);
    }
    // The next datagram from the daemon within the bound, with its sender.
    std::optional<std::string> next(sockaddr_in *from, std::chrono::milliseconds bound = 10000ms) {
        // The deadline is fixed once, so a run of keepalives cannot stretch the wait beyond the
        // bound.
        auto end = std::chrono::steady_clock::now() + bound;
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) != 1) return std::nullopt;
            char buf[65536];
            // Reset on each round, because recvfrom overwrites it with the length of the address
            // it stored.
            socklen_t fl = sizeof(*from);
            ssize_t n = recvfrom(fd_, buf, sizeof(buf), 0, reinterpret_cast<sockaddr *>(from), &fl);
            // Keepalives of one or two bytes are not SIP.
            if (n > 2) return std::string(buf, static_cast<size_t>(n));
        }
    }
    // A failed assertion here leaves only this helper; the test is marked as failed but its body
    // carries on.
    void send_to(const sockaddr_in &to, const std::string &wire) {
        ASSERT_EQ(sendto(fd_, wire.data(), wire.size(), 0, reinterpret_cast<const sockaddr *>(&to), sizeof(to)),
                  static_cast<ssize_t>(wire.size()));
    }
    int fd_ = -1;
    int port_ = 0;
    Daemon daemon_;
};

TEST_P(RegisterCipherTest, RegistersThroughTheCipher) {
    const cipher_case &c = GetParam();
    speaker sp{c};
    Daemon::options opt;
    opt.args = {"-s", "127.0.0.1:" + std::to_string(port_), "-u", "1001", "-l", "1001", "-p", k_password, "-e", "60",
                "--domain", "orv.test", "--no-ui", "--mg", "tcp:127.0.0.1:6221", "--lport",
                std::to_string(free_port())};
    opt.args.insert(opt.args.end(), c.args.begin(), c.args.end());
    // Every case gets the keys of all the ciphers; the command line alone selects which one is
    // used. The table becomes 8192 hex digits.
    ASSERT_TRUE(write_file(daemon_.syscfg_file(), "FAST_CRYPT_KEY=" + k_fast_key_hex + "\nN2C_CRYPT_MULT=" +
                                                      std::to_string(k_mult) + "\nAVS_SECRET_DATA=" +
                                                      hex_of(avs_table()) + "\nECM_CRYPT_KEY=abc\n"));
    ASSERT_TRUE(daemon_.start(opt)) << daemon_.error();

    sockaddr_in from{};
    auto first = next(&from);
    ASSERT_TRUE(first) << "no REGISTER came\n" << daemon_.log();
    auto reg = sp.decode(*first);
    ASSERT_TRUE(reg) << "the REGISTER is not in the cipher's form";
    // This is the real proof of the cipher for those whose decode accepts any bytes.
    ASSERT_EQ(reg->rfind("REGISTER sip:", 0), 0u) << *reg;
    EXPECT_FALSE(header(*reg, "CSeq").empty()) << *reg;
    // ET263 reorders only the leading bytes; every cipher hides the request line.
    EXPECT_NE(first->rfind("REGISTER", 0), 0u) << "the REGISTER went out readable";
    EXPECT_NE(*first, *reg);

    const std::string nonce = "4b1d2c3e";
    // The challenge offers no qop, so the expected response is the short form without cnonce or
    // nonce count.
    std::string challenge = reply(*reg, "401 Unauthorized",
                                  "WWW-Authenticate: Digest realm=\"orv.test\", nonce=\"" + nonce + "\", algorithm=MD5\r\n");
    // Answers go to the address the datagram came from, which next has stored in from.
    send_to(from, c.plain_401 ? challenge : sp.encode(challenge));

    auto second = next(&from);
    ASSERT_TRUE(second) << "no REGISTER after the 401\n" << daemon_.log();
    auto auth_reg = sp.decode(*second);
    ASSERT_TRUE(auth_reg);
    ASSERT_EQ(auth_reg->rfind("REGISTER sip:", 0), 0u) << *auth_reg;
    std::string auth = header(*auth_reg, "Authorization");
    ASSERT_FALSE(auth.empty()) << *auth_reg;
    EXPECT_EQ(param(auth, "username"), "1001");
    EXPECT_EQ(param(auth, "realm"), "orv.test");
    EXPECT_EQ(param(auth, "nonce"), nonce);
    std::string ha1 = md5_hex("1001:orv.test:" + k_password);
    // The uri is taken from the credentials themselves, so the hash is checked against what the
    // daemon claims, not against a fixed address.
    std::string ha2 = md5_hex("REGISTER:" + param(auth, "uri"));
    EXPECT_EQ(param(auth, "response"), md5_hex(ha1 + ":" + nonce + ":" + ha2)) << auth;

    // Built from the second REGISTER, whose CSeq it must carry. The daemon's own Contact is
    // returned with 60 s, the time asked for with -e, so both numbers in the awaited log line are
    // 60.
    send_to(from, sp.encode(reply(*auth_reg, "200 OK", "Contact: " + header(*auth_reg, "Contact") +
                                                            ";expires=60\r\nExpires: 60\r\n")));
    EXPECT_TRUE(daemon_.wait_for_log("register_expires=60 real_expires=60", 10s)) << daemon_.log();
    EXPECT_TRUE(daemon_.alive());
    // Checked only after the wait above, so the log searched covers the whole exchange.
    EXPECT_EQ(daemon_.log().find(k_password), std::string::npos) << "the password was logged";
    EXPECT_EQ(daemon_.log().find(k_fast_key_hex), std::string::npos) << "a key was logged";
}

// The last three values of a row are the RC4 key, the ET263 type and whether the 401 comes plain.
// Type 1 is expected when no type option is passed. Only VOS, AVS and N2C have a plain row.
INSTANTIATE_TEST_SUITE_P(
    Ciphers, RegisterCipherTest,
    ::testing::Values(cipher_case{"Fast", FAST, {"--fast-crypt"}, "", 1, false},
                      cipher_case{"Rc4WithKey", RC4, {"--rc4-crypt", "--rc4-key", "k3y-t3xt"}, "k3y-t3xt", 1, false},
                      cipher_case{"Rc4WithoutKey", RC4, {"--rc4-crypt"}, "", 1, false},
                      cipher_case{"Et263Convert16", ET263, {"--et263-crypt"}, "", 1, false},
                      cipher_case{"Et263Convert8", ET263, {"--et263-crypt", "--et263-crypt-type", "2"}, "", 2, false},
                      cipher_case{"Et263ParityExchange16", ET263, {"--et263-crypt", "--et263-crypt-type", "3"}, "", 3, false},
                      cipher_case{"Et263ParityExchange8", ET263, {"--et263-crypt", "--et263-crypt-type", "4"}, "", 4, false},
                      cipher_case{"Vos", VOS, {"--vos-crypt"}, "", 1, false},
                      cipher_case{"VosPlain401", VOS, {"--vos-crypt"}, "", 1, true},
                      cipher_case{"Avs", AVS, {"--avs-crypt"}, "", 1, false},
                      cipher_case{"AvsPlain401", AVS, {"--avs-crypt"}, "", 1, true},
                      cipher_case{"N2c", N2C, {"--n2c-crypt"}, "", 1, false},
                      cipher_case{"N2cPlain401", N2C, {"--n2c-crypt"}, "", 1, true},
                      cipher_case{"Ecm", ECM, {"--ecm-crypt"}, "", 1, false}),
    [](const ::testing::TestParamInfo<cipher_case> &i) { return std::string(i.param.name); });

}  // namespace
}  // namespace orvtest
