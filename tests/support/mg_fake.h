// A media gateway stand-in on a Unix path in a temporary directory, answering
// every request of the gateway protocol with success from its own thread: one
// audio device with mu-law and A-law, channel 1 at 127.0.0.1:40000. It keeps
// every request it was sent (connection index and decoded request) and counts
// the connections still open, so a test sees which sessions were left behind.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "media/mgproto.h"

namespace mg_test {

struct seen_request {
    int conn;
    mg_request req;
};

class fake_gateway {
public:
    std::string addr;

    fake_gateway() {
        char tmpl[] = "/tmp/orv-mgfake.XXXXXX";
        dir_ = mkdtemp(tmpl) ? tmpl : "";
        path_ = dir_ + "/gw";
        addr = "unix:" + path_;
        lfd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        snprintf(a.sun_path, sizeof(a.sun_path), "%s", path_.c_str());
        if (bind(lfd_, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0) listen(lfd_, 16);
        thread_ = std::thread([this] { run(); });
    }
    ~fake_gateway() {
        stop_ = true;
        thread_.join();
        for (int fd : conns_)
            if (fd >= 0) close(fd);
        close(lfd_);
        unlink(path_.c_str());
        rmdir(dir_.c_str());
    }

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
        int n = open_.load() - 1;
        for (int i = 0; i < 200 && n != expect; ++i) {
            usleep(5000);
            n = open_.load() - 1;
        }
        return n;
    }
    // Every reply from now on fails (an error reply) for requests of that code.
    void refuse(uint8_t code) { refused_ = code; }

private:
    void run() {
        std::vector<std::vector<uint8_t>> in;
        while (!stop_) {
            std::vector<pollfd> p{{lfd_, POLLIN, 0}};
            for (int fd : conns_) p.push_back({fd, POLLIN, 0});
            if (poll(p.data(), p.size(), 10) <= 0) continue;
            if (p[0].revents) {
                conns_.push_back(accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC));
                in.emplace_back();
                ++open_;
            }
            for (size_t i = 1; i < p.size(); ++i) {
                size_t k = i - 1;
                if (!p[i].revents || conns_[k] < 0) continue;
                uint8_t b[4096];
                ssize_t n = recv(conns_[k], b, sizeof(b), 0);
                if (n <= 0) {
                    close(conns_[k]);
                    conns_[k] = -1;
                    --open_;
                    continue;
                }
                auto &buf = in[k];
                buf.insert(buf.end(), b, b + n);
                while (buf.size() >= 2 && buf.size() >= 2u + (buf[0] | (buf[1] << 8))) {
                    size_t len = buf[0] | (buf[1] << 8);
                    mg_request req;
                    bool ok = mgproto_decode_request(&req, buf.data() + 2, len) >= 0;
                    buf.erase(buf.begin(), buf.begin() + 2 + static_cast<long>(len));
                    if (!ok) continue;
                    {
                        std::lock_guard<std::mutex> l(mu_);
                        seen_.push_back({static_cast<int>(k), req});
                    }
                    reply(conns_[k], req);
                }
            }
        }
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

    std::string dir_, path_;
    int lfd_ = -1;
    std::vector<int> conns_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<int> open_{0};
    std::atomic<uint8_t> refused_{0};
    std::mutex mu_;
    std::vector<seen_request> seen_;
};

}  // namespace mg_test
