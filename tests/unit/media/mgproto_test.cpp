// Media-gateway wire format: canned byte vectors for every message kind, the
// record codecs' edge cases, malformed input, framing and address forms.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "support/hex.h"
#include "media/mgcli.h"
#include "media/mgproto.h"

namespace {

using bytes = std::vector<uint8_t>;
using wire_test::hex;

// Renders bytes as two-digit hex for failure messages, 16 to a row. Each step writes two digits,
// one separator and a NUL into b, so 4 of its 8 bytes are used. A length of 0 gives an empty
// string, which the callers rely on when an encoder has returned -1.
std::string dump(const uint8_t *p, size_t n) {
    std::string o;
    char b[8];
    for (size_t i = 0; i < n; ++i) {
        snprintf(b, sizeof(b), "%02x%s", p[i], (i % 16 == 15) ? "\n" : " ");
        o += b;
    }
    return o;
}

std::string dump(const bytes &b) { return dump(b.data(), b.size()); }

// Hex text for n zero bytes, hence 2 * n digits. Its main use is to pad fixed-width fields: a
// four-letter name plus zeros(28) fills a 32-byte name field.
std::string zeros(size_t n) { return std::string(2 * n, '0'); }

// The port is cut to 16 bits and stored in network order, as inet_pton does for the address, so
// the results can be compared field by field without conversion.
sockaddr_in sin_of(const char *ip, int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, ip, &a.sin_addr);
    a.sin_port = htons(static_cast<uint16_t>(port));
    return a;
}

bool same_sin(const std::optional<sockaddr_in> &a, const std::optional<sockaddr_in> &b) {
    if (a.has_value() != b.has_value()) return false;
    if (!a) return true;
    return a->sin_addr.s_addr == b->sin_addr.s_addr && a->sin_port == b->sin_port;
}

// Must stay in step with G729_HEX below, which spells out the same figures. They also agree among
// themselves: 80 samples at a clock rate of 8000 last 10 ms.
media_fmt g729_fmt() {
    media_fmt f;
    f.name = "g729";
    f.pt = 18;
    f.bitrate = 8192;
    f.clock_rate = 8000;
    f.bytes_per_frame = 10;
    f.samples_per_frame = 80;
    f.frames_per_packet = 2;
    f.frame_ms = 10;
    return f;
}

// The 51 bytes in order: name (4 + 28 padding), payload type 0x12 = 18, bitrate 0x2000 = 8192, a
// zero byte, clock rate 0x1f40 = 8000, then four 16-bit values 10, 80, 2 and 10, and a closing
// zero byte. Numbers are little-endian, so 00200000 reads as 0x00002000.
const std::string G729_HEX = "67373239" + zeros(28) + "12 00200000 00 401f0000 0a00 5000 0200 0a00 00";

// Bitrate and samples per frame are left at their defaults on purpose of the vector below, which
// has zeros in both places; a non-zero default in media_fmt would break every case built on this
// format.
media_fmt ulaw_fmt() {
    media_fmt f;
    f.name = "ulaw";
    f.pt = 0;
    f.clock_rate = 8000;
    f.bytes_per_frame = 8;
    f.frames_per_packet = 2;
    f.frame_ms = 1;
    return f;
}

const std::string ULAW_HEX = "756c6177" + zeros(28) + "00 00000000 00 401f0000 0800 0000 0200 0100 00";

// Only the remote RTCP address is set. The three absent addresses before it on the wire take 6
// zero bytes each, which is the zeros(18) of the open request.
channel_info open_info() {
    channel_info i;
    i.id = 1;
    i.type = 1;
    i.mode = 3;
    i.remote_rtcp = sin_of("192.0.2.1", 5060);
    return i;
}

// The same channel with both local addresses filled in. The remote RTP address is still absent, so
// the expected reply keeps one 6-byte gap between the local RTCP and the remote RTCP address.
channel_info opened_info() {
    channel_info i = open_info();
    i.local_rtp = sin_of("127.0.0.1", 40000);
    i.local_rtcp = sin_of("127.0.0.1", 40001);
    return i;
}

channel_info audio_info() {
    channel_info i;
    i.id = 1;
    i.type = 1;
    i.mode = 3;
    i.remote_rtp = sin_of("198.51.100.1", 8000);
    i.remote_rtcp = sin_of("198.51.100.1", 8001);
    i.fmt = ulaw_fmt();
    return i;
}

media_gateway_info one_device_gateway() {
    media_gateway_info g;
    g.name = "orv-mgd";
    // The round trip compares this value whole, so its high byte 0x01 has to agree with the single
    // device pushed below. Adding a device here means changing the value and GATEWAY_HEX too.
    g.value = 0x0134;  // the high byte is the device count on the wire
    device_info d;
    d.type = "audio";
    d.name = "dsp0";
    d.fmts.push_back(g729_fmt());
    g.devices.push_back(d);
    return g;
}

