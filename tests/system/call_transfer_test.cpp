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
        std::string why = daemon_env_problem();
        if (why.empty()) why = sipp_problem();
        if (!why.empty()) GTEST_SKIP() << why;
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

struct failure_case {
    const char *name;
    const char *scenario;
    std::vector<std::string> keys;  // sipp -key pairs
    bool newui;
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
                      failure_case{"NoNotifyUntilTheGuard", "xfer_no_notify.xml", {}, true},
                      // Empty, no status line, "SIP/2.0 99999", junk: each answered,
                      // none decides; the guard ends the transfer.
                      failure_case{"UndecisiveSipfragsUntilTheGuard", "xfer_bad_sipfrag.xml", {}, false}),
    [](const ::testing::TestParamInfo<failure_case> &i) { return std::string(i.param.name); });

}  // namespace
}  // namespace orvtest
