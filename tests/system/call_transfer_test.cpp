// Call transfer end to end. As transferor: orv-phone dials a sipp far end (the
// transferee, at the proxy address), presses the transfer key, types a target
// and hangs up; a second sipp at 127.0.0.2 plays the target where the device
// calls it. As transferee: a sipp transferor calls the device and sends a
// REFER to a sipp target at 127.0.0.2. Every sipp fails its run on a message
// its scenario does not expect.
#include <gtest/gtest.h>
#include <strings.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "device_rig.h"

namespace orvtest {
namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

// A short T1 makes the transfer guard (64 x T1) 12.8 s; a short non-INVITE
// lifetime lets an unanswered REFER time out within 2 s.
const char kStore[] = "RETRANSMIT_T1=200\nNON_INVITE_TS_EXP=2\n";
const char kReinviteAnswered[] = "200 response for re-INVITE";
const char kReleased[] = "release transfer session";

// Percent-encoding of everything but letters, digits, "-" and ".".
std::string escaped(const std::string &s) {
    std::string out;
    for (unsigned char ch : s) {
        if ((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '-' ||
            ch == '.') {
            out += static_cast<char>(ch);
        } else {
            char hex[4];
            snprintf(hex, sizeof hex, "%%%02X", ch);
            out += hex;
        }
    }
    return out;
}

bool has_method(const std::string &trace, const std::string &method) {
    auto m = methods_received(trace);
    return std::find(m.begin(), m.end(), method) != m.end();
}

// Waits until sipp's trace shows a received request of that method.
bool sipp_got(const Process &sipp, const std::string &method, std::chrono::milliseconds bound = 10s) {
    auto end = clock_type::now() + bound;
    while (!has_method(sipp_trace(sipp), method)) {
        if (clock_type::now() > end) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

class Transfer : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::string why = rig_problem(); !why.empty()) GTEST_SKIP() << why;
    }

    // The transferee at the proxy address plays `scenario`; the device runs
    // with the short timers and `args`; the user is connected to the transferee.
    void connect(const std::string &scenario, const std::vector<std::string> &keys = {},
                 const std::vector<std::string> &args = {}) {
        far_port_ = free_port();
        std::vector<std::string> extra = keys;
        ASSERT_TRUE(far_.start(sipp_uas(scenario, far_port_, extra))) << far_.error();
        DeviceRig::options opt;
        opt.proxy = "127.0.0.1:" + std::to_string(far_port_);
        opt.syscfg = kStore;
        opt.args = args;
        const std::string failed = rig_.start(opt);
        ASSERT_TRUE(failed.empty()) << failed;
        newui_ = std::find(args.begin(), args.end(), "--newui") != args.end();
        ASSERT_TRUE(rig_.off_hook()) << rig_.diag();
        ASSERT_TRUE(rig_.key("2000"));
        ASSERT_TRUE(rig_.shown("CONNECTED", 10s)) << rig_.diag() << far_.out() << far_.err();
    }

    // A target at 127.0.0.2 playing `scenario`; returns its URI for dialling.
    std::string start_target(const std::string &scenario) {
        target_port_ = free_port("127.0.0.2");
        if (!target_.start(sipp_uas(scenario, target_port_, {}, "127.0.0.2"))) return {};
        return "sip:789@127.0.0.2:" + std::to_string(target_port_);
    }

    // The transfer key (the call is held) and the target typed.
    void transfer_to(const std::string &target) {
        ASSERT_TRUE(rig_.key(":transfer"));
        ASSERT_TRUE(rig_.log_count(kReinviteAnswered, 1, 10s)) << rig_.diag() << far_.out();
        if (!newui_) {
            ASSERT_TRUE(rig_.shown("dl", 5s)) << rig_.diag();
        }
        ASSERT_TRUE(rig_.key(target));
        if (!newui_) {
            ASSERT_TRUE(rig_.shown("display HANGUP FOR BLNDXFR", 5s)) << rig_.diag();
        }
    }

    // The REFER the transferee received (the last one).
    traced_msg refer() {
        auto r = received(sipp_trace(far_), "REFER");
        return r.empty() ? traced_msg{} : r.back();
    }

    void far_done(Process &sipp) {
        const std::string failed = sipp_result(sipp);
        EXPECT_TRUE(failed.empty()) << failed << rig_.diag();
    }

    // The ring-back after a failed transfer, then the user takes the
    // transferee back and hangs up.
    void rung_back_and_taken_back(size_t since) {
        if (newui_) {
            ASSERT_TRUE(rig_.shown("phone-state: CT-FAILED", 20s)) << rig_.diag() << far_.out();
        } else {
            ASSERT_TRUE(rig_.shown("rg1", 20s)) << rig_.diag() << far_.out();
            size_t seen = 0;
            auto texts = rig_.texts_since(since);
            EXPECT_TRUE(in_order(texts, {"rg1", "display TRANSFER FAILED"}, &seen)) << rig_.phone().out();
        }
        const int answered = count_of(rig_.daemon.log(), kReinviteAnswered);
        ASSERT_TRUE(rig_.key("hd"));
        ASSERT_TRUE(rig_.log_count(kReinviteAnswered, answered + 1, 10s)) << rig_.diag() << far_.out();
        ASSERT_TRUE(rig_.key("hu"));
        far_done(far_);
    }

    static int count_of(const std::string &log, const std::string &text) {
        int k = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size())) ++k;
        return k;
    }

    // No session, call or gateway channel left.
    void nothing_left() {
        EXPECT_TRUE(rig_.daemon.alive());
        EXPECT_EQ(rig_.channels_left(5s), 0) << rig_.mgd_log();
        EXPECT_EQ(count_of(rig_.daemon.log(), "critical"), 0) << rig_.daemon.log();
    }

    DeviceRig rig_;
    Process far_{"orv-sipp-transferee"}, target_{"orv-sipp-target"};
    int far_port_ = 0, target_port_ = 0;
    bool newui_ = false;
};

