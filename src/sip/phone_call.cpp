// The phone call API: placing, answering, refusing, hanging up, cancelling and
// acknowledging calls, re-INVITEs for hold, retrieve, conference and T.38,
// transfers with REFER and the INFO requests for DTMF and flash. Each operation
// builds its message with the SIP builders, starts or uses a transaction on the
// phone's stack and opens, switches or closes the call's media.
#include "sip/phone_call.h"

#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "core/app.h"
#include "core/klist.h"
#include "core/ktimer.h"
#include "core/log.h"
#include "line/call.h"
#include "line/line.h"
#include "line/session.h"
#include "media/channel.h"
#include "media/mgcli.h"
#include "media/rfc2833.h"
#include "media/sdp.h"
#include "net/transport.h"
#include "phone/alias.h"
#include "phone/contact.h"
#include "phone/group.h"
#include "phone/phone.h"
#include "sip/sipmsg.h"
#include "sip/sipstack.h"
#include "ui/uitrans.h"

namespace {

// These four deleters give oSIP and SDP objects scoped owners, so an early return in an operation
// frees whatever was built so far. Ownership leaves an owner only through release().
struct msg_free {
    void operator()(osip_message_t *m) const noexcept { osip_message_free(m); }
};
using msg_ptr = std::unique_ptr<osip_message_t, msg_free>;
struct to_free {
    void operator()(osip_to_t *t) const noexcept { osip_to_free(t); }
};
using to_ptr = std::unique_ptr<osip_to_t, to_free>;
// Text rendered by the library comes from its own allocator, so it goes back through osip_free
// rather than delete.
struct text_free {
    void operator()(char *t) const noexcept { osip_free(t); }
};
using text_ptr = std::unique_ptr<char, text_free>;
struct sdp_free {
    void operator()(sdp_message_t *s) const noexcept { sdp_message_free(s); }
};
using sdp_ptr = std::unique_ptr<sdp_message_t, sdp_free>;

constexpr int k_ack_keep_ms = 10000;  // a repeated 2xx finds its ACK this long
// The space is allowed, so "12 34" still counts as a dial string.
constexpr char k_dial_chars[] = "1234567890*# ";

line *line_of(call *c) noexcept { return c ? static_cast<line *>(obj_find_parent(c, "line")) : nullptr; }
group *group_of(line *l) noexcept { return l ? static_cast<group *>(obj_find_parent(l, "group")) : nullptr; }
kobj *app_of(phone *p) noexcept { return obj_find_parent(p, "app"); }

// Measures with a first snprintf and writes with a second into a string of exactly that size. A
// format with a single %s simply ignores b. An empty or failed result gives an empty string.
std::string text_fmt(const char *format, const char *a, const char *b = "") {
    int n = snprintf(nullptr, 0, format, a, b);
    if (n <= 0) return std::string();
    std::string out(static_cast<size_t>(n), '\0');
    snprintf(out.data(), out.size() + 1, format, a, b);
    return out;
}

// A To record parsed from the text, or null.
osip_to_t *parse_to(const char *text) noexcept {
    osip_to_t *to = nullptr;
    if (osip_to_init(&to) != 0 || !to) return nullptr;
    // A record without a URL counts as a failure too, which is why callers read to->url without
    // testing it.
    if (osip_to_parse(to, text) != 0 || !to->url) {
        osip_to_free(to);
        return nullptr;
    }
    return to;
}

// A body replacing any the message has, with its Content-Type and Content-Length.
int set_body(osip_message_t *m, const char *content_type, const char *body, size_t len) noexcept {
    // The old Content-Length is dropped first because oSIP refuses to set one on a message that
    // already has it.
    if (m->content_length) {
        osip_content_length_free(m->content_length);
        m->content_length = nullptr;
    }
    // A Content-Type set by the message's builder is kept. The INFO senders rely on this and pass
    // null here.
    if (content_type && !m->content_type) osip_message_set_content_type(m, content_type);
    char number[24];
    snprintf(number, sizeof(number), "%zu", len);
    osip_message_set_content_length(m, number);
    // With len 0 nothing is attached and the message just says Content-Length 0.
    if (len && osip_message_set_body2(m, body, len) != 0) return -1;
    // oSIP caches the serialised text of a message; without this call it could send the text from
    // before the change.
    osip_message_force_update(m);
    return 0;
}

int set_sdp_body(osip_message_t *m, sdp_message_t *sdp) noexcept {
    char *raw = nullptr;
    // A null SDP is reported as a failure, so callers can pass a creation result straight in.
    if (!sdp || sdp_message_to_str(sdp, &raw) != 0 || !raw) return -1;
    text_ptr text(raw);
    return set_body(m, "application/sdp", text.get(), strlen(text.get()));
}

// The account of a line's call: the line's own, else the group's registered one.
alias *account_of(line *l) noexcept {
    if (!l) return nullptr;
    if (l->alias) return l->alias;
    return get_registered_alias(group_of(l));
}

// The target URI of a dialled text: a user part is kept; a bare number parses
// as a host and becomes that number at the given host.
osip_to_t *target_of(const char *text, const char *host, bool retry_with_scheme) noexcept {
    // Example with the retry on: if "1001" does not parse, "sip:1001" is tried; that yields host
    // "1001" and no user, so the result is "sip:1001@" followed by the given host.
    // "sip:1001@there" has a user and is returned as it stands. Without the retry, text that does
    // not parse gives null.
    to_ptr to(parse_to(text));
    if (!to && retry_with_scheme) {
        LOG("add \"sip:\"");
        std::string with = text_fmt("sip:%s", text);
        LOG("%s", with.c_str());
        to.reset(parse_to(with.c_str()));
    }
    if (!to) return nullptr;
    if (to->url->username) {
        LOG("user = %s", to->url->username);
        LOG("host = %s", to->url->host ? to->url->host : "");
        return to.release();
    }
    LOG("no host");
    std::string bare = text_fmt("sip:%s@%s", to->url->host ? to->url->host : "", host ? host : "");
    LOG("url=%s", bare.c_str());
    return parse_to(bare.c_str());
}

// Removes the call from wherever its line still points at it, without
// destroying it.
void unlink_call(call *c) noexcept {
    line *l = line_of(c);
    if (!l) return;
    // The current call is cleared only when it is this one, so dropping the second call of a
    // transfer leaves the line's active call in place.
    if (l->call == c) l->call = nullptr;
    klist_remove_get(&l->calls, c, call_simple_cmp);
}

// Closes the call's media and destroys it; nothing refers to it afterwards.
void end_call(phone *p, call *c) noexcept {
    // A negative session_id means there is no media session to close. The order matters: closing
    // needs the call's ids, and unlinking must come before the destruction so that the line keeps
    // no dangling pointer. Callers must not touch c afterwards.
    if (c->session_id >= 0) phone_close_media(p, c);
    unlink_call(c);
    call_destroy(c);
}

// The text of a message for the log; the binary telephone-event body is
// rendered by its length.
std::string render(osip_message_t *m, bool binary) {
    char *raw = nullptr;
    size_t len = 0;
    int r = binary ? osip_message_to_str2_route(m, &raw, 0, &len) : osip_message_to_str_route(m, &raw, 0, &len);
    if (r != 0 || !raw) return std::string();
    text_ptr text(raw);
    // The copy stops at the first zero byte even if len counts further, because a binary body may
    // contain zeros and the result is logged as a plain string.
    return std::string(text.get(), strnlen(text.get(), len));
}

// The digit to send: the first character of the line's dial_number, when the
// number is made of dial characters only; 0 otherwise.
char dial_digit(line *l) noexcept {
    // The empty number is tested separately because is_dial_string accepts an empty text. For "5
    // 12" the result is '5'; for "5a" it is 0.
    if (!l || l->dial_number.empty() || !is_dial_string(l->dial_number.c_str())) return 0;
    return l->dial_number[0];
}

// Sends a built INFO in a non-INVITE client transaction.
int send_info(phone *p, msg_ptr m, bool binary) noexcept {
    // Rendering the log text can run out of memory. That is swallowed here so that a failed log
    // line does not stop the INFO.
    try {
        LOG("INFO:\n %s", render(m.get(), binary).c_str());
    } catch (...) {
    }
    osip_message_t *raw = m.release();
    if (phone_send_request(p, raw, NICT, nullptr) != 0) return -1;
    return 0;
}

}  // namespace

