// Media channel control: which gateway requests a call's SDP turns into, in
// which order, with which field values.
#include "media/channel.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "cipher/session_attr.h"
#include "core/app.h"
#include "core/log.h"
#include "line/call.h"
#include "line/line.h"
#include "media/mgcli.h"
#include "media/mgtrans.h"
#include "media/sdp.h"
#include "phone/phone.h"

namespace {

#define FUNCTION_FAILED() LOG("FUNCTION FAILED")

constexpr int k_channel_type = 1;
constexpr uint8_t k_mode_send_receive = 3;
constexpr uint8_t k_mode_event = 0;
constexpr int k_max_frames_per_packet = 255;

struct sdp_free {
    void operator()(sdp_message_t *s) const noexcept { sdp_message_free(s); }
};
using sdp_ptr = std::unique_ptr<sdp_message_t, sdp_free>;

line *line_of(const call *c) noexcept { return c ? static_cast<line *>(c->parent) : nullptr; }

struct mgcli *mgcli_of(const call *c) noexcept {
    line *l = line_of(c);
    return l ? l->mgcli.get() : nullptr;
}

sdp_media_t *media_at(sdp_message_t *sdp, int i) noexcept {
    return sdp ? static_cast<sdp_media_t *>(osip_list_get(&sdp->m_medias, i)) : nullptr;
}

int media_count(sdp_message_t *sdp) noexcept { return sdp ? osip_list_size(&sdp->m_medias) : 0; }

bool media_is(const sdp_media_t *m, const char *kind) noexcept {
    return m && m->m_media && strcasecmp(m->m_media, kind) == 0;
}

// Index of the first m= line of `kind`, or -1.
int first_media(sdp_message_t *sdp, const char *kind) noexcept {
    for (int i = 0; i < media_count(sdp); ++i)
        if (media_is(media_at(sdp, i), kind)) return i;
    return -1;
}

// The connection address of m= line i: its own, else the session's. Null when
// the SDP names none.
const char *connection_of(sdp_message_t *sdp, int i) noexcept {
    if (sdp_media_t *m = media_at(sdp, i)) {
        auto *c = static_cast<sdp_connection_t *>(osip_list_get(&m->c_connections, 0));
        if (c && c->c_addr && *c->c_addr) return c->c_addr;
    }
    if (sdp && sdp->c_connection && sdp->c_connection->c_addr && *sdp->c_connection->c_addr)
        return sdp->c_connection->c_addr;
    return nullptr;
}

// The port of m= line i when it is 1..65534 (the RTCP port is one above), else -1.
int port_of(sdp_message_t *sdp, int i) noexcept {
    sdp_media_t *m = media_at(sdp, i);
    if (!m || !m->m_port) return -1;
    char *end = nullptr;
    long v = strtol(m->m_port, &end, 10);
    if (end == m->m_port || (*end && *end != '/') || v < 1 || v > 65534) return -1;
    return static_cast<int>(v);
}

// An RTP and RTCP address pair for a host and port.
struct addr_pair {
    sockaddr_in rtp{};
    sockaddr_in rtcp{};
};

void set_ports(addr_pair *a, int port) noexcept {
    a->rtp.sin_family = AF_INET;
    a->rtp.sin_port = htons(static_cast<uint16_t>(port));
    a->rtcp = a->rtp;
    a->rtcp.sin_port = htons(static_cast<uint16_t>(port + 1));
}

// The far end's address of m= line i of the SDP, the name resolved once for
// both addresses. A name that does not resolve fails: no stale address is sent.
bool remote_pair(phone *p, call *c, sdp_message_t *sdp, int i, addr_pair *out) noexcept {
    const char *host = connection_of(sdp, i);
    int port = port_of(sdp, i);
    if (!host) {
        LOG("no connection address in the sdp!");
        return false;
    }
    if (port < 0) {
        LOG("no usable port in the sdp!");
        return false;
    }
    sockaddr_in a{};
    if (sdp_c_addr_resolver(p, host, &a, c->alias) != 0) return false;
    out->rtp.sin_addr = a.sin_addr;
    set_ports(out, port);
    out->rtcp.sin_addr = a.sin_addr;
    return true;
}

// Our own address of m= line i of our SDP, always dotted.
bool local_pair(sdp_message_t *sdp, int i, addr_pair *out) noexcept {
    const char *host = connection_of(sdp, i);
    int port = port_of(sdp, i);
    in_addr a{};
    if (!host || port < 0 || inet_aton(host, &a) == 0) {
        LOG("no usable local address in the sdp!");
        return false;
    }
    out->rtp.sin_addr = a;
    set_ports(out, port);
    out->rtcp.sin_addr = a;
    return true;
}

// The value of an attribute, or null when it has none.
const char *value_of(const sdp_attribute_t *a) noexcept {
    return a && a->a_att_value && *a->a_att_value ? a->a_att_value : nullptr;
}

// The codec the gateway is to run, chosen from the audio m= lines of an SDP.
struct codec_choice {
    const mg_item *item = nullptr;
    int media = -1;       // the m= line it came from
    int clock_rate = 0;   // from the rtpmap name when it had one
    int ptime = 0;
};

// The number after the "/" of a codec name ("PCMU/8000"), or 0.
int clock_of(const char *name) noexcept {
    const char *slash = name ? strchr(name, '/') : nullptr;
    return slash ? atoi_safe(slash + 1) : 0;
}

// For each audio m= line in order: the first payload number the codec map knows,
// else the first rtpmap whose name it knows. The first line that gives a codec
// ends the search; its ptime comes with it.
codec_choice choose_codec(sdp_message_t *sdp) noexcept {
    codec_choice ch;
    for (int i = 0; i < media_count(sdp) && !ch.item; ++i) {
        sdp_media_t *m = media_at(sdp, i);
        if (!media_is(m, "audio")) continue;
        for (int k = 0; k < osip_list_size(&m->m_payloads) && !ch.item; ++k) {
            auto *pt = static_cast<const char *>(osip_list_get(&m->m_payloads, k));
            if (!pt || !*pt) continue;
            char *end = nullptr;
            long v = strtol(pt, &end, 10);
            if (*end || v < 0 || v > 127) continue;
            if (const mg_item *it = find_mg_item_by_pt(static_cast<int>(v))) {
                LOG("find payload type: %s", pt);
                ch.item = it;
            }
        }
        for (int k = 0; k < osip_list_size(&m->a_attributes) && !ch.item; ++k) {
            auto *a = static_cast<sdp_attribute_t *>(osip_list_get(&m->a_attributes, k));
            const char *value = value_of(a);
            if (!a || !a->a_att_field || strcasecmp(a->a_att_field, "rtpmap") != 0 || !value) continue;
            LOG("attribute:%s=%s", a->a_att_field, value);
            int type = -1;
            char name[64] = "";
            if (sscanf(value, "%d %63s", &type, name) != 2) continue;
            LOG("li_type=%d", type);
            if (const mg_item *it = find_mg_item_by_sdp(name)) {
                ch.item = it;
                ch.clock_rate = clock_of(name);
            }
        }
        if (!ch.item) continue;
        ch.media = i;
        for (int k = 0; k < osip_list_size(&m->a_attributes); ++k) {
            auto *a = static_cast<sdp_attribute_t *>(osip_list_get(&m->a_attributes, k));
            if (!a || !a->a_att_field || strcasecmp(a->a_att_field, "ptime") != 0) continue;
            const char *value = value_of(a);
            if (!value) continue;  // "a=ptime" alone says nothing
            LOG("attribute:%s->%s", a->a_att_field, value);
            LOG("ptime = %s", value);
            ch.ptime = atoi_safe(value);  // saturating: the text is the far end's
            break;
        }
    }
    return ch;
}

// The audio format record for a chosen codec.
media_fmt audio_format(const codec_choice &ch) {
    media_fmt f;
    const mg_item *it = ch.item;
    f.name = !it->reported_name.empty() ? it->reported_name : std::string(it->mg_name);
    f.pt = it->pt;
    f.bitrate = 0;
    f.clock_rate = ch.clock_rate > 0 ? ch.clock_rate : clock_of(it->sdp_name);
    f.bytes_per_frame = static_cast<uint16_t>(it->bytes_per_frame);
    f.samples_per_frame = 0;
    if (ch.ptime > 0 && it->frame_ms > 0) {
        // ptime / frame length, rounded to the nearest whole frame, 1..255.
        long long n = (it->frame_ms / 2 + static_cast<long long>(ch.ptime)) / it->frame_ms;
        if (n < 1) n = 1;
        if (n > k_max_frames_per_packet) n = k_max_frames_per_packet;
        f.frames_per_packet = static_cast<uint16_t>(n);
    } else {
        f.frames_per_packet = static_cast<uint16_t>(it->frames_per_packet);
    }
    f.frame_ms = static_cast<uint16_t>(it->frame_ms);
    return f;
}

// The audio m= line of `sdp` that goes with m= line `matched` of the SDP the codec
// was chosen from: the same position when it is audio there too (an answer keeps
// the offer's order), else the first audio line.
int paired_audio(sdp_message_t *sdp, int matched) noexcept {
    if (matched >= 0 && media_is(media_at(sdp, matched), "audio")) return matched;
    return first_media(sdp, "audio");
}

channel_info channel(const call *c, uint8_t mode) {
    channel_info info;
    info.id = c->channel_id;
    info.type = k_channel_type;
    info.mode = mode;
    return info;
}

// Sends set channel information for a voice or fax channel: the far end's
// address pair, ours when given, and the format. False after logging a refusal.
bool send_channel(struct mgcli *h, const call *c, const addr_pair *near, const addr_pair &far, const media_fmt &fmt) {
    channel_info info = channel(c, k_mode_send_receive);
    if (near) {
        info.local_rtp = near->rtp;
        info.local_rtcp = near->rtcp;
    }
    info.remote_rtp = far.rtp;
    info.remote_rtcp = far.rtcp;
    info.fmt = fmt;
    if (mgcli_set_channel_info(h, c->session_id, c->channel_id, &info) < 0) {
        FUNCTION_FAILED();
        return false;
    }
    return true;
}

void log_addr(const addr_pair &a, const char *port_text, const codec_choice &ch, const media_fmt &f) noexcept {
    char ip[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &a.rtp.sin_addr, ip, sizeof(ip));
    LOG("addr:%s  port:%s  type:%d type_name:%s rate:%d", ip, port_text, ch.item->pt,
        f.name ? f.name->c_str() : "", f.clock_rate);
}

const char *port_text(sdp_message_t *sdp, int i) noexcept {
    sdp_media_t *m = media_at(sdp, i);
    return m && m->m_port ? m->m_port : "";
}

// The gateway client and session of a call, with its line; false after logging
// when one is missing.
bool ready(phone *p, call *c, struct mgcli **h) noexcept {
    if (!p || !c || !line_of(c)) {
        LOG("critical:parameter is null!");
        return false;
    }
    *h = mgcli_of(c);
    if (!*h) {
        LOG("line has no media-gateway client!");
        return false;
    }
    return true;
}

// The T.38 format of an SDP, completed as every T.38 request sends it.
media_fmt t38_format(sdp_message_t *sdp, int value) noexcept {
    media_fmt f;
    get_t38_fmt_from_sdp(sdp, &f);
    f.name = "t38fax";
    f.bitrate = value;
    f.clock_rate = 1;
    return f;
}

// The first "image" m= line of an SDP, each line visited logged.
int first_image(sdp_message_t *sdp) noexcept {
    for (int i = 0; i < media_count(sdp); ++i) {
        sdp_media_t *m = media_at(sdp, i);
        LOG("media %s", m && m->m_media ? m->m_media : "");
        if (media_is(m, "image")) return i;
    }
    return -1;
}

// A T.38 flag: "a=T38FaxFillBitRemoval" alone means 1; a value is 0 or 1.
unsigned flag_of(const sdp_attribute_t *a) noexcept {
    const char *v = value_of(a);
    return v ? (strtoul(v, nullptr, 0) ? 1u : 0u) : 1u;
}

}  // namespace

