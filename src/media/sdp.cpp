// SDP offers and answers: the codec lists of lines and accounts, the offer of an
// outgoing call, the answer to a received offer, the T.38 and hold offers, and
// the finishing steps every built SDP goes through (telephone-event fmtp, packet
// time, ports, cipher key line).
#include "media/sdp.h"

#include <arpa/inet.h>
#include <strings.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>

#include "core/app.h"
#include "core/log.h"
#include "line/call.h"
#include "line/line.h"
#include "media/mgproto.h"
#include "media/mgtrans.h"
#include "media/rfc3264.h"
#include "phone/alias.h"
#include "phone/phone.h"

namespace {

// Deleter for sdp_ptr, so a half-built SDP is freed on every early return of a builder; the
// finished one leaves through release() and then belongs to the caller.
struct sdp_free {
    void operator()(sdp_message_t *s) const noexcept { sdp_message_free(s); }
};
using sdp_ptr = std::unique_ptr<sdp_message_t, sdp_free>;

// Where the call's RTP goes out from, as the gateway reported it.
struct rtp_addr {
    char ip[INET_ADDRSTRLEN] = {};
    // Kept as text because it goes straight into an m= line; the longest value, "65535", fits with
    // room to spare.
    char port[8] = {};
};

// Fills `out` from the channel's local RTP socket address. False when the call has no channel
// information or no local RTP address, and the builders then give up before making any SDP. `out`
// may be partly written only on a true return or a failed conversion, so use it only after true.
bool channel_addr(call *c, rtp_addr *out) noexcept {
    const channel_info *ci = call_get_channel_info(c);
    if (!ci || !ci->local_rtp) return false;
    if (!inet_ntop(AF_INET, &ci->local_rtp->sin_addr, out->ip, sizeof(out->ip))) return false;
    snprintf(out->port, sizeof(out->port), "%u", static_cast<unsigned>(ntohs(ci->local_rtp->sin_port)));
    return true;
}

// The cast is not checked at run time: a call's parent has to be a line.
line *line_of(call *c) noexcept { return c ? static_cast<line *>(c->parent) : nullptr; }

// The phone's user-agent name; empty when it has none.
std::string agent_name(const void *obj) noexcept {
    // Copying the name can throw and this function is noexcept, so a failed copy ends as an empty
    // name, which set_origin turns into its default.
    try {
        auto *p = static_cast<phone *>(obj_find_parent(obj, "phone"));
        if (p && p->user_agent) return *p->user_agent;
    } catch (...) {
    }
    return {};
}

// The codec list a builder uses: the account's when accounts keep their own.
osip_rfc3264 *codecs_of(line *l, alias *a) noexcept {
    // An account without a list of its own falls back to the line's list, even with gi_alias_codec
    // on.
    if (gi_alias_codec && a && a->rfc3264) return a->rfc3264.get();
    return l ? l->rfc3264.get() : nullptr;
}

// Null past the last m= line, which is what ends the `for (...; m = media_at(sdp, i); ...)` loops
// below. A null SDP counts as one without lines, so those loops need no check of their own.
sdp_media_t *media_at(sdp_message_t *sdp, int pos) noexcept {
    if (!sdp || pos < 0) return nullptr;
    return static_cast<sdp_media_t *>(osip_list_get(&sdp->m_medias, pos));
}

// Null past the last attribute or for a null line; the attribute loops end on it just as the media
// loops end on media_at.
sdp_attribute_t *attribute_at(sdp_media_t *m, int pos) noexcept {
    return m ? static_cast<sdp_attribute_t *>(osip_list_get(&m->a_attributes, pos)) : nullptr;
}

// Attributes read from a far end may lack a field, so that is tested before the compare.
bool field_is(const sdp_attribute_t *a, const char *field) noexcept {
    return a && a->a_att_field && strcasecmp(a->a_att_field, field) == 0;
}

bool is_direction(const sdp_attribute_t *a) noexcept {
    return field_is(a, "sendrecv") || field_is(a, "sendonly") || field_is(a, "recvonly") || field_is(a, "inactive");
}

bool is_audio(const sdp_media_t *m) noexcept { return m && m->m_media && strcasecmp(m->m_media, "audio") == 0; }

// Lines an answer never carries: video, and RTP we cannot secure.
bool left_out_of_answer(const sdp_media_t *m) noexcept {
    return m && ((m->m_media && strcasecmp(m->m_media, "video") == 0) ||
                 (m->m_proto && strcasecmp(m->m_proto, "RTP/SAVP") == 0));
}

// The rtpmap attribute of an audio line whose value names telephone-event.
const char *telephone_event_rtpmap(sdp_media_t *m) noexcept {
    // The returned text points into the SDP and lives only as long as its attribute. It begins
    // with the payload number, as in "101 telephone-event/8000", so callers pass it to leading_int
    // to get 101.
    for (int i = 0; sdp_attribute_t *a = attribute_at(m, i); ++i)
        if (field_is(a, "rtpmap") && a->a_att_value && strstr(a->a_att_value, "telephone-event")) return a->a_att_value;
    return nullptr;
}

bool has_telephone_event(sdp_message_t *sdp) noexcept {
    for (int i = 0; sdp_media_t *m = media_at(sdp, i); ++i)
        if (is_audio(m) && telephone_event_rtpmap(m)) return true;
    return false;
}

// A decimal number at the start of a text, clamped to int; `ok` says whether one was there.
int leading_int(const char *s, bool *ok) noexcept {
    *ok = false;
    // A null text is accepted so that the result of telephone_event_rtpmap can be passed in
    // unchecked; `ok` is then false.
    if (!s) return 0;
    char *end = nullptr;
    errno = 0;
    long long v = strtoll(s, &end, 10);
    if (end == s) return 0;
    *ok = true;
    // strtoll itself stops at the long long limits, so a number of any length ends up clamped
    // here: "99999999999" gives INT_MAX.
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return static_cast<int>(v);
}

// Appends to the m= line at `pos`; it does not look for an attribute of the same name, so a second
// call adds a second line. A null value makes a bare attribute such as "a=sendonly".
int add_attribute(sdp_message_t *sdp, int pos, const char *field, const char *value) noexcept {
    char *f = osip_strdup(field);
    char *v = value ? osip_strdup(value) : nullptr;
    // libosip2 keeps the two strings themselves, not copies, once the add succeeds. They are freed
    // here only on failure; freeing them after success would leave the SDP with dangling pointers.
    if (!f || (value && !v) || sdp_message_a_attribute_add(sdp, pos, f, v) != 0) {
        osip_free(f);
        osip_free(v);
        return -1;
    }
    return 0;
}

int add_payload(sdp_message_t *sdp, int pos, const char *payload) noexcept {
    char *p = osip_strdup(payload);
    // Ownership moves as in add_attribute: the SDP has the string after success, this function
    // after failure.
    if (!p || sdp_message_m_payload_add(sdp, pos, p) != 0) {
        osip_free(p);
        return -1;
    }
    return 0;
}

// For string fields the SDP owns. The old text is freed before the new one is copied, so `value`
// must not point into the field being replaced.
void replace(char **field, const char *value) noexcept {
    osip_free(*field);
    *field = value ? osip_strdup(value) : nullptr;
}

// Origin and session name: the user-agent name (blanks in the origin become
// "-", as the origin's user name is one token) or ORV, the time twice.
void set_origin(sdp_message_t *sdp, const std::string &agent, const char *ip) noexcept {
    try {
        // Both names are built before the first field is touched, so running out of memory here
        // leaves the old origin whole. An agent "Desk Phone 2" gives origin user "Desk-Phone-2"
        // and session name "Desk Phone 2".
        std::string user = agent.empty() ? "ORV" : agent;
        for (char &ch : user)
            if (isspace(static_cast<unsigned char>(ch))) ch = '-';
        std::string session = agent.empty() ? "ORV Session" : agent;
        char now[24];
        snprintf(now, sizeof(now), "%lld", static_cast<long long>(time(nullptr)));
        replace(&sdp->o_username, user.c_str());
        replace(&sdp->o_sess_id, now);
        replace(&sdp->o_sess_version, now);
        replace(&sdp->o_nettype, "IN");
        replace(&sdp->o_addrtype, "IP4");
        replace(&sdp->o_addr, ip);
        replace(&sdp->s_name, session.c_str());
    } catch (...) {
        LOG("malloc fail: origin");
    }
}

int set_connection(sdp_message_t *sdp, const char *ip) noexcept {
    sdp_connection_t *c = nullptr;
    if (sdp_connection_init(&c) != 0 || !c) return -1;
    c->c_nettype = osip_strdup("IN");
    c->c_addrtype = osip_strdup("IP4");
    c->c_addr = osip_strdup(ip);
    // An answer already has the skeleton's placeholder connection, and a hold copy the original
    // address; it is freed before the new one takes its place.
    if (sdp->c_connection) sdp_connection_free(sdp->c_connection);
    sdp->c_connection = c;
    return 0;
}

// Puts a key line with a type and no key data on the first m= line, replacing any key there. It
// needs that line to exist already, so builders call it after adding their media; without one it
// does nothing.
void set_acrypt_key(sdp_message_t *sdp) noexcept {
    sdp_media_t *m = media_at(sdp, 0);
    if (!m) return;
    sdp_key_t *k = nullptr;
    if (sdp_key_init(&k) != 0 || !k) return;
    k->k_keytype = osip_strdup("X-ACrypt");
    if (m->k_key) sdp_key_free(m->k_key);
    m->k_key = k;
}

// The head every SDP of ours shares: version, origin, session name, connection
// and one time "0 0".
int set_head(sdp_message_t *sdp, const std::string &agent, const char *ip) noexcept {
    if (sdp_message_v_version_set(sdp, osip_strdup("0")) != 0) return -1;
    set_origin(sdp, agent, ip);
    if (set_connection(sdp, ip) != 0) return -1;
    return sdp_message_t_time_descr_add(sdp, osip_strdup("0"), osip_strdup("0"));
}

void log_codecs(osip_rfc3264 *cnf) noexcept {
    // Walks all positions rather than stopping at the first gap, since each table may be only
    // partly filled: audio starts at 0, video at 100, T.38 at 200 and application at 202.
    for (int i = 0; i < RFC3264_MAX_ENTRIES; ++i) {
        sdp_media_t *m = osip_rfc3264_get(cnf, i);
        if (!m) continue;
        sdp_attribute_t *a = attribute_at(m, 0);
        LOG("codec %d: %s %s", i, m->m_media ? m->m_media : "-", a && a->a_att_value ? a->a_att_value : "-");
    }
}

// Adds a gateway codec name to the list under its map entry, once per entry.
void add_codec(osip_rfc3264 *cnf, const std::string &name) noexcept {
    mg_item *e = find_mg_item_by_mg(name.c_str());
    // The `added` mark is on the shared map entry, not in the list. A codec reported twice is
    // therefore taken once, and both init functions call mg_map_reset before their first
    // add_codec.
    if (!e || e->added) return;
    try {
        e->reported_name = name;
    } catch (...) {
        return;
    }
    // Marked only after a successful add, so a name that could not be added does not block a later
    // one with the same entry.
    if (add_media(cnf, e->pt, e->sdp_name) == 0) e->added = 1;
}

void add_telephone_event(osip_rfc3264 *cnf) noexcept {
    // Called after the voice codecs, which places the event payload last in the audio table and so
    // last on the offered m= line.
    if (gi_outband_dtmf_type == 1) add_media(cnf, gi_dtmf_pt, "telephone-event/8000");
}

// The offer of a call: one m= line per media of the codec list, in list order.
sdp_message_t *build_offer(line *l, call *c, osip_rfc3264 *cnf, const rtp_addr &addr, bool keyed) noexcept {
    sdp_message_t *raw = nullptr;
    if (sdp_message_init(&raw) != 0 || !raw) {
        LOG("sdp message init error!");
        return nullptr;
    }
    sdp_ptr sdp(raw);
    for (int pos = 0; pos < RFC3264_MAX_ENTRIES; ++pos) {
        sdp_media_t *e = osip_rfc3264_get(cnf, pos);
        if (!e || !e->m_media || !e->m_proto) continue;
        auto *payload = static_cast<const char *>(osip_list_get(&e->m_payloads, 0));
        sdp_attribute_t *a = attribute_at(e, 0);
        // An entry needs both a payload number and a describing attribute to be offered; one
        // without either is skipped and the rest still go out.
        if (!payload || !a || !a->a_att_field) continue;
        int at = -1;
        // Entries of one media share one m= line. With PCMU, G729 and telephone-event in the list,
        // the first creates the audio line at 0 and the other two find it, giving "m=audio <port>
        // RTP/AVP 0 18 101".
        for (int i = 0; sdp_media_t *m = media_at(sdp.get(), i); ++i) {
            if (m->m_media && strcasecmp(m->m_media, e->m_media) == 0) {
                LOG("found same media!");
                at = i;
                break;
            }
        }
        if (at < 0) {
            if (sdp_message_m_media_add(sdp.get(), osip_strdup(e->m_media), osip_strdup(addr.port), nullptr,
                                        osip_strdup(e->m_proto)) != 0)
                return nullptr;
            // New m= lines go to the end, so the one just added is at size - 1.
            at = osip_list_size(&sdp->m_medias) - 1;
        }
        if (add_payload(sdp.get(), at, payload) != 0 || add_attribute(sdp.get(), at, a->a_att_field, a->a_att_value) != 0)
            return nullptr;
    }
    if (set_head(sdp.get(), agent_name(l ? static_cast<void *>(l) : static_cast<void *>(c)), addr.ip) != 0)
        return nullptr;
    if (keyed && gi_fast_crypt) set_acrypt_key(sdp.get());
    // Has to follow the loop: it looks for the telephone-event rtpmap already on the line to write
    // the matching fmtp.
    filter_sdp(sdp.get());
    return sdp.release();
}

// The answer of a call to an offer. `own_call` is the call-side form: the
// call's telephone-event payload, put on the matched line as well.
sdp_message_t *build_answer(line *l, call *c, osip_rfc3264 *cnf, sdp_message_t *remote, bool own_call) noexcept {
    rtp_addr addr;
    if (!cnf || !remote || !channel_addr(c, &addr)) return nullptr;
    sdp_message_t *raw = nullptr;
    if (sdp_message_init(&raw) != 0 || !raw) return nullptr;
    sdp_ptr answer(raw);
    // One buffer for the daemon's life: a 64 KB block taken and zeroed for
    // every answer, and handed back (which makes malloc sweep its free
    // lists), was a tenth of the work of a call.
    static char skeleton[GS_BUFFER_SIZE + 1];
    if (osip_rfc3264_prepare_answer(cnf, remote, skeleton, sizeof(skeleton)) != 0 ||
        sdp_message_parse(answer.get(), skeleton) != 0) {
        LOG("answer skeleton error!");
        return nullptr;
    }
    if (!own_call) {
        int ptime = sdp_get_ptime(remote);
        if (ptime > 0) gi_set_ptime = ptime;
    }

    sdp_media_t *matched[RFC3264_MAX_AUDIO] = {};
    int count = 0;
    int pos = 0;
    for (;; ++pos) {
        int n = osip_rfc3264_match(cnf, remote, pos, matched, RFC3264_MAX_AUDIO);
        if (n < 0) break;
        if (n > 0 && !left_out_of_answer(media_at(remote, pos))) {
            count = n;
            break;
        }
    }
    if (count == 0) {
        LOG("no match audio codec");
        return nullptr;
    }
    for (int i = 0; i < count; ++i) {
        sdp_media_t *e = matched[i];
        auto *payload = static_cast<const char *>(osip_list_get(&e->m_payloads, 0));
        sdp_attribute_t *a = attribute_at(e, 0);
        LOG("media:%s:%s:%s", e->m_media ? e->m_media : "", payload ? payload : "",
            a && a->a_att_value ? a->a_att_value : "");
        if (osip_rfc3264_complete_answer(cnf, remote, answer.get(), e, pos) != 0) {
            LOG("complete answer error!");
            return nullptr;
        }
    }
    sdp_media_t *line_m = media_at(answer.get(), pos);
    if (!has_telephone_event(answer.get()) && gi_outband_dtmf_type == 1) {
        int pt = own_call ? c->dtmf_pt : gi_dtmf_pt;
        char value[48], number[16];
        snprintf(value, sizeof(value), "%d telephone-event/8000", pt);
        snprintf(number, sizeof(number), "%d", pt);
        add_attribute(answer.get(), pos, "rtpmap", value);
        if (own_call) add_payload(answer.get(), pos, number);
    }
    // A line whose only codec is telephone-event carries no voice.
    int rtpmaps = 0;
    for (int i = 0; sdp_attribute_t *a = attribute_at(line_m, i); ++i) rtpmaps += field_is(a, "rtpmap") ? 1 : 0;
    if (rtpmaps == 1 && telephone_event_rtpmap(line_m)) {
        LOG("only dtmf payload matched!");
        return nullptr;
    }
    set_origin(answer.get(), agent_name(l), addr.ip);
    if (set_connection(answer.get(), addr.ip) != 0) return nullptr;
    media_port_set(answer.get());
    if (osip_list_size(&answer->m_medias) == 0) {
        LOG("no media found!");
        return nullptr;
    }
    // The matched line is audio over plain RTP, so it is still there.
    replace(&line_m->m_port, addr.port);
    sdp_message_t *out = answer.get();
    sdp_set_acrypt_key(&out, remote);
    filter_sdp(out);
    return answer.release();
}

sdp_message_t *build_t38(line *l, const rtp_addr &addr) noexcept {
    sdp_message_t *raw = nullptr;
    if (sdp_message_init(&raw) != 0 || !raw) {
        LOG("sdp message init error!");
        return nullptr;
    }
    sdp_ptr sdp(raw);
    // The null argument is the optional port count of an m= line. The SDP is new, so this line is
    // at position 0, where the payload and the key then go.
    if (sdp_message_m_media_add(sdp.get(), osip_strdup("image"), osip_strdup(addr.port), nullptr,
                                osip_strdup("udptl")) != 0 ||
        add_payload(sdp.get(), 0, "t38") != 0)
        return nullptr;
    if (set_head(sdp.get(), agent_name(l), addr.ip) != 0) return nullptr;
    if (gi_fast_crypt) set_acrypt_key(sdp.get());
    return sdp.release();
}

}  // namespace

