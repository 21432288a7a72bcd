// Responses to our INVITE, re-INVITE, BYE and REFER requests.
//
// Every 2xx to an INVITE of ours is acknowledged here, once, as soon as it
// arrives: whatever the line state makes of it, the far end stops re-sending.
// A 200 for a call that is already gone (cancelled or hung up while the answer
// was on its way) is acknowledged and then ended with a BYE. A challenged
// request is re-sent with credentials at most CALL_MAX_AUTH_RESENDS times, the
// count carried from each request's transaction to the next, and only to the
// hosts the account is configured for: a redirect to a stranger gets no
// password. A dialled call follows redirects until it has sent
// CALL_MAX_REDIRECT_INVITES INVITEs.
#include "sip/response.h"

#include <strings.h>

#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "core/app.h"
#include "core/klist.h"
#include "core/log.h"
#include "core/random.h"
#include "line/call.h"
#include "line/line.h"
#include "line/session.h"
#include "media/channel.h"
#include "media/sdp.h"
#include "phone/alias.h"
#include "phone/contact.h"
#include "phone/group.h"
#include "phone/phone.h"
#include "sip/digest.h"
#include "sip/phone_call.h"
#include "sip/register.h"
#include "sip/sipmsg.h"
#include "sip/sipstack.h"

namespace {

struct msg_free {
    void operator()(osip_message_t *m) const noexcept { osip_message_free(m); }
};
using msg_ptr = std::unique_ptr<osip_message_t, msg_free>;
using sdp_ptr = std::unique_ptr<sdp_message_t, call_sdp_free>;
struct text_free {
    void operator()(char *t) const noexcept { osip_free(t); }
};
using text_ptr = std::unique_ptr<char, text_free>;
struct to_free {
    void operator()(osip_to_t *t) const noexcept { osip_to_free(t); }
};
using to_ptr = std::unique_ptr<osip_to_t, to_free>;

app *app_of(osip_transaction_t *tr) noexcept {
    return tr ? static_cast<app *>(osip_transaction_get_your_instance(tr)) : nullptr;
}

line *line_of(call *c) noexcept { return c ? static_cast<line *>(obj_find_parent(c, "line")) : nullptr; }
group *group_of(line *l) noexcept { return l ? static_cast<group *>(obj_find_parent(l, "group")) : nullptr; }

bool cseq_method_is(osip_message_t *msg, const char *method) noexcept {
    return msg && msg->cseq && msg->cseq->method && strcmp(msg->cseq->method, method) == 0;
}

// The first line (groups, then lines) whose current call matches.
line *find_line(phone *p, void *key, klist_cmp_fn match) noexcept {
    for (klist_item *gi = p->groups.head; gi; gi = gi->next) {
        auto *g = static_cast<group *>(gi->obj);
        if (!g) continue;
        if (auto *l = static_cast<line *>(klist_search_ex(&g->lines, key, match))) return l;
    }
    return nullptr;
}

// The SDP body of a message: 1 none or not SDP (logged), -1 unparsable, 0 parsed.
int get_sdp_of(osip_message_t *msg, sdp_ptr *out) noexcept {
    osip_body_t *body = nullptr;
    if (osip_message_get_body(msg, 0, &body) < 0 || !body || !body->body || body->length == 0) {
        LOG("no body in message!");
        return 1;
    }
    osip_content_type_t *ct = osip_message_get_content_type(msg);
    if (!ct || !ct->type || !ct->subtype || strcasecmp(ct->type, "application") != 0 ||
        strcasecmp(ct->subtype, "sdp") != 0) {
        LOG("no sdp in message!");
        return 1;
    }
    sdp_message_t *sdp = nullptr;
    if (sdp_message_init(&sdp) != 0 || !sdp) {
        LOG("sdp message init error!");
        return -1;
    }
    sdp_ptr owned(sdp);
    try {
        std::string text(body->body, body->length);
        if (sdp_parse_received(sdp, text.c_str()) != 0) {
            LOG("sdp error!");
            return -1;
        }
        LOG("%s", text.c_str());
    } catch (...) {
        return -1;
    }
    *out = std::move(owned);
    return 0;
}

// The connection address of an SDP: the session's, else the first media line's.
const char *sdp_address(sdp_message_t *sdp) noexcept {
    if (!sdp) return nullptr;
    if (const char *a = sdp_message_c_addr_get(sdp, -1, 0)) return a;
    return sdp_message_c_addr_get(sdp, 0, 0);
}

// What the channel is set from: address, first media port and first payload.
std::string media_key(sdp_message_t *sdp) {
    if (!sdp) return std::string();
    const char *addr = sdp_address(sdp);
    const char *port = sdp_message_m_port_get(sdp, 0);
    const char *pt = sdp_message_m_payload_get(sdp, 0, 0);
    return std::string(addr ? addr : "") + " " + (port ? port : "") + " " + (pt ? pt : "");
}

// A caller dialog for the call from this response, unless the call has one:
// a second fork's answer neither replaces nor leaks the first fork's dialog.
int ensure_dialog(call *c, osip_message_t *msg) noexcept {
    if (c->dialog) return 0;
    osip_dialog_t *d = nullptr;
    if (osip_dialog_init_as_uac(&d, msg) != 0 || !d) {
        LOG("dialog init failed");
        return -1;
    }
    c->dialog.reset(d);
    return 0;
}

// Route set and remote Contact, only from a response of the call's own dialog.
void update_dialog(call *c, osip_message_t *msg) noexcept {
    if (!c->dialog) return;
    if (osip_dialog_match_as_uac(c->dialog.get(), msg) != 0 && c->dialog->remote_tag) {
        LOG("a response of another fork: the call keeps its dialog");
        return;
    }
    osip_dialog_update_route_set_as_uac(c->dialog.get(), msg);
}

// The host part of "host[:port]".
std::string host_of(const std::optional<std::string> &s) {
    if (!s || s->empty()) return std::string();
    return s->substr(0, s->find(':'));
}

// Credentials go only to the account's own servers: the host the challenged
// request was sent to must be its registrar, proxy or outbound proxy.
bool trusted_challenger(alias *a, osip_message_t *challenged) noexcept {
    if (!a || !challenged) return false;
    try {
        std::string host;
        int port = 0;
        if (sipmsg_get_destination(challenged, &host, &port) != 0 || host.empty()) return false;
        for (const auto *s : {&a->s_server, &a->s_proxy, &a->s_outbound_proxy}) {
            std::string h = host_of(*s);
            if (!h.empty() && strcasecmp(h.c_str(), host.c_str()) == 0) return true;
        }
        LOG("challenge for a request to %s: that host gets no credentials", host.c_str());
    } catch (...) {
    }
    return false;
}

// The account a request of ours was sent for: the one holding its From number.
alias *alias_of_request(phone *p, osip_message_t *req) noexcept {
    const char *user = req && req->from && req->from->url ? req->from->url->username : nullptr;
    if (!user) return nullptr;
    for (klist_item *gi = p->groups.head; gi; gi = gi->next) {
        auto *g = static_cast<group *>(gi->obj);
        if (!g) continue;
        if (auto *a = static_cast<alias *>(klist_search_ex(&g->aliases, const_cast<char *>(user),
                                                           alias_search_by_dial_digits)))
            return a;
    }
    return nullptr;
}

void clear_invite_ref(phone *p, osip_transaction_t *tr) noexcept {
    for (klist_item *gi = p->groups.head; gi; gi = gi->next) {
        auto *g = static_cast<group *>(gi->obj);
        for (klist_item *ai = g ? g->aliases.head : nullptr; ai; ai = ai->next) {
            auto *a = static_cast<alias *>(ai->obj);
            if (a && a->invite_transaction == tr) a->invite_transaction = nullptr;
        }
    }
}

// Closes the call's media and destroys it, unlinked from its line first.
void drop_call(phone *p, call *c) noexcept {
    if (!c) return;
    if (c->session_id >= 0) phone_close_media(p, c);
    if (line *l = line_of(c)) {
        if (l->call == c) l->call = nullptr;
        klist_remove_get(&l->calls, c, call_simple_cmp);
    }
    call_destroy(c);
}

// A 200 for a call that no longer exists: acknowledge it, then hang up.
// A call of ours whose dialog has the answer's Call-ID and our own tag in its
// From: a 2xx from another fork of an INVITE we sent. An answer naming no call
// of ours is nobody's to acknowledge: ACK and BYE would go wherever its
// Contact points.
bool fork_of_our_call(phone *p, osip_message_t *ok) noexcept {
    if (!p || !ok || !ok->call_id || !ok->call_id->number || !ok->from) return false;
    osip_generic_param_t *tag = nullptr;
    if (osip_from_get_tag(ok->from, &tag) != 0 || !tag || !tag->gvalue) return false;
    char *id = nullptr;
    if (osip_call_id_to_str(ok->call_id, &id) != 0 || !id) return false;
    const text_ptr id_text(id);
    auto ours = [&](call *c) {
        const osip_dialog_t *d = c && c->dialog ? c->dialog.get() : nullptr;
        return d && d->call_id && d->local_tag && strcmp(d->call_id, id) == 0 && strcmp(d->local_tag, tag->gvalue) == 0;
    };
    for (klist_item *gi = p->groups.head; gi; gi = gi->next)
        for (klist_item *li = static_cast<group *>(gi->obj)->lines.head; li; li = li->next) {
            auto *l = static_cast<line *>(li->obj);
            if (ours(l->call)) return true;
            for (klist_item *ci = l->calls.head; ci; ci = ci->next)
                if (ours(static_cast<call *>(ci->obj))) return true;
        }
    return false;
}

void ack_and_bye(phone *p, osip_message_t *ok) noexcept {
    line *l = phone_first_line(p);
    if (!l) return;
    LOG("200 for a call that is gone: ACK, then BYE");
    call tmp;
    call_init(&tmp, l);
    osip_dialog_t *d = nullptr;
    if (osip_dialog_init_as_uac(&d, ok) != 0 || !d) {
        LOG("dialog init failed");
        return;
    }
    tmp.dialog.reset(d);
    phone_ack(p, &tmp);
    osip_message_t *bye = nullptr;
    if (build_bye_msg(&bye, p, &tmp) != 0 || !bye) {
        LOG("build bye msg error!");
        return;
    }
    phone_send_request(p, bye, NICT, nullptr);
    // The stand-in call owned nothing of the line's: its members go with it,
    // without call_destroy's clean-up of the line.
}

// The call and line a response to our INVITE or re-INVITE belongs to.
struct invite_target {
    ct_session *session = nullptr;
    call *c = nullptr;
    line *l = nullptr;
    bool reinvite = false;
};

invite_target find_invite_target(phone *p, osip_transaction_t *tr) noexcept {
    invite_target t;
    // The leg of a transfer session to its target: only the second call's own
    // INVITE, never a re-INVITE on the first call's dialog.
    if ((t.session = phone_search_ct_session_by_second_transaction(p, tr))) {
        t.c = t.session->second_call;
        t.l = line_of(t.c);
        return t;
    }
    if ((t.l = find_line(p, tr, line_search_trans_cmp))) {
        t.c = t.l->call;
        return t;
    }
    if ((t.c = phone_search_call_by_reinv_trans(p, tr))) {
        t.l = line_of(t.c);
        t.reinvite = true;
    }
    return t;
}

// A final failure of our INVITE or re-INVITE.
void failure_ending(phone *p, osip_transaction_t *tr, const invite_target &t) noexcept {
    if (t.session && t.session->second_call == t.c && t.c) {
        ct_session_post(t.session, CTE_REMOTE_BUSY);
        if (t.session->second_call == t.c) {
            t.session->second_call = nullptr;
            drop_call(p, t.c);
        }
    } else if (t.reinvite && t.l && t.c && t.l->call != t.c && t.c->kind == CALL_KIND_CONFERENCE) {
        // The held member refused to join the local conference: it stays held
        // and the line goes back to its own call.
        if (t.c->reinvite_tr == tr) t.c->reinvite_tr = nullptr;
        line_post(t.l, LNE_REINVITE_FAIL);
    } else if (t.l && t.l->call == t.c && t.c) {
        if (t.c->session_id >= 0) phone_close_media(p, t.c);
        line_post(t.l, t.c->reinvite_tr == tr ? LNE_REINVITE_FAIL : LNE_REMOTE_BUSY);
        if (call *left = std::exchange(t.l->call, nullptr)) call_destroy(left);
    }
    clear_invite_ref(p, tr);
}

// Re-sends a challenged INVITE or re-INVITE with credentials. 0 when it went out.
int resend_invite(phone *p, osip_transaction_t *tr, osip_message_t *msg, const invite_target &t) noexcept {
    osip_message_t *first = tr->orig_request;
    const bool reinvite = t.c->reinvite_tr == tr;
    try {
        alias *a = phone_search_alias_by_inv_transaction(p, tr);
        to_ptr to;
        if (a && !reinvite) {
            const char *user = msg->to && msg->to->url ? msg->to->url->username : nullptr;
            osip_to_t *n = nullptr;
            std::string text = std::string("<sip:") + (user ? user : "") + "@" + (a->s_proxy ? *a->s_proxy : "") + ">";
            if (osip_to_init(&n) != 0 || !n) return -1;
            to.reset(n);
            if (osip_to_parse(n, text.c_str()) != 0) {
                LOG("contact error!");
                return -1;
            }
        }
        if (!a) a = t.c->alias ? t.c->alias : get_registered_alias(group_of(t.l));
        if (!a) {
            LOG("No alias found!");
            return -1;
        }
        if (!trusted_challenger(a, first)) return -1;

        osip_message_t *raw = nullptr;
        if (reinvite) {
            if (build_reinvite_msg2(&raw, p, t.c, a) != 0 || !raw) {
                LOG("build reinvite message error!");
                return -1;
            }
        } else {
            // The builder takes the number from the line's current call; the
            // challenged call stands in for it while the INVITE is built.
            call *current = std::exchange(t.l->call, t.c);
            int r = build_invite_msg(&raw, p, t.l, to ? to.get() : msg->to, msg->call_id, msg->from, 0);
            t.l->call = current;
            if (r != 0 || !raw) {
                LOG("build invite msg error!");
                return -1;
            }
            set_replaces_header(first, raw);
        }
        msg_ptr m(raw);
        // The same offer as the challenged request: a hold stays a hold.
        osip_body_t *body = nullptr;
        if (osip_message_get_body(first, 0, &body) < 0 || !body || !body->body) {
            LOG("no sdp in the challenged request!");
            return -1;
        }
        if (m->content_length) {
            osip_content_length_free(m->content_length);
            m->content_length = nullptr;
        }
        osip_message_set_content_type(m.get(), "application/sdp");
        osip_message_set_content_length(m.get(), std::to_string(body->length).c_str());
        osip_message_set_body(m.get(), body->body, body->length);
        contact *ct = get_contact_from_msg(msg, a);
        if (!ct) {
            LOG("can not get contact");
            return -1;
        }
        osip_proxy_authenticate_t *proxy = nullptr;
        osip_www_authenticate_t *www = nullptr;
        osip_message_get_proxy_authenticate(msg, 0, &proxy);
        osip_message_get_www_authenticate(msg, 0, &www);
        if (proxy) {
            if (add_proxy_auth(m.get(), a, t.c, ct, proxy) != 0) {
                LOG("add proxy auth error!");
                return -1;
            }
        } else if (www) {
            if (add_www_auth(m.get(), a, t.c, ct, www) != 0) {
                LOG("add www auth error!");
                return -1;
            }
        }
        osip_message_t *sent = m.get();
        osip_transaction_t *next = nullptr;
        if (phone_send_request(p, m.release(), ICT, &next) != 0) {
            LOG("something wrong!");
            return -1;
        }
        set_request_auth_resends(next, request_auth_resends(tr) + 1);
        a->invite_transaction = next;
        LOG("old trans(%p),new trans(%p)", static_cast<void *>(tr), static_cast<void *>(next));
        if (reinvite) {
            t.c->reinvite_tr = next;
            t.c->reinvite_pending = 0;
        } else {
            t.c->invite_tr = next;
            t.c->invite_req = sent;
            t.c->auth_tries++;
        }
        return 0;
    } catch (...) {
        LOG("malloc error!");
        return -1;
    }
}

const sipmsg_auth_ops k_auth_ops = {add_proxy_auth2, add_www_auth2};

// The line's current call whose dialog the REFER response matches gets the event.
void refer_outcome_without_session(phone *p, osip_message_t *msg, int event) noexcept {
    LOG("no transfer session found for refer response!");
    call *c = phone_search_call_by_dialog_uac(p, msg);
    if (!c) {
        LOG("no call found for refer response!");
        return;
    }
    line *l = line_of(c);
    if (!l || l->call != c) {
        LOG("not current call!");
        return;
    }
    line_post(l, event);
}

// The session a REFER of ours belongs to: the one whose first call it went out
// on. A response on the consultation call's dialog is no answer to it.
ct_session *refer_session(phone *p, osip_message_t *msg) noexcept {
    return phone_search_ct_session_by_first_dialog_uac(p, msg);
}

// The client transaction the stack made last: a re-send builder that makes its
// own transaction leaves it at the end of the stack's list.
osip_transaction_t *newest_nict(phone *p) noexcept {
    if (!p->osip) return nullptr;
    const int n = osip_list_size(&p->osip->osip_nict_transactions);
    return n > 0 ? static_cast<osip_transaction_t *>(osip_list_get(&p->osip->osip_nict_transactions, n - 1)) : nullptr;
}

// A challenged REFER goes out again on the dialog and CSeq of the call it was
// sent on, with credentials, at most CALL_MAX_AUTH_RESENDS times and only to
// the account's own servers. 0 when it went out.
int resend_refer(phone *p, osip_transaction_t *tr, osip_message_t *msg, call *c) noexcept {
    if (!c || !tr->orig_request) return -1;
    const int resends = request_auth_resends(tr);
    if (resends >= CALL_MAX_AUTH_RESENDS) {
        LOG("REFER challenged %d times: not sent again", resends + 1);
        return -1;
    }
    alias *a = c->alias ? c->alias : alias_of_request(p, tr->orig_request);
    if (!trusted_challenger(a, tr->orig_request)) return -1;
    if (build_refer_msg_with_auth(tr->orig_request, msg, msg, c->contact, c, &k_auth_ops) != 0) return -1;
    osip_transaction_t *next = newest_nict(p);
    if (next && next != tr) set_request_auth_resends(next, resends + 1);
    return 0;
}

// The status of a message/sipfrag body: "SIP/2.0 " and three digits from 100
// to 699 that end the text or are followed by a space, CR or LF. -1 for
// anything else (empty, no status line, junk, "SIP/2.0 99999").
int sipfrag_status(const char *body, size_t len) noexcept {
    static constexpr char k_version[] = "SIP/2.0 ";
    constexpr size_t k_version_len = sizeof(k_version) - 1;
    if (!body || len < k_version_len + 3 || strncasecmp(body, k_version, k_version_len) != 0) return -1;
    const char *d = body + k_version_len;
    int status = 0;
    for (int i = 0; i < 3; ++i) {
        if (d[i] < '0' || d[i] > '9') return -1;
        status = status * 10 + (d[i] - '0');
    }
    if (len > k_version_len + 3) {
        const char next = d[3];
        if (next != ' ' && next != '\r' && next != '\n') return -1;
    }
    return status >= 100 && status <= 699 ? status : -1;
}

// "refer", alone or with parameters ("refer;id=93809824").
bool event_is_refer(osip_message_t *req) noexcept {
    osip_header_t *h = nullptr;
    if (osip_message_header_get_byname(req, "event", 0, &h) < 0 || !h || !h->hvalue) return false;
    const char *v = h->hvalue;
    while (*v == ' ' || *v == '\t') ++v;
    if (strncasecmp(v, "refer", 5) != 0) return false;
    const char next = v[5];
    return next == '\0' || next == ';' || next == ' ' || next == '\t';
}

}  // namespace

