// Operation modes seen from the far end of a real call: the whole daemon runs
// with --mode N, orv-phone lifts the handset, dials and presses keys, one sipp
// registers the account and a second plays the far end from a scenario kept in
// tests/system/sipp, failing its run on any message it does not expect. Where a
// row needs two far ends (the held call and the transfer target, user 2001) one
// sipp plays both (-m 2), its scenario branching on the INVITE's To; callers
// of the line are a further sipp sending to the daemon.
#include <gtest/gtest.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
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

class OperationMode : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::string why = rig_problem(); !why.empty()) GTEST_SKIP() << why;
    }

    // Registrar, far end, gateway, phone and the daemon in `mode`; returns once
    // the phone is connected to the far end.
    void connect_call(int mode, const std::string &scenario) {
        const int far_port = free_port();
        ASSERT_TRUE(far_.start(sipp_uas(scenario, far_port))) << far_.error();
        DeviceRig::options opt;
        opt.proxy = "127.0.0.1:" + std::to_string(far_port);
        opt.args = {"--mode", std::to_string(mode)};
        const std::string failed = rig_.start(opt);
        ASSERT_TRUE(failed.empty()) << failed;
        ASSERT_TRUE(rig_.dial_connected("2000")) << rig_.diag() << far_.out();
    }

    // As connect_call, with the far end's sipp and the daemon given more options.
    void connect_call_with(int mode, const std::string &scenario, const std::vector<std::string> &sipp_extra,
                           const std::vector<std::string> &daemon_extra) {
        const int far_port = free_port();
        ASSERT_TRUE(far_.start(sipp_uas(scenario, far_port, sipp_extra))) << far_.error();
        DeviceRig::options opt;
        opt.proxy = "127.0.0.1:" + std::to_string(far_port);
        opt.args = {"--mode", std::to_string(mode)};
        opt.args.insert(opt.args.end(), daemon_extra.begin(), daemon_extra.end());
        const std::string failed = rig_.start(opt);
        ASSERT_TRUE(failed.empty()) << failed;
        if (std::find(daemon_extra.begin(), daemon_extra.end(), "--newui") == daemon_extra.end()) {
            ASSERT_TRUE(rig_.dial_connected("2000")) << rig_.diag() << far_.out();
            return;
        }
        // Dialect 2 tells the answer by the state report.
        ASSERT_TRUE(rig_.off_hook()) << rig_.diag();
        ASSERT_TRUE(rig_.key("2000"));
        ASSERT_TRUE(rig_.shown("phone-state: CONNECTED", 20s)) << rig_.diag() << far_.out();
    }

    // A flash (or hold key) whose re-INVITE the far end has answered: the
    // daemon logged the n-th 200 to a re-INVITE.
    void held(int n = 1) {
        ASSERT_TRUE(rig_.log_count("200 response for re-INVITE", n)) << rig_.diag() << far_.out();
    }

    // Waits (bounded) until sipp received `n` requests of that method.
    bool far_got(const std::string &method, size_t n, std::chrono::milliseconds bound = 10s) {
        auto end = std::chrono::steady_clock::now() + bound;
        while (received(sipp_trace(far_), method).size() < n) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(50ms);
        }
        return true;
    }

    // sipp played its scenario to the end.
    void far_end_done() {
        const std::string failed = sipp_result(far_);
        EXPECT_TRUE(failed.empty()) << failed << rig_.daemon.log();
    }

    DeviceRig rig_;
    Process far_{"orv-sipp-far"};
};

// The REFER's Refer-To, from sipp's message trace.
std::string refer_to(const std::string &trace) {
    // Looks between the REFER's request line and the blank line that ends its headers, so the same
    // header in another message is not taken. Without a match the result is empty, and the
    // caller's search for sip:2001@ fails.
    std::istringstream in(trace);
    bool in_refer = false;
    for (std::string l; std::getline(in, l);) {
        if (!l.empty() && l.back() == '\r') l.pop_back();
        if (l.rfind("REFER sip:", 0) == 0) in_refer = true;
        else if (l.empty()) in_refer = false;
        else if (in_refer && strncasecmp(l.c_str(), "Refer-To:", 9) == 0) return l;
    }
    return {};
}

// The requests sipp received on the call to that user (its INVITE's To).
std::vector<traced_msg> on_call_to(const std::string &trace, const std::string &user, const std::string &method) {
    std::string call_id;
    for (const traced_msg &m : received(trace, "INVITE"))
        if (m.header("To").find("sip:" + user + "@") != std::string::npos) {
            call_id = m.header("Call-ID");
            break;
        }
    std::vector<traced_msg> out;
    if (call_id.empty()) return out;
    for (traced_msg &m : received(trace, method))
        if (m.header("Call-ID") == call_id) out.push_back(std::move(m));
    return out;
}

