// Account registration: start, REGISTER building and sending, the responses and
// the transaction end, and the helpers the rest of signalling shares with it.
#pragma once

#include <sys/time.h>

#include <osip2/osip.h>

#include <ctime>

struct alias;
struct contact;
struct group;
struct ktimer;
struct phone;

// Starts registration of a group: every account in multi-server mode, else the
// first one. Nothing in server-less operation. 0 or -1.
int group_register(group *g, ktimer *timers) noexcept;
// Starts (or, with expiry 0, declares) the registration of one account.
int alias_register(alias *a, ktimer *timers) noexcept;
// Withdraws the account's registration: a REGISTER with expiry 0 for each number.
int alias_unregister(alias *a, ktimer *timers) noexcept;
// Timers (argument: the account / the number); both one-shot (0).
int alias_register_timer(void *a) noexcept;
int contact_register_timer(void *c) noexcept;
// Builds one REGISTER for the number, with its credentials, and hands it to a
// new non-INVITE client transaction. The target, when given, is a name-address
// whose host receives the request. 0 or -1.
int alias_register_send(alias *a, const char *target, contact *c) noexcept;
// The REGISTER request for the account and number (the first contact's when
// null); a saved From keeps its tag. 0 with *dest set, or -1.
int build_register_msg(osip_message_t **dest, alias *a, const char *target, const char *number,
                       osip_from_t *saved_from) noexcept;
// The expiry a response grants: its Expires header, else the expires parameter
// of our own Contact (our number, address and port; the first one on our port
// when none is exactly ours); -1 when neither says. With gi_exp_mode the
// value is capped at `cap`.
int get_expires_in_response(phone *p, osip_message_t *response, int cap) noexcept;
// Every number of the account: no REGISTER in progress, no failures counted.
int clear_alias_reg_trans(alias *a) noexcept;
// Refreshes and retries are spread over a window (lo .. hi ms) so that devices
// that started or lost their registrar together drift apart. The delay is drawn
// from getrandom; a test may install its own picker here (null restores the
// draw). Whatever the picker returns is held within the window.
using reg_spread_fn = long long (*)(long long lo, long long hi);
void register_set_spread(reg_spread_fn fn) noexcept;
// Once per process: TZ "GMT+0", so Date headers convert as universal time.
void set_tz() noexcept;
// A Date header value ("Tue, 22 Dec 2026 17:30:00 GMT") as seconds since the
// epoch; -1 when it does not parse or lies outside 2000..2100.
int date_header_to_time(const char *value, time_t *out) noexcept;
// The account's number a message is from (its From user); with gi_cid_fw_mode
// the account's current contact when none matches. Null when none.
contact *get_contact_from_msg(osip_message_t *msg, alias *a) noexcept;

// Responses to a REGISTER (the stack's non-INVITE callbacks hand them on).
void reg_status_2xx_received(osip_transaction_t *tr, osip_message_t *msg) noexcept;
void reg_status_4xx_received(osip_transaction_t *tr, osip_message_t *msg) noexcept;
// The end of a REGISTER transaction; kill_transaction calls it.
void reg_transaction_end(osip_transaction_t *tr) noexcept;