int set_replaces_header(osip_message_t *first, osip_message_t *next) noexcept {
    if (!first || !next) return -1;
    for (int pos = 0; !osip_list_eol(&first->headers, pos); ++pos) {
        auto *h = static_cast<osip_header_t *>(osip_list_get(&first->headers, pos));
        if (h && h->hname && h->hvalue && strcasecmp(h->hname, "Replaces") == 0)
            return osip_message_set_header(next, h->hname, h->hvalue) == 0 ? 0 : -1;
    }
    return -1;
}

void ict_status_1xx_received(int, osip_transaction_t *tr, osip_message_t *msg) noexcept {
    app *ap = app_of(tr);
    if (!ap || !msg) return;
    phone *p = &ap->phone;
    const int status = msg->status_code;
    // The leg of a transfer session to its target, by its own transaction: a
    // response on the transferor's dialog is never the target ringing.
    if (ct_session *s = phone_search_ct_session_by_second_transaction(p, tr)) {
        if (status != 180 && status != 183) return;
        call *c2 = s->second_call;
        if (!c2->dialog) {
            LOG("init dialog!");
            if (ensure_dialog(c2, msg) != 0) return;
        }
        LOG(LOG_YELLOW "CHECKPOINT" LOG_END);
        update_dialog(c2, msg);
        ct_session_post(s, CTE_REMOTE_RINGING);
        return;
    }
    line *tline = find_line(p, tr, line_search_trans_cmp);
    line *dline = find_line(p, msg, line_search_dialog_uac);
    if (!tline && !dline) {
        LOG("something wrong!");
        return;
    }
    if (status == 100) {
        LOG("100 received!");
        return;
    }
    if (status != 180 && status != 183) return;
    osip_body_t *body = nullptr;
    const bool has_body = osip_message_get_body(msg, 0, &body) >= 0 && body && body->length > 0;
    if (status == 180 && !has_body) {
        LOG("180 received!");
        if (!dline) {
            if (ensure_dialog(tline->call, msg) != 0) return;
            dline = tline;
        }
        update_dialog(dline->call, msg);
        line_post(dline, LNE_REMOTE_RINGING);
        return;
    }
    LOG("183 received!");
    sdp_ptr sdp;
    if (get_sdp_of(msg, &sdp) != 0) return;
    if (!dline) {
        if (ensure_dialog(tline->call, msg) != 0) return;
        dline = tline;
    }
    call *c = dline->call;
    c->ack_cseq = c->dialog->local_cseq;
    update_dialog(c, msg);
    c->remote_sdp = std::move(sdp);
    line_post(dline, LNE_REMOTE_IN_PROG);
}

