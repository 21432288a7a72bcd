// Requests from the far end inside a call.
//
// A BYE ends its call exactly once. The line's current call belongs to the
// line handler that takes LNE_CALL_END: it closes the media and destroys the
// call, so afterwards the call is only a pointer value, and if that value is
// still listed among the line's pending calls the entry is unlinked by
// comparing pointers, never by reading the call. A pending call has no handler
// of its own and is ended here.
//
// The other requests: the caller's CANCEL, INFO with DTMF or caller
// information, the NOTIFYs of message waiting and of a transfer, REFER and
// MESSAGE. A request outside any dialog gets a new random To tag in its answer;
// one inside a dialog keeps its own. Text from the network that ends up in a UI
// command is cut at its first control character and bounded, so that no body
// can add a second command.
#include "sip/request.h"

#include <arpa/inet.h>
#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "core/app.h"
#include "core/klist.h"
#include "core/log.h"
#include "line/call.h"
#include "line/line.h"
#include "line/session.h"
#include "media/channel.h"
#include "phone/alias.h"
#include "phone/contact.h"
#include "phone/group.h"
#include "phone/phone.h"
#include "sip/callback.h"
#include "sip/mwi.h"
#include "sip/phone_call.h"
#include "sip/response.h"
#include "sip/sipmsg.h"
#include "ui/uitrans.h"

namespace {

struct msg_free {
    void operator()(osip_message_t *m) const noexcept { osip_message_free(m); }
};
using msg_ptr = std::unique_ptr<osip_message_t, msg_free>;

app *app_of(osip_transaction_t *tr) noexcept {
    return tr ? static_cast<app *>(osip_transaction_get_your_instance(tr)) : nullptr;
}

line *line_of(call *c) noexcept { return c ? static_cast<line *>(obj_find_parent(c, "line")) : nullptr; }

// Matches the very object; the object itself is never read.
int same_pointer(void *obj, void *key) noexcept { return obj == key ? 0 : 1; }

// Hands a response to the request's own transaction. A request without a To
// tag gets a random one; one inside a dialog keeps its own.
int respond(osip_transaction_t *tr, osip_message_t *req, phone *p, int status, const char *build_error) noexcept {
    osip_message_t *raw = nullptr;
    if (build_response_msg(&raw, req, p, status) != 0 || !raw) {
        LOG("%s", build_error);
        return -1;
    }
    msg_ptr owned(raw);
    osip_uri_param_t *tag = nullptr;
    if (raw->to && osip_to_get_tag(raw->to, &tag) != 0) osip_to_set_tag(raw->to, osip_call_id_new_random());
    osip_event_t *ev = osip_new_outgoing_sipmessage(raw);
    if (!ev) {
        LOG("something wrong!");
        return -1;
    }
    owned.release();
    ev->transactionid = tr->transactionid;
    osip_transaction_add_event(tr, ev);
    return 0;
}

// True while the session is still one of some line's transfer sessions.
bool session_alive(phone *p, ct_session *s) noexcept {
    for (klist_item *gi = p->groups.head; gi; gi = gi->next)
        for (klist_item *li = static_cast<group *>(gi->obj)->lines.head; li; li = li->next)
            if (klist_search_ex(&static_cast<line *>(li->obj)->ct_sessions, s, same_pointer)) return true;
    return false;
}

bool dialog_matches(call *c, osip_message_t *req) noexcept {
    return c && c->dialog && osip_dialog_match_as_uas(c->dialog.get(), req) == 0;
}

// A BYE on one of a transfer session's calls. True when it was one.
bool session_bye(phone *p, osip_transaction_t *tr, osip_message_t *req) noexcept {
    ct_session *s = phone_search_ct_session_by_dialog_uas(p, req);
    if (!s) return false;
    const bool first = dialog_matches(s->first_call, req);
    if (respond(tr, req, p, 200, "build response message.") != 0) return true;
    if (!first) {
        ct_session_post(s, CTE_SECOND_CALL_END);
        return true;
    }
    ct_session_post(s, CTE_FIRST_CALL_END);
    // The session's handler may have ended the session, and its calls with it.
    if (!session_alive(p, s)) return true;
    if (call *c = std::exchange(s->first_call, nullptr)) {
        phone_close_media(p, c);
        call_destroy(c);
    }
    return true;
}

}  // namespace

