// Operation modes 1-5: their tables and the handlers only they use. The REFERs
// of these modes hand calls to the server: a blind REFER of the held call to the
// dialled number, or a REFER with Replaces that joins the held call to the call
// in progress; either way a transfer session follows the REFER's outcome.
#include "line/modes.h"

#include <cstdio>
#include <string>
#include <utility>

#include "core/app.h"
#include "core/log.h"
#include "line/call.h"
#include "line/call_api.h"
#include "line/connected.h"
#include "line/hold.h"
#include "line/incoming.h"
#include "line/outgoing.h"
#include "line/session.h"
#include "line/transfer.h"
#include "ui/uitrans.h"

namespace {

// The UI protocol of the handset program, read afresh at each use. Handlers test it for 0 and 2; a
// say outside such a test goes out in whatever dialect is set.
int dialect() noexcept { return gi_old_ui; }

void say(line *l, const char *text) noexcept { line_ui_cmd(l, text); }

// Milliseconds in which hanging up still means a blind transfer in mode 2.
constexpr int CT_WAITING_MS = 2000;
// Milliseconds from the busy or call-end display to line_call_end_timeout_timer.
constexpr int CALL_END_TREATMENT_MS = 30000;

// dial_number from the last text typed; false when memory is short.
bool take_input(line *l, bool trim) noexcept {
    // The handlers are noexcept, so a bad_alloc from the string copy has to stop here; escaping,
    // it would end the program.
    try {
        l->dial_number = l->input;
        // If trimming throws, dial_number already holds the untrimmed text. Callers therefore give
        // up on false and do not read the number.
        if (trim) line_trim_dial_number(l->dial_number);
        return true;
    } catch (...) {
        LOG("no memory for the dialled number");
        return false;
    }
}

// From here the call is on no list, so the caller has to place it: back at the head, with a
// session, or ended. Null is read as "nothing is held".
call *pop_pending(line *l) noexcept { return static_cast<call *>(klist_pop(&l->calls)); }

// A call that could not be handed over waits at the head again.
void push_back_at_head(line *l, call *c) noexcept {
    // The head is where pop_pending takes from, so the next attempt picks the same call. If the
    // push fails nobody owns the call, and it is destroyed rather than leaked. A null call is
    // ignored.
    if (c && klist_push(&l->calls, c) != 0) {
        LOG("pending call lost");
        call_destroy(c);
    }
}

// A start_time of 0 means the call has no start yet, and gives 0 instead of the whole clock value.
// With start_time 1000 and the clock at 1042 the result is 42; a null call also gives 0.
long long seconds_since(const call *c) noexcept { return c && c->start_time ? line_now_seconds() - c->start_time : 0; }

// "Call-ID;to-tag=REMOTE;from-tag=LOCAL" naming a call's dialog; empty when the
// call has none. The text goes into the REFER unescaped: the SIP stack escapes
// the header of the Refer-To URI as it writes it.
std::string replaces_of(const call *c) {
    // The strings may throw for lack of memory; this function is not noexcept, and its callers
    // catch.
    const osip_dialog_t *d = c ? c->dialog.get() : nullptr;
    if (!d || !d->call_id) return {};
    std::string r = d->call_id;
    // The value is read by the far end of the named dialog, whose own tag is our remote one, so
    // remote goes into to-tag. Call-ID "abc", remote "r1" and local "l2" give
    // "abc;to-tag=r1;from-tag=l2"; a missing tag leaves its value blank.
    r += ";to-tag=";
    r += d->remote_tag ? d->remote_tag : "";
    r += ";from-tag=";
    r += d->local_tag ? d->local_tag : "";
    return r;
}

// A transfer session that follows a REFER just sent: `first` was referred,
// `second` (may be null) is the call the REFER replaces. The session owns both.
void start_session(line *l, call *first, call *second) noexcept {
    // On success the calls belong to the session and must not be touched again by the caller. On
    // failure they are still ours, and the REFER has already gone, so they are released below
    // instead of being put back.
    if (ct_session_add_transferor(l, first, second)) return;
    LOG("no transfer session: the calls are released");
    phone *p = line_phone(l);
    // The second slot is null after a blind transfer, hence the test inside the loop.
    for (call *c : {first, second}) {
        if (!c) continue;
        // Media is closed while the call still exists, as close_media needs it.
        line_calls->close_media(p, c);
        call_destroy(c);
    }
}

// The held call at the head is REFERred to dial_number. False when there is no
// held call; `referred` tells whether the REFER went out (if not, the call waits
// at the head again).
bool refer_held_call(line *l, bool *referred) noexcept {
    *referred = false;
    // The call leaves the list before the REFER is tried, so each path below must give it a place
    // again.
    call *held = pop_pending(l);
    if (!held) return false;
    LOG("blind transfer to %s", l->dial_number.c_str());
    // The null last argument means no Replaces, which makes the transfer blind.
    if (line_calls->refer(line_phone(l), held, l->dial_number.c_str(), nullptr) != 0) {
        LOG("refer error!");
        push_back_at_head(l, held);
        // True with `referred` still false: there was a held call, and it is back at the head for
        // another try.
        return true;
    }
    *referred = true;
    // Ownership passes here; `held` may already be destroyed when start_session returns.
    start_session(l, held, nullptr);
    return true;
}

// The attended transfer the server completes: the held call at the head is
// REFERred to dial_number with Replaces naming the current call, which the
// session keeps until the transfer settles. A REFER that cannot be sent leaves
// both calls where they were and refuses.
int refer_with_replaces(line *l) noexcept {
    // Both calls are checked before anything is popped, so this refusal has nothing to undo.
    if (!l->call || !klist_first(&l->calls)) {
        LOG("no pending call!");
        return -1;
    }
    std::string replaces;
    try {
        // Built before the held call is popped: if memory runs out here, the list and the current
        // call are still as they were.
        replaces = replaces_of(l->call);
    } catch (...) {
        LOG("no memory for the Replaces value");
        return -1;
    }
    LOG("replaces: %s", replaces.c_str());
    call *held = pop_pending(l);
    // An empty text, from a current call without a dialog, becomes null, so the REFER goes out
    // without Replaces.
    if (line_calls->refer(line_phone(l), held, l->dial_number.c_str(), replaces.empty() ? nullptr : replaces.c_str()) !=
        0) {
        LOG("refer error!");
        // Only the held call was moved, so putting it back restores the starting position; l->call
        // has not been changed yet.
        push_back_at_head(l, held);
        return -1;
    }
    if (dialect() == 0) say(l, "idle");
    line_show_pending_call(l);
    // The exchange clears l->call in the same step that gives the call away. The line must not
    // keep the pointer, because start_session either hands the call to a session or destroys it.
    start_session(l, held, std::exchange(l->call, nullptr));
    l->xfer_mode = 0;
    // Zero even if no session could be made: the REFER is out and the line no longer has either
    // call.
    return 0;
}

// Refusal of a failed INVITE, as on dialling from LS_DIAL.
void invite_failed(line *l, int r) noexcept {
    // Only dialect 0 gets a display and the busy tone command; in the others the handler's -1 is
    // the only sign.
    if (dialect() == 0) {
        say(l, "ss");
        // An invite result of -2 shows "NOT REGISTERED"; other failures, such as -1, show "LINE
        // ERROR".
        line_ui_cmdf(l, "display %s", r == -2 ? "NOT REGISTERED" : "LINE ERROR");
        say(l, "bz");
    }
}

// Outgoing, with start and duration 0, as fits a call given up before it was answered.
void send_cdr_out(line *l) noexcept { line_send_cdr(l, false, 0, 0); }

// The dialect-0 record of an outgoing call, whatever the dialect.
void send_cdr1_out(line *l) noexcept {
    // Copies, because the display name sits in a buffer that a later lookup overwrites. If they
    // cannot be made the record is dropped and the handler carries on.
    std::string number, name;
    try {
        number = line_get_user_name(l);
        name = line_get_display_name(l);
    } catch (...) {
        return;
    }
    // build_cdr_1 leaves its text in the shared gs_buffer, so it is sent at once, before another
    // use of the buffer. A negative result means there is no record to send.
    if (build_cdr_1(l, "O", number.c_str(), name.c_str(), 0, 0) >= 0) line_ui_cmd(l, gs_buffer);
}

// Mode 5 holds the current call (the hold key, or a flash for a second call)
// while fewer than gi_max_pending_call - 1 calls are held.
bool mode5_hold(line *l) noexcept {
    if (!l->call) return false;
    // With gi_max_pending_call at 4 the limit is 3: counts 0 to 2 pass, so at most three calls end
    // up held. The cast keeps the comparison signed; a setting of 0 gives a limit of -1, which
    // refuses every hold.
    if (static_cast<int>(l->calls.count) >= gi_max_pending_call - 1) {
        LOG("disable retrieve");
        return false;
    }
    // Sent while the call is still l->call, so a failure needs no clean-up and the conversation
    // goes on. The far end's answer comes later; a 488 is dealt with by lne_invite_fail.
    if (line_calls->reinvite(line_phone(l), l, 0) != 0) {
        LOG("reinvite failed!");
        return false;
    }
    call *c = std::exchange(l->call, nullptr);
    c->kind = CALL_KIND_HELD;
    // Added at the tail, while pop_pending takes from the head: the call held first is the first
    // to be transferred.
    if (klist_push_back(&l->calls, c) != 0) {
        // The call found no place on the list, so it becomes the current one again instead of
        // being lost.
        l->call = c;
        return false;
    }
    return true;
}

// The pending call whose hold re-INVITE the far end has just refused with 488
// (the answer is on its re-INVITE transaction), taken out of the pending calls.
int reinvite_refused(void *obj, void *) noexcept {
    // Returns 0 for a match and -1 otherwise, like a comparison function. A call with no re-INVITE
    // transaction, or with one not yet answered, does not match.
    const call *c = static_cast<const call *>(obj);
    const osip_transaction_t *tr = c ? c->reinvite_tr : nullptr;
    return tr && tr->last_response && tr->last_response->status_code == 488 ? 0 : -1;
}

call *take_refused_call(line *l) noexcept {
    // The call held last is the likeliest: the last match wins.
    void *found = nullptr;
    // New held calls go to the tail, so the walk runs to the end instead of stopping at the first
    // match. For A (488), B (200), C (488) it picks C.
    for (klist_item *it = l->calls.head; it; it = it->next)
        if (reinvite_refused(it->obj, nullptr) == 0) found = it->obj;
    // Removed by comparison with the pointer found above. Null comes back when no call was
    // refused, and the caller must check for it.
    return found ? static_cast<call *>(klist_remove_get(&l->calls, found, call_simple_cmp)) : nullptr;
}

// ---- the tables ---------------------------------------------------------------------

// A state a mode leaves out: its entry has no rows, so the line ignores every
// event there.
constexpr line_op_row left_out[] = {
    {0, nullptr, 0},
};

// Input leads straight to LS_IDLE, not to LS_CT_WAITING: the REFER goes out at once, so there is
// no second call to wait for.
constexpr line_op_row mode1_ct_dial_state_op_array[] = {
    {LUE_HOOK_OFF, on_ct_dial_lue_hook_off, LS_IDLE},
    {LUE_INPUT, on_mode1_ct_dial_lue_input, LS_IDLE},
    {LUE_TRANSFER, on_ct_dial_lue_transfer, LS_CONNECTED},
    {0, nullptr, 0},
};
// Only the differences from the default table are listed. A left_out entry is not the same as a
// missing one: it replaces the default rows with none.
constexpr line_state_entry mode1_line_state_entry[] = {
    {LS_CT_DIAL, mode1_ct_dial_state_op_array},
    {LS_CT_WAITING, left_out},
    {LS_HELD_ON_REMOTE_RINGING, left_out},
    {0, nullptr},
};

// Calls are accepted before registration has finished, as LNE_CALL_IN has a row here. Going
// off-hook runs its handler but does not lead to dialling.
constexpr line_op_row start_in_progress_state_op_array[] = {
    {LUE_HOOK_ON, on_idle_error_lue_hook_on, LS_START_IN_PROGRESS},
    {LNE_CONNECT, on_idle_error_lne_connect, LS_IDLE},
    {LNE_CALL_IN, on_idle_lne_call_in, LS_RINGING},
    {LNE_DISCONNECT, on_idle_lne_disconnect, LS_IDLE_ERROR},
    {LNE_AUTH, on_idle_error_lne_auth, LS_REGISTRY_FAIL},
    {LNE_REAUTH, on_idle_error_lne_reauth, LS_REGISTRY_FAIL},
    {LNE_ERRID, on_idle_error_lne_errid, LS_REGISTRY_FAIL},
    {LNE_REGISTRY_FAIL, on_registry_fail, LS_REGISTRY_FAIL},
    {LUE_HW_FAIL, on_hw_fail, LS_HW_FAIL},
    {0, nullptr, 0},
};
constexpr line_op_row mode2_idle_state_op_array[] = {
    {LUE_HOOK_ON, on_idle_lue_hook_on, LS_DIAL},
    {LNE_DISCONNECT, on_idle_lne_disconnect, LS_IDLE_ERROR},
    {LNE_CALL_IN, on_idle_lne_call_in, LS_RINGING},
    {LNE_REFRESH, on_idle_lne_refresh, LS_IDLE},
    {LNE_LOCAL_RING, on_idle_lne_local_ring, LS_LOCAL_RINGING},
    {LUE_LOGOUT, on_idle_lue_logout, LS_LOGOUT},
    {LNE_RETRIEVE, on_idle_lne_retrieve, LS_RETRIEVING},
    {LNE_REGISTRY_FAIL, on_registry_fail, LS_REGISTRY_FAIL},
    {0, nullptr, 0},
};
// There is no LNE_CALL_IN row: an incoming call is not rung until LNE_CONNECT has brought the line
// back to LS_IDLE.
constexpr line_op_row registry_failed_state_op_array[] = {
    {LNE_AUTH, on_idle_error_lne_auth, LS_REGISTRY_FAIL},
    {LNE_REAUTH, on_idle_error_lne_reauth, LS_REGISTRY_FAIL},
    {LNE_ERRID, on_idle_error_lne_errid, LS_REGISTRY_FAIL},
    {LNE_CONNECT, on_idle_error_lne_connect, LS_IDLE},
    {LUE_HOOK_ON, on_idle_error_lue_hook_on, LS_REGISTRY_FAIL},
    {LNE_DISCONNECT, on_idle_lne_disconnect, LS_IDLE_ERROR},
    {LUE_HW_FAIL, on_hw_fail, LS_HW_FAIL},
    {0, nullptr, 0},
};
// LUE_INPUT leads to LS_DIALING even when a held call makes the handler start a timer instead of
// an INVITE, so LS_DIALING also covers that two-second wait.
constexpr line_op_row mode2_dial_state_op_array[] = {
    {LUE_HOOK_OFF, on_dial_lue_hook_off, LS_IDLE},
    {LUE_INPUT, on_mode2_dial_lue_input, LS_DIALING},
    {LNE_DISCONNECT, on_dial_lne_disconnect, LS_DIAL_ERROR},
    {LUE_HOLD, on_dial_lue_hold, LS_CONNECTED},
    {LUE_HOOK_FLASH, on_dial_lue_hook_flash, LS_CONNECTED},
    {LUE_RETRIEVE, on_dial_lue_hook_flash, LS_CONNECTED},
    {LUE_TRANSFER, on_dial_lue_transfer, LS_CT_DIAL},
    {LNE_REFRESH, on_dial_lne_refresh, LS_DIAL},
    {LNE_RETRIEVE, on_dial_lne_retrieve, LS_CONNECTED},
    {0, nullptr, 0},
};
// LNE_CT_WT_TIMEOUT belongs to the wait for a blind transfer. It stays in LS_DIALING, because the
// number is called only then and its progress events arrive here.
constexpr line_op_row mode2_dialing_state_op_array[] = {
    {LUE_HOOK_OFF, on_mode2_dialing_lue_hook_off, LS_IDLE},
    {LNE_TIMEOUT, on_dialing_lne_timeout, LS_CALL_END},
    {LNE_REMOTE_BUSY, on_dialing_lne_remote_busy, LS_REMOTE_BUSY},
    {LNE_REMOTE_RINGING, on_dialing_lne_remote_ringing, LS_REMOTE_RINGING},
    {LNE_REMOTE_IN_PROG, on_dialing_lne_remote_in_prog, LS_REMOTE_IN_PROG},
    {LNE_REMOTE_ANSWER, on_dialing_lne_remote_answer, LS_CONNECTED},
    {LUE_HOOK_FLASH, on_dialing_lue_hook_flash, LS_DIALING},
    {LUE_TRANSFER, on_mode2_dialing_lue_transfer, LS_CONNECTED},
    {LNE_CT_WT_TIMEOUT, on_ct_waiting_lne_ct_wt_timeout, LS_DIALING},
    {0, nullptr, 0},
};
// Transfer ends in LS_IDLE because both calls go to the session. A conference stays in
// LS_CONNECTED, as both calls remain with the line until the server has answered.
constexpr line_op_row mode2_connected_state_op_array[] = {
    {LUE_HOOK_OFF, on_connected_lue_hook_off, LS_IDLE},
    {LUE_INPUT, on_connected_lue_input, LS_CONNECTED},
    {LNE_CALL_END, on_connected_lne_call_end, LS_CALL_END},
    {LUE_HOLD, on_connected_lue_hold, LS_HOLDING},
    {LUE_HOOK_FLASH, on_connected_lue_hook_flash, LS_DIAL},
    {LUE_RETRIEVE, on_connected_lue_hook_flash, LS_DIAL},
    {LUE_TRANSFER, on_mode2_connected_lue_transfer, LS_IDLE},
    {LUE_LOCAL_CONF, on_mode2_connected_lue_conf, LS_CONNECTED},
    {LNE_HELD, on_connected_lne_held, LS_HELD},
    {LNE_REFRESH, on_connected_lne_refresh, LS_CONNECTED},
    // The server's answer to the conference REFER.
    {LNE_SUCCESS, on_mode2_conf_waiting_lne_success, LS_CONNECTED},
    {LNE_FAIL, on_mode2_conf_waiting_lne_fail, LS_CONNECTED},
    {0, nullptr, 0},
};
constexpr line_op_row mode2_held_state_op_array[] = {
    {LUE_HOOK_OFF, on_held_lue_hook_off, LS_IDLE},
    {LNE_RETRIEVE, on_held_lne_retrieve, LS_CONNECTED},
    {LNE_CALL_END, on_held_lne_call_end, LS_CALL_END},
    {LUE_HOOK_FLASH, on_held_lue_hook_flash, LS_HELD},
    {LNE_REMOTE_BUSY, on_mode2_on_held_lne_remote_busy, LS_REMOTE_BUSY},
    {LNE_REFRESH, on_held_lne_refresh, LS_HELD},
    {0, nullptr, 0},
};
constexpr line_op_row mode2_conf_waiting_state_op_array[] = {
    {LNE_SUCCESS, on_mode2_conf_waiting_lne_success, LS_CONNECTED},
    {LNE_FAIL, on_mode2_conf_waiting_lne_fail, LS_CONNECTED},
    {0, nullptr, 0},
};
// LS_LOCAL_CONF is left out because this mode asks the server for the conference with a REFER.
constexpr line_state_entry mode2_line_state_entry[] = {
    {LS_START_IN_PROGRESS, start_in_progress_state_op_array},
    {LS_IDLE, mode2_idle_state_op_array},
    {LS_REGISTRY_FAIL, registry_failed_state_op_array},
    {LS_DIAL, mode2_dial_state_op_array},
    {LS_DIALING, mode2_dialing_state_op_array},
    {LS_CONNECTED, mode2_connected_state_op_array},
    {LS_HELD, mode2_held_state_op_array},
    {LS_CONF_WAITING, mode2_conf_waiting_state_op_array},
    {LS_LOCAL_CONF, left_out},
    {LS_HELD_ON_REMOTE_RINGING, left_out},
    {0, nullptr},
};

// A row has one next state, so the two kinds of transfer need two events: LUE_TRANSFER joins a
// held call and ends in LS_IDLE, LUE_TRANSFER_EX starts dialling a target in LS_CT_DIAL.
constexpr line_op_row mode3_connected_state_op_array[] = {
    {LUE_HOOK_OFF, on_connected_lue_hook_off, LS_IDLE},
    {LUE_INPUT, on_connected_lue_input, LS_CONNECTED},
    {LNE_CALL_END, on_connected_lne_call_end, LS_CALL_END},
    {LUE_HOLD, on_connected_lue_hold, LS_HOLDING},
    {LUE_HOOK_FLASH, on_connected_lue_hook_flash, LS_DIAL},
    {LUE_RETRIEVE, on_connected_lue_hook_flash, LS_DIAL},
    {LUE_TRANSFER, on_mode3_connected_lue_transfer, LS_IDLE},
    {LUE_TRANSFER_EX, on_mode3_connected_lue_transfer_ex, LS_CT_DIAL},
    {LNE_HELD, on_connected_lne_held, LS_HELD},
    {LNE_REFRESH, on_connected_lne_refresh, LS_CONNECTED},
    {LUE_LOCAL_CONF, on_connected_lue_local_conf, LS_LOCAL_CONF},
    {0, nullptr, 0},
};
constexpr line_state_entry mode3_line_state_entry[] = {
    {LS_CONNECTED, mode3_connected_state_op_array},
    {LS_HELD_ON_REMOTE_RINGING, left_out},
    {0, nullptr},
};

// LNE_CALL_IN goes straight to LS_CONNECTED without ringing, because the call offered here is the
// one the user was already on.
constexpr line_op_row mode4_idle_in_held_state_op_array[] = {
    {LUE_HOOK_ON, on_idle_lue_hook_on, LS_DIAL},
    {LNE_DISCONNECT, on_idle_lne_disconnect, LS_IDLE_ERROR},
    {LNE_CALL_IN, mode4_on_idle_in_held_lne_call_in, LS_CONNECTED},
    {LNE_LOCAL_RING, on_idle_lne_local_ring, LS_LOCAL_RINGING},
    {LNE_CONNECT, on_idle_lne_connect, LS_IDLE},
    {LUE_LOGOUT, on_idle_lue_logout, LS_LOGOUT},
    {LNE_RETRIEVE, on_idle_lne_retrieve, LS_RETRIEVING},
    // Hanging up ends the wait for the server's re-offer: a later call rings.
    {LUE_HOOK_OFF, on_call_end_lue_hook_off, LS_IDLE},
    {0, nullptr, 0},
};
// After the number is sent the line stays in LS_REFER with its call, until the far end is busy,
// the call ends or the user hangs up.
constexpr line_op_row mode4_refer_state_op_array[] = {
    {LUE_HOOK_OFF, on_dial_lue_hook_off, LS_IDLE},
    {LUE_INPUT, on_mode4_refer_lue_input, LS_REFER},
    {LNE_DISCONNECT, on_dial_lne_disconnect, LS_DIAL_ERROR},
    {LNE_REMOTE_BUSY, on_dialing_lne_remote_busy, LS_REMOTE_BUSY},
    {LNE_CALL_END, on_connected_lne_call_end, LS_CALL_END},
    {0, nullptr, 0},
};
// A flash does not change the state by itself. The line moves to LS_IDLE_IN_HELD only when
// LNE_RETRIEVE follows.
constexpr line_op_row mode4_connected_state_op_array[] = {
    {LUE_HOOK_OFF, on_connected_lue_hook_off, LS_IDLE},
    {LUE_INPUT, on_connected_lue_input, LS_CONNECTED},
    {LNE_CALL_END, on_connected_lne_call_end, LS_CALL_END},
    {LUE_HOLD, on_connected_lue_hold, LS_HOLDING},
    {LUE_HOOK_FLASH, on_mode4_connected_lue_hook_flash, LS_CONNECTED},
    {LNE_HELD, on_connected_lne_held, LS_HELD},
    {LNE_RETRIEVE, mode4_on_connected_lne_retrieve, LS_IDLE_IN_HELD},
    {LNE_REFRESH, on_connected_lne_refresh, LS_CONNECTED},
    {0, nullptr, 0},
};
constexpr line_state_entry mode4_line_state_entry[] = {
    {LS_IDLE_IN_HELD, mode4_idle_in_held_state_op_array},
    {LS_REFER, mode4_refer_state_op_array},
    {LS_CONNECTED, mode4_connected_state_op_array},
    {LS_HELD_ON_REMOTE_RINGING, left_out},
    {0, nullptr},
};

// LNE_INVITE_FAIL is handled while dialling because the flash moved on without waiting for the
// answer to its hold re-INVITE; a late 488 puts the user back in that call.
constexpr line_op_row mode5_dial_state_op_array[] = {
    {LUE_HOOK_OFF, on_dial_lue_hook_off, LS_IDLE},
    {LUE_INPUT, mode5_on_dial_lue_input, LS_DIALING},
    {LNE_DISCONNECT, on_dial_lne_disconnect, LS_DIAL_ERROR},
    {LUE_HOLD, on_dial_lue_hold, LS_CONNECTED},
    {LUE_HOOK_FLASH, on_dial_lue_hook_flash, LS_CONNECTED},
    {LUE_TRANSFER, on_dial_lue_transfer, LS_CT_DIAL},
    {LNE_REFRESH, on_dial_lne_refresh, LS_DIAL},
    {LNE_RETRIEVE, on_dial_lne_retrieve, LS_CONNECTED},
    {LNE_INVITE_FAIL, mode5_on_dial_lne_invite_fail, LS_CONNECTED},
    {0, nullptr, 0},
};
// LUE_BLIND_TRANSFER lets the user leave before the dialled party answers; the ringing and
// in-progress tables have the same row.
constexpr line_op_row mode5_dialing_state_op_array[] = {
    {LUE_HOOK_OFF, on_dialing_lue_hook_off, LS_IDLE},
    {LNE_TIMEOUT, on_dialing_lne_timeout, LS_CALL_END},
    {LNE_REMOTE_BUSY, on_dialing_lne_remote_busy, LS_REMOTE_BUSY},
    {LNE_REMOTE_RINGING, on_dialing_lne_remote_ringing, LS_REMOTE_RINGING},
    {LNE_REMOTE_IN_PROG, on_dialing_lne_remote_in_prog, LS_REMOTE_IN_PROG},
    {LNE_REMOTE_ANSWER, on_dialing_lne_remote_answer, LS_CONNECTED},
    {LUE_HOOK_FLASH, on_dialing_lue_hook_flash, LS_DIALING},
    {LUE_TRANSFER, on_dialing_lue_transfer, LS_CONNECTED},
    {LUE_BLIND_TRANSFER, mode5_on_dialing_lue_blind_transfer, LS_IDLE},
    {0, nullptr, 0},
};
constexpr line_op_row mode5_remote_ringing_state_op_array[] = {
    {LUE_HOOK_OFF, on_remote_ringing_lue_hook_off, LS_IDLE},
    {LNE_REMOTE_ANSWER, on_remote_ringing_lne_remote_answer, LS_CONNECTED},
    {LNE_TIMEOUT, on_remote_ringing_lne_timeout, LS_CALL_END},
    {LNE_REMOTE_BUSY, on_remote_ringing_lne_remote_busy, LS_REMOTE_BUSY},
    {LUE_HOOK_FLASH, on_remote_ringing_lue_hook_flash, LS_REMOTE_RINGING},
    {LUE_TRANSFER, on_remote_ringing_lue_transfer, LS_CONNECTED},
    {LUE_BLIND_TRANSFER, mode5_on_remote_ringing_lue_blind_transfer, LS_IDLE},
    {0, nullptr, 0},
};
constexpr line_op_row mode5_remote_in_prog_state_op_array[] = {
    {LUE_HOOK_OFF, on_remote_in_prog_lue_hook_off, LS_IDLE},
    {LNE_REMOTE_ANSWER, on_remote_in_prog_lne_remote_answer, LS_CONNECTED},
    {LNE_TIMEOUT, on_remote_in_prog_lne_timeout, LS_CALL_END},
    {LNE_REMOTE_BUSY, on_remote_in_prog_lne_remote_busy, LS_REMOTE_BUSY},
    {LUE_HOOK_FLASH, on_remote_in_prog_lue_hook_flash, LS_REMOTE_IN_PROG},
    {LUE_TRANSFER, on_remote_in_prog_lue_transfer, LS_CONNECTED},
    {LUE_BLIND_TRANSFER, mode5_on_remote_in_prog_lue_blind_transfer, LS_IDLE},
    {0, nullptr, 0},
};
constexpr line_op_row mode5_connected_state_op_array[] = {
    {LUE_HOOK_OFF, on_connected_lue_hook_off, LS_IDLE},
    {LUE_INPUT, on_connected_lue_input, LS_CONNECTED},
    {LNE_CALL_END, on_connected_lne_call_end, LS_CALL_END},
    {LUE_HOLD, mode5_on_connected_lue_hold, LS_HOLDING},
    {LUE_HOOK_FLASH, mode5_on_connected_lue_hook_flash, LS_DIAL},
    {LUE_TRANSFER, on_connected_lue_transfer, LS_CT_DIAL},
    {LNE_HELD, on_connected_lne_held, LS_HELD},
    {LNE_REFRESH, on_connected_lne_refresh, LS_CONNECTED},
    {LUE_LOCAL_CONF, on_connected_lue_local_conf, LS_LOCAL_CONF},
    {LNE_LOCAL_TIMEOUT, on_connected_lne_gen_indication_tone, LS_CONNECTED},
    {LNE_REMOTE_BUSY, mode5_on_connected_lne_remote_busy, LS_REMOTE_BUSY},
    {0, nullptr, 0},
};
// The calls of this state are in l->calls, and l->call is normally null, since mode5_hold has
// moved the call over. LNE_REFRESH here reports the end of a held call, hence LS_CALL_END.
constexpr line_op_row mode5_holding_state_op_array[] = {
    {LUE_HOLD, on_holding_lue_hold, LS_CONNECTED},
    {LNE_HELD, on_holding_lne_held, LS_HELD},
    {LUE_HOOK_OFF, on_holding_lue_hook_off, LS_IDLE},
    {LUE_HOOK_FLASH, on_holding_lue_hook_flash, LS_DIAL},
    {LNE_RETRIEVE, mode5_on_holding_lne_retrieve, LS_CONNECTED},
    {LNE_CALL_END, on_holding_lne_call_end, LS_CALL_END},
    {LNE_REFRESH, mode5_on_holding_lne_refresh, LS_CALL_END},
    {LNE_INVITE_FAIL, mode5_on_holding_lne_invite_fail, LS_CONNECTED},
    {LNE_REMOTE_BUSY, mode5_on_holding_lne_remote_busy, LS_REMOTE_BUSY},
    {0, nullptr, 0},
};
constexpr line_op_row mode5_ct_dial_state_op_array[] = {
    {LUE_HOOK_OFF, on_ct_dial_lue_hook_off, LS_IDLE},
    {LUE_INPUT, mode5_on_ct_dial_lue_input, LS_CT_WAITING},
    {LUE_TRANSFER, on_ct_dial_lue_transfer, LS_CONNECTED},
    {0, nullptr, 0},
};
// Three events share one handler, so hanging up, the transfer key and the hold key all complete
// the transfer. Ringing keeps LS_CT_WAITING, so that hanging up keeps this meaning until the
// target answers.
constexpr line_op_row mode5_ct_waiting_state_op_array[] = {
    {LUE_HOOK_OFF, mode5_on_ct_waiting_lue_hook_off, LS_IDLE},
    {LUE_BLIND_TRANSFER, mode5_on_ct_waiting_lue_hook_off, LS_IDLE},
    {LUE_HOLD, mode5_on_ct_waiting_lue_hook_off, LS_IDLE},
    {LNE_REMOTE_RINGING, on_dialing_lne_remote_ringing, LS_CT_WAITING},
    {LNE_REMOTE_ANSWER, on_remote_ringing_lne_remote_answer, LS_CONNECTED},
    {LNE_REMOTE_BUSY, on_remote_ringing_lne_remote_busy, LS_REMOTE_BUSY},
    {0, nullptr, 0},
};
constexpr line_state_entry mode5_line_state_entry[] = {
    {LS_DIAL, mode5_dial_state_op_array},
    {LS_DIALING, mode5_dialing_state_op_array},
    {LS_REMOTE_RINGING, mode5_remote_ringing_state_op_array},
    {LS_REMOTE_IN_PROG, mode5_remote_in_prog_state_op_array},
    {LS_CONNECTED, mode5_connected_state_op_array},
    {LS_HOLDING, mode5_holding_state_op_array},
    {LS_CT_DIAL, mode5_ct_dial_state_op_array},
    {LS_CT_WAITING, mode5_ct_waiting_state_op_array},
    {LS_HELD_ON_DIALING, left_out},
    {LS_HELD_ON_REMOTE_RINGING, left_out},
    {0, nullptr},
};

// The tables are passed on as bare pointers, so a closing zero row is what marks their end. These
// checks stop the build if one is missing; a new table has to be added to them by hand.
static_assert(table_ends(left_out) && table_ends(mode1_ct_dial_state_op_array) &&
              table_ends(mode1_line_state_entry));
static_assert(table_ends(start_in_progress_state_op_array) && table_ends(mode2_idle_state_op_array) &&
              table_ends(registry_failed_state_op_array) && table_ends(mode2_dial_state_op_array) &&
              table_ends(mode2_dialing_state_op_array) && table_ends(mode2_connected_state_op_array) &&
              table_ends(mode2_held_state_op_array) && table_ends(mode2_conf_waiting_state_op_array) &&
              table_ends(mode2_line_state_entry));
static_assert(table_ends(mode3_connected_state_op_array) && table_ends(mode3_line_state_entry));
static_assert(table_ends(mode4_idle_in_held_state_op_array) && table_ends(mode4_refer_state_op_array) &&
              table_ends(mode4_connected_state_op_array) && table_ends(mode4_line_state_entry));
static_assert(table_ends(mode5_dial_state_op_array) && table_ends(mode5_dialing_state_op_array) &&
              table_ends(mode5_remote_ringing_state_op_array) && table_ends(mode5_remote_in_prog_state_op_array) &&
              table_ends(mode5_connected_state_op_array) && table_ends(mode5_holding_state_op_array) &&
              table_ends(mode5_ct_dial_state_op_array) && table_ends(mode5_ct_waiting_state_op_array) &&
              table_ends(mode5_line_state_entry));

}  // namespace

