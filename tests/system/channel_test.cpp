// Channel control against the real orv-mgd: which requests a call's SDP turns
// into, with which fields (read back from the gateway's JSON log), and that the
// gateway's RTP then reaches the address and port the far end offered.
#include <poll.h>

#include <osipparser2/sdp_message.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "media/channel.h"
#include "media/sdp.h"
#include "mgd_fixture.h"
#include "support/sdp_helpers.h"

namespace {

using namespace orvtest;
using sdp_test::parse;

// A UDP socket on loopback standing for the far end's RTP port.
struct rtp_peer {
    int fd = -1;
    // Stays 0 when the socket can't be bound or its address read back, so tests assert it is above
    // 0 before putting it in an offer.
    int port = 0;
    // The zeroed address leaves the port at 0, so the kernel picks a free one and getsockname
    // reads back which. Parallel runs then don't collide on a fixed number. The RTCP port the
    // tests expect, one above, is not bound here.
    rtp_peer() {
        fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(a);
        if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0 &&
            getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0)
            port = ntohs(a.sin_port);
    }
    ~rtp_peer() {
        if (fd >= 0) close(fd);
    }
    // The payload type of the first RTP packet within 5 s, or -1.
    int first_payload_type() const {
        // Bounded wait, so a gateway that sends nothing fails the test instead of hanging it.
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 5000) != 1) return -1;
        unsigned char b[2048];
        ssize_t n = recv(fd, b, sizeof(b), 0);
        // An RTP header is at least 12 bytes and carries version 2 in the top two bits of its
        // first byte. The mask drops the marker bit: second byte 0x88 gives payload type 8. Only
        // one datagram is read, so a non-RTP one gives -1, as does a failed recv.
        return n >= 12 && (b[0] >> 6) == 2 ? (b[1] & 0x7f) : -1;
    }
};

// Session part with a loopback connection address, which applies to each media section without a
// c= line of its own. The media text must bring its own CRLF line ends.
std::string offer(const std::string &media) {
    return "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n" + media;
}

// The rest starts with the payload list and must end that line with CRLF; attribute lines may
// follow it in the same string.
std::string audio(int port, const std::string &rest) {
    return "m=audio " + std::to_string(port) + " RTP/AVP " + rest;
}

// Mirrors the gateway's log text exactly, key order and lack of spaces included, because the tests
// search for it as a plain substring. Bitrate and samples_per_frame are fixed at 0, so the fax
// format, which fills both, is spelled out in its own test.
std::string fmt_json(const char *name, int pt, int clock, int bytes, int fpp, int frame_ms) {
    char b[256];
    snprintf(b, sizeof(b),
             "\"fmt\":{\"name\":\"%s\",\"pt\":%d,\"bitrate\":0,\"clock_rate\":%d,\"bytes_per_frame\":%d,"
             "\"samples_per_frame\":0,\"frames_per_packet\":%d,\"frame_ms\":%d}",
             name, pt, clock, bytes, fpp, frame_ms);
    return b;
}

std::string addr_json(const char *field, int port) {
    return "\"" + std::string(field) + "\":\"127.0.0.1:" + std::to_string(port) + "\"";
}

// Gives each test one line with one call whose gateway session is already open but whose channel
// is not yet set. Tests load the SDPs into the call, run a phone_ function, then read what the
// gateway logged. The request codes they look for are 3 to open a session, 5 to set a channel, 7
// to enable or disable it and 9 to close it.
class channel : public mgd_line {
protected:
    // Null until SetUp has created the call, which is how TearDown knows whether there is anything
    // to undo.
    call *c = nullptr;

