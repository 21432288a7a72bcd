// The phone call API against a peer on loopback standing in for the proxy and
// the far end, with a media gateway stand-in: which account and number a dialled
// text uses, what goes on the wire for DTMF, hold and retrieve, and that hanging
// up or cancelling always ends the call and its media, whatever could be sent.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/call_helpers.h"

namespace {

using namespace call_test;

// ---- the account and number a dialled text uses ---------------------------------------------

TEST_F(call_fixture, dialled_text_picks_account_number_and_target) {
    // Each row is dialled on the same two accounts, with i_id 2 (user 1001) and i_id 3 (user
    // 3001). The digit after # is one less than the i_id it picks: "#2123" selects i_id 3 and
    // dials 123, so the prefix never reaches the request line.
    struct row {
        const char *what;
        int mul_svr;
        int second_registered;
        const char *text;
        int result;
        const char *from_user;     // "" when no INVITE goes out
        const char *request_line;  // with PORT for the peer's port
    } rows[] = {
        {"plain number, first registered account", 0, 1, "123", 0, "1001", "INVITE sip:123@127.0.0.1:PORT"},
        {"#2 picks the account with i_id 3", 1, 1, "#2123", 0, "3001", "INVITE sip:123@127.0.0.1:PORT"},
        {"#2 to an unregistered account", 1, 0, "#2123", -2, "", ""},
        {"no prefix in multi-server mode: i_id 2", 1, 1, "456", 0, "1001", "INVITE sip:456@127.0.0.1:PORT"},
        {"a full URI is kept", 0, 1, "sip:bob@127.0.0.1:PORT", 0, "1001", "INVITE sip:bob@127.0.0.1:PORT"},
    };
    alias *first = add_alias(2, 1, "1001");
    alias *second = add_alias(3, 1, "3001");
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        gi_mul_svr = r.mul_svr;
        // Only the second account's registration changes from row to row. In the third row it is
        // down, and the call must fail with -2 rather than fall back to the first account, which
        // is still registered.
        second->i_reg_state = r.second_registered;
        // The line's account is cleared before each row, so the choice must come from the dialled
        // text and the settings and not from the row before.
        l->alias = nullptr;
        std::string text = r.text;
        // The peer's port is known only at run time, so the table holds a placeholder. The search
        // restarts from the beginning each time and ends because the digits put in cannot form the
        // placeholder again.
        for (size_t at = text.find("PORT"); at != std::string::npos; at = text.find("PORT"))
            text.replace(at, 4, std::to_string(peer_port()));
        EXPECT_EQ(phone_invite(&a.phone, l, text.c_str()), r.result);
        if (r.result != 0) {
            EXPECT_EQ(l->call, nullptr);
            EXPECT_TRUE(wire(50).empty()) << "nothing goes out without an account";
            continue;
        }
        std::string inv = one();
        std::string want = r.request_line;
        // This replace needs the placeholder to be present, since an npos position would make
        // std::string throw. Rows with an empty request line have already left through the
        // continue above.
        want.replace(want.find("PORT"), 4, std::to_string(peer_port()));
        // rfind with position 0 can match only at the start, so a result of 0 is a prefix test. It
        // leaves the rest of the request line, after the port, unchecked.
        EXPECT_EQ(first_line(inv).rfind(want, 0), 0u) << first_line(inv);
        EXPECT_NE(header(inv, "From").find("sip:" + std::string(r.from_user) + "@orv.test"), std::string::npos)
            << header(inv, "From");
        EXPECT_EQ(header(inv, "Content-Type"), "application/sdp");
        EXPECT_NE(body_of(inv).find("m=audio 40000 RTP/AVP"), std::string::npos) << body_of(inv);
        ASSERT_TRUE(l->call);
        // Wrapping one side in std::string compares the characters; two const char pointers would
        // be compared by address.
        EXPECT_EQ(l->call->alias, r.from_user == std::string("3001") ? second : first);
        EXPECT_EQ(l->call->contact->i_call_count, 1);
        // The call is cancelled within the row, so the next row starts with no call on the line.
        // The INVITE was already taken from the wire above, which is why exactly one message, the
        // CANCEL, may follow.
        EXPECT_EQ(phone_cancel(&a.phone, l->call), 0);
        EXPECT_EQ(l->call, nullptr);
        auto after = wire();
        ASSERT_EQ(after.size(), 1u);
        EXPECT_EQ(first_line(after[0]).rfind("CANCEL ", 0), 0u);
    }
    EXPECT_EQ(gw.open_sessions(0), 0);
}