// ---- transferor ------------------------------------------------------------------------

TEST_F(Transfer, BlindReferGoesToTheTypedNumberAndTheTransfereeIsHungUp) {
    ASSERT_NO_FATAL_FAILURE(connect("xfer_blind.xml"));
    ASSERT_NO_FATAL_FAILURE(transfer_to("789"));
    ASSERT_TRUE(rig_.key("hu"));
    far_done(far_);
    const auto bye_answered = clock_type::now();
    ASSERT_TRUE(rig_.log_count(kReleased, 1, 5s)) << rig_.daemon.log();
    const auto released_after = clock_type::now() - bye_answered;
    EXPECT_GT(released_after, 1500ms) << "the session ends 2 s after the outcome";
    EXPECT_LT(released_after, 4000ms);

    const std::string trace = sipp_trace(far_);
    EXPECT_EQ(methods_received(trace), (std::vector<std::string>{"INVITE", "ACK", "INVITE", "ACK", "REFER", "BYE"}))
        << "one REFER, no INVITE to the target\n" << trace;
    const traced_msg r = refer();
    EXPECT_EQ(r.header("Refer-To"), "<sip:789@127.0.0.1:" + std::to_string(far_port_) + ">") << trace;
    EXPECT_NE(r.header("Referred-By"), "") << trace;
    EXPECT_EQ(r.header("Refer-To").find("eplaces"), std::string::npos);
    nothing_left();
}

TEST_F(Transfer, HangUpWhileTheTargetRingsCancelsItAndRefersWithoutReplaces) {
    ASSERT_NO_FATAL_FAILURE(connect("xfer_blind.xml"));
    const std::string target = start_target("xfer_target_ring.xml");
    ASSERT_FALSE(target.empty()) << target_.error();
    ASSERT_NO_FATAL_FAILURE(transfer_to(target));
    // 2 s later the target is called and rings.
    ASSERT_TRUE(rig_.log_count("180", 1, 10s) && sipp_got(target_, "INVITE")) << rig_.diag() << target_.out();
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(rig_.key("hu"));
    far_done(target_);
    far_done(far_);
    const traced_msg r = refer();
    EXPECT_EQ(r.header("Refer-To"), "<" + target + ">") << sipp_trace(far_);
    EXPECT_EQ(methods_received(sipp_trace(target_)), (std::vector<std::string>{"INVITE", "CANCEL", "ACK"}));
    ASSERT_TRUE(rig_.log_count(kReleased, 1, 5s)) << rig_.daemon.log();
    nothing_left();
}

