// The SIP stack layer around libosip2: run-time timers, rendering, '#' in URIs,
// the callback table, the trace and the release of finished transactions.
#include "sip/sipstack.h"

#include <osip2/osip_time.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "core/app.h"
#include "core/klist.h"
#include "core/log.h"
#include "sip/sip_render.h"

// The set of characters the library leaves unescaped in the user part of a URI.
// It is exported but declared in no header; re-pointing it is how '#' becomes
// unreserved without changing the library.
extern "C" const char *userinfo_def;

int retransmit_t1 = 500;
int retransmit_t2 = 4000;
int invite_ts_exp = 32000;
int non_invite_ts_exp = 32000;
int osip_pound_as_alphanum = 0;

namespace {

constexpr char k_userinfo_plain[] = "-_.!~*'()&=+$,;?/";
constexpr char k_userinfo_pound[] = "-_.!~*'()&=+$,;?/#";

// Points the library at the user-part set that matches osip_pound_as_alphanum.
// With the flag off, the library's own set is left alone unless we replaced it.
void apply_userinfo_set() noexcept {
    if (osip_pound_as_alphanum)
        userinfo_def = k_userinfo_pound;
    else if (userinfo_def == k_userinfo_pound)
        userinfo_def = k_userinfo_plain;
}

// ---- per-transaction word and clock ------------------------------------------------

// reserved6 holds 0 until the layer has written its timers into the transaction;
// afterwards the current timer E interval of a non-INVITE client transaction, or
// 1 for the other kinds.
intptr_t layer_word(const osip_transaction_t *tr) noexcept { return reinterpret_cast<intptr_t>(tr->reserved6); }
void set_layer_word(osip_transaction_t *tr, intptr_t v) noexcept { tr->reserved6 = reinterpret_cast<void *>(v); }

// The library's clock (monotonic); every start field it compares is on it.
long long now_ms() noexcept {
    timeval now{};
    osip_gettimeofday(&now, nullptr);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_usec / 1000;
}

long long tv_ms(const timeval &tv) noexcept { return static_cast<long long>(tv.tv_sec) * 1000 + tv.tv_usec / 1000; }

// A timer start field due `ms` from now, as the library arms its own.
void restart(timeval *start, int ms) noexcept {
    osip_gettimeofday(start, nullptr);
    add_gettimeofday(start, ms);
}

// Timer E after a retransmission of a request that has had no provisional
// response yet: double the last interval, but never beyond T2.
void steer_timer_e(osip_transaction_t *tr) noexcept {
    osip_nict_t *c = tr->nict_context;
    if (!c || c->timer_e_length == -1) return;  // reliable transport: no retransmissions
    int next = retransmit_t1;
    if (tr->state == NICT_TRYING) {
        intptr_t prev = layer_word(tr);
        long long doubled = 2LL * (prev > 0 ? prev : retransmit_t1);
        next = doubled > retransmit_t2 ? retransmit_t2 : static_cast<int>(doubled);
    } else if (tr->state != NICT_PRE_TRYING) {
        return;  // after a provisional response the library's 4000 ms stands
    }
    c->timer_e_length = next;
    restart(&c->timer_e_start, next);
    set_layer_word(tr, next);
}

// The send hook: the layer's timer work, then the daemon's send callback. For
// the stack's own 2xx retransmissions there is no transaction, hence no context
// to find the table in; the daemon does not use them.
int send_hook(osip_transaction_t *tr, osip_message_t *msg, char *host, int port, int out_socket) noexcept {
    if (!tr) {
        LOG("retransmission without a transaction not sent");
        return -1;
    }
    auto *osip = static_cast<osip_t *>(tr->config);
    auto *cbs = osip ? static_cast<const sipstack_callbacks *>(osip_get_application_context(osip)) : nullptr;
    sipstack_apply_timers(tr);
    if (tr->ctx_type == NICT) steer_timer_e(tr);
    if (!cbs || !cbs->send_msg) {
        LOG("no send callback installed");
        return -1;
    }
    return cbs->send_msg(tr, msg, host, port, out_socket);
}

// ---- callback table ----------------------------------------------------------------

struct message_cb_row {
    int type;  // the stack's event, -1 ends the table
    osip_message_cb_t sipstack_callbacks::*slot;
};

constexpr message_cb_row message_cb_rows[] = {
    {OSIP_ICT_STATUS_1XX_RECEIVED, &sipstack_callbacks::ict_status_1xx_received},
    {OSIP_ICT_STATUS_2XX_RECEIVED, &sipstack_callbacks::ict_status_2xx_received},
    {OSIP_ICT_STATUS_3XX_RECEIVED, &sipstack_callbacks::ict_status_3xx_received},
    {OSIP_ICT_STATUS_4XX_RECEIVED, &sipstack_callbacks::ict_status_4xx_received},
    {OSIP_ICT_STATUS_5XX_RECEIVED, &sipstack_callbacks::ict_status_err_received},
    {OSIP_ICT_STATUS_6XX_RECEIVED, &sipstack_callbacks::ict_status_err_received},
    {OSIP_IST_INVITE_RECEIVED, &sipstack_callbacks::ist_invite_received},
    {OSIP_NICT_STATUS_2XX_RECEIVED, &sipstack_callbacks::nict_status_2xx_received},
    {OSIP_NICT_STATUS_4XX_RECEIVED, &sipstack_callbacks::nict_status_4xx_received},
    {OSIP_NICT_STATUS_5XX_RECEIVED, &sipstack_callbacks::nict_status_err_received},
    {OSIP_NICT_STATUS_6XX_RECEIVED, &sipstack_callbacks::nict_status_err_received},
    {OSIP_NIST_BYE_RECEIVED, &sipstack_callbacks::nist_bye_received},
    {OSIP_NIST_OPTIONS_RECEIVED, &sipstack_callbacks::nist_options_received},
    {OSIP_NIST_INFO_RECEIVED, &sipstack_callbacks::nist_info_received},
    {OSIP_NIST_CANCEL_RECEIVED, &sipstack_callbacks::nist_cancel_received},
    {OSIP_NIST_NOTIFY_RECEIVED, &sipstack_callbacks::nist_notify_received},
    {OSIP_NIST_UNKNOWN_REQUEST_RECEIVED, &sipstack_callbacks::nist_unknown_request_received},
    {OSIP_NIST_REGISTER_RECEIVED, &sipstack_callbacks::nist_register_received},
    {OSIP_NIST_SUBSCRIBE_RECEIVED, &sipstack_callbacks::nist_subscribe_received},
    {-1, nullptr}};
static_assert(message_cb_rows[std::size(message_cb_rows) - 1].type == -1 &&
              message_cb_rows[std::size(message_cb_rows) - 1].slot == nullptr);

constexpr int kill_cb_types[] = {OSIP_ICT_KILL_TRANSACTION, OSIP_IST_KILL_TRANSACTION, OSIP_NICT_KILL_TRANSACTION,
                                 OSIP_NIST_KILL_TRANSACTION};

// ---- trace -------------------------------------------------------------------------

void trace_to_log(const char *fi, int li, osip_trace_level_t level, const char *chfr, va_list ap) noexcept {
    if (!chfr) return;
    char text[1024];
    int n = vsnprintf(text, sizeof(text), chfr, ap);
    if (n < 0) return;
    size_t len = strnlen(text, sizeof(text));
    while (len > 0 && (text[len - 1] == '\n' || text[len - 1] == '\r')) text[--len] = '\0';
    LOG("osip %s:%d (%d): %s", fi ? fi : "?", li, static_cast<int>(level), text);
}

// ---- layer deadlines ---------------------------------------------------------------

// An INVITE client transaction in Proceeding is no longer watched by timer B; the
// layer keeps the deadline timer B was armed with and, once it has passed, puts
// the transaction back where the library does watch it with timer B due now, so
// it ends through the library's own time-out and the kill callback reports it.
// Timer A is disarmed as well: nothing but timer B may fire, and the INVITE is
// not sent again.
long long ict_deadline(const osip_transaction_t *tr) noexcept {
    if (tr->state != ICT_PROCEEDING || !tr->ict_context) return -1;
    const osip_ict_t *c = tr->ict_context;
    if (c->timer_b_start.tv_sec == -1) return -1;
    return tv_ms(c->timer_b_start);
}

void ict_end(osip_transaction_t *tr) noexcept {
    osip_ict_t *c = tr->ict_context;
    LOG("INVITE transaction %d has no final response after %d ms, ending it", tr->transactionid,
        c->timer_b_length);
    c->timer_a_start.tv_sec = -1;
    c->timer_a_start.tv_usec = 0;
    restart(&c->timer_b_start, 0);
    tr->state = ICT_CALLING;
}

// A non-INVITE server transaction that was never answered has no timer at all:
// without this it would stay for ever. Once the non-INVITE lifetime has passed it
// is moved to Completed with timer J due now, and the library ends it; still
// nothing is sent.
long long nist_deadline(const osip_transaction_t *tr) noexcept {
    if ((tr->state != NIST_TRYING && tr->state != NIST_PROCEEDING) || !tr->nist_context) return -1;
    return tv_ms(tr->created_time) + non_invite_ts_exp;
}

void nist_end(osip_transaction_t *tr) noexcept {
    LOG("request transaction %d unanswered after %d ms, ending it", tr->transactionid, non_invite_ts_exp);
    restart(&tr->nist_context->timer_j_start, 0);
    tr->state = NIST_COMPLETED;
}

// An INVITE server transaction that never sent a final response has no timer at
// all: timers G and H start only with one, so it would stay for ever, holding its
// request and costing every later pass. Once the INVITE lifetime has passed it is
// moved to Confirmed with timer I due now and the response timers disarmed, and
// the library ends it. Confirmed, not Completed: a retransmitted INVITE still
// queued then is absorbed there, where Completed would send the last
// provisional response again. Nothing is sent.
//
// An incoming call rings for up to the no-answer time (or the no-answer
// forwarding time), and the line answers it then: the lifetime is the longer of
// the INVITE lifetime and that ringing time with one transaction time (64 T1)
// more for the final answer to go out.
long long ist_lifetime_ms() noexcept {
    long long ring = unanswer_exp > unanswer_fw_exp ? unanswer_exp : unanswer_fw_exp;
    long long with_answer = ring + 64LL * retransmit_t1;
    return with_answer > invite_ts_exp ? with_answer : invite_ts_exp;
}

long long ist_deadline(const osip_transaction_t *tr) noexcept {
    if ((tr->state != IST_PRE_PROCEEDING && tr->state != IST_PROCEEDING) || !tr->ist_context) return -1;
    return tv_ms(tr->created_time) + ist_lifetime_ms();
}

void ist_end(osip_transaction_t *tr) noexcept {
    LOG("INVITE %d has no final response after %lld ms, ending it", tr->transactionid, ist_lifetime_ms());
    osip_ist_t *c = tr->ist_context;
    c->timer_g_start.tv_sec = -1;
    c->timer_g_start.tv_usec = 0;
    c->timer_h_start.tv_sec = -1;
    c->timer_h_start.tv_usec = 0;
    restart(&c->timer_i_start, 0);
    tr->state = IST_CONFIRMED;
}

// reserved5 of an INVITE server transaction is set once the log has counted it.
bool ist_reported(const osip_transaction_t *tr) noexcept { return tr->reserved5 != nullptr; }
void set_ist_reported(osip_transaction_t *tr) noexcept { tr->reserved5 = reinterpret_cast<void *>(intptr_t{1}); }

// Calls end (when given) on every transaction of a list whose deadline has
// passed; returns the earliest deadline, a passed one counting as now (-1: none).
long long walk_deadlines(osip_list_t *list, long long now, long long (*deadline)(const osip_transaction_t *),
                         void (*end)(osip_transaction_t *)) noexcept {
    long long earliest = -1;
    osip_list_iterator_t it;
    for (auto *tr = static_cast<osip_transaction_t *>(osip_list_get_first(list, &it)); tr;
         tr = static_cast<osip_transaction_t *>(osip_list_get_next(&it))) {
        long long d = deadline(tr);
        if (d < 0) continue;
        if (d <= now) {
            if (end) end(tr);
            d = now;
        }
        if (earliest < 0 || d < earliest) earliest = d;
    }
    return earliest;
}

int same_pointer(void *obj, void *key) noexcept { return obj == key ? 0 : 1; }

}  // namespace

