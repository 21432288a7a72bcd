// Incoming INVITEs the daemon must refuse or bound: sipp callers from the
// scenarios kept in tests/system/sipp with a stray To tag, a Request-URI
// without user, an SDP that does not parse or offers nothing we speak, and
// identity headers far longer than the names they fill; then a flood of
// INVITEs while orv-mgd is down, each of which must still be answered
// without the daemon growing.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "device_rig.h"
#include "incoming_caller.h"

namespace orvtest {
namespace {

using namespace std::chrono_literals;

struct bad_case {
    const char *name;
    caller who;
    const char *scenario;
    int status;               // the final answer
    bool rings;               // the line rings (and the user rejects it)
    std::string ci;           // the exact caller text when it rings
};
void PrintTo(const bad_case &c, std::ostream *os) { *os << c.name; }

caller stray_to_tag() {
    caller c;
    c.to_tag = ";tag=stray1";
    return c;
}
caller without_user() {
    caller c;
    c.ruser = "";
    return c;
}
caller unknown_codec() {
    caller c;
    c.fmt = "98";
    c.sdp_attr = "a=rtpmap:98 nosuch/8000";
    return c;
}
caller header(std::string h) {
    caller c;
    c.hdr = std::move(h);
    return c;
}

class CallIncomingBad : public ::testing::TestWithParam<bad_case> {
protected:
    void SetUp() override {
        if (std::string why = rig_problem(); !why.empty()) GTEST_SKIP() << why;
    }
    DeviceRig rig_;
    Process caller_{"orv-sipp-uac"};
};

TEST_P(CallIncomingBad, IsAnsweredAndLeavesNothing) {
    const bad_case &c = GetParam();
    ASSERT_TRUE(rig_.start({}).empty());
    const size_t before = rig_.mark();
    ASSERT_TRUE(caller_.start(caller_opts(c.scenario, rig_, c.who))) << caller_.error();
    if (c.rings) {
        ASSERT_TRUE(rig_.shown("rg1", 15s)) << rig_.diag();
        ASSERT_TRUE(rig_.key("hu"));
    }
    const std::string failed = sipp_result(caller_, 30s);
    EXPECT_TRUE(failed.empty()) << failed << rig_.daemon.log();
    auto st = invite_statuses(sipp_trace(caller_));
    ASSERT_FALSE(st.empty()) << sipp_trace(caller_);
    EXPECT_EQ(st.back(), c.status) << show(st);
    auto texts = rig_.texts_since(before);
    if (c.rings) {
        EXPECT_EQ(std::count(texts.begin(), texts.end(), c.ci), 1) << rig_.phone().out();
    } else {
        EXPECT_EQ(std::count(st.begin(), st.end(), 180), 0) << show(st);
        for (const std::string &t : texts) EXPECT_EQ(t.find("ci("), std::string::npos) << t;
    }
    EXPECT_EQ(rig_.channels_left(), 0) << rig_.mgd_log();
    EXPECT_TRUE(rig_.daemon.alive());
}

const std::string kLong(3000, 'R');

INSTANTIATE_TEST_SUITE_P(
    Incoming, CallIncomingBad,
    ::testing::Values(
        bad_case{"ToTagOutsideDialog", stray_to_tag(), "uac_refused.xml", 400, false, {}},
        bad_case{"RequestUriWithoutUser", without_user(), "uac_refused.xml", 400, false, {}},
        bad_case{"SdpDoesNotParse", {}, "uac_bad_sdp.xml", 400, false, {}},
        bad_case{"NoCommonCodec", unknown_codec(), "uac_refused.xml", 606, false, {}},
        // The Remote-Party-ID value is read into 128 bytes: the user is what
        // follows the quote in them.
        bad_case{"LongRemotePartyId", header("Remote-Party-ID: \"" + kLong + "\" <sip:2002@127.0.0.1>"),
                 "uac_refused.xml", 486, true, "ci(" + std::string(126, 'R') + ",Carol)"},
        // The P-Asserted-Identity value is cut to 127 characters: neither its
        // URI nor a closing quote is left, so the From header names the caller.
        bad_case{"LongAssertedIdentity",
                 header("P-Asserted-Identity: \"" + kLong + "\" <sip:" + kLong + "@127.0.0.1>"), "uac_refused.xml",
                 486, true, "ci(2002,Carol)"}),
    [](const ::testing::TestParamInfo<bad_case> &i) { return std::string(i.param.name); });

long vm_rss_kb(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string l; std::getline(in, l);)
        if (l.rfind("VmRSS:", 0) == 0) return std::strtol(l.c_str() + 6, nullptr, 10);
    return -1;
}

// Call-IDs of the caller's INVITEs, each with whether a final answer came.
std::map<std::string, bool> answered_calls(const std::string &trace) {
    std::map<std::string, bool> calls;
    for (const traced_msg &m : parse_trace(trace)) {
        if (m.method() != "INVITE") continue;
        bool &done = calls[m.header("Call-ID")];
        if (m.received && m.status() >= 300) done = true;
    }
    return calls;
}

Process::options flood(const DeviceRig &rig, int calls, int rate) {
    Process::options o = caller_opts("uac_refused.xml", rig, {});
    o.argv.insert(o.argv.end(), {"-m", std::to_string(calls), "-r", std::to_string(rate)});
    return o;
}

// 1,000 INVITEs with fresh branches while orv-mgd is down: no media session can
// be opened, so each gets a final answer, and the daemon's memory stays flat:
// a second round of 1,000 after the first round's transactions have ended
// grows it by no more than a small part of what keeping each call would.
TEST(CallIncomingFlood, EveryInviteAnsweredWhileGatewayIsDown) {
    if (std::string why = rig_problem(); !why.empty()) GTEST_SKIP() << why;
    DeviceRig rig;
    DeviceRig::options opt;
    // Under the address sanitizer freed blocks would wait in its quarantine and
    // look like growth; let them be reused at once.
    std::string asan = "quarantine_size_mb=0";
    if (const char *v = getenv("ASAN_OPTIONS"); v && *v) asan = std::string(v) + ":" + asan;
    opt.env = {{"ASAN_OPTIONS", asan}};
    ASSERT_TRUE(rig.start(opt).empty());
    ASSERT_TRUE(rig.mgd.stop().has_value());

    long rss[2] = {0, 0};
    for (int round = 0; round < 2; ++round) {
        Process sipp{"orv-sipp-flood"};
        ASSERT_TRUE(sipp.start(flood(rig, 1000, 400))) << sipp.error();
        const std::string failed = sipp_result(sipp, 60s);
        EXPECT_TRUE(failed.empty()) << failed.substr(0, 4000) << rig.daemon.log().substr(0, 4000);
        const auto calls = answered_calls(sipp_trace(sipp));
        EXPECT_EQ(calls.size(), 1000u) << "round " << round;
        const auto unanswered = std::count_if(calls.begin(), calls.end(), [](const auto &c) { return !c.second; });
        EXPECT_EQ(unanswered, 0) << "round " << round;
        // The ACKed server transactions end after T4 (5 s).
        std::this_thread::sleep_for(6s);
        rss[round] = vm_rss_kb(rig.daemon.pid());
        ASSERT_GT(rss[round], 0);
    }
    EXPECT_LT(rss[1] - rss[0], 2048) << rss[0] << " kB after the first 1,000, " << rss[1] << " kB after the second";
    EXPECT_TRUE(rig.daemon.alive());
    // Nothing rang on the line.
    EXPECT_EQ(count_line(rig.phone().out(), "rg1"), 0u) << rig.phone().out().substr(0, 2000);
}

}  // namespace
}  // namespace orvtest