int line_media_init(line *l) noexcept {
    if (!l) {
        LOG("critical:parameter is null!");
        return -1;
    }
    if (!l->rfc3264) l->rfc3264.reset(osip_rfc3264_create());
    if (!l->rfc3264) return -1;
    osip_rfc3264 *cnf = l->rfc3264.get();
    // The list object is kept and only its entries are replaced, so repeated calls rebuild it
    // instead of growing it.
    osip_rfc3264_reset_media(cnf);
    mg_map_reset(0);
    if (l->mg_info) {
        for (const device_info &dev : l->mg_info->devices) {
            // Formats of other device types are ignored. Those of several audio devices run on in
            // one list, and their order becomes the order of preference in an offer.
            if (strcasecmp(dev.type.c_str(), "audio") != 0) continue;
            for (const media_fmt &f : dev.fmts)
                if (f.name) add_codec(cnf, *f.name);
        }
    }
    add_telephone_event(cnf);
    log_codecs(cnf);
    return 0;
}

int alias_media_init(alias *a) noexcept {
    if (!a) {
        LOG("critical:parameter is null!");
        return -1;
    }
    if (!a->rfc3264) a->rfc3264.reset(osip_rfc3264_create());
    if (!a->rfc3264) return -1;
    osip_rfc3264 *cnf = a->rfc3264.get();
    osip_rfc3264_reset_media(cnf);
    mg_map_reset(0);
    // The account's preference, or every built-in format without one.
    std::unique_ptr<mg_codec_list> prefs = build_mg_info(a->i_id, "mg");
    // The list has already been emptied here, so after this failure it has no entries.
    if (!prefs) {
        LOG("malloc fail: codec preference");
        return -1;
    }
    for (const media_fmt *f : prefs->fmts)
        if (f && f->name) add_codec(cnf, *f->name);
    add_telephone_event(cnf);
    log_codecs(cnf);
    return 0;
}