// ---- settings ----------------------------------------------------------------------

void set_osip_timer_value(int t1, int t2, int non_invite_exp, int invite_exp) noexcept {
    if (t1 > 0) retransmit_t1 = t1;
    if (t2 > 0) retransmit_t2 = t2;
    if (non_invite_exp > 0) non_invite_ts_exp = non_invite_exp;
    if (invite_exp > 0) invite_ts_exp = invite_exp;
    printf("t1=%d t2=%d iv_ts=%d non_iv_ts=%d\n", retransmit_t1, retransmit_t2, invite_ts_exp, non_invite_ts_exp);
    fflush(stdout);
}

void set_osip_pound_as_alphanum(int flag) noexcept {
    if (flag) osip_pound_as_alphanum = 1;
    apply_userinfo_set();
}

// ---- rendering ---------------------------------------------------------------------

int osip_message_to_str_route(osip_message_t *msg, char **dest, int no_route, size_t *length) noexcept {
    if (!dest) return -1;
    *dest = nullptr;
    if (!msg) return -1;
    // Our own renderer writes what the device sends in one pass; it leaves the
    // message and its cached text alone.
    int own = sip_render_message(msg, no_route, dest, length);
    if (own != 1) return own;
    // The rest goes to the library, which has no Route-less renderer: hide the
    // list while rendering.
    bool hidden = no_route && osip_list_size(&msg->routes) > 0;
    osip_list_t routes{};
    if (hidden) {
        routes = msg->routes;
        osip_list_init(&msg->routes);
    }
    // The library keeps the text it rendered and hands a copy to the next render
    // and to clones; a clone copies it as a C string, which cuts a binary body
    // short while keeping the full length. So never render from that copy, and
    // never leave it marked current.
    osip_message_force_update(msg);
    char *text = nullptr;
    size_t len = 0;
    int r = ::osip_message_to_str(msg, &text, &len);
    if (hidden) msg->routes = routes;
    osip_message_force_update(msg);
    if (r != 0 || !text) {
        osip_free(text);
        return -1;
    }
    *dest = text;
    if (length) *length = len;
    return 0;
}

