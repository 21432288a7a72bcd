// The header every record of the object tree starts with: its kind name, its
// owner, a magic number telling whether it was made in place or on the heap, and
// its own release operation. Any code finds the app, the phone or the group of a
// record by walking the owners (obj_find_parent).
#pragma once

constexpr int KOBJ_MAGIC_INPLACE = 0xABCD;  // filled by an _init operation
constexpr int KOBJ_MAGIC_HEAP = 0xDCBA;     // allocated by a _create operation

struct kobj;
using kobj_release_fn = int (*)(void *obj);

struct kobj {
    const char *name = nullptr;
    kobj *parent = nullptr;
    int magic = 0;
    kobj_release_fn release = nullptr;
};

// Fills the header of a record.
inline void kobj_set(kobj *o, const char *name, kobj *parent, int magic, kobj_release_fn release) noexcept {
    o->name = name;
    o->parent = parent;
    o->magic = magic;
    o->release = release;
}

// Starting with the object itself, the first object up the owner chain whose kind
// name equals `name` (ignoring case); null when the chain ends.
kobj *obj_find_parent(const void *obj, const char *name) noexcept;
