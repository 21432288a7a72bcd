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

// Every text orv-phone printed, one per line.
std::vector<std::string> phone_texts(const std::string &out) {
    std::vector<std::string> texts;
    std::istringstream in(out);
    for (std::string t; std::getline(in, t);) texts.push_back(t);
    return texts;
}

// True when `want` shows in `got` in that order (other texts may come between).
bool in_order(const std::vector<std::string> &got, const std::vector<std::string> &want, size_t *missing) {
    size_t i = 0;
    for (const std::string &t : got)
        if (i < want.size() && t == want[i]) ++i;
    *missing = i;
    return i == want.size();
}

// True when lines holding each of `want` show in `got` in that order.
bool in_order_within(const std::vector<std::string> &got, const std::vector<std::string> &want, size_t *missing) {
    size_t i = 0;
    for (const std::string &t : got)
        if (i < want.size() && t.find(want[i]) != std::string::npos) ++i;
    *missing = i;
    return i == want.size();
}

// The header `name` of every INVITE in sipp's message trace, in order.
std::vector<std::string> invite_headers(const std::string &trace, const std::string &name) {
    std::vector<std::string> values;
    std::istringstream in(trace);
    bool in_invite = false;
    for (std::string l; std::getline(in, l);) {
        if (!l.empty() && l.back() == '\r') l.pop_back();
        if (l.rfind("INVITE sip:", 0) == 0) in_invite = true;
        else if (l.empty()) in_invite = false;
        else if (in_invite && l.rfind(name + ":", 0) == 0) values.push_back(l.substr(name.size() + 1));
    }
    return values;
}

// The header `name` of every request of that method in sipp's trace, in order.
std::vector<std::string> request_headers(const std::string &trace, const std::string &method,
                                         const std::string &name) {
    std::vector<std::string> values;
    std::istringstream in(trace);
    bool in_request = false;
    for (std::string l; std::getline(in, l);) {
        if (!l.empty() && l.back() == '\r') l.pop_back();
        if (l.rfind(method + " sip:", 0) == 0) in_request = true;
        else if (l.empty()) in_request = false;
        else if (in_request && l.rfind(name + ":", 0) == 0) values.push_back(l.substr(name.size() + 1));
    }
    return values;
}

// Gateway channels still open by orv-mgd's request log: an open channel
// counts until its close request or until its session's connection closes.
int open_channels(const std::string &log, int *opened) {
    std::map<long, int> open;
    *opened = 0;
    std::istringstream in(log);
    for (std::string l; std::getline(in, l);) {
        auto at = l.find("\"conn\":");
        if (at == std::string::npos) continue;
        long conn = std::strtol(l.c_str() + at + 7, nullptr, 10);
        if (l.find("\"closed\":") != std::string::npos) open[conn] = 0;
        else if (l.find(",\"code\":3,") != std::string::npos && l.find("\"error\"") == std::string::npos) {
            ++open[conn];
            ++*opened;
        }
        else if (l.find(",\"code\":9,") != std::string::npos && l.find("\"error\"") == std::string::npos) --open[conn];
    }
    int n = 0;
    for (const auto &[conn, k] : open) n += k > 0 ? k : 0;
    return n;
}

std::string from_tag(const std::string &from) {
    auto at = from.find("tag=");
    return at == std::string::npos ? std::string() : from.substr(at + 4, from.find_first_of(";>", at) - at - 4);
}
long cseq_number(const std::string &cseq) { return std::strtol(cseq.c_str(), nullptr, 10); }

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