// The dialog of the call to that user, as a Replaces value names it from our
// side: "Call-ID;to-tag=THEIRS;from-tag=OURS".
std::string replaces_for(const std::string &trace, const std::string &user) {
    for (const traced_msg &m : received(trace, "INVITE"))
        if (m.header("To").find("sip:" + user + "@") != std::string::npos && tag_of(m.header("To")).empty()) {
            // Their tag is in the To of our ACK.
            for (const traced_msg &a : received(trace, "ACK"))
                if (a.header("Call-ID") == m.header("Call-ID"))
                    return m.header("Call-ID") + ";to-tag=" + tag_of(a.header("To")) +
                           ";from-tag=" + tag_of(m.header("From"));
        }
    return {};
}

std::string unescaped(const std::string &s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size()) {
            out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// The Replaces value a Refer-To carries (its name in any case), unescaped;
// empty without one.
std::string replaces_in(const std::string &refer_to) {
    std::string lower = refer_to;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char ch) { return std::tolower(ch); });
    auto at = lower.find("replaces=");
    if (at == std::string::npos) return {};
    at += 9;
    return unescaped(refer_to.substr(at, refer_to.find_first_of(">&", at) - at));
}

size_t count_of(const std::vector<std::string> &texts, const std::string &text) {
    return static_cast<size_t>(std::count(texts.begin(), texts.end(), text));
}

TEST_F(OperationMode, Mode1RefersTheTypedTargetAtOnceAndNeverCallsIt) {
    ASSERT_NO_FATAL_FAILURE(connect_call(1, "mode1_refer.xml"));
    ASSERT_TRUE(rig_.phone().write_stdin(":transfer\n"));
    ASSERT_TRUE(rig_.phone().wait_for_output("dl", 10s)) << rig_.phone().out() << far_.out() << rig_.daemon.log();
    // The hold is settled before the target is typed.
    ASSERT_TRUE(rig_.daemon.wait_for_log("200 response for re-INVITE", 10s)) << far_.out() << rig_.daemon.log();
    const size_t before_target = lines_of(rig_.phone().out()).size();
    ASSERT_TRUE(rig_.phone().write_stdin("2001\n"));
    ASSERT_NO_FATAL_FAILURE(far_end_done());

    auto texts = lines_of(rig_.phone().out());
    texts.erase(texts.begin(), texts.begin() + static_cast<long>(before_target));
    EXPECT_NE(std::find(texts.begin(), texts.end(), "idle"), texts.end()) << "the line is idle\n" << rig_.phone().out();
    for (const std::string &t : texts) EXPECT_EQ(t.find("CONNECTING"), std::string::npos) << rig_.phone().out();
    const std::string trace = sipp_trace(far_);
    EXPECT_EQ(methods_received(trace), (std::vector<std::string>{"INVITE", "ACK", "INVITE", "ACK", "REFER"}))
        << "no INVITE to the target\n" << trace;
    const std::string to = refer_to(trace);
    EXPECT_NE(to.find("sip:2001@"), std::string::npos) << to;
    EXPECT_EQ(to.find("eplaces"), std::string::npos) << "a blind transfer: " << to;
    EXPECT_TRUE(rig_.daemon.alive());
}

TEST_F(OperationMode, Mode4FlashIsAnInfoAndTheCallStaysUp) {
    ASSERT_NO_FATAL_FAILURE(connect_call(4, "mode4_flash.xml"));
    const size_t before_flash = lines_of(rig_.phone().out()).size();
    ASSERT_TRUE(rig_.phone().write_stdin("hf\n"));
    // The far end gets the INFO while the call is up; only then do we hang up.
    bool info_seen = false;
    for (int i = 0; i < 100 && !info_seen; ++i) {
        std::this_thread::sleep_for(100ms);
        auto got = methods_received(sipp_trace(far_));
        info_seen = std::find(got.begin(), got.end(), "INFO") != got.end();
    }
    ASSERT_TRUE(info_seen) << far_.out() << rig_.daemon.log();
    std::this_thread::sleep_for(300ms);  // room for the INFO's 200 to come back
    ASSERT_TRUE(rig_.phone().write_stdin("hu\n"));
    ASSERT_NO_FATAL_FAILURE(far_end_done());

    auto texts = lines_of(rig_.phone().out());
    texts.erase(texts.begin(), texts.begin() + static_cast<long>(before_flash));
    for (const std::string &t : texts) {
        EXPECT_NE(t, "dl") << "a flash in mode 4 gives no dial tone\n" << rig_.phone().out();
        EXPECT_NE(t, "display HOLDING") << rig_.phone().out();
    }
    const std::string trace = sipp_trace(far_);
    EXPECT_EQ(methods_received(trace), (std::vector<std::string>{"INVITE", "ACK", "INFO", "BYE"})) << trace;
    EXPECT_TRUE(rig_.daemon.alive());
}

// Mode 2: a flash, the target typed, and the hang-up within 2 s: the held call
// is referred to the target without Replaces and nobody calls the target. The
// texts of both dialects: the wait for the hang-up, then nothing pending.
struct blind_case {
    const char *name;
    bool newui;
    const char *flashed;                // shown once the flash gave dial tone
    const char *typed;                  // shown once the target was typed
    std::vector<std::string> hung_up;   // shown from the target on, in order
};
void PrintTo(const blind_case &c, std::ostream *os) { *os << c.name; }

