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
        std::string why = daemon_env_problem();
        if (why.empty()) why = sipp_problem();
        if (!why.empty()) GTEST_SKIP() << why;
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

class InCall : public CallRequests, public ::testing::WithParamInterface<in_call_case> {};

TEST_P(InCall, AnswerAndTexts) {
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
    Requests, InCall,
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

class NoDialog : public CallRequests, public ::testing::WithParamInterface<no_dialog_case> {};

TEST_P(NoDialog, Answer) {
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
    Requests, NoDialog,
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

}  // namespace
}  // namespace orvtest