void ict_status_2xx_received(int, osip_transaction_t *tr, osip_message_t *msg) noexcept {
    app *ap = app_of(tr);
    if (!ap || !msg) return;
    phone *p = &ap->phone;
    LOG(LOG_YELLOW "CHECKPOINT" LOG_END);
    if (msg->status_code != 200) {
        clear_invite_ref(p, tr);
        return;
    }

    // The leg of a transfer session to its target, by its own transaction only.
    if (ct_session *s = phone_search_ct_session_by_second_transaction(p, tr)) {
        call *c2 = s->second_call;
        clear_invite_ref(p, tr);
        if (c2->dialog && c2->dialog->remote_tag && osip_dialog_match_as_uac(c2->dialog.get(), msg) != 0)
            c2->dialog.reset();
        if (ensure_dialog(c2, msg) != 0) return;
        update_dialog(c2, msg);
        sipmsg_dialog_update_tag_as_uac(c2->dialog.get(), msg);
        // Acknowledged at once and once: the session's own ACK of this answer
        // is then none.
        phone_ack(p, c2);
        sdp_ptr sdp;
        if (get_sdp_of(msg, &sdp) != 0) {
            // Answered with nothing the media can be set from: the target
            // failed, and the answered call is hung up.
            LOG("no body!");
            ct_session_post(s, CTE_REMOTE_BUSY);
            if (s->second_call == c2) phone_bye(p, std::exchange(s->second_call, nullptr));
            return;
        }
        c2->remote_sdp = std::move(sdp);
        ct_session_post(s, CTE_REMOTE_ANSWER);
        return;
    }

    // The answer to a re-INVITE.
    if (call *c = phone_search_call_by_reinv_trans(p, tr)) {
        LOG("200 response for re-INVITE");
        phone_ack(p, c);
        c->reinvite_tr = nullptr;
        sdp_ptr sdp;
        if (get_sdp_of(msg, &sdp) != 0) {
            LOG("no body");
        } else if (c->t38) {
            c->remote_sdp = std::move(sdp);
            phone_close_media(p, c);
            phone_close_channel(p, c);
            if (phone_open_media(p, c) != 0) {
                LOG("FUNCTION FAILED");
            } else if (phone_set_t38_channel_info(p, c, 0) != 0) {
                phone_close_channel(p, c);
                phone_close_media(p, c);
                LOG("FUNCTION FAILED");
            } else {
                phone_enable_media(p, c);
            }
        } else {
            // The far end may answer from a new address or with another codec:
            // the channel follows.
            try {
                const bool moved = media_key(c->remote_sdp.get()) != media_key(sdp.get());
                c->remote_sdp = std::move(sdp);
                // A held call's channel is set but stays off.
                if (moved && phone_set_channel_info(p, c) == 0 && !c->reinvite_hold) phone_enable_media(p, c);
            } catch (...) {
            }
        }
        clear_invite_ref(p, tr);
        return;
    }

    // The answer to a new call.
    line *l = find_line(p, tr, line_search_trans_cmp);
    if (!l) {
        ack_and_bye(p, msg);
        clear_invite_ref(p, tr);
        return;
    }
    call *c = l->call;
    // The answer of another fork than the one that rang: the call's dialog is
    // the answering one's.
    if (c->dialog && c->dialog->remote_tag && osip_dialog_match_as_uac(c->dialog.get(), msg) != 0) c->dialog.reset();
    if (ensure_dialog(c, msg) != 0) {
        clear_invite_ref(p, tr);
        return;
    }
    update_dialog(c, msg);
    LOG("update tag!");
    sipmsg_dialog_update_tag_as_uac(c->dialog.get(), msg);
    phone_ack(p, c);
    c->invite_tr = nullptr;
    clear_invite_ref(p, tr);

    sdp_ptr sdp;
    int got = get_sdp_of(msg, &sdp);
    if (got == 0) {
        c->remote_sdp = std::move(sdp);
    } else if (!c->remote_sdp) {
        // Answered, but with nothing the media can be set from: the call
        // cannot go on. Hang up and tell the line.
        LOG("no body");
        phone_bye(p, c);
        line_post(l, LNE_REMOTE_BUSY);
        return;
    }
    get_remote_party_outband_dtmf_type(msg, c);
    const char *addr = sdp_address(c->remote_sdp.get());
    LOG("%s:%s", p->client_addr ? p->client_addr->c_str() : "", addr ? addr : "");
    if (addr && strcmp(addr, "0.0.0.0") == 0) {
        LOG(LOG_YELLOW "CHECKPOINT" LOG_END);
        line_post(l, LNE_HELD);
    } else {
        line_post(l, LNE_REMOTE_ANSWER);
    }
}

