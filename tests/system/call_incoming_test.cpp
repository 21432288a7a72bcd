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

#include "device_rig.h"

namespace orvtest {
namespace {

using namespace std::chrono_literals;

// The To tag of every response with that first-line prefix to the first INVITE
// (CSeq 1) in sipp's message trace, in order.
std::vector<std::string> response_tags(const std::string &trace, const std::string &status) {
    std::vector<std::string> tags;
    for (const traced_msg &m : received(trace, status))
        if (cseq_number(m.header("CSeq")) == 1 && m.method() == "INVITE") tags.push_back(tag_of(m.header("To")));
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
        if (why.empty()) why = sipp_problem();
        if (!why.empty()) GTEST_SKIP() << why;
    }
    DeviceRig rig_;
    Process caller_{"orv-sipp-uac"};
};

TEST_P(CallIncoming, RingsAnswersAndEnds) {
    const incoming_case &c = GetParam();
    const std::string failed = rig_.start({});
    ASSERT_TRUE(failed.empty()) << failed;
    const size_t before = rig_.mark();

    ASSERT_TRUE(caller_.start(sipp_uac(c.scenario, "127.0.0.1:" + std::to_string(rig_.sip_port)))) << caller_.error();
    ASSERT_TRUE(rig_.shown("rg1", 15s)) << rig_.diag() << caller_.out();
    ASSERT_TRUE(rig_.key(c.key));
    const std::string caller_failed = sipp_result(caller_, 40s);
    EXPECT_TRUE(caller_failed.empty()) << caller_failed << rig_.daemon.log();

    auto texts = rig_.texts_since(before);
    size_t seen = 0;
    EXPECT_TRUE(in_order(texts, c.texts, &seen))
        << "missing \"" << (seen < c.texts.size() ? c.texts[seen] : "") << "\" in\n" << rig_.phone().out();

    // 100, 180 and the final answer carry the one tag of our dialog.
    const std::string trace = sipp_trace(caller_);
    auto trying = response_tags(trace, "100"), ringing = response_tags(trace, "180"),
         ok = response_tags(trace, c.answered ? "200" : "486");
    ASSERT_FALSE(trying.empty()) << trace;
    ASSERT_FALSE(ringing.empty()) << trace;
    ASSERT_FALSE(ok.empty()) << trace;
    EXPECT_FALSE(trying[0].empty()) << trace;
    EXPECT_EQ(ringing[0], trying[0]) << trace;
    EXPECT_EQ(ok[0], trying[0]) << trace;

    // The answer switched the channel on in orv-mgd.
    const std::string mg = rig_.mgd_log();
    bool enabled = false;
    for (const std::string &l : lines_of(mg))
        if (l.find("\"code\":7,") != std::string::npos && l.find("\"enable\":1") != std::string::npos) enabled = true;
    EXPECT_EQ(enabled, c.answered) << mg;
    EXPECT_TRUE(rig_.daemon.alive());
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