    void SetUp() override {
        // Set before the base SetUp runs. The codec list decides what counts as a match in the
        // tests below: opus is absent, so an offer with opus alone must fail.
        mgd_args = {"--codecs", "ulaw,alaw,g729,g7231"};
        ASSERT_NO_FATAL_FAILURE(mgd_line::SetUp());
        l->mg_info = const_cast<media_gateway_info *>(mgcli_getinfo(l->mgcli.get()));
        ASSERT_NE(l->mg_info, nullptr);
        ASSERT_EQ(line_media_init(l), 0);
        c = call_create(l);
        ASSERT_NE(c, nullptr);
        l->call = c;
        ASSERT_EQ(phone_open_media(&ph, c), 0);
        // The first session is number 0, so a valid id is 0 or above and -1 stands for none.
        ASSERT_EQ(c->session_id, 0);
    }
    // Runs even when SetUp stopped at a failed assertion, hence the null check. The line drops its
    // pointer before the call is destroyed, and media is closed only if the test has not already
    // done so. The base TearDown comes last, as the close still needs the gateway.
    void TearDown() override {
        if (c) {
            l->call = nullptr;
            if (c->session_id >= 0) phone_close_media(&ph, c);
            call_destroy(c);
        }
        mgd_line::TearDown();
    }
    void set_remote(const std::string &text) {
        auto s = parse(text);
        ASSERT_TRUE(s);
        // The parsed message changes owner here: the call holds it from now on and the previous
        // SDP, if any, is freed by the reset.
        c->remote_sdp.reset(s.release());
    }
    void set_local(const std::string &text) {
        auto s = parse(text);
        ASSERT_TRUE(s);
        c->local_sdp.reset(s.release());
    }
    std::vector<std::string> requests(int code) const {
        // The trailing comma keeps a code from matching longer ones: 5 must not also find 50.
        return lines_with(gw_log(), "\"code\":" + std::to_string(code) + ",");
    }
    // How many requests of a code the gateway was sent.
    size_t count(int code) const { return requests(code).size(); }
};

TEST_F(channel, a_g711_offer_sets_the_channel_enables_it_and_sets_telephone_events) {
    rtp_peer far;
    ASSERT_GT(far.port, 0);
    set_remote(offer(audio(far.port, "0 101\r\n") + "a=rtpmap:0 PCMU/8000\r\na=rtpmap:101 telephone-event/8000\r\n"
                     "a=fmtp:101 0-15\r\na=ptime:20\r\n"));
    log_capture log;
    ASSERT_EQ(phone_init_media(&ph, c, 0, 0), 0) << log.text();
    // The gateway is a separate process writing its own log, so wait for the enable to show up
    // there before counting requests.
    ASSERT_TRUE(wait_log("\"code\":7,"));
    auto sets = requests(5);
    ASSERT_EQ(sets.size(), 2u) << gw_log();
    const std::string &voice = sets[0];
    // No local SDP was set, so both local addresses are null. RTCP is expected on the port after
    // RTP.
    EXPECT_NE(voice.find("\"mode\":3,\"local_rtp\":null,\"local_rtcp\":null," + addr_json("remote_rtp", far.port) +
                         "," + addr_json("remote_rtcp", far.port + 1)),
              std::string::npos)
        << voice;
    // Mu-law at 8000 Hz is 8 bytes per 1 ms frame, so a ptime of 20 makes 20 frames per packet.
    EXPECT_NE(voice.find(fmt_json("ulaw", 0, 8000, 8, 20, 1)), std::string::npos) << voice;
    auto enables = requests(7);
    ASSERT_EQ(enables.size(), 1u);
    EXPECT_NE(enables[0].find("\"enable\":1"), std::string::npos) << enables[0];
    // Telephone events after the voice, on their own: mode 0, the far end's payload.
    EXPECT_NE(sets[1].find("\"mode\":0,\"local_rtp\":null,\"local_rtcp\":null,\"remote_rtp\":null,"
                           "\"remote_rtcp\":null," +
                           fmt_json("rfc2833", 101, 0, 0, 0, 0)),
              std::string::npos)
        << sets[1];
    EXPECT_TRUE(log.has("name:rfc2833 payload type:101")) << log.text();
    // The gateway's voice reaches the port the far end offered, as mu-law.
    EXPECT_EQ(far.first_payload_type(), 0);
}