// A leading underscore is taken off the number, so "_123" still dials 123. Only the From header
// loses the caller: the account's user 1001 is replaced by the anonymous name and URI.
TEST_F(call_fixture, underscore_places_an_anonymous_call) {
    add_alias(0, 1, "1001");
    ASSERT_EQ(phone_invite(&a.phone, l, "_123"), 0);
    std::string inv = one();
    EXPECT_EQ(first_line(inv).rfind("INVITE sip:123@127.0.0.1:" + std::to_string(peer_port()), 0), 0u) << inv;
    EXPECT_NE(header(inv, "From").find("Anonymous <sip:anonymous@orv.test>"), std::string::npos)
        << header(inv, "From");
}

TEST_F(call_fixture, a_new_call_forgets_the_last_error) {
    add_alias(0, 1, "1001");
    // A non-zero code is planted first, so the zero below can only come from phone_invite
    // resetting it.
    l->last_error = 404;
    ASSERT_EQ(phone_invite(&a.phone, l, "123"), 0);
    EXPECT_EQ(l->last_error, 0);
}

TEST_F(call_fixture, gi_set_ptime_takes_gi_ptime) {
    add_alias(0, 1, "1001");
    // The two settings start out different, 30 against 20, so the checks show which one wins:
    // gi_ptime overwrites gi_set_ptime, and the same value reaches the SDP offer.
    gi_ptime = 30;
    gi_set_ptime = 20;
    ASSERT_EQ(phone_invite(&a.phone, l, "123"), 0);
    EXPECT_EQ(gi_set_ptime, 30);
    EXPECT_NE(body_of(one()).find("a=ptime:30"), std::string::npos);
}

// ---- DTMF -----------------------------------------------------------------------------------

TEST_F(call_fixture, rfc2833_digit_goes_to_the_gateway_only) {
    add_alias(0, 1, "1001");
    connected_call();
    gi_outband_dtmf_type = 1;
    l->call->dtmf_pt = 101;
    // Requests recorded while the call was being set up are dropped, so the events counted below
    // come from phone_dtmf alone.
    gw.clear();
    // Two valid characters are queued but one event is expected: a single phone_dtmf call sends
    // the first character and leaves the # unsent.
    l->dial_number = "5#";
    ASSERT_EQ(phone_dtmf(&a.phone, l), 0);
    std::vector<mg_test::seen_request> events;
    for (auto &s : gw.requests())
        if (s.req.code == MG_SEND_EVENT) events.push_back(s);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].req.event_type, 6);
    // The literal is split because a hex escape takes every hex digit that follows, so "\x655"
    // would be read as one oversized character. 0x65 is 101, the payload type set above. The
    // explicit length 2 makes it a comparison of exactly two bytes.
    EXPECT_EQ(events[0].req.event_data, std::string("\x65" "5", 2)) << "payload type 101, then the digit 5 only";
    EXPECT_TRUE(wire(50).empty()) << "RFC 2833 sends no SIP";

    gw.clear();
    // The first character is a valid digit, yet nothing may be sent: the whole text is checked
    // before any event goes out, so one bad character refuses all of it.
    l->dial_number = "5a";
    EXPECT_EQ(phone_dtmf(&a.phone, l), -1);
    for (auto &s : gw.requests()) EXPECT_NE(s.req.code, MG_SEND_EVENT);
}

TEST_F(call_fixture, telephone_event_info_carries_four_bytes_in_network_order) {
    add_alias(0, 1, "1001");
    connected_call();
    gi_outband_dtmf_type = 3;
    struct row {
        const char *digits;
        // The payload is a std::string built with an explicit length because it contains zero
        // bytes, at which a plain C string would end. The first byte follows the digit, with # as
        // 11 (0x0b). The last two, 0x00 0xa0, read high byte first give 160; in the other order
        // they would give 40960.
        std::string payload;
    } rows[] = {
        {"0", std::string("\x00\x07\x00\xa0", 4)},
        {"5", std::string("\x05\x07\x00\xa0", 4)},
        {"#", std::string("\x0b\x07\x00\xa0", 4)},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.digits);
        l->dial_number = r.digits;
        ASSERT_EQ(phone_dtmf(&a.phone, l), 0);
        std::string info = one();
        EXPECT_EQ(first_line(info).rfind("INFO ", 0), 0u);
        EXPECT_EQ(header(info, "Content-Type"), "audio/telephone-event");
        EXPECT_EQ(header(info, "Content-Length"), "4");
        EXPECT_EQ(body_of(info), r.payload) << hex_dump(body_of(info));
    }
}

