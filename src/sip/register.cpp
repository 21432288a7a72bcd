// Account registration: one REGISTER dialog per number, its challenges, refreshes,
// retries, the backup server and what the UI is told of it.
#include "sip/register.h"
#include "sip/response.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <string>

#include "core/app.h"
#include "core/random.h"
#include "core/ksock.h"
#include "core/ktimer.h"
#include "core/log.h"
#include "line/line.h"
#include "phone/alias.h"
#include "phone/contact.h"
#include "phone/group.h"
#include "phone/phone.h"
#include "phone/syscfg.h"
#include "sip/digest.h"
#include "sip/mwi.h"
#include "sip/sipmsg.h"
#include "sip/sipstack.h"
#include "ui/uitrans.h"

//
// One REGISTER dialog per number (contact): its Call-ID is made once and kept,
// its CSeq grows by one per request. A 200 refreshes at a random point between
// 45 % and half of the granted expiry (27 % to 30 % with gi_exp_mode from 300 s);
// a challenge is answered at once the first time, then after 4 s, later after the
// retry interval; silence retries after the retry interval, any other failure
// after 5 s. Every retry after a failure waits a random time between half and all
// of its interval, so a fleet of devices that lost its registrar together does
// not come back in one burst and stay bunched on every later refresh.

namespace {

// Frees the request on an early return. Code that hands the message on must call release() first,
// as build_register_msg and alias_register_send do, or it is freed twice.
struct osip_message_free_fn {
    void operator()(osip_message_t *m) const noexcept { osip_message_free(m); }
};
using reg_msg_ptr = std::unique_ptr<osip_message_t, osip_message_free_fn>;

constexpr int k_reg_floor_seconds = 30;   // least expiry adopted from a 200
// Used exactly as it stands, unlike the other retry delays here, which are upper ends that
// retry_delay_ms spreads downwards.
constexpr int k_challenge_retry_ms = 4000;
// The upper end of the delay: through retry_delay_ms it becomes 2500 to 5000 ms.
constexpr int k_failure_retry_ms = 5000;
// The wait when a challenge arrives and the number has no login name; spread to 60 to 120 s.
constexpr int k_no_login_retry_ms = 120000;

// One count for all accounts: their 403s add up, and only the report sets it back to 0.
int g_reg_403_count = 0;  // 403s seen in login/logout mode, every third one reported

reg_spread_fn g_spread = nullptr;  // a test's picker; null: random_between

// Both ends can be drawn. For 2500 .. 5000 the span is 2501, so the offset is 0 to 2500. It needs
// lo <= hi, which spread_ms has checked: with hi one below lo the span would be 0 and the
// remainder a division by zero.
long long random_between(long long lo, long long hi) noexcept {
    const auto span = static_cast<uint64_t>(hi - lo) + 1;
    return lo + static_cast<long long>(random64() % span);
}

// A delay drawn from lo .. hi ms; whatever a test's picker says stays inside.
long long spread_ms(long long lo, long long hi) noexcept {
    // An empty or inverted range gives its lower end without asking the picker; an expiry of 0
    // thus yields a delay of 0.
    if (hi <= lo) return lo;
    long long v = g_spread ? g_spread(lo, hi) : random_between(lo, hi);
    if (v < lo) return lo;
    return v > hi ? hi : v;
}

// The refresh after a 200: between 45 % and half of the expiry, or between 27 %
// and 30 % under the 30 % rule.
long long refresh_delay_ms(int expires, bool thirty_percent) noexcept {
    // Widened before multiplying, because an int product with 500 overflows above 4294967 s. The
    // factors turn seconds into a share in milliseconds: 3600 s gives 1620000 to 1800000 ms, or
    // 972000 to 1080000 ms under the 30 % rule.
    const auto e = static_cast<long long>(expires);
    return thirty_percent ? spread_ms(e * 270, e * 300) : spread_ms(e * 450, e * 500);
}

// The retry after a failure: between half and all of its interval.
long long retry_delay_ms(long long interval_ms) noexcept { return spread_ms(interval_ms / 2, interval_ms); }

// The result is cut at 511 characters, so a very long display name or host is shortened without an
// error. The arguments go straight to snprintf: pass c_str(), not a std::string, and match each
// one to its conversion.
template <typename... Args>
std::string reg_fmt(const char *format, Args... args) {
    char buf[512];
    snprintf(buf, sizeof(buf), format, args...);
    return buf;
}

// The cast goes through void and checks nothing, so the parent of an alias must really be a group.
// The same holds one level up in phone_of.
group *group_of(alias *a) noexcept { return a ? static_cast<group *>(static_cast<void *>(a->parent)) : nullptr; }
phone *phone_of(alias *a) noexcept {
    group *g = group_of(a);
    return g ? static_cast<phone *>(static_cast<void *>(g->parent)) : nullptr;
}

// Milliseconds are computed in 64 bits and held within what a timer can take.
int to_delay(long long ms) noexcept {
    if (ms < 0) return 0;
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

// The pair of function and argument names the timer, so a caller may rearm without knowing whether
// one is pending. A delay of 0 leaves the work to the timer handler instead of running it inside
// the caller, which matters in the response handlers that still use the transaction afterwards.
void rearm(ktimer *timers, long long ms, ktimer_fn fn, void *arg) noexcept {
    if (!timers) return;
    ktimer_reset(timers, fn, arg);
    if (ktimer_set(timers, to_delay(ms), fn, arg) != 0) LOG("set timer error!");
}

// A null group sends nothing, so callers pass the result of group_of unchecked.
void ui_all(group *g, const std::string &text) noexcept {
    if (!g) return;
    for (klist_item *it = g->lines.head; it; it = it->next) line_ui_cmd(static_cast<line *>(it->obj), text.c_str());
}

void post_all(group *g, int event) noexcept {
    if (g) group_change_state(g, &event);
}

// Reaches only the first line of the group; login requests and login errors go this way, while
// connection changes go through post_all.
void post_first(group *g, int event) noexcept {
    if (g && g->lines.head) line_post(static_cast<line *>(g->lines.head->obj), event);
}

bool multi_number() noexcept { return gi_mul_num != 0; }

// List order is the order of preference among servers: reg_transaction_end moves on to the next
// account when one fails, and reg_status_2xx_received withdraws those behind one that succeeded.
// Null means the last account or one that is not in the list.
alias *next_alias(alias *a) noexcept {
    group *g = group_of(a);
    if (!g) return nullptr;
    for (klist_item *it = g->aliases.head; it; it = it->next)
        if (it->obj == a) return it->next ? static_cast<alias *>(it->next->obj) : nullptr;
    return nullptr;
}

bool in_alias_list(alias *a) noexcept {
    group *g = group_of(a);
    if (!g) return false;
    for (klist_item *it = g->aliases.head; it; it = it->next)
        if (it->obj == a) return true;
    return false;
}

int registered_aliases(group *g) noexcept {
    int n = 0;
    if (g) klist_do(&g->aliases, &n, alias_registered_count);
    return n;
}

// Challenges and the answers computed from them go together. alias_register_send reuses a stored
// answer whenever the matching challenge is present, so an answer left behind would be sent
// against a newer challenge.
void clear_challenges(contact *c) noexcept {
    c->www_challenge.reset();
    c->proxy_challenge.reset();
    c->www_authorization.reset();
    c->proxy_authorization.reset();
}

// Queues the transaction for release (once, however many handlers see it) and
// drops every number's reference to it.
void release_reg_trans(alias *a, osip_transaction_t *tr) noexcept {
    if (!tr) return;
    if (a) {
        // Once this loop has run, contact_by_transaction no longer finds the number, so handlers
        // look up their contact before they release.
        for (klist_item *it = a->contacts.head; it; it = it->next) {
            auto *c = static_cast<contact *>(it->obj);
            if (c && c->reg_transaction == tr) c->reg_transaction = nullptr;
        }
    }
    // The app was attached to the transaction in alias_register_send; without it there is no queue
    // to put the transaction on.
    app *ap = static_cast<app *>(osip_transaction_get_your_instance(tr));
    if (ap) sipstack_queue_release(&ap->phone.finished_transactions, tr);
}

// Compares pointers only. A number that has sent a newer REGISTER no longer matches its older
// transaction, and the result is then null.
contact *contact_by_transaction(alias *a, osip_transaction_t *tr) noexcept {
    if (!a || !tr) return nullptr;
    for (klist_item *it = a->contacts.head; it; it = it->next) {
        auto *c = static_cast<contact *>(it->obj);
        if (c && c->reg_transaction == tr) return c;
    }
    return nullptr;
}

// Judged by the request that opened the transaction; one without a request or a method counts as
// not being a REGISTER, and the response handlers then leave it alone.
bool is_register(osip_transaction_t *tr) noexcept {
    const osip_message_t *first = tr ? tr->orig_request : nullptr;
    return first && first->sip_method && strcmp(first->sip_method, "REGISTER") == 0;
}

// Parses a whole decimal number; false for anything else.
bool parse_int(const char *text, long long *out) noexcept {
    if (!text) return false;
    while (*text == ' ' || *text == '\t') ++text;
    // strtoll sets errno only on failure, so an old ERANGE would otherwise reject a good number. "
    // 3600 " parses to 3600, while "3600s", blank text and numbers beyond 64 bits are refused. A
    // sign is accepted, so callers check the range themselves.
    errno = 0;
    char *end = nullptr;
    long long v = strtoll(text, &end, 10);
    if (end == text || errno == ERANGE) return false;
    while (*end == ' ' || *end == '\t') ++end;
    if (*end) return false;
    *out = v;
    return true;
}

// Holds a parsed value at the int limits instead of letting it wrap: 4294967295 becomes
// 2147483647, not -1.
int clamp_int(long long v) noexcept {
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return static_cast<int>(v);
}

// The UI notice after a 200.
void notify_registered(alias *a, contact *c) noexcept {
    // An account that is no longer in its group's list must not change what the UI shows.
    if (!in_alias_list(a)) return;
    group *g = group_of(a);
    if (gi_old_ui == 0) {
        // The caller has already set the new state, so 0 here means that a withdrawal was
        // answered, not that a registration failed. With several numbers the UI counts from 2: the
        // contact with index 0 is reported as SVRD2.
        if (a->i_reg_state == 0)
            ui_all(g, "logout");
        else if (multi_number() && c)
            ui_all(g, reg_fmt("SVRD%d", c->i_index + 2));
        else
            ui_all(g, reg_fmt("SVRD%d", a->i_id));
    } else if (gi_old_ui == 2) {
        char buf[CCP_MESSAGE_SIZE];
        build_register_state(buf, "LOGIN");
        ui_all(g, buf);
    }
}

// Stays silent while another account of the group is still registered. Callers set the failed
// account's state to 0 before coming here, so that it is not taken for a registered one.
void post_disconnect(group *g) noexcept {
    if (registered_aliases(g) != 0) return;
    post_all(g, gi_old_ui == 2 && gi_omode == 2 ? LNE_REGISTRY_FAIL : LNE_DISCONNECT);
}

// The clock from a 200's Date header, once the account is known.
void update_system_time(osip_message_t *msg) noexcept {
    if (!gi_update_system_time) return;
    osip_header_t *date = nullptr;
    if (osip_message_header_get_byname(msg, "Date", 0, &date) < 0 || !date || !date->hvalue) return;
    time_t t = 0;
    // An unreadable or implausible date leaves the clock untouched.
    if (date_header_to_time(date->hvalue, &t) != 0) {
        LOG("date not usable: %s", date->hvalue);
        return;
    }
    LOG("date: %s", date->hvalue);
    timeval tv{};
    tv.tv_sec = t;
    // Setting the clock needs privileges; a refusal is only logged, and the registration goes on.
    if (settimeofday(&tv, nullptr) != 0) LOG("settimeofday error:%s", strerror(errno));
}

}  // namespace

// Passing null brings back the random choice. Whatever the picker returns is still held inside the
// range by spread_ms.
void register_set_spread(reg_spread_fn fn) noexcept { g_spread = fn; }

// mktime reads its input as local time, so the zone is fixed to GMT for the whole process, and
// other local time conversions are affected too. It is done once; a later change of TZ elsewhere
// is not put back.
void set_tz() noexcept {
    static bool done = false;
    if (done) return;
    done = true;
    setenv("TZ", "GMT+0", 1);
    tzset();
}

int date_header_to_time(const char *value, time_t *out) noexcept {
    if (!value || !out) return -1;
    set_tz();
    tm parsed{};
    // Parsing stops after the seconds, so a trailing zone name is neither read nor checked and the
    // time is taken as GMT. "Sat, 01 Jan 2000 00:00:00 GMT" gives 946684800, the earliest value
    // accepted.
    const char *end = strptime(value, "%a, %d %b %Y %H:%M:%S", &parsed);
    if (!end) return -1;
    parsed.tm_isdst = 0;
    time_t t = mktime(&parsed);
    // 2000-01-01 and 2100-01-01: a registrar's date outside them is not believed.
    constexpr long long k_earliest = 946684800LL;
    constexpr long long k_latest = 4102444800LL;
    // The upper bound is exclusive, the lower one inclusive. *out is written only on success.
    if (t == static_cast<time_t>(-1) || static_cast<long long>(t) < k_earliest ||
        static_cast<long long>(t) >= k_latest)
        return -1;
    *out = t;
    return 0;
}

// Matches the From user against each number's dial digits. With no match, the account's current
// contact is returned only under gi_cid_fw_mode; otherwise callers must cope with null.
contact *get_contact_from_msg(osip_message_t *msg, alias *a) noexcept {
    if (!msg || !a) return nullptr;
    osip_from_t *from = osip_message_get_from(msg);
    osip_uri_t *uri = from ? osip_from_get_url(from) : nullptr;
    const char *user = uri ? uri->username : nullptr;
    if (user) {
        for (klist_item *it = a->contacts.head; it; it = it->next) {
            auto *c = static_cast<contact *>(it->obj);
            if (c && c->s_dial_digits && *c->s_dial_digits == user) return c;
        }
    }
    return gi_cid_fw_mode ? a->current_contact : nullptr;
}

// Only forgets the transactions and does not queue them for release. With the failure counts back
// at 0, the next challenge of each number is answered at once.
int clear_alias_reg_trans(alias *a) noexcept {
    if (!a) return -1;
    for (klist_item *it = a->contacts.head; it; it = it->next) {
        auto *c = static_cast<contact *>(it->obj);
        if (!c) continue;
        c->reg_transaction = nullptr;
        c->i_reg_failures = 0;
    }
    return 0;
}

int group_register(group *g, ktimer *timers) noexcept {
    if (!g || !timers) {
        LOG("critical:parameter is null!");
        return -1;
    }
    // Registration is switched off in this mode, and that counts as success.
    if (gi_p2p == 2) return 0;
    LOG("start registration");
    // With several servers each account registers by itself. Otherwise only the first one starts,
    // and the rest wait as backups until reg_transaction_end turns to them.
    if (gi_mul_svr) {
        for (klist_item *it = g->aliases.head; it; it = it->next) alias_register(static_cast<alias *>(it->obj), timers);
    } else if (auto *a = static_cast<alias *>(klist_first(&g->aliases))) {
        a->i_cur_expires = a->i_expires;
        // An expiry of 0 means that the account needs no registration: it is marked as registered
        // and the lines are told so without any request being sent.
        if (a->i_expires) {
            rearm(timers, 0, alias_register_timer, a);
        } else {
            a->i_reg_state = 1;
            ui_all(g, "SVRD");
            post_all(g, LNE_CONNECT);
        }
    }
    if (gi_reg_mode) {
        // The server is probed through the group's first account.
        if (auto *first = static_cast<alias *>(klist_first(&g->aliases))) {
            ktimer_reset(timers, alias_options_timer, first);
            ktimer_set(timers, 1000, alias_options_timer, first);
        }
    }
    return 0;
}

int alias_register(alias *a, ktimer *timers) noexcept {
    if (!a || !timers) {
        LOG("critical:parameter is null!");
        return -1;
    }
    group *g = group_of(a);
    if (a->i_reg_state == 3) {
        // A login before the withdrawal was answered: the account registers
        // again, and the answer to the withdrawal no longer concerns it.
        a->i_reg_state = 0;
        for (klist_item *it = a->contacts.head; it; it = it->next)
            if (auto *c = static_cast<contact *>(it->obj)) c->reg_transaction = nullptr;
    }
    if (a->i_expires) {
        // The notice goes out only when the account was not already marked as registering, so
        // repeated calls do not repeat it.
        if (gi_mul_svr && !a->i_registering) ui_all(g, reg_fmt("RSIP%d", a->i_id));
        a->i_registering = 1;
        a->i_cur_expires = a->i_expires;
        rearm(timers, 0, alias_register_timer, a);
        return 0;
    }
    // No expiry configured: the account counts as registered at once, and only the notices differ
    // by mode. With one server and one number just the state changes.
    a->i_reg_state = 1;
    if (gi_mul_svr) {
        ui_all(g, reg_fmt("SVRD%d", a->i_id));
    } else if (multi_number()) {
        for (klist_item *it = a->contacts.head; it; it = it->next)
            ui_all(g, reg_fmt("SVRD%d", static_cast<contact *>(it->obj)->i_index + 2));
    } else {
        return 0;
    }
    post_all(g, LNE_CONNECT);
    return 0;
}

int alias_unregister(alias *a, ktimer *timers) noexcept {
    if (!a || !timers) {
        LOG("critical:parameter is null!");
        return -1;
    }
    // Without this check a server that was never asked for a binding would receive a withdrawal.
    if (a->i_expires == 0) {
        // An account that never registers has no binding to withdraw.
        ktimer_reset(timers, alias_register_timer, a);
        a->i_reg_state = 0;
        return 0;
    }
    // State 3 has to be set before the request is built: build_register_msg then writes an expiry
    // of 0, and the response handlers use it to tell a withdrawal from a refresh. i_expires is
    // left alone, so a later alias_register can restore the lifetime from it.
    a->i_reg_state = 3;
    a->i_cur_expires = 0;
    rearm(timers, 0, alias_register_timer, a);
    return 0;
}

// Sends one REGISTER for each number of the account, each with its own Call-ID and CSeq. It serves
// first registrations, refreshes and withdrawals alike; the account's state and i_cur_expires
// decide which one goes out.
int alias_register_timer(void *arg) noexcept {
    auto *a = static_cast<alias *>(arg);
    if (!a) return 0;
    group *g = group_of(a);
    for (klist_item *it = a->contacts.head; it; it = it->next) {
        auto *c = static_cast<contact *>(it->obj);
        if (!c) continue;
        // Announced only for a number's first request; refreshes find i_reg_started set and stay
        // quiet.
        if (multi_number() && !c->i_reg_started) ui_all(g, reg_fmt("RSIP%d", c->i_index + 2));
        c->i_reg_started = 1;
        alias_register_send(a, nullptr, c);
    }
    return 0;
}

// Re-sends for one number only. After a challenge or a failure of that number, the account's other
// numbers are left undisturbed.
int contact_register_timer(void *arg) noexcept {
    auto *c = static_cast<contact *>(arg);
    if (!c) return 0;
    auto *a = static_cast<alias *>(static_cast<void *>(c->parent));
    c->i_reg_started = 1;
    alias_register_send(a, nullptr, c);
    return 0;
}

// Builds the request without credentials and without sending it. On success the caller owns *dest;
// on failure it is null once the arguments have been accepted. saved_from is cloned and stays the
// caller's. A target, when given, supplies the host for the request URI as well as for To and
// From.
int build_register_msg(osip_message_t **dest, alias *a, const char *target, const char *number,
                       osip_from_t *saved_from) noexcept {
    if (!dest || !a) {
        LOG("critical:parameter is null!");
        return -1;
    }
    *dest = nullptr;
    phone *p = phone_of(a);
    try {
        osip_message_t *raw = nullptr;
        if (osip_message_init(&raw) != 0 || !raw) {
            LOG("OSIP message init error!");
            return -1;
        }
        reg_msg_ptr m(raw);
        osip_message_set_method(m.get(), osip_strdup("REGISTER"));
        osip_message_set_version(m.get(), osip_strdup("SIP/2.0"));

        std::string target_host;
        if (target) {
            LOG("contact:%s", target);
            osip_to_t *t = nullptr;
            if (osip_to_init(&t) != 0 || osip_to_parse(t, target) != 0 || !t->url || !t->url->host) {
                osip_to_free(t);
                LOG("contact error!");
                return -1;
            }
            // Copied before the parsed address is freed, because the host text belongs to it.
            target_host = t->url->host;
            osip_to_free(t);
        }

        // The contact is looked up with the original pointer, and only afterwards does a missing
        // number become empty text for the formatting below.
        const char *digits = number ? number : get_dial_digits(a);
        contact *c = get_contact_by_dial_digits(a, digits);
        if (!digits) digits = "";

        // The target comes first, then the account's own server, then the phone's; with none of
        // them no request can be built.
        std::string server;
        if (!target_host.empty())
            server = target_host;
        else if (a->s_server && !a->s_server->empty())
            server = *a->s_server;
        else if (p && p->server && !p->server->empty())
            server = *p->server;
        else {
            LOG("server not set!");
            return -1;
        }
        osip_uri_t *uri = nullptr;
        if (osip_uri_init(&uri) != 0 || osip_uri_parse(uri, ("sip:" + server).c_str()) != 0) {
            osip_uri_free(uri);
            LOG("server not set!");
            return -1;
        }
        // From here on the message owns the URI; until now each failure had to free it by hand.
        osip_message_set_uri(m.get(), uri);

        // The domain may differ from the server: the request then goes to the server's URI while
        // To and From carry the domain.
        std::string host = !target_host.empty() ? target_host : (a->s_domain ? *a->s_domain : std::string());
        if (gi_reg_mode == 1 && !host.empty()) {
            // Some registrars want the address, not the domain, in To and From.
            sockaddr_in addr{};
            // When the name does not resolve, it stays in To and From as it was.
            if (sdp_c_addr_resolver(phone_of(a), host.c_str(), &addr, a) == 0) {
                char dotted[INET_ADDRSTRLEN] = "";
                inet_ntop(AF_INET, &addr.sin_addr, dotted, sizeof(dotted));
                host = dotted;
            }
        }
        std::string to = c && !c->s_display_name.empty()
                             ? reg_fmt("\"%s\" <sip:%s@%s>", c->s_display_name.c_str(), digits, host.c_str())
                             : reg_fmt("sip:%s@%s", digits, host.c_str());
        if (osip_message_set_to(m.get(), to.c_str()) != 0) {
            LOG("OSIP message init error!");
            return -1;
        }
        // The From kept from a challenge carries the tag of the first attempt, so the re-send
        // stays in the same registration exchange. Without one, From repeats To and gets a fresh
        // tag, which the header then owns.
        if (saved_from) {
            osip_from_t *f = nullptr;
            if (osip_from_clone(saved_from, &f) != 0) {
                LOG("OSIP message init error!");
                return -1;
            }
            m->from = f;
        } else {
            if (osip_message_set_from(m.get(), to.c_str()) != 0 || !m->from) {
                LOG("OSIP message init error!");
                return -1;
            }
            osip_from_set_tag(m->from, osip_call_id_new_random());
        }

        osip_call_id_t *cid = nullptr;
        if (osip_call_id_init(&cid) != 0) {
            LOG("OSIP message init error!");
            return -1;
        }
        // alias_register_send creates the contact's Call-ID before it builds; the fixed "0" serves
        // only a caller whose number matches no contact or whose contact has no Call-ID yet.
        osip_call_id_set_number(cid, osip_strdup(c && c->s_reg_callid ? c->s_reg_callid->c_str() : "0"));
        m->call_id = cid;
        call_id_set_host(cid, p);

        // Raised before use: a stored 4 makes this request number 5. If a later step fails the
        // number stays used up, which does no harm because the sequence only has to grow.
        int cseq = c ? ++c->i_reg_cseq : 1;
        osip_message_set_cseq(m.get(), reg_fmt("%d REGISTER", cseq).c_str());
        osip_message_set_max_forwards(m.get(), reg_fmt("%d", p ? p->max_forwards : PHONE_MAX_FORWARDS).c_str());
        const char *client = p && p->client_addr ? p->client_addr->c_str() : "";
        // Each request needs a branch of its own, since responses are matched to transactions by
        // it; z9hG4bK is the prefix that SIP prescribes.
        osip_message_set_via(m.get(),
                             reg_fmt("SIP/2.0/UDP %s;branch=z9hG4bK%u", client, osip_build_random_number()).c_str());
        osip_message_set_user_agent(
            m.get(), p && p->user_agent && !p->user_agent->empty() ? p->user_agent->c_str() : "ORV SIP");

        // In star mode the message leaves here without Contact and Expires; alias_register_send
        // adds them, since they depend on whether a challenge is being answered.
        if (gi_reg_send_star != 1) {
            std::string contact_text;
            // The withdrawal is tested first and needs an explicit expires=0. A lifetime of 0 in
            // any other state would leave the parameter out, and the registrar would choose one.
            if (a->i_reg_state == 3)
                contact_text = reg_fmt("<sip:%s@%s>;expires=0", digits, client);
            else if (a->i_cur_expires >= 1)
                contact_text = reg_fmt("<sip:%s@%s>;expires=%d", digits, client, a->i_cur_expires);
            else
                contact_text = reg_fmt("<sip:%s@%s>", digits, client);
            osip_message_set_contact(m.get(), contact_text.c_str());
            // Under gi_exp_mode the lifetime travels only as the Contact parameter.
            if (!gi_exp_mode) {
                if (a->i_reg_state == 3)
                    osip_message_set_expires(m.get(), "0");
                else if (a->i_cur_expires > 0)
                    osip_message_set_expires(m.get(), reg_fmt("%d", a->i_cur_expires).c_str());
            }
        }
        if (gi_fast_crypt) {
            std::optional<std::string> mac = getsyscfg("MAC0%-");
            osip_message_set_header(m.get(), "MAC", mac ? mac->c_str() : "");
        }
        osip_message_set_content_length(m.get(), "0");
        set_route_by_alias(m.get(), a);
        *dest = m.release();
        return 0;
    } catch (...) {
        LOG("malloc error!");
        return -1;
    }
}

// Sends one REGISTER for one number and records its transaction in the contact, which is how the
// response handlers find their way back. A kept challenge is answered here. On failure nothing has
// been sent, and the previous transaction reference stays in place.
int alias_register_send(alias *a, const char *target, contact *c) noexcept {
    if (!a || !c) {
        LOG("critical:parameter is null!");
        return -1;
    }
    phone *p = phone_of(a);
    try {
        // Made on the first send and kept, so the registrar sees later refreshes and withdrawals
        // as the same series of requests.
        if (!c->s_reg_callid) {
            char *rnd = osip_call_id_new_random();
            if (!rnd) {
                LOG("malloc error!");
                return -1;
            }
            c->s_reg_callid = std::string(rnd);
            osip_free(rnd);
        }
        osip_message_t *raw = nullptr;
        if (build_register_msg(&raw, a, target, c->s_dial_digits ? c->s_dial_digits->c_str() : nullptr,
                               c->saved_from.get()) != 0 ||
            !raw) {
            LOG("build registration message error!");
            return -1;
        }
        reg_msg_ptr m(raw);
        // The kept From serves a single request. It may go only now, because the build above
        // cloned it; the next refresh starts with a new tag unless another challenge stores one.
        c->saved_from.reset();

        bool challenged = false;
        if (c->www_challenge) {
            challenged = true;
            // A stored answer is cloned because the message frees its own headers and the contact
            // needs the original again. The list takes the copy only if adding succeeds, hence the
            // free on failure. Without a stored answer one is computed from the challenge.
            if (c->www_authorization) {
                osip_authorization_t *copy = nullptr;
                if (osip_authorization_clone(c->www_authorization.get(), &copy) != 0 ||
                    osip_list_add(&m->authorizations, copy, 0) < 0) {
                    osip_authorization_free(copy);
                    LOG("add www authorization error!");
                    return -1;
                }
            } else if (add_www_auth(m.get(), a, nullptr, c, c->www_challenge.get()) != 0) {
                LOG("add www authorization error!");
                return -1;
            }
        } else if (c->proxy_challenge) {
            challenged = true;
            if (c->proxy_authorization) {
                osip_authorization_t *copy = nullptr;
                if (osip_authorization_clone(c->proxy_authorization.get(), &copy) != 0 ||
                    osip_list_add(&m->proxy_authorizations, copy, 0) < 0) {
                    osip_authorization_free(copy);
                    LOG("add proxy authorization error!");
                    return -1;
                }
            } else if (add_proxy_auth(m.get(), a, nullptr, c, c->proxy_challenge.get()) != 0) {
                LOG("add proxy authorization error!");
                return -1;
            }
        } else if (gi_reg_send_star == 1) {
            // First step of star mode: "*" with an expiry of 0 asks the registrar to remove every
            // binding of the number.
            osip_message_set_contact(m.get(), "*");
            osip_message_set_expires(m.get(), "0");
        }
        // Second step: the answer to the challenge names our own address and the full expiry, so
        // it registers this device instead of clearing the bindings again.
        if (gi_reg_send_star == 1 && challenged) {
            const char *client = p && p->client_addr ? p->client_addr->c_str() : "";
            osip_message_set_contact(
                m.get(), reg_fmt("<sip:%s@%s>", c->s_dial_digits ? c->s_dial_digits->c_str() : "", client).c_str());
            osip_message_set_expires(m.get(), reg_fmt("%d", a->i_expires).c_str());
        }

        if (!p || !p->osip) {
            LOG("transaction init error!");
            return -1;
        }
        osip_transaction_t *tr = nullptr;
        if (sipstack_transaction_init(&tr, NICT, p->osip, m.get()) != 0 || !tr) {
            LOG("transaction init error!");
            return -1;
        }
        // The response handlers get the phone, its timers and the release queue from this pointer;
        // without it they return without doing anything.
        osip_transaction_set_your_instance(tr, obj_find_parent(p, "app"));
        osip_event_t *ev = osip_new_outgoing_sipmessage(m.get());
        if (!ev) {
            m.reset();
            osip_transaction_free(tr);
            LOG("transaction init error!");
            return -1;
        }
        m.release();  // the event holds the request now
        ev->transactionid = tr->transactionid;
        osip_transaction_add_event(tr, ev);

        // With gi_auth_mode 0 credentials serve one request, so each refresh goes out bare and is
        // challenged anew. In other modes they stay, and later requests carry them from the start.
        if (gi_auth_mode == 0) clear_challenges(c);
        LOG("alias addr:%p reg_trans addr:%p, digits:%s server:%s", static_cast<void *>(a), static_cast<void *>(tr),
            c->s_dial_digits ? c->s_dial_digits->c_str() : "", a->s_server ? a->s_server->c_str() : "");
        c->reg_transaction = tr;
        return 0;
    } catch (...) {
        LOG("malloc error!");
        return -1;
    }
}

// Returns the granted lifetime in seconds, or -1 when the response gives none that can be read.
// The Expires header comes first and the Contact parameter is consulted only without it, so a
// malformed header gives -1 even if a Contact has a value.
int get_expires_in_response(phone *p, osip_message_t *response, int cap) noexcept {
    if (!response) return -1;
    int result = -1;
    osip_header_t *exp = nullptr;
    if (osip_message_get_expires(response, 0, &exp) >= 0 && exp && exp->hvalue) {
        long long v = 0;
        result = parse_int(exp->hvalue, &v) ? clamp_int(v) : -1;
        LOG("expires: %d", result);
    } else {
        // Our binding is the Contact we sent: our number at our address. Other
        // devices on the same account (often on the same port) hold the others.
        std::string host;
        std::string port = "5060";
        if (p && p->client_addr) {
            // The address may carry a port after a colon; without one the SIP default 5060 stands,
            // the same value assumed for a Contact that names no port.
            size_t colon = p->client_addr->find(':');
            host = p->client_addr->substr(0, colon);
            if (colon != std::string::npos) port = p->client_addr->substr(colon + 1);
        }
        osip_to_t *to = osip_message_get_to(response);
        const char *user = to && to->url ? to->url->username : nullptr;
        osip_contact_t *ours = nullptr;
        osip_contact_t *same_port = nullptr;
        // Stops at the first binding that matches port, user and host, or at the end of the list.
        // On the way it remembers the first binding on our port for the fall-back below.
        for (int i = 0; !ours; ++i) {
            osip_contact_t *ct = nullptr;
            if (osip_message_get_contact(response, i, &ct) < 0 || !ct) break;
            osip_uri_t *u = osip_contact_get_url(ct);
            if (!u) continue;
            if ((u->port ? u->port : "5060") != port) continue;
            if (!same_port) same_port = ct;
            if (user && u->username && strcmp(u->username, user) == 0 && u->host && !host.empty() &&
                strcasecmp(u->host, host.c_str()) == 0)
                ours = ct;
        }
        // A registrar that rewrote our Contact: the first binding on our port.
        osip_contact_t *ct = ours ? ours : same_port;
        osip_generic_param_t *param = nullptr;
        if (ct && osip_contact_param_get_byname(ct, const_cast<char *>("expires"), &param) >= 0 && param &&
            param->gvalue) {
            LOG("expires: %s", param->gvalue);
            long long v = 0;
            result = parse_int(param->gvalue, &v) ? clamp_int(v) : -1;
        }
    }
    // Only this mode limits the value here: asked 3600 and granted 7200 gives 3600. A result of -1
    // passes through, so the caller can still tell that nothing was granted.
    if (gi_exp_mode && result > cap) result = cap;
    return result;
}

// Acts on 200 alone. In state 3 it completes the withdrawal; in any other state it adopts the
// granted lifetime, arms the refresh and tells the lines.
void reg_status_2xx_received(osip_transaction_t *tr, osip_message_t *msg) noexcept {
    if (!tr || !msg || !is_register(tr)) return;
    if (msg->status_code != 200) return;
    auto *ap = static_cast<app *>(osip_transaction_get_your_instance(tr));
    if (!ap) return;
    alias *a = phone_search_alias_by_transaction(&ap->phone, tr);
    if (!a) {
        LOG("crtical error: alias not found!");
        return;
    }
    update_system_time(msg);
    // The transaction names the number; the From user is only the fall-back, since
    // a registrar or a NAT helper may rewrite it.
    contact *c = contact_by_transaction(a, tr);
    if (!c) c = get_contact_from_msg(msg, a);
    ktimer *timers = &ap->timers;
    group *g = group_of(a);

    if (a->i_reg_state == 3) {
        a->i_reg_state = 0;
        ktimer_reset(timers, alias_register_timer, a);
        if (c) c->i_reg_failures = 0;
        release_reg_trans(a, tr);
    } else {
        // Read before i_expires is overwritten below, since it serves as the upper limit.
        const int requested = a->i_expires;
        int e = get_expires_in_response(&ap->phone, msg, requested);
        a->i_reg_state = 1;
        if (e >= 0) {
            // A registrar's 0, a huge grant or a stale minimum must not make us
            // refresh on every pass or past what was asked.
            const int floor = a->i_min_expires > k_reg_floor_seconds ? a->i_min_expires : k_reg_floor_seconds;
            // The floor is applied before the limit, so the requested value wins when it is the
            // smaller. Asked 3600 and granted 10 gives 30; asked 20 and granted 10 is raised to 30
            // and then cut to 20.
            if (e < floor) e = floor;
            if (requested > 0 && e > requested) e = requested;
            // The adopted lifetime is also what the next REGISTER asks for. When the response gave
            // none, the previous value stays.
            a->i_expires = a->i_cur_expires = e;
        }
        LOG("register_expires=%d real_expires=%d", requested, a->i_expires);
        // A lifetime of 600 s is refreshed after 270 to 300 s, or after 162 to 180 s under
        // gi_exp_mode.
        rearm(timers, refresh_delay_ms(a->i_expires, gi_exp_mode && a->i_expires > 299), alias_register_timer, a);
        release_reg_trans(a, tr);
        // Accounts behind this one are backups and are no longer needed: their timers stop, and
        // those in use are withdrawn. Accounts before it keep their timers, so a preferred server
        // goes on being tried.
        if ((gi_backup_svr || gi_pmode == 2) && !gi_mul_svr) {
            for (alias *b = next_alias(a); b; b = next_alias(b)) {
                ktimer_reset(timers, alias_register_timer, b);
                if (b->i_reg_state != 0 && b->i_reg_state != 3) alias_unregister(b, timers);
            }
        }
        if (c) c->i_reg_failures = 0;
        post_all(g, LNE_CONNECT);
        // The old bindings have to be cleared only once; later requests are ordinary ones.
        if (gi_reg_send_star == 1) gi_reg_send_star = 0;
    }
    notify_registered(a, c);
}

// Challenges store what the next request needs and arm a timer for that number. Statuses that
// return without a timer leave the retry to reg_transaction_end.
void reg_status_4xx_received(osip_transaction_t *tr, osip_message_t *msg) noexcept {
    if (!tr || !msg || !is_register(tr)) return;
    auto *ap = static_cast<app *>(osip_transaction_get_your_instance(tr));
    if (!ap) return;
    alias *a = phone_search_alias_by_transaction(&ap->phone, tr);
    if (!a) return;
    ktimer *timers = &ap->timers;
    group *g = group_of(a);
    contact *c = contact_by_transaction(a, tr);
    if (!c) c = get_contact_from_msg(msg, a);
    const int status = msg->status_code;

    if (status == 401 || status == 407) {
        if (!c) return;
        // There is nothing to compute an answer from, so the user is asked to log in and the
        // account tries again much later.
        if ((gi_pmode == 2 || gi_login_logout) && c->s_login.empty()) {
            post_first(g, LNE_AUTH);
            rearm(timers, retry_delay_ms(k_no_login_retry_ms), alias_register_timer, a);
            release_reg_trans(a, tr);
            return;
        }
        clear_challenges(c);
        osip_www_authenticate_t *www = nullptr;
        osip_proxy_authenticate_t *proxy = nullptr;
        osip_message_get_www_authenticate(msg, 0, &www);
        // Only one challenge is kept, and one from the registrar takes precedence over one from a
        // proxy.
        if (!www) osip_message_get_proxy_authenticate(msg, 0, &proxy);
        bool stored = false;
        if (www) {
            osip_www_authenticate_t *copy = nullptr;
            if (osip_www_authenticate_clone(www, &copy) != 0 || !copy) {
                LOG("www authen is null");
            } else {
                if (!osip_www_authenticate_get_realm(copy)) osip_www_authenticate_set_realm(copy, osip_strdup("\"\""));
                c->www_challenge.reset(copy);
                stored = true;
            }
        } else if (proxy) {
            osip_proxy_authenticate_t *copy = nullptr;
            if (osip_proxy_authenticate_clone(proxy, &copy) == 0 && copy) {
                c->proxy_challenge.reset(copy);
                stored = true;
            }
        }
        LOG("sip_www_authen=%p sip_proxy_authen=%p", static_cast<void *>(www), static_cast<void *>(proxy));
        if (!stored) {
            // Nothing to answer with: the transaction end retries after the
            // retry interval, as after silence.
            return;
        }
        osip_from_t *from = nullptr;
        // Kept so that the re-send repeats this From, tag included.
        if (msg->from && osip_from_clone(msg->from, &from) == 0) c->saved_from.reset(from);
        // The count is tested before it is raised. The first challenge is answered at once, the
        // next four after 4 s each, and from the sixth on the retry interval applies: an interval
        // of 60 waits 30 to 60 s.
        if (c->i_reg_failures == 0) {
            rearm(timers, 0, contact_register_timer, c);
        } else if (c->i_reg_failures > 4) {
            LOG("re-register expire is %d", gi_register_retry_interval);
            rearm(timers, retry_delay_ms(static_cast<long long>(gi_register_retry_interval) * 1000),
                  contact_register_timer, c);
        } else {
            rearm(timers, k_challenge_retry_ms, contact_register_timer, c);
        }
        ++c->i_reg_failures;
        release_reg_trans(a, tr);
        return;
    }
    if (status == 403) {
        if ((gi_pmode == 2 || gi_login_logout) && c) {
            if (++g_reg_403_count >= 3) {
                g_reg_403_count = 0;
                // A non-zero count means that this number was challenged before, so credentials
                // were refused and new ones are asked for; with 0 the number itself was turned
                // down.
                post_first(g, c->i_reg_failures ? LNE_REAUTH : LNE_ERRID);
            }
        }
        return;
    }
    if (status == 423) {
        osip_header_t *h = nullptr;
        // The Expires header stands in when the response has no min-expires.
        if (osip_message_header_get_byname(msg, "min-expires", 0, &h) < 0 || !h)
            osip_message_get_expires(msg, 0, &h);
        long long v = 0;
        if (!h || !h->hvalue || !parse_int(h->hvalue, &v) || v <= 0) {
            LOG("423 without a usable minimum");
            return;
        }
        // Taken before the next line replaces it. Asked 60 with a minimum of 300 re-sends at once
        // with 300; asked 300 with a minimum of 300 arms nothing here. The minimum also stays as
        // the floor for later 200 responses.
        const int asked = a->i_cur_expires;
        a->i_expires = a->i_cur_expires = a->i_min_expires = clamp_int(v);
        LOG("min-expires=%d", a->i_min_expires);
        // A minimum no larger than what was just refused would be refused again:
        // leave the retry to the transaction end.
        if (a->i_min_expires > asked) rearm(timers, 0, alias_register_timer, a);
        return;
    }
    if (status == 409) {
        // When the conflict is to be ignored, the account waits as long as after a success, 45 %
        // to half of its expiry.
        if (gi_ignore_reg_409)
            rearm(timers, refresh_delay_ms(a->i_expires, false), alias_register_timer, a);
        else
            ui_all(g, "LOGOUT");
        return;
    }
    // After any other refusal the credentials are dropped, so the next request starts without
    // them.
    if (c) clear_challenges(c);
}

// Decides on the retry when a transaction is over. Silence or an unresolved challenge waits for
// the retry interval and may bring in a backup server; any other final status retries after 2.5 to
// 5 s. Each path ends with the account in state 0 and the transaction released.
void reg_transaction_end(osip_transaction_t *tr) noexcept {
    if (!tr) return;
    auto *ap = static_cast<app *>(osip_transaction_get_your_instance(tr));
    if (!ap) return;
    alias *a = phone_search_alias_by_transaction(&ap->phone, tr);
    // No account claims the transaction any more, for instance after a new login dropped its
    // reference, so it only has to be released.
    if (!a) {
        sipstack_queue_release(&ap->phone.finished_transactions, tr);
        return;
    }
    ktimer *timers = &ap->timers;
    group *g = group_of(a);
    contact *c = contact_by_transaction(a, tr);
    osip_message_t *last = tr->last_response;
    const int status = last ? last->status_code : 0;

    if (!last || status == 401 || status == 407) {
        // An unanswered withdrawal is not repeated: the timer stops and the UI shows the logout as
        // if it had been confirmed.
        if (a->i_reg_state == 3) {
            LOG("%s unregister timedout", a->s_server ? a->s_server->c_str() : "");
            ktimer_reset(timers, alias_register_timer, a);
            ui_all(g, "LOGOUT");
        } else {
            LOG(LOG_YELLOW "CHECKPOINT" LOG_END);
            // Armed even when a backup takes over below, so the failed server is tried again in
            // the meantime.
            rearm(timers, retry_delay_ms(static_cast<long long>(gi_register_retry_interval) * 1000),
                  alias_register_timer, a);
            if (!(gi_backup_svr || gi_pmode == 2) || gi_mul_svr) {
                if (gi_mul_svr || multi_number())
                    ui_all(g, reg_fmt("RSIP%d", multi_number() && c ? c->i_index + 2 : a->i_id));
                a->i_reg_state = 0;
                post_disconnect(g);
            } else {
                LOG("register failed.  login to backup server");
                alias *b = next_alias(a);
                a->i_reg_state = 0;
                // The end of the list is reached and no server is left to try, so the lines may be
                // told of the loss.
                if (!b) {
                    LOG(LOG_YELLOW "CHECKPOINT" LOG_END);
                    post_disconnect(g);
                } else if (b->i_reg_state == 0) {
                    // Started only from state 0; a backup that is already registered or being
                    // withdrawn is left as it is.
                    b->i_cur_expires = b->i_expires;
                    rearm(timers, 0, alias_register_timer, b);
                }
            }
        }
    } else if (c) {
        // Only the number that failed is sent again; when it cannot be determined, the whole
        // account is.
        rearm(timers, retry_delay_ms(k_failure_retry_ms), contact_register_timer, c);
    } else {
        rearm(timers, retry_delay_ms(k_failure_retry_ms), alias_register_timer, a);
    }
    LOG("%s register timedout", a->s_server ? a->s_server->c_str() : "");
    if (c) {
        // The series of challenges ends with the transaction, so the next one is again answered at
        // once.
        c->i_reg_failures = 0;
    } else {
        clear_alias_reg_trans(a);
    }
    a->i_reg_state = 0;
    release_reg_trans(a, tr);
}