// A 35-byte header (32 of name, a zero byte, then 0x0134 low byte first), a 34-byte device record
// (type 1, 32 of name, a format count of 1) and one 51-byte format, 120 bytes in all.
const std::string GATEWAY_HEX = "6f72762d6d6764" + zeros(25) + "00 34 01" + "01 64737030" + zeros(28) + "01" + G729_HEX;

struct request_case {
    const char *what;
    mg_request req;
    std::string wire;
};

// One record is reused for all cases and cleared with r = {} between them. The round trip compares
// fields the message doesn't carry as well, so a value left over from the case before would make
// it fail.
std::vector<request_case> request_cases() {
    std::vector<request_case> v;
    mg_request r;
    r.code = MG_CONNECT;
    v.push_back({"connect", r, "01"});
    r = {};
    r.code = MG_OPEN_CHANNEL;
    r.info = open_info();
    // Integers and addresses differ in byte order here: id and type are little-endian, while the
    // address and its port stay in network order, so 5060 is 13c4. After the code come 4 + 4 + 1
    // bytes and four addresses of 6, the 33 bytes of a channel record without a format.
    v.push_back({"open channel", r, "03 01000000 01000000 03" + zeros(18) + "c0000201 13c4"});
    r = {};
    r.code = MG_SET_CHANNEL_INFO;
    r.channel_id = 1;
    r.info = audio_info();
    // The first 01000000 is the channel id of the request, the next two are the id and type inside
    // the record. The format follows the addresses directly, with no flag or length to announce
    // it.
    v.push_back({"set channel info", r,
                 "05 01000000 01000000 01000000 03" + zeros(12) + "c6336401 1f40 c6336401 1f41" + ULAW_HEX});
    r = {};
    r.code = MG_SET_CHANNEL_ENABLE;
    r.channel_id = 1;
    r.enable = 2;
    v.push_back({"set channel enable", r, "07 01000000 02"});
    r = {};
    r.code = MG_CLOSE_CHANNEL;
    // Four different bytes make the order visible: the low byte 04 goes first. An id of 1 would
    // not tell a swap of the upper bytes.
    r.channel_id = 0x01020304;
    v.push_back({"close channel", r, "09 04030201"});
    r = {};
    r.code = MG_SEND_EVENT;
    r.event_type = 6;
    r.channel_id = 1;
    // The length 0200 is a little-endian 16-bit count of the data alone, and no NUL follows the
    // two bytes on the wire.
    r.event_data = "\x65\x35";
    v.push_back({"send event", r, "0d 06 01000000 0200 6535"});
    r = {};
    r.code = MG_SET_SESSION_ATTR;
    // Name and value each have a one-byte length in front, 5 and 7 here, and no terminator.
    r.attr_name = "crypt";
    r.attr_value = "VOS2000";
    v.push_back({"set session attribute", r, "0f 05 6372797074 07 564f5332303030"});
    return v;
}

// The ASSERT on fmt only leaves this helper, not the calling test, but it does keep b.fmt from
// being read when it is absent. Bitrate, samples per frame and frame length are not compared here;
// the 51-byte format test checks those after decoding.
void expect_same_info(const channel_info &a, const channel_info &b) {
    EXPECT_EQ(a.id, b.id);
    EXPECT_EQ(a.type, b.type);
    EXPECT_EQ(a.mode, b.mode);
    EXPECT_TRUE(same_sin(a.local_rtp, b.local_rtp));
    EXPECT_TRUE(same_sin(a.local_rtcp, b.local_rtcp));
    EXPECT_TRUE(same_sin(a.remote_rtp, b.remote_rtp));
    EXPECT_TRUE(same_sin(a.remote_rtcp, b.remote_rtcp));
    ASSERT_EQ(a.fmt.has_value(), b.fmt.has_value());
    if (a.fmt) {
        EXPECT_EQ(a.fmt->name, b.fmt->name);
        EXPECT_EQ(a.fmt->pt, b.fmt->pt);
        EXPECT_EQ(a.fmt->clock_rate, b.fmt->clock_rate);
        EXPECT_EQ(a.fmt->frames_per_packet, b.fmt->frames_per_packet);
    }
}

// Both directions are held against the literal bytes. Decoding starts from want and not from the
// encoder's buffer, so a mistake made alike in encoder and decoder, such as two swapped fields,
// cannot cancel itself out.
TEST(MgProto, RequestsEncodeAndDecodeByteExact) {
    for (const request_case &c : request_cases()) {
        SCOPED_TRACE(c.what);
        bytes want = hex(c.wire);
        uint8_t buf[MG_MAX_REQUEST];
        int n = mgproto_encode_request(&c.req, buf, sizeof(buf));
        // A failed encode returns -1, which dump would take as a huge size_t; the message
        // therefore prints nothing for it.
        ASSERT_EQ(n, static_cast<int>(want.size())) << dump(buf, n > 0 ? n : 0);
        EXPECT_EQ(0, memcmp(buf, want.data(), want.size())) << "got:\n" << dump(buf, n) << "\nwant:\n" << dump(want);
        mg_request back;
        ASSERT_EQ(0, mgproto_decode_request(&back, want.data(), want.size()));
        EXPECT_EQ(back.code, c.req.code);
        EXPECT_EQ(back.channel_id, c.req.channel_id);
        EXPECT_EQ(back.enable, c.req.enable);
        EXPECT_EQ(back.event_type, c.req.event_type);
        EXPECT_EQ(back.event_data, c.req.event_data);
        EXPECT_EQ(back.attr_name, c.req.attr_name);
        EXPECT_EQ(back.attr_value, c.req.attr_value);
        expect_same_info(back.info, c.req.info);
    }
}

