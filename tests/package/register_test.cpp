// The daemon as its package ships it: the .deb named by ORV_TEST_DEB is unpacked,
// its sample store is made into a real account with the package's own orv-syscfg,
// and `orv-sipd --syscfg`, as the unit starts it, registers with kamailio. kamailio
// runs in a network namespace of its own and the daemon joins it, so both talk over
// that namespace's loopback only; the daemon has its private mount namespace from
// the harness. The line reports "SVRD0" to the package's orv-phone. The programs of
// an armhf package run under qemu-arm-static -L / (in the armhf build tree this test
// itself runs under it too, while kamailio and the namespace tools run natively).
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "system/harness.h"
#include "system/kamailio_peer.h"

namespace orvtest {
namespace {

// Registrar on 127.0.0.1:5060 of its own network namespace: one digest challenge,
// then the binding; every REGISTER and challenge is logged.
const char k_kamailio_cfg[] = R"(#!KAMAILIO
debug=2
log_stderror=yes
fork=yes
children=1
listen=udp:127.0.0.1:5060
alias="127.0.0.1:5060"
auto_aliases=no
mpath="@MODULES@/"
loadmodule "kex.so"
loadmodule "corex.so"
loadmodule "tm.so"
loadmodule "tmx.so"
loadmodule "sl.so"
loadmodule "pv.so"
loadmodule "maxfwd.so"
loadmodule "usrloc.so"
loadmodule "registrar.so"
loadmodule "textops.so"
loadmodule "siputils.so"
loadmodule "xlog.so"
loadmodule "db_text.so"
loadmodule "auth.so"
loadmodule "auth_db.so"
loadmodule "ctl.so"
modparam("usrloc", "db_mode", 0)
modparam("registrar", "min_expires", 30)
modparam("registrar", "max_expires", 3600)
modparam("auth_db", "db_url", "text://@DB@")
modparam("auth_db", "calculate_ha1", yes)
modparam("auth_db", "password_column", "password")
modparam("auth_db", "load_credentials", "")
modparam("ctl", "binrpc", "unixs:@RUN@/kamailio_ctl")
request_route {
    if (!mf_process_maxfwd_header("10")) { sl_send_reply("483", "Too Many Hops"); exit; }
    if (is_method("REGISTER")) {
        xlog("L_INFO", "REGISTER-SEEN cseq=$cs\n");
        if (!www_authorize("orv.test", "subscriber")) {
            xlog("L_INFO", "REGISTER-CHALLENGED\n");
            www_challenge("orv.test", "0");
            exit;
        }
        if (!save("location")) sl_reply_error();
        exit;
    }
    sl_send_reply("404", "Not here");
}
)";

const char k_password[] = "Pkg5ecret";

std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

// An absolute path of a program found in PATH ("" when none).
std::string which(const std::string &program) {
    const char *path = getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    for (size_t b = 0; b <= dirs.size();) {
        size_t e = dirs.find(':', b);
        if (e == std::string::npos) e = dirs.size();
        std::string candidate = dirs.substr(b, e - b) + "/" + program;
        if (e > b && access(candidate.c_str(), X_OK) == 0) return candidate;
        b = e + 1;
    }
    return {};
}

bool wait_socket(const std::string &path, std::chrono::milliseconds bound) {
    auto deadline = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < deadline) {
        std::error_code ec;
        if (std::filesystem::is_socket(path, ec)) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

class PackagedDaemonTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why = daemon_env_problem();
        if (!why.empty()) GTEST_SKIP() << why;
        const char *deb = getenv("ORV_TEST_DEB");
        if (!deb || !*deb) GTEST_SKIP() << "no package: ORV_TEST_DEB names none (tests/package/deb_test sets it)";
        deb_ = deb;
        modules_ = kamailio_modules();
        if (modules_.empty()) GTEST_SKIP() << "kamailio is not installed";
        kamailio_.emplace(modules_, 5060);

        Process::options f;
        f.argv = {"dpkg-deb", "-f", deb_, "Architecture"};
        run_result arch = run(f);
        ASSERT_EQ(arch.code(), 0) << arch.err;
        arch_ = trimmed(arch.out);
        // The host's own architecture from dpkg: uname would say the emulated one
        // when this test itself runs under the emulator.
        f.argv = {"dpkg", "--print-architecture"};
        run_result host = run(f);
        ASSERT_EQ(host.code(), 0) << host.err;
        const std::string host_arch = trimmed(host.out);
        if (arch_ != host_arch && arch_ == "armhf") {
            const std::string qemu = which("qemu-arm-static");
            if (qemu.empty()) GTEST_SKIP() << "an armhf package needs qemu-arm-static (qemu-user-static)";
            emulator_ = {qemu, "-L", "/"};
        } else if (arch_ != host_arch) {
            GTEST_SKIP() << "a " << arch_ << " package does not run on this " << host_arch << " host";
        }
        root_ = dir_.file("root");
        Process::options x;
        x.argv = {"dpkg-deb", "-x", deb_, root_};
        run_result r = run(x, 60000ms);
        ASSERT_EQ(r.code(), 0) << r.err;
    }

