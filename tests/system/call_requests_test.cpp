// Requests other than INVITE from a real far end: sipp calls the device from
// a kept scenario (tests/system/sipp/req_*.xml), orv-phone answers, and sipp
// sends an INFO, NOTIFY, REFER, MESSAGE, BYE or CANCEL inside or outside the
// call. The tables give the answer the far end must get and the texts the
// phone must (and must never) show; sipp fails its run on any message its
// scenario does not expect, so a call the request broke shows there too.
#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "device_rig.h"

namespace orvtest {
namespace {

using namespace std::chrono_literals;

// The statuses of the responses sipp received to its request with that CSeq.
std::vector<int> answers_to(const std::string &trace, long cseq, const std::string &method) {
    std::vector<int> out;
    for (const traced_msg &m : parse_trace(trace))
        if (m.received && m.status() != 0 && m.method() == method && cseq_number(m.header("CSeq")) == cseq)
            out.push_back(m.status());
    return out;
}

// Waits (bounded) for a final answer to that request; 0 when none came.
int final_answer(const Process &sipp, long cseq, const std::string &method, std::chrono::milliseconds bound = 10s) {
    auto end = std::chrono::steady_clock::now() + bound;
    for (;;) {
        for (int s : answers_to(sipp_trace(sipp), cseq, method))
            if (s >= 200) return s;
        if (std::chrono::steady_clock::now() > end) return 0;
        std::this_thread::sleep_for(20ms);
    }
}

// The first response sipp received to that request with that status.
traced_msg answer_with(const std::string &trace, long cseq, const std::string &method, int status) {
    for (traced_msg &m : parse_trace(trace))
        if (m.received && m.status() == status && m.method() == method && cseq_number(m.header("CSeq")) == cseq)
            return m;
    return {};
}

std::vector<std::string> keys(const std::string &hdr, const std::string &ctype, const std::string &body) {
    return {"-key", "hdr", hdr.empty() ? "X-Row: plain" : hdr, "-key", "ctype", ctype, "-key", "body", body};
}

// A caller from a kept scenario whose request method is METHOD: sipp takes no
// keyword for a method, so the copy it runs (in its own directory) has it written in.
bool start_caller(Process &sipp, const std::string &scenario, const std::string &method, int port,
                  const std::vector<std::string> &extra) {
    std::string text = read_file(source_path("tests/system/sipp/" + scenario));
    for (size_t at = text.find("METHOD"); at != std::string::npos; at = text.find("METHOD", at + method.size()))
        text.replace(at, 6, method);
    const std::string copy = sipp.dir().file(scenario);
    if (text.empty() || !write_file(copy, text)) return false;
    Process::options o = sipp_uac(scenario, "127.0.0.1:" + std::to_string(port), extra);
    for (size_t i = 0; i + 1 < o.argv.size(); ++i)
        if (o.argv[i] == "-sf") o.argv[i + 1] = copy;
    return sipp.start(o);
}

std::string show_missing(const std::vector<std::string> &want, size_t seen, const std::string &out) {
    return "missing \"" + (seen < want.size() ? want[seen] : std::string()) + "\" in\n" + out;
}

class CallRequests : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::string why = rig_problem(); !why.empty()) GTEST_SKIP() << why;
    }
    // Under the sanitizers a memory fault or undefined behaviour of the daemon
    // shows in its log even when the run went on.
    void TearDown() override {
        const std::string log = rig_.daemon.log();
        for (const char *fault : {"AddressSanitizer", "LeakSanitizer", "runtime error:"})
            EXPECT_EQ(log.find(fault), std::string::npos) << log.substr(log.find(fault));
    }
    // Starts the device and a caller from `scenario`, answers the call and
    // returns the phone's mark once the answer's texts are out.
    bool answered_call(const std::string &scenario, const std::string &method, const std::vector<std::string> &extra,
                       const DeviceRig::options &opt, size_t *mark) {
        const std::string failed = rig_.start(opt);
        if (!failed.empty()) {
            ADD_FAILURE() << failed;
            return false;
        }
        if (!start_caller(caller_, scenario, method, rig_.sip_port, extra)) {
            ADD_FAILURE() << caller_.error();
            return false;
        }
        if (!rig_.shown("rg1", 15s) || !rig_.key("hd") || !rig_.shown("CONNECTED", 10s)) {
            ADD_FAILURE() << rig_.diag() << caller_.out() << sipp_trace(caller_);
            return false;
        }
        // The answer's last texts (account usage, pending display) come at once;
        // the scenario waits a good while longer before its request.
        std::this_thread::sleep_for(200ms);
        *mark = rig_.mark();
        return true;
    }
    DeviceRig rig_;
    Process caller_{"orv-sipp-uac"};
};

// ---- one request inside an answered call ----------------------------------------------

struct in_call_case {
    const char *name;
    const char *method;
    std::string hdr, ctype, body;
    int status;                      // the final answer the caller must get
    std::vector<std::string> texts;  // then shown by the phone, in this order
    std::vector<std::string> never;  // no phone line may hold these
    std::vector<std::string> args = {};
};
void PrintTo(const in_call_case &c, std::ostream *os) { *os << c.name; }

class ReqInCall : public CallRequests, public ::testing::WithParamInterface<in_call_case> {};

TEST_P(ReqInCall, AnswerAndTexts) {
    const in_call_case &c = GetParam();
    DeviceRig::options opt;
    opt.args = c.args;
    size_t mark = 0;
    ASSERT_TRUE(answered_call("req_in_call.xml", c.method, keys(c.hdr, c.ctype, c.body), opt, &mark));

    const int status = final_answer(caller_, 2, c.method);
    EXPECT_EQ(status, c.status) << sipp_trace(caller_) << rig_.daemon.log();
    size_t seen = 0;
    for (const std::string &t : c.texts) rig_.shown(t, 3s);
    // What must not come would come with what must.
    std::this_thread::sleep_for(300ms);
    auto texts = rig_.texts_since(mark);
    EXPECT_TRUE(in_order(texts, c.texts, &seen)) << show_missing(c.texts, seen, rig_.phone().out());
    for (const std::string &bad : c.never)
        for (const std::string &t : texts) EXPECT_EQ(t.find(bad), std::string::npos) << t;

    // The call is still up and ends the ordinary way: our BYE, the far end's 200.
    EXPECT_EQ(count_line(rig_.phone().out(), "idle"), 0u) << rig_.phone().out();
    ASSERT_TRUE(rig_.key("hu"));
    const std::string far_failed = sipp_result(caller_);
    EXPECT_TRUE(far_failed.empty()) << far_failed << rig_.daemon.log();
    EXPECT_TRUE(rig_.daemon.alive());
    EXPECT_EQ(rig_.channels_left(), 0) << rig_.mgd_log();
}

const std::string kDtmfRelay = "application/dtmf-relay";
const std::string kSipfrag = "message/sipfrag";

