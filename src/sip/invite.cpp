// Incoming INVITEs and re-INVITEs: the stack's callback, the choice of group,
// line and account for a new call, forwarding, Replaces, call waiting, the call's
// media session and SDP, the provisional answers, and the far end's changes to a
// call we hold (hold, retrieve, T.38, a new offer).
#include "sip/invite.h"

#include <arpa/inet.h>
#include <strings.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "core/app.h"
#include "core/klist.h"
#include "core/ktimer.h"
#include "core/log.h"
#include "line/call.h"
#include "line/call_api.h"
#include "line/line.h"
#include "media/channel.h"
#include "media/sdp.h"
#include "net/transport.h"
#include "phone/alias.h"
#include "phone/contact.h"
#include "phone/group.h"
#include "phone/phone.h"
#include "sip/phone_call.h"
#include "sip/sipmsg.h"
#include "ui/uitrans.h"

namespace {

// Messages held this way are freed on every early return; ownership leaves only through release(),
// which send_answer uses when it hands the message to the transaction.
struct msg_free {
    void operator()(osip_message_t *m) const noexcept { osip_message_free(m); }
};
using msg_ptr = std::unique_ptr<osip_message_t, msg_free>;
using sdp_ptr = std::unique_ptr<sdp_message_t, call_sdp_free>;
// Text that osipparser2 allocates goes back through osip_free and not plain free, because the
// library can be configured with its own allocator.
struct text_free {
    void operator()(char *t) const noexcept { osip_free(t); }
};
using text_ptr = std::unique_ptr<char, text_free>;

// A repeated re-INVITE after our 200 is recognised for this long.
constexpr int k_rerecv_keep_s = 10;

// The app pointer travels inside the transaction as its "your instance" value. A transaction
// without one gives null, and both INVITE entry points check for that before touching the phone.
app *app_of(osip_transaction_t *tr) noexcept {
    return tr ? static_cast<app *>(osip_transaction_get_your_instance(tr)) : nullptr;
}
// These three climb the object tree by type name. Null in gives null out, so lookups can be
// chained: reinvite_process takes phone_of(line_of(c)) and tests the results once afterwards.
line *line_of(call *c) noexcept { return c ? static_cast<line *>(obj_find_parent(c, "line")) : nullptr; }
group *group_of(line *l) noexcept { return l ? static_cast<group *>(obj_find_parent(l, "group")) : nullptr; }
phone *phone_of(kobj *o) noexcept { return o ? static_cast<phone *>(obj_find_parent(o, "phone")) : nullptr; }

bool has_to_tag(osip_message_t *m) noexcept {
    // A tag parameter without a value counts as no tag. The test serves two purposes:
    // invite_process rejects an INVITE that carries a To tag but matched no dialog, and the answer
    // builders use it to avoid adding a second tag.
    osip_generic_param_t *tag = nullptr;
    return m && m->to && osip_to_get_tag(m->to, &tag) == 0 && tag && tag->gvalue;
}

// Contact of an answer: the account, else the group's first account.
void add_contact(osip_message_t *m, alias *a, group *g) noexcept {
    if (a) set_contact_by_alias(m, a);
    else if (g) set_contact(m, g);
}

// A response to the INVITE with that status, To tag and Contact, or null.
msg_ptr build_answer(osip_message_t *invite, phone *p, int status, const char *tag, alias *a, group *g) noexcept {
    // The tag argument is used only when the To header has none yet. For a re-INVITE the To header
    // already carries the dialog's tag, so that one stays.
    osip_message_t *raw = nullptr;
    if (build_response_msg(&raw, invite, p, status) != 0 || !raw) {
        LOG("build invite response error!");
        return nullptr;
    }
    msg_ptr m(raw);
    if (m->to && !has_to_tag(m.get())) {
        // Without a given tag a random one is made. The 100 of a new call gets its tag here, the
        // dialog is then built from that 100, and the 180 or 183 must be given the dialog's
        // local_tag, or the caller would see two different dialogs.
        char *t = tag ? osip_strdup(tag) : osip_call_id_new_random();
        if (t) osip_to_set_tag(m->to, t);
    }
    add_contact(m.get(), a, g);
    return m;
}

// Sends the response through the transaction; "something wrong!" when it cannot.
int send_answer(osip_transaction_t *tr, msg_ptr m) noexcept {
    // A null message means build_answer failed and has already logged it, so callers can nest the
    // two calls and check only this result.
    if (!m) return -1;
    // The message is released before the result is known, so it no longer belongs to this file
    // even when sending fails.
    if (phone_send_response(tr, m.release()) != 0) {
        LOG("something wrong!");
        return -1;
    }
    return 0;
}

int set_sdp_body(osip_message_t *m, sdp_message_t *sdp) noexcept {
    char *raw = nullptr;
    if (!sdp || sdp_message_to_str(sdp, &raw) != 0 || !raw) {
        // On failure the message is still fit to send: it goes out with an explicit empty body,
        // and the -1 tells the caller that no SDP was attached.
        osip_message_set_content_length(m, "0");
        return -1;
    }
    text_ptr text(raw);
    LOG("%s", text.get());
    // A 64-bit size has at most 20 digits, so 24 bytes always hold the number and its NUL.
    char len[24];
    snprintf(len, sizeof len, "%zu", strlen(text.get()));
    osip_message_set_body(m, text.get(), strlen(text.get()));
    osip_message_set_content_type(m, "application/sdp");
    osip_message_set_content_length(m, len);
    return 0;
}

// A header's value cut to size - 1 characters; "" when absent.
bool header_value(osip_message_t *m, const char *name, size_t size, std::string *out) {
    osip_header_t *h = nullptr;
    // On false, *out keeps its old value. The string copy can throw, so callers that are noexcept
    // wrap this in a try block.
    if (osip_message_header_get_byname(m, name, 0, &h) < 0 || !h || !h->hvalue) return false;
    *out = std::string(h->hvalue, strnlen(h->hvalue, size - 1));
    return true;
}

// The number of the line's ring cadence in an Alert-Info value: what lies
// between '<' and '>' (the whole text without them), read as a number; 1 when
// that is no number.
int ring_pattern_of(const std::string &value) {
    std::string inner = value;
    size_t open = value.find('<');
    if (open != std::string::npos) {
        size_t close = value.find('>', open + 1);
        inner = value.substr(open + 1, close == std::string::npos ? std::string::npos : close - open - 1);
    }
    // A URI such as <http://host/Bellcore-dr3> names its cadence by its last digits.
    size_t digits = inner.find_last_not_of("0123456789");
    if (digits != std::string::npos && digits + 1 < inner.size()) inner.erase(0, digits + 1);
    int n = atoi(inner.c_str());
    // Zero and negative results fall back to 1, so the line's ring_pattern is at least 1.
    return n > 0 ? n : 1;
}

// Keeps a copy of the re-INVITE so that a repeated copy after our 200 is dropped.
void keep_rerecv(phone *p, line *l, osip_message_t *invite) noexcept {
    // Failing to keep the copy is silent, since the re-INVITE has already been answered by then.
    // Until it is pushed on rerecv_list the entry belongs to this function, which is why a failed
    // clone destroys it.
    auto *keep = rerecv_msg_create(l);
    if (!keep) return;
    osip_message_t *clone = nullptr;
    if (osip_message_clone(invite, &clone) != 0 || !clone) {
        rerecv_msg_destroy(keep);
        return;
    }
    // Marks the clone as changed, so that its text is built again from the parsed fields when it
    // is next needed.
    osip_message_force_update(clone);
    keep->message.reset(clone);
    ktimer_now(&keep->expiry);
    // The expiry is a point in time, not a duration: a copy kept at second 100 expires at second
    // 110.
    keep->expiry.tv_sec += k_rerecv_keep_s;
    klist_push(&p->rerecv_list, keep);
}

// Closes what the call opened and destroys it; nothing refers to it yet.
void drop_call(phone *p, call *c) noexcept {
    // A session_id of zero or more means a media session is open; below zero there is nothing to
    // close. The T.38 fallback in reinvite_process relies on the same convention.
    if (c->session_id >= 0) phone_close_media(p, c);
    call_destroy(c);
}

// A direction attribute at that level (-1: session).
bool has_direction(sdp_message_t *sdp, int pos_media, const char *dir) noexcept {
    for (int i = 0;; ++i) {
        // Attributes are read by rising index until the library returns null, so the loop needs no
        // count. Names are compared without regard to case.
        char *field = sdp_message_a_att_field_get(sdp, pos_media, i);
        if (!field) return false;
        if (strcasecmp(field, dir) == 0) return true;
    }
}

// The position of the first audio m= line, or -1.
int first_audio(sdp_message_t *sdp) noexcept {
    // The index counts all m= lines, not just audio ones: with video first and audio second the
    // result is 1. That is the position the other sdp_message calls expect.
    for (int i = 0;; ++i) {
        char *media = sdp_message_m_media_get(sdp, i);
        if (!media) return -1;
        if (strcasecmp(media, "audio") == 0) return i;
    }
}

// The host part of "host[:port]".
std::string host_of(const std::optional<std::string> &text) {
    if (!text || text->empty()) return std::string();
    return get_client_ip(text->c_str());
}

bool in_list(const char *list, const std::string &address) {
    if (!list) return false;
    // Entries are separated by commas, spaces or both, and are compared whole. In "host1, host2"
    // the first entry ends at 5, the empty piece at 6 is skipped, and the second starts at 7;
    // "host1" does not match an entry "host10".
    std::string all = list;
    size_t at = 0;
    while (at <= all.size()) {
        size_t end = all.find_first_of(", ", at);
        if (end == std::string::npos) end = all.size();
        if (end > at && all.compare(at, end - at, address) == 0) return true;
        at = end + 1;
    }
    return false;
}

// The Replaces value's Call-ID and tags.
struct replaces_value {
    // The tags stay empty when the header does not carry them.
    std::string callid, to_tag, from_tag;
};
replaces_value parse_replaces(const char *value) {
    replaces_value r;
    std::string text = value;
    // For "abc@h;to-tag=1;from-tag=2" the first semicolon is at 5, so the Call-ID is "abc@h"; the
    // loop then cuts "to-tag=1" and "from-tag=2" between semicolons. When there is no further
    // semicolon, npos takes the rest of the text and ends the loop.
    size_t semi = text.find(';');
    r.callid = text.substr(0, semi);
    while (!r.callid.empty() && (r.callid.back() == ' ' || r.callid.back() == '\t')) r.callid.pop_back();
    while (!r.callid.empty() && (r.callid.front() == ' ' || r.callid.front() == '\t')) r.callid.erase(0, 1);
    while (semi != std::string::npos) {
        size_t next = text.find(';', semi + 1);
        std::string param = text.substr(semi + 1, next == std::string::npos ? std::string::npos : next - semi - 1);
        size_t eq = param.find('=');
        std::string name = param.substr(0, eq);
        std::string val = eq == std::string::npos ? std::string() : param.substr(eq + 1);
        while (!name.empty() && name.front() == ' ') name.erase(0, 1);
        while (!name.empty() && name.back() == ' ') name.pop_back();
        // Parameter names ignore case, values are kept exactly as written, and a repeated
        // parameter overwrites the earlier one. Other parameters are skipped.
        if (strcasecmp(name.c_str(), "to-tag") == 0) r.to_tag = val;
        else if (strcasecmp(name.c_str(), "from-tag") == 0) r.from_tag = val;
        semi = next;
    }
    return r;
}

// The current call of a line of the group that a Replaces value names; null
// when none does.
call *replaced_call(group *g, const char *value) noexcept {
    // Only l->call of each line is looked at, so a call that sits in l->calls, waiting or held,
    // cannot be replaced.
    for (klist_item *it = g->lines.head; it; it = it->next) {
        auto *l = static_cast<line *>(it->obj);
        if (l && l->call && replaces_match(l->call, value) == 0) return l->call;
    }
    return nullptr;
}

// The client address without its port, compared whole with an SDP address.
bool is_own_address(phone *p, const std::string &address) {
    if (!p->client_addr || address.empty()) return false;
    return address == get_client_ip(p->client_addr->c_str());
}

// Opens the call's media session. When the far end is this device itself the
// session is opened with the server address blanked, and the address is put
// back afterwards.
int open_media(phone *p, call *c, const std::string &address) noexcept {
    if (!address.empty() && is_own_address(p, address)) {
        LOG("Is is local address");
        // The whole phone shares server_addr, and invite_from_trusted_server skips it while it is
        // zero. It is therefore restored before the result is returned, on failure as well as on
        // success.
        const in_addr saved = p->server_addr.sin_addr;
        p->server_addr.sin_addr.s_addr = htonl(INADDR_ANY);
        int r = call_open_media(c);
        p->server_addr.sin_addr = saved;
        return r;
    }
    if (address.empty()) LOG("call opening media...");
    return call_open_media(c);
}

// Moves the contact whose call count the call holds.
void set_call_contact(call *c, contact *ct) noexcept {
    // i_call_count must equal the calls that hold the contact, because the waiting-call limit
    // reads it. Setting the same contact again changes nothing, and null just gives the old one
    // up.
    if (c->contact == ct) return;
    if (c->contact) c->contact->i_call_count--;
    c->contact = ct;
    if (ct) ct->i_call_count++;
}

}  // namespace

