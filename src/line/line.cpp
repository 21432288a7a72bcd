// Lines: construction and release, the state tables and the dispatcher's
// notifier, the line timers, the line searches, the report functions and the
// handlers of the line's registration, login and hardware events, of lifting the
// handset and of hanging up before dialling.
#include "line/line.h"
#include "line/session.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "phone/alias.h"
#include "core/app.h"
#include "line/call.h"
#include "line/connected.h"
#include "line/hold.h"
#include "line/incoming.h"
#include "line/modes.h"
#include "line/outgoing.h"
#include "line/transfer.h"
#include "sip/register.h"
#include "phone/group.h"
#include "core/ktimer.h"
#include "core/log.h"
#include "media/mgcli.h"
#include "media/mgtrans.h"
#include "media/rfc3264.h"
#include "ui/uitrans.h"

namespace {

// The value picks the UI's language. 0 is sent short commands one by one, such as "ss" or "idle".
// 2 is sent one state message, put together in state_text and sent by line_send_state. 1 gets
// single words such as "FAIL" or "LOGIN". That is why many handlers below have no branch for 2, or
// only fill state_text there.
int dialect() noexcept { return gi_old_ui; }

void say(line *l, const char *text) noexcept { line_ui_cmd(l, text); }

// Writes at offset at and cuts what does not fit, so state_text stays terminated. An offset of
// LINE_STATE_TEXT_SIZE - 1 leaves one byte, which the terminator needs, so nothing is written from
// there on.
void text_write(line *l, size_t at, const char *fmt, va_list ap) noexcept {
    if (at >= LINE_STATE_TEXT_SIZE - 1) return;
    vsnprintf(l->state_text + at, LINE_STATE_TEXT_SIZE - at, fmt, ap);
}

// Both searches climb the owner chain by type name, so they depend on the kobj header that
// line_init sets. Callers check the result for null.
app *app_of(line *l) noexcept { return static_cast<app *>(obj_find_parent(l, "app")); }
group *group_of(line *l) noexcept { return static_cast<group *>(obj_find_parent(l, "group")); }

// The Call-ID of a call's dialog; "" when it has none.
const char *callid_of(const struct call *c) noexcept {
    return c && c->dialog && c->dialog->call_id ? c->dialog->call_id : "";
}

// Free for an incoming call; an unregistered line (LS_IDLE_ERROR) rings too, as
// its state table says, rather than keeping the call waiting where nothing rings.
bool is_idle(const line *l) noexcept {
    return l->state == LS_IDLE || l->state == LS_IDLE_IN_HELD || l->state == LS_IDLE_ERROR;
}

// Every callback a line may have armed; destroying a line cancels them all.
constexpr int (*line_timer_callbacks[])(void *) = {
    line_incoming_call_noresponse_timeout,
    line_incoming_call_noanswer_forward,
    line_call_end_timeout_timer,
    lne_indication_tone_timer,
    lne_caller_drop_call_timer,
    line_ct_waiting_timeout,
    line_hook_flash_timer,
    line_hook_off_timer,
    line_hook_on_timer,
    line_transfer_ex_timer,
    line_connect_timer,
    dispatching_holding,
};

// Timer callbacks get the line as an untyped pointer. Returning 0 keeps the timer from being armed
// again, so each arming posts its event once.
int post_from_timer(void *p, int event) noexcept {
    if (p) line_post(static_cast<line *>(p), event);
    return 0;
}

// ---- the default table ---------------------------------------------------------------

constexpr line_op_row idle_state_op_array[] = {
    {LUE_HOOK_ON, on_idle_lue_hook_on, LS_DIAL},
    {LNE_DISCONNECT, on_idle_lne_disconnect, LS_IDLE_ERROR},
    {LNE_REFRESH, on_idle_lne_refresh, LS_IDLE},
    {LNE_CONNECT, on_idle_lne_connect, LS_IDLE},
    {LNE_LOCAL_RING, on_idle_lne_local_ring, LS_LOCAL_RINGING},
    {LUE_LOGOUT, on_idle_lue_logout, LS_LOGOUT},
    {LNE_REGISTRY_FAIL, on_registry_fail, LS_REGISTRY_FAIL},
    {LUE_HW_FAIL, on_hw_fail, LS_HW_FAIL},
    {LUE_RETRIEVE, on_idle_lue_retrieve, LS_CONNECTED},
    {LNE_RETRIEVE, on_idle_lne_retrieve, LS_RETRIEVING},
    {LNE_CALL_IN, on_idle_lne_call_in, LS_RINGING},
    {0, nullptr, 0},
};
// An unregistered line shares the incoming-call handler with LS_IDLE. AUTH, REAUTH and ERRID
// report progress without changing state; LNE_CONNECT is what makes the line usable and moves it
// to LS_IDLE.
constexpr line_op_row idle_error_state_op_array[] = {
    {LUE_HOOK_ON, on_idle_error_lue_hook_on, LS_DIAL_ERROR},
    {LNE_CONNECT, on_idle_error_lne_connect, LS_IDLE},
    {LNE_AUTH, on_idle_error_lne_auth, LS_IDLE_ERROR},
    {LNE_REAUTH, on_idle_error_lne_reauth, LS_IDLE_ERROR},
    {LNE_ERRID, on_idle_error_lne_errid, LS_IDLE_ERROR},
    {LNE_REGISTRY_FAIL, on_registry_fail, LS_REGISTRY_FAIL},
    {LUE_HW_FAIL, on_hw_fail, LS_HW_FAIL},
    {LNE_CALL_IN, on_idle_lne_call_in, LS_RINGING},
    {0, nullptr, 0},
};
// Flash and the retrieve key share one handler here, since with dial tone and no current call both
// mean taking a pending call back. LUE_INPUT leaves for LS_DIALING with the first input.
constexpr line_op_row dial_state_op_array[] = {
    {LUE_HOOK_OFF, on_dial_lue_hook_off, LS_IDLE},
    {LUE_INPUT, on_dial_lue_input, LS_DIALING},
    {LNE_DISCONNECT, on_dial_lne_disconnect, LS_DIAL_ERROR},
    {LNE_REFRESH, on_dial_lne_refresh, LS_DIAL},
    {LUE_HOLD, on_dial_lue_hold, LS_CONNECTED},
    {LUE_HOOK_FLASH, on_dial_lue_hook_flash, LS_CONNECTED},
    {LUE_RETRIEVE, on_dial_lue_hook_flash, LS_CONNECTED},
    {LNE_RETRIEVE, on_dial_lne_retrieve, LS_CONNECTED},
    {LNE_CALL_IN, on_dial_lne_call_in, LS_RINGING},
    {LUE_TRANSFER, on_dial_lue_transfer, LS_CT_DIAL},
    {0, nullptr, 0},
};
// Input is accepted here by the same handler as in LS_DIAL, which server-less operation relies on:
// on_idle_error_lue_hook_on gives dial tone there, yet the row that ran it still leads to
// LS_DIAL_ERROR.
constexpr line_op_row dial_error_state_op_array[] = {
    {LUE_INPUT, on_dial_lue_input, LS_DIALING},
    {LUE_HOOK_OFF, on_dial_error_lue_hook_off, LS_IDLE_ERROR},
    {LNE_CONNECT, on_dial_error_lne_connect, LS_DIAL},
    {0, nullptr, 0},
};
// A far end that holds before it is seen to answer moves the line to LS_HELD_ON_DIALING instead of
// LS_HELD, so that the later LNE_RETRIEVE can be handled as the answer.
constexpr line_op_row dialing_state_op_array[] = {
    {LUE_HOOK_OFF, on_dialing_lue_hook_off, LS_IDLE},
    {LNE_TIMEOUT, on_dialing_lne_timeout, LS_CALL_END},
    {LNE_REMOTE_BUSY, on_dialing_lne_remote_busy, LS_REMOTE_BUSY},
    {LNE_REMOTE_RINGING, on_dialing_lne_remote_ringing, LS_REMOTE_RINGING},
    {LNE_REMOTE_IN_PROG, on_dialing_lne_remote_in_prog, LS_REMOTE_IN_PROG},
    {LNE_REMOTE_ANSWER, on_dialing_lne_remote_answer, LS_CONNECTED},
    {LNE_HELD, on_dialing_lne_held, LS_HELD_ON_DIALING},
    {LUE_HOOK_FLASH, on_dialing_lue_hook_flash, LS_DIALING},
    {LUE_TRANSFER, on_dialing_lue_transfer, LS_CONNECTED},
    {0, nullptr, 0},
};
constexpr line_op_row remote_busy_state_op_array[] = {
    {LUE_HOOK_OFF, on_remote_busy_lue_hook_off, LS_IDLE},
    {LNE_DISCONNECT, on_remote_busy_lne_disconnect, LS_DIAL_ERROR},
    {LNE_LOCAL_TIMEOUT, on_remote_busy_lne_local_timeout, LS_IDLE},
    {LUE_HOOK_FLASH, on_remote_busy_lue_hook_flash, LS_REMOTE_BUSY},
    {LUE_RETRIEVE, on_call_end_lue_retrieve, LS_CONNECTED},
    {LUE_TRANSFER, on_remote_busy_lue_transfer, LS_CONNECTED},
    {0, nullptr, 0},
};
// The no-response event and the caller-drop timer's event share one handler, so both end the
// attempt in LS_CALL_END in the same way.
constexpr line_op_row remote_ringing_state_op_array[] = {
    {LUE_HOOK_OFF, on_remote_ringing_lue_hook_off, LS_IDLE},
    {LNE_REMOTE_ANSWER, on_remote_ringing_lne_remote_answer, LS_CONNECTED},
    {LNE_TIMEOUT, on_remote_ringing_lne_timeout, LS_CALL_END},
    {LNE_CALLER_DROP_CALL, on_remote_ringing_lne_timeout, LS_CALL_END},
    {LNE_REMOTE_BUSY, on_remote_ringing_lne_remote_busy, LS_REMOTE_BUSY},
    {LUE_HOOK_FLASH, on_remote_ringing_lue_hook_flash, LS_REMOTE_RINGING},
    {LNE_REMOTE_IN_PROG, on_remote_ringing_lne_remote_in_prog, LS_REMOTE_IN_PROG},
    {LNE_HELD, on_remote_ringing_lue_held, LS_HELD_ON_REMOTE_RINGING},
    {LUE_TRANSFER, on_remote_ringing_lue_transfer, LS_CONNECTED},
    {0, nullptr, 0},
};
// Input typed in this state goes to the handler of a connected call and leaves the state as it is,
// unlike in LS_DIAL, where input starts a call.
constexpr line_op_row remote_in_prog_state_op_array[] = {
    {LUE_HOOK_OFF, on_remote_in_prog_lue_hook_off, LS_IDLE},
    {LNE_REMOTE_ANSWER, on_remote_in_prog_lne_remote_answer, LS_CONNECTED},
    {LNE_TIMEOUT, on_remote_in_prog_lne_timeout, LS_CALL_END},
    {LNE_CALLER_DROP_CALL, on_remote_in_prog_lne_timeout, LS_CALL_END},
    {LNE_REMOTE_BUSY, on_remote_in_prog_lne_remote_busy, LS_REMOTE_BUSY},
    {LUE_HOOK_FLASH, on_remote_in_prog_lue_hook_flash, LS_REMOTE_IN_PROG},
    {LUE_INPUT, on_connected_lue_input, LS_REMOTE_IN_PROG},
    {LUE_TRANSFER, on_remote_in_prog_lue_transfer, LS_CONNECTED},
    {0, nullptr, 0},
};
// A failed retrieve and a failed re-INVITE share a handler and end in LS_CALL_END.
// LNE_LOCAL_TIMEOUT does not end the call here: it produces an indication tone and the line stays
// connected. The five dispatch keys also keep LS_CONNECTED.
constexpr line_op_row connected_state_op_array[] = {
    {LUE_HOOK_OFF, on_connected_lue_hook_off, LS_IDLE},
    {LUE_INPUT, on_connected_lue_input, LS_CONNECTED},
    {LNE_CALL_END, on_connected_lne_call_end, LS_CALL_END},
    {LNE_RETRIEVE_FAIL, on_connected_retrieve_fail, LS_CALL_END},
    {LNE_REINVITE_FAIL, on_connected_retrieve_fail, LS_CALL_END},
    {LUE_HOLD, on_connected_lue_hold, LS_HOLDING},
    {LUE_HOOK_FLASH, on_connected_lue_hook_flash, LS_DIAL},
    {LUE_RETRIEVE, on_connected_lue_hook_flash, LS_DIAL},
    {LNE_HELD, on_connected_lne_held, LS_HELD},
    {LNE_REFRESH, on_connected_lne_refresh, LS_CONNECTED},
    {LNE_LOCAL_TIMEOUT, on_connected_lne_gen_indication_tone, LS_CONNECTED},
    {LUE_T38, on_connected_lue_t38, LS_CONNECTED},
    {LUE_KEEP_HOLD, on_connected_dispatching_keep_hold, LS_CONNECTED},
    {LUE_KEEP_REJECT, on_connected_dispatching_keep_reject, LS_CONNECTED},
    {LUE_KEEP_WAIT, on_connected_dispatching_keep_wait, LS_CONNECTED},
    {LUE_DROP_ANSWER, on_connected_dispatching_drop_answer, LS_CONNECTED},
    {LUE_HOLD_ANSWER, on_connected_dispatching_hold_answer, LS_CONNECTED},
    {LUE_TRANSFER, on_connected_lue_transfer, LS_CT_DIAL},
    {LUE_LOCAL_CONF, on_connected_lue_local_conf, LS_LOCAL_CONF},
    {0, nullptr, 0},
};
// The line can go straight from an ended call to another one: flash, the retrieve key and a
// retrieve from the far end all lead to LS_CONNECTED. Otherwise LNE_LOCAL_TIMEOUT returns it to
// LS_IDLE even if the handset is not put down.
constexpr line_op_row call_end_state_op_array[] = {
    {LUE_HOOK_OFF, on_call_end_lue_hook_off, LS_IDLE},
    {LNE_DISCONNECT, on_call_end_lne_disconnect, LS_DIAL_ERROR},
    {LNE_LOCAL_TIMEOUT, on_call_end_lne_local_timeout, LS_IDLE},
    {LUE_HOOK_FLASH, on_call_end_lue_hook_flash, LS_CONNECTED},
    {LUE_RETRIEVE, on_call_end_lue_retrieve, LS_CONNECTED},
    {LNE_RETRIEVE, on_call_end_lne_retrieve, LS_CONNECTED},
    {0, nullptr, 0},
};
// The two no-answer timers arrive as different events: LNE_LOCAL_TIMEOUT gives the call up,
// LNE_NOANSWER_FORWARD redirects it. LNE_REFRESH only redraws the pending calls, so the line goes
// on ringing.
constexpr line_op_row ringing_state_op_array[] = {
    {LUE_HOOK_ON, on_ringing_lue_hook_on, LS_CONNECTED},
    {LNE_CALL_END, on_ringing_lne_call_end, LS_IDLE},
    {LUE_HOOK_OFF, on_ringing_lue_hook_off, LS_IDLE},
    {LUE_DND, on_ringing_lue_dnd, LS_IDLE},
    {LNE_LOCAL_TIMEOUT, on_ringing_noresponse_timeout, LS_IDLE},
    {LNE_NOANSWER_FORWARD, on_ringing_noanswer_forward, LS_IDLE},
    {LNE_REFRESH, on_ringing_call_in, LS_RINGING},
    {0, nullptr, 0},
};
constexpr line_op_row retrieving_state_op_array[] = {
    {LUE_HOOK_ON, on_retrieving_lue_hook_on, LS_CONNECTED},
    {LNE_CALL_END, on_retrieving_lne_call_end, LS_IDLE},
    {LUE_HOOK_OFF, on_retrieving_lue_hook_off, LS_IDLE},
    {LNE_LOCAL_TIMEOUT, on_retrieving_noresponse_timeout, LS_IDLE},
    {0, nullptr, 0},
};
// Input while holding begins a second call and goes to LS_DIALING without passing through LS_DIAL.
// If the far end holds as well, the line moves to LS_HELD.
constexpr line_op_row holding_state_op_array[] = {
    {LUE_HOLD, on_holding_lue_hold, LS_CONNECTED},
    {LNE_HELD, on_holding_lne_held, LS_HELD},
    {LUE_HOOK_OFF, on_holding_lue_hook_off, LS_IDLE},
    {LUE_HOOK_FLASH, on_holding_lue_hook_flash, LS_DIAL},
    {LNE_CALL_END, on_holding_lne_call_end, LS_CALL_END},
    {LNE_REFRESH, on_holding_lne_refresh, LS_CALL_END},
    {LNE_RETRIEVE, on_holding_lne_retrieve, LS_CONNECTED},
    {LUE_INPUT, on_holding_lue_input, LS_DIALING},
    {0, nullptr, 0},
};
constexpr line_op_row held_state_op_array[] = {
    {LUE_HOOK_OFF, on_held_lue_hook_off, LS_IDLE},
    {LNE_RETRIEVE, on_held_lne_retrieve, LS_CONNECTED},
    {LNE_CALL_END, on_held_lne_call_end, LS_CALL_END},
    {LUE_HOOK_FLASH, on_held_lue_hook_flash, LS_HELD},
    {LNE_REFRESH, on_held_lne_refresh, LS_HELD},
    {0, nullptr, 0},
};
// The call was held while it was still being set up, so LNE_RETRIEVE runs the handler for a remote
// answer instead of on_held_lne_retrieve. The table for LS_HELD_ON_REMOTE_RINGING below works the
// same way.
constexpr line_op_row held_on_dialing_state_op_array[] = {
    {LUE_HOOK_OFF, on_held_lue_hook_off, LS_IDLE},
    {LNE_RETRIEVE, on_dialing_lne_remote_answer, LS_CONNECTED},
    {LNE_CALL_END, on_held_lne_call_end, LS_CALL_END},
    {0, nullptr, 0},
};
constexpr line_op_row held_on_remote_ringing_state_op_array[] = {
    {LUE_HOOK_OFF, on_held_lue_hook_off, LS_IDLE},
    {LNE_RETRIEVE, on_dialing_lne_remote_answer, LS_CONNECTED},
    {LNE_CALL_END, on_held_lne_call_end, LS_CALL_END},
    {0, nullptr, 0},
};
// Pressing transfer again before any input abandons the transfer and returns to LS_CONNECTED. Once
// input has begun, the line is in LS_CT_WAITING, where this key has no row.
constexpr line_op_row ct_dial_state_op_array[] = {
    {LUE_HOOK_OFF, on_ct_dial_lue_hook_off, LS_IDLE},
    {LUE_INPUT, on_ct_dial_lue_input, LS_CT_WAITING},
    {LUE_TRANSFER, on_ct_dial_lue_transfer, LS_CONNECTED},
    {0, nullptr, 0},
};
// Apart from hanging up, the way out is the event of line_ct_waiting_timeout, which leads to
// LS_DIALING. A handler that enters this state therefore has to arm that timer.
constexpr line_op_row ct_waiting_state_op_array[] = {
    {LUE_HOOK_OFF, on_ct_waiting_lue_hook_off, LS_IDLE},
    {LNE_CT_WT_TIMEOUT, on_ct_waiting_lne_ct_wt_timeout, LS_DIALING},
    {0, nullptr, 0},
};
constexpr line_op_row local_ringing_state_op_array[] = {
    {LUE_HOOK_ON, on_local_ringing_lue_hook_on, LS_CONNECTED},
    {LNE_CALL_END, on_local_ringing_lne_call_end, LS_IDLE},
    {0, nullptr, 0},
};
// Losing one party does not end the line's call: the three network events all fall back to
// LS_CONNECTED, and hanging up is what leads to LS_IDLE.
constexpr line_op_row local_conf_state_op_array[] = {
    {LUE_HOOK_OFF, on_local_conf_lue_hook_off, LS_IDLE},
    {LNE_CALL_END, on_local_conf_lne_call_end, LS_CONNECTED},
    {LNE_REFRESH, on_local_conf_lne_refresh, LS_CONNECTED},
    {LNE_REINVITE_FAIL, on_local_conf_lne_reinvite_fail, LS_CONNECTED},
    {0, nullptr, 0},
};
// Logging in leads to LS_IDLE_ERROR, not LS_IDLE, because the accounts are not registered yet.
// LNE_CONNECT makes the second step.
constexpr line_op_row logout_state_op_array[] = {
    {LUE_LOGIN, on_logout_lue_login, LS_IDLE_ERROR},
    {0, nullptr, 0},
};
constexpr line_op_row hw_fail_state_op_array[] = {
    {LUE_HOOK_ON, on_idle_error_lue_hook_on, LS_DIAL_ERROR},
    {LUE_HW_OK, on_hw_fail, LS_IDLE},
    {0, nullptr, 0},
};

// Joins each state to its rows. A new state needs an entry here, its table in the assertion below,
// and a row in line_state_cmd_array if the UI is to be sent its name.
constexpr line_state_entry default_line_state_entry[] = {
    {LS_IDLE, idle_state_op_array},
    {LS_IDLE_ERROR, idle_error_state_op_array},
    {LS_DIAL, dial_state_op_array},
    {LS_DIAL_ERROR, dial_error_state_op_array},
    {LS_DIALING, dialing_state_op_array},
    {LS_REMOTE_BUSY, remote_busy_state_op_array},
    {LS_REMOTE_RINGING, remote_ringing_state_op_array},
    {LS_REMOTE_IN_PROG, remote_in_prog_state_op_array},
    {LS_CONNECTED, connected_state_op_array},
    {LS_CALL_END, call_end_state_op_array},
    {LS_RINGING, ringing_state_op_array},
    {LS_RETRIEVING, retrieving_state_op_array},
    {LS_HOLDING, holding_state_op_array},
    {LS_HELD, held_state_op_array},
    {LS_HELD_ON_DIALING, held_on_dialing_state_op_array},
    {LS_HELD_ON_REMOTE_RINGING, held_on_remote_ringing_state_op_array},
    {LS_CT_DIAL, ct_dial_state_op_array},
    {LS_CT_WAITING, ct_waiting_state_op_array},
    {LS_LOCAL_RINGING, local_ringing_state_op_array},
    {LS_LOCAL_CONF, local_conf_state_op_array},
    {LS_LOGOUT, logout_state_op_array},
    {LS_HW_FAIL, hw_fail_state_op_array},
    {0, nullptr},
};

// Tables are passed on as bare pointers without a length, so a missing end row would let a search
// run past the array. The check names each table, so a new one is covered only once it is added
// here.
static_assert(table_ends(idle_state_op_array) && table_ends(idle_error_state_op_array) &&
              table_ends(dial_state_op_array) && table_ends(dial_error_state_op_array) &&
              table_ends(dialing_state_op_array) && table_ends(remote_busy_state_op_array) &&
              table_ends(remote_ringing_state_op_array) && table_ends(remote_in_prog_state_op_array) &&
              table_ends(connected_state_op_array) && table_ends(call_end_state_op_array) &&
              table_ends(ringing_state_op_array) && table_ends(retrieving_state_op_array) &&
              table_ends(holding_state_op_array) && table_ends(held_state_op_array) &&
              table_ends(held_on_dialing_state_op_array) && table_ends(held_on_remote_ringing_state_op_array) &&
              table_ends(ct_dial_state_op_array) && table_ends(ct_waiting_state_op_array) &&
              table_ends(local_ringing_state_op_array) && table_ends(local_conf_state_op_array) &&
              table_ends(logout_state_op_array) && table_ends(hw_fail_state_op_array) &&
              table_ends(default_line_state_entry));

}  // namespace