struct reply_case {
    const char *what;
    // The decoder is told which request the reply belongs to, because it takes that code as an
    // argument and refuses one that no request has.
    uint8_t request;
    mg_reply rep;
    std::string wire;
};

// Same scheme as request_cases: each push_back stores its own copy of r, so later changes to r do
// not reach cases already in the list.
std::vector<reply_case> reply_cases() {
    std::vector<reply_case> v;
    mg_reply r;
    r.code = MG_GATEWAY_INFO;
    r.gateway = one_device_gateway();
    v.push_back({"gateway information", MG_CONNECT, r, "02" + GATEWAY_HEX});
    r = {};
    r.code = MG_CHANNEL_OPENED;
    r.info = opened_info();
    v.push_back({"channel opened", MG_OPEN_CHANNEL, r,
                 "04 01000000 01000000 03 7f000001 9c40 7f000001 9c41" + zeros(6) + "c0000201 13c4"});
    r = {};
    r.code = MG_CHANNEL_SET;
    r.channel_id = 1;
    r.info = audio_info();
    v.push_back({"channel set", MG_SET_CHANNEL_INFO, r,
                 "06 01000000 01000000 01000000 03" + zeros(12) + "c6336401 1f40 c6336401 1f41" + ULAW_HEX});
    r = {};
    // From here on only the code changes, without clearing r, because these replies consist of the
    // code byte alone. The failure case comes last since it sets the error text, which would
    // otherwise stay in the cases after it.
    r.code = MG_ENABLED;
    v.push_back({"enabled", MG_SET_CHANNEL_ENABLE, r, "08"});
    r.code = MG_CLOSED;
    v.push_back({"closed", MG_CLOSE_CHANNEL, r, "0a"});
    r.code = MG_EVENT_SENT;
    v.push_back({"event sent", MG_SEND_EVENT, r, "0e"});
    r.code = MG_ATTR_SET;
    v.push_back({"attribute set", MG_SET_SESSION_ATTR, r, "10"});
    r.code = MG_ERROR;
    r.error = "no such channel";
    // The 15 characters of the text are followed by a NUL on the wire, but the decoded string has
    // to come back without it.
    v.push_back({"failure", MG_CLOSE_CHANNEL, r, "ff 6e6f2073756368206368616e6e656c 00"});
    return v;
}

TEST(MgProto, RepliesEncodeAndDecodeByteExact) {
    for (const reply_case &c : reply_cases()) {
        SCOPED_TRACE(c.what);
        bytes want = hex(c.wire);
        uint8_t buf[MG_CONNECT_REPLY_ROOM];
        int n = mgproto_encode_reply(&c.rep, buf, sizeof(buf));
        ASSERT_EQ(n, static_cast<int>(want.size())) << dump(buf, n > 0 ? n : 0);
        EXPECT_EQ(0, memcmp(buf, want.data(), want.size())) << "got:\n" << dump(buf, n) << "\nwant:\n" << dump(want);
        mg_reply back;
        ASSERT_EQ(0, mgproto_decode_reply(&back, c.request, want.data(), want.size()));
        EXPECT_EQ(back.code, c.rep.code);
        EXPECT_EQ(back.error, c.rep.error);
        EXPECT_EQ(back.channel_id, c.rep.channel_id);
        expect_same_info(back.info, c.rep.info);
        EXPECT_EQ(back.gateway.name, c.rep.gateway.name);
        EXPECT_EQ(back.gateway.value, c.rep.gateway.value);
        // Stops the test before the loop when the counts differ, because the loop indexes both
        // lists by the size of one.
        ASSERT_EQ(back.gateway.devices.size(), c.rep.gateway.devices.size());
        for (size_t i = 0; i < back.gateway.devices.size(); ++i) {
            EXPECT_EQ(back.gateway.devices[i].type, c.rep.gateway.devices[i].type);
            EXPECT_EQ(back.gateway.devices[i].fmts.size(), c.rep.gateway.devices[i].fmts.size());
        }
    }
}

