// Operation modes seen from the far end of a real call: the whole daemon runs
// with --mode N, orv-phone lifts the handset, dials and presses keys, one sipp
// registers the account and a second plays the far end from a scenario kept in
// tests/system/sipp, failing its run on any message it does not expect.
#include <gtest/gtest.h>
#include <strings.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace orvtest {
namespace {

using namespace std::chrono_literals;

// The tests take the size of this list as a mark before a step and later drop that many entries,
// so what remains is what the phone printed after the step.
std::vector<std::string> phone_texts(const std::string &out) {
    std::vector<std::string> texts;
    std::istringstream in(out);
    for (std::string t; std::getline(in, t);) texts.push_back(t);
    return texts;
}

// Request lines of the requests sipp received, in order ("INVITE", "INFO", ...).
std::vector<std::string> methods_received(const std::string &trace) {
    // sipp logs a banner line ahead of a message, so the first non-empty line after a "message
    // received" banner is its start line. A retransmitted request is listed again, so an exact
    // comparison of the list also rules out repeats.
    std::vector<std::string> methods;
    std::istringstream in(trace);
    bool next_is_start = false;
    for (std::string l; std::getline(in, l);) {
        if (!l.empty() && l.back() == '\r') l.pop_back();
        if (l.find("message received") != std::string::npos) {
            next_is_start = true;
            continue;
        }
        if (next_is_start && !l.empty()) {
            // A status line such as SIP/2.0 200 OK is dropped, while a request line is cut at its
            // first space: "INFO sip:..." gives INFO.
            if (l.rfind("SIP/2.0", 0) != 0) methods.push_back(l.substr(0, l.find(' ')));
            next_is_start = false;
        }
    }
    return methods;
}

// A fatal assertion inside a helper leaves just that helper, so the tests wrap the calls in
// ASSERT_NO_FATAL_FAILURE; otherwise they would carry on without a call. The final trace is read
// after far_end_done, when sipp has finished writing it.
class OperationMode : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why = daemon_env_problem();
        if (!why.empty()) GTEST_SKIP() << why;
        Process::options probe;
        probe.argv = {"sipp", "-v"};
        // The value of the exit status does not matter, just that there is one. A skip in SetUp
        // keeps the test body from running.
        if (run(probe, 5000ms).exit == std::nullopt) GTEST_SKIP() << "needs sipp (package sip-tester)";
    }

    // Registrar, far end, gateway, phone and the daemon in `mode`; returns once
    // the phone is connected to the far end.
    void connect_call(int mode, const std::string &scenario) {
        // The ports are picked before anything starts, because the daemon's arguments must name
        // the ones the two sipps bind.
        const int reg_port = free_port(), far_port = free_port(), sip_port = free_port();
        // One REGISTER is answered with an Expires that matches the daemon's -e 3600. The pause
        // then holds the call open for 120 s, since with -m 1 sipp quits once its single call has
        // ended.
        ASSERT_TRUE(write_file(registrar_.dir().file("reg.xml"),
                               "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n<scenario name=\"registrar\">\n"
                               "  <recv request=\"REGISTER\"/>\n  <send><![CDATA[\n\nSIP/2.0 200 OK\n[last_Via:]\n"
                               "[last_From:]\n[last_To:];tag=[pid]reg\n[last_Call-ID:]\n[last_CSeq:]\n"
                               "[last_Contact:]\nExpires: 3600\nContent-Length: 0\n\n]]></send>\n"
                               "  <pause milliseconds=\"120000\"/>\n</scenario>\n"));
        Process::options r;
        r.argv = {"sipp", "-sf", "reg.xml", "-i", "127.0.0.1", "-p", std::to_string(reg_port), "-mp",
                  std::to_string(free_port()), "-nostdin", "-m", "1", "-timeout", "150s"};
        ASSERT_TRUE(registrar_.start(r)) << registrar_.error();

        Process::options f;
        // -m 1 lets sipp exit after one call, which far_end_done waits for, and -trace_msg fills
        // the msg.log that the tests read.
        f.argv = {"sipp", "-sf", source_path("tests/system/sipp/" + scenario), "-i", "127.0.0.1", "-p",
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
        // Registration goes to -s and calls go to --proxy, so the far end's strict scenario is not
        // upset by a REGISTER.
        opt.args = {"-s", "127.0.0.1:" + std::to_string(reg_port), "--proxy", "127.0.0.1:" + std::to_string(far_port),
                    "-u", "1001", "-n", "Alice", "-l", "1001", "-p", "secret", "-e", "3600", "--domain", "orv.test",
                    "--lport", std::to_string(sip_port), "--ui", dir_.file("ui%d"), "--mg", dir_.file("mg%d"),
                    "--mode", std::to_string(mode)};
        ASSERT_TRUE(daemon_.start(opt)) << daemon_.error();
        ASSERT_TRUE(phone_.wait_for_output("RSIP", 10s)) << phone_.err() << daemon_.log();
        // The phone sends to cli0 in dir_, while the daemon's socket is found through ns_path. The
        // link joins the two and must exist before the first key is written; this overload throws
        // if it cannot be made.
        std::filesystem::create_symlink(daemon_.ns_path("/tmp/.ippui_cli0"), dir_.file("cli0"));
        // Registration and the gateway connection are both awaited before the handset is lifted,
        // so the call does not start on a half-ready daemon.
        ASSERT_TRUE(daemon_.wait_for_log("real_expires=", 10s)) << registrar_.out() << daemon_.log();
        ASSERT_TRUE(daemon_.wait_for_log("mg " + dir_.file("mg0") + " connected", 10s)) << mgd_.err()
                                                                                       << daemon_.log();
        ASSERT_TRUE(phone_.write_stdin("hd\n"));
        ASSERT_TRUE(phone_.wait_for_output("dl", 5s)) << phone_.out() << daemon_.log();
        ASSERT_TRUE(phone_.write_stdin("2000\n"));
        ASSERT_TRUE(phone_.wait_for_output("CONNECTED", 20s)) << phone_.out() << far_.out() << daemon_.log();
    }

    // sipp played its scenario to the end.
    void far_end_done() {
        auto end = far_.wait_exit(30s);
        ASSERT_TRUE(end) << "sipp did not finish\n" << far_.out() << daemon_.log();
        EXPECT_TRUE(end->exited && end->code == 0) << far_.out() << far_.err() << daemon_.log();
    }

    // Members are destroyed in reverse order: the daemon first, and dir_, which holds the sockets
    // and the gateway's log, last.
    TempDir dir_{"orv-modes"};
    Process registrar_{"orv-sipp-reg"}, far_{"orv-sipp-far"}, mgd_{"orv-mgd"}, phone_{"orv-phone"};
    Daemon daemon_;
};

