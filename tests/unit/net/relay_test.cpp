// The relay client against the test tree's own SOCKS 5 relay server: the
// negotiation (greeting, login, association, assigned port, channel id) with
// its failures, the relayed datagrams (headers, channel id, payload XOR, the
// keepalives arriving on the UDP path, datagrams from anyone but the relay),
// and the keepalive with its miss count.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <optional>
#include <ostream>
#include <string>

#include "core/log.h"
#include "fuzz/relay_fuzz_one.h"
#include "net/relay.h"
#include "phone/phone.h"
#include "support/hex.h"
#include "support/socks_relay.h"

namespace {

using socks_test::bytes;
using socks_test::Relay;
using socks_test::script;
using socks_test::stage;
using wire_test::hex;

// Both sides of a comparison go through this, so a failed check prints whole packets in hex and
// the trailing space never matters: {5, 1, 2} becomes "05 01 02 ".
std::string dump(const bytes &b) {
    std::string s;
    // Two hex digits, the space and the terminating null fill the four bytes exactly.
    char t[4];
    for (uint8_t c : b) {
        snprintf(t, sizeof t, "%02x ", c);
        s += t;
    }
    return s;
}

// Lets unique_ptr close the relay on every way out of a test, including the early return of a
// failed ASSERT. unique_ptr does not call it for a null pointer.
struct relay_deleter {
    void operator()(relay *r) const { relay_close(r); }
};
using relay_ptr = std::unique_ptr<relay, relay_deleter>;

// The defaults are the login most rows of the table use. An empty optional is not an empty string:
// make_client passes it on as a null pointer, which is how the missing user and missing password
// cases are made.
struct client_opts {
    int encrypt = 0, udp_ext1 = 0, bind_ext1 = 0, timeout = 5;
    std::optional<std::string> user = "alice", passwd = "secret";
};

// Collects the log while it lives. The sink holds this object's address, so the object must not be
// moved or copied, and a second one alive at the same time would take the sink over from the
// first.
struct log_capture {
    std::string text;
    log_capture() {
        klog_set_sink([](const char *t, void *arg) { static_cast<log_capture *>(arg)->text += t; }, this);
    }
    ~log_capture() { klog_set_sink(nullptr, nullptr); }
};

// Sets up a client without negotiating; that starts with the bind. The result is null when no
// relay could be made, so callers test it before use. Integers and the server address are passed
// by address, the strings as plain character pointers.
relay_ptr make_client(const sockaddr_in &server, const client_opts &o) {
    relay_ptr r(relay_socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP));
    if (!r) return r;
    relay_setopt(r.get(), RELAY_OPT_TIMEOUT, &o.timeout);
    relay_setopt(r.get(), RELAY_OPT_SERVER, &server);
    relay_setopt(r.get(), RELAY_OPT_USER, o.user ? o.user->c_str() : nullptr);
    relay_setopt(r.get(), RELAY_OPT_PASSWD, o.passwd ? o.passwd->c_str() : nullptr);
    relay_setopt(r.get(), RELAY_OPT_ENCRYPT, &o.encrypt);
    relay_setopt(r.get(), RELAY_OPT_UDP_EXT1, &o.udp_ext1);
    relay_setopt(r.get(), RELAY_OPT_BIND_EXT1, &o.bind_ext1);
    return r;
}

// Binds to the wildcard address, which runs the whole negotiation. With port 0 the choice of local
// port is left to the relay. The result is 0 or -1, with the reason in relay_get_last_error.
int bind_any(relay *r, uint16_t port = 0) {
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(port);
    return relay_bind(r, reinterpret_cast<sockaddr *>(&any), sizeof any);
}

// The port comes back in host byte order. The address starts zeroed, so a failed getsockname gives
// 0.
uint16_t local_port(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    return ntohs(a.sin_port);
}

// ---- negotiation ----------------------------------------------------------------

struct nego_case {
    const char *name;
    script server;
    client_opts client;
    int want_error;          // 0: the tunnel is up
    const char *greeting;    // hex
    const char *auth;        // hex of the whole login packet; "" none; nullptr: not checked here
    int auth_len;            // checked when above 0
};
// GoogleTest finds this through the namespace of nego_case and prints the row's name instead of
// the raw bytes of the struct, so it has to stay in the same namespace.
void PrintTo(const nego_case &c, std::ostream *os) { *os << c.name; }

// Makes a changed copy of the defaults inside one expression, so that a table row states only what
// differs from an ordinary server. copts does the same for the client.
script with(std::function<void(script &)> f) {
    script s;
    f(s);
    return s;
}
client_opts copts(std::function<void(client_opts &)> f) {
    client_opts o;
    f(o);
    return o;
}

class RelayNegotiation : public ::testing::TestWithParam<nego_case> {};