// ---- shared with the response handlers --------------------------------------------------------

int phone_send_request(phone *p, osip_message_t *request, int type, osip_transaction_t **out) noexcept {
    // Takes over the request whatever the outcome: it is freed on failure and belongs to the event
    // on success. Callers therefore release their own pointer in the call itself and never free it
    // afterwards.
    msg_ptr m(request);
    if (out) *out = nullptr;
    if (!p || !p->osip || !request) {
        LOG("transaction init error!");
        return -1;
    }
    osip_transaction_t *tr = nullptr;
    if (sipstack_transaction_init(&tr, static_cast<osip_fsm_type_t>(type), p->osip, m.get()) != 0 || !tr) {
        LOG("transaction init error!");
        return -1;
    }
    // The app is stored as the transaction's user pointer, which lets code holding only the
    // transaction get back to it.
    osip_transaction_set_your_instance(tr, app_of(p));
    osip_event_t *ev = osip_new_outgoing_sipmessage(m.get());
    if (!ev) {
        try {
            LOG("Error:\n%s", render(m.get(), false).c_str());
        } catch (...) {
        }
        // The new transaction has no event yet and nobody else knows it, so it is freed here,
        // while the request is still freed by its owner m.
        osip_transaction_free(tr);
        return -1;
    }
    m.release();  // the event holds the request now
    ev->transactionid = tr->transactionid;
    // This only queues the event; the state machine acts on it when it next runs. A return of 0
    // thus means queued, not delivered, and failures on the network show up later through the
    // transaction.
    osip_transaction_add_event(tr, ev);
    if (out) *out = tr;
    return 0;
}