int call_stray_2xx_received(phone *p, osip_message_t *msg) noexcept {
    if (!p || !msg || !MSG_IS_RESPONSE(msg) || msg->status_code < 200 || msg->status_code > 299 ||
        !cseq_method_is(msg, "INVITE"))
        return -1;
    if (phone_search_call_by_dialog_uac(p, msg)) {
        LOG("late copy of a call's answer, ignored");
        return 0;
    }
    if (!fork_of_our_call(p, msg)) {
        LOG("2xx for no call of ours, dropped");
        return 0;
    }
    ack_and_bye(p, msg);
    return 0;
}

void ict_status_3xx_received(int, osip_transaction_t *tr, osip_message_t *msg) noexcept {
    app *ap = app_of(tr);
    if (!ap || !msg || !cseq_method_is(msg, "INVITE")) return;
    phone *p = &ap->phone;
    // The transfer target is not followed elsewhere: the transfer failed.
    if (phone_search_ct_session_by_second_transaction(p, tr)) {
        LOG("transfer target redirects: the transfer failed");
        failure_ending(p, tr, find_invite_target(p, tr));
        return;
    }
    if (msg->status_code != 302) return;
    call *c = phone_search_call_by_inv_trans(p, tr);
    line *l = line_of(c);
    if (!c || !l) return;
    clear_invite_ref(p, tr);
    // The stack acknowledged the 302 itself.
    osip_contact_t *ct = nullptr;
    char *raw = nullptr;
    if (osip_message_get_contact(msg, 0, &ct) < 0 || !ct || osip_contact_to_str(ct, &raw) != 0 || !raw) {
        LOG("no contact in redirect");
        l->last_error = 302;
        failure_ending(p, tr, find_invite_target(p, tr));
        return;
    }
    text_ptr target(raw);
    const int redirects = c->redirects;
    if (redirects + 1 >= CALL_MAX_REDIRECT_INVITES) {
        LOG("too many redirects: %d", redirects);
        l->last_error = 302;
        failure_ending(p, tr, find_invite_target(p, tr));
        return;
    }
    drop_call(p, c);
    if (phone_invite(p, l, target.get()) != 0 || !l->call) {
        LOG("redirect to %s failed", target.get());
        line_post(l, LNE_REMOTE_BUSY);
        return;
    }
    l->call->redirects = redirects + 1;
}

