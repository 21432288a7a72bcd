// Calls to the whole daemon: sipp plays the caller from a scenario kept in
// tests/system/sipp (uac_*.xml), orv-phone is the line's UI and answers by
// lifting the handset ("hd"), orv-mgd runs the media. The daemon registers with
// a second sipp that says yes. sipp fails its run on any message the scenario
// does not expect, and checks the bodies it was told to; the test checks the
// phone's texts, the To tags on the wire and the channel in orv-mgd's log.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "device_rig.h"
#include "incoming_caller.h"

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
        if (std::string why = rig_problem(); !why.empty()) GTEST_SKIP() << why;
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


// ---- the tables below: one caller scenario with keys --------------------------------

struct step {
    std::string wait;  // the phone shows this (part of a line) ...
    std::string key;   // ... then the user does this
};

struct line_case {
    const char *name;
    DeviceRig::options rig;
    std::vector<std::pair<int, std::string>> before;  // (line, key) before the call: "hd" lifts the handset
    caller who;
    const char *scenario;            // uac_refused.xml or uac_answered.xml
    int ring_line;                   // the line that rings, -1 none
    std::vector<std::string> texts;  // shown on it from the call on, in this order (parts of lines)
    std::vector<step> steps;         // what the user does
    std::vector<int> statuses;       // the answers to the INVITE, in this order
    bool one_tag = true;             // every answer after the 100 carries one To tag
    std::vector<std::string> never;  // texts no line may show (parts of lines)
    std::string contact;             // a part of the final answer's Contact
    std::string log_never;           // the daemon never logs this
    std::string log_once;            // the daemon logs this
    int min_180 = 1;                 // at least so many 180s
};
void PrintTo(const line_case &c, std::ostream *os) { *os << c.name; }

DeviceRig::options with(std::vector<std::string> args, int lines = 1, std::string syscfg = {}) {
    DeviceRig::options o;
    o.args = std::move(args);
    o.lines = lines;
    o.syscfg = std::move(syscfg);
    return o;
}

// A registrar address where nothing answers: the line stays unregistered.
DeviceRig::options unregistered() {
    DeviceRig::options o;
    o.args = {"-s", "127.0.0.1:9"};
    o.registrar = false;
    o.wait_registered = false;
    return o;
}

caller calling(std::string ruser, std::string uparams = {}) {
    caller c;
    c.ruser = std::move(ruser);
    c.uparams = std::move(uparams);
    return c;
}
caller with_hdr(std::string hdr) {
    caller c;
    c.hdr = std::move(hdr);
    return c;
}
caller named(std::string name) {
    caller c;
    c.fname = std::move(name);
    return c;
}
caller from(std::string ip, std::string ruser) {
    caller c;
    c.ip = std::move(ip);
    c.ruser = std::move(ruser);
    return c;
}

const std::string kLongName(300, 'N');
const std::vector<step> kReject = {{"rg1", "hu"}};
const std::vector<step> kAnswerThenHangUp = {{"rg1", "hd"}, {"CONNECTED", "hu"}};
const std::vector<std::string> kRings = {"ci(2002,Carol)", "rg1"};

class CallIncomingRows : public ::testing::TestWithParam<line_case> {
protected:
    void SetUp() override {
        if (std::string why = rig_problem(); !why.empty()) GTEST_SKIP() << why;
    }
    DeviceRig rig_;
    Process caller_{"orv-sipp-uac"};
};