sdp_message_t *line_create_sdp(line *l) noexcept {
    if (!l) {
        LOG("critical:parameter is null!");
        return nullptr;
    }
    if (!l->call) {
        LOG("current call is NULL");
        return nullptr;
    }
    rtp_addr addr;
    if (!channel_addr(l->call, &addr)) {
        LOG("cannot get channel info");
        return nullptr;
    }
    // Keyed when the fast cipher is on, unlike the offer from line_create_sdp_with_call.
    return build_offer(l, l->call, codecs_of(l, l->alias), addr, true);
}

sdp_message_t *line_create_sdp_with_call(line *l, call *c) noexcept {
    if (!l || !c) {
        LOG("critical:parameter is null!");
        return nullptr;
    }
    rtp_addr addr;
    if (!channel_addr(c, &addr)) {
        LOG("get channel info error!");
        return nullptr;
    }
    return build_offer(l, c, codecs_of(l, l->alias), addr, false);
}

sdp_message_t *line_create_local_sdp(line *l, sdp_message_t *remote) noexcept {
    if (!l || !remote) {
        LOG("critical:parameter is null!");
        return nullptr;
    }
    return build_answer(l, l->call, codecs_of(l, l->alias), remote, false);
}

sdp_message_t *call_create_local_sdp(call *c, sdp_message_t *remote) noexcept {
    if (!c || !remote) {
        LOG("critical:parameter is null!");
        return nullptr;
    }
    line *l = line_of(c);
    if (!l) return nullptr;
    // Done before the T.38 test, so a packet time on an audio line is adopted even when the offer
    // is answered with T.38.
    int ptime = sdp_get_ptime(remote);
    if (ptime > 0) gi_set_ptime = ptime;
    // An "image" line anywhere in the offer wins over an audio line beside it. The test comes
    // before the codec matching, which handles audio only.
    if (is_t38(l, remote)) return call_create_t38_sdp(c);
    // The account is the call's own, while line_create_local_sdp goes by the line's current
    // account.
    return build_answer(l, c, codecs_of(l, c->alias), remote, true);
}

