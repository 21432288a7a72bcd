// The crash backtrace of the real daemon: a fault signal sent to the idle daemon
// logs the signal and the call chain of the main loop by function name, in the
// log form, and the daemon then dies by that signal.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>

#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace orvtest {
namespace {

// The SYS_poll test is conditional because some architectures have no poll system call and reach
// poll through ppoll.
bool is_poll_syscall(long nr) {
#ifdef SYS_poll
    if (nr == SYS_poll) return true;
#endif
    return nr == SYS_ppoll;
}

// Splits at newlines and drops them. Inner empty lines stay, but a final newline adds no empty
// entry: "a\n\nb\n" gives "a", "", "b".
std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        out.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

class BtraceDaemonTest : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override {
        std::string why = daemon_env_problem();
        // A skip raised in SetUp keeps the test body from running.
        if (!why.empty()) GTEST_SKIP() << why;
    }
    Daemon daemon_;
};

TEST_P(BtraceDaemonTest, FaultSignalLogsTheMainLoopChainAndKills) {
    const int sig = GetParam();
    const std::string signal_line =
        sig == SIGSEGV ? "signal 11 (SIGSEGV), backtrace:" : "signal 7 (SIGBUS), backtrace:";
    Daemon::options opt;
    opt.own_network = true;
    opt.args = {"--p2p", "--no-ui", "--mg", "tcp:127.0.0.1:6221", "--lport", "5060"};
    ASSERT_TRUE(daemon_.start(opt)) << daemon_.error();
    ASSERT_TRUE(daemon_.wait_for_log("Display =", 10000ms)) << daemon_.log();

    // Idle in the main loop's poll.
    auto deadline = std::chrono::steady_clock::now() + 10s;
    // A daemon that dies early also ends this loop, so the assertion after it decides whether the
    // idle state was reached.
    while (daemon_.alive() && !is_poll_syscall(daemon_.blocked_syscall()) &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(is_poll_syscall(daemon_.blocked_syscall())) << daemon_.log();
    // With no backtrace logged yet, the lines parsed later must come from the signal sent next.
    ASSERT_EQ(daemon_.log().find("backtrace"), std::string::npos);

    ASSERT_EQ(kill(daemon_.pid(), sig), 0);
    // The daemon gets up to 10 s to die by itself before stop() is called, so that the status
    // checked is the signal's.
    deadline = std::chrono::steady_clock::now() + 10s;
    while (daemon_.alive() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    std::optional<exit_info> end = daemon_.stop();
    ASSERT_TRUE(end.has_value());
    EXPECT_FALSE(end->exited) << "exit code " << end->code;
    EXPECT_EQ(end->signal, sig);

    // The handler's lines: the signal line, then "#N 0x<address> NAME" from 0 on.
    const std::string prefix_head = "\x1b[1;32msrc/btrace.cpp:";
    std::vector<std::string> frames;
    bool saw_signal = false;
    for (const std::string &line : lines_of(daemon_.raw_log())) {
        if (line.rfind(prefix_head, 0) != 0) continue;
        size_t tail = line.find("():\x1b[m\t");
        ASSERT_NE(tail, std::string::npos) << line;
        // The 7 skips the marker just found: "():" is 3 characters, the escape sequence 3 and the
        // tab 1.
        std::string msg = line.substr(tail + 7);
        if (msg == signal_line) {
            EXPECT_FALSE(saw_signal);
            saw_signal = true;
            continue;
        }
        ASSERT_TRUE(saw_signal) << "frame before the signal line: " << msg;
        // The expected number is the count of frames so far, so a gap or repeat fails: after two
        // frames the line must start with "#2 0x".
        std::string index = "#" + std::to_string(frames.size()) + " 0x";
        ASSERT_EQ(msg.rfind(index, 0), 0u) << msg;
        size_t name_at = msg.find(' ', index.size());
        ASSERT_NE(name_at, std::string::npos) << msg;
        // Counts the characters between "0x" and the space. In "#0 0x0000abcd main" the space is
        // at 13 and the index takes 5, leaving 8.
        EXPECT_GE(name_at - index.size(), 8u) << "address not padded to the pointer width: " << msg;
        frames.push_back(msg.substr(name_at + 1));
    }
    ASSERT_TRUE(saw_signal) << daemon_.raw_log();
    // app_run_once, app_run, then main, in that order.
    size_t run_once = frames.size(), run = frames.size(), main_at = frames.size();
    for (size_t i = 0; i < frames.size(); ++i) {
        // An index equal to frames.size() means not found, and the first match is kept. The
        // opening parenthesis stops "app_run(" from matching app_run_once.
        if (run_once == frames.size() && frames[i].rfind("app_run_once(", 0) == 0) run_once = i;
        if (run == frames.size() && frames[i].rfind("app_run(", 0) == 0) run = i;
        if (main_at == frames.size() && frames[i] == "main") main_at = i;
    }
    std::string all;
    for (const std::string &f : frames) all += f + "\n";
    ASSERT_LT(main_at, frames.size()) << all;
    // Since main_at is already known to be valid, this also proves app_run was found.
    ASSERT_LT(run, main_at) << all;
    EXPECT_LT(run_once, run) << all;
    // Callers follow callees, so main must come directly after app_run, while other frames may sit
    // between app_run_once and app_run.
    EXPECT_EQ(main_at, run + 1) << all;
}

INSTANTIATE_TEST_SUITE_P(Signals, BtraceDaemonTest, ::testing::Values(SIGSEGV, SIGBUS),
                         [](const auto &info) { return std::string(info.param == SIGSEGV ? "Segv" : "Bus"); });

}  // namespace
}  // namespace orvtest
