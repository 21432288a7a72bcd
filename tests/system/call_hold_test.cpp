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

#include "device_rig.h"

namespace orvtest {
namespace {

using namespace std::chrono_literals;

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
    bool log_count(const std::string &text, int n, std::chrono::milliseconds bound) {
        return rig_.log_count(text, n, bound);
    }
    bool key(const std::string &text) { return rig_.key(text); }
    bool shown(const std::string &text, std::chrono::milliseconds bound = 10s) { return rig_.shown(text, bound); }

protected:
    void SetUp() override {
        if (std::string why = rig_problem(); !why.empty()) GTEST_SKIP() << why;
    }
    DeviceRig rig_;
    Process far_{"orv-sipp-far"};
};

// The answer to a re-INVITE, as the daemon logs it.
const char kReinviteAnswered[] = "200 response for re-INVITE";

TEST_P(CallHold, FromThePhone) {
    const hold_case &c = GetParam();
    const int far_port = free_port();
    ASSERT_TRUE(far_.start(sipp_uas(c.scenario, far_port))) << far_.error();
    DeviceRig::options opt;
    opt.proxy = "127.0.0.1:" + std::to_string(far_port);
    const std::string failed = rig_.start(opt);
    ASSERT_TRUE(failed.empty()) << failed;
    ASSERT_TRUE(rig_.dial_connected("2000")) << rig_.diag() << far_.out();
    const size_t answered_at = rig_.mark();

    ASSERT_TRUE(c.act(*this)) << rig_.diag() << far_.out();
    ASSERT_TRUE(key("hu"));

    const std::string far_failed = sipp_result(far_);
    EXPECT_TRUE(far_failed.empty()) << far_failed << rig_.daemon.log();
    auto texts = rig_.texts_since(answered_at);
    size_t seen = 0;
    EXPECT_TRUE(in_order(texts, c.texts, &seen))
        << "missing \"" << (seen < c.texts.size() ? c.texts[seen] : "") << "\" in\n" << rig_.phone().out();
    EXPECT_TRUE(rig_.daemon.alive());
}

// Hold, wait for the far end's answer, take the call back, wait again.
bool hold_and_retrieve(CallHold &t, std::chrono::milliseconds hold_answer_bound) {
    if (!t.key(":hold") || !t.shown("display HOLDING")) return false;
    if (!t.log_count(kReinviteAnswered, 1, hold_answer_bound)) return false;
    if (!t.key(":hold")) return false;
    return t.log_count(kReinviteAnswered, 2, 10s);
}

// Hold and unhold within 100 ms while the far end is slow to answer the hold:
// the far end never sees a second re-INVITE while the first is in flight, and
// the call stays up. The unhold is either sent once the hold is answered or
// refused; then the key is pressed again.
bool hold_unhold_at_once(CallHold &t) {
    if (!t.key(":hold")) return false;
    std::this_thread::sleep_for(50ms);
    if (!t.key(":hold") || !t.shown("display HOLDING")) return false;
    if (!t.log_count(kReinviteAnswered, 1, 10s)) return false;
    if (!t.log_count(kReinviteAnswered, 2, 1500ms) && (!t.key(":hold") || !t.log_count(kReinviteAnswered, 2, 10s)))
        return false;
    return !t.shown("CALL END", 300ms);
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
        hold_case{"HoldThenUnholdAtOnce", "req_hold_quick.xml", hold_unhold_at_once,
                  {"LED:ON", "display HOLDING", "ss"}},
        // A DTMF digit in the far end's INFO reaches the phone.
        hold_case{"InfoDtmfFromTheFarEnd", "uas_hold_info.xml", [](CallHold &t) { return t.shown("DTMF 5"); },
                  {"DTMF 5"}}),
    [](const ::testing::TestParamInfo<hold_case> &i) { return std::string(i.param.name); });

}  // namespace
}  // namespace orvtest