// Runs one negotiation per row: the server follows its script, the bind does the exchange, and
// then the bytes the server recorded are compared with the row. A row that wants an error stops
// after the checks on the failure; the others go on to the request, the public address, the key
// and the first keepalives.
TEST_P(RelayNegotiation, Table) {
    const nego_case &c = GetParam();
    Relay srv(c.server);
    ASSERT_TRUE(srv.ok());
    // Declared before the client, so it is destroyed after it and the sink still stands while the
    // relay closes.
    log_capture log;
    relay_ptr r = make_client(srv.server_addr(), c.client);
    ASSERT_TRUE(r);
    const int rc = bind_any(r.get());
    EXPECT_EQ(rc, c.want_error ? -1 : 0) << log.text;
    EXPECT_EQ(relay_get_last_error(r.get()), c.want_error) << strerror(relay_get_last_error(r.get())) << "\n"
                                                           << log.text;
    EXPECT_EQ(dump(srv.greeting()), dump(hex(c.greeting)));
    // An empty string is still checked and demands that no login packet was sent; only a null
    // pointer skips the comparison.
    if (c.auth) {
        EXPECT_EQ(dump(srv.auth_packet()), dump(hex(c.auth)));
    }
    // The length stands in for the content in the private method rows. That packet is the user
    // name plus 22 bytes: 23 for "a" and 27 for "alice".
    if (c.auth_len > 0) {
        EXPECT_EQ(srv.auth_packet().size(), static_cast<size_t>(c.auth_len));
    }
    // Neither the account nor the key ever reaches the log.
    EXPECT_EQ(log.text.find("secret"), std::string::npos) << log.text;

    sockaddr_in name{};
    socklen_t nlen = sizeof name;
    // Without a tunnel there is no public address to report, so the query itself has to fail, and
    // nothing below applies.
    if (c.want_error) {
        EXPECT_EQ(relay_getsockname(r.get(), reinterpret_cast<sockaddr *>(&name), &nlen), -1);
        return;
    }
    // The request: the command, the wildcard address and the port bound (0 when
    // the server assigns it).
    const uint8_t cmd = c.client.udp_ext1 ? 4 : 3;
    const uint16_t bound = local_port(relay_socket_no(r.get()));
    EXPECT_GE(bound, 5000);
    const uint16_t req_port = c.client.bind_ext1 ? 0 : bound;
    // Version, command, a reserved byte, address type 1 for IPv4, four address bytes and the port
    // with its high byte first. Port 5060 would end the request with 13 c4.
    bytes want_req = {5, cmd, 0, 1, 0, 0, 0, 0, static_cast<uint8_t>(req_port >> 8),
                      static_cast<uint8_t>(req_port & 0xff)};
    EXPECT_EQ(dump(srv.request()), dump(want_req));

    ASSERT_EQ(relay_getsockname(r.get(), reinterpret_cast<sockaddr *>(&name), &nlen), 0);
    EXPECT_EQ(name.sin_addr.s_addr, srv.server_addr().sin_addr.s_addr);
    // Peers reach the client at the server's address. The port there is the one the server
    // assigned, or else the same number as the local one.
    const uint16_t public_port = c.server.assigned_port ? *c.server.assigned_port : bound;
    EXPECT_EQ(ntohs(name.sin_port), public_port);
    if (c.server.assigned_port) {
        EXPECT_NE(log.text.find("udp bind ext1 mode: port = " + std::to_string(*c.server.assigned_port)),
                  std::string::npos);
    }
    if (c.server.channel_id) {
        char want[48];
        // %x drops leading zeros, so the id 0x0a0b0c0d is looked for as "a0b0c0d".
        snprintf(want, sizeof want, "cmd=4 channel_id=%x", *c.server.channel_id);
        EXPECT_NE(log.text.find(want), std::string::npos) << log.text;
    }
    if (c.server.method == 219) {
        EXPECT_TRUE(srv.digest_ok());
        // A key of 0 would leave each payload byte as it was, and a client that never applied it
        // would go unnoticed.
        EXPECT_NE(srv.xor_key(), 0);
        // The server works with a single key byte, so only the low byte of the client's wider
        // field is compared.
        EXPECT_EQ(srv.xor_key(), r->xor_key & 0xff);
        EXPECT_NE(log.text.find("using the orv encrypt auth method"), std::string::npos);
    } else {
        EXPECT_EQ(r->xor_key, 0u);
    }
    if (c.client.encrypt) {
        EXPECT_NE(log.text.find("the new encrypt method enabled"), std::string::npos);
    }
    // The first keepalive goes out on both paths.
    EXPECT_TRUE(Relay::wait_until([&] { return srv.tcp_keepalives() == 1 && srv.udp_keepalives() == 1; }));
    // The address the server saw the datagrams come from must carry the bound port, which shows
    // that keepalives leave through the same socket as the data.
    auto from = srv.client_udp();
    ASSERT_TRUE(from);
    EXPECT_EQ(ntohs(from->sin_port), bound);
}

