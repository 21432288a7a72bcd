// The real daemon's SIP socket under the transport: bad datagrams never bring it
// down or stop it reading, a well-formed request after them still reaches the
// SIP stack, and with --spam a matching datagram is dropped.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace orvtest {
namespace {

std::string request(const std::string &method, int port, const std::string &branch, const std::string &extra = "") {
    return method + " sip:1001@127.0.0.1:" + std::to_string(port) +
           " SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:5999;branch=" + branch +
           "\r\nFrom: <sip:peer@127.0.0.1>;tag=p1\r\nTo: <sip:1001@127.0.0.1>\r\nCall-ID: " + branch +
           "@127.0.0.1\r\nCSeq: 1 " + method + "\r\nMax-Forwards: 70\r\n" + extra + "Content-Length: 0\r\n\r\n";
}

std::string options_request(int port, const std::string &branch, const std::string &extra = "") {
    return request("OPTIONS", port, branch, extra);
}

// An INVITE from a caller at 127.0.0.1:5999 and the CANCEL of a caller who gives up.
std::string invite_request(int port, const std::string &branch, const char *method = "INVITE") {
    return std::string(method) + " sip:1001@127.0.0.1:" + std::to_string(port) +
           " SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:5999;branch=" + branch +
           "\r\nFrom: <sip:peer@127.0.0.1>;tag=p1\r\nTo: <sip:1001@127.0.0.1>\r\nCall-ID: " + branch +
           "@127.0.0.1\r\nCSeq: 1 " + method + "\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n";
}

class TransportDaemonTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why = daemon_env_problem();
        if (!why.empty()) GTEST_SKIP() << why;
        port_ = free_port();
    }
    void TearDown() override {
        if (peer_ >= 0) close(peer_);
    }
    void start(std::vector<std::string> extra = {}, const std::string &store = "") {
        if (!store.empty()) {
            ASSERT_TRUE(write_file(daemon_.syscfg_file(), store, 0600));
        }
        Daemon::options opt;
        opt.args = {"-s", "127.0.0.5", "-u", "1001", "--no-ui", "--mg", "tcp:127.0.0.1:6221", "--lport",
                    std::to_string(port_)};
        opt.args.insert(opt.args.end(), extra.begin(), extra.end());
        ASSERT_TRUE(daemon_.start(opt)) << daemon_.error();
        ASSERT_TRUE(daemon_.wait_for_log("Client =", 5000ms)) << daemon_.log();
        peer_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(peer_, 0);
    }
    void send_datagram(const std::string &bytes) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(port_));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The daemon may still be binding: a refused first send is sent again.
        for (int i = 0; i < 50; i++) {
            if (sendto(peer_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof(to)) ==
                static_cast<ssize_t>(bytes.size()))
                return;
            std::this_thread::sleep_for(20ms);
        }
        FAIL() << "could not send to the daemon";
    }
    // How often `text` shows in the log.
    int count(const std::string &text) {
        std::string log = daemon_.log();
        int n = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) n++;
        return n;
    }

    // Waits (bounded) until `text` shows at least `n` times in the log.
    bool wait_count(const std::string &text, int n, std::chrono::milliseconds bound) {
        auto end = std::chrono::steady_clock::now() + bound;
        while (count(text) < n && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
        return count(text) >= n;
    }

    // Requests that reached a handler: through a new server transaction, or an
    // OPTIONS answered by the transport without one.
    int handled() { return count("new transaction!") + count("OPTIONS answered "); }
    bool wait_handled(int n, std::chrono::milliseconds bound) {
        auto end = std::chrono::steady_clock::now() + bound;
        while (handled() < n && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
        return handled() >= n;
    }

    Daemon daemon_;
    int port_ = 0;
    int peer_ = -1;
};

TEST_F(TransportDaemonTest, BadDatagramsAreDroppedAndTheNextRequestStillGetsThrough) {
    ASSERT_NO_FATAL_FAILURE(start());
    std::string nul_body = options_request(port_, "z9hG4bK-n");
    nul_body.replace(nul_body.find("Content-Length: 0"), 17, "Content-Length: 3");
    nul_body += std::string("a\0b", 3);
    std::string big = options_request(port_, "z9hG4bK-big", "X-Pad: " + std::string(65000, 'p') + "\r\n");
    const std::vector<std::string> bad = {
        std::string("\r\n\0", 3),
        "OPTIONS sip:1001@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0",
        std::string("\xff\x00\x13garbage\x00", 11),
        nul_body,
        options_request(port_, "z9hG4bK-cl") + "trailing garbage after the body",
        big,
        "SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP 127.0.0.1\r\nCSeq: 1 INVITE\r\n\r\n",
    };
    for (size_t i = 0; i < bad.size(); i++) {
        SCOPED_TRACE(i);
        int before = count("recv ");
        send_datagram(bad[i]);
        auto end = std::chrono::steady_clock::now() + 5s;
        while (count("recv ") == before && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
        EXPECT_GT(count("recv "), before) << "the daemon stopped reading";
        ASSERT_TRUE(daemon_.alive()) << daemon_.log();
    }
    int before = handled();
    send_datagram(options_request(port_, "z9hG4bK-good"));
    EXPECT_TRUE(wait_handled(before + 1, 5000ms)) << daemon_.log();
    EXPECT_NE(daemon_.log().find("recv 65"), std::string::npos) << "the large datagram was read whole";
    EXPECT_TRUE(daemon_.alive());
}

// The daemon's own compiled pattern: "." stops at a line end, so words of one
// alternative spread over two lines, even in the order that alternative wants,
// are not spam.
TEST_F(TransportDaemonTest, SpamOptionDropsMatchingDatagrams) {
    ASSERT_NO_FATAL_FAILURE(start({"--spam"}));
    const struct {
        const char *name;
        std::string datagram;
        bool spam;
    } rows[] = {
        {"BYE and the agent on one line", "BYE sip:1001@127.0.0.1 SIP/2.0 User-Agent: RTC/1.2\r\n\r\n", true},
        {"a BYE with the agent on a later line", request("BYE", port_, "z9hG4bK-s3", "User-Agent: RTC/1.2\r\n"),
         false},
        {"the agent before the word bye", options_request(port_, "z9hG4bK-s2", "User-Agent: RTC/1.2\r\nSubject: bye\r\n"),
         false},
    };
    int filtered = 0;
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        int before_spam = count("message filtered by spam filter!");
        int before_handled = handled();
        send_datagram(r.datagram);
        if (r.spam)
            EXPECT_TRUE(wait_count("message filtered by spam filter!", before_spam + 1, 5000ms)) << daemon_.log();
        else
            EXPECT_TRUE(wait_handled(before_handled + 1, 5000ms)) << daemon_.log();
        if (r.spam) filtered++;
        EXPECT_EQ(count("message filtered by spam filter!"), filtered) << daemon_.log();
    }
}

// Callers who give up: 20 INVITE+CANCEL pairs while the media gateway is down.
// Every INVITE is answered at once (606: no media session can be opened) and
// its transaction ends once, when timer H gives up waiting for the ACK, with nothing left
// waiting for the INVITE lifetime; the log names the waiting INVITEs once when
// they come, not again on every later pass.
TEST_F(TransportDaemonTest, UnansweredInvitesEndAndAreNotLoggedOnEveryPass) {
    ASSERT_NO_FATAL_FAILURE(start({}, "INVITE_TS_EXP=5\nNON_INVITE_TS_EXP=2\n"));
    constexpr int calls = 20;
    int before = handled();
    for (int i = 0; i < calls; i++) {
        std::string branch = "z9hG4bK-inv" + std::to_string(i);
        send_datagram(invite_request(port_, branch));
        send_datagram(invite_request(port_, branch, "CANCEL"));
    }
    ASSERT_TRUE(wait_handled(before + 2 * calls, 5000ms)) << daemon_.log();
    // Many passes while they wait: each OPTIONS is one.
    for (int i = 0; i < 50; i++) send_datagram(options_request(port_, "z9hG4bK-busy" + std::to_string(i)));
    ASSERT_TRUE(wait_handled(before + 2 * calls + 50, 5000ms)) << daemon_.log();
    const int waiting_lines = count("ist list is not empty!");
    EXPECT_GE(waiting_lines, 1);
    EXPECT_LE(waiting_lines, calls) << "logged again on later passes";

    // Each INVITE server transaction (kind 1) ends once, terminated (state 9).
    const std::string ended = "transaction killed!state = 9,type = 1,";
    EXPECT_TRUE(wait_count(ended, calls, 45000ms)) << daemon_.log();  // timer H: 32 s
    EXPECT_EQ(count("open media error!"), calls) << "each INVITE answered";
    EXPECT_EQ(count("has no final response after"), 0) << "none left to the INVITE lifetime";
    for (int i = 0; i < 20; i++) send_datagram(options_request(port_, "z9hG4bK-after" + std::to_string(i)));
    ASSERT_TRUE(wait_handled(before + 2 * calls + 70, 5000ms)) << daemon_.log();
    EXPECT_EQ(count("ist list is not empty!"), waiting_lines);
    EXPECT_EQ(count(ended), calls);
    EXPECT_TRUE(daemon_.alive());
}

}  // namespace
}  // namespace orvtest
