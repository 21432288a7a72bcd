// Operation modes: variants of the line tables for the servers and switches the
// device works with. Each mode's table takes the default table for every state it
// does not list, gives its own rows for the states it does, and leaves some
// states without an entry (a line there ignores every event).
//   mode 1: a transfer is always blind: the target is REFERred at once;
//   mode 2: transfer and conference through the server, start and registration
//           states for UI dialect 2;
//   mode 3: the transfer key completes an attended transfer;
//   mode 4: a flash is signalled to the server in an INFO; the server drops and
//           re-offers the call, which is then answered without ringing;
//   mode 5: no call waiting, a limit on held calls, server-side transfer.
// Every handler takes the line and returns 0 to accept the event, non-zero to
// refuse it.
#pragma once

#include "line/line.h"

extern const line_state_handle_t mode1_line_state_handle;
extern const line_state_handle_t mode2_line_state_handle;
extern const line_state_handle_t mode3_line_state_handle;
extern const line_state_handle_t mode4_line_state_handle;
extern const line_state_handle_t mode5_line_state_handle;

// Mode 1: the target typed in LS_CT_DIAL is REFERred at once.
int on_mode1_ct_dial_lue_input(line *l) noexcept;

// Mode 2.
int on_mode2_dial_lue_input(line *l) noexcept;
int on_mode2_dialing_lue_hook_off(line *l) noexcept;
// The transfer key while dialling the target: as in the other modes, and the
// 2-second transfer timer is cancelled.
int on_mode2_dialing_lue_transfer(line *l) noexcept;
int on_mode2_connected_lue_transfer(line *l) noexcept;
int on_mode2_connected_lue_conf(line *l) noexcept;
int on_mode2_on_held_lne_remote_busy(line *l) noexcept;
// The answer to the conference REFER; both end the conference request.
int on_mode2_conf_waiting_lne_success(line *l) noexcept;
int on_mode2_conf_waiting_lne_fail(line *l) noexcept;

// Mode 3. Without a held call the transfer key refuses and arms
// line_transfer_ex_timer, whose LUE_TRANSFER_EX starts the usual transfer.
int on_mode3_connected_lue_transfer(line *l) noexcept;
int on_mode3_connected_lue_transfer_ex(line *l) noexcept;

// Mode 4.
int mode4_on_idle_in_held_lne_call_in(line *l) noexcept;
int on_mode4_connected_lue_hook_flash(line *l) noexcept;
int mode4_on_connected_lne_retrieve(line *l) noexcept;
int on_mode4_refer_lue_input(line *l) noexcept;

// Mode 5.
int mode5_on_dial_lue_input(line *l) noexcept;
int mode5_on_dial_lne_invite_fail(line *l) noexcept;
int mode5_on_dialing_lue_blind_transfer(line *l) noexcept;
int mode5_on_remote_ringing_lue_blind_transfer(line *l) noexcept;
int mode5_on_remote_in_prog_lue_blind_transfer(line *l) noexcept;
int mode5_on_ct_dial_lue_input(line *l) noexcept;
int mode5_on_ct_waiting_lue_hook_off(line *l) noexcept;
int mode5_on_holding_lne_retrieve(line *l) noexcept;
int mode5_on_holding_lne_invite_fail(line *l) noexcept;
int mode5_on_holding_lne_remote_busy(line *l) noexcept;
int mode5_on_holding_lne_refresh(line *l) noexcept;
int mode5_on_connected_lue_hook_flash(line *l) noexcept;
int mode5_on_connected_lue_hold(line *l) noexcept;
int mode5_on_connected_lne_remote_busy(line *l) noexcept;

// The far end refused a hold re-INVITE with 488: the held call that re-INVITE
// was for becomes the current call again. Refused (the line stays in
// `keep_state`) when no pending call is waiting for such an answer.
int lne_invite_fail(line *l, int keep_state) noexcept;
