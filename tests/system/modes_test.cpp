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

#include "device_rig.h"

namespace orvtest {
namespace {

using namespace std::chrono_literals;

class OperationMode : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why = daemon_env_problem();
        if (why.empty()) why = sipp_problem();
        if (!why.empty()) GTEST_SKIP() << why;
    }

    // Registrar, far end, gateway, phone and the daemon in `mode`; returns once
    // the phone is connected to the far end.
    void connect_call(int mode, const std::string &scenario) {
        const int far_port = free_port();
        ASSERT_TRUE(far_.start(sipp_uas(scenario, far_port))) << far_.error();
        DeviceRig::options opt;
        opt.proxy = "127.0.0.1:" + std::to_string(far_port);
        opt.args = {"--mode", std::to_string(mode)};
        const std::string failed = rig_.start(opt);
        ASSERT_TRUE(failed.empty()) << failed;
        ASSERT_TRUE(rig_.dial_connected("2000")) << rig_.diag() << far_.out();
    }

    // sipp played its scenario to the end.
    void far_end_done() {
        const std::string failed = sipp_result(far_);
        EXPECT_TRUE(failed.empty()) << failed << rig_.daemon.log();
    }

    DeviceRig rig_;
    Process far_{"orv-sipp-far"};
};

// The REFER's Refer-To, from sipp's message trace.
std::string refer_to(const std::string &trace) {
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
    ASSERT_TRUE(rig_.phone().write_stdin(":transfer\n"));
    ASSERT_TRUE(rig_.phone().wait_for_output("dl", 10s)) << rig_.phone().out() << far_.out() << rig_.daemon.log();
    // The hold is settled before the target is typed.
    ASSERT_TRUE(rig_.daemon.wait_for_log("200 response for re-INVITE", 10s)) << far_.out() << rig_.daemon.log();
    const size_t before_target = lines_of(rig_.phone().out()).size();
    ASSERT_TRUE(rig_.phone().write_stdin("2001\n"));
    ASSERT_NO_FATAL_FAILURE(far_end_done());

    auto texts = lines_of(rig_.phone().out());
    texts.erase(texts.begin(), texts.begin() + static_cast<long>(before_target));
    EXPECT_NE(std::find(texts.begin(), texts.end(), "idle"), texts.end()) << "the line is idle\n" << rig_.phone().out();
    for (const std::string &t : texts) EXPECT_EQ(t.find("CONNECTING"), std::string::npos) << rig_.phone().out();
    const std::string trace = sipp_trace(far_);
    EXPECT_EQ(methods_received(trace), (std::vector<std::string>{"INVITE", "ACK", "INVITE", "ACK", "REFER"}))
        << "no INVITE to the target\n" << trace;
    const std::string to = refer_to(trace);
    EXPECT_NE(to.find("sip:2001@"), std::string::npos) << to;
    EXPECT_EQ(to.find("eplaces"), std::string::npos) << "a blind transfer: " << to;
    EXPECT_TRUE(rig_.daemon.alive());
}

TEST_F(OperationMode, Mode4FlashIsAnInfoAndTheCallStaysUp) {
    ASSERT_NO_FATAL_FAILURE(connect_call(4, "mode4_flash.xml"));
    const size_t before_flash = lines_of(rig_.phone().out()).size();
    ASSERT_TRUE(rig_.phone().write_stdin("hf\n"));
    // The far end gets the INFO while the call is up; only then do we hang up.
    bool info_seen = false;
    for (int i = 0; i < 100 && !info_seen; ++i) {
        std::this_thread::sleep_for(100ms);
        auto got = methods_received(sipp_trace(far_));
        info_seen = std::find(got.begin(), got.end(), "INFO") != got.end();
    }
    ASSERT_TRUE(info_seen) << far_.out() << rig_.daemon.log();
    std::this_thread::sleep_for(300ms);  // room for the INFO's 200 to come back
    ASSERT_TRUE(rig_.phone().write_stdin("hu\n"));
    ASSERT_NO_FATAL_FAILURE(far_end_done());

    auto texts = lines_of(rig_.phone().out());
    texts.erase(texts.begin(), texts.begin() + static_cast<long>(before_flash));
    for (const std::string &t : texts) {
        EXPECT_NE(t, "dl") << "a flash in mode 4 gives no dial tone\n" << rig_.phone().out();
        EXPECT_NE(t, "display HOLDING") << rig_.phone().out();
    }
    const std::string trace = sipp_trace(far_);
    EXPECT_EQ(methods_received(trace), (std::vector<std::string>{"INVITE", "ACK", "INFO", "BYE"})) << trace;
    EXPECT_TRUE(rig_.daemon.alive());
}

}  // namespace
}  // namespace orvtest
