// Message waiting, instant messages and server probes.
//
// The subscription of an account lives in its SUBSCRIBE transactions: the first
// contact's REGISTER Call-ID and CSeq counter, a From tag made once and kept, the
// notifier's To tag once a 2xx gave one. A 2xx arms the refresh at half of the
// granted expiry; a transaction that ends without 2xx backs off 10 s more per
// failure, up to 300 s; 403 and 405 stop the account's subscription for good.
#include "sip/mwi.h"

#include <arpa/inet.h>
#include <strings.h>

#include <cctype>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <string>

#include "core/app.h"
#include "core/ktimer.h"
#include "core/log.h"
#include "line/line.h"
#include "phone/alias.h"
#include "phone/contact.h"
#include "phone/group.h"
#include "phone/phone.h"
#include "sip/digest.h"
#include "sip/register.h"
#include "sip/sipmsg.h"
#include "sip/sipstack.h"
#include "sip/transport_answers.h"
#include "ui/uitrans.h"

// Keeps the accounts' message-waiting subscriptions running from timers and turns incoming
// messages and summaries into text commands for a line's UI. A timer sends a SUBSCRIBE and records
// its transaction on the account; the response and end-of-transaction handlers find the account
// again through that pointer and arm the next timer. MESSAGE, read reports and OPTIONS probes
// share send_request but leave no such pointer, so a challenged MESSAGE or NOTIFY is matched by
// its From number. The requests built here take Call-ID and CSeq from the contact, so building one
// changes it. Incoming requests reach a group by their Request-URI user.
const char *const MWI_ALLOW_LIST = "INVITE, ACK, BYE, CANCEL, OPTIONS, NOTIFY, REFER, MESSAGE, INFO";

