// A scripted fake media gateway on a Unix path in a temporary directory, for
// the tests of the gateway client and of what the daemon tells the gateway.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "support/framed_server.h"
#include "support/hex.h"

namespace gateway_test {

using bytes = std::vector<uint8_t>;
using wire_test::hex;

// A gateway that answers each frame with the next scripted reply (raw bytes,
// length included), closes the connection after a reply that ends in "close",
// and stays silent when the script is empty.
class fake_gateway : public test_support::framed_server {
public:
    fake_gateway() : framed_server("orv-mgcli-test") { start(); }
    ~fake_gateway() override { stop(); }

    void reply(const std::string &hexbytes) {
        std::lock_guard<std::mutex> l(mu_);
        script_.push_back(hexbytes);
    }

    // Frames received so far: connection index and body.
    std::vector<std::pair<int, bytes>> received() {
        std::lock_guard<std::mutex> l(mu_);
        return frames_;
    }

private:
    bool on_frame(int conn, int fd, const uint8_t *body, size_t len) override {
        std::string next;
        {
            std::lock_guard<std::mutex> l(mu_);
            frames_.push_back({conn, bytes(body, body + len)});
            if (!script_.empty()) {
                next = script_.front();
                script_.pop_front();
            }
        }
        const bool then_close = next.size() >= 5 && next.compare(next.size() - 5, 5, "close") == 0;
        if (then_close) next.erase(next.size() - 5);
        bytes out = hex(next);
        if (!out.empty()) send(fd, out.data(), out.size(), MSG_NOSIGNAL);
        return !then_close;
    }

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
