// Outgoing call handling: the line handlers of LS_DIAL and LS_DIAL_ERROR for the
// dialled number, and of LS_DIALING, LS_REMOTE_RINGING, LS_REMOTE_IN_PROG,
// LS_REMOTE_BUSY and the two held-on-dialing states while the far end rings,
// sends early media, answers, refuses or does not answer.
#include "line/outgoing.h"

#include <cstdio>
#include <string>

#include "core/app.h"
#include "core/log.h"
#include "line/call.h"
#include "line/call_api.h"
#include "line/line.h"
#include "line/transfer.h"
#include "ui/uitrans.h"

namespace {

int dialect() noexcept { return gi_old_ui; }

void say(line *l, const char *text) noexcept { line_ui_cmd(l, text); }

struct busy_text {
    int status;
    const char *text;
};
constexpr busy_text ict_4xx_err[] = {
    {404, "VACANT NUMBER"},
    {408, "NO ANSWER"},
    {484, "PARTIAL DIAL"},
};

constexpr int CALL_END_TREATMENT_MS = 30000;

// The number as the user dialled it, unless a "#" ends it: then the "#" and what
// follows it are dropped. A "#" is a digit of its own under gi_pound_key_as_digit,
// and it chooses the account under gi_mul_svr and gi_mul_num.
void trim_dial_number(std::string &number) {
    if (gi_pound_key_as_digit || gi_mul_svr || gi_mul_num || number.size() <= 1) return;
    size_t pound = number.rfind('#');
    if (pound != std::string::npos) number.erase(pound);
}

// An outgoing call the far end answered already (a 2xx reached its dialog) is
// hung up with BYE; one still unanswered is cancelled. The line state alone does
// not tell: a 2xx may arrive in a state that has no row for it.
bool answered(const call *c) noexcept { return c && c->dialog && c->dialog->state == DIALOG_CONFIRMED; }

void end_attempt(line *l) noexcept {
    call *c = l->call;
    if (!c) return;
    if (answered(c)) {
        LOG("the far end answered already: BYE, not CANCEL");
        line_calls->bye(line_phone(l), c);
    } else {
        line_calls->cancel(line_phone(l), c);
    }
}

void send_cdr_out(line *l) noexcept { line_send_cdr(l, false, 0, 0); }

// A provisional response restarts the time the caller lets the far end ring.
void arm_caller_drop(line *l) noexcept {
    if (gi_caller_drop_call_exp == 0) return;
    line_reset_timer(l, lne_caller_drop_call_timer);
    line_set_timer(l, gi_caller_drop_call_exp, lne_caller_drop_call_timer);
}

void clear_early_media(line *l) noexcept {
    if (l->call) l->call->early_media = 0;
}

// Flash before the call is up: hang-up, then a new pick-up, each once this
// transition is stored.
int flash_as_hang_up_and_pick_up(line *l) noexcept {
    line_set_timer(l, 0, line_hook_off_timer);
    line_set_timer(l, 0, line_hook_on_timer);
    return 0;
}

int hang_up_early(line *l) noexcept {
    clear_early_media(l);
    line_reset_timer(l, lne_caller_drop_call_timer);
    if (dialect() == 0) {
        say(l, "idle");
        line_show_pending_call(l);
        send_cdr_out(l);
    } else if (dialect() == 2) {
        send_cdr_out(l);
        line_show_pending_call(l);
    }
    end_attempt(l);
    if (l->xfer_mode == 1) transfer_at_hang_up(l);
    l->xfer_mode = 0;
    return 0;
}

// The channel after early media: stopped, loaded with the answer's parameters
// (T.38 when both the line and the call may use it) and started again.
void reload_media(line *l) noexcept {
    phone *p = line_phone(l);
    call *c = l->call;
    line_calls->disable_media(p, c);
    if (l->t38 && c->t38)
        line_calls->set_t38_channel_info(p, c, 1);
    else
        line_calls->set_channel_info(p, c);
    line_calls->enable_media(p, c);
}

int report_connected(line *l) noexcept {
    // Copies: the display name lives in a buffer that the next lookup overwrites.
    char number[256], name[256];
    snprintf(number, sizeof number, "%s", line_get_user_name(l));
    snprintf(name, sizeof name, "%s", line_get_display_name(l));
    if (dialect() == 0) {
        say(l, "ss");
        line_ui_cmdf(l, "callstate %s,%s,0", number, name);
        line_show_pending_call(l);
        say(l, "CONNECTED");
    } else if (dialect() == 2) {
        line_state_text_set(l, "number: %s\nname: %s\nduration: 0\n", number, name);
        line_show_pending_call(l);
    }
    report_used_alias_state(l, "USED", number);
    return 0;
}

int time_out(line *l, bool busy_tone_first) noexcept {
    if (dialect() == 0) {
        if (busy_tone_first) say(l, "bz");
        say(l, "display CALL END");
        if (!busy_tone_first) say(l, "bz");
        send_cdr_out(l);
    } else if (dialect() == 2) {
        line_state_text_set(l, "reason: TIME OUT\n");
        send_cdr_out(l);
    } else {
        say(l, "REASON CALLEND");
        say(l, "hu");
    }
    // Whatever started the time-out, the attempt's ringing time is over.
    line_reset_timer(l, lne_caller_drop_call_timer);
    end_attempt(l);
    line_set_timer(l, CALL_END_TREATMENT_MS, line_call_end_timeout_timer);
    return 0;
}

int busy_after_progress(line *l, bool d2_newline) noexcept {
    line_reset_timer(l, lne_caller_drop_call_timer);
    clear_early_media(l);
    const char *text = busy_display(l);
    if (dialect() == 0) {
        say(l, "bz");
        line_ui_cmdf(l, "display %s", text);
        send_cdr_out(l);
    } else if (dialect() == 2) {
        line_state_text_set(l, "reason: %s%s", text, d2_newline ? "\n" : "");
        send_cdr_out(l);
    } else {
        say(l, "REASON LINEBUSY");
        say(l, "hu");
    }
    line_set_timer(l, CALL_END_TREATMENT_MS, line_call_end_timeout_timer);
    return 0;
}

int early_media(line *l) noexcept {
    // With a ringback of its own the UI keeps ringing: the far end's early media
    // is not played.
    if (!gi_virtual_rb_tone && l->call) {
        l->call->early_media = 1;
        say(l, "ss");
        line_calls->init_media(line_phone(l), l->call, 0, 0);
    }
    arm_caller_drop(l);
    return 0;
}

}  // namespace