int reinvite_retry_delay_ms(bool call_id_owner, uint64_t random) noexcept {
    return call_id_owner ? 2100 + static_cast<int>(random % 191) * 10 : static_cast<int>(random % 201) * 10;
}

namespace {

// The far end had a re-INVITE of its own in progress (491): ours goes again
// after the random delay with the same offer, and the call stays.
void retry_reinvite_later(phone *p, call *c, osip_transaction_t *tr) noexcept {
    c->reinvite_tr = nullptr;
    auto *ap = static_cast<app *>(obj_find_parent(p, "app"));
    osip_body_t *body = nullptr;
    if (!ap || !tr->orig_request || osip_message_get_body(tr->orig_request, 0, &body) < 0 || !body || !body->body) {
        LOG("the refused re-INVITE cannot be sent again");
        return;
    }
    try {
        c->retry_offer.assign(body->body, body->length);
    } catch (...) {
        LOG("malloc error!");
        return;
    }
    const bool owner = c->dialog && c->dialog->type == CALLER;
    const int delay = reinvite_retry_delay_ms(owner, random64());
    LOG("491 to our re-INVITE: again in %d ms", delay);
    if (c->retry_timers && c->retry_timer) ktimer_reset(c->retry_timers, c->retry_timer, c);
    c->retry_timers = &ap->timers;
    c->retry_timer = reinvite_retry_timer;
    ktimer_set(&ap->timers, delay, reinvite_retry_timer, c);
}

}  // namespace

