// A line is one analogue telephone port of the device. This unit holds the line
// record, the numbering of its states and events, the table-driven state engine
// that every event of a line goes through, the line timers, the line searches and
// the small report functions the state handlers share (pending calls, account
// usage, call detail records).
//
// An event reaches a line through state_proc_event: the row for the line's state
// and the event in the table in force runs its handler; a handler that accepts
// (returns 0) moves the line to the row's next state and the table's notifier
// runs, which in UI dialect 2 reports the new state to the phone-UI process.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "core/klist.h"
#include "core/kobj.h"

struct group;
struct call;
struct alias;
struct mgcli;
struct media_gateway_info;
struct osip_rfc3264;
struct ktimer;

// Line states; the numbers are fixed.
enum line_state {
    LS_IDLE = 0,
    LS_IDLE_IN_HELD = 1,
    LS_IDLE_ERROR = 2,
    LS_DIAL = 3,
    LS_DIAL_ERROR = 4,
    LS_DIALING = 5,
    LS_REMOTE_BUSY = 6,
    LS_REMOTE_RINGING = 7,
    LS_REMOTE_IN_PROG = 8,
    LS_CONNECTED = 9,
    LS_CALL_END = 10,
    LS_RINGING = 11,
    LS_HOLDING = 12,
    LS_HELD = 13,
    LS_CT_DIAL = 14,
    LS_CT_WAITING = 15,
    LS_CONF_WAITING = 16,
    LS_LOCAL_RINGING = 17,
    LS_LOCAL_CONF = 18,
    LS_LOGOUT = 19,
    LS_REFER = 20,
    LS_RETRIEVING = 21,
    LS_START_IN_PROGRESS = 22,
    LS_REGISTRY_FAIL = 23,
    LS_HELD_ON_DIALING = 24,
    LS_HELD_ON_REMOTE_RINGING = 25,
    LS_HW_FAIL = 26,
};

// Line events: UI events (LUE_*) and network events (LNE_*); the numbers are
// fixed, 9, 29, 30, 34, 35 and 37 are not assigned.
enum line_event {
    LUE_HOOK_ON = 0,
    LUE_HOOK_OFF = 1,
    LUE_HOOK_FLASH = 2,
    LUE_HOLD = 3,
    LUE_TRANSFER = 4,
    LUE_TRANSFER_EX = 5,
    LUE_BLIND_TRANSFER = 6,
    LUE_INPUT = 7,
    LUE_LOCAL_CONF = 8,
    LUE_LOGIN = 10,
    LUE_LOGOUT = 11,
    LUE_T38 = 12,
    LUE_KEEP_HOLD = 13,
    LUE_KEEP_REJECT = 14,
    LUE_KEEP_WAIT = 15,
    LUE_DROP_ANSWER = 16,
    LUE_HOLD_ANSWER = 17,
    LUE_RETRIEVE = 18,
    LUE_DND = 19,
    LUE_HW_FAIL = 20,
    LUE_HW_OK = 21,
    LNE_TIMEOUT = 22,
    LNE_REFRESH = 23,
    LNE_CONNECT = 24,
    LNE_DISCONNECT = 25,
    LNE_CALL_IN = 26,
    LNE_CALL_END = 27,
    LNE_REMOTE_BUSY = 28,
    LNE_REMOTE_RINGING = 31,
    LNE_REMOTE_IN_PROG = 32,
    LNE_REMOTE_ANSWER = 33,
    LNE_HELD = 36,
    LNE_RETRIEVE = 38,
    LNE_RETRIEVE_FAIL = 39,
    LNE_REINVITE_FAIL = 40,
    LNE_CT_WT_TIMEOUT = 41,
    LNE_LOCAL_RING = 42,
    LNE_LOCAL_TIMEOUT = 43,
    LNE_SUCCESS = 44,
    LNE_FAIL = 45,
    LNE_AUTH = 46,
    LNE_REAUTH = 47,
    LNE_ERRID = 48,
    LNE_INVITE_FAIL = 49,
    LNE_CALLER_DROP_CALL = 50,
    LNE_REGISTRY_FAIL = 51,
    LNE_NOANSWER_FORWARD = 52,
};

constexpr size_t LINE_STATE_TEXT_SIZE = 512;

// The line owns its gateway client and releases it with mgcli_release.
struct line_mgcli_release {
    void operator()(struct mgcli *h) const noexcept;
};
// The line owns its codec list and releases it with osip_rfc3264_free.
struct line_rfc3264_free {
    void operator()(struct osip_rfc3264 *cnf) const noexcept;
};

