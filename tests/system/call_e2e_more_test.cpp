// More whole calls against real peers (kamailio as registrar and proxy, baresip
// user agents behind it, the device with orv-phone as its UI and orv-mgd as its
// gateway; set-up in e2e_peers.h): baresip calling the device and what each way
// of not answering gives baresip; hold and resume from either side; a flash to
// a second call and back; the caller giving up while it rings; transfers from
// the phone to a second baresip, and the device as transferee of baresip's
// REFER. The SIP is read on the proxy's log (every request and reply it passes),
// the phone's texts on orv-phone, the channel's modes on orv-mgd's log.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <strings.h>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "e2e_peers.h"

namespace orvtest {
namespace {

// The To tags of the proxy's "REPLY <status> <method> fu=<from>" lines, in order.
std::vector<std::string> reply_tags(const std::string &kam_log, const std::string &status, const std::string &method,
                                    const std::string &from) {
    std::vector<std::string> tags;
    const std::string head = "REPLY " + status + " " + method + " fu=" + from + " ";
    for (const auto &l : lines_of(kam_log)) {
        auto at = l.find(head);
        if (at == std::string::npos) continue;
        auto tt = l.find(" tt=", at);
        tags.push_back(tt == std::string::npos ? std::string() : l.substr(tt + 4));
    }
    return tags;
}

// The Contact of the first such reply, "" when none.
std::string reply_contact(const std::string &kam_log, const std::string &status, const std::string &method) {
    const std::string head = "REPLY " + status + " " + method + " ";
    for (const auto &l : lines_of(kam_log)) {
        auto at = l.find(head);
        if (at == std::string::npos) continue;
        auto ct = l.find(" ct=", at), tt = l.find(" tt=", at);
        if (ct != std::string::npos && tt != std::string::npos) return l.substr(ct + 4, tt - ct - 4);
    }
    return {};
}

std::string missing_text(const std::vector<std::string> &want, size_t seen) {
    return seen < want.size() ? want[seen] : std::string();
}

// ---- baresip calls the device ---------------------------------------------------------

struct incoming_case {
    const char *name;
    const char *key;  // what the user does while it rings ("" nothing)
    std::vector<std::string> args;
    std::string syscfg;
    const char *status;  // the final answer baresip gets through the proxy
    const char *ending;  // answered calls: "ours" or "theirs" hang up
    std::vector<std::string> texts;  // the phone's, after "rg1"
    std::chrono::seconds bound;  // how long until the final answer at most
    const char *baresip_sees = "";  // how baresip ends the attempt, when not with `status`
};
void PrintTo(const incoming_case &c, std::ostream *os) { *os << c.name; }

const std::vector<std::string> kUnanswered = {"ss", "idle", "CDR I 2000 \"Bob\" 0 0"};

class E2eIncoming : public ::testing::TestWithParam<incoming_case> {
protected:
    void SetUp() override {
        const std::string why = E2eCall::problem();
        if (!why.empty()) GTEST_SKIP() << why;
    }
    E2eCall e_;
};

TEST_P(E2eIncoming, BaresipCallsTheDevice) {
    const incoming_case &c = GetParam();
    E2eCall::options o;
    o.args = c.args;
    o.syscfg = c.syscfg;
    const std::string failed = e_.start(o);
    ASSERT_TRUE(failed.empty()) << failed;
    DeviceRig &rig = e_.rig;
    BaresipPeer &bob = e_.baresip();
    const size_t before = rig.mark();

    ASSERT_TRUE(bob.ok("dial", e_.device_uri())) << bob.out();
    // The line rings with the caller's number and display name.
    ASSERT_TRUE(rig.shown("rg1", 10s)) << e_.diag();
    size_t seen = 0;
    const std::vector<std::string> ringing = {"ci(2000,Bob)", "rg1"};
    EXPECT_TRUE(in_order(rig.texts_since(before), ringing, &seen))
        << "missing \"" << missing_text(ringing, seen) << "\"\n" << rig.phone().out();
    ASSERT_TRUE(e_.kam_count("REPLY 180 INVITE fu=2000", 1)) << e_.kam->log();
    const size_t rang = rig.mark();
    if (*c.key) {
        ASSERT_TRUE(rig.key(c.key));
    }

    ASSERT_TRUE(e_.kam_count(std::string("REPLY ") + c.status + " INVITE fu=2000", 1, c.bound)) << e_.diag();
    if (std::string(c.status) == "200") {
        ASSERT_TRUE(rig.shown("CONNECTED", 5s)) << e_.diag();
        ASSERT_TRUE(bob.wait_for("Call established", 10s)) << bob.out();
        // RTP both ways through the gateway, counted there and at baresip.
        std::string counters;
        EXPECT_TRUE(e_.rtp_flows(0, 0, 50, &counters)) << counters << "\n" << rig.mgd_log();
        EXPECT_GE(bob.audio_stat(" rcvd="), 50);
        EXPECT_GE(bob.audio_stat("TX: packets="), 50);
        auto enables = gw_enables(rig.mgd_log());
        EXPECT_FALSE(enables.empty() || enables.back() != 1) << rig.mgd_log();
        if (std::string(c.ending) == "ours") {
            ASSERT_TRUE(rig.key("hu"));
            EXPECT_TRUE(e_.kam_count("IN-DIALOG BYE fu=1001", 1)) << e_.kam->log();
            EXPECT_EQ(count_of(e_.kam->log(), "IN-DIALOG BYE fu=2000"), 0) << e_.kam->log();
        } else {
            ASSERT_TRUE(bob.ok("hangup")) << bob.out();
            EXPECT_TRUE(e_.kam_count("IN-DIALOG BYE fu=2000", 1)) << e_.kam->log();
            EXPECT_EQ(count_of(e_.kam->log(), "IN-DIALOG BYE fu=1001"), 0) << e_.kam->log();
        }
        EXPECT_TRUE(e_.kam_count("REPLY 200 BYE", 1)) << e_.kam->log();
        EXPECT_TRUE(rig.shown("CDR I 2000 \"Bob\"", 10s)) << rig.phone().out();
    } else {
        // baresip ends the call attempt with that status.
        const std::string sees = *c.baresip_sees ? c.baresip_sees : std::string("session closed: ") + c.status;
        EXPECT_TRUE(bob.wait_for(sees, 10s)) << bob.out();
        EXPECT_TRUE(rig.shown(c.texts.back(), 5s)) << rig.phone().out();
    }
    EXPECT_TRUE(in_order(rig.texts_since(rang), c.texts, &seen))
        << "missing \"" << missing_text(c.texts, seen) << "\"\n" << rig.phone().out();

    // The provisional and the final answer carry our one To tag.
    const std::string log = e_.kam->log();
    auto rings = reply_tags(log, "180", "INVITE", "2000"), finals = reply_tags(log, c.status, "INVITE", "2000");
    ASSERT_FALSE(rings.empty()) << log;
    ASSERT_FALSE(finals.empty()) << log;
    EXPECT_FALSE(rings[0].empty()) << log;
    EXPECT_EQ(finals[0], rings[0]) << log;
    if (std::string(c.status) == "302") {
        // Redirected to the account's forward target.
        EXPECT_NE(reply_contact(log, "302", "INVITE").find("<sip:fwd@" + e_.kam_addr() + ">"), std::string::npos)
            << log;
    }
    EXPECT_EQ(rig.channels_left(), 0) << rig.mgd_log();
    EXPECT_TRUE(rig.daemon.alive());
}

INSTANTIATE_TEST_SUITE_P(
    Incoming, E2eIncoming,
    ::testing::Values(
        incoming_case{"AnsweredThenOurHangUp", "hd", {}, "", "200", "ours",
                      {"ss", "CONNECTED", "callstate 2000,Bob,0", "idle"}, 10s},
        incoming_case{"AnsweredThenFarEndHangUp", "hd", {}, "", "200", "theirs",
                      {"ss", "CONNECTED", "callstate 2000,Bob,0", "bz", "display CALL END"}, 10s},
        incoming_case{"RejectedBusy", "hu", {}, "", "486", "", kUnanswered, 10s},
        incoming_case{"DoNotDisturb", "DND", {}, "", "480", "", kUnanswered, 10s},
        // The shortest no-answer time the store takes is 32 s.
        incoming_case{"NoAnswer", "", {}, "UNANSWER_EXP=32\n", "408", "", kUnanswered, 40s},
        // Forwarding on no answer (type 3) after the shortest 5 s. baresip
        // follows the redirect to fwd at the proxy, which has no such user.
        incoming_case{"NoAnswerForwarded", "", {"-t", "3", "-f", "fwd"}, "UNANSWER_FW_EXP=5\n", "302", "",
                      kUnanswered, 12s, "session closed: 404 Not Found"}),
    [](const ::testing::TestParamInfo<incoming_case> &i) { return std::string(i.param.name); });

// ---- connected calls ------------------------------------------------------------------

class E2eConnected : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string why = E2eCall::problem();
        if (!why.empty()) GTEST_SKIP() << why;
    }
    // Starts everything with baresips of those answer modes.
    void start(const std::vector<std::string> &answermodes) {
        E2eCall::options o;
        o.answermodes = answermodes;
        const std::string failed = e_.start(o);
        ASSERT_TRUE(failed.empty()) << failed;
    }
    // The phone calls baresip `i` (which answers by itself); RTP flows both ways.
    void call(size_t i) {
        BaresipPeer &b = e_.baresip(i);
        const int established = b.count("Call established");
        ASSERT_TRUE(e_.rig.dial_connected(b.user())) << e_.diag();
        ASSERT_TRUE(b.wait_count("Call established", established + 1)) << b.out();
        const size_t opened = gw_requests(e_.rig.mgd_log(), 3).size();
        ASSERT_GT(opened, 0u) << e_.rig.mgd_log();
        ASSERT_TRUE(rtp_again(opened - 1)) << counters_;
    }
    // The phone's texts since `mark` hold `want` in this order (`prefix`: the
    // last of them begins a text).
    void texts(size_t mark, const std::vector<std::string> &want, bool prefix = false) {
        size_t seen = 0;
        auto got = e_.rig.texts_since(mark);
        if (prefix && !want.empty())
            for (auto &t : got)
                if (t.rfind(want.back(), 0) == 0) t = want.back();
        EXPECT_TRUE(in_order(got, want, &seen))
            << "missing \"" << missing_text(want, seen) << "\"\n" << e_.rig.phone().out();
    }
    // The channel's mode requests at the gateway, from the `from`th on.
    std::vector<long> enables_from(size_t from) {
        auto all = gw_enables(e_.rig.mgd_log());
        return from < all.size() ? std::vector<long>(all.begin() + static_cast<long>(from), all.end())
                                 : std::vector<long>();
    }
    // The gateway session connection of the `k`th call the device opened.
    long conn_of(size_t k) {
        auto opens = gw_requests(e_.rig.mgd_log(), 3);
        return k < opens.size() ? json_number(opens[k], "conn") : -2;
    }
    // RTP both ways again on the `k`th call's channel: its counters grow from
    // where they are.
    bool rtp_again(size_t k = 0) {
        const long conn = conn_of(k);
        const std::string now = e_.gw_counters(conn);
        return e_.rtp_flows(json_number(now, "rtp_rx"), json_number(now, "rtp_tx"), 25, &counters_, conn);
    }
    E2eCall e_;
    std::string counters_;
};