class Mode2Blind : public OperationMode, public ::testing::WithParamInterface<blind_case> {};

TEST_P(Mode2Blind, HangUpWithin2sRefersTheHeldCall) {
    const blind_case &c = GetParam();
    std::vector<std::string> daemon_extra;
    if (c.newui) daemon_extra.push_back("--newui");
    ASSERT_NO_FATAL_FAILURE(connect_call_with(2, "mode2_blind.xml", {}, daemon_extra));
    const size_t flashed = rig_.mark();
    ASSERT_TRUE(rig_.key("hf"));
    ASSERT_TRUE(rig_.shown_count(c.flashed, count_line(rig_.phone().out(), c.flashed) + 1)) << rig_.diag();
    ASSERT_NO_FATAL_FAILURE(held());
    EXPECT_FALSE(rig_.texts_since(flashed).empty());
    const size_t before = rig_.mark();
    ASSERT_TRUE(rig_.key("2001"));
    ASSERT_TRUE(rig_.shown(c.typed, 5s)) << rig_.diag();
    ASSERT_TRUE(rig_.key("hu"));
    ASSERT_NO_FATAL_FAILURE(far_end_done());

    size_t seen = 0;
    EXPECT_TRUE(in_order_within(rig_.texts_since(before), c.hung_up, &seen))
        << "missing " << c.hung_up[std::min(seen, c.hung_up.size() - 1)] << "\n" << rig_.phone().out();
    const std::string trace = sipp_trace(far_);
    // sipp waited 2.5 s after the REFER: an INVITE to the target would be here.
    EXPECT_EQ(methods_received(trace), (std::vector<std::string>{"INVITE", "ACK", "INVITE", "ACK", "REFER"})) << trace;
    const std::string to = refer_to(trace);
    EXPECT_NE(to.find("sip:2001@"), std::string::npos) << to;
    EXPECT_EQ(to.find("eplaces"), std::string::npos) << "a blind transfer: " << to;
    EXPECT_TRUE(rig_.daemon.alive());
}

INSTANTIATE_TEST_SUITE_P(
    Dialects, Mode2Blind,
    ::testing::Values(blind_case{"Dialect0", false, "dl", "display HANGUP FOR BLNDXFR",
                                 {"ss", "display HANGUP FOR BLNDXFR", "SCRI", "LED:OFF"}},
                      blind_case{"Dialect2", true, "reason: hold", "message: HANGUP FOR BLIND TRANSFER",
                                 {"phone-state: DIALING", "message: HANGUP FOR BLIND TRANSFER", "phone-state: IDLE",
                                  "pending:"}}),
    [](const ::testing::TestParamInfo<blind_case> &i) { return std::string(i.param.name); });

// The transfer key while connected to the target, with the first call held: a
// REFER with Replaces to the held call, naming the target's call, and the line
// idle. Mode 2 calls the target only after the 2 s in which a hang-up would
// have been a blind transfer; mode 3 at once.
struct attended_case {
    const char *name;
    int mode;
    bool waits_2s;
};
void PrintTo(const attended_case &c, std::ostream *os) { *os << c.name; }

class AttendedTransfer : public OperationMode, public ::testing::WithParamInterface<attended_case> {};

TEST_P(AttendedTransfer, TransferKeyRefersTheHeldCallWithReplaces) {
    const attended_case &c = GetParam();
    ASSERT_NO_FATAL_FAILURE(connect_call_with(c.mode, "mode_attended.xml", {"-m", "2"}, {}));
    ASSERT_TRUE(rig_.key("hf"));
    ASSERT_TRUE(rig_.shown_count("dl", 2)) << rig_.diag();
    ASSERT_NO_FATAL_FAILURE(held());
    const auto typed = std::chrono::steady_clock::now();
    ASSERT_TRUE(rig_.key("2001"));
    if (c.waits_2s) {
        ASSERT_TRUE(rig_.shown("display HANGUP FOR BLNDXFR", 5s)) << rig_.diag();
        std::this_thread::sleep_for(1500ms);
        EXPECT_EQ(received(sipp_trace(far_), "INVITE").size(), 2u) << "no INVITE to the target within 2 s\n"
                                                                   << sipp_trace(far_);
    }
    ASSERT_TRUE(rig_.shown_count("CONNECTED", 2, 10s)) << rig_.diag() << far_.out();
    if (c.waits_2s) {
        EXPECT_GE(std::chrono::steady_clock::now() - typed, 2s);
    }
    const size_t before = rig_.mark();
    ASSERT_TRUE(rig_.key(":transfer"));
    ASSERT_NO_FATAL_FAILURE(far_end_done());

    const std::string trace = sipp_trace(far_);
    const auto refers = on_call_to(trace, "2000", "REFER");
    ASSERT_EQ(refers.size(), 1u) << "the REFER goes to the held call\n" << trace;
    EXPECT_TRUE(on_call_to(trace, "2001", "REFER").empty()) << trace;
    const std::string to = refers[0].header("Refer-To");
    EXPECT_NE(to.find("sip:2001@"), std::string::npos) << to;
    const std::string target_call = replaces_for(trace, "2001");
    ASSERT_FALSE(target_call.empty()) << trace;
    EXPECT_EQ(replaces_in(to), target_call) << to;
    EXPECT_EQ(received(trace, "INVITE").size(), 3u) << "the call, its hold, the target\n" << trace;
    EXPECT_EQ(count_of(rig_.texts_since(before), "idle"), 1u) << rig_.phone().out();
    EXPECT_TRUE(rig_.daemon.alive());
}

