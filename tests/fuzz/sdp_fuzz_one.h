// One received SDP body through every path that reads a far end's SDP: the
// parser (and the text rendered back from what it kept), the two answer
// builders of a line whose call has a gateway channel, the codec choice and
// address reading of the channel set-up on a second line that has no gateway
// client (the choice runs, the request then fails), and the T.38, packet-time
// and telephone-event readers. Shared by the libFuzzer target and by the unit
// test that replays the kept corpus.
//
// The phone has no application around it, so it has no resolver: a connection
// address that is a name fails without any lookup leaving the process.
#pragma once

#include <arpa/inet.h>

#include <osipparser2/osip_port.h>
#include <osipparser2/sdp_message.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "core/app.h"
#include "line/call.h"
#include "line/line.h"
#include "media/channel.h"
#include "media/mgcli.h"
#include "media/mgproto.h"
#include "media/sdp.h"
#include "phone/group.h"
#include "phone/phone.h"

namespace sdp_fuzz {

// Where the answering line's gateway channel sends its RTP from.
constexpr const char *k_rtp_ip = "192.0.2.7";
constexpr int k_rtp_port = 16384;

struct sdp_free {
    void operator()(sdp_message_t *s) const noexcept { sdp_message_free(s); }
};
using sdp_ptr = std::unique_ptr<sdp_message_t, sdp_free>;

struct rig {
    phone ph;
    media_gateway_info info;
    device_info dev;
    line *answering = nullptr;  // its call has a channel on a gateway client
    line *bare = nullptr;       // no gateway client
    call *answer_call = nullptr;
    call *bare_call = nullptr;
    bool ok = false;

    rig() {
        if (phone_init(&ph, nullptr) != 0) return;
        group *g = group_create(&ph);
        if (!g) return;
        klist_push_back(&ph.groups, g);
        answering = line_create(g);
        bare = line_create(g);
        if (!answering || !bare) return;
        klist_push_back(&g->lines, answering);
        klist_push_back(&g->lines, bare);
        answering->id = 1;
        bare->id = 2;

        auto *h = new mgcli;
        auto s = std::make_unique<mgcli_session>();
        s->owner = h;
        s->table.session_id = 0;
        auto ch = std::make_unique<channel_info>();
        ch->id = 1;
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_port = htons(k_rtp_port);
        inet_pton(AF_INET, k_rtp_ip, &sin.sin_addr);
        ch->local_rtp = sin;
        s->table.channels[0] = std::move(ch);
        s->table.channel_count = 1;
        h->sessions[0] = std::move(s);
        answering->mgcli.reset(h);

        for (const char *name : {"ulaw", "alaw", "g729", "g7231"}) {
            media_fmt f;
            f.name = name;
            dev.fmts.push_back(f);
        }
        dev.type = "audio";
        dev.name = "dsp";
        info.devices.push_back(dev);
        answering->mg_info = &info;
        bare->mg_info = &info;

        answer_call = call_create(answering);
        bare_call = call_create(bare);
        if (!answer_call || !bare_call) return;
        answer_call->session_id = 0;
        answer_call->channel_id = 1;
        answering->call = answer_call;
        // A session and channel that the missing client would have held.
        bare_call->session_id = 0;
        bare_call->channel_id = 1;
        bare->call = bare_call;
        ok = true;
    }
};

inline rig &the_rig() {
    static rig r;
    return r;
}

// What one input came to.
struct outcome {
    bool parsed = false;
    int answers = 0;          // answers built (0..2)
    int bad_answers = 0;      // answers that do not parse back, or whose live m= lines are not exactly one of ours
    int init_media_ok = 0;    // channel set-ups that succeeded (none can: there is no gateway client)
    int t38_rc = -2;          // get_t38_fmt_from_sdp
};

inline sdp_ptr parse_text(const char *text) {
    sdp_message_t *s = nullptr;
    if (sdp_message_init(&s) != 0 || !s) return nullptr;
    if (sdp_parse_received(s, text) != 0) {
        sdp_message_free(s);
        return nullptr;
    }
    return sdp_ptr(s);
}

inline sdp_ptr clone(sdp_message_t *s) {
    sdp_message_t *c = nullptr;
    if (!s || sdp_message_clone(s, &c) != 0) return nullptr;
    return sdp_ptr(c);
}

// An answer is sound when its text parses back and it has exactly one m= line
// with a port other than 0: ours, with at least one format.
inline bool answer_is_sound(sdp_message_t *a) {
    char *text = nullptr;
    if (sdp_message_to_str(a, &text) != 0 || !text) return false;
    sdp_ptr back = parse_text(text);
    osip_free(text);
    if (!back) return false;
    int live = 0;
    char port[8];
    snprintf(port, sizeof(port), "%d", k_rtp_port);
    for (int i = 0; auto *m = static_cast<sdp_media_t *>(osip_list_get(&back->m_medias, i)); ++i) {
        if (!m->m_port || strcmp(m->m_port, "0") == 0) continue;
        ++live;
        if (strcmp(m->m_port, port) != 0 || osip_list_size(&m->m_payloads) == 0) return false;
    }
    return live == 1;
}

inline outcome feed(const uint8_t *data, size_t size) {
    outcome out;
    rig &r = the_rig();
    if (!r.ok) return out;
    // The settings the answers depend on, as a running device has them.
    gi_outband_dtmf_type = 1;
    gi_dtmf_pt = 101;
    gi_alias_codec = 0;
    gi_fast_crypt = 0;
    gi_set_ptime = -1;
    r.answering->t38 = 1;
    r.answer_call->dtmf_pt = 101;
    line_media_init(r.answering);

    std::string text(reinterpret_cast<const char *>(data), size);
    sdp_ptr remote = parse_text(text.c_str());
    if (!remote) return out;
    out.parsed = true;
    char *rendered = nullptr;
    if (sdp_message_to_str(remote.get(), &rendered) == 0) osip_free(rendered);

    // The two answer builders.
    sdp_ptr line_answer(line_create_local_sdp(r.answering, remote.get()));
    sdp_ptr call_answer(call_create_local_sdp(r.answer_call, remote.get()));
    for (sdp_message_t *a : {line_answer.get(), call_answer.get()}) {
        if (!a) continue;
        ++out.answers;
        // A T.38 answer has its one image line; an audio answer its one audio line.
        if (!answer_is_sound(a)) ++out.bad_answers;
    }

    // The channel set-up: the codec chosen from the far end's SDP itself, then
    // from our answer to it, the address from the far end's SDP.
    call *c = r.bare_call;
    c->remote_sdp.reset(clone(remote.get()).release());
    c->local_sdp.reset(clone(remote.get()).release());
    if (phone_init_media(&r.ph, c, 1, 0) == 0) ++out.init_media_ok;
    if (call_answer) {
        c->local_sdp.reset(clone(call_answer.get()).release());
        if (phone_init_media(&r.ph, c, 1, 1) == 0) ++out.init_media_ok;
    }
    if (phone_init_media(&r.ph, c, 0, 0) == 0) ++out.init_media_ok;
    c->local_sdp.reset();
    c->remote_sdp.reset();

    media_fmt fmt;
    out.t38_rc = get_t38_fmt_from_sdp(remote.get(), &fmt);
    (void)sdp_get_ptime(remote.get());
    (void)get_sdp_payload_type(remote.get(), "audio", "telephone-event");
    (void)is_t38(r.answering, remote.get());
    gi_set_ptime = -1;
    return out;
}

}  // namespace sdp_fuzz
