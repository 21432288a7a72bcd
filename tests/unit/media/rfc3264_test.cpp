// Codec lists and offer/answer matching: the entries the list is made of, which
// offered codec names and payloads take which entry, the answer skeleton and
// its completion.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "media/rfc3264.h"
#include "support/sdp_helpers.h"

namespace {

using sdp_test::lines;
using sdp_test::parse;
using sdp_test::render;

// Lets unique_ptr release a list with the library's own free function. unique_ptr skips the
// deleter for a null pointer, so a failed create is never passed to it.
struct list_free {
    void operator()(osip_rfc3264 *c) const noexcept { osip_rfc3264_free(c); }
};
using list_ptr = std::unique_ptr<osip_rfc3264, list_free>;

// A list as the gateway of a typical device fills it.
list_ptr make_list(std::initializer_list<std::pair<int, const char *>> codecs) {
    // EXPECT is used because the ASSERT macros return without a value and do not compile in a
    // function that returns one. A failed create is therefore reported here, and the adds still
    // run.
    list_ptr l(osip_rfc3264_create());
    EXPECT_TRUE(l);
    for (auto &[pt, name] : codecs) EXPECT_EQ(add_media(l.get(), pt, name), 0);
    return l;
}

// The order here is the list's own order of entries, with 0 first and 101 last. The match tests
// offer codecs in other orders to tell the two apart.
list_ptr device_list() {
    return make_list({{0, "PCMU/8000"},
                      {8, "PCMA/8000"},
                      {18, "G729/8000"},
                      {4, "G723/8000"},
                      {9, "G722/8000"},
                      {101, "telephone-event/8000"}});
}

// Gives the first payload number only, which is enough for a list entry since each holds exactly
// one. The string still belongs to the media line, so it must not be used after the list is freed
// or reset.
const char *payload_of(sdp_media_t *m) {
    return m ? static_cast<const char *>(osip_list_get(&m->m_payloads, 0)) : nullptr;
}

// Turns a missing entry into the word "none", so that tables can state a failed lookup as plain
// text and a mismatch prints readably.
std::string pt_text(sdp_media_t *m) {
    const char *p = payload_of(m);
    return p ? p : "none";
}

TEST(rfc3264_list, entry_is_one_audio_payload_with_its_rtpmap) {
    list_ptr l = make_list({{18, "G729/8000"}, {101, "telephone-event/8000"}});
    sdp_media_t *m = osip_rfc3264_get(l.get(), 0);
    ASSERT_TRUE(m);
    EXPECT_STREQ(m->m_media, "audio");
    EXPECT_STREQ(m->m_proto, "RTP/AVP");
    // An entry describes a codec and not a stream, so it carries no port.
    EXPECT_EQ(m->m_port, nullptr);
    ASSERT_EQ(osip_list_size(&m->m_payloads), 1);
    EXPECT_STREQ(payload_of(m), "18");
    ASSERT_EQ(osip_list_size(&m->a_attributes), 1);
    auto *a = static_cast<sdp_attribute_t *>(osip_list_get(&m->a_attributes, 0));
    EXPECT_STREQ(a->a_att_field, "rtpmap");
    EXPECT_STREQ(a->a_att_value, "18 G729/8000");
    EXPECT_STREQ(payload_of(osip_rfc3264_get(l.get(), 1)), "101");
    // Three positions that hold nothing: the first one after the two entries, a negative one, and
    // the first one beyond the whole list. All give null, so a caller can walk the list until
    // null.
    EXPECT_EQ(osip_rfc3264_get(l.get(), 2), nullptr);
    EXPECT_EQ(osip_rfc3264_get(l.get(), -1), nullptr);
    EXPECT_EQ(osip_rfc3264_get(l.get(), RFC3264_MAX_ENTRIES), nullptr);

    // A reset empties the list but leaves it usable: the next codec added lands at position 0
    // again.
    EXPECT_EQ(osip_rfc3264_reset_media(l.get()), 0);
    EXPECT_EQ(osip_rfc3264_get(l.get(), 0), nullptr);
    EXPECT_EQ(add_media(l.get(), 0, "PCMU/8000"), 0);
    EXPECT_STREQ(payload_of(osip_rfc3264_get(l.get(), 0)), "0");
}

TEST(rfc3264_list, audio_table_holds_a_hundred_entries) {
    list_ptr l(osip_rfc3264_create());
    // Fills positions 0 to 99, using the position as payload number so that the last entry can be
    // recognised below. The same name is used throughout, which shows that adding does not reject
    // repeated names.
    for (int i = 0; i < RFC3264_MAX_AUDIO; ++i) ASSERT_EQ(add_media(l.get(), i, "X/8000"), 0) << i;
    // The table is full, so the 101st add is refused, and position 99 still holds its own entry
    // afterwards.
    EXPECT_EQ(add_media(l.get(), 100, "X/8000"), -1);
    EXPECT_STREQ(payload_of(osip_rfc3264_get(l.get(), 99)), "99");
    // Positions past the audio table are the (empty) video, T.38 and application tables.
    EXPECT_EQ(osip_rfc3264_get(l.get(), 100), nullptr);
    EXPECT_EQ(add_media(nullptr, 0, "PCMU/8000"), -1);
    EXPECT_EQ(add_media(l.get(), 0, nullptr), -1);
}

// Which entry an offered rtpmap value takes.
struct name_case {
    const char *rtpmap;
    const char *expected_pt;  // "none": no entry
};

// A name matches without regard to case, and a channel count of 1 equals none at all. G729 also
// takes the suffixes A, B and AB, and G723 is also known as G7231 and G723A; any other suffix or
// clock rate makes it a different codec.
TEST(rfc3264_find_audio, codec_names_compare_whole_with_their_clock_rate) {
    list_ptr l = device_list();
    const name_case cases[] = {
        {"0 PCMU/8000", "0"},
        {"0 pcmu/8000", "0"},
        {"96 PCMU/8000", "0"},  // a dynamic number for a static codec still names it
        {"0 PCMU/8000/1", "0"},
        {"0 PCMU/8000/2", "none"},
        {"0 PCMU/16000", "none"},
        {"0 PCMU", "none"},  // no clock rate: a prefix of ours is not our codec
        {"0 PCM/8000", "none"},
        {"0 PCMUX/8000", "none"},
        {"8 PCMA/8000", "8"},
        {"18 G729/8000", "18"},
        {"18 G729a/8000", "18"},
        {"18 G729A/8000", "18"},
        {"18 G729B/8000", "18"},
        {"18 G729AB/8000", "18"},
        {"98 G729ab/8000", "18"},
        {"18 G729C/8000", "none"},
        {"99 G7291/16000", "none"},  // G.729.1 is another codec
        {"99 G7291/8000", "none"},
        {"4 G723/8000", "4"},
        {"4 G7231/8000", "4"},
        {"4 G723A/8000", "4"},
        {"4 G7232/8000", "none"},
        {"97 iLBC/8000", "none"},
        {"96 telephone-event/8000", "101"},
        {"96 TELEPHONE-EVENT/8000", "101"},
        {"96 telephone-event/16000", "none"},
        {"96 ", "none"},  // a number with no name names nothing
        {"96", "none"},
        {"", "none"},
    };
    // The payload argument is "96" in every row, whatever number the rtpmap value starts with. No
    // entry of the device list has that number, so a hit can come only from the name: "18
    // G729a/8000" finds entry 18 by its codec.
    for (const name_case &c : cases)
        EXPECT_EQ(pt_text(osip_rfc3264_find_audio(l.get(), "96", c.rtpmap)), c.expected_pt) << c.rtpmap;
}

// In this table the rtpmap field holds the payload number, and the lookup gets a null rtpmap. "1"
// and "10" are beginnings of "101" and "1010" extends it, so they fail unless the whole number is
// compared.
TEST(rfc3264_find_audio, without_rtpmap_the_payload_number_must_be_equal) {
    list_ptr l = device_list();
    const name_case cases[] = {
        {"0", "0"}, {"18", "18"}, {"101", "101"}, {"1", "none"}, {"10", "none"}, {"1010", "none"}, {"", "none"},
    };
    for (const name_case &c : cases)
        EXPECT_EQ(pt_text(osip_rfc3264_find_audio(l.get(), c.rtpmap, nullptr)), c.expected_pt) << c.rtpmap;
    EXPECT_EQ(osip_rfc3264_find_audio(nullptr, "0", nullptr), nullptr);
}

// The payload numbers of the entries that answer an offered m= line.
std::vector<std::string> match(osip_rfc3264 *l, const std::string &sdp, int pos = 0, int *result = nullptr) {
    auto remote = parse(sdp);
    std::vector<std::string> out;
    // When the text does not parse, the result is left untouched. Callers preset it to -2, which
    // keeps this case apart from both 0 (no match) and -1 (error).
    if (!remote) return out;
    sdp_media_t *tab[RFC3264_MAX_AUDIO] = {};
    int n = osip_rfc3264_match(l, remote.get(), pos, tab, RFC3264_MAX_AUDIO);
    if (result) *result = n;
    // The numbers are copied into strings, so they stay valid after the parsed offer is gone. On
    // -1 the loop does not run and the list comes back empty.
    for (int i = 0; i < n; ++i) out.push_back(pt_text(tab[i]));
    return out;
}

// Puts the given lines after a minimal session part that has no direction attribute, so that any
// direction in the offer comes from the media lines passed in.
std::string offer(std::initializer_list<const char *> media_lines) {
    std::string s = lines({"v=0", "o=peer 1 1 IN IP4 192.0.2.1", "s=-", "c=IN IP4 192.0.2.1", "t=0 0"});
    for (const char *l : media_lines) s += std::string(l) + "\r\n";
    return s;
}

using pts = std::vector<std::string>;

struct match_case {
    const char *what;
    std::string sdp;
    pts expected;
};

// The result follows the offer, so "18 8 0" gives 18, 8, 0 although the list starts with 0. The
// numbers are those of our entries: an offered 96 named telephone-event comes back as 101. An
// entry is given once, so 97 as G729a adds nothing after 18 has taken it.
TEST(rfc3264_match, offered_payloads_take_entries_in_the_offer_order) {
    list_ptr l = device_list();
    const match_case cases[] = {
        {"static, no rtpmap", offer({"m=audio 4000 RTP/AVP 18 8 0"}), pts{"18", "8", "0"}},
        {"static with rtpmap", offer({"m=audio 4000 RTP/AVP 0 8", "a=rtpmap:0 PCMU/8000", "a=rtpmap:8 PCMA/8000"}),
         pts{"0", "8"}},
        {"dynamic G729", offer({"m=audio 4000 RTP/AVP 97", "a=rtpmap:97 G729/8000"}), pts{"18"}},
        {"G729a", offer({"m=audio 4000 RTP/AVP 18", "a=rtpmap:18 G729a/8000"}), pts{"18"}},
        {"G7231", offer({"m=audio 4000 RTP/AVP 4", "a=rtpmap:4 G7231/8000"}), pts{"4"}},
        {"G7291 only", offer({"m=audio 4000 RTP/AVP 98", "a=rtpmap:98 G7291/16000"}), pts{}},
        // 9 has no rtpmap of its own: the one of 96 must not be taken for it.
        {"9 beside 96 telephone-event",
         offer({"m=audio 4000 RTP/AVP 9 96", "a=rtpmap:96 telephone-event/8000", "a=fmtp:96 0-15"}), pts{"9", "101"}},
        {"96 with no name", offer({"m=audio 4000 RTP/AVP 96", "a=rtpmap:96 "}), pts{}},
        {"bare rtpmap and ptime", offer({"m=audio 4000 RTP/AVP 0", "a=rtpmap", "a=ptime"}), pts{"0"}},
        {"two spellings of G729 take it once",
         offer({"m=audio 4000 RTP/AVP 18 97", "a=rtpmap:18 G729/8000", "a=rtpmap:97 G729a/8000"}), pts{"18"}},
        {"unknown codecs", offer({"m=audio 4000 RTP/AVP 97 3", "a=rtpmap:97 iLBC/8000"}), pts{}},
        {"sendonly line", offer({"m=audio 4000 RTP/AVP 8", "a=sendonly"}), pts{"8"}},
    };
    for (const match_case &c : cases) {
        int n = -2;
        EXPECT_EQ(match(l.get(), c.sdp, 0, &n), c.expected) << c.what;
        // No match and an error both give an empty vector; only the count separates 0 from -1.
        EXPECT_EQ(n, static_cast<int>(c.expected.size())) << c.what;
    }
}

TEST(rfc3264_match, other_media_match_nothing_and_past_the_end_is_an_error) {
    list_ptr l = device_list();
    // Positions count all m= lines, not just audio ones, so the audio line is at 2. The video line
    // offers payload 0, which the audio table does hold, to show that the media type is checked
    // before the number.
    std::string sdp = offer({"m=image 4002 udptl t38", "m=video 4004 RTP/AVP 0", "m=audio 4000 RTP/AVP 0"});
    int n = -2;
    EXPECT_EQ(match(l.get(), sdp, 0, &n), pts{});
    EXPECT_EQ(n, 0);
    EXPECT_EQ(match(l.get(), sdp, 1, &n), pts{});
    EXPECT_EQ(n, 0);
    EXPECT_EQ(match(l.get(), sdp, 2, &n), pts{"0"});
    // Position 3 is one past the last line.
    match(l.get(), sdp, 3, &n);
    EXPECT_EQ(n, -1);
    // No more room than the caller gave.
    auto remote = parse(offer({"m=audio 4000 RTP/AVP 0 8 18"}));
    // All three offered codecs are in the list, but the table has two places, so the match stops
    // at 2.
    sdp_media_t *tab[2] = {};
    EXPECT_EQ(osip_rfc3264_match(l.get(), remote.get(), 0, tab, 2), 2);
}

// Each offered line gets one line in the same order with its media and protocol kept, port 0 and
// no payloads yet. Sendonly and recvonly are swapped, inactive stays, and sendrecv is left out as
// the default. The t= and r= lines are copied, while origin, name and address become neutral
// values for the caller to replace.
TEST(rfc3264_answer, skeleton_answers_each_offered_line) {
    list_ptr l = device_list();
    auto remote = parse(lines({"v=0", "o=peer 1 1 IN IP4 192.0.2.1", "s=call", "c=IN IP4 192.0.2.1",
                               "t=3034423619 3042462419", "r=7d 1h 0 25h", "m=audio 4000 RTP/AVP 0", "a=sendonly",
                               "m=video 4002 RTP/AVP 31", "a=recvonly", "m=image 4004 udptl t38", "a=inactive",
                               "m=audio 4006 RTP/SAVP 0", "a=sendrecv", "m=audio 4008 RTP/AVP 8"}));
    ASSERT_TRUE(remote);
    char buf[2048];
    ASSERT_EQ(osip_rfc3264_prepare_answer(l.get(), remote.get(), buf, sizeof(buf)), 0);
    EXPECT_EQ(std::string(buf),
              lines({"v=0", "o=- 0 0 IN IP4 0.0.0.0", "s=-", "c=IN IP4 0.0.0.0", "t=3034423619 3042462419",
                     "r=7d 1h 0 25h", "m=audio 0 RTP/AVP", "a=recvonly", "m=video 0 RTP/AVP", "a=sendonly",
                     "m=image 0 udptl", "a=inactive", "m=audio 0 RTP/SAVP", "m=audio 0 RTP/AVP"}));
    // It parses into the SDP the answer is built on.
    auto skeleton = parse(buf);
    ASSERT_TRUE(skeleton);
    EXPECT_EQ(osip_list_size(&skeleton->m_medias), 5);
    // Too small a buffer is refused, not overrun.
    char small[64];
    EXPECT_EQ(osip_rfc3264_prepare_answer(l.get(), remote.get(), small, sizeof(small)), -1);
}

// The session's sendonly applies to the first line and is answered there as recvonly. The second
// line has its own inactive, which takes precedence. The answer states directions per line and has
// none at session level.
TEST(rfc3264_answer, session_direction_is_answered_where_the_line_has_none) {
    list_ptr l = device_list();
    auto remote = parse(lines({"v=0", "o=peer 1 1 IN IP4 192.0.2.1", "s=-", "c=IN IP4 192.0.2.1", "t=0 0",
                               "a=sendonly", "m=audio 4000 RTP/AVP 0", "m=audio 4002 RTP/AVP 0", "a=inactive"}));
    ASSERT_TRUE(remote);
    char buf[1024];
    ASSERT_EQ(osip_rfc3264_prepare_answer(l.get(), remote.get(), buf, sizeof(buf)), 0);
    EXPECT_EQ(std::string(buf), lines({"v=0", "o=- 0 0 IN IP4 0.0.0.0", "s=-", "c=IN IP4 0.0.0.0", "t=0 0",
                                       "m=audio 0 RTP/AVP", "a=recvonly", "m=audio 0 RTP/AVP", "a=inactive"}));
}

TEST(rfc3264_answer, complete_adds_our_payload_and_rtpmap_to_that_line) {
    list_ptr l = device_list();
    auto remote = parse(offer({"m=image 4002 udptl t38", "m=audio 4000 RTP/AVP 96 0", "a=rtpmap:96 telephone-event/8000"}));
    ASSERT_TRUE(remote);
    char buf[1024];
    ASSERT_EQ(osip_rfc3264_prepare_answer(l.get(), remote.get(), buf, sizeof(buf)), 0);
    // The completion works on a parsed SDP, so the skeleton text has to be parsed before any codec
    // is added to it.
    auto answer = parse(buf);
    ASSERT_TRUE(answer);
    sdp_media_t *tab[RFC3264_MAX_AUDIO] = {};
    // Position 1 is the audio line, after the image line. Offered 96 and 0 take our entries 101
    // and 0, in that order.
    ASSERT_EQ(osip_rfc3264_match(l.get(), remote.get(), 1, tab, RFC3264_MAX_AUDIO), 2);
    // Each call appends one payload and its rtpmap, so the call order sets the order of preference
    // in the answer: "101 0". The image line and the port of 0 stay as the skeleton had them.
    for (int i = 0; i < 2; ++i) ASSERT_EQ(osip_rfc3264_complete_answer(l.get(), remote.get(), answer.get(), tab[i], 1), 0);
    EXPECT_EQ(render(answer.get()),
              lines({"v=0", "o=- 0 0 IN IP4 0.0.0.0", "s=-", "c=IN IP4 0.0.0.0", "t=0 0", "m=image 0 udptl",
                     "m=audio 0 RTP/AVP 101 0", "a=rtpmap:101 telephone-event/8000", "a=rtpmap:0 PCMU/8000"}));
    EXPECT_EQ(osip_rfc3264_complete_answer(l.get(), remote.get(), answer.get(), tab[0], 2), -1);
    EXPECT_EQ(osip_rfc3264_complete_answer(l.get(), remote.get(), answer.get(), nullptr, 1), -1);
}

}  // namespace
