// Shared pieces of the phone tests: a temporary directory, Unix sockets to probe,
// a log capture, a small app with a private resolver, and a one-line description
// of a configured phone tree that the tables compare against.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "phone/alias.h"
#include "core/app.h"
#include "phone/contact.h"
#include "phone/group.h"
#include "core/ksock.h"
#include "line/line.h"
#include "core/log.h"
#include "phone/phone.h"
#include "net/resolv.h"

namespace phone_test {

class temp_dir {
public:
    temp_dir() {
        char tmpl[] = "/tmp/orv-phone-test-XXXXXX";
        const char *d = mkdtemp(tmpl);
        if (d) path_ = d;
    }
    ~temp_dir() {
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }
    void write(const std::string &name, const std::string &text) const { std::ofstream(file(name)) << text; }

private:
    std::string path_;
};

// Leaves a socket file at `path`, as a peer process listening there would.
inline bool make_socket_file(const std::string &path) {
    int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
    if (fd < 0) return false;
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    if (path.size() >= sizeof(a.sun_path)) {
        close(fd);
        return false;
    }
    memcpy(a.sun_path, path.c_str(), path.size() + 1);
    bool ok = bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0;
    close(fd);
    return ok;
}

class log_capture {
public:
    log_capture() { klog_set_sink(&log_capture::sink, this); }
    ~log_capture() { klog_set_sink(nullptr, nullptr); }
    const std::string &text() const { return text_; }
    bool has(const std::string &s) const { return text_.find(s) != std::string::npos; }

private:
    static void sink(const char *t, void *arg) { static_cast<log_capture *>(arg)->text_ += t; }
    std::string text_;
};

// An app of the test's own: its phone finds the app (and so the resolver) up the
// owner chain, as the daemon's does.
struct test_app {
    app a;
    bool resolver_started = false;
    test_app() {
        kobj_set(&a, "app", nullptr, KOBJ_MAGIC_INPLACE, nullptr);
        EXPECT_EQ(phone_init(&a.phone, &a), 0);
        EXPECT_EQ(resolver_init(&a.resolver, &a), 0);
        ksock_registry_init(&a.sockets);
        a.resolver.sockets = &a.sockets;
    }
    // A resolver that only knows the given hosts file and never asks a name server.
    bool start_resolver(const temp_dir &dir, const std::string &hosts) {
        dir.write("resolv.conf", "# no name servers\n");
        dir.write("hosts", hosts);
        resolver_started = resolver_start(&a.resolver, dir.file("resolv.conf").c_str(), dir.file("hosts").c_str()) == 0;
        return resolver_started;
    }
    ~test_app() {
        phone_destroy(&a.phone);
        resolver_destroy(&a.resolver);
        klist_empty(&a.sockets);
    }
};

inline std::string opt(const std::optional<std::string> &s) { return s ? "'" + *s + "'" : "null"; }

// One line per record: the phone's texts, each group's lines and accounts with
// their numbers. Passwords are shown, as the tests must check them.
inline std::string describe(phone *p) {
    std::string out = "server=" + opt(p->server) + " proxy=" + opt(p->proxy) + " domain=" + opt(p->domain) +
                      " obd=" + opt(p->outbound_proxy) + " stun=" + opt(p->stun_server) +
                      " client=" + opt(p->client_addr) + " port=" + std::to_string(p->sip_port) +
                      " fwd=" + std::to_string(p->port_forwarding) + "\n";
    for (klist_item *gi = p->groups.head; gi; gi = gi->next) {
        auto *g = static_cast<group *>(gi->obj);
        out += "group\n";
        for (klist_item *li = g->lines.head; li; li = li->next) {
            auto *l = static_cast<line *>(li->obj);
            out += " line id=" + std::to_string(l->id) + " t38=" + std::to_string(l->t38) + " ui=" +
                   opt(l->ui_peer_path) + " cli='" + l->ui_local_path + "' mg='" + l->mg_path + "'\n";
        }
        for (klist_item *ai = g->aliases.head; ai; ai = ai->next) {
            auto *a = static_cast<alias *>(ai->obj);
            out += " alias id=" + std::to_string(a->i_id) + " server=" + opt(a->s_server) +
                   " proxy=" + opt(a->s_proxy) + " domain=" + opt(a->s_domain) + " obd=" + opt(a->s_outbound_proxy) +
                   " fwd=" + std::to_string(a->i_forward_type) + "/'" + a->s_forward_number + "'" +
                   " exp=" + std::to_string(a->i_expires) + " sub=" + std::to_string(a->i_sub_expires) +
                   " wait=" + std::to_string(a->i_call_wait) + "\n";
            for (klist_item *ci = a->contacts.head; ci; ci = ci->next) {
                auto *c = static_cast<contact *>(ci->obj);
                out += "  contact " + std::to_string(c->i_index) + " " + opt(c->s_dial_digits) + " login='" +
                       c->s_login + "' pw='" + c->s_passwd + "' name='" + c->s_display_name +
                       "' gw=" + opt(c->s_gw_prefix) + (a->current_contact == c ? " current" : "") + "\n";
            }
        }
    }
    return out;
}

// Settings back to their start values around each test.
class settings_guard : public ::testing::Test {
protected:
    void SetUp() override { settings_reset(); }
    void TearDown() override { settings_reset(); }
};

}  // namespace phone_test