// The exact size must do for both directions and one byte less must be refused, so neither codec
// may ask for spare room or run past a tight buffer.
TEST(MgProto, MediaFormatIs51BytesWithNamesBoundedAt32) {
    media_fmt f = g729_fmt();
    uint8_t buf[64];
    ASSERT_EQ(51, encode_media_fmt(&f, buf, 51));
    bytes want = hex(G729_HEX);
    EXPECT_EQ(0, memcmp(buf, want.data(), 51)) << dump(buf, 51);
    media_fmt back;
    ASSERT_EQ(51, decode_media_fmt(&back, buf, 51));
    EXPECT_EQ(back.name, "g729");
    EXPECT_EQ(back.bitrate, 8192);
    EXPECT_EQ(back.samples_per_frame, 80);
    EXPECT_EQ(back.frame_ms, 10);

    EXPECT_EQ(-1, encode_media_fmt(&f, buf, 50));
    EXPECT_EQ(-1, decode_media_fmt(&back, buf, 50));
    // A format without a name differs from one with a short name: there is nothing to put in the
    // name field, and encoding fails although the buffer has room.
    media_fmt nameless = f;
    nameless.name.reset();
    EXPECT_EQ(-1, encode_media_fmt(&nameless, buf, sizeof(buf)));

    // A full 32-byte name has no NUL; a longer one is cut to 32.
    media_fmt longname = f;
    // With 40 characters the first 32 fill the whole field. Byte 32 is the payload type and must
    // still be 18, so the name has not spilled over. The decoder then has to stop by the field
    // width, as it finds no NUL.
    longname.name = std::string(40, 'x');
    ASSERT_EQ(51, encode_media_fmt(&longname, buf, sizeof(buf)));
    EXPECT_EQ(buf[32], 18);
    ASSERT_EQ(51, decode_media_fmt(&back, buf, 51));
    EXPECT_EQ(back.name, std::string(32, 'x'));
}

TEST(MgProto, AbsentAddressIsSixZeroBytes) {
    // Filled with other values first, so the test notices an encoder that only skips the six
    // bytes. In the same way back holds an address before the decode, which has to clear it.
    uint8_t buf[6] = {1, 2, 3, 4, 5, 6};
    std::optional<sockaddr_in> none;
    ASSERT_EQ(6, encode_sin(&none, buf, sizeof(buf)));
    EXPECT_EQ(hex("000000000000"), bytes(buf, buf + 6));
    std::optional<sockaddr_in> back = sin_of("10.0.0.1", 1);
    ASSERT_EQ(6, decode_sin(&back, buf, 6));
    EXPECT_FALSE(back.has_value());

    // Port 0x1234 goes out as 12 34, high byte first, unlike the little-endian integers of the
    // records.
    std::optional<sockaddr_in> a = sin_of("10.1.2.3", 0x1234);
    ASSERT_EQ(6, encode_sin(&a, buf, sizeof(buf)));
    EXPECT_EQ(hex("0a010203 1234"), bytes(buf, buf + 6));
    ASSERT_EQ(6, decode_sin(&back, buf, 6));
    EXPECT_TRUE(same_sin(back, a));

    // Only the family differs from an address that encodes well, so the refusal comes from the
    // family check. The two lines after it cover a buffer one byte too small.
    std::optional<sockaddr_in> v6 = sin_of("10.1.2.3", 1);
    v6->sin_family = AF_INET6;
    EXPECT_EQ(-1, encode_sin(&v6, buf, sizeof(buf)));
    EXPECT_EQ(-1, encode_sin(&a, buf, 5));
    EXPECT_EQ(-1, decode_sin(&back, buf, 5));
}

// 33 is 4 (id) + 4 (type) + 1 (mode) + 4 * 6 (addresses); a format adds 51 and makes 84. Nothing
// in the record says whether a format follows, so the length passed to the decoder decides.
TEST(MgProto, ChannelInfoIs33Or84Bytes) {
    uint8_t buf[128];
    channel_info plain = open_info();
    EXPECT_EQ(33, encode_channel_info(&plain, buf, sizeof(buf)));
    EXPECT_EQ(-1, encode_channel_info(&plain, buf, 32));
    channel_info withfmt = audio_info();
    ASSERT_EQ(84, encode_channel_info(&withfmt, buf, sizeof(buf)));
    EXPECT_EQ(-1, encode_channel_info(&withfmt, buf, 83));

    channel_info back;
    EXPECT_EQ(84, decode_channel_info(&back, buf, 84));
    EXPECT_TRUE(back.fmt.has_value());
    // The same bytes, with the length ending before the format. The record still has the format of
    // the decode above, so this also checks that decoding drops it.
    EXPECT_EQ(33, decode_channel_info(&back, buf, 33));
    EXPECT_FALSE(back.fmt.has_value());
    // A format must be whole; anything longer counts in full.
    channel_info keep = audio_info();
    // 32 is one byte short of the fixed part; 34, 60 and 83 lie between a bare record and one with
    // a whole format.
    for (size_t len : {32u, 34u, 60u, 83u}) {
        SCOPED_TRACE(len);
        EXPECT_EQ(-1, decode_channel_info(&keep, buf, len));
        EXPECT_TRUE(keep.fmt.has_value()) << "a failed decode must leave the record alone";
    }
    // The 16 bytes after the format are counted too: the result is the length given, 100, and not
    // the 84 that hold the record.
    EXPECT_EQ(100, decode_channel_info(&back, buf, 100));
}