TEST_F(channel, the_codec_and_packet_size_come_from_the_chosen_line) {
    // Frames per packet is the ptime divided by the frame length, kept between 1 and 255: 30 / 10
    // gives 3, 20 ms against a 30 ms frame still gives 1, and 100000 / 1 is cut to 255. Without a
    // usable ptime the field is 0, which leaves the choice to the gateway.
    struct row {
        const char *what;
        std::string media;
        std::string want;
    } rows[] = {
        {"G.729 at 30 ms: three 10 ms frames", "18\r\na=rtpmap:18 G729/8000\r\na=ptime:30\r\n",
         fmt_json("g729", 18, 8000, 10, 3, 10)},
        {"G.723 at 20 ms: one 30 ms frame", "4\r\na=rtpmap:4 G723/8000\r\na=ptime:20\r\n",
         fmt_json("g7231", 4, 8000, 24, 1, 30)},
        {"no ptime: the map's default", "0\r\n", fmt_json("ulaw", 0, 8000, 8, 0, 1)},
        {"a dynamic G729 payload is sent as 18", "96\r\na=rtpmap:96 G729/8000\r\n",
         fmt_json("g729", 18, 8000, 10, 0, 10)},
        {"a bare ptime says nothing", "8\r\na=ptime\r\n", fmt_json("alaw", 8, 8000, 8, 0, 1)},
        {"a huge ptime is held to 255 frames", "0\r\na=ptime:100000\r\n", fmt_json("ulaw", 0, 8000, 8, 255, 1)},
    };
    for (const auto &r : rows) {
        // All rows share one session and one growing log, so the count taken now is the index of
        // this row's first set request.
        size_t before = count(5);
        // Our answer names the codec; the far end's offer the address.
        set_local(offer(audio(40000, r.media)));
        set_remote(offer(audio(42000, r.media)));
        log_capture log;
        // The first flag takes the codec from our own SDP, the second leaves the channel disabled,
        // which the check for no enable after the loop relies on.
        ASSERT_EQ(phone_init_media(&ph, c, 1, 1), 0) << r.what << "\n" << log.text();
        auto sets = requests(5);
        ASSERT_GT(sets.size(), before) << r.what;
        EXPECT_NE(sets[before].find(r.want), std::string::npos) << r.what << "\n" << sets[before];
    }
    EXPECT_EQ(count(7), 0u) << "kept disabled: no enable";
    EXPECT_EQ(count(5), std::size(rows)) << "no telephone events offered: no RFC 2833 set-up";
}

// The session-level address and the video port are both wrong answers here. Only the audio
// section's own connection line, which overrides the session's, leads to the expected address.
TEST_F(channel, the_remote_address_comes_from_the_matched_audio_line) {
    rtp_peer far;
    // Video first, then audio with a connection of its own.
    set_remote("v=0\r\no=- 1 1 IN IP4 192.0.2.9\r\ns=-\r\nc=IN IP4 192.0.2.9\r\nt=0 0\r\n"
               "m=video 5000 RTP/AVP 31\r\n" +
               audio(far.port, "0\r\n") + "c=IN IP4 127.0.0.1\r\n");
    // Left disabled, and with no telephone events offered, so a single set request is all that
    // should be logged.
    ASSERT_EQ(phone_init_media(&ph, c, 0, 1), 0);
    auto sets = requests(5);
    ASSERT_EQ(sets.size(), 1u) << gw_log();
    EXPECT_NE(sets[0].find(addr_json("remote_rtp", far.port)), std::string::npos) << sets[0];
}