// baresip holds the call (re-INVITE with a=sendonly) and resumes it: the phone
// hears music and is told "held", the channel is switched off; then
// "retrieved" and the channel on again, with RTP both ways.
TEST_F(E2eConnected, FarEndHoldsAndResumes) {
    ASSERT_NO_FATAL_FAILURE(start({"auto"}));
    ASSERT_NO_FATAL_FAILURE(call(0));
    BaresipPeer &bob = e_.baresip();
    const size_t before = e_.rig.mark();
    const size_t modes = gw_enables(e_.rig.mgd_log()).size();

    ASSERT_TRUE(bob.ok("hold")) << bob.out();
    ASSERT_TRUE(e_.rig.shown("held", 10s)) << e_.diag();
    EXPECT_TRUE(e_.kam_count("REINVITE sendonly fu=2000", 1)) << e_.kam->log();
    EXPECT_TRUE(e_.kam_count("REPLY 200 INVITE fu=2000", 1)) << e_.kam->log();
    texts(before, {"music", "held"});
    EXPECT_EQ(enables_from(modes), std::vector<long>({0})) << e_.rig.mgd_log();

    const size_t held = e_.rig.mark();
    ASSERT_TRUE(bob.ok("resume")) << bob.out();
    ASSERT_TRUE(e_.rig.shown("retrieved", 10s)) << e_.diag();
    EXPECT_TRUE(e_.kam_count("REINVITE sendrecv fu=2000", 1)) << e_.kam->log();
    texts(held, {"ss", "retrieved"});
    EXPECT_EQ(enables_from(modes), std::vector<long>({0, 1})) << e_.rig.mgd_log();
    EXPECT_TRUE(rtp_again()) << counters_;

    ASSERT_TRUE(e_.rig.key("hu"));
    EXPECT_TRUE(bob.wait_for("session closed", 10s)) << bob.out();
    EXPECT_EQ(e_.rig.channels_left(), 0) << e_.rig.mgd_log();
}

