// Requests answered beside the SIP stack: OPTIONS without a server transaction,
// retransmissions absorbed by the kept answers, 400 to requests lacking a
// mandatory header, answered non-INVITE transactions that do not linger, and
// responses handled before the requests read in the same pass.
#include <thread>

#include "support/transport_helpers.h"

namespace transport_test {
namespace {

class answers : public transport_fixture {
protected:
    // A request from the peer with the given header lines (each with its CRLF).
    std::string raw_request(const std::string &method, const std::string &headers) const {
        return method + " sip:alice@127.0.0.1:" + std::to_string(sip_port()) + " SIP/2.0\r\n" + headers +
               "Max-Forwards: 70\r\nContent-Length: 0\r\n\r\n";
    }
    std::string via(const std::string &branch) const {
        return "Via: SIP/2.0/UDP 127.0.0.1:" + std::to_string(peer_port()) + ";branch=" + branch + "\r\n";
    }
    static std::string header(const std::string &msg, const std::string &name) {
        size_t at = msg.find("\r\n" + name + ": ");
        if (at == std::string::npos) return {};
        at += name.size() + 4;
        return msg.substr(at, msg.find("\r\n", at) - at);
    }
    size_t nist_count() { return static_cast<size_t>(osip_list_size(&osip()->osip_nist_transactions)); }
};

TEST_F(answers, options_is_answered_without_a_transaction_and_its_retransmission_gets_the_same_bytes) {
    log_capture log;
    const std::string options = from_peer("OPTIONS", "z9hG4bK-o1");
    deliver(options);
    auto first = peer_drain(500);
    ASSERT_EQ(first.size(), 1u);
    // No account is configured: no user of ours.
    EXPECT_TRUE(starts_with(first[0].bytes, "SIP/2.0 404 ")) << first[0].bytes;
    EXPECT_NE(header(first[0].bytes, "To").find(";tag="), std::string::npos) << first[0].bytes;
    EXPECT_EQ(header(first[0].bytes, "Via"), "SIP/2.0/UDP 127.0.0.1:" + std::to_string(peer_port()) + ";branch=z9hG4bK-o1");
    EXPECT_FALSE(log.has("new transaction!"));
    EXPECT_EQ(nist_count(), 0u);

    deliver(options);
    auto again = peer_drain(500);
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].bytes, first[0].bytes) << "a retransmission gets the answer already given";

    // Another branch is another request: answered afresh, with a To tag of its own.
    deliver(from_peer("OPTIONS", "z9hG4bK-o2"));
    auto other = peer_drain(500);
    ASSERT_EQ(other.size(), 1u);
    EXPECT_TRUE(starts_with(other[0].bytes, "SIP/2.0 404 "));
    EXPECT_NE(header(other[0].bytes, "To"), header(first[0].bytes, "To"));
    EXPECT_EQ(nist_count(), 0u);
}

