// klist: the singly linked list of object pointers behind every collection of the
// daemon. A list owns its objects: deleting or emptying calls the list's destroy
// callback on each object it discards; pop and remove-get hand the object back.
// Sorted lists (ascending or descending) keep equal elements in arrival order.
#pragma once

// Called with each object the list discards.
using klist_destroy_fn = int (*)(void *obj);
// Ordering (-1, 0, 1) for sorted lists and the default matcher (0 = match),
// called as (object in the list, key).
using klist_cmp_fn = int (*)(void *obj, void *key);
// Visitor for klist_do: non-zero stops the walk.
using klist_visit_fn = int (*)(void *obj, void *arg);

enum klist_mode { KLIST_UNSORTED = 0, KLIST_ASCENDING = 1, KLIST_DESCENDING = 2 };

struct klist_item {
    void *obj;
    klist_item *next;
};

struct klist {
    klist_item *head = nullptr;
    klist_item *tail = nullptr;
    int count = 0;
    int mode = KLIST_UNSORTED;
    klist_destroy_fn destroy = nullptr;
    klist_cmp_fn compare = nullptr;
};

int klist_init(klist *l, int mode, klist_destroy_fn destroy, klist_cmp_fn compare) noexcept;
int klist_empty(klist *l) noexcept;
int klist_destroy(klist *l) noexcept;
int klist_push(klist *l, void *obj) noexcept;
int klist_push_back(klist *l, void *obj) noexcept;
int klist_insert(klist *l, void *obj) noexcept;
void *klist_pop(klist *l) noexcept;
void *klist_pop_back(klist *l) noexcept;
int klist_delete(klist *l, void *key) noexcept;
int klist_delete_ex(klist *l, void *key, klist_cmp_fn match) noexcept;
void *klist_remove_get(klist *l, void *key, klist_cmp_fn match) noexcept;
void *klist_search(klist *l, void *key) noexcept;
void *klist_search_ex(klist *l, void *key, klist_cmp_fn match) noexcept;
void *klist_first(klist *l) noexcept;
void *klist_last(klist *l) noexcept;
void *klist_next(klist *l, void *obj) noexcept;
int klist_do(klist *l, void *arg, klist_visit_fn visit) noexcept;