TEST_P(CallIncomingRows, AnswersAsTheRowSays) {
    const line_case &c = GetParam();
    const std::string failed = rig_.start(c.rig);
    ASSERT_TRUE(failed.empty()) << failed;
    for (const auto &[l, k] : c.before) {
        if (k == "hd") {
            ASSERT_TRUE(rig_.off_hook(l)) << rig_.diag();
        } else {
            ASSERT_TRUE(rig_.key(k, l));
        }
    }
    std::vector<size_t> marks;
    for (int l = 0; l < c.rig.lines; ++l) marks.push_back(rig_.mark(l));

    ASSERT_TRUE(caller_.start(caller_opts(c.scenario, rig_, c.who))) << caller_.error();
    const int rl = c.ring_line < 0 ? 0 : c.ring_line;
    for (const step &s : c.steps) {
        auto end = std::chrono::steady_clock::now() + 15s;
        size_t seen = 0;
        while (!in_order_within(rig_.texts_since(marks[static_cast<size_t>(rl)], rl), {s.wait}, &seen) &&
               std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(20ms);
        ASSERT_EQ(seen, 1u) << "\"" << s.wait << "\" not shown\n" << rig_.diag() << sipp_trace(caller_);
        const bool early = std::find(c.statuses.begin(), c.statuses.end(), 183) != c.statuses.end();
        if (early && s.key == "hd") {
            // Early media: the channel runs before the answer.
            EXPECT_EQ(open_channels(rig_.mgd_log(), nullptr), 1) << rig_.mgd_log();
        }
        ASSERT_TRUE(rig_.key(s.key, rl));
    }
    const std::string caller_failed = sipp_result(caller_, 60s);
    EXPECT_TRUE(caller_failed.empty()) << caller_failed << rig_.diag();
    const std::string trace = sipp_trace(caller_);

    EXPECT_EQ(show(invite_statuses(trace)), show(c.statuses)) << trace << rig_.daemon.log();
    if (c.ring_line >= 0) {
        size_t seen = 0;
        auto texts = rig_.texts_since(marks[static_cast<size_t>(c.ring_line)], c.ring_line);
        EXPECT_TRUE(in_order_within(texts, c.texts, &seen))
            << "missing \"" << (seen < c.texts.size() ? c.texts[seen] : "") << "\" in\n"
            << rig_.phone(c.ring_line).out();
    }
    for (int l = 0; l < c.rig.lines; ++l) {
        auto texts = rig_.texts_since(marks[static_cast<size_t>(l)], l);
        for (const std::string &t : texts) {
            EXPECT_LT(t.size(), 512u) << "line " << l << " was sent an unbounded text";
            if (l != c.ring_line) {
                EXPECT_EQ(t.find("ci("), std::string::npos) << "line " << l << " rang: " << t;
            }
            for (const std::string &n : c.never) EXPECT_EQ(t.find(n), std::string::npos) << "line " << l << ": " << t;
        }
    }
    if (!c.one_tag && c.statuses == std::vector<int>{180, 486}) {
        // Ring then busy: each answer with a tag of its own.
        const std::string t180 = tag_of(answer_of(trace, 180).header("To")), t486 = tag_of(answer_of(trace, 486).header("To"));
        EXPECT_FALSE(t180.empty());
        EXPECT_FALSE(t486.empty());
        EXPECT_NE(t180, t486);
    }
    if (c.one_tag) {
        std::string tag;
        for (const traced_msg &m : parse_trace(trace)) {
            if (!m.received || m.status() <= 100 || m.method() != "INVITE" || cseq_number(m.header("CSeq")) != 1)
                continue;
            EXPECT_FALSE(tag_of(m.header("To")).empty()) << m.start;
            if (tag.empty()) tag = tag_of(m.header("To"));
            EXPECT_EQ(tag_of(m.header("To")), tag) << m.start << "\n" << trace;
        }
    }
    if (!c.contact.empty() && !c.statuses.empty()) {
        const traced_msg fin = answer_of(trace, c.statuses.back());
        EXPECT_NE(fin.header("Contact").find(c.contact), std::string::npos) << fin.header("Contact");
    }
    if (std::find(c.rig.args.begin(), c.rig.args.end(), "--console-phone") != c.rig.args.end()) {
        // The console phone's ring names the call by its Call-ID.
        std::string callid;
        for (const traced_msg &m : parse_trace(trace))
            if (!m.received && m.method() == "INVITE") callid = m.header("Call-ID");
        EXPECT_GE(count_line(rig_.phone(rl).out(), "rg1 " + callid), 1u) << callid << "\n" << rig_.phone(rl).out();
    }
    if (const traced_msg early = answer_of(trace, 183); !early.start.empty()) {
        EXPECT_NE(early.body.find("m=audio "), std::string::npos) << early.body;
        EXPECT_NE(early.header("Content-Type").find("application/sdp"), std::string::npos) << early.start;
    }
    if (c.min_180 > 1) {
        EXPECT_GE(received(trace, "180").size(), static_cast<size_t>(c.min_180)) << trace;
    }
    if (!c.log_never.empty()) {
        EXPECT_EQ(rig_.daemon.log().find(c.log_never), std::string::npos) << rig_.daemon.log();
    }
    if (!c.log_once.empty()) {
        EXPECT_NE(rig_.daemon.log().find(c.log_once), std::string::npos) << rig_.daemon.log();
    }
    const bool answered = !c.statuses.empty() && c.statuses.back() == 200;
    EXPECT_EQ(channel_enabled(rig_.mgd_log()), answered) << rig_.mgd_log();
    EXPECT_EQ(rig_.channels_left(), 0) << rig_.mgd_log();
    EXPECT_TRUE(rig_.daemon.alive());
}

// The unanswered-call timers in seconds, as short as the store allows.
const std::string kShortRing = "UNANSWER_EXP=32\n";
const std::string kShortForward = "UNANSWER_FW_EXP=5\n";

// Rows leave out the members they do not need.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
INSTANTIATE_TEST_SUITE_P(
    Incoming, CallIncomingRows,
    ::testing::Values(
        // Line choice by the Request-URI's port parameter.
        line_case{"PortTwoRingsLineTwo", with({}, 2), {}, calling("1001@", ";port=2"), "uac_refused.xml", 1,
                  kRings, kReject, {100, 180, 486}},
        line_case{"PortTwoBusy", with({}, 2), {{1, "hd"}}, calling("1001@", ";port=2"), "uac_refused.xml", -1, {}, {},
                  {486}},
        line_case{"PortThreeNoSuchLine", with({}, 2), {}, calling("1001@", ";port=3"), "uac_refused.xml", -1, {},
                  {}, {403}},
        line_case{"PortWrapsOn32Bits", with({}, 2), {}, calling("1001@", ";port=4294967297"), "uac_refused.xml",
                  -1, {}, {}, {403}},
        line_case{"DefaultLine", with({"--df-line", "2"}, 2), {}, {}, "uac_refused.xml", 1, kRings, kReject,
                  {100, 180, 486}},
        // A line that is not registered (idle with an error) still rings.
        line_case{"UnregisteredLineRings", unregistered(), {}, {}, "uac_refused.xml", 0, kRings, kReject,
                  {100, 180, 486}},
        // A dialling line counts as free with user type 2: it rings and answers.
        line_case{"UserTypeTwoHandsetLifted", with({"--user-type", "2"}), {{0, "hd"}}, {}, "uac_answered.xml", 0,
                  {"idle", "ci(2002,Carol)", "rg1", "CONNECTED"}, kAnswerThenHangUp, {100, 180, 200}},
        // Ringing: the ring pattern from Alert-Info, bounded names, cs-phone.
        line_case{"AlertInfoThree", with({}), {}, with_hdr("Alert-Info: <http://127.0.0.1/ring3>"),
                  "uac_refused.xml", 0, {"ci(2002,Carol)", "rg3"}, {{"rg3", "hu"}}, {100, 180, 486}},
        line_case{"AlertInfoWithoutNumber", with({}), {}, with_hdr("Alert-Info: <http://127.0.0.1/ring>"),
                  "uac_refused.xml", 0, kRings, kReject, {100, 180, 486}},
        line_case{"LongDisplayName", with({}), {}, named(kLongName), "uac_refused.xml", 0,
                  {"ci(2002," + std::string(255, 'N') + ")", "rg1"}, kReject, {100, 180, 486}},
        line_case{"ConsolePhoneRingsWithCallId", with({"--console-phone"}), {}, {}, "uac_refused.xml", 0,
                  {"ci(2002,Carol)", "rg1 1-"}, {{"rg1 1-", "hu"}}, {100, 180, 486}},
        // Endings.
        line_case{"DoNotDisturb", with({}), {}, {}, "uac_refused.xml", 0, {"ci(2002,Carol)", "rg1", "ss", "idle"},
                  {{"rg1", "DND"}}, {100, 180, 480}},
        line_case{"NoAnswer", with({}, 1, kShortRing), {}, {}, "uac_refused.xml", 0,
                  {"ci(2002,Carol)", "rg1", "ss", "idle"}, {}, {100, 180, 408}},
        line_case{"ModeFiveNoAnswer", with({"--mode", "5"}, 1, kShortRing), {}, {}, "uac_refused.xml", 0,
                  {"ci(2002,Carol)", "rg1", "ss"}, {}, {100, 180, 408}, true, {}, {}, {}, {}, 2},
        line_case{"NoAnswerForward", with({"-f", "3003", "-t", "3"}, 1, kShortForward), {}, {}, "uac_refused.xml", 0,
                  {"ci(2002,Carol)", "rg1", "ss"}, {}, {100, 180, 302}, true, {}, "<sip:3003@127.0.0.1"},
        line_case{"UnconditionalForward", with({"-f", "3003", "-t", "1"}), {}, {}, "uac_refused.xml", -1, {}, {},
                  {302}, true, {}, "<sip:3003@127.0.0.1"},
        line_case{"BusyForward", with({"-f", "3003", "-t", "2"}), {{0, "hd"}}, {}, "uac_refused.xml", -1, {}, {},
                  {302}, true, {}, "<sip:3003@127.0.0.1"},
        line_case{"BusyForwardLineFree", with({"-f", "3003", "-t", "2"}), {}, {}, "uac_refused.xml", 0, kRings,
                  kReject, {100, 180, 486}},
        // Call waiting off, and mode 5, refuse a call to a busy line.
        line_case{"NoWaitingBusy", with({"--nowait"}), {{0, "hd"}}, {}, "uac_refused.xml", -1, {}, {}, {486}},
        line_case{"ModeFiveBusy", with({"--mode", "5"}), {{0, "hd"}}, {}, "uac_refused.xml", -1, {}, {},
                  {180, 486}, false},
        // Offers: early media.
        line_case{"EarlyMedia", with({"--early-media"}), {}, {}, "uac_answered.xml", 0,
                  {"ci(2002,Carol)", "rg1", "CONNECTED"}, kAnswerThenHangUp, {100, 183, 200}},
        // Own address: an SDP at 127.0.0.1 is the device itself only when that is
        // its client address.
        line_case{"OwnAddressExact", with({"--portfwd", "127.0.0.12"}), {}, {}, "uac_answered.xml", 0, kRings,
                  kAnswerThenHangUp, {100, 180, 200}, true, {}, {}, "Is is local address"},
        line_case{"OwnAddressSame", with({}), {}, {}, "uac_answered.xml", 0, kRings, kAnswerThenHangUp,
                  {100, 180, 200}, true, {}, {}, {}, "Is is local address"},
        // Gateway mode: calls to be dialled onwards only from our servers.
        line_case{"GatewayStranger", with({"--gateway", "2", "--gw-prefix", "555"}), {},
                  from("127.0.0.5", "5551234@"), "uac_refused.xml", -1, {}, {}, {403}, true, {"fw"}},
        line_case{"GatewayFromServer", with({"--gateway", "2", "--gw-prefix", "555"}), {},
                  from("127.0.0.1", "5551234@"), "uac_refused.xml", 0, {"fw5551234"}, {{"fw5551234", "hu"}},
                  {100, 180, 486}},
        line_case{"GatewayFromTrustedList",
                  with({"--gateway", "2", "--gw-prefix", "555", "--trusted-servers", "127.0.0.9,127.0.0.7"}), {},
                  from("127.0.0.7", "5551234@"), "uac_refused.xml", 0, {"fw5551234"}, {{"fw5551234", "hu"}},
                  {100, 180, 486}}),
    [](const ::testing::TestParamInfo<line_case> &i) { return std::string(i.param.name); });
#pragma GCC diagnostic pop


// ---- calls that meet other calls ------------------------------------------------------

class CallIncomingFlow : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::string why = rig_problem(); !why.empty()) GTEST_SKIP() << why;
    }
    // Waits until the caller's trace holds a final answer to its INVITE of that CSeq.
    static int final_status(const Process &sipp, long cseq = 1, std::chrono::milliseconds bound = 15s) {
        auto end = std::chrono::steady_clock::now() + bound;
        for (;;) {
            auto st = invite_statuses(sipp_trace(sipp), cseq);
            if (!st.empty() && st.back() >= 200) return st.back();
            if (std::chrono::steady_clock::now() > end) return 0;
            std::this_thread::sleep_for(20ms);
        }
    }
    static bool trace_has(const Process &sipp, const std::string &text, std::chrono::milliseconds bound = 15s) {
        auto end = std::chrono::steady_clock::now() + bound;
        while (sipp_trace(sipp).find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }
    // Rings the line with a caller and answers it.
    void answered_call(Process &sipp, const caller &who = {}) {
        ASSERT_TRUE(sipp.start(caller_opts("uac_answered.xml", rig_, who))) << sipp.error();
        ASSERT_TRUE(rig_.shown("rg1", 15s)) << rig_.diag();
        ASSERT_TRUE(rig_.key("hd"));
        ASSERT_TRUE(rig_.shown("CONNECTED", 10s)) << rig_.diag();
        ASSERT_TRUE(trace_has(sipp, "CSeq: 1 ACK")) << sipp_trace(sipp);
    }
    DeviceRig rig_;
    Process first_{"orv-sipp-uac1"}, second_{"orv-sipp-uac2"}, third_{"orv-sipp-uac3"};
};

