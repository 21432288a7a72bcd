// Transfer sessions: the record, its list callbacks and searches, its state
// table and handlers, and the two timers that end every session: the release
// timer once the outcome is known, the guard when no outcome ever comes.
#include "line/session.h"

#include <cstdio>
#include <new>
#include <utility>

#include "core/app.h"
#include "core/klist.h"
#include "core/ktimer.h"
#include "core/log.h"
#include "line/call.h"
#include "line/call_api.h"
#include "phone/group.h"
#include "phone/phone.h"
#include "sip/sipstack.h"
#include "ui/uitrans.h"

namespace {

// Carries one call transfer from its first SIP message to its end. The search functions find the
// session an incoming message or transaction belongs to, and ct_session_post runs an event through
// the row table of the current state, which names a handler and the next state. Handlers move the
// two owned calls out of the session with std::exchange, so that a call handed to the line or the
// call layer is not ended a second time by the release. Most outcomes end in arm_release, whose
// timer says BYE to the calls still held and takes the session off its line.
ct_session *as_session(void *p) noexcept { return static_cast<ct_session *>(p); }

// osip returns 0 for a match. The tests before it make a call without a dialog, or a missing
// message, count as no match instead of reaching the library with null.
bool dialog_matches_uac(call *c, osip_message_t *response) noexcept {
    return c && c->dialog && response && osip_dialog_match_as_uac(c->dialog.get(), response) == 0;
}

bool dialog_matches_uas(call *c, osip_message_t *request) noexcept {
    return c && c->dialog && request && osip_dialog_match_as_uas(c->dialog.get(), request) == 0;
}

// The first session over every line of every group that matches the key.
ct_session *search(phone *p, void *key, klist_cmp_fn match) noexcept {
    // A null key finds nothing, whatever the compare callback would do with it.
    if (!p || !key) return nullptr;
    for (klist_item *gi = p->groups.head; gi; gi = gi->next) {
        auto *g = static_cast<group *>(gi->obj);
        if (!g) continue;
        for (klist_item *li = g->lines.head; li; li = li->next) {
            auto *l = static_cast<line *>(li->obj);
            if (!l) continue;
            // The walk stops at the first hit in list order: groups, then lines, then sessions.
            if (auto *s = static_cast<ct_session *>(klist_search_ex(&l->ct_sessions, key, match))) return s;
        }
    }
    return nullptr;
}

bool first_dialog_matches_uac(ct_session *s, osip_message_t *m) noexcept {
    return s && dialog_matches_uac(s->first_call, m);
}

line *line_of(ct_session *s) noexcept { return s ? static_cast<line *>(obj_find_parent(s, "line")) : nullptr; }

// The timer list is reached through the chain of parents up to the app, so a session without an
// app above it gets null and can arm nothing.
ktimer *timers_of(ct_session *s) noexcept {
    app *a = s ? static_cast<app *>(obj_find_parent(s, "app")) : nullptr;
    return a ? &a->timers : nullptr;
}

// Two seconds between a known outcome and the release. Handlers that want the session gone without
// delay pass 0 instead.
constexpr int RELEASE_MS = 2000;

// The outcome is known: the guard has done its work, the release follows.
void arm_release(ct_session *s, int ms) noexcept {
    ktimer *t = timers_of(s);
    if (!t) {
        LOG("session has no timer list");
        return;
    }
    // Both timers are cleared before the new one is set, so a late guard cannot report failure
    // after the outcome, and a second call replaces the pending release instead of adding another.
    ktimer_reset(t, ct_session_guard_timer, s);
    ktimer_reset(t, ct_session_release_timer, s);
    ktimer_set(t, ms, ct_session_release_timer, s);
}

// A call the session hands back to its line. An idle line without a call takes
// it as its current call; a line busy with something else (a new call, the
// handset lifted) keeps it held among its pending calls, so nothing the user
// does meanwhile is overwritten. True when it became the current call.
bool give_back(line *l, call *c) noexcept {
    if (!l || !c) return false;
    // Tested first: a call that is already current must not also be pushed onto the pending list.
    if (l->call == c) return true;
    if (!l->call && (l->state == LS_IDLE || l->state == LS_IDLE_IN_HELD)) {
        l->call = c;
        return true;
    }
    LOG("the line is busy: the call waits held among its pending calls");
    c->kind = CALL_KIND_HELD;
    klist_push(&l->calls, c);
    line_post(l, LNE_REFRESH);
    return false;
}

// The outcome as reported to the transferor through refer_notify. Both failure handlers send the
// same 480 line, whatever the target's real answer was.
constexpr char k_notify_ok[] = "SIP/2.0 200 OK\r\n";
constexpr char k_notify_busy[] = "SIP/2.0 480 Remote Busy\r\n";

// The remote user part of a call's dialog; "" without one.
const char *remote_user(const call *c) noexcept {
    if (!c || !c->dialog || !c->dialog->remote_uri || !c->dialog->remote_uri->url) return "";
    const char *u = c->dialog->remote_uri->url->username;
    return u ? u : "";
}

// ---- the transferee's handlers ---------------------------------------------------------

int target_failed_before_ringing(ct_session *s) noexcept {
    if (!s->first_call) {
        LOG("first_call is null!");
        return -1;
    }
    line *l = line_of(s);
    // The NOTIFY goes out while the session still holds the call. If it fails, first_call stays
    // where it is and the line gets nothing back.
    if (line_calls->refer_notify(line_phone(l), s->first_call, k_notify_busy) != 0) return -1;
    give_back(l, std::exchange(s->first_call, nullptr));
    arm_release(s, RELEASE_MS);
    return 0;
}

int target_failed_after_ringing(ct_session *s) noexcept {
    if (!s->first_call) {
        LOG("first_call is null!");
        return -1;
    }
    line *l = line_of(s);
    // The line's text names the target by the dialog of the second call; without a dialog there is
    // no name to show and the command is left out.
    if (s->second_call && s->second_call->dialog) {
        char text[CCP_MESSAGE_SIZE];
        snprintf(text, sizeof text, "REPLACE %s", remote_user(s->second_call));
        line_ui_cmd(l, text);
    }
    if (line_calls->refer_notify(line_phone(l), s->first_call, k_notify_busy) != 0) return -1;
    // The call with the transferor is not given back: the release hangs up on it.
    arm_release(s, 0);
    line_post(l, LNE_REMOTE_BUSY);
    return 0;
}

// Shared by CT_CONNECTING and CT_REMOTE_RINGING, as a target may answer without ringing first. It
// reports success on the first call, then makes the second call the line's current one. The first
// call stays in the session, and the release timer hangs up on it 2000 ms later.
int target_answered(ct_session *s) noexcept {
    if (!s->first_call) {
        LOG("first call is null!");
        return -1;
    }
    if (!s->second_call) {
        LOG("second call is null!");
        return -1;
    }
    line *l = line_of(s);
    phone *p = line_phone(l);
    if (line_calls->refer_notify(p, s->first_call, k_notify_ok) != 0) return -1;
    // The SIP side acknowledged the 200 already; this is then no second ACK.
    if (line_calls->ack(p, s->second_call) != 0) {
        LOG("phone ack error!");
        return -1;
    }
    call *c = std::exchange(s->second_call, nullptr);
    // The call with the transferor may still be the line's current call. It is owned by the
    // session and due for a BYE, so it is simply replaced; pushed to the pending list it would
    // have two owners. Another current call is kept there as held.
    if (l->call && l->call != s->first_call) {
        LOG("the line's other call waits held");
        l->call->kind = CALL_KIND_HELD;
        klist_push(&l->calls, l->call);
    }
    l->call = c;
    // The last argument is 1 only when the line is in LS_HELD at this moment.
    line_calls->init_media(p, c, 0, l->state == LS_HELD ? 1 : 0);
    line_post(l, LNE_RETRIEVE);
    c->start_time = line_now_seconds();
    line_post(l, LNE_REFRESH);
    arm_release(s, RELEASE_MS);
    return 0;
}

int transferor_hung_up(ct_session *s) noexcept {
    if (!s->second_call) {
        LOG("second call is null!");
        return -1;
    }
    line *l = line_of(s);
    // Emptying second_call in the same step keeps the release timer from sending a BYE for the
    // call that is being cancelled here.
    line_calls->cancel(line_phone(l), std::exchange(s->second_call, nullptr));
    arm_release(s, RELEASE_MS);
    return 0;
}

// ---- the transferor's handlers ---------------------------------------------------------

int transfer_succeeded(ct_session *s) noexcept {
    if (!s->first_call) {
        LOG("no first call!");
        return -1;
    }
    line *l = line_of(s);
    // The pointer is cleared only after the BYE went out. On failure the session still owns the
    // call, so it is not lost.
    if (line_calls->bye(line_phone(l), s->first_call) != 0) {
        LOG("phoen bye error!");
        return -1;
    }
    s->first_call = nullptr;
    // The consultation call of an attended transfer goes with the release.
    arm_release(s, RELEASE_MS);
    return 0;
}

// Common end for a refused REFER, a failure NOTIFY and an expired guard. The transferee goes back
// to the line first, so the ring event posted afterwards finds the call already in place. That
// event is posted whether the call became current or had to wait as held.
int transfer_failed(ct_session *s) noexcept {
    if (!s->first_call) {
        LOG("no first call!");
        return -1;
    }
    line *l = line_of(s);
    give_back(l, std::exchange(s->first_call, nullptr));
    // Present only after an attended transfer; a blind one has no consultation call.
    if (call *c = std::exchange(s->second_call, nullptr)) line_calls->bye(line_phone(l), c);
    line_post(l, LNE_LOCAL_RING);
    arm_release(s, RELEASE_MS);
    return 0;
}

// Each row holds an event, its handler and the next state. The end marker's 0 is also the number
// of CTE_REFER_SUCCESS, so the event alone does not tell the marker from a real row; its null
// handler does.
constexpr ct_session_op_row ct_connecting_state_op_array[] = {
    {CTE_REMOTE_RINGING, on_ct_connecting_remote_ringing, CT_REMOTE_RINGING},
    {CTE_REMOTE_BUSY, on_ct_connecting_remote_busy, CT_RELEASING},
    {CTE_REMOTE_ANSWER, on_ct_connecting_remote_answer, CT_RELEASING},
    {CTE_FIRST_CALL_END, on_ct_connecting_first_call_end, CT_RELEASING},
    {0, nullptr, 0},
};
constexpr ct_session_op_row ct_remote_ringing_state_op_array[] = {
    {CTE_REMOTE_ANSWER, on_ct_remote_ringing_remote_answer, CT_RELEASING},
    {CTE_FIRST_CALL_END, on_ct_remote_ringing_first_call_end, CT_RELEASING},
    {CTE_REMOTE_BUSY, on_ct_remote_ringing_remote_busy, CT_RELEASING},
    {0, nullptr, 0},
};
// The NOTIFY rows are needed here too, because a NOTIFY can overtake the response to the REFER.
// The session then goes to CT_RELEASING without passing through CT_WAITING_NOTIFY.
constexpr ct_session_op_row ct_waiting_refer_response_op_array[] = {
    {CTE_REFER_SUCCESS, on_ct_waiting_refer_response_success, CT_WAITING_NOTIFY},
    {CTE_REFER_FAILED, on_ct_waiting_refer_response_failed, CT_RELEASING},
    {CTE_NOTIFY_SUCCESS, on_ct_waiting_refer_response_notify_success, CT_RELEASING},
    {CTE_NOTIFY_FAILED, on_ct_waiting_refer_response_notify_failed, CT_RELEASING},
    {0, nullptr, 0},
};
// The end of the consultation call leaves the state unchanged: the outcome is reported on the
// first call, which is still up.
constexpr ct_session_op_row ct_waiting_notify_op_array[] = {
    {CTE_NOTIFY_SUCCESS, on_ct_waiting_notify_success, CT_RELEASING},
    {CTE_NOTIFY_FAILED, on_ct_waiting_notify_failed, CT_RELEASING},
    {CTE_FIRST_CALL_END, on_ct_waiting_notify_first_call_end, CT_RELEASING},
    {CTE_SECOND_CALL_END, on_ct_waiting_notify_second_call_end, CT_WAITING_NOTIFY},
    {CTE_REMOTE_BUSY, on_ct_waiting_notify_second_call_end, CT_RELEASING},
    {0, nullptr, 0},
};
// CT_RELEASING has no rows: every event is ignored until the release.
constexpr ct_session_state_entry_t k_entries[] = {
    {CT_CONNECTING, ct_connecting_state_op_array},
    {CT_REMOTE_RINGING, ct_remote_ringing_state_op_array},
    {CT_WAITING_REFER_RESPONSE, ct_waiting_refer_response_op_array},
    {CT_WAITING_NOTIFY, ct_waiting_notify_op_array},
    {0, nullptr},
};
// A table added or edited without its end marker stops the build, instead of letting a walk over
// the rows run past the array.
static_assert(table_ends(ct_connecting_state_op_array) && table_ends(ct_remote_ringing_state_op_array) &&
                  table_ends(ct_waiting_refer_response_op_array) && table_ends(ct_waiting_notify_op_array) &&
                  table_ends(k_entries),
              "the session tables end with their end markers");

}  // namespace