// ---- the stack's callback ----------------------------------------------------------------

void ist_invite_received(int, osip_transaction_t *tr, osip_message_t *invite) noexcept {
    app *a = app_of(tr);
    if (!a || !invite) {
        LOG("your intance is NULL.");
        return;
    }
    phone *p = &a->phone;
    // An INVITE that belongs to a known dialog changes that call; anything else is treated as a
    // new call.
    call *c = phone_search_call_by_dialog_uas(p, invite);
    int result = c ? reinvite_process(c, tr, invite) : invite_process(tr, invite);
    // Both process functions share one convention: a positive result is a status still to be sent
    // from here, 0 means the INVITE was already answered, and a negative result means an error for
    // which nothing is sent.
    if (result < 1) {
        if (c) LOG("CHECKPOINT");
        return;
    }
    LOG("CHECKPOINT");
    const bool ring_then_busy = result == INVITE_RING_THEN_BUSY;
    // With neither account nor group given, these answers carry no Contact from this file.
    send_answer(tr, build_answer(invite, p, ring_then_busy ? 180 : result, nullptr, nullptr, nullptr));
    if (ring_then_busy && gi_omode == 5) send_answer(tr, build_answer(invite, p, 486, nullptr, nullptr, nullptr));
}

// ---- a new call ----------------------------------------------------------------------------