// Like phone_send_request it consumes the message even when it fails, but it creates no
// transaction: the response goes to the server transaction that holds the request.
int phone_send_response(osip_transaction_t *tr, osip_message_t *response) noexcept {
    msg_ptr m(response);
    if (!tr || !response) return -1;
    osip_event_t *ev = osip_new_outgoing_sipmessage(m.get());
    if (!ev) {
        LOG("sip event create error!");
        return -1;
    }
    m.release();
    ev->transactionid = tr->transactionid;
    osip_transaction_add_event(tr, ev);
    return 0;
}

int request_auth_resends(const osip_transaction_t *tr) noexcept {
    // The count is stored in the pointer value itself: 1 is kept as the address 1, and an
    // untouched null reads as 0. reserved2 must therefore never be dereferenced or freed.
    return tr ? static_cast<int>(reinterpret_cast<intptr_t>(tr->reserved2)) : 0;
}

void set_request_auth_resends(osip_transaction_t *tr, int count) noexcept {
    if (tr) tr->reserved2 = reinterpret_cast<void *>(static_cast<intptr_t>(count));
}

int get_vos_key(osip_message_t *msg, call *c) noexcept {
    // With gi_vos_crypt off this returns 0 and leaves vos_key as it was. For a Call-ID starting
    // with "a" the key becomes 97; a first byte of 0xE9 gives 233 and not a negative number. An
    // empty Call-ID gives -1.
    if (!msg || !c || !gi_vos_crypt) return 0;
    if (!msg->call_id || !msg->call_id->number || !msg->call_id->number[0]) return -1;
    // The key is the value of the Call-ID's first byte, read unsigned.
    c->vos_key = static_cast<unsigned char>(msg->call_id->number[0]);
    LOG("vos_key set");
    return 0;
}

int get_remote_party_outband_dtmf_type(osip_message_t *msg, call *c) noexcept {
    if (!msg || !c) return -1;
    osip_accept_t *second = nullptr;
    // Positions count from 0, so this looks at the second Accept header. A message with one or
    // none returns 0 and changes nothing.
    if (osip_message_get_accept(msg, 1, &second) < 0 || !second) return 0;
    char *raw = nullptr;
    if (osip_content_type_to_str(second, &raw) == 0 && raw) {
        text_ptr text(raw);
        // The value 2 makes phone_dtmf send digits as INFO requests with a Signal body, ahead of
        // the global setting.
        if (strcasecmp(text.get(), "application/dtmf-relay") == 0) c->dtmf_relay = 2;
    }
    line_ui_cmd(line_of(c), "T_OB_DTMF 1");
    return 0;
}

// ---- the operations ---------------------------------------------------------------------------

int is_dial_string(const char *text) noexcept {
    // Null is refused but an empty text passes, so callers that need at least one digit must test
    // for that themselves.
    if (!text) return 0;
    for (const char *s = text; *s; ++s)
        if (!strchr(k_dial_chars, *s)) return 0;
    return 1;
}

// Puts the credentials kept from an earlier challenge on a new request of the call. Proxy
// credentials win and only one kind is added; with gi_auth_mode off or nothing kept, the request
// stays unchanged and the result is 0. The operations below ignore a failure and send the request
// without credentials.
int add_call_auth(call *c, osip_message_t *request) noexcept {
    if (!c || !request) return -1;
    if (!gi_auth_mode) return 0;
    osip_authorization_t *copy = nullptr;
    if (c->proxy_auth) {
        // The request gets a copy, since it frees its headers with itself while the call needs the
        // original for later requests.
        if (osip_authorization_clone(c->proxy_auth.get(), &copy) != 0 || !copy) return -1;
        if (osip_list_add(&request->proxy_authorizations, copy, 0) < 0) {
            // The list did not take the copy, so it is still ours to free.
            osip_authorization_free(copy);
            return -1;
        }
    } else if (c->www_auth) {
        if (osip_authorization_clone(c->www_auth.get(), &copy) != 0 || !copy) return -1;
        if (osip_list_add(&request->authorizations, copy, 0) < 0) {
            osip_authorization_free(copy);
            return -1;
        }
    } else {
        return 0;
    }
    // Adding to the header lists directly does not mark the message as changed, so its cached text
    // has to be invalidated here.
    osip_message_force_update(request);
    return 0;
}