int osip_message_to_str(osip_message_t *msg, char **dest) noexcept { return osip_message_to_str_route(msg, dest, 0); }

int osip_message_to_str2_route(osip_message_t *msg, char **dest, int no_route, size_t *length) noexcept {
    return osip_message_to_str_route(msg, dest, no_route, length);
}

int osip_message_to_str2(osip_message_t *msg, char **dest) noexcept {
    return osip_message_to_str2_route(msg, dest, 0);
}

int osip_message_set_body2(osip_message_t *msg, const char *data, size_t length) noexcept {
    if (!msg || !data || length == 0) return -1;
    // The library copies the body by its length, zero bytes included.
    return osip_message_set_body(msg, data, length) == 0 ? 0 : -1;
}

// ---- release -----------------------------------------------------------------------

int sipstack_queue_release(klist *queue, osip_transaction_t *tr) noexcept {
    if (!queue || !tr) return -1;
    // Queued twice it would be freed twice.
    if (klist_search_ex(queue, tr, same_pointer)) return 1;
    return klist_push_back(queue, tr) == 0 ? 0 : -1;
}

int sipstack_release_one(osip_t *osip, klist *queue) noexcept {
    if (!osip || !queue) return -1;
    auto *tr = static_cast<osip_transaction_t *>(klist_pop(queue));
    if (!tr) return 0;
    // Not in any list any more is fine: it is still ours to free.
    osip_remove_transaction(osip, tr);
    osip_transaction_free2(tr);
    return 1;
}