INSTANTIATE_TEST_SUITE_P(Modes, AttendedTransfer,
                         ::testing::Values(attended_case{"Mode2AfterTheTwoSeconds", 2, true},
                                           attended_case{"Mode3AtOnce", 3, false}),
                         [](const ::testing::TestParamInfo<attended_case> &i) { return std::string(i.param.name); });

// Mode 2 conference key with a held call: the current call (the target) is
// referred to conf_<our user> with Replaces naming the held call; the server's
// 202 or 403 ends the conference request.
struct conf_case {
    const char *name;
    const char *scenario;  // the server's answer to the REFER
    const char *logged;
};
void PrintTo(const conf_case &c, std::ostream *os) { *os << c.name; }

class Mode2Conference : public OperationMode, public ::testing::WithParamInterface<conf_case> {};

TEST_P(Mode2Conference, RefersTheCurrentCallToTheConferenceWithReplaces) {
    const conf_case &c = GetParam();
    ASSERT_NO_FATAL_FAILURE(connect_call_with(2, c.scenario, {"-m", "2"}, {}));
    ASSERT_TRUE(rig_.key("hf"));
    ASSERT_TRUE(rig_.shown_count("dl", 2)) << rig_.diag();
    ASSERT_NO_FATAL_FAILURE(held());
    ASSERT_TRUE(rig_.key("2001"));
    ASSERT_TRUE(rig_.shown_count("CONNECTED", 2, 10s)) << rig_.diag() << far_.out();
    ASSERT_TRUE(rig_.key(":conf"));
    ASSERT_TRUE(far_got("REFER", 1)) << rig_.diag() << far_.out();
    // The answer clears the conference request.
    EXPECT_TRUE(rig_.daemon.wait_for_log(c.logged, 5s)) << rig_.daemon.log();
    ASSERT_NO_FATAL_FAILURE(far_end_done());

    const std::string trace = sipp_trace(far_);
    const auto refers = on_call_to(trace, "2001", "REFER");
    ASSERT_EQ(refers.size(), 1u) << trace;
    EXPECT_TRUE(on_call_to(trace, "2000", "REFER").empty()) << trace;
    const std::string to = refers[0].header("Refer-To");
    EXPECT_NE(to.find("sip:conf_1001@"), std::string::npos) << to;
    const std::string held_call = replaces_for(trace, "2000");
    ASSERT_FALSE(held_call.empty()) << trace;
    EXPECT_EQ(replaces_in(to), held_call) << to;
    EXPECT_TRUE(rig_.daemon.alive());
}

INSTANTIATE_TEST_SUITE_P(Answers, Mode2Conference,
                         ::testing::Values(conf_case{"Accepted", "mode2_conf_accepted.xml", "conference refer accepted"},
                                           conf_case{"Forbidden", "mode2_conf_forbidden.xml", "conference refer failed"}),
                         [](const ::testing::TestParamInfo<conf_case> &i) { return std::string(i.param.name); });

// Mode 3 transfer key with nothing held: the usual transfer (hold, dial tone).
TEST_F(OperationMode, Mode3TransferKeyAloneHoldsAndGivesDialTone) {
    ASSERT_NO_FATAL_FAILURE(connect_call(3, "mode3_hold.xml"));
    const size_t before = rig_.mark();
    ASSERT_TRUE(rig_.key(":transfer"));
    ASSERT_NO_FATAL_FAILURE(far_end_done());
    size_t seen = 0;
    const std::vector<std::string> want = {"LED:ON", "dial", "dl"};
    EXPECT_TRUE(in_order(rig_.texts_since(before), want, &seen)) << rig_.phone().out();
    const std::string trace = sipp_trace(far_);
    EXPECT_EQ(methods_received(trace), (std::vector<std::string>{"INVITE", "ACK", "INVITE", "ACK"})) << trace;
    const auto invites = received(trace, "INVITE");
    ASSERT_EQ(invites.size(), 2u);
    const std::string &offer = invites[1].body;
    EXPECT_TRUE(offer.find("a=sendonly") != std::string::npos || offer.find("a=inactive") != std::string::npos ||
                offer.find("c=IN IP4 0.0.0.0") != std::string::npos)
        << "a hold offer:\n" << offer;
    EXPECT_TRUE(rig_.daemon.alive());
}

