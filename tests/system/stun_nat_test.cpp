// The daemon behind a NAT stand-in in front of Debian's stund, in a network
// namespace of its own: it learns the mapped address and registers with it,
// ignores forged answers, and keeps the binding open with keepalives while idle.
//
// The lab lives in the daemon's namespace: the test's sockets there are opened by
// a short-lived thread that joins the namespace (a socket stays in the namespace
// it was made in). Addresses:
//   127.0.0.1        the daemon's SIP socket
//   127.0.0.2/.3     stund (its two addresses), port 3478
//   127.0.0.7        the NAT stand-in's outside face: the STUN server the daemon asks
//   127.0.0.8        the NAT stand-in's inside face: requests go on to stund from here
//   127.0.0.9        a forger
//   127.0.0.5/.6     the registrars of the two accounts
// Every wait is bounded; what is checked is what arrived, never when.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace orvtest {
namespace {

constexpr const char *kStund = "/usr/sbin/stund";

sockaddr_in inet(const std::string &ip, int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    return a;
}
std::string text_of(const sockaddr_in &a) {
    char ip[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &a.sin_addr, ip, sizeof(ip));
    return std::string(ip) + ":" + std::to_string(ntohs(a.sin_port));
}

// A UDP socket bound to ip:port inside the network namespace of pid; -1 on failure.
int ns_udp_socket(pid_t pid, const std::string &ip, int port) {
    int fd = -1;
    std::thread t([&] {
        int ns = open(("/proc/" + std::to_string(pid) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
        if (ns < 0) return;
        bool joined = setns(ns, CLONE_NEWNET) == 0;
        close(ns);
        if (!joined) return;
        int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = inet(ip, port);
        if (s >= 0 && bind(s, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0)
            fd = s;
        else if (s >= 0)
            close(s);
    });
    t.join();
    return fd;
}

int bound_port(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    return ntohs(a.sin_port);
}

struct datagram {
    std::string bytes;
    sockaddr_in from{};
};

// A Binding Response with this id and MAPPED-ADDRESS ip:port.
std::string binding_response(const std::string &id, const std::string &ip, int port) {
    in_addr a{};
    inet_pton(AF_INET, ip.c_str(), &a);
    std::string m("\x01\x01\x00\x0c", 4);
    m += id;
    m += std::string("\x00\x01\x00\x08\x00\x01", 6);
    m += static_cast<char>(port >> 8);
    m += static_cast<char>(port);
    m.append(reinterpret_cast<const char *>(&a.s_addr), 4);
    return m;
}

bool is_binding_request(const std::string &b) {
    return b.size() == 28 && b.compare(0, 4, std::string("\x00\x01\x00\x08", 4)) == 0;
}
bool is_keepalive(const std::string &b) { return b == std::string("\r\n\0", 3); }
bool is_register(const std::string &b) { return b.rfind("REGISTER ", 0) == 0; }

// The header line of a SIP message that starts with `name` (case ignored), or "".
std::string header(const std::string &msg, const std::string &name) {
    size_t at = 0;
    while (at < msg.size()) {
        size_t end = msg.find("\r\n", at);
        if (end == std::string::npos) end = msg.size();
        std::string line = msg.substr(at, end - at);
        if (line.empty()) break;
        if (line.size() > name.size() && strncasecmp(line.c_str(), name.c_str(), name.size()) == 0) return line;
        at = end + 2;
    }
    return "";
}

// The registrars and the NAT lab, driven by one poll loop of the test.
class StunNatTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why = daemon_env_problem();
        if (!why.empty()) GTEST_SKIP() << why;
        port_ = free_port();
    }
    void TearDown() override {
        for (int fd : fds_)
            if (fd >= 0) close(fd);
    }

    env_list store(const env_list &extra) const {
        env_list keys = {{"SIP_GROUP_NUM", "1"},
                         {"SIP_REGISTRAR", "127.0.0.5"},
                         {"SIP_LOCAL_PORT", std::to_string(port_)},
                         {"SIP_LINE0_MG", "tcp:127.0.0.1:6221"},
                         {"SIP_CONTACT0_GROUP", "0"},
                         {"SIP_CONTACT0_DIAL_DIGITS", "1001"},
                         {"SIP_CONTACT0_LOGIN", "alice"},
                         {"SIP_CONTACT0_PASSWD", "pw-1001"},
                         {"SIP_CONTACT0_SERVER", "127.0.0.5"},
                         {"SIP_CONTACT1_GROUP", "0"},
                         {"SIP_CONTACT1_DIAL_DIGITS", "1002"},
                         {"SIP_CONTACT1_LOGIN", "bob"},
                         {"SIP_CONTACT1_PASSWD", "pw-1002"},
                         {"SIP_CONTACT1_SERVER", "127.0.0.6:5070"}};
        keys.insert(keys.end(), extra.begin(), extra.end());
        return keys;
    }
    void start(const env_list &extra, std::vector<std::string> more_args = {}) {
        ASSERT_TRUE(write_file(daemon_.syscfg_file(), store_text(store(extra)), 0600));
        Daemon::options opt;
        opt.own_network = true;
        opt.args = {"--syscfg"};
        opt.args.insert(opt.args.end(), more_args.begin(), more_args.end());
        ASSERT_TRUE(daemon_.start(opt)) << daemon_.error();
        reg1_ = open_socket("127.0.0.5", 5060);
        reg2_ = open_socket("127.0.0.6", 5070);
    }
    int open_socket(const std::string &ip, int port) {
        int fd = ns_udp_socket(daemon_.pid(), ip, port);
        EXPECT_GE(fd, 0) << "no socket on " << ip << ":" << port << " in the daemon's namespace";
        fds_.push_back(fd);
        return fd;
    }
    void start_stund() {
        if (access(kStund, X_OK) != 0) GTEST_SKIP() << kStund << " is not installed (package stun-server)";
        Process::options o;
        o.argv = daemon_.nsenter_prefix();
        for (const char *a : {kStund, "-h", "127.0.0.2", "-a", "127.0.0.3"}) o.argv.push_back(a);
        ASSERT_TRUE(stund_.start(o)) << stund_.error();
    }

    // Polls every lab socket until `done` says so or `bound` passes; each
    // datagram goes to on_datagram(fd, datagram). False when the bound passed.
    bool run_until(const std::function<bool()> &done, std::chrono::milliseconds bound) {
        auto deadline = std::chrono::steady_clock::now() + bound;
        while (!done()) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            std::vector<pollfd> p;
            for (int fd : fds_)
                if (fd >= 0) p.push_back({fd, POLLIN, 0});
            int n = poll(p.data(), p.size(), static_cast<int>(std::min<long long>(left.count(), 200)));
            if (n <= 0) continue;
            for (const pollfd &e : p) {
                if (!(e.revents & POLLIN)) continue;
                char buf[65536];
                datagram d;
                socklen_t len = sizeof(d.from);
                ssize_t got = recvfrom(e.fd, buf, sizeof(buf), 0, reinterpret_cast<sockaddr *>(&d.from), &len);
                if (got < 0) continue;
                d.bytes.assign(buf, static_cast<size_t>(got));
                on_datagram(e.fd, d);
            }
        }
        return true;
    }
    virtual void on_datagram(int fd, const datagram &d) {
        if (fd == reg1_ || fd == reg2_) {
            if (is_register(d.bytes)) registers_.push_back(d.bytes);
            if (is_keepalive(d.bytes)) (fd == reg1_ ? keepalives1_ : keepalives2_)++;
            if (is_register(d.bytes) && answer_registers_) answer_register(fd, d);
        }
    }
    // 200 OK to a REGISTER, for an hour: the registration goes quiet.
    void answer_register(int fd, const datagram &d) {
        std::string ok = "SIP/2.0 200 OK\r\n";
        for (const char *h : {"Via:", "From:", "To:", "Call-ID:", "CSeq:"}) {
            std::string line = header(d.bytes, h);
            if (std::string(h) == "To:" && line.find("tag=") == std::string::npos) line += ";tag=reg1";
            ok += line + "\r\n";
        }
        std::string contact = header(d.bytes, "Contact:");
        if (!contact.empty()) ok += contact + ";expires=3600\r\n";
        ok += "Expires: 3600\r\nContent-Length: 0\r\n\r\n";
        sendto(fd, ok.data(), ok.size(), 0, reinterpret_cast<const sockaddr *>(&d.from), sizeof(d.from));
    }

    Daemon daemon_;
    Process stund_{"orv-stund"};
    int port_ = 0;
    std::vector<int> fds_;
    int reg1_ = -1, reg2_ = -1;
    std::vector<std::string> registers_;
    int keepalives1_ = 0, keepalives2_ = 0;
    bool answer_registers_ = false;
};

// The NAT stand-in: requests arriving on its outside face go on to stund from
// the inside face (another address and port), and stund's answers go back out to
// the daemon from the outside face. Until `forward` is set it forwards nothing
// and the forger answers instead.
class NatLab : public StunNatTest {
protected:
    void open_nat(int outside_port) {
        outside_ = open_socket("127.0.0.7", outside_port);
        inside_ = open_socket("127.0.0.8", 0);
        forger_ = open_socket("127.0.0.9", 3478);
    }
    void on_datagram(int fd, const datagram &d) override {
        StunNatTest::on_datagram(fd, d);
        if (fd == outside_ && is_binding_request(d.bytes)) {
            requests_.push_back(d);
            daemon_addr_ = d.from;
            if (forward_) {
                sockaddr_in stund = inet("127.0.0.2", 3478);
                sendto(inside_, d.bytes.data(), d.bytes.size(), 0, reinterpret_cast<sockaddr *>(&stund),
                       sizeof(stund));
            } else {
                forge(d);
            }
        } else if (fd == inside_ && d.bytes.size() >= 20 && d.bytes[0] == 0x01 && d.bytes[1] == 0x01) {
            answers_++;
            sendto(outside_, d.bytes.data(), d.bytes.size(), 0, reinterpret_cast<sockaddr *>(&daemon_addr_),
                   sizeof(daemon_addr_));
        }
    }
    // Answers to the request just seen that must all be ignored.
    void forge(const datagram &req) {
        const std::string id = req.bytes.substr(4, 16);
        std::string wrong = id;
        wrong[0] = static_cast<char>(wrong[0] ^ 0x55);
        auto send_from = [&](int fd, const std::string &m) {
            sendto(fd, m.data(), m.size(), 0, reinterpret_cast<const sockaddr *>(&req.from), sizeof(req.from));
        };
        send_from(forger_, binding_response(id, "10.9.9.9", 1111));       // the right id, another address
        send_from(outside_, binding_response(wrong, "10.9.9.8", 2222));   // the server's address, a wrong id
        send_from(outside_, binding_response(id, "10.9.9.7", 0));         // port 0
        std::string unknown = binding_response(id, "10.9.9.6", 3333) + std::string("\x7f\xfe\x00\x00", 4);
        unknown[3] = 0x10;  // with an unknown mandatory attribute
        send_from(outside_, unknown);
        forged_ += 4;
    }

