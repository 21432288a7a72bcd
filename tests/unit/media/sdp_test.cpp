// SDP offers and answers of a line whose call has a gateway channel at
// 192.0.2.7:16384: the offer built from the gateway's codecs, answers to offers
// of the shapes real peers send, T.38 and hold offers, and the codec preference
// of an account.
#include <gtest/gtest.h>
#include <arpa/inet.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <ctime>
#include <string>
#include <vector>

#include "fuzz/sdp_fuzz_one.h"
#include "line/call.h"
#include "media/mgcli.h"
#include "media/mgproto.h"
#include "media/mgtrans.h"
#include "media/rfc3264.h"
#include "media/sdp.h"
#include "support/line_helpers.h"
#include "support/sdp_helpers.h"

namespace {

using sdp_test::lines;
using sdp_test::parse;
using sdp_test::render;
using sdp_test::sdp_ptr;

// The address and port are those of the fixture's only channel. The expected texts below spell
// both out as literals, so a change here has to be made in head() and in the m= lines too.
constexpr const char *RTP_IP = "192.0.2.7";
constexpr int RTP_PORT = 16384;

// The origin's time fields as "T", so a rendered SDP compares byte for byte.
std::string masked(const std::string &text) {
    size_t o = text.find("\r\no=");
    if (o == std::string::npos) return text;
    size_t id = text.find(' ', o);
    // A failed search is passed on as npos rather than searched from npos + 1, which wraps to 0
    // and would find a space at the start of the text. Text without three such spaces comes back
    // unchanged.
    size_t version = id == std::string::npos ? id : text.find(' ', id + 1);
    size_t rest = version == std::string::npos ? version : text.find(' ', version + 1);
    if (rest == std::string::npos) return text;
    // The tail starts with the space after the version, so no separator is added here.
    return text.substr(0, id) + " T T" + text.substr(rest);
}

// Takes over the message and frees it after rendering, so a caller must be done with the pointer.
// When a builder gives no SDP the result is "(none)", which masked() leaves alone because it has
// no o= line; the answer tests compare against that text.
std::string text_of(sdp_message_t *s) {
    sdp_ptr owned(s);
    return masked(render(owned.get()));
}

// Puts a fixed session part with the peer's address in front of the given lines and ends each of
// them with CR LF. With an empty list only the session part is left, which other helpers use as a
// prefix to append to.
std::string remote_offer(std::initializer_list<const char *> media_lines) {
    std::string s = lines({"v=0", "o=peer 2890844526 2890844526 IN IP4 198.51.100.9", "s=-",
                           "c=IN IP4 198.51.100.9", "t=0 0"});
    for (const char *l : media_lines) s += std::string(l) + "\r\n";
    return s;
}

// The session part expected of every SDP the fixture's line sends under the default names, with
// the time fields already masked. It ends in CR LF, so the expected media lines can be appended
// directly.
std::string head() {
    return lines({"v=0", "o=ORV T T IN IP4 192.0.2.7", "s=ORV Session", "c=IN IP4 192.0.2.7", "t=0 0"});
}

media_fmt fmt(const char *name) {
    media_fmt f;
    f.name = name;
    return f;
}

// Gives the line a gateway client with one session and one channel, and a call that points at that
// channel by its two ids. SDP builders get our address and port through that chain: call, session
// id, channel id, local_rtp. Breaking one link is how the tests provoke a failure.
class sdp_fixture : public line_test::line_fixture {
protected:
    // The base SetUp has to run first, since everything below hangs on the line l it provides.
    void SetUp() override {
        line_fixture::SetUp();
        // A plain pointer for now; l->mgcli takes ownership at the end of the block, while the
        // session keeps it as a non-owning back pointer.
        auto *h = new mgcli;
        auto s = std::make_unique<mgcli_session>();
        s->owner = h;
        s->table.session_id = 0;
        auto ch = std::make_unique<channel_info>();
        // The id is 1 although the channel sits in slot 0 of the table, so the call below is given
        // the id and not the index.
        ch->id = 1;
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        // Socket addresses hold the port in network byte order; without htons the m= line would
        // show another port on a little-endian machine.
        sin.sin_port = htons(RTP_PORT);
        inet_pton(AF_INET, RTP_IP, &sin.sin_addr);
        ch->local_rtp = sin;
        s->table.channels[0] = std::move(ch);
        s->table.channel_count = 1;
        h->sessions[0] = std::move(s);
        l->mgcli.reset(h);
        c = call_create(l);
        ASSERT_TRUE(c);
        // Session 0 and channel 1 match the ids set above. A call with other ids finds no channel
        // and gets no SDP.
        c->session_id = 0;
        c->channel_id = 1;
        l->call = c;
        // With this setting the default list is 0 8 18 followed by telephone-event as 101. Tests
        // that want another line list change the setting first and then call gateway() again.
        gi_outband_dtmf_type = 1;
        gateway({{"audio", {"ulaw", "alaw", "g729"}}});
    }
    void TearDown() override {
        // The line points into the fixture's own info member, so the pointer is dropped before the
        // base class takes the line apart.
        l->mg_info = nullptr;
        // The environment belongs to the process, so a preference left here would reach the tests
        // that run later.
        unsetenv("P3_AUDIO_CODEC_PREFERENCE");
        line_fixture::TearDown();
    }

    // The gateway reports these devices; the line's codec list is rebuilt.
    void gateway(std::vector<std::pair<const char *, std::vector<const char *>>> devices) {
        // The line may already point at this object, and devices are appended below. Without the
        // reset, a second call would add to the earlier report instead of replacing it.
        info = media_gateway_info{};
        for (auto &[type, names] : devices) {
            device_info d;
            d.type = type;
            d.name = "dsp";
            for (const char *n : names) d.fmts.push_back(fmt(n));
            info.devices.push_back(d);
        }
        l->mg_info = &info;
        // A fatal assertion in a helper only leaves the helper. The test that called gateway()
        // goes on, with the failure recorded.
        ASSERT_EQ(line_media_init(l), 0);
    }

    // The m= line of the line's offer.
    std::string offer_media_line() {
        // Each call builds a fresh offer, so the result reflects the list and settings of that
        // moment. "none" means that no m= was found, which is also the result when there is no
        // offer at all; a test that has to tell the two apart compares the whole text.
        std::string t = text_of(line_create_sdp(l));
        size_t m = t.find("m=");
        return m == std::string::npos ? "none" : t.substr(m, t.find("\r\n", m) - m);
    }