INSTANTIATE_TEST_SUITE_P(
    Requests, ReqInCall,
    ::testing::Values(
        // INFO bodies: DTMF digits and caller information reach the phone.
        in_call_case{"InfoSignal", "INFO", "", kDtmfRelay, "Signal=5\r\nDuration=160\r\n", 200, {"DTMF 5"}, {}},
        in_call_case{"InfoSignalSpaces", "INFO", "", kDtmfRelay, "Signal = 5\r\nDuration = 160\r\n", 200,
                     {"DTMF 5"}, {}},
        in_call_case{"InfoCallingNumber", "INFO", "", "application/broadsoft",
                     "event flashhook\r\ncalling-number: 5551234\r\n", 200, {"SCRI 5551234 pending"}, {}},
        in_call_case{"InfoStopWaitingTone", "INFO", "", "application/broadsoft", "stop CallWaitingTone\r\n", 200,
                     {"SCRI"}, {}},
        // A line feed inside a value would start a second UI command.
        in_call_case{"InfoSignalWithLineFeed", "INFO", "", kDtmfRelay, "Signal=7\ndisplay INJECTED\r\n", 200,
                     {"DTMF 7"}, {"INJECTED"}},
        in_call_case{"InfoCallingNumberWithLineFeed", "INFO", "", "application/broadsoft",
                     "calling-number: 5551234\ndisplay INJECTED\r\n", 200, {"SCRI 5551234 pending"}, {"INJECTED"}},
        // Junk and a 60 KB body get a clear answer and change nothing.
        in_call_case{"InfoJunkBody", "INFO", "", "application/octet-stream", "\x01\x02\x7f junk;;==::\r\n", 200,
                     {}, {"DTMF", "SCRI"}},
        in_call_case{"InfoHugeBody", "INFO", "", "text/plain", std::string(60000, 'x'), 200, {}, {"DTMF", "SCRI"}},
        in_call_case{"InfoHugeSignal", "INFO", "", kDtmfRelay, "Signal=" + std::string(60000, '9') + "\r\n", 200,
                     {}, {std::string(1024, '9')}},
        // NOTIFY: refer answered 200 (with or without parameters, whatever the
        // sipfrag says); an unknown or missing Event 489.
        in_call_case{"NotifyRefer", "NOTIFY", "Event: refer", kSipfrag, "SIP/2.0 200 OK\r\n", 200, {}, {}},
        in_call_case{"NotifyReferWithId", "NOTIFY", "Event: refer;id=7", kSipfrag, "SIP/2.0 180 Ringing\r\n", 200,
                     {}, {}},
        in_call_case{"NotifyReferJunkSipfrag", "NOTIFY", "Event: refer", kSipfrag, "\x01garbage not a status\r\n",
                     200, {}, {}},
        in_call_case{"NotifyReferHugeBody", "NOTIFY", "Event: refer", kSipfrag, std::string(60000, 'S'), 200, {},
                     {}},
        in_call_case{"NotifyUnknownEvent", "NOTIFY", "Event: presence", "application/pidf+xml", "<x/>\r\n", 489, {},
                     {}},
        in_call_case{"NotifyWithoutEvent", "NOTIFY", "", kSipfrag, "SIP/2.0 200 OK\r\n", 489, {}, {}},
        // REFER that cannot be followed: no Refer-To 400, a target outside the
        // account's domain, server and proxy 403; no INVITE goes anywhere.
        in_call_case{"ReferWithoutReferTo", "REFER", "", "text/plain", "", 400, {}, {}},
        in_call_case{"ReferForeignTarget", "REFER", "Refer-To: <sip:3000@192.0.2.9>", "text/plain", "", 403, {},
                     {}},
        // A method nobody here knows.
        in_call_case{"UnknownMethod", "FROB", "", "text/plain", "", 501, {}, {}}),
    [](const ::testing::TestParamInfo<in_call_case> &i) { return std::string(i.param.name); });

// ---- one request outside any call ----------------------------------------------------------

struct no_dialog_case {
    const char *name;
    const char *method;
    const char *user;   // Request-URI and To user
    const char *totag;  // appended to the To header
    std::string hdr, ctype, body;
    int status;
    std::vector<std::string> texts;
    std::vector<std::string> args = {};
};
void PrintTo(const no_dialog_case &c, std::ostream *os) { *os << c.name; }

class ReqNoDialog : public CallRequests, public ::testing::WithParamInterface<no_dialog_case> {};

TEST_P(ReqNoDialog, Answer) {
    const no_dialog_case &c = GetParam();
    DeviceRig::options opt;
    opt.args = c.args;
    const std::string failed = rig_.start(opt);
    ASSERT_TRUE(failed.empty()) << failed;
    const size_t mark = rig_.mark();
    auto extra = keys(c.hdr, c.ctype, c.body);
    extra.insert(extra.end(), {"-key", "ruser", c.user, "-key", "totag", c.totag});
    ASSERT_TRUE(start_caller(caller_, "req_no_dialog.xml", c.method, rig_.sip_port, extra)) << caller_.error();
    const std::string far_failed = sipp_result(caller_);
    EXPECT_TRUE(far_failed.empty()) << far_failed << rig_.daemon.log();
    const std::string trace = sipp_trace(caller_);
    const int status = final_answer(caller_, 7, c.method, 1s);
    EXPECT_EQ(status, c.status) << trace << rig_.daemon.log();
    // An answer outside a dialog carries a To tag of its own.
    const traced_msg m = answer_with(trace, 7, c.method, status);
    if (std::string(c.totag).empty()) {
        EXPECT_FALSE(tag_of(m.header("To")).empty()) << trace;
    }
    if (std::string(c.method) == "OPTIONS" && status == 200) {
        const std::string allow = m.header("Allow");
        for (const char *method : {"INVITE", "ACK", "BYE", "CANCEL", "OPTIONS", "NOTIFY", "REFER", "REGISTER",
                                   "MESSAGE", "INFO", "SUBSCRIBE"})
            EXPECT_NE(allow.find(method), std::string::npos) << method << " not in Allow: " << allow;
    }
    size_t seen = 0;
    for (const std::string &t : c.texts) rig_.shown(t, 3s);
    EXPECT_TRUE(in_order(rig_.texts_since(mark), c.texts, &seen)) << show_missing(c.texts, seen, rig_.phone().out());
    EXPECT_TRUE(rig_.daemon.alive());
}

INSTANTIATE_TEST_SUITE_P(
    Requests, ReqNoDialog,
    ::testing::Values(
        no_dialog_case{"InfoUnknownCall", "INFO", "1001", ";tag=nosuchcall", "", kDtmfRelay, "Signal=5\r\n", 481,
                       {}},
        no_dialog_case{"ByeUnknownCall", "BYE", "1001", ";tag=nosuchcall", "", "text/plain", "", 481, {}},
        no_dialog_case{"ByeUnknownCallPmode1", "BYE", "1001", ";tag=nosuchcall", "", "text/plain", "", 200, {},
                       {"--pmode", "1"}},
        no_dialog_case{"ByeUnknownCallHugeBody", "BYE", "1001", ";tag=nosuchcall", "", "text/plain",
                       std::string(60000, 'B'), 481, {}},
        no_dialog_case{"CancelUnknown", "CANCEL", "1001", "", "", "text/plain", "", 481, {}},
        no_dialog_case{"ReferNoCall", "REFER", "1001", ";tag=nosuchcall", "Refer-To: <sip:3000@127.0.0.1>",
                       "text/plain", "", 400, {}},
        no_dialog_case{"NotifyWithoutEvent", "NOTIFY", "1001", "", "", "text/plain", "", 489, {}},
        no_dialog_case{"UnknownMethod", "FROB", "1001", "", "", "text/plain", "", 501, {}},
        // MESSAGE goes to the phone as "MSG <from> <id> <text>" and is answered 200;
        // one without a body is refused.
        no_dialog_case{"Message", "MESSAGE", "1001", "", "", "text/plain", "hello there", 200,
                       {"MSG 2002 0 hello there"}},
        no_dialog_case{"MessageWithoutBody", "MESSAGE", "1001", "", "", "text/plain", "", 400, {}},
        // OPTIONS: 200 with Allow for our user, 404 for one nobody here has.
        no_dialog_case{"OptionsOurUser", "OPTIONS", "1001", "", "", "text/plain", "", 200, {}},
        no_dialog_case{"OptionsUnknownUser", "OPTIONS", "9999", "", "", "text/plain", "", 404, {}}),
    [](const ::testing::TestParamInfo<no_dialog_case> &i) { return std::string(i.param.name); });