sdp_message_t *line_create_t38_sdp(line *l) noexcept {
    if (!l) {
        LOG("critical:parameter is null!");
        return nullptr;
    }
    if (!l->call) {
        LOG("current call is NULL");
        return nullptr;
    }
    rtp_addr addr;
    if (!channel_addr(l->call, &addr)) {
        LOG("cannot get channel info");
        return nullptr;
    }
    sdp_message_t *sdp = build_t38(l, addr);
    // Set only once the SDP exists, so a failed build leaves the call's mode as it was.
    if (sdp) l->call->t38 = 1;
    return sdp;
}

sdp_message_t *call_create_t38_sdp(call *c) noexcept {
    if (!c) {
        LOG("critical:parameter is null!");
        return nullptr;
    }
    rtp_addr addr;
    if (!channel_addr(c, &addr)) {
        LOG("cannot get channel info");
        return nullptr;
    }
    sdp_message_t *sdp = build_t38(line_of(c), addr);
    if (sdp) c->t38 = 1;
    return sdp;
}

sdp_message_t *line_create_hold_sdp(sdp_message_t *local) noexcept {
    if (!local) {
        LOG("critical:parameter is null!");
        return nullptr;
    }
    sdp_message_t *raw = nullptr;
    if (sdp_message_clone(local, &raw) != 0 || !raw) {
        LOG("sdp clone error!");
        return nullptr;
    }
    sdp_ptr hold(raw);
    // Session versions are 64-bit: the origin time of a long-lived peer can pass 2^31.
    bool ok = false;
    long long v = 0;
    if (const char *text = local->o_sess_version) {
        char *end = nullptr;
        errno = 0;
        v = strtoll(text, &end, 10);
        // The upper bound keeps v + 2 from overflowing, and errno catches numbers too long for
        // strtoll. Any version that fails counts as 0, giving 1 to the hold copy and 2 to the
        // local SDP.
        ok = end != text && errno == 0 && v >= 0 && v < LLONG_MAX - 2;
    }
    if (!ok) v = 0;
    char next[24], after[24];
    snprintf(next, sizeof(next), "%lld", v + 1);
    snprintf(after, sizeof(after), "%lld", v + 2);
    // With a local version of 1767225600 the copy gets 1767225601 and the local SDP 1767225602. An
    // offer made later from the local SDP is thus newer than the hold, and another hold would take
    // 1767225603.
    replace(&hold->o_sess_version, next);
    replace(&local->o_sess_version, after);
    if (set_connection(hold.get(), "0.0.0.0") != 0) return nullptr;
    if (sdp_media_t *m = media_at(hold.get(), 0)) {
        // One direction only: a line that was only receiving goes inactive.
        const char *dir = "sendonly";
        // The index moves on only past attributes that stay: a removal pulls the next one into the
        // same place. All direction attributes go, so the line ends with exactly the one added
        // below.
        for (int i = 0; sdp_attribute_t *a = attribute_at(m, i);) {
            if (!is_direction(a)) {
                ++i;
                continue;
            }
            if (field_is(a, "recvonly") || field_is(a, "inactive")) dir = "inactive";
            osip_list_remove(&m->a_attributes, i);
            // Removing from the list only unlinks the attribute, so it has to be freed separately.
            sdp_attribute_free(a);
        }
        if (add_attribute(hold.get(), 0, dir, nullptr) != 0) return nullptr;
    }
    return hold.release();
}