void nist_bye_received(int, osip_transaction_t *tr, osip_message_t *req) noexcept {
    LOG("CHECKPOINT");
    app *a = app_of(tr);
    if (!a || !req) return;
    phone *p = &a->phone;
    if (session_bye(p, tr, req)) return;

    call *c = phone_search_call_by_dialog_uas(p, req);
    line *l = line_of(c);
    if (!c || !l) {
        respond(tr, req, p, gi_pmode == 1 ? 200 : 481, "build response message.");
        return;
    }
    if (respond(tr, req, p, 200, "build response message.") != 0) return;

    if (l->call == c) {
        LOG("CHECKPOINT");
        line_post(l, LNE_CALL_END);
        // The handler owns the call and has destroyed it: from here on `c` is
        // only compared.
        if (klist_remove_get(&l->calls, c, same_pointer)) line_show_pending_call(l);
        return;
    }
    LOG("CHECKPOINT");
    phone_close_media(p, c);
    // While holding, the line releases exactly this call on its refresh.
    if (l->state == LS_HOLDING) c->ended_by_far_end = 1;
    else klist_delete_ex(&l->calls, c, same_pointer);
    line_post(l, LNE_REFRESH);
}

namespace {

struct text_free {
    void operator()(char *t) const noexcept { osip_free(t); }
};
using text_ptr = std::unique_ptr<char, text_free>;
struct to_free {
    void operator()(osip_to_t *t) const noexcept { osip_to_free(t); }
};
using to_ptr = std::unique_ptr<osip_to_t, to_free>;

// Bounds of network text shown by the UI.
constexpr size_t k_dtmf_max = 16;
constexpr size_t k_number_max = 64;
constexpr int k_body_log_max = 2048;

constexpr char k_telephone_event[] = "audio/telephone-event";
constexpr size_t k_telephone_event_len = sizeof(k_telephone_event) - 1;  // 21

int g_dtmf_counter = 0;


bool has_to_tag(osip_message_t *m) noexcept {
    osip_generic_param_t *tag = nullptr;
    return m && m->to && osip_to_get_tag(m->to, &tag) == 0 && tag && tag->gvalue;
}

// A response to the request: its To tag is the request's own, else `tag` when
// given, else a new random one. Null when it cannot be built.
osip_message_t *make_response(osip_message_t *req, phone *p, int status, const char *tag = nullptr) noexcept {
    osip_message_t *raw = nullptr;
    if (build_response_msg(&raw, req, p, status) != 0 || !raw) return nullptr;
    if (raw->to && !has_to_tag(raw)) osip_to_set_tag(raw->to, tag ? osip_strdup(tag) : osip_call_id_new_random());
    return raw;
}

// Builds and hands over a response; the log texts name what failed. 0 or -1.
int reply_with(osip_transaction_t *tr, osip_message_t *req, phone *p, int status, const char *build_error,
               const char *tag = nullptr) noexcept {
    osip_message_t *raw = make_response(req, p, status, tag);
    if (!raw) {
        LOG("%s", build_error);
        return -1;
    }
    if (phone_send_response(tr, raw) != 0) {
        LOG("something wrong!");
        return -1;
    }
    return 0;
}

const char *top_branch(osip_message_t *m) noexcept {
    osip_via_t *via = nullptr;
    if (!m || osip_message_get_via(m, 0, &via) < 0 || !via) return nullptr;
    osip_generic_param_t *b = nullptr;
    if (osip_via_param_get_byname(via, const_cast<char *>("branch"), &b) != 0 || !b) return nullptr;
    return b->gvalue;
}

// The INVITE server transaction has sent its final response.
bool final_sent(const osip_transaction_t *tr) noexcept {
    return tr && ((tr->last_response && tr->last_response->status_code >= 200) || tr->state == IST_COMPLETED ||
                  tr->state == IST_CONFIRMED || tr->state == IST_TERMINATED);
}

// The call whose INVITE server transaction the CANCEL names: the same top Via
// branch and Call-ID.
bool cancels(call *c, osip_message_t *cancel, const char *branch) noexcept {
    if (!c || !c->invite_tr || c->invite_tr->ctx_type != IST || !c->invite_tr->orig_request) return false;
    osip_message_t *inv = c->invite_tr->orig_request;
    const char *b = top_branch(inv);
    return b && strcmp(b, branch) == 0 && inv->call_id && cancel->call_id &&
           osip_call_id_match(inv->call_id, cancel->call_id) == 0;
}

call *call_of_cancel(phone *p, osip_message_t *cancel) noexcept {
    const char *branch = top_branch(cancel);
    if (!branch) return nullptr;
    for (klist_item *gi = p->groups.head; gi; gi = gi->next)
        for (klist_item *li = static_cast<group *>(gi->obj)->lines.head; li; li = li->next) {
            auto *l = static_cast<line *>(li->obj);
            if (cancels(l->call, cancel, branch)) return l->call;
            for (klist_item *ci = l->calls.head; ci; ci = ci->next)
                if (cancels(static_cast<call *>(ci->obj), cancel, branch)) return static_cast<call *>(ci->obj);
        }
    return nullptr;
}

const char *local_tag(call *c) noexcept { return c && c->dialog ? c->dialog->local_tag : nullptr; }

// The missed-call record of a waiting call the caller cancelled.
void report_missed(phone *p, line *l, call *c, osip_message_t *cancel) noexcept {
    std::string user, name;
    try {
        user = call_get_user_name(c);
        name = call_get_display_name(c);
    } catch (...) {
        return;
    }
    if (gi_old_ui == 0) {
        group *g = static_cast<group *>(klist_search_ex(&p->groups, const_cast<char *>(user.c_str()),
                                                        group_search_by_alias));
        if (!g) g = static_cast<group *>(klist_first(&p->groups));
        const char *called = cancel->req_uri ? cancel->req_uri->username : nullptr;
        alias *a = g && called ? static_cast<alias *>(klist_search_ex(&g->aliases, const_cast<char *>(called),
                                                                       alias_search_by_dial_digits))
                               : nullptr;
        if (!a) return;
        if (gi_mul_svr)
            line_ui_cmdf(l, "CDR I #%d%s \"%s\" %d %d", a->i_id - 1, user.c_str(), name.c_str(), 0, 0);
        else
            line_ui_cmdf(l, "CDR I %s \"%s\" %d %d", user.c_str(), name.c_str(), 0, 0);
    } else if (gi_old_ui == 2) {
        char msg[CCP_MESSAGE_SIZE];
        build_cdr(msg, "IN", user.c_str(), name.c_str(), 0, 0);
        line_ui_cmd(l, msg);
    }
}

bool is_telephone_event(osip_message_t *msg) noexcept {
    osip_content_type_t *ct = osip_message_get_content_type(msg);
    if (!ct) return false;
    char *raw = nullptr;
    if (osip_content_type_to_str(ct, &raw) != 0 || !raw) return false;
    text_ptr text(raw);
    return strncasecmp(text.get(), k_telephone_event, k_telephone_event_len) == 0;
}

// Network text for a UI command: up to its first control character, at most
// `max` bytes, without trailing spaces.
std::string ui_safe(std::string_view v, size_t max) {
    size_t n = 0;
    while (n < v.size() && n < max && static_cast<unsigned char>(v[n]) >= 0x20 && v[n] != 0x7f) ++n;
    while (n > 0 && v[n - 1] == ' ') --n;
    return std::string(v.substr(0, n));
}

// The value after `sep` in the line, spaces skipped; npos when no `sep`.
bool value_after(std::string_view line, char sep, std::string_view *value) noexcept {
    size_t at = line.find(sep);
    if (at == std::string_view::npos) return false;
    std::string_view v = line.substr(at + 1);
    while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
    *value = v;
    return true;
}

bool starts_with_nocase(std::string_view line, const char *word) noexcept {
    size_t n = strlen(word);
    return line.size() >= n && strncasecmp(line.data(), word, n) == 0;
}

// 1 when the line was one of the known ones and its UI text went out.
int read_info_line(std::string_view text, line *l) {
    std::string_view value;
    if (starts_with_nocase(text, "signal") && value_after(text, '=', &value)) {
        std::string digits = ui_safe(value, k_dtmf_max);
        if (!digits.empty()) {
            line_ui_cmdf(l, "DTMF %s", digits.c_str());
            return 1;
        }
    }
    if (starts_with_nocase(text, "calling-number") && value_after(text, ':', &value)) {
        std::string number = ui_safe(value, k_number_max);
        if (!number.empty()) {
            LOG("calling number: %s", number.c_str());
            line_ui_cmdf(l, "SCRI %s pending", number.c_str());
            return 1;
        }
    }
    if (starts_with_nocase(text, "stop CallWaitingTone")) {
        line_ui_cmd(l, "SCRI");
        return 1;
    }
    return 0;
}

// The host part of a configured "host[:port]".
std::string_view host_part(std::string_view hostport) noexcept {
    size_t colon = hostport.find(':');
    return colon == std::string_view::npos ? hostport : hostport.substr(0, colon);
}

bool same_host(std::string_view host, const std::optional<std::string> &configured) noexcept {
    if (!configured || configured->empty()) return false;
    std::string_view h = host_part(*configured);
    return h.size() == host.size() && strncasecmp(h.data(), host.data(), h.size()) == 0;
}

bool account_host(alias *a, std::string_view host) noexcept {
    return a && (same_host(host, a->s_domain) || same_host(host, a->s_server) || same_host(host, a->s_proxy));
}

// A transfer target in the account's domain, at its server or proxy, or at the
// phone's server: 1; elsewhere: 0; a Refer-To that does not parse: -1.
int target_allowed(phone *p, line *l, call *c, const char *refer_to) noexcept {
    osip_to_t *raw = nullptr;
    if (osip_to_init(&raw) != 0 || !raw) return -1;
    to_ptr to(raw);
    if (osip_to_parse(raw, refer_to) != 0 || !raw->url) return -1;
    // A bare number is dialled through our own server.
    if (!raw->url->username || !raw->url->host) return 1;
    std::string_view host = raw->url->host;
    if (account_host(c->alias, host) || account_host(l->alias, host)) return 1;
    if (auto *g = static_cast<group *>(obj_find_parent(l, "group")))
        for (klist_item *it = g->aliases.head; it; it = it->next)
            if (account_host(static_cast<alias *>(it->obj), host)) return 1;
    if (same_host(host, p->server)) return 1;
    if (p->server_addr.sin_addr.s_addr != 0) {
        char dotted[INET_ADDRSTRLEN] = {};
        if (inet_ntop(AF_INET, &p->server_addr.sin_addr, dotted, sizeof dotted) && host == dotted) return 1;
    }
    return 0;
}

}  // namespace