TEST_F(answers, a_request_lacking_a_mandatory_header_gets_400_when_it_has_a_via_and_is_dropped_otherwise) {
    const std::string from = "From: <sip:bob@127.0.0.1>;tag=f9\r\n";
    const std::string to = "To: <sip:alice@127.0.0.1>\r\n";
    const std::string call_id = "Call-ID: bad@127.0.0.1\r\n";
    struct row {
        const char *name;
        std::string method;
        std::string headers;
        bool answered;
    } rows[] = {
        {"no To", "OPTIONS", via("z9hG4bK-b1") + from + call_id + "CSeq: 1 OPTIONS\r\n", true},
        {"no From", "BYE", via("z9hG4bK-b2") + to + call_id + "CSeq: 2 BYE\r\n", true},
        {"no Call-ID", "INFO", via("z9hG4bK-b3") + from + to + "CSeq: 3 INFO\r\n", true},
        {"no CSeq", "INVITE", via("z9hG4bK-b4") + from + to + call_id, true},
        {"no Via either", "OPTIONS", from + call_id + "CSeq: 5 OPTIONS\r\n", false},
        {"an ACK", "ACK", via("z9hG4bK-b6") + from + call_id + "CSeq: 6 ACK\r\n", false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        log_capture log;
        deliver(raw_request(r.method, r.headers));
        auto got = peer_drain(r.answered ? 500 : 100);
        EXPECT_FALSE(log.has("new transaction!"));
        if (!r.answered) {
            EXPECT_TRUE(got.empty()) << got.front().bytes;
            continue;
        }
        ASSERT_EQ(got.size(), 1u);
        const std::string &resp = got[0].bytes;
        EXPECT_TRUE(starts_with(resp, "SIP/2.0 400 Bad Request\r\n")) << resp;
        // The answer finds its way back to the client's transaction.
        EXPECT_EQ(header(resp, "Via"), r.headers.substr(5, r.headers.find("\r\n") - 5));
        std::string cseq = header(raw_request(r.method, r.headers), "CSeq");
        EXPECT_EQ(header(resp, "CSeq"), cseq);
        if (r.headers.find("\r\nTo: ") != std::string::npos) {
            EXPECT_NE(header(resp, "To").find(";tag="), std::string::npos) << resp;
        }
    }
    EXPECT_EQ(nist_count(), 0u);
    EXPECT_EQ(osip_list_size(&osip()->osip_ist_transactions), 0);
}

// A run of BYEs for no call: each is answered, and its transaction ends right
// after instead of waiting 64 T1, so live transactions do not pile up.
TEST_F(answers, answered_non_invite_transactions_do_not_accumulate) {
    for (int i = 0; i < 40; i++) {
        peer_send(from_peer("BYE", "z9hG4bK-bye" + std::to_string(i), i + 1, "t1"));
    }
    for (int i = 0; i < 200 && peer_drain(0).size() < 1; i++) pass(5);
    for (int i = 0; i < 50; i++) pass(1);
    auto got = peer_drain(200);
    EXPECT_EQ(nist_count(), 0u) << "answered transactions still live";
    EXPECT_EQ(transport_answers().size(), 40u) << "one kept answer per request";
    EXPECT_EQ(a.phone.finished_transactions.count, 0);
}

TEST_F(answers, responses_read_in_a_pass_are_handled_before_its_requests) {
    log_capture log;
    for (int i = 0; i < 5; i++) peer_send(from_peer("OPTIONS", "z9hG4bK-q" + std::to_string(i)));
    peer_send(response(200, "OK", "r1", "z9hG4bK-ours"));
    pollfd p{a.phone.sip_socket, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 2000), 1);
    // Let all six arrive, then one receive pass.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ksock *s = ksock_find(&a.sockets, a.phone.sip_socket);
    ASSERT_EQ(transport_recv(s), 0);
    const std::string &t = log.text();
    size_t response_at = t.find("Receive a Message:\nSIP/2.0 200 OK");
    size_t first_request = t.find("Receive a Message:\nOPTIONS");
    ASSERT_NE(response_at, std::string::npos);
    ASSERT_NE(first_request, std::string::npos);
    EXPECT_LT(response_at, first_request);
    EXPECT_EQ(log.count("OPTIONS answered "), 5) << "all read in the one pass";
    settle();
}

TEST(answer_cache, keeps_a_bounded_number_for_a_bounded_time) {
    answer_cache c(2);
    const std::string h = "127.0.0.1";
    EXPECT_EQ(c.put("a", "A", 1, h, 5060, 1000), 0);
    EXPECT_EQ(c.put("b", "B", 1, h, 5060, 1000), 0);
    ASSERT_NE(c.find("a", 500), nullptr);
    EXPECT_EQ(c.find("a", 500)->text, "A");
    EXPECT_EQ(c.find("a", 1001), nullptr) << "expired";
    EXPECT_EQ(c.put("c", "C", 1, h, 5060, 1000), 0);
    EXPECT_EQ(c.size(), 2u);
    EXPECT_EQ(c.find("a", 0), nullptr) << "the oldest goes first";
    ASSERT_NE(c.find("b", 0), nullptr);
    ASSERT_NE(c.find("c", 0), nullptr);
    // The same key replaces its answer and evicts nothing.
    EXPECT_EQ(c.put("c", "C2", 2, h, 5061, 1000), 0);
    EXPECT_EQ(c.find("c", 0)->text, "C2");
    EXPECT_EQ(c.find("c", 0)->port, 5061);
    ASSERT_NE(c.find("b", 0), nullptr);
    EXPECT_EQ(c.find("", 0), nullptr);
}