// While connected a second call is kept waiting (100 and 180, no answer) and
// a third is refused 486; the waiting caller gives up, the first call goes on
// until the user hangs up.
TEST_F(CallIncomingFlow, SecondCallWaitsThirdIsBusy) {
    ASSERT_TRUE(rig_.start({}).empty());
    answered_call(first_);
    const size_t before = rig_.mark();
    ASSERT_TRUE(second_.start(caller_opts("uac_waiting_cancel.xml", rig_, named("Dave")))) << second_.error();
    ASSERT_TRUE(trace_has(second_, "SIP/2.0 180")) << sipp_trace(second_) << rig_.diag();
    ASSERT_TRUE(third_.start(caller_opts("uac_refused.xml", rig_, named("Erin")))) << third_.error();
    const std::string third_failed = sipp_result(third_, 20s);
    EXPECT_TRUE(third_failed.empty()) << third_failed;
    auto third = invite_statuses(sipp_trace(third_));
    ASSERT_FALSE(third.empty());
    EXPECT_EQ(third.back(), 486) << show(third);
    EXPECT_EQ(std::count(third.begin(), third.end(), 180), 0) << show(third);

    const std::string second_failed = sipp_result(second_, 20s);
    EXPECT_TRUE(second_failed.empty()) << second_failed << rig_.daemon.log();
    EXPECT_EQ(show(invite_statuses(sipp_trace(second_))), show({100, 180, 487}));
    // The current call was not touched by either.
    for (const std::string &t : rig_.texts_since(before)) {
        EXPECT_EQ(t.find("ci("), std::string::npos) << t;
        EXPECT_NE(t, "idle");
    }
    EXPECT_TRUE(first_.running());
    ASSERT_TRUE(rig_.key("hu"));
    const std::string first_failed = sipp_result(first_, 20s);
    EXPECT_TRUE(first_failed.empty()) << first_failed << rig_.daemon.log();
    EXPECT_EQ(rig_.channels_left(), 0) << rig_.mgd_log();
}

