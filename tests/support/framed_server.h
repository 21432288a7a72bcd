// A Unix stream listener in a temporary directory that reads length-prefixed
// frames (two bytes, little-endian, then the body) from every connection on its
// own thread and hands each frame to the owner: the common part of the gateway
// stand-ins of the tests.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace test_support {

class framed_server {
public:
    std::string addr;  // "unix:PATH"

    explicit framed_server(const char *tag) {
        std::string tmpl = std::string("/tmp/") + tag + ".XXXXXX";
        std::vector<char> t(tmpl.begin(), tmpl.end());
        t.push_back('\0');
        dir_ = mkdtemp(t.data()) ? t.data() : "";
        path_ = dir_ + "/gw";
        addr = "unix:" + path_;
        lfd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        snprintf(a.sun_path, sizeof(a.sun_path), "%s", path_.c_str());
        if (bind(lfd_, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0) listen(lfd_, 16);
    }
    virtual ~framed_server() {
        stop();
        for (int fd : conns_)
            if (fd >= 0) close(fd);
        close(lfd_);
        unlink(path_.c_str());
        rmdir(dir_.c_str());
    }
    framed_server(const framed_server &) = delete;
    framed_server &operator=(const framed_server &) = delete;

    // Closes every accepted connection, as a gateway that goes away does.
    void hang_up() { hang_up_ = true; }
    // Connections open now.
    int open_connections() const { return open_.load(); }

protected:
    // Called by the owner's constructor, once it can take frames.
    void start() { thread_ = std::thread([this] { run(); }); }
    // Called by the owner's destructor, before its members go.
    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    // One frame from connection `conn` (its index in accept order) on socket `fd`;
    // false closes that connection.
    virtual bool on_frame(int conn, int fd, const uint8_t *body, size_t len) = 0;

private:
    void drop(int &fd) {
        close(fd);
        fd = -1;
        --open_;
    }
    void run() {
        std::vector<std::vector<uint8_t>> in;
        while (!stop_) {
            if (hang_up_.exchange(false))
                for (int &fd : conns_)
                    if (fd >= 0) drop(fd);
            std::vector<pollfd> p{{lfd_, POLLIN, 0}};
            for (int fd : conns_) p.push_back({fd, POLLIN, 0});
            if (poll(p.data(), p.size(), 10) <= 0) continue;
            if (p[0].revents) {
                conns_.push_back(accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC));
                in.emplace_back();
                ++open_;
            }
            for (size_t i = 1; i < p.size(); ++i) {
                const size_t k = i - 1;
                if (!p[i].revents || conns_[k] < 0) continue;
                uint8_t b[4096];
                ssize_t n = recv(conns_[k], b, sizeof(b), 0);
                if (n <= 0) {
                    drop(conns_[k]);
                    continue;
                }
                auto &buf = in[k];
                buf.insert(buf.end(), b, b + n);
                while (buf.size() >= 2 && buf.size() >= 2u + (buf[0] | (buf[1] << 8))) {
                    const size_t len = buf[0] | (buf[1] << 8);
                    std::vector<uint8_t> body(buf.begin() + 2, buf.begin() + 2 + static_cast<long>(len));
                    buf.erase(buf.begin(), buf.begin() + 2 + static_cast<long>(len));
                    if (!on_frame(static_cast<int>(k), conns_[k], body.data(), body.size())) {
                        drop(conns_[k]);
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
    std::atomic<int> open_{0};
};

}  // namespace test_support
