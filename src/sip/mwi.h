// Message waiting, instant messages and server probes of the accounts:
//  - the message-summary subscription of every account, refreshed at half its
//    granted expiry, backed off on failure and stopped for good by 403 or 405;
//  - message-summary NOTIFYs turned into the UI's MWI texts;
//  - MESSAGE in both ways (the UI's MSG texts) and read reports (NTF);
//  - OPTIONS probes towards the server, and the answer to OPTIONS from outside.
#pragma once

#include <sys/time.h>

#include <osip2/osip.h>

#include <cstddef>

struct alias;
struct app;
struct contact;
struct group;
struct ktimer;
struct line;
struct phone;

// Starts the subscription of every account of the group (timers of the app the
// group belongs to). 0, or -1 for a group outside any app.
int group_subscriber(group *g) noexcept;
// Arms the account's subscription timer in 2000 ms. 0 or -1.
int alias_subscriber(alias *a, ktimer *timers) noexcept;
// Timer callback: sends the SUBSCRIBE when the account is registered, else tries
// again in 5 s. 0 or -1; never re-armed by the timer list.
int alias_subscriber_timer(void *a) noexcept;
// The SUBSCRIBE of the account for that event (first contact's number and
// dialog). 0 with *dest set, or -1.
int build_subscribe_msg(osip_message_t **dest, alias *a, const char *event) noexcept;
// Re-sends a challenged SUBSCRIBE with credentials answering the challenge, in
// a new transaction that becomes the account's subscription transaction. 0 or -1.
int build_subscribe_msg_with_auth(osip_message_t *challenged, osip_message_t *challenge, alias *a) noexcept;

// Responses and the end of the account's SUBSCRIBE transaction.
void sub_status_2xx_received(osip_transaction_t *tr, osip_message_t *msg) noexcept;
void sub_status_4xx_received(osip_transaction_t *tr, osip_message_t *msg) noexcept;
// Clears the account's reference to the transaction; while message waiting is on,
// arms the next attempt by the outcome. The caller queues the transaction.
void sub_transaction_end(osip_transaction_t *tr) noexcept;
// A 401/407 to one of our MESSAGE or read-report NOTIFY requests: re-sent once
// with credentials for each kind of challenge.
void mwi_request_4xx_received(osip_transaction_t *tr, osip_message_t *msg) noexcept;

// The UI's "MSG" text (target, newline, text) as a MESSAGE. 0 or -1.
int alias_message(line *l, const char *text) noexcept;
int build_message_msg(osip_message_t **dest, alias *a, contact *c, const char *target, const char *text) noexcept;
// The UI's "NTF" text (target, space, message id) as a read-report NOTIFY. 0 or -1.
int alias_notify(line *l, const char *text) noexcept;

// An incoming MESSAGE: its text to the UI and 200. -1 (the caller answers 400)
// when it names no known user, has no sender or no body.
int message_process(app *ap, osip_message_t *req, osip_transaction_t *tr) noexcept;
// The request's Message-ID value, or "0" (points into the request).
const char *get_mid(osip_message_t *req) noexcept;

// The UI text a message-summary body calls for, into buf: 1 with a text, 0 when
// none is due, -1 for a malformed body. line_index < 0: the single-server form
// ("MWI2"), else "LINE%d MWI2".
int mwi_summary_text(const char *body, int mwi_on, int line_index, char *buf, size_t size) noexcept;
// A message-summary NOTIFY (already answered): its body to the UI. 0 when a text
// was sent or nothing was due, -1 otherwise.
int process_notify_for_message_summary(int type, osip_transaction_t *tr, osip_message_t *notify) noexcept;
// Whether a message-summary NOTIFY is acted on: it belongs to one of our
// subscriptions (Call-ID and our From tag as its To tag), or came through a
// configured server (its top Via), or unsolicited ones are accepted.
bool mwi_notify_acceptable(phone *p, osip_message_t *notify) noexcept;

// Timer callback: an OPTIONS for every number of a registered account every 90 s,
// else a new look in 5 s.
int alias_options_timer(void *a) noexcept;
int alias_options_send(alias *a, contact *c) noexcept;
int build_options_msg(osip_message_t **dest, alias *a, contact *c) noexcept;
// Answers an incoming OPTIONS: 200 with Allow and Contact, 400 or 404.
void nist_options_received(int type, osip_transaction_t *tr, osip_message_t *req) noexcept;

// What this device accepts, for Allow headers.
extern const char *const MWI_ALLOW_LIST;

// Hands a response to the request's own server transaction. The response is
// the transaction's (or freed) afterwards. 0 or -1.
int mwi_respond(osip_transaction_t *tr, osip_message_t *response) noexcept;
// A response of `status` to the request with a new random To tag when the
// request's To has none. 0 with *dest set, or -1.
int mwi_build_answer(osip_message_t **dest, osip_message_t *req, phone *p, int status) noexcept;