TEST_F(call_fixture, dtmf_relay_info_names_the_digit) {
    add_alias(0, 1, "1001");
    connected_call();
    gi_outband_dtmf_type = 1;
    l->call->dtmf_relay = 2;  // the far end asked for INFO: that wins over the setting
    l->dial_number = "*";
    ASSERT_EQ(phone_dtmf(&a.phone, l), 0);
    std::string info = one();
    EXPECT_EQ(header(info, "Content-Type"), "application/dtmf-relay");
    EXPECT_EQ(body_of(info), "Signal=*\r\nDuration=160\r\n");
    // The length has to count the CR LF pairs: "Signal=*" with its line end is 10 bytes and
    // "Duration=160" with its own is 14, so the header must say 24.
    EXPECT_EQ(header(info, "Content-Length"), std::to_string(body_of(info).size()));
}

// An empty text passes because it holds no wrong character, so a caller that needs at least one
// digit must check for that itself. Null is refused without being read. A space is accepted, while
// a leading + is not.
TEST(DialString, OnlyDialCharacters) {
    EXPECT_EQ(is_dial_string("0123456789*# "), 1);
    EXPECT_EQ(is_dial_string(""), 1);
    EXPECT_EQ(is_dial_string("5a"), 0);
    EXPECT_EQ(is_dial_string("+49"), 0);
    EXPECT_EQ(is_dial_string(nullptr), 0);
}

// ---- hold and retrieve ------------------------------------------------------------------------

TEST_F(call_fixture, retrieve_offer_has_exactly_one_direction) {
    add_alias(0, 1, "1001");
    connected_call();
    // A kept SDP that already says a direction must not end up with two.
    sdp_message_a_attribute_add(l->call->local_sdp.get(), 0, osip_strdup("sendonly"), nullptr);
    // The last argument selects the kind of offer: 1 retrieves the call, 0 puts it on hold as in
    // the next test.
    ASSERT_EQ(phone_reinvite(&a.phone, l, 1), 0);
    std::string re = one();
    std::string sdp = body_of(re);
    EXPECT_EQ(count_of(sdp, "a=sendrecv"), 1) << sdp;
    EXPECT_EQ(count_of(sdp, "a=sendonly") + count_of(sdp, "a=recvonly") + count_of(sdp, "a=inactive"), 0) << sdp;
    EXPECT_NE(l->call->reinvite_tr, nullptr);
    EXPECT_EQ(l->call->reinvite_pending, 1);
}

TEST_F(call_fixture, hold_offer_leaves_the_local_sdp_alone) {
    add_alias(0, 1, "1001");
    connected_call();
    // sdp_message_to_str allocates the text, which must be released with osip_free. The pointer
    // starts as null and is tested before use, because building a std::string from null is
    // undefined.
    char *before = nullptr;
    sdp_message_to_str(l->call->local_sdp.get(), &before);
    std::string kept = before ? before : "";
    osip_free(before);
    ASSERT_EQ(phone_reinvite(&a.phone, l, 0), 0);
    std::string sdp = body_of(one());
    EXPECT_NE(sdp.find("c=IN IP4 0.0.0.0"), std::string::npos) << sdp;
    EXPECT_NE(sdp.find("a=sendonly"), std::string::npos) << sdp;
    EXPECT_EQ(l->call->reinvite_hold, 1);
    char *after = nullptr;
    sdp_message_to_str(l->call->local_sdp.get(), &after);
    // The zero address belongs in the hold offer only. If it were written into the kept SDP, a
    // later retrieve would have no real media address left to offer.
    EXPECT_EQ(std::string(after ? after : "").find("0.0.0.0"), std::string::npos);
    EXPECT_EQ(kept.find("0.0.0.0"), std::string::npos);
    osip_free(after);
}

// ---- ending calls -----------------------------------------------------------------------------