// Pairs the table with the notifier that reports the line's state to the UI, so the handlers do
// not have to call line_send_state themselves.
const line_state_handle_t default_line_state_handle = {default_line_state_entry, line_send_state};

// The position is the mode number: slot 0 holds the table above, slots 1 to 5 the handles of modes
// 1 to 5. Changing the order would give a mode another mode's table.
const line_state_handle_t *line_mode_state_handles[6] = {
    &default_line_state_handle, &mode1_line_state_handle, &mode2_line_state_handle,
    &mode3_line_state_handle,   &mode4_line_state_handle, &mode5_line_state_handle,
};

// Ends at state -1 rather than 0, the end mark that line_state_name_of looks for.
const line_state_name line_state_cmd_array[] = {
    {LS_IDLE, "IDLE"},
    {LS_IDLE_ERROR, "IDLE-ERROR"},
    {LS_DIAL, "DIAL"},
    {LS_DIAL_ERROR, "DIAL-ERROR"},
    {LS_DIALING, "DIALING"},
    {LS_REMOTE_BUSY, "REMOTE-BUSY"},
    {LS_REMOTE_RINGING, "REMOTE-RINGING"},
    {LS_REMOTE_IN_PROG, "REMOTE-IN-PROG"},
    {LS_CONNECTED, "CONNECTED"},
    {LS_CALL_END, "CALL-END"},
    {LS_RINGING, "RINGING"},
    {LS_HOLDING, "HOLDING"},
    {LS_HELD, "HELD"},
    {LS_CT_DIAL, "CT-DIAL"},
    {LS_CT_WAITING, "CT-WAITING"},
    {LS_CONF_WAITING, "CONF-WAITING"},
    {LS_LOCAL_RINGING, "CT-FAILED"},
    {LS_LOCAL_CONF, "LOCAL-CONF"},
    {LS_LOGOUT, "LOGOUT"},
    {LS_RETRIEVING, "RETRIEVING"},
    {LS_START_IN_PROGRESS, "START-IN-PROGRESS"},
    {LS_REGISTRY_FAIL, "REGISTRY-FAIL"},
    {-1, nullptr},
};