// Mode 4: the flash is an INFO and the call stays; the server then takes the
// call back with a re-INVITE, which is answered and followed by our BYE. The
// server's next call is answered at once while the handset is still up; after
// a hang-up it rings.
struct reoffer_case {
    const char *name;
    bool hang_up;
};
void PrintTo(const reoffer_case &c, std::ostream *os) { *os << c.name; }

class Mode4Retrieve : public OperationMode, public ::testing::WithParamInterface<reoffer_case> {};

TEST_P(Mode4Retrieve, TheServerTakesTheCallBackAndOffersItAgain) {
    const reoffer_case &c = GetParam();
    ASSERT_NO_FATAL_FAILURE(connect_call(4, "mode4_retrieve.xml"));
    const size_t before = rig_.mark();
    ASSERT_TRUE(rig_.key("hf"));
    ASSERT_NO_FATAL_FAILURE(far_end_done());
    const std::string trace = sipp_trace(far_);
    EXPECT_EQ(methods_received(trace), (std::vector<std::string>{"INVITE", "ACK", "INFO", "BYE"})) << trace;
    // The re-INVITE was answered before the BYE.
    bool answered = false;
    for (const traced_msg &m : received(trace, "200"))
        if (m.method() == "INVITE") answered = true;
    EXPECT_TRUE(answered) << trace;
    for (const std::string &t : rig_.texts_since(before)) {
        EXPECT_NE(t, "dl") << "no dial tone in mode 4\n" << rig_.phone().out();
        EXPECT_NE(t, "display HOLDING") << rig_.phone().out();
    }

    if (c.hang_up) {
        ASSERT_TRUE(rig_.key("hu"));
    }
    std::this_thread::sleep_for(200ms);
    const size_t offered = rig_.mark();
    Process caller{"orv-sipp-uac"};
    ASSERT_TRUE(caller.start(sipp_uac("uac_answer_far_bye.xml", "127.0.0.1:" + std::to_string(rig_.sip_port))))
        << caller.error();
    if (c.hang_up) {
        ASSERT_TRUE(rig_.shown("rg1", 10s)) << rig_.diag();
        std::this_thread::sleep_for(500ms);
        EXPECT_TRUE(received(sipp_trace(caller), "200").empty()) << "not answered with the handset down\n"
                                                                 << sipp_trace(caller);
        ASSERT_TRUE(rig_.key("hd"));
    }
    const std::string failed = sipp_result(caller, 20s);
    EXPECT_TRUE(failed.empty()) << failed << rig_.daemon.log();
    const auto texts = rig_.texts_since(offered);
    EXPECT_EQ(count_of(texts, "rg1"), c.hang_up ? 1u : 0u) << rig_.phone().out();
    EXPECT_FALSE(received(sipp_trace(caller), "200").empty()) << sipp_trace(caller);
    EXPECT_TRUE(rig_.daemon.alive());
}

INSTANTIATE_TEST_SUITE_P(Reoffer, Mode4Retrieve,
                         ::testing::Values(reoffer_case{"AnsweredAtOnce", false}, reoffer_case{"RingsAfterHangUp", true}),
                         [](const ::testing::TestParamInfo<reoffer_case> &i) { return std::string(i.param.name); });

// Mode 5 holds at most --max-pending-call - 1 calls: with 2, the first call
// held by a flash, the second call's hold key and flash are refused and it gets
// no re-INVITE. Both dialects: the flash's own texts, nothing for the refusals.
struct hold_limit_case {
    const char *name;
    bool newui;
    const char *flashed;    // the flash's dial tone
    const char *connected;  // the second call answered
    std::vector<std::string> not_after;  // never shown after the refusals
};
void PrintTo(const hold_limit_case &c, std::ostream *os) { *os << c.name; }

class Mode5HoldLimit : public OperationMode, public ::testing::WithParamInterface<hold_limit_case> {};

