// Hold and retrieve: the hold key, a flash that holds the call and gives dial
// tone for a second one, taking a pending call back, being held and taken back
// by the far end, the reconnect ring for a call the far end takes back while the
// handset is down, and the dispatch keys that answer a waiting call.
//
// Pending calls are kept in the line's calls: hold and flash append the held
// call at the tail, waiting calls are appended too; taking back pops the head,
// except the unhold key, which takes the call held last (the tail). A call whose
// retrieval fails goes back at the head.
#pragma once

struct contact;
struct line;

// The account's contact the line button lbc_index (1..4) stands for, or null.
contact *get_contact_by_id(line *l) noexcept;

// LS_CONNECTED.
int on_connected_lue_hold(line *l) noexcept;
int on_connected_lue_hook_flash(line *l) noexcept;  // also LUE_RETRIEVE
int on_connected_lne_held(line *l) noexcept;
int on_connected_dispatching_keep_hold(line *l) noexcept;
int on_connected_dispatching_keep_reject(line *l) noexcept;
int on_connected_dispatching_keep_wait(line *l) noexcept;
int on_connected_dispatching_drop_answer(line *l) noexcept;
int on_connected_dispatching_hold_answer(line *l) noexcept;
// Timer callback (line, 100 ms after the keep-hold key): holds the waiting call
// that key answered. 0, not re-armed.
int dispatching_holding(void *l) noexcept;

// LS_DIAL: take a pending call back (also from LS_CALL_END and LS_REMOTE_BUSY);
// the far end takes a call back while the user has dial tone.
int on_dial_lue_hold(line *l) noexcept;
int on_dial_lue_hook_flash(line *l) noexcept;
int on_dial_lne_retrieve(line *l) noexcept;

// LS_IDLE.
int on_idle_lue_retrieve(line *l) noexcept;
int on_idle_lne_retrieve(line *l) noexcept;

// LS_RETRIEVING: the reconnect ring.
int on_retrieving_lue_hook_on(line *l) noexcept;
int on_retrieving_lne_call_end(line *l) noexcept;
int on_retrieving_lue_hook_off(line *l) noexcept;
int on_retrieving_noresponse_timeout(line *l) noexcept;

// LS_HOLDING.
int on_holding_lue_hold(line *l) noexcept;
int on_holding_lne_held(line *l) noexcept;
int on_holding_lue_hook_off(line *l) noexcept;
int on_holding_lue_hook_flash(line *l) noexcept;
int on_holding_lne_retrieve(line *l) noexcept;
int on_holding_lue_input(line *l) noexcept;

// LS_HELD.
int on_held_lne_retrieve(line *l) noexcept;
int on_held_lue_hook_flash(line *l) noexcept;
int on_held_lne_refresh(line *l) noexcept;