// Scans the names in order and never returns null, so the result can go straight into a message. A
// state without a row in the array gives "UNKNOWN".
const char *line_state_name_of(int state) noexcept {
    for (const line_state_name *n = line_state_cmd_array; n->state != -1; ++n)
        if (n->state == state) return n->name;
    return "UNKNOWN";
}

// ---- construction ---------------------------------------------------------------------

void line_mgcli_release::operator()(struct mgcli *h) const noexcept { mgcli_release(h); }

// Deleter for the line's rfc3264 member. The object comes from osip_rfc3264_create and so has to
// go back through the library's own free function.
void line_rfc3264_free::operator()(struct osip_rfc3264 *cnf) const noexcept { osip_rfc3264_free(cnf); }


// Prepares a line in storage the caller provides. It returns -1 for a null line or when the
// rfc3264 object cannot be created; in the second case the fields are already set up and the
// caller still has to release the storage.
int line_init(line *l, group *owner) noexcept {
    if (!l) {
        LOG("critical:parameter is null!");
        return -1;
    }
    *l = line{};
    // This has to follow the reset above, which clears the kobj header too. The line starts out
    // marked as in place, and line_create changes the mark for lines on the heap.
    kobj_set(l, "line", owner, KOBJ_MAGIC_INPLACE, line_destroy);
    // A new line is not registered, so it starts in LS_IDLE_ERROR and waits for LNE_CONNECT. The
    // exception is UI 2 in operation mode 2, which begins in LS_START_IN_PROGRESS.
    l->state = gi_old_ui == 2 && gi_omode == 2 ? LS_START_IN_PROGRESS : LS_IDLE_ERROR;
    // Handing call_destroy to the list is what makes the line own its pending calls. The list is
    // unsorted, so calls stay in the order in which they were added, and head and tail keep their
    // meaning for hold and retrieve.
    klist_init(&l->calls, KLIST_UNSORTED, call_destroy, call_cmp);
    klist_init(&l->ct_sessions, KLIST_UNSORTED, ct_session_destroy, ct_session_cmp_common);
    l->rfc3264.reset(osip_rfc3264_create());
    return l->rfc3264 ? 0 : -1;
}