TEST_F(Transfer, AttendedReferCarriesTheConsultationDialogEscapedOnce) {
    ASSERT_NO_FATAL_FAILURE(connect("xfer_blind.xml"));
    const std::string target = start_target("xfer_target_answer.xml");
    ASSERT_FALSE(target.empty()) << target_.error();
    ASSERT_NO_FATAL_FAILURE(transfer_to(target));
    ASSERT_TRUE(rig_.shown_count("CONNECTED", 2, 10s)) << rig_.diag() << target_.out();
    ASSERT_TRUE(rig_.key("hu"));
    far_done(far_);
    const auto transferee_gone = clock_type::now();
    ASSERT_TRUE(sipp_got(target_, "BYE", 6s)) << rig_.diag();
    const auto consultation_after = clock_type::now() - transferee_gone;
    EXPECT_GT(consultation_after, 1500ms) << "the consultation call ends 2 s after the transferee's BYE";
    far_done(target_);

    // The consultation call as the target saw it: our INVITE and its own 200.
    const std::string ttrace = sipp_trace(target_);
    auto invites = received(ttrace, "INVITE");
    ASSERT_EQ(invites.size(), 1u) << ttrace;
    std::string target_tag;
    for (const traced_msg &m : parse_trace(ttrace))
        if (!m.received && m.status() == 200 && m.method() == "INVITE") target_tag = tag_of(m.header("To"));
    ASSERT_FALSE(target_tag.empty()) << ttrace;
    const std::string replaces = invites[0].header("Call-ID") + ";to-tag=" + target_tag +
                                 ";from-tag=" + tag_of(invites[0].header("From"));
    const std::string want = "<" + target + "?replaces=" + escaped(replaces) + ">";
    const std::string got = refer().header("Refer-To");
    // The URI header's name may differ in case; its value must match byte for byte.
    const auto value_at = got.find('=');
    ASSERT_NE(value_at, std::string::npos) << got;
    EXPECT_EQ(strcasecmp(got.substr(0, value_at).c_str(), want.substr(0, want.find('=')).c_str()), 0) << got;
    EXPECT_EQ(got.substr(value_at), want.substr(want.find('='))) << got;
    EXPECT_EQ(got.find("%25"), std::string::npos) << "escaped twice: " << got;
    nothing_left();
}

TEST_F(Transfer, ChallengedReferIsSentAgainWithCredentialsAndTheNextCSeq) {
    ASSERT_NO_FATAL_FAILURE(connect("xfer_refer_401.xml", {"-key", "auth_user", "1001", "-key", "auth_pass", "secret"}));
    ASSERT_NO_FATAL_FAILURE(transfer_to("789"));
    ASSERT_TRUE(rig_.key("hu"));
    far_done(far_);
    const std::string trace = sipp_trace(far_);
    auto refers = received(trace, "REFER");
    ASSERT_EQ(refers.size(), 2u) << trace;
    EXPECT_EQ(refers[1].header("Call-ID"), refers[0].header("Call-ID"));
    EXPECT_EQ(tag_of(refers[1].header("From")), tag_of(refers[0].header("From")));
    EXPECT_EQ(tag_of(refers[1].header("To")), tag_of(refers[0].header("To")));
    // The first call's dialog goes on: the REFER after the hold re-INVITE, then its re-send.
    auto invites = received(trace, "INVITE");
    ASSERT_EQ(invites.size(), 2u) << trace;
    EXPECT_GT(cseq_number(refers[0].header("CSeq")), cseq_number(invites[1].header("CSeq")));
    EXPECT_EQ(cseq_number(refers[1].header("CSeq")), cseq_number(refers[0].header("CSeq")) + 1) << trace;
    EXPECT_EQ(refers[1].header("Refer-To"), refers[0].header("Refer-To"));
    EXPECT_EQ(received(trace, "BYE").size(), 1u) << trace;
    ASSERT_TRUE(rig_.log_count(kReleased, 1, 5s)) << rig_.daemon.log();
    nothing_left();
}

