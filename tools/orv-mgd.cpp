// orv-mgd: a media-gateway process for development and tests. It listens on
// local stream paths and/or TCP addresses, takes any number of connections
// (the daemon's liveness connection, its control connection and one per media
// session), answers every request with exactly one reply, keeps the channels
// and attributes of each session (a session is a connection), and sends and
// counts G.711 RTP on loopback for enabled channels; a DTMF event the daemon
// sends goes out as telephone-event packets (RFC 2833) in place of voice frames.
// Every request is written
// as one JSON line to the log file, so tests can check what the daemon asked.
//
// Signals: SIGUSR1 closes the connections that never sent a request (the
// daemon's liveness connections: it then believes the gateway restarted);
// SIGHUP closes every connection; SIGUSR2 writes the RTP counters of every
// channel to the log; SIGTERM and SIGINT end the process.
#include <arpa/inet.h>
#include <fcntl.h>
#include <getopt.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "media/mgcli.h"
#include "media/mgproto.h"

namespace {

// The codecs this gateway can announce, with the figures it reports for them.
struct codec_row {
    const char *name;
    int pt;
    int32_t bitrate;
    // A packet holds frames_per_packet frames. For ulaw, 20 frames of 8 bytes and 1 ms give 160
    // bytes and 20 ms, which matches G711_FRAME and RTP_INTERVAL_MS; g729 gets 160 samples from 2
    // frames of 80.
    uint16_t bytes_per_frame, samples_per_frame, frames_per_packet, frame_ms;
};

constexpr codec_row codec_table[] = {
    {"ulaw", 0, 65536, 8, 8, 20, 1},      {"alaw", 8, 65536, 8, 8, 20, 1},
    {"g7231", 4, 6554, 24, 240, 1, 30},   {"g729", 18, 8192, 10, 80, 2, 10},
    {"g729a", 18, 8192, 10, 80, 2, 10},   {"g729ab", 18, 8192, 10, 80, 2, 10},
    {"gsm", 3, 13200, 33, 160, 1, 20},    {nullptr, 0, 0, 0, 0, 0, 0}};
// parse_codecs walks the table until it meets a null name, so the last row has to stay the empty
// one; a codec added after it fails the build here.
static_assert(codec_table[sizeof(codec_table) / sizeof(codec_table[0]) - 1].name == nullptr);

constexpr const char *DEFAULT_CODECS = "ulaw,alaw,g729,g729a,g7231,gsm";
constexpr int RTP_INTERVAL_MS = 20;
constexpr size_t G711_FRAME = 160;  // 20 ms at 8000 samples per second

// Milliseconds on the monotonic clock, so setting the wall clock neither stalls the RTP schedule
// nor makes it jump. The values only mean something when compared with each other.
long long now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Owns one descriptor and closes it on destruction; -1 means none. It can be neither copied nor
// moved, so the structs below hold it through unique_ptr, and erasing a channel or connection is
// enough to close its sockets.
struct fd_owner {
    int fd = -1;
    fd_owner() = default;
    explicit fd_owner(int f) : fd(f) {}
    fd_owner(const fd_owner &) = delete;
    fd_owner &operator=(const fd_owner &) = delete;
    ~fd_owner() {
        if (fd >= 0) close(fd);
    }
};

// One telephone-event packet waiting to go out: every packet of a digit carries
// the timestamp the digit began at, the first one the marker bit.
struct telev_packet {
    uint8_t pt = 0;
    bool marker = false;
    uint32_t ts = 0;
    uint8_t payload[4] = {};
};

// One media channel of a session. open_rtp_pair fills both sockets before the channel enters the
// connection's map, so the main loop can use rtp and rtcp without a null check.
struct channel {
    channel_info info;  // what is in force: our local addresses, the daemon's remote ones
    std::unique_ptr<fd_owner> rtp, rtcp;
    int enable = 0;
    int rfc2833_pt = -1;
    // seq and ts move on with each packet slot, voice or event, and wrap by unsigned arithmetic as
    // RTP expects.
    uint16_t seq = 0;
    uint32_t ts = 0;
    uint32_t ssrc = 0;
    // The now_ms() time at which the next packet is due; it is only looked at while sends_rtp()
    // holds.
    long long next_send = 0;
    unsigned long tx = 0, rx = 0, rtcp_rx = 0, events = 0, telev_tx = 0;
    // Packets of digits not yet sent. While the queue has entries, send_rtp takes one per 20 ms
    // slot instead of a voice frame.
    std::deque<telev_packet> telev;
};

// One accepted stream connection, which is also one session: its channels and attributes go away
// with it.
struct connection {
    int id = 0;
    std::unique_ptr<fd_owner> sock;
    // Raw stream bytes: `in` keeps what does not yet make a whole frame, `out` keeps encoded
    // replies the socket has not taken yet.
    std::string in, out;
    // Set by the first frame of any kind, even an empty or undecodable one, and never cleared.
    // SIGUSR1 spares the connections that have it set.
    bool sent_request = false;
    std::map<int32_t, std::unique_ptr<channel>> channels;
    std::map<std::string, std::string> attrs;
};

struct listener {
    std::unique_ptr<fd_owner> sock;
    std::string unix_path;  // removed at exit
};

struct gateway {
    FILE *log = nullptr;
    std::vector<const codec_row *> codecs;
    in_addr rtp_addr{};
    std::vector<listener> listeners;
    // Keyed by socket descriptor, which the system reuses after a close. The log uses
    // connection::id instead, which comes from next_conn and so tells two connections on the same
    // descriptor apart.
    std::map<int, std::unique_ptr<connection>> conns;
    int next_conn = 1;
    unsigned rand_state = 1;
};

// --- JSON lines ---------------------------------------------------------------

std::string json_str(const std::string &s) {
    std::string o = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            o += '\\';
            o += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7f) {
            char b[8];
            snprintf(b, sizeof(b), "\\u%04x", c);
            o += b;
        } else {
            o += static_cast<char>(c);
        }
    }
    return o + "\"";
}