// Running out of memory here ends the process, while a failed line_init returns null, so callers
// still have to check the result.
line *line_create(group *owner) noexcept {
    auto *l = new (std::nothrow) line;
    if (!l) {
        LOG("malloc fail: %m");
        exit(-1);
    }
    if (line_init(l, owner) != 0) {
        delete l;
        return nullptr;
    }
    // Has to come after line_init, whose kobj_set would overwrite it. Without this mark
    // line_destroy would take the line for an in-place one, clear it and never free its memory.
    l->magic = KOBJ_MAGIC_HEAP;
    return l;
}

// The order matters. The timers are found through the owner chain, so they are cancelled while the
// header is intact, and nothing may call back into the line once its calls start to go. The
// untyped parameter lets this serve as the destroy callback given to kobj_set.
int line_destroy(void *p) noexcept {
    auto *l = static_cast<line *>(p);
    if (!l) return -1;
    // No armed timer may fire for a line that is gone.
    if (ktimer *t = line_timer_list(l))
        for (auto cb : line_timer_callbacks) ktimer_reset(t, cb, l);
    // Nor may the gateway's liveness connection call back into it.
    line_disconnect_mg(l);
    // The line owns its current call as much as its pending ones.
    call_destroy(std::exchange(l->call, nullptr));
    klist_destroy(&l->calls);
    klist_empty(&l->ct_sessions);
    if (l->magic == KOBJ_MAGIC_HEAP) {
        delete l;
        return 0;
    }
    // An in-place line's memory belongs to someone else, so it is emptied and not freed. The kobj
    // part is copied out first and put back after the reset, because the reset would otherwise
    // wipe the object's type and owner.
    kobj header = *l;
    *l = line{};
    static_cast<kobj &>(*l) = header;
    return 0;
}