namespace {

// Lets unique_ptr free a message with osip's own function. A msg_ptr is released only where an
// event or the caller takes the message over, so early returns free it.
struct msg_free {
    void operator()(osip_message_t *m) const noexcept { osip_message_free(m); }
};
using msg_ptr = std::unique_ptr<osip_message_t, msg_free>;

constexpr int k_subscribe_start_ms = 2000;
constexpr int k_not_registered_ms = 5000;
constexpr int k_options_interval_ms = 90000;
constexpr long long k_backoff_step_ms = 10000;
constexpr long long k_backoff_cap_ms = 300000;
// Stops the failure counter where the cap is reached: 30 failures times 10 s is already 300 s, so
// counting further would change no delay.
constexpr int k_backoff_max_failures = 30;
// Lower bound for a granted expiry, unless we asked for less than this ourselves.
constexpr int k_sub_floor_seconds = 60;
// Applies to one attempt; alias_subscriber_timer sets the account's counter back to 0 when it
// sends afresh.
constexpr int k_max_auth_resends = 5;
constexpr size_t k_ui_text = 1024;  // UI texts are cut to 1023 characters
// Used when the tag is sent and again when a NOTIFY's To tag is compared with it; the two cuts
// must stay equal or our own dialog is no longer recognised.
constexpr size_t k_tag_len = 32;         // our own From tag
constexpr size_t k_remote_tag_len = 128;  // the notifier's To tag: it names the dialog, so never cut
constexpr char k_summary_type[] = "application/simple-message-summary";

std::string fmt(const char *format, ...) noexcept __attribute__((format(printf, 1, 2)));
// Formats into a fixed buffer, so a result is cut at 1023 characters. A failed allocation gives an
// empty string, since an exception could not leave a noexcept function without ending the program.
std::string fmt(const char *format, ...) noexcept {
    char buf[1024];
    va_list ap;
    va_start(ap, format);
    vsnprintf(buf, sizeof(buf), format, ap);
    va_end(ap);
    try {
        return buf;
    } catch (...) {
        return {};
    }
}

// The pointer belongs to the optional's string: use it before that string is changed or destroyed.
const char *text_or_empty(const std::optional<std::string> &s) noexcept { return s ? s->c_str() : ""; }

// The owner is searched by name and the result cast without a check, so the name and the struct in
// the cast must agree.
phone *phone_of(void *obj) noexcept { return obj ? static_cast<phone *>(obj_find_parent(obj, "phone")) : nullptr; }
app *app_of(void *obj) noexcept { return obj ? static_cast<app *>(obj_find_parent(obj, "app")) : nullptr; }
ktimer *timers_of(void *obj) noexcept {
    app *ap = app_of(obj);
    return ap ? &ap->timers : nullptr;
}
contact *first_contact(alias *a) noexcept { return a ? static_cast<contact *>(klist_first(&a->contacts)) : nullptr; }

// Brings a delay into the int the timer call takes: negative becomes 0 and anything above INT_MAX
// becomes INT_MAX, where a plain narrowing could change the value completely.
int to_delay(long long ms) noexcept {
    if (ms < 0) return 0;
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

// Function and argument together identify a timer. Dropping the pending one before setting the new
// one keeps a single run due per account, however many paths arm it.
void rearm(ktimer *timers, long long ms, ktimer_fn fn, void *arg) noexcept {
    if (!timers) return;
    ktimer_reset(timers, fn, arg);
    ktimer_set(timers, to_delay(ms), fn, arg);
}

// The host requests of the account go to: its server, else the phone's.
std::string server_of(alias *a) noexcept {
    try {
        if (a->s_server && !a->s_server->empty()) return *a->s_server;
        phone *p = phone_of(a);
        if (p && p->server && !p->server->empty()) return *p->server;
    } catch (...) {
    }
    // Empty when neither is set or the copy failed; the message builders take that as no server
    // and refuse to build.
    return {};
}

// "\"Name\" <sip:number@host>" or "sip:number@host".
std::string identity(alias *a, contact *c) noexcept {
    // The domain, when set, names the user in To and From even where the Request-URI goes to a
    // server of another name.
    const char *host = a->s_domain ? a->s_domain->c_str() : text_or_empty(a->s_server);
    const char *digits = text_or_empty(c->s_dial_digits);
    return c->s_display_name.empty() ? fmt("sip:%s@%s", digits, host)
                                     : fmt("\"%s\" <sip:%s@%s>", c->s_display_name.c_str(), digits, host);
}

const char *client_address(phone *p) noexcept { return p ? text_or_empty(p->client_addr) : ""; }

// On success *out already owns the message, so a caller that fails at a later header only has to
// return.
bool new_request(msg_ptr *out, const char *method) noexcept {
    osip_message_t *m = nullptr;
    if (osip_message_init(&m) != 0 || !m) return false;
    out->reset(m);
    osip_message_set_method(m, osip_strdup(method));
    osip_message_set_version(m, osip_strdup("SIP/2.0"));
    return true;
}

bool set_request_uri(osip_message_t *m, const std::string &text) noexcept {
    osip_uri_t *uri = nullptr;
    if (osip_uri_init(&uri) != 0 || !uri) return false;
    // The URI is ours until osip_message_set_uri takes it, so one that does not parse must be
    // freed here.
    if (osip_uri_parse(uri, text.c_str()) != 0) {
        osip_uri_free(uri);
        return false;
    }
    osip_message_set_uri(m, uri);
    return true;
}

// A random number text, at most 32 characters.
std::string random_tag() noexcept {
    char *raw = osip_call_id_new_random();
    if (!raw) return "1";
    std::string t = fmt("%.32s", raw);
    osip_free(raw);
    return t;
}

// Call-ID: the number's REGISTER Call-ID (made now when it has none yet) at our host.
bool set_reg_call_id(osip_message_t *m, contact *c, phone *p) noexcept {
    try {
        // Storing it on the contact gives later requests for this number the same Call-ID, by
        // which mwi_notify_acceptable recognises a NOTIFY for our subscription.
        if (!c->s_reg_callid) c->s_reg_callid = random_tag();
    } catch (...) {
        return false;
    }
    osip_call_id_t *cid = nullptr;
    if (osip_call_id_init(&cid) != 0 || !cid) return false;
    osip_call_id_set_number(cid, osip_strdup(c->s_reg_callid->c_str()));
    // Attached before the host is set: from here on the message frees it.
    m->call_id = cid;
    call_id_set_host(cid, p);
    return true;
}

// Max-Forwards, Via, User-Agent and Contact of a new request.
void add_common(osip_message_t *m, phone *p, contact *c) noexcept {
    osip_message_set_max_forwards(m, fmt("%d", p ? p->max_forwards : PHONE_MAX_FORWARDS).c_str());
    // z9hG4bK is the prefix RFC 3261 requires of a branch; the random number behind it makes each
    // build a transaction of its own, which a re-sent request needs too.
    osip_message_set_via(m, fmt("SIP/2.0/UDP %s;branch=z9hG4bK%u", client_address(p), osip_build_random_number()).c_str());
    osip_message_set_user_agent(m, p && p->user_agent && !p->user_agent->empty() ? p->user_agent->c_str() : "ORV SIP");
    osip_message_set_contact(m, fmt("<sip:%s@%s>", text_or_empty(c->s_dial_digits), client_address(p)).c_str());
}

// "Tue,  22  Dec  2026  17:30:00 GMT" from a broken-down time.
std::string date_text(const tm &t) noexcept {
    char buf[64];
    if (strftime(buf, sizeof(buf), "%a,  %d  %b  %Y  %H:%M:%S GMT", &t) == 0) return "";
    return buf;
}

// Hands a request to a new non-INVITE client transaction. 0 with *out set, or
// -1 with the request freed.
int send_request(phone *p, msg_ptr req, osip_transaction_t **out) noexcept {
    if (!p || !p->osip) {
        LOG("transaction init error!");
        return -1;
    }
    osip_transaction_t *tr = nullptr;
    if (sipstack_transaction_init(&tr, NICT, p->osip, req.get()) != 0 || !tr) {
        LOG("transaction init error!");
        return -1;
    }
    // The response handlers get back to the phone through this pointer, by app_of_transaction;
    // without it they would return at once.
    osip_transaction_set_your_instance(tr, obj_find_parent(p, "app"));
    osip_event_t *ev = osip_new_outgoing_sipmessage(req.get());
    if (!ev) {
        req.reset();
        osip_transaction_free(tr);
        LOG("transaction init error!");
        return -1;
    }
    req.release();  // the event holds it now
    ev->transactionid = tr->transactionid;
    // The event is only queued here and sent when the stack runs the transaction, so a result of 0
    // says nothing about delivery.
    osip_transaction_add_event(tr, ev);
    if (out) *out = tr;
    return 0;
}

// The host part of "host[:port]", lower-cased.
std::string host_only(const std::string &hostport) noexcept {
    try {
        // Without a colon find gives npos and substr keeps the whole text: "Pbx:5070" and "Pbx"
        // both become "pbx".
        std::string h = hostport.substr(0, hostport.find(':'));
        for (char &ch : h) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
        return h;
    } catch (...) {
        return {};
    }
}

// Compares names as text and resolves nothing, so a server configured by name does not match its
// numeric address. `host` must come from host_only, lower-cased and without port, since only the
// configured side is converted here.
bool host_configured(alias *a, const std::string &host) noexcept {
    if (host.empty()) return false;
    phone *p = phone_of(a);
    // The phone may be missing; its three entries are then null pointers and are skipped, and the
    // account's own settings decide.
    for (const std::optional<std::string> *s : {&a->s_server, &a->s_proxy, &a->s_outbound_proxy,
                                                p ? &p->server : nullptr, p ? &p->proxy : nullptr,
                                                p ? &p->outbound_proxy : nullptr}) {
        if (!s || !*s || (*s)->empty()) continue;
        std::string h = **s;
        // "sip:gw:5070" must lose its scheme first, or host_only would stop at the first colon and
        // return "sip".
        if (h.compare(0, 4, "sip:") == 0) h.erase(0, 4);
        if (host_only(h) == host) return true;
    }
    return false;
}

// Credentials go only to a configured server: the challenged request must have
// gone to the account's registrar, proxy or outbound proxy.
bool credentials_allowed(alias *a, osip_message_t *challenged) noexcept {
    try {
        std::string host;
        // Needed by the call, but the decision rests on the host alone; the port is not compared.
        int port = 5060;
        if (sipmsg_get_destination(challenged, &host, &port) != 0) return false;
        if (host_configured(a, host_only(host))) return true;
    } catch (...) {
    }
    LOG("challenge from a host that is not our server, not answered");
    return false;
}

// The challenge of a 401/407 answered with the contact's credentials (none kept).
int add_answer(osip_message_t *req, osip_message_t *challenge, alias *a, contact *c) noexcept {
    osip_www_authenticate_t *www = nullptr;
    osip_proxy_authenticate_t *proxy = nullptr;
    osip_message_get_www_authenticate(challenge, 0, &www);
    osip_message_get_proxy_authenticate(challenge, 0, &proxy);
    LOG("sip_www_authen=%p sip_proxy_authen=%p", static_cast<void *>(www), static_cast<void *>(proxy));
    // A response that carries both kinds of challenge is answered for the proxy only. With neither
    // header the result is -1, so the callers do not repeat a request that has no answer to offer.
    if (proxy) {
        if (add_proxy_auth2(req, a, nullptr, c, proxy) != 0) {
            LOG("add proxy auth error!");
            return -1;
        }
        return 0;
    }
    if (www) {
        if (add_www_auth2(req, a, nullptr, c, www) != 0) {
            LOG("add www auth error!");
            return -1;
        }
        return 0;
    }
    return -1;
}

app *app_of_transaction(osip_transaction_t *tr) noexcept {
    return tr ? static_cast<app *>(osip_transaction_get_your_instance(tr)) : nullptr;
}

// ---- message summary ---------------------------------------------------------------

// A count from text: digits after white space; an overflowing, negative or
// missing number gives no count (-1).
int read_count(const char *s, const char *end) noexcept {
    while (s < end && (*s == ' ' || *s == '\t')) ++s;
    if (s >= end || !isdigit(static_cast<unsigned char>(*s))) return -1;
    long long v = 0;
    for (; s < end && isdigit(static_cast<unsigned char>(*s)); ++s) {
        v = v * 10 + (*s - '0');
        // Checked after each digit, so v stays below about ten times INT_MAX and cannot overflow a
        // long long, however long the text is.
        if (v > INT_MAX) return -1;
    }
    return static_cast<int>(v);
}

// Waiting flag and new-message count of a body; -1 when malformed.
int parse_summary(const char *body, int *waiting, int *count) noexcept {
    *waiting = -1;
    *count = -1;
    // For the lines "Messages-Waiting: yes" and "Voice-Message: 2/8 (0/2)", each ended by a
    // newline, waiting becomes 1 and count 2, the number in front of the first slash. An output
    // left at -1 means the body gave no such value.
    const char *s = body;
    while (*s && isspace(static_cast<unsigned char>(*s))) ++s;
    // Ends at the first voice-message line, so a Messages-Waiting line after it is not read. Lines
    // of other kinds are skipped.
    for (;;) {
        const char *nl = strchr(s, '\n');
        if (!nl) break;  // a last line without its end is not read
        // The search ends at the newline, so a colon on a later line cannot be taken for this one.
        const char *colon = static_cast<const char *>(memchr(s, ':', static_cast<size_t>(nl - s)));
        if (strncasecmp(s, "Messages-Waiting", 16) == 0) {
            if (!colon) return -1;
            // After the blanks, yes must stand as a whole word: "yes" before a carriage return
            // gives 1, "yesterday" gives 0 like other text.
            const char *v = colon + 1;
            while (v < nl && (*v == ' ' || *v == '\t')) ++v;
            *waiting = (nl - v >= 3 && strncasecmp(v, "yes", 3) == 0 &&
                        (v + 3 == nl || !isalnum(static_cast<unsigned char>(v[3]))))
                           ? 1
                           : 0;
        } else if (strncasecmp(s, "Voice-Message", 13) == 0 || strncasecmp(s, "Voicemail", 9) == 0) {
            if (!colon) return -1;
            // A missing slash makes the whole body malformed, whereas a slash with no number
            // before it leaves the count at -1 and lets the waiting flag decide.
            const char *slash = static_cast<const char *>(memchr(colon, '/', static_cast<size_t>(nl - colon)));
            if (!slash) return -1;
            *count = read_count(colon + 1, slash);
            break;
        }
        s = nl + 1;
    }
    return 0;
}

// The message-summary NOTIFY's group (by its Request-URI user) and first line.
struct summary_target {
    group *g = nullptr;
    line *l = nullptr;
    // Points into the request, so it is usable only while that message lives.
    const char *user = nullptr;
};

// The result is 0 as soon as the group is known; t->l stays null when the group has no line, and
// callers have to test for that. p must not be null.
int find_target(phone *p, osip_message_t *req, summary_target *t) noexcept {
    t->user = req && req->req_uri ? req->req_uri->username : nullptr;
    if (!t->user) {
        LOG("user name not found!");
        return -1;
    }
    t->g = static_cast<group *>(klist_search_ex(&p->groups, const_cast<char *>(t->user), group_search_by_alias));
    if (!t->g) {
        LOG("no group match the user name!");
        return -1;
    }
    t->l = static_cast<line *>(klist_first(&t->g->lines));
    return 0;
}

// The text of a body, owned.
std::string body_text(osip_message_t *m) noexcept {
    osip_body_t *b = nullptr;
    if (osip_message_get_body(m, 0, &b) < 0 || !b || !b->body) return {};
    try {
        // The length decides where the body ends, not a terminating zero.
        return std::string(b->body, b->length);
    } catch (...) {
        return {};
    }
}

// Needed beside body_text, whose empty result can mean no body, an empty one or a failed copy.
bool has_body(osip_message_t *m) noexcept {
    osip_body_t *b = nullptr;
    return osip_message_get_body(m, 0, &b) >= 0 && b && b->body;
}

// Null also when the tag parameter has no value. The text belongs to the header, so copy it to
// keep it. To headers can be passed as well, as osip uses one type for both.
const char *tag_of(osip_from_t *f) noexcept {
    osip_generic_param_t *tag = nullptr;
    if (!f || osip_from_get_tag(f, &tag) != 0 || !tag || !tag->gvalue) return nullptr;
    return tag->gvalue;
}

// ---- outgoing messages --------------------------------------------------------------

// The account (and number, in multi-number mode) a UI request goes from; the
// target loses its "#N" prefix.
struct sender {
    alias *a = nullptr;
    // Null when no particular number was chosen; build_message_msg then takes the account's first
    // contact.
    contact *c = nullptr;
};

// When no account fits, s.a is null and the callers refuse to send; *target may have lost its
// prefix even then.
sender choose_sender(group *g, std::string *target) noexcept {
    sender s;
    if (!g) return s;
    // The prefix holds one digit: "#2100" means sender 2 and target "100". "#" alone or "#x" is
    // left as it is.
    if (target->size() >= 2 && (*target)[0] == '#' && isdigit(static_cast<unsigned char>((*target)[1]))) {
        const int n = (*target)[1] - '0';
        target->erase(0, 2);
        if (gi_mul_svr) {
            s.a = get_alias_by_id(g, n - 1);
        } else if (gi_mul_num) {
            s.a = static_cast<alias *>(klist_first(&g->aliases));
            // Prefixes count from 1 and indexes from 0, so "#2" looks up index 1.
            int index = n - 1;
            s.c = s.a ? alias_get_contact_by_id(s.a, &index) : nullptr;
            // A number that does not exist must not fall back to the account's first contact, so
            // the account is dropped too and the send fails.
            if (!s.c) s.a = nullptr;
        } else {
            // Outside the two multi modes the digit chooses nothing; it has only been removed from
            // the target.
            s.a = get_registered_alias(g);
        }
    } else {
        s.a = get_registered_alias(g);
    }
    return s;
}

// The message frees its own headers, so it gets copies and the contact keeps the originals. A copy
// that could not be added to the list has no owner and is freed at once.
void add_kept_credentials(osip_message_t *m, contact *c) noexcept {
    if (c->www_authorization) {
        osip_authorization_t *copy = nullptr;
        if (osip_authorization_clone(c->www_authorization.get(), &copy) == 0 &&
            osip_list_add(&m->authorizations, copy, -1) < 0)
            osip_authorization_free(copy);
    }
    if (c->proxy_authorization) {
        osip_authorization_t *copy = nullptr;
        if (osip_authorization_clone(c->proxy_authorization.get(), &copy) == 0 &&
            osip_list_add(&m->proxy_authorizations, copy, -1) < 0)
            osip_authorization_free(copy);
    }
}

// The account whose number a request of ours is from.
alias *alias_of_own_request(phone *p, osip_message_t *m, contact **c) noexcept {
    const char *user = m && m->from && m->from->url ? m->from->url->username : nullptr;
    if (!p || !user) return nullptr;
    // Goes by the From user alone, through the groups, their accounts and their contacts; for a
    // number held twice the first match wins. *c is written only when an account is returned.
    for (klist_item *gi = p->groups.head; gi; gi = gi->next) {
        auto *g = static_cast<group *>(gi->obj);
        for (klist_item *ai = g->aliases.head; ai; ai = ai->next) {
            auto *a = static_cast<alias *>(ai->obj);
            for (klist_item *ci = a->contacts.head; ci; ci = ci->next) {
                auto *ct = static_cast<contact *>(ci->obj);
                if (ct && ct->s_dial_digits && *ct->s_dial_digits == user) {
                    *c = ct;
                    return a;
                }
            }
        }
    }
    return nullptr;
}

}  // namespace

// ---- responses -------------------------------------------------------------------------

int mwi_respond(osip_transaction_t *tr, osip_message_t *response) noexcept {
    // The response is taken over whatever happens: this guard frees it on the early returns and
    // lets go once an event holds it.
    msg_ptr owned(response);
    if (!tr || !response) return -1;
    osip_event_t *ev = osip_new_outgoing_sipmessage(response);
    if (!ev) {
        LOG("something wrong!");
        return -1;
    }
    owned.release();
    ev->transactionid = tr->transactionid;
    osip_transaction_add_event(tr, ev);
    return 0;
}

int mwi_build_answer(osip_message_t **dest, osip_message_t *req, phone *p, int status) noexcept {
    if (!dest || !req || !p) return -1;
    *dest = nullptr;
    osip_message_t *raw = nullptr;
    if (build_response_msg(&raw, req, p, status) != 0 || !raw) return -1;
    // A To that already has a tag belongs to a dialog and must keep it; a request from outside a
    // dialog gets its tag here.
    if (raw->to && !tag_of(raw->to)) osip_to_set_tag(raw->to, osip_call_id_new_random());
    *dest = raw;
    return 0;
}

// ---- subscription ------------------------------------------------------------------------

int group_subscriber(group *g) noexcept {
    if (!g) {
        LOG("critical:parameter is null!");
        return -1;
    }
    ktimer *timers = timers_of(g);
    if (!timers) {
        LOG("critical:parameter is null!");
        return -1;
    }
    LOG("start message-waiting subscriptions");
    // Nothing is sent yet: each account gets its own start timer, which is why a missing timer
    // list ends the call above.
    for (klist_item *it = g->aliases.head; it; it = it->next) alias_subscriber(static_cast<alias *>(it->obj), timers);
    return 0;
}

int alias_subscriber(alias *a, ktimer *timers) noexcept {
    if (!a || !timers) {
        LOG("critical:parameter is null!");
        return -1;
    }
    // The first SUBSCRIBE, the refreshes and the retries share one timer function, so calling this
    // for an account already running moves its next SUBSCRIBE to 2 s from now.
    rearm(timers, k_subscribe_start_ms, alias_subscriber_timer, a);
    return 0;
}

// Makes both the first SUBSCRIBE and its refresh; the To tag tells them apart. The caller owns
// *dest, which is null after a failure that follows the argument check.
int build_subscribe_msg(osip_message_t **dest, alias *a, const char *event) noexcept {
    if (!dest || !a || !event) {
        LOG("critical:parameter is null!");
        return -1;
    }
    *dest = nullptr;
    phone *p = phone_of(a);
    contact *c = first_contact(a);
    if (!c) {
        LOG("alias not found!");
        return -1;
    }
    const std::string server = server_of(a);
    if (server.empty()) {
        LOG("server not set!");
        return -1;
    }
    try {
        msg_ptr m;
        if (!new_request(&m, "SUBSCRIBE")) {
            LOG("sip message init error!");
            return -1;
        }
        if (!set_request_uri(m.get(), fmt("sip:%s@%s", text_or_empty(c->s_dial_digits), server.c_str()))) {
            LOG("sip message init error!");
            return -1;
        }
        const std::string me = identity(a, c);
        if (osip_message_set_to(m.get(), me.c_str()) != 0 || !m->to || osip_message_set_from(m.get(), me.c_str()) != 0 ||
            !m->from) {
            LOG("sip message init error!");
            return -1;
        }
        // With the notifier's tag this is a refresh inside the dialog, without it a new
        // subscription. The 2xx and end handlers choose between the two by setting or clearing the
        // tag.
        if (a->s_sub_tag && !a->s_sub_tag->empty()) osip_to_set_tag(m->to, osip_strdup(a->s_sub_tag->c_str()));
        // Kept for the account's later SUBSCRIBEs, because From tag, To tag and Call-ID together
        // name the dialog.
        if (!a->s_sub_from_tag) a->s_sub_from_tag = random_tag();
        osip_from_set_tag(m->from, osip_strdup(a->s_sub_from_tag->substr(0, k_tag_len).c_str()));

        time_t now = time(nullptr) + static_cast<time_t>(get_timezone()) * 3600;
        tm t{};
        gmtime_r(&now, &t);
        osip_message_set_header(m.get(), "Date", date_text(t).c_str());

        if (!set_reg_call_id(m.get(), c, p)) {
            LOG("sip message init error!");
            return -1;
        }
        // The Call-ID is shared with REGISTER, so the counter is too: CSeq has to rise within one
        // Call-ID.
        osip_message_set_cseq(m.get(), fmt("%d SUBSCRIBE", ++c->i_reg_cseq).c_str());
        add_common(m.get(), p, c);
        osip_message_set_header(m.get(), "Event", event);
        osip_message_set_expires(m.get(), fmt("%d", a->i_sub_expires).c_str());
        osip_message_set_accept(m.get(), k_summary_type);
        osip_message_set_content_length(m.get(), "0");
        set_route_by_alias(m.get(), a);
        *dest = m.release();
        return 0;
    } catch (...) {
        LOG("malloc error!");
        return -1;
    }
}

int alias_subscriber_timer(void *arg) noexcept {
    LOG("CHECKPOINT");
    auto *a = static_cast<alias *>(arg);
    if (!a) {
        LOG("critical:parameter is NULL!");
        return -1;
    }
    // Looks again every 5 s until the account is registered, so the -1 returned here does not end
    // the subscription.
    if (a->i_reg_state != 1) {
        LOG("Alias not registered! state=%d", a->i_reg_state);
        rearm(timers_of(a), k_not_registered_ms, alias_subscriber_timer, a);
        return -1;
    }
    osip_message_t *raw = nullptr;
    if (build_subscribe_msg(&raw, a, "message-summary") != 0 || !raw) {
        LOG("build subcriber message error!");
        return -1;
    }
    osip_transaction_t *tr = nullptr;
    if (send_request(phone_of(a), msg_ptr(raw), &tr) != 0) return -1;
    a->i_sub_auth_tries = 0;  // a new attempt: its own challenges
    // The response handlers find the account by this pointer and ignore a transaction that no
    // account names.
    a->sub_transaction = tr;
    return 0;
}

// Repeats the challenged SUBSCRIBE as a new transaction. URI, To, From and Call-ID are cloned so
// that it stays in the same dialog, while CSeq and Via branch are new. After -1 the account still
// names the challenged transaction, whose end then sets the backoff.
int build_subscribe_msg_with_auth(osip_message_t *challenged, osip_message_t *challenge, alias *a) noexcept {
    if (!challenged || !challenge || !a) {
        LOG("critical:parameter is null!");
        return -1;
    }
    phone *p = phone_of(a);
    contact *c = first_contact(a);
    if (!c) {
        LOG("alias not found!");
        return -1;
    }
    try {
        msg_ptr m;
        if (!new_request(&m, "SUBSCRIBE")) {
            LOG("sip message init error!");
            return -1;
        }
        osip_uri_t *uri = nullptr;
        osip_to_t *to = nullptr;
        osip_from_t *from = nullptr;
        osip_call_id_t *cid = nullptr;
        if (!challenged->req_uri || osip_uri_clone(challenged->req_uri, &uri) != 0) return -1;
        // From here the message owns the clone, as it does with each header assigned below, so a
        // later failure can simply return.
        osip_message_set_uri(m.get(), uri);
        if (!challenged->to || osip_to_clone(challenged->to, &to) != 0) return -1;
        m->to = to;
        if (!challenged->from || osip_from_clone(challenged->from, &from) != 0) return -1;
        m->from = from;
        if (!challenged->call_id || osip_call_id_clone(challenged->call_id, &cid) != 0) return -1;
        m->call_id = cid;
        osip_message_set_cseq(m.get(), fmt("%d SUBSCRIBE", ++c->i_reg_cseq).c_str());
        add_common(m.get(), p, c);
        osip_message_set_header(m.get(), "Event", "message-summary");
        osip_message_set_expires(m.get(), fmt("%d", a->i_sub_expires).c_str());
        osip_message_set_accept(m.get(), k_summary_type);
        osip_message_set_content_length(m.get(), "0");
        set_route_by_alias(m.get(), a);
        // Comes after method and URI are in place, since a digest is computed over both.
        if (add_answer(m.get(), challenge, a, c) != 0) return -1;
        osip_transaction_t *tr = nullptr;
        if (send_request(p, std::move(m), &tr) != 0) return -1;
        // Moves the account on to the new transaction. When the challenged one ends,
        // sub_transaction_end finds no account for it, so a challenge that was answered does not
        // count as a failure.
        a->sub_transaction = tr;
        return 0;
    } catch (...) {
        LOG("malloc error!");
        return -1;
    }
}

void sub_status_2xx_received(osip_transaction_t *tr, osip_message_t *msg) noexcept {
    app *ap = app_of_transaction(tr);
    if (!ap || !msg || !ap->phone.mwi) return;
    alias *a = phone_search_alias_by_sub_trans(&ap->phone, tr);
    if (!a) return;
    // Stands for what we asked and bounds the grant; the default serves when the account has no
    // positive value.
    const int requested = a->i_sub_expires > 0 ? a->i_sub_expires : ALIAS_DEFAULT_SUB_EXPIRES;
    int e = get_expires_in_response(&ap->phone, msg, requested);
    if (e > 0) {
        // A huge grant must not outlive what was asked, a tiny one must not make
        // us subscribe on every pass; 0 says nothing useful, keep ours.
        if (e > requested) e = requested;
        // With 3600 asked, a grant of 7200 has become 3600 above, and a grant of 50 becomes 60
        // here. With only 30 asked the floor is 30, so the result does not exceed our own request.
        if (e < k_sub_floor_seconds) e = requested < k_sub_floor_seconds ? requested : k_sub_floor_seconds;
        // The next SUBSCRIBE asks for this value, so a grant of 600 also makes 600 the new upper
        // bound.
        a->i_sub_expires = e;
    }
    try {
        // A tag too long to keep would be cut and name no dialog: without one the
        // refresh starts a new subscription instead.
        const char *tag = tag_of(msg->to);
        if (tag && strlen(tag) <= k_remote_tag_len)
            a->s_sub_tag = std::string(tag);
        else
            a->s_sub_tag.reset();
    } catch (...) {
    }
    LOG("subscription granted for %d s", a->i_sub_expires);
    a->i_sub_failures = 0;
    // Seconds times 500 is half the time in milliseconds: 3600 s gives 1800000 ms, or 30 minutes.
    // Widened first because the product may not fit an int.
    rearm(&ap->timers, static_cast<long long>(a->i_sub_expires) * 500, alias_subscriber_timer, a);
}

void sub_status_4xx_received(osip_transaction_t *tr, osip_message_t *msg) noexcept {
    app *ap = app_of_transaction(tr);
    if (!ap || !msg || !ap->phone.mwi) return;
    // Other codes are left to sub_transaction_end, which goes by the final status.
    if (msg->status_code != 401 && msg->status_code != 407) return;
    alias *a = phone_search_alias_by_sub_trans(&ap->phone, tr);
    if (!a || !tr->orig_request) return;
    // Returning without a re-send leaves the account on this transaction, so its end counts as a
    // failure and the backoff starts a new attempt later.
    if (a->i_sub_auth_tries >= k_max_auth_resends) {
        LOG("subscription challenged %d times, giving up this attempt", a->i_sub_auth_tries);
        return;
    }
    if (!credentials_allowed(a, tr->orig_request)) return;
    // Counted before the re-send, so a server that challenges each answer cannot keep the exchange
    // going: the fifth re-send is the last until the timer starts a new attempt.
    ++a->i_sub_auth_tries;
    if (build_subscribe_msg_with_auth(tr->orig_request, msg, a) != 0) LOG("re-send with credentials failed");
}

void sub_transaction_end(osip_transaction_t *tr) noexcept {
    app *ap = app_of_transaction(tr);
    if (!ap) return;
    alias *a = phone_search_alias_by_sub_trans(&ap->phone, tr);
    if (!a) return;
    a->sub_transaction = nullptr;  // the transaction is released after this
    // The pointer is cleared even with mwi off, as it would otherwise outlive the transaction;
    // only the timers depend on the setting.
    if (!ap->phone.mwi) return;
    // 0 stands for a transaction that ended without a response, such as a timeout, and takes the
    // backoff path.
    const int status = tr->last_response ? tr->last_response->status_code : 0;
    if (status >= 200 && status <= 299) {
        // The refresh was armed when the 2xx came.
        a->i_sub_failures = 0;
        return;
    }
    if (status == 403 || status == 405) {
        LOG("subscription refused (%d), not tried again", status);
        a->i_sub_failures = 0;
        // Removes a run that may still be pending; after this only a new call of alias_subscriber,
        // directly or through group_subscriber, starts the account again.
        ktimer_reset(&ap->timers, alias_subscriber_timer, a);
        return;
    }
    // The notifier may have forgotten the dialog: the next try starts a new one.
    a->s_sub_tag.reset();
    if (a->i_sub_failures < k_backoff_max_failures) ++a->i_sub_failures;
    // The first failure waits 10 s, the third 30 s, the thirtieth and later ones 300 s. A 2xx sets
    // the count back.
    long long ms = static_cast<long long>(a->i_sub_failures) * k_backoff_step_ms;
    if (ms > k_backoff_cap_ms) ms = k_backoff_cap_ms;
    LOG("l_timeout=%lld", ms);
    rearm(&ap->timers, ms, alias_subscriber_timer, a);
}

// ---- challenged MESSAGE and NOTIFY ------------------------------------------------------

void mwi_request_4xx_received(osip_transaction_t *tr, osip_message_t *msg) noexcept {
    app *ap = app_of_transaction(tr);
    if (!ap || !msg || !tr->orig_request) return;
    if (msg->status_code != 401 && msg->status_code != 407) return;
    osip_message_t *req = tr->orig_request;
    // Once per kind: a request that already answered this kind of challenge
    // is not sent again.
    const bool proxy = msg->status_code == 407;
    // The clone made below keeps both header lists, so a request can answer one 407 and then one
    // 401, but a second challenge of the same kind finds its list filled and stops here.
    if (osip_list_size(proxy ? &req->proxy_authorizations : &req->authorizations) > 0) {
        LOG("challenged again, not re-sent");
        return;
    }
    contact *c = nullptr;
    alias *a = alias_of_own_request(&ap->phone, req, &c);
    if (!a || !c) return;
    if (!credentials_allowed(a, req)) return;
    osip_message_t *raw = nullptr;
    // Cloning keeps the body, Call-ID and From tag; what names the transaction is replaced below.
    if (osip_message_clone(req, &raw) != 0 || !raw) return;
    msg_ptr m(raw);
    // A new request: its own branch and the next CSeq.
    while (osip_list_size(&m->vias) > 0) {
        // Removing from an osip list only unlinks the element, so the Via is fetched first and
        // freed by hand.
        auto *v = static_cast<osip_via_t *>(osip_list_get(&m->vias, 0));
        osip_list_remove(&m->vias, 0);
        osip_via_free(v);
    }
    phone *p = &ap->phone;
    osip_message_set_via(m.get(), fmt("SIP/2.0/UDP %s;branch=z9hG4bK%u", client_address(p), osip_build_random_number()).c_str());
    // Only the number is exchanged: the method in CSeq has to stay that of the request.
    if (m->cseq) {
        osip_free(m->cseq->number);
        m->cseq->number = osip_strdup(fmt("%d", ++c->i_reg_cseq).c_str());
    }
    if (add_answer(m.get(), msg, a, c) != 0) return;
    // osip may keep a message's text form; this has it built again from the changed headers, so
    // that no older text is sent.
    osip_message_force_update(m.get());
    send_request(p, std::move(m), nullptr);
}

// ---- outgoing MESSAGE and read report ---------------------------------------------------------

int build_message_msg(osip_message_t **dest, alias *a, contact *c, const char *target, const char *text) noexcept {
    if (!dest || !a || !target || !text) {
        LOG("critical:parameter is null!");
        return -1;
    }
    *dest = nullptr;
    // A contact given by the caller fixes the sending number; alias_message passes null outside
    // multi-number mode.
    if (!c) c = first_contact(a);
    if (!c) {
        LOG("alias not found!");
        return -1;
    }
    phone *p = phone_of(a);
    const std::string server = server_of(a);
    if (server.empty()) {
        LOG("server not set!");
        return -1;
    }
    try {
        msg_ptr m;
        if (!new_request(&m, "MESSAGE")) {
            LOG("sip message init error!");
            return -1;
        }
        if (!set_request_uri(m.get(), fmt("sip:%s@%s", target, server.c_str()))) {
            LOG("sip message init error!");
            return -1;
        }
        const char *host = a->s_domain ? a->s_domain->c_str() : text_or_empty(a->s_server);
        // To names the target at the domain, while the Request-URI set above leads to the server;
        // identity makes the same split for From.
        if (osip_message_set_to(m.get(), fmt("sip:%s@%s", target, host).c_str()) != 0 || !m->to ||
            osip_message_set_from(m.get(), identity(a, c).c_str()) != 0 || !m->from) {
            LOG("sip message init error!");
            return -1;
        }
        // Unlike a SUBSCRIBE, each message gets a From tag of its own, as there is no dialog to
        // continue.
        osip_from_set_tag(m->from, osip_call_id_new_random());
        if (!set_reg_call_id(m.get(), c, p)) {
            LOG("sip message init error!");
            return -1;
        }
        osip_message_set_cseq(m.get(), fmt("%d MESSAGE", ++c->i_reg_cseq).c_str());
        add_common(m.get(), p, c);
        set_route_by_alias(m.get(), a);
        // Cut to 1023 bytes without reading past the cut. Content-Length is taken from this copy,
        // so header and body agree.
        std::string body(text, strnlen(text, k_ui_text - 1));
        osip_message_set_content_type(m.get(), "text/plain");
        osip_message_set_body(m.get(), body.c_str(), body.size());
        osip_message_set_content_length(m.get(), fmt("%zu", body.size()).c_str());
        *dest = m.release();
        return 0;
    } catch (...) {
        LOG("malloc error!");
        return -1;
    }
}

int alias_message(line *l, const char *text) noexcept {
    if (!l || !text) {
        LOG("critical:parameter is null!");
        return -1;
    }
    try {
        // The first newline splits target from message: "#2100", a newline and "Hello" send
        // "Hello" to 100, from sender 2 in a multi mode. Later newlines stay in the message.
        const char *nl = strchr(text, '\n');
        if (!nl) {
            LOG("no message text");
            return -1;
        }
        std::string target(text, static_cast<size_t>(nl - text));
        sender s = choose_sender(static_cast<group *>(obj_find_parent(l, "group")), &target);
        if (target.empty() || !s.a) {
            LOG("no account to send the message from");
            return -1;
        }
        osip_message_t *raw = nullptr;
        if (build_message_msg(&raw, s.a, s.c, target.c_str(), nl + 1) != 0 || !raw) {
            LOG("build message message error!");
            return -1;
        }
        msg_ptr m(raw);
        // Credentials sent with the first try may spare a challenge round. s.c is set only in
        // multi-number mode, so in the other modes the request goes out without them.
        if (s.c && gi_auth_mode) add_kept_credentials(m.get(), s.c);
        return send_request(phone_of(s.a), std::move(m), nullptr);
    } catch (...) {
        LOG("malloc error!");
        return -1;
    }
}

int alias_notify(line *l, const char *text) noexcept {
    if (!l || !text) {
        LOG("critical:parameter is null!");
        return -1;
    }
    try {
        // Here a blank splits target from id: "100 abc" reports id "abc" to 100. White space
        // behind the id is cut, as it would otherwise end up in the report's body.
        const char *sp = strchr(text, ' ');
        if (!sp) {
            LOG("no message id");
            return -1;
        }
        std::string target(text, static_cast<size_t>(sp - text));
        std::string mid(sp + 1);
        while (!mid.empty() && isspace(static_cast<unsigned char>(mid.back()))) mid.pop_back();
        sender s = choose_sender(static_cast<group *>(obj_find_parent(l, "group")), &target);
        if (target.empty() || mid.empty() || !s.a) {
            LOG("no account to send the report from");
            return -1;
        }
        const std::string body = fmt("Messages-Read: yes\r\nMessage-ID: %s", mid.c_str());
        osip_message_t *raw = nullptr;
        if (build_notify_msg2(&raw, s.a, s.c, target.c_str(), "message-status", "application/simple-message-status",
                              body.c_str()) != 0 ||
            !raw) {
            LOG("build message message error!");
            return -1;
        }
        return send_request(phone_of(s.a), msg_ptr(raw), nullptr);
    } catch (...) {
        LOG("malloc error!");
        return -1;
    }
}

// ---- incoming MESSAGE ----------------------------------------------------------------------

const char *get_mid(osip_message_t *req) noexcept {
    osip_header_t *h = nullptr;
    if (req && osip_message_header_get_byname(req, "message-id", 0, &h) >= 0 && h && h->hvalue) return h->hvalue;
    // "0" keeps the field filled, so the UI command in message_process has an id word in front of
    // the text either way. A found id points into the request and lives as long as it does.
    return "0";
}

// Returns -1 before anything is shown or answered. Once the UI has the message the result is 0,
// even when the 200 cannot be built or queued, because the message itself has been delivered.
int message_process(app *ap, osip_message_t *req, osip_transaction_t *tr) noexcept {
    if (!ap || !req || !tr) return -1;
    phone *p = &ap->phone;
    summary_target t;
    if (find_target(p, req, &t) != 0) return -1;
    if (!t.l) {
        LOG("no line found!");
        return -1;
    }
    const char *sender_user = req->from && req->from->url ? req->from->url->username : nullptr;
    if (!sender_user || !*sender_user) {
        LOG("no sender in message!");
        return -1;
    }
    if (!has_body(req)) {
        LOG("no body in message!");
        return -1;
    }
    const std::string body = body_text(req);
    LOG("message body:\n%s", body.c_str());
    const char *mid = get_mid(req);
    char text[k_ui_text];
    if (gi_mul_svr || gi_mul_num) {
        int n = 1;
        if (gi_mul_svr) {
            auto *a = static_cast<alias *>(klist_search_ex(&t.g->aliases, const_cast<char *>(t.user),
                                                           alias_search_by_dial_digits));
            n = a ? a->i_id - 1 : 0;
        } else {
            // Several numbers share an account here, so the To user tells which one was written
            // to. The first match ends the search; without a match number 1 is shown.
            contact *found = nullptr;
            const char *to_user = req->to && req->to->url ? req->to->url->username : nullptr;
            for (klist_item *ai = t.g->aliases.head; ai && !found && to_user; ai = ai->next)
                for (klist_item *ci = static_cast<alias *>(ai->obj)->contacts.head; ci; ci = ci->next) {
                    auto *c = static_cast<contact *>(ci->obj);
                    if (c && c->s_dial_digits && *c->s_dial_digits == to_user) {
                        found = c;
                        break;
                    }
                }
            LOG("lpst_contact=%p", static_cast<void *>(found));
            // Index 1 is shown as MSG#2, and choose_sender turns a "#2" from the UI back into
            // index 1.
            n = found ? found->i_index + 1 : 1;
        }
        // A long body is cut so that the command with its prefix fits 1023 characters.
        snprintf(text, sizeof(text), "MSG#%d %s %s %s", n, sender_user, mid, body.c_str());
    } else {
        snprintf(text, sizeof(text), "MSG %s %s %s", sender_user, mid, body.c_str());
    }
    line_ui_cmd(t.l, text);
    osip_message_t *answer = nullptr;
    if (mwi_build_answer(&answer, req, p, 200) != 0) {
        LOG("build invite response error!");
        return 0;
    }
    if (mwi_respond(tr, answer) != 0) LOG("something wrong!");
    return 0;
}

// ---- message-summary NOTIFY ----------------------------------------------------------------

int mwi_summary_text(const char *body, int mwi_on, int line_index, char *buf, size_t size) noexcept {
    if (!body || !buf || size == 0) return -1;
    *buf = '\0';
    int waiting = -1;
    int count = -1;
    if (parse_summary(body, &waiting, &count) != 0) return -1;
    LOG("msg count: %d", count);
    // A count outranks the waiting flag. No count with yes gives MWI1; no count with no, or a
    // count of 0, gives plain MWI; a count of 3 gives MWI3, but only with mwi_on set. Otherwise
    // buf stays empty and the result is 0.
    char word[32];
    if (waiting == 1 && count == -1)
        snprintf(word, sizeof(word), "MWI1");
    else if ((waiting == 0 && count == -1) || count == 0)
        snprintf(word, sizeof(word), "MWI");
    else if (count > 0 && mwi_on)
        snprintf(word, sizeof(word), "MWI%d", count);
    else
        return 0;
    // Index 0 is valid and gives "LINE0 MWI3"; a negative index means no prefix.
    if (line_index >= 0)
        snprintf(buf, size, "LINE%d %s", line_index, word);
    else
        snprintf(buf, size, "%s", word);
    return 1;
}

bool mwi_notify_acceptable(phone *p, osip_message_t *notify) noexcept {
    if (!p || !notify) return false;
    // This setting skips both tests below.
    if (gi_mwi_any) return true;
    const char *cid = notify->call_id ? notify->call_id->number : nullptr;
    const char *to_tag = tag_of(notify->to);
    for (klist_item *gi = p->groups.head; gi; gi = gi->next) {
        auto *g = static_cast<group *>(gi->obj);
        for (klist_item *ai = g->aliases.head; ai; ai = ai->next) {
            auto *a = static_cast<alias *>(ai->obj);
            contact *c = first_contact(a);
            // A NOTIFY runs against our SUBSCRIBE, so its To tag is our From tag. It has to match
            // together with the number part of the Call-ID; the Call-ID's host is not compared.
            if (cid && to_tag && c && c->s_reg_callid && *c->s_reg_callid == cid && a->s_sub_from_tag &&
                a->s_sub_from_tag->substr(0, k_tag_len) == to_tag)
                return true;
            // Second way in, for a notifier that sends without a subscription: the top Via's host
            // must be among the configured servers, compared as text.
            osip_via_t *via = nullptr;
            if (osip_message_get_via(notify, 0, &via) >= 0 && via && via->host && host_configured(a, host_only(via->host)))
                return true;
        }
    }
    LOG("message summary from outside our subscriptions");
    return false;
}

int process_notify_for_message_summary(int, osip_transaction_t *tr, osip_message_t *notify) noexcept {
    app *ap = app_of_transaction(tr);
    if (!ap || !notify) return -1;
    if (!has_body(notify)) return -1;
    const std::string body = body_text(notify);
    LOG("message summary:\n%s", body.c_str());
    phone *p = &ap->phone;
    summary_target t;
    if (find_target(p, notify, &t) != 0) return -1;
    // With no line to tell, or with gi_old_ui set, the NOTIFY counts as handled and nothing is
    // shown.
    if (!t.l || gi_old_ui != 0) return 0;
    // Leaves out the LINE prefix; only multi-server mode replaces it with an index.
    int n = -1;
    if (gi_mul_svr) {
        auto *a =
            static_cast<alias *>(klist_search_ex(&t.g->aliases, const_cast<char *>(t.user), alias_search_by_dial_digits));
        n = a ? a->i_id - 1 : 0;
    }
    char text[k_ui_text];
    const int r = mwi_summary_text(body.c_str(), p->mwi, n, text, sizeof(text));
    if (r < 0) return -1;
    // A result of 0 means a well-formed body with nothing to show, which is a success without a UI
    // command.
    if (r == 1) line_ui_cmd(t.l, text);
    return 0;
}

// ---- OPTIONS ----------------------------------------------------------------------------------

int build_options_msg(osip_message_t **dest, alias *a, contact *c) noexcept {
    if (!dest || !a || !c) {
        LOG("critical:parameter is null!");
        return -1;
    }
    *dest = nullptr;
    phone *p = phone_of(a);
    const std::string server = server_of(a);
    if (server.empty()) {
        LOG("server not set!");
        return -1;
    }
    try {
        msg_ptr m;
        if (!new_request(&m, "OPTIONS")) {
            LOG("sip message init error!");
            return -1;
        }
        // A link test addresses the server itself, so the URI has no user part.
        const std::string uri = gi_link_test ? fmt("sip:%s", server.c_str())
                                             : fmt("sip:%s@%s", text_or_empty(c->s_dial_digits), server.c_str());
        if (!set_request_uri(m.get(), uri)) {
            LOG("sip message init error!");
            return -1;
        }
        const std::string me = identity(a, c);
        if (osip_message_set_to(m.get(), me.c_str()) != 0 || osip_message_set_from(m.get(), me.c_str()) != 0 ||
            !m->from) {
            LOG("sip message init error!");
            return -1;
        }
        // A probe continues no dialog and gets a new From tag, but it still raises the CSeq
        // counter that REGISTER and SUBSCRIBE use.
        osip_from_set_tag(m->from, osip_call_id_new_random());
        if (!set_reg_call_id(m.get(), c, p)) {
            LOG("sip message init error!");
            return -1;
        }
        osip_message_set_cseq(m.get(), fmt("%d OPTIONS", ++c->i_reg_cseq).c_str());
        add_common(m.get(), p, c);
        set_route_by_alias(m.get(), a);
        osip_message_set_content_length(m.get(), "0");
        *dest = m.release();
        return 0;
    } catch (...) {
        LOG("malloc error!");
        return -1;
    }
}

int alias_options_send(alias *a, contact *c) noexcept {
    if (!a || !c) {
        LOG("critical:parameter is null!");
        return -1;
    }
    osip_message_t *raw = nullptr;
    if (build_options_msg(&raw, a, c) != 0 || !raw) {
        LOG("build registration message error!");
        return -1;
    }
    return send_request(phone_of(a), msg_ptr(raw), nullptr);
}

int alias_options_timer(void *arg) noexcept {
    auto *a = static_cast<alias *>(arg);
    if (!a) {
        LOG("critical:parameter is null!");
        return -1;
    }
    ktimer *timers = timers_of(a);
    if (timers) ktimer_reset(timers, alias_options_timer, a);
    if (a->i_reg_state == 1) {
        // One probe for each number. Results are not looked at, so a failed send stops neither the
        // other numbers nor the 90 s round.
        for (klist_item *it = a->contacts.head; it; it = it->next) alias_options_send(a, static_cast<contact *>(it->obj));
        rearm(timers, k_options_interval_ms, alias_options_timer, a);
        return 0;
    }
    LOG("Alias not registered! state=%d", a->i_reg_state);
    // The shorter wait lets probing begin within about 5 s of registration.
    rearm(timers, k_not_registered_ms, alias_options_timer, a);
    return -1;
}

void nist_options_received(int, osip_transaction_t *tr, osip_message_t *req) noexcept {
    // OPTIONS is answered by the transport without a transaction (see
    // sip/transport_answers.h); one that still reaches the stack gets the same answer.
    app *ap = app_of_transaction(tr);
    if (!ap || !req) return;
    osip_message_t *raw = nullptr;
    if (options_answer(&ap->phone, req, &raw) != 0 || !raw) return;
    if (mwi_respond(tr, raw) != 0) LOG("something wrong!");
}
