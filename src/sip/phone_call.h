// The phone call API: how call control acts on calls. The line handlers, the
// transfer sessions and a few SIP callbacks place, answer, refuse, cancel and end
// calls, hold and retrieve them, switch them to conference or T.38, transfer
// them and send DTMF or a flash only through these operations. Each builds its
// SIP message, starts or uses a transaction and opens, switches or closes the
// call's media.
//
// Results are 0 for success and -1 for failure unless stated.
#pragma once

#include <sys/time.h>

#include <osip2/osip.h>
#include <osipparser2/osip_message.h>

struct call;
struct line;
struct phone;

// A new outgoing call on the line to the dialled text; -2 when no usable account
// exists.
int phone_invite(phone *p, line *l, const char *text) noexcept;
// Answers the line's current call with 200.
int phone_connect(phone *p, line *l) noexcept;
// Answers the line's current call with the given final status.
int phone_unanswer(phone *p, line *l, int status) noexcept;
// Sends BYE, closes the media and destroys the call.
int phone_bye(phone *p, call *c) noexcept;
// Sends CANCEL, closes the media and destroys the call.
int phone_cancel(phone *p, call *c) noexcept;
// Sends the ACK for a 2xx to the call's INVITE or re-INVITE.
int phone_ack(phone *p, call *c) noexcept;
// Re-INVITE of the line's current call: kind 0 hold, 1 retrieve, 2 conference, 3 T.38.
int phone_reinvite(phone *p, line *l, int kind) noexcept;
// Calls a transfer target as the second call of a new transfer session.
int phone_transfer_invite(phone *p, line *l, const char *target) noexcept;
// Sends REFER on the call's dialog; replaces and host may be null.
int phone_refer(phone *p, call *c, const char *target, const char *replaces, const char *host) noexcept;
// Sends the first digit of the line's dial_number by the call's DTMF method.
int phone_dtmf(phone *p, line *l) noexcept;
// Sends that digit in an INFO with the given Content-Type (or the default).
int dtmf_with_sip_info(phone *p, line *l, const char *content_type) noexcept;
// Sends a flash signal in an INFO.
int phone_flashhook(phone *p, line *l) noexcept;

// 1 when every character of the text is one of "1234567890*# ", else 0.
int is_dial_string(const char *text) noexcept;
// Under gi_auth_mode, the call's kept credentials go first in the request.
int add_call_auth(call *c, osip_message_t *request) noexcept;

// ---- shared with the response and request handlers --------------------------------------

// Hands a request to a new client transaction (ICT or NICT) on the phone's stack,
// with the app as its user data. The request is taken in every case. 0 with
// *out set (when given), or -1.
int phone_send_request(phone *p, osip_message_t *request, int type, osip_transaction_t **out) noexcept;
// Hands a response to the server transaction; the response is taken. 0 or -1.
int phone_send_response(osip_transaction_t *tr, osip_message_t *response) noexcept;
// How many credential re-sends led to the request of a client transaction: the
// re-send of a challenged request counts one more than the request it answers.
// Kept in the transaction's reserved2 word.
int request_auth_resends(const osip_transaction_t *tr) noexcept;
void set_request_auth_resends(osip_transaction_t *tr, int count) noexcept;

// With the VOS cipher on, the call's vos_key becomes the first byte of the
// message's Call-ID (read unsigned). The key is never logged.
int get_vos_key(osip_message_t *msg, call *c) noexcept;
// A far end whose second Accept value is application/dtmf-relay takes DTMF in
// SIP INFO (dtmf_relay 2); with two Accept values or more the UI is told
// "T_OB_DTMF 1".
int get_remote_party_outband_dtmf_type(osip_message_t *msg, call *c) noexcept;
