// Requests that reach the device on non-INVITE server transactions and end,
// refresh or inform a call: the far end's BYE, and below it the other
// in-dialog requests. Each answers its request on the request's own
// transaction and tells the line (or the transfer session) what happened.
#pragma once

#include <sys/time.h>

#include <osip2/osip.h>

// A BYE from the far end: 200 and the end of the call it names (481 when it
// names none, 200 in provider mode 1). The current call is ended by its line's
// handler; a pending call is ended here.
void nist_bye_received(int type, osip_transaction_t *tr, osip_message_t *req) noexcept;