// The last member links to the default table, which supplies the states that a mode's own table
// does not mention.
const line_state_handle_t mode1_line_state_handle = {mode1_line_state_entry, line_send_state,
                                                     &default_line_state_handle};
const line_state_handle_t mode2_line_state_handle = {mode2_line_state_entry, line_send_state,
                                                     &default_line_state_handle};
const line_state_handle_t mode3_line_state_handle = {mode3_line_state_entry, line_send_state,
                                                     &default_line_state_handle};
const line_state_handle_t mode4_line_state_handle = {mode4_line_state_entry, line_send_state,
                                                     &default_line_state_handle};
const line_state_handle_t mode5_line_state_handle = {mode5_line_state_entry, line_send_state,
                                                     &default_line_state_handle};

// ---- mode 1 ---------------------------------------------------------------------------

int on_mode1_ct_dial_lue_input(line *l) noexcept {
    // The target as typed: no wait for a consultation call, the REFER goes now.
    if (!take_input(l, false)) return -1;
    bool referred = false;
    // False means nothing was held: the line still goes idle, and the idle text is sent in every
    // dialect.
    if (!refer_held_call(l, &referred)) {
        say(l, "idle");
        line_show_pending_call(l);
        return 0;
    }
    // `referred` is not consulted: if the REFER could not be sent the line goes idle too, and the
    // call, back at the head, is shown as pending.
    if (dialect() == 0) say(l, "idle");
    if (dialect() == 0 || dialect() == 2) line_show_pending_call(l);
    l->xfer_mode = 0;
    return 0;
}

