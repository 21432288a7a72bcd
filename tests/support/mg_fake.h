// A media gateway stand-in on a Unix path in a temporary directory, answering
// every request of the gateway protocol with success from its own thread: one
// audio device with mu-law and A-law, channel 1 at 127.0.0.1:40000. It keeps
// every request it was sent (connection index and decoded request) and counts
// the connections still open, so a test sees which sessions were left behind.
#pragma once

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "support/framed_server.h"
#include "media/mgproto.h"

namespace mg_test {

struct seen_request {
    int conn;
    mg_request req;
};

class fake_gateway : public test_support::framed_server {
public:
    fake_gateway() : framed_server("orv-mgfake") { start(); }
    ~fake_gateway() override { stop(); }

    std::vector<seen_request> requests() {
        std::lock_guard<std::mutex> l(mu_);
        return seen_;
    }
    void clear() {
        std::lock_guard<std::mutex> l(mu_);
        seen_.clear();
    }
    // Connections open beyond the control connection: the sessions still open.
    // The stand-in sees a close a moment after the client made it, so this waits
    // (bounded) for the count to reach `expect` and returns the count then.
    int open_sessions(int expect) {
        int n = open_connections() - 1;
        for (int i = 0; i < 200 && n != expect; ++i) {
            usleep(5000);
            n = open_connections() - 1;
        }
        return n;
    }
    // Every reply from now on fails (an error reply) for requests of that code.
    void refuse(uint8_t code) { refused_ = code; }

private:
    bool on_frame(int conn, int fd, const uint8_t *body, size_t len) override {
        mg_request req;
        if (mgproto_decode_request(&req, body, len) < 0) return true;
        {
            std::lock_guard<std::mutex> l(mu_);
            seen_.push_back({conn, req});
        }
        reply(fd, req);
        return true;
    }
    void reply(int fd, const mg_request &req) {
        mg_reply rep;
        rep.code = req.code == refused_ ? static_cast<uint8_t>(MG_ERROR) : mg_reply_code(req.code);
        if (rep.code == MG_ERROR) rep.error = "refused";
        if (req.code == MG_CONNECT) {
            rep.gateway.name = "fake";
            device_info d;
            d.type = "audio";
            d.name = "dsp";
            media_fmt u, a;
            u.name = "ulaw";
            a.name = "alaw";
            a.pt = 8;
            d.fmts = {u, a};
            rep.gateway.devices.push_back(d);
        } else if (req.code == MG_OPEN_CHANNEL || req.code == MG_SET_CHANNEL_INFO) {
            rep.info = req.info;
            rep.channel_id = req.info.id ? req.info.id : req.channel_id;
            rep.info.id = rep.channel_id;
            sockaddr_in sin{};
            sin.sin_family = AF_INET;
            sin.sin_port = htons(40000);
            sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            rep.info.local_rtp = sin;
        }
        uint8_t out[2048];
        int n = mgproto_encode_reply(&rep, out + 2, sizeof(out) - 2);
        if (n < 0) return;
        out[0] = static_cast<uint8_t>(n & 0xff);
        out[1] = static_cast<uint8_t>(n >> 8);
        send(fd, out, static_cast<size_t>(n) + 2, MSG_NOSIGNAL);
    }

    std::atomic<uint8_t> refused_{0};
    std::mutex mu_;
    std::vector<seen_request> seen_;
};

}  // namespace mg_test