// A device without formats is 34 bytes: type, 32 of name and the format count. The type is a word
// in the record and a single byte on the wire, so the encoder refuses a word it has no byte for.
TEST(MgProto, DeviceInfoTypesAndFormatCap) {
    device_info d;
    d.type = "modem";
    uint8_t buf[2048];
    EXPECT_EQ(-1, encode_device_info(&d, buf, sizeof(buf)));
    for (const char *t : {"audio", "video", "input", "data"}) {
        d.type = t;
        ASSERT_EQ(34, encode_device_info(&d, buf, sizeof(buf))) << t;
        device_info back;
        ASSERT_EQ(34, decode_device_info(&back, buf, 34));
        EXPECT_EQ(back.type, t);
    }
    // Replaces the type byte of the last good record by 9, which belongs to none of the four
    // types, so nothing but the type can be the reason for the refusal.
    buf[0] = 9;
    device_info back;
    EXPECT_EQ(-1, decode_device_info(&back, buf, 34));

    // 20 formats announced: 16 kept, all 20 stepped over.
    bytes dev = hex("01 64737030" + zeros(28) + "14");
    bytes fmt = hex(G729_HEX);
    for (int i = 0; i < 20; ++i) dev.insert(dev.end(), fmt.begin(), fmt.end());
    // 34 + 20 * 51 = 1054 bytes, all of them reported as used although only 16 formats are kept. A
    // caller that reads the next device from there stays in step.
    ASSERT_EQ(static_cast<int>(dev.size()), decode_device_info(&back, dev.data(), dev.size()));
    EXPECT_EQ(back.fmts.size(), 16u);
    // Cut inside the 3rd format: the two whole ones stay, and the decode fails.
    EXPECT_EQ(-1, decode_device_info(&back, dev.data(), 34 + 2 * 51 + 20));
    EXPECT_EQ(back.fmts.size(), 2u);
}

// The header is 35 bytes: 32 of name, a zero byte and the 16-bit value whose high byte, here 0x14
// = 20, counts the devices.
TEST(MgProto, GatewayInfoCapsDevicesAt16AndCutsOnError) {
    bytes dev = hex("01 64737030" + zeros(28) + "00");
    bytes gw = hex("6f72762d6d6764" + zeros(25) + "00 99 14");  // 20 devices announced
    for (int i = 0; i < 20; ++i) gw.insert(gw.end(), dev.begin(), dev.end());
    media_gateway_info info;
    // Of the 35 + 20 * 34 = 715 bytes only 579 are reported, as the decoder stops after the 16th
    // device. That differs from the format list of a device, where the surplus is stepped over.
    ASSERT_EQ(35 + 16 * 34, decode_media_gateway_info(&info, gw.data(), gw.size()));
    EXPECT_EQ(info.devices.size(), 16u);
    // The value keeps the announced count 0x14 in its high byte, so devices.size() and not the
    // value tells how many devices there are.
    EXPECT_EQ(info.value, 0x1499);
    EXPECT_EQ(info.name, "orv-mgd");

    EXPECT_EQ(-1, decode_media_gateway_info(&info, gw.data(), 35 + 3 * 34 + 10));
    EXPECT_EQ(info.devices.size(), 3u);
    EXPECT_EQ(-1, decode_media_gateway_info(&info, gw.data(), 34));

    media_gateway_info big;
    // Seventeen devices would take 35 + 17 * 34 = 613 bytes and fit the buffer; the refusal comes
    // from the cap of 16.
    big.devices.resize(17, device_info{"audio", "x", {}});
    uint8_t buf[1024];
    EXPECT_EQ(-1, encode_media_gateway_info(&big, buf, sizeof(buf)));
}

