// Ending a call that is up or was answered on hold: hanging up, the far end's
// BYE, the call-end state that follows, and DTMF while connected or during early
// media.
#pragma once

struct call;
struct line;

// Seconds from the call's answer to its end, in 64 bits; 0 for a call never
// answered.
long long call_duration(const call *c) noexcept;

// LS_CONNECTED (DTMF also in LS_REMOTE_IN_PROG).
int on_connected_lue_hook_off(line *l) noexcept;
int on_connected_lue_input(line *l) noexcept;
int on_connected_lne_call_end(line *l) noexcept;

// LS_HELD_ON_DIALING and LS_HELD_ON_REMOTE_RINGING.
int on_held_lue_hook_off(line *l) noexcept;
int on_held_lne_call_end(line *l) noexcept;

// LS_CALL_END.
int on_call_end_lue_hook_off(line *l) noexcept;
int on_call_end_lne_local_timeout(line *l) noexcept;
int on_call_end_lne_disconnect(line *l) noexcept;
