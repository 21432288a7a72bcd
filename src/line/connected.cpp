// Connected calls: hang-up by the user or the far end, DTMF, the call-end state,
// and the end of a call the far end answered on hold.
#include "line/connected.h"

#include <cstdio>
#include <utility>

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
void far_end_hung_up(line *l) noexcept {
    stamp_end(l);
    if (dialect() == 0) {
        say(l, "bz");
        say(l, "display CALL END");
        send_cdr(l);
    } else if (dialect() == 2) {
        send_cdr(l);
    } else {
        say(l, "REASON CALLEND");
        say(l, "hu");
    }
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

// ---- answered on hold ---------------------------------------------------------------------

int on_held_lue_hook_off(line *l) noexcept {
    hang_up(l);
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
