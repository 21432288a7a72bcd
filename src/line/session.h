// A transfer session follows one call transfer until both calls involved are
// settled: as transferor after this device sent a REFER, or as transferee after
// it received one and called the Refer-To target. A session belongs to its
// line's ct_sessions and owns the calls it points to. Its events go through the
// same dispatcher as a line's, with the session's own table.
#pragma once

#include <sys/time.h>

#include <osip2/osip.h>

#include "core/kobj.h"
#include "line/line.h"

struct call;
struct phone;

// Session states; the numbers are fixed.
enum ct_session_state {
    CT_RELEASING = 1,
    CT_WAITING_REFER_RESPONSE = 2,
    CT_WAITING_NOTIFY = 3,
    CT_REMOTE_RINGING = 5,
    CT_CONNECTING = 6,
};

// Session events; the numbers are fixed.
enum ct_session_event {
    CTE_REFER_SUCCESS = 0,
    CTE_REFER_FAILED = 1,
    CTE_REMOTE_RINGING = 2,
    CTE_REMOTE_BUSY = 3,
    CTE_REMOTE_ANSWER = 4,
    CTE_FIRST_CALL_END = 5,
    CTE_SECOND_CALL_END = 6,
    CTE_NOTIFY_SUCCESS = 7,
    CTE_NOTIFY_FAILED = 8,
};

struct ct_session : kobj {
    int referred = 0;               // 1 transferee (we called the target), 0 transferor
    struct call *first_call = nullptr;   // owned: the call the REFER was sent or received on
    struct call *second_call = nullptr;  // owned: consultation call, or the new call to the target
    int state = 0;
};

using ct_session_op_row = state_op_row<ct_session>;
using ct_session_state_entry_t = state_entry<ct_session>;
using ct_session_state_handle_t = state_handle<ct_session>;

// The session table; it has no notifier.
extern const ct_session_state_handle_t ct_session_state_handle;

int ct_session_init(ct_session *s, line *owner) noexcept;
// Null when memory is short.
ct_session *ct_session_create(line *owner) noexcept;
// Destroys the calls still held (their media is not closed) and frees a heap
// session. The destroy callback of a line's ct_sessions.
int ct_session_destroy(void *s) noexcept;

// Posts an event to the session through its table: 0 accepted, -1 not.
int ct_session_post(ct_session *s, int event) noexcept;

// A transfer this line started with a REFER on `first` (the transferee;
// `second` the consultation call or null): a session waiting for the REFER's
// response, appended to the line's ct_sessions, the guard armed. Null when
// memory is short (nothing taken).
ct_session *ct_session_add_transferor(line *l, call *first, call *second) noexcept;

// Every session ends with this timer: BYE to the calls it still holds, then the
// session leaves its line. Returns 0 (not re-armed).
int ct_session_release_timer(void *s) noexcept;
// The guard of a transfer we started: when nothing decisive arrived within
// CT_SESSION_GUARD_T1 x T1, the transfer failed (ring-back); a session that
// cannot take that any more is released. Returns 0.
int ct_session_guard_timer(void *s) noexcept;
constexpr int CT_SESSION_GUARD_T1 = 64;
// A sign of progress (the 2xx to the REFER, a provisional sipfrag) starts the
// guard time again.
void ct_session_guard_restart(ct_session *s) noexcept;

// A transaction is about to be freed: no call held by a session keeps it as
// its invite_tr or reinvite_tr.
void phone_ct_sessions_forget_transaction(phone *p, osip_transaction_t *tr) noexcept;

// Compare callbacks over a line's ct_sessions, (session, key); 0 is a match.
int ct_session_cmp_common(void *s, void *session) noexcept;  // key: that very session
int ct_session_cmp_trans(void *s, void *tr) noexcept;        // key: the invite_tr of one of its calls
int ct_session_cmp_dialog_uac(void *s, void *response) noexcept;  // one of its calls' dialogs, as UAC
int ct_session_cmp_dialog_uas(void *s, void *request) noexcept;   // one of its calls' dialogs, as UAS
int ct_session_cmp_call(void *s, void *c) noexcept;          // key: one of its calls
// The transfer leg: key a transaction, the second call's invite_tr only.
int ct_session_cmp_second_trans(void *s, void *tr) noexcept;
// REFER outcome and NOTIFYs: key a message, the first call's dialog only
// (as UAC for a response, as UAS for a request).
int ct_session_cmp_first_dialog_uac(void *s, void *response) noexcept;
int ct_session_cmp_first_dialog_uas(void *s, void *request) noexcept;

// The same over every line of every group; null when none matches.
ct_session *phone_search_ct_session_by_transaction(phone *p, osip_transaction_t *tr) noexcept;
ct_session *phone_search_ct_session_by_dialog_uac(phone *p, osip_message_t *response) noexcept;
ct_session *phone_search_ct_session_by_dialog_uas(phone *p, osip_message_t *request) noexcept;
ct_session *phone_search_ct_session_by_call(phone *p, call *c) noexcept;
ct_session *phone_search_ct_session_by_second_transaction(phone *p, osip_transaction_t *tr) noexcept;
ct_session *phone_search_ct_session_by_first_dialog_uac(phone *p, osip_message_t *response) noexcept;
ct_session *phone_search_ct_session_by_first_dialog_uas(phone *p, osip_message_t *request) noexcept;

// ---- the session handlers ------------------------------------------------------------

// Transferee: the INVITE to the Refer-To target.
int on_ct_connecting_remote_ringing(ct_session *s) noexcept;
int on_ct_connecting_remote_busy(ct_session *s) noexcept;
int on_ct_connecting_remote_answer(ct_session *s) noexcept;
int on_ct_connecting_first_call_end(ct_session *s) noexcept;
int on_ct_remote_ringing_remote_answer(ct_session *s) noexcept;
int on_ct_remote_ringing_first_call_end(ct_session *s) noexcept;
int on_ct_remote_ringing_remote_busy(ct_session *s) noexcept;
// Transferor: the REFER's response and the NOTIFYs.
int on_ct_waiting_refer_response_success(ct_session *s) noexcept;
int on_ct_waiting_refer_response_failed(ct_session *s) noexcept;
int on_ct_waiting_refer_response_notify_success(ct_session *s) noexcept;
int on_ct_waiting_refer_response_notify_failed(ct_session *s) noexcept;
int on_ct_waiting_notify_success(ct_session *s) noexcept;
int on_ct_waiting_notify_failed(ct_session *s) noexcept;
int on_ct_waiting_notify_first_call_end(ct_session *s) noexcept;
int on_ct_waiting_notify_second_call_end(ct_session *s) noexcept;
