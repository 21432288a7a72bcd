// Transfer sessions: the record, its list callbacks and searches, and its
// state table.
#include "line/session.h"

#include <new>
#include <utility>

#include "core/klist.h"
#include "core/log.h"
#include "line/call.h"
#include "phone/group.h"
#include "phone/phone.h"

namespace {

ct_session *as_session(void *p) noexcept { return static_cast<ct_session *>(p); }

bool dialog_matches_uac(call *c, osip_message_t *response) noexcept {
    return c && c->dialog && response && osip_dialog_match_as_uac(c->dialog.get(), response) == 0;
}

bool dialog_matches_uas(call *c, osip_message_t *request) noexcept {
    return c && c->dialog && request && osip_dialog_match_as_uas(c->dialog.get(), request) == 0;
}

// The first session over every line of every group that matches the key.
ct_session *search(phone *p, void *key, klist_cmp_fn match) noexcept {
    if (!p || !key) return nullptr;
    for (klist_item *gi = p->groups.head; gi; gi = gi->next) {
        auto *g = static_cast<group *>(gi->obj);
        if (!g) continue;
        for (klist_item *li = g->lines.head; li; li = li->next) {
            auto *l = static_cast<line *>(li->obj);
            if (!l) continue;
            if (auto *s = static_cast<ct_session *>(klist_search_ex(&l->ct_sessions, key, match))) return s;
        }
    }
    return nullptr;
}

// The states and their rows; the transfer handlers fill them in.
constexpr ct_session_state_entry_t k_entries[] = {{0, nullptr}};
static_assert(table_ends(k_entries), "the session table ends with its end marker");

}  // namespace

const ct_session_state_handle_t ct_session_state_handle = {k_entries, nullptr};

int ct_session_init(ct_session *s, line *owner) noexcept {
    if (!s) {
        LOG("critical:parameter is null!");
        return -1;
    }
    *s = ct_session{};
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
    s->magic = KOBJ_MAGIC_HEAP;
    return s;
}

int ct_session_destroy(void *p) noexcept {
    ct_session *s = as_session(p);
    if (!s) return -1;
    if (call *c = std::exchange(s->first_call, nullptr)) call_destroy(c);
    if (call *c = std::exchange(s->second_call, nullptr)) call_destroy(c);
    if (s->magic == KOBJ_MAGIC_HEAP) delete s;
    return 0;
}

int ct_session_post(ct_session *s, int event) noexcept {
    if (!s) return -1;
    return state_proc_event(&ct_session_state_handle, event, &s->state, s);
}

int ct_session_cmp_common(void *s, void *key) noexcept { return s && s == key ? 0 : 1; }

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