// ---- the far end hangs up ------------------------------------------------------------------

struct bye_case {
    const char *name;
    std::vector<std::string> args;
    std::string ctype, body;         // of the BYE
    std::vector<std::string> texts;  // parts of the phone's lines after the BYE, in order
};
void PrintTo(const bye_case &c, std::ostream *os) { *os << c.name; }

class ReqFarEndBye : public CallRequests, public ::testing::WithParamInterface<bye_case> {};

TEST_P(ReqFarEndBye, EndsTheCall) {
    const bye_case &c = GetParam();
    DeviceRig::options opt;
    opt.args = c.args;
    size_t mark = 0;
    ASSERT_TRUE(answered_call("req_bye.xml", "", keys("", c.ctype, c.body), opt, &mark));
    const std::string far_failed = sipp_result(caller_);
    EXPECT_TRUE(far_failed.empty()) << far_failed << rig_.daemon.log();
    EXPECT_EQ(final_answer(caller_, 2, "BYE", 1s), 200) << sipp_trace(caller_);
    for (const std::string &t : c.texts) rig_.shown(t, 3s);
    size_t seen = 0;
    EXPECT_TRUE(in_order_within(rig_.texts_since(mark), c.texts, &seen))
        << show_missing(c.texts, seen, rig_.phone().out());
    EXPECT_EQ(rig_.channels_left(), 0) << rig_.mgd_log();
    EXPECT_TRUE(rig_.daemon.alive());
}

const std::vector<std::string> kCallEnd0 = {"bz", "display CALL END", "CDR I 2002 \"Carol\" "};

INSTANTIATE_TEST_SUITE_P(
    Requests, ReqFarEndBye,
    ::testing::Values(bye_case{"Dialect0", {}, "text/plain", "", kCallEnd0},
                      bye_case{"Dialect1", {"--oldui"}, "text/plain", "", {"REASON CALLEND", "hu"}},
                      bye_case{"Dialect2",
                               {"--newui"},
                               "text/plain",
                               "",
                               {"info-type: CDR", "direction: IN", "number: 2002", "name: Carol"}},
                      // Whatever a BYE carries, it ends the call.
                      bye_case{"JunkBody", {}, "application/octet-stream", "\x01\x02 junk\r\n", kCallEnd0},
                      bye_case{"HugeBody", {}, "text/plain", std::string(60000, 'b'), kCallEnd0}),
    [](const ::testing::TestParamInfo<bye_case> &i) { return std::string(i.param.name); });

// With --auto-idle 5000 the line leaves the call-end state by itself 5 s after
// the far end hung up.
TEST_F(CallRequests, AutoIdleAfterFarEndBye) {
    DeviceRig::options opt;
    opt.args = {"--auto-idle", "5000"};
    size_t mark = 0;
    ASSERT_TRUE(answered_call("req_bye.xml", "", keys("", "text/plain", ""), opt, &mark));
    ASSERT_TRUE(rig_.shown("display CALL END", 10s)) << rig_.diag();
    const auto ended = std::chrono::steady_clock::now();
    ASSERT_TRUE(rig_.shown_count("idle", 1, 10s)) << rig_.diag();
    const auto after = std::chrono::steady_clock::now() - ended;
    EXPECT_GE(after, 4500ms);
    EXPECT_LE(after, 6500ms);
    EXPECT_TRUE(sipp_result(caller_).empty());
}

// Three telephone-event INFOs give the phone the digits 0, 1 and 2.
TEST_F(CallRequests, TelephoneEventInfosCount) {
    size_t mark = 0;
    ASSERT_TRUE(answered_call("req_info_events.xml", "", {}, {}, &mark));
    ASSERT_TRUE(rig_.shown("DTMF 2", 10s)) << rig_.diag() << sipp_trace(caller_);
    size_t seen = 0;
    const std::vector<std::string> want = {"DTMF 0", "DTMF 1", "DTMF 2"};
    EXPECT_TRUE(in_order(rig_.texts_since(mark), want, &seen)) << show_missing(want, seen, rig_.phone().out());
    ASSERT_TRUE(rig_.key("hu"));
    const std::string far_failed = sipp_result(caller_);
    EXPECT_TRUE(far_failed.empty()) << far_failed << rig_.daemon.log();
}

// ---- the caller's CANCEL -------------------------------------------------------------------

// While the phone rings: 200 to the CANCEL, 487 to the INVITE with the tag of
// the 180, and the phone stops ringing with the texts of its dialect.
struct ending_case {
    const char *name;
    std::vector<std::string> args;
    std::vector<std::string> texts;  // parts of lines, in order
    std::vector<std::string> never;  // no line may hold these
};
void PrintTo(const ending_case &c, std::ostream *os) { *os << c.name; }

class ReqCancelWhileRinging : public CallRequests, public ::testing::WithParamInterface<ending_case> {};

TEST_P(ReqCancelWhileRinging, RingingStops) {
    const ending_case &c = GetParam();
    DeviceRig::options opt;
    opt.args = c.args;
    const std::string failed = rig_.start(opt);
    ASSERT_TRUE(failed.empty()) << failed;
    ASSERT_TRUE(start_caller(caller_, "req_cancel_ringing.xml", "", rig_.sip_port, {"-key", "ruser", "1001"}))
        << caller_.error();
    ASSERT_TRUE(rig_.shown("rg1", 15s)) << rig_.diag();
    const size_t mark = rig_.mark();
    const std::string far_failed = sipp_result(caller_);
    EXPECT_TRUE(far_failed.empty()) << far_failed << rig_.daemon.log();
    const std::string trace = sipp_trace(caller_);
    EXPECT_EQ(final_answer(caller_, 1, "CANCEL", 1s), 200) << trace;
    const std::string ringing = tag_of(answer_with(trace, 1, "INVITE", 180).header("To"));
    const std::string cancelled = tag_of(answer_with(trace, 1, "INVITE", 487).header("To"));
    EXPECT_FALSE(ringing.empty()) << trace;
    EXPECT_EQ(cancelled, ringing) << trace;
    for (const std::string &t : c.texts) rig_.shown(t, 3s);
    std::this_thread::sleep_for(200ms);
    auto texts = rig_.texts_since(mark);
    size_t seen = 0;
    EXPECT_TRUE(in_order_within(texts, c.texts, &seen)) << show_missing(c.texts, seen, rig_.phone().out());
    for (const std::string &bad : c.never)
        for (const std::string &t : texts) EXPECT_EQ(t.find(bad), std::string::npos) << t;
    EXPECT_EQ(count_line(rig_.phone().out(), "CONNECTED"), 0u);
    EXPECT_EQ(rig_.channels_left(), 0) << rig_.mgd_log();
    EXPECT_TRUE(rig_.daemon.alive());
}

INSTANTIATE_TEST_SUITE_P(
    Requests, ReqCancelWhileRinging,
    ::testing::Values(ending_case{"Dialect0", {}, {"ss", "idle", "CDR I 2002 \"Carol\" 0 0"}, {}},
                      ending_case{"Dialect1", {"--oldui"}, {"hu"}, {"CDR", "info-type"}},
                      ending_case{"Dialect2",
                                  {"--newui"},
                                  {"info-type: CDR", "direction: IN", "number: 2002", "name: Carol", "start: 0",
                                   "duration: 0"},
                                  {}}),
    [](const ::testing::TestParamInfo<ending_case> &i) { return std::string(i.param.name); });

// The user hangs up a connected call: our BYE, and the texts of the dialect.
class ReqNearEndHangUp : public CallRequests, public ::testing::WithParamInterface<ending_case> {};

