// Ending a call that is up or was answered on hold: hanging up, the far end's
// BYE, a failed re-INVITE, the call-end state that follows, DTMF while connected
// or during early media, the indication tone and the switch to T.38.
#pragma once

struct call;
struct line;

// Seconds from the call's answer to its end, in 64 bits; 0 for a call never
// answered.
long long call_duration(const call *c) noexcept;
// Seconds since the call was answered, by the calendar clock; 0 when never.
long long call_seconds_up(const call *c) noexcept;
// The connected report: dialect 0 "callstate number,name,seconds", dialect 2
// the same in the state text; then the pending display and the account's
// "USED" report.
int line_connected_report(line *l) noexcept;

// LS_CONNECTED (DTMF also in LS_REMOTE_IN_PROG).
int on_connected_lue_hook_off(line *l) noexcept;
int on_connected_lue_input(line *l) noexcept;
int on_connected_lne_call_end(line *l) noexcept;
int on_connected_retrieve_fail(line *l) noexcept;  // LNE_RETRIEVE_FAIL, LNE_REINVITE_FAIL
int on_connected_lne_refresh(line *l) noexcept;
int on_connected_lne_gen_indication_tone(line *l) noexcept;  // LNE_LOCAL_TIMEOUT: "tonef5"
int on_connected_lue_t38(line *l) noexcept;

// LS_HOLDING: the far end ended the current call, or one held here.
int on_holding_lne_call_end(line *l) noexcept;
int on_holding_lne_refresh(line *l) noexcept;

// LS_HELD, LS_HELD_ON_DIALING and LS_HELD_ON_REMOTE_RINGING.
int on_held_lue_hook_off(line *l) noexcept;
int on_held_lne_call_end(line *l) noexcept;

// LS_CALL_END.
int on_call_end_lue_hook_off(line *l) noexcept;
int on_call_end_lne_local_timeout(line *l) noexcept;
int on_call_end_lne_disconnect(line *l) noexcept;
// Flash or retrieve key: take a pending call back; a flash that finds none is
// a hang-up and a new pick-up.
int on_call_end_lue_hook_flash(line *l) noexcept;
int on_call_end_lue_retrieve(line *l) noexcept;  // also the retrieve key in LS_REMOTE_BUSY
int on_call_end_lne_retrieve(line *l) noexcept;