// ---- handlers ------------------------------------------------------------------------------

int on_ct_connecting_remote_ringing(ct_session *) noexcept {
    // Nothing to do but log; the row's next state carries the effect. From CT_REMOTE_RINGING a
    // busy target is handled by target_failed_after_ringing instead of
    // target_failed_before_ringing.
    LOG("the transfer target rings");
    return 0;
}
int on_ct_connecting_remote_busy(ct_session *s) noexcept { return target_failed_before_ringing(s); }
int on_ct_connecting_remote_answer(ct_session *s) noexcept { return target_answered(s); }
int on_ct_connecting_first_call_end(ct_session *s) noexcept { return transferor_hung_up(s); }
int on_ct_remote_ringing_remote_answer(ct_session *s) noexcept { return target_answered(s); }
int on_ct_remote_ringing_first_call_end(ct_session *s) noexcept { return transferor_hung_up(s); }
// Differs from busy before ringing: there the line gets the transferor's call back, here that call
// is hung up and the line is told LNE_REMOTE_BUSY.
int on_ct_remote_ringing_remote_busy(ct_session *s) noexcept { return target_failed_after_ringing(s); }

int on_ct_waiting_refer_response_success(ct_session *s) noexcept {
    LOG("REFER accepted: waiting for the NOTIFYs");
    // The wait for the outcome gets the full guard time, not what the wait for the response left
    // over.
    ct_session_guard_restart(s);
    return 0;
}
int on_ct_waiting_refer_response_failed(ct_session *s) noexcept { return transfer_failed(s); }
int on_ct_waiting_refer_response_notify_success(ct_session *s) noexcept { return transfer_succeeded(s); }
int on_ct_waiting_refer_response_notify_failed(ct_session *s) noexcept { return transfer_failed(s); }
int on_ct_waiting_notify_success(ct_session *s) noexcept { return transfer_succeeded(s); }
int on_ct_waiting_notify_failed(ct_session *s) noexcept { return transfer_failed(s); }

