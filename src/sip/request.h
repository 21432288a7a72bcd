// Requests that reach the device on non-INVITE server transactions and end,
// refresh or inform a call: the far end's BYE, and below it the other
// in-dialog requests (CANCEL, INFO, NOTIFY, and the methods the SIP stack does
// not know: REFER, MESSAGE). Each answers its request on the request's own
// transaction and tells the line (or the transfer session) what happened. Also
// the small lookups that find a user or a contact from a message.
#pragma once

#include <sys/time.h>

#include <osip2/osip.h>
#include <osipparser2/osip_message.h>

struct alias;
struct app;
struct call;
struct contact;
struct line;
struct phone;

// A BYE from the far end: 200 and the end of the call it names (481 when it
// names none, 200 in provider mode 1). The current call is ended by its line's
// handler; a pending call is ended here.
void nist_bye_received(int type, osip_transaction_t *tr, osip_message_t *req) noexcept;
// The caller's CANCEL: 200 to it and 487 to its INVITE, when that INVITE server
// transaction (top Via branch) is still unanswered; 200 and nothing else after
// our final response; 481 when it belongs to no INVITE of ours.
void nist_cancel_received(int type, osip_transaction_t *tr, osip_message_t *req) noexcept;
// INFO in a call: DTMF or caller information for the UI; 200, or 481 outside
// any call.
void nist_info_received(int type, osip_transaction_t *tr, osip_message_t *req) noexcept;
// NOTIFY: message summary (200 with Date, then its body to the UI) or the
// progress of a transfer (200, then transfer_notify); 489 for any other event.
void nist_notify_received(int type, osip_transaction_t *tr, osip_message_t *req) noexcept;
// REFER and MESSAGE; 400 when they cannot be served, 501 for other methods.
void nist_unknown_request_received(int type, osip_transaction_t *tr, osip_message_t *req) noexcept;

// Closes the call's media and destroys it, clearing every reference to it in
// the same step: its line's current call, the line's pending calls and any
// transfer session's first or second call.
void release_call_everywhere(phone *p, call *c) noexcept;

// The far end's transfer request: calls the Refer-To target, then 202. 0 when
// answered (202, or 491 / 403 refusing it), -1 when the caller is to answer 400.
int refer_process(app *ap, osip_message_t *req, osip_transaction_t *tr) noexcept;

// The body of an INFO: "Signal=d" sends "DTMF d", "calling-number: n" sends
// "SCRI n pending", "stop CallWaitingTone" sends "SCRI". The first line that
// matches is used.
int parse_sip_body(const char *body, line *l) noexcept;

// The class of an event header's value: 1 "refer..." (5 characters, any case),
// 2 "message-summary" (any case), -1 absent or anything else.
int get_header_byname(osip_message_t *msg, const char *name) noexcept;
// The user part of the From URI, or null (points into the message).
const char *get_username_from_msg(osip_message_t *msg) noexcept;
// The account's contact whose number is the To URI's user part, or null.
contact *get_contact_from_received_msg(osip_message_t *msg, alias *a) noexcept;

// The next value of the DTMF counter of telephone-event INFOs (0..9, then 0).
// Tests put it back to 0.
void info_dtmf_counter_reset() noexcept;