// ---- mode 2 ---------------------------------------------------------------------------

int on_mode2_dial_lue_input(line *l) noexcept {
    // The number is stored in dial_number because it is used after this handler returns, by the
    // hang-up or by the timer.
    if (!take_input(l, true)) return -1;
    if (klist_first(&l->calls)) {
        // A call put aside by a flash: hanging up within 2 s REFERs it to the
        // number; after that the number is called first.
        if (dialect() == 0) {
            say(l, "ss");
            say(l, "display HANGUP FOR BLNDXFR");
        } else if (dialect() == 2) {
            line_state_text_set(l, "message: HANGUP FOR BLIND TRANSFER\n");
        }
        // An earlier wait may still be running, so its timer is removed first. Each number typed
        // thus gets its full two seconds, and the timeout comes once.
        line_reset_timer(l, line_ct_waiting_timeout);
        line_set_timer(l, CT_WAITING_MS, line_ct_waiting_timeout);
        // Zero moves the line to LS_DIALING although no INVITE has been sent. Handlers there must
        // expect l->call to be null.
        return 0;
    }
    // Cleared before the attempt, so that an error found later belongs to this call and not to an
    // earlier one.
    l->last_error = 0;
    int r = line_calls->invite(line_phone(l), l, l->dial_number.c_str());
    if (r != 0) {
        invite_failed(l, r);
        // Refused, so the line stays in LS_DIAL and another number can be typed.
        return -1;
    }
    if (dialect() == 0) {
        say(l, "ss");
        line_ui_cmdf(l, "display CONNECTING %s", l->dial_number.c_str());
    } else if (dialect() == 2) {
        line_state_text_set(l, "number: %s\n", l->dial_number.c_str());
    }
    return 0;
}

