// The gateway link against the real orv-mgd: the daemon beside a running gateway
// opens its liveness and control connections; with the gateway absent at start-up
// it keeps trying and comes up when the gateway appears; a gateway killed and
// started again is noticed and the line is back soon after. In-process, a line
// linked by the same timer keeps an old call from closing the media of a call
// made after the gateway came back.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/app.h"
#include "core/ksock.h"
#include "core/ktimer.h"
#include "core/log.h"
#include "harness.h"
#include "line/call.h"
#include "line/line.h"
#include "media/mgcli.h"
#include "media/mgtrans.h"
#include "phone/group.h"
#include "phone/phone.h"

namespace orvtest {
namespace {

std::vector<std::string> lines_with(const std::string &text, const std::string &needle) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        if (l.find(needle) != std::string::npos) out.push_back(l);
    return out;
}

// orv-mgd on `addr`, writing its log of connections and requests to `log`.
bool start_mgd(Process &p, const std::string &addr, const std::string &log) {
    Process::options o;
    o.argv = {bin_path("orv-mgd"), "--log", log, addr};
    if (!p.start(o)) return false;
    for (int i = 0; i < 500; ++i) {
        if (read_file(log).find("\"ready\":true,\"pid\":" + std::to_string(p.pid())) != std::string::npos)
            return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// Bounded wait until `needle` shows `count` times in what `read` returns.
template <class F>
bool wait_count(F read, const std::string &needle, size_t count, std::chrono::milliseconds bound) {
    auto deadline = std::chrono::steady_clock::now() + bound;
    do {
        if (lines_with(read(), needle).size() >= count) return true;
        std::this_thread::sleep_for(20ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

class MgLinkDaemon : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why = daemon_env_problem();
        if (!why.empty()) GTEST_SKIP() << why;
        ASSERT_TRUE(make_socket_file(dir_.file("ui0")));
    }

    void start_daemon() {
        Daemon::options opt;
        opt.own_network = true;
        opt.args = {"-s", "127.0.0.1:5099", "-u", "1001", "--ui", dir_.file("ui%d"), "--mg", dir_.file("mg%d")};
        ASSERT_TRUE(daemon_.start(opt)) << daemon_.error();
    }
    std::string mg_path() const { return dir_.file("mg0"); }
    std::string mgd_log(int n) const { return dir_.file("mgd" + std::to_string(n) + ".jsonl"); }
    size_t daemon_count(const std::string &needle) const { return lines_with(daemon_.log(), needle).size(); }
    bool wait_daemon(const std::string &needle, size_t count, std::chrono::milliseconds bound = 10s) {
        return wait_count([this] { return daemon_.log(); }, needle, count, bound);
    }
    bool wait_mgd(int n, const std::string &needle, size_t count, std::chrono::milliseconds bound = 10s) {
        const std::string path = mgd_log(n);
        return wait_count([path] { return read_file(path); }, needle, count, bound);
    }

    TempDir dir_{"orv-mglink"};
    Daemon daemon_;
};

TEST_F(MgLinkDaemon, BesideTheGatewayBothConnectionsOpen) {
    Process mgd("orv-mgd");
    ASSERT_TRUE(start_mgd(mgd, mg_path(), mgd_log(0))) << mgd.err();
    ASSERT_NO_FATAL_FAILURE(start_daemon());

    ASSERT_TRUE(wait_daemon("mg " + mg_path() + " connected", 1)) << daemon_.log();
    // The liveness connection and the client's control connection, which alone asks.
    EXPECT_TRUE(wait_mgd(0, "\"open\":true", 2)) << read_file(mgd_log(0));
    auto connects = lines_with(read_file(mgd_log(0)), "\"code\":1,");
    EXPECT_EQ(connects.size(), 1u) << read_file(mgd_log(0));
    EXPECT_TRUE(lines_with(read_file(mgd_log(0)), "\"closed\"").empty()) << read_file(mgd_log(0));
    EXPECT_EQ(daemon_count("mg connect error!"), 0u) << daemon_.log();
    EXPECT_TRUE(daemon_.log().find("ndev: 1") != std::string::npos) << daemon_.log();

    // Over a local socket the liveness connection has its own name in the
    // daemon's /tmp.
    struct stat st {};
    ASSERT_EQ(stat(daemon_.ns_path("/tmp/.mg_cli0").c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));

    // orv-mgd closes the connections that never asked anything: the daemon takes
    // that for a restart and opens both again.
    ASSERT_EQ(kill(mgd.pid(), SIGUSR1), 0);
    ASSERT_TRUE(wait_daemon("restart mg....", 1)) << daemon_.log();
    ASSERT_TRUE(wait_daemon("mg " + mg_path() + " connected", 2)) << daemon_.log();
    EXPECT_TRUE(wait_mgd(0, "\"code\":1,", 2)) << read_file(mgd_log(0));
    EXPECT_TRUE(daemon_.alive());
}

TEST_F(MgLinkDaemon, AnAbsentGatewayIsTriedUntilItAppears) {
    // A socket file nobody listens on: the line exists, its gateway does not answer.
    ASSERT_TRUE(make_socket_file(mg_path()));
    ASSERT_NO_FATAL_FAILURE(start_daemon());
    ASSERT_TRUE(wait_daemon("mg connect error!", 3)) << daemon_.log();
    EXPECT_EQ(daemon_count("connected"), 0u);
    // One attempt a second, not a busy loop.
    EXPECT_LT(daemon_.cpu_ticks(), 100) << "CPU ticks used while retrying";

    Process mgd("orv-mgd");
    ASSERT_TRUE(start_mgd(mgd, mg_path(), mgd_log(0))) << mgd.err();
    ASSERT_TRUE(wait_daemon("mg " + mg_path() + " connected", 1)) << daemon_.log();
    EXPECT_TRUE(wait_mgd(0, "\"open\":true", 2)) << read_file(mgd_log(0));
    EXPECT_EQ(lines_with(read_file(mgd_log(0)), "\"code\":1,").size(), 1u);
    EXPECT_EQ(daemon_count("mg client create error!"), 0u) << daemon_.log();
}

TEST_F(MgLinkDaemon, AKilledGatewayIsNoticedAndTheLineComesBackWhenItReturns) {
    auto mgd = std::make_unique<Process>("orv-mgd");
    ASSERT_TRUE(start_mgd(*mgd, mg_path(), mgd_log(0))) << mgd->err();
    ASSERT_NO_FATAL_FAILURE(start_daemon());
    ASSERT_TRUE(wait_daemon("mg " + mg_path() + " connected", 1)) << daemon_.log();

    ASSERT_EQ(kill(mgd->pid(), SIGKILL), 0);
    ASSERT_TRUE(mgd->wait_exit(5s));
    ASSERT_TRUE(wait_daemon("restart mg....", 1)) << daemon_.log();
    // Away for a while: the daemon keeps trying.
    ASSERT_TRUE(wait_daemon("mg connect error!", 2)) << daemon_.log();
    EXPECT_EQ(daemon_count("restart mg...."), 1u) << "noticed once";

    Process again("orv-mgd");
    ASSERT_TRUE(start_mgd(again, mg_path(), mgd_log(1))) << again.err();
    ASSERT_TRUE(wait_daemon("mg " + mg_path() + " connected", 2, 5s)) << daemon_.log();
    EXPECT_TRUE(wait_mgd(1, "\"open\":true", 2)) << read_file(mgd_log(1));
    EXPECT_EQ(lines_with(read_file(mgd_log(1)), "\"code\":1,").size(), 1u);
    EXPECT_TRUE(daemon_.alive());
}

// ---- in-process: calls across a gateway restart ------------------------------------

class log_capture {
public:
    log_capture() { klog_set_sink(&log_capture::sink, this); }
    ~log_capture() { klog_set_sink(nullptr, nullptr); }
    const std::string &text() const { return text_; }

private:
    static void sink(const char *t, void *arg) { static_cast<log_capture *>(arg)->text_ += t; }
    std::string text_;
};

class MgLinkCalls : public ::testing::Test {
protected:
    TempDir dir{"orv-mglink-calls"};
    app root;
    line *l = nullptr;

    void SetUp() override {
        if (!gs_buffer) gs_buffer = new char[GS_BUFFER_SIZE + 1]();
        mg_set_client_path(dir.file("cli").c_str());
        kobj_set(&root, "app", nullptr, KOBJ_MAGIC_INPLACE, nullptr);
        ASSERT_EQ(phone_init(&root.phone, &root), 0);
        ASSERT_EQ(ksock_registry_init(&root.sockets), 0);
        ASSERT_EQ(ktimer_init(&root.timers, &root), 0);
        ASSERT_EQ(parse_sockaddr_in("127.0.0.1:5060", &root.phone.server_addr), 0);
        group *g = group_create(&root.phone);
        klist_push_back(&root.phone.groups, g);
        l = line_create(g);
        klist_push_back(&g->lines, l);
        l->mg_path = "unix:" + dir.file("mg0");
    }
    void TearDown() override {
        phone_destroy(&root.phone);
        ktimer_destroy(&root.timers);
        klist_empty(&root.sockets);
        mg_set_client_path(nullptr);
    }

    // Main-loop passes until the line is connected (bounded by a watchdog).
    bool run_until_connected(const log_capture &log, size_t times) {
        auto deadline = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < deadline) {
            ksock_run(&root.sockets, 20);
            ktimer_run(&root.timers);
            if (l->mg_sock >= 0 && lines_with(log.text(), "connected (sock").size() >= times) return true;
        }
        return false;
    }
    bool run_until_down() {
        auto deadline = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < deadline && l->mg_sock >= 0) {
            ksock_run(&root.sockets, 20);
            ktimer_run(&root.timers);
        }
        return l->mg_sock < 0;
    }
};

TEST_F(MgLinkCalls, AfterAGatewayRestartAnOldCallCannotCloseANewCallsMedia) {
    auto mgd = std::make_unique<Process>("orv-mgd");
    ASSERT_TRUE(start_mgd(*mgd, "unix:" + dir.file("mg0"), dir.file("mgd0.jsonl"))) << mgd->err();
    log_capture log;
    ASSERT_EQ(group_connect_mg(static_cast<group *>(root.phone.groups.head->obj), &root.timers), 0);
    ASSERT_TRUE(run_until_connected(log, 1)) << log.text();

    call *old = call_create(l);
    ASSERT_TRUE(old);
    l->call = old;
    ASSERT_EQ(call_open_media(old), 0) << log.text();
    ASSERT_EQ(old->session_id, 0);

    // The gateway dies during the call and comes back.
    ASSERT_EQ(kill(mgd->pid(), SIGKILL), 0);
    ASSERT_TRUE(mgd->wait_exit(5s));
    ASSERT_TRUE(run_until_down()) << log.text();
    Process again("orv-mgd");
    const std::string log1 = dir.file("mgd1.jsonl");
    ASSERT_TRUE(start_mgd(again, "unix:" + dir.file("mg0"), log1)) << again.err();
    ASSERT_TRUE(run_until_connected(log, 2)) << log.text();
    EXPECT_EQ(old->session_id, -1) << "the old call's session went with the old client";

    // A new call gets session 0 of the new client; the old call's end leaves it be.
    l->call = nullptr;
    klist_push_back(&l->calls, old);
    call *fresh = call_create(l);
    ASSERT_TRUE(fresh);
    l->call = fresh;
    ASSERT_EQ(call_open_media(fresh), 0) << log.text();
    ASSERT_EQ(fresh->session_id, 0);
    auto opens = lines_with(read_file(log1), "\"code\":3,");
    ASSERT_EQ(opens.size(), 1u) << read_file(log1);
    // The connection of the new call's session, as orv-mgd numbers it: {"conn":N,...
    const std::string conn = opens[0].substr(1, opens[0].find(',') - 1);
    ASSERT_EQ(conn.rfind("\"conn\":", 0), 0u) << opens[0];

    EXPECT_EQ(call_close_media(old), 0);
    EXPECT_NE(call_get_channel_info(fresh), nullptr) << "the new call's channel is still there";
    EXPECT_EQ(call_close_media(fresh), 0);
    // The one end orv-mgd sees on that connection is the new call's own.
    ASSERT_TRUE(wait_count([&] { return read_file(log1); }, conn + ",\"closed\"", 1, 5s)) << read_file(log1);
    EXPECT_EQ(lines_with(read_file(log1), conn + ",\"closed\"").size(), 1u);
}

}  // namespace
}  // namespace orvtest