TEST_P(Mode5HoldLimit, ASecondHoldIsRefused) {
    const hold_limit_case &c = GetParam();
    std::vector<std::string> daemon_extra = {"--max-pending-call", "2"};
    if (c.newui) daemon_extra.push_back("--newui");
    ASSERT_NO_FATAL_FAILURE(connect_call_with(5, "mode5_hold_limit.xml", {"-m", "2"}, daemon_extra));
    ASSERT_TRUE(rig_.key("hf"));
    ASSERT_TRUE(rig_.shown_count(c.flashed, count_line(rig_.phone().out(), c.flashed) + 1)) << rig_.diag();
    ASSERT_NO_FATAL_FAILURE(held());
    ASSERT_TRUE(rig_.key("2001"));
    ASSERT_TRUE(rig_.shown("display PRESS 'Esc' FOR UNATTENDED TRANSFER", 5s)) << rig_.diag();
    ASSERT_TRUE(rig_.shown_count(c.connected, 2, 10s)) << rig_.diag() << far_.out();
    const size_t before = rig_.mark();
    ASSERT_TRUE(rig_.key(":hold"));
    ASSERT_TRUE(rig_.key("hf"));
    EXPECT_TRUE(rig_.log_count("disable retrieve", 2, 5s)) << rig_.daemon.log();
    std::this_thread::sleep_for(500ms);
    const auto after = rig_.texts_since(before);
    ASSERT_TRUE(rig_.key("hu"));
    ASSERT_NO_FATAL_FAILURE(far_end_done());

    const std::string trace = sipp_trace(far_);
    EXPECT_EQ(on_call_to(trace, "2000", "INVITE").size(), 2u) << "the call and its one hold\n" << trace;
    EXPECT_EQ(on_call_to(trace, "2001", "INVITE").size(), 1u) << "no re-INVITE to the second call\n" << trace;
    EXPECT_EQ(on_call_to(trace, "2001", "BYE").size(), 1u) << trace;
    for (const std::string &t : after)
        for (const std::string &no : c.not_after) EXPECT_EQ(t.find(no), std::string::npos) << rig_.phone().out();
    EXPECT_TRUE(rig_.daemon.alive());
}

INSTANTIATE_TEST_SUITE_P(
    Dialects, Mode5HoldLimit,
    ::testing::Values(hold_limit_case{"Dialect0", false, "dl", "CONNECTED", {"display HOLDING", "dl", "LED:ON"}},
                      hold_limit_case{"Dialect2", true, "reason: hold", "phone-state: CONNECTED",
                                      {"reason: hold", "phone-state"}}),
    [](const ::testing::TestParamInfo<hold_limit_case> &i) { return std::string(i.param.name); });

// Mode 5 with --max-pending-call 3: two calls may be held, but the far end of
// the second refuses its hold with 488: that call is connected again, the first
// stays held (the hang-up ends only the second).
TEST_F(OperationMode, Mode5HoldRefusedWith488GivesThatCallBack) {
    ASSERT_NO_FATAL_FAILURE(connect_call_with(5, "mode5_refuse_hold.xml", {"-m", "2"}, {"--max-pending-call", "3"}));
    ASSERT_TRUE(rig_.key("hf"));
    ASSERT_TRUE(rig_.shown_count("dl", 2)) << rig_.diag();
    ASSERT_NO_FATAL_FAILURE(held());
    ASSERT_TRUE(rig_.key("2001"));
    ASSERT_TRUE(rig_.shown_count("CONNECTED", 2, 10s)) << rig_.diag() << far_.out();
    const size_t before = rig_.mark();
    ASSERT_TRUE(rig_.key(":hold"));
    ASSERT_TRUE(far_got("INVITE", 4)) << far_.out();
    ASSERT_TRUE(rig_.shown("callstate 2001,", 5s)) << rig_.diag();
    ASSERT_TRUE(rig_.key("hu"));
    ASSERT_NO_FATAL_FAILURE(far_end_done());

    size_t seen = 0;
    const std::vector<std::string> want = {"display HOLDING", "callstate 2001,", "idle"};
    EXPECT_TRUE(in_order_within(rig_.texts_since(before), want, &seen)) << rig_.phone().out();
    const std::string trace = sipp_trace(far_);
    EXPECT_EQ(on_call_to(trace, "2001", "BYE").size(), 1u) << "the hang-up ends the call given back\n" << trace;
    EXPECT_TRUE(on_call_to(trace, "2000", "BYE").empty()) << "the first call stays held\n" << trace;
    EXPECT_EQ(on_call_to(trace, "2000", "INVITE").size(), 2u) << "and is not taken back\n" << trace;
    EXPECT_TRUE(rig_.daemon.alive());
}

// Mode 5 ":btransfer" while the target rings: the server transfers, so the
// device leaves both calls: BYE to the held call, CANCEL to the target.
TEST_F(OperationMode, Mode5BlindTransferKeyWhileTheTargetRingsLeavesBothCalls) {
    ASSERT_NO_FATAL_FAILURE(connect_call_with(5, "mode5_btransfer.xml", {"-m", "2"}, {}));
    ASSERT_TRUE(rig_.key("hf"));
    ASSERT_TRUE(rig_.shown_count("dl", 2)) << rig_.diag();
    ASSERT_NO_FATAL_FAILURE(held());
    ASSERT_TRUE(rig_.key("2001"));
    ASSERT_TRUE(rig_.shown("wt", 5s)) << rig_.diag() << far_.out();
    const size_t before = rig_.mark();
    ASSERT_TRUE(rig_.key(":btransfer"));
    ASSERT_NO_FATAL_FAILURE(far_end_done());

    EXPECT_EQ(count_of(rig_.texts_since(before), "idle"), 1u) << rig_.phone().out();
    const std::string trace = sipp_trace(far_);
    EXPECT_EQ(on_call_to(trace, "2000", "BYE").size(), 1u) << trace;
    EXPECT_EQ(on_call_to(trace, "2001", "CANCEL").size(), 1u) << trace;
    EXPECT_TRUE(on_call_to(trace, "2001", "BYE").empty()) << trace;
    EXPECT_TRUE(rig_.daemon.alive());
}