TEST_P(ReqNearEndHangUp, EndsTheCall) {
    const ending_case &c = GetParam();
    DeviceRig::options opt;
    opt.args = c.args;
    size_t mark = 0;
    ASSERT_TRUE(answered_call("req_held_here.xml", "", {}, opt, &mark));
    ASSERT_TRUE(rig_.key("hu"));
    const std::string far_failed = sipp_result(caller_);
    EXPECT_TRUE(far_failed.empty()) << far_failed << rig_.daemon.log();
    for (const std::string &t : c.texts) rig_.shown(t, 3s);
    std::this_thread::sleep_for(200ms);
    auto texts = rig_.texts_since(mark);
    size_t seen = 0;
    EXPECT_TRUE(in_order_within(texts, c.texts, &seen)) << show_missing(c.texts, seen, rig_.phone().out());
    for (const std::string &bad : c.never)
        for (const std::string &t : texts) EXPECT_EQ(t.find(bad), std::string::npos) << t;
    EXPECT_EQ(rig_.channels_left(), 0) << rig_.mgd_log();
}

INSTANTIATE_TEST_SUITE_P(
    Requests, ReqNearEndHangUp,
    ::testing::Values(ending_case{"Dialect0", {}, {"idle", "CDR I 2002 \"Carol\" "}, {}},
                      ending_case{"Dialect1", {"--oldui"}, {}, {"CDR", "info-type"}},
                      ending_case{"Dialect2", {"--newui"}, {"info-type: CDR", "direction: IN", "number: 2002"}, {}}),
    [](const ::testing::TestParamInfo<ending_case> &i) { return std::string(i.param.name); });

// A CANCEL naming another branch cancels nothing (481), one crossing our 200
// gets its 200 and cancels nothing either: the call is answered and lasts
// until the phone hangs up.
struct cancel_case {
    const char *name;
    const char *scenario;
    bool answer_first;  // the phone answers before the CANCEL
    int status;         // the CANCEL's answer
};
void PrintTo(const cancel_case &c, std::ostream *os) { *os << c.name; }

class ReqCancelNoEffect : public CallRequests, public ::testing::WithParamInterface<cancel_case> {};

TEST_P(ReqCancelNoEffect, CallGoesOn) {
    const cancel_case &c = GetParam();
    const std::string failed = rig_.start({});
    ASSERT_TRUE(failed.empty()) << failed;
    ASSERT_TRUE(start_caller(caller_, c.scenario, "", rig_.sip_port, {})) << caller_.error();
    ASSERT_TRUE(rig_.shown("rg1", 15s)) << rig_.diag();
    if (c.answer_first) {
        ASSERT_TRUE(rig_.key("hd"));
    }
    EXPECT_EQ(final_answer(caller_, 1, "CANCEL"), c.status) << sipp_trace(caller_) << rig_.daemon.log();
    if (!c.answer_first) {
        ASSERT_TRUE(rig_.key("hd"));
    }
    ASSERT_TRUE(rig_.shown("CONNECTED", 5s)) << rig_.diag();
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(count_line(rig_.phone().out(), "idle"), 0u) << rig_.phone().out();
    EXPECT_TRUE(answers_to(sipp_trace(caller_), 1, "INVITE").size() > 0);
    for (int s : answers_to(sipp_trace(caller_), 1, "INVITE")) EXPECT_NE(s, 487) << sipp_trace(caller_);
    ASSERT_TRUE(rig_.key("hu"));
    const std::string far_failed = sipp_result(caller_);
    EXPECT_TRUE(far_failed.empty()) << far_failed << rig_.daemon.log();
    EXPECT_EQ(rig_.channels_left(), 0) << rig_.mgd_log();
}

INSTANTIATE_TEST_SUITE_P(Requests, ReqCancelNoEffect,
                         ::testing::Values(cancel_case{"OtherBranch", "req_cancel_other_branch.xml", false, 481},
                                           cancel_case{"AfterOurAnswer", "req_cancel_answered.xml", true, 200}),
                         [](const ::testing::TestParamInfo<cancel_case> &i) { return std::string(i.param.name); });

// ---- the far end holds and takes back --------------------------------------------------------

// Held by the far end (a=sendonly): "music" in dialect 0 with music on hold,
// "held", the channel disabled in orv-mgd; taken back (a=sendrecv):
// "retrieved" and the channel enabled again.
struct far_hold_case {
    const char *name;
    std::vector<std::string> args;
    std::vector<std::string> texts;
    bool music;
};
void PrintTo(const far_hold_case &c, std::ostream *os) { *os << c.name; }

class ReqFarEndHold : public CallRequests, public ::testing::WithParamInterface<far_hold_case> {};

// The enable flags orv-mgd was asked for, in order ('1' or '0').
std::string enables(const std::string &mgd_log) {
    std::string out;
    for (const std::string &l : lines_of(mgd_log))
        if (l.find("\"code\":7,") != std::string::npos && l.find("\"error\"") == std::string::npos) {
            if (l.find("\"enable\":1") != std::string::npos) out += '1';
            else if (l.find("\"enable\":0") != std::string::npos) out += '0';
        }
    return out;
}

TEST_P(ReqFarEndHold, HeldAndRetrieved) {
    const far_hold_case &c = GetParam();
    DeviceRig::options opt;
    opt.args = c.args;
    size_t mark = 0;
    ASSERT_TRUE(answered_call("req_far_hold.xml", "", {}, opt, &mark));
    const std::string before = enables(rig_.mgd_log());
    ASSERT_TRUE(rig_.shown("held", 10s)) << rig_.diag() << sipp_trace(caller_);
    ASSERT_TRUE(rig_.shown("retrieved", 10s)) << rig_.diag() << sipp_trace(caller_);
    auto texts = rig_.texts_since(mark);
    size_t seen = 0;
    EXPECT_TRUE(in_order(texts, c.texts, &seen)) << show_missing(c.texts, seen, rig_.phone().out());
    if (!c.music) {
        EXPECT_EQ(count_line(rig_.phone().out(), "music"), 0u) << rig_.phone().out();
    }
    std::this_thread::sleep_for(200ms);
    const std::string now = enables(rig_.mgd_log());
    EXPECT_EQ(now.substr(0, std::min(before.size(), now.size())), before);
    EXPECT_EQ(now.substr(std::min(before.size(), now.size())), "01") << rig_.mgd_log();
    ASSERT_TRUE(rig_.key("hu"));
    const std::string far_failed = sipp_result(caller_);
    EXPECT_TRUE(far_failed.empty()) << far_failed << rig_.daemon.log();
}

INSTANTIATE_TEST_SUITE_P(
    Requests, ReqFarEndHold,
    ::testing::Values(far_hold_case{"MusicOnHold", {}, {"music", "held", "retrieved"}, true},
                      far_hold_case{"NoMusic", {"--music-on-hold", "0"}, {"held", "retrieved"}, false},
                      far_hold_case{"Dialect2", {"--newui"}, {"held", "retrieved"}, false}),
    [](const ::testing::TestParamInfo<far_hold_case> &i) { return std::string(i.param.name); });

// ---- the far end transfers us (REFER) -----------------------------------------------------

class ReqTransfer : public CallRequests {
protected:
    // The device with the target sipp at 127.0.0.2 as its proxy, a caller from
    // `scenario` sending Refer-To `refer_to`, the call answered.
    bool start_transfer(const std::string &scenario, const std::string &target_scenario,
                        const std::string &refer_to) {
        target_port_ = free_port("127.0.0.2");
        if (!target_.start(sipp_uas(target_scenario, target_port_, {}, "127.0.0.2"))) {
            ADD_FAILURE() << target_.error();
            return false;
        }
        DeviceRig::options opt;
        opt.proxy = "127.0.0.2:" + std::to_string(target_port_);
        std::string to = refer_to;
        for (size_t at = to.find("PORT"); at != std::string::npos; at = to.find("PORT"))
            to.replace(at, 4, std::to_string(target_port_));
        size_t mark = 0;
        return answered_call(scenario, "", keys("Refer-To: " + to, "text/plain", ""), opt, &mark);
    }
    Process target_{"orv-sipp-target"};
    int target_port_ = 0;
};