// ---- callbacks and trace -----------------------------------------------------------

int phone_set_callback(osip_t *osip, const sipstack_callbacks *cbs) noexcept {
    if (!osip || !cbs) {
        LOG("critical:parameter is null!");
        return -1;
    }
    sipstack_trace_init();
    // The send hook finds the table through the transaction's context.
    osip_set_application_context(osip, const_cast<sipstack_callbacks *>(cbs));
    osip_set_cb_send_message(osip, send_hook);
    for (const message_cb_row *row = message_cb_rows; row->slot; ++row)
        if (osip_set_message_callback(osip, row->type, cbs->*(row->slot)) != 0) return -1;
    for (int type : kill_cb_types)
        if (osip_set_kill_transaction_callback(osip, type, cbs->kill_transaction) != 0) return -1;
    return 0;
}

void sipstack_trace_init() noexcept { osip_trace_initialize_func(OSIP_WARNING, trace_to_log); }

// ---- transactions and timers -------------------------------------------------------

int sipstack_transaction_init(osip_transaction_t **tr, osip_fsm_type_t type, osip_t *osip,
                              osip_message_t *request) noexcept {
    if (!tr || !osip || !request) return -1;
    *tr = nullptr;
    if (osip_transaction_init(tr, type, osip, request) != 0) {
        *tr = nullptr;
        return -1;
    }
    sipstack_apply_timers(*tr);
    return 0;
}