// The NOTIFYs would have come on the first call, so no outcome can be expected any more and the
// release takes the guard's place.
int on_ct_waiting_notify_first_call_end(ct_session *s) noexcept {
    arm_release(s, RELEASE_MS);
    return 0;
}

// The call has already ended, so no BYE is sent. Media is closed before call_destroy because
// destroying a call does not close it. The session itself lives on.
int on_ct_waiting_notify_second_call_end(ct_session *s) noexcept {
    if (call *c = std::exchange(s->second_call, nullptr)) {
        line_calls->close_media(line_phone(line_of(s)), c);
        call_destroy(c);
    }
    return 0;
}

// ---- timers --------------------------------------------------------------------------------

ct_session *ct_session_add_transferor(line *l, call *first, call *second) noexcept {
    if (!l || !first) {
        LOG("critical:parameter is null!");
        return nullptr;
    }
    ct_session *s = ct_session_create(l);
    if (!s) return nullptr;
    s->first_call = first;
    s->second_call = second;
    s->state = CT_WAITING_REFER_RESPONSE;
    s->referred = 0;
    klist_push_back(&l->ct_sessions, s);
    ct_session_guard_restart(s);
    return s;
}

void ct_session_guard_restart(ct_session *s) noexcept {
    ktimer *t = timers_of(s);
    // A transferee's session gets no guard: it ends through the answers of the target it called.
    if (!t || s->referred) return;
    ktimer_reset(t, ct_session_guard_timer, s);
    // For example, a T1 of 500 ms gives 64 x 500 = 32000 ms.
    ktimer_set(t, CT_SESSION_GUARD_T1 * retransmit_t1, ct_session_guard_timer, s);
}