int on_mode2_dialing_lue_hook_off(line *l) noexcept {
    // Whichever way the line leaves transfer dialling, the 2-second timer must
    // not call dial_number later.
    line_reset_timer(l, line_ct_waiting_timeout);
    // A held call means that hanging up is a transfer. It is tested before the ordinary end of
    // dialling, which would send a record and leave the held call waiting.
    if (klist_first(&l->calls)) {
        bool referred = false;
        // The outcome is not needed, as the user has hung up either way. If the REFER failed, the
        // call is at the head again and the next display of pending calls shows it.
        refer_held_call(l, &referred);
        // A consultation call already on its way is abandoned with the transfer.
        if (l->call) line_calls->cancel(line_phone(l), l->call);
        line_show_pending_call(l);
        l->xfer_mode = 0;
        return 0;
    }
    // Nothing is held, so this is a plain abandoned call. Dialect 0 gets the pending call before
    // the record, dialect 2 after it.
    if (dialect() == 0) {
        say(l, "idle");
        line_show_pending_call(l);
        send_cdr_out(l);
    } else if (dialect() == 2) {
        send_cdr_out(l);
        line_show_pending_call(l);
    }
    // Cancelled after the record has been sent, so the record is made while the call is still in
    // place.
    if (l->call) line_calls->cancel(line_phone(l), l->call);
    l->xfer_mode = 0;
    return 0;
}