int sdp_parse_received(sdp_message_t *sdp, const char *text) noexcept {
    if (!sdp || !text) return -1;
    try {
        std::string body;
        body.reserve(strlen(text) + 64);
        for (const char *p = text; *p; ++p) {
            if (*p == '\r' || *p == '\n') {
                // Treats CR LF as one line end; without this step it would become two and put an
                // empty line into the body. Looking at p[1] is fine at the last character, where
                // it is the terminator.
                if (*p == '\r' && p[1] == '\n') ++p;
                body += "\r\n";
            } else {
                body += *p;
            }
        }
        // A body whose last line lost its end still ends that line.
        if (!body.empty() && body.back() != '\n') body += "\r\n";
        return sdp_message_parse(sdp, body.c_str()) == 0 ? 0 : -1;
    } catch (...) {
        LOG("malloc fail: sdp body");
        return -1;
    }
}

int is_t38(line *l, sdp_message_t *sdp) noexcept {
    // The line's own T.38 setting comes first: with it off, an "image" offer is handled like any
    // other and needs a matching audio line.
    if (!l || !sdp || !l->t38) return 0;
    for (int i = 0; sdp_media_t *m = media_at(sdp, i); ++i)
        if (m->m_media && strcasecmp(m->m_media, "image") == 0) return 1;
    return 0;
}