struct line : kobj {
    struct call *call = nullptr;    // the current call, owned; null when none
    struct alias *alias = nullptr;  // account of the current call; not owned
    int state = LS_IDLE_ERROR;
    int xfer_mode = 0;     // 0 none, 1 a transfer was started, 2 a conference REFER is out
    int ring_pattern = 1;  // cadence of "rg%d"
    int ui_sock = -1;      // towards the phone-UI process
    int mg_sock = -1;      // towards the media gateway; -1 when not connected
    int flash_hold = 0;
    int lbc_index = 0;   // account (line button) chosen by "hf1".."hf4", ":retrieve1".."4"; 0 none
    int last_error = 0;  // status of the last final error response to our INVITE
    std::unique_ptr<struct osip_rfc3264, line_rfc3264_free> rfc3264;  // codec list, made with the line
    std::string input;              // last UI text that was no command (dialled digits)
    std::string dial_number;        // number being called, also the transfer target
    std::string xfer_target;        // blind-transfer target
    std::string mg_path;                      // media-gateway address (socket path or host and port)
    std::optional<std::string> ui_peer_path;  // phone-UI peer; none: the UI is the console
    std::string ui_local_path;                // the daemon's own UI socket path for this line
    std::optional<std::string> rpid;           // Remote-Party-ID text from "RPID"
    std::optional<std::string> select_callid;  // Call-ID prefix picking a pending call (console phone)
    std::unique_ptr<struct mgcli, line_mgcli_release> mgcli;  // null until connected
    struct media_gateway_info *mg_info = nullptr;
    klist calls;        // pending calls: held, waiting, conference members; release call_destroy, compare call_cmp
    klist ct_sessions;  // transfer sessions started from this line
    char state_text[LINE_STATE_TEXT_SIZE] = {};  // dialect 2: sent with the next state report
    int t38 = 0;  // non-zero: T.38 fax may be used on this line
    int id = 0;   // port number, counting from 1

    // Console lines: standard input, read for commands, and the bytes of a line
    // not complete yet.
    int console_in = -1;
    std::string console_partial;
};

int line_init(line *l, group *owner) noexcept;
// Ends the process when memory is short.
line *line_create(group *owner) noexcept;
int line_destroy(void *l) noexcept;

// ---- the state engine ---------------------------------------------------------------

// One row: on `event` run `handler`; when it accepts, the state becomes `next_state`.
// A table of rows ends with a row whose handler is null.
template <class T>
struct state_op_row {
    int event;
    int (*handler)(T *obj);
    int next_state;
};
// The rows of one state; a table of entries ends with an entry whose rows are null.
template <class T>
struct state_entry {
    int state;
    const state_op_row<T> *ops;
};
// A complete table and the function told of every accepted event (may be null).
// A table made as a variant of another names it as its base: a state without an
// entry of its own takes the base's entry.
template <class T>
struct state_handle {
    const state_entry<T> *entries;
    int (*notify)(T *obj, int new_state);
    const state_handle<T> *base = nullptr;
};

// First matching row wins. A refusing handler (non-zero) changes nothing more and
// gives -1; an accepting one stores the row's next state, then the notifier of
// `h` runs, even when the state did not change, and the result is 0. No entry for
// the state (in the table or its bases) or no row for the event in the entry
// found: -1, nothing runs.
template <class T>
int state_proc_event(const state_handle<T> *h, int event, int *state, T *obj) noexcept {
    if (!h || !state) return -1;
    for (const state_handle<T> *t = h; t; t = t->base) {
        for (const state_entry<T> *e = t->entries; e && e->ops; ++e) {
            if (e->state != *state) continue;
            for (const state_op_row<T> *r = e->ops; r->handler; ++r) {
                if (r->event != event) continue;
                if (r->handler(obj) != 0) return -1;
                *state = r->next_state;
                if (h->notify) h->notify(obj, r->next_state);
                return 0;
            }
            return -1;
        }
    }
    return -1;
}

// True when the last element of a table is its end marker.
template <class T, size_t N>
constexpr bool table_ends(const state_op_row<T> (&rows)[N]) {
    return rows[N - 1].handler == nullptr;
}
template <class T, size_t N>
constexpr bool table_ends(const state_entry<T> (&entries)[N]) {
    return entries[N - 1].ops == nullptr;
}

using line_op_row = state_op_row<line>;
using line_state_entry = state_entry<line>;
using line_state_handle_t = state_handle<line>;

extern const line_state_handle_t default_line_state_handle;
// The table of each operation mode, index = mode (0: the default table). A mode
// whose table is not there (null) runs the default table.
extern const line_state_handle_t *line_mode_state_handles[6];

// (state, reported name) pairs, ending with state -1.
struct line_state_name {
    int state;
    const char *name;
};
extern const line_state_name line_state_cmd_array[];
// The reported name of a state; "UNKNOWN" when it has none.
const char *line_state_name_of(int state) noexcept;

// Posts *event to the line through the table in force. Always 0, so it can visit
// every line of a group.
int line_change_state(line *l, int *event) noexcept;
// Posts an event to the line through the table in force: 0 accepted, -1 not.
int line_post(line *l, int event) noexcept;
// The notifier of every line table: the state report of dialect 2. Returns 0.
int line_send_state(line *l, int new_state) noexcept;

// Bounded writers of state_text: set replaces, append adds; both cut what does not fit.
void line_state_text_set(line *l, const char *fmt, ...) noexcept __attribute__((format(printf, 2, 3)));
void line_state_text_append(line *l, const char *fmt, ...) noexcept __attribute__((format(printf, 2, 3)));

// ---- timers -----------------------------------------------------------------------