// Returns 0 once the INVITE is queued, -2 when no registered account or number fits, and -1 for
// other failures. The line must have no call; after any failure it has none again.
int phone_invite(phone *p, line *l, const char *text) noexcept {
    if (!p || !l || !text) {
        LOG("critical:parameter is null!");
        return -1;
    }
    if (l->call) {
        LOG("line has a call already!");
        return -1;
    }
    group *g = group_of(l);
    if (!g) return -1;
    try {
        gi_set_ptime = gi_ptime;
        std::string dialled = text;
        int anonymous = 0;
        if (!dialled.empty() && dialled[0] == '_') {
            // An anonymous call: the underscore only marks it.
            dialled.erase(0, 1);
            anonymous = 1;
        }

        alias *a = nullptr;
        contact *ct = nullptr;
        // Cuts a leading "#n" off the number and turns it into an index from 0: "#21001" gives
        // index 1 and leaves "1001". Without the prefix the index is 0 and the text is untouched;
        // a lone "#" is also left alone.
        auto take_index = [&dialled]() {
            int index = 0;
            if (dialled.size() >= 2 && dialled[0] == '#') {
                index = dialled[1] - '1';
                dialled.erase(0, 2);
            }
            return index;
        };
        // With several servers the index picks the account, which must itself be registered. With
        // several numbers it picks a number of the registered account. In the last branch, also
        // taken when gi_p2p is 2, no prefix is cut and the first number is used.
        if (gi_mul_svr && gi_p2p != 2) {
            int index = take_index();
            a = get_alias_by_id(g, index);
            if (a && a->i_reg_state != 1) a = nullptr;
            if (a) ct = static_cast<contact *>(klist_first(&a->contacts));
        } else if (gi_mul_num && gi_p2p != 2) {
            LOG("contact=%s", dialled.c_str());
            int index = take_index();
            LOG("contact=%s", dialled.c_str());
            a = get_registered_alias(g);
            if (a) ct = alias_get_contact_by_id(a, &index);
        } else {
            a = get_registered_alias(g);
            if (a) ct = static_cast<contact *>(klist_first(&a->contacts));
        }
        // This is decided before a call object exists, so there is nothing to undo, and the
        // separate code lets the caller tell it from other errors.
        if (!a || !ct) {
            LOG("Alias not found!");
            return -2;
        }
        a->current_contact = ct;
        // The line remembers the account, and account_of and the Contact of later responses prefer
        // it over the group's registered one.
        l->alias = a;

        to_ptr target(target_of(dialled.c_str(), a->s_proxy ? a->s_proxy->c_str() : "", true));
        if (!target) {
            LOG("contact error!");
            return -1;
        }

        call *c = call_create(l);
        if (!c) return -1;
        // The call has to be on the line before the INVITE is built, because the builder takes the
        // contact from the line's current call.
        l->call = c;
        // A new call: an earlier call's final error no longer names this one.
        l->last_error = 0;
        c->alias = a;
        c->contact = a->current_contact;
        c->contact->i_call_count++;

        // From here on every failure has to go through this: it closes any open media, takes the
        // call off the line and destroys it. An unsent INVITE is freed by its own owner.
        auto fail = [&](const char *why) {
            if (why) LOG("%s", why);
            end_call(p, c);
            return -1;
        };

        osip_message_t *raw = nullptr;
        if (build_invite_msg(&raw, p, l, target.get(), nullptr, nullptr, anonymous) != 0 || !raw)
            return fail("build invite message error!");
        msg_ptr invite(raw);
        get_vos_key(invite.get(), c);

        // Media and offer are prepared before anything is sent, so a failure here can drop the
        // call without telling the other side.
        if (phone_open_media(p, c) != 0) return fail("open media error!");
        c->local_sdp.reset(line_create_sdp(l));
        if (!c->local_sdp) return fail("create local sdp error!");
        if (set_sdp_body(invite.get(), c->local_sdp.get()) != 0) return fail("create local sdp error!");
        add_call_auth(c, invite.get());

        // The address is noted before ownership passes on. The call's invite_req is only a
        // borrowed pointer to a message the transaction side owns, and is set only after a
        // successful send.
        osip_message_t *sent = invite.get();
        osip_transaction_t *tr = nullptr;
        if (phone_send_request(p, invite.release(), ICT, &tr) != 0) return fail(nullptr);
        a->invite_transaction = tr;
        c->invite_tr = tr;
        c->invite_req = sent;
        return 0;
    } catch (...) {
        LOG("malloc error!");
        // A call on the line can only be the one created above, since a line with a call was
        // turned away at the start.
        if (l->call) end_call(p, l->call);
        return -1;
    }
}