const std::string k_user_alice = "01 05 616c696365";
const std::string k_simple_auth = k_user_alice + " 06 736563726574";

// Columns follow nego_case. The greeting 05 01 02 offers one method, 2, the login with user name
// and password; with the encrypt option it is 05 02 db 02, offering 219 (0xdb) ahead of 2. The
// plain login reads as version 1, length 5, "alice", length 6, "secret". A user of 256 letters is
// one more than its one-byte length can hold, so that row expects no login packet at all.
INSTANTIATE_TEST_SUITE_P(
    Cases, RelayNegotiation,
    ::testing::Values(
        nego_case{"SimpleLogin", script{}, client_opts{}, 0, "05 01 02", "01 05 616c696365 06 736563726574", 0},
        nego_case{"MethodZeroSendsNoLogin", with([](script &s) { s.method = 0; }), client_opts{}, 0, "05 01 02", "",
                  0},
        nego_case{"PrivateMethodOneLetterUser", with([](script &s) {
                      s.method = 219;
                      // The server checks the login against its own account, so this has to match
                      // the user set in the client options below.
                      s.user = std::string(1, 'a');
                  }),
                  copts([](client_opts &o) {
                      o.encrypt = 1;
                      o.user = "a";
                  }),
                  0, "05 02 db 02", nullptr, 23},
        nego_case{"EncryptFlagButSimpleChosen", script{}, copts([](client_opts &o) { o.encrypt = 1; }), 0,
                  "05 02 db 02", "01 05 616c696365 06 736563726574", 0},
        nego_case{"ChannelId", with([](script &s) { s.channel_id = 0x0a0b0c0d; }),
                  copts([](client_opts &o) { o.udp_ext1 = 1; }), 0, "05 01 02", nullptr, 0},
        nego_case{"AssignedPort", with([](script &s) { s.assigned_port = 40000; }),
                  copts([](client_opts &o) { o.bind_ext1 = 1; }), 0, "05 01 02", nullptr, 0},
        nego_case{"EverythingSplitByTcp", with([](script &s) {
                      // All the extensions run in one negotiation with divided answers. A step
                      // that read too little or too much would upset the one after it.
                      s.method = 219;
                      s.assigned_port = 41234;
                      s.channel_id = 0xdeadbeef;
                      s.split = true;
                  }),
                  copts([](client_opts &o) {
                      o.encrypt = 1;
                      o.udp_ext1 = 1;
                      o.bind_ext1 = 1;
                  }),
                  0, "05 02 db 02", nullptr, 27},
        nego_case{"NoAcceptableMethod", with([](script &s) { s.method = 0xff; }), client_opts{}, EACCES, "05 01 02",
                  "", 0},
        nego_case{"MethodChoiceVersion4", with([](script &s) { s.method_version = 4; }), client_opts{}, EACCES,
                  "05 01 02", "", 0},
        nego_case{"PrivateMethodNotOffered", with([](script &s) { s.method = 219; }), client_opts{}, EACCES,
                  "05 01 02", "", 0},
        nego_case{"LoginRefused", with([](script &s) { s.auth_status = 1; }), client_opts{}, EACCES, "05 01 02",
                  nullptr, 0},
        nego_case{"WrongPassword", script{}, copts([](client_opts &o) { o.passwd = "other"; }), EACCES, "05 01 02",
                  "01 05 616c696365 05 6f74686572", 0},
        nego_case{"LoginAnswerVersion5", with([](script &s) { s.auth_version = 5; }), client_opts{}, EACCES,
                  "05 01 02", nullptr, 0},
        nego_case{"WrongDigest", with([](script &s) {
                      s.method = 219;
                      // The client keeps "secret", so the two digests differ. The login packet is
                      // still sent at its full 27 bytes, and the refusal comes from the server.
                      s.passwd = std::string("different");
                  }),
                  copts([](client_opts &o) { o.encrypt = 1; }), EACCES, "05 02 db 02", nullptr, 27},
        nego_case{"MissingUser", script{}, copts([](client_opts &o) { o.user.reset(); }), EACCES, "05 01 02", "", 0},
        nego_case{"MissingPasswordPrivate", with([](script &s) { s.method = 219; }),
                  copts([](client_opts &o) {
                      o.encrypt = 1;
                      // The method has been chosen by the time the password is needed, so the
                      // greeting is complete but no login packet may follow.
                      o.passwd.reset();
                  }),
                  EACCES, "05 02 db 02", "", 0},
        nego_case{"UserTooLong", script{}, copts([](client_opts &o) { o.user = std::string(256, 'u'); }), EACCES,
                  "05 01 02", "", 0},
        nego_case{"ReplyCode", with([](script &s) { s.reply_code = 5; }), client_opts{}, 5, "05 01 02", nullptr, 0},
        nego_case{"ReplyVersion4", with([](script &s) { s.reply_version = 4; }), client_opts{}, EPROTO, "05 01 02",
                  nullptr, 0},
        nego_case{"ReplyDomainName", with([](script &s) { s.reply_atyp = 3; }), client_opts{}, EPROTO, "05 01 02",
                  nullptr, 0},
        nego_case{"SilentAfterGreeting", with([](script &s) { s.silent_at = stage::greeting; }),
                  copts([](client_opts &o) { o.timeout = 1; }), ETIMEDOUT, "05 01 02", "", 0},
        nego_case{"SilentAfterRequest", with([](script &s) { s.silent_at = stage::request; }),
                  copts([](client_opts &o) { o.timeout = 1; }), ETIMEDOUT, "05 01 02", nullptr, 0},
        nego_case{"ClosedAfterLogin", with([](script &s) { s.close_at = stage::auth; }), client_opts{}, EPIPE,
                  "05 01 02", nullptr, 0},
        nego_case{"ClosedAfterRequest", with([](script &s) { s.close_at = stage::request; }), client_opts{}, EPIPE,
                  "05 01 02", nullptr, 0},
        // A server that never sends the channel id asked for.
        nego_case{"ChannelIdNeverSent", script{},
                  copts([](client_opts &o) {
                      o.udp_ext1 = 1;
                      // The wait has to run out for this row to pass, so one second keeps the test
                      // short.
                      o.timeout = 1;
                  }),
                  ETIMEDOUT, "05 01 02", nullptr, 0}),
    [](const ::testing::TestParamInfo<nego_case> &i) { return std::string(i.param.name); });

