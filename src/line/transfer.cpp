// Transfer and local conference: the line handlers of the transfer and
// conference keys, of LS_CT_DIAL, LS_CT_WAITING, LS_LOCAL_RINGING and
// LS_LOCAL_CONF, and the hang-ups that hand a call over with a REFER.
#include "line/transfer.h"

#include <cstdio>
#include <string>
#include <utility>

#include "core/app.h"
#include "core/klist.h"
#include "core/log.h"
#include "line/call.h"
#include "line/call_api.h"
#include "line/connected.h"
#include "line/line.h"
#include "line/outgoing.h"
#include "line/session.h"
#include "ui/uitrans.h"

namespace {

int dialect() noexcept { return gi_old_ui; }

void say(line *l, const char *text) noexcept { line_ui_cmd(l, text); }

constexpr int CT_WAITING_MS = 2000;

// Takes the head of the line's pending calls, null when there are none. From then on the caller
// must hand the call to l->call or a session, or push it back, because the list no longer holds
// it.
call *pop_pending(line *l) noexcept { return static_cast<call *>(klist_pop(&l->calls)); }

// Counts from start_time: started at 1000 and now 1075 gives 75. A null call, or one whose
// start_time is still 0, gives 0 rather than the whole clock value.
long long seconds_since_start(const call *c) noexcept {
    return c && c->start_time ? line_now_seconds() - c->start_time : 0;
}

// The line talks to `c` again: the connected texts of each dialect and the
// account in use.
void report_back(line *l, bool dial_tone_first) noexcept {
    // Both names are copied before use, because the display name lives in a buffer that the next
    // lookup overwrites. Longer names are cut to 255 characters.
    char number[256], name[256];
    snprintf(number, sizeof number, "%s", line_get_user_name(l));
    snprintf(name, sizeof name, "%s", line_get_display_name(l));
    const long long duration = seconds_since_start(l->call);
    if (dialect() == 0) {
        say(l, "ss");
        if (dial_tone_first) say(l, "dial");
        line_ui_cmdf(l, "callstate %s,%s,%lld", number, name, duration);
    } else if (dialect() == 2) {
        line_state_text_set(l, "number: %s\nname: %s\nduration: %lld\n", number, name, duration);
    }
    line_show_pending_call(l);
    report_used_alias_state(l, "USED", number);
}

// Makes `c` the current call and talks to it: a waiting incoming call is
// answered, a held one retrieved. A failed retrieval puts it back at the head
// of the pending calls: false.
bool take_back(line *l, call *c, const char *failure_log) noexcept {
    // The call is made current first, since connect and reinvite are given the line and not the
    // call.
    l->call = c;
    phone *p = line_phone(l);
    if (c->kind == CALL_KIND_WAITING) {
        // A waiting call starts its duration now. A held call keeps its old start_time, so the
        // duration shown after a retrieval includes the time before and during the hold.
        c->start_time = line_now_seconds();
        line_calls->connect(p, l);
    } else if (line_calls->reinvite(p, l, 1) != 0) {
        LOG("%s", failure_log);
        // Undoes the caller's pop, so the pending calls are in the same order as before the
        // attempt.
        klist_push(&l->calls, c);
        l->call = nullptr;
        return false;
    }
    c->kind = CALL_KIND_ORDINARY;
    return true;
}

// The transfer key while the target is called (cancel_target) or after it was
// busy: the transferee is the line's call again.
int abandon_transfer(line *l, bool cancel_target) noexcept {
    if (l->xfer_mode != 1) {
        LOG("not in transfer mode!");
        return -1;
    }
    // Both refusals come before any timer, call or mode is touched, so a refused key leaves the
    // attempt running.
    call *c = pop_pending(l);
    if (!c) {
        LOG("no pending call!");
        return -1;
    }
    // The first timer belongs to a target that is still ringing, the second to the busy treatment.
    // Left armed, either could fire into the call that is taken back here.
    line_reset_timer(l, lne_caller_drop_call_timer);
    line_reset_timer(l, line_call_end_timeout_timer);
    if (cancel_target && l->call) line_calls->cancel(line_phone(l), l->call);
    l->call = nullptr;
    l->xfer_mode = 0;
    if (!take_back(l, c, "reinvite failed!")) return -1;
    report_back(l, false);
    return 0;
}

// Reads the line's current call, so it must run before l->call is cleared or destroyed. To report
// another call, make that one current first, as the conference hang-up does.
void send_cdr(line *l) noexcept {
    const call *c = l->call;
    line_send_cdr(l, false, c ? c->start_time : 0, call_duration(c));
}

void stamp_end(call *c) noexcept {
    if (c) c->end_time = line_now_seconds();
}

// A local conference is l->call plus the head of l->calls, both of kind CALL_KIND_CONFERENCE.
// Looking at the head is enough while the second member stays there.
bool conference_member_first(line *l) noexcept {
    auto *c = static_cast<call *>(klist_first(&l->calls));
    return c && c->kind == CALL_KIND_CONFERENCE;
}

}  // namespace

