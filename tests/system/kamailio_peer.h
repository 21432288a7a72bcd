// kamailio on loopback for the system tests: a config from a template whose
// @PORT@, @DB@, @MODULES@ and @RUN@ are filled in, a db_text subscriber table,
// run in the foreground in its own directory and stopped by pid when it goes.
#pragma once

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace orvtest {

inline std::string replace_all(std::string s, const std::string &from, const std::string &to) {
    for (size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size())) s.replace(p, from.size(), to);
    return s;
}

inline int count_of(const std::string &text, const std::string &what) {
    int n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + what.size())) ++n;
    return n;
}

// Where Debian put kamailio's modules on this machine, with `needed` among them
// ("" when kamailio or that module is not installed).
inline std::string kamailio_modules(const std::string &needed = "registrar.so") {
    if (access("/usr/sbin/kamailio", X_OK) != 0) return {};
    std::error_code ec;
    for (const auto &e : std::filesystem::directory_iterator("/usr/lib", ec)) {
        std::string dir = e.path().string() + "/kamailio/modules";
        if (std::filesystem::exists(dir + "/registrar.so", ec) && std::filesystem::exists(dir + "/" + needed, ec))
            return dir;
    }
    return {};
}

class KamailioPeer {
public:
    // `subscribers`: rows "ID:USER:DOMAIN:PASSWORD\n" of the user table.
    // Tables a test puts into db_dir() before start() are read with the user table.
    KamailioPeer(const std::string &modules, int port) : modules_(modules), port_(port) {
        std::error_code ec;
        std::filesystem::create_directories(dir_.file("db"), ec);
        std::filesystem::create_directories(dir_.file("run"), ec);
    }

    // Writes the config and the tables and starts kamailio; false with the reason
    // in error() when it did not come up. With the ctl module in the config,
    // ctl_socket() is there once it serves.
    // `launcher`, when given, goes before kamailio's own command line (such as an
    // unshare that gives it namespaces of its own).
    bool start(const std::string &cfg_template, const std::string &subscribers,
               const std::vector<std::string> &launcher = {}) {
        std::error_code ec;
        if (!write_file(dir_.file("db/subscriber"),
                        "id(int,auto) username(string) domain(string) password(string)\n" + subscribers))
            return fail("cannot write the user table");
        if (!std::filesystem::exists(dir_.file("db/version"), ec) &&
            !write_file(dir_.file("db/version"), "table_name(string) table_version(int)\nsubscriber:7\n"))
            return fail("cannot write the version table");
        std::string cfg = replace_all(cfg_template, "@PORT@", std::to_string(port_));
        cfg = replace_all(cfg, "@DB@", dir_.file("db"));
        cfg = replace_all(cfg, "@MODULES@", modules_);
        cfg = replace_all(cfg, "@RUN@", dir_.file("run"));
        if (!write_file(dir_.file("kamailio.cfg"), cfg)) return fail("cannot write the config");
        Process::options k;
        k.argv = launcher;
        for (const std::string &a : {std::string("/usr/sbin/kamailio"), std::string("-DD"), std::string("-E"),
                                     std::string("-f"), dir_.file("kamailio.cfg"), std::string("-Y"), dir_.file("run"),
                                     std::string("-P"), dir_.file("run/kamailio.pid"), std::string("-m"),
                                     std::string("64"), std::string("-M"), std::string("8")})
            k.argv.push_back(a);
        if (!proc_.start(k)) return fail(proc_.error());
        if (cfg.find("ctl.so") != std::string::npos) {
            for (int i = 0; i < 500 && !std::filesystem::is_socket(ctl_socket(), ec); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            if (!std::filesystem::is_socket(ctl_socket(), ec)) return fail("no control socket\n" + proc_.err());
        } else {
            if (!proc_.wait_for_output("INFO", std::chrono::seconds(10))) return fail("no start\n" + proc_.err());
            std::this_thread::sleep_for(std::chrono::milliseconds(300));  // bound in ~40 ms, children started
        }
        return true;
    }

    const std::string &error() const { return error_; }
    Process &process() { return proc_; }
    std::string log() const { return proc_.err(); }
    std::string db_dir() const { return dir_.file("db"); }
    std::string ctl_socket() const { return dir_.file("run/kamailio_ctl"); }
    // `kamcmd ul.dump brief`: the registrations (needs the ctl module).
    std::string bindings() const {
        Process::options o;
        o.argv = {"/usr/sbin/kamcmd", "-s", "unixs:" + ctl_socket(), "ul.dump", "brief"};
        return run(o, std::chrono::milliseconds(5000)).out;
    }

private:
    bool fail(const std::string &why) {
        error_ = why;
        return false;
    }
    std::string modules_;
    int port_;
    TempDir dir_{"orv-kam"};
    Process proc_{"orv-kamailio"};
    std::string error_;
};

}  // namespace orvtest