    int outside_ = -1, inside_ = -1, forger_ = -1;
    bool forward_ = false;
    std::vector<datagram> requests_;
    sockaddr_in daemon_addr_{};
    int answers_ = 0;
    int forged_ = 0;
};

TEST_F(NatLab, LearnsTheMappedAddressIgnoresForgeriesAndRegistersWithIt) {
    ASSERT_NO_FATAL_FAILURE(start({{"SIP_STUN_SERVER", "127.0.0.7"}}));
    ASSERT_NO_FATAL_FAILURE(open_nat(3478));
    ASSERT_NO_FATAL_FAILURE(start_stund());

    // Without ":port" the requests go to 3478, from the SIP socket, every 3 s
    // while nothing answers them: two of them, each met by forgeries only.
    ASSERT_TRUE(run_until([&] { return requests_.size() >= 2; }, 20000ms)) << daemon_.log();
    EXPECT_EQ(text_of(requests_[0].from), "127.0.0.1:" + std::to_string(port_));
    EXPECT_NE(requests_[0].bytes.substr(4, 16), requests_[1].bytes.substr(4, 16)) << "an id was used twice";
    EXPECT_GE(forged_, 4);
    EXPECT_TRUE(registers_.empty()) << "registered before the real answer:\n" << registers_[0];
    std::string log = daemon_.log();
    EXPECT_EQ(log.find("NAT IP:"), std::string::npos) << log;
    EXPECT_EQ(log.find("10.9.9."), std::string::npos) << "a forged address was taken";

    // Now the NAT passes them on: the real answer registers both accounts with
    // the mapped address, the inside face of the NAT.
    forward_ = true;
    const std::string mapped = "127.0.0.8:" + std::to_string(bound_port(inside_));
    ASSERT_TRUE(run_until([&] { return answers_ >= 1 && registers_.size() >= 2; }, 20000ms)) << daemon_.log();
    ASSERT_TRUE(daemon_.wait_for_log("NAT IP:" + mapped, 5000ms)) << daemon_.log();
    for (const std::string &r : registers_) {
        SCOPED_TRACE(r);
        EXPECT_NE(header(r, "Via:").find(mapped), std::string::npos);
        EXPECT_NE(header(r, "Contact:").find(mapped), std::string::npos);
        EXPECT_EQ(r.find("10.9.9."), std::string::npos);
    }

    // From the first answer on, a request every 30 s: none in the next 15 s (five
    // would have come at the old pace), then one.
    const size_t after_answer = requests_.size();
    run_until([] { return false; }, 15000ms);
    EXPECT_EQ(requests_.size(), after_answer) << "requests kept coming every 3 s after the answer";
    EXPECT_TRUE(run_until([&] { return requests_.size() > after_answer; }, 30000ms))
        << "no request 30 s after the answer\n" << daemon_.log();
    EXPECT_TRUE(daemon_.alive());
}

TEST_F(NatLab, AnUnreachableServerMeansRequestsToItsPortAndNoRegistration) {
    // Nothing answers on 127.0.0.7:3590 (the NAT stand-in's outside face only
    // listens; no stund behind it).
    ASSERT_NO_FATAL_FAILURE(start({{"SIP_STUN_SERVER", "127.0.0.7:3590"}}));
    ASSERT_NO_FATAL_FAILURE(open_nat(3590));
    ASSERT_TRUE(run_until([&] { return requests_.size() >= 3; }, 25000ms)) << daemon_.log();
    for (const datagram &r : requests_) EXPECT_EQ(text_of(r.from), "127.0.0.1:" + std::to_string(port_));
    EXPECT_TRUE(registers_.empty());
    EXPECT_EQ(daemon_.log().find("NAT IP:"), std::string::npos);
    EXPECT_TRUE(daemon_.alive());
}

// Keepalives without STUN: both accounts register and get their 200, then the
// SIP socket is idle and each registrar gets CR LF NUL once per interval.
class Keepalive : public StunNatTest {
protected:
    int count(const std::string &text) {
        const std::string log = daemon_.log();
        int n = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) n++;
        return n;
    }
};