// ---- releasing a call ------------------------------------------------------------------------

void release_call_everywhere(phone *p, call *c) noexcept {
    if (!c) return;
    if (c->session_id >= 0) phone_close_media(p, c);
    if (p)
        for (klist_item *gi = p->groups.head; gi; gi = gi->next)
            for (klist_item *li = static_cast<group *>(gi->obj)->lines.head; li; li = li->next) {
                auto *l = static_cast<line *>(li->obj);
                if (l->call == c) l->call = nullptr;
                klist_remove_get(&l->calls, c, call_simple_cmp);
                for (klist_item *si = l->ct_sessions.head; si; si = si->next) {
                    auto *s = static_cast<ct_session *>(si->obj);
                    if (s->first_call == c) s->first_call = nullptr;
                    if (s->second_call == c) s->second_call = nullptr;
                }
            }
    call_destroy(c);
}

// ---- CANCEL ------------------------------------------------------------------------------------

void nist_cancel_received(int, osip_transaction_t *tr, osip_message_t *req) noexcept {
    LOG("CHECKPOINT");
    app *ap = app_of(tr);
    if (!ap || !req) return;
    phone *p = &ap->phone;
    call *c = call_of_cancel(p, req);
    if (!c || final_sent(c->invite_tr)) {
        // Our final response went out already: the CANCEL has nothing left to
        // cancel. A CANCEL that names no INVITE of ours is unknown.
        call *d = c ? c : phone_search_call_by_dialog_uas(p, req);
        if (d && (!d->invite_tr || final_sent(d->invite_tr))) {
            LOG("the INVITE was answered: nothing to cancel");
            reply_with(tr, req, p, 200, "build response error!", local_tag(d));
            return;
        }
        reply_with(tr, req, p, 481, "build response error!");
        return;
    }
    if (reply_with(tr, req, p, 200, "build response error!", local_tag(c)) != 0) return;

    osip_message_t *raw = make_response(c->invite_tr->orig_request, p, 487, local_tag(c));
    if (!raw) {
        LOG("build_response 487 error!");
        return;
    }
    if (phone_send_response(c->invite_tr, raw) != 0) LOG("something wrong!");

    line *l = line_of(c);
    if (l && l->call == c) {
        line_post(l, LNE_CALL_END);
        // The line handler that ended the call owns its destruction; only a
        // call still current afterwards is released here.
        if (l->call == c) release_call_everywhere(p, c);
        return;
    }
    if (l) report_missed(p, l, c, req);
    release_call_everywhere(p, c);
    if (l) line_post(l, LNE_REFRESH);
}

