// Calls to the whole daemon: sipp plays the caller from a scenario kept in
// tests/system/sipp (uac_*.xml), orv-phone is the line's UI and answers by
// lifting the handset ("hd"), orv-mgd runs the media. The daemon registers with
// a second sipp that says yes. sipp fails its run on any message the scenario
// does not expect, and checks the bodies it was told to; the test checks the
// phone's texts, the To tags on the wire and the channel in orv-mgd's log.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace orvtest {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> lines_of(const std::string &out) {
    std::vector<std::string> texts;
    std::istringstream in(out);
    for (std::string t; std::getline(in, t);) {
        if (!t.empty() && t.back() == '\r') t.pop_back();
        texts.push_back(t);
    }
    return texts;
}

bool in_order(const std::vector<std::string> &got, const std::vector<std::string> &want, size_t *missing) {
    size_t i = 0;
    for (const std::string &t : got)
        if (i < want.size() && t == want[i]) ++i;
    *missing = i;
    return i == want.size();
}

// The To tag of every response with that first-line prefix to the first INVITE
// (CSeq 1) in sipp's message trace, in order.
std::vector<std::string> response_tags(const std::string &trace, const std::string &status) {
    std::vector<std::string> tags;
    bool in_response = false;
    std::string to, cseq;
    for (const std::string &l : lines_of(trace)) {
        if (l.rfind("SIP/2.0 " + status, 0) == 0) {
            in_response = true;
            to.clear();
            cseq.clear();
        } else if (in_response && l.empty()) {
            in_response = false;
            if (cseq.find("1 INVITE") != std::string::npos) {
                auto at = to.find("tag=");
                tags.push_back(at == std::string::npos ? "" : to.substr(at + 4, to.find_first_of(";>", at) - at - 4));
            }
        } else if (in_response && l.rfind("To:", 0) == 0) {
            to = l;
        } else if (in_response && l.rfind("CSeq:", 0) == 0) {
            cseq = l;
        }
    }
    return tags;
}

struct incoming_case {
    const char *name;
    const char *scenario;
    const char *key;                 // what the user does while it rings
    std::vector<std::string> texts;  // from the call's arrival, in this order
    bool answered;
};
void PrintTo(const incoming_case &c, std::ostream *os) { *os << c.name; }

const std::vector<std::string> kAnswered = {"ci(2002,Carol)", "rg1", "ss", "CONNECTED", "callstate 2002,Carol,0"};
const std::vector<std::string> kRejected = {"ci(2002,Carol)", "rg1", "ss", "idle", "CDR I 2002 \"Carol\" 0 0"};

class CallIncoming : public ::testing::TestWithParam<incoming_case> {
protected:
    void SetUp() override {
        std::string why = daemon_env_problem();
        if (!why.empty()) GTEST_SKIP() << why;
        Process::options probe;
        probe.argv = {"sipp", "-v"};
        if (run(probe, 5000ms).exit == std::nullopt) GTEST_SKIP() << "needs sipp (package sip-tester)";
    }
    TempDir dir_{"orv-incoming"};
    Process registrar_{"orv-sipp-reg"}, caller_{"orv-sipp-uac"}, mgd_{"orv-mgd"}, phone_{"orv-phone"};
    Daemon daemon_;
};

