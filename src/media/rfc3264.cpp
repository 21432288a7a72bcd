// Codec lists and offer/answer matching: the list record, its entries, the
// answer skeleton and the codec-name rule that decides which entry answers an
// offered payload.
#include "media/rfc3264.h"

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "core/log.h"

namespace {

// The sizes are compared first because a string_view has no terminating NUL to stop strncasecmp,
// so "G729" does not equal "G729A". Two empty views are equal without their data pointers, which
// may be null, being passed on.
bool ieq(std::string_view a, std::string_view b) noexcept {
    return a.size() == b.size() && (a.empty() || strncasecmp(a.data(), b.data(), a.size()) == 0);
}

bool is_space(char c) noexcept { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Returns a narrower view of the same characters, so the result lives no longer than the text
// passed in.
std::string_view trim(std::string_view s) noexcept {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

// "18 G729a/8000" -> "G729a/8000"; "" when the value has no name after its number.
std::string_view rtpmap_name(const char *value) noexcept {
    if (!value) return {};
    std::string_view v(value);
    // Cuts at the first blank; trim then drops further blanks or a trailing CR. A null value, or
    // one with no blank such as "97", gives an empty name, which same_codec refuses to match.
    size_t sp = v.find(' ');
    if (sp == std::string_view::npos) return {};
    return trim(v.substr(sp + 1));
}

// "G729AB" -> "G729", "G7231" -> "G723"; any other name stands as it is.
std::string_view codec_family(std::string_view enc) noexcept {
    static constexpr std::string_view suffixes[] = {"", "A", "B", "AB"};
    static constexpr std::string_view families[][2] = {{"G729", "G729"}, {"G723", "G723"}, {"G7231", "G723"}};
    for (const auto &f : families) {
        // A family prefix is not enough: the rest must be exactly one of the suffixes. "G7231"
        // passes the prefix test of the G723 row but leaves "1", which is no suffix, so the loop
        // goes on to the G7231 row. "G729D" fits no row and stays a codec of its own.
        if (enc.size() < f[0].size() || !ieq(enc.substr(0, f[0].size()), f[0])) continue;
        std::string_view rest = enc.substr(f[0].size());
        for (std::string_view s : suffixes)
            if (ieq(rest, s)) return f[1];
    }
    return enc;
}

// "NAME/CLOCK[/CHANNELS]" split in its parts; the channel count defaults to 1.
struct codec_name {
    // Views into the text that was split, except for a defaulted channel count, which points at a
    // literal.
    std::string_view enc, clock, channels;
};

// "PCMU/8000" gives "PCMU", "8000" and "1"; "L16/44100/2" gives "L16", "44100" and "2". With no
// slash, find returns npos, substr takes the whole text as the name, and the clock stays empty.
codec_name split_name(std::string_view n) noexcept {
    codec_name c;
    size_t s1 = n.find('/');
    c.enc = n.substr(0, s1);
    if (s1 != std::string_view::npos) {
        std::string_view rest = n.substr(s1 + 1);
        size_t s2 = rest.find('/');
        c.clock = rest.substr(0, s2);
        if (s2 != std::string_view::npos) c.channels = rest.substr(s2 + 1);
    }
    if (c.channels.empty()) c.channels = "1";
    return c;
}

// Whether two rtpmap values name the same codec.
bool same_codec(const char *a, const char *b) noexcept {
    // The payload numbers before the names play no part: "18 G729/8000" and "97 G729AB/8000/1" are
    // the same codec. Clock and channel count are compared as text, so a missing clock equals only
    // another missing one.
    std::string_view na = rtpmap_name(a), nb = rtpmap_name(b);
    if (na.empty() || nb.empty()) return false;
    codec_name ca = split_name(na), cb = split_name(nb);
    if (ca.enc.empty() || cb.enc.empty()) return false;
    return ieq(codec_family(ca.enc), codec_family(cb.enc)) && ieq(ca.clock, cb.clock) &&
           ieq(ca.channels, cb.channels);
}

// The media stays owned by the message; null stands for a missing message or a position outside
// its list.
sdp_media_t *media_at(sdp_message_t *sdp, int pos) noexcept {
    if (!sdp || pos < 0) return nullptr;
    return static_cast<sdp_media_t *>(osip_list_get(&sdp->m_medias, pos));
}

const char *first_payload(sdp_media_t *m) noexcept {
    return m ? static_cast<const char *>(osip_list_get(&m->m_payloads, 0)) : nullptr;
}

// The value of the first attribute called `field` that has a value.
const char *attribute_value(osip_list_t *attributes, const char *field) noexcept {
    for (int i = 0; i < osip_list_size(attributes); ++i) {
        auto *a = static_cast<sdp_attribute_t *>(osip_list_get(attributes, i));
        if (a && a->a_att_field && a->a_att_value && strcasecmp(a->a_att_field, field) == 0) return a->a_att_value;
    }
    return nullptr;
}

// The offer's rtpmap value for a payload: the one that is the number and a space
// (or the bare number, a name the parser's trimming left empty).
const char *offered_rtpmap(sdp_media_t *m, const char *payload) noexcept {
    size_t n = strlen(payload);
    for (int i = 0; i < osip_list_size(&m->a_attributes); ++i) {
        auto *a = static_cast<sdp_attribute_t *>(osip_list_get(&m->a_attributes, i));
        if (!a || !a->a_att_field || !a->a_att_value || strcasecmp(a->a_att_field, "rtpmap") != 0) continue;
        const char *v = a->a_att_value;
        // The character after the number has to be checked, or payload "9" would take the value
        // "97 G729/8000". Reading v[n] stays inside the string because the first n characters have
        // just matched. A bare "97" is returned rather than null, so osip_rfc3264_find_audio still
        // compares by name, finds none and rejects it instead of falling back to the number.
        if (strncasecmp(v, payload, n) == 0 && (v[n] == ' ' || v[n] == '\0')) return v;
    }
    return nullptr;
}

// The first direction attribute of an attribute list, or null.
const char *direction_of(osip_list_t *attributes) noexcept {
    // The result is one of these literals, not the offer's own spelling, which lets
    // answering_direction compare with plain strcmp.
    static constexpr const char *directions[] = {"sendrecv", "sendonly", "recvonly", "inactive"};
    for (int i = 0; i < osip_list_size(attributes); ++i) {
        auto *a = static_cast<sdp_attribute_t *>(osip_list_get(attributes, i));
        if (!a || !a->a_att_field) continue;
        for (const char *d : directions)
            if (strcasecmp(a->a_att_field, d) == 0) return d;
    }
    return nullptr;
}

// Mirrors the offer as seen from our side: their sendonly is our recvonly. Null means no line is
// written, both for "sendrecv" and for no attribute, since sendrecv is what SDP assumes by
// default.
const char *answering_direction(const char *offered) noexcept {
    if (!offered) return nullptr;
    if (strcmp(offered, "sendonly") == 0) return "recvonly";
    if (strcmp(offered, "recvonly") == 0) return "sendonly";
    if (strcmp(offered, "inactive") == 0) return "inactive";
    return nullptr;
}

// A time value of the offer is copied only when it is a plain decimal number.
bool is_number(const char *s) noexcept {
    if (!s || !*s) return false;
    for (; *s; ++s)
        if (*s < '0' || *s > '9') return false;
    return true;
}

// A token of the offer copied into the skeleton: it must not bring its own line
// breaks or blanks into a line of ours.
bool is_token(const char *s) noexcept {
    if (!s || !*s) return false;
    for (; *s; ++s)
        if (is_space(*s)) return false;
    return true;
}

}  // namespace

osip_rfc3264 *osip_rfc3264_create() noexcept {
    auto *cnf = new (std::nothrow) osip_rfc3264;
    if (!cnf) LOG("malloc fail: codec list");
    return cnf;
}

void osip_rfc3264_free(osip_rfc3264 *cnf) noexcept { delete cnf; }

// Builds one audio entry and puts it in the first empty slot: pt 0 with "PCMU/8000" becomes
// payload "0" and rtpmap "0 PCMU/8000". The entry is moved into the list as the last step, so a -1
// leaves the list as it was. A full list is also -1.
int add_media(osip_rfc3264 *cnf, int pt, const char *name) noexcept {
    if (!cnf || !name) {
        LOG("critical:parameter is null!");
        return -1;
    }
    int slot = 0;
    while (slot < RFC3264_MAX_AUDIO && cnf->audio[slot]) ++slot;
    if (slot == RFC3264_MAX_AUDIO) {
        LOG("media init error!");
        return -1;
    }
    sdp_media_t *raw = nullptr;
    if (sdp_media_init(&raw) != 0 || !raw) {
        LOG("media init error!");
        return -1;
    }
    rfc3264_media_ptr m(raw);
    char text[32];
    snprintf(text, sizeof(text), "%d", pt);
    m->m_media = osip_strdup("audio");
    m->m_proto = osip_strdup("RTP/AVP");
    char *payload = osip_strdup(text);
    // Attaching the payload is the last operand, so on each failure here the string does not yet
    // belong to the media and has to be freed separately; m releases the rest.
    if (!m->m_media || !m->m_proto || !payload || osip_list_add(&m->m_payloads, payload, -1) < 0) {
        osip_free(payload);
        LOG("media init error!");
        return -1;
    }
    sdp_attribute_t *a = nullptr;
    if (sdp_attribute_init(&a) != 0 || !a) {
        LOG("attribute init error!");
        return -1;
    }
    std::string value = std::string(text) + " " + name;
    a->a_att_field = osip_strdup("rtpmap");
    a->a_att_value = osip_strdup(value.c_str());
    if (!a->a_att_field || !a->a_att_value || osip_list_add(&m->a_attributes, a, -1) < 0) {
        // The attribute has not joined the media's list at this point, so m would not free it.
        sdp_attribute_free(a);
        LOG("attribute init error!");
        return -1;
    }
    cnf->audio[slot] = std::move(m);
    return 0;
}

// Pointers handed out earlier by osip_rfc3264_get, osip_rfc3264_find_audio or osip_rfc3264_match
// dangle after this call.
int osip_rfc3264_reset_media(osip_rfc3264 *cnf) noexcept {
    if (!cnf) return -1;
    for (auto &m : cnf->audio) m.reset();
    for (auto &m : cnf->video) m.reset();
    for (auto &m : cnf->t38) m.reset();
    for (auto &m : cnf->app) m.reset();
    return 0;
}

// Treats the four arrays as one row: audio, video, t38, app. Position RFC3264_MAX_AUDIO is
// therefore video[0]. An unused slot gives null just as a position past the end does, so a null
// does not mean that later positions are empty.
sdp_media_t *osip_rfc3264_get(osip_rfc3264 *cnf, int pos) noexcept {
    if (!cnf || pos < 0) return nullptr;
    if (pos < RFC3264_MAX_AUDIO) return cnf->audio[pos].get();
    pos -= RFC3264_MAX_AUDIO;
    if (pos < RFC3264_MAX_VIDEO) return cnf->video[pos].get();
    pos -= RFC3264_MAX_VIDEO;
    if (pos < RFC3264_MAX_T38) return cnf->t38[pos].get();
    pos -= RFC3264_MAX_T38;
    if (pos < RFC3264_MAX_APP) return cnf->app[pos].get();
    return nullptr;
}

// Writes the answer as SDP text with a zero origin and address, and one media line per offered
// one, with port 0 and no payloads. Codecs are added by osip_rfc3264_complete_answer once the text
// has been parsed into a message; that function leaves the port alone.
int osip_rfc3264_prepare_answer(osip_rfc3264 *cnf, sdp_message_t *remote, char *buf, size_t size) noexcept {
    if (!cnf || !remote || !buf || size == 0) {
        LOG("critical:parameter is null!");
        return -1;
    }
    // String growth can throw when memory is short, and an exception leaving this noexcept
    // function would end the process.
    try {
        std::string s = "v=0\r\no=- 0 0 IN IP4 0.0.0.0\r\ns=-\r\nc=IN IP4 0.0.0.0\r\n";
        int times = 0;
        for (int i = 0; i < osip_list_size(&remote->t_descrs); ++i) {
            auto *td = static_cast<sdp_time_descr_t *>(osip_list_get(&remote->t_descrs, i));
            if (!td) continue;
            // The two times are copied as a pair or not at all: start "0" with a missing stop
            // gives "t=0 0".
            bool whole = is_number(td->t_start_time) && is_number(td->t_stop_time);
            s += "t=";
            s += whole ? td->t_start_time : "0";
            s += ' ';
            s += whole ? td->t_stop_time : "0";
            s += "\r\n";
            ++times;
            for (int r = 0; r < osip_list_size(&td->r_repeats); ++r) {
                auto *rep = static_cast<const char *>(osip_list_get(&td->r_repeats, r));
                // A repeat value contains blanks by nature, so is_token would not do here; line
                // breaks are what must be kept out.
                if (rep && *rep && !strpbrk(rep, "\r\n")) s += std::string("r=") + rep + "\r\n";
            }
        }
        // SDP requires at least one time line, even when the offer brought none.
        if (times == 0) s += "t=0 0\r\n";
        const char *session_dir = direction_of(&remote->a_attributes);
        for (int i = 0; i < osip_list_size(&remote->m_medias); ++i) {
            sdp_media_t *m = media_at(remote, i);
            // Every offered line gets its answer line, so positions stay aligned.
            const char *media = m && is_token(m->m_media) ? m->m_media : "unknown";
            const char *proto = m && is_token(m->m_proto) ? m->m_proto : "RTP/AVP";
            s += std::string("m=") + media + " 0 " + proto + "\r\n";
            const char *dir = m ? direction_of(&m->a_attributes) : nullptr;
            // A direction on the media line overrides the session's. With a sendonly session, a
            // media line without a direction is answered recvonly, while one marked sendrecv gets
            // no direction line.
            if (const char *answer = answering_direction(dir ? dir : session_dir)) s += std::string("a=") + answer + "\r\n";
        }
        // The extra byte is the terminating NUL. Checking before the copy leaves buf untouched
        // when the text does not fit.
        if (s.size() + 1 > size) {
            LOG("answer skeleton does not fit: %zu bytes", s.size());
            return -1;
        }
        memcpy(buf, s.c_str(), s.size() + 1);
        return 0;
    } catch (...) {
        LOG("malloc fail: answer skeleton");
        return -1;
    }
}

// Fills audio[] with the local entries that answer the offered payloads, in the offer's order, and
// returns how many. A line that is not audio gives 0, a missing line or bad argument -1. The
// entries still belong to cnf.
int osip_rfc3264_match(osip_rfc3264 *cnf, sdp_message_t *remote, int pos_media, sdp_media_t *audio[],
                       int room) noexcept {
    if (!cnf || !remote || (!audio && room > 0)) return -1;
    sdp_media_t *m = media_at(remote, pos_media);
    if (!m) return -1;
    if (!m->m_media || strcasecmp(m->m_media, "audio") != 0) return 0;
    int n = 0;
    for (int i = 0; i < osip_list_size(&m->m_payloads) && n < room; ++i) {
        auto *payload = static_cast<const char *>(osip_list_get(&m->m_payloads, i));
        if (!payload || !*payload) continue;
        sdp_media_t *e = osip_rfc3264_find_audio(cnf, payload, offered_rtpmap(m, payload));
        if (!e) continue;
        // Two offered payloads can lead to one entry: with G729 and PCMU in the list, an offer of
        // 18, 0 and 97 as "G729AB/8000" gives G729 and PCMU, and the third is dropped.
        bool taken = false;
        for (int k = 0; k < n; ++k) taken = taken || audio[k] == e;
        if (!taken) audio[n++] = e;
    }
    return n;
}

// Adds one codec to a media line of the parsed skeleton; call it once for each codec to be
// answered. Payload number and rtpmap are both copied from the list entry, so they agree with each
// other.
int osip_rfc3264_complete_answer(osip_rfc3264 *cnf, sdp_message_t *, sdp_message_t *answer, sdp_media_t *codec,
                                 int pos_media) noexcept {
    if (!cnf || !answer || !codec) return -1;
    if (!media_at(answer, pos_media)) return -1;
    const char *payload = first_payload(codec);
    const char *rtpmap = attribute_value(&codec->a_attributes, "rtpmap");
    if (!payload || !rtpmap) return -1;
    char *p = osip_strdup(payload);
    // Once added, the string belongs to the answer; until then it is ours to free. The same holds
    // for field and value below.
    if (!p || sdp_message_m_payload_add(answer, pos_media, p) != 0) {
        osip_free(p);
        return -1;
    }
    char *field = osip_strdup("rtpmap");
    char *value = osip_strdup(rtpmap);
    if (!field || !value || sdp_message_a_attribute_add(answer, pos_media, field, value) != 0) {
        osip_free(field);
        osip_free(value);
        return -1;
    }
    return 0;
}

// Returns the first entry that fits, in list order. With an rtpmap the codec name decides; without
// one, as offers may do for static payloads such as "0", the payload number in name is compared.
sdp_media_t *osip_rfc3264_find_audio(osip_rfc3264 *cnf, const char *name, const char *rtpmap) noexcept {
    if (!cnf) return nullptr;
    for (auto &entry : cnf->audio) {
        sdp_media_t *e = entry.get();
        // The first empty slot ends the list: add_media fills the lowest free one and
        // osip_rfc3264_reset_media clears them all, so no gaps arise.
        if (!e) break;
        if (rtpmap) {
            for (int i = 0; i < osip_list_size(&e->a_attributes); ++i) {
                auto *a = static_cast<sdp_attribute_t *>(osip_list_get(&e->a_attributes, i));
                if (a && a->a_att_field && strcasecmp(a->a_att_field, "rtpmap") == 0 && same_codec(a->a_att_value, rtpmap))
                    return e;
            }
            // A failed name comparison must not fall through to the number, since a dynamic number
            // such as 97 can stand for different codecs on the two sides.
            continue;
        }
        const char *payload = first_payload(e);
        if (!payload || !name) continue;
        LOG("compare between %s and %s", payload, name);
        if (strcasecmp(payload, name) == 0) return e;
    }
    return nullptr;
}