// The REFER's Refer-To, from sipp's message trace.
std::string refer_to(const std::string &trace) {
    // Looks between the REFER's request line and the blank line that ends its headers, so the same
    // header in another message is not taken. Without a match the result is empty, and the
    // caller's search for sip:2001@ fails.
    std::istringstream in(trace);
    bool in_refer = false;
    for (std::string l; std::getline(in, l);) {
        if (!l.empty() && l.back() == '\r') l.pop_back();
        if (l.rfind("REFER sip:", 0) == 0) in_refer = true;
        else if (l.empty()) in_refer = false;
        else if (in_refer && strncasecmp(l.c_str(), "Refer-To:", 9) == 0) return l;
    }
    return {};
}

TEST_F(OperationMode, Mode1RefersTheTypedTargetAtOnceAndNeverCallsIt) {
    ASSERT_NO_FATAL_FAILURE(connect_call(1, "mode1_refer.xml"));
    ASSERT_TRUE(phone_.write_stdin(":transfer\n"));
    ASSERT_TRUE(phone_.wait_for_output("dl", 10s)) << phone_.out() << far_.out() << daemon_.log();
    // The hold is settled before the target is typed.
    ASSERT_TRUE(daemon_.wait_for_log("200 response for re-INVITE", 10s)) << far_.out() << daemon_.log();
    // Marked before the digits go out, so texts from the call to 2000 do not count in the checks
    // below.
    const size_t before_target = phone_texts(phone_.out()).size();
    ASSERT_TRUE(phone_.write_stdin("2001\n"));
    ASSERT_NO_FATAL_FAILURE(far_end_done());

    auto texts = phone_texts(phone_.out());
    texts.erase(texts.begin(), texts.begin() + static_cast<long>(before_target));
    EXPECT_NE(std::find(texts.begin(), texts.end(), "idle"), texts.end()) << "the line is idle\n" << phone_.out();
    for (const std::string &t : texts) EXPECT_EQ(t.find("CONNECTING"), std::string::npos) << phone_.out();
    const std::string trace = read_file(far_.dir().file("msg.log"));
    // The first INVITE and ACK set up the call and the second pair is the hold. The match is
    // exact, so a further INVITE or a BYE at the far end fails too.
    EXPECT_EQ(methods_received(trace), (std::vector<std::string>{"INVITE", "ACK", "INVITE", "ACK", "REFER"}))
        << "no INVITE to the target\n" << trace;
    const std::string to = refer_to(trace);
    EXPECT_NE(to.find("sip:2001@"), std::string::npos) << to;
    // A Replaces parameter would make this an attended transfer; without its first letter the
    // search finds either case.
    EXPECT_EQ(to.find("eplaces"), std::string::npos) << "a blind transfer: " << to;
    EXPECT_TRUE(daemon_.alive());
}

