// Accounts: construction, release, and the callbacks that find an account by one
// of its numbers, a gateway prefix, its id or a transaction sent through it.
#include "phone/alias.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "core/app.h"
#include "phone/group.h"
#include "core/log.h"
#include "media/rfc3264.h"

namespace {

// Sets up the contact list of a freshly reset record.
void init_lists(alias *a) noexcept { klist_init(&a->contacts, KLIST_UNSORTED, contact_destroy, contact_cmp); }

// Compares the whole text, so "10" does not match a contact numbered "100". Contacts without a
// number are skipped.
bool has_number(alias *a, const char *number) noexcept {
    for (klist_item *it = a->contacts.head; it; it = it->next) {
        auto *c = static_cast<contact *>(it->obj);
        if (c && c->s_dial_digits && *c->s_dial_digits == number) return true;
    }
    return false;
}

}  // namespace

int alias_init(alias *a, group *owner) noexcept {
    if (!a) {
        LOG("critical:parameter is null!");
        return -1;
    }
    *a = alias{};
    // Must follow the reset above, which also wipes the kobj header.
    kobj_set(a, "alias", owner, KOBJ_MAGIC_INPLACE, alias_destroy);
    init_lists(a);
    // With gi_alias_codec off, rfc3264 stays null. When creation fails, the record is left with
    // its header and lists set, and alias_create deletes it.
    if (gi_alias_codec) {
        a->rfc3264.reset(osip_rfc3264_create());
        if (!a->rfc3264) return -1;
    }
    return 0;
}

// Defined here because alias.h only forward-declares the codec list type.
void alias_rfc3264_free::operator()(struct osip_rfc3264 *cnf) const noexcept { osip_rfc3264_free(cnf); }

alias *alias_create(group *owner) noexcept {
    auto *a = new (std::nothrow) alias;
    if (!a) {
        LOG("malloc fail: %m");
        exit(-1);
    }
    if (alias_init(a, owner) != 0) {
        delete a;
        return nullptr;
    }
    // Replaces the in-place mark written by alias_init, so that alias_destroy will delete the
    // record.
    a->magic = KOBJ_MAGIC_HEAP;
    return a;
}

// Empties the contacts, then either deletes a heap record or returns an in-place one to a blank
// state that can be filled again.
int alias_destroy(void *p) noexcept {
    auto *a = static_cast<alias *>(p);
    if (!a) return -1;
    klist_empty(&a->contacts);
    // It pointed at one of the contacts just released.
    a->current_contact = nullptr;
    if (a->magic == KOBJ_MAGIC_HEAP) {
        delete a;
        return 0;
    }
    // The header is saved across the reset so the record keeps its identity and its in-place mark.
    // The reset itself drops the strings and frees the codec list through its unique_ptr. That
    // list is not made again here; only alias_init does so.
    kobj header = *a;
    *a = alias{};
    static_cast<kobj &>(*a) = header;
    init_lists(a);
    return 0;
}

int alias_cmp(void *p, void *number) noexcept {
    auto *a = static_cast<alias *>(p);
    if (!a || !number) return -1;
    return has_number(a, static_cast<const char *>(number)) ? 0 : -1;
}

int alias_search_by_dial_digits(void *a, void *number) noexcept { return alias_cmp(a, number); }

int alias_gw_prefix_cmp(void *p, void *number) noexcept {
    auto *a = static_cast<alias *>(p);
    if (!a || !number) return -1;
    // The search returns the contact found or null, which is turned into the 0 or -1 that list
    // callbacks use.
    return klist_search_ex(&a->contacts, number, contact_gw_prefix_cmp) ? 0 : -1;
}

int alias_forward_cmp(void *p, void *number) noexcept {
    auto *a = static_cast<alias *>(p);
    if (!a || !number) return -1;
    if (!has_number(a, static_cast<const char *>(number))) return -1;
    // Both settings are needed: a forward type of 1 with an empty forward number is still no
    // match.
    if (a->i_forward_type == 0 || a->s_forward_number.empty()) return -1;
    return 0;
}

int alias_transaction_cmp(void *p, void *tr) noexcept {
    auto *a = static_cast<alias *>(p);
    if (!a || !tr) return -1;
    return klist_search_ex(&a->contacts, tr, contact_transaction_cmp) ? 0 : -1;
}

int alias_inv_transaction_cmp(void *p, void *tr) noexcept {
    auto *a = static_cast<alias *>(p);
    if (!a || !tr) return -1;
    // Compares addresses only and never reads through the stored pointer, since the SIP stack owns
    // the transaction.
    return a->invite_transaction == static_cast<osip_transaction_t *>(tr) ? 0 : -1;
}

int alias_subtrans_cmp(void *p, void *tr) noexcept {
    auto *a = static_cast<alias *>(p);
    if (!a || !tr) return -1;
    return a->sub_transaction == static_cast<osip_transaction_t *>(tr) ? 0 : -1;
}

int alias_bye_transaction_cmp(void *p, void *tr) noexcept {
    auto *a = static_cast<alias *>(p);
    if (!a || !tr) return -1;
    return a->bye_transaction == static_cast<osip_transaction_t *>(tr) ? 0 : -1;
}

int alias_id_cmp(void *p, void *id) noexcept {
    auto *a = static_cast<alias *>(p);
    if (!a || !id) return -1;
    int wanted = *static_cast<int *>(id);
    LOG("lpst_alias->i_id=%d li_id=%d", a->i_id, wanted);
    return a->i_id == wanted ? 0 : -1;
}

int alias_registered_count(void *p, void *count) noexcept {
    auto *a = static_cast<alias *>(p);
    // Adds to the caller's counter without clearing it, so it must start at zero. An account that
    // is un-registering (state 3) is not counted.
    if (a && count && a->i_reg_state == 1) ++*static_cast<int *>(count);
    return 0;
}

contact *alias_get_contact_by_id(alias *a, int *index) noexcept {
    if (!a || !index) return nullptr;
    return static_cast<contact *>(klist_search_ex(&a->contacts, index, contact_id_cmp));
}