// Each bad argument must give EINVAL, whatever the server would have said. The server address only
// fills the option; no relay is started for this test.
TEST(RelayBind, ChecksItsArgumentsAndTheServer) {
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_addr.s_addr = htonl(0x7f000001);
    server.sin_port = htons(9);
    relay_ptr r = make_client(server, client_opts{});
    ASSERT_TRUE(r);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    EXPECT_EQ(relay_bind(r.get(), reinterpret_cast<sockaddr *>(&a), sizeof a - 1), -1);
    EXPECT_EQ(relay_get_last_error(r.get()), EINVAL);
    sockaddr_in6 six{};
    six.sin6_family = AF_INET6;
    // The length is ample for an IPv4 address here, so only the family can be the cause of the
    // refusal.
    EXPECT_EQ(relay_bind(r.get(), reinterpret_cast<sockaddr *>(&six), sizeof six), -1);
    EXPECT_EQ(relay_get_last_error(r.get()), EINVAL);
    a.sin_addr.s_addr = htonl(0x7f000002);  // neither the wildcard nor the server
    EXPECT_EQ(relay_bind(r.get(), reinterpret_cast<sockaddr *>(&a), sizeof a), -1);
    EXPECT_EQ(relay_get_last_error(r.get()), EINVAL);
    // None of the refused calls may leave a control connection behind.
    EXPECT_EQ(r->control_socket, -1);
}

// Gets a port with no listener by binding to port 0, reading back the number the kernel picked and
// closing the socket.
TEST(RelayBind, NobodyListening) {
    int probe = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_addr.s_addr = htonl(0x7f000001);
    ASSERT_EQ(bind(probe, reinterpret_cast<sockaddr *>(&server), sizeof server), 0);
    socklen_t len = sizeof server;
    getsockname(probe, reinterpret_cast<sockaddr *>(&server), &len);
    close(probe);  // the port is free and nobody listens there
    // A refused connection must be reported as such with a time limit and with a timeout of 0
    // alike, not as ETIMEDOUT.
    for (int timeout : {5, 0}) {
        client_opts o;
        o.timeout = timeout;
        relay_ptr r = make_client(server, o);
        EXPECT_EQ(bind_any(r.get()), -1);
        EXPECT_EQ(relay_get_last_error(r.get()), ECONNREFUSED) << timeout;
    }
}