// The REFER is answered 202 and the target gets the INVITE; a Replaces header
// of the Refer-To goes into that INVITE. Then the transfer completes: the
// transferor is let go and the target is the line's call.
struct refer_case {
    const char *name;
    const char *refer_to;
    const char *replaces;  // expected in the target's INVITE, empty: none
};
void PrintTo(const refer_case &c, std::ostream *os) { *os << c.name; }

class ReqReferAccepted : public ReqTransfer, public ::testing::WithParamInterface<refer_case> {};

TEST_P(ReqReferAccepted, TargetCalled) {
    const refer_case &c = GetParam();
    ASSERT_TRUE(start_transfer("req_refer.xml", "req_refer_target.xml", c.refer_to));
    ASSERT_EQ(final_answer(caller_, 2, "REFER"), 202) << sipp_trace(caller_) << rig_.daemon.log();
    std::vector<traced_msg> invites;
    for (int i = 0; i < 100 && invites.empty(); ++i) {
        invites = received(sipp_trace(target_), "INVITE");
        if (invites.empty()) std::this_thread::sleep_for(50ms);
    }
    ASSERT_FALSE(invites.empty()) << sipp_trace(target_) << rig_.daemon.log();
    EXPECT_EQ(invites[0].start.rfind("INVITE sip:3000@127.0.0.2", 0), 0u) << invites[0].start;
    EXPECT_EQ(invites[0].header("Replaces"), c.replaces) << sipp_trace(target_);
    // The transferor is released, the target is the call now.
    const std::string caller_failed = sipp_result(caller_);
    EXPECT_TRUE(caller_failed.empty()) << caller_failed << rig_.daemon.log();
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(rig_.key("hu"));
    const std::string target_failed = sipp_result(target_);
    EXPECT_TRUE(target_failed.empty()) << target_failed << rig_.daemon.log();
    EXPECT_EQ(rig_.channels_left(), 0) << rig_.mgd_log();
    EXPECT_TRUE(rig_.daemon.alive());
}

INSTANTIATE_TEST_SUITE_P(
    Requests, ReqReferAccepted,
    ::testing::Values(refer_case{"Plain", "<sip:3000@127.0.0.2:PORT>", ""},
                      refer_case{"WithReplaces",
                                 "<sip:3000@127.0.0.2:PORT?Replaces=abc%40h.test%3Bto-tag%3D11%3Bfrom-tag%3D22>",
                                 "abc@h.test;to-tag=11;from-tag=22"}),
    [](const ::testing::TestParamInfo<refer_case> &i) { return std::string(i.param.name); });

// A second REFER while the transfer is in progress is refused with 491 (the
// scenario checks both answers); the transfer goes on.
TEST_F(ReqTransfer, SecondReferRefused) {
    ASSERT_TRUE(start_transfer("req_refer_twice.xml", "req_refer_target.xml", "<sip:3000@127.0.0.2:PORT>"));
    EXPECT_EQ(final_answer(caller_, 3, "REFER"), 491) << sipp_trace(caller_) << rig_.daemon.log();
    const std::string caller_failed = sipp_result(caller_);
    EXPECT_TRUE(caller_failed.empty()) << caller_failed << rig_.daemon.log();
    EXPECT_EQ(received(sipp_trace(target_), "INVITE").size(), 1u) << sipp_trace(target_);
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(rig_.key("hu"));
    const std::string target_failed = sipp_result(target_);
    EXPECT_TRUE(target_failed.empty()) << target_failed << rig_.daemon.log();
}

// The transferor hangs up while the target still rings, and the target then
// fails: nothing is left pointing at the ended call. The daemon lives on and
// the next call is answered and ends as usual.
TEST_F(ReqTransfer, TransferorByeDuringTransfer) {
    ASSERT_TRUE(start_transfer("req_refer_bye.xml", "req_refer_target_busy.xml", "<sip:3000@127.0.0.2:PORT>"));
    const std::string caller_failed = sipp_result(caller_);
    EXPECT_TRUE(caller_failed.empty()) << caller_failed << rig_.daemon.log();
    const std::string target_failed = sipp_result(target_);
    EXPECT_TRUE(target_failed.empty()) << target_failed << rig_.daemon.log();
    std::this_thread::sleep_for(2500ms);  // the session's release timer
    ASSERT_TRUE(rig_.daemon.alive()) << rig_.daemon.log();
    ASSERT_TRUE(rig_.key("hu"));
    std::this_thread::sleep_for(300ms);

    Process next{"orv-sipp-next"};
    const size_t rings = count_line(rig_.phone().out(), "rg1");
    ASSERT_TRUE(next.start(sipp_uac("uac_answer_far_bye.xml", "127.0.0.1:" + std::to_string(rig_.sip_port))));
    ASSERT_TRUE(rig_.shown_count("rg1", rings + 1, 10s)) << rig_.diag();
    ASSERT_TRUE(rig_.key("hd"));
    const std::string next_failed = sipp_result(next);
    EXPECT_TRUE(next_failed.empty()) << next_failed << rig_.daemon.log();
    EXPECT_TRUE(rig_.daemon.alive());
    EXPECT_EQ(rig_.channels_left(), 0) << rig_.mgd_log();
}

// ---- two calls on the line: flash, waiting calls, hold -------------------------------------

// The answer to a re-INVITE of ours, as the daemon logs it.
const char kReinviteAnswered[] = "200 response for re-INVITE";

// The device's re-INVITEs as the far end received them (CSeq above 1).
std::vector<traced_msg> reinvites(const Process &sipp) {
    std::vector<traced_msg> out;
    for (traced_msg &m : received(sipp_trace(sipp), "INVITE")) out.push_back(std::move(m));
    return out;
}

bool holds(const traced_msg &m) {
    return m.body.find("a=sendonly") != std::string::npos || m.body.find("a=inactive") != std::string::npos;
}

class ReqTwoCalls : public CallRequests {
protected:
    // A second caller from `scenario`; waits (bounded) until it got the 180.
    bool second_caller(const std::string &scenario, const std::vector<std::string> &extra = {}) {
        if (!second_.start(sipp_uac(scenario, "127.0.0.1:" + std::to_string(rig_.sip_port), extra))) {
            ADD_FAILURE() << second_.error();
            return false;
        }
        for (int i = 0; i < 200; ++i) {
            if (!received(sipp_trace(second_), "180").empty()) return true;
            std::this_thread::sleep_for(25ms);
        }
        ADD_FAILURE() << "no 180 for the second call\n" << sipp_trace(second_) << rig_.diag();
        return false;
    }
    // Ends the first caller's run: the device takes its call back if needed and
    // hangs up.
    void end_first(bool take_back) {
        if (take_back) {
            const size_t n = count_line(rig_.phone().out(), "CONNECTED") + count_line(rig_.phone().out(), "ss");
            EXPECT_TRUE(rig_.key(":retrieve"));
            for (int i = 0; i < 100 && count_line(rig_.phone().out(), "CONNECTED") +
                                               count_line(rig_.phone().out(), "ss") == n;
                 ++i)
                std::this_thread::sleep_for(20ms);
            std::this_thread::sleep_for(300ms);
        }
        EXPECT_TRUE(rig_.key("hu"));
        const std::string failed = sipp_result(caller_);
        EXPECT_TRUE(failed.empty()) << failed << rig_.diag();
    }
    Process second_{"orv-sipp-second"};
};

