// Hold and retrieve: the line handlers that move the current call into the
// pending calls and back, those of a call the far end holds or takes back, the
// reconnect ring and the dispatch keys.
#include "line/hold.h"

#include <cstdio>
#include <utility>

#include "core/app.h"
#include "core/klist.h"
#include "core/log.h"
#include "line/call.h"
#include "line/call_api.h"
#include "line/connected.h"
#include "line/line.h"
#include "line/outgoing.h"
#include "phone/alias.h"
#include "phone/contact.h"
#include "phone/group.h"
#include "ui/uitrans.h"

namespace {

int dialect() noexcept { return gi_old_ui; }

void say(line *l, const char *text) noexcept { line_ui_cmd(l, text); }

constexpr int INDICATION_TONE_MS = 500;
constexpr int DISPATCH_HOLD_MS = 100;

group *group_of(line *l) noexcept { return static_cast<group *>(obj_find_parent(l, "group")); }

call *head_call(line *l) noexcept { return static_cast<call *>(klist_first(&l->calls)); }

bool is_waiting(const call *c) noexcept { return c && c->kind == CALL_KIND_WAITING; }

// Names of the current call, copied: the display name lives in a buffer that
// the next lookup overwrites.
struct names {
    char number[256];
    char name[256];
};
names names_of(line *l) noexcept {
    names n{};
    snprintf(n.number, sizeof n.number, "%s", line_get_user_name(l));
    snprintf(n.name, sizeof n.name, "%s", line_get_display_name(l));
    return n;
}

// Answers a waiting call that is now the line's current call; its duration
// counts from here.
int answer_current(line *l) noexcept {
    call *c = l->call;
    c->start_time = line_now_seconds();
    if (line_calls->connect(line_phone(l), l) != 0) {
        LOG("answer failed!");
        return -1;
    }
    c->kind = CALL_KIND_ORDINARY;
    return 0;
}

// Makes a pending call the current one again: a waiting call is answered, a
// held one retrieved. On failure the call goes back at the head of the pending
// calls and the line has no current call.
int resume(line *l, call *c) noexcept {
    l->call = c;
    int r;
    if (is_waiting(c)) {
        r = answer_current(l);
    } else {
        r = line_calls->reinvite(line_phone(l), l, 1);
        if (r != 0) LOG("reinvite falied");
        else c->kind = CALL_KIND_ORDINARY;
    }
    if (r != 0) {
        klist_push(&l->calls, std::exchange(l->call, nullptr));
        return -1;
    }
    return 0;
}

// Holds the current call and moves it to the tail of the pending calls.
int hold_current(line *l) noexcept {
    if (!l->call) return -1;
    if (line_calls->reinvite(line_phone(l), l, 0) != 0) {
        LOG("reinvite failed!");
        return -1;
    }
    call *c = std::exchange(l->call, nullptr);
    c->kind = CALL_KIND_HELD;
    klist_push_back(&l->calls, c);
    return 0;
}

// The pending call a line button chose, or the head one.
call *choose_pending(line *l) noexcept {
    if (gi_pending_lbc && l->lbc_index != 0) {
        if (contact *ct = get_contact_by_id(l)) {
            call *c = l->select_callid
                          ? static_cast<call *>(klist_remove_get(&l->calls, l, pending_call_callid_cmp))
                          : static_cast<call *>(klist_remove_get(&l->calls, ct, pending_call_contact_cmp));
            l->lbc_index = 0;
            return c;
        }
    }
    return static_cast<call *>(klist_pop(&l->calls));
}

void ring_back_texts(line *l) noexcept {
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

void release_current(line *l) noexcept {
    call *c = std::exchange(l->call, nullptr);
    if (!c) return;
    line_calls->close_media(line_phone(l), c);
    call_destroy(c);
}

// The far end took a call back while the user was on dial tone or in call end.
int taken_back_by_far_end(line *l) noexcept {
    names n = names_of(l);
    const long long up = call_seconds_up(l->call);
    say(l, "ss");
    if (dialect() == 0) line_ui_cmdf(l, "callstate %s,%s,%lld", n.number, n.name, up);
    else if (dialect() == 2) line_state_text_set(l, "number: %s\nname: %s\nduration: %lld", n.number, n.name, up);
    line_show_pending_call(l);
    report_used_alias_state(l, "USED", n.number);
    line_set_timer(l, INDICATION_TONE_MS, lne_indication_tone_timer);
    return 0;
}

// The head of the pending calls for a dispatch key, or null (refuse).
call *dispatch_head(line *l) noexcept {
    if (!gi_dispatch) return nullptr;
    call *c = head_call(l);
    if (!c) LOG("No pending call");
    return c;
}

}  // namespace

contact *get_contact_by_id(line *l) noexcept {
    if (!l) return nullptr;
    if (gi_mul_svr) {
        group *g = group_of(l);
        int id = l->lbc_index + 1;
        alias *a = g ? group_get_alias_by_id(g, &id) : nullptr;
        return a ? static_cast<contact *>(klist_first(&a->contacts)) : nullptr;
    }
    if (!l->alias) return nullptr;
    for (klist_item *it = l->alias->contacts.head; it; it = it->next) {
        auto *ct = static_cast<contact *>(it->obj);
        if (ct && ct->i_index == l->lbc_index - 1) return ct;
    }
    return nullptr;
}

// ---- connected ------------------------------------------------------------------------------

int on_connected_lue_hold(line *l) noexcept {
    if (hold_current(l) != 0) return -1;
    if (dialect() == 0) {
        say(l, "LED:ON");
        say(l, "display HOLDING");
        say(l, "ss");
    } else if (dialect() == 2) {
        line_state_text_set(l, "number: %s", l->dial_number.c_str());
    }
    return 0;
}

int on_connected_lue_hook_flash(line *l) noexcept {
    if (hold_current(l) != 0) return -1;
    call *held = static_cast<call *>(klist_last(&l->calls));
    if (gi_pending_lbc && l->lbc_index != 0) {
        contact *ct = get_contact_by_id(l);
        if (!ct) {
            // No such account: the held call comes straight back.
            l->call = static_cast<call *>(klist_pop_back(&l->calls));
            if (l->call) l->call->kind = CALL_KIND_ORDINARY;
            line_calls->reinvite(line_phone(l), l, 1);
            return -1;
        }
        const bool other_call = (ct->i_call_count == 1 && (!held || held->contact != ct)) || ct->i_call_count > 1;
        if (other_call && (!gi_cs_phone || l->select_callid)) {
            // Dial tone comes and goes: the timer's flash takes back that
            // account's pending call as soon as the line is in LS_DIAL.
            line_set_timer(l, 0, line_hook_flash_timer);
            return 0;
        }
    } else if (!gi_pending_lbc && static_cast<int>(l->calls.count) == gi_max_pending_call) {
        line_set_timer(l, 0, line_hook_flash_timer);
        return 0;
    }
    if (dialect() == 0) {
        say(l, "LED:ON");
        say(l, "dial");
        say(l, "dl");
    } else if (dialect() == 2) {
        line_state_text_set(l, "reason: hold\n");
    }
    l->flash_hold = 1;
    if (gi_mul_svr || gi_mul_num) line_show_pending_call(l);
    return 0;
}

int on_connected_lne_held(line *l) noexcept {
    if (l->call) line_calls->disable_media(line_phone(l), l->call);
    if (dialect() == 0 && gi_lc_music_on_hold) say(l, "music");
    say(l, "held");
    return 0;
}

// ---- dispatch keys ----------------------------------------------------------------------------

int on_connected_dispatching_keep_hold(line *l) noexcept {
    call *head = dispatch_head(l);
    if (!head) return -1;
    if (!is_waiting(head)) return 0;
    // Answered with the waiting call as the line's call for the moment.
    klist_pop(&l->calls);
    call *current = std::exchange(l->call, head);
    if (line_calls->connect(line_phone(l), l) != 0) LOG("answer failed!");
    else head->start_time = line_now_seconds();
    l->call = current;
    klist_push(&l->calls, head);
    line_set_timer(l, DISPATCH_HOLD_MS, dispatching_holding);
    return 0;
}

int dispatching_holding(void *p) noexcept {
    auto *l = static_cast<line *>(p);
    if (!l) return 0;
    call *c = static_cast<call *>(klist_pop(&l->calls));
    if (!c) return 0;
    if (!is_waiting(c)) {
        klist_push(&l->calls, c);
        return 0;
    }
    call *current = std::exchange(l->call, c);
    if (c->start_time == 0) c->start_time = line_now_seconds();
    if (line_calls->reinvite(line_phone(l), l, 0) != 0) {
        LOG("reinvite failed!");
        l->call = current;
        klist_push(&l->calls, c);
        return 0;
    }
    c->kind = CALL_KIND_HELD;
    klist_push(&l->calls, c);
    l->call = current;
    line_connected_report(l);
    return 0;
}

int on_connected_dispatching_keep_reject(line *l) noexcept {
    call *head = dispatch_head(l);
    if (!head) return -1;
    if (!is_waiting(head)) return 0;
    klist_pop(&l->calls);
    call *current = std::exchange(l->call, head);
    line_calls->unanswer(line_phone(l), l, 486);
    l->call = current;
    line_calls->close_media(line_phone(l), head);
    call_destroy(head);
    return 0;
}

int on_connected_dispatching_keep_wait(line *l) noexcept {
    if (!dispatch_head(l)) return -1;
    return line_connected_report(l);
}

// Hang up and answer: the current call is only hung up when there is a waiting
// call to answer instead.
int on_connected_dispatching_drop_answer(line *l) noexcept {
    call *head = dispatch_head(l);
    if (!head) return -1;
    if (!is_waiting(head)) {
        LOG("pending call is not waiting");
        return -1;
    }
    if (l->call) line_calls->bye(line_phone(l), l->call);
    l->call = nullptr;
    l->call = static_cast<call *>(klist_pop(&l->calls));
    if (answer_current(l) != 0) {
        klist_push(&l->calls, std::exchange(l->call, nullptr));
        return -1;
    }
    return line_connected_report(l);
}

// Hold and answer: the current call is only held when there is a waiting call
// to answer instead.
int on_connected_dispatching_hold_answer(line *l) noexcept {
    call *head = dispatch_head(l);
    if (!head) return -1;
    if (!is_waiting(head)) {
        LOG("pending call is not waiting");
        return -1;
    }
    klist_pop(&l->calls);
    if (hold_current(l) != 0) {
        klist_push(&l->calls, head);
        return -1;
    }
    l->call = head;
    if (answer_current(l) != 0) {
        klist_push(&l->calls, std::exchange(l->call, nullptr));
        return -1;
    }
    return line_connected_report(l);
}

// ---- taking a pending call back -----------------------------------------------------------------

int on_dial_lue_hold(line *l) noexcept {
    if (dialect() == 1) return -1;
    if (l->call) {
        LOG("the line has a call already");
        return -1;
    }
    call *c = choose_pending(l);
    if (!c) return -1;
    if (resume(l, c) != 0) return -1;
    if (dialect() == 0) say(l, "ss");
    return line_connected_report(l);
}

int on_dial_lue_hook_flash(line *l) noexcept { return on_dial_lue_hold(l); }

int on_dial_lne_retrieve(line *l) noexcept { return taken_back_by_far_end(l); }

int on_idle_lue_retrieve(line *l) noexcept {
    say(l, "dial");
    return on_dial_lue_hold(l);
}

// ---- the reconnect ring -------------------------------------------------------------------------

int on_idle_lne_retrieve(line *l) noexcept {
    LOG("retrieving call");
    names n = names_of(l);
    if (dialect() == 0) {
        line_ui_cmdf(l, "SCRI PICK UP TO RECONNECT %s", n.number);
        say(l, "lchold");
    } else if (dialect() == 2) {
        line_state_text_set(l, "number: %s\nname: %s\n", n.number, n.name);
    }
    line_reset_timer(l, line_incoming_call_noresponse_timeout);
    line_set_timer(l, unanswer_exp, line_incoming_call_noresponse_timeout);
    return 0;
}

int on_retrieving_lue_hook_on(line *l) noexcept {
    line_reset_timer(l, line_incoming_call_noresponse_timeout);
    line_reset_timer(l, lne_caller_drop_call_timer);
    names n = names_of(l);
    const long long up = call_seconds_up(l->call);
    if (dialect() == 0) {
        say(l, "dial");
        say(l, "ss");
        line_ui_cmdf(l, "callstate %s,%s,%lld", n.number, n.name, up);
        line_show_pending_call(l);
    } else if (dialect() == 2) {
        line_state_text_set(l, "number: %s\nname: %s\nduration: %lld", n.number, n.name, up);
        line_show_pending_call(l);
    }
    report_used_alias_state(l, "USED", n.number);
    if (l->call) line_calls->enable_media(line_phone(l), l->call);
    line_set_timer(l, INDICATION_TONE_MS, lne_indication_tone_timer);
    return 0;
}

int on_retrieving_lne_call_end(line *l) noexcept {
    ring_back_texts(l);
    release_current(l);
    line_reset_timer(l, line_incoming_call_noresponse_timeout);
    line_reset_timer(l, line_incoming_call_noanswer_forward);
    return 0;
}

// The user rejects the reconnect ring. The far end's re-INVITE was answered
// already, so the call is ended with BYE, not with a final response.
int on_retrieving_lue_hook_off(line *l) noexcept {
    ring_back_texts(l);
    line_reset_timer(l, line_incoming_call_noresponse_timeout);
    if (l->call) line_calls->bye(line_phone(l), l->call);
    l->call = nullptr;
    return 0;
}

int on_retrieving_noresponse_timeout(line *l) noexcept {
    say(l, "ss");
    if (dialect() == 0) {
        say(l, "idle");
        line_show_pending_call(l);
    } else if (dialect() == 2) {
        line_show_pending_call(l);
    }
    if (l->call) line_calls->bye(line_phone(l), l->call);
    l->call = nullptr;
    return 0;
}

// ---- holding ----------------------------------------------------------------------------------

// Unhold: the call held last comes back.
int on_holding_lue_hold(line *l) noexcept {
    if (dialect() == 1) return -1;
    if (l->call) {
        LOG("the line has a call already");
        return -1;
    }
    call *c = static_cast<call *>(klist_pop_back(&l->calls));
    if (!c) return -1;
    if (resume(l, c) != 0) return -1;
    if (dialect() == 0) say(l, "ss");
    return line_connected_report(l);
}

int on_holding_lne_held(line *l) noexcept { return on_connected_lne_held(l); }

int on_holding_lue_hook_off(line *l) noexcept { return on_dial_lue_hook_off(l); }

int on_holding_lue_hook_flash(line *l) noexcept {
    if (dialect() == 1) return -1;
    if (dialect() == 0) {
        say(l, "dial");
        say(l, "dl");
    } else if (dialect() == 2) {
        line_state_text_set(l, "reason: hold\n");
    }
    return 0;
}

// The far end re-INVITEd the call held here; it is the line's call again.
int on_holding_lne_retrieve(line *l) noexcept {
    LOG("line handle retrieve");
    names n = names_of(l);
    const long long up = call_seconds_up(l->call);
    say(l, "ss");
    if (dialect() == 0) {
        line_ui_cmdf(l, "callstate %s,%s,%lld", n.number, n.name, up);
    } else if (dialect() == 2) {
        line_ui_cmdf(l, "CONNECTED\nreason: retrieve\nnumber: %s\nname: %s\nduration: %lld\n", n.number, n.name, up);
    }
    report_used_alias_state(l, "USED", n.number);
    if (l->call) line_calls->enable_media(line_phone(l), l->call);
    return 0;
}

int on_holding_lue_input(line *l) noexcept { return gi_dial_on_hold ? on_dial_lue_input(l) : -1; }

// ---- held by the far end ----------------------------------------------------------------------

int on_held_lne_retrieve(line *l) noexcept {
    LOG("line handle retrieve");
    names n = names_of(l);
    if (dialect() == 0) say(l, "ss");
    else if (dialect() == 2)
        line_state_text_set(l, "number: %s\nname: %s\nduration: %lld\n", n.number, n.name, call_seconds_up(l->call));
    if (l->call) line_calls->enable_media(line_phone(l), l->call);
    say(l, "retrieved");
    line_show_pending_call(l);
    return 0;
}

int on_held_lue_hook_flash(line *l) noexcept {
    line_set_timer(l, 0, line_hook_off_timer);
    line_set_timer(l, 0, line_hook_on_timer);
    return 0;
}

int on_held_lne_refresh(line *l) noexcept { return line_show_pending_call(l); }
