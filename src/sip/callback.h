// The SIP stack's callbacks: the send callback, through which every message the
// stack emits reaches the UDP transport, the transaction-end callback, and the
// table of every callback the phone installs on its stack context.
#pragma once

#include <sys/time.h>

#include <osip2/osip.h>

#include <cstddef>
#include <ctime>

#include "sip/sipstack.h"

struct app;

// The stack's send callback: next hop, text, queue on the SIP socket; a 180 or
// 2xx sent through an INVITE server transaction is kept for re-sending. 0 after
// the text went to the socket layer, -1 when no destination or no text could be
// made.
int send_msg(osip_transaction_t *tr, osip_message_t *msg, char *host, int port, int out_socket) noexcept;
// The bytes to send for a message: its text (newly allocated, free with
// osip_free) and its length, or -1. A message with the 4-byte telephone-event
// body counts that body whole.
int cal_message_len(osip_message_t *msg, char **text) noexcept;
// Queues a datagram on the phone's SIP socket, towards a dotted address at once
// or a name through the resolver. The socket layer's result.
int msg_send(app *a, const char *data, size_t length, const char *host, int port) noexcept;
// A transaction of any kind ended: queue it for release (the main loop frees
// it; the library still reads it after this returns).
void kill_transaction(int type, osip_transaction_t *tr) noexcept;

// Responses to our non-INVITE requests, handed on by the method of the request.
void nict_status_2xx_received(int type, osip_transaction_t *tr, osip_message_t *msg) noexcept;
void nict_status_4xx_received(int type, osip_transaction_t *tr, osip_message_t *msg) noexcept;

// REGISTER and SUBSCRIBE: this device is no registrar nor notifier, 405.
void nist_not_allowed_received(int type, osip_transaction_t *tr, osip_message_t *req) noexcept;

// The table phone_init installs on the phone's stack context.
const sipstack_callbacks *phone_callback_table() noexcept;
