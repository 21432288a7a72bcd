// The media-gateway client against a scripted fake gateway on a Unix path in a
// temporary directory: what goes on the wire, and replies a real gateway
// would not send (failure codes, overlong, cut short, undecodable).
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_gateway.h"
#include "support/hex.h"
#include "core/log.h"
#include "media/mgcli.h"
#include "media/mgproto.h"

namespace {

using bytes = std::vector<uint8_t>;
using wire_test::hex;

std::string dump(const bytes &b) {
    std::string o;
    char t[4];
    for (uint8_t x : b) {
        snprintf(t, sizeof(t), "%02x ", x);
        o += t;
    }
    return o;
}

std::string zeros(size_t n) { return std::string(2 * n, '0'); }

using gateway_test::fake_gateway;
using gateway_test::frame;

const std::string DEVICE = "01 64737030" + zeros(28) + "01" + "756c6177" + zeros(28) + "00 00000000 00 401f0000 0800 0000 0200 0100 00";

const std::string BARE_DEVICE = "01 64737030" + zeros(28) + "00";

std::string gateway_reply(int ndev, int announced, const std::string &device = DEVICE) {
    std::string body = "02 6f72762d6d6764" + zeros(25) + "00 00";
    char n[4];
    snprintf(n, sizeof(n), "%02x", announced);
    body += n;
    for (int i = 0; i < ndev; ++i) body += device;
    return frame(body);
}

// Channel 1 as a gateway returns it: local RTP 127.0.0.1:40000, RTCP :40001.
const std::string OPENED_INFO = "01000000 01000000 03 7f000001 9c40 7f000001 9c41" + zeros(12);

class MgcliFake : public ::testing::Test {
protected:
    fake_gateway gw;
    mgcli *h = nullptr;
    void SetUp() override {
        gw.reply(gateway_reply(1, 1));
        h = create_mgcli(gw.addr.c_str());
        ASSERT_NE(h, nullptr);
        h->timeout_ms = 1000;
    }
    void TearDown() override {
        if (h) mgcli_release(h);
    }
    int open_one() {
        int sid = mgcli_create_session(h, 0);
        gw.reply(frame("04" + OPENED_INFO));
        channel_info i;
        i.id = 1;
        i.type = 1;
        i.mode = 3;
        return mgcli_open_channel(h, sid, &i, 0) == 1 ? sid : -1;
    }
};

TEST(MgcliConnect, KeepsSixteenOfTwentyDevicesAndSendsTheBareConnect) {
    fake_gateway gw;
    // Devices without formats, so all 20 fit the 1,024 bytes a connect reply may use.
    gw.reply(gateway_reply(20, 20, BARE_DEVICE));
    mgcli *h = create_mgcli(gw.addr.c_str());
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(mgcli_getinfo(h)->devices.size(), 16u);
    EXPECT_EQ(mgcli_getinfo(h)->devices[0].type, "audio");
    auto got = gw.received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].second, hex("01"));
    mgcli_release(h);
}

TEST(MgcliConnect, RefusedOrUndecodableConnectReplyDestroysTheHandle) {
    fake_gateway gw;
    gw.reply(frame("0b 6275737900"));  // "busy"
    testing::internal::CaptureStderr();
    EXPECT_EQ(nullptr, create_mgcli(gw.addr.c_str()));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("busy\n"), std::string::npos);
    gw.reply(gateway_reply(2, 3));  // announces a device it does not carry
    EXPECT_EQ(nullptr, create_mgcli(gw.addr.c_str()));
    gw.reply(gateway_reply(12, 12));  // 1,055 bytes: cut to 1,024, the last device is lost
    EXPECT_EQ(nullptr, create_mgcli(gw.addr.c_str()));
    gw.reply(frame(""));  // no code byte at all
    EXPECT_EQ(nullptr, create_mgcli(gw.addr.c_str()));
    EXPECT_EQ(nullptr, create_mgcli("tcp:300.1.1.1"));
}

TEST_F(MgcliFake, RequestsGoOnTheSessionConnectionByteExact) {
    int sid = open_one();
    ASSERT_EQ(sid, 0);
    gw.reply(frame("08"));
    ASSERT_EQ(0, mgcli_set_channel_enable(h, sid, 1, 1));
    const uint8_t d[] = {101, '#'};
    mgcli_event ev;
    ev.type = 6;
    ev.session_id = sid;
    ev.channel_id = 1;
    ev.len = 2;
    ev.data = d;
    gw.reply(frame("0e"));
    ASSERT_EQ(0, mgcli_send_event(h, &ev));
    gw.reply(frame("10"));
    ASSERT_EQ(0, mgcli_set_session_attr(h, sid, "callReferenceValue", "51"));
    gw.reply(frame("0a"));
    ASSERT_EQ(0, mgcli_close_channel(h, sid, 1));

    auto got = gw.received();
    ASSERT_EQ(got.size(), 6u);
    const std::string want[] = {
        "01",
        "03 01000000 01000000 03" + zeros(24),
        "07 01000000 01",
        "0d 06 01000000 0200 6523",
        "0f 12 63616c6c5265666572656e636556616c7565 02 3531",
        "09 01000000",
    };
    for (size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i].first, i == 0 ? 0 : 1) << "control connection first, then the session's";
        EXPECT_EQ(got[i].second, hex(want[i])) << dump(got[i].second);
    }
}

