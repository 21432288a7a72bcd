// The daemon configured from each of its three sources gets as far as a bound SIP
// socket and a logged start-up summary; the local address follows the route
// towards the outbound proxy; a SIP port that is taken is retried until it is
// free. All addresses are dotted loopback addresses: nothing is resolved.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace orvtest {
namespace {

constexpr const char *kPassword = "s3cret-pw-7781";

// The inodes of the sockets a process holds (from its /proc/PID/fd links).
std::vector<std::string> socket_inodes(pid_t pid) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto &e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        std::string target = std::filesystem::read_symlink(e.path(), ec).string();
        if (!ec && target.rfind("socket:[", 0) == 0) out.push_back(target.substr(8, target.size() - 9));
    }
    return out;
}

// True when the process itself holds a UDP socket bound to ip:port. The table
// /proc/PID/net/udp lists the sockets of the process's network namespace; the
// inode column tells which of them are the process's own.
bool udp_bound(pid_t pid, const std::string &ip, int port) {
    in_addr a{};
    inet_pton(AF_INET, ip.c_str(), &a);
    char want[32];
    snprintf(want, sizeof(want), "%08X:%04X", a.s_addr, port);
    const std::vector<std::string> own = socket_inodes(pid);
    std::ifstream f("/proc/" + std::to_string(pid) + "/net/udp");
    std::string line;
    while (std::getline(f, line)) {
        std::istringstream in(line);
        std::string slot, local, remote, state, queues, timer, retr, uid, timeout, inode;
        in >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
        if (local == want && std::find(own.begin(), own.end(), inode) != own.end()) return true;
    }
    return false;
}

bool wait_bound(Daemon &d, const std::string &ip, int port, std::chrono::milliseconds bound = 5000ms) {
    auto deadline = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < deadline) {
        if (udp_bound(d.pid(), ip, port)) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

std::string line_of(const std::string &log, const std::string &start) {
    size_t at = log.find(start);
    if (at == std::string::npos) return {};
    return log.substr(at, log.find('\n', at) - at);
}

class PhoneConfigTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why = daemon_env_problem();
        if (!why.empty()) GTEST_SKIP() << why;
        port_ = free_port();
    }

    // Waits for the summary and checks the lines every source gives alike.
    void expect_summary(const std::string &server, const std::string &client) {
        ASSERT_TRUE(daemon_.wait_for_log("Display =", 10000ms)) << daemon_.log();
        const std::string log = daemon_.log();
        EXPECT_EQ(line_of(log, "Server ="), "Server = " + server);
        EXPECT_EQ(line_of(log, "Client ="), "Client = " + client);
        EXPECT_EQ(line_of(log, "Dial Digits ="), "Dial Digits = 1001");
        EXPECT_EQ(line_of(log, "User Name ="), "User Name = alice");
        EXPECT_EQ(line_of(log, "Display ="), "Display = Alice");
    }

    void expect_socket_and_no_secret(const std::string &ip) {
        EXPECT_TRUE(wait_bound(daemon_, ip, port_)) << daemon_.log();
        EXPECT_TRUE(daemon_.alive());
        EXPECT_EQ(daemon_.log().find(kPassword), std::string::npos) << "the password reached the log";
        EXPECT_EQ(daemon_.log().find("App init error!"), std::string::npos) << daemon_.log();
    }

    env_list store_keys() const {
        return {{"SIP_GROUP_NUM", "1"},
                {"SIP_REGISTRAR", "127.0.0.5:5070"},
                {"SIP_LOCAL_PORT", std::to_string(port_)},
                {"SIP_LINE0_MG", "tcp:127.0.0.1:6221"},
                {"SIP_CONTACT0_GROUP", "0"},
                {"SIP_CONTACT0_DIAL_DIGITS", "1001"},
                {"SIP_CONTACT0_LOGIN", "alice"},
                {"SIP_CONTACT0_PASSWD", kPassword},
                {"SIP_CONTACT0_DISPLAY_NAME", "Alice"}};
    }

    Daemon daemon_;
    int port_ = 0;
};

TEST_F(PhoneConfigTest, CommandLineWithProbedPorts) {
    const TempDir &dir = daemon_.dir();
    for (const char *s : {"mg0", "ui0", "mg1", "ui1"}) ASSERT_TRUE(make_socket_file(dir.file(s))) << s;
    Daemon::options opt;
    opt.args = {"--mg", dir.file("mg%d"), "--ui", dir.file("ui%d"), "-s", "127.0.0.5:5070", "-u", "1001",
                "-l", "alice", "-p", kPassword, "-n", "Alice", "--lport", std::to_string(port_)};
    ASSERT_TRUE(daemon_.start(opt)) << daemon_.error();
    // A dotted server with its own port: the client address carries the SIP port.
    ASSERT_NO_FATAL_FAILURE(expect_summary("127.0.0.5:5070", "127.0.0.1:" + std::to_string(port_)));
    const std::string log = daemon_.log();
    EXPECT_EQ(line_of(log, "UI ="), "UI = " + dir.file("ui1"));  // the newest port comes first
    EXPECT_EQ(line_of(log, "MG ="), "MG = " + dir.file("mg1"));
    expect_socket_and_no_secret("127.0.0.1");
}