// The hold key: a re-INVITE with a=sendonly, "LED:ON", "display HOLDING", "ss";
// the key again takes the call back with a=sendrecv and the RTP flows again (an
// outgoing call shows no display name: baresip's answer gives none).
TEST_F(E2eConnected, HoldKeyHoldsAndTakesBack) {
    ASSERT_NO_FATAL_FAILURE(start({"auto"}));
    ASSERT_NO_FATAL_FAILURE(call(0));
    const size_t before = e_.rig.mark();

    ASSERT_TRUE(e_.rig.key(":hold"));
    ASSERT_TRUE(e_.rig.shown("display HOLDING", 10s)) << e_.diag();
    EXPECT_TRUE(e_.kam_count("REINVITE sendonly fu=1001", 1)) << e_.kam->log();
    EXPECT_TRUE(e_.kam_count("REPLY 200 INVITE fu=1001", 2)) << e_.kam->log();
    texts(before, {"LED:ON", "display HOLDING", "ss"});

    const size_t held = e_.rig.mark();
    ASSERT_TRUE(e_.rig.key(":hold"));
    EXPECT_TRUE(e_.kam_count("REINVITE sendrecv fu=1001", 1)) << e_.kam->log();
    EXPECT_TRUE(e_.kam_count("REPLY 200 INVITE fu=1001", 3)) << e_.kam->log();
    ASSERT_TRUE(e_.rig.shown("callstate 2000,,", 10s)) << e_.diag();
    texts(held, {"ss", "callstate 2000,,"}, true);
    EXPECT_EQ(count_of(e_.kam->log(), "REINVITE sendonly fu=1001"), 1) << e_.kam->log();
    // The channel off while held, on again after.
    EXPECT_EQ(gw_enables(e_.rig.mgd_log()), std::vector<long>({1, 0, 1})) << e_.rig.mgd_log();
    EXPECT_TRUE(rtp_again()) << counters_;

    ASSERT_TRUE(e_.rig.key("hu"));
    EXPECT_TRUE(e_.baresip().wait_for("session closed", 10s)) << e_.baresip().out();
    EXPECT_EQ(e_.rig.channels_left(), 0) << e_.rig.mgd_log();
}

