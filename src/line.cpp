// Lines: construction and release.
#include "line.h"

#include <cstdlib>
#include <new>
#include <utility>

#include "call.h"
#include "group.h"
#include "log.h"
#include "mgcli.h"

// Builds lines in place or on the heap and tears them down; the magic value tells line_destroy
// whether to delete the line or reset it where it stands.
void line_mgcli_release::operator()(struct mgcli *h) const noexcept { mgcli_release(h); }

int line_init(line *l, group *owner) noexcept {
    if (!l) {
        LOG("critical:parameter is null!");
        return -1;
    }
    *l = line{};
    // Comes after the assignment above, which would wipe the header again.
    kobj_set(l, "line", owner, KOBJ_MAGIC_INPLACE, line_destroy);
    klist_init(&l->calls, KLIST_UNSORTED, call_destroy, call_cmp);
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
    // The line owns its current call as much as its pending ones.
    call_destroy(std::exchange(l->call, nullptr));
    klist_destroy(&l->calls);
    if (l->magic == KOBJ_MAGIC_HEAP) {
        delete l;
        return 0;
    }
    // Assigning a fresh line releases mgcli and the strings but also resets the kobj base; the
    // saved header puts parent and magic back.
    kobj header = *l;
    *l = line{};
    static_cast<kobj &>(*l) = header;
    return 0;
}
