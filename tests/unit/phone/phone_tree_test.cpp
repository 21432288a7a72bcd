// The object tree: construction and release, parent search, the compare and
// match callbacks of contacts, accounts and groups, and the lookups over them.
#include <arpa/inet.h>

#include "support/phone_helpers.h"

namespace {

using phone_test::settings_guard;

// A phone with two groups; each test fills what it needs.
class tree : public settings_guard {
protected:
    // Builds the chain root, phone, group that parent searches climb, with g1 ahead of g2 in the
    // list. A failed ASSERT here makes googletest skip the test body.
    void SetUp() override {
        settings_guard::SetUp();
        // Marked as in place because `root` is a member of the fixture and must not be freed.
        kobj_set(&root, "app", nullptr, KOBJ_MAGIC_INPLACE, nullptr);
        ASSERT_EQ(phone_init(&ph, &root), 0);
        g1 = group_create(&ph);
        g2 = group_create(&ph);
        ASSERT_TRUE(g1 && g2);
        ASSERT_EQ(klist_push_back(&ph.groups, g1), 0);
        ASSERT_EQ(klist_push_back(&ph.groups, g2), 0);
    }
    // The tests do not release pushed records themselves; phone_destroy() is the only clean-up for
    // the tree.
    void TearDown() override {
        phone_destroy(&ph);
        settings_guard::TearDown();
    }
    // The group's list holds the new account; the returned pointer is only for the test's
    // convenience and must not be destroyed separately.
    alias *add_alias(group *g, int id) {
        alias *a = alias_create(g);
        a->i_id = id;
        klist_push_back(&g->aliases, a);
        return a;
    }
    // Adds a number to an account; the first one added becomes the current contact. A null `gw`
    // leaves the prefix unset, which differs from passing "" for a prefix that is set but empty.
    contact *add_contact(alias *a, const char *digits, int index, const char *gw = nullptr) {
        contact *c = contact_create(a);
        c->s_dial_digits = digits;
        c->i_index = index;
        if (gw) c->s_gw_prefix = gw;
        klist_push_back(&a->contacts, c);
        if (!a->current_contact) a->current_contact = c;
        return c;
    }
    app root;  // the lines find their timer list in it
    phone ph;
    group *g1 = nullptr;
    group *g2 = nullptr;
};

// Records from the create functions carry the heap mark, while the phone, a member of the fixture,
// carries the in-place mark. Both kinds need a release function.
TEST_F(tree, records_carry_their_header) {
    alias *a = add_alias(g1, 0);
    contact *c = add_contact(a, "1001", 0);
    line *l = line_create(g1);
    klist_push_back(&g1->lines, l);
    struct expect {
        kobj *o;
        const char *name;
        kobj *parent;
        int magic;
    } rows[] = {
        {&ph, "phone", &root, KOBJ_MAGIC_INPLACE},
        {g1, "group", &ph, KOBJ_MAGIC_HEAP},
        {l, "line", g1, KOBJ_MAGIC_HEAP},
        {a, "alias", g1, KOBJ_MAGIC_HEAP},
        {c, "contact", a, KOBJ_MAGIC_HEAP},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_STREQ(r.o->name, r.name);
        EXPECT_EQ(r.o->parent, r.parent);
        EXPECT_EQ(r.o->magic, r.magic);
        EXPECT_NE(r.o->release, nullptr);
    }
    // Both sequence counters start at 1, and a socket of -1 means none is open yet.
    EXPECT_EQ(c->i_reg_cseq, 1);
    EXPECT_EQ(c->i_call_cseq, 1);
    EXPECT_EQ(ph.max_forwards, 30);
    EXPECT_EQ(ph.sip_socket, -1);
    EXPECT_NE(ph.osip, nullptr);
    EXPECT_FALSE(ph.server || ph.domain || ph.proxy || ph.client_addr || ph.stun_server);
}

// The search starts at the object itself, so "contact" returns `c`, and it ignores case, so "APP"
// finds "app". A line is a sibling of the account and not an ancestor, hence null. The contact
// sits under g2, so an answer of g1 would be wrong.
TEST_F(tree, parent_search_from_a_contact) {
    contact *c = add_contact(add_alias(g2, 0), "1001", 0);
    EXPECT_EQ(obj_find_parent(c, "APP"), &root);
    EXPECT_EQ(obj_find_parent(c, "Group"), g2);
    EXPECT_EQ(obj_find_parent(c, "phone"), &ph);
    EXPECT_EQ(obj_find_parent(c, "contact"), c);
    EXPECT_EQ(obj_find_parent(c, "line"), nullptr);
}

TEST_F(tree, in_place_records_survive_their_release) {
    // Released in place: what the record owned goes, the record stays usable.
    alias in_place;
    // In-place initialisation sets the parent but does not add the account to the group's list, so
    // TearDown() will not release it a second time.
    ASSERT_EQ(alias_init(&in_place, g1), 0);
    add_contact(&in_place, "1001", 0);
    add_contact(&in_place, "1002", 1);
    in_place.s_server = "sip.example";
    EXPECT_EQ(alias_destroy(&in_place), 0);
    EXPECT_EQ(in_place.contacts.count, 0);
    // Must be cleared with the list, since it pointed at one of the contacts just released.
    EXPECT_EQ(in_place.current_contact, nullptr);
    EXPECT_FALSE(in_place.s_server);
    EXPECT_EQ(in_place.magic, KOBJ_MAGIC_INPLACE);
    EXPECT_STREQ(in_place.name, "alias");
    add_contact(&in_place, "1003", 0);  // the list still works
    // Releases the contact added after the first destroy, and shows that destroying the same
    // record twice is allowed.
    EXPECT_EQ(alias_destroy(&in_place), 0);

    contact c;
    ASSERT_EQ(contact_init(&c, nullptr), 0);
    c.s_passwd = "secret";
    EXPECT_EQ(contact_destroy(&c), 0);
    EXPECT_TRUE(c.s_passwd.empty());
    // Release puts the fields back to their starting values, so the counter is 1 again and not 0.
    EXPECT_EQ(c.i_reg_cseq, 1);

    EXPECT_EQ(contact_destroy(nullptr), -1);
    EXPECT_EQ(alias_destroy(nullptr), -1);
    EXPECT_EQ(group_destroy(nullptr), -1);
    EXPECT_EQ(line_destroy(nullptr), -1);
    EXPECT_EQ(phone_destroy(nullptr), -1);
}

// These callbacks serve list searches, where 0 means a match. contact_cmp() also gives an order:
// "9123" against "9999" is -1 and against "1000" is 1. A contact without a number compares as -1
// on either side.
TEST_F(tree, contact_callbacks) {
    alias *a = add_alias(g1, 0);
    contact *c9 = add_contact(a, "9123", 0, "9");
    contact *c8 = add_contact(a, "8123", 1, "");
    contact none;
    contact_init(&none, a);

    contact key;
    contact_init(&key, a);
    struct {
        const char *digits;
        int expected;
    } order[] = {{"9123", 0}, {"9999", -1}, {"1000", 1}};
    for (const auto &o : order) {
        key.s_dial_digits = o.digits;
        EXPECT_EQ(contact_cmp(c9, &key), o.expected) << o.digits;
    }
    EXPECT_EQ(contact_cmp(&none, &key), -1);
    EXPECT_EQ(contact_cmp(c9, &none), -1);
    EXPECT_EQ(contact_cmp(nullptr, &key), -1);

    // Arrays and not literals, because the callbacks take a non-const void pointer. The prefix "9"
    // matches "9123" but neither "8123" nor an empty number.
    char n9[] = "9123", n8[] = "8123", n_short[] = "";
    EXPECT_EQ(contact_gw_prefix_cmp(c9, n9), 0);
    EXPECT_EQ(contact_gw_prefix_cmp(c9, n8), -1);
    EXPECT_EQ(contact_gw_prefix_cmp(c9, n_short), -1);
    EXPECT_EQ(contact_gw_prefix_cmp(c8, n8), -1);    // empty prefix never matches
    EXPECT_EQ(contact_gw_prefix_cmp(&none, n9), -1);  // no prefix at all

    // The id is passed by address and compared with the contact's index, which is 1 for `c8`.
    int one = 1, two = 2;
    EXPECT_EQ(contact_id_cmp(c8, &one), 0);
    EXPECT_EQ(contact_id_cmp(c8, &two), -1);
    EXPECT_EQ(alias_get_contact_by_id(a, &one), c8);
    EXPECT_EQ(alias_get_contact_by_id(a, &two), nullptr);

    // The address of an int stands in for a transaction, as the test needs only a distinct pointer
    // value.
    osip_transaction_t *tr = reinterpret_cast<osip_transaction_t *>(&one);
    c8->reg_transaction = tr;
    EXPECT_EQ(contact_transaction_cmp(c8, tr), 0);
    EXPECT_EQ(contact_transaction_cmp(c9, tr), -1);
    EXPECT_EQ(contact_transaction_cmp(c9, nullptr), -1);  // no transaction is not a match for none
}

// An account matches when one of its contacts does. The prefix "55" belongs to the second contact,
// so "5512" matches only if the search goes past the first; "5" is shorter than the prefix and
// fails.
TEST_F(tree, alias_number_and_forward_callbacks) {
    alias *a = add_alias(g1, 0);
    add_contact(a, "1001", 0);
    add_contact(a, "1002", 1, "55");
    char n1001[] = "1001", n1002[] = "1002", n100[] = "100", n5512[] = "5512", n5[] = "5";
    EXPECT_EQ(alias_cmp(a, n1002), 0);
    EXPECT_EQ(alias_search_by_dial_digits(a, n1001), 0);
    EXPECT_EQ(alias_cmp(a, n100), -1);  // exact numbers only
    EXPECT_EQ(alias_gw_prefix_cmp(a, n5512), 0);
    EXPECT_EQ(alias_gw_prefix_cmp(a, n5), -1);

    struct {
        int type;
        const char *number;
        const char *key;
        int expected;
    } fwd[] = {
        {1, "2000", "1001", 0},  {1, "", "1001", -1},  // nowhere to forward to
        {0, "2000", "1001", -1},                        // forwarding off
        {1, "2000", "1003", -1},                        // not this account's number
    };
    // Forwarding matches only when the type is on, a target number is set and the key is one of
    // the account's own numbers. Each failing row breaks just one of these.
    for (const auto &f : fwd) {
        a->i_forward_type = f.type;
        a->s_forward_number = f.number;
        // A copy is needed because the callback takes a writable pointer and `f.key` is const.
        std::string key = f.key;
        EXPECT_EQ(alias_forward_cmp(a, key.data()), f.expected) << f.type << " '" << f.number << "' " << f.key;
    }

    EXPECT_EQ(group_search_by_alias(g1, n1002), 0);
    EXPECT_EQ(group_search_by_alias(g2, n1002), -1);
    EXPECT_EQ(group_gw_prefix_cmp(g1, n5512), 0);
    EXPECT_EQ(group_gw_prefix_cmp(g2, n5512), -1);
    EXPECT_EQ(klist_search(&g1->aliases, n1001), a);  // the group's list compares by number
}

TEST_F(tree, alias_transaction_callbacks_and_phone_searches) {
    alias *a1 = add_alias(g1, 0);
    alias *a2 = add_alias(g2, 1);
    add_contact(a1, "1001", 0);
    contact *c2 = add_contact(a2, "2001", 0);
    add_contact(a2, "2002", 1)->reg_transaction = nullptr;
    // Distinct addresses stand in for transactions: only their identity counts.
    int t[5] = {};
    auto *reg = reinterpret_cast<osip_transaction_t *>(&t[0]);
    auto *inv = reinterpret_cast<osip_transaction_t *>(&t[1]);
    auto *sub = reinterpret_cast<osip_transaction_t *>(&t[2]);
    auto *bye = reinterpret_cast<osip_transaction_t *>(&t[3]);
    auto *other = reinterpret_cast<osip_transaction_t *>(&t[4]);
    // The registration transaction is kept on the contact, the other three on the account, so
    // alias_transaction_cmp() has to look through the contacts.
    c2->reg_transaction = reg;
    a2->invite_transaction = inv;
    a2->sub_transaction = sub;
    a2->bye_transaction = bye;

    // Pairs each callback with the phone search for the same kind of transaction, so both are
    // checked with the same pointer.
    struct {
        int (*cmp)(void *, void *);
        alias *(*search)(phone *, osip_transaction_t *);
        osip_transaction_t *tr;
    } rows[] = {
        {alias_transaction_cmp, phone_search_alias_by_transaction, reg},
        {alias_inv_transaction_cmp, phone_search_alias_by_inv_transaction, inv},
        {alias_subtrans_cmp, phone_search_alias_by_sub_trans, sub},
        {alias_bye_transaction_cmp, phone_search_alias_by_bye_transaction, bye},
    };
    for (const auto &r : rows) {
        EXPECT_EQ(r.cmp(a2, r.tr), 0);
        EXPECT_EQ(r.cmp(a1, r.tr), -1);
        EXPECT_EQ(r.cmp(a2, other), -1);
        EXPECT_EQ(r.search(&ph, r.tr), a2);
        // Opened after the successful search, so the "not found" text can only come from the
        // failing one.
        phone_test::log_capture log;
        EXPECT_EQ(r.search(&ph, other), nullptr);
        EXPECT_TRUE(log.has("alias not found!"));
    }
    // A transaction kept by two accounts: the first group in list order wins.
    a1->invite_transaction = inv;
    EXPECT_EQ(phone_search_alias_by_inv_transaction(&ph, inv), a1);
}

TEST_F(tree, alias_ids_and_registered_alias) {
    alias *a0 = add_alias(g1, 0);
    alias *a2 = add_alias(g1, 2);
    alias *a3 = add_alias(g1, 3);
    int id = 3;
    {
        phone_test::log_capture log;
        EXPECT_EQ(group_get_alias_by_id(g1, &id), a3);
        // The logged id 0 is that of the first account compared, on the way to id 3.
        EXPECT_TRUE(log.has("lpst_alias->i_id=0 li_id=3"));
    }
    // Unlike group_get_alias_by_id(), this one takes a plain number and adds 2: 0 finds id 2, 1
    // finds id 3, and 5 would need id 7, which does not exist.
    EXPECT_EQ(get_alias_by_id(g1, 0), a2);  // n + 2
    EXPECT_EQ(get_alias_by_id(g1, 1), a3);
    EXPECT_EQ(get_alias_by_id(g1, 5), nullptr);
    EXPECT_EQ(get_alias_by_id(g2, 0), nullptr);

    // With nobody registered the result is null, except when gi_p2p is 2. Once `a3` is registered
    // it is returned in that mode too, ahead of the first account.
    EXPECT_EQ(get_registered_alias(g1), nullptr);
    gi_p2p = 1;
    EXPECT_EQ(get_registered_alias(g1), nullptr);
    gi_p2p = 2;
    EXPECT_EQ(get_registered_alias(g1), a0);  // server-less: the first account
    a3->i_reg_state = 1;
    EXPECT_EQ(get_registered_alias(g1), a3);
    gi_p2p = 0;
    EXPECT_EQ(get_registered_alias(g1), a3);

    a0->i_reg_state = 1;
    // State 3 does not count as registered: `a0` and `a3` are in state 1, so the count below is 2
    // and not 3.
    a2->i_reg_state = 3;
    int count = 0;
    EXPECT_EQ(klist_do(&g1->aliases, &count, alias_registered_count), 0);
    EXPECT_EQ(count, 2);
}

// Groups without lines give null rather than a failure. The upper-casing works in place on ASCII
// letters and leaves the byte 0xe9 as it is.
TEST_F(tree, first_line_and_user_agent) {
    EXPECT_EQ(phone_first_line(&ph), nullptr);
    line *l = line_create(g1);
    klist_push_back(&g1->lines, l);
    EXPECT_EQ(phone_first_line(&ph), l);

    std::string agent = "orv-Phone 1.0\xe9";
    EXPECT_EQ(agent_toupper(&agent), 0);
    EXPECT_EQ(agent, "ORV-PHONE 1.0\xe9");
    EXPECT_EQ(agent_toupper(nullptr), -1);
}

// A missing port gives 5060, but a colon must be followed by plain digits from 1 to 65535, so an
// empty port, a sign or trailing letters are refused. Host names are refused too: only dotted IPv4
// addresses are accepted.
TEST(parse_sockaddr_in, dotted_addresses_and_ports) {
    struct {
        const char *text;
        int rc;
        const char *ip;
        int port;
    } rows[] = {
        {"192.0.2.1", 0, "192.0.2.1", 5060},
        {"192.0.2.1:5070", 0, "192.0.2.1", 5070},
        {"127.0.0.1:1", 0, "127.0.0.1", 1},
        {"127.0.0.1:65535", 0, "127.0.0.1", 65535},
        {"127.0.0.1:65536", -1, nullptr, 0},
        {"127.0.0.1:0", -1, nullptr, 0},
        {"127.0.0.1:", -1, nullptr, 0},
        {"127.0.0.1:50x", -1, nullptr, 0},
        {"127.0.0.1:-5", -1, nullptr, 0},
        {"127.0.0.1:+5", -1, nullptr, 0},
        {"127.0.0.1:99999999999999999999", -1, nullptr, 0},
        {"sip.example.com", -1, nullptr, 0},
        {"sip.example.com:5060", -1, nullptr, 0},
        {"256.1.1.1", -1, nullptr, 0},
        {"", -1, nullptr, 0},
        {":5060", -1, nullptr, 0},
        {"1111111111111111111111111111111111111:5060", -1, nullptr, 0},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.text);
        // Family 0 and port 1234 are markers: a failed parse must leave both as they were, so that
        // a caller's address is not half overwritten.
        sockaddr_in a{};
        a.sin_port = htons(1234);
        EXPECT_EQ(parse_sockaddr_in(r.text, &a), r.rc);
        if (r.rc == 0) {
            char ip[INET_ADDRSTRLEN];
            inet_ntop(AF_INET, &a.sin_addr, ip, sizeof(ip));
            EXPECT_STREQ(ip, r.ip);
            EXPECT_EQ(ntohs(a.sin_port), r.port);
            EXPECT_EQ(a.sin_family, AF_INET);
        } else {
            EXPECT_EQ(a.sin_family, 0);  // untouched
            EXPECT_EQ(ntohs(a.sin_port), 1234);
        }
    }
    EXPECT_EQ(parse_sockaddr_in(nullptr, nullptr), -1);
}

}  // namespace