TEST_F(channel, unusable_offers_fail_before_asking_the_gateway) {
    // Port 65535 fails because RTCP would need 65536, which does not fit in 16 bits. The other
    // rows lack an address, a valid port or a codec from the gateway's list.
    struct row {
        const char *what;
        std::string sdp;
    } rows[] = {
        {"no connection address anywhere", "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\nm=audio 4000 RTP/AVP 0\r\n"},
        {"port 0", offer(audio(0, "0\r\n"))},
        {"port 65535: no room for RTCP", offer(audio(65535, "0\r\n"))},
        {"port 70000", offer(audio(70000, "0\r\n"))},
        {"no codec the gateway runs", offer(audio(4000, "97\r\na=rtpmap:97 opus/48000/2\r\n"))},
        {"rtpmap without a name", offer(audio(4000, "96\r\na=rtpmap:96\r\n"))},
    };
    for (const auto &r : rows) {
        // The same bad text goes in on both sides, so it is met whichever SDP a function reads
        // first.
        set_remote(r.sdp);
        set_local(r.sdp);
        log_capture log;
        EXPECT_EQ(phone_init_media(&ph, c, 1, 0), -1) << r.what << "\n" << log.text();
        EXPECT_EQ(phone_set_channel_info(&ph, c), -1) << r.what;
    }
    // Checked once after the loop: no row may have sent anything, since a half-configured channel
    // would be left behind by a late failure.
    EXPECT_EQ(count(5), 0u) << gw_log();
    EXPECT_EQ(count(7), 0u) << gw_log();
    EXPECT_EQ(c->session_id, 0) << "the call keeps its session";
}

TEST_F(channel, conference_hold_and_close) {
    set_remote(offer(audio(42000, "0\r\n")));
    ASSERT_EQ(phone_init_media(&ph, c, 0, 0), 0);
    ASSERT_EQ(phone_disable_media(&ph, c), 0);
    ASSERT_EQ(phone_enable_media(&ph, c), 0);
    ASSERT_EQ(phone_enable_media_conf(&ph, c), 0);
    auto enables = requests(7);
    // Five requests from four calls: set-up, disable and enable send one each, while the
    // conference call first disables the channel and then enables it with value 2.
    ASSERT_EQ(enables.size(), 5u) << gw_log();
    const char *want[] = {"\"enable\":1", "\"enable\":0", "\"enable\":1", "\"enable\":0", "\"enable\":2"};
    for (size_t i = 0; i < 5; ++i) EXPECT_NE(enables[i].find(want[i]), std::string::npos) << i << ": " << enables[i];

    log_capture log;
    ASSERT_EQ(phone_close_media(&ph, c), 0);
    EXPECT_TRUE(log.has("phone close media"));
    EXPECT_EQ(c->session_id, -1);
    EXPECT_TRUE(wait_log("\"closed\""));
    // The gateway writes the closed connection's channel, with its counters,
    // just after: the log is complete once that line is there too.
    EXPECT_TRUE(wait_log("\"dropped\":true")) << gw_log();
    // Closed: every further request fails without reaching the gateway.
    size_t before = gw_log().size();
    EXPECT_EQ(phone_enable_media(&ph, c), -1);
    EXPECT_EQ(phone_close_channel(&ph, c), -1);
    EXPECT_EQ(phone_close_media(&ph, c), -1);
    EXPECT_EQ(gw_log().size(), before);
}