size_t count_text(const std::string &out, const std::string &text) {
    size_t n = 0;
    for (const auto &t : phone_texts(out)) n += t == text ? 1 : 0;
    return n;
}
// Waits, bounded, until the phone printed the text that many times.
bool wait_count(Process &phone, const std::string &text, size_t count, std::chrono::milliseconds bound) {
    auto end = std::chrono::steady_clock::now() + bound;
    while (count_text(phone.out(), text) < count) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

const std::string kConnected[] = {"ss", "callstate 2000,,0", "CONNECTED"};

class CallLadder : public ::testing::TestWithParam<ladder_case> {
protected:
    void SetUp() override {
        std::string why = daemon_env_problem();
        if (!why.empty()) GTEST_SKIP() << why;
        Process::options probe;
        probe.argv = {"sipp", "-v"};
        if (run(probe, 5000ms).exit == std::nullopt) GTEST_SKIP() << "needs sipp (package sip-tester)";
    }
    TempDir dir_{"orv-ladder"};
    Process registrar_{"orv-sipp-reg"}, far_{"orv-sipp-far"}, second_{"orv-sipp-second"}, mgd_{"orv-mgd"},
        phone_{"orv-phone"};
    Daemon daemon_;
};

TEST_P(CallLadder, DialledFromThePhone) {
    const ladder_case &c = GetParam();
    const int reg_port = free_port(), far_port = free_port(), sip_port = free_port();

    // A registrar that takes one REGISTER and stays quiet.
    ASSERT_TRUE(write_file(registrar_.dir().file("reg.xml"),
                           "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n<scenario name=\"registrar\">\n"
                           "  <recv request=\"REGISTER\"/>\n  <send><![CDATA[\n\nSIP/2.0 200 OK\n[last_Via:]\n"
                           "[last_From:]\n[last_To:];tag=[pid]reg\n[last_Call-ID:]\n[last_CSeq:]\n[last_Contact:]\n"
                           "Expires: 3600\nContent-Length: 0\n\n]]></send>\n"
                           "  <pause milliseconds=\"120000\"/>\n</scenario>\n"));
    Process::options r;
    r.argv = {"sipp", "-sf", "reg.xml", "-i", "127.0.0.1", "-p", std::to_string(reg_port), "-mp",
              std::to_string(free_port()), "-nostdin", "-m", "1", "-timeout", "150s"};
    ASSERT_TRUE(registrar_.start(r)) << registrar_.error();

    Process::options f;
    const int far_media = free_port();
    f.argv = {"sipp", "-sf", source_path(std::string("tests/system/sipp/") + c.scenario), "-i", "127.0.0.1", "-p",
              std::to_string(far_port), "-mp", std::to_string(far_media), "-nostdin", "-m", "1", "-timeout",
              "60s", "-trace_msg", "-message_file", "msg.log"};
    f.argv.insert(f.argv.end(), c.sipp.begin(), c.sipp.end());
    if (c.redirect_to) {
        // The far end's redirect names this second host, on its own port.
        const int second_port = free_port();
        Process::options s;
        s.argv = {"sipp", "-sf", source_path(std::string("tests/system/sipp/") + c.redirect_to), "-i", "127.0.0.2",
                  "-p", std::to_string(second_port), "-mp", std::to_string(free_port()), "-nostdin", "-m", "1",
                  "-timeout", "60s", "-trace_msg", "-message_file", "msg.log"};
        ASSERT_TRUE(second_.start(s)) << second_.error();
        f.argv.insert(f.argv.end(), {"-key", "redirect_to", "127.0.0.2:" + std::to_string(second_port)});
    }
    ASSERT_TRUE(far_.start(f)) << far_.error();

    Process::options m;
    m.argv = {bin_path("orv-mgd"), "--log", dir_.file("mgd.jsonl"), dir_.file("mg0")};
    ASSERT_TRUE(mgd_.start(m)) << mgd_.error();
    Process::options ph;
    ph.argv = {bin_path("orv-phone"), "--bind", dir_.file("ui0"), "--to", dir_.file("cli0"), "--seconds", "120"};
    ph.stdin_pipe = true;
    ASSERT_TRUE(phone_.start(ph)) << phone_.error();
    std::this_thread::sleep_for(300ms);  // sipp, orv-mgd and orv-phone bind in well under that

    Daemon::options opt;
    opt.args = {"-s", "127.0.0.1:" + std::to_string(reg_port), "--proxy", "127.0.0.1:" + std::to_string(far_port),
                "-u", "1001", "-n", "Alice", "-l", "1001", "-p", "secret", "-e", "3600", "--domain", "orv.test",
                "--lport", std::to_string(sip_port), "--ui", dir_.file("ui%d"), "--mg", dir_.file("mg%d")};
    opt.args.insert(opt.args.end(), c.daemon.begin(), c.daemon.end());
    if (!c.syscfg.empty()) {
        ASSERT_TRUE(write_file(daemon_.syscfg_file(), c.syscfg));
    }
    ASSERT_TRUE(daemon_.start(opt)) << daemon_.error();
    // The greeting of the dialect; dialect 1 has none.
    const bool d1 = std::find(c.daemon.begin(), c.daemon.end(), "--oldui") != c.daemon.end();
    const bool d2 = std::find(c.daemon.begin(), c.daemon.end(), "--newui") != c.daemon.end();
    const std::string dial_tone = d2 ? "phone-state: DIAL" : "dl";
    if (!d1) {
        ASSERT_TRUE(phone_.wait_for_output(d2 ? "phone-state: START-IN-PROGRESS" : "RSIP", 10s))
            << phone_.err() << daemon_.log();
    }
    std::filesystem::create_symlink(daemon_.ns_path("/tmp/.ippui_cli0"), dir_.file("cli0"));
    ASSERT_TRUE(daemon_.wait_for_log("real_expires=", 10s)) << registrar_.out() << daemon_.log();
    ASSERT_TRUE(daemon_.wait_for_log("mg " + dir_.file("mg0") + " connected", 10s)) << mgd_.err() << daemon_.log();

    ASSERT_TRUE(phone_.write_stdin("hd\n"));
    ASSERT_TRUE(phone_.wait_for_output(dial_tone, 5s)) << phone_.out() << daemon_.log();
    const size_t dialled_at = phone_texts(phone_.out()).size();
    ASSERT_TRUE(phone_.write_stdin("2000\n"));
    if (!c.redial_after.empty()) {
        ASSERT_TRUE(phone_.wait_for_output(c.redial_after, 45s)) << phone_.out() << far_.out() << daemon_.log();
        ASSERT_TRUE(phone_.write_stdin("hu\n"));
        const size_t tones = count_text(phone_.out(), dial_tone);
        ASSERT_TRUE(phone_.write_stdin("hd\n"));
        ASSERT_TRUE(wait_count(phone_, dial_tone, tones + 1, 5s)) << phone_.out() << daemon_.log();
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

    auto end = far_.wait_exit(30s);
    ASSERT_TRUE(end) << "sipp did not finish\n" << far_.out() << daemon_.log();
    EXPECT_TRUE(end->exited && end->code == 0) << far_.out() << far_.err() << daemon_.log();

    if (c.redirect_to) {
        // The redirected INVITE reached the second host, which challenged it;
        // nothing with credentials followed.
        auto second_end = second_.wait_exit(30s);
        ASSERT_TRUE(second_end) << "second sipp did not finish\n" << second_.out() << daemon_.log();
        EXPECT_TRUE(second_end->exited && second_end->code == 0) << second_.out() << second_.err() << daemon_.log();
        const std::string second_trace = read_file(second_.dir().file("msg.log"));
        EXPECT_EQ(request_headers(second_trace, "INVITE", "CSeq").size(), 1u) << second_trace;
        EXPECT_TRUE(request_headers(second_trace, "INVITE", "Authorization").empty()) << second_trace;
        EXPECT_TRUE(request_headers(second_trace, "INVITE", "Proxy-Authorization").empty()) << second_trace;
    }

    auto texts = phone_texts(phone_.out());
    texts.erase(texts.begin(), texts.begin() + static_cast<long>(dialled_at));
    size_t seen = 0;
    EXPECT_TRUE(in_order(texts, c.texts, &seen)) << "missing \"" << (seen < c.texts.size() ? c.texts[seen] : "")
                                                 << "\" in\n" << phone_.out();

    const std::string trace = read_file(far_.dir().file("msg.log"));
    auto call_ids = invite_headers(trace, "Call-ID"), froms = invite_headers(trace, "From"),
         cseqs = invite_headers(trace, "CSeq");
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
        EXPECT_EQ(from_tag(froms[i]), from_tag(froms[0])) << trace;
        EXPECT_FALSE(from_tag(froms[i]).empty()) << trace;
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
    const std::string gw_log = read_file(dir_.file("mgd.jsonl"));
    std::vector<std::string> gw_want;
    for (std::string w : c.gateway) {
        if (auto at = w.find("{far}"); at != std::string::npos)
            w.replace(at, 5, "\"remote_rtp\":\"127.0.0.1:" + std::to_string(far_media) + "\"");
        gw_want.push_back(w);
    }
    EXPECT_TRUE(in_order_within(phone_texts(gw_log), gw_want, &seen))
        << "missing \"" << (seen < gw_want.size() ? gw_want[seen] : "") << "\" in\n" << gw_log;

    // The call is over: no gateway channel stays open.
    int channels = -1, opened = 0;
    for (int i = 0; i < 100 && (channels = open_channels(read_file(dir_.file("mgd.jsonl")), &opened)) != 0; ++i)
        std::this_thread::sleep_for(50ms);
    EXPECT_EQ(channels, 0) << read_file(dir_.file("mgd.jsonl"));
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
