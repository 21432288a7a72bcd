// Shared pieces of the transport tests: an app of the test's own whose SIP
// socket is bound on loopback and served by the transport, a peer socket that
// plays the far end, a fake clock for the application timers, and canned SIP
// messages.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/app.h"
#include "sip/callback.h"
#include "core/klist.h"
#include "core/ksock.h"
#include "core/ktimer.h"
#include "core/log.h"
#include "phone/phone.h"
#include "sip/sipstack.h"
#include "net/transport.h"
#include "sip/transport_answers.h"

namespace transport_test {

// The application timers' clock, moved by the tests.
inline timeval g_now{1800000000, 0};
inline int fake_clock(timeval *tv) {
    *tv = g_now;
    return 0;
}
inline void advance_ms(long long ms) {
    long long us = static_cast<long long>(g_now.tv_usec) + ms * 1000;
    g_now.tv_sec += static_cast<time_t>(us / 1000000);
    g_now.tv_usec = static_cast<suseconds_t>(us % 1000000);
}
inline long long now_ms() { return static_cast<long long>(g_now.tv_sec) * 1000 + g_now.tv_usec / 1000; }

class log_capture {
public:
    log_capture() { klog_set_sink(&log_capture::sink, this); }
    ~log_capture() { klog_set_sink(nullptr, nullptr); }
    const std::string &text() const { return text_; }
    bool has(const std::string &s) const { return text_.find(s) != std::string::npos; }
    int count(const std::string &s) const {
        int n = 0;
        for (size_t at = text_.find(s); at != std::string::npos; at = text_.find(s, at + 1)) n++;
        return n;
    }
    void clear() { text_.clear(); }

private:
    static void sink(const char *t, void *arg) { static_cast<log_capture *>(arg)->text_ += t; }
    std::string text_;
};

inline int udp_socket(sockaddr_in *bound) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0) return -1;
    socklen_t len = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    if (bound) *bound = a;
    return fd;
}

struct datagram {
    std::string bytes;
    std::chrono::steady_clock::time_point at;
};

// A message parsed from text, or null.
inline osip_message_t *parse_message(const std::string &text) {
    osip_message_t *m = nullptr;
    if (osip_message_init(&m) != 0) return nullptr;
    if (osip_message_parse(m, text.data(), text.size()) != 0) {
        osip_message_free(m);
        return nullptr;
    }
    return m;
}

// The daemon side: the app with its phone, timers and socket registry, the SIP
// socket on 127.0.0.1 served by the transport; and a peer socket.
class transport_fixture : public ::testing::Test {
protected:
    void SetUp() override {
        settings_reset();
        transport_answers().clear();
        if (!gs_buffer) gs_buffer = new char[GS_BUFFER_SIZE + 1]();
        g_now = timeval{1800000000, 0};
        ktimer_set_clock(fake_clock);
        kobj_set(&a, "app", nullptr, KOBJ_MAGIC_INPLACE, nullptr);
        ASSERT_EQ(phone_init(&a.phone, &a), 0);
        ASSERT_EQ(resolver_init(&a.resolver, &a), 0);
        ASSERT_EQ(ksock_registry_init(&a.sockets), 0);
        ASSERT_EQ(ktimer_init(&a.timers, &a), 0);
        a.resolver.sockets = &a.sockets;
        a.phone.local_addr.sin_family = AF_INET;
        a.phone.local_addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.phone.local_addr.sin_port = 0;
        ASSERT_EQ(phone_create_socket(&a.phone, &a.sockets), 0);
        socklen_t len = sizeof(sip_addr);
        ASSERT_EQ(getsockname(a.phone.sip_socket, reinterpret_cast<sockaddr *>(&sip_addr), &len), 0);
        peer = udp_socket(&peer_addr);
        ASSERT_GE(peer, 0);
    }
    void TearDown() override {
        klist_empty(&a.phone.resend_list);
        klist_empty(&a.phone.rerecv_list);
        // Every timer the transport armed points at a record that is gone now.
        EXPECT_EQ(a.timers.items.count, 0) << "timers left armed after the records went";
        osip_t *osip = a.phone.osip;
        for (osip_list_t *l : {&osip->osip_ict_transactions, &osip->osip_ist_transactions,
                               &osip->osip_nict_transactions, &osip->osip_nist_transactions})
            while (auto *tr = static_cast<osip_transaction_t *>(osip_list_get(l, 0))) {
                klist_delete_ex(&a.phone.finished_transactions, tr,
                                [](void *o, void *k) noexcept { return o == k ? 0 : 1; });
                osip_transaction_free(tr);
            }
        while (sipstack_release_one(osip, &a.phone.finished_transactions) == 1) {
        }
        phone_destroy(&a.phone);
        ktimer_destroy(&a.timers);
        klist_empty(&a.sockets);
        resolver_destroy(&a.resolver);
        if (peer >= 0) close(peer);
        ktimer_set_clock(nullptr);
        settings_reset();
    }

    int sip_port() const { return ntohs(sip_addr.sin_port); }
    int peer_port() const { return ntohs(peer_addr.sin_port); }

