// Contacts: construction, release and the list callbacks that find a number of an
// account by its digits, its index, its gateway prefix or its REGISTER transaction.
#include "phone/contact.h"

#include <cstring>
#include <new>

#include "phone/alias.h"
#include "core/log.h"

// Makes and releases contact records, kept in the caller's storage or on the heap, and supplies
// the match functions lists use to find one. contact_create builds on contact_init and then
// changes magic, which contact_destroy reads to choose between freeing the record and only
// emptying it. The match functions change nothing and return 0 for a match; missing data gives -1,
// which contact_cmp also returns when the first number sorts lower.
int contact_init(contact *c, alias *owner) noexcept {
    if (!c) {
        LOG("critical:parameter is null!");
        return -1;
    }
    *c = contact{};
    kobj_set(c, "contact", owner, KOBJ_MAGIC_INPLACE, contact_destroy);
    return 0;
}

contact *contact_create(alias *owner) noexcept {
    auto *c = new (std::nothrow) contact;
    if (!c) {
        LOG("malloc fail: %m");
        return nullptr;
    }
    contact_init(c, owner);
    // Must follow contact_init, which marks the record as in-place; with that mark contact_destroy
    // would empty the record but not free it.
    c->magic = KOBJ_MAGIC_HEAP;
    return c;
}

int contact_destroy(void *p) noexcept {
    auto *c = static_cast<contact *>(p);
    if (!c) return -1;
    if (c->magic == KOBJ_MAGIC_HEAP) {
        delete c;
        return 0;
    }
    // An in-place record keeps its header; only what it owns goes.
    kobj header = *c;
    *c = contact{};
    static_cast<kobj &>(*c) = header;
    return 0;
}

int contact_cmp(void *p, void *key) noexcept {
    auto *a = static_cast<contact *>(p);
    auto *b = static_cast<contact *>(key);
    if (!a || !b || !a->s_dial_digits || !b->s_dial_digits) return -1;
    int r = strcmp(a->s_dial_digits->c_str(), b->s_dial_digits->c_str());
    return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

int contact_transaction_cmp(void *p, void *tr) noexcept {
    auto *c = static_cast<contact *>(p);
    if (!c || !tr) return -1;
    return c->reg_transaction == static_cast<osip_transaction_t *>(tr) ? 0 : -1;
}

int contact_id_cmp(void *p, void *index) noexcept {
    auto *c = static_cast<contact *>(p);
    if (!c || !index) return -1;
    return c->i_index == *static_cast<int *>(index) ? 0 : -1;
}

int contact_gw_prefix_cmp(void *p, void *number) noexcept {
    auto *c = static_cast<contact *>(p);
    if (!c || !number || !c->s_gw_prefix || c->s_gw_prefix->empty()) return -1;
    const std::string &prefix = *c->s_gw_prefix;
    // Only the prefix's length is compared: with prefix "00" the number "0049" matches, while "0"
    // does not because it ends first.
    return strncmp(static_cast<const char *>(number), prefix.c_str(), prefix.size()) == 0 ? 0 : -1;
}
