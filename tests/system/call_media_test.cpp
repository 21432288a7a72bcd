// A call's own media session against the real orv-mgd over a Unix path in a
// temporary directory: what the gateway is asked on open, the real RTP ports it
// hands back, what close gives back, and a gateway that is silent or gone.
#include "mgd_fixture.h"

namespace {

using namespace orvtest;

using call_media = mgd_line;

TEST_F(call_media, open_asks_for_channel_one_and_close_gives_the_session_back) {
    call *c1 = call_create(l);
    call *c2 = call_create(l);
    ASSERT_TRUE(c1 && c2);
    log_capture log;
    ASSERT_EQ(call_open_media(c1), 0) << log.text();
    EXPECT_TRUE(log.has("open media"));
    EXPECT_EQ(c1->session_id, 0);
    EXPECT_EQ(c1->channel_id, 1);

    const channel_info *ch = call_get_channel_info(c1);
    ASSERT_NE(ch, nullptr);
    ASSERT_TRUE(ch->local_rtp && ch->local_rtcp);
    int rtp = ntohs(ch->local_rtp->sin_port);
    EXPECT_NE(rtp, 0);
    EXPECT_EQ(ntohs(ch->local_rtcp->sin_port), rtp + 1);
    EXPECT_FALSE(udp_port_free(rtp)) << "the gateway holds the RTP port it named";

    // The server address is read when the media opens (an incoming call from
    // this device itself opens with 0.0.0.0 there).
    ph.server_addr.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(call_open_media(c2), 0) << log.text();
    EXPECT_EQ(c2->session_id, 1);
    ASSERT_NE(call_get_channel_info(c2), nullptr);

    auto opens = lines_with(gw_log(), "\"code\":3,");
    ASSERT_EQ(opens.size(), 2u) << gw_log();
    const char *want[] = {"127.0.0.1:5060", "0.0.0.0:5060"};
    for (size_t i = 0; i < 2; ++i) {
        std::string expected = "\"info\":{\"id\":1,\"type\":1,\"mode\":3,\"local_rtp\":null,\"local_rtcp\":null,"
                               "\"remote_rtp\":null,\"remote_rtcp\":\"" +
                               std::string(want[i]) + "\",\"fmt\":null}";
        EXPECT_NE(opens[i].find(expected), std::string::npos) << opens[i];
    }
    EXPECT_TRUE(lines_with(gw_log(), "\"code\":15,").empty()) << "a call's own open sets no session attributes";

    ASSERT_EQ(call_close_media(c1), 0);
    EXPECT_TRUE(log.has("call close media"));
    EXPECT_EQ(c1->session_id, -1);
    EXPECT_EQ(call_get_channel_info(c1), nullptr);
    EXPECT_NE(call_get_channel_info(c2), nullptr) << "the other call's session stays";
    EXPECT_EQ(open_sessions(), 1);
    ASSERT_TRUE(wait_log("\"closed\""));
    bool freed = false;
    for (int i = 0; i < 500 && !(freed = udp_port_free(rtp)); ++i) nap();
    EXPECT_TRUE(freed) << "the gateway let the RTP port go";

    // Closing again asks nothing and touches no other session.
    EXPECT_EQ(call_close_media(c1), 0);
    EXPECT_EQ(open_sessions(), 1);
    EXPECT_EQ(call_close_media(c2), 0);
    EXPECT_EQ(open_sessions(), 0);
    call_destroy(c1);
    call_destroy(c2);
}

TEST_F(call_media, a_call_that_never_opened_media_closes_nobody_elses_session) {
    call *open = call_create(l);
    call *never = call_create(l);
    ASSERT_EQ(call_open_media(open), 0);
    ASSERT_EQ(open->session_id, 0);
    EXPECT_EQ(call_close_media(never), 0);
    EXPECT_NE(call_get_channel_info(open), nullptr);
    EXPECT_EQ(open_sessions(), 1);
    call_destroy(never);
    call_close_media(open);
    call_destroy(open);
}

TEST_F(call_media, a_silent_gateway_fails_the_open_without_keeping_the_session) {
    l->mgcli->timeout_ms = 300;
    call *c = call_create(l);
    ASSERT_EQ(kill(mgd.pid(), SIGSTOP), 0);
    log_capture log;
    EXPECT_EQ(call_open_media(c), -1);
    EXPECT_TRUE(log.has("ses_id=0")) << "the session was made, the channel was not: " << log.text();
    EXPECT_TRUE(log.has("open channel error!")) << log.text();
    EXPECT_EQ(c->session_id, -1);
    EXPECT_EQ(open_sessions(), 0);
    EXPECT_EQ(call_get_channel_info(c), nullptr);
    ASSERT_EQ(kill(mgd.pid(), SIGCONT), 0);

    // The gateway back, the next call opens as usual.
    call *next = call_create(l);
    EXPECT_EQ(call_open_media(next), 0);
    EXPECT_EQ(next->session_id, 0);
    call_close_media(next);
    call_destroy(next);
    call_destroy(c);
}

TEST_F(call_media, a_gateway_gone_fails_the_open) {
    ASSERT_TRUE(mgd.stop());
    call *c = call_create(l);
    log_capture log;
    EXPECT_EQ(call_open_media(c), -1);
    EXPECT_TRUE(log.has("open channel error!")) << log.text();
    EXPECT_EQ(c->session_id, -1);
    EXPECT_EQ(open_sessions(), 0);
    EXPECT_EQ(call_close_media(c), 0);
    call_destroy(c);
}

}  // namespace