TEST(answer_key, branch_sent_by_and_method_tell_requests_apart) {
    parser_init();
    auto key = [](const std::string &via, const std::string &method) {
        osip_message_t *m = parse_message(method + " sip:a@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP " + via +
                                          "\r\nFrom: <sip:b@h>;tag=f\r\nTo: <sip:a@h>\r\nCall-ID: c1\r\nCSeq: 1 " +
                                          method + "\r\nContent-Length: 0\r\n\r\n");
        std::string k = m ? answer_key_of(m) : "";
        osip_message_free(m);
        return k;
    };
    const std::string base = key("10.0.0.1:5060;branch=z9hG4bK-1", "OPTIONS");
    ASSERT_FALSE(base.empty());
    EXPECT_EQ(base, key("10.0.0.1:5060;branch=z9hG4bK-1;rport", "OPTIONS"));
    EXPECT_NE(base, key("10.0.0.1:5060;branch=z9hG4bK-2", "OPTIONS"));
    EXPECT_NE(base, key("10.0.0.2:5060;branch=z9hG4bK-1", "OPTIONS"));
    EXPECT_NE(base, key("10.0.0.1:5062;branch=z9hG4bK-1", "OPTIONS"));
    EXPECT_NE(base, key("10.0.0.1:5060;branch=z9hG4bK-1", "INFO"));
    // Without an RFC 3261 branch the dialog and CSeq decide.
    EXPECT_FALSE(key("10.0.0.1:5060;branch=old-1", "OPTIONS").empty());
    EXPECT_NE(key("10.0.0.1:5060;branch=old-1", "OPTIONS"), key("10.0.0.1:5060;branch=old-2", "OPTIONS"));
}

TEST(answer_destination, maddr_then_received_then_sent_by_and_rport_then_port) {
    parser_init();
    struct row {
        const char *via;
        const char *host;
        int port;
    } rows[] = {
        {"10.0.0.1:5070;branch=z9hG4bK-1", "10.0.0.1", 5070},
        {"10.0.0.1;branch=z9hG4bK-1", "10.0.0.1", 5060},
        {"10.0.0.1:5070;received=10.9.9.9;branch=z9hG4bK-1", "10.9.9.9", 5070},
        {"10.0.0.1:5070;received=10.9.9.9;rport=40000;branch=z9hG4bK-1", "10.9.9.9", 40000},
        {"10.0.0.1:5070;rport;branch=z9hG4bK-1", "10.0.0.1", 5070},
        {"10.0.0.1:5070;maddr=10.7.7.7;received=10.9.9.9;branch=z9hG4bK-1", "10.7.7.7", 5070},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.via);
        osip_message_t *m = parse_message(std::string("SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP ") + r.via +
                                          "\r\nFrom: <sip:b@h>;tag=f\r\nTo: <sip:a@h>;tag=t\r\nCall-ID: c1\r\n"
                                          "CSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n");
        ASSERT_NE(m, nullptr);
        std::string host;
        int port = 0;
        EXPECT_EQ(answer_destination(m, &host, &port), 0);
        EXPECT_EQ(host, r.host);
        EXPECT_EQ(port, r.port);
        osip_message_free(m);
    }
}

}  // namespace
}  // namespace transport_test