void line_trim_dial_number(std::string &number) { trim_dial_number(number); }

const char *busy_display(line *l) noexcept {
    if (l)
        for (const busy_text &e : ict_4xx_err)
            if (e.status == l->last_error) return e.text;
    return "LINE BUSY";
}

// ---- dialling -----------------------------------------------------------------------------

int on_dial_lue_input(line *l) noexcept {
    try {
        l->dial_number = l->input;
        trim_dial_number(l->dial_number);
    } catch (...) {
        LOG("no memory for the dialled number");
        return -1;
    }
    // A new call: an earlier call's refusal must not label this one's.
    l->last_error = 0;
    int r = line_calls->invite(line_phone(l), l, l->dial_number.c_str());
    if (r != 0) {
        if (dialect() == 0) {
            say(l, "ss");
            line_ui_cmdf(l, "display %s", r == -2 ? "NOT REGISTERED" : "LINE ERROR");
            say(l, "bz");
        }
        return -1;
    }
    if (dialect() == 0) {
        say(l, "ss");
        line_ui_cmdf(l, "display CONNECTING %s", l->dial_number.c_str());
        if (gi_virtual_rb_tone) say(l, "wt");
    } else if (dialect() == 2) {
        line_state_text_set(l, "number: %s\n", l->dial_number.c_str());
    }
    return 0;
}

// ---- hanging up, flash ----------------------------------------------------------------------

int on_dialing_lue_hook_off(line *l) noexcept {
    if (dialect() == 0) {
        say(l, "idle");
        line_show_pending_call(l);
        send_cdr_out(l);
    } else if (dialect() == 2) {
        send_cdr_out(l);
    }
    end_attempt(l);
    if (l->xfer_mode == 1) transfer_at_hang_up(l);
    l->xfer_mode = 0;
    return 0;
}

int on_remote_ringing_lue_hook_off(line *l) noexcept { return hang_up_early(l); }
int on_remote_in_prog_lue_hook_off(line *l) noexcept { return hang_up_early(l); }

