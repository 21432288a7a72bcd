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


// ---- the tables below: one caller scenario with keys --------------------------------

// The keys of the uac_refused / uac_answered / uac_reinvite scenarios.
struct caller {
    std::string ruser = "1001@";  // "" for a Request-URI without user
    std::string uparams;          // Request-URI parameters (";port=2")
    std::string fname = "Carol";  // the caller's display name
    std::string to_tag;           // ";tag=..." on the first INVITE
    std::string hdr = "X-Case: plain";
    std::string sdp_ip = "127.0.0.1";
    std::string fmt = "0";
    std::string sdp_attr = "a=rtpmap:0 PCMU/8000";
    std::string re_ip = "127.0.0.1", re_m = "audio 6000 RTP/AVP 0", re_attr = "a=rtpmap:0 PCMU/8000";
    std::string ip = "127.0.0.1";  // where the caller sends from
};

std::vector<std::string> caller_keys(const caller &c) {
    std::vector<std::string> k;
    for (const auto &[name, value] :
         std::vector<std::pair<const char *, const std::string *>>{
             {"ruser", &c.ruser}, {"uparams", &c.uparams}, {"fname", &c.fname}, {"to_tag", &c.to_tag},
             {"hdr", &c.hdr}, {"sdp_ip", &c.sdp_ip}, {"fmt", &c.fmt}, {"sdp_attr", &c.sdp_attr},
             {"re_ip", &c.re_ip}, {"re_m", &c.re_m}, {"re_attr", &c.re_attr}})
        k.insert(k.end(), {"-key", name, *value});
    return k;
}

Process::options caller_opts(const std::string &scenario, const DeviceRig &rig, const caller &c,
                             std::vector<std::string> extra = {}) {
    auto keys = caller_keys(c);
    keys.insert(keys.end(), extra.begin(), extra.end());
    return sipp_uac(scenario, "127.0.0.1:" + std::to_string(rig.sip_port), keys, c.ip);
}

// The statuses of the answers to the first INVITE, repeats of one status in a
// row (re-sent answers) counted once.
std::vector<int> invite_statuses(const std::string &trace, long cseq = 1) {
    std::vector<int> st;
    for (const traced_msg &m : parse_trace(trace)) {
        if (!m.received || m.status() == 0 || m.method() != "INVITE" || cseq_number(m.header("CSeq")) != cseq)
            continue;
        if (st.empty() || st.back() != m.status()) st.push_back(m.status());
    }
    return st;
}

std::string show(const std::vector<int> &v) {
    std::string s;
    for (int i : v) s += std::to_string(i) + " ";
    return s;
}

// The first answer with that status to the INVITE of that CSeq.
traced_msg answer_of(const std::string &trace, int status, long cseq = 1) {
    for (traced_msg &m : received(trace, std::to_string(status)))
        if (m.method() == "INVITE" && cseq_number(m.header("CSeq")) == cseq) return m;
    return {};
}

bool channel_enabled(const std::string &mgd_log) {
    for (const std::string &l : lines_of(mgd_log))
        if (l.find("\"code\":7,") != std::string::npos && l.find("\"enable\":1") != std::string::npos) return true;
    return false;
}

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
        std::string why = daemon_env_problem();
        if (why.empty()) why = sipp_problem();
        if (!why.empty()) GTEST_SKIP() << why;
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
        // A dialling line counts as free with user type 2: it rings and answers.
        line_case{"UserTypeTwoHandsetLifted", with({"--user-type", "2"}), {{0, "hd"}}, {}, "uac_answered.xml", 0,
                  {"idle", "ci(2002,Carol)", "rg1", "CONNECTED"}, kAnswerThenHangUp, {100, 180, 200}},
        // Ringing: the ring pattern from Alert-Info, bounded names, cs-phone.
        line_case{"AlertInfoThree", with({}), {}, with_hdr("Alert-Info: <http://127.0.0.1/ring3>"),
                  "uac_refused.xml", 0, {"ci(2002,Carol)", "rg3"}, {{"rg3", "hu"}}, {100, 180, 486}},
        line_case{"AlertInfoWithoutNumber", with({}), {}, with_hdr("Alert-Info: <http://127.0.0.1/ring>"),
                  "uac_refused.xml", 0, kRings, kReject, {100, 180, 486}},
        line_case{"LongDisplayName", with({}), {}, named(kLongName), "uac_refused.xml", 0,
                  {"ci(2002," + kLongName.substr(0, 200), "rg1"}, kReject, {100, 180, 486}},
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

}  // namespace
}  // namespace orvtest