int phone_open_media(phone *p, call *c) noexcept {
    if (!p || !c || !line_of(c)) {
        LOG("critical:parameter is null!");
        return -1;
    }
    struct mgcli *h = mgcli_of(c);
    if (!h) return -1;
    LOG("open media");
    int sid = mgcli_create_session(h, 0);
    if (sid < 0) {
        FUNCTION_FAILED();
        return -1;
    }
    c->session_id = sid;
    LOG("session id = %d", sid);
    c->channel_id = 1;
    crypt_set_session_attrs(line_of(c), c);
    try {
        channel_info open = channel(c, k_mode_send_receive);
        open.remote_rtcp = p->server_addr;
        if (mgcli_open_channel(h, sid, &open, 0) < 0) {
            LOG("open channel error!");
            // Nobody would close a session whose channel never opened.
            mgcli_close_session(h, std::exchange(c->session_id, -1));
            return -1;
        }
    } catch (...) {
        mgcli_close_session(h, std::exchange(c->session_id, -1));
        return -1;
    }
    return 0;
}

int phone_init_media(phone *p, call *c, int use_local_sdp, int keep_disabled) noexcept {
    LOG("phone init media");
    LOG("use local sdp %d, keep disabled %d", use_local_sdp, keep_disabled);
    if (!p || !c || !line_of(c)) {
        LOG("critical:parameter is null!");
        return -1;
    }
    // Without a gateway client the request below fails; the choice is made first.
    struct mgcli *h = mgcli_of(c);
    crypt_set_session_attrs(line_of(c), c);
    try {
        // The codec comes from our answer: the one we sent, or one made now from
        // the far end's offer only to choose.
        sdp_ptr made;
        sdp_message_t *codec_sdp = nullptr;
        if (use_local_sdp) {
            codec_sdp = c->local_sdp.get();
        } else if (c->remote_sdp) {
            made.reset(line_create_local_sdp(line_of(c), c->remote_sdp.get()));
            codec_sdp = made.get();
        }
        if (!codec_sdp || !c->remote_sdp) {
            FUNCTION_FAILED();
            return -1;
        }
        codec_choice ch = choose_codec(codec_sdp);
        if (!ch.item) {
            LOG("No match codec with MG");
            return -1;
        }
        sdp_message_t *remote = c->remote_sdp.get();
        int rm = paired_audio(remote, ch.media);
        media_fmt fmt = audio_format(ch);
        addr_pair far;
        if (rm < 0 || !remote_pair(p, c, remote, rm, &far)) {
            FUNCTION_FAILED();
            return -1;
        }
        log_addr(far, port_text(remote, rm), ch, fmt);
        if (!send_channel(h, c, nullptr, far, fmt)) return -1;
        if (!keep_disabled && mgcli_set_channel_enable(h, c->session_id, c->channel_id, 1) < 0) {
            FUNCTION_FAILED();
            return -1;
        }
    } catch (...) {
        FUNCTION_FAILED();
        return -1;
    }
    // A far end without telephone events still has its audio.
    phone_set_rfc2833_channel_info(p, c);
    return 0;
}