TEST_F(channel, a_switch_to_t38_closes_the_channel_before_the_session_and_sets_fax) {
    set_remote(offer(audio(42000, "0\r\n")));
    ASSERT_EQ(phone_init_media(&ph, c, 0, 0), 0);
    set_remote(offer("m=image 42010 udptl t38\r\na=T38FaxVersion:0\r\na=T38FaxFillBitRemoval\r\n"
                     "a=T38FaxRateManagement:transferredTCF\r\na=T38FaxMaxBuffer:260\r\na=T38FaxMaxDatagram:316\r\n"
                     "a=T38FaxUdpEC:t38UDPRedundancy\r\n"));
    set_local(offer("m=image 40010 udptl t38\r\n"));
    // Raised beforehand so that the later check for 0 shows the switch itself cleared it.
    c->t38 = 1;
    log_capture log;
    ASSERT_EQ(phone_switch_t38_media(&ph, c, 1), 0) << log.text();
    EXPECT_EQ(c->t38, 0);

    std::string g = gw_log();
    // Both searches find the first occurrence in one snapshot of the log, so comparing offsets
    // compares the order in which the gateway wrote them.
    size_t close_channel = g.find("\"code\":9,");
    size_t session_gone = g.find("\"closed\"");
    ASSERT_NE(close_channel, std::string::npos) << g;
    ASSERT_NE(session_gone, std::string::npos) << g;
    EXPECT_LT(close_channel, session_gone) << "the channel goes before its session";
    EXPECT_EQ(g.find("\"code\":9,\"channel_id\":1,\"reply\":255"), std::string::npos) << "the close was refused";
    // One open from SetUp and one from the switch, which replaces the session instead of reusing
    // it.
    EXPECT_EQ(count(3), 2u) << "opened again";
    auto sets = requests(5);
    ASSERT_FALSE(sets.empty());
    // The voice channel's set request comes earlier in the same log, so the fax one is the last.
    const std::string &fax = sets.back();
    EXPECT_NE(fax.find(addr_json("local_rtp", 40010) + "," + addr_json("local_rtcp", 40011) + "," +
                       addr_json("remote_rtp", 42010) + "," + addr_json("remote_rtcp", 42011)),
              std::string::npos)
        << fax;
    // The fax parameters travel in the audio fields: T38FaxMaxBuffer 260 as bytes_per_frame and
    // T38FaxMaxDatagram 316 as samples_per_frame.
    EXPECT_NE(fax.find("\"fmt\":{\"name\":\"t38fax\",\"pt\":0,\"bitrate\":1,\"clock_rate\":1,\"bytes_per_frame\":260,"
                       "\"samples_per_frame\":316,\"frames_per_packet\":0,\"frame_ms\":0}"),
              std::string::npos)
        << fax;
    EXPECT_NE(requests(7).back().find("\"enable\":1"), std::string::npos);
}

// Unlike the set-up tests that give only an offer, both SDPs are present, so local and remote
// addresses are all filled in. The far end alone offers telephone events, and that is enough for
// the second set request.
TEST_F(channel, set_channel_info_takes_both_addresses_and_sends_no_enable) {
    set_remote(offer(audio(42000, "18 101\r\n") + "a=rtpmap:18 G729/8000\r\na=rtpmap:101 telephone-event/8000\r\n"));
    set_local(offer(audio(40000, "18\r\n") + "a=rtpmap:18 G729/8000\r\n"));
    ASSERT_EQ(phone_set_channel_info(&ph, c), 0);
    auto sets = requests(5);
    ASSERT_EQ(sets.size(), 2u) << gw_log();
    EXPECT_NE(sets[0].find(addr_json("local_rtp", 40000) + "," + addr_json("local_rtcp", 40001) + "," +
                           addr_json("remote_rtp", 42000) + "," + addr_json("remote_rtcp", 42001)),
              std::string::npos)
        << sets[0];
    EXPECT_NE(sets[0].find(fmt_json("g729", 18, 8000, 10, 0, 10)), std::string::npos) << sets[0];
    EXPECT_NE(sets[1].find("\"name\":\"rfc2833\",\"pt\":101"), std::string::npos) << sets[1];
    EXPECT_EQ(count(7), 0u);
}

// Offers recorded from real peers (the default client of sipp, and baresip with
// opus, G.722 and G.711), their connection address and audio port rewritten to
// a test socket: the channel set up from each makes the gateway's RTP arrive
// there, as mu-law, the first offered codec the gateway runs.
std::string recorded_offer(const char *name, int port) {
    std::string text = read_file(source_path(std::string("tests/system/data/") + name));
    std::string out;
    size_t at = 0;
    // Walks CRLF-ended lines and copies only those, so text after the last CRLF is dropped and a
    // recording saved with bare LF ends would come out empty.
    for (size_t end; (end = text.find("\r\n", at)) != std::string::npos; at = end + 2) {
        std::string l = text.substr(at, end - at);
        if (l.rfind("c=IN IP4 ", 0) == 0) l = "c=IN IP4 127.0.0.1";
        // The prefix is 8 characters long, so the search from 8 finds the space after the old
        // port. From "m=audio 6000 RTP/AVP 0" it keeps " RTP/AVP 0" and only the number changes.
        if (l.rfind("m=audio ", 0) == 0) l = "m=audio " + std::to_string(port) + l.substr(l.find(' ', 8));
        out += l + "\r\n";
    }
    return out;
}