// ---- dispatch ---------------------------------------------------------------------------

int line_post(line *l, int event) noexcept {
    if (!l) return -1;
    // The dispatcher gets the address of l->state because it writes the next state itself. The
    // table used is the one line_state_handle points to, which holds for all lines at once.
    return state_proc_event(line_state_handle, event, &l->state, l);
}

// Takes the event by pointer and returns 0 in every case, so a null argument or a failed post goes
// unnoticed by the caller.
int line_change_state(line *l, int *event) noexcept {
    if (l && event) line_post(l, *event);
    return 0;
}

// Only UI 2 gets this message. For example, on_dial_lne_disconnect stores "reason: NOT LOGIN\n",
// the table moves the line to LS_DIAL_ERROR, and this sends "DIAL-ERROR" together with that text.
// The second argument is not used.
int line_send_state(line *l, int) noexcept {
    if (!l || gi_old_ui != 2) return 0;
    char msg[CCP_MESSAGE_SIZE];
    build_state_message(msg, line_state_name_of(l->state), l->state_text);
    // Cleared only after the message has been built, so that the text of one transition does not
    // show up again in the next.
    memset(l->state_text, 0, sizeof l->state_text);
    line_ui_cmd(l, msg);
    return 0;
}

// Starts at offset 0 and so replaces whatever was gathered since the last state message. A handler
// that also shows pending calls has to set its text first and append afterwards.
void line_state_text_set(line *l, const char *fmt, ...) noexcept {
    if (!l || !fmt) return;
    va_list ap;
    va_start(ap, fmt);
    text_write(l, 0, fmt, ap);
    va_end(ap);
}

void line_state_text_append(line *l, const char *fmt, ...) noexcept {
    if (!l || !fmt) return;
    va_list ap;
    va_start(ap, fmt);
    // Appends at the current end. After "reason: NOT LOGIN\n", which is 18 characters, the next
    // text starts at offset 18. Once the buffer is full, further text is dropped silently.
    text_write(l, strnlen(l->state_text, LINE_STATE_TEXT_SIZE), fmt, ap);
    va_end(ap);
}

// ---- timers ---------------------------------------------------------------------------

ktimer *line_timer_list(line *l) noexcept {
    // The timers live in the app object and are shared by its lines. A line that is null or has no
    // app above it has no list, so the result can be null.
    app *a = l ? app_of(l) : nullptr;
    return a ? &a->timers : nullptr;
}

// A timer is known by its callback and line together, so lines can share one list and a line can
// run several timers at once. A callback armed here also has to be in line_timer_callbacks, or it
// could fire for a destroyed line.
int line_set_timer(line *l, int ms, int (*callback)(void *)) noexcept {
    ktimer *t = line_timer_list(l);
    if (!t) {
        LOG("line has no timer list");
        return -1;
    }
    return ktimer_set(t, ms, callback, l);
}

int line_reset_timer(line *l, int (*callback)(void *)) noexcept {
    ktimer *t = line_timer_list(l);
    // Without a timer list nothing can have been armed, so this counts as success and handlers may
    // cancel timers without checking first.
    return t ? ktimer_reset(t, callback, l) : 0;
}

