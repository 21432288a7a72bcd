// The SIP stack layer: what the daemon needs of libosip2 beyond what the library
// does on its own, built around the unchanged library.
//
//  - Run-time timers. T1, T2 and the two transaction lifetimes are compiled into
//    the library, so the layer writes them into every transaction's timer fields
//    once the transaction exists, steers the non-INVITE retransmission interval
//    from the send callback while the request is still trying, and keeps two
//    deadlines of its own that the library does not watch: an INVITE client
//    transaction that got a provisional response still ends after the INVITE
//    lifetime, an INVITE server transaction that has sent no final response
//    ends after the INVITE lifetime, and a non-INVITE server transaction that
//    was never answered ends after the non-INVITE lifetime, instead of staying
//    for ever.
//  - Rendering with or without Route headers, safe for messages with binary bodies
//    and for clones, and a binary body setter.
//  - '#' as an unreserved character in URIs, when configured.
//  - The callback table, the library's trace routed to our log, and the release
//    queue for finished transactions.
//
// Everything runs on the main thread.
#pragma once

#include <sys/time.h>

#include <osip2/osip.h>

#include <cstddef>

struct klist;

// Process-wide values read by the stack, in milliseconds.
extern int retransmit_t1;      // T1: first interval of timers A, E and G (500)
extern int retransmit_t2;      // cap of timer E while a non-INVITE request is trying (4000)
extern int invite_ts_exp;      // lifetime of an INVITE client transaction without final response (32000)
extern int non_invite_ts_exp;  // lifetime of a non-INVITE transaction without final response (32000)
extern int osip_pound_as_alphanum;  // 1: '#' is written unescaped in URIs

// Each argument greater than 0 replaces its value; then prints
// "t1=%d t2=%d iv_ts=%d non_iv_ts=%d" on standard output.
void set_osip_timer_value(int t1, int t2, int non_invite_exp, int invite_exp) noexcept;

// A non-zero flag makes '#' unreserved in URIs from now on (process-wide); 0
// leaves the setting as it is.
void set_osip_pound_as_alphanum(int flag) noexcept;

// Renders a message into a newly allocated text (free it with osip_free); with
// no_route set the Route headers are left out of the text but stay in the
// message. `length`, when given, receives the exact number of bytes, which
// counts a binary body whole. 0, or -1 with *dest null.
int osip_message_to_str_route(osip_message_t *msg, char **dest, int no_route, size_t *length = nullptr) noexcept;
int osip_message_to_str(osip_message_t *msg, char **dest) noexcept;
// The same for a message with a 4-byte binary body (the RFC 2833 payload of an
// INFO): bodies are rendered by their length, so the text carries the 4 bytes
// whole and is not a C string beyond its headers.
int osip_message_to_str2_route(osip_message_t *msg, char **dest, int no_route, size_t *length = nullptr) noexcept;
int osip_message_to_str2(osip_message_t *msg, char **dest) noexcept;

// Appends a body holding a copy of exactly `length` bytes of `data` (which may
// contain zero bytes). 0 or -1.
int osip_message_set_body2(osip_message_t *msg, const char *data, size_t length) noexcept;

// The library's osip_transaction_free2(tr) frees a transaction and everything it
// owns without touching the stack's lists; osip_transaction_free removes it from
// them first. Neither may run inside a stack callback: the library still reads
// the transaction after a kill callback returns. A kill callback queues the
// transaction instead, and the main loop releases it after the execute pass.

// Queues a finished transaction for release. 0 queued, 1 already queued, -1 on
// a bad argument or when memory is short.
int sipstack_queue_release(klist *queue, osip_transaction_t *tr) noexcept;
// Takes the oldest queued transaction off the stack's lists and frees it.
// 1 when one was released, 0 when the queue was empty, -1 on a bad argument.
int sipstack_release_one(osip_t *osip, klist *queue) noexcept;

// The send callback given to the stack: the layer's own hook runs first (timers)
// and then this one. Host and port are those the stack chose.
using sipstack_send_fn = int (*)(osip_transaction_t *tr, osip_message_t *msg, char *host, int port, int out_socket);

// Every callback the daemon installs on the stack. A null entry installs nothing
// for its events. No entry exists for the "sent" events, for repeated requests
// or responses, nor for 1xx and 3xx to non-INVITE requests.
struct sipstack_callbacks {
    sipstack_send_fn send_msg;
    osip_kill_transaction_cb_t kill_transaction;  // all four transaction kinds
    osip_message_cb_t ict_status_1xx_received;
    osip_message_cb_t ict_status_2xx_received;
    osip_message_cb_t ict_status_3xx_received;
    osip_message_cb_t ict_status_4xx_received;
    osip_message_cb_t ict_status_err_received;  // 5xx and 6xx
    osip_message_cb_t ist_invite_received;
    osip_message_cb_t nict_status_2xx_received;
    osip_message_cb_t nict_status_4xx_received;
    osip_message_cb_t nict_status_err_received;  // 5xx and 6xx
    osip_message_cb_t nist_bye_received;
    osip_message_cb_t nist_options_received;
    osip_message_cb_t nist_info_received;
    osip_message_cb_t nist_cancel_received;
    osip_message_cb_t nist_notify_received;
    osip_message_cb_t nist_unknown_request_received;
    osip_message_cb_t nist_register_received;
    osip_message_cb_t nist_subscribe_received;
};

// Installs the table on a stack context, with the layer's send hook in front of
// send_msg, and routes the library's trace to our log. The table must outlive the
// context: the context keeps a pointer to it (its application context). 0 or -1.
int phone_set_callback(osip_t *osip, const sipstack_callbacks *cbs) noexcept;

// Routes the library's error traces to our log (otherwise it prints to standard
// output); warnings and chatter are dropped.
void sipstack_trace_init() noexcept;

// osip_transaction_init, then the run-time timers. Use it for every transaction
// the daemon creates; osip_create_transaction's result gets sipstack_apply_timers.
// The send hook applies them too, to any transaction that missed both.
int sipstack_transaction_init(osip_transaction_t **tr, osip_fsm_type_t type, osip_t *osip,
                              osip_message_t *request) noexcept;
// Writes T1 and the lifetimes into a transaction's timer fields, once. The layer
// keeps its per-transaction word in reserved6 (reserved1 is the owner instance;
// reserved2 of a client transaction counts the credential re-sends behind its
// request, see sip/phone_call.h)
// and, in INVITE server transactions, a mark in reserved5 once the log has
// counted them.
void sipstack_apply_timers(osip_transaction_t *tr) noexcept;

// The stack's timer pass: first ends the transactions whose layer deadline has
// passed (they then end through the library's own time-out path, and the kill
// callback reports them), then runs the library's timers in the order INVITE
// client, INVITE server, non-INVITE client, non-INVITE server.
void sipstack_timers_execute(osip_t *osip) noexcept;
// The delay until the stack's next timer, the layer's deadlines included
// (relative, never negative). Run the execute functions before asking. Logs
// "ist list is not empty!" with the number of INVITE server transactions when
// new ones have come since it last did.
void sipstack_timers_gettimeout(osip_t *osip, struct timeval *delay) noexcept;
