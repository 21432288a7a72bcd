// The phone record: construction and release, the finished-transaction queue and
// the account and call searches over the whole tree.
#include "phone/phone.h"

#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <new>
#include <utility>

#include "core/log.h"
#include "line/call.h"
#include "line/line.h"
#include "net/stun.h"
#include "net/transport.h"
#include "phone/alias.h"
#include "phone/group.h"
#include "phone/phone_text.h"
#include "sip/callback.h"
#include "sip/sipstack.h"

namespace {

using phone_text::nothing;

// Asks each group's account list in turn and stops at the first hit. The key is passed on
// untouched, so its real type must be the one `match` expects; the wrappers below pair the two.
alias *search_alias(phone *p, void *key, klist_cmp_fn match) noexcept {
    if (!p || !key) return nullptr;
    for (klist_item *it = p->groups.head; it; it = it->next) {
        auto *g = static_cast<group *>(it->obj);
        if (auto *a = static_cast<alias *>(klist_search_ex(&g->aliases, key, match))) return a;
    }
    LOG("alias not found!");
    return nullptr;
}

// The first call of any line that `match` accepts with `key`; `current_log`
// reports a match of a line's current call.
call *search_call(phone *p, void *key, klist_cmp_fn match, bool current_log) noexcept {
    if (!p || !key) return nullptr;
    for (klist_item *gi = p->groups.head; gi; gi = gi->next)
        for (klist_item *li = static_cast<group *>(gi->obj)->lines.head; li; li = li->next) {
            auto *l = static_cast<line *>(li->obj);
            // The current call is tested by a direct call to `match`, the pending ones through the
            // list search, so the same function must accept a call as its first argument in both
            // places.
            if (l->call && match(l->call, key) == 0) {
                if (current_log) LOG("match current call %p to %p", static_cast<void *>(l->call), key);
                return l->call;
            }
            if (auto *c = static_cast<call *>(klist_search_ex(&l->calls, key, match))) return c;
        }
    return nullptr;
}

}  // namespace

int phone_init(phone *p, kobj *owner) noexcept {
    if (!p) {
        LOG("critical:parameter is null!");
        return -1;
    }
    *p = phone{};
    // Comes after the record has been reset, since the reset would otherwise wipe the header
    // written here.
    kobj_set(p, "phone", owner, KOBJ_MAGIC_INPLACE, phone_destroy);
    phone_keepalive(p);  // idle time counts from the start
    // The lists are set up before the SIP stack, so they are usable even when one of the two stack
    // steps below fails and the result is -1.
    klist_init(&p->finished_transactions, KLIST_UNSORTED, nothing, nullptr);
    klist_init(&p->groups, KLIST_UNSORTED, group_destroy, nullptr);
    klist_init(&p->resend_list, KLIST_UNSORTED, resend_msg_destroy, nullptr);
    klist_init(&p->rerecv_list, KLIST_UNSORTED, rerecv_msg_destroy, nullptr);
    if (osip_init(&p->osip) != 0) {
        p->osip = nullptr;
        return -1;
    }
    if (phone_set_callback(p->osip, phone_callback_table()) != 0) {
        LOG("set callback error!");
        return -1;
    }
    return 0;
}

phone *phone_create(kobj *owner) noexcept {
    auto *p = new (std::nothrow) phone;
    if (!p) {
        LOG("malloc fail: %m");
        exit(-1);
    }
    // A failed init is reported by null, unlike a failed allocation, which ends the process;
    // callers still have to check the result.
    if (phone_init(p, owner) != 0) {
        delete p;
        return nullptr;
    }
    // phone_init leaves the in-place mark, so the heap mark can only be set once it has succeeded.
    // phone_destroy relies on it to decide whether to delete the record.
    p->magic = KOBJ_MAGIC_HEAP;
    return p;
}

int phone_destroy(void *pp) noexcept {
    auto *p = static_cast<phone *>(pp);
    if (!p) return -1;
    // The tree and the message lists are released while the SIP stack context still exists; the
    // context goes after them.
    klist_empty(&p->groups);
    klist_empty(&p->resend_list);
    klist_empty(&p->rerecv_list);
    klist_empty(&p->finished_transactions);
    // Clearing the pointer here, and the socket number below, keeps a second call on an in-place
    // phone from releasing either of them twice.
    if (p->osip) osip_release(std::exchange(p->osip, nullptr));
    // Through a relay the socket is the relay's, not ours to close.
    if (p->sip_socket >= 0 && !p->relay_handle) close(p->sip_socket);
    p->sip_socket = -1;
    if (p->magic == KOBJ_MAGIC_HEAP) delete p;
    return 0;
}

// Takes one transaction per call, which spreads the freeing over passes of the main loop. An empty
// queue is a success too, so 0 does not mean that something was freed.
int phone_trans_remove(phone *p) noexcept {
    if (!p || !p->osip) return -1;
    auto *tr = static_cast<osip_transaction_t *>(klist_pop(&p->finished_transactions));
    if (!tr) return 0;
    // The stack's own lists still point at the transaction, so it is unlinked before the memory
    // goes. osip_transaction_free2 only frees and does not unlink by itself.
    osip_remove_transaction(p->osip, tr);
    osip_transaction_free2(tr);
    return 0;
}

int agent_toupper(std::string *text) noexcept {
    if (!text) return -1;
    // toupper is defined only for unsigned char values and EOF; without the inner cast a byte
    // above 127 could arrive as a negative number.
    for (char &c : *text) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return 0;
}

alias *phone_search_alias_by_transaction(phone *p, osip_transaction_t *tr) noexcept {
    return search_alias(p, tr, alias_transaction_cmp);
}

alias *phone_search_alias_by_inv_transaction(phone *p, osip_transaction_t *tr) noexcept {
    return search_alias(p, tr, alias_inv_transaction_cmp);
}

alias *phone_search_alias_by_sub_trans(phone *p, osip_transaction_t *tr) noexcept {
    return search_alias(p, tr, alias_subtrans_cmp);
}

alias *phone_search_alias_by_bye_transaction(phone *p, osip_transaction_t *tr) noexcept {
    return search_alias(p, tr, alias_bye_transaction_cmp);
}

call *phone_search_call_by_inv_trans(phone *p, osip_transaction_t *tr) noexcept {
    // The INVITE search is the one that asks for a log line when a line's current call matches;
    // the other three searches pass false.
    return search_call(p, tr, call_search_inv_trans_cmp, true);
}

call *phone_search_call_by_reinv_trans(phone *p, osip_transaction_t *tr) noexcept {
    return search_call(p, tr, call_search_reinv_trans_cmp, false);
}

call *phone_search_call_by_dialog_uas(phone *p, osip_message_t *request) noexcept {
    return search_call(p, request, call_dialog_uas_cmp, false);
}

call *phone_search_call_by_dialog_uac(phone *p, osip_message_t *response) noexcept {
    return search_call(p, response, call_dialog_uac_cmp, false);
}

line *phone_first_line(phone *p) noexcept {
    if (!p) return nullptr;
    // Only the first group is looked at: if it has no line the result is null, even when a later
    // group has one.
    auto *g = static_cast<group *>(klist_first(&p->groups));
    return g ? static_cast<line *>(klist_first(&g->lines)) : nullptr;
}