int ct_session_guard_timer(void *p) noexcept {
    ct_session *s = as_session(p);
    if (!s) return 0;
    LOG("no outcome of the transfer in time: it failed");
    // While waiting, expiry is treated like a failure NOTIFY, and transfer_failed arms the release
    // itself. If the post is not accepted, for instance because first_call is gone, control falls
    // through to the forced end below.
    if ((s->state == CT_WAITING_REFER_RESPONSE || s->state == CT_WAITING_NOTIFY) &&
        ct_session_post(s, CTE_NOTIFY_FAILED) == 0)
        return 0;
    // Nothing can ring the user back: the session ends all the same.
    s->state = CT_RELEASING;
    arm_release(s, 0);
    return 0;
}

// Each call leaves the session before its BYE, so ct_session_destroy finds both pointers empty and
// does not destroy a call already passed on.
int ct_session_release_timer(void *p) noexcept {
    ct_session *s = as_session(p);
    if (!s) return 0;
    LOG("release transfer session %p", p);
    line *l = line_of(s);
    phone *ph = line_phone(l);
    if (call *c = std::exchange(s->first_call, nullptr)) line_calls->bye(ph, c);
    if (call *c = std::exchange(s->second_call, nullptr)) line_calls->bye(ph, c);
    // Must stay last: ct_session_destroy is the list's destroy callback and frees a heap session,
    // so s is not touched afterwards.
    if (l) klist_delete(&l->ct_sessions, s);
    return 0;
}