    // l->mg_info points here, so the object has to live as long as the line uses it.
    media_gateway_info info;
    // The same object as l->call. It is kept separately so that a test can detach the line from
    // its call and still reach the call.
    call *c = nullptr;
};

// ---- offers ------------------------------------------------------------------------------

TEST_F(sdp_fixture, offer_of_a_gateway_with_ulaw_alaw_and_g729) {
    // This value is what puts the closing a=ptime:20 into the expected offer.
    gi_set_ptime = 20;
    // The clock is read on both sides of the call, so the check also holds when a second passes
    // while the offer is built.
    time_t before = time(nullptr);
    sdp_message_t *offer = line_create_sdp(l);
    time_t after = time(nullptr);
    ASSERT_TRUE(offer);
    // Session id and version are both the time in seconds.
    ASSERT_TRUE(offer->o_sess_id && offer->o_sess_version);
    EXPECT_STREQ(offer->o_sess_id, offer->o_sess_version);
    long long t = atoll(offer->o_sess_id);
    EXPECT_GE(t, static_cast<long long>(before));
    EXPECT_LE(t, static_cast<long long>(after));
    // text_of() frees the offer, so this comes after the last direct look at its fields.
    EXPECT_EQ(text_of(offer), head() + lines({"m=audio 16384 RTP/AVP 0 8 18 101", "a=rtpmap:0 PCMU/8000",
                                              "a=rtpmap:8 PCMA/8000", "a=rtpmap:18 G729/8000",
                                              "a=rtpmap:101 telephone-event/8000", "a=fmtp:101 0-15",
                                              "a=ptime:20"}));
}

TEST_F(sdp_fixture, codec_list_takes_audio_devices_in_order_each_codec_once) {
    gi_outband_dtmf_type = 0;
    // Traced through the list: g729a gives 18, ulaw gives 0, the second G.729 name adds nothing,
    // and opus has no entry. The video device is skipped with its alaw. "AUDIO" counts as audio
    // whatever its case and gives 4 for g7231 and 3 for gsm, while its ulaw is already there.
    gateway({{"audio", {"g729a", "ulaw", "g729", "opus"}}, {"video", {"alaw"}}, {"AUDIO", {"g7231", "ulaw", "gsm"}}});
    EXPECT_EQ(offer_media_line(), "m=audio 16384 RTP/AVP 18 0 4 3");
    // The map keeps the name the gateway used for each codec it took.
    ASSERT_TRUE(find_mg_item_by_mg("g729"));
    // Both g729a and g729 were reported; the first one taken stays, and the later duplicate does
    // not overwrite it.
    EXPECT_EQ(find_mg_item_by_mg("g729")->reported_name, "g729a");
    EXPECT_EQ(find_mg_item_by_mg("g723")->reported_name, "g7231");
    // Only the video device named alaw, so its entry in the map stays unmarked.
    EXPECT_EQ(find_mg_item_by_mg("alaw")->added, 0);
    // A rebuild starts from an empty list.
    gi_outband_dtmf_type = 1;
    // The telephone-event payload is a setting and not fixed at 101: the rebuilt list ends in 110.
    gi_dtmf_pt = 110;
    gateway({{"audio", {"alaw"}}});
    EXPECT_EQ(offer_media_line(), "m=audio 16384 RTP/AVP 8 110");
    // No codec at all: no m= line.
    gi_outband_dtmf_type = 0;
    gateway({});
    EXPECT_EQ(offer_media_line(), "none");
    // An empty list still gives an offer, made of the session part alone. The "none" above could
    // not show that by itself.
    EXPECT_EQ(text_of(line_create_sdp(l)), head());
}

TEST_F(sdp_fixture, user_agent_name_names_the_origin_and_session) {
    auto *ph = static_cast<phone *>(obj_find_parent(l, "phone"));
    ASSERT_TRUE(ph);
    // The fields of an o= line are separated by spaces, so each space in the agent name becomes
    // one dash there; two spaces give two dashes. The s= line takes the name as it is. An empty
    // agent name counts as an absent one, and both fall back to ORV.
    struct agent_case {
        std::optional<std::string> agent;
        const char *user, *session;
    } cases[] = {
        {std::string("ACME"), "ACME", "ACME"},
        {std::string("ACME VOIP  BOX"), "ACME-VOIP--BOX", "ACME VOIP  BOX"},
        {std::string(""), "ORV", "ORV Session"},
        {std::nullopt, "ORV", "ORV Session"},
    };
    for (const agent_case &ac : cases) {
        ph->user_agent = ac.agent;
        // Rendered without masking, because the text is parsed again and has to be a complete SDP
        // with real origin fields.
        std::string text = render(sdp_ptr(line_create_sdp(l)).get());
        // What goes out parses back with the origin intact.
        sdp_ptr back = parse(text);
        ASSERT_TRUE(back) << text;
        EXPECT_STREQ(back->o_username, ac.user) << text;
        EXPECT_STREQ(back->o_addr, RTP_IP) << text;
        EXPECT_STREQ(back->s_name, ac.session) << text;
    }
}

TEST_F(sdp_fixture, offers_need_a_call_with_a_channel) {
    line_test::log_capture_guard log;
    // Only the link from call to channel is broken here; the line still has its call. That
    // separates this failure from the missing call further down, and the two builders report it in
    // different words.
    c->session_id = 5;  // no such session
    EXPECT_EQ(line_create_sdp(l), nullptr);
    EXPECT_TRUE(log.has("cannot get channel info"));
    EXPECT_EQ(line_create_sdp_with_call(l, c), nullptr);
    EXPECT_TRUE(log.has("get channel info error!"));
    EXPECT_EQ(line_create_t38_sdp(l), nullptr);
    EXPECT_EQ(call_create_t38_sdp(c), nullptr);
    // A failed T.38 offer must not leave the call marked as a T.38 call.
    EXPECT_EQ(c->t38, 0);
    // The channel can be found again, so what fails next can only come from the missing call.
    c->session_id = 0;
    l->call = nullptr;
    EXPECT_EQ(line_create_sdp(l), nullptr);
    EXPECT_TRUE(log.has("current call is NULL"));
    // The parsed offer is a temporary that lives until the end of the full expression, so the
    // pointer stays valid during the call.
    EXPECT_EQ(line_create_local_sdp(l, parse(remote_offer({"m=audio 4000 RTP/AVP 0"})).get()), nullptr);
    // The given call still has its channel.
    EXPECT_NE(sdp_ptr(line_create_sdp_with_call(l, c)), nullptr);
    // Puts the line back as SetUp left it before the teardown runs.
    l->call = c;
}

TEST_F(sdp_fixture, only_the_outgoing_offer_carries_the_cipher_key_line) {
    gi_fast_crypt = 1;
    // The search text spans both lines, so it checks the place of the key line as well: directly
    // after its m= line, ahead of the attributes.
    EXPECT_NE(text_of(line_create_sdp(l)).find("m=audio 16384 RTP/AVP 0 8 18 101\r\nk=X-ACrypt\r\n"),
              std::string::npos);
    // The form that is handed a call leaves the key out even while the setting is on.
    EXPECT_EQ(text_of(line_create_sdp_with_call(l, c)).find("k="), std::string::npos);
    EXPECT_NE(text_of(line_create_t38_sdp(l)).find("m=image 16384 udptl t38\r\nk=X-ACrypt\r\n"), std::string::npos);
}

// ---- answers -------------------------------------------------------------------------------

struct answer_case {
    const char *what;
    std::string offer;
    std::string line_answer;  // "": no answer
    std::string call_answer;  // "" with a line answer: the same as the line's
};

std::string answer(std::initializer_list<const char *> media_lines) { return head() + lines(media_lines); }

// The rows show the rules of an answer. Codecs keep the order of the offer but get our payload
// numbers, so G729 offered as 97 comes back as 18 and telephone-event offered as 96 comes back as
// 101. Its range is ours too: 0-15 even when 0-16 was offered. Directions are mirrored, sendonly
// to recvonly, while inactive stays. A refused media line that is kept has port 0 and no formats.
const std::vector<answer_case> &answer_cases() {
    // Built once, at the first call, so the returned reference stays valid for the rest of the
    // run.
    static const std::vector<answer_case> cases = {
        {"G.711 with telephone-event",
         remote_offer({"m=audio 4000 RTP/AVP 8 0 101", "a=rtpmap:8 PCMA/8000", "a=rtpmap:0 PCMU/8000",
                       "a=rtpmap:101 telephone-event/8000", "a=fmtp:101 0-16"}),
         answer({"m=audio 16384 RTP/AVP 8 0 101", "a=rtpmap:8 PCMA/8000", "a=rtpmap:0 PCMU/8000",
                 "a=rtpmap:101 telephone-event/8000", "a=fmtp:101 0-15"}),
         ""},
        // Without telephone-event in the offer the line form names ours in an
        // rtpmap only; the call form also lists its payload.
        {"G.729 static, no rtpmap", remote_offer({"m=audio 4000 RTP/AVP 18"}),
         answer({"m=audio 16384 RTP/AVP 18", "a=rtpmap:18 G729/8000", "a=rtpmap:101 telephone-event/8000",
                 "a=fmtp:101 0-15"}),
         answer({"m=audio 16384 RTP/AVP 18 101", "a=rtpmap:18 G729/8000", "a=rtpmap:101 telephone-event/8000",
                 "a=fmtp:101 0-15"})},
        {"G.729 dynamic", remote_offer({"m=audio 4000 RTP/AVP 97 101", "a=rtpmap:97 G729/8000",
                                        "a=rtpmap:101 telephone-event/8000"}),
         answer({"m=audio 16384 RTP/AVP 18 101", "a=rtpmap:18 G729/8000", "a=rtpmap:101 telephone-event/8000",
                 "a=fmtp:101 0-15"}),
         ""},
        {"G729a", remote_offer({"m=audio 4000 RTP/AVP 18 101", "a=rtpmap:18 G729a/8000", "a=fmtp:18 annexb=no",
                                "a=rtpmap:101 telephone-event/8000"}),
         answer({"m=audio 16384 RTP/AVP 18 101", "a=rtpmap:18 G729/8000", "a=rtpmap:101 telephone-event/8000",
                 "a=fmtp:101 0-15"}),
         ""},
        {"G.723", remote_offer({"m=audio 4000 RTP/AVP 4 0 101", "a=rtpmap:4 G723/8000",
                                "a=rtpmap:101 telephone-event/8000"}),
         answer({"m=audio 16384 RTP/AVP 4 0 101", "a=rtpmap:4 G723/8000", "a=rtpmap:0 PCMU/8000",
                 "a=rtpmap:101 telephone-event/8000", "a=fmtp:101 0-15"}),
         ""},
        {"telephone-event 96 answered with ours",
         remote_offer({"m=audio 4000 RTP/AVP 0 96", "a=rtpmap:96 telephone-event/8000", "a=fmtp:96 0-15"}),
         answer({"m=audio 16384 RTP/AVP 0 101", "a=rtpmap:0 PCMU/8000", "a=rtpmap:101 telephone-event/8000",
                 "a=fmtp:101 0-15"}),
         ""},
        {"payload 9 beside a 96 telephone-event",
         remote_offer({"m=audio 4000 RTP/AVP 9 0 96", "a=rtpmap:96 telephone-event/8000"}),
         answer({"m=audio 16384 RTP/AVP 0 101", "a=rtpmap:0 PCMU/8000", "a=rtpmap:101 telephone-event/8000",
                 "a=fmtp:101 0-15"}),
         ""},
        {"96 with no name", remote_offer({"m=audio 4000 RTP/AVP 96 8", "a=rtpmap:96 "}),
         answer({"m=audio 16384 RTP/AVP 8", "a=rtpmap:8 PCMA/8000", "a=rtpmap:101 telephone-event/8000",
                 "a=fmtp:101 0-15"}),
         answer({"m=audio 16384 RTP/AVP 8 101", "a=rtpmap:8 PCMA/8000", "a=rtpmap:101 telephone-event/8000",
                 "a=fmtp:101 0-15"})},
        {"G7291 is not G729",
         remote_offer({"m=audio 4000 RTP/AVP 98 101 0", "a=rtpmap:98 G7291/16000", "a=rtpmap:101 telephone-event/8000"}),
         answer({"m=audio 16384 RTP/AVP 101 0", "a=rtpmap:101 telephone-event/8000", "a=rtpmap:0 PCMU/8000",
                 "a=fmtp:101 0-15"}),
         ""},
        {"bare attributes", remote_offer({"m=audio 4000 RTP/AVP 0 101", "a=rtpmap", "a=ptime", "a=fmtp",
                                          "a=rtpmap:101 telephone-event/8000"}),
         answer({"m=audio 16384 RTP/AVP 0 101", "a=rtpmap:0 PCMU/8000", "a=rtpmap:101 telephone-event/8000",
                 "a=fmtp:101 0-15"}),
         ""},
        {"sendonly", remote_offer({"m=audio 4000 RTP/AVP 0 101", "a=rtpmap:101 telephone-event/8000", "a=sendonly"}),
         answer({"m=audio 16384 RTP/AVP 0 101", "a=recvonly", "a=rtpmap:0 PCMU/8000",
                 "a=rtpmap:101 telephone-event/8000", "a=fmtp:101 0-15"}),
         ""},
        {"inactive", remote_offer({"m=audio 4000 RTP/AVP 8 101", "a=rtpmap:101 telephone-event/8000", "a=inactive"}),
         answer({"m=audio 16384 RTP/AVP 8 101", "a=inactive", "a=rtpmap:8 PCMA/8000",
                 "a=rtpmap:101 telephone-event/8000", "a=fmtp:101 0-15"}),
         ""},
        {"image before audio",
         remote_offer({"m=image 4002 udptl t38", "a=T38FaxVersion:0", "a=T38FaxFillBitRemoval",
                       "m=audio 4000 RTP/AVP 0 101", "a=rtpmap:101 telephone-event/8000"}),
         answer({"m=image 0 udptl", "m=audio 16384 RTP/AVP 0 101", "a=rtpmap:0 PCMU/8000",
                 "a=rtpmap:101 telephone-event/8000", "a=fmtp:101 0-15"}),
         ""},
        // Our telephone-event payload and our port go to the matched line.
        {"image before audio, no telephone-event offered",
         remote_offer({"m=image 4002 udptl t38", "m=audio 4000 RTP/AVP 0"}),
         answer({"m=image 0 udptl", "m=audio 16384 RTP/AVP 0", "a=rtpmap:0 PCMU/8000",
                 "a=rtpmap:101 telephone-event/8000", "a=fmtp:101 0-15"}),
         answer({"m=image 0 udptl", "m=audio 16384 RTP/AVP 0 101", "a=rtpmap:0 PCMU/8000",
                 "a=rtpmap:101 telephone-event/8000", "a=fmtp:101 0-15"})},
        // Video and secure RTP are left out; a second audio line we cannot
        // serve comes back with port 0.
        {"video, RTP/SAVP and a second audio line",
         remote_offer({"m=video 4010 RTP/AVP 31", "m=audio 4004 RTP/SAVP 0",
                       "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz",
                       "m=audio 4000 RTP/AVP 8 101", "a=rtpmap:101 telephone-event/8000", "m=audio 4006 RTP/AVP 3"}),
         answer({"m=audio 16384 RTP/AVP 8 101", "a=rtpmap:8 PCMA/8000", "a=rtpmap:101 telephone-event/8000",
                 "a=fmtp:101 0-15", "m=audio 0 RTP/AVP"}),
         ""},
        {"no common codec", remote_offer({"m=audio 4000 RTP/AVP 3 97", "a=rtpmap:97 iLBC/8000"}), "", ""},
        {"telephone-event the only common codec",
         remote_offer({"m=audio 4000 RTP/AVP 97 101", "a=rtpmap:97 iLBC/8000", "a=rtpmap:101 telephone-event/8000"}),
         "", ""},
        // The answering direction attribute must not hide that only DTMF matched.
        {"telephone-event only, sendonly",
         remote_offer({"m=audio 4000 RTP/AVP 101", "a=rtpmap:101 telephone-event/8000", "a=sendonly"}), "", ""},
    };
    return cases;
}

TEST_F(sdp_fixture, answers_to_offers_of_both_builders) {
    // G.723 is added for the cases that offer payload 4. GSM, payload 3, is left out on purpose:
    // several rows rely on it finding no match.
    gateway({{"audio", {"ulaw", "alaw", "g729", "g7231"}}});
    for (const answer_case &ac : answer_cases()) {
        // The same parsed offer goes to both builders, so neither may alter it in a way the other
        // would notice.
        sdp_ptr remote = parse(ac.offer);
        ASSERT_TRUE(remote) << ac.what;
        std::string want_line = ac.line_answer.empty() ? "(none)" : ac.line_answer;
        // Has to follow want_line, because an empty call_answer copies it, "(none)" included.
        std::string want_call = ac.call_answer.empty() ? want_line : ac.call_answer;
        EXPECT_EQ(text_of(line_create_local_sdp(l, remote.get())), want_line) << ac.what;
        EXPECT_EQ(text_of(call_create_local_sdp(c, remote.get())), want_call) << ac.what;
        // No offer in the table carries a usable packet time, and the bare a=ptime of one row must
        // not count as one. The setting therefore has to stay at -1 throughout.
        EXPECT_EQ(gi_set_ptime, -1) << ac.what;
    }
}

TEST_F(sdp_fixture, answers_log_why_they_fail) {
    // The two reasons are told apart in the log. Payload 3 matches nothing at all, while 101 does
    // match but is no codec, so an answer of that alone is refused.
    struct fail_case {
        std::string offer;
        const char *log;
    } cases[] = {
        {remote_offer({"m=audio 4000 RTP/AVP 3"}), "no match audio codec"},
        {remote_offer({"m=audio 4000 RTP/AVP 101", "a=rtpmap:101 telephone-event/8000", "a=sendonly"}),
         "only dtmf payload matched!"},
    };
    for (const fail_case &fc : cases) {
        // A new capture for each case, so that a message from one cannot satisfy the check of the
        // next.
        line_test::log_capture_guard log;
        EXPECT_EQ(line_create_local_sdp(l, parse(fc.offer).get()), nullptr);
        EXPECT_TRUE(log.has(fc.log)) << log.text();
    }
}

// Without telephone events nothing else stops an answer whose m= line has no format.
TEST_F(sdp_fixture, no_common_codec_no_answer_without_telephone_events) {
    gi_outband_dtmf_type = 0;
    gateway({{"audio", {"ulaw", "alaw"}}});
    // Payloads 18 and 3 are both missing from the list of 0 and 8 built just above.
    sdp_ptr remote = parse(remote_offer({"m=audio 4000 RTP/AVP 18 3"}));
    line_test::log_capture_guard log;
    EXPECT_EQ(text_of(line_create_local_sdp(l, remote.get())), "(none)");
    EXPECT_EQ(text_of(call_create_local_sdp(c, remote.get())), "(none)");
    EXPECT_TRUE(log.has("no match audio codec"));
    // One match is enough: 18 is dropped and 8 stays. With telephone events off, the answer has no
    // line for 101 either.
    sdp_ptr g711 = parse(remote_offer({"m=audio 4000 RTP/AVP 18 8"}));
    EXPECT_EQ(text_of(call_create_local_sdp(c, g711.get())), answer({"m=audio 16384 RTP/AVP 8", "a=rtpmap:8 PCMA/8000"}));
}

// The packet time is kept in the global gi_set_ptime, so the steps here depend on their order: 30
// is stored by the first answer, carried through an answer and an offer that name none, and
// replaced only when an offer asks for 20.
TEST_F(sdp_fixture, offered_ptime_sticks_until_the_next_outgoing_invite) {
    gi_ptime = -1;
    sdp_ptr remote = parse(remote_offer({"m=audio 4000 RTP/AVP 0", "a=ptime:30"}));
    EXPECT_EQ(text_of(call_create_local_sdp(c, remote.get())),
              answer({"m=audio 16384 RTP/AVP 0 101", "a=rtpmap:0 PCMU/8000", "a=rtpmap:101 telephone-event/8000",
                      "a=fmtp:101 0-15", "a=ptime:30"}));
    EXPECT_EQ(gi_set_ptime, 30);
    // A later answer to an offer without ptime, and a later offer, keep it.
    sdp_ptr plain = parse(remote_offer({"m=audio 4000 RTP/AVP 8"}));
    EXPECT_NE(text_of(line_create_local_sdp(l, plain.get())).find("a=ptime:30\r\n"), std::string::npos);
    EXPECT_NE(text_of(line_create_sdp_with_call(l, c)).find("a=ptime:30\r\n"), std::string::npos);
    // The line form takes the offer's ptime too.
    sdp_ptr p20 = parse(remote_offer({"m=audio 4000 RTP/AVP 8", "a=ptime:20"}));
    EXPECT_NE(text_of(line_create_local_sdp(l, p20.get())).find("a=ptime:20\r\n"), std::string::npos);
    EXPECT_EQ(gi_set_ptime, 20);
}

TEST_F(sdp_fixture, answer_keyed_as_the_offer_when_the_fast_cipher_is_on) {
    // A key line in the answer needs both this setting and a k= line in the offer. Each of the
    // checks below takes away one of the two.
    gi_fast_crypt = 1;
    sdp_ptr keyed = parse(remote_offer({"m=audio 4000 RTP/AVP 0", "k=X-ACrypt"}));
    sdp_ptr plain = parse(remote_offer({"m=audio 4000 RTP/AVP 0"}));
    EXPECT_NE(text_of(call_create_local_sdp(c, keyed.get())).find("m=audio 16384 RTP/AVP 0 101\r\nk=X-ACrypt\r\n"),
              std::string::npos);
    EXPECT_EQ(text_of(call_create_local_sdp(c, plain.get())).find("k="), std::string::npos);
    gi_fast_crypt = 0;
    // The offer is the same parsed object as before, so the difference shows that the setting is
    // read each time an answer is built.
    EXPECT_EQ(text_of(call_create_local_sdp(c, keyed.get())).find("k="), std::string::npos);
}

// Offers no peer should send: each gives no answer or one that parses back with
// exactly one line carrying our port and a format.
TEST_F(sdp_fixture, hostile_offers_give_no_answer_or_a_valid_one) {
    std::string many = remote_offer({});
    // Two hundred audio lines on ports 4000 to 4398, all with payload 3, which the default list
    // does not hold. The second text adds one line that can be served at the very end, so the
    // builder has to get through all the others to find it.
    for (int i = 0; i < 200; ++i) many += "m=audio " + std::to_string(4000 + 2 * i) + " RTP/AVP 3\r\n";
    std::string many_then_match = many + "m=audio 5000 RTP/AVP 0\r\n";
    const std::string cases[] = {
        lines({"v=0", "o=peer 1 1 IN IP4 198.51.100.9", "s=-", "t=0 0", "m=audio 4000 RTP/AVP 0"}),
        lines({"v=0", "o=peer 1 1 IN IP4 198.51.100.9", "s=-", "t=0 0", "m=audio 4000 RTP/AVP 0",
               "c=IN IP4 198.51.100.9"}),
        remote_offer({"m=audio 0 RTP/AVP 0"}),
        remote_offer({"m=audio 65535 RTP/AVP 0"}),
        remote_offer({"m=audio 70000 RTP/AVP 0"}),
        remote_offer({"m=audio 4000 RTP/AVP 0", "a=ptime:0"}),
        remote_offer({"m=audio 4000 RTP/AVP 0", "a=ptime:-1"}),
        remote_offer({"m=audio 4000 RTP/AVP 0", "a=ptime:100000"}),
        many,
        many_then_match,
        remote_offer({"m=audio 4000 RTP/AVP 96 97", "a=rtpmap:96 ", "a=rtpmap:97", "a=rtpmap: /8000"}),
        remote_offer({"m=audio 4000 RTP/AVP 0", "a=rtpmap:0 PCMU/8000/1/extra/parts"}),
        lines({"v=0", "o=peer 1 1 IN IP4 198.51.100.9", "s=-", "c=IN IP4 peer.invalid", "t=0 0",
               "m=audio 4000 RTP/AVP 8"}),
        remote_offer({"m=audio 4000 RTP/AVP", "m=image 4002 udptl"}),
    };
    int answered = 0;
    for (const std::string &offer : cases) {
        // Some of the offers carry a packet time, and it would stick and end up in the answers to
        // later offers.
        gi_set_ptime = -1;
        sdp_ptr remote = parse(offer);
        ASSERT_TRUE(remote) << offer;
        // Form 0 is the line's builder and form 1 the call's. Both get every offer.
        for (int form = 0; form < 2; ++form) {
            sdp_ptr a(form ? call_create_local_sdp(c, remote.get()) : line_create_local_sdp(l, remote.get()));
            // A refusal is allowed for any single offer here. The total after the loop is what
            // notices when an offer that used to be answered no longer is.
            if (!a) continue;
            ++answered;
            sdp_ptr back = parse(render(a.get()));
            ASSERT_TRUE(back) << offer;
            int live = 0;
            // osip_list_get gives null past the last element, which ends the loop.
            for (int i = 0; auto *m = static_cast<sdp_media_t *>(osip_list_get(&back->m_medias, i)); ++i) {
                // Lines with port 0 are refused ones and may be there in any number; only the
                // others are checked and counted.
                if (!m->m_port || strcmp(m->m_port, "0") == 0) continue;
                ++live;
                EXPECT_STREQ(m->m_port, "16384") << offer;
                EXPECT_GT(osip_list_size(&m->m_payloads), 0) << offer;
            }
            // This holds for the offer with 201 audio lines as well: one line gets our port, and
            // the same port is never promised twice.
            EXPECT_EQ(live, 1) << offer;
        }
    }
    // Answered: all but the 200 unmatched lines, the nameless rtpmaps, the
    // malformed codec name and the lines without formats.
    EXPECT_EQ(answered, 2 * 10);
}

// ---- T.38 -------------------------------------------------------------------------------------

// As fax gateways and ATAs send it: flags without a value, odd capitalisation.
std::string t38_offer(bool audio_first) {
    std::vector<const char *> image = {"m=image 4002 udptl t38",     "a=T38FaxVersion:0",
                                       "a=T38MaxBitRate:14400",      "a=T38FaxFillBitRemoval",
                                       "a=T38FaxTranscodingMMR",     "a=T38FaxTranscodingJBIG",
                                       "a=T38FaxRateManagement:transferredTCF", "a=T38FaxMaxBuffer:262",
                                       "a=T38FaxMaxDatagram:176",    "a=T38FaxUdpEC:t38UDPRedundancy"};
    std::string s = remote_offer({});
    if (audio_first) s += lines({"m=audio 4000 RTP/AVP 0", "a=sendrecv"});
    for (const char *l : image) s += std::string(l) + "\r\n";
    return s;
}

TEST_F(sdp_fixture, t38_offers_are_answered_with_t38_on_a_line_that_takes_it) {
    const std::string t38_answer = head() + lines({"m=image 16384 udptl t38"});
    for (bool audio_first : {false, true}) {
        sdp_ptr remote = parse(t38_offer(audio_first));
        ASSERT_TRUE(remote);
        // With T.38 off on the line, the offer is treated as if the image line meant nothing: the
        // audio line is answered when there is one, and otherwise there is no answer.
        l->t38 = 0;
        EXPECT_EQ(is_t38(l, remote.get()), 0);
        // The previous round leaves the mark at 1, so it is cleared for the check below to mean
        // something.
        c->t38 = 0;
        std::string plain = text_of(call_create_local_sdp(c, remote.get()));
        EXPECT_EQ(c->t38, 0);
        if (audio_first)
            EXPECT_NE(plain.find("m=audio 16384 RTP/AVP 0 101\r\n"), std::string::npos) << plain;
        else
            EXPECT_EQ(plain, "(none)");
        l->t38 = 1;
        EXPECT_EQ(is_t38(l, remote.get()), 1);
        // The comparison is with the whole text, so the answer has the image line alone, even when
        // audio was offered first.
        EXPECT_EQ(text_of(call_create_local_sdp(c, remote.get())), t38_answer);
        EXPECT_EQ(c->t38, 1);
    }
    // Cleared again, so that the 1 found below can only have been set by the outgoing T.38 offer.
    c->t38 = 0;
    EXPECT_EQ(text_of(line_create_t38_sdp(l)), t38_answer);
    EXPECT_EQ(c->t38, 1);
    // l->t38 is still 1 here. The line's setting is not enough by itself; the offer has to have
    // T.38 in it as well.
    EXPECT_EQ(is_t38(l, parse(remote_offer({"m=audio 4000 RTP/AVP 0"})).get()), 0);
}

// ---- hold ---------------------------------------------------------------------------------------

struct hold_case {
    // The version of the local SDP beforehand, the version in the hold offer, and the version the
    // local SDP is left with.
    const char *version, *hold_version, *local_version;
    std::vector<const char *> media;       // the local SDP's m= block
    std::vector<const char *> hold_media;  // the hold offer's
};

TEST(sdp_hold, hold_offer_from_the_local_sdp) {
    // Making a hold offer uses up one version and moves the local SDP to the next: 5 gives a hold
    // offer with 6 and leaves 7, so whatever is built from it later is numbered higher. The
    // direction attribute is taken out where it stood and the new one is added at the end of the
    // media block. 2147483647 is the largest signed 32-bit number, so that row fails if the count
    // is kept in 32 bits.
    const hold_case cases[] = {
        {"5", "6", "7", {"m=audio 16384 RTP/AVP 0 101", "a=rtpmap:0 PCMU/8000", "a=ptime:20"},
         {"m=audio 16384 RTP/AVP 0 101", "a=rtpmap:0 PCMU/8000", "a=ptime:20", "a=sendonly"}},
        // The direction is replaced, never doubled; a line that only received goes inactive.
        {"5", "6", "7", {"m=audio 16384 RTP/AVP 0", "a=sendrecv", "a=rtpmap:0 PCMU/8000"},
         {"m=audio 16384 RTP/AVP 0", "a=rtpmap:0 PCMU/8000", "a=sendonly"}},
        {"5", "6", "7", {"m=audio 16384 RTP/AVP 0", "a=recvonly"}, {"m=audio 16384 RTP/AVP 0", "a=inactive"}},
        {"5", "6", "7", {"m=audio 16384 RTP/AVP 0", "a=sendonly"}, {"m=audio 16384 RTP/AVP 0", "a=sendonly"}},
        // A media-level address stays.
        {"9", "10", "11", {"m=audio 16384 RTP/AVP 0", "c=IN IP4 192.0.2.8"},
         {"m=audio 16384 RTP/AVP 0", "c=IN IP4 192.0.2.8", "a=sendonly"}},
        // Origin times of today are past 2^31 on a 64-bit count; versions go on from there.
        {"4294967296", "4294967297", "4294967298", {"m=audio 16384 RTP/AVP 0"},
         {"m=audio 16384 RTP/AVP 0", "a=sendonly"}},
        {"2147483647", "2147483648", "2147483649", {"m=audio 16384 RTP/AVP 0"},
         {"m=audio 16384 RTP/AVP 0", "a=sendonly"}},
    };
    for (const hold_case &hc : cases) {
        // The session id is the same in the local and the expected text; only the version and the
        // session address may change.
        std::string local_text = "v=0\r\no=ORV 1767225600 " + std::string(hc.version) +
                                 " IN IP4 192.0.2.7\r\ns=ORV Session\r\nc=IN IP4 192.0.2.7\r\nt=0 0\r\n";
        for (const char *m : hc.media) local_text += std::string(m) + "\r\n";
        sdp_ptr local = parse(local_text);
        ASSERT_TRUE(local);
        // The hold offer is a message of its own, freed separately from the local one.
        sdp_ptr hold(line_create_hold_sdp(local.get()));
        ASSERT_TRUE(hold);
        std::string want = "v=0\r\no=ORV 1767225600 " + std::string(hc.hold_version) +
                           " IN IP4 192.0.2.7\r\ns=ORV Session\r\nc=IN IP4 0.0.0.0\r\nt=0 0\r\n";
        for (const char *m : hc.hold_media) want += std::string(m) + "\r\n";
        // Rendered without masking, since the version numbers are part of what is tested.
        EXPECT_EQ(render(hold.get()), want) << hc.version;
        EXPECT_STREQ(local->o_sess_version, hc.local_version);
        // The local SDP itself keeps its address and media.
        EXPECT_EQ(render(local.get()).find("0.0.0.0"), std::string::npos);
    }
    EXPECT_EQ(line_create_hold_sdp(nullptr), nullptr);
}

// ---- reading received SDP ------------------------------------------------------------------------

TEST(sdp_read, packet_time_of_the_first_audio_line_that_has_one) {
    // 0 stands for no packet time, but an explicit 0 and a value that is no number read the same.
    // Other values come back without a range check, -1 and 100000 included, so a caller has to
    // check the range itself; 99999999999999 stops at the largest int. An a=ptime without a value
    // is passed over and the search goes on to the next audio line, but a video line's value is
    // not used.
    struct ptime_case {
        std::string sdp;
        int ptime;
    } cases[] = {
        {remote_offer({"m=audio 4000 RTP/AVP 0", "a=ptime:30"}), 30},
        {remote_offer({"m=audio 4000 RTP/AVP 0"}), 0},
        {remote_offer({"m=video 4002 RTP/AVP 31", "a=ptime:40", "m=audio 4000 RTP/AVP 0"}), 0},
        {remote_offer({"m=audio 4000 RTP/AVP 0", "a=ptime", "m=audio 4002 RTP/AVP 0", "a=ptime:20"}), 20},
        {remote_offer({"m=audio 4000 RTP/AVP 0", "a=ptime:0"}), 0},
        {remote_offer({"m=audio 4000 RTP/AVP 0", "a=ptime:-1"}), -1},
        {remote_offer({"m=audio 4000 RTP/AVP 0", "a=ptime:100000"}), 100000},
        {remote_offer({"m=audio 4000 RTP/AVP 0", "a=ptime:99999999999999"}), 2147483647},
        {remote_offer({"m=audio 4000 RTP/AVP 0", "a=ptime:abc"}), 0},
    };
    for (const ptime_case &pc : cases) EXPECT_EQ(sdp_get_ptime(parse(pc.sdp).get()), pc.ptime) << pc.sdp;
    EXPECT_EQ(sdp_get_ptime(nullptr), 0);
}

TEST(sdp_read, telephone_event_payload_of_a_media) {
    // The media name is matched without regard to case, and only rtpmaps below a line of that
    // media count, so the 97 under video is not returned for audio. An rtpmap without a value is
    // skipped. -1 means that none was found, since 0 is a valid payload number.
    struct pt_case {
        std::string sdp;
        const char *media;
        int pt;
    } cases[] = {
        {remote_offer({"m=audio 4000 RTP/AVP 0 96", "a=rtpmap:0 PCMU/8000", "a=rtpmap:96 telephone-event/8000"}),
         "audio", 96},
        {remote_offer({"m=audio 4000 RTP/AVP 0 96", "a=rtpmap:96 telephone-event/8000"}), "AUDIO", 96},
        {remote_offer({"m=audio 4000 RTP/AVP 0", "a=rtpmap", "a=rtpmap:0 PCMU/8000"}), "audio", -1},
        {remote_offer({"m=video 4002 RTP/AVP 97", "a=rtpmap:97 telephone-event/8000", "m=audio 4000 RTP/AVP 0 101",
                       "a=rtpmap", "a=rtpmap:101 telephone-event/8000"}),
         "audio", 101},
        {remote_offer({"m=video 4002 RTP/AVP 97", "a=rtpmap:97 telephone-event/8000"}), "audio", -1},
    };
    for (const pt_case &pc : cases)
        EXPECT_EQ(get_sdp_payload_type(parse(pc.sdp).get(), pc.media, "ignored"), pc.pt) << pc.sdp;
    EXPECT_EQ(get_sdp_payload_type(nullptr, "audio", nullptr), -1);
}

// Far ends end their lines with CR LF, LF alone or CR alone; a last m= line
// without formats must not make the parser read past the body.
TEST(sdp_read, received_bodies_parse_whatever_their_line_ends) {
    const std::string crlf = lines({"v=0", "o=peer 1 1 IN IP4 198.51.100.9", "s=-", "c=IN IP4 198.51.100.9",
                                    "t=0 0", "m=audio 4000 RTP/AVP 0", "a=rtpmap:0 PCMU/8000", "m=audio 4002 RTP/AVP"});
    // Copies the text line by line with another line end. The reference text ends in CR LF, so its
    // last line is copied too; next + 2 steps over the two characters of the old end.
    auto with_ends = [&](const char *end) {
        std::string t;
        for (size_t at = 0, next; (next = crlf.find("\r\n", at)) != std::string::npos; at = next + 2)
            t += crlf.substr(at, next - at) + end;
        return t;
    };
    struct row {
        const char *what;
        std::string text;
    } rows[] = {
        {"CR LF", crlf},
        {"LF alone", with_ends("\n")},
        {"CR alone", with_ends("\r")},
        {"mixed, the last line LF", crlf.substr(0, crlf.size() - 2) + "\n"},
        {"mixed, the last line CR", crlf.substr(0, crlf.size() - 2) + "\r"},
        {"the last line unended", crlf.substr(0, crlf.size() - 2)},
    };
    const std::string want = render(parse(crlf).get());
    // The reference has to contain the m= line without formats. If that line had been lost in
    // parsing, the rows could all agree with each other and prove nothing.
    ASSERT_NE(want.find("m=audio 4002 RTP/AVP\r\n"), std::string::npos) << want;
    for (const row &r : rows) {
        // Exactly as long as the text, so the address sanitizer sees a read past it.
        std::vector<char> body(r.text.begin(), r.text.end());
        // The terminator is the last byte of the buffer, so the parser has to stop on it exactly.
        body.push_back('\0');
        sdp_message_t *raw = nullptr;
        ASSERT_EQ(sdp_message_init(&raw), 0);
        // The message gets its owner at once, because a failing assertion below leaves the test
        // early.
        sdp_ptr s(raw);
        ASSERT_EQ(sdp_parse_received(s.get(), body.data()), 0) << r.what;
        EXPECT_EQ(render(s.get()), want) << r.what;
    }
    sdp_message_t *raw = nullptr;
    ASSERT_EQ(sdp_message_init(&raw), 0);
    sdp_ptr s(raw);
    // Text that is no SDP, a missing body and a missing target all give -1, and none of them may
    // crash.
    EXPECT_EQ(sdp_parse_received(s.get(), "not an sdp"), -1);
    EXPECT_EQ(sdp_parse_received(s.get(), nullptr), -1);
    EXPECT_EQ(sdp_parse_received(nullptr, crlf.c_str()), -1);
}

// The kept fuzz corpus through every path that reads a received SDP: answers
// parse back with one live line of ours, and the channel set-up without a
// gateway client fails after making its choice.
std::vector<std::string> sdp_corpus_files() {
    std::vector<std::string> files;
    std::error_code ec;
    // With the error code given, a missing directory yields an empty list instead of an exception.
    // The caller's check on the number of files turns that into a failure.
    for (const auto &e : std::filesystem::directory_iterator(std::string(ORV_SOURCE_DIR) + "/tests/fuzz/corpus/sdp", ec))
        if (e.is_regular_file()) files.push_back(e.path().string());
    // Directories are listed in no fixed order; sorting gives the same sequence in each run.
    std::sort(files.begin(), files.end());
    return files;
}

std::string file_text(const std::string &path) {
    // Binary mode keeps the line ends as they are stored, and those are part of what is being
    // tested. A file that cannot be opened gives an empty string, so a caller that depends on the
    // content has to check for it.
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

TEST(sdp_fuzz_corpus, every_kept_input_gives_sound_answers_and_no_channel_without_a_gateway) {
    // These tests run without the fixture, so they reset the global settings themselves: here for
    // their own start, and at the end for the tests that follow in the same process.
    settings_reset();
    ASSERT_TRUE(sdp_fuzz::the_rig().ok);
    auto files = sdp_corpus_files();
    ASSERT_GE(files.size(), 20u) << "the kept corpus is missing";
    int answered = 0;
    for (const std::string &f : files) {
        // Adds the file name to any failure reported inside the loop, including those from the
        // checks on the outcome.
        SCOPED_TRACE(f);
        std::string bytes = file_text(f);
        line_test::log_capture_guard log;
        sdp_fuzz::outcome o = sdp_fuzz::feed(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
        EXPECT_EQ(o.bad_answers, 0);
        EXPECT_EQ(o.init_media_ok, 0);
        // The T.38 result is only looked at when the input parsed, as kept inputs may also be
        // broken ones.
        if (o.parsed) {
            EXPECT_EQ(o.t38_rc, 0);
        }
        // Counts files and not answers: an input answered more than once still adds one.
        answered += o.answers > 0 ? 1 : 0;
    }
    // Refusing everything would pass each check in the loop, so a minimum number of answered files
    // is required.
    EXPECT_GE(answered, 10) << "most kept offers are ordinary calls";
    settings_reset();
}

TEST(sdp_fuzz_corpus, recorded_offers_are_answered_and_their_codec_chosen_before_the_request_fails) {
    settings_reset();
    ASSERT_TRUE(sdp_fuzz::the_rig().ok);
    for (const char *name : {"sipp_uac", "baresip"}) {
        SCOPED_TRACE(name);
        std::string bytes = file_text(std::string(ORV_SOURCE_DIR) + "/tests/fuzz/corpus/sdp/" + name);
        // An unreadable file would come back empty and make the later failures misleading.
        ASSERT_FALSE(bytes.empty());
        line_test::log_capture_guard log;
        sdp_fuzz::outcome o = sdp_fuzz::feed(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
        EXPECT_TRUE(o.parsed);
        EXPECT_EQ(o.answers, 2) << log.text();
        EXPECT_EQ(o.bad_answers, 0);
        EXPECT_EQ(o.init_media_ok, 0);
        // The choice: mu-law to the offered address; then the missing client refuses.
        EXPECT_TRUE(log.has("addr:127.0.0.1  port:")) << log.text();
        EXPECT_TRUE(log.has("type_name:ulaw")) << log.text();
        EXPECT_TRUE(log.has("FUNCTION FAILED")) << log.text();
    }
    settings_reset();
}

// ---- codec preference of an account --------------------------------------------------------------

TEST_F(sdp_fixture, account_codec_list_follows_its_preference) {
    // This setting makes the line use the list of its account instead of its own; the end of the
    // test turns it off to show the difference.
    gi_alias_codec = 1;
    gi_syscfg_type = 1;
    // Without telephone-event the m= line shows nothing but the codecs the preference selected.
    gi_outband_dtmf_type = 0;
    alias *al = add_alias(3, 1);
    ASSERT_TRUE(al->rfc3264);
    l->alias = al;
    std::string long_token(200, 'x');
    // Names are separated by a comma, a colon or a space, and spaces around a comma are harmless.
    // Unknown names are skipped and duplicates of one codec count once: "g729 g729a ulaw" gives 18
    // 0. A name has to match as a whole: "ulaw" with 60 more characters is not ulaw, and 63
    // characters in front of "ulaw" must not be cut off to leave a valid name.
    struct pref_case {
        std::optional<std::string> pref;
        const char *media_line;
    } cases[] = {
        {std::string("g729, ulaw ,alaw"), "m=audio 16384 RTP/AVP 18 0 8"},
        {std::string("g729 g729a ulaw"), "m=audio 16384 RTP/AVP 18 0"},
        {std::string("ulaw:alaw"), "m=audio 16384 RTP/AVP 0 8"},
        {std::string("g7231 gsm g729ab"), "m=audio 16384 RTP/AVP 4 3 18"},
        {std::string("opus speex"), "none"},
        {std::string("g723 g72"), "none"},  // names are the format table's, whole
        {long_token + " ulaw", "m=audio 16384 RTP/AVP 0"},
        {"g729 " + long_token + ", alaw", "m=audio 16384 RTP/AVP 18 8"},
        {"ulaw" + std::string(60, 'x') + " alaw", "m=audio 16384 RTP/AVP 8"},
        {std::string(63, 'x') + "ulaw alaw", "m=audio 16384 RTP/AVP 8"},  // no name out of a long one's tail
        {std::string("alaw;ulaw"), "m=audio 16384 RTP/AVP 8"},     // stops where no name starts
        {std::string("ulaw,,alaw"), "m=audio 16384 RTP/AVP 0"},    // one separator at a time
        {std::string(""), "none"},
        {std::nullopt, "m=audio 16384 RTP/AVP 0 8 4 18 3"},  // every built-in format
    };
    for (const pref_case &pc : cases) {
        // An empty preference and an absent one differ: the first selects nothing, the second
        // every built-in format. That is why the variable is removed and not set to an empty
        // string.
        if (pc.pref)
            setenv("P3_AUDIO_CODEC_PREFERENCE", pc.pref->c_str(), 1);
        else
            unsetenv("P3_AUDIO_CODEC_PREFERENCE");
        // The list is built from the environment at this point, so it has to be built again after
        // every change of the variable.
        ASSERT_EQ(alias_media_init(al), 0);
        EXPECT_EQ(offer_media_line(), pc.media_line) << (pc.pref ? *pc.pref : "(absent)");
    }
    // Telephone-event closes an account's list as it does a line's.
    gi_outband_dtmf_type = 1;
    // No codec is selected, but telephone-event is added, so there is an m= line again, with 101
    // as its only payload.
    setenv("P3_AUDIO_CODEC_PREFERENCE", "opus", 1);
    ASSERT_EQ(alias_media_init(al), 0);
    EXPECT_EQ(offer_media_line(), "m=audio 16384 RTP/AVP 101");
    // Without gi_alias_codec the line's own list is used.
    gi_alias_codec = 0;
    // None of the account's rebuilds touched the line's list: it is still the one made in SetUp.
    EXPECT_EQ(offer_media_line(), "m=audio 16384 RTP/AVP 0 8 18 101");
    // Answers use the account's list too: the call's account for the call form.
    gi_alias_codec = 1;
    setenv("P3_AUDIO_CODEC_PREFERENCE", "g729", 1);
    ASSERT_EQ(alias_media_init(al), 0);
    sdp_ptr remote = parse(remote_offer({"m=audio 4000 RTP/AVP 0 18"}));
    // Of the payloads 0 and 18 only 18 is in the account's list. No telephone-event was offered,
    // so the line form does not list 101 after it.
    EXPECT_NE(text_of(line_create_local_sdp(l, remote.get())).find("m=audio 16384 RTP/AVP 18\r\n"),
              std::string::npos);
    // Without an account of its own the call falls back to the line's list, although the line
    // still has its account. Payload 0 therefore matches again.
    c->alias = nullptr;
    EXPECT_NE(text_of(call_create_local_sdp(c, remote.get())).find("m=audio 16384 RTP/AVP 0 18 101\r\n"),
              std::string::npos);
    c->alias = al;
    EXPECT_NE(text_of(call_create_local_sdp(c, remote.get())).find("m=audio 16384 RTP/AVP 18 101\r\n"),
              std::string::npos);
}

}  // namespace