int invite_process(osip_transaction_t *tr, osip_message_t *invite) noexcept {
    app *a = app_of(tr);
    if (!a || !invite) {
        LOG("critical:parameter is null!");
        return -1;
    }
    phone *p = &a->phone;
    try {
        if (has_to_tag(invite)) {
            LOG("bad invite message!");
            return 400;
        }
        if (!invite->req_uri || !invite->req_uri->username || !invite->req_uri->username[0]) {
            LOG("user name not found!");
            return 400;
        }
        std::string number = invite->req_uri->username;
        void *key = number.data();

        // The group: by an account's number, then by gateway prefix.
        auto *g = static_cast<group *>(klist_search_ex(&p->groups, key, group_search_by_alias));
        if (!g && gi_gateway) {
            g = static_cast<group *>(klist_search_ex(&p->groups, key, group_gw_prefix_cmp));
            if (!g && gi_gateway == 1) g = static_cast<group *>(klist_first(&p->groups));
        } else if (!g && gi_p2p) {
            g = static_cast<group *>(klist_first(&p->groups));
        }
        if (!g) {
            LOG("no group match the user name!");
            return 404;
        }

        // The line: the one the "port" parameter names, the preferred one, or any idle one.
        line *l = nullptr;
        osip_uri_param_t *port_param = nullptr;
        if (osip_uri_uparam_get_byname(invite->req_uri, const_cast<char *>("port"), &port_param) == 0 &&
            port_param) {
            int port = 0;
            if (invite_port_param(port_param->gvalue, &port) != 0) {
                LOG("port parameter names no line");
                return 403;
            }
            l = static_cast<line *>(klist_search_ex(&g->lines, &port, match_idle_line_by_id));
            if (!l) return 403;
            if (l->state != LS_IDLE && l->state != LS_IDLE_IN_HELD && l->state != LS_IDLE_ERROR) {
                LOG(LOG_YELLOW "CHECKPOINT" LOG_END " line %d is busy", port);
                return 486;
            }
        } else {
            if (gi_default_line)
                l = static_cast<line *>(klist_search_ex(&g->lines, &gi_default_line, line_search_default_and_idle));
            if (!l) l = static_cast<line *>(klist_search_ex(&g->lines, key, line_search_idle));
        }

        // The account.
        auto *acc = static_cast<alias *>(klist_search_ex(&g->aliases, key, alias_search_by_dial_digits));
        const bool own_number = acc != nullptr;
        if (!acc && gi_gateway) acc = static_cast<alias *>(klist_search_ex(&g->aliases, key, alias_gw_prefix_cmp));
        // A number to be dialled onwards from the analogue side costs money:
        // only our own servers may ask for one.
        if (gi_gateway && !own_number && !invite_from_trusted_server(p, invite)) {
            LOG("gateway call from %s refused: not one of our servers", invite_source_address(invite).c_str());
            return 403;
        }
        if (acc && l) l->alias = acc;

        // Forwarding.
        if (auto *fwd = static_cast<alias *>(klist_search_ex(&g->aliases, key, alias_forward_cmp))) {
            if (fwd->i_forward_type == 1) {
                LOG("unconditional forward!");
                return forward_process(tr, fwd, invite) == 0 ? 0 : 500;
            }
            if ((fwd->i_forward_type == 2 || fwd->i_forward_type == 4) && !l) {
                LOG(" busy forward!");
                return forward_process(tr, fwd, invite) == 0 ? 0 : 500;
            }
        }

        // Replaces: only a confirmed dialog that is some line's current call,
        // named by its exact Call-ID and both tags.
        call *replaced = nullptr;
        osip_header_t *replaces = nullptr;
        if (osip_message_header_get_byname(invite, "Replaces", 0, &replaces) >= 0 && replaces) {
            replaced = replaces->hvalue ? replaced_call(g, replaces->hvalue) : nullptr;
            if (!replaced) {
                LOG("Replaces names no call of ours: %s", replaces->hvalue ? replaces->hvalue : "");
                return 481;
            }
            LOG("call exist!");
            l = line_of(replaced);
        }

        // No idle line: a waiting call, when call waiting allows it.
        bool waiting = false;
        if (!l && !replaced) {
            if (gi_p2p) l = static_cast<line *>(klist_search_ex(&g->lines, key, line_search_error_idle));
            if (!l) {
                LOG("all lines are busy!");
                if (gi_omode == 5) {
                    LOG("operation mode 5 do not support call wait!");
                    return INVITE_RING_THEN_BUSY;
                }
                if ((acc && acc->i_call_wait == 0) || (!acc && !gi_is_waiting)) {
                    LOG("no call waiting send busy!");
                    return 486;
                }
                klist_do(&g->lines, &l, line_search_min_pending);
                if (!l) return 486;
                waiting = true;
                // The waiting-call limit, before anything is opened for the call.
                contact *ct = acc ? get_contact_by_dial_digits(acc, number.c_str()) : nullptr;
                if ((gi_pending_lbc && ct && ct->i_call_count > gi_max_pending_call) ||
                    (!gi_pending_lbc && l->calls.count >= gi_max_pending_call - 1)) {
                    LOG("too many waiting calls, send busy!");
                    return 486;
                }
            }
        }

        // The SDP first: a body that does not parse costs no media session.
        sdp_message_t *raw_sdp = nullptr;
        const int sdp_state = get_sdp(invite, &raw_sdp);
        sdp_ptr remote(raw_sdp);
        if (sdp_state < 0) return 400;

        call *c = call_create(l);
        if (!c) {
            LOG("call create error!");
            return 500;
        }
        get_vos_key(invite, c);
        get_remote_party_id(invite, c);
        get_p_asserted_identity(invite, c);
        get_remote_party_outband_dtmf_type(invite, c);

        if (acc) {
            c->alias = acc;
            set_call_contact(c, get_contact_by_dial_digits(acc, number.c_str()));
        } else if (gi_p2p) {
            if (auto *first = static_cast<alias *>(klist_first(&g->aliases))) {
                c->alias = first;
                set_call_contact(c, static_cast<contact *>(klist_first(&first->contacts)));
                l->alias = first;
            }
        }
        if (gi_gateway && c->contact && number != c->contact->s_dial_digits) c->gw_number = number;

        const std::string address = remote ? sdp_connection_address(remote.get()) : std::string();
        if (open_media(p, c, address) != 0) {
            LOG("open media error!");
            call_destroy(c);
            return 606;
        }
        if (remote) {
            int pt = get_sdp_payload_type(remote.get(), "audio", "telephone-event");
            if (pt >= 0) {
                c->dtmf_pt = pt;
                LOG("dtmf payload type is %d", pt);
            }
        }

        sdp_message_t *ours = nullptr;
        if (!remote) {
            LOG("INVITE non SDP");
            c->offer_received = 0;
            ours = line_create_sdp_with_call(l, c);
        } else {
            LOG("INVITE have SDP");
            c->offer_received = 1;
            ours = call_create_local_sdp(c, remote.get());
        }
        if (!ours) {
            LOG("create local sdp error!");
            drop_call(p, c);
            return 606;
        }
        c->local_sdp.reset(ours);
        c->remote_sdp = std::move(remote);
        if (!c->remote_sdp) {
            int pt = get_sdp_payload_type(ours, "audio", "telephone-event");
            if (pt >= 0) c->dtmf_pt = pt;
        }

        // 100, and the dialog as its callee.
        alias *contact_acc = static_cast<alias *>(klist_search_ex(&g->aliases, key, alias_search_by_dial_digits));
        msg_ptr trying = build_answer(invite, p, 100, nullptr, contact_acc, g);
        if (!trying) {
            drop_call(p, c);
            return 500;
        }
        osip_dialog_t *d = nullptr;
        if (osip_dialog_init_as_uas(&d, invite, trying.get()) != 0 || !d) {
            LOG("dialog init error!");
            drop_call(p, c);
            return 500;
        }
        c->dialog.reset(d);
        if (send_answer(tr, std::move(trying)) != 0) {
            drop_call(p, c);
            return 500;
        }

        // 180, or 183 with our SDP and the media started.
        msg_ptr ringing = build_answer(invite, p, gi_early_media ? 183 : 180, c->dialog->local_tag, contact_acc, g);
        if (!ringing) {
            drop_call(p, c);
            return 500;
        }
        if (gi_early_media) {
            if (set_sdp_body(ringing.get(), c->local_sdp.get()) == 0) phone_init_media(p, c, 1, 0);
        }
        if (send_answer(tr, std::move(ringing)) != 0) {
            drop_call(p, c);
            return 500;
        }
        c->invite_tr = tr;
        l->ring_pattern = 1;

        if (replaced) {
            if (replaced == l->call) {
                phone_bye(p, replaced);
                l->call = c;
                if (l->alias && l->alias->current_contact) set_call_contact(c, l->alias->current_contact);
                phone_connect(p, l);
                c->start_time = line_now_seconds();
                line_post(l, LNE_REFRESH);
            }
            return 0;
        }
        if (waiting) {
            c->kind = CALL_KIND_WAITING;
            klist_push_back(&l->calls, c);
            if (gi_dispatch && c->alias) {
                char text[CCP_MESSAGE_SIZE];
                snprintf(text, sizeof text, "PEND%d%s", c->alias->i_id - 1, call_get_user_name(c));
                line_ui_cmd(l, text);
            } else {
                line_post(l, LNE_REFRESH);
            }
            return 0;
        }
        if (auto *info = static_cast<osip_alert_info_t *>(osip_list_get(&invite->alert_infos, 0))) {
            char *raw = nullptr;
            if (osip_alert_info_to_str(info, &raw) == 0 && raw) {
                text_ptr alert(raw);
                LOG("alert info: %s", alert.get());
                l->ring_pattern = ring_pattern_of(alert.get());
            }
        }
        l->call = c;
        if (l->alias && c->contact) l->alias->current_contact = c->contact;
        line_post(l, LNE_CALL_IN);
        return 0;
    } catch (...) {
        LOG("malloc error!");
        return 500;
    }
}