TEST(RelayBind, GivenAddressAndPortAreBoundAndRequested) {
    Relay srv(script{});
    ASSERT_TRUE(srv.ok());
    int probe = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    bind(probe, reinterpret_cast<sockaddr *>(&a), sizeof a);
    const uint16_t port = local_port(probe);
    close(probe);
    relay_ptr r = make_client(srv.server_addr(), client_opts{});
    // The server's own address is as good as the wildcard, and the request names it.
    a = srv.server_addr();
    // Must follow the assignment above, which overwrites the whole address, including the port,
    // with that of the server.
    a.sin_port = htons(port);
    ASSERT_EQ(relay_bind(r.get(), reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    EXPECT_EQ(local_port(relay_socket_no(r.get())), port);
    EXPECT_EQ(dump(srv.request()), dump({5, 3, 0, 1, 127, 0, 0, 1, static_cast<uint8_t>(port >> 8),
                                         static_cast<uint8_t>(port & 0xff)}));
}

// ---- datagrams -------------------------------------------------------------------

class RelayDatagrams : public ::testing::Test {
protected:
    // Brings up a tunnel and leaves the fixture ready for traffic. It has to return void because
    // the ASSERT macros leave the function with a plain return. With answers switched off the miss
    // count stays at 1 afterwards; otherwise it is 0.
    void up(script s, client_opts o = client_opts{}) {
        srv_.emplace(s);
        ASSERT_TRUE(srv_->ok());
        r_ = make_client(srv_->server_addr(), o);
        ASSERT_TRUE(r_);
        ASSERT_EQ(bind_any(r_.get()), 0) << strerror(relay_get_last_error(r_.get()));
        // The server learns the client's UDP address from the first datagram it gets. Until then
        // from_peer has nowhere to send.
        ASSERT_TRUE(Relay::wait_until([&] { return srv_->client_udp().has_value(); }));
        if (s.answer_keepalives) {
            // The answer to the first keepalive: nothing for the caller, and the
            // miss count starts again.
            uint8_t buf[16];
            // A result of -1 rather than -2 shows that the answer did arrive and was consumed.
            // Reading it here also keeps it from being taken for the first datagram a test sends.
            EXPECT_EQ(receive(buf, sizeof buf), -1);
            EXPECT_EQ(relay_get_last_error(r_.get()), EAGAIN);
            EXPECT_EQ(r_->miss_count, 0);
        }
        // This destination appears in the expected headers as c0000207 13c4, since 5060 is 0x13c4.
        dest_.sin_family = AF_INET;
        dest_.sin_addr.s_addr = htonl(0xc0000207);  // 192.0.2.7
        dest_.sin_port = htons(5060);
    }
    // The next datagram the server got from us that is not a keepalive.
    bytes sent_datagram() {
        bytes found;
        Relay::wait_until([&] {
            for (auto &d : srv_->client_datagrams())
                if (d.data.empty() || d.data[0] != 219) {
                    found = d.data;
                    return true;
                }
            return false;
        });
        return found;
    }
    // Waits until the client's UDP socket has a datagram, then reads it.
    ssize_t receive(uint8_t *buf, size_t size, sockaddr_in *from = nullptr) {
        pollfd p{relay_socket_no(r_.get()), POLLIN, 0};
        if (poll(&p, 1, 10000) != 1) return -2;
        socklen_t len = sizeof(sockaddr_in);
        return relay_recvfrom(r_.get(), buf, size, 0, reinterpret_cast<sockaddr *>(from), from ? &len : nullptr);
    }
    bool from_peer(const bytes &b) { return srv_->send_udp_to_client(b); }

    // Declared before the client, so the client is closed first and the server is still there
    // while that happens.
    std::optional<Relay> srv_;
    relay_ptr r_;
    sockaddr_in dest_{};
};

TEST_F(RelayDatagrams, StandardHeaderOut) {
    up(script{});
    // The result counts the payload, 8 bytes, not the 18 that go out with the ten-byte header.
    EXPECT_EQ(relay_sendto(r_.get(), "REGISTER", 8, 0, reinterpret_cast<sockaddr *>(&dest_), sizeof dest_), 8);
    EXPECT_EQ(dump(sent_datagram()), dump(hex("00 00 00 01 c0000207 13c4 5245474953544552")));
}

// On the way out the id takes the place of the first four header bytes, 00 00 00 01, so the header
// stays ten bytes long. Incoming datagrams keep the standard header even on such a tunnel.
TEST_F(RelayDatagrams, ChannelIdHeaderOutStandardIn) {
    up(with([](script &s) { s.channel_id = 0x11223344; }), copts([](client_opts &o) { o.udp_ext1 = 1; }));
    EXPECT_EQ(relay_sendto(r_.get(), "ab", 2, 0, reinterpret_cast<sockaddr *>(&dest_), sizeof dest_), 2);
    EXPECT_EQ(dump(sent_datagram()), dump(hex("11223344 c0000207 13c4 6162")));
    ASSERT_TRUE(from_peer(hex("00 00 00 01 c0000207 13c4 6f6b")));
    uint8_t buf[16] = {};
    sockaddr_in from{};
    ASSERT_EQ(receive(buf, sizeof buf, &from), 2);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), 2), "ok");
    // The source handed to the caller is the peer named in the header, not the relay that
    // delivered the datagram.
    EXPECT_EQ(from.sin_addr.s_addr, dest_.sin_addr.s_addr);
    EXPECT_EQ(from.sin_port, dest_.sin_port);
}