TEST_F(OperationMode, Mode4FlashIsAnInfoAndTheCallStaysUp) {
    ASSERT_NO_FATAL_FAILURE(connect_call(4, "mode4_flash.xml"));
    // connect_call has already brought a dial tone, which would trip the check for dl below if it
    // were not cut off here.
    const size_t before_flash = phone_texts(phone_.out()).size();
    ASSERT_TRUE(phone_.write_stdin("hf\n"));
    // The far end gets the INFO while the call is up; only then do we hang up.
    bool info_seen = false;
    // Up to 100 rounds of 100 ms, about 10 s. sipp may still be writing the file, so an incomplete
    // trace just means another round.
    for (int i = 0; i < 100 && !info_seen; ++i) {
        std::this_thread::sleep_for(100ms);
        auto got = methods_received(read_file(far_.dir().file("msg.log")));
        info_seen = std::find(got.begin(), got.end(), "INFO") != got.end();
    }
    ASSERT_TRUE(info_seen) << far_.out() << daemon_.log();
    std::this_thread::sleep_for(300ms);  // room for the INFO's 200 to come back
    ASSERT_TRUE(phone_.write_stdin("hu\n"));
    ASSERT_NO_FATAL_FAILURE(far_end_done());

    auto texts = phone_texts(phone_.out());
    texts.erase(texts.begin(), texts.begin() + static_cast<long>(before_flash));
    for (const std::string &t : texts) {
        EXPECT_NE(t, "dl") << "a flash in mode 4 gives no dial tone\n" << phone_.out();
        EXPECT_NE(t, "display HOLDING") << phone_.out();
    }
    const std::string trace = read_file(far_.dir().file("msg.log"));
    // The single INVITE shows that the flash put nothing on hold; the BYE comes from hanging up.
    EXPECT_EQ(methods_received(trace), (std::vector<std::string>{"INVITE", "ACK", "INFO", "BYE"})) << trace;
    EXPECT_TRUE(daemon_.alive());
}

}  // namespace
}  // namespace orvtest
