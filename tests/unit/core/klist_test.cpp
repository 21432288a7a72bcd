// klist: modes, sorted insertion, ownership (destroy versus hand-back), iteration
// and searches.
#include <gtest/gtest.h>

#include <vector>

#include "core/klist.h"

namespace {

// Elements are ints with a tag, so tests can tell equal keys apart.
struct elem {
    int key;
    int tag;
};

// Both arguments are whole elem objects, so klist_search and klist_delete are given an elem as
// key, while key_match takes a plain int. Comparing instead of subtracting cannot overflow and
// gives exactly 1 for "greater", the value that sorted insertion relies on. Tags play no part: {2,
// 0} and {2, 99} compare as 0.
int elem_cmp(void *obj, void *key) {
    const int a = static_cast<elem *>(obj)->key;
    const int b = static_cast<elem *>(key)->key;
    return a < b ? -1 : (a > b ? 1 : 0);
}

// Matches by key value passed as an int pointer.
int key_match(void *obj, void *key) { return static_cast<elem *>(obj)->key == *static_cast<int *>(key) ? 0 : 1; }

// Records every object the list discards.
std::vector<elem *> g_destroyed;
// Notes the pointer and frees nothing, because the elements live in the fixture's pool. The
// recorded order is therefore the discard order, and tests can compare it with the pointers they
// got from make().
int record_destroy(void *obj) {
    g_destroyed.push_back(static_cast<elem *>(obj));
    return 0;
}

struct KlistTest : ::testing::Test {
    // Starts with null links and a zero count, so TearDown can pass it to klist_empty even after
    // the test that never initialises it.
    klist l{};
    std::vector<elem> pool;
    void SetUp() override {
        // The log is global to all tests, so entries left by an earlier TearDown must go before
        // this test checks it.
        g_destroyed.clear();
        pool.reserve(32);  // no reallocation: the list holds pointers into it
    }
    // Runs while pool is still alive, so elements left in the list are valid when record_destroy
    // receives them.
    void TearDown() override { klist_empty(&l); }