TEST_F(call_fixture, failed_bye_and_cancel_still_end_the_call) {
    add_alias(0, 1, "1001");
    struct row {
        // Both rows make the ending message impossible to send. The result is then -1, but the
        // line must still let go of the call and the gateway session must still be closed;
        // otherwise the second row's phone_invite would start on a line that is still busy.
        const char *what;
        bool bye;
    } rows[] = {{"BYE without a dialog", true}, {"CANCEL without an INVITE transaction", false}};
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        ASSERT_EQ(phone_invite(&a.phone, l, "123"), 0);
        one();
        // The pointer is copied because l->call becomes null when the call ends. After the bye or
        // cancel, c must not be used again, so the checks below look at the line and the gateway
        // instead.
        call *c = l->call;
        ASSERT_TRUE(c);
        EXPECT_EQ(gw.open_sessions(1), 1);
        if (!r.bye) c->invite_tr = nullptr;  // as after the transaction ended
        EXPECT_EQ(r.bye ? phone_bye(&a.phone, c) : phone_cancel(&a.phone, c), -1);
        EXPECT_EQ(l->call, nullptr) << "the line keeps no call";
        EXPECT_EQ(gw.open_sessions(0), 0) << "no gateway session is left";
        auto sent = wire(50);
        // Clearing invite_tr only removes the call's pointer. The unanswered INVITE can still be
        // retransmitted by its transaction, so repeats are allowed here, whereas a BYE or CANCEL
        // would fail the test.
        for (auto &s : sent) EXPECT_EQ(first_line(s).rfind("INVITE", 0), 0u) << "only the INVITE's repeats";
    }
}

TEST_F(call_fixture, hanging_up_an_answered_invite_sends_bye) {
    add_alias(0, 1, "1001");
    connected_call();
    ASSERT_EQ(l->call->dialog->state, DIALOG_CONFIRMED);
    // A CANCEL has no effect on an INVITE that already has its final answer. With the dialog
    // confirmed, phone_cancel must therefore end the call with a BYE, and callers may use it
    // without checking the state first.
    ASSERT_EQ(phone_cancel(&a.phone, l->call), 0);
    auto sent = wire();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(first_line(sent[0]).rfind("BYE ", 0), 0u) << first_line(sent[0]);
    EXPECT_EQ(l->call, nullptr);
    EXPECT_EQ(gw.open_sessions(0), 0);
}

TEST_F(call_fixture, each_answer_is_acknowledged_once) {
    add_alias(0, 1, "1001");
    std::string inv = connected_call();
    // The second request to acknowledge the same answer succeeds but puts nothing on the wire.
    ASSERT_EQ(phone_ack(&a.phone, l->call), 0);
    ASSERT_EQ(phone_ack(&a.phone, l->call), 0);
    auto sent = wire();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(first_line(sent[0]).rfind("ACK sip:2000@127.0.0.1", 0), 0u) << first_line(sent[0]);
    // The ACK for a 200 reuses the INVITE's sequence number with its own method: an INVITE with "1
    // INVITE" needs "1 ACK". Cutting at the space keeps just the number.
    EXPECT_EQ(header(sent[0], "CSeq"), header(inv, "CSeq").substr(0, header(inv, "CSeq").find(' ')) + " ACK");
    EXPECT_EQ(a.phone.rerecv_list.count, 1) << "the ACK is kept for a repeated 200";
}

TEST_F(call_fixture, unanswer_refuses_a_call_without_invite_transaction) {
    add_alias(0, 1, "1001");
    ASSERT_EQ(phone_invite(&a.phone, l, "123"), 0);
    one();
    l->call->invite_tr = nullptr;
    // The refusal has to travel on the INVITE's transaction. Without one, phone_unanswer reports
    // -1 and sends nothing.
    EXPECT_EQ(phone_unanswer(&a.phone, l, 486), -1);
    EXPECT_TRUE(wire(50).empty());
}

// ---- answering --------------------------------------------------------------------------------

