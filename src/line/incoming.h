// Receiving a call: the line handlers from the moment the SIP side has placed an
// incoming call on the line (LNE_CALL_IN) to its answer, rejection, forwarding
// on no answer, do-not-disturb, the no-answer time-out or the caller giving up.
// While the line rings exactly one of two timers runs: the no-answer time-out
// (unanswer_exp), or forwarding on no answer (unanswer_fw_exp) when the account
// forwards then; every way out of ringing cancels both.
#pragma once

struct line;

// A call reached an idle line, or one whose user has lifted the handset but not
// dialled: caller identity, ring command, one of the two timers.
int on_idle_lne_call_in(line *l) noexcept;
int on_dial_lne_call_in(line *l) noexcept;

// The user answers: 200 through the phone call API. On a console phone the UI
// may have named a waiting call to answer instead (only a waiting call; a held
// one is taken back with the retrieve keys).
int on_ringing_lue_hook_on(line *l) noexcept;
// The caller cancelled; the CANCEL is answered by the request handling.
int on_ringing_lne_call_end(line *l) noexcept;
// Reject (486) and do-not-disturb (480).
int on_ringing_lue_hook_off(line *l) noexcept;
int on_ringing_lue_dnd(line *l) noexcept;
// No answer: 408 (in operation mode 5 a 180 first), or a 302 to the forward number.
int on_ringing_noresponse_timeout(line *l) noexcept;
int on_ringing_noanswer_forward(line *l) noexcept;
// A waiting call was added or removed while the line rings.
int on_ringing_call_in(line *l) noexcept;