int phone_set_channel_info(phone *p, call *c) noexcept {
    struct mgcli *h = nullptr;
    if (!ready(p, c, &h)) return -1;
    if (!c->remote_sdp || !c->local_sdp) {
        FUNCTION_FAILED();
        return -1;
    }
    crypt_set_session_attrs(line_of(c), c);
    try {
        sdp_message_t *remote = c->remote_sdp.get();
        sdp_message_t *local = c->local_sdp.get();
        codec_choice ch = choose_codec(remote);
        if (!ch.item) {
            LOG("No match codec with MG");
            return -1;
        }
        LOG("name=%s %s", ch.item->sdp_name, ch.item->reported_name.c_str());
        media_fmt fmt = audio_format(ch);
        LOG("name:%s", fmt.name ? fmt.name->c_str() : "");
        addr_pair far, near;
        int lm = paired_audio(local, ch.media);
        if (!remote_pair(p, c, remote, ch.media, &far) || lm < 0 || !local_pair(local, lm, &near)) {
            FUNCTION_FAILED();
            return -1;
        }
        log_addr(far, port_text(remote, ch.media), ch, fmt);
        if (!send_channel(h, c, &near, far, fmt)) return -1;
    } catch (...) {
        FUNCTION_FAILED();
        return -1;
    }
    phone_set_rfc2833_channel_info(p, c);
    return 0;
}