// Answers with a 302 and creates no call. The To tag is the given one or a random one, unless the
// header already has a tag. invite_process turns the -1 of a failure into a 500.
int forward_process(osip_transaction_t *tr, alias *a, osip_message_t *invite, const char *to_tag) noexcept {
    if (!tr || !a || !invite) {
        LOG("critical:parameter is null!");
        return -1;
    }
    osip_message_t *raw = nullptr;
    if (build_3xx_msg(&raw, invite, a, 302) != 0 || !raw) {
        LOG("build 3xx message error!");
        return -1;
    }
    msg_ptr m(raw);
    if (m->to && !has_to_tag(m.get())) {
        char *t = to_tag ? osip_strdup(to_tag) : osip_call_id_new_random();
        if (t) osip_to_set_tag(m->to, t);
    }
    return send_answer(tr, std::move(m));
}

// ---- a re-INVITE -----------------------------------------------------------------------------

int reinvite_process(call *c, osip_transaction_t *tr, osip_message_t *invite) noexcept {
    line *l = line_of(c);
    phone *p = phone_of(l);
    if (!c || !tr || !invite || !l || !p) {
        LOG("critical:parameter is null!");
        return -1;
    }
    get_remote_party_outband_dtmf_type(invite, c);
    LOG("CHECKPOINT");

    if (l->call != c) {
        if (l->call || !klist_search_ex(&l->calls, c, call_simple_cmp)) {
            LOG("can not reinvite pending call!");
            return 403;
        }
    }

    sdp_message_t *raw_sdp = nullptr;
    const int sdp_state = get_sdp(invite, &raw_sdp);
    sdp_ptr remote(raw_sdp);
    if (sdp_state < 0) return 400;  // the call stays as it was

    // Our answer (or offer) first: an offer we cannot answer leaves the call as it was.
    const bool t38 = remote && is_t38(l, remote.get());
    const int t38_before = c->t38;
    sdp_ptr ours(remote ? call_create_local_sdp(c, remote.get()) : line_create_sdp_with_call(l, c));
    if (!ours) {
        LOG("create local sdp error!");
        c->t38 = t38_before;
        return remote ? 488 : 500;
    }
    std::string address;
    if (remote) {
        address = sdp_connection_address(remote.get());
        LOG("%s:%s", p->client_addr ? p->client_addr->c_str() : "", address.c_str());
    }

    // A held call the far end takes back becomes the current one.
    if (l->call != c) {
        klist_remove_get(&l->calls, c, call_simple_cmp);
        l->call = c;
        c->invite_tr = tr;
        LOG("have pending call");
    }
    if (c->dialog) osip_dialog_update_osip_cseq_as_uas(c->dialog.get(), invite);

    alias *acc = c->alias;
    group *g = group_of(l);
    if (send_answer(tr, build_answer(invite, p, 100, nullptr, acc, g)) != 0) return -2;
    get_p_asserted_identity(invite, c);

    sdp_ptr old_local(c->local_sdp.release());
    sdp_ptr old_remote(c->remote_sdp.release());
    c->local_sdp = std::move(ours);
    c->offer_received = remote ? 1 : 0;
    // The far end's SDP is kept whenever our answer was made from it.
    c->remote_sdp.reset(remote ? remote.release() : nullptr);

    bool server_took_back = false;
    if (c->remote_sdp && sdp_is_hold(c->remote_sdp.get())) {
        LOG("SDP has hold message");
        line_post(l, LNE_HELD);
    } else {
        switch (l->state) {
        case LS_HOLDING:
            LOG("line state is LS_HOLDING");
            line_post(l, LNE_RETRIEVE);
            break;
        case LS_HELD:
        case LS_HELD_ON_DIALING:
            LOG("line state is LS_HELD_ON_DIALING");
            line_post(l, LNE_RETRIEVE);
            break;
        case LS_HELD_ON_REMOTE_RINGING:
            LOG("line state is LS_HELD_ON_REMOTE_RINGING");
            break;
        case LS_IDLE:
            LOG("line state is LS_HELD");
            line_post(l, LNE_RETRIEVE);
            break;
        default:
            LOG("nm_state=%d", l->state);
            if (l->state == LS_DIAL) {
                phone_enable_media(p, c);
                line_post(l, LNE_RETRIEVE);
            }
            if (l->state == LS_CALL_END) {
                line_post(l, LNE_RETRIEVE);
            } else if (l->state == LS_CONNECTED && gi_omode == 4 && l->flash_hold) {
                // Operation mode 4: the server answers the flash we signalled by
                // taking the call back; the line hangs up once the 200 is out and
                // waits for the server to offer the call again.
                LOG("the server takes back the flashed call");
                server_took_back = true;
            } else if (l->state == LS_CONNECTED) {
                if (c->remote_sdp) {
                    phone_disable_media(p, c);
                    if (t38 && l->t38) {
                        if (phone_switch_t38_media(p, c, 0) != 0) {
                            LOG("FUNCTION FAILED");
                            // Back to the voice call the far end had.
                            c->local_sdp = std::move(old_local);
                            c->remote_sdp = std::move(old_remote);
                            c->t38 = t38_before;
                            if (c->session_id < 0) phone_open_media(p, c);
                            phone_init_media(p, c, 1, 0);
                            return 488;
                        }
                        line_ui_cmd(l, "T38");
                    } else {
                        phone_init_media(p, c, 1, 0);
                    }
                }
                line_post(l, LNE_REFRESH);
            }
            break;
        }
    }

    msg_ptr ok = build_answer(invite, p, 200, nullptr, acc, g);
    if (!ok) return -2;
    if (!(gi_link_test && !c->remote_sdp)) set_sdp_body(ok.get(), c->local_sdp.get());
    send_answer(tr, std::move(ok));
    keep_rerecv(p, l, invite);

    if (l->state == LS_HELD_ON_REMOTE_RINGING) {
        LOG("line state is LS_HELD_ON_REMOTE_RINGING");
        line_post(l, LNE_RETRIEVE);
    }
    // After the 200: the retrieve handler ends (and destroys) the call.
    if (server_took_back && l->call == c && l->state == LS_CONNECTED) line_post(l, LNE_RETRIEVE);
    return 0;
}