TEST_F(channel, offers_recorded_from_real_peers_bring_the_gateways_rtp_to_the_offered_port) {
    for (const char *name : {"offer_sipp_uac.sdp", "offer_baresip.sdp"}) {
        SCOPED_TRACE(name);
        // The first recording uses the session from SetUp; each later one needs a new session
        // because the loop ends by closing it.
        if (c->session_id < 0) {
            ASSERT_EQ(phone_open_media(&ph, c), 0);
        }
        rtp_peer far;
        ASSERT_GT(far.port, 0);
        std::string text = recorded_offer(name, far.port);
        // Guards the rewriting itself: without this, a recording whose audio line was not replaced
        // would look like a gateway fault.
        ASSERT_NE(text.find("m=audio " + std::to_string(far.port) + " RTP/AVP "), std::string::npos) << text;
        sdp_message_t *raw = nullptr;
        ASSERT_EQ(sdp_message_init(&raw), 0);
        ASSERT_EQ(sdp_parse_received(raw, text.c_str()), 0) << text;
        c->remote_sdp.reset(raw);
        size_t before = count(5);
        log_capture log;
        ASSERT_EQ(phone_init_media(&ph, c, 0, 0), 0) << log.text();
        auto sets = requests(5);
        ASSERT_GT(sets.size(), before) << gw_log();
        EXPECT_NE(sets[before].find(addr_json("remote_rtp", far.port) + "," + addr_json("remote_rtcp", far.port + 1)),
                  std::string::npos)
            << sets[before];
        EXPECT_NE(sets[before].find("\"name\":\"ulaw\",\"pt\":0,"), std::string::npos) << sets[before];
        EXPECT_EQ(far.first_payload_type(), 0);
        ASSERT_EQ(phone_close_media(&ph, c), 0);
    }
}