std::string json_sin(const std::optional<sockaddr_in> &a) {
    if (!a) return "null";
    char ip[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &a->sin_addr, ip, sizeof(ip));
    return json_str(std::string(ip) + ":" + std::to_string(ntohs(a->sin_port)));
}

std::string json_fmt(const std::optional<media_fmt> &f) {
    if (!f) return "null";
    return "{\"name\":" + json_str(f->name.value_or("")) + ",\"pt\":" + std::to_string(f->pt) +
           ",\"bitrate\":" + std::to_string(f->bitrate) + ",\"clock_rate\":" + std::to_string(f->clock_rate) +
           ",\"bytes_per_frame\":" + std::to_string(f->bytes_per_frame) +
           ",\"samples_per_frame\":" + std::to_string(f->samples_per_frame) +
           ",\"frames_per_packet\":" + std::to_string(f->frames_per_packet) +
           ",\"frame_ms\":" + std::to_string(f->frame_ms) + "}";
}

std::string json_info(const channel_info &i) {
    return "{\"id\":" + std::to_string(i.id) + ",\"type\":" + std::to_string(i.type) +
           ",\"mode\":" + std::to_string(i.mode) + ",\"local_rtp\":" + json_sin(i.local_rtp) +
           ",\"local_rtcp\":" + json_sin(i.local_rtcp) + ",\"remote_rtp\":" + json_sin(i.remote_rtp) +
           ",\"remote_rtcp\":" + json_sin(i.remote_rtcp) + ",\"fmt\":" + json_fmt(i.fmt) + "}";
}

// Two hex digits per byte, for binary data that has to be read back exactly: the bytes 0x65 0x35
// become "6535".
std::string json_hex(const std::string &s) {
    std::string o = "\"";
    char b[4];
    for (unsigned char c : s) {
        snprintf(b, sizeof(b), "%02x", c);
        o += b;
    }
    return o + "\"";
}

// Adds the braces and the newline, so callers pass only the members, without a leading comma. The
// flush lets a test that follows the file see each line at once. Without --log it does nothing.
void log_line(gateway &g, const std::string &line) {
    if (!g.log) return;
    fprintf(g.log, "{%s}\n", line.c_str());
    fflush(g.log);
}

std::string stats_fields(const channel &c) {
    return "\"rtp_tx\":" + std::to_string(c.tx) + ",\"rtp_rx\":" + std::to_string(c.rx) +
           ",\"rtcp_rx\":" + std::to_string(c.rtcp_rx) + ",\"events\":" + std::to_string(c.events) +
           ",\"telev_tx\":" + std::to_string(c.telev_tx);
}

// --- RTP ----------------------------------------------------------------------

bool is_g711(const channel &c, int *pt, uint8_t *silence) {
    if (!c.info.fmt || !c.info.fmt->name) return false;
    if (*c.info.fmt->name == "ulaw") {
        *pt = 0;
        *silence = 0xff;
        return true;
    }
    if (*c.info.fmt->name == "alaw") {
        *pt = 8;
        *silence = 0xd5;
        return true;
    }
    return false;
}

// The one test for whether a channel is on the send schedule: it is enabled, has a remote RTP
// address and uses G.711. Values 1 and 2 of enable count the same here.
bool sends_rtp(const channel &c) {
    int pt;
    uint8_t s;
    return c.enable != 0 && c.info.remote_rtp && is_g711(c, &pt, &s);
}

// Writes the 12-byte RTP header, version 2 with no extension or contributing sources, in network
// byte order. The timestamp is a parameter because event packets carry the digit's start time and
// not c.ts. With payload type 101 and the marker, the second byte is 0x80 | 0x65 = 0xe5.
void rtp_header(const channel &c, uint8_t pt, bool marker, uint32_t ts, uint8_t *pkt) {
    pkt[0] = 0x80;
    pkt[1] = static_cast<uint8_t>((marker ? 0x80 : 0) | (pt & 0x7f));
    pkt[2] = static_cast<uint8_t>(c.seq >> 8);
    pkt[3] = static_cast<uint8_t>(c.seq);
    for (int i = 0; i < 4; ++i) {
        pkt[4 + i] = static_cast<uint8_t>(ts >> (24 - 8 * i));
        pkt[8 + i] = static_cast<uint8_t>(c.ssrc >> (24 - 8 * i));
    }
}