int on_mode2_dialing_lue_transfer(line *l) noexcept {
    // Taking the held call back ends transfer dialling: the 2-second timer goes.
    if (on_dialing_lue_transfer(l) != 0) return -1;
    // Only after success: if the handler refuses, transfer dialling goes on and the timer is still
    // needed to call the number.
    line_reset_timer(l, line_ct_waiting_timeout);
    return 0;
}

// Needs a current and a held call; without either it refuses and the line stays connected.
int on_mode2_connected_lue_transfer(line *l) noexcept { return refer_with_replaces(l); }

// The roles are the reverse of refer_with_replaces: the current call is REFERred and Replaces
// names the held one. No session is started, and the line keeps both calls.
int on_mode2_connected_lue_conf(line *l) noexcept {
    auto *other = static_cast<call *>(klist_first(&l->calls));
    if (!other || !l->call) return -1;
    // Each link from the dialog to the user name may be null, so each is tested; a gap gives an
    // empty name.
    const osip_dialog_t *d = other->dialog.get();
    const char *user = d && d->local_uri && d->local_uri->url && d->local_uri->url->username
                           ? d->local_uri->url->username
                           : "";
    std::string target, replaces;
    try {
        // The conference address is made from our own user name in the held call's dialog: local
        // user "100" gives "conf_100".
        target = std::string("conf_") + user;
        replaces = replaces_of(other);
    } catch (...) {
        LOG("no memory for the conference REFER");
        return -1;
    }
    LOG("replaces: %s", replaces.c_str());
    if (line_calls->refer(line_phone(l), l->call, target.c_str(), replaces.empty() ? nullptr : replaces.c_str()) != 0) {
        LOG("refer error!");
        return -1;
    }
    // Marks a conference request in progress. Set only once the REFER is out, and returned to 0 by
    // the success or fail handler.
    l->xfer_mode = 2;
    return 0;
}