// A flash holds the call and gives dial tone; a second flash takes it back.
TEST_F(ReqTwoCalls, FlashHoldsAndTakesBack) {
    size_t mark = 0;
    ASSERT_TRUE(answered_call("req_held_here.xml", "", {}, {}, &mark));
    ASSERT_TRUE(rig_.key("hf"));
    ASSERT_TRUE(rig_.log_count(kReinviteAnswered, 1, 10s)) << rig_.diag();
    ASSERT_TRUE(rig_.shown("dl", 3s));
    std::vector<std::string> want = {"LED:ON", "dial", "dl"};
    size_t seen = 0;
    EXPECT_TRUE(in_order(rig_.texts_since(mark), want, &seen)) << show_missing(want, seen, rig_.phone().out());

    mark = rig_.mark();
    ASSERT_TRUE(rig_.key("hf"));
    ASSERT_TRUE(rig_.log_count(kReinviteAnswered, 2, 10s)) << rig_.diag();
    ASSERT_TRUE(rig_.shown("callstate 2002,Carol,", 3s)) << rig_.phone().out();
    want = {"ss", "callstate 2002,Carol,"};
    EXPECT_TRUE(in_order_within(rig_.texts_since(mark), want, &seen)) << show_missing(want, seen, rig_.phone().out());
    auto inv = reinvites(caller_);
    ASSERT_EQ(inv.size(), 2u) << sipp_trace(caller_);
    EXPECT_TRUE(holds(inv[0])) << inv[0].body;
    EXPECT_NE(inv[1].body.find("a=sendrecv"), std::string::npos) << inv[1].body;
    end_first(false);
}

// A waiting call taken back by a flash is answered 200 then and timed from
// then: with --max-pending-call 2 the flash swaps at once (no dial tone); with
// 3 the flash gives dial tone and a second flash answers it.
struct waiting_case {
    const char *name;
    std::vector<std::string> args;
    int flashes;
};
void PrintTo(const waiting_case &c, std::ostream *os) { *os << c.name; }

class ReqWaitingTakenBack : public ReqTwoCalls, public ::testing::WithParamInterface<waiting_case> {};

TEST_P(ReqWaitingTakenBack, AnsweredAndTimedFromThen) {
    const waiting_case &c = GetParam();
    DeviceRig::options opt;
    opt.args = c.args;
    size_t mark = 0;
    ASSERT_TRUE(answered_call("req_held_here.xml", "", {}, opt, &mark));
    ASSERT_TRUE(second_caller("req_waiting.xml"));
    // Long enough that a duration counted from the arrival would show.
    std::this_thread::sleep_for(1500ms);
    mark = rig_.mark();
    const size_t tones = count_line(rig_.phone().out(), "dl");
    ASSERT_TRUE(rig_.key("hf"));
    ASSERT_TRUE(rig_.log_count(kReinviteAnswered, 1, 10s)) << rig_.diag();
    if (c.flashes == 2) {
        ASSERT_TRUE(rig_.shown_count("dl", tones + 1, 3s)) << rig_.diag();
        std::this_thread::sleep_for(1000ms);
        ASSERT_TRUE(rig_.key("hf"));
    }
    ASSERT_TRUE(rig_.shown("callstate 2003,Dave,", 5s)) << rig_.diag();
    auto texts = rig_.texts_since(mark);
    std::vector<std::string> want = {"ss", "callstate 2003,Dave,0"};
    if (c.flashes == 2) want.insert(want.begin(), "dl");
    size_t seen = 0;
    EXPECT_TRUE(in_order(texts, want, &seen)) << show_missing(want, seen, rig_.phone().out());
    if (c.flashes == 1) {
        for (const std::string &t : texts) EXPECT_NE(t, "dl") << rig_.phone().out();
    }
    EXPECT_FALSE(answer_with(sipp_trace(second_), 1, "INVITE", 200).start.empty()) << sipp_trace(second_);
    // The first call was held once and is still there.
    auto inv = reinvites(caller_);
    ASSERT_EQ(inv.size(), 1u) << sipp_trace(caller_);
    EXPECT_TRUE(holds(inv[0])) << inv[0].body;

    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(rig_.key("hu"));
    const std::string second_failed = sipp_result(second_);
    EXPECT_TRUE(second_failed.empty()) << second_failed << rig_.diag();
    std::this_thread::sleep_for(300ms);
    end_first(true);
    EXPECT_EQ(rig_.channels_left(), 0) << rig_.mgd_log();
}

INSTANTIATE_TEST_SUITE_P(Requests, ReqWaitingTakenBack,
                         ::testing::Values(waiting_case{"FlashSwapsAtTheLimit", {}, 1},
                                           waiting_case{"SecondFlashFromDialTone", {"--max-pending-call", "3"}, 2}),
                         [](const ::testing::TestParamInfo<waiting_case> &i) { return std::string(i.param.name); });

// The caller of a waiting call gives up: 200, 487, and the missed call is
// reported ("CDR I") only when the called number is one of our account's; the
// call in progress is not touched. A call for a number that is not ours waits
// only in peer-to-peer operation (otherwise it is refused with 404 at once);
// there it still gets the first account, so only the called number can tell.
struct missed_case {
    const char *name;
    const char *called;
    bool reported;
    std::vector<std::string> args = {};
};
void PrintTo(const missed_case &c, std::ostream *os) { *os << c.name; }

class ReqCancelWaiting : public ReqTwoCalls, public ::testing::WithParamInterface<missed_case> {};

TEST_P(ReqCancelWaiting, MissedCallReport) {
    const missed_case &c = GetParam();
    DeviceRig::options opt;
    opt.args = c.args;
    size_t mark = 0;
    ASSERT_TRUE(answered_call("req_held_here.xml", "", {}, opt, &mark));
    ASSERT_TRUE(second_caller("req_cancel_ringing.xml", {"-key", "ruser", c.called}));
    const std::string second_failed = sipp_result(second_);
    EXPECT_TRUE(second_failed.empty()) << second_failed << rig_.diag();
    EXPECT_EQ(rig_.shown("CDR I 2002 \"Carol\" 0 0", c.reported ? 3s : 1s), c.reported) << rig_.phone().out();
    std::this_thread::sleep_for(300ms);
    auto texts = rig_.texts_since(mark);
    for (const std::string &t : texts) {
        EXPECT_NE(t, "idle") << rig_.phone().out();
        EXPECT_EQ(t.find("CALL END"), std::string::npos) << rig_.phone().out();
        if (!c.reported) {
            EXPECT_EQ(t.find("CDR"), std::string::npos) << rig_.phone().out();
        }
    }
    EXPECT_TRUE(reinvites(caller_).empty()) << sipp_trace(caller_);
    end_first(false);
    EXPECT_EQ(rig_.channels_left(), 0) << rig_.mgd_log();
}

INSTANTIATE_TEST_SUITE_P(Requests, ReqCancelWaiting,
                         ::testing::Values(missed_case{"OurNumber", "1001", true},
                                           missed_case{"OurNumberP2p", "1001", true, {"--p2p"}},
                                           missed_case{"NotOurNumberP2p", "3999", false, {"--p2p"}}),
                         [](const ::testing::TestParamInfo<missed_case> &i) { return std::string(i.param.name); });