// With a key of 5a the payload 01 02 would travel as 5b 58, while the header stays readable.
// Applying the same XOR again restores the text, so one key serves both directions.
TEST_F(RelayDatagrams, PrivateMethodXorsThePayloadOnly) {
    up(with([](script &s) { s.method = 219; }), copts([](client_opts &o) { o.encrypt = 1; }));
    const uint8_t key = srv_->xor_key();
    ASSERT_NE(key, 0);
    EXPECT_EQ(relay_sendto(r_.get(), "\x01\x02", 2, 0, reinterpret_cast<sockaddr *>(&dest_), sizeof dest_), 2);
    bytes want = hex("00 00 00 01 c0000207 13c4");
    want.push_back(0x01 ^ key);
    want.push_back(0x02 ^ key);
    EXPECT_EQ(dump(sent_datagram()), dump(want));

    bytes in = hex("00 00 00 01 c0000207 13c4");
    in.push_back('h' ^ key);
    in.push_back('i' ^ key);
    ASSERT_TRUE(from_peer(in));
    uint8_t buf[16] = {};
    ASSERT_EQ(receive(buf, sizeof buf), 2);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), 2), "hi");
}

// The option only offers the private method. The server picked the plain login, no key was agreed,
// and "xy" must leave unchanged as 78 79.
TEST_F(RelayDatagrams, EncryptFlagWithSimpleLoginSendsInTheClear) {
    up(script{}, copts([](client_opts &o) { o.encrypt = 1; }));
    EXPECT_EQ(relay_sendto(r_.get(), "xy", 2, 0, reinterpret_cast<sockaddr *>(&dest_), sizeof dest_), 2);
    EXPECT_EQ(dump(sent_datagram()), dump(hex("00 00 00 01 c0000207 13c4 7879")));
}

// Each datagram is read before the next one is sent, so a rejected one must not disturb those
// after it. Nine bytes is one short of a header. A nonzero second byte is handed on as the error,
// so 00 05 gives error 5.
TEST_F(RelayDatagrams, ReceivedHeaders) {
    up(script{});
    struct rx_case {
        const char *name;
        const char *datagram;
        ssize_t want;
        int want_error;
    };
    const rx_case cases[] = {
        {"empty payload", "00 00 00 01 c0000207 13c4", 0, 0},
        {"nine bytes", "00 00 00 01 c0000207 13", -1, EDOM},
        {"fragment", "00 00 01 01 c0000207 13c4 41", -1, EDOM},
        {"domain address", "00 00 00 03 c0000207 13c4 41", -1, EDOM},
        {"first byte", "07 00 00 01 c0000207 13c4 41", -1, EDOM},
        {"second byte is the error", "00 05 00 01 c0000207 13c4 41", -1, 5},
        {"cut to the buffer", "00 00 00 01 c0000207 13c4 4142434445464748", 4, 0},
    };
    for (const rx_case &c : cases) {
        ASSERT_TRUE(from_peer(hex(c.datagram))) << c.name;
        // Four bytes on purpose: the last case carries eight, "ABCDEFGH", and the caller gets
        // "ABCD" with a count of 4.
        uint8_t buf[4] = {};
        ssize_t n = receive(buf, sizeof buf);
        EXPECT_EQ(n, c.want) << c.name;
        // Looked at only after a failure, since a successful read makes no promise here about the
        // last error.
        if (c.want_error) {
            EXPECT_EQ(relay_get_last_error(r_.get()), c.want_error) << c.name;
        }
        if (n == 4) {
            EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), 4), "ABCD");
        }
    }
    // A short source buffer.
    uint8_t buf[4];
    socklen_t short_len = sizeof(sockaddr_in) - 1;
    sockaddr_in from{};
    // Called directly because nothing has been sent and receive would only wait. EINVAL here means
    // the length is checked before any read.
    EXPECT_EQ(relay_recvfrom(r_.get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &short_len), -1);
    EXPECT_EQ(relay_get_last_error(r_.get()), EINVAL);
}

// Neither kind of keepalive is data for the caller, so both reads end in EAGAIN. They differ in
// effect: type 0 is a request and draws an answer, type 1 is an answer and takes the miss count
// from 1 to 0.
TEST_F(RelayDatagrams, KeepalivesOnTheUdpPath) {
    up(with([](script &s) { s.answer_keepalives = false; }));
    EXPECT_EQ(r_->miss_count, 1);  // the first keepalive, at bind
    ASSERT_TRUE(from_peer(Relay::keepalive(0)));
    uint8_t buf[16];
    EXPECT_EQ(receive(buf, sizeof buf), -1);
    EXPECT_EQ(relay_get_last_error(r_.get()), EAGAIN);
    EXPECT_TRUE(Relay::wait_until([&] { return srv_->udp_keepalive_answers() == 1; }));
    EXPECT_EQ(r_->miss_count, 1);  // a request is no answer
    ASSERT_TRUE(from_peer(Relay::keepalive(1)));
    EXPECT_EQ(receive(buf, sizeof buf), -1);
    EXPECT_EQ(relay_get_last_error(r_.get()), EAGAIN);
    EXPECT_EQ(r_->miss_count, 0);
}