int filter_sdp(sdp_message_t *sdp) noexcept {
    if (!sdp) return 0;
    for (int i = 0; sdp_media_t *m = media_at(sdp, i); ++i) {
        if (!is_audio(m)) continue;
        bool ok = false;
        // `ok` is false for a line without telephone-event, and no fmtp is written. With "101
        // telephone-event/8000" the value becomes "101 0-15".
        int pt = leading_int(telephone_event_rtpmap(m), &ok);
        if (ok) {
            char value[32];
            snprintf(value, sizeof(value), "%d 0-15", pt);
            add_attribute(sdp, i, "fmtp", value);
        }
        // Zero or less means no packet time is in force, and the attribute is left out. Both
        // attributes are appended, so running this twice on one SDP would repeat them.
        if (gi_set_ptime > 0) {
            char value[16];
            snprintf(value, sizeof(value), "%d", gi_set_ptime);
            add_attribute(sdp, i, "ptime", value);
        }
    }
    return 0;
}

void media_port_set(sdp_message_t *sdp) noexcept {
    if (!sdp) return;
    for (int i = 0; sdp_media_t *m = media_at(sdp, i);) {
        if (left_out_of_answer(m)) {
            // The next line moves into position i, so the index stays put. The list gives the line
            // up without freeing it.
            osip_list_remove(&sdp->m_medias, i);
            sdp_media_free(m);
            continue;
        }
        replace(&m->m_port, "0");
        ++i;
    }
}

