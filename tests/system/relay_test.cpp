// The whole daemon registering through a relay tunnel: Debian's dante with the
// username method in front of kamailio, and the test tree's own
// SOCKS 5 relay server (username/password, or the private method with the
// payload XOR, the channel id and a server-assigned port) in front of a sipp
// registrar, all in a network namespace of the test's own. The REGISTER must go
// out through the relay and its answer come back; the keepalive must show on
// both paths; a relay that closes the control connection, or never answers a
// keepalive, ends the daemon with status 255.
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <ostream>
#include <string>
#include <thread>

#include "harness.h"
#include "support/socks_relay.h"

namespace orvtest {
namespace {

using socks_test::Relay;
using socks_test::script;

// Moves this test process (and so every child it starts afterwards) into a
// fresh network namespace with only lo, up. Each test runs in its own process.
std::string enter_own_network() {
    static std::string result = [] {
        if (unshare(CLONE_NEWNET) != 0) return std::string("unshare(CLONE_NEWNET): ") + strerror(errno);
        int fd = socket(AF_INET, SOCK_DGRAM, 0);
        ifreq ifr{};
        snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "lo");
        bool up = fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
        ifr.ifr_flags |= IFF_UP;
        up = up && ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
        if (fd >= 0) close(fd);
        return up ? std::string() : std::string("cannot bring lo up in the new namespace");
    }();
    return result;
}

const char k_registrar[] = R"(<?xml version="1.0" encoding="ISO-8859-1" ?>
<scenario name="registrar">
  <recv request="REGISTER"/>
  <send><![CDATA[

SIP/2.0 200 OK
[last_Via:]
[last_From:]
[last_To:];tag=[pid]reg
[last_Call-ID:]
[last_CSeq:]
[last_Contact:];expires=60
Expires: 60
Content-Length: 0

]]></send>
  <pause milliseconds="500"/>
</scenario>
)";

struct tunnel_case {
    const char *name;
    script server;
    std::vector<std::string> args;  // relay options beyond server and account
    bool watch_timer;               // wait for the keepalive timer's own packets
};
void PrintTo(const tunnel_case &c, std::ostream *os) { *os << c.name; }

class RelayTunnelTest : public ::testing::TestWithParam<tunnel_case> {
protected:
    void SetUp() override {
        std::string why = daemon_env_problem();
        if (!why.empty()) GTEST_SKIP() << why;
        Process::options probe;
        probe.argv = {"sipp", "-v"};
        if (run(probe, 5000ms).exit == std::nullopt) GTEST_SKIP() << "needs sipp (package sip-tester)";
        why = enter_own_network();
        ASSERT_TRUE(why.empty()) << why;
    }

    // Starts the relay server, the registrar and the daemon; true once the
    // daemon says its line is registered.
    void start(const script &s, const std::vector<std::string> &relay_args) {
        relay_.emplace(s);
        ASSERT_TRUE(relay_->ok());
        sipp_port_ = free_port();
        ASSERT_TRUE(write_file(sipp_.dir().file("registrar.xml"), k_registrar));
        Process::options o;
        o.argv = {"sipp", "-sf", "registrar.xml", "-i", "127.0.0.1", "-p", std::to_string(sipp_port_), "-nostdin", "-m",
                  "1", "-timeout", "60s"};
        ASSERT_TRUE(sipp_.start(o)) << sipp_.error();
        std::this_thread::sleep_for(300ms);  // sipp binds in well under that

        Daemon::options opt;
        opt.args = {"-s", "127.0.0.1:" + std::to_string(sipp_port_), "-u", "1001", "-e", "60", "--domain", "orv.test",
                    "--no-ui", "--mg", "tcp:127.0.0.1:6221", "--relay-server",
                    "127.0.0.1:" + std::to_string(ntohs(relay_->server_addr().sin_port)), "--relay-user", s.user,
                    "--relay-passwd", s.passwd};
        opt.args.insert(opt.args.end(), relay_args.begin(), relay_args.end());
        ASSERT_TRUE(daemon_.start(opt)) << daemon_.error();
        ASSERT_TRUE(daemon_.wait_for_log("SVRD", 20s)) << daemon_.log() << sipp_.out() << sipp_.err();
    }

    // Waits (bounded) for the daemon to end; `ticks` keeps the last CPU reading
    // taken while it still ran.
    std::optional<exit_info> wait_for_end(std::chrono::seconds bound, long *ticks = nullptr) {
        auto end = std::chrono::steady_clock::now() + bound;
        while (daemon_.alive() && std::chrono::steady_clock::now() < end) {
            long t = daemon_.cpu_ticks();
            if (ticks && t >= 0) *ticks = t;
            std::this_thread::sleep_for(100ms);
        }
        if (daemon_.alive()) return std::nullopt;
        return daemon_.stop();
    }