// Offers no peer should send, through a whole call: set-up from the offer, then
// hang-up. Each gives a logged failure or a channel to the offered port, and no
// gateway session is left open afterwards.
TEST_F(channel, hostile_offers_give_a_logged_failure_or_a_valid_channel_and_no_session_stays_open) {
    // Builds 200 audio lines offering only payload 3, on even ports 43000 to 43398, and optionally
    // one usable line at the very end, to show that the search goes through all of them.
    auto many = [](int port, bool then_match) {
        std::string m;
        for (int i = 0; i < 200; ++i) m += audio(43000 + 2 * i, "3\r\n");
        if (then_match) m += audio(port, "0\r\n");
        return offer(m);
    };
    struct row {
        const char *what;
        // A plain function pointer, so these lambdas cannot capture the helper above. The two rows
        // that need it return an empty string, and the loop builds their text instead.
        std::string (*sdp)(int port);
        const char *fmt;       // the format the gateway is told; null: the set-up fails
        const char *why;       // what the failure logs
    } rows[] = {
        {"connection on the audio line only",
         [](int port) {
             return "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n" + audio(port, "0\r\n") +
                    "c=IN IP4 127.0.0.1\r\n";
         },
         "\"name\":\"ulaw\",\"pt\":0,\"bitrate\":0,\"clock_rate\":8000,\"bytes_per_frame\":8,\"samples_per_frame\":0,"
         "\"frames_per_packet\":0,",
         nullptr},
        {"ptime 0", [](int port) { return offer(audio(port, "0\r\na=ptime:0\r\n")); },
         "\"name\":\"ulaw\",\"pt\":0,\"bitrate\":0,\"clock_rate\":8000,\"bytes_per_frame\":8,\"samples_per_frame\":0,"
         "\"frames_per_packet\":0,",
         nullptr},
        {"ptime -1", [](int port) { return offer(audio(port, "8\r\na=ptime:-1\r\n")); },
         "\"name\":\"alaw\",\"pt\":8,\"bitrate\":0,\"clock_rate\":8000,\"bytes_per_frame\":8,\"samples_per_frame\":0,"
         "\"frames_per_packet\":0,",
         nullptr},
        {"ptime 100000: held to 255 frames", [](int port) { return offer(audio(port, "0\r\na=ptime:100000\r\n")); },
         "\"name\":\"ulaw\",\"pt\":0,\"bitrate\":0,\"clock_rate\":8000,\"bytes_per_frame\":8,\"samples_per_frame\":0,"
         "\"frames_per_packet\":255,",
         nullptr},
        {"200 m= lines, none the gateway runs", [](int) { return std::string(); }, nullptr, "no match audio codec"},
        {"200 m= lines, then one it runs", [](int) { return std::string(); },
         "\"name\":\"ulaw\",\"pt\":0,", nullptr},
        {"rtpmap with no name", [](int port) { return offer(audio(port, "96\r\na=rtpmap:96 \r\n")); }, nullptr,
         "no match audio codec"},
        {"rtpmap with no name beside a codec it runs",
         [](int port) { return offer(audio(port, "96 8\r\na=rtpmap:96\r\na=rtpmap:8 PCMA/8000\r\n")); },
         "\"name\":\"alaw\",\"pt\":8,", nullptr},
    };
    // Must equal the number of sessions opened: the first row takes the one from SetUp, and each
    // later row opens its own after the previous hang-up.
    size_t calls = 0;
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        if (c->session_id < 0) {
            ASSERT_EQ(phone_open_media(&ph, c), 0);
        }
        ++calls;
        gi_set_ptime = -1;  // a new call: no packet time held from the last
        rtp_peer far;
        ASSERT_GT(far.port, 0);
        std::string text = r.sdp(far.port);
        // A row that expects a format gets the usable last line; one that expects failure gets
        // only the 200 unusable ones.
        if (text.empty()) text = many(far.port, r.fmt != nullptr);
        sdp_message_t *raw = nullptr;
        ASSERT_EQ(sdp_message_init(&raw), 0);
        ASSERT_EQ(sdp_parse_received(raw, text.c_str()), 0) << text;
        c->remote_sdp.reset(raw);
        size_t before = count(5);
        log_capture log;
        int rc = phone_init_media(&ph, c, 0, 0);
        if (r.fmt) {
            ASSERT_EQ(rc, 0) << log.text();
            auto sets = requests(5);
            ASSERT_GT(sets.size(), before) << gw_log();
            EXPECT_NE(sets[before].find(addr_json("remote_rtp", far.port)), std::string::npos) << sets[before];
            EXPECT_NE(sets[before].find(r.fmt), std::string::npos) << sets[before];
            std::string fmt = r.fmt;
            // The expected payload type is read out of the expected text, so the two can't
            // disagree. The key is 5 characters long and atoi stops at the comma: "pt":8, gives 8.
            int pt = atoi(fmt.c_str() + fmt.find("\"pt\":") + 5);
            EXPECT_EQ(far.first_payload_type(), pt);
        } else {
            EXPECT_EQ(rc, -1);
            EXPECT_TRUE(log.has(r.why)) << log.text();
            EXPECT_EQ(count(5), before) << "the gateway was asked nothing";
        }
        // The hang-up.
        EXPECT_EQ(phone_close_media(&ph, c), 0);
        EXPECT_EQ(c->session_id, -1);
        EXPECT_EQ(open_sessions(), 0);
    }
    // Every session the calls opened, the gateway saw closed.
    EXPECT_EQ(count(3), calls);
    // Waits for as many closed lines as there were calls, because the gateway may log the last one
    // after the client has returned.
    EXPECT_TRUE(wait_log("\"closed\"", calls)) << gw_log();
    EXPECT_EQ(lines_with(gw_log(), "\"open\":true").size(), lines_with(gw_log(), "\"closed\"").size() + 1)
        << "only the client's own connection stays\n"
        << gw_log();
}

}  // namespace