// ---- INFO --------------------------------------------------------------------------------------

void info_dtmf_counter_reset() noexcept { g_dtmf_counter = 0; }

int parse_sip_body(const char *body, line *l) noexcept {
    if (!body || !l) return -1;
    LOG("have body:%.*s", k_body_log_max, body);
    try {
        std::string_view rest(body);
        bool first = true;
        for (;;) {
            if (!first)
                while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
            first = false;
            size_t cr = rest.find('\r');
            std::string_view text = rest.substr(0, cr);
            if (read_info_line(text, l)) return 0;
            if (cr == std::string_view::npos) break;
            rest.remove_prefix(cr + 1);
            if (!rest.empty() && rest.front() == '\n') rest.remove_prefix(1);
        }
    } catch (...) {
        LOG("malloc error!");
        return -1;
    }
    return 0;
}

void nist_info_received(int, osip_transaction_t *tr, osip_message_t *req) noexcept {
    LOG("sip info received");
    app *ap = app_of(tr);
    if (!ap || !req) return;
    phone *p = &ap->phone;
    call *c = phone_search_call_by_dialog_uas(p, req);
    line *l = line_of(c);
    if (!c || !l) {
        reply_with(tr, req, p, 481, "build response message!");
        return;
    }
    osip_body_t *body = nullptr;
    // A telephone-event INFO counts whatever its payload.
    if (is_telephone_event(req)) {
        LOG("should generate DTMF!");
        line_ui_cmdf(l, "DTMF %d", g_dtmf_counter);
        g_dtmf_counter = (g_dtmf_counter + 1) % 10;
    } else if (osip_message_get_body(req, 0, &body) >= 0 && body && body->body) {
        try {
            parse_sip_body(std::string(body->body, body->length).c_str(), l);
        } catch (...) {
            LOG("malloc error!");
        }
    }
    reply_with(tr, req, p, 200, "build response message.");
}

