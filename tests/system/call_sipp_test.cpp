// A call placed through the phone call API against sipp playing the far end
// from a scenario kept in tests/system/sipp: it rings, answers with SDP and
// fails the run on any message it does not expect, so a second ACK for its 200
// or a missing BYE shows as sipp's failure. The SIP side runs in this process
// on its own loopback socket, with a gateway stand-in for the media.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <iterator>
#include <map>
#include <ostream>
#include <sstream>
#include <vector>
#include <string>
#include <thread>

#include "device_rig.h"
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

// ---- the whole daemon dialling from its phone UI ---------------------------------
//
// orv-phone lifts the handset and dials; the daemon registers with one sipp
// (a registrar that says yes), sends its INVITE to a second sipp at the proxy
// address playing a far end from a kept scenario, and runs its media through
// orv-mgd. sipp fails its run on any message the scenario does not expect; the
// phone must see the texts of the row in that order.
namespace orvtest {
namespace {

// The header `name` of every request of that method sipp received that has one, in order.
std::vector<std::string> request_headers(const std::string &trace, const std::string &method,
                                         const std::string &name) {
    std::vector<std::string> values;
    for (const traced_msg &m : received(trace, method))
        if (std::string v = m.header(name); !v.empty()) values.push_back(v);
    return values;
}

struct ladder_case {
    const char *name;
    const char *scenario;             // under tests/system/sipp
    std::vector<std::string> sipp;    // further sipp arguments
    bool phone_hangs_up;              // "hu" once the last text came
    std::vector<std::string> texts;   // after dialling, in this order
    int invites;                      // INVITEs of one call on the wire
    int acks;                         // ACKs on the wire, each with the CSeq number of its INVITE
    bool one_dialog = true;           // every INVITE has the first one's Call-ID and From tag
    std::vector<std::string> daemon = {};  // further daemon arguments (UI dialect)
    std::vector<std::string> gateway = {};  // orv-mgd requests, in this order; "{far}" is the far end's RTP address
    std::string hang_up_after_log = {};  // hang up only once the daemon logged this
    std::string syscfg = {};          // the daemon's store
    std::string redial_after = {};    // this text: hang up, lift the handset and dial again
    std::string hold_after = {};      // this text: press the hold key (our re-INVITE)
    const char *redirect_to = nullptr;  // a second far end at 127.0.0.2 playing this scenario
};
void PrintTo(const ladder_case &c, std::ostream *os) { *os << c.name; }

const std::string kConnected[] = {"ss", "callstate 2000,,0", "CONNECTED"};

class CallLadder : public ::testing::TestWithParam<ladder_case> {
protected:
    void SetUp() override {
        if (std::string why = rig_problem(); !why.empty()) GTEST_SKIP() << why;
    }
    DeviceRig rig_;
    Process far_{"orv-sipp-far"}, second_{"orv-sipp-second"};
};

TEST_P(CallLadder, DialledFromThePhone) {
    const ladder_case &c = GetParam();
    const int far_port = free_port(), far_media = free_port();

    std::vector<std::string> extra = {"-mp", std::to_string(far_media)};
    extra.insert(extra.end(), c.sipp.begin(), c.sipp.end());
    if (c.redirect_to) {
        // The far end's redirect names this second host, on its own port.
        const int second_port = free_port("127.0.0.2");
        ASSERT_TRUE(second_.start(sipp_uas(c.redirect_to, second_port, {}, "127.0.0.2"))) << second_.error();
        extra.insert(extra.end(), {"-key", "redirect_to", "127.0.0.2:" + std::to_string(second_port)});
    }
    ASSERT_TRUE(far_.start(sipp_uas(c.scenario, far_port, extra))) << far_.error();

    DeviceRig::options opt;
    opt.proxy = "127.0.0.1:" + std::to_string(far_port);
    opt.args = c.daemon;
    opt.syscfg = c.syscfg;
    const std::string failed = rig_.start(opt);
    ASSERT_TRUE(failed.empty()) << failed;
    Process &phone_ = rig_.phone();
    Daemon &daemon_ = rig_.daemon;
    const std::string &dial_tone = rig_.dial_tone;

    ASSERT_TRUE(phone_.write_stdin("hd\n"));
    ASSERT_TRUE(phone_.wait_for_output(dial_tone, 5s)) << phone_.out() << daemon_.log();
    const size_t dialled_at = rig_.mark();
    ASSERT_TRUE(phone_.write_stdin("2000\n"));
    if (!c.redial_after.empty()) {
        ASSERT_TRUE(phone_.wait_for_output(c.redial_after, 45s)) << phone_.out() << far_.out() << daemon_.log();
        ASSERT_TRUE(phone_.write_stdin("hu\n"));
        ASSERT_TRUE(rig_.off_hook()) << rig_.diag();
        ASSERT_TRUE(phone_.write_stdin("2000\n"));
    }
    if (!c.hold_after.empty()) {
        ASSERT_TRUE(phone_.wait_for_output(c.hold_after, 45s)) << phone_.out() << far_.out() << daemon_.log();
        ASSERT_TRUE(phone_.write_stdin(":hold\n"));
    }
    ASSERT_FALSE(c.texts.empty());
    ASSERT_TRUE(phone_.wait_for_output(c.texts.back(), 45s)) << phone_.out() << far_.out() << daemon_.log();
    if (!c.hang_up_after_log.empty()) {
        ASSERT_TRUE(daemon_.wait_for_log(c.hang_up_after_log, 20s)) << far_.out() << daemon_.log();
    }
    if (c.phone_hangs_up) {
        ASSERT_TRUE(phone_.write_stdin("hu\n"));
    }

    const std::string far_failed = sipp_result(far_);
    ASSERT_TRUE(far_failed.empty()) << far_failed << daemon_.log();

    if (c.redirect_to) {
        // The redirected INVITE reached the second host, which challenged it;
        // nothing with credentials followed.
        const std::string second_failed = sipp_result(second_);
        EXPECT_TRUE(second_failed.empty()) << second_failed << daemon_.log();
        const std::string second_trace = sipp_trace(second_);
        EXPECT_EQ(request_headers(second_trace, "INVITE", "CSeq").size(), 1u) << second_trace;
        EXPECT_TRUE(request_headers(second_trace, "INVITE", "Authorization").empty()) << second_trace;
        EXPECT_TRUE(request_headers(second_trace, "INVITE", "Proxy-Authorization").empty()) << second_trace;
    }

    auto texts = rig_.texts_since(dialled_at);
    size_t seen = 0;
    EXPECT_TRUE(in_order(texts, c.texts, &seen)) << "missing \"" << (seen < c.texts.size() ? c.texts[seen] : "")
                                                 << "\" in\n" << phone_.out();

    const std::string trace = sipp_trace(far_);
    auto call_ids = request_headers(trace, "INVITE", "Call-ID"), froms = request_headers(trace, "INVITE", "From"),
         cseqs = request_headers(trace, "INVITE", "CSeq");
    // A re-sent INVITE (same Call-ID and CSeq) counts once.
    for (size_t i = 1; i < cseqs.size();) {
        bool again = false;
        for (size_t k = 0; k < i && !again; ++k) again = call_ids[k] == call_ids[i] && cseqs[k] == cseqs[i];
        if (!again) {
            ++i;
            continue;
        }
        call_ids.erase(call_ids.begin() + static_cast<long>(i));
        froms.erase(froms.begin() + static_cast<long>(i));
        cseqs.erase(cseqs.begin() + static_cast<long>(i));
    }
    ASSERT_EQ(static_cast<int>(cseqs.size()), c.invites) << trace;
    for (size_t i = 1; i < cseqs.size() && c.one_dialog; ++i) {
        EXPECT_EQ(call_ids[i], call_ids[0]) << trace;
        EXPECT_EQ(tag_of(froms[i]), tag_of(froms[0])) << trace;
        EXPECT_FALSE(tag_of(froms[i]).empty()) << trace;
        EXPECT_EQ(cseq_number(cseqs[i]), cseq_number(cseqs[i - 1]) + 1) << trace;
    }
    // Each answer to an INVITE is acknowledged once, with the INVITE's number.
    auto ack_cseqs = request_headers(trace, "ACK", "CSeq"), ack_ids = request_headers(trace, "ACK", "Call-ID");
    EXPECT_EQ(static_cast<int>(ack_cseqs.size()), c.acks) << trace;
    for (size_t i = 0; i < ack_cseqs.size(); ++i) {
        bool matched = false;
        for (size_t k = 0; k < cseqs.size(); ++k)
            matched = matched || (call_ids[k] == ack_ids[i] && cseq_number(cseqs[k]) == cseq_number(ack_cseqs[i]));
        EXPECT_TRUE(matched) << "ACK " << ack_cseqs[i] << " answers no INVITE\n" << trace;
    }

    // What the gateway was asked, in order.
    const std::string gw_log = rig_.mgd_log();
    std::vector<std::string> gw_want;
    for (std::string w : c.gateway) {
        if (auto at = w.find("{far}"); at != std::string::npos)
            w.replace(at, 5, "\"remote_rtp\":\"127.0.0.1:" + std::to_string(far_media) + "\"");
        gw_want.push_back(w);
    }
    EXPECT_TRUE(in_order_within(lines_of(gw_log), gw_want, &seen))
        << "missing \"" << (seen < gw_want.size() ? gw_want[seen] : "") << "\" in\n" << gw_log;

    // The call is over: no gateway channel stays open.
    int opened = 0;
    const int channels = rig_.channels_left(5s, &opened);
    EXPECT_EQ(channels, 0) << rig_.mgd_log();
    if (!c.gateway.empty()) {
        EXPECT_GT(opened, 0) << "the call's channel was never seen opening";
    }
    EXPECT_TRUE(daemon_.alive());
}

std::vector<std::string> texts_of(std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> all;
    for (const auto &p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}
const std::vector<std::string> kDialling = {"ss", "display CONNECTING 2000"};
const std::vector<std::string> kAnswered(std::begin(kConnected), std::end(kConnected));
// The channel set to the far end's address from its answer, then enabled.
const std::vector<std::string> kMediaUp = {"{far}", ",\"code\":7,"};
// Early media up, then down, re-set from the answer and up again.
const std::vector<std::string> kEarlyThenAnswer = {"{far}", ",\"code\":7,", "\"enable\":0,", "{far}", ",\"code\":7,"};

INSTANTIATE_TEST_SUITE_P(
    Ladders, CallLadder,
    ::testing::Values(
        // Ringback, then the answer: one ACK, the connected texts, our BYE.
        ladder_case{"RingingThenAnswer", "uas_ringing_answer.xml", {}, true,
                    texts_of({kDialling, {"wt"}, kAnswered}), 1, 1, true, {}, kMediaUp},
        ladder_case{"Busy", "uas_busy.xml", {}, false, texts_of({kDialling, {"display LINE BUSY", "bz"}}), 1, 1},
        ladder_case{"VacantNumber", "uas_vacant.xml", {}, false,
                    texts_of({kDialling, {"display VACANT NUMBER", "bz"}}), 1, 1},
        // Early media, then the answer with SDP, held or without SDP: one ACK each.
        ladder_case{"EarlyMediaThenAnswer", "uas_early_media.xml", {"-key", "answer_addr", "127.0.0.1"}, true,
                    texts_of({kDialling, kAnswered}), 1, 1, true, {}, kEarlyThenAnswer},
        ladder_case{"EarlyMediaThenHeldAnswer", "uas_early_media.xml", {"-key", "answer_addr", "0.0.0.0"}, true,
                    texts_of({kDialling}), 1, 1, true, {}, {}, "ACK sip:2000@"},
        ladder_case{"EarlyMediaThenAnswerWithoutSdp", "uas_early_media_no_sdp.xml", {}, true,
                    texts_of({kDialling, kAnswered}), 1, 1, true, {}, kEarlyThenAnswer},
        // The far end hangs up.
        ladder_case{"FarEndHangsUp", "uas_far_bye.xml", {}, false,
                    texts_of({kDialling, kAnswered, {"bz", "display CALL END"}}), 1, 1, true, {}, kMediaUp},
        ladder_case{"FarEndHangsUpDialect1", "uas_far_bye.xml", {}, false, {"REASON CALLEND", "hu"}, 1, 1, true,
                    {"--oldui"}, kMediaUp},
        ladder_case{"FarEndHangsUpDialect2", "uas_far_bye.xml", {}, false,
                    {"phone-state: CONNECTED", "info-type: CDR", "direction: OUT", "number: 2000",
                     "phone-state: CALL-END"},
                    1, 1, true, {"--newui"}, kMediaUp},
        // An answer whose only connection address is at media level.
        ladder_case{"MediaLevelAddressOnly", "uas_media_level_address.xml", {}, true,
                    texts_of({kDialling, {"wt"}, kAnswered}), 1, 1, true, {}, kMediaUp},
        // Challenged INVITEs: five re-sends with credentials in the same dialog, then busy.
        ladder_case{"ChallengedInvite401", "uas_challenge_invite_401.xml",
                    {"-key", "auth_user", "1001", "-key", "auth_pass", "secret"},
                    false, texts_of({kDialling, {"display LINE BUSY"}}), 6, 6},
        ladder_case{"ChallengedInvite407", "uas_challenge_invite_407.xml",
                    {"-key", "auth_user", "1001", "-key", "auth_pass", "secret"},
                    false, texts_of({kDialling, {"display LINE BUSY"}}), 6, 6},
        // Our BYE challenged: sent once more with credentials.
        ladder_case{"ChallengedBye401", "uas_challenge_bye_401.xml",
                    {"-key", "auth_user", "1001", "-key", "auth_pass", "secret"}, true,
                    texts_of({kDialling, {"wt"}, kAnswered}), 1, 1, true, {}, kMediaUp},
        ladder_case{"ChallengedBye407", "uas_challenge_bye_407.xml", {}, true,
                    texts_of({kDialling, {"wt"}, kAnswered}), 1, 1, true, {}, kMediaUp},
        // A vacant number, then a call refused 503: "LINE BUSY", not the stale "VACANT NUMBER".
        ladder_case{"VacantThenUnavailable", "uas_vacant_then_unavailable.xml",
                    {"-m", "2", "-inf", source_path("tests/system/sipp/uas_vacant_then_unavailable.csv")}, false,
                    texts_of({kDialling, {"display VACANT NUMBER", "bz", "dl"}, kDialling, {"display LINE BUSY"}}), 2,
                    2, false, {}, {}, {}, {}, "display VACANT NUMBER"},
        // Nobody answers at all: the INVITE times out.
        ladder_case{"SilentFarEnd", "uas_silent.xml", {}, false, texts_of({kDialling, {"display CALL END"}}), 1,
                    0, true, {}, {}, {}, "INVITE_TS_EXP=5\n"},
        // Two forks answer: the second answer is acknowledged and ended with its own BYE.
        ladder_case{"ForkedAnswers", "uas_forked_answers.xml", {}, true, texts_of({kDialling, {"wt"}, kAnswered}), 1,
                    2, true, {}, kMediaUp},
        // Redirected to itself: five INVITEs at most, each a new call.
        ladder_case{"RedirectToItself", "uas_redirect_loop.xml", {"-m", "5"}, false,
                    texts_of({kDialling, {"display LINE BUSY"}}), 5, 5, false},
        // Hung up while ringing, the answer crossing the CANCEL: ACK, then BYE.
        ladder_case{"CancelCrossingAnswer", "uas_cancel_crossing.xml", {}, true, texts_of({kDialling, {"wt"}}), 1,
                    1},
        // Our re-INVITE (the hold key) answered from another address: the
        // channel moves there. Two INVITEs in one dialog, two ACKs; the held
        // call answers the far end's BYE.
        ladder_case{"ReinviteAnsweredFromNewAddress", "uas_reinvite_new_address.xml", {}, false,
                    texts_of({kDialling, {"wt"}, kAnswered, {"display HOLDING"}}), 2, 2, true, {},
                    {"{far}", ",\"code\":7,", "\"remote_rtp\":\"127.0.0.2:45678\""}, "200 response for re-INVITE",
                    {}, {}, "CONNECTED"},
        // Our re-INVITE challenged twice: each re-send in the dialog with the
        // next CSeq and credentials, then answered; the call stays up for the far end's BYE.
        ladder_case{"ReinviteChallengedTwice", "uas_reinvite_challenged_twice.xml",
                    {"-key", "auth_user", "1001", "-key", "auth_pass", "secret"}, false,
                    texts_of({kDialling, {"wt"}, kAnswered, {"display HOLDING"}}), 4, 4, true, {}, kMediaUp,
                    "200 response for re-INVITE", {}, {}, "CONNECTED"},
        // Redirected to a host that challenges: it is none of the account's
        // servers, so it gets no credentials and the call fails.
        ladder_case{"RedirectToChallenger", "uas_redirect_to_challenger.xml", {}, false,
                    texts_of({kDialling, {"display LINE BUSY"}}), 1, 1, true, {}, {}, {}, {}, {}, {},
                    "uas_challenger.xml"}),
    [](const ::testing::TestParamInfo<ladder_case> &i) { return std::string(i.param.name); });

}  // namespace
}  // namespace orvtest
