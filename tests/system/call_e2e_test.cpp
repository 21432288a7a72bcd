// A whole call against real peers: kamailio on loopback as registrar and
// record-routing proxy (digest for REGISTER and INVITE), baresip registered
// behind it as the far end (auto-answer, audio from a WAV file, no sound card,
// its own config directory), the daemon with one line, orv-phone as its UI and
// orv-mgd as its media gateway. The phone lifts the handset and dials baresip's
// number: the call connects through the proxy, RTP flows both ways between
// orv-mgd and baresip (both sides count it), a DTMF digit reaches baresip by
// RFC 2833 or by SIP INFO, and the call ends from our side or from baresip's,
// with the call record shown and nothing left in the gateway.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include "e2e_peers.h"

namespace orvtest {
namespace {

// The phone's call record line for an outgoing call to 2000, its start time and
// duration; "" when there is none.
std::string cdr_figures(const std::string &out, long long *start, long long *duration) {
    for (const auto &l : lines_of(out)) {
        if (l.rfind("CDR O 2000 \"", 0) != 0) continue;
        auto close = l.find('"', 12);
        if (close == std::string::npos) return {};
        char *end = nullptr;
        *start = std::strtoll(l.c_str() + close + 1, &end, 10);
        *duration = std::strtoll(end, nullptr, 10);
        return l;
    }
    return {};
}

struct e2e_case {
    const char *name;
    const char *dtmf_method;   // --obddtmf: 1 RFC 2833 through the gateway, 2 SIP INFO
    char digit;
    const char *baresip_sees;  // what baresip logs for the digit
    bool far_end_hangs_up;
};
void PrintTo(const e2e_case &c, std::ostream *os) { *os << c.name; }

class CallE2e : public ::testing::TestWithParam<e2e_case> {
protected:
    void SetUp() override {
        const std::string why = E2eCall::problem();
        if (!why.empty()) GTEST_SKIP() << why;
    }
    E2eCall e_;
};

TEST_P(CallE2e, PhoneCallsBaresipThroughKamailio) {
    const e2e_case &c = GetParam();
    E2eCall::options o;
    o.args = {"--obddtmf", c.dtmf_method};
    const std::string failed = e_.start(o);
    ASSERT_TRUE(failed.empty()) << failed;
    DeviceRig &rig = e_.rig;
    Process &phone_ = rig.phone();
    BaresipPeer &baresip_ = e_.baresip();
    KamailioPeer &kam = *e_.kam;
    ASSERT_TRUE(rig.shown("SVRD", 20s)) << e_.diag();

    // Dial: through the proxy's challenge to baresip, which answers at once.
    ASSERT_TRUE(rig.off_hook()) << e_.diag();
    const size_t dialled_at = rig.mark();
    ASSERT_TRUE(phone_.write_stdin("2000\n"));
    ASSERT_TRUE(phone_.wait_for_output("CONNECTED", 30s))
        << phone_.out() << rig.daemon.log() << kam.log() << baresip_.out();
    EXPECT_TRUE(baresip_.wait_for("Call established", 10s)) << baresip_.out();
    // Counts on the proxy's log are lower bounds where a retransmission may pass
    // through the script again on a loaded machine.
    EXPECT_GE(count_of(kam.log(), "INVITE-CHALLENGED fu=1001"), 1) << kam.log();
    // Routed to the contact baresip registered (its user part carries a suffix of its own).
    EXPECT_GE(count_of(kam.log(), "ROUTED INVITE to=sip:2000"), 1) << kam.log();
    const std::string contact = "@127.0.0.1:" + std::to_string(baresip_.sip_port()) + "\n";
    EXPECT_EQ(count_of(kam.log(), "ROUTED INVITE"), count_of(kam.log(), contact)) << kam.log();

    // The gateway opened one channel and enabled it.
    const std::string gw = rig.mgd_log();
    auto opens = gw_requests(gw, 3);
    ASSERT_EQ(opens.size(), 1u) << gw;
    bool enabled = false;
    for (const auto &e : gw_requests(gw, 7)) enabled = enabled || json_number(e, "enable") > 0;
    EXPECT_TRUE(enabled) << gw;

    // RTP both ways: the gateway sends and receives, counted on its side.
    std::string counters;
    for (int i = 0; i < 100; ++i) {
        counters = e_.gw_counters();
        if (json_number(counters, "rtp_rx") >= 100 && json_number(counters, "rtp_tx") >= 100) break;
    }
    ASSERT_GE(json_number(counters, "rtp_rx"), 100) << "no RTP from baresip reached orv-mgd: " << counters;
    ASSERT_GE(json_number(counters, "rtp_tx"), 100) << counters;

    // baresip's own counters of the call's audio stream: packets it sent and
    // packets it took from the gateway's RTP port.
    const std::string stat = baresip_.command("audio_debug");
    auto after = [&stat](const std::string &key) {
        auto at = stat.find(key);
        return at == std::string::npos ? -1LL : std::strtoll(stat.c_str() + at + key.size(), nullptr, 10);
    };
    EXPECT_GE(after("TX: packets="), 100) << stat;
    EXPECT_GE(after(" rcvd="), 100) << stat;

    // The gateway was told to send to the RTP port baresip listens on, in G.711.
    const auto local = stat.find(" local: ");
    const auto colon = local == std::string::npos ? local : stat.find(':', local + 8);
    ASSERT_NE(colon, std::string::npos) << stat;
    const std::string bs_rtp =
        "\"remote_rtp\":\"127.0.0.1:" + std::to_string(std::atoi(stat.c_str() + colon + 1)) + "\"";
    bool remote_set = false;
    for (const auto &s : gw_requests(gw, 5))
        remote_set = remote_set || (s.find(bs_rtp) != std::string::npos &&
                                    (s.find("\"name\":\"ulaw\"") != std::string::npos ||
                                     s.find("\"name\":\"alaw\"") != std::string::npos));
    EXPECT_TRUE(remote_set) << "no channel set to " << bs_rtp << " with a G.711 format\n" << gw;

    // A digit.
    ASSERT_TRUE(phone_.write_stdin(std::string(1, c.digit) + "\n"));
    EXPECT_TRUE(baresip_.wait_for(c.baresip_sees, 10s)) << baresip_.out() << rig.daemon.log();
    if (std::string(c.dtmf_method) == "1") {
        char data[32];
        snprintf(data, sizeof data, "\"data\":\"65%02x\"", static_cast<unsigned>(c.digit));
        auto events = gw_requests(rig.mgd_log(), 13);
        ASSERT_EQ(events.size(), 1u) << rig.mgd_log();
        EXPECT_NE(events[0].find(data), std::string::npos) << events[0];
        EXPECT_EQ(json_number(e_.gw_counters(), "telev_tx"), 6);
        EXPECT_EQ(count_of(kam.log(), "IN-DIALOG INFO"), 0) << kam.log();
    } else {
        EXPECT_TRUE(gw_requests(rig.mgd_log(), 13).empty()) << rig.mgd_log();
        EXPECT_GE(count_of(kam.log(), "IN-DIALOG INFO fu=1001 ct=application/dtmf-relay"), 1) << kam.log();
        EXPECT_EQ(count_of(kam.log(), "IN-DIALOG INFO fu=1001 ct=application/dtmf-relay"),
                  count_of(kam.log(), "IN-DIALOG INFO"))
            << kam.log();
    }

    // The end of the call, from either side.
    std::vector<std::string> ending;
    if (c.far_end_hangs_up) {
        std::string answer = baresip_.command("hangup");
        ASSERT_NE(answer.find("\"ok\":true"), std::string::npos) << answer << baresip_.out();
        ending = {"bz", "display CALL END"};
        EXPECT_TRUE(phone_.wait_for_output("display CALL END", 15s))
            << "the far end's BYE did not end the call\n" << phone_.out() << rig.daemon.log() << kam.log();
    } else {
        ASSERT_TRUE(phone_.write_stdin("hu\n"));
        ending = {"idle"};
        EXPECT_TRUE(baresip_.wait_for("session closed", 15s)) << baresip_.out() << rig.daemon.log();
    }
    ASSERT_TRUE(phone_.wait_for_output("CDR O 2000 ", 15s)) << phone_.out() << rig.daemon.log();
    // The in-dialog requests follow the proxy's Record-Route, the BYE from the
    // side that hung up only.
    const std::string bye_from = "IN-DIALOG BYE fu=" + std::string(c.far_end_hangs_up ? "2000" : "1001");
    EXPECT_GE(count_of(kam.log(), bye_from), 1) << kam.log();
    EXPECT_EQ(count_of(kam.log(), bye_from), count_of(kam.log(), "IN-DIALOG BYE")) << kam.log();
    EXPECT_GE(count_of(kam.log(), "IN-DIALOG ACK fu=1001"), 1) << "the 200 was not acknowledged\n" << kam.log();

    // The phone's texts after dialling, in this order.
    auto texts = lines_of(phone_.out());
    texts.erase(texts.begin(), texts.begin() + static_cast<long>(dialled_at));
    std::vector<std::string> want = {"ss", "display CONNECTING 2000", "ss", "callstate 2000,,0", "CONNECTED"};
    want.insert(want.end(), ending.begin(), ending.end());
    size_t matched = 0;
    EXPECT_TRUE(in_order(texts, want, &matched)) << "missing \"" << (matched < want.size() ? want[matched] : "")
                                                 << "\" in\n" << phone_.out();
    // The call record: outgoing, to 2000, started at a real time, lasting the
    // seconds the RTP took (at least 100 packets of 20 ms each way).
    long long start = -1, duration = -1;
    const std::string cdr = cdr_figures(phone_.out(), &start, &duration);
    ASSERT_FALSE(cdr.empty()) << phone_.out();
    EXPECT_GT(start, 1700000000LL) << cdr;
    EXPECT_GE(duration, 2) << cdr;

    // Nothing is left at the gateway: the call's session connection closed, its
    // channel counted the RTP of the whole call.
    const std::string session = "\"conn\":" + std::to_string(json_number(opens[0], "conn")) + ",";
    bool closed = false;
    for (int i = 0; i < 100 && !closed; ++i) {
        closed = count_of(rig.mgd_log(), session + "\"closed\"") == 1;
        if (!closed) std::this_thread::sleep_for(50ms);
    }
    const std::string end_log = rig.mgd_log();
    EXPECT_TRUE(closed) << end_log;
    std::string last;
    for (const auto &l : lines_of(end_log))
        if (l.rfind("{" + session + "\"channel_id\":1,\"dropped\":true", 0) == 0) last = l;
    EXPECT_GE(json_number(last, "rtp_rx"), 100) << end_log;
    EXPECT_GE(json_number(last, "rtp_tx"), 100) << end_log;
    EXPECT_TRUE(rig.daemon.alive());
}

INSTANTIATE_TEST_SUITE_P(
    Calls, CallE2e,
    ::testing::Values(
        // RFC 2833 through the gateway, then our hang-up.
        e2e_case{"Rfc2833DtmfThenOurHangUp", "1", '5', "received event: '5' (end=0)", false},
        // SIP INFO (dtmf-relay), then baresip hangs up.
        e2e_case{"InfoDtmfThenFarEndHangUp", "2", '7', "call: received DTMF: '7'", true}),
    [](const ::testing::TestParamInfo<e2e_case> &i) { return std::string(i.param.name); });

}  // namespace
}  // namespace orvtest