TEST_P(CallIncoming, RingsAnswersAndEnds) {
    const incoming_case &c = GetParam();
    const int reg_port = free_port(), sip_port = free_port();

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

    Process::options m;
    m.argv = {bin_path("orv-mgd"), "--log", dir_.file("mgd.jsonl"), dir_.file("mg0")};
    ASSERT_TRUE(mgd_.start(m)) << mgd_.error();
    Process::options ph;
    ph.argv = {bin_path("orv-phone"), "--bind", dir_.file("ui0"), "--to", dir_.file("cli0"), "--seconds", "120"};
    ph.stdin_pipe = true;
    ASSERT_TRUE(phone_.start(ph)) << phone_.error();
    std::this_thread::sleep_for(300ms);

    Daemon::options opt;
    opt.args = {"-s", "127.0.0.1:" + std::to_string(reg_port), "-u", "1001", "-n", "Alice", "-l", "1001", "-p",
                "secret", "-e", "3600", "--domain", "orv.test", "--lport", std::to_string(sip_port), "--ui",
                dir_.file("ui%d"), "--mg", dir_.file("mg%d")};
    ASSERT_TRUE(daemon_.start(opt)) << daemon_.error();
    ASSERT_TRUE(phone_.wait_for_output("RSIP", 10s)) << phone_.err() << daemon_.log();
    std::filesystem::create_symlink(daemon_.ns_path("/tmp/.ippui_cli0"), dir_.file("cli0"));
    ASSERT_TRUE(daemon_.wait_for_log("real_expires=", 10s)) << registrar_.out() << daemon_.log();
    ASSERT_TRUE(daemon_.wait_for_log("mg " + dir_.file("mg0") + " connected", 10s)) << mgd_.err() << daemon_.log();
    const size_t before = lines_of(phone_.out()).size();

    Process::options u;
    u.argv = {"sipp", "127.0.0.1:" + std::to_string(sip_port), "-sf",
              source_path(std::string("tests/system/sipp/") + c.scenario), "-i", "127.0.0.1", "-p",
              std::to_string(free_port()), "-mp", std::to_string(free_port()), "-nostdin", "-m", "1", "-timeout",
              "60s", "-trace_msg", "-message_file", "msg.log"};
    ASSERT_TRUE(caller_.start(u)) << caller_.error();

    ASSERT_TRUE(phone_.wait_for_output("rg1", 15s)) << phone_.out() << caller_.out() << daemon_.log();
    ASSERT_TRUE(phone_.write_stdin(std::string(c.key) + "\n"));
    auto end = caller_.wait_exit(40s);
    ASSERT_TRUE(end) << "sipp did not finish\n" << caller_.out() << daemon_.log();
    EXPECT_TRUE(end->exited && end->code == 0) << caller_.out() << caller_.err() << daemon_.log();

    auto texts = lines_of(phone_.out());
    texts.erase(texts.begin(), texts.begin() + static_cast<long>(before));
    size_t seen = 0;
    EXPECT_TRUE(in_order(texts, c.texts, &seen))
        << "missing \"" << (seen < c.texts.size() ? c.texts[seen] : "") << "\" in\n" << phone_.out();

    // 100, 180 and the final answer carry the one tag of our dialog.
    const std::string trace = read_file(caller_.dir().file("msg.log"));
    auto trying = response_tags(trace, "100"), ringing = response_tags(trace, "180"),
         ok = response_tags(trace, c.answered ? "200" : "486");
    ASSERT_FALSE(trying.empty()) << trace;
    ASSERT_FALSE(ringing.empty()) << trace;
    ASSERT_FALSE(ok.empty()) << trace;
    EXPECT_FALSE(trying[0].empty()) << trace;
    EXPECT_EQ(ringing[0], trying[0]) << trace;
    EXPECT_EQ(ok[0], trying[0]) << trace;

    // The answer switched the channel on in orv-mgd.
    const std::string mg = read_file(dir_.file("mgd.jsonl"));
    bool enabled = false;
    for (const std::string &l : lines_of(mg))
        if (l.find("\"code\":7,") != std::string::npos && l.find("\"enable\":1") != std::string::npos) enabled = true;
    EXPECT_EQ(enabled, c.answered) << mg;
    EXPECT_TRUE(daemon_.alive());
}

INSTANTIATE_TEST_SUITE_P(Incoming, CallIncoming,
                         ::testing::Values(
                             // Answered by the handset, ACKed, then the caller hangs up.
                             incoming_case{"AnswerThenFarEndBye", "uac_answer_far_bye.xml", "hd", kAnswered, true},
                             // Answered, then held by the caller with a=sendonly: our
                             // 200 answers a=recvonly; then the caller hangs up.
                             incoming_case{"FarEndHoldsThenHangsUp", "uac_reinvite_hold.xml", "hd", kAnswered, true},
                             // No SDP in the INVITE: our offer in the 200, the answer in the ACK.
                             incoming_case{"OfferInOurAnswer", "uac_no_sdp.xml", "hd", kAnswered, true},
                             // Rejected while ringing: 486 with the tag of the 180.
                             incoming_case{"Rejected", "uac_rejected.xml", "hu", kRejected, false}),
                         [](const ::testing::TestParamInfo<incoming_case> &i) { return std::string(i.param.name); });

}  // namespace
}  // namespace orvtest
