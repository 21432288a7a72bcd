// Connected calls: hang-up by the user or the far end, DTMF, a failed re-INVITE,
// the indication tone, T.38, the call-end state, and the end of a call the far
// end answered or put on hold.
#include "line/connected.h"

#include <cstdio>
#include <utility>

#include "core/app.h"
#include "core/log.h"
#include "line/call.h"
#include "line/call_api.h"
#include "line/hold.h"
#include "line/line.h"
#include "line/session.h"
#include "line/transfer.h"
#include "ui/uitrans.h"

namespace {

int dialect() noexcept { return gi_old_ui; }

void say(line *l, const char *text) noexcept { line_ui_cmd(l, text); }

constexpr int CALL_END_TREATMENT_MS = 30000;

void stamp_end(line *l) noexcept {
    if (l->call) l->call->end_time = line_now_seconds();
}

void send_cdr(line *l) noexcept {
    const call *c = l->call;
    line_send_cdr(l, false, c ? c->start_time : 0, call_duration(c));
}

// The user hangs up: the call detail record, then BYE.
void hang_up(line *l) noexcept {
    stamp_end(l);
    if (dialect() == 0) {
        say(l, "idle");
        line_show_pending_call(l);
        send_cdr(l);
    } else if (dialect() == 2) {
        send_cdr(l);
        line_show_pending_call(l);
    }
    if (l->call) line_calls->bye(line_phone(l), l->call);
}

// The far end hung up: busy tone and the record; the call is gone.
void call_end_texts(line *l, void (*cdr)(line *, const call *), const call *c) noexcept {
    if (dialect() == 0) {
        say(l, "bz");
        say(l, "display CALL END");
        cdr(l, c);
    } else if (dialect() == 2) {
        cdr(l, c);
    } else {
        say(l, "REASON CALLEND");
        say(l, "hu");
    }
}

void cdr_of_current(line *l, const call *) noexcept { send_cdr(l); }

void far_end_hung_up(line *l) noexcept {
    stamp_end(l);
    call_end_texts(l, cdr_of_current, l->call);
}

void release_call(line *l) noexcept {
    call *c = std::exchange(l->call, nullptr);
    if (!c) return;
    line_calls->close_media(line_phone(l), c);
    call_destroy(c);
}

}  // namespace

long long call_duration(const call *c) noexcept {
    if (!c || c->start_time == 0) return 0;
    return c->end_time - c->start_time;
}

long long call_seconds_up(const call *c) noexcept {
    if (!c || c->start_time == 0) return 0;
    long long up = line_now_seconds() - c->start_time;
    return up > 0 ? up : 0;
}

int line_connected_report(line *l) noexcept {
    if (!l) return -1;
    // Copies: the display name lives in a buffer that the next lookup overwrites.
    char number[256], name[256];
    snprintf(number, sizeof number, "%s", line_get_user_name(l));
    snprintf(name, sizeof name, "%s", line_get_display_name(l));
    const long long up = call_seconds_up(l->call);
    if (dialect() == 0)
        line_ui_cmdf(l, "callstate %s,%s,%lld", number, name, up);
    else if (dialect() == 2)
        line_state_text_set(l, "number: %s\nname: %s\nduration: %lld\n", number, name, up);
    line_show_pending_call(l);
    report_used_alias_state(l, "USED", number);
    return 0;
}

// ---- connected --------------------------------------------------------------------------

int on_connected_lue_hook_off(line *l) noexcept {
    // Hanging up on the target who answered completes an attended transfer.
    if (l->xfer_mode == 1 && l->calls.count > 0) return transfer_attended(l);
    hang_up(l);
    l->flash_hold = 0;
    return 0;
}

int on_connected_lue_input(line *l) noexcept {
    try {
        l->dial_number = l->input;
    } catch (...) {
        LOG("no memory for the digits");
        return 0;
    }
    line_calls->dtmf(line_phone(l), l);
    return 0;
}

int on_connected_lne_call_end(line *l) noexcept {
    far_end_hung_up(l);
    if (gi_auto_idle != 0) line_set_timer(l, gi_auto_idle, line_call_end_timeout_timer);
    release_call(l);
    l->flash_hold = 0;
    return 0;
}

// A re-INVITE failed, ours or the far end's: the call cannot go on.
int on_connected_retrieve_fail(line *l) noexcept {
    if (l->call) line_calls->close_media(line_phone(l), l->call);
    stamp_end(l);
    if (dialect() == 0) {
        say(l, "display CALL END");
        send_cdr(l);
        say(l, "bz");
    } else if (dialect() == 2) {
        send_cdr(l);
    } else {
        say(l, "REASON CALLEND");
        say(l, "hu");
    }
    l->flash_hold = 0;
    if (l->call) line_calls->bye(line_phone(l), l->call);
    return 0;
}

