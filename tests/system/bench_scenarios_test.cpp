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

#include "device_rig.h"

namespace orvtest {
namespace {

using namespace std::chrono_literals;

int count_lines(const std::string &out, const std::string &text) {
    int n = 0;
    for (const std::string &l : lines_of(out)) n += l.find(text) != std::string::npos ? 1 : 0;
    return n;
}

class BenchScenarios : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::string why = rig_problem(); !why.empty()) GTEST_SKIP() << why;
        DeviceRig::options opt;
        opt.registrar_scenario = "bench_registrar.xml";
        const std::string failed = rig_.start(opt);
        ASSERT_TRUE(failed.empty()) << failed;
    }

    Process::options load(const std::string &name, int count, int rate) {
        Process::options u = sipp_uac(name, "127.0.0.1:" + std::to_string(rig_.sip_port),
                                      {"-s", "1001", "-r", std::to_string(rate), "-l", "1"});
        for (size_t i = 0; i + 1 < u.argv.size(); ++i)
            if (u.argv[i] == "-m") u.argv[i + 1] = std::to_string(count);
        return u;
    }

    DeviceRig rig_;
    Process caller_{"orv-sipp-bench"};
    Process &phone_() { return rig_.phone(); }
};

TEST_F(BenchScenarios, CallCyclesCompleteWithThePhoneAnswering) {
    constexpr int cycles = 3;
    ASSERT_TRUE(caller_.start(load("bench_call.xml", cycles, 1))) << caller_.error();
    // The user: lift at each ring, hang up after each far-end hang-up.
    int lifted = 0, hung_up = 0;
    auto end = std::chrono::steady_clock::now() + 60s;
    while (caller_.running() && std::chrono::steady_clock::now() < end) {
        const std::string out = phone_().out();
        if (count_lines(out, "rg1") > lifted) {
            ASSERT_TRUE(phone_().write_stdin("hd\n"));
            lifted++;
        }
        if (count_lines(out, "CALL END") > hung_up) {
            ASSERT_TRUE(phone_().write_stdin("hu\n"));
            hung_up++;
        }
        std::this_thread::sleep_for(10ms);
    }
    auto done = caller_.wait_exit(5s);
    ASSERT_TRUE(done) << "sipp did not finish\n" << caller_.out() << rig_.daemon.log();
    EXPECT_TRUE(done->exited && done->code == 0) << caller_.out() << caller_.err() << rig_.daemon.log();
    EXPECT_EQ(lifted, cycles) << phone_().out();
    const std::string trace = sipp_trace(caller_);
    EXPECT_EQ(count_lines(trace, "SIP/2.0 180 "), cycles) << trace;
    EXPECT_TRUE(rig_.daemon.alive());
}

TEST_F(BenchScenarios, OptionsAreAnsweredWith200) {
    constexpr int requests = 20;
    ASSERT_TRUE(caller_.start(load("bench_options.xml", requests, 10))) << caller_.error();
    auto done = caller_.wait_exit(30s);
    ASSERT_TRUE(done) << "sipp did not finish\n" << caller_.out() << rig_.daemon.log();
    EXPECT_TRUE(done->exited && done->code == 0) << caller_.out() << caller_.err() << rig_.daemon.log();
    const std::string trace = sipp_trace(caller_);
    EXPECT_EQ(count_lines(trace, "SIP/2.0 200 OK"), requests) << trace;
    const std::string allow =
        "Allow: INVITE, ACK, BYE, CANCEL, OPTIONS, NOTIFY, REFER, REGISTER, MESSAGE, INFO, SUBSCRIBE";
    EXPECT_EQ(count_lines(trace, allow), requests) << trace;
    EXPECT_TRUE(rig_.daemon.alive());
}

}  // namespace
}  // namespace orvtest