// Answers the waiting INVITE with 200 and keeps a copy of that INVITE for a while. Failures up to
// the send return -1 and leave the call on the line.
int phone_connect(phone *p, line *l) noexcept {
    if (!p || !l || !l->call) {
        LOG("critical:parameter is null!");
        return -1;
    }
    call *c = l->call;
    LOG("i_sdp_flag: %d phone_connect()", c->offer_received);
    if (!c->invite_tr || !c->invite_tr->orig_request) {
        LOG("invite transaction is null!");
        return -1;
    }
    // Media is started here only if the INVITE carried an offer and no STUN server is configured;
    // otherwise this step is left out.
    if (c->offer_received && (!p->stun_server || p->stun_server->empty())) {
        if (c->t38) phone_init_t38_media(p, c, 1, 0);
        else phone_init_media(p, c, 1, 0);
    }
    osip_message_t *invite = c->invite_tr->orig_request;
    osip_message_t *raw = nullptr;
    if (build_response_msg(&raw, invite, p, 200) != 0 || !raw) {
        LOG("build response error!");
        return -1;
    }
    msg_ptr ok(raw);
    osip_generic_param_t *tag = nullptr;
    // The tag is added only when the response has none, and it must be the dialog's local tag, or
    // the peer's ACK and later requests would not match the dialog. It is duplicated because the
    // header frees it.
    if (c->dialog && c->dialog->local_tag && ok->to && osip_to_get_tag(ok->to, &tag) != 0)
        osip_to_set_tag(ok->to, osip_strdup(c->dialog->local_tag));
    if (l->alias) set_contact_by_alias(ok.get(), l->alias);
    else set_contact(ok.get(), group_of(l));
    if (c->local_sdp) {
        // The function takes the pointer by address, so the owner lets go first and then adopts
        // whatever pointer comes back.
        sdp_message_t *local = c->local_sdp.release();
        sdp_set_acrypt_key(&local, c->remote_sdp.get());
        c->local_sdp.reset(local);
    }
    if (c->local_sdp) {
        if (set_sdp_body(ok.get(), c->local_sdp.get()) != 0) {
            LOG("set body error!");
            return -1;
        }
    }
    if (phone_send_response(c->invite_tr, ok.release()) != 0) return -1;

    // A repeated INVITE after our 200 is recognised and dropped.
    auto *keep = rerecv_msg_create(l);
    // The 200 is already on its way, so failing to keep the copy does not make the answer a
    // failure and 0 is returned. A clone is kept because the original belongs to the INVITE's
    // transaction, which ends on its own.
    if (!keep) return 0;
    osip_message_t *clone = nullptr;
    if (osip_message_clone(invite, &clone) != 0 || !clone) {
        rerecv_msg_destroy(keep);
        return 0;
    }
    osip_message_force_update(clone);
    keep->message.reset(clone);
    ktimer_now(&keep->expiry);
    // 10000 ms gives 10 s from now.
    keep->expiry.tv_sec += k_ack_keep_ms / 1000;
    klist_push(&p->rerecv_list, keep);
    return 0;
}

// Sends the given status on the waiting INVITE and nothing more: the call stays on the line and
// its media is not closed, so ending it is up to the caller.
int phone_unanswer(phone *p, line *l, int status) noexcept {
    if (!p || !l || !l->call) {
        LOG("critical:parameter is null!");
        return -1;
    }
    call *c = l->call;
    if (!c->invite_tr || !c->invite_tr->orig_request) {
        LOG("invite transaction is null!");
        return -1;
    }
    osip_message_t *raw = nullptr;
    if (build_response_msg(&raw, c->invite_tr->orig_request, p, status) != 0 || !raw) return -1;
    msg_ptr r(raw);
    osip_generic_param_t *tag = nullptr;
    if (c->dialog && c->dialog->local_tag && r->to && osip_to_get_tag(r->to, &tag) != 0)
        osip_to_set_tag(r->to, osip_strdup(c->dialog->local_tag));
    if (l->alias) set_contact_by_alias(r.get(), l->alias);
    else set_contact(r.get(), group_of(l));
    if (phone_send_response(c->invite_tr, r.release()) != 0) return -1;
    return 0;
}

// After this c is gone even when -1 is returned, except when p or c was null; the result only
// tells whether a BYE was queued.
int phone_bye(phone *p, call *c) noexcept {
    if (!p || !c) {
        LOG("critical:parameter is null!");
        return -1;
    }
    // Looked up now because the call is destroyed before the function returns.
    alias *a = c->alias ? c->alias : account_of(line_of(c));
    osip_message_t *raw = nullptr;
    osip_transaction_t *tr = nullptr;
    int result = -1;
    if (build_bye_msg(&raw, p, c) != 0 || !raw) {
        LOG("build bye msg error!");
    } else {
        add_call_auth(c, raw);
        result = phone_send_request(p, raw, NICT, &tr);
    }
    // The call ends here whether or not the BYE could go: its media and record
    // must not outlive the hang-up.
    if (result != 0) LOG("no BYE was sent; the call ends here");
    else if (a) a->bye_transaction = tr;
    end_call(p, c);
    return result;
}

// As with phone_bye, c is destroyed on both outcomes once the arguments pass. The final answer to
// the cancelled INVITE arrives later, when this call no longer exists.
int phone_cancel(phone *p, call *c) noexcept {
    if (!p || !c) {
        LOG("critical:parameter is null!");
        return -1;
    }
    LOG(LOG_YELLOW "CHECKPOINT" LOG_END);
    // An INVITE already answered with 2xx can no longer be cancelled: that call
    // ends with BYE.
    if (c->dialog && c->dialog->state == DIALOG_CONFIRMED) {
        LOG("the INVITE was answered: hang up with BYE");
        return phone_bye(p, c);
    }
    osip_message_t *raw = nullptr;
    int result = -1;
    // No credentials are added, unlike the other requests: SIP does not let a server challenge a
    // CANCEL.
    if (build_cancel_msg(&raw, p, c) != 0 || !raw) LOG("build cancel message error!");
    else result = phone_send_request(p, raw, NICT, nullptr);
    if (result != 0) LOG("no CANCEL was sent; the call ends here");
    end_call(p, c);
    return result;
}