    // A program of the package, with the emulator its architecture needs.
    std::vector<std::string> packaged(const std::string &path) const {
        std::vector<std::string> argv = emulator_;
        argv.push_back(root_ + path);
        return argv;
    }

    // The sample store made into the account kamailio knows, by orv-syscfg.
    void make_store(const std::string &store) {
        std::error_code ec;
        ASSERT_TRUE(std::filesystem::copy_file(root_ + "/usr/share/doc/orv-sipd/examples/syscfg", store, ec))
            << ec.message();
        std::filesystem::permissions(store, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                     ec);
        const env_list keys = {{"SIP_REGISTRAR", "127.0.0.1:5060"},
                               {"SIP_CONTACT0_SERVER", "127.0.0.1:5060"},
                               {"SIP_HOME_DOMAIN", "orv.test"},
                               {"SIP_CONTACT0_PASSWD", k_password},
                               {"SIP_CONTACT0_EXPIRED", "60"},
                               {"SIP_LOCAL_PORT", "5062"},
                               {"SIP_LINE0_UI", dir_.file("ui0")},
                               {"SIP_LINE0_MG", dir_.file("mg0")}};
        for (const auto &[key, value] : keys) {
            Process::options o;
            o.argv = packaged("/usr/sbin/orv-syscfg");
            for (const std::string &a : {std::string("set"), key, value}) o.argv.push_back(a);
            o.env = {{"ORV_SYSCFG", store}};
            run_result r = run(o, 30000ms);
            ASSERT_EQ(r.code(), 0) << "orv-syscfg set " << key << ": " << r.err;
        }
    }

    void start_kamailio() {
        // Its own process namespace too: kamailio's workers go with it when the test
        // stops it, even should its main process need more than the grace to end.
        ASSERT_TRUE(kamailio_->start(k_kamailio_cfg, std::string("1:1001:orv.test:") + k_password + "\n",
                                    {"unshare", "--net", "--pid", "--kill-child", "--", "/bin/sh", "-c",
                                     "ip link set lo up && exec \"$@\"", "orv-kam-ns"}))
            << kamailio_->error();
    }

    std::string deb_, arch_, root_, modules_;
    std::vector<std::string> emulator_;
    TempDir dir_{"orv-pkg"};
    std::optional<KamailioPeer> kamailio_;  // made once the modules are found
    Process phone_{"orv-phone0"};
    Daemon daemon_;
};

TEST_F(PackagedDaemonTest, RegistersWithKamailioAndTheLineShowsIt) {
    ASSERT_NO_FATAL_FAILURE(make_store(daemon_.syscfg_file()));
    ASSERT_NO_FATAL_FAILURE(start_kamailio());

    ASSERT_TRUE(make_socket_file(dir_.file("mg0")));
    Process::options p;
    p.argv = packaged("/usr/bin/orv-phone");
    for (const std::string &a : {std::string("--bind"), dir_.file("ui0"), std::string("--to"), dir_.file("cli0"),
                                 std::string("--seconds"), std::string("240")})
        p.argv.push_back(a);
    p.stdin_pipe = true;
    ASSERT_TRUE(phone_.start(p)) << phone_.error();
    ASSERT_TRUE(wait_socket(dir_.file("ui0"), 60s)) << phone_.err();

    Daemon::options d;
    d.program = packaged("/usr/sbin/orv-sipd");
    d.args = {"--syscfg"};
    d.net_of = kamailio_->process().pid();
    ASSERT_TRUE(daemon_.start(d)) << daemon_.error();

    // Emulated start-up on a loaded machine is slow: bounds of minutes, not seconds.
    ASSERT_TRUE(daemon_.wait_for_log("register_expires=60 real_expires=60", 120s)) << daemon_.log() << kamailio_->log();
    EXPECT_TRUE(phone_.wait_for_output("SVRD0", 30s)) << phone_.out() << daemon_.log();
    EXPECT_EQ(count_of(kamailio_->log(), "REGISTER-CHALLENGED"), 1) << kamailio_->log();
    EXPECT_EQ(count_of(kamailio_->log(), "REGISTER-SEEN"), 2) << kamailio_->log();
    EXPECT_NE(kamailio_->bindings().find("AoR: 1001"), std::string::npos) << kamailio_->bindings();
    EXPECT_EQ(daemon_.log().find(k_password), std::string::npos) << "the password reached the log";
    EXPECT_TRUE(daemon_.alive());
}

}  // namespace
}  // namespace orvtest