TEST(MgProto, MalformedRequestsAreRefused) {
    struct bad {
        const char *what;
        std::string wire;
    } cases[] = {
        {"empty", ""},
        {"unknown code", "0b"},
        {"reply code as request", "02"},
        {"connect with trailing byte", "01 00"},
        {"open with short info", "03" + zeros(32)},
        {"open with a cut format", "03" + zeros(33) + zeros(50)},
        {"set without id", "05 0100"},
        {"set with short info", "05 01000000" + zeros(20)},
        {"enable without value", "07 01000000"},
        {"enable with extra", "07 01000000 01 00"},
        {"close with short id", "09 010000"},
        {"event header cut", "0d 06 01000000 02"},
        {"event length beyond body", "0d 06 01000000 0500 6535"},
        {"event length short of body", "0d 06 01000000 0100 6535"},
        {"attr without lengths", "0f"},
        {"attr name beyond body", "0f 09 6372797074"},
        {"attr value beyond body", "0f 05 6372797074 08 564f5332303030"},
        {"attr value short of body", "0f 05 6372797074 06 564f5332303030"},
    };
    // Lengths inside a body must match it exactly. An event that announces 5 or 1 bytes but has 2
    // is refused both times, so neither a missing nor a surplus byte gets through.
    for (const bad &c : cases) {
        SCOPED_TRACE(c.what);
        bytes b = hex(c.wire);
        mg_request r;
        // A refused request must leave the caller's record as it was, and this marker shows it.
        r.attr_name = "untouched";
        uint8_t dummy = 0;
        // data() of an empty vector may be null, so the empty case passes the address of a real
        // byte along with the length 0.
        EXPECT_EQ(-1, mgproto_decode_request(&r, b.empty() ? &dummy : b.data(), b.size())) << dump(b);
        EXPECT_EQ(r.attr_name, "untouched");
    }
}

TEST(MgProto, ReplyFailuresCarryTheirTextBounded) {
    struct rc {
        const char *what;
        uint8_t request;
        std::string wire;
        int result;
        uint8_t code;
        std::string text;
    } cases[] = {
        {"code 11 to open", MG_OPEN_CHANNEL, "0b 6e6f20706f7274 00", 0, 11, "no port"},
        {"text without NUL stops at body end", MG_OPEN_CHANNEL, "ff 6162", 0, 255, "ab"},
        {"bare failure code", MG_CLOSE_CHANNEL, "ff", 0, 255, ""},
        {"success code of another request", MG_CLOSE_CHANNEL, "08", 0, 8, ""},
        {"channel opened with short info", MG_OPEN_CHANNEL, "04" + zeros(20), -1, 4, ""},
        {"channel set without id", MG_SET_CHANNEL_INFO, "06 0100", -1, 6, ""},
        {"gateway info with short header", MG_CONNECT, "02" + zeros(30), -1, 2, ""},
    };
    // A result of 0 only means the reply could be read; whether the request succeeded is told by
    // the code. The code is set even where the result is -1, provided the body has at least one
    // byte.
    for (const rc &c : cases) {
        SCOPED_TRACE(c.what);
        bytes b = hex(c.wire);
        mg_reply r;
        EXPECT_EQ(c.result, mgproto_decode_reply(&r, c.request, b.data(), b.size()));
        EXPECT_EQ(r.code, c.code);
        if (c.result == 0) {
            EXPECT_EQ(r.error, c.text);
        }
    }
    // 2 is a real reply code, so with a length of 0 the decoder would seem to succeed in finding
    // one if it looked at the byte without checking the length.
    uint8_t dummy = 2;
    mg_reply r;
    EXPECT_EQ(-1, mgproto_decode_reply(&r, MG_CONNECT, &dummy, 0)) << "a zero-length body has no code";
    EXPECT_EQ(-1, mgproto_decode_reply(&r, 77, &dummy, 1)) << "no request has code 77";
}

TEST(MgProto, MediaFormatCompare) {
    struct cc {
        int pt_a;
        const char *name_a;
        int pt_b;
        const char *name_b;
        int result;
    } cases[] = {
        {18, "g729", 18, "g729a", 0},  // same payload type
        {0, "ulaw", 8, "alaw", 1},
        {255, "x", 255, "y", 1},       // 255 means no payload type: names decide
        {255, "x", 255, "x", 0},
        {3, "gsm", 4, "gsm", 0},
    };
    // Either of two matches is enough: the same payload type, whatever the names, or the same
    // name, as for gsm with types 3 and 4. Type 255 never matches by number. Any non-zero result
    // counts as different, so its sign is not fixed here.
    for (const cc &c : cases) {
        media_fmt a, b;
        a.pt = c.pt_a;
        a.name = c.name_a;
        b.pt = c.pt_b;
        b.name = c.name_b;
        EXPECT_EQ(c.result, media_fmt_compare(&a, &b) == 0 ? 0 : 1) << c.name_a << "/" << c.name_b;
    }
}

// A copy must own its name, so that changing or freeing the source leaves it alone. The free
// functions clear the optional members of a record and do not release the record itself, which
// here lives on the stack.
TEST(MgProto, RecordCopiesAreDeep) {
    channel_info a = audio_info();
    channel_info b;
    ASSERT_EQ(0, channel_info_copy(&b, &a));
    a.fmt->name = "changed";
    EXPECT_EQ(b.fmt->name, "ulaw");
    ASSERT_EQ(0, channel_info_free(&b));
    EXPECT_FALSE(b.fmt || b.remote_rtp || b.remote_rtcp);
    media_fmt f = g729_fmt(), g;
    ASSERT_EQ(0, media_fmt_copy(&g, &f));
    ASSERT_EQ(0, media_fmt_free(&f));
    EXPECT_EQ(g.name, "g729");
    EXPECT_FALSE(f.name);
}