// After a rejected and a DND call, a call the user places stays quiet past the
// ringing time: neither left its no-answer timer behind ("tonef5").
TEST_F(CallIncomingFlow, RejectAndDndLeaveNoRingTimer) {
    Process far{"orv-sipp-uas"};
    const int far_port = free_port();
    DeviceRig::options opt = with({}, 1, "UNANSWER_EXP=32\n");
    opt.proxy = "127.0.0.1:" + std::to_string(far_port);
    ASSERT_TRUE(rig_.start(opt).empty());
    const auto rejected = std::chrono::steady_clock::now();
    for (const char *k : {"hu", "DND"}) {
        Process &p = std::string(k) == "hu" ? first_ : second_;
        const size_t rings = count_line(rig_.phone().out(), "rg1");
        ASSERT_TRUE(p.start(caller_opts("uac_refused.xml", rig_, {}))) << p.error();
        ASSERT_TRUE(rig_.shown_count("rg1", rings + 1, 15s)) << rig_.diag();
        ASSERT_TRUE(rig_.key(k));
        const std::string failed = sipp_result(p, 20s);
        EXPECT_TRUE(failed.empty()) << failed;
        EXPECT_EQ(invite_statuses(sipp_trace(p)).back(), std::string(k) == "hu" ? 486 : 480);
    }
    ASSERT_TRUE(far.start(sipp_uas("uas_ringing_answer.xml", far_port))) << far.error();
    const size_t before = rig_.mark();
    ASSERT_TRUE(rig_.dial_connected("2002")) << rig_.diag();
    // Past the ringing time of the first call, with a margin.
    std::this_thread::sleep_until(rejected + 36s);
    for (const std::string &t : rig_.texts_since(before)) EXPECT_NE(t, "tonef5");
    ASSERT_TRUE(rig_.key("hu"));
    const std::string far_failed = sipp_result(far, 20s);
    EXPECT_TRUE(far_failed.empty()) << far_failed;
}

