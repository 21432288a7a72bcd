// Placing a call: the line handlers from the dialled number to the answer, the
// busy and call-end treatments and abandoning the attempt. The phone-UI process
// collects the digits and sends the whole number as one text (LUE_INPUT with the
// text in the line's input); the INVITE, CANCEL and ACK go out through the phone
// call API, the far end's responses come back as network events.
#pragma once

#include <string>

struct line;

// The dialled number without a trailing "#" and what follows it (unless "#" is
// a digit or chooses the account). May throw std::bad_alloc.
void line_trim_dial_number(std::string &number);

// The text shown for a failed call, chosen by the line's last_error: 404 "VACANT
// NUMBER", 408 "NO ANSWER", 484 "PARTIAL DIAL", anything else "LINE BUSY".
const char *busy_display(line *l) noexcept;

// Dialling from LS_DIAL or LS_DIAL_ERROR. A failed INVITE refuses the event: the
// line stays where it was with busy tone.
int on_dial_lue_input(line *l) noexcept;

// Hanging up or flashing before the call is set up.
int on_dialing_lue_hook_off(line *l) noexcept;
int on_remote_ringing_lue_hook_off(line *l) noexcept;
int on_remote_in_prog_lue_hook_off(line *l) noexcept;
int on_remote_busy_lue_hook_off(line *l) noexcept;
int on_remote_busy_lne_local_timeout(line *l) noexcept;
int on_dialing_lue_hook_flash(line *l) noexcept;
int on_remote_ringing_lue_hook_flash(line *l) noexcept;
int on_remote_in_prog_lue_hook_flash(line *l) noexcept;
int on_remote_busy_lue_hook_flash(line *l) noexcept;

// Progress: ringing, early media, an answer with a held offer.
int on_dialing_lne_remote_ringing(line *l) noexcept;
int on_dialing_lne_remote_in_prog(line *l) noexcept;
int on_remote_ringing_lne_remote_in_prog(line *l) noexcept;
int on_dialing_lne_held(line *l) noexcept;
int on_remote_ringing_lue_held(line *l) noexcept;

// The answer; on_dialing_lne_remote_answer also connects a call answered on hold
// once the far end takes it back.
int on_dialing_lne_remote_answer(line *l) noexcept;
int on_remote_ringing_lne_remote_answer(line *l) noexcept;
int on_remote_in_prog_lne_remote_answer(line *l) noexcept;

// Failure: no dialog in time (or the caller-drop time ran out), a final error.
int on_dialing_lne_timeout(line *l) noexcept;
int on_remote_ringing_lne_timeout(line *l) noexcept;
int on_remote_in_prog_lne_timeout(line *l) noexcept;
int on_dialing_lne_remote_busy(line *l) noexcept;
int on_remote_ringing_lne_remote_busy(line *l) noexcept;
int on_remote_in_prog_lne_remote_busy(line *l) noexcept;