int phone_set_rfc2833_channel_info(phone *p, call *c) noexcept {
    struct mgcli *h = nullptr;
    if (!ready(p, c, &h)) return -1;
    if (!c->remote_sdp) return -1;
    int pt = get_sdp_payload_type(c->remote_sdp.get(), "audio", "telephone-event");
    if (pt < 0) return -1;
    try {
        media_fmt f;
        f.name = "rfc2833";
        f.pt = pt;
        LOG("name:%s payload type:%d", f.name->c_str(), f.pt);
        channel_info info = channel(c, k_mode_event);
        info.fmt = f;
        if (mgcli_set_channel_info(h, c->session_id, c->channel_id, &info) < 0) {
            FUNCTION_FAILED();
            return -1;
        }
    } catch (...) {
        FUNCTION_FAILED();
        return -1;
    }
    return 0;
}

int get_t38_fmt_from_sdp(sdp_message_t *sdp, media_fmt *fmt) noexcept {
    if (!sdp || !fmt) return -1;
    *fmt = media_fmt{};
    unsigned bits = 0;
    for (int i = 0; i < media_count(sdp); ++i) {
        sdp_media_t *m = media_at(sdp, i);
        if (!media_is(m, "image")) continue;
        for (int k = 0; k < osip_list_size(&m->a_attributes); ++k) {
            auto *a = static_cast<sdp_attribute_t *>(osip_list_get(&m->a_attributes, k));
            if (!a || !a->a_att_field) continue;
            const char *name = a->a_att_field;
            const char *v = value_of(a);
            auto number = [v] { return static_cast<unsigned long>(strtoul(v, nullptr, 0)); };
            if (strcasecmp(name, "T38FaxFillBitRemoval") == 0) {
                bits |= flag_of(a) << 5;
            } else if (strcasecmp(name, "T38FaxTranscodingJBIG") == 0) {
                bits |= flag_of(a) << 6;
            } else if (strcasecmp(name, "T38FaxTranscodingMMR") == 0) {
                bits |= flag_of(a) << 7;
            } else if (!v) {
                continue;  // a parameter without its value is absent
            } else if (strcasecmp(name, "T38FaxVersion") == 0) {
                fmt->pt = static_cast<int>(number() & 0xff);
            } else if (strcasecmp(name, "T38FaxRateManagement") == 0) {
                if (strcasecmp(v, "localTCF") == 0) fmt->clock_rate = 0;
                if (strcasecmp(v, "transferredTCF") == 0) fmt->clock_rate = 1;
            } else if (strcasecmp(name, "T38FaxMaxBuffer") == 0) {
                fmt->bytes_per_frame = static_cast<uint16_t>(number() > 0xffff ? 0xffff : number());
            } else if (strcasecmp(name, "T38FaxMaxDatagram") == 0) {
                fmt->samples_per_frame = static_cast<uint16_t>(number() > 0xffff ? 0xffff : number());
            } else if (strcasecmp(name, "T38FaxUdpEC") == 0) {
                if (strcasecmp(v, "t38UDPFEC") == 0) fmt->frames_per_packet = 1;
                if (strcasecmp(v, "t38UDPRedundancy") == 0) fmt->frames_per_packet = 0;
            }
        }
    }
    fmt->bitrate = static_cast<int32_t>(bits);
    return 0;
}

