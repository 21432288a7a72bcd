// Notifier and message-peer behaviour played by sipp on loopback against the
// whole daemon:
//  - as registrar and notifier: a 403 stops the subscription for good; a grant
//    of 0 s or a huge one keeps the requested expiry, so no SUBSCRIBE follows
//    for a long while (sipp fails the call on any unexpected request);
//  - as a peer: a MESSAGE gets 200 with a To tag and reaches the UI, one
//    without body 400; a message-summary NOTIFY from a stranger gets 481 and no
//    UI text unless unsolicited ones are accepted; OPTIONS gets 200 with Allow
//    and Contact, or 404 with a To tag for a user nobody has.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace orvtest {
namespace {

bool have_sipp() {
    Process::options probe;
    probe.argv = {"sipp", "-v"};
    return run(probe, 5000ms).exit != std::nullopt;
}

std::string response(const char *status, const char *extra) {
    return std::string("  <send><![CDATA[\n\nSIP/2.0 ") + status +
           "\n[last_Via:]\n[last_From:]\n[last_To:];tag=[pid]ntf\n[last_Call-ID:]\n[last_CSeq:]\n" + extra +
           "Content-Length: 0\n\n]]></send>\n";
}

struct notifier_case;
void PrintTo(const notifier_case &c, std::ostream *os);

struct notifier_case {
    const char *name;
    const char *answer;  // status line of the answer to the SUBSCRIBE
    const char *extra;   // its extra headers
    const char *log;     // the daemon's log must show this
    int quiet_ms;        // and no SUBSCRIBE may follow for this long
};

void PrintTo(const notifier_case &c, std::ostream *os) { *os << c.name; }

class MwiNotifierSippTest : public ::testing::TestWithParam<notifier_case> {
protected:
    void SetUp() override {
        std::string why = daemon_env_problem();
        if (!why.empty()) GTEST_SKIP() << why;
        if (!have_sipp()) GTEST_SKIP() << "needs sipp (package sip-tester)";
    }
    Process sipp_{"orv-sipp-notifier"};
    Daemon daemon_;
};

TEST_P(MwiNotifierSippTest, Notifier) {
    const notifier_case &c = GetParam();
    const int sipp_port = free_port();
    const int sip_port = free_port();
    const std::string xml = std::string("<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n<scenario name=\"notifier\">\n") +
                            "  <recv request=\"REGISTER\"/>\n" + response("200 OK", "Expires: 300\n") +
                            "  <recv request=\"SUBSCRIBE\"/>\n" + response(c.answer, c.extra) + "  <pause milliseconds=\"" +
                            std::to_string(c.quiet_ms) + "\"/>\n</scenario>\n";
    ASSERT_TRUE(write_file(sipp_.dir().file("notifier.xml"), xml));
    Process::options o;
    o.argv = {"sipp", "-sf", "notifier.xml", "-i", "127.0.0.1", "-p", std::to_string(sipp_port), "-nostdin", "-m",
              "1", "-timeout", "40s"};
    ASSERT_TRUE(sipp_.start(o)) << sipp_.error();
    std::this_thread::sleep_for(300ms);  // sipp binds in well under that

    Daemon::options opt;
    opt.args = {"-s",    "127.0.0.1:" + std::to_string(sipp_port), "-u", "1001", "-e", "300", "--domain", "orv.test",
                "--mwi", "1", "--no-ui", "--mg", "tcp:127.0.0.1:6221", "--lport", std::to_string(sip_port)};
    ASSERT_TRUE(daemon_.start(opt)) << daemon_.error();
    ASSERT_TRUE(daemon_.wait_for_log(c.log, 15s)) << "sipp:\n" << sipp_.out() << sipp_.err() << daemon_.log();
    auto end = sipp_.wait_exit(40s);
    ASSERT_TRUE(end) << "sipp did not finish";
    EXPECT_TRUE(end->exited && end->code == 0) << sipp_.out() << sipp_.err() << daemon_.log();
    EXPECT_TRUE(daemon_.alive());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MwiNotifierSippTest,
    ::testing::Values(
        // A failure would be retried after 10 s: a refusal never is.
        notifier_case{"ForbiddenStops", "403 Forbidden", "", "subscription refused (403), not tried again", 14000},
        // 0 s says nothing: the requested hour stands, the refresh is 30 min away.
        notifier_case{"ZeroGrantKeepsTheRequest", "200 OK", "Expires: 0\n", "subscription granted for 3600 s", 8000},
        // A grant past what a timer holds is held to the requested hour too.
        notifier_case{"HugeGrantKeepsTheRequest", "200 OK", "Expires: 4294967296\n", "subscription granted for 3600 s",
                      8000}),
    [](const ::testing::TestParamInfo<notifier_case> &i) { return std::string(i.param.name); });

// ---- the daemon as a message peer -------------------------------------------------------

// One request of the peer's single call: sipp matches answers by the call's
// Call-ID, so every request carries it, each with the next CSeq.
std::string request(const std::string &method, const std::string &user, const std::string &headers,
                    const std::string &body) {
    static int cseq = 0;
    ++cseq;
    return "  <send><![CDATA[\n\n" + method + " sip:" + user + "@127.0.0.1:[remote_port] SIP/2.0\n" +
           "Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n" +
           "From: <sip:bob@orv.test>;tag=[pid]-" + method + "\nTo: <sip:" + user + "@orv.test>\n" +
           "Call-ID: [call_id]\nCSeq: " + std::to_string(cseq) + " " + method + "\nMax-Forwards: 70\n" + headers +
           "Content-Length: [len]\n\n" + body + "]]></send>\n";
}

// sipp fails the call unless the response has that status and its text matches.
std::string expect(const char *status, const std::vector<std::string> &patterns) {
    std::string s = std::string("  <recv response=\"") + status + "\">\n    <action>\n";
    int n = 0;
    for (const auto &p : patterns) {
        std::string attr;  // as an XML attribute value
        for (char ch : p) attr += ch == '<' ? "&lt;" : ch == '>' ? "&gt;" : std::string(1, ch);
        s += "      <ereg regexp=\"" + attr + "\" search_in=\"msg\" check_it=\"true\" assign_to=\"v" +
             std::to_string(n++) + "\"/>\n";
    }
    return s + "    </action>\n  </recv>\n";
}

class MwiPeerSippTest : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        std::string why = daemon_env_problem();
        if (!why.empty()) GTEST_SKIP() << why;
        if (!have_sipp()) GTEST_SKIP() << "needs sipp (package sip-tester)";
        ASSERT_TRUE(make_socket_file(dir_.file("mg0")));
        ui_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(ui_, 0);
        sockaddr_un own{};
        own.sun_family = AF_UNIX;
        const std::string ui_path = dir_.file("ui0");
        ASSERT_LT(ui_path.size(), sizeof own.sun_path);
        memcpy(own.sun_path, ui_path.c_str(), ui_path.size() + 1);
        ASSERT_EQ(bind(ui_, reinterpret_cast<sockaddr *>(&own), sizeof own), 0);
        timeval tv{0, 200000};
        setsockopt(ui_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    void TearDown() override {
        if (ui_ >= 0) close(ui_);
    }
    // Every text the UI has received, until `bound` passes with nothing new.
    std::vector<std::string> ui_texts(std::chrono::milliseconds bound) {
        std::vector<std::string> out;
        auto end = std::chrono::steady_clock::now() + bound;
        while (std::chrono::steady_clock::now() < end) {
            char buf[2048];
            ssize_t n = recv(ui_, buf, sizeof buf, 0);
            if (n <= 0) continue;
            std::string t(buf, static_cast<size_t>(n));
            if (!t.empty() && t.back() == '\0') t.pop_back();
            out.push_back(t);
        }
        return out;
    }
    TempDir dir_{"orv-mwi-peer"};
    int ui_ = -1;
    Process sipp_{"orv-sipp-peer"};
    Daemon daemon_;
};

TEST_P(MwiPeerSippTest, RequestsFromAPeer) {
    const bool any = GetParam();
    const int sip_port = free_port();
    const std::string contact = "Contact: <sip:1001@127.0.0.1:" + std::to_string(sip_port) + ">";
    const std::string summary = "Messages-Waiting: yes\nVoice-Message: 2/8 (0/2)\n";
    const std::string xml =
        "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n<scenario name=\"peer\">\n" +
        request("MESSAGE", "1001", "Message-ID: 7\nContent-Type: text/plain\n", "hello\n") +
        expect("200", {"To: <sip:1001@orv.test>;tag="}) + request("MESSAGE", "1001", "", "") +
        expect("400", {"To: <sip:1001@orv.test>;tag="}) +
        request("NOTIFY", "1001", "Event: message-summary\nContent-Type: application/simple-message-summary\n",
                summary) +
        (any ? expect("200", {}) : expect("481", {"To: <sip:1001@orv.test>;tag="})) +
        request("OPTIONS", "1001", "", "") +
        expect("200", {"Allow: INVITE, ACK, BYE, CANCEL, OPTIONS, NOTIFY, REFER, REGISTER, MESSAGE, INFO, SUBSCRIBE",
                       contact, "To: <sip:1001@orv.test>;tag="}) +
        request("OPTIONS", "4242", "", "") + expect("404", {"To: <sip:4242@orv.test>;tag="}) +
        "  <Reference variables=\"v0,v1,v2\"/>\n</scenario>\n";
    ASSERT_TRUE(write_file(sipp_.dir().file("peer.xml"), xml));

    // The account's server is elsewhere: sipp is a stranger to the daemon.
    Daemon::options opt;
    opt.args = {"-s",    "127.0.0.9:5099", "-u", "1001", "-e", "300", "--domain", "orv.test", "--mwi", "1",
                "--ui",  dir_.file("ui%d"), "--mg", dir_.file("mg%d"), "--lport", std::to_string(sip_port)};
    if (any) opt.args.push_back("--mwi-any");
    ASSERT_TRUE(daemon_.start(opt)) << daemon_.error();
    ASSERT_TRUE(daemon_.wait_for_log("start registration", 10s)) << daemon_.log();

    Process::options o;
    o.argv = {"sipp", "-sf", "peer.xml", "-i", "127.0.0.1", "-p", std::to_string(free_port()), "-nostdin", "-m", "1",
              "-timeout", "20s", "127.0.0.1:" + std::to_string(sip_port)};
    ASSERT_TRUE(sipp_.start(o)) << sipp_.error();
    auto end = sipp_.wait_exit(30s);
    ASSERT_TRUE(end) << "sipp did not finish";
    EXPECT_TRUE(end->exited && end->code == 0) << sipp_.out() << sipp_.err() << daemon_.log();

    std::vector<std::string> texts = ui_texts(1500ms);
    std::vector<std::string> ours;  // the registration's own texts aside
    for (const auto &t : texts)
        if (t.rfind("MSG", 0) == 0 || t.rfind("MWI", 0) == 0) ours.push_back(t);
    ASSERT_GE(ours.size(), 1u) << ::testing::PrintToString(texts);
    EXPECT_EQ(ours[0].rfind("MSG bob 7 hello", 0), 0u) << ours[0];
    std::vector<std::string> rest(ours.begin() + 1, ours.end());
    EXPECT_EQ(rest, any ? std::vector<std::string>{"MWI2"} : std::vector<std::string>{})
        << ::testing::PrintToString(texts);
    EXPECT_TRUE(daemon_.alive());
}

INSTANTIATE_TEST_SUITE_P(Cases, MwiPeerSippTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &i) {
                             return std::string(i.param ? "UnsolicitedAccepted" : "UnsolicitedRefused");
                         });

}  // namespace
}  // namespace orvtest