// Mode 5 has no call waiting: a call to the busy line gets 180 and then 486,
// each with a To tag of its own.
TEST_F(OperationMode, Mode5BusyLineRingsThenRefuses) {
    ASSERT_NO_FATAL_FAILURE(connect_call(5, "mode_call.xml"));
    Process caller{"orv-sipp-uac"};
    ASSERT_TRUE(caller.start(sipp_uac("mode5_busy_caller.xml", "127.0.0.1:" + std::to_string(rig_.sip_port))))
        << caller.error();
    const std::string failed = sipp_result(caller, 20s);
    EXPECT_TRUE(failed.empty()) << failed << rig_.daemon.log();
    const std::string trace = sipp_trace(caller);
    const auto ringing = received(trace, "180"), busy = received(trace, "486");
    ASSERT_EQ(ringing.size(), 1u) << trace;
    ASSERT_EQ(busy.size(), 1u) << trace;
    EXPECT_FALSE(tag_of(ringing[0].header("To")).empty()) << trace;
    EXPECT_FALSE(tag_of(busy[0].header("To")).empty()) << trace;
    EXPECT_NE(tag_of(ringing[0].header("To")), tag_of(busy[0].header("To"))) << trace;
    ASSERT_TRUE(rig_.key("hu"));
    ASSERT_NO_FATAL_FAILURE(far_end_done());
    EXPECT_TRUE(rig_.daemon.alive());
}

// Mode 5: a call nobody answers gets, when its ringing times out, a 180 and
// then the 408.
TEST_F(OperationMode, Mode5UnansweredCallGets180Then408) {
    DeviceRig::options opt;
    opt.args = {"--mode", "5"};
    opt.syscfg = "UNANSWER_EXP=32\n";  // the shortest ringing the store allows
    const std::string failed = rig_.start(opt);
    ASSERT_TRUE(failed.empty()) << failed;
    Process caller{"orv-sipp-uac"};
    ASSERT_TRUE(caller.start(sipp_uac("mode5_unanswered_caller.xml", "127.0.0.1:" + std::to_string(rig_.sip_port))))
        << caller.error();
    ASSERT_TRUE(rig_.shown("rg1", 10s)) << rig_.diag();
    const std::string caller_failed = sipp_result(caller, 50s);
    EXPECT_TRUE(caller_failed.empty()) << caller_failed << rig_.daemon.log();
    const std::string trace = sipp_trace(caller);
    // 180 (ringing), 180 again at the time-out, then the 408.
    std::vector<int> statuses;
    for (const traced_msg &m : parse_trace(trace))
        if (m.received && (m.status() == 180 || m.status() == 408) &&
            (statuses.empty() || statuses.back() != m.status() || m.status() == 180))
            statuses.push_back(m.status());
    EXPECT_EQ(statuses, (std::vector<int>{180, 180, 408})) << trace;
    EXPECT_TRUE(rig_.daemon.alive());
}

// "HWF" then "HWO" in every mode: the line comes back (mode 2's idle state has
// no hardware rows and ignores both) and a call works afterwards.
struct hw_case {
    const char *name;
    int mode;
    bool fails;  // the failure shows as a state report
};
void PrintTo(const hw_case &c, std::ostream *os) { *os << c.name; }

class HardwareFailure : public OperationMode, public ::testing::WithParamInterface<hw_case> {};

TEST_P(HardwareFailure, HardwareOkBringsTheLineBack) {
    const hw_case &c = GetParam();
    const int far_port = free_port();
    ASSERT_TRUE(far_.start(sipp_uas("mode_call.xml", far_port))) << far_.error();
    DeviceRig::options opt;
    opt.proxy = "127.0.0.1:" + std::to_string(far_port);
    opt.args = {"--mode", std::to_string(c.mode), "--newui"};
    const std::string failed = rig_.start(opt);
    ASSERT_TRUE(failed.empty()) << failed;
    ASSERT_TRUE(rig_.shown("phone-state: IDLE", 10s)) << rig_.diag();
    const size_t before = rig_.mark();
    ASSERT_TRUE(rig_.key("HWF"));
    if (c.fails) {
        ASSERT_TRUE(rig_.shown("phone-state: UNKNOWN", 5s)) << rig_.diag();
    }
    std::this_thread::sleep_for(200ms);
    ASSERT_TRUE(rig_.key("HWO"));
    if (c.fails) {
        ASSERT_TRUE(rig_.shown_count("phone-state: IDLE", 2, 5s)) << rig_.diag();
    }
    std::this_thread::sleep_for(200ms);
    if (!c.fails) {
        EXPECT_TRUE(rig_.texts_since(before).empty()) << rig_.phone().out();
    }

    ASSERT_TRUE(rig_.off_hook()) << rig_.diag();
    ASSERT_TRUE(rig_.key("2000"));
    ASSERT_TRUE(rig_.shown("phone-state: CONNECTED", 10s)) << rig_.diag() << far_.out();
    ASSERT_TRUE(rig_.key("hu"));
    ASSERT_NO_FATAL_FAILURE(far_end_done());
    EXPECT_TRUE(rig_.daemon.alive());
}

