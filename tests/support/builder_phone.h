// A phone for the message builders' tests: one group, an account
// "voip.example" with the numbers 1001 (Alice) and 1002, a second account with
// 3001 behind an outbound proxy, one line and a call on it; and the far end's
// INVITE and our INVITE's 200 from which the call's dialogs are made, the way
// the transaction callbacks make them.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "line/call.h"
#include "line/line.h"
#include "sip/sipmsg.h"
#include "support/phone_helpers.h"

namespace builder_test {

struct msg_free {
    void operator()(osip_message_t *m) const noexcept { osip_message_free(m); }
};
using msg_ptr = std::unique_ptr<osip_message_t, msg_free>;

inline msg_ptr parse_text(const std::string &text) {
    osip_message_t *m = nullptr;
    if (osip_message_init(&m) != 0) return nullptr;
    msg_ptr owned(m);
    if (osip_message_parse(m, text.data(), text.size()) != 0) return nullptr;
    return owned;
}

// An INVITE as the far end sends it to us: CSeq 101, two record-routing proxies.
inline const char *const INCOMING_INVITE =
    "INVITE sip:1001@192.168.1.10:5062 SIP/2.0\r\n"
    "Via: SIP/2.0/UDP 10.0.0.2:5060;branch=z9hG4bKp2\r\n"
    "Via: SIP/2.0/UDP 10.0.0.9:5070;rport;branch=z9hG4bKua\r\n"
    "Record-Route: <sip:p1.example;lr>\r\n"
    "Record-Route: <sip:p2.example;lr>\r\n"
    "From: \"Bob\" <sip:2002@voip.example>;tag=bobtag\r\n"
    "To: <sip:1001@voip.example>\r\n"
    "Call-ID: in-call@10.0.0.9\r\n"
    "CSeq: 101 INVITE\r\n"
    "Contact: <sip:2002@10.0.0.9:5070>\r\n"
    "Max-Forwards: 70\r\n"
    "Content-Length: 0\r\n\r\n";

// Our INVITE's 200 as it comes back: the proxies near us record-routed last.
inline const char *const OUTGOING_200 =
    "SIP/2.0 200 OK\r\n"
    "Via: SIP/2.0/UDP 192.168.1.10:5062;rport;branch=z9hG4bKme\r\n"
    "Record-Route: <sip:p2.example;lr>\r\n"
    "Record-Route: <sip:p1.example;lr>\r\n"
    "From: \"Alice\" <sip:1001@voip.example>;tag=alicetag\r\n"
    "To: <sip:2002@voip.example>;tag=bobtag\r\n"
    "Call-ID: out-call@192.168.1.10\r\n"
    "CSeq: 7 INVITE\r\n"
    "Contact: <sip:2002@10.0.0.9:5070>\r\n"
    "Content-Length: 0\r\n\r\n";

class builder_phone : public phone_test::settings_guard {
public:
    phone_test::test_app ta;
    phone *p = &ta.a.phone;
    group *g = nullptr;
    alias *a = nullptr;
    alias *b = nullptr;
    contact *c1 = nullptr;
    contact *c2 = nullptr;
    contact *c3 = nullptr;
    line *ln = nullptr;
    call *cl = nullptr;  // the line's call when a row makes it current

    void SetUp() override {
        settings_guard::SetUp();
        p->client_addr = "192.168.1.10:5062";
        p->user_agent = "ACME-PHONE";
        p->domain = "voip.example";
        p->server = "10.0.0.1";
        g = group_create(p);
        klist_push_back(&p->groups, g);
        a = alias_create(g);
        klist_push_back(&g->aliases, a);
        a->s_server = "10.0.0.1:5060";
        a->s_proxy = "10.0.0.2";
        a->s_domain = "voip.example";
        a->s_forward_number = "3003";
        c1 = add_contact(a, "1001", "Alice");
        c2 = add_contact(a, "1002", "");
        a->current_contact = c1;
        b = alias_create(g);
        klist_push_back(&g->aliases, b);
        b->s_server = "10.0.0.5";
        b->s_proxy = "10.0.0.5";
        b->s_domain = "other.example";
        b->s_outbound_proxy = "10.0.0.7:5080";
        c3 = add_contact(b, "3001", "");
        b->current_contact = c3;
        ln = line_create(g);
        klist_push_back(&g->lines, ln);
        ln->alias = a;
        cl = new call;
        call_init(cl, ln);
        cl->magic = KOBJ_MAGIC_HEAP;
        cl->alias = a;
        cl->contact = c1;
    }
    void TearDown() override {
        ln->call = nullptr;
        cl->contact = nullptr;
        call_destroy(cl);
        settings_guard::TearDown();
    }

    contact *add_contact(alias *acc, const char *digits, const char *name) {
        contact *c = contact_create(acc);
        c->s_dial_digits = digits;
        c->s_display_name = name;
        klist_push_back(&acc->contacts, c);
        return c;
    }

    // The dialog of a call we placed (caller) or answered (callee), as the
    // library builds it from real messages.
    void make_caller_dialog() {
        msg_ptr resp = parse_text(OUTGOING_200);
        ASSERT_TRUE(resp);
        osip_dialog_t *d = nullptr;
        ASSERT_EQ(osip_dialog_init_as_uac(&d, resp.get()), 0);
        cl->dialog.reset(d);
    }
    void make_callee_dialog(const std::string &invite = INCOMING_INVITE) {
        msg_ptr inv = parse_text(invite);
        ASSERT_TRUE(inv);
        osip_message_t *r = nullptr;
        ASSERT_EQ(build_response_msg(&r, inv.get(), p, 200), 0);
        msg_ptr resp(r);
        osip_to_set_tag(resp->to, osip_strdup("alicetag"));
        osip_dialog_t *d = nullptr;
        ASSERT_EQ(osip_dialog_init_as_uas(&d, inv.get(), resp.get()), 0);
        cl->dialog.reset(d);
    }
};

}  // namespace builder_test
