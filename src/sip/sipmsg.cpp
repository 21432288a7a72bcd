// SIP message construction: the builders of every request and response the
// device sends, and the operations they share.
#include "sip/sipmsg.h"

#include <strings.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "phone/alias.h"
#include "core/app.h"
#include "line/call.h"
#include "phone/contact.h"
#include "phone/group.h"
#include "core/klist.h"
#include "line/line.h"
#include "core/log.h"
#include "phone/phone.h"
#include "sip/sipstack.h"
#include "phone/syscfg.h"

const char *const SIP_ALLOW_LIST =
    "INVITE, ACK, BYE, CANCEL, OPTIONS, NOTIFY, REFER, REGISTER, MESSAGE, INFO, SUBSCRIBE";

namespace {

// One status code with its phrase. A null phrase marks the end of the table, so a row with a real
// code needs a phrase.
struct reason_row {
    int code;
    const char *phrase;
};

// Searched from the top by get_reason. A code without a row, such as 500, is sent with the phrase
// "Unknown", so a new status code needs a row here, placed before the null one.
constexpr reason_row g_reason_map[] = {
    {100, "Trying"},
    {180, "Ringing"},
    {183, "Ringing"},
    {200, "OK"},
    {202, "Accepted"},
    {302, "Moved Temporarily"},
    {400, "Bad Request"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {408, "Request Timeout"},
    {480, "Temporarily Unavailable"},
    {481, "Call/Transaction Does Not Exist"},
    {486, "Busy Here"},
    {487, "Request Terminated"},
    {606, "Not Acceptable"},
    {0, nullptr},
};
// The search in get_reason has no other bound than this last row; without it the loop would run
// past the array.
static_assert(g_reason_map[std::size(g_reason_map) - 1].phrase == nullptr, "the reason table ends with a null row");

constexpr const char *DEFAULT_USER_AGENT = "ORV SIP";
constexpr const char *DEFAULT_PORT_TEXT = "5060";
constexpr int DEFAULT_PORT = 5060;
// The Remote-Party-ID of an INVITE is cut to this many characters.
constexpr size_t RPID_MAX = 127;

// Frees a message with the headers, URIs and bodies attached to it. The builders attach each part
// as soon as it is made, so an early return drops the half-built message and its parts together.
struct msg_free {
    void operator()(osip_message_t *m) const noexcept { osip_message_free(m); }
};
using msg_ptr = std::unique_ptr<osip_message_t, msg_free>;
// For text the library has allocated, such as the results of its to_str functions. It has to go
// back through osip_free, not delete.
struct text_free {
    void operator()(char *t) const noexcept { osip_free(t); }
};
using text_ptr = std::unique_ptr<char, text_free>;
// Holds a URI until a message takes it over; the owner must be released at that moment or the URI
// is freed twice.
struct uri_free {
    void operator()(osip_uri_t *u) const noexcept { osip_uri_free(u); }
};
using uri_ptr = std::unique_ptr<osip_uri_t, uri_free>;
// In the library the To and Route types are the same structure as From, so this one deleter also
// guards them in the functions below.
struct from_free {
    void operator()(osip_from_t *f) const noexcept { osip_from_free(f); }
};
using from_ptr = std::unique_ptr<osip_from_t, from_free>;
struct call_id_free {
    void operator()(osip_call_id_t *c) const noexcept { osip_call_id_free(c); }
};
using call_id_ptr = std::unique_ptr<osip_call_id_t, call_id_free>;

std::string fmt(const char *format, ...) noexcept __attribute__((format(printf, 1, 2)));
// Formats in two passes: the first measures, the second writes into a string of exactly that size.
// A va_list is used up by one pass, hence the copy. The result is empty when formatting fails or
// memory runs out, since nothing may be thrown from here.
std::string fmt(const char *format, ...) noexcept {
    std::string out;
    va_list ap;
    va_start(ap, format);
    va_list again;
    va_copy(again, ap);
    int n = vsnprintf(nullptr, 0, format, ap);
    va_end(ap);
    if (n > 0) {
        try {
            out.resize(static_cast<size_t>(n));
            // The size passed counts the closing zero byte, which lands on the string's own
            // terminator; with the bare length the last character would be cut.
            vsnprintf(out.data(), out.size() + 1, format, again);
        } catch (...) {
            out.clear();
        }
    }
    va_end(again);
    return out;
}

// A null pointer given to a %s format is undefined behaviour, so optional texts pass through here
// on their way into fmt.
const char *text_or_empty(const char *s) noexcept { return s ? s : ""; }
// The pointer is into the stored string, so it is good only until that string is changed or
// destroyed.
const char *text_or_empty(const std::optional<std::string> &s) noexcept { return s ? s->c_str() : ""; }

// This text may hold a port after the address. Via and Contact take it whole, while
// call_id_set_host cuts it with get_client_ip.
const char *client_address(phone *p) noexcept { return p ? text_or_empty(p->client_addr) : ""; }

// An empty setting counts as unset, so the header is not sent without a value.
const char *user_agent(phone *p) noexcept {
    return p && p->user_agent && !p->user_agent->empty() ? p->user_agent->c_str() : DEFAULT_USER_AGENT;
}

phone *phone_of(void *obj) noexcept { return static_cast<phone *>(obj_find_parent(obj, "phone")); }

// A port text of a URI as a number: decimal digits only, 1..65535; anything
// else (a value received from a peer may be anything) gives the fallback.
int port_number(const char *text, int fallback) noexcept {
    if (!text || !*text) return fallback;
    long v = 0;
    for (const char *s = text; *s; ++s) {
        // One foreign character rejects the whole text: "5060x" gives the fallback, not 5060.
        if (*s < '0' || *s > '9') return fallback;
        v = v * 10 + (*s - '0');
        // Tested after each digit, so v cannot overflow however long the text is: it is at most
        // 65535 before a step and so at most 655359 after it. "70000" is refused at its fifth
        // digit.
        if (v > 65535) return fallback;
    }
    // Zero is no usable port, so "0" gives the fallback; leading zeros do no harm, "05060" is
    // 5060.
    return v >= 1 ? static_cast<int>(v) : fallback;
}

// The library's setter keeps the new URI but forgets the old one.
void replace_request_uri(osip_message_t *m, osip_uri_t *uri) noexcept {
    // The new URI must not be the old one or a part of it, because the old one is gone before the
    // new one is set. From here on the message owns the new URI.
    osip_uri_free(m->req_uri);
    m->req_uri = nullptr;
    osip_message_set_uri(m, uri);
}

// A request formed for a strict router carries this mark: its Request-URI names
// that router and the real target travels as its last Route, so its next hop is
// the Request-URI however often it is sent. The mark is a fixed address the
// stack never frees; the stack's clones keep it.
char g_strict_route_mark;

// The address is the mark, not what is stored there. Any other use of application_data on the same
// message would wipe it out.
void mark_strict_routed(osip_message_t *m) noexcept { m->application_data = &g_strict_route_mark; }
bool is_strict_routed(const osip_message_t *m) noexcept { return m->application_data == &g_strict_route_mark; }

// The presence of the lr parameter is enough; its value is not looked at.
bool is_loose(osip_uri_t *uri) noexcept {
    osip_uri_param_t *lr = nullptr;
    return osip_uri_uparam_get_byname(uri, const_cast<char *>("lr"), &lr) == 0;
}

// A request whose first Route names a strict router is formed for it once, when
// it is built (RFC 3261 12.2.1.1): that router becomes the Request-URI, the old
// Request-URI the last Route, and the router's Route goes. Sending the request,
// and sending it again, then changes nothing. When a part cannot be made the
// request stays as it was.
void strict_route_rewrite(osip_message_t *m) noexcept {
    osip_route_t *first = nullptr;
    // The library's getters return the position found, or a negative number, so the test is for
    // less than zero. Without a Route or a Request-URI there is nothing to exchange.
    if (osip_message_get_route(m, 0, &first) < 0 || !first || !first->url || !m->req_uri) return;
    // Only the first Route decides. With target T as Request-URI and Routes A, B, where A is
    // strict, the result is Request-URI A and Routes B, T. If A is loose the request is left
    // alone, whatever B is.
    if (is_loose(first->url)) return;
    char *text = nullptr;
    if (osip_uri_to_str(m->req_uri, &text) != 0 || !text) {
        LOG("set route error!");
        return;
    }
    text_ptr target_text(text);
    osip_route_t *target = nullptr;
    if (osip_route_init(&target) != 0 || !target) {
        LOG("set route error!");
        return;
    }
    from_ptr target_owned(target);
    std::string value = fmt("<%s>", text);
    // The angle brackets keep the target's parameters inside the URI; without them they would be
    // read as parameters of the Route header.
    if (value.empty() || osip_route_parse(target, value.c_str()) != 0) {
        LOG("set route error!");
        return;
    }
    osip_uri_t *uri = nullptr;
    // A copy is needed because the first Route is freed below together with its own URI.
    if (osip_uri_clone(first->url, &uri) != 0 || !uri) {
        LOG("clone uri error!");
        return;
    }
    uri_ptr uri_owned(uri);
    // The last step that can fail comes before the Request-URI is touched, so a failure leaves the
    // request as it was. Appending at the end keeps the router's Route at position 0 for the
    // removal below.
    if (osip_list_add(&m->routes, target, -1) < 0) {
        LOG("set route error!");
        return;
    }
    target_owned.release();  // the Route list holds it
    replace_request_uri(m, uri_owned.release());
    // Removal only unlinks the entry from the list; the Route itself still has to be freed, which
    // the next step does.
    osip_list_remove(&m->routes, 0);
    osip_route_free(first);
    mark_strict_routed(m);
    // The library keeps the text form of a message and would send the old one after such direct
    // edits; this makes it build the text again.
    osip_message_force_update(m);
}

// Appends a copy of every Route of src to dst, in order; stops at the first
// that cannot be copied. A request formed for a strict router stays marked so.
void routes_copy(osip_message_t *src, osip_message_t *dst) noexcept {
    for (int pos = 0; !osip_list_eol(&src->routes, pos); ++pos) {
        auto *r = static_cast<osip_route_t *>(osip_list_get(&src->routes, pos));
        osip_route_t *rc = nullptr;
        // A Route has the structure of a From, so the From clone function serves for it.
        if (!r || osip_from_clone(r, &rc) != 0) {
            LOG("clone route error!");
            break;
        }
        // The list did not take the copy, so it still belongs to this function and must be freed
        // here.
        if (osip_list_add(&dst->routes, rc, -1) < 0) {
            osip_route_free(rc);
            LOG("clone route error!");
            break;
        }
    }
    // The builders that call this also copy the Request-URI, which then names the strict router.
    // Without the mark sipmsg_get_destination could pick the first copied Route and pass that
    // router by.
    if (is_strict_routed(src)) mark_strict_routed(dst);
    osip_message_force_update(dst);
}

// The output is set only on success. From then on the message belongs to the caller's pointer.
bool new_message(msg_ptr *out) noexcept {
    osip_message_t *m = nullptr;
    if (osip_message_init(&m) != 0 || !m) return false;
    out->reset(m);
    return true;
}

// The library keeps the pointers it is given and frees them with the message, so both texts must
// be heap copies and not literals.
void set_request_line(osip_message_t *m, const char *method) noexcept {
    osip_message_set_method(m, osip_strdup(method));
    osip_message_set_version(m, osip_strdup("SIP/2.0"));
}

// Some callers look the phone up and may have none; the built-in limit then applies.
void add_max_forwards(osip_message_t *m, phone *p) noexcept {
    osip_message_set_max_forwards(m, fmt("%d", p ? p->max_forwards : PHONE_MAX_FORWARDS).c_str());
}

// Via of a new request; the rport form asks the far end to answer to the port
// the request came from.
void add_via(osip_message_t *m, phone *p, bool rport) noexcept {
    // The branch identifies the transaction, so a fresh random one makes each built request a new
    // transaction. CANCEL does not come through here, because it has to share the branch of its
    // INVITE.
    unsigned branch = osip_build_random_number();
    std::string v = rport ? fmt("SIP/2.0/UDP %s;rport;branch=z9hG4bK%u", client_address(p), branch)
                          : fmt("SIP/2.0/UDP %s;branch=z9hG4bK%u", client_address(p), branch);
    osip_message_set_via(m, v.c_str());
}

void add_user_agent(osip_message_t *m, phone *p) noexcept { osip_message_set_user_agent(m, user_agent(p)); }

// A missing user gives "<sip:@address>", so callers that need a number must check it beforehand.
void add_contact(osip_message_t *m, const char *user, phone *p) noexcept {
    osip_message_set_contact(m, fmt("<sip:%s@%s>", text_or_empty(user), client_address(p)).c_str());
}

void add_cseq(osip_message_t *m, int number, const char *method) noexcept {
    osip_message_set_cseq(m, fmt("%d %s", number, method).c_str());
}

// The user part of a message's From URI, or null.
const char *from_user(osip_message_t *m) noexcept {
    if (!m || !m->from || !m->from->url) return nullptr;
    return m->from->url->username;
}

const char *request_uri_user(osip_message_t *m) noexcept {
    if (!m || !m->req_uri) return nullptr;
    return m->req_uri->username;
}

// The account serving a number: the first group with an account holding that
// number, then that group's first such account.
alias *alias_by_number(phone *p, const char *number) noexcept {
    if (!p || !number) return nullptr;
    // The group search only finds which group holds the number; the second search, with a
    // comparison for accounts, finds the account inside it.
    auto *g = static_cast<group *>(klist_search_ex(&p->groups, const_cast<char *>(number), group_search_by_alias));
    if (!g) return nullptr;
    return static_cast<alias *>(klist_search_ex(&g->aliases, const_cast<char *>(number), alias_search_by_dial_digits));
}

// Unset and empty both mean no proxy, the same two cases in which set_route_by_alias adds nothing.
bool has_outbound_proxy(const alias *a) noexcept { return a && a->s_outbound_proxy && !a->s_outbound_proxy->empty(); }

contact *first_contact(alias *a) noexcept { return a ? static_cast<contact *>(klist_first(&a->contacts)) : nullptr; }

// MAC header of the fast cipher: the device's MAC address from the store.
void add_mac(osip_message_t *m) noexcept {
    // The header is an extra: with the flag off, or without a stored address, the request is built
    // without it and no error is raised.
    if (!gi_fast_crypt) return;
    std::optional<std::string> mac = getsyscfg("MAC0%-");
    if (mac) osip_message_set_header(m, "MAC", mac->c_str());
}

// A body of exactly that text, with its Content-Length and Content-Type.
void add_body(osip_message_t *m, const char *content_type, const char *body) noexcept {
    // The length runs up to the first zero byte, so this serves text bodies only. Content-Length
    // and body use the same count and cannot differ.
    size_t len = strlen(body);
    osip_message_set_content_length(m, fmt("%zu", len).c_str());
    if (content_type) osip_message_set_content_type(m, content_type);
    osip_message_set_body(m, body, len);
}

// Request-URI, To, From and Call-ID of a request inside the dialog.
int fill_from_dialog(alias *a, osip_message_t *m, osip_dialog_t *d) noexcept {
    // The result is not tested here because a missing Request-URI is caught by the check at the
    // end. With a null account the dialog's target is used even when gi_ignore_contact is set.
    request_fill_request_uri_from_dialog(a, m, d);
    if (d->remote_uri) {
        osip_to_t *to = nullptr;
        // The clone is stored straight into the field, which is right only while the field is
        // empty; the message passed in must be a new one.
        if (osip_to_clone(d->remote_uri, &to) == 0) m->to = to;
    }
    if (d->local_uri) {
        osip_from_t *from = nullptr;
        if (osip_from_clone(d->local_uri, &from) == 0) m->from = from;
    }
    if (d->call_id) osip_message_set_call_id(m, d->call_id);
    osip_message_force_update(m);
    // Success means that all four parts are there. On failure the parts already made stay in the
    // message and are freed with it by its owner.
    if (!m->req_uri || !m->to || !m->from || !m->call_id) return -1;
    return 0;
}

// Null goes in and comes out unchanged through these three lookups, so they can be chained without
// tests in between.
line *line_of(call *c) noexcept { return c ? static_cast<line *>(obj_find_parent(c, "line")) : nullptr; }
group *group_of(line *l) noexcept { return l ? static_cast<group *>(obj_find_parent(l, "group")) : nullptr; }
const char *rpid_of(line *l) noexcept { return l && l->rpid ? l->rpid->c_str() : nullptr; }

// The account of a BYE or ACK: the line's account, else the group's registered one.
alias *line_alias(call *c) noexcept {
    line *l = line_of(c);
    if (!l) return nullptr;
    // A line with its own account keeps it whether or not that account is registered; only a line
    // without one falls back to the registered account of its group.
    if (l->alias) return l->alias;
    return get_registered_alias(group_of(l));
}

// Copies To, From, Call-ID and CSeq of a request into a response.
int copy_dialog_headers(osip_message_t *request, osip_message_t *response) noexcept {
    // The request is checked before anything is copied. Later each clone is attached at once, so
    // when a step fails the earlier ones belong to the response and go with it.
    if (!request->to || !request->from || !request->call_id || !request->cseq) return -1;
    osip_to_t *to = nullptr;
    osip_from_t *from = nullptr;
    osip_call_id_t *cid = nullptr;
    osip_cseq_t *cseq = nullptr;
    if (osip_to_clone(request->to, &to) != 0) return -1;
    response->to = to;
    if (osip_from_clone(request->from, &from) != 0) return -1;
    response->from = from;
    if (osip_call_id_clone(request->call_id, &cid) != 0) return -1;
    response->call_id = cid;
    if (osip_cseq_clone(request->cseq, &cseq) != 0) return -1;
    response->cseq = cseq;
    osip_message_force_update(response);
    return 0;
}

int start_response(msg_ptr *out, osip_message_t *request, int status_code) noexcept {
    if (!new_message(out)) {
        LOG("sip message init error!");
        return -1;
    }
    osip_message_t *m = out->get();
    osip_message_set_version(m, osip_strdup("SIP/2.0"));
    osip_message_set_status_code(m, status_code);
    // get_reason returns a constant text, while the message frees its phrase, so a copy is handed
    // over.
    osip_message_set_reason_phrase(m, osip_strdup(get_reason(status_code)));
    if (copy_dialog_headers(request, m) != 0) {
        LOG("sip message init error!");
        return -1;
    }
    // A response finds its way back along the Vias of the request, so all of them are copied, not
    // just the top one.
    vias_copy(request, m);
    return 0;
}

// The contact of a call for its re-INVITE and INFO: the call's own, else the
// account's first.
contact *call_binding(call *c, alias *a) noexcept {
    // A call that has its own number keeps using it, so requests inside the call name the same
    // party as its INVITE did.
    if (c && c->contact) return c->contact;
    return first_contact(a);
}

// The Route set and Contact shared by re-INVITE builders.
int reinvite_common(osip_message_t **dest, phone *p, call *c, alias *a, const char *rpid) noexcept {
    msg_ptr m;
    if (!new_message(&m)) {
        LOG("sip message init error!");
        return -1;
    }
    // Checked before the call's counters are touched, so a failure here uses up no CSeq.
    if (!a) {
        LOG("alias not found!");
        return -1;
    }
    osip_dialog_t *d = c->dialog.get();
    set_request_line(m.get(), "INVITE");
    // No account is passed, so the re-INVITE goes to the Contact the far end gave, even when
    // gi_ignore_contact is set.
    fill_from_dialog(nullptr, m.get(), d);
    if (m->req_uri) osip_uri_set_transport_udp(m->req_uri);
    contact *ct = call_binding(c, a);
    // CSeq must rise within a dialog, so the dialog's counter is the one that counts. The
    // contact's counter is set to the same value, because build_invite_msg numbers from it: with
    // the dialog at 7 this request gets 8, and the next dialled INVITE from that contact gets 9.
    int cseq = ++d->local_cseq;
    if (ct) ct->i_call_cseq = cseq;
    add_cseq(m.get(), cseq, "INVITE");
    add_max_forwards(m.get(), p);
    add_via(m.get(), p, false);
    add_user_agent(m.get(), p);
    const char *digits = ct ? text_or_empty(ct->s_dial_digits) : "";
    // build_reinvite_msg2 passes null here, and its re-INVITE then has no such header.
    if (rpid)
        osip_message_set_header(m.get(), "Remote-Party-ID",
                                fmt("\"%s\"<sip:%s@%s>;party=calling;screen=no;privacy=off", rpid, digits,
                                    text_or_empty(a->s_domain))
                                    .c_str());
    osip_message_set_contact(m.get(), fmt("<sip:%s@%s; transport=udp>", digits, client_address(p)).c_str());
    add_mac(m.get());
    request_fill_route_from_dialog(m.get(), d);
    // Must follow both the Request-URI and the Routes, since it exchanges one for the other. A
    // Route put in front later would undo the form it has chosen.
    strict_route_rewrite(m.get());
    *dest = m.release();
    return 0;
}

// The account's contact that carries the From user of a message (an answer to
// one of our requests names us in its From).
contact *contact_from_msg(alias *a, osip_message_t *m) noexcept {
    const char *user = from_user(m);
    if (!a || !user) return nullptr;
    for (klist_item *it = a->contacts.head; it; it = it->next) {
        auto *ct = static_cast<contact *>(it->obj);
        // The match is exact and on the whole number; no prefix or first-contact fallback applies,
        // so an unknown user gives null.
        if (ct && ct->s_dial_digits && *ct->s_dial_digits == user) return ct;
    }
    return nullptr;
}

// Copies what ties a request to its dialog: target, both parties with their tags, and Call-ID.
// CSeq, Via and Routes are left to the caller. After false the destination may be partly filled,
// and its owner frees it.
bool copy_request_identity(osip_message_t *src, osip_message_t *dst) noexcept {
    osip_uri_t *uri = nullptr;
    if (!src->req_uri || osip_uri_clone(src->req_uri, &uri) != 0) return false;
    osip_message_set_uri(dst, uri);
    osip_to_t *to = nullptr;
    if (!src->to || osip_to_clone(src->to, &to) != 0) return false;
    dst->to = to;
    osip_from_t *from = nullptr;
    if (!src->from || osip_from_clone(src->from, &from) != 0) return false;
    dst->from = from;
    osip_call_id_t *cid = nullptr;
    if (!src->call_id || osip_call_id_clone(src->call_id, &cid) != 0) return false;
    dst->call_id = cid;
    osip_message_force_update(dst);
    return true;
}

// Adds credentials answering the challenge of a 401/407: a Proxy-Authenticate
// is answered first, else a WWW-Authenticate.
int add_credentials(osip_message_t *req, osip_message_t *challenge, alias *a, call *c, contact *ct,
                    const sipmsg_auth_ops *auth) noexcept {
    osip_www_authenticate_t *www = nullptr;
    osip_proxy_authenticate_t *proxy = nullptr;
    // Only the first challenge of each kind is looked at; further ones in the same response are
    // ignored.
    osip_message_get_www_authenticate(challenge, 0, &www);
    osip_message_get_proxy_authenticate(challenge, 0, &proxy);
    LOG("sip_www_authen=%p sip_proxy_authen=%p", static_cast<void *>(www), static_cast<void *>(proxy));
    if (proxy) {
        // A missing table or function counts as a failure, so a challenged request is not sent
        // again without an answer to the challenge.
        if (!auth || !auth->add_proxy_auth2 || auth->add_proxy_auth2(req, a, c, ct, proxy) != 0) {
            LOG("add proxy auth error!");
            return -1;
        }
    } else if (www) {
        if (!auth || !auth->add_www_auth2 || auth->add_www_auth2(req, a, c, ct, www) != 0) {
            LOG("add www auth error!");
            return -1;
        }
    }
    // A response with neither header also ends here: nothing is added and the result is still 0.
    return 0;
}

// Hands a request to a new non-INVITE client transaction on the phone's stack.
// The request is the transaction's from then on. 0 with *out set, or -1 with
// the request freed.
int send_in_new_transaction(phone *p, msg_ptr req, osip_transaction_t **out) noexcept {
    // The request is held by the by-value parameter, so every early return frees it and the caller
    // must not use it again, whatever the result.
    if (!p || !p->osip) {
        LOG("transaction init error!");
        return -1;
    }
    osip_transaction_t *tr = nullptr;
    if (sipstack_transaction_init(&tr, NICT, p->osip, req.get()) != 0 || !tr) {
        LOG("transaction init error!");
        return -1;
    }
    // The app object is attached as the transaction's user data, before the request is queued and
    // the stack can start work on it.
    osip_transaction_set_your_instance(tr, obj_find_parent(p, "app"));
    osip_event_t *ev = osip_new_outgoing_sipmessage(req.get());
    // Without an event nothing has taken the request over, so both the request and the new
    // transaction are given up here.
    if (!ev) {
        req.reset();
        osip_transaction_free(tr);
        LOG(LOG_YELLOW "CHECKPOINT" LOG_END);
        return -1;
    }
    req.release();  // the event holds the request now
    ev->transactionid = tr->transactionid;
    // This queues the event on the transaction; the stack sends the request when it next works
    // through its queues. A result of 0 therefore means queued, not sent.
    osip_transaction_add_event(tr, ev);
    if (out) *out = tr;
    return 0;
}

}  // namespace

// ---- shared operations ------------------------------------------------------

const char *get_reason(int status_code) noexcept {
    // Runs until the row with the null phrase. The result is a constant that must not be freed;
    // pass a copy to anything that keeps it.
    for (const reason_row *r = g_reason_map; r->phrase; ++r)
        if (r->code == status_code) return r->phrase;
    return "Unknown";
}

// Gives the number part of a Call-ID and also From tags. The text comes from osip_malloc because
// the header it is put into frees it with osip_free. A 32-bit number has at most ten digits, so it
// is not cut. Null when memory runs out.
char *osip_call_id_new_random() noexcept {
    constexpr size_t size = 33;
    auto *t = static_cast<char *>(osip_malloc(size));
    if (!t) return nullptr;
    snprintf(t, size, "%u", osip_build_random_number());
    return t;
}

// Gives the part of "host:port" before the first colon. The result lies in a static buffer that
// the next call overwrites, so it must be copied before then and not be shared between threads.
const char *get_client_ip(const char *address) noexcept {
    static char ip[64];
    ip[0] = '\0';
    if (!address) return ip;
    size_t n = strcspn(address, ":");
    // Keeps one byte for the terminator: a host of more than 63 characters is cut to 63.
    if (n > sizeof(ip) - 1) n = sizeof(ip) - 1;
    memcpy(ip, address, n);
    ip[n] = '\0';
    return ip;
}

int call_id_set_host(osip_call_id_t *callid, phone *p) noexcept {
    if (!callid || !p) return -1;
    // The copy is made before the old host is freed, so a lack of memory leaves the Call-ID with
    // its old host. The copy also frees the result from the static buffer.
    char *host = osip_strdup(get_client_ip(client_address(p)));
    if (!host) return -1;
    osip_free(callid->host);
    osip_call_id_set_host(callid, host);
    return 0;
}

int vias_copy(osip_message_t *src, osip_message_t *dst) noexcept {
    if (!src || !dst) return -1;
    for (int pos = 0; !osip_list_eol(&src->vias, pos); ++pos) {
        auto *via = static_cast<osip_via_t *>(osip_list_get(&src->vias, pos));
        osip_via_t *copy = nullptr;
        if (!via || osip_via_clone(via, &copy) != 0 || !copy) return -1;
        if (osip_list_add(&dst->vias, copy, -1) < 0) {
            osip_via_free(copy);
            return -1;
        }
    }
    osip_message_force_update(dst);
    return 0;
}

int record_routes_copy(osip_message_t *src, osip_message_t *dst) noexcept {
    if (!src || !dst) return -1;
    for (int pos = 0; !osip_list_eol(&src->record_routes, pos); ++pos) {
        auto *rr = static_cast<osip_record_route_t *>(osip_list_get(&src->record_routes, pos));
        osip_record_route_t *copy = nullptr;
        if (!rr || osip_record_route_clone(rr, &copy) != 0) return -1;
        // A copy that did not get into the list has no owner and must be freed here; those already
        // added belong to the destination.
        if (osip_list_add(&dst->record_routes, copy, -1) < 0) {
            osip_record_route_free(copy);
            return -1;
        }
    }
    osip_message_force_update(dst);
    return 0;
}

// Reads whole hours from forms such as "GMT+8", "+8" or "-5". An unset, malformed or out-of-range
// value gives 0, so a caller cannot tell these from a real offset of zero.
int get_timezone() noexcept {
    std::optional<std::string> tz = getsyscfg("TZ");
    if (!tz) return 0;
    const char *s = tz->c_str();
    if (strncmp(s, "GMT", 3) == 0) s += 3;
    else if (*s != '+' && *s != '-') return 0;
    // A sign is needed after "GMT" too: "GMT" alone or "GMT8" gives 0.
    if (*s != '+' && *s != '-') return 0;
    bool negative = *s == '-';
    // strtol rather than atoi: an over-long number must not overflow.
    errno = 0;
    // Reading stops at the first character that is no digit, so "GMT-5:30" gives -5 and the
    // minutes are dropped.
    long hours = strtol(s + 1, nullptr, 10);
    if (errno == ERANGE) return 0;
    if (negative) hours = -hours;
    if (hours < -24 || hours > 24) return 0;
    return static_cast<int>(hours);
}

// Returns 0 for yes and -1 for no, so the result cannot be used as a plain condition. It counts
// separators only, and a star counts like a dot: "1*2*3*4" passes, "1.2.3" does not, and "a.b.c.d"
// passes too, since the characters between are not examined.
int is_ipaddr(const char *text) noexcept {
    if (!text) return -1;
    int dots = 0;
    for (const char *s = text; *s; ++s)
        if (*s == '.' || *s == '*') ++dots;
    return dots == 3 ? 0 : -1;
}

const char *get_dial_digits(alias *a) noexcept {
    contact *c = first_contact(a);
    if (!c || !c->s_dial_digits) return nullptr;
    // Points into the contact's own string, so it must not be kept beyond a change of that number.
    return c->s_dial_digits->c_str();
}

contact *get_contact_by_dial_digits(alias *a, const char *digits) noexcept {
    if (!a) return nullptr;
    if (digits) {
        // The exact match runs over the whole list first, so a contact that matches by prefix
        // cannot win over a later one that holds exactly these digits.
        for (klist_item *it = a->contacts.head; it; it = it->next) {
            auto *c = static_cast<contact *>(it->obj);
            if (c && c->s_dial_digits && *c->s_dial_digits == digits) return c;
        }
        auto *c = static_cast<contact *>(klist_search_ex(&a->contacts, const_cast<char *>(digits), contact_gw_prefix_cmp));
        if (c) return c;
    }
    // Reached without digits or without a match. Callers get null only for a null account or one
    // without a first contact.
    return first_contact(a);
}

// Uses the contact chosen as current on the account, not the first one, and fails when none has
// been chosen.
int set_contact_by_alias(osip_message_t *msg, alias *a) noexcept {
    if (!msg || !a || !a->current_contact) return -1;
    phone *p = phone_of(a);
    return osip_message_set_contact(msg, fmt("<sip:%s@%s>", text_or_empty(a->current_contact->s_dial_digits),
                                             client_address(p))
                                             .c_str()) == 0
               ? 0
               : -1;
}

int set_contact(osip_message_t *msg, group *g) noexcept {
    if (!msg || !g) return -1;
    // Only the group's first account is considered; if it has no current contact the call fails,
    // and no other account is tried.
    auto *a = static_cast<alias *>(klist_first(&g->aliases));
    if (!a) return -1;
    return set_contact_by_alias(msg, a);
}

int set_route_by_alias(osip_message_t *msg, alias *a) noexcept {
    if (!msg) return -1;
    if (!a) {
        LOG("apst_alias is NULL");
        return -1;
    }
    if (!a->s_outbound_proxy) {
        LOG("apst_alias->s_outbound_proxy is NULL");
        return -1;
    }
    // Having no outbound proxy is an ordinary setup. The result is still -1, which the builders
    // ignore or only log: the message then goes out without this Route.
    if (a->s_outbound_proxy->empty()) return -1;
    osip_route_t *r = nullptr;
    if (osip_route_init(&r) != 0 || !r) {
        LOG("sip route init error!");
        return -1;
    }
    from_ptr owned(r);
    // The lr parameter marks the proxy as a loose router, so strict_route_rewrite leaves a request
    // alone when this Route comes first.
    if (osip_route_parse(r, fmt("<sip:%s;lr>", a->s_outbound_proxy->c_str()).c_str()) != 0) {
        LOG("sip route init error!");
        return -1;
    }
    // Added at position 0, in front of Routes from the dialog, which makes the proxy the next hop:
    // Route A and proxy P become P, A, and sipmsg_get_destination picks P.
    if (osip_list_add(&msg->routes, r, 0) < 0) {
        LOG("sip route init error!");
        return -1;
    }
    owned.release();  // the message's Route list holds it
    osip_message_force_update(msg);
    return 0;
}

int set_route(osip_message_t *msg, phone *p, osip_message_t *req) noexcept {
    if (!msg || !p) return -1;
    const char *user = from_user(msg);
    alias *a = alias_by_number(p, user);
    // The account of the From user goes first. Only when it is unknown or has no outbound proxy is
    // the Request-URI user of the other message tried, and a known account there replaces the
    // first even if it has no proxy either. With a null third argument the From user alone
    // decides.
    if (!has_outbound_proxy(a) && req) {
        const char *ruser = request_uri_user(req);
        if (alias *b = alias_by_number(p, ruser)) {
            a = b;
            user = ruser;
        }
    }
    if (!a) return -1;
    LOG("ls_user_name:%s", user);
    return set_route_by_alias(msg, a);
}

int set_route2(osip_message_t *response, phone *p, osip_message_t *req) noexcept {
    if (!response || !p || !req) return -1;
    // In an incoming request the Request-URI names the number that was called, which is ours, so
    // it leads to the account that answers.
    const char *user = request_uri_user(req);
    alias *a = alias_by_number(p, user);
    if (!a) return -1;
    LOG("ls_user_name:%s", user);
    return set_route_by_alias(response, a);
}

int request_fill_request_uri_from_dialog(alias *a, osip_message_t *req, osip_dialog_t *d) noexcept {
    if (!req || !d) return -1;
    osip_uri_t *target = nullptr;
    // The Contact from the far end is preferred, because it addresses the device itself; the
    // dialog's remote address is the fallback when there was no Contact.
    if (d->remote_contact_uri && d->remote_contact_uri->url) target = d->remote_contact_uri->url;
    else if (d->remote_uri) target = d->remote_uri->url;
    if (!target) {
        LOG("clone uri error!");
        return -1;
    }
    osip_uri_t *uri = nullptr;
    // Both the flag and an account are needed. BYE and ACK pass their account and can be sent by
    // way of its proxy; re-INVITE, REFER, NOTIFY and INFO pass null and keep the dialog's target.
    if (gi_ignore_contact && a) {
        // Some servers hand out a Contact we cannot reach: go through the
        // account's proxy instead, keeping the user.
        if (osip_uri_init(&uri) != 0 || !uri) {
            LOG("clone uri error!");
            return -1;
        }
        uri_ptr owned(uri);
        // Only the user survives from the target; its host, port and parameters are dropped. A
        // target of user 200 becomes 200 at the account's s_proxy.
        std::string text = fmt("sip:%s@%s", text_or_empty(target->username), text_or_empty(a->s_proxy));
        if (osip_uri_parse(uri, text.c_str()) != 0) {
            LOG("clone uri error!");
            return -1;
        }
        owned.release();
    } else if (osip_uri_clone(target, &uri) != 0 || !uri) {
        LOG("clone uri error!");
        return -1;
    }
    // Exchanged only once the new URI is complete, so after a failure the request still has the
    // one it came with.
    replace_request_uri(req, uri);
    return 0;
}

// Appends the dialog's route set in its stored order, behind Routes already present. A failure
// stops at that entry and keeps those before it. It has to run before strict_route_rewrite, which
// looks at the first Route.
int request_fill_route_from_dialog(osip_message_t *req, osip_dialog_t *d) noexcept {
    if (!req || !d) return -1;
    for (int pos = 0; !osip_list_eol(&d->route_set, pos); ++pos) {
        auto *entry = static_cast<osip_record_route_t *>(osip_list_get(&d->route_set, pos));
        osip_route_t *r = nullptr;
        if (!entry || osip_from_clone(entry, &r) != 0) {
            LOG("clone route error!");
            osip_message_force_update(req);
            return -1;
        }
        if (osip_list_add(&req->routes, r, -1) < 0) {
            osip_route_free(r);
            LOG("clone route error!");
            osip_message_force_update(req);
            return -1;
        }
    }
    osip_message_force_update(req);
    return 0;
}

void sipmsg_keep_route_form(const osip_message_t *orig, osip_message_t *msg) noexcept {
    // Only ever sets the mark, it does not clear one. It fits when the second message has the
    // Request-URI and Routes of the first, since the mark describes that pair.
    if (orig && msg && is_strict_routed(orig)) mark_strict_routed(msg);
}

int sipmsg_get_destination(osip_message_t *msg, std::string *host, int *port) noexcept {
    if (!msg || !host || !port) return -1;
    LOG("sipmsg get destination...");
    // Assigning to the string can run out of memory and throw; caught here, because nothing may
    // leave a noexcept function.
    try {
        // Only reads: a retransmission of the same request finds the same hop.
        osip_route_t *r = nullptr;
        osip_message_get_route(msg, 0, &r);
        // The mark is tested as well as lr, since after a rewrite the first remaining Route may be
        // loose. With Request-URI A and Routes B, T on a marked request the answer must be A, not
        // B.
        if (r && r->url && !is_strict_routed(msg) && is_loose(r->url)) {
            *host = text_or_empty(r->url->host);
            *port = port_number(r->url->port, DEFAULT_PORT);
            return 0;
        }
        // For a response without a loose Route the result is 0 with host and port left as they
        // were, so the caller must have set them beforehand to where the response should go.
        if (MSG_IS_RESPONSE(msg)) {
            LOG("message is response!");
            return 0;
        }
        // No loose Route: the Request-URI is the next hop; for a request formed
        // for a strict router it names that router.
        if (!msg->req_uri) return -1;
        const char *user = msg->req_uri->username;
        // In this mode a user part shaped like an address is itself the destination, and the host
        // of the URI is ignored. The port is still taken from the URI.
        if (gi_p2p && user && is_ipaddr(user) == 0) *host = user;
        else *host = text_or_empty(msg->req_uri->host);
        *port = port_number(msg->req_uri->port, DEFAULT_PORT);
    } catch (...) {
        return -1;
    }
    return 0;
}

// Returns 0 in all cases. A response without a To tag leaves the dialog unchanged, so the result
// does not tell whether a tag was taken over.
int sipmsg_dialog_update_tag_as_uac(osip_dialog_t *d, osip_message_t *response) noexcept {
    if (!d || !response || !response->to) return 0;
    osip_generic_param_t *tag = nullptr;
    if (osip_to_get_tag(response->to, &tag) != 0 || !tag || !tag->gvalue) {
        LOG("no tag in msg!");
        return 0;
    }
    // The dialog keeps the far end's tag twice: in remote_tag, and as a parameter of remote_uri,
    // which fill_from_dialog clones into the To of later requests. Both have to change together,
    // or those requests would carry the old tag.
    osip_free(d->remote_tag);
    d->remote_tag = osip_strdup(tag->gvalue);
    if (d->remote_uri) {
        osip_generic_param_t *old = nullptr;
        if (osip_from_get_tag(d->remote_uri, &old) == 0 && old) {
            LOG("find tag in dialog->remote_uri");
            osip_free(old->gvalue);
            // An existing tag parameter gets a new value in place; adding another would leave the
            // To with two tags.
            old->gvalue = osip_strdup(tag->gvalue);
        } else {
            LOG("tag not found! insert one");
            osip_from_set_tag(d->remote_uri, osip_strdup(tag->gvalue));
        }
    }
    return 0;
}

// ---- builders -----------------------------------------------------------------

int build_invite_msg(osip_message_t **dest, phone *p, line *l, osip_to_t *target, osip_call_id_t *callid,
                     osip_from_t *from, int anonymous) noexcept {
    if (!dest || !p || !l || !target || !target->url) {
        LOG("critical:parameter is null!");
        return -1;
    }
    msg_ptr m;
    if (!new_message(&m)) {
        LOG("sip message init error!");
        return -1;
    }
    set_request_line(m.get(), "INVITE");

    group *grp = group_of(l);
    alias *a = l->alias;
    if (!a) a = get_registered_alias(grp);
    if (!a && gi_p2p && grp) a = static_cast<alias *>(klist_first(&grp->aliases));
    if (!a) {
        LOG("alias not found!");
        return -1;
    }

    // To: only the address of the target, none of its parameters or headers.
    osip_uri_t *turi = target->url;
    osip_to_t *to = nullptr;
    osip_uri_t *to_uri = nullptr;
    if (osip_to_init(&to) != 0 || !to) {
        LOG("sip message init error!");
        return -1;
    }
    m->to = to;
    if (osip_uri_init(&to_uri) != 0 || !to_uri) {
        LOG("sip message init error!");
        return -1;
    }
    osip_uri_set_scheme(to_uri, turi->scheme ? osip_strdup(turi->scheme) : nullptr);
    osip_uri_set_host(to_uri, turi->host ? osip_strdup(turi->host) : nullptr);
    osip_uri_set_username(to_uri, turi->username ? osip_strdup(turi->username) : nullptr);
    osip_uri_set_password(to_uri, turi->password ? osip_strdup(turi->password) : nullptr);
    osip_uri_set_port(to_uri, turi->port ? osip_strdup(turi->port) : nullptr);
    osip_to_set_url(to, to_uri);

    // An attended transfer's target names the call it replaces.
    for (int pos = 0; !osip_list_eol(&turi->url_headers, pos); ++pos) {
        auto *h = static_cast<osip_uri_header_t *>(osip_list_get(&turi->url_headers, pos));
        if (h && h->gname && h->gvalue && strcasecmp(h->gname, "replaces") == 0) {
            osip_message_set_header(m.get(), "replaces", h->gvalue);
            break;
        }
    }

    const char *port = turi->port ? turi->port : DEFAULT_PORT_TEXT;
    std::string ruri = turi->host ? fmt("sip:%s@%s:%s", text_or_empty(turi->username), turi->host, port)
                                  : fmt("sip:%s@%s", text_or_empty(turi->username), text_or_empty(a->s_proxy));
    osip_uri_t *req_uri = nullptr;
    if (osip_uri_init(&req_uri) != 0 || !req_uri) {
        LOG("sip message init error!");
        return -1;
    }
    uri_ptr req_owned(req_uri);
    if (osip_uri_parse(req_uri, ruri.c_str()) != 0) {
        LOG("clone uri error!");
        return -1;
    }
    osip_uri_set_transport_udp(req_uri);
    osip_message_set_uri(m.get(), req_owned.release());
    LOG("Request-url:%s", ruri.c_str());

    contact *ct = l->call && l->call->contact ? l->call->contact : first_contact(a);
    if (!ct) {
        LOG("alias not found!");
        return -1;
    }
    const char *calling = gs_dial_digits ? gs_dial_digits : text_or_empty(ct->s_dial_digits);
    const char *domain = text_or_empty(a->s_domain);
    const char *rpid = rpid_of(l);
    const bool fw_rpid = rpid && gi_cid_fw_mode;

    if (from) {
        osip_from_t *copy = nullptr;
        if (osip_from_clone(from, &copy) != 0) {
            LOG("sip message init error!");
            return -1;
        }
        m->from = copy;
    } else {
        std::string text;
        if (fw_rpid)
            text = fmt("\"%s\" <sip:%s@%s:%s>", rpid, rpid, domain, port);
        else if (anonymous)
            text = gi_pmode == 1 ? fmt("Anonymous <sip:%s@%s>", calling, domain)
                                 : fmt("Anonymous <sip:anonymous@%s>", domain);
        else if (ct->s_display_name.empty())
            text = fmt("sip:%s@%s:%s;user=phone", calling, domain, port);
        else
            text = fmt("\"%s\" <sip:%s@%s:%s;user=phone>", ct->s_display_name.c_str(), calling, domain, port);
        if (osip_message_set_from(m.get(), text.c_str()) != 0 || !m->from) {
            LOG("sip message init error!");
            return -1;
        }
        osip_from_set_tag(m->from, osip_call_id_new_random());
        LOG("From:%s", text.c_str());
    }

    if (callid) {
        osip_call_id_t *copy = nullptr;
        if (osip_call_id_clone(callid, &copy) != 0) {
            LOG("sip message init error!");
            return -1;
        }
        m->call_id = copy;
    } else {
        osip_call_id_t *cid = nullptr;
        if (osip_call_id_init(&cid) != 0 || !cid) {
            LOG("sip message init error!");
            return -1;
        }
        m->call_id = cid;
        osip_call_id_set_number(cid, osip_call_id_new_random());
        call_id_set_host(cid, p);
    }

    add_cseq(m.get(), ++ct->i_call_cseq, "INVITE");
    add_max_forwards(m.get(), p);
    add_via(m.get(), p, true);
    add_user_agent(m.get(), p);
    if (rpid) {
        std::string header = fmt("\"%s\" <sip:%s@%s>;party=calling;screen=no;privacy=off", rpid, rpid, domain);
        if (header.size() > RPID_MAX) header.resize(RPID_MAX);
        osip_message_set_header(m.get(), "Remote-Party-ID", header.c_str());
    }
    add_contact(m.get(), fw_rpid ? rpid : calling, p);
    osip_message_set_allow(m.get(), SIP_ALLOW_LIST);
    set_route_by_alias(m.get(), a);
    add_mac(m.get());
    // The PNUM number serves one INVITE; its text belongs to the UI link.
    gs_dial_digits = nullptr;
    osip_message_force_update(m.get());
    *dest = m.release();
    return 0;
}

// Works on the line's current call and adds the line's Remote-Party-ID; build_reinvite_msg2 takes
// any call and sends none. Both demand a dialog, because reinvite_common uses it without a test.
int build_reinvite_msg(osip_message_t **dest, phone *p, line *l, alias *a) noexcept {
    if (!dest || !p || !l) {
        LOG("critical:parameter is null!");
        return -1;
    }
    if (!l->call) {
        LOG("current call is empty!");
        return -1;
    }
    if (!l->call->dialog) {
        LOG("dialog is empty");
        return -1;
    }
    return reinvite_common(dest, p, l->call, a, rpid_of(l));
}

int build_reinvite_msg2(osip_message_t **dest, phone *p, call *c, alias *a) noexcept {
    if (!dest || !p) {
        LOG("critical:parameter is null!");
        return -1;
    }
    if (!c) {
        LOG("current call is empty!");
        return -1;
    }
    if (!c->dialog) {
        LOG("dialog is empty");
        return -1;
    }
    return reinvite_common(dest, p, c, a, nullptr);
}

int build_refer_msg(osip_message_t **dest, phone *p, call *c, osip_to_t *refer_to, const char *,
                    const char *host) noexcept {
    if (!dest || !p || !refer_to) {
        LOG("critical:parameter is null!");
        return -1;
    }
    if (!c) {
        LOG("call is empty!");
        return -1;
    }
    // A REFER is sent inside the call, so it needs the dialog for its tags, Call-ID and CSeq.
    osip_dialog_t *d = c->dialog.get();
    if (!d) {
        LOG("dialog is empty");
        return -1;
    }
    msg_ptr m;
    if (!new_message(&m)) {
        LOG("refer message init error!");
        return -1;
    }
    set_request_line(m.get(), "REFER");
    request_fill_request_uri_from_dialog(nullptr, m.get(), d);
    if (d->remote_uri) {
        osip_to_t *to = nullptr;
        if (osip_to_clone(d->remote_uri, &to) == 0) m->to = to;
    }
    if (d->local_uri) {
        osip_from_t *f = nullptr;
        if (osip_from_clone(d->local_uri, &f) == 0) m->from = f;
    }
    // With a host given, Request-URI and To are replaced: the first becomes that host, the second
    // the phone's domain if there is one, else the host too. If either cannot be made, the version
    // from the dialog stays.
    if (host) {
        osip_uri_t *uri = nullptr;
        if (osip_uri_init(&uri) == 0 && uri) {
            uri_ptr owned(uri);
            if (osip_uri_parse(uri, fmt("sip:%s", host).c_str()) == 0) replace_request_uri(m.get(), owned.release());
            else LOG("clone uri error!");
        }
        const char *to_host = p->domain && !p->domain->empty() ? p->domain->c_str() : host;
        osip_to_t *to = nullptr;
        if (osip_to_init(&to) == 0 && to) {
            from_ptr owned(to);
            if (osip_to_parse(to, fmt("sip:%s", to_host).c_str()) == 0) {
                osip_generic_param_t *tag = nullptr;
                // The far end finds the dialog by this tag, so it must be carried over into the
                // newly written To.
                if (d->remote_uri && osip_to_get_tag(d->remote_uri, &tag) == 0 && tag && tag->gvalue)
                    osip_to_set_tag(to, osip_strdup(tag->gvalue));
                // The To cloned from the dialog is freed only after the new one has parsed, so the
                // message is not left without one.
                osip_to_free(m->to);
                m->to = owned.release();
            }
        }
    }
    if (d->call_id) osip_message_set_call_id(m.get(), d->call_id);
    osip_message_force_update(m.get());
    // Everything that can make the build fail lies before the counter is raised, so a failed REFER
    // uses up no CSeq.
    if (!m->req_uri || !m->to || !m->from || !m->call_id) {
        LOG("refer message init error!");
        return -1;
    }
    int cseq = ++d->local_cseq;
    // The contact's counter goes up by one here and is not set to the dialog's number, unlike in a
    // re-INVITE.
    if (c->contact) ++c->contact->i_call_cseq;
    add_cseq(m.get(), cseq, "REFER");
    add_max_forwards(m.get(), p);
    add_via(m.get(), p, false);
    add_user_agent(m.get(), p);
    request_fill_route_from_dialog(m.get(), d);
    add_contact(m.get(), from_user(m.get()), p);
    char *text = nullptr;
    if (osip_to_to_str(refer_to, &text) == 0 && text) {
        text_ptr owned(text);
        osip_message_set_header(m.get(), "Refer-to", text);
    }
    // The first text has been freed by its owner, so the pointer must be cleared before it is used
    // again.
    text = nullptr;
    if (m->from->url && osip_uri_to_str(m->from->url, &text) == 0 && text) {
        text_ptr owned(text);
        osip_message_set_header(m.get(), "Referred-by", text);
    }
    // The proxy's Route goes in front of the dialog's, and it is loose. The rewrite that follows
    // therefore acts only when no proxy was added and the dialog's first Route is strict.
    set_route(m.get(), p, nullptr);
    strict_route_rewrite(m.get());
    *dest = m.release();
    return 0;
}

int build_3xx_msg(osip_message_t **dest, osip_message_t *request, alias *a, int status_code) noexcept {
    if (!dest || !request || !a) {
        LOG("critical:parameter is null!");
        return -1;
    }
    msg_ptr m;
    if (start_response(&m, request, status_code) != 0) return -1;
    phone *p = phone_of(a);
    add_user_agent(m.get(), p);
    osip_message_set_content_length(m.get(), "0");
    // The Contact of a redirect tells the caller where to try next: the account's s_forward_number
    // at its s_server, not this device.
    osip_message_set_contact(
        m.get(), fmt("<sip:%s@%s>", a->s_forward_number.c_str(), text_or_empty(a->s_server)).c_str());
    record_routes_copy(request, m.get());
    set_route_by_alias(m.get(), a);
    *dest = m.release();
    return 0;
}

int build_response_msg(osip_message_t **dest, osip_message_t *request, phone *p, int status_code) noexcept {
    if (!dest || !request || !p) {
        LOG("critical:parameter is null!");
        return -1;
    }
    LOG("build response msg !!!!!!!!!!!!!!!!!!");
    msg_ptr m;
    if (start_response(&m, request, status_code) != 0) return -1;
    add_user_agent(m.get(), p);
    osip_message_set_content_length(m.get(), "0");
    // The caller builds its own route set from these headers, so later requests of the dialog pass
    // the same proxies.
    record_routes_copy(request, m.get());
    // Not an error for the response: without an outbound proxy it is still complete and carries
    // the Vias of the request.
    if (set_route2(m.get(), p, request) != 0) LOG("set route fail!");
    *dest = m.release();
    return 0;
}

int build_bye_msg(osip_message_t **dest, phone *p, call *c) noexcept {
    if (!dest || !p) {
        LOG("critical:parameter is null!");
        return -1;
    }
    if (!c) {
        LOG("call is null!");
        return -1;
    }
    osip_dialog_t *d = c->dialog.get();
    if (!d) {
        LOG("dialog is null!");
        return -1;
    }
    msg_ptr m;
    if (!new_message(&m)) {
        LOG("sip msg init error!");
        return -1;
    }
    alias *a = line_alias(c);
    if (!a) {
        LOG("alias not found!");
        return -1;
    }
    set_request_line(m.get(), "BYE");
    // The account is passed on, so with gi_ignore_contact set the BYE goes to its proxy instead of
    // the Contact.
    if (fill_from_dialog(a, m.get(), d) != 0) {
        LOG("sip msg init error!");
        return -1;
    }
    // Raised after the last check that can fail, so a BYE that could not be built leaves no gap in
    // the numbering.
    int cseq = ++d->local_cseq;
    if (c->contact) ++c->contact->i_call_cseq;
    add_cseq(m.get(), cseq, "BYE");
    add_max_forwards(m.get(), p);
    add_via(m.get(), p, false);
    add_user_agent(m.get(), p);
    osip_message_set_content_length(m.get(), "0");
    request_fill_route_from_dialog(m.get(), d);
    add_contact(m.get(), from_user(m.get()), p);
    set_route(m.get(), p, nullptr);
    // Comes after the proxy's Route is in place, since the first Route decides whether a rewrite
    // is needed.
    strict_route_rewrite(m.get());
    *dest = m.release();
    return 0;
}

int build_ack_msg(osip_message_t **dest, phone *p, call *c) noexcept {
    if (!dest || !p) {
        LOG("critical:parameter is null!");
        return -1;
    }
    if (!c || !c->dialog) {
        LOG("dialog is null!");
        return -1;
    }
    osip_dialog_t *d = c->dialog.get();
    msg_ptr m;
    if (!new_message(&m)) {
        LOG("sip message init error!");
        return -1;
    }
    alias *a = line_alias(c);
    if (!a) {
        LOG("alias not found!");
        return -1;
    }
    set_request_line(m.get(), "ACK");
    if (fill_from_dialog(a, m.get(), d) != 0) {
        LOG("sip message init error!");
        return -1;
    }
    // An ACK repeats the number of the INVITE it confirms and raises no counter. ack_cseq holds
    // that number when the dialog may have moved on: with an INVITE of 3 and the dialog now at 4
    // the ACK must say 3. It serves one ACK and is then cleared; 0 means the dialog's current
    // number.
    int cseq = c->ack_cseq ? c->ack_cseq : d->local_cseq;
    c->ack_cseq = 0;
    add_cseq(m.get(), cseq, "ACK");
    add_max_forwards(m.get(), p);
    add_via(m.get(), p, true);
    add_user_agent(m.get(), p);
    osip_message_set_content_length(m.get(), "0");
    request_fill_route_from_dialog(m.get(), d);
    // The far proxy can challenge no ACK, since an ACK gets no response, so the credentials the
    // call holds are sent along. If they cannot be copied, the ACK goes out without them.
    if (c->proxy_auth) {
        osip_authorization_t *copy = nullptr;
        if (osip_authorization_clone(c->proxy_auth.get(), &copy) == 0) {
            if (osip_list_add(&m->proxy_authorizations, copy, -1) < 0) osip_authorization_free(copy);
            osip_message_force_update(m.get());
        }
    }
    add_contact(m.get(), from_user(m.get()), p);
    strict_route_rewrite(m.get());
    *dest = m.release();
    return 0;
}

int build_cancel_msg(osip_message_t **dest, phone *p, call *c) noexcept {
    if (!dest || !p) {
        LOG("critical:parameter is null!");
        return -1;
    }
    if (!c) {
        LOG("call not exist");
        return -1;
    }
    if (!c->invite_tr) {
        LOG("invite transaction is null!");
        return -1;
    }
    // The transaction's own copy is preferred; the call's invite_req stands in while the
    // transaction holds none.
    osip_message_t *invite = c->invite_tr->orig_request ? c->invite_tr->orig_request : c->invite_req;
    if (!invite) {
        LOG("Cannot find orig sip msg!");
        return -1;
    }
    msg_ptr m;
    if (!new_message(&m)) {
        LOG("sip message init error!");
        return -1;
    }
    set_request_line(m.get(), "CANCEL");
    // The Request-URI, To, From and Call-ID must equal those of the INVITE, or the far end will
    // not find the call to cancel. To therefore keeps the form it had there, without a tag learned
    // since.
    if (!copy_request_identity(invite, m.get()) || !invite->cseq || !invite->cseq->number) {
        LOG("sip message init error!");
        return -1;
    }
    // Same number as the INVITE with another method, so no counter is raised.
    osip_message_set_cseq(m.get(), fmt("%s CANCEL", invite->cseq->number).c_str());
    add_max_forwards(m.get(), p);
    osip_via_t *top = nullptr;
    osip_via_t *copy = nullptr;
    // Only the top Via is copied, with its branch: that branch is what ties the CANCEL to the
    // INVITE's transaction. A fresh one from add_via would match nothing.
    if (osip_message_get_via(invite, 0, &top) < 0 || !top || osip_via_clone(top, &copy) != 0) {
        LOG("something wrong!");
        return -1;
    }
    if (osip_list_add(&m->vias, copy, -1) < 0) {
        osip_via_free(copy);
        LOG("something wrong!");
        return -1;
    }
    add_user_agent(m.get(), p);
    osip_message_set_content_length(m.get(), "0");
    // The INVITE's Routes as it was sent, so the CANCEL takes the same path.
    routes_copy(invite, m.get());
    *dest = m.release();
    return 0;
}

int build_notify_msg(osip_message_t **dest, phone *p, call *c, const char *event, const char *state,
                     const char *body) noexcept {
    if (!dest || !p) {
        LOG("critical:parameter is null!");
        return -1;
    }
    if (!c || !c->dialog) {
        LOG("dialog is null!");
        return -1;
    }
    osip_dialog_t *d = c->dialog.get();
    msg_ptr m;
    if (!new_message(&m)) {
        LOG("sip message init error!");
        return -1;
    }
    set_request_line(m.get(), "NOTIFY");
    if (fill_from_dialog(nullptr, m.get(), d) != 0) {
        LOG("sip message init error!");
        return -1;
    }
    int cseq = ++d->local_cseq;
    // Set to the same number as the dialog, as for a re-INVITE, so the next INVITE from this
    // contact is numbered above it.
    if (c->contact) c->contact->i_call_cseq = cseq;
    add_cseq(m.get(), cseq, "NOTIFY");
    add_max_forwards(m.get(), p);
    add_via(m.get(), p, false);
    add_user_agent(m.get(), p);
    request_fill_route_from_dialog(m.get(), d);
    add_contact(m.get(), from_user(m.get()), p);
    if (event) osip_message_set_header(m.get(), "Event", event);
    if (state) osip_message_set_header(m.get(), "Subscription-State", state);
    // A body here is a status fragment, the form in which the progress of a transfer is reported;
    // without one the length is stated as 0.
    if (body) add_body(m.get(), "message/sipfrag", body);
    else osip_message_set_content_length(m.get(), "0");
    set_route(m.get(), p, nullptr);
    strict_route_rewrite(m.get());
    *dest = m.release();
    return 0;
}

int build_notify_msg2(osip_message_t **dest, alias *a, contact *c, const char *target_user, const char *event,
                      const char *content_type, const char *body) noexcept {
    if (!dest || !a || !target_user) {
        LOG("critical:parameter is null!");
        return -1;
    }
    phone *p = phone_of(a);
    // A contact given by the caller must belong to this account, as its number is combined with
    // the account's server and domain.
    if (!c) c = first_contact(a);
    if (!c) {
        LOG("alias not found!");
        return -1;
    }
    msg_ptr m;
    if (!new_message(&m)) {
        LOG("sip message init error!");
        return -1;
    }
    set_request_line(m.get(), "NOTIFY");
    const char *server = text_or_empty(a->s_server);
    // The account's server goes first and the phone's stands in when it is unset or empty. Without
    // either there is no address for the Request-URI.
    if (!*server && p) server = text_or_empty(p->server);
    if (!*server) {
        LOG("server not set!");
        return -1;
    }
    osip_uri_t *uri = nullptr;
    if (osip_uri_init(&uri) != 0 || !uri) {
        LOG("sip message init error!");
        return -1;
    }
    uri_ptr owned(uri);
    if (osip_uri_parse(uri, fmt("sip:%s@%s", target_user, server).c_str()) != 0) {
        LOG("clone uri error!");
        return -1;
    }
    osip_message_set_uri(m.get(), owned.release());

    const char *host = a->s_domain ? a->s_domain->c_str() : text_or_empty(a->s_server);
    const char *digits = text_or_empty(c->s_dial_digits);
    // To and From both carry our own identity; the user addressed appears only in the Request-URI.
    // The name form is used only when there is a name, so no empty quotes are sent.
    std::string identity = c->s_display_name.empty()
                               ? fmt("sip:%s@%s", digits, host)
                               : fmt("\"%s\" <sip:%s@%s>", c->s_display_name.c_str(), digits, host);
    if (osip_message_set_to(m.get(), identity.c_str()) != 0 || osip_message_set_from(m.get(), identity.c_str()) != 0 ||
        !m->from) {
        LOG("sip message init error!");
        return -1;
    }
    // Only From gets a tag. A To without one marks the request as outside any dialog.
    osip_from_set_tag(m->from, osip_call_id_new_random());

    osip_call_id_t *cid = nullptr;
    if (osip_call_id_init(&cid) != 0 || !cid) {
        LOG("sip message init error!");
        return -1;
    }
    m->call_id = cid;
    // Before the first REGISTER the number has no Call-ID of its own yet.
    osip_call_id_set_number(cid, c->s_reg_callid ? osip_strdup(c->s_reg_callid->c_str()) : osip_call_id_new_random());
    call_id_set_host(cid, p);
    // The Call-ID may be that of the registration, so the number comes from the registration's
    // counter too: with i_reg_cseq at 12 this NOTIFY takes 13. The call counters are not touched.
    add_cseq(m.get(), ++c->i_reg_cseq, "NOTIFY");
    add_max_forwards(m.get(), p);
    add_via(m.get(), p, false);
    add_user_agent(m.get(), p);
    add_contact(m.get(), digits, p);
    // This adds the only Route, and it is a loose one, so no strict-router rewrite is needed here.
    set_route_by_alias(m.get(), a);
    if (event) osip_message_set_header(m.get(), "Event", event);
    if (body) add_body(m.get(), content_type, body);
    else osip_message_set_content_length(m.get(), "0");
    osip_message_force_update(m.get());
    *dest = m.release();
    return 0;
}

int build_info_msg(osip_message_t **dest, line *l, const char *content_type) noexcept {
    if (!dest || !l) {
        LOG("critical:parameter is null!");
        return -1;
    }
    if (!l->call) {
        LOG("current call is empty!");
        return -1;
    }
    call *c = l->call;
    osip_dialog_t *d = c->dialog.get();
    if (!d) {
        LOG("dialog is empty");
        return -1;
    }
    group *grp = group_of(l);
    phone *p = phone_of(grp);
    msg_ptr m;
    if (!new_message(&m)) {
        LOG("sip message init error!");
        return -1;
    }
    set_request_line(m.get(), "INFO");
    fill_from_dialog(nullptr, m.get(), d);
    add_max_forwards(m.get(), p);
    add_via(m.get(), p, false);
    add_user_agent(m.get(), p);
    if (!m->from || !m->from->url) {
        LOG("no uri in msg");
        return -1;
    }
    const char *user = m->from->url->username;
    if (!user) {
        LOG("user name not found!");
        return -1;
    }
    alias *a = nullptr;
    // The number in our From finds the account within the group, which matters when the group has
    // several. The line's own account is only the fallback.
    if (grp)
        a = static_cast<alias *>(klist_search_ex(&grp->aliases, const_cast<char *>(user), alias_search_by_dial_digits));
    if (!a) a = l->alias;
    if (!a) {
        LOG("alias not found!");
        return -1;
    }
    contact *ct = call_binding(c, a);
    add_contact(m.get(), ct ? text_or_empty(ct->s_dial_digits) : "", p);
    // Reached after the checks, so a refused INFO uses up no number. The contact's counter is set
    // to the same value.
    int cseq = ++d->local_cseq;
    if (ct) ct->i_call_cseq = cseq;
    add_cseq(m.get(), cseq, "INFO");
    // Only the type is set here; the body and its length are not. Without a given type the request
    // is labelled as a key-press relay.
    osip_message_set_content_type(m.get(), content_type ? content_type : "application/dtmf-relay");
    request_fill_route_from_dialog(m.get(), d);
    set_route(m.get(), p, nullptr);
    strict_route_rewrite(m.get());
    *dest = m.release();
    return 0;
}

int build_bye_msg_with_auth(osip_message_t *challenged, osip_message_t *challenge, osip_message_t *received, alias *a,
                            const sipmsg_auth_ops *auth) noexcept {
    if (!challenged || !challenge || !received || !a || !challenged->cseq || !challenged->cseq->number) {
        LOG("critical:parameter is null!");
        return -1;
    }
    // The response to our BYE names us in From, so its user leads back to the contact whose
    // credentials are needed. An unknown user ends the attempt before the account is changed.
    contact *ct = contact_from_msg(a, received);
    if (!ct) return -1;
    // Cleared before the build, so after any later failure the account points at no transaction
    // rather than at the challenged one.
    a->bye_transaction = nullptr;
    phone *p = phone_of(a);
    msg_ptr m;
    if (!new_message(&m)) {
        LOG("sip msg init error!");
        return -1;
    }
    set_request_line(m.get(), "BYE");
    if (!copy_request_identity(challenged, m.get())) {
        LOG("sip msg init error!");
        return -1;
    }
    long number = strtol(challenged->cseq->number, nullptr, 10);
    // Keeps the addition below from overflowing: "4" gives CSeq 5, while a number of 2147483647 or
    // more, or a negative one, starts again at 1.
    if (number < 0 || number >= INT_MAX) number = 0;
    // The repeated BYE is a new request and needs a higher number. It is taken from the challenged
    // BYE, since no call or dialog is passed in.
    add_cseq(m.get(), static_cast<int>(number) + 1, "BYE");
    add_max_forwards(m.get(), p);
    add_via(m.get(), p, false);
    add_user_agent(m.get(), p);
    osip_message_set_content_length(m.get(), "0");
    add_contact(m.get(), from_user(m.get()), p);
    // The challenged BYE's Routes, in order: the dialog's route set (a
    // record-routing proxy that challenged it sees the re-send again) and the
    // outbound-proxy Route it already carries.
    routes_copy(challenged, m.get());
    // The account stands for no call here: the credentials go into this BYE only.
    if (add_credentials(m.get(), challenge, a, nullptr, ct, auth) != 0) return -1;
    osip_transaction_t *tr = nullptr;
    // The message is given away here and is gone on failure as well. The transaction is recorded
    // only when the request has been queued.
    if (send_in_new_transaction(p, std::move(m), &tr) != 0) return -1;
    a->bye_transaction = tr;
    return 0;
}

int build_refer_msg_with_auth(osip_message_t *challenged, osip_message_t *challenge, osip_message_t *received,
                              contact *ct, call *c, const sipmsg_auth_ops *auth) noexcept {
    if (!challenged || !challenge || !received || !c) {
        LOG("critical:parameter is null!");
        return -1;
    }
    phone *p = phone_of(c);
    msg_ptr m;
    if (!new_message(&m)) {
        LOG("refer message init error!");
        return -1;
    }
    set_request_line(m.get(), "REFER");
    if (!copy_request_identity(challenged, m.get())) {
        LOG("refer message init error!");
        return -1;
    }
    if (!c->dialog) {
        LOG("dialog is empty");
        return -1;
    }
    // The call still exists, so its dialog supplies the next number, unlike in the repeated BYE.
    int cseq = ++c->dialog->local_cseq;
    if (ct) ++ct->i_call_cseq;
    add_cseq(m.get(), cseq, "REFER");
    add_contact(m.get(), from_user(m.get()), p);
    add_max_forwards(m.get(), p);
    add_via(m.get(), p, false);
    add_user_agent(m.get(), p);
    osip_header_t *h = nullptr;
    // The getter returns a position of 0 or more when it finds the header. The values are taken
    // unchanged from the challenged REFER, so the transfer target stays the same; a missing header
    // is left out.
    if (osip_message_header_get_byname(challenged, "refer-to", 0, &h) >= 0 && h && h->hvalue)
        osip_message_set_header(m.get(), "Refer-To", h->hvalue);
    h = nullptr;
    if (osip_message_header_get_byname(challenged, "referred-by", 0, &h) >= 0 && h && h->hvalue)
        osip_message_set_header(m.get(), "Referred-By", h->hvalue);
    osip_message_set_header(m.get(), "Supported", "replaces");
    // The same path as the challenged REFER: its Routes, in order.
    routes_copy(challenged, m.get());
    // The contact's own account has the matching credentials; the call's account is used only when
    // no contact is given.
    alias *a = ct ? static_cast<alias *>(obj_find_parent(ct, "alias")) : c->alias;
    if (add_credentials(m.get(), challenge, a, c, ct, auth) != 0) return -1;
    // The new transaction is not reported back: the caller learns only whether the REFER was
    // queued.
    return send_in_new_transaction(p, std::move(m), nullptr);
}
