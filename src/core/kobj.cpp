#include "core/kobj.h"

#include <strings.h>

kobj *obj_find_parent(const void *obj, const char *name) noexcept {
    if (!name) return nullptr;
    for (auto *o = static_cast<const kobj *>(obj); o; o = o->parent)
        // The names are the same few literals: the pointer or the first letter
        // settles most comparisons before strcasecmp.
        if (o->name && (o->name == name || ((o->name[0] | 0x20) == (name[0] | 0x20) && strcasecmp(o->name, name) == 0)))
            return const_cast<kobj *>(o);
    return nullptr;
}