int phone_ack(phone *p, call *c) noexcept {
    if (!p || !c) {
        LOG("critical:parameter is null!");
        return -1;
    }
    LOG(LOG_YELLOW "CHECKPOINT" LOG_END);
    if (!c->dialog) {
        LOG("dialog is null!");
        return -1;
    }
    // Each 2xx is acknowledged once: the response handler sends it as soon as
    // the 2xx arrives, and the line handler's own ACK of the same answer is
    // then none.
    const int cseq = c->ack_cseq ? c->ack_cseq : c->dialog->local_cseq;
    if (cseq == c->acked_cseq) {
        LOG("already acknowledged");
        return 0;
    }
    osip_message_t *raw = nullptr;
    if (build_ack_msg(&raw, p, c) != 0 || !raw) {
        LOG("build ack message error!");
        return -1;
    }
    msg_ptr ack(raw);
    c->acked_cseq = cseq;
    try {
        std::string host;
        int port = 5060;
        if (sipmsg_get_destination(ack.get(), &host, &port) != 0) return 0;
        // The ACK of a 2xx belongs to no transaction, so nothing in the stack would repeat it. It
        // is stored with its own destination and expiry, and sent directly from that record.
        auto *keep = rerecv_msg_create(line_of(c));
        if (!keep) return -1;
        keep->message.reset(ack.release());
        keep->host = host;
        keep->port = port;
        // The cast through void works only while the kobj part sits at the very start of app.
        keep->app = static_cast<app *>(static_cast<void *>(app_of(p)));
        ktimer_now(&keep->expiry);
        keep->expiry.tv_sec += k_ack_keep_ms / 1000;
        klist_push(&p->rerecv_list, keep);
        rerecv_send(keep);
        return 0;
    } catch (...) {
        LOG("malloc error!");
        return -1;
    }
}

// Offers new media on the line's current call: 0 holds, 1 retrieves, 2 joins a conference and 3
// switches to T.38. The call itself survives a failure here.
int phone_reinvite(phone *p, line *l, int kind) noexcept {
    if (!p || !l || !l->call) {
        LOG("critical:parameter is null!");
        return -1;
    }
    call *c = l->call;
    // One re-INVITE at a time: a second offer while the first is unanswered
    // (or waits to be sent again after a 491) would cross it.
    const osip_transaction_t *pending = c->reinvite_tr;
    // PRE_CALLING counts as in progress because the request is queued even though it has not been
    // sent. Once the transaction has its final answer, a new re-INVITE is allowed.
    if (c->retry_timer || (pending && (pending->state == ICT_PRE_CALLING || pending->state == ICT_CALLING ||
                                       pending->state == ICT_PROCEEDING))) {
        LOG("a re-INVITE of this call is in progress");
        return -1;
    }
    alias *a = account_of(l);
    if (!a) return -1;
    osip_message_t *raw = nullptr;
    // Built before the media is touched, so a failure here leaves the audio as it was.
    if (build_reinvite_msg(&raw, p, l, a) != 0 || !raw) {
        LOG("build reinvite message error!");
        return -1;
    }
    msg_ptr m(raw);
    c->reinvite_hold = 0;
    c->reinvite_pending = 1;
    sdp_ptr body;
    switch (kind) {
    case 0:
        LOG("hold!!");
        if (phone_disable_media(p, c) != 0) {
            LOG("disable media error!");
            return -1;
        }
        // The hold offer is a separate SDP; local_sdp keeps its place and is what a later retrieve
        // starts from.
        body.reset(line_create_hold_sdp(c->local_sdp.get()));
        c->reinvite_hold = 1;
        break;
    case 1: {
        LOG("retrieve!!");
        if (phone_enable_media(p, c) != 0) {
            LOG("enable media error!");
            return -1;
        }
        sdp_message_t *copy = nullptr;
        if (!c->local_sdp || sdp_message_clone(c->local_sdp.get(), &copy) != 0 || !copy) return -1;
        body.reset(copy);
        // The offer takes the call back: one direction, sendrecv, whatever the
        // kept SDP said before.
        for (const char *dir : {"sendrecv", "sendonly", "recvonly", "inactive"}) {
            // Position -1 is the session level and 0 the first media. Both are cleared, as a
            // leftover direction at either level could contradict the one added below.
            sdp_message_a_attribute_del(copy, -1, const_cast<char *>(dir));
            sdp_message_a_attribute_del(copy, 0, const_cast<char *>(dir));
        }
        // The SDP frees the name, hence the duplicate; the null value makes it a bare
        // "a=sendrecv".
        sdp_message_a_attribute_add(copy, 0, osip_strdup("sendrecv"), nullptr);
        break;
    }
    case 2:
        LOG("conference!!");
        if (phone_enable_media_conf(p, c) != 0) {
            LOG("enable media error!");
            return -1;
        }
        // The kept SDP is offered again unchanged. If there is none, body stays empty and the
        // check after the switch fails the request.
        if (c->local_sdp) {
            sdp_message_t *copy = nullptr;
            if (sdp_message_clone(c->local_sdp.get(), &copy) == 0) body.reset(copy);
        }
        break;
    case 3:
        LOG("T38!!");
        if (phone_disable_media(p, c) != 0) {
            LOG("disable media error!");
            return -1;
        }
        // Here the kept SDP itself is replaced, so later offers of this call are derived from the
        // T.38 one. The clone is needed because body frees what it holds at the end.
        c->local_sdp.reset(line_create_t38_sdp(l));
        if (c->local_sdp) {
            sdp_message_t *copy = nullptr;
            if (sdp_message_clone(c->local_sdp.get(), &copy) == 0) body.reset(copy);
        }
        break;
    default:
        LOG("unknown re-INVITE kind %d", kind);
        return -1;
    }
    if (!body || set_sdp_body(m.get(), body.get()) != 0) {
        LOG("create local sdp error!");
        return -1;
    }
    add_call_auth(c, m.get());
    osip_transaction_t *tr = nullptr;
    if (phone_send_request(p, m.release(), ICT, &tr) != 0) return -1;
    a->invite_transaction = tr;
    c->reinvite_tr = tr;
    return 0;
}