// The application timer list the line's timers live on, or null.
ktimer *line_timer_list(line *l) noexcept;
// Arms `callback` for the line after `ms` / cancels every armed one with that
// callback and line.
int line_set_timer(line *l, int ms, int (*callback)(void *line)) noexcept;
int line_reset_timer(line *l, int (*callback)(void *line)) noexcept;

// Each takes the line, posts its event and returns 0 (not re-armed).
int line_incoming_call_noresponse_timeout(void *l) noexcept;  // LNE_LOCAL_TIMEOUT
int line_incoming_call_noanswer_forward(void *l) noexcept;    // LNE_NOANSWER_FORWARD
int line_call_end_timeout_timer(void *l) noexcept;            // LNE_LOCAL_TIMEOUT
int lne_indication_tone_timer(void *l) noexcept;  // cancels the call-end timer, LNE_LOCAL_TIMEOUT
int lne_caller_drop_call_timer(void *l) noexcept;  // LNE_CALLER_DROP_CALL
int line_ct_waiting_timeout(void *l) noexcept;     // LNE_CT_WT_TIMEOUT
int line_hook_flash_timer(void *l) noexcept;       // LUE_HOOK_FLASH
int line_hook_off_timer(void *l) noexcept;         // LUE_HOOK_OFF
int line_hook_on_timer(void *l) noexcept;          // LUE_HOOK_ON
int line_transfer_ex_timer(void *l) noexcept;      // LUE_TRANSFER_EX
int line_connect_timer(void *l) noexcept;          // LNE_CONNECT

// ---- searches over a group's lines (0: the line matches) ----------------------------

int line_search_idle(void *l, void *unused) noexcept;
int line_search_default_and_idle(void *l, void *default_line) noexcept;  // key: int*
int match_idle_line_by_id(void *l, void *port) noexcept;                 // key: int*
int line_search_error_idle(void *l, void *unused) noexcept;
// Visits every line (always 0); *(line **)slot keeps the first line with the
// fewest pending calls.
int line_search_min_pending(void *l, void *slot) noexcept;

// The line's current call has a dialog that the request / response belongs to.
int line_search_dialog_uas(void *l, void *request) noexcept;
int line_search_dialog_uac(void *l, void *response) noexcept;
// The line's current call was made by this INVITE transaction.
int line_search_trans_cmp(void *l, void *tr) noexcept;
// Over a line's calls; key: a Replaces Call-ID text that begins with the call's Call-ID.
int line_search_replaces(void *call, void *callid) noexcept;

// ---- reports ------------------------------------------------------------------------

// Account number shown for the current call, or -1.
int get_line_id(line *l) noexcept;
// Party names; never null. Each display-name function returns a static buffer
// of its own that its next call overwrites.
const char *call_get_display_name(struct call *c) noexcept;
const char *call_get_user_name(struct call *c) noexcept;
const char *line_get_display_name(line *l) noexcept;
const char *line_get_user_name(line *l) noexcept;
// Dialect-0 call detail record into gs_buffer; the length, or -1.
int build_cdr_1(line *l, const char *direction, const char *number, const char *name, long long start,
                long long duration) noexcept;
// The call detail record of the line's call as each dialect has it: dialect 0
// "CDR ..." with direction "I"/"O", dialect 2 the INFO message with "IN"/"OUT",
// dialect 1 nothing. The direction is that of the current call's dialog;
// `incoming` gives it for a call without one.
int line_send_cdr(line *l, bool incoming, long long start, long long duration) noexcept;
// Tells the UI which account the current call uses ("USED", "INCOMING").
int report_used_alias_state(line *l, const char *word, const char *number) noexcept;
// Tells the UI about the line's pending calls.
int line_show_pending_call(line *l) noexcept;
int show_pending_call(void *call, void *line) noexcept;

// ---- handlers of the line's own events ------------------------------------------------

int on_idle_lne_disconnect(line *l) noexcept;
int on_idle_error_lne_connect(line *l) noexcept;
int on_idle_lne_connect(line *l) noexcept;
int on_idle_error_lne_auth(line *l) noexcept;
int on_idle_error_lne_reauth(line *l) noexcept;
int on_idle_error_lne_errid(line *l) noexcept;
int on_dial_lne_disconnect(line *l) noexcept;
int on_dial_error_lne_connect(line *l) noexcept;
int on_idle_lne_refresh(line *l) noexcept;
int on_dial_lne_refresh(line *l) noexcept;
// ":logout" un-registers every account of the line's group; ":login" registers
// them again (the line comes back with the LNE_CONNECT of the first success).
int on_idle_lue_logout(line *l) noexcept;
int on_logout_lue_login(line *l) noexcept;
int on_registry_fail(line *l) noexcept;
int on_hw_fail(line *l) noexcept;
int on_remote_busy_lne_disconnect(line *l) noexcept;

// Lifting the handset and hanging up before dialling.
int on_idle_lue_hook_on(line *l) noexcept;
int on_idle_error_lue_hook_on(line *l) noexcept;
int on_dial_lue_hook_off(line *l) noexcept;
int on_dial_error_lue_hook_off(line *l) noexcept;