// Three timers post LNE_LOCAL_TIMEOUT, and the state decides what it means: in LS_RINGING the call
// is given up, in LS_CONNECTED a tone is produced, in LS_CALL_END the line goes idle. A timer left
// running past its state would therefore be taken for another one, so handlers cancel it when they
// leave.
int line_incoming_call_noresponse_timeout(void *l) noexcept { return post_from_timer(l, LNE_LOCAL_TIMEOUT); }
int line_incoming_call_noanswer_forward(void *l) noexcept { return post_from_timer(l, LNE_NOANSWER_FORWARD); }
int line_call_end_timeout_timer(void *l) noexcept { return post_from_timer(l, LNE_LOCAL_TIMEOUT); }
int lne_indication_tone_timer(void *l) noexcept {
    // The call-end timer posts the same event. It is cancelled first so that a second
    // LNE_LOCAL_TIMEOUT does not follow and act on the state this one leads to.
    if (l) line_reset_timer(static_cast<line *>(l), line_call_end_timeout_timer);
    return post_from_timer(l, LNE_LOCAL_TIMEOUT);
}
int lne_caller_drop_call_timer(void *l) noexcept { return post_from_timer(l, LNE_CALLER_DROP_CALL); }
int line_ct_waiting_timeout(void *l) noexcept { return post_from_timer(l, LNE_CT_WT_TIMEOUT); }
// This and the next two callbacks replay a key as if the user had pressed it, so code that has to
// wait can arm a timer instead of posting the event from inside a handler.
int line_hook_flash_timer(void *l) noexcept { return post_from_timer(l, LUE_HOOK_FLASH); }
int line_hook_off_timer(void *l) noexcept { return post_from_timer(l, LUE_HOOK_OFF); }
int line_hook_on_timer(void *l) noexcept { return post_from_timer(l, LUE_HOOK_ON); }
int line_transfer_ex_timer(void *l) noexcept { return post_from_timer(l, LUE_TRANSFER_EX); }
int line_connect_timer(void *l) noexcept { return post_from_timer(l, LNE_CONNECT); }

// ---- searches -------------------------------------------------------------------------

int line_search_idle(void *p, void *) noexcept {
    // The searches from here on are list comparators: 0 means a match and -1 means none.
    // line_search_min_pending is the exception.
    auto *l = static_cast<line *>(p);
    if (!l) return -1;
    if (is_idle(l)) return 0;
    // With user type 2, a line that has dial tone but no number yet also counts as free. This
    // matches the LNE_CALL_IN row of LS_DIAL, which lets such a line ring.
    return gi_user_type == 2 && l->state == LS_DIAL ? 0 : -1;
}

// The key points to an int holding the line's id. The line has to be free as well, but unlike in
// line_search_idle, LS_DIAL is not accepted for any user type.
int line_search_default_and_idle(void *p, void *key) noexcept {
    auto *l = static_cast<line *>(p);
    if (!l || !key) return -1;
    return l->id == *static_cast<int *>(key) && is_idle(l) ? 0 : -1;
}

// Compares the id and nothing else, so it finds the line in any state. A caller that needs a free
// line has to check that itself or use line_search_default_and_idle.
int match_idle_line_by_id(void *p, void *key) noexcept {
    auto *l = static_cast<line *>(p);
    if (!l || !key) return -1;
    return l->id == *static_cast<int *>(key) ? 0 : -1;
}

// Narrower than is_idle: a line in LS_IDLE_IN_HELD does not match.
int line_search_error_idle(void *p, void *) noexcept {
    auto *l = static_cast<line *>(p);
    if (!l) return -1;
    return l->state == LS_IDLE || l->state == LS_IDLE_ERROR ? 0 : -1;
}

// Visits lines to find the one with the fewest pending calls and leaves it in *slot, which the
// caller has to set to null beforehand. The comparison is strict, so the earliest line wins a tie:
// counts of 2, 1 and 1 give the second line. The return value is 0 for each line and says nothing
// about a match.
int line_search_min_pending(void *p, void *slot) noexcept {
    auto *l = static_cast<line *>(p);
    auto **best = static_cast<line **>(slot);
    if (!l || !best) return 0;
    if (!*best || l->calls.count < (*best)->calls.count) *best = l;
    return 0;
}

// This search and the two after it look at the line's current call alone. Calls waiting or held in
// l->calls are not compared.
int line_search_dialog_uas(void *p, void *request) noexcept {
    auto *l = static_cast<line *>(p);
    return l && call_dialog_uas_cmp(l->call, request) == 0 ? 0 : -1;
}

int line_search_dialog_uac(void *p, void *response) noexcept {
    auto *l = static_cast<line *>(p);
    return l && call_dialog_uac_cmp(l->call, response) == 0 ? 0 : -1;
}

int line_search_trans_cmp(void *p, void *tr) noexcept {
    auto *l = static_cast<line *>(p);
    return l && call_search_inv_trans_cmp(l->call, tr) == 0 ? 0 : -1;
}

// The element here is a call, not a line as in the searches above. Only as many characters as the
// call's own Call-ID has are compared, so a key may carry more after it: "a1@h;to-tag=9" matches
// the Call-ID "a1@h".
int line_search_replaces(void *p, void *callid) noexcept {
    const char *id = callid_of(static_cast<struct call *>(p));
    if (!id || !callid) return -1;
    return strncmp(static_cast<const char *>(callid), id, strlen(id)) == 0 ? 0 : -1;
}

// ---- reports --------------------------------------------------------------------------

int get_line_id(line *l) noexcept {
    if (!l) return -1;
    // Turns an account id or a contact index into the number the UI uses: id 3 gives 2, while
    // index 0 gives 1. With several servers the account alone decides, and a line without one
    // gives -1 even if its call has a contact. Callers leave out the "#N" prefix on -1.
    if (gi_mul_svr) return l->alias ? l->alias->i_id - 1 : -1;
    if (gi_mul_num) return l->call && l->call->contact ? l->call->contact->i_index + 1 : -1;
    return -1;
}

// The result is never null, but it may point into the call's dialog, so it has to be copied if it
// is needed after the call is destroyed.
const char *call_get_user_name(struct call *c) noexcept {
    if (!c || !c->dialog || !c->dialog->remote_uri || !c->dialog->remote_uri->url) return "";
    const char *user = c->dialog->remote_uri->url->username;
    return user ? user : "";
}

// The result sits in a static buffer that the next call overwrites, so two names cannot be held at
// once without a copy.
const char *call_get_display_name(struct call *c) noexcept {
    static char name[256];
    name[0] = '\0';
    if (!c || !c->dialog || !c->dialog->remote_uri || !c->dialog->remote_uri->displayname) return name;
    const char *d = c->dialog->remote_uri->displayname;
    // A quoted display name is shown without its quotes.
    if (const char *q = strchr(d, '"')) {
        // For "Front desk" <sip:10@h> the text between the quotes is taken, giving Front desk. If
        // the closing quote is missing, the rest of the string is used.
        const char *start = q + 1;
        const char *end = strchr(start, '"');
        size_t n = end ? static_cast<size_t>(end - start) : strlen(start);
        // The length is capped at 255 before the cast, so a very long name still gives a valid int
        // precision and fits the buffer with its terminator.
        snprintf(name, sizeof name, "%.*s", static_cast<int>(n < sizeof name ? n : sizeof name - 1), start);
    } else {
        snprintf(name, sizeof name, "%s", d);
    }
    return name;
}