int reinvite_retry_timer(void *arg) noexcept {
    auto *c = static_cast<call *>(arg);
    if (!c) return 0;
    c->retry_timers = nullptr;
    c->retry_timer = nullptr;
    std::string offer = std::move(c->retry_offer);
    c->retry_offer.clear();
    auto *p = static_cast<phone *>(obj_find_parent(c, "phone"));
    line *l = line_of(c);
    alias *a = c->alias ? c->alias : (l ? get_registered_alias(group_of(l)) : nullptr);
    if (!p || !a || offer.empty()) {
        LOG("No alias found!");
        return 0;
    }
    osip_message_t *raw = nullptr;
    if (build_reinvite_msg2(&raw, p, c, a) != 0 || !raw) {
        LOG("build reinvite message error!");
        return 0;
    }
    msg_ptr m(raw);
    if (m->content_length) {
        osip_content_length_free(m->content_length);
        m->content_length = nullptr;
    }
    osip_message_set_content_type(m.get(), "application/sdp");
    osip_message_set_content_length(m.get(), std::to_string(offer.size()).c_str());
    osip_message_set_body(m.get(), offer.data(), offer.size());
    add_call_auth(c, m.get());
    osip_transaction_t *next = nullptr;
    if (phone_send_request(p, m.release(), ICT, &next) != 0) {
        LOG("something wrong!");
        return 0;
    }
    a->invite_transaction = next;
    c->reinvite_tr = next;
    return 0;
}