TEST_F(Transfer, RefusedAttendedReferEndsTheConsultationCallAndRingsBack) {
    ASSERT_NO_FATAL_FAILURE(connect("xfer_refer_403.xml"));
    const std::string target = start_target("xfer_target_answer.xml");
    ASSERT_FALSE(target.empty()) << target_.error();
    ASSERT_NO_FATAL_FAILURE(transfer_to(target));
    ASSERT_TRUE(rig_.shown_count("CONNECTED", 2, 10s)) << rig_.diag() << target_.out();
    const size_t since = rig_.mark();
    ASSERT_TRUE(rig_.key("hu"));
    // The consultation call is hung up with the failure, not 2 s later.
    ASSERT_TRUE(sipp_got(target_, "BYE", 1500ms)) << rig_.diag() << sipp_trace(target_);
    far_done(target_);
    ASSERT_NO_FATAL_FAILURE(rung_back_and_taken_back(since));
    EXPECT_NE(refer().header("Refer-To").find("eplaces="), std::string::npos) << sipp_trace(far_);
    ASSERT_TRUE(rig_.log_count(kReleased, 1, 5s)) << rig_.daemon.log();
    nothing_left();
}

TEST_F(Transfer, FailureAfterANewCallKeepsTheTransfereeHeldBesideIt) {
    ASSERT_NO_FATAL_FAILURE(connect("xfer_notify_failed_late.xml", {"-key", "frag", "SIP/2.0 486 Busy Here"}));
    const std::string target = start_target("xfer_target_answer.xml");
    ASSERT_FALSE(target.empty()) << target_.error();
    ASSERT_NO_FATAL_FAILURE(transfer_to("789"));
    ASSERT_TRUE(rig_.key("hu"));
    ASSERT_TRUE(sipp_got(far_, "REFER")) << rig_.diag();
    // A new call before the transferee reports (3 s after its 202).
    const size_t since = rig_.mark();
    ASSERT_TRUE(rig_.off_hook()) << rig_.diag();
    ASSERT_TRUE(rig_.key(target));
    ASSERT_TRUE(rig_.shown_count("CONNECTED", 2, 10s)) << rig_.diag() << target_.out();
    ASSERT_TRUE(rig_.log_count("waits held among its pending calls", 1, 10s)) << rig_.diag() << far_.out();
    std::this_thread::sleep_for(300ms);
    for (const std::string &t : rig_.texts_since(since)) EXPECT_NE(t, "rg1") << rig_.phone().out();
    // The new call is still the line's call: hanging up ends it, not the
    // transferee, which is shown pending.
    const size_t before_hang_up = rig_.mark();
    ASSERT_TRUE(rig_.key("hu"));
    far_done(target_);
    EXPECT_EQ(received(sipp_trace(far_), "BYE").size(), 0u) << sipp_trace(far_);
    EXPECT_EQ(received(sipp_trace(far_), "INVITE").size(), 2u) << "not taken off hold\n" << sipp_trace(far_);
    EXPECT_TRUE(rig_.shown("SCRI 2000 pending", 5s)) << rig_.phone().out();
    for (const std::string &t : rig_.texts_since(before_hang_up)) EXPECT_NE(t, "rg1") << rig_.phone().out();
    // The held transferee hangs up itself: it is answered and nothing is left.
    far_done(far_);
    ASSERT_TRUE(rig_.log_count(kReleased, 1, 5s)) << rig_.daemon.log();
    nothing_left();
}

struct failure_case {
    const char *name;
    const char *scenario;
    std::vector<std::string> keys;  // sipp -key pairs
    bool newui;
    // The guard rows: nothing may end the transfer before the guard (12.8 s).
    std::chrono::milliseconds not_before = 0ms;
};
void PrintTo(const failure_case &c, std::ostream *os) { *os << c.name; }

class TransferFailure : public Transfer, public ::testing::WithParamInterface<failure_case> {};

// A transfer that fails in any way rings the user back with the transferee,
// who is taken off hold on hook-on.
TEST_P(TransferFailure, RingsTheUserBackWithTheTransferee) {
    const failure_case &c = GetParam();
    std::vector<std::string> args;
    if (c.newui) args.push_back("--newui");
    ASSERT_NO_FATAL_FAILURE(connect(c.scenario, c.keys, args));
    ASSERT_NO_FATAL_FAILURE(transfer_to("789"));
    const size_t since = rig_.mark();
    ASSERT_TRUE(rig_.key("hu"));
    const auto hung_up = clock_type::now();
    ASSERT_TRUE(rig_.shown(c.newui ? "phone-state: CT-FAILED" : "rg1", 20s)) << rig_.diag() << far_.out();
    EXPECT_GE(clock_type::now() - hung_up, c.not_before) << rig_.daemon.log();
    ASSERT_NO_FATAL_FAILURE(rung_back_and_taken_back(since));
    const std::string trace = sipp_trace(far_);
    EXPECT_EQ(received(trace, "BYE").size(), 1u) << "only the user's own hang-up\n" << trace;
    EXPECT_EQ(received(trace, "INVITE").size(), 3u) << "call, hold, take back\n" << trace;
    ASSERT_TRUE(rig_.log_count(kReleased, 1, 5s)) << rig_.daemon.log();
    nothing_left();
}