const char *line_get_display_name(line *l) noexcept {
    // A buffer of its own, apart from the one in call_get_display_name, whose result is copied
    // into it below. Source and target of one snprintf must not overlap.
    static char name[256];
    name[0] = '\0';
    if (!l || !l->call || !l->call->dialog) return name;
    if (l->call->pai_display && !l->call->pai_display->empty())
        snprintf(name, sizeof name, "%s", l->call->pai_display->c_str());
    else
        snprintf(name, sizeof name, "%s", call_get_display_name(l->call));
    return name;
}

// Takes the first source that has a value: the dialled number while there is no dialog, then
// pai_user, then rpid_user, then the user part of the remote address. The pointer belongs to the
// line or its call, so on_ringing_lue_hook_on copies the text before it swaps calls.
const char *line_get_user_name(line *l) noexcept {
    if (!l) return "";
    struct call *c = l->call;
    if (!c || !c->dialog) return l->dial_number.c_str();
    if (c->pai_user && !c->pai_user->empty()) return c->pai_user->c_str();
    if (c->rpid_user && !c->rpid_user->empty()) return c->rpid_user->c_str();
    return call_get_user_name(c);
}

// Formats the record into the shared gs_buffer, which has to hold GS_BUFFER_SIZE + 1 bytes, and
// returns its length. With line number 2, number 100 and name Desk, an incoming unanswered call
// gives: CDR I #2100 "Desk" 0 0.
int build_cdr_1(line *l, const char *direction, const char *number, const char *name, long long start,
                long long duration) noexcept {
    if (!l || !gs_buffer) return -1;
    const int n = get_line_id(l);
    int len;
    if ((gi_mul_svr || gi_mul_num) && n != -1)
        len = snprintf(gs_buffer, GS_BUFFER_SIZE + 1, "CDR %s #%d%s \"%s\" %lld %lld", direction ? direction : "", n,
                       number ? number : "", name ? name : "", start, duration);
    else
        len = snprintf(gs_buffer, GS_BUFFER_SIZE + 1, "CDR %s %s \"%s\" %lld %lld", direction ? direction : "",
                       number ? number : "", name ? name : "", start, duration);
    // snprintf returns the length the text would have had without a limit. The clamp turns that
    // into the length really stored when a long name has been cut.
    return len < 0 ? -1 : (len > GS_BUFFER_SIZE ? GS_BUFFER_SIZE : len);
}

// Reads the number, name and direction from l->call, so it has to run before the call is
// destroyed. The incoming argument counts only when there is no dialog. UIs other than 0 and 2 get
// no record, which is not an error.
int line_send_cdr(line *l, bool incoming, long long start, long long duration) noexcept {
    if (!l) return -1;
    // A call with a dialog knows its direction: we are the callee of an incoming one.
    if (l->call && l->call->dialog) incoming = l->call->dialog->type == CALLEE;
    // Both names are taken before anything else may overwrite the display-name buffer.
    std::string number, name;
    // Copying into std::string can throw when memory runs out, and an exception leaving a noexcept
    // function would end the program. The record is given up instead.
    try {
        number = line_get_user_name(l);
        name = line_get_display_name(l);
    } catch (...) {
        return -1;
    }
    if (dialect() == 0) {
        if (build_cdr_1(l, incoming ? "I" : "O", number.c_str(), name.c_str(), start, duration) < 0) return -1;
        // gs_buffer is shared: the queue takes its own copy at once.
        return line_ui_cmd(l, gs_buffer);
    }
    if (dialect() == 2) {
        char msg[CCP_MESSAGE_SIZE];
        build_cdr(msg, incoming ? "IN" : "OUT", number.c_str(), name.c_str(), start, duration);
        return line_ui_cmd(l, msg);
    }
    return 0;
}

// Unlike get_line_id, this takes the account from the call and not from the line. If neither
// account nor contact gives a number, nothing is sent and the result is still 0. Contact index 1
// with the word USED and number 100 gives "LINE2 USED 100".
int report_used_alias_state(line *l, const char *word, const char *number) noexcept {
    if (!l) return -1;
    if (!gi_mul_svr && !gi_mul_num) return 0;
    struct call *c = l->call;
    int n;
    if (gi_mul_svr && c && c->alias)
        n = c->alias->i_id - 1;
    else if (gi_mul_num && c && c->contact)
        n = c->contact->i_index + 1;
    else
        return 0;
    // A console phone also gets the Call-ID, because several calls may share a number and it names
    // the one it wants by that id.
    if (gi_cs_phone)
        line_ui_cmdf(l, "LINE%d %s %s,%s", n, word ? word : "", number ? number : "", callid_of(c));
    else
        line_ui_cmdf(l, "LINE%d %s %s", n, word ? word : "", number ? number : "");
    return 0;
}

// Run once for each call in l->calls. A call not yet answered is shown as INCOMING, and any other
// kind as PENDING.
int show_pending_call(void *p, void *line_arg) noexcept {
    auto *c = static_cast<struct call *>(p);
    auto *l = static_cast<line *>(line_arg);
    if (!c || !l) return 0;
    const char *word = c->kind == CALL_KIND_WAITING ? "INCOMING" : "PENDING";
    int n;
    if (gi_mul_svr && c->alias) {
        n = c->alias->i_id - 1;
    } else if (gi_mul_num && c->contact) {
        n = c->contact->i_index + 1;
    } else {
        // A server-less call has no account to number it by, so it is shown on the first button
        // with a fixed label.
        if (gi_p2p && !c->alias) line_ui_cmdf(l, "LINE1 %s P2P", word);
        return 0;
    }
    if (gi_cs_phone)
        line_ui_cmdf(l, "LINE%d %s %s,%s", n, word, call_get_user_name(c), callid_of(c));
    else
        line_ui_cmdf(l, "LINE%d %s %s", n, word, call_get_user_name(c));
    return 0;
}