TEST_F(Keepalive, EachRegistrarGetsOneKeepalivePerIdleInterval) {
    answer_registers_ = true;
    ASSERT_NO_FATAL_FAILURE(start({{"SIP_KEEPALIVE_INTERVAL", "2"}}));
    ASSERT_TRUE(run_until([&] { return keepalives1_ >= 3 && keepalives2_ >= 3; }, 30000ms))
        << "keepalives " << keepalives1_ << "/" << keepalives2_ << "\n" << daemon_.log();
    // Each "UDP keepalive!" sends one to each registrar: 127.0.0.5 on 5060 (its
    // address names no port) and 127.0.0.6 on 5070.
    ASSERT_TRUE(run_until([&] { return keepalives1_ >= count("UDP keepalive!"); }, 5000ms));
    int sent = count("UDP keepalive!");
    EXPECT_EQ(keepalives1_, sent);
    EXPECT_EQ(keepalives2_, sent);

    // Traffic every 300 ms postpones it: three checks in a row find it busy.
    int peer = open_socket("127.0.0.9", 0);
    sockaddr_in sip = inet("127.0.0.1", port_);
    const int busy_before = count("no need to keepalive!");
    const int ka1 = keepalives1_;
    // Let a keepalive already on its way arrive before counting.
    run_until([] { return false; }, 300ms);
    const int ka1_settled = keepalives1_;
    bool quiet = run_until(
        [&] {
            sendto(peer, "\r\n", 2, 0, reinterpret_cast<sockaddr *>(&sip), sizeof(sip));
            std::this_thread::sleep_for(300ms);
            return count("no need to keepalive!") >= busy_before + 3;
        },
        30000ms);
    EXPECT_TRUE(quiet) << daemon_.log();
    EXPECT_LE(ka1_settled - ka1, 1);
    EXPECT_EQ(keepalives1_, ka1_settled) << "a keepalive went out although traffic arrived";
    EXPECT_TRUE(daemon_.alive());
}

TEST_F(Keepalive, NoaliveSendsNone) {
    answer_registers_ = true;
    ASSERT_NO_FATAL_FAILURE(start({{"SIP_KEEPALIVE_INTERVAL", "2"}}, {"--noalive"}));
    ASSERT_TRUE(run_until([&] { return count("no keepalive!") >= 3; }, 30000ms)) << daemon_.log();
    EXPECT_FALSE(registers_.empty()) << "the accounts never registered";
    EXPECT_EQ(keepalives1_, 0);
    EXPECT_EQ(keepalives2_, 0);
    EXPECT_EQ(count("UDP keepalive!"), 0);
}

}  // namespace
}  // namespace orvtest