// Calls the transfer target as a second call of the line and ties both calls together in a
// ct_session. The line's current call stays current; only its media is disabled.
int phone_transfer_invite(phone *p, line *l, const char *target_text) noexcept {
    if (!p || !l || !target_text) {
        LOG("critical:parameter is null!");
        return -1;
    }
    try {
        // No scheme is added here, so the text must already parse as an address. A missing user
        // part is completed with the phone's server, not the account's proxy as in phone_invite.
        to_ptr target(target_of(target_text, p->server ? p->server->c_str() : "", false));
        if (!target) return -1;
        for (int pos = 0; !osip_list_eol(&target->url->url_headers, pos); ++pos) {
            auto *h = static_cast<osip_uri_header_t *>(osip_list_get(&target->url->url_headers, pos));
            if (h && h->gname && strcasecmp(h->gname, "replaces") == 0)
                LOG("%s: %s", h->gname, h->gvalue ? h->gvalue : "");
        }
        alias *a = account_of(l);
        if (!a || !a->current_contact) return -1;
        call *c = call_create(l);
        if (!c) return -1;
        c->alias = a;
        c->contact = a->current_contact;
        c->contact->i_call_count++;
        // Ends the new call only. As it is not the line's current one by then, l->call is left
        // alone.
        auto fail = [&](const char *why) {
            if (why) LOG("%s", why);
            end_call(p, c);
            return -1;
        };
        // The builder takes the contact from the line's current call; the new
        // call stands in for it while the INVITE is built.
        call *current = std::exchange(l->call, c);
        osip_message_t *raw = nullptr;
        int built = build_invite_msg(&raw, p, l, target.get(), nullptr, nullptr, 0);
        // Restored before the result is tested: fail would otherwise find the new call in l->call,
        // set it to null and lose the current call.
        l->call = current;
        if (built != 0 || !raw) return fail("build invite message error!");
        msg_ptr invite(raw);
        get_vos_key(invite.get(), c);
        LOG("create call addr:%p", static_cast<void *>(c));
        if (l->call) phone_disable_media(p, l->call);
        if (phone_open_media(p, c) != 0) return fail("open media error!");
        c->local_sdp.reset(line_create_sdp_with_call(l, c));
        if (!c->local_sdp || set_sdp_body(invite.get(), c->local_sdp.get()) != 0)
            return fail("create local sdp error!");
        add_call_auth(c, invite.get());
        // Created before the INVITE goes out, so running out of memory cannot leave a sent INVITE
        // without its session.
        ct_session *s = ct_session_create(l);
        if (!s) return fail("malloc error!");
        osip_message_t *sent = invite.get();
        osip_transaction_t *tr = nullptr;
        if (phone_send_request(p, invite.release(), ICT, &tr) != 0) {
            ct_session_destroy(s);
            return fail(nullptr);
        }
        a->invite_transaction = tr;
        c->invite_tr = tr;
        c->invite_req = sent;
        // This is null when the line had no current call.
        s->first_call = l->call;
        s->second_call = c;
        s->state = CT_CONNECTING;
        s->referred = 1;
        klist_push(&l->ct_sessions, s);
        return 0;
    } catch (...) {
        LOG("malloc error!");
        return -1;
    }
}