// The walk does not stop at a hit but clears both pointers in both calls of each session. A stale
// pointer would be more than dangling: a new transaction placed at the same address would match it
// in ct_session_cmp_trans.
void phone_ct_sessions_forget_transaction(phone *p, osip_transaction_t *tr) noexcept {
    if (!p || !tr) return;
    for (klist_item *gi = p->groups.head; gi; gi = gi->next) {
        auto *g = static_cast<group *>(gi->obj);
        for (klist_item *li = g ? g->lines.head : nullptr; li; li = li->next) {
            auto *l = static_cast<line *>(li->obj);
            for (klist_item *si = l ? l->ct_sessions.head : nullptr; si; si = si->next) {
                auto *s = static_cast<ct_session *>(si->obj);
                for (call *c : {s->first_call, s->second_call}) {
                    if (!c) continue;
                    if (c->invite_tr == tr) c->invite_tr = nullptr;
                    if (c->reinvite_tr == tr) c->reinvite_tr = nullptr;
                }
            }
        }
    }
}

const ct_session_state_handle_t ct_session_state_handle = {k_entries, nullptr};

int ct_session_init(ct_session *s, line *owner) noexcept {
    if (!s) {
        LOG("critical:parameter is null!");
        return -1;
    }
    *s = ct_session{};
    // Follows the assignment above, which resets the whole object including its kobj part. The
    // assignment also drops call pointers without destroying the calls, so init is for a session
    // that holds none.
    kobj_set(s, "ct_session", owner, KOBJ_MAGIC_INPLACE, ct_session_destroy);
    return 0;
}

ct_session *ct_session_create(line *owner) noexcept {
    auto *s = new (std::nothrow) ct_session;
    if (!s) {
        LOG("malloc error!");
        return nullptr;
    }
    ct_session_init(s, owner);
    // Init has marked the session as in place; without this change ct_session_destroy would not
    // delete it.
    s->magic = KOBJ_MAGIC_HEAP;
    return s;
}

int ct_session_destroy(void *p) noexcept {
    ct_session *s = as_session(p);
    if (!s) return -1;
    // No timer may fire for a session that is gone.
    if (ktimer *t = timers_of(s)) {
        ktimer_reset(t, ct_session_guard_timer, s);
        ktimer_reset(t, ct_session_release_timer, s);
    }
    // Only calls no handler or timer has moved out are left here. They are destroyed without a
    // BYE, unlike in the release timer.
    if (call *c = std::exchange(s->first_call, nullptr)) call_destroy(c);
    if (call *c = std::exchange(s->second_call, nullptr)) call_destroy(c);
    if (s->magic == KOBJ_MAGIC_HEAP) delete s;
    return 0;
}

