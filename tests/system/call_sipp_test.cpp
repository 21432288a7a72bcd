// A call placed through the phone call API against sipp playing the far end
// from a scenario kept in tests/system/sipp: it rings, answers with SDP and
// fails the run on any message it does not expect, so a second ACK for its 200
// or a missing BYE shows as sipp's failure. The SIP side runs in this process
// on its own loopback socket, with a gateway stand-in for the media.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "harness.h"
#include "support/call_helpers.h"

namespace {

using namespace call_test;
using namespace std::chrono_literals;

class call_sipp : public call_fixture {
protected:
    void SetUp() override {
        orvtest::Process::options probe;
        probe.argv = {"sipp", "-v"};
        if (orvtest::run(probe, 5000ms).exit == std::nullopt) GTEST_SKIP() << "needs sipp (package sip-tester)";
        call_fixture::SetUp();
    }
    // Main-loop passes until the condition holds, at most about `bound`.
    template <class F>
    bool run_until(F done, std::chrono::milliseconds bound) {
        auto end = std::chrono::steady_clock::now() + bound;
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) return false;
            pass(10);
        }
        return true;
    }
    orvtest::Process sipp{"orv-sipp-uas"};
};

TEST_F(call_sipp, ringing_then_answer_gets_one_ack_and_our_bye) {
    const int sipp_port = orvtest::free_port();
    orvtest::Process::options o;
    o.argv = {"sipp", "-sf", orvtest::source_path("tests/system/sipp/uas_ringing_answer.xml"), "-i", "127.0.0.1",
              "-p", std::to_string(sipp_port), "-mp", std::to_string(orvtest::free_port()), "-nostdin", "-m", "1",
              "-timeout", "20s"};
    ASSERT_TRUE(sipp.start(o)) << sipp.error();
    std::this_thread::sleep_for(300ms);  // sipp binds in well under that

    alias *al = add_alias(0, 1, "1001");
    al->s_proxy = "127.0.0.1:" + std::to_string(sipp_port);
    ASSERT_EQ(phone_invite(&a.phone, l, "2000"), 0);
    ASSERT_TRUE(run_until([&] { return l->call && l->call->dialog && !l->call->invite_tr; }, 10s))
        << sipp.out() << sipp.err();
    EXPECT_EQ(l->call->dialog->state, DIALOG_CONFIRMED);
    ASSERT_TRUE(l->call->remote_sdp);
    // The line handler acknowledges the answer too: that must send nothing.
    EXPECT_EQ(phone_ack(&a.phone, l->call), 0);
    run_until([] { return false; }, 700ms);  // room for a stray ACK to reach sipp
    ASSERT_EQ(phone_bye(&a.phone, l->call), 0);
    EXPECT_EQ(l->call, nullptr);
    ASSERT_TRUE(run_until([&] { return !sipp.running(); }, 15s)) << "sipp did not finish";
    auto end = sipp.wait_exit(1s);
    ASSERT_TRUE(end);
    EXPECT_TRUE(end->exited && end->code == 0) << sipp.out() << sipp.err();
    EXPECT_EQ(gw.open_sessions(0), 0);
}

}  // namespace