TEST_F(call_fixture, final_answer_keeps_the_provisional_to_tag) {
    leave_invites_unanswered();
    add_alias(0, 1, "1001");
    struct row {
        const char *what;
        int status;  // 200: phone_connect
    } rows[] = {{"answered", 200}, {"refused busy", 486}};
    int n = 0;
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        // The counter n gives each row its own branch, CSeq number and To tag, so the second
        // INVITE is a new request and not a repeat of the first.
        std::string branch = "z9hG4bK-in" + std::to_string(++n);
        deliver(from_peer("INVITE", branch, n));
        osip_transaction_t *ist = nullptr;
        // The list may still hold the transaction of the row before, so the one wanted is found by
        // its CSeq number, which equals n for this row only.
        for (int pos = 0; !osip_list_eol(&osip()->osip_ist_transactions, pos); ++pos) {
            auto *t = static_cast<osip_transaction_t *>(osip_list_get(&osip()->osip_ist_transactions, pos));
            if (t->orig_request && t->orig_request->cseq && std::stoi(t->orig_request->cseq->number) == n) ist = t;
        }
        ASSERT_TRUE(ist) << "no INVITE server transaction";
        call *c = call_create(l);
        l->call = c;
        c->invite_tr = ist;
        ASSERT_EQ(phone_open_media(&a.phone, c), 0);
        c->local_sdp.reset(line_create_sdp_with_call(l, c));
        // The dialog as the 180 made it, with our tag.
        std::string ringing = response(180, "Ringing", "loc" + std::to_string(n), branch, n);
        osip_message_t *m180 = parse(ringing);
        ASSERT_TRUE(m180);
        osip_dialog_t *d = nullptr;
        // The dialog takes our tag from the To header of this 180, for example loc1 in the first
        // row. The final answer must carry the same tag, since the far end would take another one
        // for a different dialog. The dialog keeps its own copies, so the parsed message can be
        // freed straight after.
        ASSERT_EQ(osip_dialog_init_as_uas(&d, ist->orig_request, m180), 0);
        osip_message_free(m180);
        c->dialog.reset(d);
        // The list is shared by both rows and keeps the entry from the 200, so growth is measured
        // against this count: one more for the 200, none for the 486.
        const int kept_before = a.phone.rerecv_list.count;
        ASSERT_EQ(r.status == 200 ? phone_connect(&a.phone, l) : phone_unanswer(&a.phone, l, r.status), 0);
        std::string got = one();
        EXPECT_EQ(first_line(got), "SIP/2.0 " + std::to_string(r.status) + " " + (r.status == 200 ? "OK" : "Busy Here"));
        EXPECT_NE(header(got, "To").find("tag=loc" + std::to_string(n)), std::string::npos) << header(got, "To");
        EXPECT_EQ(header(got, "Contact"), "<sip:1001@" + *a.phone.client_addr + ">");
        if (r.status == 200) {
            EXPECT_EQ(header(got, "Content-Type"), "application/sdp");
            EXPECT_NE(body_of(got).find("m=audio 40000"), std::string::npos) << body_of(got);
            EXPECT_EQ(a.phone.rerecv_list.count, kept_before + 1) << "a repeated INVITE is recognised";
        } else {
            EXPECT_EQ(a.phone.rerecv_list.count, kept_before);
            EXPECT_EQ(l->call, c) << "refusing does not end the call";
        }
        // The call is taken off the line before it is destroyed, so the line never holds a
        // dangling pointer. The gateway session is closed first because its id is read from the
        // call.
        call *done = std::exchange(l->call, nullptr);
        mgcli_close_session(l->mgcli.get(), done->session_id);
        call_destroy(done);
    }
}

TEST_F(call_fixture, second_accept_value_chooses_dtmf_in_info) {
    add_alias(0, 1, "1001");
    struct row {
        const char *accept;
        int relay;
    } rows[] = {
        {"Accept: application/sdp, application/dtmf-relay\r\n", 2},
        {"Accept: application/sdp, Application/DTMF-Relay\r\n", 2},
        {"Accept: application/dtmf-relay\r\n", 0},
        {"Accept: application/dtmf-relay, application/sdp\r\n", 0},
        {"", 0},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.accept);
        osip_message_t *m = parse(response(200, "OK", "t", "z9hG4bK-x", 1, r.accept));
        ASSERT_TRUE(m);
        call *c = call_create(l);
        EXPECT_EQ(get_remote_party_outband_dtmf_type(m, c), 0);
        EXPECT_EQ(c->dtmf_relay, r.relay);
        call_destroy(c);
        osip_message_free(m);
    }
}

TEST_F(call_fixture, vos_key_is_the_first_call_id_byte_and_stays_out_of_the_log) {
    gi_vos_crypt = 1;
    osip_message_t *m = parse(response(200, "OK", "t"));
    ASSERT_TRUE(m);
    osip_free(m->call_id->number);
    // The old number is freed and the new one allocated by osip, because osip_message_free
    // releases it later. The literal is split since a, b and c are hex digits and would otherwise
    // be drawn into the escape.
    m->call_id->number = osip_strdup("\xe9" "abc");
    call *c = call_create(l);
    // The capture has to exist before get_vos_key runs, or its log output would be missed. The
    // check further down looks for 233, the decimal form of 0xe9; read as a signed char the same
    // byte would be -23.
    log_capture log;
    EXPECT_EQ(get_vos_key(m, c), 0);
    EXPECT_EQ(c->vos_key, 0xe9) << "read unsigned";
    EXPECT_FALSE(log.has("233")) << log.text();
    call_destroy(c);
    osip_message_free(m);
}

