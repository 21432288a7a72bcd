// The bench's sipp scenarios (tests/system/sipp/bench_*.xml), run once at a low
// rate against the whole daemon so they stay valid: the registrar stand-in
// registers the device, call cycles complete with orv-phone lifting the handset
// when the line rings and hanging up once the caller has, and OPTIONS get their
// 200. Nothing here is timed: scripts/bench measures.
#include <gtest/gtest.h>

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

int count_lines(const std::string &out, const std::string &text) {
    std::istringstream in(out);
    int n = 0;
    for (std::string l; std::getline(in, l);) {
        if (!l.empty() && l.back() == '\r') l.pop_back();
        if (l.find(text) != std::string::npos) n++;
    }
    return n;
}

class BenchScenarios : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why = daemon_env_problem();
        if (!why.empty()) GTEST_SKIP() << why;
        Process::options probe;
        probe.argv = {"sipp", "-v"};
        if (run(probe, 5000ms).exit == std::nullopt) GTEST_SKIP() << "needs sipp (package sip-tester)";

        const int reg_port = free_port();
        sip_port_ = free_port();
        Process::options r;
        r.argv = {"sipp", "-sf", scenario("bench_registrar.xml"), "-i", "127.0.0.1", "-p", std::to_string(reg_port),
                  "-mp", std::to_string(free_port()), "-nostdin", "-m", "100", "-timeout", "150s"};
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
                    "secret", "-e", "3600", "--domain", "orv.test", "--lport", std::to_string(sip_port_), "--ui",
                    dir_.file("ui%d"), "--mg", dir_.file("mg%d")};
        ASSERT_TRUE(daemon_.start(opt)) << daemon_.error();
        ASSERT_TRUE(phone_.wait_for_output("RSIP", 10s)) << phone_.err() << daemon_.log();
        std::filesystem::create_symlink(daemon_.ns_path("/tmp/.ippui_cli0"), dir_.file("cli0"));
        ASSERT_TRUE(daemon_.wait_for_log("real_expires=", 10s)) << registrar_.out() << daemon_.log();
        ASSERT_TRUE(daemon_.wait_for_log("mg " + dir_.file("mg0") + " connected", 10s)) << mgd_.err() << daemon_.log();
    }

    static std::string scenario(const std::string &name) { return source_path("tests/system/sipp/" + name); }

    Process::options load(const std::string &name, int count, int rate) {
        Process::options u;
        u.argv = {"sipp", "127.0.0.1:" + std::to_string(sip_port_), "-sf", scenario(name), "-s", "1001", "-i",
                  "127.0.0.1", "-p", std::to_string(free_port()), "-mp", std::to_string(free_port()), "-nostdin",
                  "-m", std::to_string(count), "-r", std::to_string(rate), "-l", "1", "-timeout", "60s",
                  "-trace_msg", "-message_file", "msg.log"};
        return u;
    }

    TempDir dir_{"orv-bench-scen"};
    Process registrar_{"orv-sipp-reg"}, caller_{"orv-sipp-bench"}, mgd_{"orv-mgd"}, phone_{"orv-phone"};
    Daemon daemon_;
    int sip_port_ = 0;
};

TEST_F(BenchScenarios, CallCyclesCompleteWithThePhoneAnswering) {
    constexpr int cycles = 3;
    ASSERT_TRUE(caller_.start(load("bench_call.xml", cycles, 1))) << caller_.error();
    // The user: lift at each ring, hang up after each far-end hang-up.
    int lifted = 0, hung_up = 0;
    auto end = std::chrono::steady_clock::now() + 60s;
    while (caller_.running() && std::chrono::steady_clock::now() < end) {
        const std::string out = phone_.out();
        if (count_lines(out, "rg1") > lifted) {
            ASSERT_TRUE(phone_.write_stdin("hd\n"));
            lifted++;
        }
        if (count_lines(out, "CALL END") > hung_up) {
            ASSERT_TRUE(phone_.write_stdin("hu\n"));
            hung_up++;
        }
        std::this_thread::sleep_for(10ms);
    }
    auto done = caller_.wait_exit(5s);
    ASSERT_TRUE(done) << "sipp did not finish\n" << caller_.out() << daemon_.log();
    EXPECT_TRUE(done->exited && done->code == 0) << caller_.out() << caller_.err() << daemon_.log();
    EXPECT_EQ(lifted, cycles) << phone_.out();
    const std::string trace = read_file(caller_.dir().file("msg.log"));
    EXPECT_EQ(count_lines(trace, "SIP/2.0 180 "), cycles) << trace;
    EXPECT_TRUE(daemon_.alive());
}

TEST_F(BenchScenarios, OptionsAreAnsweredWith200) {
    constexpr int requests = 20;
    ASSERT_TRUE(caller_.start(load("bench_options.xml", requests, 10))) << caller_.error();
    auto done = caller_.wait_exit(30s);
    ASSERT_TRUE(done) << "sipp did not finish\n" << caller_.out() << daemon_.log();
    EXPECT_TRUE(done->exited && done->code == 0) << caller_.out() << caller_.err() << daemon_.log();
    const std::string trace = read_file(caller_.dir().file("msg.log"));
    EXPECT_EQ(count_lines(trace, "SIP/2.0 200 OK"), requests) << trace;
    const std::string allow =
        "Allow: INVITE, ACK, BYE, CANCEL, OPTIONS, NOTIFY, REFER, REGISTER, MESSAGE, INFO, SUBSCRIBE";
    EXPECT_EQ(count_lines(trace, allow), requests) << trace;
    EXPECT_TRUE(daemon_.alive());
}

}  // namespace
}  // namespace orvtest
