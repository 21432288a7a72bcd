// The wire format spoken with the media gateway over its local stream socket:
// the records exchanged (media format, socket address, channel information,
// device and gateway information), their binary encodings, and the request and
// reply messages built from them. The daemon's client (mgcli) and the gateway
// process (orv-mgd) both use this one implementation.
//
// Framing, both directions: a 16-bit body length, then the body, whose first
// byte is the message code. Integers are in the device's native byte order,
// which is little-endian on every device we build for; they are assembled byte
// by byte so a build on any host puts the same bytes on the wire. IPv4
// addresses and ports are in network order, as in a sockaddr_in.
//
// One worked example of each message kind (length first, hex bytes):
//   connect             01 00 | 01
//   gateway information L  00 | 02, name[32] "orv-mgd", 00, value lo, ndev,
//                               then per device: type 01, name[32], nfmt,
//                               nfmt x 51-byte formats
//   open channel        22 00 | 03, id 01 00 00 00, type 01 00 00 00, mode 03,
//                               4 x 6-byte addresses (all zero when absent)
//   channel opened      22 00 | 04, the channel information the gateway chose
//                               (local RTP 7f 00 00 01 | port, ...)
//   set channel info    59 00 | 05, id 01 00 00 00, 84-byte channel information
//                               whose format is e.g. "ulaw", pt 0, clock 8000
//   channel set         59 00 | 06, id, the channel information now in force
//   set channel enable  06 00 | 07, id 01 00 00 00, enable 01
//   enabled             01 00 | 08
//   close channel       05 00 | 09, id 01 00 00 00
//   closed              01 00 | 0a
//   send event          0a 00 | 0d, type 06, id 01 00 00 00, len 02 00,
//                               data 65 35 (payload type 101, digit '5')
//   event sent          01 00 | 0e
//   set session attr    0f 00 | 0f, 05 "crypt", 07 "VOS2000"
//   attribute set       01 00 | 10
//   failure             L  00 | any other code, then a NUL-terminated text
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// Message codes.
enum mg_code : uint8_t {
    MG_CONNECT = 1,
    MG_GATEWAY_INFO = 2,
    MG_OPEN_CHANNEL = 3,
    MG_CHANNEL_OPENED = 4,
    MG_SET_CHANNEL_INFO = 5,
    MG_CHANNEL_SET = 6,
    MG_SET_CHANNEL_ENABLE = 7,
    MG_ENABLED = 8,
    MG_CLOSE_CHANNEL = 9,
    MG_CLOSED = 10,
    MG_SEND_EVENT = 13,
    MG_EVENT_SENT = 14,
    MG_SET_SESSION_ATTR = 15,
    MG_ATTR_SET = 16,
    MG_ERROR = 255,  // what orv-mgd sends for a refused request; any unexpected code fails
};

// The success reply code of a request code, or 0 when the code is no request.
uint8_t mg_reply_code(uint8_t request_code) noexcept;

constexpr int MG_MAX_SESSIONS = 16;
constexpr int MG_MAX_CHANNELS = 16;
constexpr int MG_MAX_DEVICES = 16;
constexpr int MG_MAX_FORMATS = 16;
constexpr size_t MG_MAX_REQUEST = 255;      // request body, code included
constexpr size_t MG_CONNECT_REPLY_ROOM = 1024;
constexpr size_t MG_REPLY_ROOM = 256;

constexpr size_t MG_NAME_SIZE = 32;
constexpr size_t MG_MEDIA_FMT_SIZE = 51;
constexpr size_t MG_SIN_SIZE = 6;
constexpr size_t MG_CHANNEL_INFO_SIZE = 33;  // without a format; 84 with one
constexpr size_t MG_DEVICE_HEADER_SIZE = 34;
constexpr size_t MG_GATEWAY_HEADER_SIZE = 35;

// A codec as the gateway runs it (also carries the T.38 and RFC 2833 settings).
struct media_fmt {
    std::optional<std::string> name;  // the gateway's codec name; absent cannot be encoded
    int pt = 0;                       // payload type, one byte on the wire
    int32_t bitrate = 0;
    int32_t clock_rate = 0;
    uint16_t bytes_per_frame = 0;
    uint16_t samples_per_frame = 0;
    uint16_t frames_per_packet = 0;
    uint16_t frame_ms = 0;
};

