// Incoming call handling: the line handlers of LS_IDLE, LS_IDLE_ERROR and
// LS_DIAL for a new incoming call and of LS_RINGING until the call is answered,
// refused, forwarded or given up.
#include "line/incoming.h"

#include <cstdio>
#include <string>
#include <utility>

#include "core/app.h"
#include "core/klist.h"
#include "core/log.h"
#include "line/call.h"
#include "line/call_api.h"
#include "line/line.h"
#include "phone/alias.h"
#include "ui/uitrans.h"

namespace {

// The caller text of "ci(...)": "#N" and the caller's number, at most this long.
constexpr size_t k_caller_text_max = 127;

int dialect() noexcept { return gi_old_ui; }

void say(line *l, const char *text) noexcept { line_ui_cmd(l, text); }

const char *callid_of(const call *c) noexcept {
    return c && c->dialog && c->dialog->call_id ? c->dialog->call_id : "";
}

void caller_text(line *l, char (&out)[k_caller_text_max + 1]) noexcept {
    const int n = get_line_id(l);
    if (n != -1)
        snprintf(out, sizeof out, "#%d%s", n, line_get_user_name(l));
    else
        snprintf(out, sizeof out, "%s", line_get_user_name(l));
}

// "ci(number,name)" and the ring command.
void announce(line *l) noexcept {
    char caller[k_caller_text_max + 1];
    caller_text(l, caller);
    line_ui_cmdf(l, "ci(%s,%s)", caller, line_get_display_name(l));
    if (gi_cs_phone)
        line_ui_cmdf(l, "rg%d %s", l->ring_pattern, callid_of(l->call));
    else
        line_ui_cmdf(l, "rg%d", l->ring_pattern);
}

void cancel_ring_timers(line *l) noexcept {
    line_reset_timer(l, line_incoming_call_noresponse_timeout);
    line_reset_timer(l, line_incoming_call_noanswer_forward);
}

// The line's account forwards an unanswered call, and has somewhere to send it.
bool forwards_on_no_answer(const line *l) noexcept {
    const alias *a = l->alias;
    return a && (a->i_forward_type == 3 || a->i_forward_type == 4) && !a->s_forward_number.empty();
}

// The ringing call is over: its media closed, the call destroyed, the line without one.
void drop_ringing_call(line *l) noexcept {
    call *c = std::exchange(l->call, nullptr);
    if (!c) return;
    if (c->session_id >= 0) line_calls->close_media(line_phone(l), c);
    call_destroy(c);
}

// What the UI is told when the ringing stops without an answer.
void rejected_texts(line *l) noexcept {
    if (dialect() == 0) {
        say(l, "ss");
        say(l, "idle");
        line_show_pending_call(l);
        line_send_cdr(l, true, 0, 0);
    } else if (dialect() == 2) {
        line_send_cdr(l, true, 0, 0);
        line_show_pending_call(l);
    } else {
        say(l, "hu");
    }
}

// The UI's answer of an unanswered call, before the call record.
void unanswered_texts(line *l) noexcept {
    say(l, "ss");
    if (dialect() == 0) say(l, "idle");
    if (dialect() == 0 || dialect() == 2) line_show_pending_call(l);
}

int refuse(line *l, int status) noexcept {
    if (!l->call) return -1;
    cancel_ring_timers(l);
    rejected_texts(l);
    line_calls->unanswer(line_phone(l), l, status);
    drop_ringing_call(l);
    return 0;
}

// A waiting call the console phone named (select_callid); only a waiting call.
int waiting_callid_cmp(void *c, void *l) noexcept {
    auto *pending = static_cast<call *>(c);
    if (!pending || pending->kind != CALL_KIND_WAITING) return -1;
    return pending_call_callid_cmp(c, l);
}

}  // namespace