int on_mode2_on_held_lne_remote_busy(line *l) noexcept {
    say(l, "ss");
    line_ui_cmdf(l, "display %s", busy_display(l));
    say(l, "bz");
    // Without a number there is nothing to record, so an empty user name skips it.
    if (line_get_user_name(l)[0] != '\0') send_cdr1_out(l);
    // Clears the busy treatment after 30 seconds if the user does not hang up.
    line_set_timer(l, CALL_END_TREATMENT_MS, line_call_end_timeout_timer);
    return 0;
}

// Only the mark is cleared here; the calls are left as they are.
int on_mode2_conf_waiting_lne_success(line *l) noexcept {
    LOG("conference refer accepted");
    l->xfer_mode = 0;
    return 0;
}

// A refused conference costs nothing: the current and the held call were not given away, so
// clearing the mark allows another try.
int on_mode2_conf_waiting_lne_fail(line *l) noexcept {
    LOG("conference refer failed");
    l->xfer_mode = 0;
    return 0;
}

// ---- mode 3 ---------------------------------------------------------------------------

int on_mode3_connected_lue_transfer(line *l) noexcept {
    // The held call decides between joining two calls and starting to dial a target.
    if (!klist_first(&l->calls)) {
        // Nothing held yet: the usual transfer starts once this event is over.
        line_set_timer(l, 0, line_transfer_ex_timer);
        // Refusing keeps the line in LS_CONNECTED. Returning 0 would send it to LS_IDLE with the
        // call still in progress, before the timer could start the transfer.
        return -1;
    }
    return refer_with_replaces(l);
}