TEST_F(RelayDatagrams, ForeignSourceDropped) {
    up(with([](script &s) { s.answer_keepalives = false; }));
    // This socket sends from the same loopback address as the relay but from another port, so a
    // check of the address alone would let it through.
    int other = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(other, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(0x7f000001);
    to.sin_port = htons(local_port(relay_socket_no(r_.get())));
    uint8_t buf[16];
    // The first is a well-formed relayed datagram and the second a valid keepalive answer; only
    // their source is wrong.
    for (const bytes &d : {hex("00 00 00 01 c0000207 13c4 6576696c"), Relay::keepalive(1)}) {
        ASSERT_EQ(sendto(other, d.data(), d.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to),
                  static_cast<ssize_t>(d.size()));
        EXPECT_EQ(receive(buf, sizeof buf), -1);
        EXPECT_EQ(relay_get_last_error(r_.get()), EAGAIN);
    }
    close(other);
    EXPECT_EQ(r_->miss_count, 1);  // nobody but the relay resets it
}

TEST(RelayDatagramsNotUp, NotEstablishedAndBadDestination) {
    relay_ptr r(relay_socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP));
    ASSERT_TRUE(r);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    uint8_t buf[8];
    EXPECT_EQ(relay_sendto(r.get(), "x", 1, 0, reinterpret_cast<sockaddr *>(&to), sizeof to), -1);
    EXPECT_EQ(relay_get_last_error(r.get()), ENOTTY);
    EXPECT_EQ(relay_recvfrom(r.get(), buf, sizeof buf, 0, nullptr, nullptr), -1);
    EXPECT_EQ(relay_get_last_error(r.get()), ENOTTY);
    // Set by hand to get past the ENOTTY check with no server. No tunnel exists behind it, so the
    // calls below must fail on their arguments.
    r->state = RELAY_STATE_ESTABLISHED;
    EXPECT_EQ(relay_sendto(r.get(), "x", 1, 0, reinterpret_cast<sockaddr *>(&to), sizeof to - 1), -1);
    EXPECT_EQ(relay_get_last_error(r.get()), EINVAL);
    to.sin_family = AF_INET6;
    EXPECT_EQ(relay_sendto(r.get(), "x", 1, 0, reinterpret_cast<sockaddr *>(&to), sizeof to), -1);
    EXPECT_EQ(relay_get_last_error(r.get()), EINVAL);
}

// The parser takes no length, so the caller must already hold all ten bytes. A nonzero reply code
// comes back unchanged, while a wrong version or address type gives EPROTO. In the good case 1f90
// is port 8080.
TEST(RelayReply, Parser) {
    struct reply_case {
        const char *bytes;
        int want;
    } cases[] = {
        {"05 00 00 01 7f000001 1f90", 0},
        {"05 01 00 01 7f000001 1f90", 1},
        {"04 00 00 01 7f000001 1f90", EPROTO},
        {"05 00 00 04 7f000001 1f90", EPROTO},
    };
    for (const reply_case &c : cases) {
        bytes b = hex(c.bytes);
        sockaddr_in peer{};
        EXPECT_EQ(relay_parse_reply(b.data(), &peer), c.want) << c.bytes;
        if (c.want == 0) {
            EXPECT_EQ(peer.sin_addr.s_addr, htonl(0x7f000001));
            EXPECT_EQ(ntohs(peer.sin_port), 8080);
        }
    }
}

