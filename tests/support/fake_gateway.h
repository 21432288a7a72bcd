// A scripted fake media gateway on a Unix path in a temporary directory, for
// the tests of the gateway client and of what the daemon tells the gateway.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/hex.h"

namespace gateway_test {

using bytes = std::vector<uint8_t>;
using wire_test::hex;

// A gateway that answers each frame with the next scripted reply (raw bytes,
// length included), closes the connection after a reply that ends in "close",
// and stays
// silent when the script is empty.
class fake_gateway {
public:
    std::string addr;

    fake_gateway() {
        char tmpl[] = "/tmp/orv-mgcli-test.XXXXXX";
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

    void reply(const std::string &hexbytes) {
        std::lock_guard<std::mutex> l(mu_);
        script_.push_back(hexbytes);
    }

    // Closes every accepted connection, as a gateway that goes away does.
    void hang_up() { hang_up_ = true; }

    // Frames received so far: connection index and body.
    std::vector<std::pair<int, bytes>> received() {
        std::lock_guard<std::mutex> l(mu_);
        return frames_;
    }

private:
    void run() {
        std::vector<bytes> inbuf;
        while (!stop_) {
            if (hang_up_.exchange(false))
                for (int &fd : conns_)
                    if (fd >= 0) {
                        close(fd);
                        fd = -1;
                    }
            std::vector<pollfd> p{{lfd_, POLLIN, 0}};
            for (int fd : conns_) p.push_back({fd, POLLIN, 0});
            if (poll(p.data(), p.size(), 20) <= 0) continue;
            if (p[0].revents) {
                conns_.push_back(accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC));
                inbuf.emplace_back();
            }
            for (size_t i = 1; i < p.size(); ++i) {
                int k = static_cast<int>(i - 1);
                if (!p[i].revents || conns_[k] < 0) continue;
                uint8_t b[4096];
                ssize_t n = recv(conns_[k], b, sizeof(b), 0);
                if (n <= 0) {
                    close(conns_[k]);
                    conns_[k] = -1;
                    continue;
                }
                bytes &in = inbuf[k];
                in.insert(in.end(), b, b + n);
                while (in.size() >= 2 && in.size() >= 2u + (in[0] | (in[1] << 8))) {
                    size_t len = in[0] | (in[1] << 8);
                    std::string next;
                    {
                        std::lock_guard<std::mutex> l(mu_);
                        frames_.push_back({k, bytes(in.begin() + 2, in.begin() + 2 + len)});
                        if (!script_.empty()) {
                            next = script_.front();
                            script_.pop_front();
                        }
                    }
                    in.erase(in.begin(), in.begin() + 2 + len);
                    bool then_close = next.size() >= 5 && next.compare(next.size() - 5, 5, "close") == 0;
                    if (then_close) next.erase(next.size() - 5);
                    bytes out = hex(next);
                    if (!out.empty()) send(conns_[k], out.data(), out.size(), MSG_NOSIGNAL);
                    if (then_close) {
                        close(conns_[k]);
                        conns_[k] = -1;
                        break;
                    }
                }
            }
        }
    }

    std::string dir_, path_;
    int lfd_ = -1;
    std::vector<int> conns_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> hang_up_{false};
    std::mutex mu_;
    std::deque<std::string> script_;
    std::vector<std::pair<int, bytes>> frames_;
};

inline std::string le16(size_t v) {
    char b[8];
    snprintf(b, sizeof(b), "%02x%02x", static_cast<unsigned>(v & 0xff), static_cast<unsigned>((v >> 8) & 0xff));
    return b;
}

inline std::string frame(const std::string &bodyhex) { return le16(hex(bodyhex).size()) + bodyhex; }

}  // namespace gateway_test
