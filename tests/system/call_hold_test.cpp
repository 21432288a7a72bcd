// Hold and retrieve end to end: orv-phone dials through the whole daemon (one
// sipp as registrar, a second sipp at the proxy address playing the far end
// from a kept scenario, orv-mgd for the media), then presses the hold key and
// takes the call back, or the far end sends DTMF in an INFO, or refuses the
// hold with 491 once. sipp checks the SDP direction of each re-INVITE and fails
// its run on any message the scenario does not expect.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace orvtest {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> phone_texts(const std::string &out) {
    std::vector<std::string> texts;
    std::istringstream in(out);
    for (std::string t; std::getline(in, t);) texts.push_back(t);
    return texts;
}

// True when `want` shows in `got` in that order (other texts may come between).
bool in_order(const std::vector<std::string> &got, const std::vector<std::string> &want, size_t *missing) {
    size_t i = 0;
    for (const std::string &t : got)
        if (i < want.size() && t == want[i]) ++i;
    *missing = i;
    return i == want.size();
}

int count_of(const std::string &text, const std::string &needle) {
    int n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

class CallHold;

struct hold_case {
    const char *name;
    const char *scenario;  // under tests/system/sipp
    // What the phone does once the call is up; false stops the row.
    std::function<bool(CallHold &)> act;
    std::vector<std::string> texts;  // after the answer, in this order
};
void PrintTo(const hold_case &c, std::ostream *os) { *os << c.name; }

class CallHold : public ::testing::TestWithParam<hold_case> {
public:
    // Waits (bounded) until the daemon logged `text` at least `n` times.
    bool log_count(const std::string &text, int n, std::chrono::milliseconds bound) {
        auto end = std::chrono::steady_clock::now() + bound;
        while (count_of(daemon_.log(), text) < n) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(50ms);
        }
        return true;
    }
    bool key(const std::string &text) { return phone_.write_stdin(text + "\n"); }
    bool shown(const std::string &text, std::chrono::milliseconds bound = 10s) {
        return phone_.wait_for_output(text, bound);
    }

protected:
    void SetUp() override {
        std::string why = daemon_env_problem();
        if (!why.empty()) GTEST_SKIP() << why;
        Process::options probe;
        probe.argv = {"sipp", "-v"};
        if (run(probe, 5000ms).exit == std::nullopt) GTEST_SKIP() << "needs sipp (package sip-tester)";
    }
    TempDir dir_{"orv-hold"};
    Process registrar_{"orv-sipp-reg"}, far_{"orv-sipp-far"}, mgd_{"orv-mgd"}, phone_{"orv-phone"};
    Daemon daemon_;
};

// The answer to a re-INVITE, as the daemon logs it.
const char kReinviteAnswered[] = "200 response for re-INVITE";