// Reached by its own event, so that the default transfer handler can lead to LS_CT_DIAL.
int on_mode3_connected_lue_transfer_ex(line *l) noexcept { return on_connected_lue_transfer(l); }

// ---- mode 4 ---------------------------------------------------------------------------

int mode4_on_idle_in_held_lne_call_in(line *l) noexcept {
    // The server re-offers the call it took over at the flash: answered at once,
    // the handset is still off-hook.
    l->flash_hold = 0;
    // The result is passed on, so the line becomes connected only if the answer could be sent.
    return line_calls->connect(line_phone(l), l);
}

// First step of a hold done by the server: this tells it of the flash,
// mode4_on_connected_lne_retrieve then drops our side, and mode4_on_idle_in_held_lne_call_in takes
// the call offered back.
int on_mode4_connected_lue_hook_flash(line *l) noexcept {
    l->flash_hold = 1;
    return line_calls->flashhook(line_phone(l), l);
}

int mode4_on_connected_lne_retrieve(line *l) noexcept {
    // With xfer_mode at 1 and a call held, the same event completes the attended transfer instead;
    // refer_with_replaces sets xfer_mode back to 0.
    if (l->xfer_mode == 1 && klist_first(&l->calls)) return refer_with_replaces(l);
    if (!l->call) return -1;
    // Without a transfer our side is ended, and the line waits in LS_IDLE_IN_HELD for the server
    // to offer a call again.
    return line_calls->bye(line_phone(l), l->call);
}

int on_mode4_refer_lue_input(line *l) noexcept {
    // The call is tested first, so that without one dial_number keeps its old value.
    if (!l->call || !take_input(l, true)) return -1;
    // Here the current call itself is REFERred. It stays in l->call and no session is made, so its
    // end arrives as an ordinary event in LS_REFER.
    if (line_calls->refer(line_phone(l), l->call, l->dial_number.c_str(), nullptr) != 0) {
        LOG("refer error!");
        return -1;
    }
    if (dialect() == 0) {
        say(l, "ss");
        say(l, "display REFERING");
    }
    return 0;
}

// ---- mode 5 ---------------------------------------------------------------------------

int lne_invite_fail(line *l, int keep_state) noexcept {
    if (!l) return -1;
    // With a current call there is no room for another, so the list is not searched and the
    // refused call stays where it is.
    call *c = l->call ? nullptr : take_refused_call(l);
    // Null covers both cases: a current call exists, or no held call was refused.
    if (!c) {
        LOG("Cann't find pending call (line stays in %s)", line_state_name_of(keep_state));
        return -1;
    }
    // Set before the name lookups below, which are given only the line.
    l->call = c;
    // Takes back the held mark set by mode5_hold; media is then switched on again, as the
    // conversation continues.
    c->kind = CALL_KIND_ORDINARY;
    line_calls->enable_media(line_phone(l), c);
    // Copies: the display name lives in a buffer the next lookup overwrites.
    char number[256], name[256];
    // snprintf cuts a longer text to 255 characters and does not allocate, so there is nothing to
    // catch here.
    snprintf(number, sizeof number, "%s", line_get_user_name(l));
    snprintf(name, sizeof name, "%s", line_get_display_name(l));
    // The time counts from the start of the call, not from its return: started at 1000 and resumed
    // at 1090, it shows 90.
    if (dialect() == 0) line_ui_cmdf(l, "callstate %s,%s,%lld", number, name, seconds_since(c));
    report_used_alias_state(l, "USED", number);
    return 0;
}

int mode5_on_dial_lne_invite_fail(line *l) noexcept { return lne_invite_fail(l, LS_DIAL); }
int mode5_on_holding_lne_invite_fail(line *l) noexcept { return lne_invite_fail(l, LS_HOLDING); }

int mode5_on_dial_lue_input(line *l) noexcept {
    if (!take_input(l, true)) return -1;
    l->last_error = 0;
    // Unlike mode 2, the INVITE goes out at once even with a call held. The transfer can then be
    // completed while the target is being called.
    int r = line_calls->invite(line_phone(l), l, l->dial_number.c_str());
    if (r != 0) {
        invite_failed(l, r);
        return -1;
    }
    // With a held call this is a transfer, and the user is told how to leave before the answer;
    // this prompt does not depend on the dialect.
    if (klist_first(&l->calls)) {
        say(l, "ss");
        say(l, "display PRESS 'Esc' FOR UNATTENDED TRANSFER");
    } else if (dialect() == 0) {
        say(l, "ss");
        line_ui_cmdf(l, "display CONNECTING %s", l->dial_number.c_str());
    } else if (dialect() == 2) {
        say(l, "CONNECTING\nreason: call\n");
    }
    return 0;
}