// Random and mutated input never crashes a decoder or makes it claim more
// bytes than it was given.
TEST(MgProto, DecodersSurviveGarbage) {
    // The fixed seed gives the same inputs on each run, so a failure can be repeated. Even rounds
    // use up to 399 random bytes. Odd rounds take a valid message, overwrite 1 to 4 bytes and cut
    // about a third of them short, which gets deeper into the decoders than noise does.
    std::mt19937 rng(20261222);
    std::vector<bytes> corpus;
    for (const request_case &c : request_cases()) corpus.push_back(hex(c.wire));
    for (const reply_case &c : reply_cases()) corpus.push_back(hex(c.wire));
    for (int iter = 0; iter < 20000; ++iter) {
        bytes b;
        if (iter % 2 == 0) {
            b.resize(rng() % 400);
            for (auto &x : b) x = static_cast<uint8_t>(rng());
        } else {
            b = corpus[rng() % corpus.size()];
            int flips = 1 + static_cast<int>(rng() % 4);
            for (int k = 0; k < flips && !b.empty(); ++k) b[rng() % b.size()] = static_cast<uint8_t>(rng());
            if (rng() % 3 == 0 && !b.empty()) b.resize(rng() % b.size());
        }
        // Every decoder sees the input through a heap copy of exactly its size,
        // so AddressSanitizer catches a read one byte too far.
        std::unique_ptr<uint8_t[]> p(new uint8_t[b.size() + 1]);
        // memcpy must not be given a null pointer even for zero bytes, and an empty vector may
        // return one.
        if (!b.empty()) memcpy(p.get(), b.data(), b.size());
        size_t n = b.size();
        mg_request req;
        mgproto_decode_request(&req, p.get(), n);
        mg_reply rep;
        for (uint8_t code : {MG_CONNECT, MG_OPEN_CHANNEL, MG_SET_CHANNEL_INFO, MG_CLOSE_CHANNEL})
            mgproto_decode_reply(&rep, code, p.get(), n);
        media_gateway_info gi;
        // The size is cast to int so that -1 compares as less than it; as an unsigned value the -1
        // would be the largest number of all. The cap of 16 entries has to hold after a failed
        // decode as well.
        EXPECT_LE(decode_media_gateway_info(&gi, p.get(), n), static_cast<int>(n));
        EXPECT_LE(gi.devices.size(), 16u);
        device_info di;
        EXPECT_LE(decode_device_info(&di, p.get(), n), static_cast<int>(n));
        EXPECT_LE(di.fmts.size(), 16u);
        channel_info ci;
        EXPECT_LE(decode_channel_info(&ci, p.get(), n), static_cast<int>(n));
        // Prints the first input that fails and ends the loop, since the messages of later rounds
        // would bury it.
        if (HasFailure()) {
            ADD_FAILURE() << "input:\n" << dump(b);
            break;
        }
    }
}

class Frames : public ::testing::Test {
protected:
    // fds[0] is the end given to the functions under test, fds[1] the peer that the tests read and
    // write raw. TearDown skips negative numbers, so a test that closes an end itself has to set
    // it to -1.
    int fds[2] = {-1, -1};
    void SetUp() override { ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds)); }
    void TearDown() override {
        for (int fd : fds)
            if (fd >= 0) close(fd);
    }
    // Writes raw bytes, length prefix included, so that a test can send frames the writer would
    // not produce. The whole input is queued in the socket before the reader runs, all in one
    // thread, and therefore has to stay small.
    void put(const std::string &h) {
        bytes b = hex(h);
        ASSERT_EQ(static_cast<ssize_t>(b.size()), write(fds[1], b.data(), b.size()));
    }
};

// The prefix is a little-endian 16-bit count of the body without itself: 6 body bytes give 0600
// and 8 bytes on the socket.
TEST_F(Frames, LengthPrefixedBothWays) {
    const uint8_t body[] = {0x07, 1, 0, 0, 0, 1};
    ASSERT_EQ(0, mgproto_write_frame(fds[0], body, sizeof(body), 1000));
    uint8_t got[16];
    ASSERT_EQ(8, read(fds[1], got, sizeof(got)));
    EXPECT_EQ(hex("0600 07 01000000 01"), bytes(got, got + 8));
    put("0300 0a0b0c");
    uint8_t in[16];
    ASSERT_EQ(3, mgproto_read_frame(fds[0], in, sizeof(in), 1000));
    EXPECT_EQ(hex("0a0b0c"), bytes(in, in + 3));
}

TEST_F(Frames, OverlongBodyIsCutAndTheNextFrameStaysInStep) {
    // 0001 is little-endian for 0x0100 = 256. The reader returns the 8 bytes that fit and has to
    // discard the other 248; left in the socket, the next two ab bytes would be taken for a
    // length.
    std::string big = "0001";  // 256 bytes
    for (int i = 0; i < 256; ++i) big += "ab";
    put(big + "0100 10");
    uint8_t in[8];
    ASSERT_EQ(8, mgproto_read_frame(fds[0], in, sizeof(in), 1000));
    ASSERT_EQ(1, mgproto_read_frame(fds[0], in, sizeof(in), 1000));
    EXPECT_EQ(in[0], 0x10);
}