// The telephone-event code of a DTMF digit, -1 for any other character.
int telev_code(char digit) {
    if (digit >= '0' && digit <= '9') return digit - '0';
    if (digit == '*') return 10;
    if (digit == '#') return 11;
    if (digit >= 'A' && digit <= 'D') return 12 + (digit - 'A');
    return -1;
}

// Three packets with growing durations, then three with the end bit, 20 ms apart.
void queue_telev(channel &c, uint8_t pt, int code) {
    // The durations run 160, 320, 480, 480, 480, 480 in timestamp units. The end packet goes out
    // three times so that the loss of one or two does not leave the digit open at the receiver.
    for (int i = 0; i < 6; ++i) {
        telev_packet p;
        p.pt = pt;
        p.marker = i == 0;
        // All six packets keep the value c.ts has now, although send_rtp moves c.ts on by 160 for
        // each packet it sends; the receiver uses the shared timestamp to see them as one event.
        p.ts = c.ts;
        const unsigned duration = G711_FRAME * static_cast<unsigned>(i < 3 ? i + 1 : 3);
        p.payload[0] = static_cast<uint8_t>(code);
        // The top bit marks the end of the event and the low bits hold the volume: 10 for the
        // first three packets, 0x8a for the last three.
        p.payload[1] = static_cast<uint8_t>((i < 3 ? 0 : 0x80) | 10);  // volume -10 dBm0
        // The duration goes high byte first: 480 is 0x01e0, so the bytes are 0x01 and 0xe0.
        p.payload[2] = static_cast<uint8_t>(duration >> 8);
        p.payload[3] = static_cast<uint8_t>(duration);
        c.telev.push_back(p);
    }
}

// Sends the one packet due in this slot, a queued event packet if there is one and otherwise 20 ms
// of silence. The caller does the timing through next_send.
void send_rtp(channel &c) {
    int pt;
    uint8_t silence;
    if (!is_g711(c, &pt, &silence) || !c.info.remote_rtp) return;
    const sockaddr_in &to = *c.info.remote_rtp;
    if (!c.telev.empty()) {
        const telev_packet ev = c.telev.front();
        c.telev.pop_front();
        uint8_t pkt[12 + 4];
        rtp_header(c, ev.pt, ev.marker, ev.ts, pkt);
        memcpy(pkt + 12, ev.payload, 4);
        // The send never blocks the loop, and the counters go up only when the whole packet was
        // accepted.
        if (sendto(c.rtp->fd, pkt, sizeof(pkt), MSG_DONTWAIT, reinterpret_cast<const sockaddr *>(&to),
                   sizeof(to)) == static_cast<ssize_t>(sizeof(pkt)))
            ++c.telev_tx;
    } else {
        uint8_t pkt[12 + G711_FRAME];
        rtp_header(c, static_cast<uint8_t>(pt), false, c.ts, pkt);
        memset(pkt + 12, silence, G711_FRAME);
        if (sendto(c.rtp->fd, pkt, sizeof(pkt), MSG_DONTWAIT, reinterpret_cast<const sockaddr *>(&to),
                   sizeof(to)) == static_cast<ssize_t>(sizeof(pkt)))
            ++c.tx;
    }
    // Both advance even when sendto failed, so the receiver sees a lost packet and not a shift in
    // time. They also advance during a digit, so voice resumes with the timestamp it would have
    // had anyway.
    ++c.seq;
    c.ts += G711_FRAME;
}