int mode5_on_ct_dial_lue_input(line *l) noexcept {
    if (!take_input(l, true)) return -1;
    l->last_error = 0;
    // If this fails the line stays in LS_CT_DIAL, and the held call has not been touched.
    int r = line_calls->invite(line_phone(l), l, l->dial_number.c_str());
    if (r != 0) {
        invite_failed(l, r);
        return -1;
    }
    // Success leads to LS_CT_WAITING, where hanging up completes the transfer; the second display
    // tells the user so.
    if (dialect() == 0) {
        say(l, "ss");
        line_ui_cmdf(l, "display CONNECTING %s", l->dial_number.c_str());
        say(l, "ss");
        say(l, "display HANGUP FOR BLNDXFR");
    } else if (dialect() == 2) {
        line_state_text_set(l, "number: %s\n", l->dial_number.c_str());
        say(l, "TRANSFERING\nmessage: HANGUP FOR BLIND TRANSFER\n");
    }
    return 0;
}

int mode5_on_ct_waiting_lue_hook_off(line *l) noexcept {
    phone *p = line_phone(l);
    // A held call makes this the end of a transfer, otherwise it is an abandoned call. No REFER is
    // sent: BYE to the held call and CANCEL to the new one are the whole request.
    if (call *held = pop_pending(l)) {
        // The server transfers on its own: this side leaves both calls.
        line_calls->bye(p, held);
        // The new call has not been answered in the states that lead here, so it is cancelled and
        // not ended with BYE.
        if (l->call) line_calls->cancel(p, l->call);
        if (dialect() == 0) say(l, "idle");
        if (dialect() == 0 || dialect() == 2) line_show_pending_call(l);
        l->xfer_mode = 0;
        return 0;
    }
    // Nothing held: an ordinary abandoned call, which unlike the transfer above leaves a record of
    // the outgoing attempt.
    if (l->call) line_calls->cancel(p, l->call);
    say(l, "ss");
    say(l, "idle");
    line_show_pending_call(l);
    send_cdr1_out(l);
    return 0;
}

// Dialling, ringing and in progress differ only in how far the unanswered call has got, and
// cancelling covers them all.
int mode5_on_dialing_lue_blind_transfer(line *l) noexcept { return mode5_on_ct_waiting_lue_hook_off(l); }
int mode5_on_remote_ringing_lue_blind_transfer(line *l) noexcept { return mode5_on_ct_waiting_lue_hook_off(l); }
int mode5_on_remote_in_prog_lue_blind_transfer(line *l) noexcept { return mode5_on_ct_waiting_lue_hook_off(l); }

int mode5_on_holding_lne_retrieve(line *l) noexcept {
    LOG("the far end takes back the held call");
    // The copies are taken before anything is sent, since a later lookup overwrites the name.
    char number[256], name[256];
    snprintf(number, sizeof number, "%s", line_get_user_name(l));
    snprintf(name, sizeof name, "%s", line_get_display_name(l));
    // Null is allowed here and gives 0 seconds.
    const long long duration = seconds_since(l->call);
    say(l, "ss");
    if (dialect() == 0)
        line_ui_cmdf(l, "callstate %s,%s,%lld", number, name, duration);
    else if (dialect() == 2)
        line_ui_cmdf(l, "CONNECTED\nreason: retrieve\nnumber: %s\nname: %s\nduration: %lld\n", number, name, duration);
    report_used_alias_state(l, "USED", number);
    return 0;
}

int mode5_on_holding_lne_refresh(line *l) noexcept {
    // The head of the list is taken as the call that ended, and it is destroyed below. An empty
    // list refuses the event.
    call *ended = pop_pending(l);
    if (!ended) return -1;
    const bool as_current = !l->call;
    // The record and name functions take only the line, so with no current call the ended one
    // stands in for it. An existing current call is left alone.
    if (as_current) l->call = ended;
    // Set before call_duration is asked for the length of the call.
    ended->end_time = line_now_seconds();
    const long long start = ended->start_time;
    const long long duration = call_duration(ended);
    // The record is sent before the call is destroyed, in the form of each dialect; the third form
    // has only a reason and no record.
    if (dialect() == 0) {
        say(l, "bz");
        say(l, "display CALL END");
        line_send_cdr(l, false, start, duration);
    } else if (dialect() == 2) {
        std::string number, name;
        // Without memory the texts stay empty and the record still goes out: the times matter even
        // without a name.
        try {
            number = line_get_user_name(l);
            name = line_get_display_name(l);
        } catch (...) {
        }
        // CALLEE means that this side was called, so the record says IN; a call without a dialog
        // counts as OUT.
        const bool incoming = ended->dialog && ended->dialog->type == CALLEE;
        say(l, "CALLEND\n");
        line_ui_cmdf(l, "CDR\ndirection: %s\nnumber: %s\nname: %s\nstart: %lld\nduration: %lld\n", incoming ? "IN" : "OUT",
             number.c_str(), name.c_str(), start, duration);
    } else {
        say(l, "REASON CALLEND");
        say(l, "hu");
    }
    line_set_timer(l, CALL_END_TREATMENT_MS, line_call_end_timeout_timer);
    line_calls->close_media(line_phone(l), ended);
    if (as_current) l->call = nullptr;
    call_destroy(ended);
    l->flash_hold = 0;
    return 0;
}

// Busy is treated as during dialling, whatever state the line was in.
int mode5_on_holding_lne_remote_busy(line *l) noexcept { return on_dialing_lne_remote_busy(l); }
int mode5_on_connected_lne_remote_busy(line *l) noexcept { return on_dialing_lne_remote_busy(l); }

int mode5_on_connected_lue_hold(line *l) noexcept {
    // On refusal the user is still in the call, so neither the lamp nor the display is changed.
    if (!mode5_hold(l)) return -1;
    if (dialect() == 0) {
        say(l, "LED:ON");
        say(l, "display HOLDING");
        say(l, "ss");
    } else if (dialect() == 2) {
        say(l, "IDLE\nreason: hold\n");
    }
    return 0;
}

// Holds like the hold key, but then gives a dial tone, so that a second number can be dialled.
int mode5_on_connected_lue_hook_flash(line *l) noexcept {
    if (!mode5_hold(l)) return -1;
    if (dialect() == 0) {
        say(l, "LED:ON");
        say(l, "dial");
        say(l, "dl");
    } else if (dialect() == 2) {
        say(l, "DIAL\nreason: hold\n");
    }
    // Set only once the hold has gone through. It tells a flash from the hold key, which leaves
    // the flag as it is.
    l->flash_hold = 1;
    return 0;
}
