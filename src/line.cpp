// Lines: construction and release.
#include "line.h"

#include <cstdlib>
#include <new>

#include "group.h"
#include "log.h"

int line_init(line *l, group *owner) noexcept {
    if (!l) {
        LOG("critical:parameter is null!");
        return -1;
    }
    *l = line{};
    kobj_set(l, "line", owner, KOBJ_MAGIC_INPLACE, line_destroy);
    return 0;
}

line *line_create(group *owner) noexcept {
    auto *l = new (std::nothrow) line;
    if (!l) {
        LOG("malloc fail: %m");
        exit(-1);
    }
    if (line_init(l, owner) != 0) {
        delete l;
        return nullptr;
    }
    l->magic = KOBJ_MAGIC_HEAP;
    return l;
}

int line_destroy(void *p) noexcept {
    auto *l = static_cast<line *>(p);
    if (!l) return -1;
    if (l->magic == KOBJ_MAGIC_HEAP) {
        delete l;
        return 0;
    }
    kobj header = *l;
    *l = line{};
    static_cast<kobj &>(*l) = header;
    return 0;
}
