// Groups: construction, release and the searches over a group's accounts.
#include "group.h"

#include <new>

#include "app.h"
#include "log.h"

namespace {

// Sets up and tears down groups and searches their accounts. Each list gets its element's destroy
// callback at set-up, and the magic value records whether group_destroy must also delete the group
// itself. The two number searches return 0 for a match and -1 for a miss or a null argument.
void init_lists(group *g) noexcept {
    klist_init(&g->lines, KLIST_UNSORTED, line_destroy, nullptr);
    klist_init(&g->aliases, KLIST_UNSORTED, alias_destroy, alias_cmp);
}

}  // namespace

int group_init(group *g, phone *owner) noexcept {
    if (!g) {
        LOG("critical:parameter is null!");
        return -1;
    }
    kobj_set(g, "group", owner, KOBJ_MAGIC_INPLACE, group_destroy);
    init_lists(g);
    return 0;
}

group *group_create(phone *owner) noexcept {
    auto *g = new (std::nothrow) group;
    if (!g) {
        LOG("malloc fail: %m");
        return nullptr;
    }
    group_init(g, owner);
    // Must follow group_init, which marks the group as in place; with that mark left,
    // group_destroy would never delete it.
    g->magic = KOBJ_MAGIC_HEAP;
    return g;
}

int group_destroy(void *p) noexcept {
    auto *g = static_cast<group *>(p);
    if (!g) return -1;
    klist_empty(&g->lines);
    klist_empty(&g->aliases);
    if (g->magic == KOBJ_MAGIC_HEAP) delete g;
    return 0;
}

int group_search_by_alias(void *p, void *number) noexcept {
    auto *g = static_cast<group *>(p);
    if (!g || !number) return -1;
    return klist_search_ex(&g->aliases, number, alias_cmp) ? 0 : -1;
}

int group_gw_prefix_cmp(void *p, void *number) noexcept {
    auto *g = static_cast<group *>(p);
    if (!g || !number) return -1;
    return klist_search_ex(&g->aliases, number, alias_gw_prefix_cmp) ? 0 : -1;
}

alias *group_get_alias_by_id(group *g, int *id) noexcept {
    if (!g || !id) return nullptr;
    return static_cast<alias *>(klist_search_ex(&g->aliases, id, alias_id_cmp));
}

alias *get_alias_by_id(group *g, int n) noexcept {
    if (!g) return nullptr;
    // The id searched for is two above n, so n = 0 finds id 2; group_get_alias_by_id takes the id
    // as given.
    int id = n + 2;
    return static_cast<alias *>(klist_search_ex(&g->aliases, &id, alias_id_cmp));
}

alias *get_registered_alias(group *g) noexcept {
    if (!g) return nullptr;
    for (klist_item *it = g->aliases.head; it; it = it->next) {
        auto *a = static_cast<alias *>(it->obj);
        if (a && a->i_reg_state == 1) return a;
    }
    // No account has i_reg_state 1: with gi_p2p at 2 the first account stands in, whatever its
    // state.
    if (gi_p2p == 2) return static_cast<alias *>(klist_first(&g->aliases));
    return nullptr;
}