TEST_P(CallHold, FromThePhone) {
    const hold_case &c = GetParam();
    const int reg_port = free_port(), far_port = free_port(), sip_port = free_port();

    ASSERT_TRUE(write_file(registrar_.dir().file("reg.xml"),
                           "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n<scenario name=\"registrar\">\n"
                           "  <recv request=\"REGISTER\"/>\n  <send><![CDATA[\n\nSIP/2.0 200 OK\n[last_Via:]\n"
                           "[last_From:]\n[last_To:];tag=[pid]reg\n[last_Call-ID:]\n[last_CSeq:]\n[last_Contact:]\n"
                           "Expires: 3600\nContent-Length: 0\n\n]]></send>\n"
                           "  <pause milliseconds=\"120000\"/>\n</scenario>\n"));
    Process::options r;
    r.argv = {"sipp", "-sf", "reg.xml", "-i", "127.0.0.1", "-p", std::to_string(reg_port), "-mp",
              std::to_string(free_port()), "-nostdin", "-m", "1", "-timeout", "150s"};
    ASSERT_TRUE(registrar_.start(r)) << registrar_.error();

    Process::options f;
    f.argv = {"sipp", "-sf", source_path(std::string("tests/system/sipp/") + c.scenario), "-i", "127.0.0.1", "-p",
              std::to_string(far_port), "-mp", std::to_string(free_port()), "-nostdin", "-m", "1", "-timeout",
              "60s", "-trace_msg", "-message_file", "msg.log"};
    ASSERT_TRUE(far_.start(f)) << far_.error();

    Process::options m;
    m.argv = {bin_path("orv-mgd"), "--log", dir_.file("mgd.jsonl"), dir_.file("mg0")};
    ASSERT_TRUE(mgd_.start(m)) << mgd_.error();
    Process::options ph;
    ph.argv = {bin_path("orv-phone"), "--bind", dir_.file("ui0"), "--to", dir_.file("cli0"), "--seconds", "120"};
    ph.stdin_pipe = true;
    ASSERT_TRUE(phone_.start(ph)) << phone_.error();
    std::this_thread::sleep_for(300ms);  // sipp, orv-mgd and orv-phone bind in well under that

    Daemon::options opt;
    opt.args = {"-s", "127.0.0.1:" + std::to_string(reg_port), "--proxy", "127.0.0.1:" + std::to_string(far_port),
                "-u", "1001", "-n", "Alice", "-l", "1001", "-p", "secret", "-e", "3600", "--domain", "orv.test",
                "--lport", std::to_string(sip_port), "--ui", dir_.file("ui%d"), "--mg", dir_.file("mg%d")};
    ASSERT_TRUE(daemon_.start(opt)) << daemon_.error();
    ASSERT_TRUE(phone_.wait_for_output("RSIP", 10s)) << phone_.err() << daemon_.log();
    std::filesystem::create_symlink(daemon_.ns_path("/tmp/.ippui_cli0"), dir_.file("cli0"));
    ASSERT_TRUE(daemon_.wait_for_log("real_expires=", 10s)) << registrar_.out() << daemon_.log();
    ASSERT_TRUE(daemon_.wait_for_log("mg " + dir_.file("mg0") + " connected", 10s)) << mgd_.err() << daemon_.log();

    ASSERT_TRUE(key("hd"));
    ASSERT_TRUE(shown("dl", 5s)) << phone_.out() << daemon_.log();
    ASSERT_TRUE(key("2000"));
    ASSERT_TRUE(shown("CONNECTED", 15s)) << phone_.out() << far_.out() << daemon_.log();
    const size_t answered_at = phone_texts(phone_.out()).size();

    ASSERT_TRUE(c.act(*this)) << phone_.out() << far_.out() << daemon_.log();
    ASSERT_TRUE(key("hu"));

    auto end = far_.wait_exit(30s);
    ASSERT_TRUE(end) << "sipp did not finish\n" << far_.out() << daemon_.log();
    EXPECT_TRUE(end->exited && end->code == 0) << far_.out() << far_.err() << read_file(far_.dir().file("msg.log"))
                                               << daemon_.log();
    auto texts = phone_texts(phone_.out());
    texts.erase(texts.begin(), texts.begin() + static_cast<long>(answered_at));
    size_t seen = 0;
    EXPECT_TRUE(in_order(texts, c.texts, &seen))
        << "missing \"" << (seen < c.texts.size() ? c.texts[seen] : "") << "\" in\n" << phone_.out();
    EXPECT_TRUE(daemon_.alive());
}

// Hold, wait for the far end's answer, take the call back, wait again.
bool hold_and_retrieve(CallHold &t, std::chrono::milliseconds hold_answer_bound) {
    if (!t.key(":hold") || !t.shown("display HOLDING")) return false;
    if (!t.log_count(kReinviteAnswered, 1, hold_answer_bound)) return false;
    if (!t.key(":hold")) return false;
    return t.log_count(kReinviteAnswered, 2, 10s);
}

INSTANTIATE_TEST_SUITE_P(
    Hold, CallHold,
    ::testing::Values(
        // The hold key sends the hold offer; the second press takes the call
        // back with sendrecv.
        hold_case{"HoldThenRetrieve", "uas_hold_retrieve.xml",
                  [](CallHold &t) { return hold_and_retrieve(t, 10s); },
                  {"LED:ON", "display HOLDING", "ss", "ss", "SCRI", "LED:OFF"}},
        // A 491 does not end the call: the same hold goes again after the
        // random delay, and the call is taken back afterwards.
        hold_case{"HoldRefusedWith491IsSentAgain", "uas_hold_491.xml",
                  [](CallHold &t) { return hold_and_retrieve(t, 15s); },
                  {"LED:ON", "display HOLDING", "ss", "ss", "SCRI", "LED:OFF"}},
        // A DTMF digit in the far end's INFO reaches the phone.
        hold_case{"InfoDtmfFromTheFarEnd", "uas_hold_info.xml", [](CallHold &t) { return t.shown("DTMF 5"); },
                  {"DTMF 5"}}),
    [](const ::testing::TestParamInfo<hold_case> &i) { return std::string(i.param.name); });

}  // namespace
}  // namespace orvtest
