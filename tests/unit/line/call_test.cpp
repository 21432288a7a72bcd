// Calls: what creation sets and tells the UI, what release gives back (the
// contact's call count, the line's Remote-Party-ID text, everything owned), the
// list callbacks as a table, and the phone and group searches that find calls.
#include <osipparser2/osip_parser.h>
#include <osipparser2/sdp_message.h>

#include <memory>
#include <string>

#include "line/call.h"
#include "media/mgcli.h"
#include "support/phone_helpers.h"

namespace {

using phone_test::log_capture;
using phone_test::settings_guard;

// Deleter that lets a unique_ptr give a parsed message back to the parser library, so an early
// return or a failed assertion in a test still frees it.
struct message_free {
    void operator()(osip_message_t *m) const noexcept { osip_message_free(m); }
};
using message_ptr = std::unique_ptr<osip_message_t, message_free>;

// A SIP message from its first line and the dialog-forming headers; an empty tag
// leaves the tag out.
message_ptr sip(const std::string &first, const std::string &callid, const std::string &from_tag,
                const std::string &to_tag, const std::string &cseq = "1 INVITE") {
    // The first line decides whether the parser sees a request or a response. The branch is built
    // from the Call-ID, so messages of one call share it even when their CSeq differs. That does
    // no harm here, because the tests match transactions by pointer and dialogs by Call-ID and
    // tags.
    std::string text = first + "\r\n";
    text += "Via: SIP/2.0/UDP 127.0.0.9:5060;branch=z9hG4bK-" + callid + "\r\n";
    text += "From: \"Far\" <sip:2002@127.0.0.9>" + (from_tag.empty() ? "" : ";tag=" + from_tag) + "\r\n";
    text += "To: <sip:1001@127.0.0.1>" + (to_tag.empty() ? "" : ";tag=" + to_tag) + "\r\n";
    text += "Call-ID: " + callid + "\r\n";
    text += "CSeq: " + cseq + "\r\n";
    text += "Contact: <sip:2002@127.0.0.9>\r\n";
    text += "Max-Forwards: 70\r\n";
    text += "Content-Length: 0\r\n\r\n";
    osip_message_t *m = nullptr;
    if (osip_message_init(&m) != 0) return nullptr;
    // Ownership is taken before parsing, so a message that fails to parse is freed on the way out.
    message_ptr owner(m);
    if (osip_message_parse(m, text.data(), text.size()) != 0) return nullptr;
    return owner;
}

// A dialog in which we are the callee: the far end's INVITE and our 180.
osip_dialog_t *uas_dialog(const std::string &callid, const std::string &far_tag, const std::string &our_tag) {
    // The INVITE has no To tag yet; the 180 adds ours. The dialog takes its remote tag from the
    // From header and its local tag from the To header of the 180. Both messages are freed on
    // return, while the dialog lives on and belongs to the caller.
    message_ptr inv = sip("INVITE sip:1001@127.0.0.1 SIP/2.0", callid, far_tag, "");
    message_ptr ring = sip("SIP/2.0 180 Ringing", callid, far_tag, our_tag);
    osip_dialog_t *d = nullptr;
    if (!inv || !ring || osip_dialog_init_as_uas(&d, inv.get(), ring.get()) != 0) return nullptr;
    return d;
}

// A dialog in which we are the caller, from the 180 to our INVITE.
osip_dialog_t *uac_dialog(const std::string &callid, const std::string &our_tag, const std::string &far_tag) {
    // As caller we are in the From header, so our tag comes first here, whereas uas_dialog takes
    // the far tag first. In both helpers the tag arguments follow the header order, From and then
    // To.
    message_ptr ring = sip("SIP/2.0 180 Ringing", callid, our_tag, far_tag);
    osip_dialog_t *d = nullptr;
    if (!ring || osip_dialog_init_as_uac(&d, ring.get()) != 0) return nullptr;
    return d;
}

// Returns a small session description with one audio stream, owned by the caller, or null when it
// cannot be built. Two calls give two separate objects, so one call can own both as its local and
// remote side.
sdp_message_t *some_sdp() {
    const char text[] =
        "v=0\r\no=- 1 1 IN IP4 127.0.0.9\r\ns=-\r\nc=IN IP4 127.0.0.9\r\nt=0 0\r\n"
        "m=audio 4000 RTP/AVP 0\r\n";
    sdp_message_t *s = nullptr;
    if (sdp_message_init(&s) != 0) return nullptr;
    if (sdp_message_parse(s, text) != 0) {
        sdp_message_free(s);
        return nullptr;
    }
    return s;
}

// Names a call in failure messages; a call without a dialog has no Call-ID to print, so it gets a
// fixed text. The call itself must not be null.
std::string callid_text(const call *c) { return c->dialog ? c->dialog->call_id : "(no dialog)"; }

osip_authorization_t *some_authorization() {
    osip_authorization_t *a = nullptr;
    if (osip_authorization_init(&a) != 0) return nullptr;
    // The setters keep the pointer they are given and the library frees it with the header, so the
    // strings must come from osip_strdup and not be literals. The quotes are part of the username
    // value.
    osip_authorization_set_auth_type(a, osip_strdup("Digest"));
    osip_authorization_set_username(a, osip_strdup("\"1001\""));
    return a;
}

// A phone with two groups of one line each, the first group with one account
// and two numbers.
class calls : public settings_guard {
protected:
    void SetUp() override {
        settings_guard::SetUp();
        // The root is a member of the fixture, so it is marked as in place and has no release
        // function. It gets its header before phone_init, which takes it as the parent.
        kobj_set(&root, "app", nullptr, KOBJ_MAGIC_INPLACE, nullptr);
        ASSERT_EQ(phone_init(&ph, &root), 0);  // also readies the SIP parser
        g1 = group_create(&ph);
        g2 = group_create(&ph);
        ASSERT_TRUE(g1 && g2);
        klist_push_back(&ph.groups, g1);
        klist_push_back(&ph.groups, g2);
        // Creating an object names its parent but does not link it; the separate push puts it in
        // the parent's list. A test that creates its own line or call without a push must release
        // it itself.
        l1 = line_create(g1);
        l2 = line_create(g2);
        klist_push_back(&g1->lines, l1);
        klist_push_back(&g2->lines, l2);
        a = alias_create(g1);
        klist_push_back(&g1->aliases, a);
        n1 = contact_create(a);
        n2 = contact_create(a);
        n1->s_dial_digits = "1001";
        n2->s_dial_digits = "1002";
        klist_push_back(&a->contacts, n1);
        klist_push_back(&a->contacts, n2);
    }
    void TearDown() override {
        // Calls that a test leaves in a line's list or as its current call are released along with
        // the phone, so many tests end without destroying them. The settings are put back after
        // the phone is gone.
        phone_destroy(&ph);
        settings_guard::TearDown();
    }
    // A call on `l` using number `n`, counted on it as its creator does.
    call *new_call(line *l, contact *n = nullptr) {
        call *c = call_create(l);
        // A fatal assertion cannot be used in a function that returns a value, so a failed
        // creation is reported here and null is passed on to the caller.
        EXPECT_NE(c, nullptr);
        if (c && n) {
            c->alias = a;
            c->contact = n;
            // call_create leaves the number unset and the count alone. The increment pairs with
            // the decrement in call_destroy; without it a release would take the count below zero.
            n->i_call_count++;
        }
        return c;
    }
    app root;  // the lines find their timer list in it
    phone ph;
    group *g1 = nullptr, *g2 = nullptr;
    line *l1 = nullptr, *l2 = nullptr;
    alias *a = nullptr;
    contact *n1 = nullptr, *n2 = nullptr;
};

TEST_F(calls, create_sets_the_header_and_the_call_defaults_and_resets_the_ui_dtmf_indicator) {
    gi_dtmf_pt = 110;
    // The capture has to be open before the call is created, since the UI message is sent during
    // creation.
    log_capture log;
    call *c = call_create(l1);
    ASSERT_NE(c, nullptr);
    EXPECT_STREQ(c->name, "call");
    EXPECT_EQ(c->parent, l1);
    EXPECT_EQ(c->magic, KOBJ_MAGIC_HEAP);
    EXPECT_EQ(c->release, &call_destroy);
    EXPECT_EQ(c->dtmf_pt, 110);
    EXPECT_EQ(c->dtmf_relay, 0);
    EXPECT_EQ(c->session_id, -1) << "no gateway session before the media is opened";
    EXPECT_EQ(c->alias, nullptr);
    EXPECT_EQ(c->contact, nullptr);
    EXPECT_FALSE(c->dialog || c->remote_sdp || c->local_sdp);
    EXPECT_TRUE(log.has("T_OB_DTMF 0")) << log.text();
    // The search climbs by name through the parents, from the call to its line to the group. It
    // works only if creation has set the parent.
    EXPECT_EQ(obj_find_parent(c, "group"), g1);
    EXPECT_EQ(call_destroy(c), 0);

    EXPECT_EQ(call_create(nullptr), nullptr);
}

TEST_F(calls, destroy_gives_back_the_count_and_the_rpid_and_frees_what_the_call_owns) {
    call *cur = new_call(l1, n1);
    call *held = new_call(l1, n1);
    ASSERT_TRUE(cur && held);
    held->kind = CALL_KIND_HELD;
    l1->call = cur;
    ASSERT_EQ(klist_push_back(&l1->calls, held), 0);
    ASSERT_EQ(n1->i_call_count, 2);

    // Everything a call owns; the leak check of the test build proves it all goes.
    held->dialog.reset(uas_dialog("held@127.0.0.9", "f1", "u1"));
    held->remote_sdp.reset(some_sdp());
    held->local_sdp.reset(some_sdp());
    held->www_auth.reset(some_authorization());
    held->proxy_auth.reset(some_authorization());
    held->rpid_user = "Far";
    held->pai_user = "2002";
    held->pai_display = "Far End";
    held->gw_number = "2002";
    // A helper that failed would have left a null member, and the release check would then pass
    // without testing that member.
    ASSERT_TRUE(held->dialog && held->remote_sdp && held->local_sdp && held->www_auth && held->proxy_auth);
    l1->rpid = "\"Boss\" <sip:9@x>";

    // Ending the held call, not the current one, still clears the line's rpid.
    ASSERT_EQ(klist_delete_ex(&l1->calls, held, call_simple_cmp), 0);
    EXPECT_FALSE(l1->rpid.has_value());
    // The list removal also released the call, which is what brings the count from 2 to 1. The
    // remaining one belongs to the current call.
    EXPECT_EQ(n1->i_call_count, 1);
    EXPECT_EQ(l1->calls.count, 0);
    EXPECT_EQ(l1->call, cur);

    // A call without a number leaves every count alone.
    call *bare = new_call(l1);
    ASSERT_NE(bare, nullptr);
    EXPECT_EQ(call_destroy(bare), 0);
    EXPECT_EQ(n1->i_call_count, 1);
    EXPECT_EQ(n2->i_call_count, 0);

    // The line's pointer is cleared before the call is destroyed; otherwise TearDown would release
    // the same call again through the line. This last release takes the count from 1 to 0.
    EXPECT_EQ(call_destroy(std::exchange(l1->call, nullptr)), 0);
    EXPECT_EQ(n1->i_call_count, 0);
    EXPECT_EQ(call_destroy(nullptr), -1);
}

TEST_F(calls, an_in_place_call_keeps_its_header_and_counts_down_once) {
    // This call lives on the stack, so call_destroy may empty it but must not free its memory. The
    // in-place mark set by call_init tells the two cases apart.
    call c;
    ASSERT_EQ(call_init(&c, l1), 0);
    EXPECT_EQ(c.magic, KOBJ_MAGIC_INPLACE);
    EXPECT_STREQ(c.name, "call");
    c.contact = n2;
    n2->i_call_count = 1;
    c.local_sdp.reset(some_sdp());
    c.pai_user = "2002";
    l1->rpid = "x";
    EXPECT_EQ(call_destroy(&c), 0);
    EXPECT_EQ(c.magic, KOBJ_MAGIC_INPLACE);
    EXPECT_EQ(c.parent, l1);
    EXPECT_FALSE(c.local_sdp || c.pai_user);
    EXPECT_FALSE(l1->rpid);
    EXPECT_EQ(n2->i_call_count, 0);
    // The count is already 0 here, so a second decrement would show as -1.
    EXPECT_EQ(call_destroy(&c), 0);
    EXPECT_EQ(n2->i_call_count, 0) << "a second release must not count the call again";
    EXPECT_EQ(call_init(nullptr, l1), -1);
}

TEST_F(calls, a_released_line_releases_its_current_and_pending_calls) {
    // This line is not pushed into the group's list, so the phone does not know it and the test
    // releases it itself. Number n1 is counted twice, by the current call and one pending call,
    // and n2 once.
    line *l = line_create(g1);
    l->call = new_call(l, n1);
    klist_push_back(&l->calls, new_call(l, n1));
    klist_push_back(&l->calls, new_call(l, n2));
    ASSERT_EQ(n1->i_call_count, 2);
    EXPECT_EQ(line_destroy(l), 0);
    EXPECT_EQ(n1->i_call_count, 0);
    EXPECT_EQ(n2->i_call_count, 0);
}

TEST_F(calls, compare_callbacks) {
    // Both transactions are zeroed and so have equal contents; the matches can differ only by
    // address. They go out of scope before TearDown releases the calls, so a release must leave
    // these pointers alone.
    osip_transaction_t tr1{}, tr2{};
    call *x = new_call(l1, n1);
    call *y = new_call(l1);
    ASSERT_TRUE(x && y);
    x->invite_tr = &tr1;
    x->reinvite_tr = &tr2;
    x->dialog.reset(uas_dialog("x@127.0.0.9", "farx", "usx"));
    y->dialog.reset(uac_dialog("y@127.0.0.1", "usy", "fary"));
    ASSERT_TRUE(x->dialog && y->dialog);
    call *none = new_call(l1);  // no dialog, no transactions, no number

    // The far end sends this request, so its From tag is the dialog's remote tag and its To tag is
    // ours. The next two messages each change one thing, first the From tag and then the Call-ID,
    // to show that both must match.
    message_ptr bye_x = sip("BYE sip:1001@127.0.0.1 SIP/2.0", "x@127.0.0.9", "farx", "usx", "2 BYE");
    message_ptr bye_x_other_tag = sip("BYE sip:1001@127.0.0.1 SIP/2.0", "x@127.0.0.9", "zzz", "usx", "2 BYE");
    message_ptr bye_other_call = sip("BYE sip:1001@127.0.0.1 SIP/2.0", "q@127.0.0.9", "farx", "usx", "2 BYE");
    message_ptr ok_y = sip("SIP/2.0 200 OK", "y@127.0.0.1", "usy", "fary");
    message_ptr ok_y_other_call = sip("SIP/2.0 200 OK", "q@127.0.0.1", "usy", "fary");
    ASSERT_TRUE(bye_x && bye_x_other_tag && bye_other_call && ok_y && ok_y_other_call);

    // Zero means a match for all these callbacks, but a miss is not uniform: call_contact_cmp
    // gives 1 and the others give -1. The key is untyped, so a row must pair its callback with the
    // right kind of object.
    struct row {
        const char *what;
        klist_cmp_fn fn;
        call *element;
        void *key;
        int expect;
    } rows[] = {
        {"same call", call_simple_cmp, x, x, 0},
        {"other call", call_simple_cmp, x, y, -1},
        {"its INVITE transaction", call_search_inv_trans_cmp, x, &tr1, 0},
        {"another INVITE transaction", call_search_inv_trans_cmp, x, &tr2, -1},
        {"no INVITE transaction, null key", call_search_inv_trans_cmp, none, nullptr, -1},
        {"its re-INVITE transaction", call_search_reinv_trans_cmp, x, &tr2, 0},
        {"another re-INVITE transaction", call_search_reinv_trans_cmp, x, &tr1, -1},
        {"never sent a re-INVITE", call_search_reinv_trans_cmp, none, &tr2, -1},
        {"never sent a re-INVITE, null key", call_search_reinv_trans_cmp, none, nullptr, -1},
        {"request in its dialog", call_dialog_uas_cmp, x, bye_x.get(), 0},
        {"request from another far-end tag", call_dialog_uas_cmp, x, bye_x_other_tag.get(), -1},
        {"request of another call", call_dialog_uas_cmp, x, bye_other_call.get(), -1},
        {"request, call without dialog", call_dialog_uas_cmp, none, bye_x.get(), -1},
        {"response in its dialog", call_dialog_uac_cmp, y, ok_y.get(), 0},
        {"response of another call", call_dialog_uac_cmp, y, ok_y_other_call.get(), -1},
        {"response, call without dialog", call_dialog_uac_cmp, none, ok_y.get(), -1},
        {"its number", call_contact_cmp, x, n1, 0},
        {"another number", call_contact_cmp, x, n2, 1},
        {"no number, null key", call_contact_cmp, none, nullptr, 1},
        {"pending: its number", pending_call_contact_cmp, x, n1, 0},
        {"pending: another number", pending_call_contact_cmp, x, n2, -1},
        {"pending: no number, null key", pending_call_contact_cmp, none, nullptr, -1},
    };
    // The rows with a null key use a call whose own field is null too. Two nulls must not count as
    // a match, or a search for nothing would return an unrelated call.
    for (const row &r : rows) EXPECT_EQ(r.fn(r.element, r.key), r.expect) << r.what;

    klist_push_back(&l1->calls, x);
    klist_push_back(&l1->calls, y);
    klist_push_back(&l1->calls, none);
    EXPECT_EQ(klist_search_ex(&l1->calls, &tr2, call_search_reinv_trans_cmp), x);
    // The search passes over x, whose Call-ID differs, and stops at y.
    EXPECT_EQ(klist_search_ex(&l1->calls, ok_y.get(), call_dialog_uac_cmp), y);
    EXPECT_EQ(klist_search_ex(&l1->calls, n2, pending_call_contact_cmp), nullptr);
}

TEST_F(calls, a_callid_selection_is_consumed_only_by_the_call_it_names) {
    call *x = new_call(l1);
    call *y = new_call(l1);
    call *none = new_call(l1);
    x->dialog.reset(uas_dialog("abc@127.0.0.9", "f", "u"));
    y->dialog.reset(uas_dialog("abd@127.0.0.9", "f", "u"));
    klist_push_back(&l1->calls, none);
    klist_push_back(&l1->calls, x);
    klist_push_back(&l1->calls, y);

    // The key is the line itself, because the callback both reads the selection and clears it on a
    // match. In the last row nothing was selected, so nothing is left afterwards either.
    struct row {
        const char *what;
        std::optional<std::string> selection;
        call *element;
        int expect;
        bool kept;
    } rows[] = {
        {"exact Call-ID", "abd@127.0.0.9", y, 0, false},
        {"Call-ID with more after it", "abc@127.0.0.9;x", x, 0, false},
        {"another Call-ID", "abd@127.0.0.9", x, -1, true},
        {"only the start of the Call-ID", "abc", x, -1, true},
        {"call without dialog", "abc@127.0.0.9", none, -1, true},
        {"no selection", std::nullopt, x, -1, false},
    };
    for (const row &r : rows) {
        l1->select_callid = r.selection;
        EXPECT_EQ(pending_call_callid_cmp(r.element, l1), r.expect) << r.what;
        EXPECT_EQ(l1->select_callid.has_value(), r.kept) << r.what;
    }

    // Over the list: a selection no pending call matches stays for the next try.
    l1->select_callid = "zzz@127.0.0.9";
    EXPECT_EQ(klist_search_ex(&l1->calls, l1, pending_call_callid_cmp), nullptr);
    EXPECT_EQ(l1->select_callid, "zzz@127.0.0.9");
    l1->select_callid = "abd@127.0.0.9";
    // The walk tries the call without a dialog, then x, then y. Had either miss cleared the
    // selection, y would no longer match.
    EXPECT_EQ(klist_search_ex(&l1->calls, l1, pending_call_callid_cmp), y);
    EXPECT_FALSE(l1->select_callid);
}

TEST_F(calls, the_list_compare_orders_by_callid) {
    call *a1 = new_call(l1);
    call *a2 = new_call(l1);
    call *b = new_call(l1);
    call *none = new_call(l1);
    a1->dialog.reset(uas_dialog("a@h", "f", "u"));
    a2->dialog.reset(uac_dialog("a@h", "u2", "f2"));
    b->dialog.reset(uas_dialog("b@h", "f", "u"));
    // a1 and a2 differ in tags and role but share "a@h", so they compare equal. A call without a
    // dialog sorts before one that has a dialog, and a null pointer on either side gives 0.
    struct row {
        call *c, *key;
        int expect;
    } rows[] = {
        {a1, b, -1}, {b, a1, 1}, {a1, a2, 0}, {none, a1, -1}, {a1, none, 1},
        {none, none, 0}, {nullptr, a1, 0}, {a1, nullptr, 0},
    };
    for (const row &r : rows) {
        EXPECT_EQ(call_cmp(r.c, r.key), r.expect) << (r.c ? callid_text(r.c) : "null") << " vs "
                                                 << (r.key ? callid_text(r.key) : "null");
    }
    // These calls were never put in a list, so the phone will not release them.
    for (call *c : {a1, a2, b, none}) call_destroy(c);
}

TEST_F(calls, phone_searches_prefer_a_lines_current_call_then_go_line_by_line) {
    osip_transaction_t inv{}, reinv{}, stray{};
    call *pending = new_call(l1);
    call *current = new_call(l1);
    call *other = new_call(l2);
    pending->invite_tr = &inv;
    // Two calls on one line share a transaction on purpose, so the result shows which of them the
    // search looks at first.
    current->invite_tr = &inv;
    other->reinvite_tr = &reinv;
    pending->dialog.reset(uas_dialog("p@127.0.0.9", "fp", "up"));
    other->dialog.reset(uac_dialog("o@127.0.0.1", "uo", "fo"));
    klist_push_back(&l1->calls, pending);
    l1->call = current;
    klist_push_back(&l2->calls, other);

    message_ptr bye_p = sip("BYE sip:1001@127.0.0.1 SIP/2.0", "p@127.0.0.9", "fp", "up", "2 BYE");
    message_ptr ok_o = sip("SIP/2.0 200 OK", "o@127.0.0.1", "uo", "fo");
    message_ptr ok_none = sip("SIP/2.0 200 OK", "n@127.0.0.1", "uo", "fo");

    log_capture log;
    EXPECT_EQ(phone_search_call_by_inv_trans(&ph, &inv), current);
    EXPECT_TRUE(log.has("match current call")) << log.text();
    EXPECT_EQ(phone_search_call_by_inv_trans(&ph, &stray), nullptr);
    EXPECT_EQ(phone_search_call_by_reinv_trans(&ph, &reinv), other) << "second group's line";
    // The transaction exists, but as an INVITE of other calls; the two kinds are kept in separate
    // fields and a search must not mix them.
    EXPECT_EQ(phone_search_call_by_reinv_trans(&ph, &inv), nullptr);
    // The current call has no dialog and cannot match, so the search goes on to the line's pending
    // calls.
    EXPECT_EQ(phone_search_call_by_dialog_uas(&ph, bye_p.get()), pending);
    EXPECT_EQ(phone_search_call_by_dialog_uac(&ph, ok_o.get()), other);
    EXPECT_EQ(phone_search_call_by_dialog_uac(&ph, ok_none.get()), nullptr);
    EXPECT_EQ(phone_search_call_by_dialog_uac(nullptr, ok_o.get()), nullptr);
    // The call on the second line has no INVITE transaction, and a null key must not find it.
    EXPECT_EQ(phone_search_call_by_inv_trans(&ph, nullptr), nullptr);
}

TEST_F(calls, a_replaces_value_finds_the_call_whose_callid_begins_it) {
    call *pending = new_call(l1);
    call *current = new_call(l1);
    pending->dialog.reset(uas_dialog("rep@127.0.0.9", "f", "u"));
    current->dialog.reset(uas_dialog("cur@127.0.0.9", "f", "u"));
    klist_push_back(&l1->calls, pending);
    l1->call = current;
    struct row {
        const char *value;
        call *expect;
    } rows[] = {
        {"cur@127.0.0.9;to-tag=u;from-tag=f", current},
        {"rep@127.0.0.9;to-tag=u;from-tag=f", pending},
        {"rep@127.0.0.9", pending},
        {"rep@127", nullptr},
        {"other@127.0.0.9;to-tag=u", nullptr},
    };
    for (const row &r : rows) EXPECT_EQ(group_search_call_by_replaces(g1, r.value), r.expect) << r.value;
    EXPECT_EQ(group_search_call_by_replaces(g2, "rep@127.0.0.9"), nullptr) << "another group's lines only";
    EXPECT_EQ(group_search_call_by_replaces(g1, nullptr), nullptr);
}

TEST_F(calls, media_operations_without_a_gateway_client_fail_and_leave_no_session) {
    call *c = new_call(l1);
    log_capture log;
    // The fixture sets up no gateway client, so the attempt is logged and then fails, and the
    // session stays at -1, the value it had after creation.
    EXPECT_EQ(call_open_media(c), -1);
    EXPECT_TRUE(log.has("open media")) << log.text();
    EXPECT_TRUE(log.has("open channel error!")) << log.text();
    EXPECT_EQ(c->session_id, -1);
    EXPECT_EQ(call_get_channel_info(c), nullptr);
    // Closing a call that has no session counts as success, unlike closing a null call, so a
    // caller can close without first checking whether opening worked.
    EXPECT_EQ(call_close_media(c), 0);
    EXPECT_TRUE(log.has("call close media"));
    EXPECT_EQ(c->session_id, -1);
    EXPECT_EQ(call_open_media(nullptr), -1);
    EXPECT_EQ(call_close_media(nullptr), -1);
    EXPECT_EQ(call_get_channel_info(nullptr), nullptr);
    call_destroy(c);
}

}  // namespace
