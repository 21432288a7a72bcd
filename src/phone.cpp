// The phone record: construction, release and the release of finished SIP
// transactions.
#include "phone.h"

#include <cstdlib>
#include <new>

#include "log.h"

namespace {
// Release callback for finished_transactions. It leaves the entries alone because
// phone_trans_remove hands them back to the SIP stack.
int nothing(void *) noexcept { return 0; }
}  // namespace

int phone_init(phone *p, kobj *app) noexcept {
    if (!p) return -1;
    kobj_set(p, "phone", app, KOBJ_MAGIC_INPLACE, phone_destroy);
    p->max_forwards = 30;
    p->last_activity = time(nullptr);
    p->sip_socket = -1;
    p->sip_port = 5060;
    klist_init(&p->finished_transactions, KLIST_UNSORTED, nothing, nullptr);
    klist_init(&p->groups, KLIST_UNSORTED, nullptr, nullptr);
    klist_init(&p->resend_list, KLIST_UNSORTED, nullptr, nullptr);
    klist_init(&p->rerecv_list, KLIST_UNSORTED, nullptr, nullptr);
    if (osip_init(&p->osip) != 0) {
        // A null osip makes phone_trans_remove refuse to run on a phone whose stack never started.
        p->osip = nullptr;
        return -1;
    }
    return 0;
}

phone *phone_create(kobj *app) noexcept {
    auto *p = new (std::nothrow) phone;
    if (!p) {
        LOG("malloc fail: %m");
        exit(-1);
    }
    if (phone_init(p, app) != 0) {
        delete p;
        return nullptr;
    }
    // Set only after phone_init, which writes the in-place mark. phone_destroy deletes the record
    // only when it finds the heap mark, so a phone embedded in another object just has its lists
    // emptied.
    p->magic = KOBJ_MAGIC_HEAP;
    return p;
}

int phone_destroy(void *pp) noexcept {
    auto *p = static_cast<phone *>(pp);
    if (!p) return -1;
    klist_empty(&p->groups);
    klist_empty(&p->resend_list);
    klist_empty(&p->rerecv_list);
    if (p->magic == KOBJ_MAGIC_HEAP) delete p;
    return 0;
}

int phone_trans_remove(phone *p) noexcept {
    if (!p || !p->osip) return -1;
    auto *tr = static_cast<osip_transaction_t *>(klist_pop(&p->finished_transactions));
    if (!tr) return 0;
    // Unlink before freeing: osip_transaction_free2 does not take the transaction off the stack's
    // own lists, which would keep a dangling pointer.
    osip_remove_transaction(p->osip, tr);
    osip_transaction_free2(tr);
    return 0;
}