int on_idle_lne_call_in(line *l) noexcept {
    if (!l || !l->call) return -1;
    call *c = l->call;
    if (gi_gateway && c->gw_number) {
        // Handed to the analogue side to be dialled onwards.
        line_ui_cmdf(l, "fw%s", c->gw_number->c_str());
        c->gw_number.reset();
    } else {
        announce(l);
    }
    cancel_ring_timers(l);
    if (forwards_on_no_answer(l))
        line_set_timer(l, unanswer_fw_exp, line_incoming_call_noanswer_forward);
    else
        line_set_timer(l, unanswer_exp, line_incoming_call_noresponse_timeout);
    return 0;
}

int on_dial_lne_call_in(line *l) noexcept {
    if (!l || !l->call) return -1;
    if (dialect() == 0) {
        say(l, "idle");
        announce(l);
    }
    cancel_ring_timers(l);
    line_set_timer(l, unanswer_exp, line_incoming_call_noresponse_timeout);
    return 0;
}

int on_ringing_lue_hook_on(line *l) noexcept {
    if (!l || !l->call) return -1;
    l->call->start_time = line_now_seconds();
    std::string user, display;
    try {
        user = line_get_user_name(l);
        display = line_get_display_name(l);
    } catch (...) {
    }
    cancel_ring_timers(l);
    line_reset_timer(l, lne_caller_drop_call_timer);
    if (l->select_callid) {
        if (auto *chosen = static_cast<call *>(klist_remove_get(&l->calls, l, waiting_callid_cmp))) {
            call *ringing = std::exchange(l->call, chosen);
            ringing->kind = CALL_KIND_WAITING;
            klist_push_back(&l->calls, ringing);
            chosen->kind = CALL_KIND_ORDINARY;
            chosen->start_time = ringing->start_time;
        }
    }
    say(l, "ss");
    say(l, "CONNECTED");
    line_ui_cmdf(l, "callstate %s,%s,0", user.c_str(), display.c_str());
    line_show_pending_call(l);
    report_used_alias_state(l, "USED", user.c_str());
    line_calls->connect(line_phone(l), l);
    return 0;
}

int on_ringing_lne_call_end(line *l) noexcept {
    if (!l) return -1;
    cancel_ring_timers(l);
    rejected_texts(l);
    drop_ringing_call(l);
    return 0;
}

int on_ringing_lue_hook_off(line *l) noexcept { return l ? refuse(l, 486) : -1; }

int on_ringing_lue_dnd(line *l) noexcept { return l ? refuse(l, 480) : -1; }

int on_ringing_noresponse_timeout(line *l) noexcept {
    if (!l || !l->call) return -1;
    cancel_ring_timers(l);
    unanswered_texts(l);
    phone *p = line_phone(l);
    if (gi_omode == 5) line_calls->unanswer(p, l, 180);
    line_calls->unanswer(p, l, 408);
    line_send_cdr(l, true, 0, 0);
    drop_ringing_call(l);
    return 0;
}

int on_ringing_noanswer_forward(line *l) noexcept {
    if (!l || !l->call) return -1;
    LOG("no answer forward");
    cancel_ring_timers(l);
    unanswered_texts(l);
    call *c = l->call;
    // The 302 ends the dialog the 180 began: same tag, so the caller's ACK also
    // stops the 180 being sent again.
    const char *tag = c->dialog ? c->dialog->local_tag : nullptr;
    if (c->invite_tr && c->invite_tr->orig_request)
        line_calls->forward(c->invite_tr, l->alias, c->invite_tr->orig_request, tag);
    line_send_cdr(l, true, 0, 0);
    drop_ringing_call(l);
    return 0;
}

int on_ringing_call_in(line *l) noexcept {
    if (!l) return -1;
    if (!gi_cs_phone) return 0;
    if (l->calls.count == 0)
        say(l, "LINEX NOPEND");
    else if (gi_pending_lbc)
        klist_do(&l->calls, l, show_pending_call);
    report_used_alias_state(l, "INCOMING", line_get_user_name(l));
    return 0;
}