// A held call takes no re-INVITE while another call is the line's current one:
// Carol is answered and held by a flash, the user dials and is connected to a
// second far end; Carol's re-INVITE then gets 403 and nothing else happens: no
// BYE to either, no new re-INVITE to Carol, nothing to the line, no request to
// orv-mgd.
TEST_F(CallIncomingFlow, HeldCallReinviteRefusedWhileAnotherIsCurrent) {
    Process far{"orv-sipp-uas"}, again{"orv-sipp-reinv"};
    const int far_port = free_port();
    DeviceRig::options opt;
    opt.proxy = "127.0.0.1:" + std::to_string(far_port);
    ASSERT_TRUE(rig_.start(opt).empty());
    ASSERT_TRUE(first_.start(sipp_uac("req_held_here.xml", "127.0.0.1:" + std::to_string(rig_.sip_port))))
        << first_.error();
    ASSERT_TRUE(rig_.shown("rg1", 15s)) << rig_.diag();
    ASSERT_TRUE(rig_.key("hd"));
    ASSERT_TRUE(rig_.shown("CONNECTED", 10s)) << rig_.diag();
    ASSERT_TRUE(trace_has(first_, "CSeq: 1 ACK")) << sipp_trace(first_);
    const size_t tones = count_line(rig_.phone().out(), rig_.dial_tone);
    ASSERT_TRUE(rig_.key("hf"));
    ASSERT_TRUE(rig_.log_count("200 response for re-INVITE", 1, 10s)) << rig_.diag();
    ASSERT_TRUE(rig_.shown_count(rig_.dial_tone, tones + 1, 5s)) << rig_.diag();
    ASSERT_TRUE(far.start(sipp_uas("uas_ringing_answer.xml", far_port))) << far.error();
    ASSERT_TRUE(rig_.key("2000"));
    ASSERT_TRUE(rig_.shown_count("CONNECTED", 2, 20s)) << rig_.diag();
    ASSERT_TRUE(trace_has(far, "ACK sip:")) << sipp_trace(far);

    // Carol's dialog: her Call-ID, From tag and Contact, our To tag.
    std::string callid, from_tag, to_tag, contact;
    for (const traced_msg &m : parse_trace(sipp_trace(first_))) {
        if (!m.received && m.method() == "INVITE" && m.status() == 0) {
            callid = m.header("Call-ID");
            from_tag = tag_of(m.header("From"));
            contact = m.header("Contact");
        }
        if (m.received && m.status() == 200 && cseq_number(m.header("CSeq")) == 1) to_tag = tag_of(m.header("To"));
    }
    ASSERT_FALSE(to_tag.empty()) << sipp_trace(first_);
    contact = contact.substr(contact.find('<') + 1);
    contact = contact.substr(0, contact.find('>'));
    std::this_thread::sleep_for(300ms);
    const size_t mark = rig_.mark();
    const size_t mgd_lines = lines_of(rig_.mgd_log()).size();
    const size_t a_invites = received(sipp_trace(first_), "INVITE").size();

    ASSERT_TRUE(again.start(sipp_uac("uac_dialog_reinvite.xml", "127.0.0.1:" + std::to_string(rig_.sip_port),
                                     {"-cid_str", callid, "-key", "from_tag", from_tag, "-key", "to_tag", to_tag,
                                      "-key", "contact", contact, "-key", "re_cseq", "5"})))
        << again.error();
    const std::string again_failed = sipp_result(again, 15s);
    EXPECT_TRUE(again_failed.empty()) << again_failed << rig_.daemon.log();
    auto st = invite_statuses(sipp_trace(again), 5);
    ASSERT_FALSE(st.empty()) << sipp_trace(again);
    EXPECT_EQ(st.back(), 403) << show(st);
    EXPECT_EQ(std::count(st.begin(), st.end(), 200), 0) << show(st);
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(rig_.texts_since(mark), std::vector<std::string>{}) << rig_.phone().out();
    const auto mgd = lines_of(rig_.mgd_log());
    EXPECT_EQ(mgd.size(), mgd_lines) << rig_.mgd_log();
    EXPECT_EQ(received(sipp_trace(first_), "INVITE").size(), a_invites) << sipp_trace(first_);
    EXPECT_TRUE(received(sipp_trace(first_), "BYE").empty()) << sipp_trace(first_);
    EXPECT_TRUE(received(sipp_trace(far), "BYE").empty()) << sipp_trace(far);
    EXPECT_TRUE(first_.running());
    EXPECT_TRUE(far.running());

    // The user hangs up on the second far end, takes Carol back and ends her call.
    ASSERT_TRUE(rig_.key("hu"));
    const std::string far_failed = sipp_result(far, 15s);
    EXPECT_TRUE(far_failed.empty()) << far_failed << rig_.daemon.log();
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(rig_.key(":retrieve"));
    ASSERT_TRUE(rig_.log_count("200 response for re-INVITE", 2, 10s)) << rig_.diag();
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(rig_.key("hu"));
    const std::string first_failed = sipp_result(first_, 20s);
    EXPECT_TRUE(first_failed.empty()) << first_failed << rig_.daemon.log();
    EXPECT_EQ(rig_.channels_left(), 0) << rig_.mgd_log();
    EXPECT_TRUE(rig_.daemon.alive());
}

