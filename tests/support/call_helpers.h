// Shared pieces of the call tests: a phone with one group and one line on the
// transport's loopback fixture, the line's gateway client connected to a
// gateway stand-in, accounts whose proxy is the peer socket, and helpers that
// read SIP texts the peer received and answer them.
#pragma once

#include <gtest/gtest.h>
#include <strings.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "line/call.h"
#include "line/line.h"
#include "media/channel.h"
#include "media/mgcli.h"
#include "media/sdp.h"
#include "phone/alias.h"
#include "phone/contact.h"
#include "phone/group.h"
#include "line/session.h"
#include "sip/phone_call.h"
#include "support/mg_fake.h"
#include "support/transport_helpers.h"

namespace call_test {

using namespace transport_test;

inline std::string header(const std::string &msg, const std::string &name) {
    size_t pos = 0;
    while ((pos = msg.find("\r\n", pos)) != std::string::npos) {
        pos += 2;
        if (msg.size() >= pos + name.size() + 1 && strncasecmp(msg.c_str() + pos, name.c_str(), name.size()) == 0 &&
            msg[pos + name.size()] == ':') {
            size_t v = msg.find_first_not_of(" \t", pos + name.size() + 1);
            size_t end = msg.find("\r\n", v);
            return msg.substr(v, end - v);
        }
    }
    return "<none>";
}

inline std::string body_of(const std::string &msg) {
    size_t at = msg.find("\r\n\r\n");
    return at == std::string::npos ? std::string() : msg.substr(at + 4);
}

inline std::string hex_dump(const std::string &bytes) {
    std::string out;
    char b[4];
    for (unsigned char c : bytes) {
        snprintf(b, sizeof(b), "%02x ", c);
        out += b;
    }
    return out;
}

inline std::string first_line(const std::string &msg) { return msg.substr(0, msg.find("\r\n")); }

inline int count_of(const std::string &text, const std::string &needle) {
    int n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

class call_fixture : public transport_fixture {
protected:
    void SetUp() override {
        transport_fixture::SetUp();
        if (HasFatalFailure()) return;
        a.phone.client_addr = "127.0.0.1:" + std::to_string(sip_port());
        ASSERT_EQ(parse_sockaddr_in("127.0.0.1:5060", &a.phone.server_addr), 0);
        g = group_create(&a.phone);
        ASSERT_TRUE(g);
        klist_push_back(&a.phone.groups, g);
        l = line_create(g);
        ASSERT_TRUE(l);
        klist_push_back(&g->lines, l);
        l->id = 1;
        l->mgcli.reset(create_mgcli(gw.addr.c_str()));
        ASSERT_TRUE(l->mgcli) << "no gateway stand-in";
        l->mgcli->timeout_ms = 1000;
        l->mg_info = l->mgcli->info.get();
        ASSERT_EQ(line_media_init(l), 0);
        gi_outband_dtmf_type = 0;
    }
    void TearDown() override {
        if (l) {
            if (l->call) {
                call *c = std::exchange(l->call, nullptr);
                if (c->session_id >= 0) mgcli_close_session(l->mgcli.get(), c->session_id);
                call_destroy(c);
            }
            l->mg_info = nullptr;
        }
        transport_fixture::TearDown();
    }

    alias *add_alias(int id, int reg_state, const char *number) {
        alias *al = alias_create(g);
        al->i_id = id;
        al->i_reg_state = reg_state;
        al->s_proxy = "127.0.0.1:" + std::to_string(peer_port());
        al->s_domain = "orv.test";
        klist_push_back(&g->aliases, al);
        add_contact(al, number);
        return al;
    }
    contact *add_contact(alias *owner, const char *number) {
        contact *c = contact_create(owner);
        c->s_dial_digits = number;
        c->i_index = owner->contacts.count;
        klist_push_back(&owner->contacts, c);
        if (!owner->current_contact) owner->current_contact = c;
        return c;
    }

    std::vector<std::string> wire(int wait_ms = 300) {
        settle();
        std::vector<std::string> out;
        for (auto &d : peer_drain(wait_ms)) out.push_back(d.bytes);
        return out;
    }
    std::string one(int wait_ms = 300) {
        auto got = wire(wait_ms);
        EXPECT_EQ(got.size(), 1u);
        return got.empty() ? std::string() : got.front();
    }

    // Places a call and gives it the dialog of a 200 from the far end, as the
    // response handling would.
    std::string connected_call() {
        EXPECT_EQ(phone_invite(&a.phone, l, "2000"), 0);
        std::string inv = one();
        std::string ok = "SIP/2.0 200 OK\r\nVia: " + header(inv, "Via") + "\r\nFrom: " + header(inv, "From") +
                         "\r\nTo: " + header(inv, "To") + ";tag=far1\r\nCall-ID: " + header(inv, "Call-ID") +
                         "\r\nCSeq: " + header(inv, "CSeq") + "\r\nContact: <sip:2000@127.0.0.1:" +
                         std::to_string(peer_port()) + ">\r\nContent-Length: 0\r\n\r\n";
        osip_message_t *m = parse(ok);
        EXPECT_TRUE(m);
        osip_dialog_t *d = nullptr;
        if (m && l->call) {
            EXPECT_EQ(osip_dialog_init_as_uac(&d, m), 0);
            l->call->dialog.reset(d);
        }
        osip_message_free(m);
        return inv;
    }

    // A response of the far end to a request it received; `extra` holds more
    // header lines, `body` an SDP.
    std::string reply(const std::string &req, int status, const std::string &to_tag = "far1",
                      const std::string &extra = "", const std::string &body = "") const {
        std::string to = header(req, "To");
        if (to.find("tag=") == std::string::npos && !to_tag.empty()) to += ";tag=" + to_tag;
        std::string r = "SIP/2.0 " + std::to_string(status) + " X\r\nVia: " + header(req, "Via") + "\r\nFrom: " +
                        header(req, "From") + "\r\nTo: " + to + "\r\nCall-ID: " + header(req, "Call-ID") +
                        "\r\nCSeq: " + header(req, "CSeq") + "\r\nContact: <sip:2000@127.0.0.1:" +
                        std::to_string(peer_port()) + ">\r\n" + extra;
        if (!body.empty()) r += "Content-Type: application/sdp\r\n";
        return r + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    }
    // An SDP answer from the far end at that address and port.
    static std::string answer_sdp(const std::string &addr = "127.0.0.1", int port = 50000) {
        return "v=0\r\no=far 1 1 IN IP4 " + addr + "\r\ns=-\r\nc=IN IP4 " + addr + "\r\nt=0 0\r\nm=audio " +
               std::to_string(port) + " RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n";
    }
    // The peer's messages whose first line begins with the text.
    static std::vector<std::string> starting(const std::vector<std::string> &all, const std::string &prefix) {
        std::vector<std::string> out;
        for (const auto &m : all)
            if (m.rfind(prefix, 0) == 0) out.push_back(m);
        return out;
    }

    mg_test::fake_gateway gw;
    group *g = nullptr;
    line *l = nullptr;
};

}  // namespace call_test