INSTANTIATE_TEST_SUITE_P(
    Rows, TransferFailure,
    ::testing::Values(failure_case{"Notify486", "xfer_notify_failed.xml", {"-key", "frag", "SIP/2.0 486 Busy Here"}, false},
                      failure_case{"Notify486NewUi", "xfer_notify_failed.xml", {"-key", "frag", "SIP/2.0 486 Busy Here"}, true},
                      failure_case{"Notify503", "xfer_notify_failed.xml",
                                   {"-key", "frag", "SIP/2.0 503 Service Unavailable"}, false},
                      failure_case{"Refer403", "xfer_refer_403.xml", {}, false},
                      failure_case{"ReferTimesOut", "xfer_refer_silent.xml", {}, false},
                      failure_case{"NoNotifyUntilTheGuard", "xfer_no_notify.xml", {}, true, 12s},
                      // Empty, no status line, "SIP/2.0 99999", junk: each answered,
                      // none decides; the guard ends the transfer.
                      failure_case{"UndecisiveSipfragsUntilTheGuard", "xfer_bad_sipfrag.xml", {}, false, 12s}),
    [](const ::testing::TestParamInfo<failure_case> &i) { return std::string(i.param.name); });

}  // namespace
}  // namespace orvtest

// ---- transferee ------------------------------------------------------------------------