// A STUN server that answers every Binding Request on 127.0.0.1 with the
// address it came from (the daemon is not behind a NAT here).
class StunReflector {
public:
    StunReflector() {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(a);
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len) != 0)
            return;
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~StunReflector() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) close(fd_);
    }
    int port() const { return port_; }
    int answered() const { return answered_; }

private:
    void run() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            unsigned char b[1500];
            sockaddr_in from{};
            socklen_t len = sizeof(from);
            ssize_t n = recvfrom(fd_, b, sizeof(b), 0, reinterpret_cast<sockaddr *>(&from), &len);
            if (n < 20 || b[0] != 0x00 || b[1] != 0x01) continue;
            // Binding Response: the request's id, MAPPED-ADDRESS of the sender.
            unsigned char r[32] = {0x01, 0x01, 0x00, 0x0c};
            std::memcpy(r + 4, b + 4, 16);
            const unsigned char attr[] = {0x00, 0x01, 0x00, 0x08, 0x00, 0x01};
            std::memcpy(r + 20, attr, sizeof(attr));
            std::memcpy(r + 26, &from.sin_port, 2);
            std::memcpy(r + 28, &from.sin_addr.s_addr, 4);
            if (sendto(fd_, r, sizeof(r), 0, reinterpret_cast<sockaddr *>(&from), len) == sizeof(r)) ++answered_;
        }
    }
    int fd_ = -1, port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> answered_{0};
    std::thread thread_;
};

// With a STUN server configured the channel is switched on only at the ACK (the
// caller waits 1.5 s with it), towards the far end's SDP: for an INVITE without
// SDP our offer goes in the 200 and the answer comes in the ACK; for an INVITE
// with an offer our answer goes in the 200 and the ACK brings nothing.
struct stun_case {
    const char *name;
    const char *scenario;
    const char *far_sdp_in;  // the far end's SDP: in its "INVITE" or its "ACK"
};
void PrintTo(const stun_case &c, std::ostream *os) { *os << c.name; }

class CallIncomingStun : public CallIncomingFlow, public ::testing::WithParamInterface<stun_case> {};