// Held here with the hold key, the far end hangs up: 200, the call-end texts,
// its channel closed. With no current call the record carries the line's
// names: the number dialled (none) and no display name.
TEST_F(ReqTwoCalls, ByeForTheHeldCall) {
    size_t mark = 0;
    ASSERT_TRUE(answered_call("req_bye_when_held.xml", "", {}, {}, &mark));
    ASSERT_TRUE(rig_.key(":hold"));
    ASSERT_TRUE(rig_.shown("display HOLDING", 5s));
    const std::string failed = sipp_result(caller_);
    EXPECT_TRUE(failed.empty()) << failed << rig_.diag();
    EXPECT_EQ(final_answer(caller_, 2, "BYE", 1s), 200);
    for (const char *t : {"bz", "display CALL END", "CDR I  \"\" "}) rig_.shown(t, 3s);
    const std::vector<std::string> want = {"display HOLDING", "bz", "display CALL END", "CDR I  \"\" "};
    size_t seen = 0;
    EXPECT_TRUE(in_order_within(rig_.texts_since(mark), want, &seen)) << show_missing(want, seen, rig_.phone().out());
    EXPECT_EQ(rig_.channels_left(), 0) << rig_.mgd_log();
    EXPECT_TRUE(rig_.daemon.alive());
}

// A new call arriving while a call is held with the hold key (and then given
// up by its caller) ends no held call: the held call is taken back and ends
// the ordinary way.
TEST_F(ReqTwoCalls, WaitingCallWhileHoldingEndsNoHeldCall) {
    // Room for a waiting call beside the held one.
    DeviceRig::options opt;
    opt.args = {"--max-pending-call", "3"};
    size_t mark = 0;
    ASSERT_TRUE(answered_call("req_held_here.xml", "", {}, opt, &mark));
    ASSERT_TRUE(rig_.key(":hold"));
    ASSERT_TRUE(rig_.log_count(kReinviteAnswered, 1, 10s)) << rig_.diag();
    ASSERT_TRUE(second_caller("req_cancel_ringing.xml", {"-key", "ruser", "1001"}));
    const std::string second_failed = sipp_result(second_);
    EXPECT_TRUE(second_failed.empty()) << second_failed << rig_.diag();
    std::this_thread::sleep_for(500ms);
    for (const std::string &t : rig_.texts_since(mark)) EXPECT_EQ(t.find("CALL END"), std::string::npos) << t;
    for (const traced_msg &m : parse_trace(sipp_trace(caller_)))
        EXPECT_FALSE(m.received && m.method() == "BYE") << sipp_trace(caller_);
    // Unhold: the held call is still there to take back.
    ASSERT_TRUE(rig_.key(":hold"));
    ASSERT_TRUE(rig_.log_count(kReinviteAnswered, 2, 10s)) << rig_.diag();
    end_first(false);
    EXPECT_EQ(rig_.channels_left(), 0) << rig_.mgd_log();
}

// A REFER on a call that is not the line's current one (held while another
// call is up) is refused with 400; both calls go on.
TEST_F(ReqTwoCalls, ReferOnHeldCallRefused) {
    size_t mark = 0;
    ASSERT_TRUE(answered_call("req_refer_when_held.xml", "", {}, {}, &mark));
    ASSERT_TRUE(second_caller("req_waiting.xml"));
    // At the limit of pending calls the flash swaps: Carol held, Dave answered.
    ASSERT_TRUE(rig_.key("hf"));
    ASSERT_TRUE(rig_.shown("callstate 2003,Dave,", 5s)) << rig_.diag();
    EXPECT_EQ(final_answer(caller_, 2, "REFER"), 400) << sipp_trace(caller_) << rig_.daemon.log();
    std::this_thread::sleep_for(300ms);
    for (const std::string &t : rig_.texts_since(mark)) EXPECT_EQ(t.find("CALL END"), std::string::npos) << t;
    ASSERT_TRUE(rig_.key("hu"));
    const std::string second_failed = sipp_result(second_);
    EXPECT_TRUE(second_failed.empty()) << second_failed << rig_.diag();
    std::this_thread::sleep_for(300ms);
    end_first(true);
    EXPECT_EQ(rig_.channels_left(), 0) << rig_.mgd_log();
}

// ---- the far end takes back a call held on an idle line ---------------------------------------

// While it rings back the user lifts the handset (connected, the indication
// tone 500 ms later), rejects the ring (our BYE at once: the far end's
// re-INVITE was answered already, so no final response can refuse it), or
// lets it ring: after the ring time-out (the shortest the store allows, 32 s)
// our BYE and the ring stopped, with no call record.
struct retrieving_case {
    const char *name;
    const char *key;  // what the user does while it rings back; nullptr: nothing
    bool connects;
    std::string syscfg;              // the daemon's store
    std::vector<std::string> texts;  // parts of the lines shown after the ring back, in order
    std::vector<std::string> never;  // no line after the ring back may hold these
    // Timed from the key (or, with none, from the ring back): a phone text, or
    // "BYE", the far end receiving ours.
    const char *timed;
    std::chrono::milliseconds earliest, latest;
};
void PrintTo(const retrieving_case &c, std::ostream *os) { *os << c.name; }

class ReqRetrieving : public ReqTwoCalls, public ::testing::WithParamInterface<retrieving_case> {
protected:
    // How often the timed event happened so far.
    size_t timed_count(const char *what) {
        if (std::string(what) == "BYE") return received(sipp_trace(caller_), "BYE").size();
        return count_line(rig_.phone().out(), what);
    }
};

