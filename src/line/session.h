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

// Compare callbacks over a line's ct_sessions, (session, key); 0 is a match.
int ct_session_cmp_common(void *s, void *session) noexcept;  // key: that very session
int ct_session_cmp_trans(void *s, void *tr) noexcept;        // key: the invite_tr of one of its calls
int ct_session_cmp_dialog_uac(void *s, void *response) noexcept;  // one of its calls' dialogs, as UAC
int ct_session_cmp_dialog_uas(void *s, void *request) noexcept;   // one of its calls' dialogs, as UAS
int ct_session_cmp_call(void *s, void *c) noexcept;          // key: one of its calls

// The same over every line of every group; null when none matches.
ct_session *phone_search_ct_session_by_transaction(phone *p, osip_transaction_t *tr) noexcept;
ct_session *phone_search_ct_session_by_dialog_uac(phone *p, osip_message_t *response) noexcept;
ct_session *phone_search_ct_session_by_dialog_uas(phone *p, osip_message_t *request) noexcept;
ct_session *phone_search_ct_session_by_call(phone *p, call *c) noexcept;