// ---- starting a transfer -----------------------------------------------------------------

int on_connected_lue_transfer(line *l) noexcept {
    if (dialect() == 1 || !l->call) return -1;
    // The last argument selects the re-INVITE: 0 puts the call on hold, 1 takes it back, 2 takes
    // it off hold into the conference. It is sent while the call is still current, so a failure
    // leaves the conversation as it was.
    if (line_calls->reinvite(line_phone(l), l, 0) != 0) {
        LOG("reinvite failed!");
        return -1;
    }
    call *c = std::exchange(l->call, nullptr);
    c->kind = CALL_KIND_HELD;
    l->xfer_mode = 1;
    // The transferee goes to the head, where the handlers that refer it or take it back pop it.
    klist_push(&l->calls, c);
    if (dialect() == 0) {
        say(l, "LED:ON");
        say(l, "dial");
        say(l, "dl");
    } else if (dialect() == 2) {
        line_state_text_set(l, "reason: transfer\n");
    }
    return 0;
}

// Turns ordinary dialling into dialling a transfer target. No hold is sent: the head pending call
// becomes the transferee, and without one the key is refused.
int on_dial_lue_transfer(line *l) noexcept {
    if (l->calls.count == 0) return -1;
    l->xfer_mode = 1;
    return 0;
}

int on_ct_dial_lue_hook_off(line *l) noexcept {
    // Ends the transfer without a REFER from here; the transferee stays among the pending calls.
    l->xfer_mode = 0;
    return on_dial_lue_hook_off(l);
}

// Stores the target without calling it yet. A hang-up within CT_WAITING_MS makes a blind transfer;
// when the time runs out, on_ct_waiting_lne_ct_wt_timeout calls the target for a consultation.
int on_ct_dial_lue_input(line *l) noexcept {
    try {
        l->dial_number = l->input;
        // Keeps the text as typed, while dial_number is trimmed: "123#" gives dial_number "123"
        // unless "#" is a digit or chooses the account. A non-empty xfer_target later tells the
        // hang-up that a blind transfer is wanted.
        l->xfer_target = l->input;
        LOG("copy input %s to contact", l->input.c_str());
        line_trim_dial_number(l->dial_number);
    } catch (...) {
        LOG("no memory for the transfer target");
        return -1;
    }
    if (dialect() == 0) {
        say(l, "ss");
        say(l, "display HANGUP FOR BLNDXFR");
    } else if (dialect() == 2) {
        line_state_text_set(l, "message: HANGUP FOR BLIND TRANSFER\n");
    }
    line_set_timer(l, CT_WAITING_MS, line_ct_waiting_timeout);
    return 0;
}

// The transfer key pressed again before a target is entered: the transferee is taken back and the
// transfer is over.
int on_ct_dial_lue_transfer(line *l) noexcept {
    if (dialect() == 1 || l->xfer_mode == 0) return -1;
    call *c = pop_pending(l);
    if (!c) return -1;
    l->xfer_mode = 0;
    if (!take_back(l, c, "reinvite failed!")) {
        l->xfer_mode = 1;  // refused: the line is still dialling the target
        return -1;
    }
    report_back(l, false);
    return 0;
}

// ---- blind transfer, consultation ----------------------------------------------------------

namespace {

// REFER without Replaces to dial_number for the head pending call, and its
// session; false (the call pending again) when the REFER could not be sent.
bool refer_head_pending(line *l) noexcept {
    call *c = pop_pending(l);
    if (!c) return false;
    LOG("transfer %s to %s", call_get_user_name(c), l->dial_number.c_str());
    // The session is created after the REFER has been sent. Once it exists it owns the call, so
    // the success path must not touch or push back the call.
    if (line_calls->refer(line_phone(l), c, l->dial_number.c_str(), nullptr) != 0 ||
        !ct_session_add_transferor(l, c, nullptr)) {
        LOG("refer failed: the call stays pending");
        klist_push(&l->calls, c);
        return false;
    }
    return true;
}

}  // namespace

// For a hang-up while the target is still being called: the handlers in outgoing.cpp end that
// attempt first, then the transferee is referred to the same number. The caller clears xfer_mode.
int transfer_at_hang_up(line *l) noexcept {
    if (refer_head_pending(l)) line_show_pending_call(l);
    return 0;
}