// A flash holds Bob and gives dial tone; Carol is dialled and answers; a flash
// then holds Carol and (two calls held being the most) takes Bob back at once.
// Carol hanging up while held ends her call only; our hang-up ends Bob's.
TEST_F(E2eConnected, FlashToASecondCallAndBack) {
    ASSERT_NO_FATAL_FAILURE(start({"auto", "auto"}));
    ASSERT_NO_FATAL_FAILURE(call(0));
    BaresipPeer &bob = e_.baresip(0), &carol = e_.baresip(1);
    size_t mark = e_.rig.mark();

    ASSERT_TRUE(e_.rig.key("hf"));
    ASSERT_TRUE(e_.rig.shown_count("dl", 2, 10s)) << e_.diag();
    EXPECT_TRUE(e_.kam_count("REINVITE sendonly fu=1001", 1)) << e_.kam->log();
    texts(mark, {"LED:ON", "dial", "dl"});

    mark = e_.rig.mark();
    ASSERT_TRUE(e_.rig.key("2001"));
    ASSERT_TRUE(e_.rig.shown_count("CONNECTED", 2, 20s)) << e_.diag();
    ASSERT_TRUE(carol.wait_for("Call established", 10s)) << carol.out();
    texts(mark, {"display CONNECTING 2001", "ss", "callstate 2001,,0", "CONNECTED"});
    EXPECT_TRUE(rtp_again(1)) << counters_;

    mark = e_.rig.mark();
    ASSERT_TRUE(e_.rig.key("hf"));
    EXPECT_TRUE(e_.kam_count("REINVITE sendonly fu=1001", 2)) << e_.kam->log();
    EXPECT_TRUE(e_.kam_count("REINVITE sendrecv fu=1001", 1)) << e_.kam->log();
    ASSERT_TRUE(e_.rig.shown("callstate 2000,,", 10s)) << e_.diag();
    texts(mark, {"ss", "callstate 2000,,"}, true);
    // Bob's channel on, off; Carol's on, off; Bob's on again.
    EXPECT_EQ(gw_enables(e_.rig.mgd_log()), std::vector<long>({1, 0, 1, 0, 1})) << e_.rig.mgd_log();
    EXPECT_TRUE(rtp_again()) << counters_;

    ASSERT_TRUE(carol.ok("hangup")) << carol.out();
    EXPECT_TRUE(e_.kam_count("IN-DIALOG BYE fu=2001", 1)) << e_.kam->log();
    EXPECT_TRUE(e_.kam_count("REPLY 200 BYE fu=2001", 1)) << e_.kam->log();
    EXPECT_TRUE(rtp_again()) << counters_;  // Bob's call goes on

    ASSERT_TRUE(e_.rig.key("hu"));
    EXPECT_TRUE(bob.wait_for("session closed", 10s)) << bob.out();
    EXPECT_EQ(count_of(e_.kam->log(), "IN-DIALOG BYE fu=1001"), 1) << e_.kam->log();
    EXPECT_EQ(e_.rig.channels_left(), 0) << e_.rig.mgd_log();
}