void sipstack_apply_timers(osip_transaction_t *tr) noexcept {
    if (!tr || layer_word(tr) != 0) return;
    intptr_t word = 1;
    switch (tr->ctx_type) {
        case ICT:
            if (osip_ict_t *c = tr->ict_context) {
                // Timers A and B were armed by the library at creation.
                if (c->timer_a_length != -1) {
                    c->timer_a_length = retransmit_t1;
                    if (c->timer_a_start.tv_sec != -1) restart(&c->timer_a_start, retransmit_t1);
                }
                c->timer_b_length = invite_ts_exp;
                restart(&c->timer_b_start, invite_ts_exp);
            }
            break;
        case NICT:
            if (osip_nict_t *c = tr->nict_context) {
                // Timer F was armed at creation; E is armed when the request goes out.
                if (c->timer_e_length != -1) {
                    c->timer_e_length = retransmit_t1;
                    if (c->timer_e_start.tv_sec != -1) restart(&c->timer_e_start, retransmit_t1);
                    word = retransmit_t1;
                }
                c->timer_f_length = non_invite_ts_exp;
                restart(&c->timer_f_start, non_invite_ts_exp);
            }
            break;
        case IST:
            // Timer G starts with the final response, from this length.
            if (osip_ist_t *c = tr->ist_context; c && c->timer_g_length != -1) c->timer_g_length = retransmit_t1;
            break;
        case NIST:
            break;
    }
    set_layer_word(tr, word);
}

void sipstack_timers_execute(osip_t *osip) noexcept {
    if (!osip) return;
    long long now = now_ms();
    walk_deadlines(&osip->osip_ict_transactions, now, ict_deadline, ict_end);
    walk_deadlines(&osip->osip_ist_transactions, now, ist_deadline, ist_end);
    walk_deadlines(&osip->osip_nist_transactions, now, nist_deadline, nist_end);
    osip_timers_ict_execute(osip);
    osip_timers_ist_execute(osip);
    osip_timers_nict_execute(osip);
    osip_timers_nist_execute(osip);
}

namespace {

bool events_queued(osip_t *osip) noexcept {
    for (osip_list_t *l : {&osip->osip_ict_transactions, &osip->osip_nict_transactions,
                           &osip->osip_ist_transactions, &osip->osip_nist_transactions}) {
        osip_list_iterator_t it;
        for (auto *tr = static_cast<osip_transaction_t *>(osip_list_get_first(l, &it)); tr;
             tr = static_cast<osip_transaction_t *>(osip_list_get_next(&it)))
            if (tr->transactionff && osip_fifo_size(tr->transactionff) > 0) return true;
    }
    return false;
}

}  // namespace

void sipstack_timers_gettimeout(osip_t *osip, struct timeval *delay) noexcept {
    if (!delay) return;
    delay->tv_sec = 0;
    delay->tv_usec = 0;
    if (!osip) return;
    osip_timers_gettimeout(osip, delay);
    long long wait = static_cast<long long>(delay->tv_sec) * 1000 + delay->tv_usec / 1000;
    if (wait < 0) wait = 0;
    // A request handed to a transaction inside a callback (a challenged request
    // sent again) waits in that transaction's queue: the next pass runs it at
    // once, not at the next timer, which may be seconds away.
    if (events_queued(osip)) {
        wait = 0;
        delay->tv_sec = 0;
        delay->tv_usec = 0;
    }

    // One line when INVITE server transactions have come since the last one, with
    // how many there are: a line per transaction on every pass would grow the log
    // with the number of calls waiting.
    int ist_count = 0;
    bool ist_new = false;
    osip_list_iterator_t it;
    for (auto *tr = static_cast<osip_transaction_t *>(osip_list_get_first(&osip->osip_ist_transactions, &it)); tr;
         tr = static_cast<osip_transaction_t *>(osip_list_get_next(&it))) {
        ist_count++;
        if (!ist_reported(tr)) {
            set_ist_reported(tr);
            ist_new = true;
        }
    }
    if (ist_new) LOG("ist list is not empty! (%d)", ist_count);

    long long now = now_ms();
    long long own[] = {walk_deadlines(&osip->osip_ict_transactions, now, ict_deadline, nullptr),
                       walk_deadlines(&osip->osip_ist_transactions, now, ist_deadline, nullptr),
                       walk_deadlines(&osip->osip_nist_transactions, now, nist_deadline, nullptr)};
    bool changed = false;
    for (long long d : own) {
        if (d < 0) continue;
        long long left = d > now ? d - now : 0;
        if (left < wait) {
            wait = left;
            changed = true;
        }
    }
    if (changed) {
        delay->tv_sec = static_cast<time_t>(wait / 1000);
        delay->tv_usec = static_cast<suseconds_t>((wait % 1000) * 1000);
    }
}