int on_remote_busy_lue_hook_off(line *l) noexcept {
    line_reset_timer(l, line_call_end_timeout_timer);
    line_reset_timer(l, line_incoming_call_noresponse_timeout);
    line_reset_timer(l, line_incoming_call_noanswer_forward);
    line_reset_timer(l, lne_caller_drop_call_timer);
    return on_remote_busy_lne_local_timeout(l);
}

int on_remote_busy_lne_local_timeout(line *l) noexcept {
    if (dialect() == 0) {
        say(l, "idle");
        line_show_pending_call(l);
    } else if (dialect() == 2) {
        line_show_pending_call(l);
    }
    return 0;
}

int on_dialing_lue_hook_flash(line *l) noexcept { return flash_as_hang_up_and_pick_up(l); }
int on_remote_ringing_lue_hook_flash(line *l) noexcept { return flash_as_hang_up_and_pick_up(l); }
int on_remote_in_prog_lue_hook_flash(line *l) noexcept { return flash_as_hang_up_and_pick_up(l); }
int on_remote_busy_lue_hook_flash(line *l) noexcept { return flash_as_hang_up_and_pick_up(l); }

// ---- progress -------------------------------------------------------------------------------

int on_dialing_lne_remote_ringing(line *l) noexcept {
    if (dialect() == 0 || dialect() == 1) say(l, "wt");
    arm_caller_drop(l);
    return 0;
}

int on_dialing_lne_remote_in_prog(line *l) noexcept { return early_media(l); }
int on_remote_ringing_lne_remote_in_prog(line *l) noexcept { return early_media(l); }

// The far end answered with a held offer: acknowledged, connected when it takes
// the call back.
int on_dialing_lne_held(line *l) noexcept {
    if (l->call) line_calls->ack(line_phone(l), l->call);
    return 0;
}
int on_remote_ringing_lue_held(line *l) noexcept { return on_dialing_lne_held(l); }

// ---- answer ---------------------------------------------------------------------------------

int on_dialing_lne_remote_answer(line *l) noexcept {
    if (call *c = l->call) {
        phone *p = line_phone(l);
        line_calls->ack(p, c);
        line_calls->init_media(p, c, 0, 0);
        c->start_time = line_now_seconds();
    }
    return report_connected(l);
}

int on_remote_ringing_lne_remote_answer(line *l) noexcept {
    line_reset_timer(l, lne_caller_drop_call_timer);
    if (call *c = l->call) {
        phone *p = line_phone(l);
        line_calls->ack(p, c);
        if (c->early_media)
            reload_media(l);
        else if (l->t38 && c->t38)
            line_calls->init_t38_media(p, c, 0, 1);
        else
            line_calls->init_media(p, c, 0, 0);
        c->early_media = 0;
        c->start_time = line_now_seconds();
    }
    return report_connected(l);
}

int on_remote_in_prog_lne_remote_answer(line *l) noexcept {
    line_reset_timer(l, lne_caller_drop_call_timer);
    if (call *c = l->call) {
        c->early_media = 0;
        c->start_time = line_now_seconds();
        line_calls->ack(line_phone(l), c);
        reload_media(l);
    }
    return report_connected(l);
}

// ---- failure --------------------------------------------------------------------------------

int on_dialing_lne_timeout(line *l) noexcept { return time_out(l, false); }

int on_remote_ringing_lne_timeout(line *l) noexcept {
    clear_early_media(l);
    return time_out(l, false);
}

int on_remote_in_prog_lne_timeout(line *l) noexcept {
    clear_early_media(l);
    return time_out(l, true);
}

int on_dialing_lne_remote_busy(line *l) noexcept {
    const char *text = busy_display(l);
    if (dialect() == 0) {
        line_ui_cmdf(l, "display %s", text);
        say(l, "bz");
        if (line_get_user_name(l)[0] != '\0') send_cdr_out(l);
    } else if (dialect() == 2) {
        line_state_text_set(l, "%s\n", text);
        send_cdr_out(l);
    } else {
        say(l, "REASON LINEBUSY");
        say(l, "hu");
    }
    line_set_timer(l, CALL_END_TREATMENT_MS, line_call_end_timeout_timer);
    return 0;
}

int on_remote_ringing_lne_remote_busy(line *l) noexcept { return busy_after_progress(l, false); }
int on_remote_in_prog_lne_remote_busy(line *l) noexcept { return busy_after_progress(l, true); }