    // The returned pointer stays valid only while pool does not grow past its reserved capacity.
    // Slots are not reused within a test, even after the list is emptied: the six sorted insertion
    // cases take 3+3+5+5+3+3 = 22 of the 32 reserved. A test that needs more must raise the
    // reserve, since EXPECT_LT reports the overrun but does not stop the push_back.
    elem *make(int key, int tag = 0) {
        EXPECT_LT(pool.size(), pool.capacity());
        pool.push_back(elem{key, tag});
        return &pool.back();
    }
    // The objects from head to tail, following the links, with a consistency check
    // of count and tail.
    std::vector<elem *> walk() {
        std::vector<elem *> out;
        // Stays null when there are no items, so an empty list must also have a null tail.
        klist_item *last = nullptr;
        // Reads the raw links rather than calling klist_first and klist_next, so the check does
        // not depend on the functions under test.
        for (klist_item *it = l.head; it; it = it->next) {
            out.push_back(static_cast<elem *>(it->obj));
            last = it;
        }
        EXPECT_EQ(l.tail, last);
        EXPECT_EQ(l.count, static_cast<int>(out.size()));
        return out;
    }
    // Goes through walk(), so every comparison of keys also checks the tail pointer and the count.
    std::vector<int> keys() {
        std::vector<int> out;
        for (elem *e : walk()) out.push_back(e->key);
        return out;
    }
    std::vector<int> tags() {
        std::vector<int> out;
        for (elem *e : walk()) out.push_back(e->tag);
        return out;
    }
};

TEST_F(KlistTest, InitRejectsUnknownModeAndNullList) {
    EXPECT_EQ(klist_init(&l, 3, nullptr, nullptr), -1);
    EXPECT_EQ(klist_init(&l, -1, nullptr, nullptr), -1);
    EXPECT_EQ(klist_init(nullptr, KLIST_UNSORTED, nullptr, nullptr), -1);
    for (int mode : {KLIST_UNSORTED, KLIST_ASCENDING, KLIST_DESCENDING}) {
        ASSERT_EQ(klist_init(&l, mode, record_destroy, elem_cmp), 0);
        EXPECT_EQ(l.mode, mode);
        EXPECT_EQ(l.head, nullptr);
        EXPECT_EQ(l.tail, nullptr);
        EXPECT_EQ(l.count, 0);
    }
}

TEST_F(KlistTest, NullListYieldsFailureFromEveryOperation) {
    // Only supplies a non-null argument, which leaves the null list as the reason for each
    // failure.
    int k = 0;
    EXPECT_EQ(klist_empty(nullptr), -1);
    EXPECT_EQ(klist_destroy(nullptr), -1);
    EXPECT_EQ(klist_push(nullptr, &k), -1);
    EXPECT_EQ(klist_push_back(nullptr, &k), -1);
    EXPECT_EQ(klist_insert(nullptr, &k), -1);
    EXPECT_EQ(klist_pop(nullptr), nullptr);
    EXPECT_EQ(klist_pop_back(nullptr), nullptr);
    EXPECT_EQ(klist_delete(nullptr, &k), -1);
    EXPECT_EQ(klist_delete_ex(nullptr, &k, key_match), -1);
    EXPECT_EQ(klist_remove_get(nullptr, &k, key_match), nullptr);
    EXPECT_EQ(klist_search(nullptr, &k), nullptr);
    EXPECT_EQ(klist_search_ex(nullptr, &k, key_match), nullptr);
    EXPECT_EQ(klist_first(nullptr), nullptr);
    EXPECT_EQ(klist_last(nullptr), nullptr);
    EXPECT_EQ(klist_next(nullptr, &k), nullptr);
    EXPECT_EQ(klist_do(nullptr, &k, [](void *, void *) { return 0; }), -1);
}

TEST_F(KlistTest, UnsortedPushAndPushBack) {
    ASSERT_EQ(klist_init(&l, KLIST_UNSORTED, record_destroy, elem_cmp), 0);
    // 2 goes in first, 1 is pushed before it and 3 is appended after it, which gives 1, 2, 3 and
    // exercises both ends.
    ASSERT_EQ(klist_push_back(&l, make(2)), 0);
    ASSERT_EQ(klist_push(&l, make(1)), 0);
    ASSERT_EQ(klist_push_back(&l, make(3)), 0);
    EXPECT_EQ(keys(), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(static_cast<elem *>(klist_first(&l))->key, 1);
    EXPECT_EQ(static_cast<elem *>(klist_last(&l))->key, 3);
    // Sorted insertion belongs to sorted lists only.
    EXPECT_EQ(klist_insert(&l, make(0)), -1);
    EXPECT_EQ(keys(), (std::vector<int>{1, 2, 3}));
}

TEST_F(KlistTest, SortedListsRefusePushAndKeepTheirCount) {
    for (int mode : {KLIST_ASCENDING, KLIST_DESCENDING}) {
        ASSERT_EQ(klist_init(&l, mode, record_destroy, elem_cmp), 0);
        ASSERT_EQ(klist_insert(&l, make(5)), 0);
        // In the ascending round 1 before 5 and 9 after 5 would even keep the order, so the
        // refusal has to come from the mode and not from the key.
        EXPECT_EQ(klist_push(&l, make(1)), -1);
        EXPECT_EQ(klist_push_back(&l, make(9)), -1);
        EXPECT_EQ(keys(), (std::vector<int>{5}));
        // The next round initialises the same list, which resets head and tail; items still linked
        // at that point would become unreachable.
        klist_empty(&l);
    }
}

// Sorted insertion: order and first-in-first-out among equal keys, both directions.
struct sort_case {
    const char *name;
    int mode;
    std::vector<int> in;
    std::vector<int> keys;  // expected head to tail
    std::vector<int> tags;  // tag = arrival position
};

TEST_F(KlistTest, SortedInsertionOrderAndFifoAmongEquals) {
    // In "ascending equals" the input 2 1 2 2 1 gets tags 0 to 4. The ones arrived as 1 and 4, the
    // twos as 0, 2 and 3, so the expected tags from the head are 1 4 0 2 3. The descending case
    // swaps the two groups but keeps the arrival order inside each.
    const sort_case cases[] = {
        {"ascending 3 1 2", KLIST_ASCENDING, {3, 1, 2}, {1, 2, 3}, {1, 2, 0}},
        {"descending 3 1 2", KLIST_DESCENDING, {3, 1, 2}, {3, 2, 1}, {0, 2, 1}},
        {"ascending equals", KLIST_ASCENDING, {2, 1, 2, 2, 1}, {1, 1, 2, 2, 2}, {1, 4, 0, 2, 3}},
        {"descending equals", KLIST_DESCENDING, {2, 1, 2, 2, 1}, {2, 2, 2, 1, 1}, {0, 2, 3, 1, 4}},
        {"ascending new tail", KLIST_ASCENDING, {1, 2, 3}, {1, 2, 3}, {0, 1, 2}},
        {"descending new head", KLIST_DESCENDING, {1, 2, 3}, {3, 2, 1}, {2, 1, 0}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(klist_init(&l, c.mode, record_destroy, elem_cmp), 0);
        for (size_t i = 0; i < c.in.size(); i++) ASSERT_EQ(klist_insert(&l, make(c.in[i], static_cast<int>(i))), 0);
        EXPECT_EQ(keys(), c.keys);
        EXPECT_EQ(tags(), c.tags);
        klist_empty(&l);
    }
}

// Only exactly 1 orders: a comparator answering 2 for "greater" never stops the
// walk, so every element is appended.
TEST_F(KlistTest, CompareResultOtherThanOneDoesNotOrder) {
    // With input 3, 1, 2, comparing 3 against 1 yields 2 instead of 1, so 1 lands behind 3, and 2
    // then goes to the end as well. With elem_cmp the same input would come out as 1, 2, 3.
    auto loose = [](void *obj, void *key) {
        return static_cast<elem *>(obj)->key > static_cast<elem *>(key)->key ? 2 : 0;
    };
    ASSERT_EQ(klist_init(&l, KLIST_ASCENDING, record_destroy, loose), 0);
    for (int k : {3, 1, 2}) ASSERT_EQ(klist_insert(&l, make(k)), 0);
    EXPECT_EQ(keys(), (std::vector<int>{3, 1, 2}));
}

TEST_F(KlistTest, DeleteCallsDestroyAndFixesHeadAndTail) {
    ASSERT_EQ(klist_init(&l, KLIST_UNSORTED, record_destroy, elem_cmp), 0);
    elem *a = make(1), *b = make(2), *c = make(3);
    for (elem *e : {a, b, c}) ASSERT_EQ(klist_push_back(&l, e), 0);

    // A separate object with an equal key: the match is made by the comparator, not by address.
    elem key{3, 0};
    ASSERT_EQ(klist_delete(&l, &key), 0);  // the tail
    EXPECT_EQ(g_destroyed, (std::vector<elem *>{c}));
    EXPECT_EQ(keys(), (std::vector<int>{1, 2}));
    EXPECT_EQ(klist_last(&l), b);
    // The new tail takes appends.
    ASSERT_EQ(klist_push_back(&l, make(4)), 0);
    EXPECT_EQ(keys(), (std::vector<int>{1, 2, 4}));

    int k = 1;
    ASSERT_EQ(klist_delete_ex(&l, &k, key_match), 0);  // the head
    EXPECT_EQ(klist_first(&l), b);
    EXPECT_EQ(keys(), (std::vector<int>{2, 4}));
    // The log still holds c from the first deletion, so a is the second entry.
    EXPECT_EQ(g_destroyed.size(), 2u);
    EXPECT_EQ(g_destroyed[1], a);
}

TEST_F(KlistTest, DeletingTheOnlyElementEmptiesTheList) {
    ASSERT_EQ(klist_init(&l, KLIST_ASCENDING, record_destroy, elem_cmp), 0);
    elem *a = make(7);
    ASSERT_EQ(klist_insert(&l, a), 0);
    elem key{7, 0};
    ASSERT_EQ(klist_delete(&l, &key), 0);
    EXPECT_EQ(l.head, nullptr);
    EXPECT_EQ(l.tail, nullptr);
    EXPECT_EQ(l.count, 0);
    EXPECT_EQ(g_destroyed, (std::vector<elem *>{a}));
    // The emptied list is usable again.
    ASSERT_EQ(klist_insert(&l, make(8)), 0);
    EXPECT_EQ(keys(), (std::vector<int>{8}));
}

TEST_F(KlistTest, DeleteWithoutMatchOrOnEmptyListDestroysNothing) {
    ASSERT_EQ(klist_init(&l, KLIST_UNSORTED, record_destroy, elem_cmp), 0);
    // k and key carry the same absent value, one for the matcher calls and one for the comparator
    // calls. They are tried on the empty list first and then on 1, 2.
    int k = 5;
    elem key{5, 0};
    EXPECT_EQ(klist_delete(&l, &key), -1);
    EXPECT_EQ(klist_delete_ex(&l, &k, key_match), -1);
    EXPECT_EQ(klist_remove_get(&l, &k, key_match), nullptr);
    EXPECT_EQ(klist_search(&l, &key), nullptr);
    EXPECT_EQ(klist_pop(&l), nullptr);
    EXPECT_EQ(klist_pop_back(&l), nullptr);

    ASSERT_EQ(klist_push_back(&l, make(1)), 0);
    ASSERT_EQ(klist_push_back(&l, make(2)), 0);
    EXPECT_EQ(klist_delete(&l, &key), -1);
    EXPECT_EQ(klist_delete_ex(&l, &k, key_match), -1);
    EXPECT_TRUE(g_destroyed.empty());
    EXPECT_EQ(keys(), (std::vector<int>{1, 2}));
}

TEST_F(KlistTest, PopAndRemoveGetHandBackWithoutDestroy) {
    ASSERT_EQ(klist_init(&l, KLIST_UNSORTED, record_destroy, elem_cmp), 0);
    elem *a = make(1), *b = make(2), *c = make(3), *d = make(4);
    for (elem *e : {a, b, c, d}) ASSERT_EQ(klist_push_back(&l, e), 0);

    // Taking 1 and 4 off the ends leaves 2, 3. Removing 3 by key then takes the tail, so the tail
    // must move back to b, and the last pop_back must clear both ends.
    EXPECT_EQ(klist_pop(&l), a);
    EXPECT_EQ(klist_pop_back(&l), d);
    EXPECT_EQ(klist_last(&l), c);
    int k = 3;
    EXPECT_EQ(klist_remove_get(&l, &k, key_match), c);
    EXPECT_EQ(keys(), (std::vector<int>{2}));
    EXPECT_EQ(klist_last(&l), b);
    EXPECT_EQ(klist_pop_back(&l), b);
    EXPECT_EQ(l.head, nullptr);
    EXPECT_EQ(l.tail, nullptr);
    EXPECT_EQ(l.count, 0);
    EXPECT_TRUE(g_destroyed.empty());
}

TEST_F(KlistTest, EmptyAndDestroyDiscardEveryObjectFromTheHead) {
    for (auto op : {klist_empty, klist_destroy}) {
        // Each round compares the whole log, so the entries of the previous operation must not
        // remain.
        g_destroyed.clear();
        ASSERT_EQ(klist_init(&l, KLIST_UNSORTED, record_destroy, elem_cmp), 0);
        elem *a = make(1), *b = make(2), *c = make(3);
        for (elem *e : {a, b, c}) ASSERT_EQ(klist_push_back(&l, e), 0);
        ASSERT_EQ(op(&l), 0);
        EXPECT_EQ(g_destroyed, (std::vector<elem *>{a, b, c}));
        EXPECT_EQ(l.head, nullptr);
        EXPECT_EQ(l.tail, nullptr);
        EXPECT_EQ(l.count, 0);
    }
}

TEST_F(KlistTest, SearchesReturnTheFirstMatch) {
    ASSERT_EQ(klist_init(&l, KLIST_ASCENDING, record_destroy, elem_cmp), 0);
    elem *first2 = make(2, 0);
    elem *second2 = make(2, 1);
    for (elem *e : {make(1), first2, second2, make(3)}) ASSERT_EQ(klist_insert(&l, e), 0);
    // No element has tag 99, so a hit shows that only the key is compared.
    elem key{2, 99};
    EXPECT_EQ(klist_search(&l, &key), first2);
    int k = 2;
    EXPECT_EQ(klist_search_ex(&l, &k, key_match), first2);
    k = 9;
    EXPECT_EQ(klist_search_ex(&l, &k, key_match), nullptr);
    // A matcher sees (list object, key) in that order.
    auto tag_is_one = [](void *obj, void *) { return static_cast<elem *>(obj)->tag == 1 ? 0 : -1; };
    EXPECT_EQ(klist_search_ex(&l, nullptr, tag_is_one), second2);
    // Searching hands the object out without unlinking it.
    EXPECT_EQ(l.count, 4);
    EXPECT_TRUE(g_destroyed.empty());
}

TEST_F(KlistTest, NextFollowsTheExactObject) {
    ASSERT_EQ(klist_init(&l, KLIST_UNSORTED, record_destroy, elem_cmp), 0);
    elem *a = make(1), *b = make(1), *c = make(1);  // equal keys: next goes by pointer
    for (elem *e : {a, b, c}) ASSERT_EQ(klist_push_back(&l, e), 0);
    EXPECT_EQ(klist_next(&l, a), b);
    EXPECT_EQ(klist_next(&l, b), c);
    EXPECT_EQ(klist_next(&l, c), nullptr);
    // Has the same key as the linked elements but is not in the list, so a lookup by key would
    // wrongly find a successor. The null result is the same as for the last element.
    elem stranger{1, 0};
    EXPECT_EQ(klist_next(&l, &stranger), nullptr);

    std::vector<elem *> seen;
    for (void *o = klist_first(&l); o; o = klist_next(&l, o)) seen.push_back(static_cast<elem *>(o));
    EXPECT_EQ(seen, (std::vector<elem *>{a, b, c}));
}

struct visit_log {
    std::vector<int> keys;
    int stop_at;  // key whose visit returns non-zero
};

// Logs the key before deciding, so the element that stops the walk is still in the log.
int logging_visitor(void *obj, void *arg) {
    auto *v = static_cast<visit_log *>(arg);
    const int k = static_cast<elem *>(obj)->key;
    v->keys.push_back(k);
    return k == v->stop_at ? 1 : 0;
}

TEST_F(KlistTest, DoVisitsFromTheHeadAndStopsAtNonZero) {
    ASSERT_EQ(klist_init(&l, KLIST_UNSORTED, record_destroy, elem_cmp), 0);
    for (int k : {1, 2, 3}) ASSERT_EQ(klist_push_back(&l, make(k)), 0);

    // No element has key -100, so this walk runs to the end.
    visit_log all{{}, -100};
    EXPECT_EQ(klist_do(&l, &all, logging_visitor), 0);
    EXPECT_EQ(all.keys, (std::vector<int>{1, 2, 3}));

    visit_log stop{{}, 2};
    // The visitor returns 1, yet klist_do reports -1; the -7 below gives -1 too, so the visitor's
    // own value is not passed on.
    EXPECT_EQ(klist_do(&l, &stop, logging_visitor), -1);
    EXPECT_EQ(stop.keys, (std::vector<int>{1, 2}));

    auto negative = [](void *, void *) { return -7; };
    EXPECT_EQ(klist_do(&l, nullptr, negative), -1);
    EXPECT_EQ(l.count, 3);
}

// A visitor may delete the object it is visiting; the walk goes on with the rest.
TEST_F(KlistTest, DoSurvivesAVisitorDeletingTheCurrentObject) {
    ASSERT_EQ(klist_init(&l, KLIST_UNSORTED, record_destroy, elem_cmp), 0);
    for (int k : {1, 2, 3, 4}) ASSERT_EQ(klist_push_back(&l, make(k)), 0);
    // The visitor is a lambda without captures, as a plain function pointer requires, so the list
    // and the log reach it through the argument.
    struct ctx {
        klist *l;
        std::vector<int> seen;
    } c{&l, {}};
    auto drop_even = [](void *obj, void *arg) {
        auto *cx = static_cast<ctx *>(arg);
        auto *e = static_cast<elem *>(obj);
        cx->seen.push_back(e->key);
        // The visited element serves as its own key. As the keys 1 to 4 are distinct, the
        // comparator can match only that element.
        if (e->key % 2 == 0) klist_delete(cx->l, e);
        return 0;
    };
    EXPECT_EQ(klist_do(&l, &c, drop_even), 0);
    EXPECT_EQ(c.seen, (std::vector<int>{1, 2, 3, 4}));
    // 4 was the tail, so this also checks, through walk(), that the tail moved back to 3 during
    // the iteration.
    EXPECT_EQ(keys(), (std::vector<int>{1, 3}));
    EXPECT_EQ(g_destroyed.size(), 2u);
}

}  // namespace