// The dispatcher gets the address of the state, so an accepted event moves this session to the
// row's next state.
int ct_session_post(ct_session *s, int event) noexcept {
    if (!s) return -1;
    return state_proc_event(&ct_session_state_handle, event, &s->state, s);
}

int ct_session_cmp_common(void *s, void *key) noexcept { return s && s == key ? 0 : 1; }

// Compares addresses only and looks at invite_tr, not reinvite_tr. The null test on the key
// matters: without it a null key would match a call that has no transaction.
int ct_session_cmp_trans(void *p, void *tr) noexcept {
    ct_session *s = as_session(p);
    if (!s || !tr) return 1;
    if (s->first_call && s->first_call->invite_tr == tr) return 0;
    if (s->second_call && s->second_call->invite_tr == tr) return 0;
    return 1;
}

int ct_session_cmp_dialog_uac(void *p, void *response) noexcept {
    ct_session *s = as_session(p);
    if (!s) return 1;
    auto *m = static_cast<osip_message_t *>(response);
    return dialog_matches_uac(s->first_call, m) || dialog_matches_uac(s->second_call, m) ? 0 : 1;
}

int ct_session_cmp_dialog_uas(void *p, void *request) noexcept {
    ct_session *s = as_session(p);
    if (!s) return 1;
    auto *m = static_cast<osip_message_t *>(request);
    LOG("try to match uas in first call");
    if (dialog_matches_uas(s->first_call, m)) return 0;
    LOG("try to match uas in second call");
    return dialog_matches_uas(s->second_call, m) ? 0 : 1;
}

// As with transactions, a null key must be refused, or it would match a blind transfer, whose
// second_call is null.
int ct_session_cmp_call(void *p, void *c) noexcept {
    ct_session *s = as_session(p);
    if (!s || !c) return 1;
    return s->first_call == c || s->second_call == c ? 0 : 1;
}

ct_session *phone_search_ct_session_by_transaction(phone *p, osip_transaction_t *tr) noexcept {
    return search(p, tr, ct_session_cmp_trans);
}
ct_session *phone_search_ct_session_by_dialog_uac(phone *p, osip_message_t *response) noexcept {
    return search(p, response, ct_session_cmp_dialog_uac);
}
ct_session *phone_search_ct_session_by_dialog_uas(phone *p, osip_message_t *request) noexcept {
    return search(p, request, ct_session_cmp_dialog_uas);
}
ct_session *phone_search_ct_session_by_call(phone *p, call *c) noexcept { return search(p, c, ct_session_cmp_call); }

// Leaves the first call out, so an event on its INVITE is not taken for news from the transfer
// target.
int ct_session_cmp_second_trans(void *p, void *tr) noexcept {
    ct_session *s = as_session(p);
    return s && tr && s->second_call && s->second_call->invite_tr == tr ? 0 : 1;
}

// Leaves the second call out: a response in the consultation dialog says nothing about the REFER.
int ct_session_cmp_first_dialog_uac(void *p, void *response) noexcept {
    return first_dialog_matches_uac(as_session(p), static_cast<osip_message_t *>(response)) ? 0 : 1;
}

// The counterpart for requests such as NOTIFY, where this device is the UAS, again on the first
// call alone.
int ct_session_cmp_first_dialog_uas(void *p, void *request) noexcept {
    ct_session *s = as_session(p);
    return s && dialog_matches_uas(s->first_call, static_cast<osip_message_t *>(request)) ? 0 : 1;
}

ct_session *phone_search_ct_session_by_second_transaction(phone *p, osip_transaction_t *tr) noexcept {
    return search(p, tr, ct_session_cmp_second_trans);
}
ct_session *phone_search_ct_session_by_first_dialog_uac(phone *p, osip_message_t *response) noexcept {
    return search(p, response, ct_session_cmp_first_dialog_uac);
}
ct_session *phone_search_ct_session_by_first_dialog_uas(phone *p, osip_message_t *request) noexcept {
    return search(p, request, ct_session_cmp_first_dialog_uas);
}