// ---- NOTIFY ------------------------------------------------------------------------------------

int get_header_byname(osip_message_t *msg, const char *name) noexcept {
    osip_header_t *h = nullptr;
    if (!msg || !name || osip_message_header_get_byname(msg, name, 0, &h) < 0 || !h || !h->hvalue) return -1;
    if (strncasecmp(h->hvalue, "refer", 5) == 0) {
        LOG("event is refer");
        return 1;
    }
    if (strcasecmp(h->hvalue, "message-summary") == 0) {
        LOG("event is message-summary");
        return 2;
    }
    return -1;
}

void nist_notify_received(int type, osip_transaction_t *tr, osip_message_t *req) noexcept {
    app *ap = app_of(tr);
    if (!ap || !req) return;
    phone *p = &ap->phone;
    const int event = get_header_byname(req, "event");
    if (event == 2) {
        if (!mwi_notify_acceptable(p, req)) {
            reply_with(tr, req, p, 481, "build invite response error!");
            return;
        }
        osip_message_t *raw = nullptr;
        if (build_response_msg(&raw, req, p, 200) != 0 || !raw) {
            LOG("build options response error!");
            return;
        }
        time_t now = time(nullptr);
        tm t{};
        localtime_r(&now, &t);
        char date[64];
        if (strftime(date, sizeof(date), "%a,  %d  %b  %Y  %H:%M:%S GMT", &t) > 0)
            osip_message_set_header(raw, "Date", date);
        if (phone_send_response(tr, raw) != 0) {
            LOG("something wrong!");
            return;
        }
        if (process_notify_for_message_summary(type, tr, req) == 0) return;
        LOG("event is not refer");
        return;
    }
    if (event == 1) {
        if (reply_with(tr, req, p, 200, "build options response error!") != 0) return;
        transfer_notify(tr, req);
        return;
    }
    LOG("unknown event: 489");
    reply_with(tr, req, p, 489, "build invite response error!");
}