int on_connected_lne_refresh(line *l) noexcept { return line_connected_report(l); }

int on_connected_lne_gen_indication_tone(line *l) noexcept {
    say(l, "tonef5");
    return 0;
}

// "ced": a fax tone; the call moves to T.38 when the line may use it.
int on_connected_lue_t38(line *l) noexcept {
    if (!l->t38) return 0;
    if (line_calls->reinvite(line_phone(l), l, 3) != 0) {
        LOG("reinvite failed!");
        return -1;
    }
    return 0;
}

// ---- holding ------------------------------------------------------------------------------

int on_holding_lne_call_end(line *l) noexcept { return on_connected_lne_call_end(l); }

namespace {

// The record of a held call the far end ended; the names are the line's.
void cdr_of_held(line *l, const call *c) noexcept {
    const bool incoming = c->dialog && c->dialog->type == CALLEE;
    line_send_cdr(l, incoming, c->start_time, call_duration(c));
}

}  // namespace

// The far end's BYE ended a call held here; the BYE left it in the pending
// calls, marked. Only that call is released: a refresh for any other reason
// (a waiting call came or went) ends no held call.
int on_holding_lne_refresh(line *l) noexcept {
    call *ended = nullptr;
    for (klist_item *it = l->calls.head; it && !ended; it = it->next) {
        auto *c = static_cast<call *>(it->obj);
        if (c && c->ended_by_far_end) ended = c;
    }
    if (!ended) {
        line_show_pending_call(l);
        return -1;
    }
    klist_remove_get(&l->calls, ended, call_simple_cmp);
    ended->end_time = line_now_seconds();
    call_end_texts(l, cdr_of_held, ended);
    line_set_timer(l, CALL_END_TREATMENT_MS, line_call_end_timeout_timer);
    line_calls->close_media(line_phone(l), ended);
    call_destroy(ended);
    l->flash_hold = 0;
    return 0;
}

// ---- held by the far end, or answered on hold ----------------------------------------------

// The user hangs up. A call that a transfer session holds as its first call is
// ended through the session, which owns it; the line lets go of it.
int on_held_lue_hook_off(line *l) noexcept {
    stamp_end(l);
    if (dialect() == 0) {
        say(l, "idle");
        line_show_pending_call(l);
        send_cdr(l);
    } else if (dialect() == 2) {
        send_cdr(l);
        line_show_pending_call(l);
    }
    call *c = l->call;
    if (!c) return 0;
    if (ct_session *s = phone_search_ct_session_by_call(line_phone(l), c)) {
        l->call = nullptr;
        if (s->first_call == c) ct_session_post(s, CTE_FIRST_CALL_END);
        return 0;
    }
    line_calls->bye(line_phone(l), c);
    return 0;
}

int on_held_lne_call_end(line *l) noexcept {
    far_end_hung_up(l);
    line_set_timer(l, CALL_END_TREATMENT_MS, line_call_end_timeout_timer);
    release_call(l);
    return 0;
}

// ---- call end -----------------------------------------------------------------------------

int on_call_end_lue_hook_off(line *l) noexcept {
    line_reset_timer(l, line_call_end_timeout_timer);
    line_reset_timer(l, line_incoming_call_noresponse_timeout);
    line_reset_timer(l, line_incoming_call_noanswer_forward);
    line_reset_timer(l, lne_caller_drop_call_timer);
    return on_call_end_lne_local_timeout(l);
}

int on_call_end_lne_local_timeout(line *l) noexcept {
    if (dialect() == 0) {
        say(l, "idle");
        line_show_pending_call(l);
    } else if (dialect() == 2) {
        line_show_pending_call(l);
    }
    return 0;
}

int on_call_end_lne_disconnect(line *) noexcept { return 0; }

int on_call_end_lue_hook_flash(line *l) noexcept {
    if (on_dial_lue_hold(l) == 0) return 0;
    line_set_timer(l, 0, line_hook_off_timer);
    line_set_timer(l, 0, line_hook_on_timer);
    return -1;
}

int on_call_end_lue_retrieve(line *l) noexcept { return on_dial_lue_hold(l); }

int on_call_end_lne_retrieve(line *l) noexcept { return on_dial_lne_retrieve(l); }