// ---- transfers ----------------------------------------------------------------------------------

TEST_F(call_fixture, transfer_invite_starts_a_session_beside_the_current_call) {
    add_alias(0, 1, "1001");
    connected_call();
    call *first = l->call;
    gw.clear();
    // The Replaces value arrives escaped inside the URI and must be unescaped for the header: %40
    // becomes @, %3B becomes ; and %3D becomes =. It must also leave the URI, whose own header
    // part is not sent in the request line.
    const std::string target = "<sip:3000@127.0.0.1:" + std::to_string(peer_port()) + "?Replaces=abc%40h%3Bto-tag%3Dt1>";
    ASSERT_EQ(phone_transfer_invite(&a.phone, l, target.c_str()), 0);
    std::string inv = one();
    EXPECT_EQ(first_line(inv).rfind("INVITE sip:3000@127.0.0.1", 0), 0u) << first_line(inv);
    EXPECT_EQ(header(inv, "Replaces"), "abc@h;to-tag=t1");
    EXPECT_NE(header(inv, "Call-ID"), std::string(first->dialog->call_id)) << "a call of its own";
    EXPECT_EQ(l->call, first) << "the current call stays";
    ASSERT_EQ(l->ct_sessions.count, 1);
    auto *s = static_cast<ct_session *>(klist_first(&l->ct_sessions));
    EXPECT_EQ(s->first_call, first);
    ASSERT_TRUE(s->second_call);
    EXPECT_NE(s->second_call, first);
    EXPECT_EQ(s->state, CT_CONNECTING);
    EXPECT_EQ(s->referred, 1);
    EXPECT_EQ(phone_search_ct_session_by_transaction(&a.phone, s->second_call->invite_tr), s);
    EXPECT_EQ(phone_search_ct_session_by_call(&a.phone, first), s);
    // A null transaction must match no session. A call whose INVITE transaction has ended holds
    // null there, so a plain pointer comparison could return an unrelated session.
    EXPECT_EQ(phone_search_ct_session_by_transaction(&a.phone, nullptr), nullptr);
    bool disabled = false;
    for (auto &r : gw.requests())
        if (r.req.code == MG_SET_CHANNEL_ENABLE && r.req.enable == 0) disabled = true;
    EXPECT_TRUE(disabled) << "the current call's media is switched off";
    // The first call's media is disabled but its session stays open beside the new one, so the
    // call can still be used while the transfer target is being reached.
    EXPECT_EQ(gw.open_sessions(2), 2);
    // The session owns both calls now; the line keeps its own pointer to the first.
    s->first_call = nullptr;
    mgcli_close_session(l->mgcli.get(), s->second_call->session_id);
}

TEST_F(call_fixture, refer_names_the_target_in_refer_to) {
    add_alias(0, 1, "1001");
    connected_call();
    struct row {
        const char *target;
        const char *replaces;
        // Only a part is compared because a bare number is completed with the peer's address and a
        // port known at run time. Without a replaces value the URI gets no header part. Otherwise
        // each ; = and @ is escaped a single time: a value that was escaped beforehand would turn
        // %40 into %2540.
        const char *refer_to;  // a part of the Refer-To value
    } rows[] = {
        {"sip:3000@orv.test", nullptr, "<sip:3000@orv.test>"},
        {"3000", nullptr, "sip:3000@127.0.0.1:"},
        {"sip:3000@orv.test", "id1;to-tag=a;from-tag=b", "?replaces=id1%3Bto-tag%3Da%3Bfrom-tag%3Db"},
        // An attended transfer hands over the raw value: escaped once, as a whole.
        {"sip:789@orv.test", "out@127.0.0.1;to-tag=far;from-tag=us",
         "<sip:789@orv.test?replaces=out%40127.0.0.1%3Bto-tag%3Dfar%3Bfrom-tag%3Dus>"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.target);
        ASSERT_EQ(phone_refer(&a.phone, l->call, r.target, r.replaces, nullptr), 0);
        std::string refer = one();
        EXPECT_EQ(first_line(refer).rfind("REFER sip:2000@127.0.0.1", 0), 0u) << first_line(refer);
        EXPECT_NE(header(refer, "Refer-to").find(r.refer_to), std::string::npos) << header(refer, "Refer-to");
        // The far end's tag shows that the REFER is sent inside the existing dialog. The same call
        // serves every row, so sending one REFER must leave it fit for the next.
        EXPECT_NE(header(refer, "To").find("tag=far1"), std::string::npos);
    }
}

}  // namespace
