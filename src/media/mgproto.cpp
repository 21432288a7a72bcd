// Encoders and decoders of the media-gateway protocol, and its framing over a
// stream socket. Every decoder is given the bytes that really arrived and
// checks each field against them before reading it.
#include "media/mgproto.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>

#include <cerrno>
#include <cstring>

#include "core/log.h"

namespace {

// Turns gateway requests, replies and the records inside them into bytes and back, and moves them
// over a stream socket. A frame is a two-byte length and a body that starts with a code; a gateway
// record contains devices, which contain formats, and a channel record contains addresses and
// perhaps a format. Each encoder gets the room left and returns the bytes it wrote, by which its
// caller advances. Decoding a reply needs the request's code, since a code other than the matching
// success code is read as failure text. Integers are little-endian, but addresses and ports stay
// in network order.
void put_le16(uint8_t *p, uint16_t v) noexcept {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

// Works on the unsigned form, so a negative number is split by its bit pattern: -2 goes out as FE
// FF FF FF.
void put_le32(uint8_t *p, int32_t value) noexcept {
    uint32_t v = static_cast<uint32_t>(value);
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

uint16_t get_le16(const uint8_t *p) noexcept {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

// Each byte is widened before its shift, because a top byte of 80 hex or more shifted by 24 would
// not fit an int. The bytes 78 56 34 12 give 0x12345678.
int32_t get_le32(const uint8_t *p) noexcept {
    uint32_t v = static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
                 (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
    return static_cast<int32_t>(v);
}

// A NUL-padded name field: at most MG_NAME_SIZE characters, no terminator when full.
void put_name(uint8_t *p, const std::string &name) noexcept {
    // Clearing first keeps old buffer contents from going out behind a short name; a longer name
    // is cut to the field.
    memset(p, 0, MG_NAME_SIZE);
    memcpy(p, name.data(), name.size() < MG_NAME_SIZE ? name.size() : MG_NAME_SIZE);
}

// Stops at the first zero byte or at the end of the field, so a name that fills the field needs no
// terminator.
std::string get_name(const uint8_t *p) noexcept {
    size_t n = 0;
    while (n < MG_NAME_SIZE && p[n]) ++n;
    return std::string(reinterpret_cast<const char *>(p), n);
}

struct device_type_row {
    uint8_t code;
    const char *name;
};

// Code 0 belongs to the closing row alone, which lets device_type_code return 0 for a name that is
// not listed.
constexpr device_type_row device_types[] = {
    {1, "audio"}, {2, "video"}, {3, "input"}, {4, "data"}, {0, nullptr}};
// Both searches below run until they meet a null name and have no other bound, so a table without
// its closing row must not compile.
static_assert(device_types[sizeof(device_types) / sizeof(device_types[0]) - 1].name == nullptr);

uint8_t device_type_code(const std::string &name) noexcept {
    for (const device_type_row *r = device_types; r->name; ++r)
        if (name == r->name) return r->code;
    return 0;
}

// Gives static text that nobody has to free, or null for a code without a row, 0 included.
const char *device_type_name(uint8_t code) noexcept {
    for (const device_type_row *r = device_types; r->name; ++r)
        if (code == r->code) return r->name;
    return nullptr;
}

// The monotonic clock is not moved by setting the date, so a running deadline is neither cut short
// nor stretched. Its starting point means nothing; only differences count.
long long now_ms() noexcept {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Milliseconds left before `deadline` (-1: none), or 0 when it has passed.
int remaining_ms(long long deadline) noexcept {
    if (deadline < 0) return -1;
    long long left = deadline - now_ms();
    if (left <= 0) return 0;
    // poll takes an int, so a very distant deadline is cut to the largest one and the wait is
    // simply shorter than asked.
    return left > 0x7fffffff ? 0x7fffffff : static_cast<int>(left);
}

// Waits until `fd` is ready for `events`; 0 ready, -1 error or time-out.
int wait_fd(int fd, short events, long long deadline) noexcept {
    for (;;) {
        pollfd p{fd, events, 0};
        // Worked out anew on each round, so a signal that interrupts poll does not restart the
        // wait: 1000 ms into a 3000 ms limit, the next poll gets 2000.
        int left = remaining_ms(deadline);
        if (left == 0 && deadline >= 0) return -1;
        int n = poll(&p, 1, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return -1;
        return 0;  // readable, writable, or hung up: the next read or write tells
    }
}

// Sends every byte or fails. A partial send moves `p` on and the loop continues with the rest; a
// full socket buffer waits for space. After a failure part of the data may have gone out, which
// leaves the stream in the middle of a frame.
int write_all(int fd, const uint8_t *p, size_t len, long long deadline) noexcept {
    while (len > 0) {
        // MSG_NOSIGNAL makes a vanished peer an error return instead of a SIGPIPE, and
        // MSG_DONTWAIT keeps the call from blocking past the deadline even on a blocking
        // descriptor.
        ssize_t n = send(fd, p, len, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            p += n;
            len -= static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (wait_fd(fd, POLLOUT, deadline) < 0) return -1;
            continue;
        }
        return -1;
    }
    return 0;
}

// Reads exactly `len` bytes; end of file before that is a failure.
int read_all(int fd, uint8_t *p, size_t len, long long deadline) noexcept {
    while (len > 0) {
        // Reading is tried before waiting, so bytes that have already arrived are taken even with
        // a time-out of 0.
        ssize_t n = recv(fd, p, len, MSG_DONTWAIT);
        if (n > 0) {
            p += n;
            len -= static_cast<size_t>(n);
            continue;
        }
        if (n == 0) return -1;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (wait_fd(fd, POLLIN, deadline) < 0) return -1;
            continue;
        }
        return -1;
    }
    return 0;
}

// Request bodies that are a code and a channel id.
bool has_channel_id(uint8_t code) noexcept {
    // MG_SEND_EVENT is absent although it carries a channel id: its type byte comes first, so its
    // own case places the id at offset 2.
    return code == MG_SET_CHANNEL_INFO || code == MG_SET_CHANNEL_ENABLE || code == MG_CLOSE_CHANNEL;
}

}  // namespace

// Pairs each request with its one success code. The 0 for an unknown request makes
// mgproto_decode_reply refuse before it looks at the body.
uint8_t mg_reply_code(uint8_t request_code) noexcept {
    switch (request_code) {
        case MG_CONNECT: return MG_GATEWAY_INFO;
        case MG_OPEN_CHANNEL: return MG_CHANNEL_OPENED;
        case MG_SET_CHANNEL_INFO: return MG_CHANNEL_SET;
        case MG_SET_CHANNEL_ENABLE: return MG_ENABLED;
        case MG_CLOSE_CHANNEL: return MG_CLOSED;
        case MG_SEND_EVENT: return MG_EVENT_SENT;
        case MG_SET_SESSION_ATTR: return MG_ATTR_SET;
        default: return 0;
    }
}

// The name may need memory, so the copy can throw; that becomes -1 here and does not leave the
// function.
int media_fmt_copy(media_fmt *dst, const media_fmt *src) noexcept {
    if (!dst || !src) return -1;
    try {
        *dst = *src;
    } catch (...) {
        return -1;
    }
    return 0;
}

// Only the name is released. The numbers keep their values, and a second call does no harm.
int media_fmt_free(media_fmt *fmt) noexcept {
    if (!fmt) return -1;
    fmt->name.reset();
    return 0;
}

// The result is 0 for a match, 1 for a difference and -1 for a null argument, so it must not be
// used as a truth value. Equal `pt` values match whatever the names are, except 255, where only
// the names decide. Formats with different `pt` values still match when their names are equal.
int media_fmt_compare(const media_fmt *a, const media_fmt *b) noexcept {
    if (!a || !b) return -1;
    if (a->pt == b->pt && a->pt != 255) return 0;
    if (a->name && b->name && *a->name == *b->name) return 0;
    return 1;
}

int channel_info_copy(channel_info *dst, const channel_info *src) noexcept {
    if (!dst || !src) return -1;
    try {
        *dst = *src;
    } catch (...) {
        return -1;
    }
    return 0;
}

// Empties the optional parts but leaves the id, type and mode; the record itself remains the
// caller's.
int channel_info_free(channel_info *info) noexcept {
    if (!info) return -1;
    info->local_rtp.reset();
    info->local_rtcp.reset();
    info->remote_rtp.reset();
    info->remote_rtcp.reset();
    info->fmt.reset();
    return 0;
}

int encode_media_fmt(const media_fmt *fmt, uint8_t *buf, size_t room) noexcept {
    if (!fmt || !buf || room < MG_MEDIA_FMT_SIZE) {
        LOG("FUNCTION FAILED");
        return -1;
    }
    // The record has no mark for a missing name, so such a format fails, and with it the channel
    // or device that contains it.
    if (!fmt->name) return -1;
    put_name(buf, *fmt->name);
    buf[32] = static_cast<uint8_t>(fmt->pt);
    put_le32(buf + 33, fmt->bitrate);
    // This byte and the one at offset 50 go out as zero, and decode_media_fmt passes over both.
    buf[37] = 0;
    put_le32(buf + 38, fmt->clock_rate);
    put_le16(buf + 42, fmt->bytes_per_frame);
    put_le16(buf + 44, fmt->samples_per_frame);
    put_le16(buf + 46, fmt->frames_per_packet);
    put_le16(buf + 48, fmt->frame_ms);
    buf[50] = 0;
    return static_cast<int>(MG_MEDIA_FMT_SIZE);
}

int decode_media_fmt(media_fmt *fmt, const uint8_t *buf, size_t len) noexcept {
    if (!fmt || !buf || len < MG_MEDIA_FMT_SIZE) return -1;
    try {
        fmt->name = get_name(buf);
    } catch (...) {
        return -1;
    }
    fmt->pt = buf[32];
    // Offset 33 is not a multiple of four, so the numbers are put together byte by byte rather
    // than read through a wider pointer.
    fmt->bitrate = get_le32(buf + 33);
    fmt->clock_rate = get_le32(buf + 38);
    fmt->bytes_per_frame = get_le16(buf + 42);
    fmt->samples_per_frame = get_le16(buf + 44);
    fmt->frames_per_packet = get_le16(buf + 46);
    fmt->frame_ms = get_le16(buf + 48);
    return static_cast<int>(MG_MEDIA_FMT_SIZE);
}

int encode_sin(const std::optional<sockaddr_in> *sin, uint8_t *buf, size_t room) noexcept {
    if (!sin || !buf || room < MG_SIN_SIZE) return -1;
    // Absence has no flag of its own: a field of zero bytes stands for it. An address that is
    // present but zero in both parts therefore comes back as absent.
    if (!*sin) {
        memset(buf, 0, MG_SIN_SIZE);
        return static_cast<int>(MG_SIN_SIZE);
    }
    const sockaddr_in &a = **sin;
    if (a.sin_family != AF_INET) return -1;
    // Both fields already hold network order; copy their bytes as they are.
    memcpy(buf, &a.sin_addr.s_addr, 4);
    // Port 5004 goes out as 13 8C, high byte first, unlike the little-endian integers around it.
    memcpy(buf + 4, &a.sin_port, 2);
    return static_cast<int>(MG_SIN_SIZE);
}

int decode_sin(std::optional<sockaddr_in> *sin, const uint8_t *buf, size_t len) noexcept {
    if (!sin || !buf || len < MG_SIN_SIZE) return -1;
    static constexpr uint8_t zero[MG_SIN_SIZE] = {};
    if (memcmp(buf, zero, MG_SIN_SIZE) == 0) {
        sin->reset();
        // The size is the same as for a present address, because an absent one still takes up its
        // place in the record.
        return static_cast<int>(MG_SIN_SIZE);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    memcpy(&a.sin_addr.s_addr, buf, 4);
    memcpy(&a.sin_port, buf + 4, 2);
    *sin = a;
    return static_cast<int>(MG_SIN_SIZE);
}

int encode_channel_info(const channel_info *info, uint8_t *buf, size_t room) noexcept {
    if (!info || !buf || room < MG_CHANNEL_INFO_SIZE) return -1;
    put_le32(buf, info->id);
    put_le32(buf + 4, info->type);
    buf[8] = info->mode;
    // This is the order on the wire. decode_channel_info lists the same members in the same order,
    // and the two lists have to change together.
    const std::optional<sockaddr_in> *addrs[] = {&info->local_rtp, &info->local_rtcp, &info->remote_rtp,
                                                 &info->remote_rtcp};
    // Two four-byte numbers and the mode byte come before the addresses.
    size_t off = 9;
    for (const auto *a : addrs) {
        if (encode_sin(a, buf + off, room - off) < 0) return -1;
        off += MG_SIN_SIZE;
    }
    // The format has no flag either; only the record's length shows whether it is there, so it has
    // to be the last part.
    if (!info->fmt) return static_cast<int>(off);
    int n = encode_media_fmt(&*info->fmt, buf + off, room - off);
    if (n < 0) return -1;
    return static_cast<int>(off) + n;
}

int decode_channel_info(channel_info *info, const uint8_t *buf, size_t len) noexcept {
    if (!info || !buf || len < MG_CHANNEL_INFO_SIZE) return -1;
    try {
        // Decoding goes into a local record that is moved out at the end, so a failure leaves the
        // caller's record unchanged.
        channel_info d;
        d.id = get_le32(buf);
        d.type = get_le32(buf + 4);
        d.mode = buf[8];
        std::optional<sockaddr_in> *addrs[] = {&d.local_rtp, &d.local_rtcp, &d.remote_rtp, &d.remote_rtcp};
        size_t off = 9;
        for (auto *a : addrs) {
            decode_sin(a, buf + off, len - off);
            off += MG_SIN_SIZE;
        }
        int used = static_cast<int>(MG_CHANNEL_INFO_SIZE);
        // Bytes beyond the fixed part must hold at least one whole format; a shorter tail fails
        // the record instead of being ignored. The start used here has to equal the offset the
        // encoder reaches after its four addresses.
        if (len > MG_CHANNEL_INFO_SIZE) {
            media_fmt f;
            if (decode_media_fmt(&f, buf + MG_CHANNEL_INFO_SIZE, len - MG_CHANNEL_INFO_SIZE) < 0) return -1;
            d.fmt = std::move(f);
            if (len > 0x7fffffff) return -1;
            // The whole length counts as used once a format has been read, including whatever
            // follows that format.
            used = static_cast<int>(len);
        }
        *info = std::move(d);
        return used;
    } catch (...) {
        return -1;
    }
}

int encode_device_info(const device_info *dev, uint8_t *buf, size_t room) noexcept {
    if (!dev || !buf) return -1;
    // The text must match a row exactly, capitals included; otherwise there is no code to send.
    uint8_t type = device_type_code(dev->type);
    if (!type) {
        LOG("FUNCTION FAILED");
        return -1;
    }
    if (dev->fmts.size() > MG_MAX_FORMATS || room < MG_DEVICE_HEADER_SIZE) return -1;
    buf[0] = type;
    put_name(buf + 1, dev->name);
    buf[33] = static_cast<uint8_t>(dev->fmts.size());
    size_t off = MG_DEVICE_HEADER_SIZE;
    for (const media_fmt &f : dev->fmts) {
        // An encoder succeeds only within the room it was given, so `off` never passes `room` and
        // the subtraction cannot wrap around.
        int n = encode_media_fmt(&f, buf + off, room - off);
        if (n < 0) return -1;
        off += static_cast<size_t>(n);
    }
    return static_cast<int>(off);
}

// Writes straight into `dev`, which may hold part of a record after a failure.
// decode_media_gateway_info passes a local one and drops it in that case.
int decode_device_info(device_info *dev, const uint8_t *buf, size_t len) noexcept {
    if (!dev || !buf || len < MG_DEVICE_HEADER_SIZE) return -1;
    try {
        const char *type = device_type_name(buf[0]);
        if (!type) return -1;
        dev->type = type;
        dev->name = get_name(buf + 1);
        dev->fmts.clear();
        size_t count = buf[33];
        size_t keep = count < MG_MAX_FORMATS ? count : MG_MAX_FORMATS;
        size_t off = MG_DEVICE_HEADER_SIZE;
        for (size_t i = 0; i < keep; ++i) {
            media_fmt f;
            if (decode_media_fmt(&f, buf + off, len - off) < 0) return -1;
            dev->fmts.push_back(std::move(f));
            off += MG_MEDIA_FMT_SIZE;
        }
        // Formats beyond what the record holds are stepped over, so the next
        // device starts where its sender put it.
        size_t skip = (count - keep) * MG_MEDIA_FMT_SIZE;
        // Compared with the bytes left, so a count larger than the data fails before `off` moves.
        // A count of MG_MAX_FORMATS plus 2 steps over two whole formats.
        if (len - off < skip) return -1;
        off += skip;
        return static_cast<int>(off);
    } catch (...) {
        return -1;
    }
}

int encode_media_gateway_info(const media_gateway_info *info, uint8_t *buf, size_t room) noexcept {
    // The device count has a single byte, and the header must fit before any of its fields is
    // written.
    if (!info || !buf || info->devices.size() > MG_MAX_DEVICES || room < MG_GATEWAY_HEADER_SIZE) return -1;
    put_name(buf, info->name);
    buf[32] = 0;
    buf[33] = static_cast<uint8_t>(info->value);
    // The value's second byte shares its place with the device count.
    buf[34] = static_cast<uint8_t>(info->devices.size());
    size_t off = MG_GATEWAY_HEADER_SIZE;
    for (const device_info &d : info->devices) {
        int n = encode_device_info(&d, buf + off, room - off);
        if (n < 0) return -1;
        off += static_cast<size_t>(n);
    }
    return static_cast<int>(off);
}

int decode_media_gateway_info(media_gateway_info *info, const uint8_t *buf, size_t len) noexcept {
    if (!info || !buf || len < MG_GATEWAY_HEADER_SIZE) return -1;
    try {
        info->name = get_name(buf);
        // The second byte read here is the one that holds the device count, so a value of 5 sent
        // with two devices reads back as 517, which is 5 plus 2 times 256.
        info->value = get_le16(buf + 33);
        info->devices.clear();
        // Devices over the limit are not stepped over as surplus formats are; decoding ends, and
        // the result covers only the bytes read.
        size_t count = buf[34] < MG_MAX_DEVICES ? buf[34] : MG_MAX_DEVICES;
        size_t off = MG_GATEWAY_HEADER_SIZE;
        for (size_t i = 0; i < count; ++i) {
            device_info d;
            int n = decode_device_info(&d, buf + off, len - off);
            if (n < 0) return -1;
            info->devices.push_back(std::move(d));
            // A device's size depends on how many formats it has, so the next one can be found
            // only through the size just returned.
            off += static_cast<size_t>(n);
        }
        return static_cast<int>(off);
    } catch (...) {
        return -1;
    }
}

// Writes the body alone and returns its length; mgproto_write_frame adds the length prefix. On
// failure the buffer may hold a partly written request.
int mgproto_encode_request(const mg_request *req, uint8_t *buf, size_t room) noexcept {
    if (!req || !buf || room < 1) return -1;
    buf[0] = req->code;
    size_t off = 1;
    if (has_channel_id(req->code)) {
        if (room < off + 4) return -1;
        put_le32(buf + off, req->channel_id);
        off += 4;
    }
    switch (req->code) {
        case MG_CONNECT:
        case MG_CLOSE_CHANNEL:
            return static_cast<int>(off);
        case MG_OPEN_CHANNEL:
        case MG_SET_CHANNEL_INFO: {
            int n = encode_channel_info(&req->info, buf + off, room - off);
            if (n < 0) return -1;
            return static_cast<int>(off) + n;
        }
        case MG_SET_CHANNEL_ENABLE:
            if (room < off + 1) return -1;
            buf[off] = req->enable;
            return static_cast<int>(off + 1);
        case MG_SEND_EVENT: {
            size_t n = req->event_data.size();
            // The subtraction comes after the test that `room` is at least 8; in the other order a
            // small `room` would wrap to a huge number and pass.
            if (n > 0xffff || room < 8 || room - 8 < n) return -1;
            buf[1] = req->event_type;
            put_le32(buf + 2, req->channel_id);
            put_le16(buf + 6, static_cast<uint16_t>(n));
            memcpy(buf + 8, req->event_data.data(), n);
            return static_cast<int>(8 + n);
        }
        case MG_SET_SESSION_ATTR: {
            size_t nl = req->attr_name.size(), vl = req->attr_value.size();
            if (nl > 255 || vl > 255 || room < 3 || room - 3 < nl + vl) return -1;
            // A name of 3 bytes and a value of 2 put the lengths at offsets 1 and 5, the name at 2
            // and the value at 6, 8 bytes in all.
            buf[1] = static_cast<uint8_t>(nl);
            memcpy(buf + 2, req->attr_name.data(), nl);
            buf[2 + nl] = static_cast<uint8_t>(vl);
            memcpy(buf + 3 + nl, req->attr_value.data(), vl);
            return static_cast<int>(3 + nl + vl);
        }
        default:
            return -1;
    }
}

// Each request has to fill its body exactly; a missing or surplus byte refuses it. The result is
// built locally and moved out last, so `req` is unchanged on failure.
int mgproto_decode_request(mg_request *req, const uint8_t *body, size_t len) noexcept {
    if (!req || !body || len < 1) return -1;
    try {
        mg_request r;
        r.code = body[0];
        size_t off = 1;
        if (has_channel_id(r.code)) {
            if (len < off + 4) return -1;
            r.channel_id = get_le32(body + off);
            off += 4;
        }
        switch (r.code) {
            case MG_CONNECT:
            case MG_CLOSE_CHANNEL:
                if (len != off) return -1;
                break;
            case MG_OPEN_CHANNEL:
            case MG_SET_CHANNEL_INFO: {
                // Exactly one channel information, with or without its format.
                size_t rest = len - off;
                if (rest != MG_CHANNEL_INFO_SIZE && rest != MG_CHANNEL_INFO_SIZE + MG_MEDIA_FMT_SIZE) return -1;
                if (decode_channel_info(&r.info, body + off, rest) < 0) return -1;
                break;
            }
            case MG_SET_CHANNEL_ENABLE:
                if (len != off + 1) return -1;
                r.enable = body[off];
                break;
            case MG_SEND_EVENT: {
                if (len < 8) return -1;
                r.event_type = body[1];
                r.channel_id = get_le32(body + 2);
                size_t n = get_le16(body + 6);
                // The stated data length must agree with what arrived, neither more nor less.
                if (len - 8 != n) return -1;
                r.event_data.assign(reinterpret_cast<const char *>(body + 8), n);
                break;
            }
            case MG_SET_SESSION_ATTR: {
                if (len < 2) return -1;
                size_t nl = body[1];
                // Shows that the value's length byte at 2 + nl has arrived before it is read; only
                // then can the exact total be checked.
                if (len < 3 + nl) return -1;
                size_t vl = body[2 + nl];
                if (len != 3 + nl + vl) return -1;
                r.attr_name.assign(reinterpret_cast<const char *>(body + 2), nl);
                r.attr_value.assign(reinterpret_cast<const char *>(body + 3 + nl), vl);
                break;
            }
            default:
                return -1;
        }
        *req = std::move(r);
        return 0;
    } catch (...) {
        return -1;
    }
}

int mgproto_encode_reply(const mg_reply *rep, uint8_t *buf, size_t room) noexcept {
    if (!rep || !buf || room < 1) return -1;
    buf[0] = rep->code;
    int n = 0;
    switch (rep->code) {
        case MG_GATEWAY_INFO:
            n = encode_media_gateway_info(&rep->gateway, buf + 1, room - 1);
            return n < 0 ? -1 : 1 + n;
        case MG_CHANNEL_OPENED:
            n = encode_channel_info(&rep->info, buf + 1, room - 1);
            return n < 0 ? -1 : 1 + n;
        case MG_CHANNEL_SET:
            if (room < 5) return -1;
            put_le32(buf + 1, rep->channel_id);
            n = encode_channel_info(&rep->info, buf + 5, room - 5);
            return n < 0 ? -1 : 5 + n;
        // These success replies are the code alone.
        case MG_ENABLED:
        case MG_CLOSED:
        case MG_EVENT_SENT:
        case MG_ATTR_SET:
            return 1;
        default: {
            size_t tl = rep->error.size();
            // One byte went to the code and one is needed for the terminator, so the text "busy"
            // makes a body of 6 bytes.
            if (room - 1 < tl + 1) return -1;
            memcpy(buf + 1, rep->error.data(), tl);
            buf[1 + tl] = 0;
            return static_cast<int>(tl + 2);
        }
    }
}

// A failure reply also returns 0, since it was decoded properly; -1 is kept for bodies that cannot
// be read. The caller has to compare `rep->code` with mg_reply_code, as exchange does.
int mgproto_decode_reply(mg_reply *rep, uint8_t request_code, const uint8_t *body, size_t len) noexcept {
    if (!rep || !body || len < 1 || !mg_reply_code(request_code)) return -1;
    try {
        rep->code = body[0];
        rep->error.clear();
        if (rep->code != mg_reply_code(request_code)) {
            // The text ends at a zero byte or at the end of the body, so a text that lost its
            // terminator is still read within what arrived.
            size_t n = 0;
            while (1 + n < len && body[1 + n]) ++n;
            rep->error.assign(reinterpret_cast<const char *>(body + 1), n);
            return 0;
        }
        switch (rep->code) {
            case MG_GATEWAY_INFO:
                return decode_media_gateway_info(&rep->gateway, body + 1, len - 1) < 0 ? -1 : 0;
            case MG_CHANNEL_OPENED:
                return decode_channel_info(&rep->info, body + 1, len - 1) < 0 ? -1 : 0;
            case MG_CHANNEL_SET:
                // In this reply the channel id stands between the code and the channel record,
                // which therefore starts at 5.
                if (len < 5) return -1;
                rep->channel_id = get_le32(body + 1);
                return decode_channel_info(&rep->info, body + 5, len - 5) < 0 ? -1 : 0;
            default:
                return 0;
        }
    } catch (...) {
        return -1;
    }
}

// Sends the length in two little-endian bytes and then the body, so 300 goes out as 2C 01 and
// 65535 is the largest body. A failure may leave half a frame sent.
int mgproto_write_frame(int fd, const uint8_t *body, size_t len, int timeout_ms) noexcept {
    if (fd < 0 || (!body && len) || len > 0xffff) return -1;
    uint8_t hdr[2];
    put_le16(hdr, static_cast<uint16_t>(len));
    // Set once, so the prefix and the body share one time limit; a negative time-out waits without
    // end.
    long long deadline = timeout_ms < 0 ? -1 : now_ms() + timeout_ms;
    if (write_all(fd, hdr, 2, deadline) < 0) return -1;
    return write_all(fd, body, len, deadline);
}

// Returns the number of bytes kept, so a body cut to `room` looks the same as one that just fits.
// After -1 the stream may stand in the middle of a frame, which is why exchange then closes the
// connection.
int mgproto_read_frame(int fd, uint8_t *buf, size_t room, int timeout_ms) noexcept {
    if (fd < 0 || (!buf && room)) return -1;
    long long deadline = timeout_ms < 0 ? -1 : now_ms() + timeout_ms;
    uint8_t hdr[2];
    if (read_all(fd, hdr, 2, deadline) < 0) return -1;
    size_t len = get_le16(hdr);
    size_t keep = len < room ? len : room;
    if (read_all(fd, buf, keep, deadline) < 0) return -1;
    // The rest of an overlong body is read away so the next frame starts in step.
    uint8_t scratch[512];
    // A body of 1500 bytes with room for 400 leaves 1100, read away as 512, 512 and 76 under the
    // same deadline.
    for (size_t left = len - keep; left > 0;) {
        size_t n = left < sizeof(scratch) ? left : sizeof(scratch);
        if (read_all(fd, scratch, n, deadline) < 0) return -1;
        left -= n;
    }
    return static_cast<int>(keep);
}