namespace orvtest {
namespace {

struct referred_case {
    const char *name;
    const char *transferor;  // the sipp caller's scenario
    const char *target;      // the sipp target's scenario, at 127.0.0.2
    const char *sipfrag;     // the NOTIFY's body, or null when none is sent
    std::vector<std::string> target_methods;  // what the target received, in order
    const char *shown;       // a text the phone shows on the way, or null
};
void PrintTo(const referred_case &c, std::ostream *os) { *os << c.name; }

class Referred : public Transfer, public ::testing::WithParamInterface<referred_case> {};

// A far end calls the device, is answered and REFERs the call to a target at
// 127.0.0.2 (the proxy address, so the device may call it).
TEST_P(Referred, FollowsTheReferAndReportsTheOutcome) {
    const referred_case &c = GetParam();
    const std::string target = start_target(c.target);
    ASSERT_FALSE(target.empty()) << target_.error();
    DeviceRig::options opt;
    opt.proxy = "127.0.0.2:" + std::to_string(target_port_);
    opt.syscfg = std::string(kStore) + "INVITE_TS_EXP=5\n";
    const std::string failed = rig_.start(opt);
    ASSERT_TRUE(failed.empty()) << failed;
    ASSERT_TRUE(far_.start(sipp_uac(c.transferor, "127.0.0.1:" + std::to_string(rig_.sip_port),
                                    {"-key", "target", target})))
        << far_.error();
    ASSERT_TRUE(rig_.shown("rg1", 10s)) << rig_.diag() << far_.out();
    ASSERT_TRUE(rig_.key("hd"));
    if (c.sipfrag) {
        ASSERT_TRUE(sipp_got(far_, "NOTIFY", 15s)) << rig_.diag() << sipp_trace(far_);
    }
    const auto reported = clock_type::now();
    if (c.shown) {
        EXPECT_TRUE(rig_.shown(c.shown, 5s)) << rig_.phone().out();
    }

    if (c.sipfrag) {
        const traced_msg n = received(sipp_trace(far_), "NOTIFY").at(0);
        EXPECT_EQ(n.body, c.sipfrag) << sipp_trace(far_);
        EXPECT_EQ(std::stoul(n.header("Content-Length")), std::string(c.sipfrag).size());
        EXPECT_EQ(n.header("Event"), "refer");
        EXPECT_EQ(n.header("Subscription-State").rfind("terminated", 0), 0u) << n.header("Subscription-State");
        EXPECT_EQ(n.header("Content-Type"), "message/sipfrag");
    }
    const bool answered = c.sipfrag && std::string(c.sipfrag) == "SIP/2.0 200 OK\r\n";
    if (answered) {
        // The transferor is hung up 2 s after the report; the target's call
        // is the line's call, with its media at the gateway.
        ASSERT_TRUE(sipp_got(far_, "BYE", 5s)) << rig_.diag();
        EXPECT_GT(clock_type::now() - reported, 1500ms);
        EXPECT_NE(rig_.mgd_log().find("\"remote_rtp\":\"127.0.0.2:"), std::string::npos) << rig_.mgd_log();
        far_done(far_);
        std::this_thread::sleep_for(500ms);
        EXPECT_EQ(received(sipp_trace(target_), "BYE").size(), 0u) << "the new call stays up";
        ASSERT_TRUE(rig_.key("hu"));
    }
    far_done(far_);
    far_done(target_);
    const auto got = methods_received(sipp_trace(target_));
    if (c.target_methods.empty()) {
        // Only the INVITE and its re-sends: no CANCEL before any provisional answer.
        EXPECT_FALSE(got.empty());
        for (const std::string &m : got) EXPECT_EQ(m, "INVITE") << sipp_trace(target_);
    } else {
        EXPECT_EQ(got, c.target_methods) << sipp_trace(target_);
    }
    ASSERT_TRUE(rig_.log_count(kReleased, 1, 5s)) << rig_.daemon.log();
    if (!answered) {
        ASSERT_TRUE(rig_.key("hu"));
    }
    nothing_left();
}

const char kOk[] = "SIP/2.0 200 OK\r\n";
const char kBusy[] = "SIP/2.0 480 Remote Busy\r\n";

INSTANTIATE_TEST_SUITE_P(
    Rows, Referred,
    ::testing::Values(
        referred_case{"TargetAnswers", "xfer_transferor_ok.xml", "xfer_target_answer.xml", kOk,
                      {"INVITE", "ACK", "BYE"}, nullptr},
        // The transferor keeps its call and hangs up itself.
        referred_case{"TargetBusyBeforeRinging", "xfer_transferor_busy_stays.xml", "xfer_target_busy.xml", kBusy,
                      {"INVITE", "ACK"}, nullptr},
        referred_case{"TargetBusyAfterRinging", "xfer_transferor_busy_bye.xml", "xfer_target_ring_busy.xml", kBusy,
                      {"INVITE", "ACK"}, "REPLACE 789"},
        referred_case{"TargetSilent", "xfer_transferor_busy_stays.xml", "xfer_target_silent.xml", kBusy, {},
                      nullptr},
        referred_case{"TargetRedirects", "xfer_transferor_busy_stays.xml", "xfer_target_redirect.xml", kBusy,
                      {"INVITE", "ACK"}, nullptr},
        // The transferor hangs up while the target rings: it is cancelled.
        referred_case{"TransferorHangsUpEarly", "xfer_transferor_hangs_up.xml", "xfer_target_ring.xml", nullptr,
                      {"INVITE", "CANCEL", "ACK"}, nullptr}),
    [](const ::testing::TestParamInfo<referred_case> &i) { return std::string(i.param.name); });

}  // namespace
}  // namespace orvtest

// ---- local conference ------------------------------------------------------------------