INSTANTIATE_TEST_SUITE_P(Modes, HardwareFailure,
                         ::testing::Values(hw_case{"Mode1", 1, true}, hw_case{"Mode2", 2, false},
                                           hw_case{"Mode3", 3, true}, hw_case{"Mode4", 4, true},
                                           hw_case{"Mode5", 5, true}),
                         [](const ::testing::TestParamInfo<hw_case> &i) { return std::string(i.param.name); });

// Mode 1 ":logout" then ":login": registered again, the line places a call.
TEST_F(OperationMode, Mode1LoginAfterLogoutMakesTheLineUsable) {
    const int far_port = free_port();
    ASSERT_TRUE(far_.start(sipp_uas("mode_call.xml", far_port))) << far_.error();
    DeviceRig::options opt;
    opt.proxy = "127.0.0.1:" + std::to_string(far_port);
    opt.args = {"--mode", "1"};
    opt.registrations = 3;  // the first, the logout, the login
    const std::string failed = rig_.start(opt);
    ASSERT_TRUE(failed.empty()) << failed;
    // The account of the command line has the number 0.
    ASSERT_TRUE(rig_.shown("SVRD0", 5s)) << rig_.diag();
    ASSERT_TRUE(rig_.key(":logout"));
    ASSERT_TRUE(rig_.shown("logout", 5s)) << rig_.diag();
    const size_t before = rig_.mark();
    ASSERT_TRUE(rig_.key(":login"));
    ASSERT_TRUE(rig_.shown("login", 5s)) << rig_.diag();
    ASSERT_TRUE(rig_.shown_count("SVRD0", 2, 10s)) << rig_.diag();
    size_t seen = 0;
    EXPECT_TRUE(in_order(rig_.texts_since(before), {"login", "SVRD0"}, &seen)) << rig_.phone().out();
    ASSERT_TRUE(rig_.dial_connected("2000")) << rig_.diag() << far_.out();
    ASSERT_TRUE(rig_.key("hu"));
    ASSERT_NO_FATAL_FAILURE(far_end_done());
    EXPECT_TRUE(rig_.daemon.alive());
}

// Mode 2 in dialect 2: the line starts in START-IN-PROGRESS; lifting the
// handset there, or in REGISTRY-FAIL after a registrar that never answers,
// gives the not-registered treatment and keeps the state; a registration
// brings IDLE.
TEST_F(OperationMode, Mode2NewUiStartsInProgressThenIdle) {
    DeviceRig::options opt;
    opt.args = {"--mode", "2", "--newui"};
    const std::string failed = rig_.start(opt);
    ASSERT_TRUE(failed.empty()) << failed;
    ASSERT_TRUE(rig_.shown("phone-state: IDLE", 10s)) << rig_.diag();
    size_t seen = 0;
    EXPECT_TRUE(in_order(lines_of(rig_.phone().out()), {"phone-state: START-IN-PROGRESS", "phone-state: IDLE"}, &seen))
        << rig_.phone().out();
}

TEST_F(OperationMode, Mode2NewUiSilentRegistrarGivesRegistryFail) {
    DeviceRig::options opt;
    opt.args = {"--mode", "2", "--newui"};
    opt.registrar_silent = true;
    opt.syscfg = "NON_INVITE_TS_EXP=2\n";  // the REGISTER gives up after 2 s
    const std::string failed = rig_.start(opt);
    ASSERT_TRUE(failed.empty()) << failed;
    size_t mark = rig_.mark();
    ASSERT_TRUE(rig_.key("hd"));
    ASSERT_TRUE(rig_.shown("reason: NOT LOGIN", 5s)) << rig_.diag();
    size_t seen = 0;
    EXPECT_TRUE(in_order(rig_.texts_since(mark), {"phone-state: START-IN-PROGRESS", "reason: NOT LOGIN"}, &seen))
        << rig_.phone().out();
    ASSERT_TRUE(rig_.shown("phone-state: REGISTRY-FAIL", 10s)) << rig_.diag();
    mark = rig_.mark();
    ASSERT_TRUE(rig_.key("hd"));
    ASSERT_TRUE(rig_.shown_count("reason: NOT LOGIN", 2, 5s)) << rig_.diag();
    EXPECT_TRUE(in_order(rig_.texts_since(mark), {"phone-state: REGISTRY-FAIL", "reason: NOT LOGIN"}, &seen))
        << rig_.phone().out();
    for (const std::string &t : lines_of(rig_.phone().out()))
        EXPECT_EQ(t.find("phone-state: DIAL"), std::string::npos) << rig_.phone().out();
    EXPECT_TRUE(rig_.daemon.alive());
}

}  // namespace
}  // namespace orvtest
