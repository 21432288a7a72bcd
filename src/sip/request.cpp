// Requests from the far end inside a call.
//
// A BYE ends its call exactly once. The line's current call belongs to the
// line handler that takes LNE_CALL_END: it closes the media and destroys the
// call, so afterwards the call is only a pointer value, and if that value is
// still listed among the line's pending calls the entry is unlinked by
// comparing pointers, never by reading the call. A pending call has no handler
// of its own and is ended here.
#include "sip/request.h"

#include <memory>
#include <utility>

#include "core/app.h"
#include "core/klist.h"
#include "core/log.h"
#include "line/call.h"
#include "line/line.h"
#include "line/session.h"
#include "media/channel.h"
#include "phone/group.h"
#include "phone/phone.h"
#include "sip/sipmsg.h"

namespace {

struct msg_free {
    void operator()(osip_message_t *m) const noexcept { osip_message_free(m); }
};
using msg_ptr = std::unique_ptr<osip_message_t, msg_free>;

app *app_of(osip_transaction_t *tr) noexcept {
    return tr ? static_cast<app *>(osip_transaction_get_your_instance(tr)) : nullptr;
}

line *line_of(call *c) noexcept { return c ? static_cast<line *>(obj_find_parent(c, "line")) : nullptr; }

// Matches the very object; the object itself is never read.
int same_pointer(void *obj, void *key) noexcept { return obj == key ? 0 : 1; }

// Hands a response to the request's own transaction. A request without a To
// tag gets a random one; one inside a dialog keeps its own.
int respond(osip_transaction_t *tr, osip_message_t *req, phone *p, int status, const char *build_error) noexcept {
    osip_message_t *raw = nullptr;
    if (build_response_msg(&raw, req, p, status) != 0 || !raw) {
        LOG("%s", build_error);
        return -1;
    }
    msg_ptr owned(raw);
    osip_uri_param_t *tag = nullptr;
    if (raw->to && osip_to_get_tag(raw->to, &tag) != 0) osip_to_set_tag(raw->to, osip_call_id_new_random());
    osip_event_t *ev = osip_new_outgoing_sipmessage(raw);
    if (!ev) {
        LOG("something wrong!");
        return -1;
    }
    owned.release();
    ev->transactionid = tr->transactionid;
    osip_transaction_add_event(tr, ev);
    return 0;
}

// True while the session is still one of some line's transfer sessions.
bool session_alive(phone *p, ct_session *s) noexcept {
    for (klist_item *gi = p->groups.head; gi; gi = gi->next)
        for (klist_item *li = static_cast<group *>(gi->obj)->lines.head; li; li = li->next)
            if (klist_search_ex(&static_cast<line *>(li->obj)->ct_sessions, s, same_pointer)) return true;
    return false;
}

bool dialog_matches(call *c, osip_message_t *req) noexcept {
    return c && c->dialog && osip_dialog_match_as_uas(c->dialog.get(), req) == 0;
}

// A BYE on one of a transfer session's calls. True when it was one.
bool session_bye(phone *p, osip_transaction_t *tr, osip_message_t *req) noexcept {
    ct_session *s = phone_search_ct_session_by_dialog_uas(p, req);
    if (!s) return false;
    const bool first = dialog_matches(s->first_call, req);
    if (respond(tr, req, p, 200, "build response message.") != 0) return true;
    if (!first) {
        ct_session_post(s, CTE_SECOND_CALL_END);
        return true;
    }
    ct_session_post(s, CTE_FIRST_CALL_END);
    // The session's handler may have ended the session, and its calls with it.
    if (!session_alive(p, s)) return true;
    if (call *c = std::exchange(s->first_call, nullptr)) {
        phone_close_media(p, c);
        call_destroy(c);
    }
    return true;
}

}  // namespace

void nist_bye_received(int, osip_transaction_t *tr, osip_message_t *req) noexcept {
    LOG("CHECKPOINT");
    app *a = app_of(tr);
    if (!a || !req) return;
    phone *p = &a->phone;
    if (session_bye(p, tr, req)) return;

    call *c = phone_search_call_by_dialog_uas(p, req);
    line *l = line_of(c);
    if (!c || !l) {
        respond(tr, req, p, gi_pmode == 1 ? 200 : 481, "build response message.");
        return;
    }
    if (respond(tr, req, p, 200, "build response message.") != 0) return;

    if (l->call == c) {
        LOG("CHECKPOINT");
        line_post(l, LNE_CALL_END);
        // The handler owns the call and has destroyed it: from here on `c` is
        // only compared.
        if (klist_remove_get(&l->calls, c, same_pointer)) line_show_pending_call(l);
        return;
    }
    LOG("CHECKPOINT");
    phone_close_media(p, c);
    if (l->state != LS_HOLDING) klist_delete_ex(&l->calls, c, same_pointer);
    line_post(l, LNE_REFRESH);
}
