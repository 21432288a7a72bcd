// Calls: construction and release with their ownership rules (the contact's call
// count, the line's Remote-Party-ID text), the call's own media-gateway session,
// and the list callbacks that find a call among a line's pending calls.
#include "line/call.h"

#include <cstring>
#include <new>
#include <utility>

#include "core/app.h"
#include "core/ktimer.h"
#include "phone/contact.h"
#include "line/line.h"
#include "line/session.h"
#include "core/log.h"
#include "media/mgcli.h"
#include "ui/uitrans.h"
#include "phone/phone.h"

namespace {

call *as_call(void *p) noexcept { return static_cast<call *>(p); }

line *line_of(const call *c) noexcept { return c ? static_cast<line *>(c->parent) : nullptr; }

struct mgcli *mgcli_of(const call *c) noexcept {
    line *l = line_of(c);
    return l ? l->mgcli.get() : nullptr;
}

// The Call-ID of the call's dialog, or null when it has none.
const char *callid_of(const call *c) noexcept { return c && c->dialog ? c->dialog->call_id : nullptr; }

}  // namespace

int call_init(call *c, line *owner) noexcept {
    if (!c) {
        LOG("critical:parameter is null!");
        return -1;
    }
    *c = call{};
    kobj_set(c, "call", owner, KOBJ_MAGIC_INPLACE, call_destroy);
    c->dtmf_pt = gi_dtmf_pt;
    c->dtmf_relay = 0;
    // No session yet: 0 would name another call's session on the same gateway.
    c->session_id = -1;
    return 0;
}

call *call_create(line *owner) noexcept {
    if (!owner) {
        LOG("critical:parameter is null!");
        return nullptr;
    }
    auto *c = new (std::nothrow) call;
    if (!c) {
        LOG("malloc fail: %m");
        return nullptr;
    }
    call_init(c, owner);
    c->magic = KOBJ_MAGIC_HEAP;
    // The UI's out-of-band DTMF indicator starts off for every call; the INVITE
    // handling turns it on when the far end takes DTMF in SIP INFO.
    line_ui_cmd(owner, "T_OB_DTMF 0");
    return c;
}

int call_destroy(void *p) noexcept {
    call *c = as_call(p);
    if (!c) return -1;
    if (line *l = line_of(c)) {
        // The UI's Remote-Party-ID text belongs to whichever call comes next.
        l->rpid.reset();
        // Nothing may keep pointing at a call that is gone: not the line, not
        // its pending calls, not a transfer session (which shares the
        // transferee's call with the line).
        if (l->call == c) l->call = nullptr;
        klist_remove_get(&l->calls, c, call_simple_cmp);
        for (klist_item *it = l->ct_sessions.head; it; it = it->next) {
            auto *s = static_cast<ct_session *>(it->obj);
            if (s && s->first_call == c) s->first_call = nullptr;
            if (s && s->second_call == c) s->second_call = nullptr;
        }
    }
    if (c->retry_timers && c->retry_timer) ktimer_reset(c->retry_timers, c->retry_timer, c);
    c->retry_timers = nullptr;
    c->retry_timer = nullptr;
    c->pai_user.reset();
    c->pai_display.reset();
    if (contact *ct = std::exchange(c->contact, nullptr)) ct->i_call_count--;
    c->dialog.reset();
    c->remote_sdp.reset();
    c->local_sdp.reset();
    c->www_auth.reset();
    c->proxy_auth.reset();
    c->rpid_user.reset();
    c->gw_number.reset();
    if (c->magic == KOBJ_MAGIC_HEAP) delete c;
    return 0;
}

int call_open_media(call *c) noexcept {
    if (!c) {
        LOG("critical:parameter is null!");
        return -1;
    }
    LOG("open media");
    struct mgcli *h = mgcli_of(c);
    auto *ph = static_cast<phone *>(obj_find_parent(c, "phone"));
    c->session_id = h && ph ? mgcli_create_session(h, 0) : -1;
    c->channel_id = 1;
    if (c->session_id < 0) {
        c->session_id = -1;
        LOG("open channel error!");
        return -1;
    }
    channel_info open;
    open.id = c->channel_id;
    open.type = 1;
    open.mode = 3;
    open.remote_rtcp = ph->server_addr;
    if (mgcli_open_channel(h, c->session_id, &open, 0) < 0) {
        LOG("open channel error!");
        // The caller gives up the call without closing its media: the session
        // would stay taken on the gateway client for ever.
        mgcli_close_session(h, std::exchange(c->session_id, -1));
        return -1;
    }
    return 0;
}

int call_close_media(call *c) noexcept {
    if (!c) {
        LOG("critical:parameter is null!");
        return -1;
    }
    LOG("call close media");
    int id = std::exchange(c->session_id, -1);
    struct mgcli *h = mgcli_of(c);
    if (id >= 0 && h) mgcli_close_session(h, id);
    return 0;
}

const channel_info *call_get_channel_info(call *c) noexcept {
    if (!c) return nullptr;
    struct mgcli *h = mgcli_of(c);
    return h ? mgcli_get_channel_info(h, c->session_id, c->channel_id) : nullptr;
}

int call_simple_cmp(void *c, void *key) noexcept { return c == key ? 0 : -1; }

int call_search_inv_trans_cmp(void *p, void *tr) noexcept {
    call *c = as_call(p);
    return c && tr && c->invite_tr == tr ? 0 : -1;
}

int call_search_reinv_trans_cmp(void *p, void *tr) noexcept {
    call *c = as_call(p);
    if (!c || !c->reinvite_tr || !tr) return -1;
    LOG("match a call %p to %p", static_cast<void *>(c->reinvite_tr), tr);
    return c->reinvite_tr == tr ? 0 : -1;
}

int call_dialog_uas_cmp(void *p, void *request) noexcept {
    call *c = as_call(p);
    if (!c || !c->dialog || !request) return -1;
    return osip_dialog_match_as_uas(c->dialog.get(), static_cast<osip_message_t *>(request)) == 0 ? 0 : -1;
}

int call_dialog_uac_cmp(void *p, void *response) noexcept {
    call *c = as_call(p);
    if (!c || !c->dialog || !response) return -1;
    return osip_dialog_match_as_uac(c->dialog.get(), static_cast<osip_message_t *>(response)) == 0 ? 0 : -1;
}

int call_contact_cmp(void *p, void *ct) noexcept {
    call *c = as_call(p);
    return c && ct && c->contact == ct ? 0 : 1;
}

int pending_call_contact_cmp(void *p, void *ct) noexcept {
    call *c = as_call(p);
    return c && ct && c->contact == ct ? 0 : -1;
}

int pending_call_callid_cmp(void *p, void *key) noexcept {
    call *c = as_call(p);
    auto *l = static_cast<line *>(key);
    const char *id = callid_of(c);
    if (!id || !l || !l->select_callid) return -1;
    if (l->select_callid->compare(0, strlen(id), id) != 0) return -1;
    l->select_callid.reset();
    return 0;
}

int call_cmp(void *p, void *key) noexcept {
    call *a = as_call(p);
    call *b = as_call(key);
    if (!a || !b) return 0;
    const char *ia = callid_of(a);
    const char *ib = callid_of(b);
    int r = strcmp(ia ? ia : "", ib ? ib : "");
    return r < 0 ? -1 : r > 0 ? 1 : 0;
}