// ---- REFER, MESSAGE and unknown methods ----------------------------------------------------------

int refer_process(app *ap, osip_message_t *req, osip_transaction_t *tr) noexcept {
    LOG("Refer Method received!");
    if (!ap || !req || !tr) return -1;
    phone *p = &ap->phone;
    call *c = phone_search_call_by_dialog_uas(p, req);
    if (!c) {
        LOG("no call found, reject it!");
        return -1;
    }
    line *l = line_of(c);
    if (!l || l->call != c) {
        LOG("Bad, not for current call. reject it!");
        return -1;
    }
    LOG("Good, it is for current call!");
    osip_header_t *h = nullptr;
    if (osip_message_header_get_byname(req, "refer-to", 0, &h) < 0 || !h || !h->hvalue || !*h->hvalue) {
        LOG("no refer-to header, reject it!");
        return -1;
    }
    LOG("%s:%s", h->hname ? h->hname : "", h->hvalue);
    if (phone_search_ct_session_by_call(p, c)) {
        LOG("a transfer of this call is in progress");
        reply_with(tr, req, p, 491, "build refer response error!");
        return 0;
    }
    if (!gi_refer_any_target) {
        const int allowed = target_allowed(p, l, c, h->hvalue);
        if (allowed < 0) {
            LOG("refer-to does not parse, reject it!");
            return -1;
        }
        if (allowed == 0) {
            // Otherwise any far end could make the device call anywhere at the
            // account's cost.
            LOG("refer target outside the account's domain");
            reply_with(tr, req, p, 403, "build refer response error!");
            return 0;
        }
    }
    if (phone_transfer_invite(p, l, h->hvalue) != 0) {
        LOG("build transfer invite error!");
        return -1;
    }
    osip_message_t *raw = make_response(req, p, 202);
    if (!raw) {
        LOG("build refer response error!");
        return -1;
    }
    if (phone_send_response(tr, raw) != 0) {
        LOG("something wrong!");
        return -1;
    }
    return 0;
}

void nist_unknown_request_received(int, osip_transaction_t *tr, osip_message_t *req) noexcept {
    LOG("CHECKPOINT");
    app *ap = app_of(tr);
    if (!ap || !req || !req->sip_method) return;
    phone *p = &ap->phone;
    int r;
    if (strncmp(req->sip_method, "REFER", 5) == 0) {
        r = refer_process(ap, req, tr);
    } else if (strncmp(req->sip_method, "MESSAGE", 7) == 0) {
        r = message_process(ap, req, tr);
    } else {
        LOG("%s not implemented", req->sip_method);
        reply_with(tr, req, p, 501, "build invite response error!");
        return;
    }
    if (r < 0) reply_with(tr, req, p, 400, "build invite response error!");
}

// ---- lookups -----------------------------------------------------------------------------------

const char *get_username_from_msg(osip_message_t *msg) noexcept {
    osip_from_t *from = msg ? osip_message_get_from(msg) : nullptr;
    osip_uri_t *uri = from ? osip_from_get_url(from) : nullptr;
    return uri ? uri->username : nullptr;
}

contact *get_contact_from_received_msg(osip_message_t *msg, alias *a) noexcept {
    if (!msg || !a) return nullptr;
    osip_to_t *to = osip_message_get_to(msg);
    osip_uri_t *uri = to ? osip_to_get_url(to) : nullptr;
    const char *user = uri ? uri->username : nullptr;
    if (!user) return nullptr;
    for (klist_item *it = a->contacts.head; it; it = it->next) {
        auto *c = static_cast<contact *>(it->obj);
        if (c && c->s_dial_digits && *c->s_dial_digits == user) return c;
    }
    return nullptr;
}