// The caller gives up while the line rings: CANCEL, 200 to it and 487 with the
// 180's tag, the line idle with the missed call's record.
TEST_F(E2eConnected, CallerCancelsWhileRinging) {
    ASSERT_NO_FATAL_FAILURE(start({"auto"}));
    BaresipPeer &bob = e_.baresip();
    const size_t before = e_.rig.mark();
    ASSERT_TRUE(bob.ok("dial", e_.device_uri())) << bob.out();
    ASSERT_TRUE(e_.rig.shown("rg1", 10s)) << e_.diag();
    ASSERT_TRUE(e_.kam_count("REPLY 180 INVITE fu=2000", 1)) << e_.kam->log();
    ASSERT_TRUE(bob.ok("hangup")) << bob.out();

    EXPECT_TRUE(e_.kam_count("CANCEL fu=2000", 1)) << e_.kam->log();
    EXPECT_TRUE(e_.kam_count("REPLY 487 INVITE fu=2000", 1)) << e_.kam->log();
    ASSERT_TRUE(e_.rig.shown("CDR I 2000 \"Bob\" 0 0", 10s)) << e_.diag();
    texts(before, {"ci(2000,Bob)", "rg1", "ss", "idle", "CDR I 2000 \"Bob\" 0 0"});
    const std::string log = e_.kam->log();
    auto rings = reply_tags(log, "180", "INVITE", "2000"), ends = reply_tags(log, "487", "INVITE", "2000");
    ASSERT_FALSE(rings.empty()) << log;
    ASSERT_FALSE(ends.empty()) << log;
    EXPECT_EQ(ends[0], rings[0]) << log;
    EXPECT_EQ(count_of(log, "REPLY 200 INVITE"), 0) << log;
    EXPECT_EQ(e_.rig.channels_left(), 0) << e_.rig.mgd_log();
    EXPECT_TRUE(e_.rig.daemon.alive());
}

// ---- transfers ------------------------------------------------------------------------

// Percent-encoding of a Replaces value in a Refer-To URI: letters, digits, "-"
// and "." stay, every other byte is escaped.
std::string uri_escaped(const std::string &v) {
    std::string out;
    for (unsigned char ch : v) {
        if (isalnum(ch) || ch == '-' || ch == '.') {
            out.push_back(static_cast<char>(ch));
        } else {
            char hex[4];
            snprintf(hex, sizeof hex, "%%%02X", ch);
            out += hex;
        }
    }
    return out;
}

// The value after `key` (anywhere on the line) on the first line of `log` that
// holds `head`, up to the next space; "" when none.
std::string field_after(const std::string &log, const std::string &head, const std::string &key) {
    for (const auto &l : lines_of(log)) {
        auto at = l.find(head);
        if (at == std::string::npos) continue;
        auto k = l.find(key);
        if (k == std::string::npos) return {};
        auto end = l.find(' ', k + key.size());
        return l.substr(k + key.size(), end == std::string::npos ? std::string::npos : end - k - key.size());
    }
    return {};
}

// The phone (1001) talks with Bob (2000) and hands him to Carol (2001).
class E2eTransfer : public E2eConnected {
protected:
    // Transfer key, Carol's number; the line shows the blind-transfer prompt.
    void transfer_key_and_target() {
        const size_t mark = e_.rig.mark();
        ASSERT_TRUE(e_.rig.key(":transfer"));
        ASSERT_TRUE(e_.kam_count("REINVITE sendonly fu=1001", 1)) << e_.kam->log();
        ASSERT_TRUE(e_.rig.shown_count("dl", 2, 10s)) << e_.diag();
        ASSERT_TRUE(e_.rig.key("2001"));
        ASSERT_TRUE(e_.rig.shown("display HANGUP FOR BLNDXFR", 5s)) << e_.diag();
        texts(mark, {"LED:ON", "dial", "dl", "ss", "display HANGUP FOR BLNDXFR"});
    }
    // Bob followed the REFER: his INVITE reached Carol, who answered, and his
    // NOTIFY reported the 200; the device answered it and ended Bob's call.
    void bob_now_talks_to_carol(int carol_calls) {
        BaresipPeer &carol = e_.baresip(1);
        EXPECT_TRUE(e_.kam_count("DIALOG ci=", 1)) << e_.kam->log();
        EXPECT_TRUE(carol.wait_count("Call established", carol_calls, 15s)) << carol.out();
        EXPECT_TRUE(e_.kam_count("NOTIFY-BODY SIP/2.0 200", 1, 15s)) << e_.kam->log();
        EXPECT_TRUE(e_.kam_count("REPLY 200 NOTIFY fu=2000", 1)) << e_.kam->log();
        EXPECT_TRUE(e_.kam_count("IN-DIALOG BYE fu=1001", 1, 10s)) << e_.kam->log();
        int invites_from_bob = 0;
        for (const auto &l : lines_of(e_.kam->log()))
            if (l.find("DIALOG ci=") != std::string::npos && l.find("fu=2000 tu=2001") != std::string::npos)
                ++invites_from_bob;
        EXPECT_EQ(invites_from_bob, 1) << e_.kam->log();
    }
    void nothing_left() {
        EXPECT_EQ(e_.rig.channels_left(), 0) << e_.rig.mgd_log();
        EXPECT_TRUE(e_.rig.daemon.alive());
    }
};