    std::optional<Relay> relay_;
    int sipp_port_ = 0;
    Process sipp_{"orv-sipp-registrar"};
    Daemon daemon_;
};

TEST_P(RelayTunnelTest, RegistersThroughTheRelay) {
    const tunnel_case &c = GetParam();
    ASSERT_NO_FATAL_FAILURE(start(c.server, c.args));
    EXPECT_TRUE(daemon_.wait_for_log("register_expires=60", 5s)) << daemon_.log();

    // The REGISTER went to the relay peer behind its header, for the registrar.
    const uint8_t key = relay_->xor_key();
    bool register_seen = false;
    for (const auto &d : relay_->client_datagrams()) {
        if (d.data.size() < 10 || d.data[0] == 219) continue;
        std::string payload;
        for (size_t i = 10; i < d.data.size(); i++) payload += static_cast<char>(d.data[i] ^ key);
        if (payload.rfind("REGISTER sip:", 0) != 0) continue;
        register_seen = true;
        if (c.server.channel_id) {
            uint32_t id = htonl(*c.server.channel_id);
            EXPECT_EQ(memcmp(d.data.data(), &id, 4), 0);
        } else {
            EXPECT_EQ(d.data[3], 1);
        }
        EXPECT_EQ(d.data[4], 127);
        EXPECT_EQ(d.data[7], 1);
        EXPECT_EQ((d.data[8] << 8) | d.data[9], sipp_port_);
        if (c.server.assigned_port) {
            EXPECT_NE(payload.find(":" + std::to_string(*c.server.assigned_port)), std::string::npos) << payload;
        }
    }
    EXPECT_TRUE(register_seen) << daemon_.log();
    if (c.server.method == 219) {
        EXPECT_NE(key, 0);
    }
    // The registrar's answer reached the relay's outside socket.
    bool answer_seen = false;
    for (const auto &d : relay_->external_datagrams())
        if (std::string(d.data.begin(), d.data.end()).rfind("SIP/2.0 200", 0) == 0) answer_seen = true;
    EXPECT_TRUE(answer_seen);

    EXPECT_GE(relay_->tcp_keepalives(), 1);
    EXPECT_GE(relay_->udp_keepalives(), 1);
    if (c.watch_timer) {
        // The timer's keepalive, on both paths, 30 s after the first.
        EXPECT_TRUE(Relay::wait_until([&] { return relay_->tcp_keepalives() >= 2 && relay_->udp_keepalives() >= 2; },
                                      60s))
            << relay_->tcp_keepalives() << " " << relay_->udp_keepalives();
        EXPECT_TRUE(daemon_.alive());
    }
    auto end = sipp_.wait_exit(30s);
    ASSERT_TRUE(end) << "sipp did not finish";
    EXPECT_TRUE(end->exited && end->code == 0) << sipp_.out() << sipp_.err();
}

script private_method() {
    script s;
    s.method = 219;
    s.channel_id = 0x5eed0001;
    s.assigned_port = 47000;
    return s;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RelayTunnelTest,
    ::testing::Values(tunnel_case{"UsernamePassword", script{}, {}, true},
                      tunnel_case{"PrivateMethodChannelIdAssignedPort",
                                  private_method(),
                                  {"--relay-encrypt", "--relay-udp-ext1", "--relay-bind-ext1"},
                                  false}),
    [](const ::testing::TestParamInfo<tunnel_case> &i) { return std::string(i.param.name); });

class RelayLossTest : public RelayTunnelTest {};

TEST_F(RelayLossTest, ClosedControlConnectionEndsTheDaemonWithTheCpuIdle) {
    ASSERT_NO_FATAL_FAILURE(start(script{}, {}));
    const long before = daemon_.cpu_ticks();
    ASSERT_GE(before, 0);
    relay_->close_control();
    long last = before;
    auto end = wait_for_end(60s, &last);
    ASSERT_TRUE(end) << "still running a minute after the relay closed\n" << daemon_.log();
    EXPECT_TRUE(end->exited && end->code == 255) << end->code << " " << end->signal << "\n" << daemon_.log();
    EXPECT_NE(daemon_.log().find("relay server closed the control connection"), std::string::npos);
    // Up to 30 s of waiting for the next keepalive: a daemon spinning on the
    // closed connection would burn most of that in CPU time.
    EXPECT_LT(last - before, 3 * sysconf(_SC_CLK_TCK)) << "CPU ticks while waiting: " << last - before;
}