int line_show_pending_call(line *l) noexcept {
    if (!l) return -1;
    if (l->calls.count > 0) {
        if (gi_pending_lbc) {
            // Sent before the calls are listed, so that buttons of calls no longer pending are
            // cleared and the list then marks the ones that remain.
            say(l, "LINEX NOPEND");
            klist_do(&l->calls, l, show_pending_call);
            return 0;
        }
        // One call is shown however many are pending. It is the head of the list, which is the one
        // normally taken back next.
        const char *user = call_get_user_name(static_cast<struct call *>(klist_first(&l->calls)));
        if (dialect() == 0) {
            line_ui_cmdf(l, "SCRI %s pending", user);
            say(l, "LED:ON");
        } else if (dialect() == 2) {
            line_state_text_append(l, "pending: %s\n", user);
        }
        return 0;
    }
    // With nothing pending, the same commands are sent without a name, to clear what an earlier
    // call left on the display. The handlers therefore call this after any change, not only when a
    // call was added.
    if (dialect() == 0) {
        say(l, "SCRI");
        say(l, "LED:OFF");
    } else if (dialect() == 2) {
        line_state_text_append(l, "pending: \n");
    }
    if (gi_mul_svr || gi_mul_num) say(l, "LINEX NOPEND");
    return 0;
}

// ---- handlers: registration, login, hardware ---------------------------------------------

int on_idle_lne_disconnect(line *l) noexcept {
    // UI 2 needs no branch here, because the move to LS_IDLE_ERROR is reported by line_send_state.
    if (dialect() == 0) say(l, "RSIP");
    if (dialect() == 1) say(l, "FAIL");
    return 0;
}

int on_idle_error_lne_connect(line *l) noexcept {
    if (dialect() == 0) {
        group *g = group_of(l);
        // Looks for the first account of the group that is registered and reports its id. If there
        // is none, or the line has no group, the plain "SVRD" is sent.
        alias *registered = nullptr;
        for (klist_item *it = g ? g->aliases.head : nullptr; it && !registered; it = it->next)
            if (static_cast<alias *>(it->obj)->i_reg_state == 1) registered = static_cast<alias *>(it->obj);
        if (registered)
            line_ui_cmdf(l, "SVRD%d", registered->i_id);
        else
            say(l, "SVRD");
    }
    if (dialect() == 1) say(l, "LOGIN");
    return 0;
}

// With several accounts, another one may connect while the line is already idle. The UI is told
// again, and the state stays LS_IDLE.
int on_idle_lne_connect(line *l) noexcept { return on_idle_error_lne_connect(l); }

int on_idle_error_lne_auth(line *l) noexcept {
    if (dialect() == 0) say(l, "AUTH");
    return 0;
}

int on_idle_error_lne_reauth(line *l) noexcept {
    if (dialect() == 0) say(l, "REAUTH");
    return 0;
}

int on_idle_error_lne_errid(line *l) noexcept {
    if (dialect() == 0) say(l, "ERRID");
    return 0;
}

// The user has the handset up, so the dial tone has to give way to busy: "idle" clears the
// dialling display before "bz" is sent.
int on_dial_lne_disconnect(line *l) noexcept {
    if (dialect() == 0) {
        say(l, "RSIP");
        say(l, "idle");
        say(l, "bz");
    } else if (dialect() == 2) {
        line_state_text_set(l, "reason: NOT LOGIN\n");
    } else {
        say(l, "FAIL");
    }
    return 0;
}

// The reverse of on_dial_lne_disconnect: the handset is still up, so after the server is reported
// back, the dialling display and the dial tone follow without the user having to hang up first.
int on_dial_error_lne_connect(line *l) noexcept {
    if (dialect() == 0) {
        say(l, "SVRD");
        say(l, "dial");
        say(l, "dl");
    }
    if (dialect() == 1) say(l, "LOGIN");
    return 0;
}

int on_idle_lne_refresh(line *l) noexcept { return line_show_pending_call(l); }

int on_idle_lue_logout(line *l) noexcept {
    group *g = group_of(l);
    ktimer *timers = line_timer_list(l);
    if (!g || !timers) return -1;
    // All accounts of the group are unregistered, not just this line's own, so logging out on one
    // line affects the others of its group.
    for (klist_item *it = g->aliases.head; it; it = it->next) alias_unregister(static_cast<alias *>(it->obj), timers);
    return 0;
}

int on_logout_lue_login(line *l) noexcept {
    group *g = group_of(l);
    ktimer *timers = line_timer_list(l);
    if (!g || !timers) return -1;
    for (klist_item *it = g->aliases.head; it; it = it->next) alias_register(static_cast<alias *>(it->obj), timers);
    say(l, "login");
    // An account that needs no registration makes the line usable at once; no
    // success will come to post LNE_CONNECT. It cannot be posted from here: the
    // line only enters its next state when this handler returns.
    bool usable = false;
    for (klist_item *it = g->aliases.head; it && !usable; it = it->next) {
        auto *a = static_cast<alias *>(it->obj);
        usable = a->i_expires == 0 && a->i_reg_state == 1;
        if (!gi_mul_svr) break;  // one account at a time: only the first counts
    }
    // A delay of 0 ms puts the event off until this handler has returned and the line is in
    // LS_IDLE_ERROR. LNE_CONNECT then finds its row there and moves the line to LS_IDLE.
    if (usable) line_set_timer(l, 0, line_connect_timer);
    return 0;
}
int on_dial_lne_refresh(line *l) noexcept { return line_show_pending_call(l); }

// These handlers have nothing to do themselves: the state change in their table row is the whole
// effect. on_hw_fail serves both the failure and the recovery row.
int on_registry_fail(line *) noexcept { return 0; }
int on_hw_fail(line *) noexcept { return 0; }
int on_remote_busy_lne_disconnect(line *) noexcept { return 0; }

// ---- handlers: handset lifted, replaced before dialling ----------------------------------

int on_idle_lue_hook_on(line *l) noexcept {
    // In these event names HOOK_ON means the handset is lifted and HOOK_OFF that it is put down,
    // which is why this handler starts the dial tone.
    if (dialect() == 0) {
        say(l, "dial");
        say(l, "dl");
    } else if (dialect() == 1) {
        say(l, "dl");
    }
    return 0;
}

int on_idle_error_lue_hook_on(line *l) noexcept {
    // Server-less operation needs no registration: dial tone as usual.
    if (gi_p2p) return on_idle_lue_hook_on(l);
    if (dialect() == 0) {
        say(l, "idle");
        say(l, "bz");
    } else if (dialect() == 2) {
        line_state_text_set(l, "reason: NOT LOGIN\n");
    } else {
        say(l, "hu");
    }
    return 0;
}

// Stops the tone before the display goes idle, then shows the pending calls again, since "idle"
// may have replaced them. UI 2 only needs the pending text, as the new state is sent after the
// handler.
int on_dial_lue_hook_off(line *l) noexcept {
    if (dialect() == 0) {
        say(l, "ss");
        say(l, "idle");
        line_show_pending_call(l);
    } else if (dialect() == 2) {
        line_show_pending_call(l);
    }
    // Dropped because no call was placed, so that the value is not carried into the next call from
    // this line.
    l->rpid.reset();
    return 0;
}

int on_dial_error_lue_hook_off(line *l) noexcept { return on_dial_lue_hook_off(l); }