// Blind: hang-up within 2 s of the target. One REFER to Carol without Replaces,
// no INVITE from us to her; Bob calls her.
TEST_F(E2eTransfer, BlindTransferToBaresip) {
    ASSERT_NO_FATAL_FAILURE(start({"auto", "auto"}));
    ASSERT_NO_FATAL_FAILURE(call(0));
    ASSERT_NO_FATAL_FAILURE(transfer_key_and_target());
    ASSERT_TRUE(e_.rig.key("hu"));
    ASSERT_TRUE(e_.kam_count("IN-DIALOG REFER fu=1001", 1)) << e_.diag();
    EXPECT_TRUE(e_.kam_count("REPLY 202 REFER fu=1001", 1)) << e_.kam->log();
    const std::string refer_to = field_after(e_.kam->log(), "REFER-TO ", "REFER-TO ");
    EXPECT_EQ(refer_to.rfind("<sip:2001@", 0), 0u) << e_.kam->log();
    EXPECT_EQ(refer_to.find("Replaces"), std::string::npos) << refer_to;
    ASSERT_NO_FATAL_FAILURE(bob_now_talks_to_carol(1));
    EXPECT_EQ(count_of(e_.kam->log(), "fu=1001 tu=2001"), 0) << e_.kam->log();
    EXPECT_EQ(count_of(e_.kam->log(), "IN-DIALOG REFER"), 1) << e_.kam->log();
    nothing_left();
}

// At ringing: 2 s pass, our INVITE rings Carol (who answers by hand); the
// hang-up cancels it and REFERs Bob without Replaces; Carol takes Bob's call.
TEST_F(E2eTransfer, TransferAtRinging) {
    ASSERT_NO_FATAL_FAILURE(start({"auto", "manual"}));
    ASSERT_NO_FATAL_FAILURE(call(0));
    BaresipPeer &carol = e_.baresip(1);
    ASSERT_NO_FATAL_FAILURE(transfer_key_and_target());
    ASSERT_TRUE(e_.rig.shown("display CONNECTING 2001", 5s)) << e_.diag();
    ASSERT_TRUE(e_.kam_count("REPLY 180 INVITE fu=1001", 1)) << e_.diag();
    ASSERT_TRUE(e_.rig.key("hu"));
    EXPECT_TRUE(e_.kam_count("CANCEL fu=1001", 1)) << e_.kam->log();
    EXPECT_TRUE(e_.kam_count("REPLY 487 INVITE fu=1001", 1)) << e_.kam->log();
    ASSERT_TRUE(e_.kam_count("IN-DIALOG REFER fu=1001", 1)) << e_.diag();
    const std::string refer_to = field_after(e_.kam->log(), "REFER-TO ", "REFER-TO ");
    EXPECT_EQ(refer_to.rfind("<sip:2001@", 0), 0u) << e_.kam->log();
    EXPECT_EQ(refer_to.find("Replaces"), std::string::npos) << refer_to;
    // Bob's INVITE rings Carol; she answers it.
    ASSERT_TRUE(e_.kam_count("REPLY 180 INVITE fu=2000", 1, 10s)) << e_.diag();
    ASSERT_TRUE(carol.ok("accept")) << carol.out();
    ASSERT_NO_FATAL_FAILURE(bob_now_talks_to_carol(1));
    nothing_left();
}