int phone_init_t38_media(phone *p, call *c, int use_local_sdp, int value) noexcept {
    LOG("phone init T38Fax media");
    struct mgcli *h = nullptr;
    if (!ready(p, c, &h)) return -1;
    sdp_message_t *params = nullptr;
    if (use_local_sdp) {
        LOG("use local sdp");
        params = c->local_sdp.get();
    } else {
        LOG("use remote sdp");
        params = c->remote_sdp.get();
    }
    if (!params || !c->remote_sdp) {
        FUNCTION_FAILED();
        return -1;
    }
    try {
        media_fmt fmt = t38_format(params, value);
        crypt_set_session_attrs(line_of(c), c);
        sdp_message_t *remote = c->remote_sdp.get();
        int im = first_image(remote);
        addr_pair far;
        if (im < 0 || !remote_pair(p, c, remote, im, &far)) {
            FUNCTION_FAILED();
            return -1;
        }
        c->t38 = 0;
        LOG("fmt.name=%s", fmt.name->c_str());
        if (!send_channel(h, c, nullptr, far, fmt)) return -1;
        if (mgcli_set_channel_enable(h, c->session_id, c->channel_id, 1) < 0) {
            FUNCTION_FAILED();
            return -1;
        }
    } catch (...) {
        FUNCTION_FAILED();
        return -1;
    }
    return 0;
}