TEST_F(PhoneConfigTest, Environment) {
    Daemon::options opt;
    opt.args = {"--envcfg"};
    opt.env = store_keys();
    ASSERT_TRUE(daemon_.start(opt)) << daemon_.error();
    ASSERT_NO_FATAL_FAILURE(expect_summary("127.0.0.5:5070", "127.0.0.1:" + std::to_string(port_)));
    EXPECT_EQ(line_of(daemon_.log(), "MG ="), "MG = tcp:127.0.0.1:6221");
    expect_socket_and_no_secret("127.0.0.1");
}

TEST_F(PhoneConfigTest, StoreFile) {
    ASSERT_TRUE(write_file(daemon_.syscfg_file(), store_text(store_keys()), 0600));
    Daemon::options opt;
    opt.args = {"--syscfg"};
    ASSERT_TRUE(daemon_.start(opt)) << daemon_.error();
    ASSERT_NO_FATAL_FAILURE(expect_summary("127.0.0.5:5070", "127.0.0.1:" + std::to_string(port_)));
    expect_socket_and_no_secret("127.0.0.1");
}

TEST_F(PhoneConfigTest, ServerLessConsolePhone) {
    Daemon::options opt;
    opt.args = {"--p2p", "--no-ui", "--mg", "tcp:127.0.0.1:6221", "--lport", std::to_string(port_)};
    ASSERT_TRUE(daemon_.start(opt)) << daemon_.error();
    ASSERT_TRUE(daemon_.wait_for_log("Display =", 10000ms)) << daemon_.log();
    const std::string log = daemon_.log();
    EXPECT_EQ(line_of(log, "Server ="), "Server = 127.0.0.1");
    EXPECT_EQ(line_of(log, "Dial Digits ="), "Dial Digits = 127.0.0.1");
    EXPECT_EQ(line_of(log, "Display ="), "Display = P2P");
    EXPECT_EQ(line_of(log, "UI ="), "UI = ");  // the console
    EXPECT_TRUE(wait_bound(daemon_, "127.0.0.1", port_)) << log;
}

// The outbound proxy is reachable only through a route whose source address is
// 127.0.0.9; the registrar is reached from 127.0.0.1. Until the route exists,
// start-up keeps retrying the server address.
TEST_F(PhoneConfigTest, LocalAddressFollowsTheOutboundProxy) {
    Daemon::options opt;
    opt.own_network = true;
    opt.args = {"-s", "127.0.0.5", "--obdproxy", "10.99.0.7:5080", "-u", "1001", "-l", "alice", "-n", "Alice",
                "-p", kPassword, "--no-ui", "--mg", "tcp:127.0.0.1:6221", "--lport", std::to_string(port_)};
    ASSERT_TRUE(daemon_.start(opt)) << daemon_.error();
    ASSERT_TRUE(daemon_.wait_for_log("set addr error!", 5000ms)) << daemon_.log();
    EXPECT_NE(daemon_.log().find("connect error:"), std::string::npos) << daemon_.log();
    std::vector<std::string> ip = daemon_.nsenter_prefix();
    for (const char *a : {"ip", "route", "add", "10.99.0.0/24", "dev", "lo", "src", "127.0.0.9"}) ip.push_back(a);
    Process::options route;
    route.argv = ip;
    ASSERT_EQ(run(route).code(), 0);
    ASSERT_NO_FATAL_FAILURE(expect_summary("127.0.0.5", "127.0.0.9:" + std::to_string(port_)));
    expect_socket_and_no_secret("127.0.0.9");
}

TEST_F(PhoneConfigTest, TakenSipPortIsRetried) {
    // Close-on-exec, or the daemon would inherit the port along with the descriptor.
    int holder = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0);
    Daemon::options opt;
    opt.args = {"-s", "127.0.0.5", "-u", "1001", "--no-ui", "--mg", "tcp:127.0.0.1:6221", "--lport",
                std::to_string(port_)};
    ASSERT_TRUE(daemon_.start(opt)) << daemon_.error();
    ASSERT_TRUE(daemon_.wait_for_log("create socket error!", 5000ms)) << daemon_.log();
    EXPECT_NE(daemon_.log().find("socket bind error:"), std::string::npos);
    EXPECT_FALSE(udp_bound(daemon_.pid(), "127.0.0.1", port_));
    close(holder);
    EXPECT_TRUE(wait_bound(daemon_, "127.0.0.1", port_, 6000ms)) << daemon_.log();
    EXPECT_TRUE(daemon_.alive());
}

TEST_F(PhoneConfigTest, NoServerAnywhereEndsStartUp) {
    Daemon::options opt;
    opt.args = {"-s", "", "-u", "1001", "--no-ui", "--mg", "tcp:127.0.0.1:6221"};
    ASSERT_TRUE(daemon_.start(opt)) << daemon_.error();
    ASSERT_TRUE(daemon_.wait_for_log("App init error!", 5000ms)) << daemon_.log();
    const std::string log = daemon_.log();
    EXPECT_NE(log.find("no proxy or server set"), std::string::npos);
    EXPECT_EQ(log.find("Server ="), std::string::npos);  // no summary, no socket
    EXPECT_TRUE(daemon_.alive());                       // it idles, it does not exit
}

}  // namespace
}  // namespace orvtest