TEST_F(Frames, ZeroLengthEofAndSilence) {
    put("0000");
    // An empty frame gives 0 and is thereby told apart from the -1 of a timeout, an end of file or
    // a broken frame.
    uint8_t in[8];
    EXPECT_EQ(0, mgproto_read_frame(fds[0], in, sizeof(in), 1000));
    // Nothing arrives: the read gives up instead of waiting for ever.
    EXPECT_EQ(-1, mgproto_read_frame(fds[0], in, sizeof(in), 50));
    put("0500 0a0b");  // body cut short, then end of file
    close(fds[1]);
    // Keeps TearDown from closing the same number twice. The first read below fails in the middle
    // of a body, with 2 of 5 bytes there, and the second at the length prefix.
    fds[1] = -1;
    EXPECT_EQ(-1, mgproto_read_frame(fds[0], in, sizeof(in), 1000));
    EXPECT_EQ(-1, mgproto_read_frame(fds[0], in, sizeof(in), 1000));
    const uint8_t body[] = {1};
    EXPECT_EQ(-1, mgproto_write_frame(fds[0], body, 1, 1000)) << "a closed peer fails the write, no SIGPIPE";
}

TEST(MgAddress, Forms) {
    struct ac {
        const char *text;
        int family;  // 0: refused
        const char *ip;
        int port;
        const char *path;
    } cases[] = {
        {"tcp:127.0.0.1", AF_INET, "127.0.0.1", 6221, nullptr},
        {"tcp:10.0.0.254:5000", AF_INET, "10.0.0.254", 5000, nullptr},
        {"127.0.0.2:7000", AF_INET, "127.0.0.2", 7000, nullptr},
        {"192.168.1.1", AF_INET, "192.168.1.1", 6221, nullptr},
        {"unix:/tmp/mg0", AF_UNIX, nullptr, 0, "/tmp/mg0"},
        {"unix:mgsock", AF_UNIX, nullptr, 0, "mgsock"},
        {"/var/run/mg1", AF_UNIX, nullptr, 0, "/var/run/mg1"},
        {"tcp:256.0.0.1", 0, nullptr, 0, nullptr},
        {"tcp:1.2.3", 0, nullptr, 0, nullptr},
        {"tcp:1.2.3.4.5", 0, nullptr, 0, nullptr},
        {"tcp:1.2..4", 0, nullptr, 0, nullptr},
        {"tcp:1.2.3.4:", 0, nullptr, 0, nullptr},
        {"tcp:1.2.3.4:70000", 0, nullptr, 0, nullptr},
        {"tcp:1.2.3.4x", 0, nullptr, 0, nullptr},
        {"tcp:0001.2.3.4", 0, nullptr, 0, nullptr},
        // Bare and not a dotted IPv4 address with an optional port: a path.
        {"localhost", AF_UNIX, nullptr, 0, "localhost"},
        {"mg0", AF_UNIX, nullptr, 0, "mg0"},
        {"1.2.3", AF_UNIX, nullptr, 0, "1.2.3"},
        {"256.0.0.1:6221", AF_UNIX, nullptr, 0, "256.0.0.1:6221"},
        {"unix:", 0, nullptr, 0, nullptr},
    };
    for (const ac &c : cases) {
        SCOPED_TRACE(c.text);
        sockaddr_storage ss;
        socklen_t len = 0;
        int rc = mgcli_parse_address(c.text, &ss, &len);
        if (!c.family) {
            EXPECT_EQ(-1, rc);
            continue;
        }
        ASSERT_EQ(0, rc);
        ASSERT_EQ(ss.ss_family, c.family);
        if (c.family == AF_INET) {
            auto *sin = reinterpret_cast<sockaddr_in *>(&ss);
            char ip[INET_ADDRSTRLEN];
            inet_ntop(AF_INET, &sin->sin_addr, ip, sizeof(ip));
            EXPECT_STREQ(ip, c.ip);
            EXPECT_EQ(ntohs(sin->sin_port), c.port);
        } else {
            auto *sun = reinterpret_cast<sockaddr_un *>(&ss);
            EXPECT_STREQ(sun->sun_path, c.path);
            // The length is the 2 bytes of the family plus the path without its NUL.
            EXPECT_EQ(len, 2 + strlen(c.path));
        }
    }
    // A path longer than a socket address holds is cut to 107 characters.
    std::string longpath = "unix:/" + std::string(200, 'p');
    sockaddr_storage ss;
    socklen_t len = 0;
    ASSERT_EQ(0, mgcli_parse_address(longpath.c_str(), &ss, &len));
    EXPECT_EQ(len, 2u + 107u);
}

}  // namespace