int phone_set_t38_channel_info(phone *p, call *c, int value) noexcept {
    struct mgcli *h = nullptr;
    if (!ready(p, c, &h)) return -1;
    if (!c->remote_sdp || !c->local_sdp) {
        FUNCTION_FAILED();
        return -1;
    }
    crypt_set_session_attrs(line_of(c), c);
    try {
        sdp_message_t *remote = c->remote_sdp.get();
        sdp_message_t *local = c->local_sdp.get();
        addr_pair far, near;
        int rm = first_image(remote);
        if (rm < 0 || !remote_pair(p, c, remote, rm, &far)) {
            FUNCTION_FAILED();
            return -1;
        }
        media_fmt fmt = t38_format(remote, value);
        LOG("name:%s", fmt.name->c_str());
        int lm = first_image(local);
        if (lm < 0 || !local_pair(local, lm, &near)) {
            FUNCTION_FAILED();
            return -1;
        }
        c->t38 = 0;
        if (!send_channel(h, c, &near, far, fmt)) return -1;
    } catch (...) {
        FUNCTION_FAILED();
        return -1;
    }
    return 0;
}

int phone_switch_t38_media(phone *p, call *c, int value) noexcept {
    struct mgcli *h = nullptr;
    if (!ready(p, c, &h)) return -1;
    phone_close_channel(p, c);
    phone_close_media(p, c);
    if (phone_open_media(p, c) != 0) return -1;
    if (phone_set_t38_channel_info(p, c, value) != 0) return -1;
    return phone_enable_media(p, c);
}

int phone_enable_media(phone *p, call *c) noexcept {
    struct mgcli *h = nullptr;
    if (!ready(p, c, &h)) return -1;
    LOG("enable media");
    crypt_set_session_attrs(line_of(c), c);
    if (mgcli_set_channel_enable(h, c->session_id, c->channel_id, 1) < 0) {
        FUNCTION_FAILED();
        return -1;
    }
    return 0;
}

int phone_disable_media(phone *p, call *c) noexcept {
    struct mgcli *h = nullptr;
    if (!ready(p, c, &h)) return -1;
    if (mgcli_set_channel_enable(h, c->session_id, c->channel_id, 0) < 0) {
        FUNCTION_FAILED();
        return -1;
    }
    return 0;
}

int phone_enable_media_conf(phone *p, call *c) noexcept {
    struct mgcli *h = nullptr;
    if (!ready(p, c, &h)) return -1;
    if (mgcli_set_channel_enable(h, c->session_id, c->channel_id, 0) < 0) {
        LOG("disable media error!");
        return -1;
    }
    if (mgcli_set_channel_enable(h, c->session_id, c->channel_id, 2) < 0) {
        LOG("enable conference error!");
        return -1;
    }
    return 0;
}

int phone_close_channel(phone *p, call *c) noexcept {
    struct mgcli *h = nullptr;
    if (!ready(p, c, &h)) return -1;
    if (c->session_id < 0 || mgcli_close_channel(h, c->session_id, c->channel_id) < 0) {
        FUNCTION_FAILED();
        return -1;
    }
    return 0;
}

int phone_close_media(phone *p, call *c) noexcept {
    struct mgcli *h = nullptr;
    if (!ready(p, c, &h)) return -1;
    LOG("phone close media");
    int sid = std::exchange(c->session_id, -1);
    if (sid < 0 || mgcli_close_session(h, sid) < 0) {
        FUNCTION_FAILED();
        return -1;
    }
    return 0;
}