// Opens a non-blocking UDP socket and reports the address it really got. On any failure it returns
// null, and the fd_owner closes the socket on the way out.
std::unique_ptr<fd_owner> udp_bind(in_addr addr, uint16_t port, sockaddr_in *bound) {
    auto s = std::make_unique<fd_owner>(socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (s->fd < 0) return nullptr;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr = addr;
    a.sin_port = htons(port);
    if (bind(s->fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) < 0) return nullptr;
    socklen_t len = sizeof(a);
    // With port 0 the system picks the port at bind, so it has to be read back from the socket.
    if (getsockname(s->fd, reinterpret_cast<sockaddr *>(&a), &len) < 0) return nullptr;
    *bound = a;
    return s;
}

// An RTP port (even, when the system lets us) and the RTCP port after it.
bool open_rtp_pair(gateway &g, channel &c) {
    // Each failed try closes its sockets when `a` and `b` go out of scope, then asks the system
    // for another port. The channel is touched only once both sockets are bound, so a false return
    // leaves it as it was.
    for (int attempt = 0; attempt < 32; ++attempt) {
        sockaddr_in rtp{}, rtcp{};
        auto a = udp_bind(g.rtp_addr, 0, &rtp);
        if (!a) return false;
        uint16_t port = ntohs(rtp.sin_port);
        // An odd port is turned down on the first 31 tries; the last one takes whatever it gets.
        if (port % 2 != 0 && attempt < 31) continue;
        // There is no port after 65535: the sum would wrap to 0 in 16 bits, and bind would then
        // pick an unrelated port for RTCP.
        if (port == 65535) continue;
        auto b = udp_bind(g.rtp_addr, static_cast<uint16_t>(port + 1), &rtcp);
        if (!b) continue;
        c.rtp = std::move(a);
        c.rtcp = std::move(b);
        c.info.local_rtp = rtp;
        c.info.local_rtcp = rtcp;
        return true;
    }
    return false;
}

// --- requests -------------------------------------------------------------------

mg_reply error_reply(const std::string &text) {
    mg_reply r;
    r.code = MG_ERROR;
    r.error = text;
    return r;
}

// Describes one audio device whose formats follow the order of g.codecs, that is, the order given
// to --codecs.
media_gateway_info gateway_info(const gateway &g) {
    media_gateway_info info;
    info.name = "orv-mgd";
    device_info dev;
    dev.type = "audio";
    dev.name = "dsp0";
    for (const codec_row *c : g.codecs) {
        media_fmt f;
        f.name = c->name;
        f.pt = c->pt;
        f.bitrate = c->bitrate;
        f.clock_rate = 8000;
        f.bytes_per_frame = c->bytes_per_frame;
        f.samples_per_frame = c->samples_per_frame;
        f.frames_per_packet = c->frames_per_packet;
        f.frame_ms = c->frame_ms;
        dev.fmts.push_back(f);
    }
    info.devices.push_back(std::move(dev));
    return info;
}

// The pointer belongs to the connection's map and is good until that channel is erased. Ids are
// looked up per connection, so two sessions can use the same id.
channel *find_channel(connection &c, int32_t id) {
    auto it = c.channels.find(id);
    return it == c.channels.end() ? nullptr : it->second.get();
}

// Carries out one decoded request; `fields` gets what the log line shows.
mg_reply handle_request(gateway &g, connection &c, const mg_request &req, std::string &fields) {
    // Sets the success code that fits the request; the failing paths return a fresh error_reply
    // instead of this object.
    mg_reply rep;
    rep.code = mg_reply_code(req.code);
    switch (req.code) {
        case MG_CONNECT:
            rep.gateway = gateway_info(g);
            return rep;
        case MG_OPEN_CHANNEL: {
            // The log fields are set before any check, so a refused request is logged with its
            // contents too.
            fields = ",\"info\":" + json_info(req.info);
            if (find_channel(c, req.info.id)) return error_reply("channel already open");
            if (c.channels.size() >= MG_MAX_CHANNELS) return error_reply("too many channels");
            auto ch = std::make_unique<channel>();
            ch->info = req.info;
            if (!open_rtp_pair(g, *ch)) return error_reply("no RTP port");
            // A step of a simple number generator mixed with the clock, so that two channels
            // opened in the same millisecond still get different stream ids.
            g.rand_state = g.rand_state * 1103515245u + 12345u;
            ch->ssrc = g.rand_state ^ static_cast<uint32_t>(now_ms());
            // The reply carries the request's info with the local addresses open_rtp_pair added,
            // which is how the daemon learns the ports. It must be copied before the move below
            // empties ch.
            rep.info = ch->info;
            c.channels[req.info.id] = std::move(ch);
            return rep;
        }
        case MG_SET_CHANNEL_INFO: {
            fields = ",\"channel_id\":" + std::to_string(req.channel_id) + ",\"info\":" + json_info(req.info);
            channel *ch = find_channel(c, req.channel_id);
            if (!ch) return error_reply("no such channel");
            if (req.info.fmt && req.info.fmt->name == std::optional<std::string>("rfc2833")) {
                // Telephone events ride beside the voice codec; nothing else changes.
                ch->rfc2833_pt = req.info.fmt->pt;
            } else {
                ch->info.type = req.info.type;
                ch->info.mode = req.info.mode;
                // Addresses and format are replaced only when the request brings them, so a
                // partial update keeps the earlier ones. The local addresses are never taken from
                // the request, because they describe the sockets already bound.
                if (req.info.remote_rtp) ch->info.remote_rtp = req.info.remote_rtp;
                if (req.info.remote_rtcp) ch->info.remote_rtcp = req.info.remote_rtcp;
                if (req.info.fmt) ch->info.fmt = req.info.fmt;
            }
            rep.channel_id = req.channel_id;
            rep.info = ch->info;
            return rep;
        }
        case MG_SET_CHANNEL_ENABLE: {
            fields = ",\"channel_id\":" + std::to_string(req.channel_id) + ",\"enable\":" + std::to_string(req.enable);
            channel *ch = find_channel(c, req.channel_id);
            if (!ch) return error_reply("no such channel");
            if (req.enable > 2) return error_reply("bad enable value");
            // The schedule starts only on the change from not sending to sending. Repeating an
            // enable on a running channel leaves next_send alone, so the 20 ms spacing is kept.
            bool was = sends_rtp(*ch);
            ch->enable = req.enable;
            if (!was && sends_rtp(*ch)) ch->next_send = now_ms();
            return rep;
        }
        case MG_CLOSE_CHANNEL: {
            fields = ",\"channel_id\":" + std::to_string(req.channel_id);
            channel *ch = find_channel(c, req.channel_id);
            if (!ch) return error_reply("no such channel");
            // The final counters have to be read before the erase below destroys the channel.
            fields += "," + stats_fields(*ch);
            c.channels.erase(req.channel_id);
            return rep;
        }
        case MG_SEND_EVENT: {
            fields = ",\"type\":" + std::to_string(req.event_type) + ",\"channel_id\":" +
                     std::to_string(req.channel_id) + ",\"data\":" + json_hex(req.event_data);
            channel *ch = find_channel(c, req.channel_id);
            if (!ch) return error_reply("no such channel");
            // Counts each event that names an open channel, including those that put no packets in
            // the queue.
            ++ch->events;
            // A DTMF digit: the payload type to send it with, then the digit.
            if (req.event_type == 6 && req.event_data.size() >= 2 && sends_rtp(*ch)) {
                const int code = telev_code(req.event_data[1]);
                const auto ev_pt = static_cast<uint8_t>(req.event_data[0]);
                // The payload type must lie in RTP's dynamic range. The data bytes 101 and '5'
                // queue code 5 with payload type 101; a byte that is no DTMF digit queues nothing,
                // yet the request still succeeds.
                if (code >= 0 && ev_pt >= 96 && ev_pt <= 127) queue_telev(*ch, ev_pt, code);
            }
            return rep;
        }
        case MG_SET_SESSION_ATTR:
            fields = ",\"name\":" + json_str(req.attr_name) + ",\"value\":" + json_str(req.attr_value);
            c.attrs[req.attr_name] = req.attr_value;
            return rep;
        default:
            return error_reply("unknown request");
    }
}

bool known_request(uint8_t code) { return mg_reply_code(code) != 0; }

// Turns one frame body into exactly one log line and one reply in c.out. It never drops the
// connection, so read_connection can go on using c after the call.
void handle_frame(gateway &g, connection &c, const uint8_t *body, size_t len) {
    c.sent_request = true;
    std::string fields;
    mg_reply rep;
    mg_request req;
    // An empty frame has no code byte and is logged as code -1.
    int code = len ? body[0] : -1;
    if (len == 0) {
        rep = error_reply("empty frame");
    } else if (!known_request(body[0])) {
        rep = error_reply("unknown request code " + std::to_string(body[0]));
    } else if (mgproto_decode_request(&req, body, len) < 0) {
        rep = error_reply("bad request body");
        // Only the first 64 bytes are logged, which keeps the line short for a large frame.
        fields = ",\"bad_body\":" + json_hex(std::string(reinterpret_cast<const char *>(body), len < 64 ? len : 64));
    } else {
        rep = handle_request(g, c, req, fields);
    }
    // 0xffff is the largest body the 16-bit length in front of a frame can announce.
    std::vector<uint8_t> out(0xffff);
    int n = mgproto_encode_reply(&rep, out.data(), out.size());
    if (n < 0) {
        rep = error_reply("reply does not encode");
        n = mgproto_encode_reply(&rep, out.data(), out.size());
    }
    std::string line = "\"conn\":" + std::to_string(c.id) + ",\"code\":" + std::to_string(code) + fields +
                       ",\"reply\":" + std::to_string(rep.code);
    if (rep.code == MG_ERROR) line += ",\"error\":" + json_str(rep.error);
    log_line(g, line);
    // Length prefix, low byte first, as read_connection expects it from the peer: a reply of 300
    // bytes starts with 0x2c 0x01.
    c.out.push_back(static_cast<char>(n & 0xff));
    c.out.push_back(static_cast<char>((n >> 8) & 0xff));
    c.out.append(reinterpret_cast<const char *>(out.data()), static_cast<size_t>(n));
}

// --- connections ------------------------------------------------------------------

void drop_connection(gateway &g, int fd, const char *why) {
    auto it = g.conns.find(fd);
    if (it == g.conns.end()) return;
    connection &c = *it->second;
    std::string line = "\"conn\":" + std::to_string(c.id) + ",\"closed\":" + json_str(why);
    if (!c.in.empty()) line += ",\"unread\":" + std::to_string(c.in.size());
    log_line(g, line);
    for (auto &[id, ch] : c.channels)
        log_line(g, "\"conn\":" + std::to_string(c.id) + ",\"channel_id\":" + std::to_string(id) + ",\"dropped\":true," +
                        stats_fields(*ch));
    g.conns.erase(it);
}

// Reads until the socket has no more data, then handles each complete frame in the buffer. It may
// drop the connection, and then c no longer exists when it returns.
void read_connection(gateway &g, connection &c) {
    char buf[4096];
    for (;;) {
        ssize_t n = recv(c.sock->fd, buf, sizeof(buf), MSG_DONTWAIT);
        if (n > 0) {
            c.in.append(buf, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        drop_connection(g, c.sock->fd, n == 0 ? (c.in.empty() ? "eof" : "eof mid-frame") : "error");
        return;
    }
    size_t off = 0;
    // A frame is a two-byte length, low byte first, and then the body. With 05 00 and only three
    // body bytes in the buffer the loop stops, and all five bytes wait in c.in for the next read.
    while (c.in.size() - off >= 2) {
        const uint8_t *p = reinterpret_cast<const uint8_t *>(c.in.data()) + off;
        size_t len = static_cast<size_t>(p[0] | (p[1] << 8));
        if (c.in.size() - off - 2 < len) break;
        handle_frame(g, c, p + 2, len);
        // The prefix counts too: a 5-byte body moves off by 7. Handled bytes are erased once after
        // the loop, so p stays valid while frames are processed.
        off += 2 + len;
    }
    c.in.erase(0, off);
}

// Sends as much as the socket takes. What is left stays in c.out, and the main loop asks for
// POLLOUT as long as it is not empty. Like read_connection, it may destroy c.
void write_connection(gateway &g, connection &c) {
    while (!c.out.empty()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return, which ends in
        // drop_connection.
        ssize_t n = send(c.sock->fd, c.out.data(), c.out.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            c.out.erase(0, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        drop_connection(g, c.sock->fd, "write error");
        return;
    }
}

void accept_connections(gateway &g, int lfd) {
    // One wakeup can stand for several waiting connections. The listener is non-blocking, so
    // accept4 fails once the queue is empty and that ends the loop.
    for (;;) {
        int fd = accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) return;
        auto c = std::make_unique<connection>();
        c->id = g.next_conn++;
        c->sock = std::make_unique<fd_owner>(fd);
        log_line(g, "\"conn\":" + std::to_string(c->id) + ",\"open\":true");
        g.conns[fd] = std::move(c);
    }
}

int open_listener(gateway &g, const char *addr) {
    std::string text = addr;
    bool any_port = false;
    // "tcp:HOST:0" asks for a port of the system's choosing; the log names it.
    if (text.size() > 2 && text.compare(text.size() - 2, 2, ":0") == 0 && text.find('/') == std::string::npos) {
        text.erase(text.size() - 2);
        any_port = true;
    }
    sockaddr_storage ss;
    socklen_t len = 0;
    if (mgcli_parse_address(text.c_str(), &ss, &len) < 0) {
        fprintf(stderr, "orv-mgd: bad address %s\n", addr);
        return -1;
    }
    if (any_port) {
        if (ss.ss_family != AF_INET) return -1;
        reinterpret_cast<sockaddr_in *>(&ss)->sin_port = 0;
    }
    listener l;
    l.sock = std::make_unique<fd_owner>(socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (l.sock->fd < 0) return -1;
    if (ss.ss_family == AF_UNIX) {
        const char *path = reinterpret_cast<sockaddr_un *>(&ss)->sun_path;
        struct stat st {};
        // A socket left by an earlier run is replaced; any other file is not touched.
        if (lstat(path, &st) == 0 && S_ISSOCK(st.st_mode)) unlink(path);
        l.unix_path = path;
    } else {
        int on = 1;
        // Lets a restarted gateway bind the same port while old connections on it are still in
        // TIME_WAIT.
        setsockopt(l.sock->fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    }
    if (bind(l.sock->fd, reinterpret_cast<sockaddr *>(&ss), len) < 0 || listen(l.sock->fd, 64) < 0) {
        fprintf(stderr, "orv-mgd: cannot listen on %s: %s\n", addr, strerror(errno));
        l.unix_path.clear();
        return -1;
    }
    std::string name;
    if (ss.ss_family == AF_UNIX) {
        name = "unix:" + l.unix_path;
    } else {
        sockaddr_in a{};
        socklen_t al = sizeof(a);
        // Reads the port back because the system may have chosen it; the log line then gives an
        // address a test can connect to.
        getsockname(l.sock->fd, reinterpret_cast<sockaddr *>(&a), &al);
        char ip[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &a.sin_addr, ip, sizeof(ip));
        name = std::string("tcp:") + ip + ":" + std::to_string(ntohs(a.sin_port));
    }
    log_line(g, "\"listen\":" + json_str(name));
    g.listeners.push_back(std::move(l));
    return 0;
}

// Empties the socket and counts datagrams without looking at them. An empty datagram returns 0 and
// counts as well; one longer than the buffer is cut but still counts once.
void drain_udp(int fd, unsigned long *count) {
    uint8_t buf[2048];
    while (recv(fd, buf, sizeof(buf), MSG_DONTWAIT) >= 0) ++*count;
}

// --- main loop --------------------------------------------------------------------

void on_signal(gateway &g, int sig) {
    if (sig == SIGUSR2) {
        for (auto &[fd, c] : g.conns)
            for (auto &[id, ch] : c->channels)
                log_line(g, "\"conn\":" + std::to_string(c->id) + ",\"channel_id\":" + std::to_string(id) + "," +
                                stats_fields(*ch));
        return;
    }
    // The descriptors are collected first because drop_connection erases from g.conns, which would
    // invalidate the iterator of a loop over it.
    std::vector<int> victims;
    for (auto &[fd, c] : g.conns)
        if (sig == SIGHUP || !c->sent_request) victims.push_back(fd);
    for (int fd : victims) drop_connection(g, fd, sig == SIGHUP ? "SIGHUP" : "SIGUSR1");
}

int run(gateway &g, int sigfd) {
    for (;;) {
        // The poll set is rebuilt on every turn, since requests and signals add and remove
        // connections and channels. refs runs parallel to pfds and holds keys, not pointers, so an
        // entry whose target is gone can be noticed.
        std::vector<pollfd> pfds;
        // Entry kinds: 0 signal, 1 listener, 2 connection, 3 RTP, 4 RTCP.
        struct ref {
            int kind;
            int key;
            int32_t chan;
        };
        std::vector<ref> refs;
        pfds.push_back({sigfd, POLLIN, 0});
        refs.push_back({0, 0, 0});
        // Listeners come before connections in the set. New connections are thus accepted before
        // any are dropped in the same pass, so a descriptor number freed by a drop is not taken
        // over by a new connection while old entries still name it.
        for (auto &l : g.listeners) {
            pfds.push_back({l.sock->fd, POLLIN, 0});
            refs.push_back({1, l.sock->fd, 0});
        }
        long long now = now_ms();
        long long next = -1;
        for (auto &[fd, c] : g.conns) {
            // POLLOUT is asked for only with replies pending; an idle socket is nearly always
            // writable and would make poll return at once each time.
            pfds.push_back({fd, static_cast<short>(POLLIN | (c->out.empty() ? 0 : POLLOUT)), 0});
            refs.push_back({2, fd, 0});
            for (auto &[id, ch] : c->channels) {
                pfds.push_back({ch->rtp->fd, POLLIN, 0});
                refs.push_back({3, fd, id});
                pfds.push_back({ch->rtcp->fd, POLLIN, 0});
                refs.push_back({4, fd, id});
                // Finds the earliest due time over all sending channels; -1 means there is none,
                // and poll then waits without limit.
                if (sends_rtp(*ch) && (next < 0 || ch->next_send < next)) next = ch->next_send;
            }
        }
        // With the next packet due at 1020 and now at 1005 the wait is 15 ms; an overdue packet
        // gives 0, so poll only checks and returns.
        int timeout = next < 0 ? -1 : (next <= now ? 0 : static_cast<int>(next - now));
        int n = poll(pfds.data(), pfds.size(), timeout);
        if (n < 0 && errno != EINTR) return 1;
        for (size_t i = 0; n > 0 && i < pfds.size(); ++i) {
            if (!pfds[i].revents) continue;
            const ref &r = refs[i];
            if (r.kind == 0) {
                signalfd_siginfo si{};
                // Takes one signal per pass; others still pending make the descriptor readable
                // again on the next poll.
                if (read(sigfd, &si, sizeof(si)) != sizeof(si)) continue;
                // Returning, rather than exiting here, lets main remove the socket files and close
                // the log.
                if (si.ssi_signo == SIGTERM || si.ssi_signo == SIGINT) return 0;
                on_signal(g, static_cast<int>(si.ssi_signo));
                break;  // the connection set may have changed: poll again
            }
            if (r.kind == 1) {
                accept_connections(g, r.key);
                continue;
            }
            auto it = g.conns.find(r.key);
            if (it == g.conns.end()) continue;  // dropped earlier in this pass
            connection &c = *it->second;
            if (r.kind == 2) {
                if (pfds[i].revents & (POLLIN | POLLHUP | POLLERR)) read_connection(g, c);
                // read_connection may have dropped the connection, so c must not be used here.
                // Replies just queued are sent right away, without another turn through poll.
                auto again = g.conns.find(r.key);
                if (again != g.conns.end() && !again->second->out.empty()) write_connection(g, *again->second);
                continue;
            }
            channel *ch = find_channel(c, r.chan);
            // The channel may have been closed by a request handled earlier in this pass, as the
            // connection's own entry comes before those of its channels.
            if (!ch) continue;
            if (r.kind == 3) drain_udp(ch->rtp->fd, &ch->rx);
            if (r.kind == 4) drain_udp(ch->rtcp->fd, &ch->rtcp_rx);
        }
        // The time is taken again because handling requests may have used some; the sends below
        // run on every turn, whether poll timed out or not.
        now = now_ms();
        for (auto &[fd, c] : g.conns)
            for (auto &[id, ch] : c->channels)
                if (sends_rtp(*ch) && ch->next_send <= now) {
                    send_rtp(*ch);
                    // Stepping from the due time and not from now keeps the average rate exact:
                    // due at 1000 and sent at 1005, the next is still due at 1020. Woken only at
                    // 1050, 1020 is already past, so the next one is due at 1070. This also sets
                    // the clock for a channel that became a sender through a new remote address or
                    // format, with next_send still 0.
                    ch->next_send += RTP_INTERVAL_MS;
                    // After a stall, carry on from now rather than bursting to catch up.
                    if (ch->next_send < now) ch->next_send = now + RTP_INTERVAL_MS;
                }
    }
}

void usage(FILE *to) {
    fprintf(to,
            "usage: orv-mgd [--log FILE] [--codecs LIST] [--rtp-addr A.B.C.D] [--line N] [ADDRESS...]\n"
            "\n"
            "A media gateway for the SIP daemon: answers its requests on every ADDRESS,\n"
            "opens real UDP ports for RTP and RTCP and sends G.711 RTP on enabled channels.\n"
            "\n"
            "  ADDRESS            unix:PATH, tcp:A.B.C.D[:PORT] (port 6221 by default, 0 for\n"
            "                     any free port), a bare A.B.C.D[:PORT] (TCP) or any other\n"
            "                     text as a path; default /tmp/mgN\n"
            "  --log FILE         write one JSON line per connection event and request\n"
            "  --codecs LIST      codecs announced for the audio device, comma-separated,\n"
            "                     from ulaw alaw g7231 g729 g729a g729ab gsm\n"
            "                     (default %s)\n"
            "  --rtp-addr ADDR    IPv4 address the RTP ports are bound to (default 127.0.0.1)\n"
            "  --line N           line number of the default address (default 0)\n"
            "  --help             this text\n"
            "  --version          the program's version\n"
            "\n"
            "Signals: USR1 closes connections that never sent a request (the daemon's\n"
            "liveness connections), HUP closes every connection, USR2 logs RTP counters,\n"
            "TERM and INT stop the gateway.\n",
            DEFAULT_CODECS);
}

// Replaces g.codecs with the listed rows, in list order and with repeats kept. Empty items are
// skipped, so "ulaw,,gsm" gives two codecs and an empty list gives none. An unknown name or too
// many entries fails.
int parse_codecs(gateway &g, const char *list) {
    g.codecs.clear();
    std::string s = list;
    size_t pos = 0;
    // The last item sets pos to size + 1, which ends the loop; <= lets a final empty item pass
    // through and be skipped.
    while (pos <= s.size()) {
        size_t end = s.find(',', pos);
        if (end == std::string::npos) end = s.size();
        std::string name = s.substr(pos, end - pos);
        pos = end + 1;
        if (name.empty()) continue;
        const codec_row *row = nullptr;
        for (const codec_row *r = codec_table; r->name; ++r)
            if (name == r->name) row = r;
        if (!row) {
            fprintf(stderr, "orv-mgd: unknown codec %s\n", name.c_str());
            return -1;
        }
        if (g.codecs.size() >= MG_MAX_FORMATS) return -1;
        g.codecs.push_back(row);
    }
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    gateway g;
    const char *log_path = nullptr;
    const char *codecs = DEFAULT_CODECS;
    int line = 0;
    // The default is set before the options are parsed, so --rtp-addr can overwrite it.
    inet_aton("127.0.0.1", &g.rtp_addr);
    static const option opts[] = {{"log", required_argument, nullptr, 'l'},
                                  {"codecs", required_argument, nullptr, 'c'},
                                  {"rtp-addr", required_argument, nullptr, 'r'},
                                  {"line", required_argument, nullptr, 'n'},
                                  {"help", no_argument, nullptr, 'h'},
                                  {"version", no_argument, nullptr, 'v'},
                                  {nullptr, 0, nullptr, 0}};
    int o;
    while ((o = getopt_long(argc, argv, "h", opts, nullptr)) != -1) {
        switch (o) {
            case 'l': log_path = optarg; break;
            case 'c': codecs = optarg; break;
            case 'r':
                if (!inet_aton(optarg, &g.rtp_addr)) {
                    fprintf(stderr, "orv-mgd: bad --rtp-addr %s\n", optarg);
                    return 2;
                }
                break;
            case 'n': line = atoi(optarg); break;
            case 'h': usage(stdout); return 0;
            case 'v': printf("orv-mgd %s\n", ORV_VERSION); return 0;
            default: usage(stderr); return 2;
        }
    }
    if (parse_codecs(g, codecs) < 0) return 2;
    if (log_path) {
        // Opened for appending, so the lines of earlier runs stay, and before the listeners, so
        // that their addresses get logged.
        g.log = fopen(log_path, "a");
        if (!g.log) {
            fprintf(stderr, "orv-mgd: cannot open %s: %s\n", log_path, strerror(errno));
            return 1;
        }
    }
    sigset_t set;
    sigemptyset(&set);
    for (int s : {SIGTERM, SIGINT, SIGHUP, SIGUSR1, SIGUSR2}) sigaddset(&set, s);
    // The signals must be blocked for signalfd to deliver them; otherwise their default action
    // would end the process. They then arrive as ordinary poll events, between requests and never
    // in the middle of one.
    sigprocmask(SIG_BLOCK, &set, nullptr);
    signal(SIGPIPE, SIG_IGN);
    fd_owner sigfd(signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
    if (sigfd.fd < 0) return 1;

    int rc = 0;
    if (optind == argc) {
        char def[64];
        snprintf(def, sizeof(def), "/tmp/mg%d", line);
        if (open_listener(g, def) < 0) rc = 1;
    }
    for (int i = optind; i < argc && rc == 0; ++i)
        if (open_listener(g, argv[i]) < 0) rc = 1;
    if (rc == 0) {
        // Written once every listener accepts connections, so a test can wait for this line before
        // it connects.
        log_line(g, "\"ready\":true,\"pid\":" + std::to_string(getpid()));
        rc = run(g, sigfd.fd);
    }
    // Reached after a failed listener too, so socket files already created by earlier addresses
    // are removed. Connections still open here are closed without a "closed" line in the log.
    g.conns.clear();
    for (auto &l : g.listeners)
        if (!l.unix_path.empty()) unlink(l.unix_path.c_str());
    g.listeners.clear();
    if (g.log) fclose(g.log);
    return rc;
}