int on_ct_waiting_lue_hook_off(line *l) noexcept {
    // Left running, the timer would call the target after the user has hung up.
    line_reset_timer(l, line_ct_waiting_timeout);
    // No target is called: the consultation INVITE could not be sent, and the
    // user asked for no blind transfer after that.
    if (l->xfer_target.empty()) {
        LOG("transfer abandoned: the call stays pending");
    } else if (l->calls.count == 0) {
        say(l, "idle");
        line_show_pending_call(l);
        l->xfer_mode = 0;
        return 0;
    } else {
        // The result does not matter here: the line goes idle either way, and a call that could
        // not be referred is shown as pending below.
        refer_head_pending(l);
    }
    if (dialect() == 0) say(l, "idle");
    if (dialect() == 0 || dialect() == 2) line_show_pending_call(l);
    l->xfer_mode = 0;
    return 0;
}

int on_ct_waiting_lne_ct_wt_timeout(line *l) noexcept {
    try {
        line_trim_dial_number(l->dial_number);
    } catch (...) {
        return -1;
    }
    // An earlier call's refusal must not choose the text busy_display shows for this target.
    l->last_error = 0;
    const int r = line_calls->invite(line_phone(l), l, l->dial_number.c_str());
    if (r != 0) {
        if (dialect() == 0) {
            say(l, "ss");
            line_ui_cmdf(l, "display %s", r == -2 ? "NOT REGISTERED" : "LINE ERROR");
            say(l, "bz");
        }
        // Nothing to transfer to: a hang-up now keeps the transferee.
        l->xfer_target.clear();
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

// Joins the transferee with the consultation call: the REFER names the consultation dialog in
// Replaces, so the transferee takes this device's place in it.
int transfer_attended(line *l) noexcept {
    if (dialect() == 0) say(l, "idle");
    line_show_pending_call(l);
    call *transferee = pop_pending(l);
    call *consultation = l->call;
    l->xfer_mode = 0;
    if (!transferee) return 0;
    std::string replaces;
    const osip_dialog_t *d = consultation ? consultation->dialog.get() : nullptr;
    try {
        // The tags are written as the target sees them: our remote tag is its own, hence to-tag.
        // Call-ID "abc", remote tag "r1" and local tag "l1" give "abc;to-tag=r1;from-tag=l1".
        if (d && d->call_id)
            replaces = std::string(d->call_id) + ";to-tag=" + (d->remote_tag ? d->remote_tag : "") +
                       ";from-tag=" + (d->local_tag ? d->local_tag : "");
    } catch (...) {
        replaces.clear();
    }
    LOG("replaces: %s", replaces.c_str());
    // The stack escapes the value once when the Refer-To is written.
    phone *p = line_phone(l);
    // An empty value means there is no usable dialog or no memory; the REFER is then not sent, as
    // without Replaces it would start a new call to the target.
    if (replaces.empty() || line_calls->refer(p, transferee, l->dial_number.c_str(), replaces.c_str()) != 0 ||
        !ct_session_add_transferor(l, transferee, consultation)) {
        LOG("refer failed: the consultation call ends, the transferee stays pending");
        klist_push(&l->calls, transferee);
        if (consultation) {
            stamp_end(consultation);
            line_calls->bye(p, consultation);
        }
        l->call = nullptr;
        return 0;
    }
    // The session owns both calls now, so the line just drops its pointer, with no BYE and no
    // destroy.
    l->call = nullptr;
    return 0;
}

// ---- taking the transferee back ----------------------------------------------------------

int on_dialing_lue_transfer(line *l) noexcept { return abandon_transfer(l, true); }
int on_remote_ringing_lue_transfer(line *l) noexcept { return abandon_transfer(l, true); }
int on_remote_in_prog_lue_transfer(line *l) noexcept { return abandon_transfer(l, true); }
// The target has already refused, so there is nothing left to cancel.
int on_remote_busy_lue_transfer(line *l) noexcept { return abandon_transfer(l, false); }

// ---- ring-back -------------------------------------------------------------------------------

int on_idle_lne_local_ring(line *l) noexcept {
    if (dialect() == 0) {
        say(l, "rg1");
        say(l, "display TRANSFER FAILED");
    }
    return 0;
}

// Picking up the ring-back. l->call is emptied first because take_back sets it again itself, or
// moves the call to the pending list on failure.
int on_local_ringing_lue_hook_on(line *l) noexcept {
    call *c = std::exchange(l->call, nullptr);
    if (!c) return -1;
    if (!take_back(l, c, "reinvite falied")) return -1;
    report_back(l, true);
    return 0;
}

int on_local_ringing_lne_call_end(line *l) noexcept {
    if (dialect() == 0) {
        say(l, "ss");
        say(l, "idle");
        line_show_pending_call(l);
    } else if (dialect() == 2) {
        line_show_pending_call(l);
    } else {
        say(l, "hu");
    }
    // The far end is gone, so no BYE is sent. The line lets go of the call before it is destroyed,
    // and the media is closed first because destroying a call does not do that.
    if (call *c = std::exchange(l->call, nullptr)) {
        line_calls->close_media(line_phone(l), c);
        call_destroy(c);
    }
    return 0;
}

// ---- local conference ----------------------------------------------------------------------

int on_connected_lue_local_conf(line *l) noexcept {
    call *current = l->call;
    auto *other = static_cast<call *>(klist_first(&l->calls));
    // A waiting call has not been answered yet, so it cannot be taken off hold into a conference.
    if (!current || current->kind == CALL_KIND_CONFERENCE || !other || other->kind == CALL_KIND_WAITING) return -1;
    std::string me, them;
    // The names are copied before anything is sent, so running out of memory refuses the key with
    // both calls unchanged.
    try {
        me = call_get_user_name(current);
        them = call_get_user_name(other);
    } catch (...) {
        return -1;
    }
    phone *p = line_phone(l);
    if (line_calls->enable_media_conf(p, current) != 0) return -1;
    // The re-INVITE goes out for the line's current call: the other call stands
    // in for the moment and is taken off hold into the conference.
    l->call = other;
    const int r = line_calls->reinvite(p, l, 2);
    // Restored on success and failure alike, before the result is looked at; the other call never
    // leaves the pending list.
    l->call = current;
    if (r != 0) {
        LOG("reinvite failed!");
        // No conference: the current call's channel plays alone again.
        line_calls->enable_media(p, current);
        return -1;
    }
    // The kinds change once the re-INVITE is out. A later refusal of it is undone by
    // on_local_conf_lne_reinvite_fail.
    current->kind = CALL_KIND_CONFERENCE;
    other->kind = CALL_KIND_CONFERENCE;
    line_ui_cmdf(l, "CONF(%s,%s)", me.c_str(), them.c_str());
    return 0;
}

int on_local_conf_lue_hook_off(line *l) noexcept {
    phone *p = line_phone(l);
    stamp_end(l->call);
    if (dialect() == 0 || dialect() == 2) send_cdr(l);
    if (l->call) line_calls->bye(p, l->call);
    l->call = nullptr;
    // The second member may have left already; other pending calls are not part of the conference
    // and stay.
    if (!conference_member_first(l)) return 0;
    call *c = pop_pending(l);
    // Made current so that send_cdr reports this member and not the one just hung up.
    l->call = c;
    stamp_end(c);
    if (dialect() == 0) {
        say(l, "idle");
        line_show_pending_call(l);
        send_cdr(l);
    } else if (dialect() == 2) {
        send_cdr(l);
        line_show_pending_call(l);
    }
    line_calls->bye(p, c);
    l->call = nullptr;
    return 0;
}

// The current member hung up: the other one leaves the pending list and becomes the line's
// ordinary call. The record is sent before the ended call is destroyed, since it reads that call.
int on_local_conf_lne_call_end(line *l) noexcept {
    if (!conference_member_first(l)) {
        LOG("something very wrong!");
        return -1;
    }
    call *other = pop_pending(l);
    stamp_end(l->call);
    if (dialect() == 0 || dialect() == 2) send_cdr(l);
    if (call *ended = std::exchange(l->call, nullptr)) {
        line_calls->close_media(line_phone(l), ended);
        call_destroy(ended);
    }
    other->kind = CALL_KIND_ORDINARY;
    l->call = other;
    // The name field stays empty: user "100" after 75 seconds gives "callstate 100,,75".
    line_ui_cmdf(l, "callstate %s,,%lld", call_get_user_name(other), seconds_since_start(other));
    return 0;
}

// The counterpart for the member in the pending list: when it is no longer at the head, the
// current call goes on as an ordinary one.
int on_local_conf_lne_refresh(line *l) noexcept {
    if (conference_member_first(l)) return -1;  // both members are still there
    if (!l->call) return -1;
    l->call->kind = CALL_KIND_ORDINARY;
    line_ui_cmdf(l, "callstate %s,,%lld", call_get_user_name(l->call), seconds_since_start(l->call));
    return 0;
}

// The other call could not be taken off hold: the current call leaves the conference and the other
// is marked held again, still at the head of the list. A channel failure is logged and does not
// stop this.
int on_local_conf_lne_reinvite_fail(line *l) noexcept {
    if (!conference_member_first(l) || !l->call) return -1;
    auto *other = static_cast<call *>(klist_first(&l->calls));
    if (line_calls->enable_media(line_phone(l), l->call) != 0) LOG("the channel cannot leave the conference");
    l->call->kind = CALL_KIND_ORDINARY;
    other->kind = CALL_KIND_HELD;
    line_ui_cmdf(l, "callstate %s,,%lld", call_get_user_name(l->call), seconds_since_start(l->call));
    return 0;
}
