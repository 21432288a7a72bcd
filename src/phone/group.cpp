// Groups: construction, release and the searches over a group's accounts.
#include "phone/group.h"

#include <cstring>
#include <new>

#include "core/app.h"
#include "line/call.h"
#include "core/log.h"
#include "ui/uitrans.h"

namespace {

void init_lists(group *g) noexcept {
    klist_init(&g->lines, KLIST_UNSORTED, line_destroy, nullptr);
    klist_init(&g->aliases, KLIST_UNSORTED, alias_destroy, alias_cmp);
}

// Key: a Replaces value; it begins with the Call-ID of the call's dialog. The
// line module's Replaces matcher over a line's pending calls makes the same test.
int replaces_callid_cmp(void *p, void *text) noexcept {
    auto *c = static_cast<call *>(p);
    if (!c || !c->dialog || !c->dialog->call_id || !text) return -1;
    const char *id = c->dialog->call_id;
    // The length of the call's own Call-ID sets how much is compared, so for Call-ID "a1@h" the
    // value "a1@h;to-tag=x;from-tag=y" matches. The tags play no part in the test.
    return strncmp(static_cast<const char *>(text), id, strlen(id)) == 0 ? 0 : -1;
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
    // Set after group_init, which writes the in-place mark; group_destroy deletes only a record
    // that carries the heap mark.
    g->magic = KOBJ_MAGIC_HEAP;
    return g;
}

int group_destroy(void *p) noexcept {
    auto *g = static_cast<group *>(p);
    if (!g) return -1;
    // Lines go before the accounts that may be carrying their calls. An in-place group survives
    // this with both lists emptied.
    klist_empty(&g->lines);
    klist_empty(&g->aliases);
    if (g->magic == KOBJ_MAGIC_HEAP) delete g;
    return 0;
}

int group_search_by_alias(void *p, void *number) noexcept {
    auto *g = static_cast<group *>(p);
    if (!g || !number) return -1;
    // Turns "some account matched" into the 0 or -1 of a list callback, so a search over the
    // groups can stop at the group itself rather than at the account.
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
    // The search takes its key by address, so the shifted number needs a variable that lives
    // through the call.
    int id = n + 2;
    return static_cast<alias *>(klist_search_ex(&g->aliases, &id, alias_id_cmp));
}

alias *get_registered_alias(group *g) noexcept {
    if (!g) return nullptr;
    for (klist_item *it = g->aliases.head; it; it = it->next) {
        auto *a = static_cast<alias *>(it->obj);
        if (a && a->i_reg_state == 1) return a;
    }
    // Server-less operation has no registrar, so waiting for a registered account would leave
    // calls without one. Only the value 2 counts here: 1 allows that mode, and the configuration
    // code raises it to 2 when it is in use.
    if (gi_p2p == 2) return static_cast<alias *>(klist_first(&g->aliases));
    return nullptr;
}

int group_change_state(void *p, void *event) noexcept {
    auto *g = static_cast<group *>(p);
    if (!g || !event) return 0;
    klist_do(&g->lines, event, [](void *l, void *e) noexcept {
        // The line's own result goes back to klist_do, whereas group_connect_ui hands it 0 for
        // each line.
        return line_change_state(static_cast<line *>(l), static_cast<int *>(e));
    });
    return 0;
}

int group_connect_ui(void *p, void *registry) noexcept {
    auto *g = static_cast<group *>(p);
    if (!g || !registry) return 0;
    LOG(LOG_YELLOW "CHECKPOINT" LOG_END);
    // A line whose UI cannot be reached stays without one; the others go on.
    klist_do(&g->lines, registry, [](void *l, void *r) noexcept {
        line_connect_ui(static_cast<line *>(l), static_cast<klist *>(r));
        return 0;
    });
    return 0;
}

call *group_search_call_by_replaces(group *g, const char *callid) noexcept {
    if (!g || !callid) return nullptr;
    // The matcher has the list callback's signature with a plain void pointer; it only reads the
    // text, so dropping const changes nothing for the caller.
    auto *key = const_cast<char *>(callid);
    for (klist_item *it = g->lines.head; it; it = it->next) {
        auto *l = static_cast<line *>(it->obj);
        // An idle line has a null current call; the matcher answers -1 for that, and the search
        // goes on to the line's pending calls.
        if (replaces_callid_cmp(l->call, key) == 0) return l->call;
        if (auto *c = static_cast<call *>(klist_search_ex(&l->calls, key, replaces_callid_cmp))) return c;
    }
    return nullptr;
}