// Asks the peer to call the target. The REFER is queued and the call is left open, so hanging up
// is a separate step.
int phone_refer(phone *p, call *c, const char *target_text, const char *replaces, const char *host) noexcept {
    if (!p || !c || !target_text) {
        LOG("critical:parameter is null!");
        return -1;
    }
    try {
        std::string text = target_text;
        to_ptr target(parse_to(text.c_str()));
        if (!target) {
            LOG("add \"sip:\"");
            // Drops the account or number prefix, "#21001" becoming "1001"; the size limit keeps a
            // lone "#" from being cut past its end. The digit selects nothing here, because the
            // call already has its account.
            if (!text.empty() && text[0] == '#' && (gi_mul_svr || gi_mul_num)) text.erase(0, std::min<size_t>(2, text.size()));
            target.reset(parse_to(text_fmt("sip:%s", text.c_str()).c_str()));
            if (!target) {
                LOG("contact error!");
                return -1;
            }
        }
        if (!target->url->username) {
            LOG("no host");
            alias *a = c->alias ? c->alias : account_of(line_of(c));
            std::string bare = text_fmt("sip:%s@%s", target->url->host ? target->url->host : "",
                                        a && a->s_proxy ? a->s_proxy->c_str() : "");
            LOG("url=%s", bare.c_str());
            target.reset(parse_to(bare.c_str()));
            if (!target) {
                LOG("contact error!");
                return -1;
            }
        }
        // The value travels as a header inside the target URI, which takes over both duplicated
        // strings.
        if (replaces) osip_uri_uheader_add(target->url, osip_strdup("replaces"), osip_strdup(replaces));
        osip_message_t *raw = nullptr;
        if (build_refer_msg(&raw, p, c, target.get(), replaces, host) != 0 || !raw) {
            LOG("build refer message error!");
            return -1;
        }
        add_call_auth(c, raw);
        return phone_send_request(p, raw, NICT, nullptr);
    } catch (...) {
        LOG("malloc error!");
        return -1;
    }
}

int phone_dtmf(phone *p, line *l) noexcept {
    if (!p || !l || !l->call) {
        LOG("critical:parameter is null!");
        return -1;
    }
    call *c = l->call;
    // What the peer announced for this call goes before the global setting.
    int method = c->dtmf_relay ? c->dtmf_relay : gi_outband_dtmf_type;
    char digit = dial_digit(l);
    if (!digit) return -1;
    switch (method) {
    case 1: {
        // The event data is the payload type followed by the digit as a character: type 101 and
        // '5' give the bytes 0x65 and 0x35.
        const uint8_t data[2] = {static_cast<uint8_t>(c->dtmf_pt & 0xff), static_cast<uint8_t>(digit)};
        mgcli_event ev;
        ev.type = 6;
        ev.session_id = c->session_id;
        ev.channel_id = c->channel_id;
        ev.len = 2;
        ev.data = data;
        if (!l->mgcli || mgcli_send_event(l->mgcli.get(), &ev) < 0) {
            LOG("send event error!");
            return -1;
        }
        LOG("send '%c' to mg,payload type=%d", digit, c->dtmf_pt);
        return 0;
    }
    case 2:
        return dtmf_with_sip_info(p, l, nullptr);
    case 3:
        return dtmf_with_sip_info(p, l, "audio/telephone-event");
    default:
        return 0;  // in-band: the tones travel in the audio
    }
}

// Sends the first dialled digit as an INFO, in one of two body forms: readable text when
// content_type is null, else a binary telephone event.
int dtmf_with_sip_info(phone *p, line *l, const char *content_type) noexcept {
    if (!p || !l) {
        LOG("critical:parameter is null!");
        return -1;
    }
    char digit = dial_digit(l);
    if (!digit) return -1;
    osip_message_t *raw = nullptr;
    if (build_info_msg(&raw, l, content_type) != 0 || !raw) {
        LOG("build info msg error!");
        return -1;
    }
    msg_ptr m(raw);
    if (!content_type) {
        char body[64];
        // For '5' the body is "Signal=5" and "Duration=160", each with its line end, which makes
        // 24 bytes and fits the buffer easily.
        int n = snprintf(body, sizeof(body), "Signal=%c\r\nDuration=160\r\n", digit);
        if (n <= 0 || set_body(m.get(), nullptr, body, static_cast<size_t>(n)) != 0) return -1;
        return send_info(p, std::move(m), false);
    }
    rfc2833_event *ev = rfc2833_create_event(digit);
    if (!ev) {
        LOG("no telephone event for '%c'", digit);
        return -1;
    }
    unsigned char payload[4] = {};
    int len = 0;
    int filled = rfc2833_fill_buffer(ev, payload, &len);
    // Released before the result is examined, so neither way out leaks it.
    rfc2833_destroy(ev);
    // A telephone event payload is exactly four bytes; any other length is refused.
    if (filled < 0 || len != 4) return -1;
    LOG("%x %x %x %x", payload[0], payload[1], payload[2], payload[3]);
    // The length is given explicitly because the payload may contain zero bytes, which would end a
    // string early.
    if (set_body(m.get(), nullptr, reinterpret_cast<const char *>(payload), 4) != 0) return -1;
    return send_info(p, std::move(m), true);
}

int phone_flashhook(phone *p, line *l) noexcept {
    if (!p || !l) {
        LOG("critical:parameter is null!");
        return -1;
    }
    osip_message_t *raw = nullptr;
    if (build_info_msg(&raw, l, "application/broadsoft") != 0 || !raw) {
        LOG("build info msg error!");
        return -1;
    }
    msg_ptr m(raw);
    static constexpr char k_body[] = "event flashhook\r\n";
    // The terminating zero is left out, so the 17 characters of the text are sent and counted in
    // Content-Length.
    if (set_body(m.get(), nullptr, k_body, sizeof(k_body) - 1) != 0) return -1;
    return send_info(p, std::move(m), false);
}