// ---- bodies and identity headers -------------------------------------------------------------

int get_sdp(osip_message_t *msg, sdp_message_t **sdp) noexcept {
    if (!msg || !sdp) return -1;
    *sdp = nullptr;
    osip_body_t *body = nullptr;
    if (osip_message_get_body(msg, 0, &body) < 0 || !body || !body->body) {
        LOG("no body in message!");
        return 1;
    }
    osip_content_type_t *ct = osip_message_get_content_type(msg);
    if (!ct || !ct->type || !ct->subtype || strcasecmp(ct->type, "application") != 0 ||
        strcasecmp(ct->subtype, "sdp") != 0) {
        LOG("no sdp in message!");
        return 1;
    }
    sdp_message_t *raw = nullptr;
    if (sdp_message_init(&raw) != 0 || !raw) {
        LOG("sdp message init error!");
        return -1;
    }
    sdp_ptr parsed(raw);
    if (sdp_parse_received(parsed.get(), body->body) != 0) {
        LOG("sdp errror!");
        return -1;
    }
    // The text that parsed, as it came (not rendered again from the record).
    LOG("%.*s", static_cast<int>(body->length), body->body);
    *sdp = parsed.release();
    return 0;
}

int get_remote_party_id(osip_message_t *invite, call *c) noexcept {
    if (!invite || !c) return -1;
    // Cleared before any check, so a missing or ignored header leaves no name behind.
    c->rpid_user.reset();
    try {
        std::string value;
        if (!header_value(invite, "Remote-Party-ID", INVITE_RPID_SIZE, &value)) return 0;
        if (!invite_from_trusted_server(phone_of(c), invite)) {
            LOG("Remote-Party-ID from outside our servers ignored");
            return 0;
        }
        size_t q = value.find('"');
        if (q == std::string::npos) return 0;
        // Takes the text inside the first pair of quotes without its leading blanks: "Bob"
        // <sip:100@host> gives Bob. A missing closing quote takes the rest of the value.
        size_t start = value.find_first_not_of(" \t", q + 1);
        // substr throws for a start beyond the end, while a start equal to the size gives an empty
        // string.
        if (start == std::string::npos) start = value.size();
        size_t end = value.find('"', start);
        c->rpid_user = value.substr(start, end == std::string::npos ? std::string::npos : end - start);
        return 0;
    } catch (...) {
        return -1;
    }
}