// The kept fuzz corpus runs here too, so every test run covers it.
TEST(RelayReply, TheKeptFuzzCorpusRunsClean) {
    std::vector<std::string> files;
    // With an error code the iterator does not throw when the directory is missing. The list stays
    // empty and the count below reports it.
    std::error_code ec;
    for (const auto &e :
         std::filesystem::directory_iterator(std::string(ORV_SOURCE_DIR) + "/tests/fuzz/corpus/relay", ec))
        if (e.is_regular_file()) files.push_back(e.path().string());
    ASSERT_GE(files.size(), 10u) << "the kept corpus is missing";
    // Captures whatever the parser logs about the corpus, so it does not fill the test output.
    log_capture quiet;
    for (const std::string &f : files) {
        std::ifstream in(f, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        const std::string b = ss.str();
        EXPECT_EQ(relay_fuzz::feed(reinterpret_cast<const uint8_t *>(b.data()), b.size()), 0) << f;
    }
}

// ---- keepalive -------------------------------------------------------------------

size_t pending(int fd) {
    int n = 0;
    ioctl(fd, FIONREAD, &n);
    return static_cast<size_t>(n);
}

TEST_F(RelayDatagrams, SixMissedKeepalivesFail) {
    up(with([](script &s) { s.answer_keepalives = false; }));
    // The first went out at bind; five more are still fine, the seventh fails.
    for (int i = 2; i <= 6; i++) EXPECT_EQ(relay_keepalive(r_.get()), 0) << i;
    EXPECT_EQ(relay_keepalive(r_.get()), -1);
    // The failing call has sent its keepalives too: one at bind, five good calls and the last make
    // 7 on each path.
    EXPECT_TRUE(Relay::wait_until([&] { return srv_->tcp_keepalives() == 7 && srv_->udp_keepalives() == 7; }))
        << srv_->tcp_keepalives() << " " << srv_->udp_keepalives();
}

// Twelve rounds go well past the limit of missed keepalives, so the count must really start again
// each time.
TEST_F(RelayDatagrams, AnsweredKeepalivesGoOn) {
    up(script{});
    for (int i = 2; i <= 12; i++) {
        // The answer to the previous request waits on the control connection.
        ASSERT_TRUE(Relay::wait_until([&] { return pending(r_->control_socket) >= 10; })) << i;
        EXPECT_EQ(relay_keepalive(r_.get()), 0) << i;
        // Each call first takes the waiting answer, which clears the count, and then sends a new
        // request, which makes it 1.
        EXPECT_EQ(r_->miss_count, 1) << i;
    }
}

TEST_F(RelayDatagrams, ControlPacketsDrained) {
    up(with([](script &s) { s.answer_keepalives = false; }));
    const int fd = r_->control_socket;
    // A request from the server is answered; other packets are ignored.
    ASSERT_TRUE(srv_->send_control(hex("01 02 03 04 05 06 07 08 09 0a")));
    ASSERT_TRUE(srv_->send_control(Relay::keepalive(0)));
    // Both ten-byte packets have to be there first, so that a single call is seen to deal with
    // more than one.
    ASSERT_TRUE(Relay::wait_until([&] { return pending(fd) == 20; }));
    EXPECT_EQ(relay_keepalive(r_.get()), 0);
    EXPECT_EQ(pending(fd), 0u);
    EXPECT_TRUE(Relay::wait_until([&] { return srv_->tcp_keepalive_answers() == 1; }));
    // One miss from the bind and one from this call. The server's request was answered but does
    // not count as an answer to ours.
    EXPECT_EQ(r_->miss_count, 2);

    // An answer split by TCP counts only once it is whole.
    bytes answer = Relay::keepalive(1);
    ASSERT_TRUE(srv_->send_control(bytes(answer.begin(), answer.begin() + 5)));
    ASSERT_TRUE(Relay::wait_until([&] { return pending(fd) == 5; }));
    EXPECT_EQ(relay_keepalive(r_.get()), 0);
    EXPECT_EQ(r_->miss_count, 3);
    ASSERT_TRUE(srv_->send_control(bytes(answer.begin() + 5, answer.end())));
    // Ten waiting bytes mean the call before left the first five in the socket. Had it consumed
    // them, only five would be here and the answer could never be completed.
    ASSERT_TRUE(Relay::wait_until([&] { return pending(fd) == 10; }));
    EXPECT_EQ(relay_keepalive(r_.get()), 0);
    EXPECT_EQ(r_->miss_count, 1);
}

TEST_F(RelayDatagrams, ClosedControlConnectionFails) {
    up(script{});
    srv_->close_control();
    // Once the server's end of the connection has arrived, the very next
    // keepalive reports the tunnel lost.
    pollfd p{r_->control_socket, POLLRDHUP, 0};
    ASSERT_EQ(poll(&p, 1, 10000), 1);
    EXPECT_EQ(relay_keepalive(r_.get()), -1);
    EXPECT_EQ(relay_get_last_error(r_.get()), EPIPE);
}

TEST_F(RelayDatagrams, PhoneRelayEndsTheProcessWhenTheTunnelFails) {
    up(with([](script &s) { s.answer_keepalives = false; }));
    // Drives the same count through the phone: five calls bring the misses from 1 to 6, each
    // returning 1, and the next one ends the process. That exit takes place in the forked child,
    // so the test itself goes on.
    phone p;
    p.relay_handle = r_.get();
    for (int i = 2; i <= 6; i++) EXPECT_EQ(phone_relay(&p), 1) << i;
    // The death test forks: no server thread may run then.
    srv_->stop();
    EXPECT_EXIT(phone_relay(&p), ::testing::ExitedWithCode(255), "relay keepalive failed");
    // The fixture still owns the relay, so the phone gives up its pointer before it is destroyed.
    p.relay_handle = nullptr;
}

}  // namespace
