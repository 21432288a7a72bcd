// orv-mgd on a Unix path in a temporary directory and a phone with one line
// whose gateway client is connected to it, as the line's gateway link leaves
// it; the gateway's JSON log tells what it was asked.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "core/app.h"
#include "core/log.h"
#include "harness.h"
#include "line/call.h"
#include "line/line.h"
#include "media/mgcli.h"
#include "phone/group.h"
#include "phone/phone.h"

namespace orvtest {

inline void nap() {
    timespec ts{0, 10 * 1000 * 1000};
    nanosleep(&ts, nullptr);
}

inline std::vector<std::string> lines_with(const std::string &text, const std::string &needle) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        if (l.find(needle) != std::string::npos) out.push_back(l);
    return out;
}

// True when 127.0.0.1:port can be bound for UDP now.
inline bool udp_port_free(int port) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0;
    close(fd);
    return ok;
}

class log_capture {
public:
    log_capture() { klog_set_sink(&log_capture::sink, this); }
    ~log_capture() { klog_set_sink(nullptr, nullptr); }
    bool has(const std::string &s) const { return text_.find(s) != std::string::npos; }
    const std::string &text() const { return text_; }

private:
    static void sink(const char *t, void *arg) { static_cast<log_capture *>(arg)->text_ += t; }
    std::string text_;
};

class mgd_line : public ::testing::Test {
protected:
    Process mgd{"orv-mgd"};
    std::vector<std::string> mgd_args;  // more orv-mgd options, set before SetUp
    std::string log_path, addr;
    app root;  // the lines find their timer list in it
    phone ph;
    line *l = nullptr;

    void SetUp() override {
        log_path = mgd.dir().file("mgd.jsonl");
        addr = "unix:" + mgd.dir().file("mg0");
        Process::options o;
        o.argv = {bin_path("orv-mgd"), "--log", log_path};
        o.argv.insert(o.argv.end(), mgd_args.begin(), mgd_args.end());
        o.argv.push_back(addr);
        ASSERT_TRUE(mgd.start(o)) << mgd.error();
        ASSERT_TRUE(wait_log("\"ready\":true")) << mgd.err();

        kobj_set(&root, "app", nullptr, KOBJ_MAGIC_INPLACE, nullptr);
        ASSERT_EQ(phone_init(&ph, &root), 0);
        ASSERT_EQ(parse_sockaddr_in("127.0.0.1:5060", &ph.server_addr), 0);
        group *g = group_create(&ph);
        klist_push_back(&ph.groups, g);
        l = line_create(g);
        klist_push_back(&g->lines, l);
        l->mgcli.reset(create_mgcli(addr.c_str()));
        ASSERT_TRUE(l->mgcli);
    }
    void TearDown() override {
        if (mgd.pid() > 0) kill(mgd.pid(), SIGCONT);
        phone_destroy(&ph);
    }

    std::string gw_log() const { return read_file(log_path); }
    // Bounded wait for a line of the gateway's log containing `needle`, `count` times.
    bool wait_log(const std::string &needle, size_t count = 1) const {
        for (int i = 0; i < 500; ++i, nap())
            if (lines_with(gw_log(), needle).size() >= count) return true;
        return false;
    }
    int open_sessions() const {
        int n = 0;
        for (const auto &s : l->mgcli->sessions) n += s ? 1 : 0;
        return n;
    }
};

}  // namespace orvtest