namespace orvtest {
namespace {

struct conference_case {
    const char *name;
    const char *first;   // the first call's far end, at the proxy address
    const char *second;  // the second call's far end, at 127.0.0.2
    const char *left;    // the callstate once the conference is over
    bool refused;        // the first member refuses to join
};
void PrintTo(const conference_case &c, std::ostream *os) { *os << c.name; }

class Conference : public Transfer, public ::testing::WithParamInterface<conference_case> {};

// The enable values orv-mgd was asked for on the channel whose far end is at
// `ip` (its connection is the one whose channel info names that address), in order.
std::vector<int> enables(const std::string &mgd_log, const std::string &ip) {
    std::vector<int> v;
    std::string conn;
    for (const std::string &l : lines_of(mgd_log)) {
        auto c = l.find("\"conn\":");
        if (c == std::string::npos) continue;
        const std::string this_conn = l.substr(c, l.find(',', c) - c);
        if (conn.empty() && l.find("\"remote_rtp\":\"" + ip + ":") != std::string::npos) conn = this_conn;
        auto at = l.find("\"enable\":");
        if (!conn.empty() && this_conn == conn && at != std::string::npos && l.find("\"error\"") == std::string::npos)
            v.push_back(std::atoi(l.c_str() + at + 9));
    }
    return v;
}

// A call, a flash and a second call; the conference key joins both in
// orv-mgd; then one member leaves (or the first refuses to join) and the user
// hangs up on the one left.
TEST_P(Conference, JoinsBothCallsAndSurvivesAMemberLeaving) {
    const conference_case &c = GetParam();
    const std::string second = start_target(c.second);
    ASSERT_FALSE(second.empty()) << target_.error();
    ASSERT_NO_FATAL_FAILURE(connect(c.first));
    ASSERT_TRUE(rig_.key("hf"));
    ASSERT_TRUE(rig_.log_count(kReinviteAnswered, 1, 10s)) << rig_.diag() << far_.out();
    ASSERT_TRUE(rig_.shown_count("dl", 2, 5s)) << rig_.diag();
    ASSERT_TRUE(rig_.key(second));
    ASSERT_TRUE(rig_.shown_count("CONNECTED", 2, 10s)) << rig_.diag() << target_.out();
    const size_t before = enables(rig_.mgd_log(), "127.0.0.2").size();
    const size_t since = rig_.mark();
    ASSERT_TRUE(rig_.key(":conf"));
    ASSERT_TRUE(rig_.shown("CONF(789,2000)", 5s)) << rig_.diag();
    ASSERT_TRUE(rig_.log_count(c.refused ? "SIP/2.0 486 Busy Here" : kReinviteAnswered, c.refused ? 1 : 2, 10s))
        << rig_.diag();

    if (c.refused) {
        // The first member stays held and leaves later by itself.
        far_done(far_);
    } else if (std::string(c.second) == "xfer_conf_second_leaves.xml") {
        far_done(target_);
    } else {
        far_done(far_);
    }
    size_t seen = 0;
    EXPECT_TRUE(rig_.shown(c.left, 5s)) << rig_.phone().out();
    EXPECT_TRUE(in_order_within(rig_.texts_since(since), {"CONF(789,2000)", c.left}, &seen)) << rig_.phone().out();
    std::vector<int> asked = enables(rig_.mgd_log(), "127.0.0.2");
    asked.erase(asked.begin(), asked.begin() + static_cast<long>(std::min(before, asked.size())));
    const std::vector<int> want = c.refused ? std::vector<int>{0, 2, 1} : std::vector<int>{0, 2};
    EXPECT_EQ(asked, want) << "the second call's channel into the conference"
                           << (c.refused ? " and back" : "") << "\n" << rig_.mgd_log();

    ASSERT_TRUE(rig_.key("hu"));
    far_done(target_);
    far_done(far_);
    auto invites = received(sipp_trace(far_), "INVITE");
    ASSERT_EQ(invites.size(), 3u) << "call, hold, conference\n" << sipp_trace(far_);
    for (const char *held : {"a=sendonly", "a=recvonly", "a=inactive"})
        EXPECT_EQ(invites[2].body.find(held), std::string::npos) << "taken off hold into the conference\n"
                                                                 << invites[2].body;
    nothing_left();
}

INSTANTIATE_TEST_SUITE_P(
    Rows, Conference,
    ::testing::Values(
        // The second call's party hangs up: the first member becomes the call.
        conference_case{"SecondMemberLeaves", "xfer_conf_member.xml", "xfer_conf_second_leaves.xml",
                        "callstate 2000,,", false},
        // The first (pending) member hangs up: the conference ends on the second.
        conference_case{"FirstMemberLeaves", "xfer_conf_member_leaves.xml", "xfer_target_answer.xml",
                        "callstate 789,,", false},
        // The held member refuses to join: the channel plays alone again.
        conference_case{"FirstMemberRefuses", "xfer_conf_member_refuses.xml", "xfer_target_answer.xml",
                        "callstate 789,,", true}),
    [](const ::testing::TestParamInfo<conference_case> &i) { return std::string(i.param.name); });

}  // namespace
}  // namespace orvtest