void ict_status_4xx_received(int, osip_transaction_t *tr, osip_message_t *msg) noexcept {
    app *ap = app_of(tr);
    if (!ap || !msg) return;
    phone *p = &ap->phone;
    LOG(LOG_YELLOW "CHECKPOINT" LOG_END);
    invite_target t = find_invite_target(p, tr);
    if (!t.c || !cseq_method_is(msg, "INVITE")) return;
    const int status = msg->status_code;
    if ((status == 401 || status == 407) && request_auth_resends(tr) < CALL_MAX_AUTH_RESENDS && t.l) {
        if (resend_invite(p, tr, msg, t) == 0) return;
    }
    if (status == 491 && t.c->reinvite_tr == tr) {
        retry_reinvite_later(p, t.c, tr);
        clear_invite_ref(p, tr);
        return;
    }
    if (status == 488 && t.c->reinvite_tr == tr && t.c->kind != CALL_KIND_CONFERENCE) {
        if (t.l) line_post(t.l, LNE_INVITE_FAIL);
        clear_invite_ref(p, tr);
        return;
    }
    if (t.l) t.l->last_error = status;
    failure_ending(p, tr, t);
}

void ict_status_err_received(int, osip_transaction_t *tr, osip_message_t *msg) noexcept {
    app *ap = app_of(tr);
    if (!ap || !msg) return;
    phone *p = &ap->phone;
    LOG(LOG_YELLOW "CHECKPOINT" LOG_END);
    invite_target t = find_invite_target(p, tr);
    if (t.session && !t.l) {
        LOG("can not find match line for this transaction!");
        return;
    }
    if (!t.l) return;
    failure_ending(p, tr, t);
}

int call_nict_2xx_received(osip_transaction_t *tr, osip_message_t *msg) noexcept {
    app *ap = app_of(tr);
    if (!ap || !msg) return 0;
    phone *p = &ap->phone;
    if (cseq_method_is(msg, "BYE")) {
        for (klist_item *gi = p->groups.head; gi; gi = gi->next) {
            auto *g = static_cast<group *>(gi->obj);
            for (klist_item *ai = g ? g->aliases.head : nullptr; ai; ai = ai->next) {
                auto *a = static_cast<alias *>(ai->obj);
                if (a && a->bye_transaction == tr) a->bye_transaction = nullptr;
            }
        }
        return 1;
    }
    if (!cseq_method_is(msg, "REFER")) return 0;
    ct_session *s = refer_session(p, msg);
    if (!s) {
        refer_outcome_without_session(p, msg, LNE_SUCCESS);
        return 1;
    }
    if (s->referred == 1) return 1;
    LOG("refer successful!");
    ct_session_post(s, CTE_REFER_SUCCESS);
    return 1;
}