void sdp_set_acrypt_key(sdp_message_t **local, sdp_message_t *remote) noexcept {
    if (!gi_fast_crypt || !local || !*local || !remote) return;
    // Only the key type on the offer's first m= line is looked at; the answer's key likewise goes
    // on its first m= line.
    const char *type = sdp_message_k_keytype_get(remote, 0);
    if (!type) return;
    LOG("ls_ktype=%s", type);
    if (strcmp(type, "X-ACrypt") == 0) set_acrypt_key(*local);
}

int sdp_get_ptime(sdp_message_t *sdp) noexcept {
    for (int i = 0; sdp_media_t *m = media_at(sdp, i); ++i) {
        if (!is_audio(m)) continue;
        for (int k = 0; sdp_attribute_t *a = attribute_at(m, k); ++k) {
            // A bare "a=ptime" says nothing.
            if (!field_is(a, "ptime") || !a->a_att_value) continue;
            LOG("ptime = %s", a->a_att_value);
            bool ok = false;
            int v = leading_int(a->a_att_value, &ok);
            // The first ptime with a value decides, even if it is no number, which gives 0.
            // Negative values are returned as they are, so callers test for greater than 0.
            return ok ? v : 0;
        }
    }
    return 0;
}

int get_sdp_payload_type(sdp_message_t *sdp, const char *media, const char *) noexcept {
    if (!sdp || !media) return -1;
    for (int i = 0; sdp_media_t *m = media_at(sdp, i); ++i) {
        if (!m->m_media || strcasecmp(m->m_media, media) != 0) continue;
        bool ok = false;
        int pt = leading_int(telephone_event_rtpmap(m), &ok);
        // A line of the right media without telephone-event does not end the search; the next line
        // of that media is tried.
        if (ok) return pt;
    }
    return -1;
}