int get_p_asserted_identity(osip_message_t *request, call *c) noexcept {
    if (!request || !c) return -1;
    try {
        std::string value;
        if (!header_value(request, "P-Asserted-Identity", INVITE_PAI_SIZE, &value)) return 0;
        if (!invite_from_trusted_server(phone_of(c), request)) {
            LOG("P-Asserted-Identity from outside our servers ignored");
            return 0;
        }
        // Unlike rpid_user, the old identity is cleared only once a new header has been accepted,
        // so a re-INVITE without one keeps what the first INVITE told us.
        c->pai_user.reset();
        c->pai_display.reset();
        size_t sip = value.find("<sip:");
        if (sip != std::string::npos) {
            // The 5 is the length of "<sip:". From "Bob" <sip:100@host> the user becomes 100 and
            // the display name Bob.
            size_t start = value.find_first_not_of(" \t", sip + 5);
            if (start == std::string::npos) start = value.size();
            size_t at = value.find('@', start);
            c->pai_user = value.substr(start, at == std::string::npos ? std::string::npos : at - start);
            LOG("P-Asserted-Identify=%s", c->pai_user->c_str());
        }
        size_t q1 = value.find('"');
        size_t q2 = q1 == std::string::npos ? q1 : value.find('"', q1 + 1);
        if (q2 != std::string::npos) c->pai_display = value.substr(q1 + 1, q2 - q1 - 1);
        return 0;
    } catch (...) {
        return -1;
    }
}