TEST_F(MgcliFake, Code11ToOpenFailsAndPrintsItsText) {
    int sid = mgcli_create_session(h, 0);
    gw.reply(frame("0b 6e6f20706f727400"));
    channel_info i;
    i.id = 1;
    testing::internal::CaptureStderr();
    EXPECT_EQ(-1, mgcli_open_channel(h, sid, &i, 0));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("no port\n"), std::string::npos);
    EXPECT_EQ(mgcli_get_session_info(h, sid)->channel_count, 0);
}

TEST_F(MgcliFake, OverlongReplyIsReadWholeAndTheNextReplyStaysInStep) {
    int sid = mgcli_create_session(h, 0);
    std::string body = "04" + OPENED_INFO + "756c6177" + zeros(47) + std::string(2 * 300, 'e');
    gw.reply(frame(body));
    channel_info i;
    i.id = 1;
    ASSERT_EQ(1, mgcli_open_channel(h, sid, &i, 0));
    const channel_info *ch = mgcli_get_channel_info(h, sid, 1);
    ASSERT_TRUE(ch && ch->fmt);
    EXPECT_EQ(ch->fmt->name, "ulaw");
    gw.reply(frame("08"));
    EXPECT_EQ(0, mgcli_set_channel_enable(h, sid, 1, 1));
}

TEST_F(MgcliFake, BadRepliesFailAndLeaveTheStoredChannel) {
    int sid = open_one();
    ASSERT_EQ(sid, 0);
    channel_info set;
    set.id = 1;
    struct bad {
        const char *what;
        std::string reply;
    } cases[] = {
        {"set reply without id", frame("06 0100")},
        {"set reply with a cut format", frame("06 01000000" + OPENED_INFO + zeros(20))},
        {"success code of another request", frame("08")},
        {"zero-length reply", frame("")},
    };
    for (const bad &c : cases) {
        SCOPED_TRACE(c.what);
        gw.reply(c.reply);
        testing::internal::CaptureStderr();
        EXPECT_EQ(-1, mgcli_set_channel_info(h, sid, 1, &set));
        testing::internal::GetCapturedStderr();
        const channel_info *ch = mgcli_get_channel_info(h, sid, 1);
        ASSERT_NE(ch, nullptr);
        ASSERT_TRUE(ch->local_rtp);
        EXPECT_EQ(ntohs(ch->local_rtp->sin_port), 40000);
    }
}

// A request whose reply never comes whole fails; the call returns, and the
// connection, now out of step, is gone. The watchdog only bounds a call that
// would hang: when it runs out the gateway hangs up so the call can return.
TEST_F(MgcliFake, AGatewayThatFailsToReplyFailsTheRequest) {
    struct peer_case {
        const char *what;
        const char *reply;  // empty: the gateway reads the request and stays silent
        int timeout_ms;
    } cases[] = {
        // The end of file, not the time-out, must end the wait.
        {"hangs up mid-reply", "0a00 08 close", 60000},
        {"accepts and never replies", "", 100},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        int sid = open_one();
        ASSERT_GE(sid, 0);
        if (*c.reply) gw.reply(c.reply);
        h->timeout_ms = c.timeout_ms;
        auto call = std::async(std::launch::async, [&] { return mgcli_set_channel_enable(h, sid, 1, 1); });
        if (call.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            ADD_FAILURE() << "the request is still waiting for its reply";
            gw.hang_up();
        }
        EXPECT_EQ(-1, call.get());
        h->timeout_ms = 1000;
        EXPECT_EQ(-1, mgcli_set_channel_enable(h, sid, 1, 1)) << "the connection is gone";
        EXPECT_EQ(-1, mgcli_close_channel(h, sid, 1));
        EXPECT_NE(mgcli_get_channel_info(h, sid, 1), nullptr);
        EXPECT_EQ(0, mgcli_close_session(h, sid));
    }
}

// Captures the log while alive.
struct log_capture {
    std::string text;
    log_capture() {
        klog_set_sink([](const char *t, void *arg) { static_cast<log_capture *>(arg)->text += t; }, this);
    }
    ~log_capture() { klog_set_sink(nullptr, nullptr); }
};

// The per-call cipher key is a secret: its value never reaches the log, while
// the line still names the attribute; other attributes are logged as they are.
// The line is written before the session is looked up, so an unknown session
// must hide the key too.
TEST_F(MgcliFake, SessionAttributeLogHidesTheCipherKey) {
    int sid = mgcli_create_session(h, 0);
    ASSERT_GE(sid, 0);
    struct attr_case {
        const char *name;
        const char *value;
        bool value_logged;
    } cases[] = {
        {"callReferenceValue", "1804289383", false},
        {"crypt", "VOS2000", true},
        {"dtmfstart", "1", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        for (int session : {sid, sid + 1}) {
            SCOPED_TRACE(session == sid ? "known session" : "unknown session");
            if (session == sid) gw.reply(frame("10"));
            log_capture log;
            EXPECT_EQ(session == sid ? 0 : -1, mgcli_set_session_attr(h, session, c.name, c.value));
            EXPECT_NE(log.text.find(std::string("name=") + c.name + " "), std::string::npos) << log.text;
            if (c.value_logged)
                EXPECT_NE(log.text.find(std::string("value=") + c.value + "\n"), std::string::npos) << log.text;
            else
                EXPECT_EQ(log.text.find(c.value), std::string::npos) << log.text;
        }
    }
    // The gateway itself still receives the key.
    auto got = gw.received();
    ASSERT_GE(got.size(), 2u);
    EXPECT_EQ(got[1].second, hex("0f 12 63616c6c5265666572656e636556616c7565 0a 31383034323839333833")) << dump(got[1].second);
}

}  // namespace
