// Server and local addresses, the SIP socket and the start-up summary. Every
// address is on loopback; names resolve through a private hosts file only.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/ip.h>
#include <sys/stat.h>

#include "support/phone_helpers.h"
#include "core/ktimer.h"
#include "net/stun.h"
#include "net/relay.h"

namespace {

using phone_test::log_capture;
using phone_test::temp_dir;

// Gives "address:port" so that one string comparison covers both. The port is stored in network
// byte order and has to be turned round before printing.
std::string text_of(const sockaddr_in &a) {
    char ip[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &a.sin_addr, ip, sizeof(ip));
    return std::string(ip) + ":" + std::to_string(ntohs(a.sin_port));
}

// A UDP port on 127.0.0.1 that nothing holds right now.
int free_udp_port() {
    // Binding with port 0, left so by the zeroed address, makes the kernel choose a free port.
    // bind does not write the choice back, so getsockname has to fetch it. The socket is closed
    // before returning so that the code under test can bind the same port.
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

// Every test starts with the smallest tree that has an account: the application's phone, one group
// in it and one alias in the group. ph, g and a are plain pointers into that tree, so they hold
// only as long as the phone in t does.
class net : public phone_test::settings_guard {
protected:
    void SetUp() override {
        settings_guard::SetUp();
        ph = &t.a.phone;
        g = group_create(ph);
        klist_push_back(&ph->groups, g);
        a = alias_create(g);
        klist_push_back(&g->aliases, a);
    }
    phone_test::test_app t;
    phone *ph = nullptr;
    group *g = nullptr;
    alias *a = nullptr;
};

TEST_F(net, target_choice_and_client_address) {
    struct {
        const char *name;
        std::optional<std::string> obd, server, alias_server, client;
        int port_forwarding;
        int sip_port;
        std::string server_addr, client_after;
    } rows[] = {
        {"outbound proxy first", "127.0.0.7", "127.0.0.5:5070", "127.0.0.6", std::nullopt, 0, 5060,
         "127.0.0.7:5060", "127.0.0.1:5060"},
        {"dotted server with port: the client keeps the SIP port", std::nullopt, "127.0.0.5:5070", std::nullopt,
         std::nullopt, 0, 5062, "127.0.0.5:5070", "127.0.0.1:5062"},
        {"an empty outbound proxy does not count", "", "127.0.0.5", std::nullopt, std::nullopt, 0, 5060,
         "127.0.0.5:5060", "127.0.0.1:5060"},
        {"the account's registrar when the phone has none", std::nullopt, std::nullopt, "127.0.0.6:5999",
         std::nullopt, 0, 5060, "127.0.0.6:5999", "127.0.0.1:5060"},
        {"port forwarding keeps the configured address", std::nullopt, "127.0.0.5", std::nullopt,
         "203.0.113.5:5060", 1, 5060, "127.0.0.5:5060", "203.0.113.5:5060"},
        {"a client address already known is kept", std::nullopt, "127.0.0.5", std::nullopt, "198.51.100.1:6000",
         0, 5060, "127.0.0.5:5060", "198.51.100.1:6000"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        ph->outbound_proxy = r.obd;
        ph->server = r.server;
        a->s_server = r.alias_server;
        ph->client_addr = r.client;
        ph->port_forwarding = r.port_forwarding;
        ph->sip_port = r.sip_port;
        log_capture log;
        ASSERT_EQ(phone_set_addr(ph, &t.a.resolver), 0) << log.text();
        EXPECT_EQ(text_of(ph->server_addr), r.server_addr);
        EXPECT_EQ(phone_test::opt(ph->client_addr), "'" + r.client_after + "'");
        EXPECT_EQ(text_of(ph->local_addr), "127.0.0.1:" + std::to_string(r.sip_port));
        EXPECT_TRUE(log.has("server: "));
    }
}

// The two halves of the target have different sources: the address comes from the hosts file, the
// port from the configured text.
TEST_F(net, names_resolve_through_the_hosts_file) {
    temp_dir dir;
    ASSERT_TRUE(t.start_resolver(dir, "127.0.0.9 sip.example.test\n"));
    ph->server = "sip.example.test:5080";
    ASSERT_EQ(phone_set_addr(ph, &t.a.resolver), 0);
    EXPECT_EQ(text_of(ph->server_addr), "127.0.0.9:5080");
}

TEST_F(net, host_addresses_fall_back_to_the_account_proxy) {
    temp_dir dir;
    ASSERT_TRUE(t.start_resolver(dir, "127.0.0.9 sip.example.test\n127.0.0.11 proxy.example.test\n"));
    struct {
        const char *name;
        const char *host;
        std::optional<std::string> proxy;  // the account's; none: no account given
        int result;
        const char *addr;  // after the call ("0.0.0.0": left as it was)
    } rows[] = {
        {"dotted", "127.0.0.5", std::nullopt, 0, "127.0.0.5"},
        {"known name", "sip.example.test", std::nullopt, 0, "127.0.0.9"},
        {"unknown, no account", "nowhere.example.test", std::nullopt, -1, "0.0.0.0"},
        {"unknown, dotted proxy", "nowhere.example.test", "127.0.0.7:5070", 0, "127.0.0.7"},
        {"unknown, known proxy name", "nowhere.example.test", "proxy.example.test", 0, "127.0.0.11"},
        {"unknown, unknown proxy", "nowhere.example.test", "other.example.test", -1, "0.0.0.0"},
        {"empty host", "", std::nullopt, -1, "0.0.0.0"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        a->s_proxy = r.proxy;
        sockaddr_in out{};
        // A row without a proxy passes no account at all, which covers the null case as well.
        EXPECT_EQ(sdp_c_addr_resolver(ph, r.host, &out, r.proxy ? a : nullptr), r.result);
        char text[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &out.sin_addr, text, sizeof(text));
        EXPECT_STREQ(text, r.addr);
    }
}

// The codes tell two situations apart: -2 means that nothing is configured to reach, -1 that what
// is configured cannot be used. The first block has to come before the rows, because they set a
// server that stays on the phone.
TEST_F(net, failures) {
    {
        log_capture log;
        EXPECT_EQ(phone_set_addr(ph, &t.a.resolver), -2);
        EXPECT_TRUE(log.has("no proxy or server set"));
    }
    struct {
        const char *server;
        const char *text;
    } rows[] = {
        {"127.0.0.5:abc", "not a port"},
        {"127.0.0.5:0", "not a port"},
        {"127.0.0.5:70000", "not a port"},
        {"sip.example.test", "get server domain sip.example.test error!"},  // no resolver to ask
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.server);
        ph->server = r.server;
        log_capture log;
        // No resolver is passed, so the dotted rows show that an address with a bad port is
        // refused without one, and the name row shows that a missing resolver is reported as an
        // error.
        EXPECT_EQ(phone_set_addr(ph, nullptr), -1);
        EXPECT_TRUE(log.has(r.text)) << log.text();
    }
    EXPECT_EQ(phone_set_addr(nullptr, nullptr), -1);
}

TEST_F(net, sip_socket_on_the_local_address) {
    // Without a TOS byte the socket keeps priority 6; a TOS byte is set as given
    // (and Linux then derives the priority from it).
    struct {
        int tos_setting;
        // A priority of -1 means that the value is not compared, as it is then the kernel's own
        // choice.
        int tos, priority;
    } rows[] = {{0, 0, 6}, {0xb8, 0xb8, -1}};
    for (const auto &r : rows) {
        SCOPED_TRACE(r.tos_setting);
        // A new port for each row keeps the second bind from colliding with the socket made in the
        // first.
        const int port = free_udp_port();
        ph->server = "127.0.0.5";
        // Must be set before phone_set_addr, which puts it into the local address that the socket
        // is then bound to.
        ph->sip_port = port;
        gi_tos = r.tos_setting;
        ASSERT_EQ(phone_set_addr(ph, &t.a.resolver), 0);
        ASSERT_EQ(phone_create_socket(ph, &t.a.sockets), 0);
        ASSERT_GE(ph->sip_socket, 0);
        sockaddr_in bound{};
        socklen_t len = sizeof(bound);
        ASSERT_EQ(getsockname(ph->sip_socket, reinterpret_cast<sockaddr *>(&bound), &len), 0);
        EXPECT_EQ(text_of(bound), "127.0.0.1:" + std::to_string(port));
        int tos = -1, priority = -1;
        // getsockopt reads this as the size of the buffer and writes back the size used, so it is
        // set anew before each call.
        len = sizeof(tos);
        ASSERT_EQ(getsockopt(ph->sip_socket, IPPROTO_IP, IP_TOS, &tos, &len), 0);
        EXPECT_EQ(tos, r.tos);
        len = sizeof(priority);
        ASSERT_EQ(getsockopt(ph->sip_socket, SOL_SOCKET, SO_PRIORITY, &priority, &len), 0);
        if (r.priority >= 0) {
            EXPECT_EQ(priority, r.priority);
        }
    }
    // Reads the address of the socket made by the last row, since the one in the loop is out of
    // scope.
    sockaddr_in bound{};
    socklen_t len = sizeof(bound);
    ASSERT_EQ(getsockname(ph->sip_socket, reinterpret_cast<sockaddr *>(&bound), &len), 0);

    // A datagram to the advertised address arrives on the SIP socket.
    int peer = socket(AF_INET, SOCK_DGRAM, 0);
    // The sender is not bound, so the kernel gives it a port on this first send.
    ASSERT_EQ(sendto(peer, "ping", 4, 0, reinterpret_cast<sockaddr *>(&bound), sizeof(bound)), 4);
    char buf[8] = {};
    EXPECT_EQ(recv(ph->sip_socket, buf, sizeof(buf), 0), 4);
    close(peer);
}

// A port that is taken must not be fatal: the call reports it, leaves sip_socket at -1 and can be
// repeated later.
TEST_F(net, sip_socket_that_cannot_bind_stays_unset) {
    // Someone else holds the port.
    int holder = socket(AF_INET, SOCK_DGRAM, 0);
    // Hides the fixture's alias of the same name for the rest of this test.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0);
    socklen_t len = sizeof(a);
    getsockname(holder, reinterpret_cast<sockaddr *>(&a), &len);
    ph->server = "127.0.0.5";
    ph->sip_port = ntohs(a.sin_port);
    ASSERT_EQ(phone_set_addr(ph, &t.a.resolver), 0);
    {
        log_capture log;
        EXPECT_EQ(phone_create_socket(ph, &t.a.sockets), -1);
        EXPECT_TRUE(log.has("socket bind error:"));
        EXPECT_EQ(ph->sip_socket, -1);
    }
    close(holder);
    // The address set earlier is still in the phone, so the retry needs no second phone_set_addr.
    EXPECT_EQ(phone_create_socket(ph, &t.a.sockets), 0);  // the retry once the port is free
    EXPECT_GE(ph->sip_socket, 0);
}

// phone_create_socket connects the lines as well as opening the SIP socket. A failure of the SIP
// part is still returned, but it must not stop the lines from being connected.
TEST_F(net, lines_reach_their_ui_while_the_sip_port_is_taken) {
    temp_dir dir;
    ASSERT_TRUE(phone_test::make_socket_file(dir.file("ui0")));
    line *l = line_create(g);
    // The peer path is a socket that already exists; the local path is created by the line itself,
    // which is why the test looks for cli0 at the end.
    l->ui_peer_path = dir.file("ui0");
    l->ui_local_path = dir.file("cli0");
    klist_push_back(&g->lines, l);
    int holder = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0);
    socklen_t len = sizeof(a);
    getsockname(holder, reinterpret_cast<sockaddr *>(&a), &len);
    ph->server = "127.0.0.5";
    ph->sip_port = ntohs(a.sin_port);
    ASSERT_EQ(phone_set_addr(ph, &t.a.resolver), 0);
    EXPECT_EQ(phone_create_socket(ph, &t.a.sockets), -1);
    EXPECT_EQ(ph->sip_socket, -1);
    ASSERT_GE(l->ui_sock, 0) << "the line's UI was left unconnected";
    // An open descriptor is not enough: the socket also has to be in the registry that was passed
    // in.
    EXPECT_NE(ksock_find(&t.a.sockets, l->ui_sock), nullptr);
    struct stat st {};
    EXPECT_EQ(stat(dir.file("cli0").c_str(), &st), 0);
    close(holder);
}

// Here the bind succeeds and the step after it fails. The socket has to be closed on that path, or
// the port would stay taken and each later attempt would fail on it.
TEST_F(net, sip_socket_that_cannot_be_registered_is_closed) {
    const int port = free_udp_port();
    ph->server = "127.0.0.5";
    ph->sip_port = port;
    ASSERT_EQ(phone_set_addr(ph, &t.a.resolver), 0);
    // A registry that refuses every socket (an unsorted list takes no insertion).
    klist refusing{};
    ASSERT_EQ(klist_init(&refusing, KLIST_UNSORTED, nullptr, nullptr), 0);
    {
        log_capture log;
        EXPECT_EQ(phone_open_sip_socket(ph, &refusing), -1);
        EXPECT_TRUE(log.has("register sip socket error!")) << log.text();
        EXPECT_EQ(ph->sip_socket, -1);
    }
    // Nothing of ours holds the port any more: we can bind it, and so can the retry.
    int probe = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    at.sin_port = htons(static_cast<uint16_t>(port));
    EXPECT_EQ(bind(probe, reinterpret_cast<sockaddr *>(&at), sizeof(at)), 0) << strerror(errno);
    close(probe);
    log_capture log;
    EXPECT_EQ(phone_open_sip_socket(ph, &t.a.sockets), 0) << log.text();
    EXPECT_GE(ph->sip_socket, 0);
    EXPECT_NE(ksock_find(&t.a.sockets, ph->sip_socket), nullptr);
}

// With an established relay no new socket is bound: the phone takes over the relay's descriptor,
// port and public address. The client address set beforehand is replaced, unlike in
// phone_set_addr, because peers have to reach the relay.
TEST_F(net, relay_socket_is_adopted) {
    relay r;
    r.socket = socket(AF_INET, SOCK_DGRAM, 0);
    r.state = RELAY_STATE_ESTABLISHED;
    r.sock_name.sin_family = 0;  // the relay may leave it unset
    inet_pton(AF_INET, "198.51.100.7", &r.sock_name.sin_addr);
    r.sock_name.sin_port = htons(40000);
    ph->relay_handle = &r;
    ph->client_addr = "127.0.0.1:5060";
    ASSERT_EQ(phone_create_socket(ph, &t.a.sockets), 0);
    EXPECT_EQ(ph->sip_socket, r.socket);
    EXPECT_EQ(ph->sip_port, 40000);
    EXPECT_EQ(phone_test::opt(ph->client_addr), "'198.51.100.7:40000'");
    // The family was 0 in the relay's address, so it has to be filled in when that address is
    // taken over.
    EXPECT_EQ(ph->local_addr.sin_family, AF_INET);
    phone_destroy(ph);  // leaves the relay's socket alone
    // F_GETFD fails with -1 on a closed descriptor; 0 means that it is still open, without the
    // close-on-exec flag.
    EXPECT_EQ(fcntl(r.socket, F_GETFD), 0);
    // The fixture's phone was destroyed above, so it is initialised again to leave t with a valid
    // phone when the test ends. This also drops the pointer to r, which is about to go out of
    // scope.
    phone_init(ph, &t.a);
    close(r.socket);
}

// The account is filled in completely, so the password is there to be leaked. The login and
// display name must appear, which shows that the contact was really printed.
TEST_F(net, summary_never_shows_the_password) {
    contact *c = contact_create(a);
    c->s_dial_digits = "1001";
    c->s_login = "alice";
    c->s_passwd = "s3cret-pw";
    c->s_display_name = "Alice";
    klist_push_back(&a->contacts, c);
    a->current_contact = c;
    line *l = line_create(g);
    l->ui_peer_path = "/tmp/.ippui0";
    l->mg_path = "/tmp/mg0";
    klist_push_back(&g->lines, l);
    ph->server = "127.0.0.5";
    ph->proxy = "127.0.0.6";
    ph->domain = "example.test";
    ph->stun_server = "127.0.0.8";
    // Supplies the client address that the summary is expected to show.
    ASSERT_EQ(phone_set_addr(ph, &t.a.resolver), 0);
    log_capture log;
    phone_log_summary(ph);
    for (const char *line :
         {"Server = 127.0.0.5", "Domain = example.test", "Proxy Server = 127.0.0.6", "Stun Server = 127.0.0.8",
          "Dial Digits = 1001", "UI = /tmp/.ippui0", "MG = /tmp/mg0", "Client = 127.0.0.1:5060",
          "User Name = alice", "Display = Alice"})
        EXPECT_TRUE(log.has(line)) << line << "\n" << log.text();
    EXPECT_FALSE(log.has("s3cret-pw"));

    log_capture empty;
    phone p2;
    phone_init(&p2, nullptr);
    phone_log_summary(&p2);  // an empty phone prints empty fields
    // The newline right after the blank shows that nothing, not even a placeholder for null, is
    // printed for an unset value.
    EXPECT_TRUE(empty.has("Server = \n"));
    phone_destroy(&p2);
}

}  // namespace

namespace {

// What phone_set_timer armed: (callback, interval) pairs in deadline order.
std::vector<std::pair<ktimer_fn, int>> armed(ktimer *t) {
    std::vector<std::pair<ktimer_fn, int>> out;
    for (klist_item *it = t->items.head; it; it = it->next) {
        auto *ti = static_cast<ktimer_item *>(it->obj);
        out.emplace_back(ti->callback, ti->interval);
    }
    return out;
}

// Intervals are in milliseconds while the keepalive setting is in seconds: 25 becomes 25000. The
// expected pairs follow the deadlines, so STUN at 3000 stands before the keepalive at 10000, and
// the relay at 30000 before a keepalive at 600000.
TEST_F(net, start_up_timers_follow_stun_and_relay) {
    struct {
        const char *name;
        std::optional<std::string> stun;
        bool relay;
        int keepalive_s;
        std::vector<std::pair<ktimer_fn, int>> want;
    } rows[] = {
        {"keepalive only", std::nullopt, false, 10, {{phone_check_keepalive, 10000}}},
        {"an empty STUN server is none", "", false, 25, {{phone_check_keepalive, 25000}}},
        {"STUN refresh after 3 s", "127.0.0.9", false, 10, {{phone_stun, 3000}, {phone_check_keepalive, 10000}}},
        {"relay keepalive every 30 s", std::nullopt, true, 600,
         {{phone_relay, 30000}, {phone_check_keepalive, 600000}}},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        // A timer set of its own for each row, so the list holds just what this call has armed.
        ktimer timers;
        ASSERT_EQ(ktimer_init(&timers, nullptr), 0);
        keepalive_exp = r.keepalive_s;
        ph->stun_server = r.stun;
        relay rl;
        ph->relay_handle = r.relay ? &rl : nullptr;
        log_capture log;
        EXPECT_EQ(phone_set_timer(ph, &timers), 0);
        EXPECT_EQ(armed(&timers), r.want);
        // Without STUN the groups start at once; with it, only after the first answer.
        EXPECT_EQ(log.text().find("registration") != std::string::npos, !r.stun || r.stun->empty());
        // rl ends with this round of the loop, so the phone must not keep its address.
        ph->relay_handle = nullptr;
        ktimer_destroy(&timers);
    }
    EXPECT_EQ(phone_set_timer(nullptr, nullptr), -1);
}

}  // namespace