// ---- shared pieces ----------------------------------------------------------------------------

int invite_port_param(const char *text, int *port) noexcept {
    if (!text || !port || !*text) return -1;
    // strtoull itself accepts a sign and wraps negative numbers: "-18446744073709551615" would
    // come out as 1 and pass the range check.
    if (*text == '-' || *text == '+' || *text == ' ') return -1;
    errno = 0;
    char *end = nullptr;
    // Always 64 bits wide: on the 32-bit device unsigned long would wrap.
    unsigned long long v = strtoull(text, &end, 0);
    // Base 0 reads "0x10" as 16 and "010" as 8. Overflow shows in errno and trailing text such as
    // "2a" in end; *port is written only on success.
    if (errno != 0 || !end || *end != '\0' || v < 1 || v > INVITE_MAX_PORT) return -1;
    *port = static_cast<int>(v);
    return 0;
}

std::string sdp_connection_address(sdp_message_t *sdp) noexcept {
    if (!sdp) return std::string();
    try {
        // Index -1 asks for the session-level c= line, which is preferred; the first audio section
        // is consulted only without it.
        if (const char *addr = sdp_message_c_addr_get(sdp, -1, 0)) return addr;
        int audio = first_audio(sdp);
        if (audio >= 0)
            if (const char *addr = sdp_message_c_addr_get(sdp, audio, 0)) return addr;
    } catch (...) {
    }
    return std::string();
}