TEST_F(RelayLossTest, UnansweredKeepalivesEndTheDaemon) {
    script s;
    s.answer_keepalives = false;
    ASSERT_NO_FATAL_FAILURE(start(s, {}));
    // The first at bind, then one every 30 s: the seventh fails.
    auto end = wait_for_end(240s);
    ASSERT_TRUE(end) << "still running after 240 s\n" << daemon_.log();
    EXPECT_TRUE(end->exited && end->code == 255) << end->code << " " << end->signal << "\n" << daemon_.log();
    EXPECT_EQ(relay_->tcp_keepalives(), 7);
    EXPECT_EQ(relay_->udp_keepalives(), 7);
}

// ---- through dante ------------------------------------------------------------------

// dante checks the username method against the system's passwd and shadow: its
// own copies, bind-mounted over them in a mount namespace of dante's. The hash
// is SHA-512 crypt of the account's password "relaypw".
const char k_relay_user[] = "orvrelay";
const char k_relay_passwd[] = "relaypw";
const char k_passwd[] =
    "root:x:0:0:root:/root:/bin/sh\n"
    "nobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin\n"
    "orvrelay:x:1500:1500::/nonexistent:/usr/sbin/nologin\n";
const char k_shadow[] =
    "root:*:19000:0:99999:7:::\n"
    "nobody:*:19000:0:99999:7:::\n"
    "orvrelay:$6$orvrelaytest$MgEN7lIte5eSTcYdQuxsPHgBgszc0H.0Jamn2FAY/AnaI8tCq2jnGcHxtOTXla7EX6HTJmi99fkwKTtZU.exS."
    ":19000:0:99999:7:::\n";

const char k_danted_conf[] = R"(logoutput: @LOG@
internal: 127.0.0.1 port = @PORT@
external: 127.0.0.1
socksmethod: username
clientmethod: none
user.privileged: root
user.unprivileged: nobody
client pass {
    from: 127.0.0.0/8 to: 0.0.0.0/0
    log: error connect disconnect
}
socks pass {
    from: 0.0.0.0/0 to: 0.0.0.0/0
    command: udpassociate udpreply
    log: error connect disconnect iooperation data
}
)";

// The registrar answers to the source of the REGISTER: dante's outside port.
const char k_kamailio_cfg[] = R"(#!KAMAILIO
debug=2
log_stderror=yes
fork=yes
children=1
listen=udp:127.0.0.1:@PORT@
alias="127.0.0.1:@PORT@"
auto_aliases=no
mpath="@MODULES@/"
loadmodule "kex.so"
loadmodule "corex.so"
loadmodule "tm.so"
loadmodule "sl.so"
loadmodule "pv.so"
loadmodule "usrloc.so"
loadmodule "registrar.so"
loadmodule "textops.so"
loadmodule "siputils.so"
loadmodule "xlog.so"
loadmodule "ctl.so"
modparam("usrloc", "db_mode", 0)
modparam("registrar", "min_expires", 30)
modparam("ctl", "binrpc", "unixs:@RUN@/kamailio_ctl")
request_route {
    force_rport();
    if (is_method("REGISTER")) {
        xlog("L_INFO", "REGISTER-SEEN from $si:$sp\n");
        if (!save("location")) sl_reply_error();
        exit;
    }
    sl_send_reply("404", "Not here");
}
)";

std::string replace_all(std::string s, const std::string &from, const std::string &to) {
    for (size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size())) s.replace(p, from.size(), to);
    return s;
}

std::string kamailio_modules() {
    std::error_code ec;
    for (const auto &e : std::filesystem::directory_iterator("/usr/lib", ec)) {
        std::string dir = e.path().string() + "/kamailio/modules";
        if (std::filesystem::exists(dir + "/registrar.so", ec)) return dir;
    }
    return {};
}

bool wait_until(const std::function<bool()> &cond, std::chrono::milliseconds bound) {
    return Relay::wait_until(cond, bound);
}

// True when something accepts TCP connections on 127.0.0.1:port.
bool tcp_listening(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    if (fd >= 0) close(fd);
    return ok;
}

class RelayDanteTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why = daemon_env_problem();
        if (!why.empty()) GTEST_SKIP() << why;
        if (access("/usr/sbin/danted", X_OK) != 0) GTEST_SKIP() << "needs danted (package dante-server)";
        modules_ = kamailio_modules();
        if (access("/usr/sbin/kamailio", X_OK) != 0 || modules_.empty()) GTEST_SKIP() << "kamailio is not installed";
        why = enter_own_network();
        ASSERT_TRUE(why.empty()) << why;
    }

    std::string bindings() {
        Process::options o;
        o.argv = {"/usr/sbin/kamcmd", "-s", "unixs:" + dir_.file("run/kamailio_ctl"), "ul.dump", "brief"};
        return run(o, 5000ms).out;
    }

    std::string modules_;
    TempDir dir_{"orv-relay-dante"};
    Process dante_{"orv-danted"};
    Process kamailio_{"orv-kamailio"};
    Daemon daemon_;
};

TEST_F(RelayDanteTest, RegistersWithKamailioThroughDante) {
    const int socks_port = free_port("127.0.0.1", true);
    const int kam_port = free_port();
    ASSERT_TRUE(write_file(dir_.file("passwd"), k_passwd));
    ASSERT_TRUE(write_file(dir_.file("shadow"), k_shadow, 0600));
    std::string conf = replace_all(k_danted_conf, "@PORT@", std::to_string(socks_port));
    conf = replace_all(conf, "@LOG@", dir_.file("dante.log"));
    ASSERT_TRUE(write_file(dir_.file("danted.conf"), conf));
    Process::options d;
    d.argv = {"unshare", "--mount", "--propagation", "private", "--", "/bin/sh", "-c",
              "mount --bind \"$1\" /etc/passwd && mount --bind \"$2\" /etc/shadow && "
              "exec /usr/sbin/danted -f \"$3\" -p \"$4\"",
              "orv-dante", dir_.file("passwd"), dir_.file("shadow"), dir_.file("danted.conf"),
              dir_.file("danted.pid")};
    ASSERT_TRUE(dante_.start(d)) << dante_.error();
    ASSERT_TRUE(wait_until([&] { return tcp_listening(socks_port) || !dante_.running(); }, 10s));
    ASSERT_TRUE(dante_.running()) << dante_.err() << read_file(dir_.file("dante.log"));

    std::filesystem::create_directories(dir_.file("run"));
    std::string cfg = replace_all(k_kamailio_cfg, "@PORT@", std::to_string(kam_port));
    cfg = replace_all(cfg, "@MODULES@", modules_);
    cfg = replace_all(cfg, "@RUN@", dir_.file("run"));
    ASSERT_TRUE(write_file(dir_.file("kamailio.cfg"), cfg));
    Process::options k;
    k.argv = {"/usr/sbin/kamailio", "-DD", "-E", "-f", dir_.file("kamailio.cfg"), "-Y", dir_.file("run"),
              "-P", dir_.file("run/kamailio.pid"), "-m", "64", "-M", "8"};
    ASSERT_TRUE(kamailio_.start(k)) << kamailio_.error();
    ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(dir_.file("run/kamailio_ctl")); }, 10s))
        << kamailio_.err();

    Daemon::options opt;
    opt.args = {"-s", "127.0.0.1:" + std::to_string(kam_port), "-u", "1001", "-e", "60", "--domain", "orv.test",
                "--no-ui", "--mg", "tcp:127.0.0.1:6221", "--relay-server",
                "127.0.0.1:" + std::to_string(socks_port), "--relay-user", k_relay_user, "--relay-passwd",
                k_relay_passwd};
    ASSERT_TRUE(daemon_.start(opt)) << daemon_.error();
    ASSERT_TRUE(daemon_.wait_for_log("SVRD", 30s))
        << daemon_.log() << "\n--- dante\n" << read_file(dir_.file("dante.log")) << "\n--- kamailio\n"
        << kamailio_.err();
    EXPECT_NE(daemon_.log().find("using the simple auth method"), std::string::npos);
    EXPECT_EQ(daemon_.log().find(k_relay_passwd), std::string::npos) << "the relay password reached the log";
    const std::string listed = bindings();
    EXPECT_NE(listed.find("AoR: 1001"), std::string::npos) << listed;
    // The REGISTER came to kamailio from dante's side, not from the daemon's socket.
    EXPECT_NE(kamailio_.err().find("REGISTER-SEEN from 127.0.0.1:"), std::string::npos) << kamailio_.err();
    const std::string dlog = read_file(dir_.file("dante.log"));
    EXPECT_NE(dlog.find("REGISTER sip:"), std::string::npos) << dlog;
    EXPECT_NE(dlog.find("SIP/2.0 200"), std::string::npos) << dlog;
    // The first keepalive reached dante's control connection (dante never
    // answers it).
    EXPECT_NE(dlog.find("unexpected bytes over control connection"), std::string::npos) << dlog;
    EXPECT_TRUE(daemon_.alive());
}

}  // namespace
}  // namespace orvtest