// Attended: Carol answers our consultation call; the hang-up REFERs Bob with a
// Replaces naming that call (its Call-ID, Carol's tag as to-tag, ours as
// from-tag, escaped once); Bob's INVITE carries it to Carol.
TEST_F(E2eTransfer, AttendedTransfer) {
    ASSERT_NO_FATAL_FAILURE(start({"auto", "auto"}));
    ASSERT_NO_FATAL_FAILURE(call(0));
    BaresipPeer &carol = e_.baresip(1);
    ASSERT_NO_FATAL_FAILURE(transfer_key_and_target());
    ASSERT_TRUE(e_.rig.shown_count("CONNECTED", 2, 15s)) << e_.diag();
    ASSERT_TRUE(carol.wait_for("Call established", 10s)) << carol.out();
    const std::string log = e_.kam->log();
    const std::string callid = field_after(log, "fu=1001 tu=2001", "ci=");
    std::string ours;
    for (const auto &l : lines_of(log))
        if (l.find("DIALOG ci=" + callid + " ") != std::string::npos) ours = field_after(l, "ft=", "ft=");
    auto carols = reply_tags(log, "200", "INVITE", "1001");
    ASSERT_FALSE(callid.empty() || ours.empty() || carols.size() < 2) << log;
    const std::string carol_tag = carols.back();

    ASSERT_TRUE(e_.rig.key("hu"));
    ASSERT_TRUE(e_.kam_count("IN-DIALOG REFER fu=1001", 1)) << e_.diag();
    const std::string refer_to = field_after(e_.kam->log(), "REFER-TO ", "REFER-TO ");
    // A URI header's name is case-insensitive, its value is compared as bytes.
    const std::string value = uri_escaped(callid + ";to-tag=" + carol_tag + ";from-tag=" + ours);
    EXPECT_EQ(refer_to.rfind("<sip:2001@" + e_.kam_addr() + "?", 0), 0u) << refer_to;
    const auto q = refer_to.find('?');
    ASSERT_NE(q, std::string::npos) << refer_to;
    EXPECT_EQ(strcasecmp(refer_to.substr(q, 10).c_str(), "?Replaces="), 0) << refer_to;
    EXPECT_EQ(refer_to.substr(q + 10), value + ">") << refer_to;
    ASSERT_NO_FATAL_FAILURE(bob_now_talks_to_carol(2));
    // The consultation call ends too: the device's BYE on it.
    EXPECT_TRUE(e_.kam_count("IN-DIALOG BYE fu=1001", 2, 10s)) << e_.kam->log();
    nothing_left();
}

// A blind transfer that fails at the target: Bob's NOTIFY reports a final
// status of 300 or more, the phone rings back ("TRANSFER FAILED") and lifting
// the handset takes Bob back.
struct failed_case {
    const char *name;
    const char *target;
    bool carol_rejects;  // Carol's phone rings and she rejects the call
    int sipfrag;         // the final status Bob reports, 0 for any of 300 or more
};
void PrintTo(const failed_case &c, std::ostream *os) { *os << c.name; }

class E2eTransferFails : public E2eTransfer, public ::testing::WithParamInterface<failed_case> {};

// The status of the last sipfrag final response (300 or more) the proxy saw in a
// NOTIFY, 0 when none.
int final_sipfrag(const std::string &kam_log) {
    int last = 0;
    for (const auto &l : lines_of(kam_log)) {
        auto at = l.find("NOTIFY-BODY SIP/2.0 ");
        if (at == std::string::npos) continue;
        const int code = std::atoi(l.c_str() + at + 20);
        if (code >= 300) last = code;
    }
    return last;
}

TEST_P(E2eTransferFails, RingsBackWithTheTransferee) {
    const failed_case &c = GetParam();
    ASSERT_NO_FATAL_FAILURE(start({"auto", "manual"}));
    ASSERT_NO_FATAL_FAILURE(call(0));
    const size_t mark = e_.rig.mark();
    ASSERT_TRUE(e_.rig.key(":transfer"));
    ASSERT_TRUE(e_.rig.shown_count("dl", 2, 10s)) << e_.diag();
    ASSERT_TRUE(e_.rig.key(c.target));
    ASSERT_TRUE(e_.rig.shown("display HANGUP FOR BLNDXFR", 5s)) << e_.diag();
    ASSERT_TRUE(e_.rig.key("hu"));
    ASSERT_TRUE(e_.kam_count("IN-DIALOG REFER fu=1001", 1)) << e_.diag();
    if (c.carol_rejects) {
        ASSERT_TRUE(e_.kam_count("REPLY 180 INVITE fu=2000", 1)) << e_.diag();
        ASSERT_TRUE(e_.baresip(1).ok("hangup")) << e_.baresip(1).out();
    }
    ASSERT_TRUE(e_.rig.shown("display TRANSFER FAILED", 15s)) << e_.diag();
    EXPECT_GE(final_sipfrag(e_.kam->log()), 300) << e_.kam->log();
    if (c.sipfrag) {
        EXPECT_EQ(final_sipfrag(e_.kam->log()), c.sipfrag) << e_.kam->log();
    }
    EXPECT_TRUE(e_.kam_count("REPLY 200 NOTIFY fu=2000", 1)) << e_.kam->log();
    texts(mark, {"idle", "rg1", "display TRANSFER FAILED"});
    const size_t rung = e_.rig.mark();
    ASSERT_TRUE(e_.rig.key("hd"));
    EXPECT_TRUE(e_.kam_count("REINVITE sendrecv fu=1001", 1)) << e_.kam->log();
    ASSERT_TRUE(e_.rig.shown("callstate 2000,,", 10s)) << e_.diag();
    texts(rung, {"ss", "dial", "callstate 2000,,"}, true);
    EXPECT_TRUE(rtp_again()) << counters_;
    ASSERT_TRUE(e_.rig.key("hu"));
    EXPECT_TRUE(e_.baresip().wait_for("session closed", 10s)) << e_.baresip().out();
    nothing_left();
}