TEST_P(ReqRetrieving, RingsBack) {
    const retrieving_case &c = GetParam();
    DeviceRig::options opt;
    opt.syscfg = c.syscfg;
    size_t mark = 0;
    ASSERT_TRUE(answered_call("req_retrieve_idle.xml", "", {}, opt, &mark));
    ASSERT_TRUE(rig_.key("hf"));
    ASSERT_TRUE(rig_.log_count(kReinviteAnswered, 1, 10s)) << rig_.diag();
    ASSERT_TRUE(rig_.key("hu"));  // the handset goes down with the call held
    ASSERT_TRUE(rig_.shown("lchold", 5s)) << rig_.diag() << sipp_trace(caller_);
    const auto rung = std::chrono::steady_clock::now();
    const size_t before = timed_count(c.timed);
    std::vector<std::string> want = {"SCRI PICK UP TO RECONNECT 2002", "lchold"};
    size_t seen = 0;
    EXPECT_TRUE(in_order(rig_.texts_since(mark), want, &seen)) << show_missing(want, seen, rig_.phone().out());

    mark = rig_.mark();
    auto from = rung;
    if (c.key) {
        from = std::chrono::steady_clock::now();
        ASSERT_TRUE(rig_.key(c.key));
    }
    // Waits well past the latest moment, so that a late event shows as late.
    const auto give_up = from + c.latest + 5s;
    while (timed_count(c.timed) == before && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(20ms);
    const auto after = std::chrono::steady_clock::now() - from;
    ASSERT_GT(timed_count(c.timed), before) << "no " << c.timed << "\n" << rig_.diag() << sipp_trace(caller_);
    if (c.earliest > 0ms) {
        EXPECT_GE(after, c.earliest) << c.timed;
    }
    EXPECT_LE(after, c.latest) << c.timed;

    for (const std::string &t : c.texts) rig_.shown(t, 2s);
    std::this_thread::sleep_for(300ms);
    const auto texts = rig_.texts_since(mark);
    EXPECT_TRUE(in_order_within(texts, c.texts, &seen)) << show_missing(c.texts, seen, rig_.phone().out());
    for (const std::string &bad : c.never)
        for (const std::string &t : texts) EXPECT_EQ(t.find(bad), std::string::npos) << rig_.phone().out();
    if (c.connects) {
        ASSERT_TRUE(rig_.key("hu"));
    }
    // Every way the far end gets our BYE, and only one.
    const std::string failed = sipp_result(caller_);
    EXPECT_TRUE(failed.empty()) << failed << rig_.diag();
    EXPECT_EQ(received(sipp_trace(caller_), "BYE").size(), 1u) << sipp_trace(caller_);
    EXPECT_EQ(rig_.channels_left(), 0) << rig_.mgd_log();
}

INSTANTIATE_TEST_SUITE_P(
    Requests, ReqRetrieving,
    ::testing::Values(retrieving_case{"Lifted",
                                      "hd",
                                      true,
                                      "",
                                      {"ss", "callstate 2002,Carol,", "tonef5"},
                                      {"CDR", "idle"},
                                      "tonef5",
                                      450ms,
                                      1500ms},
                      retrieving_case{"Rejected",
                                      "hu",
                                      false,
                                      "",
                                      {"ss", "idle", "CDR I 2002 \"Carol\" 0 0"},
                                      {"callstate", "tonef5"},
                                      "BYE",
                                      0ms,
                                      1500ms},
                      // Nothing pending any more: the pending display clears.
                      retrieving_case{"TimedOut",
                                      nullptr,
                                      false,
                                      "UNANSWER_EXP=32\n",
                                      {"ss", "idle", "SCRI", "LED:OFF"},
                                      {"CDR", "callstate", "tonef5", "pending", "LED:ON"},
                                      "BYE",
                                      31800ms,
                                      34000ms}),
    [](const ::testing::TestParamInfo<retrieving_case> &i) { return std::string(i.param.name); });

// ---- dispatch keys (--dispatch) -----------------------------------------------------------------

// What the far ends saw of the device: re-INVITEs and BYEs to the first call
// (Carol), and the second call's (Dave's) answers and re-INVITEs.
struct far_ends_seen {
    int a_reinvites = 0, a_byes = 0, b_answered = 0, b_rejected = 0, b_reinvites = 0;
    bool operator==(const far_ends_seen &o) const {
        return a_reinvites == o.a_reinvites && a_byes == o.a_byes && b_answered == o.b_answered &&
               b_rejected == o.b_rejected && b_reinvites == o.b_reinvites;
    }
};
std::ostream &operator<<(std::ostream &os, const far_ends_seen &f) {
    return os << "{A re-INVITE " << f.a_reinvites << ", A BYE " << f.a_byes << ", B 200 " << f.b_answered
              << ", B 486 " << f.b_rejected << ", B re-INVITE " << f.b_reinvites << "}";
}
far_ends_seen operator-(const far_ends_seen &x, const far_ends_seen &y) {
    return {x.a_reinvites - y.a_reinvites, x.a_byes - y.a_byes, x.b_answered - y.b_answered,
            x.b_rejected - y.b_rejected, x.b_reinvites - y.b_reinvites};
}

enum class head { none, held, waiting };

struct dispatch_case {
    const char *name;
    int key;  // DISPATCH 1 keep-hold .. 5 hold-answer
    head first;
    far_ends_seen effect;
};
void PrintTo(const dispatch_case &c, std::ostream *os) { *os << c.name; }

class ReqDispatch : public ReqTwoCalls, public ::testing::WithParamInterface<dispatch_case> {
protected:
    far_ends_seen seen() {
        far_ends_seen f;
        for (const traced_msg &m : parse_trace(sipp_trace(caller_)))
            if (m.received && m.status() == 0) {
                if (m.method() == "INVITE") ++f.a_reinvites;
                if (m.method() == "BYE") ++f.a_byes;
            }
        if (second_.pid() > 0)
            for (const traced_msg &m : parse_trace(sipp_trace(second_))) {
                if (!m.received) continue;
                if (m.method() == "INVITE" && m.status() == 200 && cseq_number(m.header("CSeq")) == 1) ++f.b_answered;
                if (m.method() == "INVITE" && m.status() == 486) ++f.b_rejected;
                if (m.method() == "INVITE" && m.status() == 0) ++f.b_reinvites;
            }
        return f;
    }
};

TEST_P(ReqDispatch, KeyOnHeadCall) {
    const dispatch_case &c = GetParam();
    DeviceRig::options opt;
    opt.args = {"--dispatch"};
    size_t mark = 0;
    ASSERT_TRUE(answered_call("req_held_here.xml", "", {}, opt, &mark));
    if (c.first != head::none) {
        ASSERT_TRUE(second_caller("req_waiting.xml"));
    }
    if (c.first == head::held) {
        // The flash at the limit of pending calls swaps: Carol held, Dave answered.
        ASSERT_TRUE(rig_.key("hf"));
        ASSERT_TRUE(rig_.shown("callstate 2003,Dave,", 5s)) << rig_.diag();
    }
    std::this_thread::sleep_for(500ms);
    const far_ends_seen before = seen();
    mark = rig_.mark();
    ASSERT_TRUE(rig_.key("DISPATCH " + std::to_string(c.key)));
    std::this_thread::sleep_for(1200ms);
    EXPECT_EQ(seen() - before, c.effect) << sipp_trace(caller_) << sipp_trace(second_) << rig_.daemon.log();
    if (c.first == head::none) {
        EXPECT_TRUE(rig_.log_count("No pending call", 1, 1s));
    }
    if (c.key == 3 && c.first == head::none) {
        // Refused like every key with nothing pending.
        for (const std::string &t : rig_.texts_since(mark)) EXPECT_EQ(t.find("callstate"), std::string::npos) << t;
    } else if (c.key == 3) {
        // Keep waiting: only the connected report of the current call.
        const std::string current = c.first == head::held ? "callstate 2003,Dave," : "callstate 2002,Carol,";
        size_t at = 0;
        EXPECT_TRUE(in_order_within(rig_.texts_since(mark), {current}, &at)) << rig_.phone().out();
    }
    EXPECT_TRUE(rig_.daemon.alive());
}

// Nothing pending, or a held call at the head: no key answers, rejects, holds
// or hangs up anything (keep-wait only repeats the connected report).
constexpr far_ends_seen kNothing{};

INSTANTIATE_TEST_SUITE_P(
    Requests, ReqDispatch,
    ::testing::Values(dispatch_case{"KeepHoldEmpty", 1, head::none, kNothing},
                      dispatch_case{"KeepRejectEmpty", 2, head::none, kNothing},
                      dispatch_case{"KeepWaitEmpty", 3, head::none, kNothing},
                      dispatch_case{"DropAnswerEmpty", 4, head::none, kNothing},
                      dispatch_case{"HoldAnswerEmpty", 5, head::none, kNothing},
                      dispatch_case{"KeepHoldHeld", 1, head::held, kNothing},
                      dispatch_case{"KeepRejectHeld", 2, head::held, kNothing},
                      dispatch_case{"KeepWaitHeld", 3, head::held, kNothing},
                      dispatch_case{"DropAnswerHeld", 4, head::held, kNothing},
                      dispatch_case{"HoldAnswerHeld", 5, head::held, kNothing},
                      // A waiting call at the head: answered and held 100 ms later;
                      // refused 486; left waiting; answered after our BYE to the
                      // current call; answered after our hold of the current call.
                      dispatch_case{"KeepHoldWaiting", 1, head::waiting, {0, 0, 1, 0, 1}},
                      dispatch_case{"KeepRejectWaiting", 2, head::waiting, {0, 0, 0, 1, 0}},
                      dispatch_case{"KeepWaitWaiting", 3, head::waiting, kNothing},
                      dispatch_case{"DropAnswerWaiting", 4, head::waiting, {0, 1, 1, 0, 0}},
                      dispatch_case{"HoldAnswerWaiting", 5, head::waiting, {1, 0, 1, 0, 0}}),
    [](const ::testing::TestParamInfo<dispatch_case> &i) { return std::string(i.param.name); });

}  // namespace
}  // namespace orvtest
