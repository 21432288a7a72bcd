// klist: list operations. Every operation walks from the head; collections are small.
#include "core/klist.h"

#include <new>

namespace {

// Gives null when allocation fails; the adding functions test for that before they touch any link,
// so a failed add leaves the list as it was.
klist_item *new_item(void *obj) noexcept { return new (std::nothrow) klist_item{obj, nullptr}; }

// Unlinks `it` (whose predecessor is `prev`, null for the head) and frees the item.
void *unlink_item(klist *l, klist_item *prev, klist_item *it) noexcept {
    if (prev)
        prev->next = it->next;
    else
        l->head = it->next;
    // Removing the only item has a null `prev`, so head and tail both become null.
    if (l->tail == it) l->tail = prev;
    l->count--;
    // The destroy callback is not called here: each caller decides whether to discard the object
    // or hand it back.
    void *obj = it->obj;
    delete it;
    return obj;
}

// Finds the first matching item; returns it and its predecessor.
klist_item *find(klist *l, void *key, klist_cmp_fn match, klist_item **prev_out) noexcept {
    // `prev` trails one item behind, since the items have no back link and unlinking needs the
    // predecessor. Without a match `*prev_out` is not written.
    klist_item *prev = nullptr;
    for (klist_item *it = l->head; it; prev = it, it = it->next) {
        if (match(it->obj, key) == 0) {
            *prev_out = prev;
            return it;
        }
    }
    return nullptr;
}

}  // namespace

int klist_init(klist *l, int mode, klist_destroy_fn destroy, klist_cmp_fn compare) noexcept {
    if (!l) return -1;
    if (mode != KLIST_UNSORTED && mode != KLIST_ASCENDING && mode != KLIST_DESCENDING) return -1;
    // Existing items are not freed, so a list in use must be emptied before it is initialised
    // again.
    l->head = l->tail = nullptr;
    l->count = 0;
    l->mode = mode;
    l->destroy = destroy;
    l->compare = compare;
    return 0;
}

int klist_empty(klist *l) noexcept {
    if (!l) return -1;
    while (l->head) {
        // The item is off the list before the callback runs, so the callback never sees its object
        // still linked.
        void *obj = unlink_item(l, nullptr, l->head);
        if (l->destroy) l->destroy(obj);
    }
    return 0;
}

int klist_destroy(klist *l) noexcept { return klist_empty(l); }

int klist_push(klist *l, void *obj) noexcept {
    if (!l || l->mode != KLIST_UNSORTED) return -1;
    klist_item *it = new_item(obj);
    if (!it) return -1;
    it->next = l->head;
    l->head = it;
    if (!l->tail) l->tail = it;
    l->count++;
    return 0;
}

int klist_push_back(klist *l, void *obj) noexcept {
    if (!l || l->mode != KLIST_UNSORTED) return -1;
    klist_item *it = new_item(obj);
    if (!it) return -1;
    if (l->tail)
        l->tail->next = it;
    else
        l->head = it;
    l->tail = it;
    l->count++;
    return 0;
}

int klist_insert(klist *l, void *obj) noexcept {
    if (!l || l->mode == KLIST_UNSORTED || !l->compare) return -1;
    klist_item *it = new_item(obj);
    if (!it) return -1;
    // The sign flips the comparison for descending lists. Inserting 4 into 5, 3: compare(5, 4) = 1
    // gives -1 and the walk goes on; compare(3, 4) = -1 gives 1 and it stops, so 4 lands between
    // them.
    const int d = l->mode == KLIST_ASCENDING ? 1 : -1;
    klist_item *prev = nullptr;
    klist_item *cur = l->head;
    // Stop at the first element that sorts strictly after the new one, so equal
    // elements keep their arrival order.
    while (cur && d * l->compare(cur->obj, obj) != 1) {
        prev = cur;
        cur = cur->next;
    }
    it->next = cur;
    if (prev)
        prev->next = it;
    else
        l->head = it;
    if (!cur) l->tail = it;
    l->count++;
    return 0;
}

void *klist_pop(klist *l) noexcept {
    if (!l || !l->head) return nullptr;
    return unlink_item(l, nullptr, l->head);
}

void *klist_pop_back(klist *l) noexcept {
    if (!l || !l->tail) return nullptr;
    klist_item *prev = nullptr;
    // Finding the tail's predecessor takes a full walk; with one item the loop does not run and
    // `prev` stays null.
    for (klist_item *it = l->head; it != l->tail; it = it->next) prev = it;
    return unlink_item(l, prev, l->tail);
}

int klist_delete(klist *l, void *key) noexcept {
    if (!l) return -1;
    return klist_delete_ex(l, key, l->compare);
}

int klist_delete_ex(klist *l, void *key, klist_cmp_fn match) noexcept {
    if (!l || !match) return -1;
    klist_item *prev = nullptr;
    klist_item *it = find(l, key, match, &prev);
    if (!it) return -1;
    void *obj = unlink_item(l, prev, it);
    if (l->destroy) l->destroy(obj);
    return 0;
}

void *klist_remove_get(klist *l, void *key, klist_cmp_fn match) noexcept {
    if (!l || !match) return nullptr;
    klist_item *prev = nullptr;
    klist_item *it = find(l, key, match, &prev);
    if (!it) return nullptr;
    return unlink_item(l, prev, it);
}

void *klist_search(klist *l, void *key) noexcept {
    if (!l) return nullptr;
    return klist_search_ex(l, key, l->compare);
}

void *klist_search_ex(klist *l, void *key, klist_cmp_fn match) noexcept {
    if (!l || !match) return nullptr;
    klist_item *prev = nullptr;
    klist_item *it = find(l, key, match, &prev);
    return it ? it->obj : nullptr;
}

void *klist_first(klist *l) noexcept { return l && l->head ? l->head->obj : nullptr; }

void *klist_last(klist *l) noexcept { return l && l->tail ? l->tail->obj : nullptr; }

void *klist_next(klist *l, void *obj) noexcept {
    if (!l) return nullptr;
    // Matches by pointer, not with `compare`; if the same object is listed twice, the first
    // position counts.
    for (klist_item *it = l->head; it; it = it->next)
        if (it->obj == obj) return it->next ? it->next->obj : nullptr;
    return nullptr;
}

int klist_do(klist *l, void *arg, klist_visit_fn visit) noexcept {
    if (!l || !visit) return -1;
    for (klist_item *it = l->head; it;) {
        // Read before the visit, so the visitor may delete the current item, but it must not
        // delete the following one.
        klist_item *next = it->next;
        if (visit(it->obj, arg) != 0) return -1;
        it = next;
    }
    return 0;
}