struct channel_info {
    int32_t id = 0;
    int32_t type = 0;
    uint8_t mode = 0;
    std::optional<sockaddr_in> local_rtp;
    std::optional<sockaddr_in> local_rtcp;
    std::optional<sockaddr_in> remote_rtp;
    std::optional<sockaddr_in> remote_rtcp;
    std::optional<media_fmt> fmt;
};

struct device_info {
    std::string type;  // "audio", "video", "input" or "data"
    std::string name;
    std::vector<media_fmt> fmts;  // at most MG_MAX_FORMATS
};

struct media_gateway_info {
    std::string name;
    uint16_t value = 0;  // the gateway's own; stored, not interpreted
    std::vector<device_info> devices;  // at most MG_MAX_DEVICES
};

int media_fmt_copy(media_fmt *dst, const media_fmt *src) noexcept;
int media_fmt_free(media_fmt *fmt) noexcept;
// 0 when the two name the same codec: equal payload types other than 255, else equal names.
int media_fmt_compare(const media_fmt *a, const media_fmt *b) noexcept;
int channel_info_copy(channel_info *dst, const channel_info *src) noexcept;
int channel_info_free(channel_info *info) noexcept;

// Encoders return the bytes written, decoders the bytes used; both -1 on failure.
int encode_media_fmt(const media_fmt *fmt, uint8_t *buf, size_t room) noexcept;
int decode_media_fmt(media_fmt *fmt, const uint8_t *buf, size_t len) noexcept;
int encode_sin(const std::optional<sockaddr_in> *sin, uint8_t *buf, size_t room) noexcept;
int decode_sin(std::optional<sockaddr_in> *sin, const uint8_t *buf, size_t len) noexcept;
int encode_channel_info(const channel_info *info, uint8_t *buf, size_t room) noexcept;
int decode_channel_info(channel_info *info, const uint8_t *buf, size_t len) noexcept;
int encode_device_info(const device_info *dev, uint8_t *buf, size_t room) noexcept;
int decode_device_info(device_info *dev, const uint8_t *buf, size_t len) noexcept;
int encode_media_gateway_info(const media_gateway_info *info, uint8_t *buf, size_t room) noexcept;
int decode_media_gateway_info(media_gateway_info *info, const uint8_t *buf, size_t len) noexcept;

// One request, decoded. Which fields count depends on the code.
struct mg_request {
    uint8_t code = 0;
    int32_t channel_id = 0;   // set info, enable, close, send event
    channel_info info;        // open, set info
    uint8_t enable = 0;       // set enable: 0 off, 1 on, 2 conference
    uint8_t event_type = 0;   // send event
    std::string event_data;   // send event (binary)
    std::string attr_name;    // set session attribute
    std::string attr_value;
};

// One reply, decoded. A code that is not the request's success code carries `error`.
struct mg_reply {
    uint8_t code = 0;
    media_gateway_info gateway;  // gateway information
    int32_t channel_id = 0;      // channel set
    channel_info info;           // channel opened, channel set
    std::string error;           // failure text
};

// Message bodies (code byte first, no length prefix).
int mgproto_encode_request(const mg_request *req, uint8_t *buf, size_t room) noexcept;
int mgproto_decode_request(mg_request *req, const uint8_t *body, size_t len) noexcept;
int mgproto_encode_reply(const mg_reply *rep, uint8_t *buf, size_t room) noexcept;
// Decodes a reply to the request `request_code`: success codes decode their
// body; any other code is kept with its text (up to the NUL or the body's end)
// and the result is still 0, so the caller can report it. -1 for a body that is
// empty or does not decode.
int mgproto_decode_reply(mg_reply *rep, uint8_t request_code, const uint8_t *body, size_t len) noexcept;

// Framing over a stream socket. Both wait at most `timeout_ms` in all (a
// negative value waits without limit) and never raise SIGPIPE.
// Writes the length and the body; 0 or -1.
int mgproto_write_frame(int fd, const uint8_t *body, size_t len, int timeout_ms) noexcept;
// Reads one frame; keeps at most `room` bytes of its body and reads the rest of
// a longer body away. Returns the bytes kept, or -1 on end of file, error or
// time-out (the connection is then out of step and should be dropped).
int mgproto_read_frame(int fd, uint8_t *buf, size_t room, int timeout_ms) noexcept;