TEST_P(CallIncomingStun, ChannelOpensAtTheAck) {
    const stun_case &c = GetParam();
    StunReflector stun;
    ASSERT_GT(stun.port(), 0);
    ASSERT_TRUE(rig_.start(with({"-x", "127.0.0.1:" + std::to_string(stun.port())})).empty());
    EXPECT_GE(stun.answered(), 1);
    ASSERT_TRUE(first_.start(sipp_uac(c.scenario, "127.0.0.1:" + std::to_string(rig_.sip_port))))
        << first_.error();
    ASSERT_TRUE(rig_.shown("rg1", 15s)) << rig_.diag();
    ASSERT_TRUE(rig_.key("hd"));
    ASSERT_TRUE(trace_has(first_, "SIP/2.0 200")) << sipp_trace(first_) << rig_.diag();
    const traced_msg ok = answer_of(sipp_trace(first_), 200);
    EXPECT_NE(ok.body.find("m=audio "), std::string::npos) << ok.body;
    // Answered, the ACK not yet sent: the channel is still off.
    std::this_thread::sleep_for(700ms);
    ASSERT_EQ(sipp_trace(first_).find("CSeq: 1 ACK"), std::string::npos) << "the ACK went too early";
    EXPECT_FALSE(channel_enabled(rig_.mgd_log())) << rig_.mgd_log();
    ASSERT_TRUE(trace_has(first_, "CSeq: 1 ACK", 5s)) << sipp_trace(first_);
    bool on = false;
    for (auto end = std::chrono::steady_clock::now() + 5s; !on && std::chrono::steady_clock::now() < end;) {
        on = channel_enabled(rig_.mgd_log());
        if (!on) std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(on) << rig_.mgd_log() << rig_.daemon.log();
    // ... towards the far end's media address.
    std::string port;
    for (const traced_msg &m : parse_trace(sipp_trace(first_)))
        if (!m.received && m.status() == 0 && m.method() == c.far_sdp_in && m.body.find("m=audio ") != std::string::npos)
            port = m.body.substr(m.body.find("m=audio ") + 8, m.body.find(" RTP/") - m.body.find("m=audio ") - 8);
    ASSERT_FALSE(port.empty()) << sipp_trace(first_);
    EXPECT_NE(rig_.mgd_log().find("\"remote_rtp\":\"127.0.0.1:" + port + "\""), std::string::npos)
        << port << "\n" << rig_.mgd_log();
    ASSERT_TRUE(rig_.key("hu"));
    const std::string failed = sipp_result(first_, 20s);
    EXPECT_TRUE(failed.empty()) << failed << rig_.daemon.log();
    EXPECT_EQ(rig_.channels_left(), 0) << rig_.mgd_log();
}

INSTANTIATE_TEST_SUITE_P(Incoming, CallIncomingStun,
                         ::testing::Values(stun_case{"OfferInOurAnswer", "uac_no_sdp_late_ack.xml", "ACK"},
                                           stun_case{"AnswerInOurAnswer", "uac_offer_late_ack.xml", "INVITE"}),
                         [](const ::testing::TestParamInfo<stun_case> &i) { return std::string(i.param.name); });

// ---- re-INVITEs of an answered call ---------------------------------------------------

struct reinvite_case {
    const char *name;
    std::vector<std::string> args;
    std::string re_ip, re_m, re_attr;
    int status;
    std::vector<std::string> answer_has, answer_not;  // lines of the answer's body
    std::vector<std::string> texts;                    // shown after it, in order
    std::string mgd_has;                               // orv-mgd's log after the answer
};
void PrintTo(const reinvite_case &c, std::ostream *os) { *os << c.name; }

class CallIncomingReinviteRows : public ::testing::TestWithParam<reinvite_case> {
protected:
    void SetUp() override {
        if (std::string why = rig_problem(); !why.empty()) GTEST_SKIP() << why;
    }
    DeviceRig rig_;
    Process caller_{"orv-sipp-uac"};
};

TEST_P(CallIncomingReinviteRows, AnswersTheNewOffer) {
    const reinvite_case &c = GetParam();
    ASSERT_TRUE(rig_.start(with(c.args)).empty());
    caller who;
    who.re_ip = c.re_ip;
    who.re_m = c.re_m;
    who.re_attr = c.re_attr;
    const bool no_sdp = c.re_m.empty();
    ASSERT_TRUE(caller_.start(caller_opts(no_sdp ? "uac_reinvite_no_sdp.xml" : "uac_reinvite.xml", rig_, who)))
        << caller_.error();
    ASSERT_TRUE(rig_.shown("rg1", 15s)) << rig_.diag();
    ASSERT_TRUE(rig_.key("hd"));
    ASSERT_TRUE(rig_.shown("CONNECTED", 10s)) << rig_.diag();
    const size_t before = rig_.mark();

    auto end = std::chrono::steady_clock::now() + 15s;
    std::vector<int> st;
    while ((st = invite_statuses(sipp_trace(caller_), 2), st.empty() || st.back() < 200) &&
           std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(20ms);
    ASSERT_FALSE(st.empty()) << sipp_trace(caller_) << rig_.daemon.log();
    EXPECT_EQ(st.back(), c.status) << sipp_trace(caller_);
    const traced_msg answer = answer_of(sipp_trace(caller_), c.status, 2);
    for (const std::string &l : c.answer_has) EXPECT_NE(answer.body.find(l), std::string::npos) << answer.body;
    for (const std::string &l : c.answer_not) EXPECT_EQ(answer.body.find(l), std::string::npos) << answer.body;
    if (!c.texts.empty()) {
        EXPECT_TRUE(rig_.shown(c.texts.back(), 5s)) << rig_.phone().out();
    }
    std::this_thread::sleep_for(300ms);
    size_t seen = 0;
    EXPECT_TRUE(in_order(rig_.texts_since(before), c.texts, &seen)) << rig_.phone().out();
    if (c.status != 200) {
        // Refused: the call and its channel stay as they were.
        for (const std::string &t : rig_.texts_since(before)) EXPECT_NE(t, "idle");
        EXPECT_EQ(open_channels(rig_.mgd_log(), nullptr), 1) << rig_.mgd_log();
    }
    if (!c.mgd_has.empty()) {
        EXPECT_NE(rig_.mgd_log().find(c.mgd_has), std::string::npos) << rig_.mgd_log();
    }

    ASSERT_TRUE(rig_.key("hu"));
    const std::string failed = sipp_result(caller_, 20s);
    EXPECT_TRUE(failed.empty()) << failed << rig_.daemon.log();
    EXPECT_EQ(rig_.channels_left(), 0) << rig_.mgd_log();
    EXPECT_TRUE(rig_.daemon.alive());
}

INSTANTIATE_TEST_SUITE_P(
    Incoming, CallIncomingReinviteRows,
    ::testing::Values(
        reinvite_case{"HoldByZeroAddress", {}, "0.0.0.0", "audio 6000 RTP/AVP 0", "a=rtpmap:0 PCMU/8000", 200,
                      {"m=audio "}, {}, {"music", "held"}, {}},
        reinvite_case{"HoldBySendonly", {}, "127.0.0.1", "audio 6000 RTP/AVP 0", "a=sendonly", 200,
                      {"m=audio ", "a=recvonly"}, {"a=sendrecv"}, {"music", "held"}, {}},
        reinvite_case{"NoSdpGetsOurOffer", {}, {}, {}, {}, 200, {"m=audio ", "RTP/AVP 0 8"}, {}, {}, {}},
        reinvite_case{"FaxOnT38Line", {"--t38"}, "127.0.0.1", "image 6000 udptl t38", "a=T38FaxVersion:0", 200,
                      {"m=image ", "udptl t38"}, {"m=audio"}, {"T38"}, "\"name\":\"t38fax\""},
        reinvite_case{"NoCommonCodec", {}, "127.0.0.1", "audio 6000 RTP/AVP 98", "a=rtpmap:98 nosuch/8000", 488,
                      {}, {}, {}, {}}),
    [](const ::testing::TestParamInfo<reinvite_case> &i) { return std::string(i.param.name); });

// ---- Replaces ------------------------------------------------------------------------

struct replaces_case {
    const char *name;
    bool answered_first;  // the named call was answered (else it still rings)
    bool right_callid, right_to_tag, right_from_tag;
    bool callid_prefix;  // the Call-ID only up to its last character
};
void PrintTo(const replaces_case &c, std::ostream *os) { *os << c.name; }

class CallIncomingReplaces : public ::testing::TestWithParam<replaces_case> {
protected:
    void SetUp() override {
        if (std::string why = rig_problem(); !why.empty()) GTEST_SKIP() << why;
    }
    DeviceRig rig_;
    Process first_{"orv-sipp-uac1"}, second_{"orv-sipp-uac2"};
};

TEST_P(CallIncomingReplaces, ReplacesOnlyTheNamedAnsweredCall) {
    const replaces_case &c = GetParam();
    ASSERT_TRUE(rig_.start({}).empty());
    ASSERT_TRUE(first_.start(caller_opts(c.answered_first ? "uac_answered.xml" : "uac_waiting_cancel.xml", rig_, {})))
        << first_.error();
    ASSERT_TRUE(rig_.shown("rg1", 15s)) << rig_.diag();
    if (c.answered_first) {
        ASSERT_TRUE(rig_.key("hd"));
        ASSERT_TRUE(rig_.shown("CONNECTED", 10s)) << rig_.diag();
    }
    // The first dialog as the device sees it: the caller's Call-ID and From tag
    // (remote), our To tag (local).
    std::string callid, from_tag, to_tag;
    for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
        for (const traced_msg &m : parse_trace(sipp_trace(first_))) {
            if (!m.received && m.method() == "INVITE") {
                callid = m.header("Call-ID");
                from_tag = tag_of(m.header("From"));
            }
            if (m.received && m.status() > 100 && m.method() == "INVITE") to_tag = tag_of(m.header("To"));
        }
        if (!to_tag.empty() && (!c.answered_first || sipp_trace(first_).find("CSeq: 1 ACK") != std::string::npos))
            break;
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_FALSE(callid.empty());
    ASSERT_FALSE(to_tag.empty());
    if (!c.right_callid) callid = "x" + callid;
    if (c.callid_prefix) callid.pop_back();
    caller who = named("Frank");
    who.hdr = "Replaces: " + callid + ";to-tag=" + (c.right_to_tag ? to_tag : to_tag + "x") +
              ";from-tag=" + (c.right_from_tag ? from_tag : from_tag + "x");
    const size_t before = rig_.mark();
    const int opened_before = [&] {
        int n = 0;
        open_channels(rig_.mgd_log(), &n);
        return n;
    }();
    const bool replaces = c.answered_first && c.right_callid && c.right_to_tag && c.right_from_tag && !c.callid_prefix;
    ASSERT_TRUE(second_.start(caller_opts(replaces ? "uac_answered.xml" : "uac_refused.xml", rig_, who)))
        << second_.error();

    if (replaces) {
        // The old call ends with our BYE, the new one is answered at once.
        const std::string first_failed = sipp_result(first_, 20s);
        EXPECT_TRUE(first_failed.empty()) << first_failed << rig_.daemon.log();
        EXPECT_EQ(methods_received(sipp_trace(first_)), (std::vector<std::string>{"BYE"}));
        auto end = std::chrono::steady_clock::now() + 10s;
        while (sipp_trace(second_).find("CSeq: 1 ACK") == std::string::npos && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(20ms);
        EXPECT_EQ(invite_statuses(sipp_trace(second_)).back(), 200) << sipp_trace(second_);
        // Answered without ringing the line again.
        for (const std::string &t : rig_.texts_since(before)) EXPECT_NE(t.rfind("rg", 0), 0u) << t;
        ASSERT_TRUE(rig_.key("hu"));
        const std::string second_failed = sipp_result(second_, 20s);
        EXPECT_TRUE(second_failed.empty()) << second_failed << rig_.daemon.log();
    } else {
        const std::string second_failed = sipp_result(second_, 20s);
        EXPECT_TRUE(second_failed.empty()) << second_failed << rig_.daemon.log();
        auto st = invite_statuses(sipp_trace(second_));
        ASSERT_FALSE(st.empty());
        EXPECT_EQ(st.back(), 481) << show(st);
        EXPECT_EQ(std::count(st.begin(), st.end(), 180) + std::count(st.begin(), st.end(), 200), 0) << show(st);
        // Nothing else changed: the first call is as it was, no text went to the
        // line, and the refused call left no channel behind.
        EXPECT_EQ(rig_.texts_since(before), std::vector<std::string>{}) << rig_.phone().out();
        int opened = 0;
        open_channels(rig_.mgd_log(), &opened);
        EXPECT_EQ(opened, opened_before) << rig_.mgd_log();
        EXPECT_TRUE(first_.running());
        if (c.answered_first) {
            ASSERT_TRUE(rig_.key("hu"));
        }
        const std::string first_failed = sipp_result(first_, 20s);
        EXPECT_TRUE(first_failed.empty()) << first_failed << rig_.daemon.log();
    }
    EXPECT_EQ(rig_.channels_left(), 0) << rig_.mgd_log();
    EXPECT_TRUE(rig_.daemon.alive());
}

INSTANTIATE_TEST_SUITE_P(Incoming, CallIncomingReplaces,
                         ::testing::Values(replaces_case{"RightTags", true, true, true, true, false},
                                           replaces_case{"WrongToTag", true, true, false, true, false},
                                           replaces_case{"WrongFromTag", true, true, true, false, false},
                                           replaces_case{"CallIdPrefixOnly", true, true, true, true, true},
                                           replaces_case{"RingingCall", false, true, true, true, false}),
                         [](const ::testing::TestParamInfo<replaces_case> &i) { return std::string(i.param.name); });

}  // namespace
}  // namespace orvtest