int call_nict_4xx_received(osip_transaction_t *tr, osip_message_t *msg) noexcept {
    app *ap = app_of(tr);
    if (!ap || !msg) return 0;
    phone *p = &ap->phone;
    const int status = msg->status_code;
    if (cseq_method_is(msg, "BYE")) {
        if (status != 401 && status != 407) return 1;
        // Matched by its own transaction: the account is the one the BYE was
        // sent for, whichever BYE the account sent last.
        alias *a = alias_of_request(p, tr->orig_request);
        if (!a) a = phone_search_alias_by_bye_transaction(p, tr);
        if (!a) return 1;
        const int resends = request_auth_resends(tr);
        if (resends >= CALL_MAX_AUTH_RESENDS) {
            LOG("BYE challenged %d times: not sent again", resends + 1);
            return 1;
        }
        if (!trusted_challenger(a, tr->orig_request)) return 1;
        if (build_bye_msg_with_auth(tr->orig_request, msg, msg, a, &k_auth_ops) == 0)
            set_request_auth_resends(a->bye_transaction, resends + 1);
        return 1;
    }
    if (!cseq_method_is(msg, "REFER")) return 0;
    ct_session *s = refer_session(p, msg);
    if (!s) {
        refer_outcome_without_session(p, msg, LNE_FAIL);
        return 1;
    }
    if (s->referred == 1) return 1;
    if ((status == 401 || status == 407) && resend_refer(p, tr, msg, s->first_call) == 0) return 1;
    LOG("refer fail!");
    ct_session_post(s, CTE_REFER_FAILED);
    return 1;
}

int call_nict_err_received(osip_transaction_t *tr, osip_message_t *msg) noexcept {
    app *ap = app_of(tr);
    if (!ap || !msg) return 0;
    if (!cseq_method_is(msg, "REFER")) return cseq_method_is(msg, "BYE") ? 1 : 0;
    phone *p = &ap->phone;
    ct_session *s = refer_session(p, msg);
    if (!s) {
        refer_outcome_without_session(p, msg, LNE_FAIL);
        return 1;
    }
    if (s->referred == 0) {
        LOG("refer failed!");
        ct_session_post(s, CTE_REFER_FAILED);
    }
    return 1;
}

void nict_status_err_received(int, osip_transaction_t *tr, osip_message_t *msg) noexcept {
    call_nict_err_received(tr, msg);
}

void transfer_notify(osip_transaction_t *tr, osip_message_t *req) noexcept {
    app *ap = app_of(tr);
    if (!ap || !req) return;
    if (!event_is_refer(req)) {
        LOG("event is not refer");
        return;
    }
    phone *p = &ap->phone;
    ct_session *s = phone_search_ct_session_by_first_dialog_uas(p, req);
    if (!s) {
        LOG("no transfer session found!");
        return;
    }
    LOG("NOTIFY method find ct_session!");
    if (s->referred == 1) {
        LOG(LOG_YELLOW "CHECKPOINT" LOG_END);
        return;
    }
    LOG("NOTIFY method match dialog!");
    osip_body_t *body = nullptr;
    if (osip_message_get_body(req, 0, &body) < 0 || !body || !body->body || body->length == 0) {
        LOG("no body!");
        return;
    }
    const int status = sipfrag_status(body->body, body->length);
    if (status < 0) {
        LOG("no status line in the sipfrag: the transfer goes on");
    } else if (status < 200) {
        // The target is being called: it may ring for long.
        LOG("status code is %d! transfer in progress", status);
        ct_session_guard_restart(s);
    } else if (status < 300) {
        LOG("status code is %d! transfer success!", status);
        ct_session_post(s, CTE_NOTIFY_SUCCESS);
    } else {
        LOG("status code is %d! transfer failed!", status);
        ct_session_post(s, CTE_NOTIFY_FAILED);
    }
    LOG(LOG_YELLOW "CHECKPOINT" LOG_END);
}

void call_transaction_end(osip_transaction_t *tr) noexcept {
    app *ap = app_of(tr);
    if (!ap) return;
    phone *p = &ap->phone;
    const osip_message_t *first = tr->orig_request;
    const char *method = first && first->sip_method ? first->sip_method : "";
    const bool answered = tr->last_response && tr->last_response->status_code >= 200;
    if (strncmp(method, "INVITE", 6) == 0) {
        // The target never answered finally: the transfer leg failed.
        if (!answered && phone_search_ct_session_by_second_transaction(p, tr)) {
            LOG("no answer from the transfer target: the transfer failed");
            failure_ending(p, tr, find_invite_target(p, tr));
        }
    } else if (strcmp(method, "REFER") == 0 && !answered) {
        // A REFER that got no final response: the transfer failed.
        if (ct_session *s = phone_search_ct_session_by_first_dialog_uac(p, tr->orig_request)) {
            if (s->referred == 0) {
                LOG("refer timed out!");
                ct_session_post(s, CTE_REFER_FAILED);
            }
        }
    }
    phone_ct_sessions_forget_transaction(p, tr);
}