namespace transport_test {
namespace {

// The To tag of an answer replaced by a fixed text, so two answers differing
// only in their random tag compare equal.
std::string without_tag(const std::string &answer) {
    size_t to = answer.find("\r\nTo: ");
    if (to == std::string::npos) return answer;
    size_t tag = answer.find(";tag=", to);
    size_t end = answer.find("\r\n", to + 2);
    if (tag == std::string::npos || tag > end) return answer;
    size_t stop = answer.find_first_of(";\r", tag + 5);
    return answer.substr(0, tag + 5) + "T" + answer.substr(stop);
}

// An OPTIONS answered from the kept parts carries exactly the bytes the full
// way renders for the same request (but for the random To tag).
TEST_F(answers, an_assembled_options_answer_equals_the_one_built_the_full_way) {
    const std::string first = from_peer("OPTIONS", "z9hG4bK-t0");
    const std::string sp = std::to_string(sip_port()), pp = std::to_string(peer_port());
    struct row {
        const char *name;
        std::string request;
    } rows[] = {
        {"another request of the same client", from_peer("OPTIONS", "z9hG4bK-t1", 7)},
        {"two Vias and a display name",
         "OPTIONS sip:alice@127.0.0.1:" + sp + " SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" + pp +
             ";branch=z9hG4bK-t2;rport\r\nVia: SIP/2.0/UDP 10.1.1.1:5060;branch=z9hG4bK-up;received=10.2.2.2\r\n"
             "From: \"Bob B\" <sip:bob@127.0.0.1>;tag=ff2\r\nTo: <sip:alice@127.0.0.1>\r\nCall-ID: x2@h\r\n"
             "CSeq: 12 OPTIONS\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n"},
        {"a To that has its tag already",
         "OPTIONS sip:alice@127.0.0.1:" + sp + " SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" + pp +
             ";branch=z9hG4bK-t3\r\nFrom: <sip:bob@127.0.0.1>;tag=ff3\r\nTo: <sip:alice@127.0.0.1>;tag=theirs\r\n"
             "Call-ID: x3@h\r\nCSeq: 13 OPTIONS\r\nContent-Length: 0\r\n\r\n"},
        {"compact header names",
         "OPTIONS sip:alice@127.0.0.1:" + sp + " SIP/2.0\r\nv: SIP/2.0/UDP 127.0.0.1:" + pp +
             ";branch=z9hG4bK-t4\r\nf: <sip:bob@127.0.0.1>;tag=ff4\r\nt: <sip:alice@127.0.0.1>\r\n"
             "i: x4@h\r\nCSeq: 14 OPTIONS\r\nl: 0\r\n\r\n"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        options_template_reset();
        osip_message_t *m0 = parse(first);
        ASSERT_NE(m0, nullptr);
        std::string out;
        int status = 0;
        ASSERT_EQ(options_answer_text(&a.phone, m0, first.data(), first.size(), &out, &status), 0);
        osip_message_free(m0);

        osip_message_t *m = parse(r.request);
        ASSERT_NE(m, nullptr);
        std::string assembled;
        {
            log_capture log;
            ASSERT_EQ(options_answer_text(&a.phone, m, r.request.data(), r.request.size(), &assembled, &status), 0);
            EXPECT_FALSE(log.has("build response msg")) << "not assembled from the kept parts";
        }
        osip_message_t *raw = nullptr;
        ASSERT_EQ(options_answer(&a.phone, m, &raw), 0);
        char *text = nullptr;
        int len = cal_message_len(raw, &text);
        ASSERT_GT(len, 0);
        std::string full(text, static_cast<size_t>(len));
        osip_free(text);
        osip_message_free(raw);
        osip_message_free(m);
        EXPECT_EQ(without_tag(assembled), without_tag(full));
        if (r.request.find(";tag=theirs") != std::string::npos) {
            EXPECT_NE(assembled.find(";tag=theirs\r\n"), std::string::npos);
        }
    }
}

}  // namespace
}  // namespace transport_test