INSTANTIATE_TEST_SUITE_P(
    Failed, E2eTransferFails,
    ::testing::Values(
        // Nobody has 2009: the proxy answers Bob's INVITE 404.
        failed_case{"NobodyThere", "2009", false, 404},
        // Carol's phone rings (a provisional sipfrag first), then she rejects.
        failed_case{"TargetRejectsAfterRinging", "2001", true, 0}),
    [](const ::testing::TestParamInfo<failed_case> &i) { return std::string(i.param.name); });

// The device as transferee: Bob REFERs us to Carol. 202, our INVITE to her,
// a NOTIFY with "SIP/2.0 200 OK", and the call with Carol has media.
TEST_F(E2eTransfer, DeviceFollowsBaresipsRefer) {
    ASSERT_NO_FATAL_FAILURE(start({"auto", "auto"}));
    ASSERT_NO_FATAL_FAILURE(call(0));
    BaresipPeer &bob = e_.baresip(0), &carol = e_.baresip(1);
    ASSERT_TRUE(bob.ok("transfer", "sip:2001@" + e_.kam_addr())) << bob.out();
    ASSERT_TRUE(e_.kam_count("IN-DIALOG REFER fu=2000", 1)) << e_.diag();
    EXPECT_TRUE(e_.kam_count("REPLY 202 REFER fu=2000", 1)) << e_.kam->log();
    ASSERT_TRUE(carol.wait_for("Call established", 15s)) << e_.diag();
    EXPECT_TRUE(e_.kam_count("fu=1001 tu=2001", 1)) << e_.kam->log();
    EXPECT_TRUE(e_.kam_count("IN-DIALOG NOTIFY fu=1001", 1, 10s)) << e_.kam->log();
    EXPECT_TRUE(e_.kam_count("NOTIFY-BODY SIP/2.0 200 OK", 1)) << e_.kam->log();
    EXPECT_TRUE(e_.kam_count("REPLY 200 NOTIFY fu=1001", 1)) << e_.kam->log();
    EXPECT_TRUE(rtp_again(1)) << counters_;
    // The call with Bob ends (his BYE or ours).
    EXPECT_TRUE(e_.kam_count("IN-DIALOG BYE", 1, 10s)) << e_.kam->log();
    ASSERT_TRUE(e_.rig.key("hu"));
    EXPECT_TRUE(carol.wait_for("session closed", 10s)) << carol.out();
    nothing_left();
}

// The device as transferee of a REFER to a number nobody has: our INVITE to
// it is let through and fails (the proxy has no 2009: 404), the NOTIFY says
// "SIP/2.0 480 Remote Busy", and baresip reads it as a failed transfer. Its
// menu then hangs up the call itself: the device does not end it on its own.
TEST_F(E2eTransfer, DeviceReportsAFailedReferTarget) {
    ASSERT_NO_FATAL_FAILURE(start({"auto"}));
    ASSERT_NO_FATAL_FAILURE(call(0));
    BaresipPeer &bob = e_.baresip(0);
    ASSERT_TRUE(bob.ok("transfer", "sip:2009@" + e_.kam_addr())) << bob.out();
    ASSERT_TRUE(e_.kam_count("IN-DIALOG REFER fu=2000", 1)) << e_.diag();
    EXPECT_TRUE(e_.kam_count("REPLY 202 REFER fu=2000", 1)) << e_.kam->log();
    EXPECT_TRUE(e_.kam_count("fu=1001 tu=2009", 1)) << e_.kam->log();
    ASSERT_TRUE(e_.kam_count("NOTIFY-BODY SIP/2.0 480 Remote Busy", 1, 10s)) << e_.diag();
    EXPECT_TRUE(e_.kam_count("REPLY 200 NOTIFY fu=1001", 1)) << e_.kam->log();
    EXPECT_TRUE(bob.wait_for("transfer failed: 480 Remote Busy", 5s)) << bob.out();
    ASSERT_TRUE(e_.rig.shown("display CALL END", 10s)) << e_.diag();
    EXPECT_TRUE(e_.kam_count("IN-DIALOG BYE fu=2000", 1)) << e_.kam->log();
    EXPECT_EQ(count_of(e_.kam->log(), "IN-DIALOG BYE fu=1001"), 0) << e_.kam->log();
    nothing_left();
}

}  // namespace
}  // namespace orvtest
