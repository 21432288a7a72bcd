// Transfer and local conference on the line's side: the transfer key during a
// call and on dial tone, the target's number, the blind transfer (hang-up within
// 2 s), the consultation call (2 s pass), taking the transferee back, the
// ring-back after a failed transfer, and the three-way conference the media
// gateway mixes. The REFER's progress afterwards is a transfer session's.
#pragma once

struct line;

// LS_CONNECTED and LS_DIAL: the transfer key puts the call aside (held, at the
// head of the pending calls).
int on_connected_lue_transfer(line *l) noexcept;
int on_dial_lue_transfer(line *l) noexcept;

// LS_CT_DIAL.
int on_ct_dial_lue_hook_off(line *l) noexcept;
int on_ct_dial_lue_input(line *l) noexcept;
int on_ct_dial_lue_transfer(line *l) noexcept;

// LS_CT_WAITING: hanging up within 2 s is a blind transfer; when they pass the
// target is called.
int on_ct_waiting_lue_hook_off(line *l) noexcept;
int on_ct_waiting_lne_ct_wt_timeout(line *l) noexcept;

// The transfer key while the target is called or was busy takes the transferee back.
int on_dialing_lue_transfer(line *l) noexcept;
int on_remote_ringing_lue_transfer(line *l) noexcept;
int on_remote_in_prog_lue_transfer(line *l) noexcept;
int on_remote_busy_lue_transfer(line *l) noexcept;

// The ring-back after a failed transfer (LS_IDLE, LS_LOCAL_RINGING).
int on_idle_lne_local_ring(line *l) noexcept;
int on_local_ringing_lue_hook_on(line *l) noexcept;
int on_local_ringing_lne_call_end(line *l) noexcept;

// The local conference (LS_CONNECTED, LS_LOCAL_CONF).
int on_connected_lue_local_conf(line *l) noexcept;
int on_local_conf_lue_hook_off(line *l) noexcept;
int on_local_conf_lne_call_end(line *l) noexcept;
int on_local_conf_lne_refresh(line *l) noexcept;
// The held member refused the re-INVITE that took it into the conference: the
// current call's channel plays alone again and the held call stays held.
int on_local_conf_lne_reinvite_fail(line *l) noexcept;

// The hang-ups that complete a transfer, called by the hang-up handlers when
// xfer_mode is 1.
// While the target is being called (its call is cancelled already): REFER
// without Replaces to dial_number on the head pending call, and its session.
// A REFER that cannot be sent leaves the call pending. Returns 0.
int transfer_at_hang_up(line *l) noexcept;
// After the target answered: REFER with Replaces naming the line's current
// (consultation) call, and a session holding both calls. A REFER that cannot
// be sent ends the consultation call and leaves the transferee pending.
// Returns 0.
int transfer_attended(line *l) noexcept;