bool sdp_is_hold(sdp_message_t *sdp) noexcept {
    if (!sdp) return false;
    try {
        if (sdp_connection_address(sdp) == "0.0.0.0") return true;
    } catch (...) {
    }
    // "sendonly" and "inactive" both mean that the far end no longer wants to hear us; "recvonly"
    // does not count as hold.
    if (has_direction(sdp, -1, "sendonly") || has_direction(sdp, -1, "inactive")) return true;
    int audio = first_audio(sdp);
    if (audio < 0) return false;
    const char *media_addr = sdp_message_c_addr_get(sdp, audio, 0);
    if (media_addr && strcmp(media_addr, "0.0.0.0") == 0) return true;
    return has_direction(sdp, audio, "sendonly") || has_direction(sdp, audio, "inactive");
}

std::string invite_source_address(osip_message_t *msg) noexcept {
    osip_via_t *via = nullptr;
    if (!msg || osip_message_get_via(msg, 0, &via) < 0 || !via) return std::string();
    try {
        // Only the topmost Via is read. Its "received" parameter, which a receiving stack adds
        // when the packet's source differs from the written host, takes precedence over that host.
        osip_generic_param_t *received = nullptr;
        if (osip_via_param_get_byname(via, const_cast<char *>("received"), &received) == 0 && received &&
            received->gvalue)
            return received->gvalue;
        return via->host ? via->host : "";
    } catch (...) {
        return std::string();
    }
}

int invite_from_trusted_server(phone *p, osip_message_t *msg) noexcept {
    if (!p || !msg) return 0;
    try {
        const std::string from = invite_source_address(msg);
        // This test has to come first: host_of gives an empty string for a server that is not set,
        // and an empty source would match it.
        if (from.empty()) return 0;
        if (p->server_addr.sin_addr.s_addr != 0) {
            char ip[INET_ADDRSTRLEN] = "";
            if (inet_ntop(AF_INET, &p->server_addr.sin_addr, ip, sizeof ip) && from == ip) return 1;
        }
        // Comparisons are of text, without any name lookup, so a configured host name matches only
        // if the source is written the same way.
        for (const auto *text : {&p->server, &p->proxy, &p->outbound_proxy})
            if (host_of(*text) == from) return 1;
        for (klist_item *gi = p->groups.head; gi; gi = gi->next) {
            auto *g = static_cast<group *>(gi->obj);
            for (klist_item *ai = g->aliases.head; ai; ai = ai->next) {
                auto *a = static_cast<alias *>(ai->obj);
                for (const auto *text : {&a->s_server, &a->s_proxy, &a->s_outbound_proxy})
                    if (host_of(*text) == from) return 1;
            }
        }
        return in_list(gs_trusted_servers, from) ? 1 : 0;
    } catch (...) {
        // Any exception counts as no match, so the caller refuses or ignores what the message asks
        // for.
        return 0;
    }
}

int replaces_match(call *c, const char *value) noexcept {
    if (!c || !value || !c->dialog) return -1;
    // Our callee dialog stays "early" in the stack's record after our 200; the
    // answer time tells it was answered.
    const bool confirmed =
        c->dialog->state == DIALOG_CONFIRMED || (c->dialog->type == CALLEE && c->start_time > 0);
    if (!confirmed) return -1;
    try {
        replaces_value r = parse_replaces(value);
        const osip_dialog_t *d = c->dialog.get();
        // The null tests come first because a std::string cannot be compared with a null pointer.
        // The tags are seen from our side: to-tag must equal our local tag and from-tag the far
        // end's, and a missing one fails the match.
        if (!d->call_id || r.callid != d->call_id) return -1;
        if (!d->local_tag || r.to_tag != d->local_tag) return -1;
        if (!d->remote_tag || r.from_tag != d->remote_tag) return -1;
        return 0;
    } catch (...) {
        return -1;
    }
}
