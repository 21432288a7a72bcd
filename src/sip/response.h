// Responses to the device's own call requests: INVITE and re-INVITE (the INVITE
// client transaction callbacks) and the BYE and REFER branches of the
// non-INVITE client transaction callbacks. From them come the call's dialog,
// the far end's SDP, the line and transfer-session events, the ACK of every
// 2xx and the re-sending of challenged requests with credentials.
#pragma once

#include <sys/time.h>

#include <osip2/osip.h>

// A challenged request is re-sent with credentials at most this many times.
constexpr int CALL_MAX_AUTH_RESENDS = 5;
// A dialled call sends at most this many INVITEs, redirects followed included.
constexpr int CALL_MAX_REDIRECT_INVITES = 5;

void ict_status_1xx_received(int type, osip_transaction_t *tr, osip_message_t *msg) noexcept;
void ict_status_2xx_received(int type, osip_transaction_t *tr, osip_message_t *msg) noexcept;
void ict_status_3xx_received(int type, osip_transaction_t *tr, osip_message_t *msg) noexcept;
void ict_status_4xx_received(int type, osip_transaction_t *tr, osip_message_t *msg) noexcept;
void ict_status_err_received(int type, osip_transaction_t *tr, osip_message_t *msg) noexcept;

// The BYE and REFER branches of the non-INVITE response callbacks: 1 when the
// response answered a BYE or REFER (handled here), 0 for any other method.
int call_nict_2xx_received(osip_transaction_t *tr, osip_message_t *msg) noexcept;
int call_nict_4xx_received(osip_transaction_t *tr, osip_message_t *msg) noexcept;
int call_nict_err_received(osip_transaction_t *tr, osip_message_t *msg) noexcept;
// The stack's callback for 5xx and 6xx to non-INVITE requests.
void nict_status_err_received(int type, osip_transaction_t *tr, osip_message_t *msg) noexcept;

// A NOTIFY with Event "refer" (with or without parameters), after its 200: on
// the first call of a transfer we started, its message/sipfrag status ends the
// transfer: 2xx success, 300 and above failure; a provisional one restarts the
// session's guard, a body without a status line changes nothing.
void transfer_notify(osip_transaction_t *tr, osip_message_t *req) noexcept;

// A client transaction of ours ends: an INVITE to a transfer target or a REFER
// that got no final response is a failed transfer, and no call held by a
// transfer session keeps the transaction.
void call_transaction_end(osip_transaction_t *tr) noexcept;

// 0 when the first INVITE has a "Replaces" header (any case) and it was copied
// into the new one; -1 otherwise.
int set_replaces_header(osip_message_t *first, osip_message_t *next) noexcept;