    // One pass of the main loop, without waiting.
    void pass(int wait_ms = 0) {
        osip_transaction_loop(a.phone.osip);
        phone_trans_remove(&a.phone);
        ksock_run(&a.sockets, wait_ms);
        sipstack_timers_execute(a.phone.osip);
        ktimer_run(&a.timers);
        osip_transaction_loop(a.phone.osip);
    }
    // Passes until nothing is queued on the SIP socket (bounded).
    void settle() {
        for (int i = 0; i < 20; i++) {
            pass(0);
            ksock *s = ksock_find(&a.sockets, a.phone.sip_socket);
            if (s && s->send_queue.count == 0) {
                pass(0);
                return;
            }
        }
    }

    void peer_send(const std::string &bytes) {
        ASSERT_EQ(sendto(peer, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr *>(&sip_addr),
                         sizeof(sip_addr)),
                  static_cast<ssize_t>(bytes.size()));
    }
    // Sends from the peer and lets the daemon read it.
    void deliver(const std::string &bytes) {
        peer_send(bytes);
        pollfd p{a.phone.sip_socket, POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 2000), 1) << "the datagram never arrived";
        settle();
    }
    // Everything the peer has received, waiting up to `wait_ms` for the first.
    std::vector<datagram> peer_drain(int wait_ms = 0) {
        std::vector<datagram> out;
        for (;;) {
            pollfd p{peer, POLLIN, 0};
            if (poll(&p, 1, out.empty() ? wait_ms : 0) != 1) break;
            char buf[65536];
            ssize_t n = recv(peer, buf, sizeof(buf), 0);
            if (n < 0) break;
            out.push_back({std::string(buf, static_cast<size_t>(n)), std::chrono::steady_clock::now()});
        }
        return out;
    }

    // A request from the peer to the daemon.
    std::string from_peer(const std::string &method, const std::string &branch, int cseq = 1,
                          const std::string &to_tag = "", const std::string &cseq_method = "",
                          const std::string &body = "", const std::string &extra = "") const {
        std::string to = "<sip:alice@127.0.0.1>" + (to_tag.empty() ? "" : ";tag=" + to_tag);
        std::string text = method + " sip:alice@127.0.0.1:" + std::to_string(sip_port()) + " SIP/2.0\r\n" +
                           "Via: SIP/2.0/UDP 127.0.0.1:" + std::to_string(peer_port()) + ";branch=" + branch +
                           "\r\n" + "From: <sip:bob@127.0.0.1>;tag=from1\r\n" + "To: " + to + "\r\n" +
                           "Call-ID: call1@127.0.0.1\r\n" + "CSeq: " + std::to_string(cseq) + " " +
                           (cseq_method.empty() ? method : cseq_method) + "\r\n" +
                           "Contact: <sip:bob@127.0.0.1:" + std::to_string(peer_port()) + ">\r\n" +
                           "Max-Forwards: 70\r\n" + extra;
        if (!body.empty()) text += "Content-Type: application/sdp\r\n";
        text += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        return text;
    }
    // A response of the daemon (or the peer) to the peer's INVITE.
    std::string response(int code, const std::string &reason, const std::string &to_tag,
                         const std::string &branch = "z9hG4bK-inv1", int cseq = 1,
                         const std::string &extra = "") const {
        return "SIP/2.0 " + std::to_string(code) + " " + reason + "\r\n" + "Via: SIP/2.0/UDP 127.0.0.1:" +
               std::to_string(peer_port()) + ";branch=" + branch + "\r\n" +
               "From: <sip:bob@127.0.0.1>;tag=from1\r\n" + "To: <sip:alice@127.0.0.1>;tag=" + to_tag + "\r\n" +
               "Call-ID: call1@127.0.0.1\r\n" + "CSeq: " + std::to_string(cseq) + " INVITE\r\n" +
               "Contact: <sip:alice@127.0.0.1:" + std::to_string(sip_port()) + ">\r\n" + extra +
               "Content-Length: 0\r\n\r\n";
    }

    static osip_message_t *parse(const std::string &text) { return parse_message(text); }
    // Leaves every incoming INVITE to the test, which answers its server
    // transaction itself: the phone's own INVITE handling is swapped for one that
    // does nothing.
    void leave_invites_unanswered() {
        static const sipstack_callbacks table = [] {
            sipstack_callbacks t = *phone_callback_table();
            t.ist_invite_received = [](int, osip_transaction_t *, osip_message_t *) {};
            return t;
        }();
        ASSERT_EQ(phone_set_callback(a.phone.osip, &table), 0);
    }

    // The first transaction of a list of the stack.
    osip_transaction_t *first(osip_list_t *l) { return static_cast<osip_transaction_t *>(osip_list_get(l, 0)); }
    osip_t *osip() { return a.phone.osip; }

    // The daemon answers the peer's INVITE (which must have made an INVITE server
    // transaction) with this response.
    void answer(const std::string &text) {
        osip_transaction_t *ist = first(&osip()->osip_ist_transactions);
        ASSERT_NE(ist, nullptr) << "no INVITE server transaction";
        osip_message_t *m = parse(text);
        ASSERT_NE(m, nullptr);
        osip_transaction_add_event(ist, osip_new_outgoing_sipmessage(m));
        settle();
    }

    app a;
    sockaddr_in sip_addr{};
    sockaddr_in peer_addr{};
    int peer = -1;
};

inline bool starts_with(const std::string &s, const std::string &p) { return s.compare(0, p.size(), p) == 0; }

}  // namespace transport_test
