/*
 * Walks owner pointers upward from a record, skipping unnamed ones, until a kind name matches.
 */
#include "core/kobj.h"

#include <strings.h>

kobj *obj_find_parent(const void *obj, const char *name) noexcept {
    if (!name) return nullptr;
    for (auto *o = static_cast<const kobj *>(obj); o; o = o->parent)
        if (o->name && strcasecmp(o->name, name) == 0) return const_cast<kobj *>(o);
    return nullptr;
}
