// Transaction timers on the wire: the daemon's SIP stack and transport run in
// this process on the real clock (no call or registration code can originate a
// request yet), and sipp plays a silent user agent server on loopback that
// receives and never answers. Intervals come from sipp's own receive times.
#include <gtest/gtest.h>

#include <netinet/in.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "core/app.h"
#include "harness.h"
#include "core/ksock.h"
#include "core/ktimer.h"
#include "core/log.h"
#include "phone/phone.h"
#include "sip/sipstack.h"

namespace orvtest {
namespace {

// Measures the gaps between the copies of one request that a mute sipp process receives from the
// SIP stack, and compares them with the expected retransmission timers. The fixture builds the
// stack on loopback, start_uas launches sipp on a free port, and send_request queues a request in
// a new client transaction. Nothing leaves until run_loop drives the stack. start_uas comes before
// send_request because it picks port_, and sipp is stopped before receive_times parses its message
// log for expect_intervals.
const char *k_silent_uas =
    "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n"
    "<scenario name=\"silent uas\">\n"
    "  <recv request=\"[method]\" />\n"
    "  <pause milliseconds=\"14000\"/>\n"
    "</scenario>\n";

// Receive times (ms after the first) of the messages in sipp's message log.
std::vector<long long> receive_times(const std::string &log) {
    std::vector<long long> out;
    long long first = -1;
    size_t at = 0;
    while ((at = log.find("----------------------------------------------- ", at)) != std::string::npos) {
        // The 48 characters are the dashes and the space after them, so at lands on the date.
        // Moving it here also lets both continue statements below go on to the next separator
        // instead of finding this one again.
        at += 48;
        int y, mo, d, h, mi;
        double s;
        if (sscanf(log.c_str() + at, "%d-%d-%d %d:%d:%lf", &y, &mo, &d, &h, &mi, &s) != 6) continue;
        size_t line_end = log.find('\n', at);
        // Only entries whose following line starts with these 21 characters count; other traffic
        // in the log is skipped.
        if (line_end == std::string::npos || log.compare(line_end + 1, 21, "UDP message received ") != 0) continue;
        // Milliseconds since midnight: 10:00:01.250 gives 36000 * 1000 + 1250 = 36001250.
        long long ms = (static_cast<long long>(h) * 3600 + mi * 60) * 1000 + static_cast<long long>(s * 1000.0);
        if (first < 0) first = ms;
        out.push_back(ms - first);
    }
    return out;
}

class wire_timers : public ::testing::Test {
protected:
    void SetUp() override {
        Process::options probe;
        probe.argv = {"sipp", "-v"};
        // The skip comes before anything is set up, so TearDown, which still runs after it, has to
        // cope with a phone that has no stack.
        if (geteuid() != 0 || run(probe, 5000ms).exit == std::nullopt)
            GTEST_SKIP() << "needs root and sipp (package sip-tester)";
        settings_reset();
        // Taken before a test changes the timers; TearDown restores them by index, so both places
        // must keep this order.
        saved_ = {retransmit_t1, retransmit_t2, invite_ts_exp, non_invite_ts_exp};
        if (!gs_buffer) gs_buffer = new char[GS_BUFFER_SIZE + 1]();
        // The sink holds a raw pointer to log_, so TearDown detaches it before the fixture goes
        // away.
        klog_set_sink([](const char *t, void *arg) { *static_cast<std::string *>(arg) += t; }, &log_);
        kobj_set(&a_, "app", nullptr, KOBJ_MAGIC_INPLACE, nullptr);
        ASSERT_EQ(phone_init(&a_.phone, &a_), 0);
        ASSERT_EQ(resolver_init(&a_.resolver, &a_), 0);
        ASSERT_EQ(ksock_registry_init(&a_.sockets), 0);
        ASSERT_EQ(ktimer_init(&a_.timers, &a_), 0);
        a_.phone.local_addr.sin_family = AF_INET;
        a_.phone.local_addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(phone_create_socket(&a_.phone, &a_.sockets), 0);
    }
    void TearDown() override {
        klog_set_sink(nullptr, nullptr);
        if (!a_.phone.osip) return;
        osip_t *osip = a_.phone.osip;
        for (osip_list_t *l : {&osip->osip_ict_transactions, &osip->osip_ist_transactions,
                               &osip->osip_nict_transactions, &osip->osip_nist_transactions})
            while (auto *tr = static_cast<osip_transaction_t *>(osip_list_get(l, 0))) {
                // The finished list may hold the same transaction. Its entry goes first, so that
                // the sipstack_release_one loop below never meets a freed pointer. The comparator
                // returns 0 for a match.
                klist_delete_ex(&a_.phone.finished_transactions, tr,
                                [](void *o, void *k) noexcept { return o == k ? 0 : 1; });
                // Freeing also takes the transaction off its osip list, which is why fetching
                // element 0 again reaches the next one and the loop ends.
                osip_transaction_free(tr);
            }
        while (sipstack_release_one(osip, &a_.phone.finished_transactions) == 1) {
        }
        phone_destroy(&a_.phone);
        ktimer_destroy(&a_.timers);
        klist_empty(&a_.sockets);
        resolver_destroy(&a_.resolver);
        retransmit_t1 = saved_[0];
        retransmit_t2 = saved_[1];
        invite_ts_exp = saved_[2];
        non_invite_ts_exp = saved_[3];
        settings_reset();
    }

    // Starts sipp as the silent server of `method` on a free port.
    void start_uas(Process &sipp, const std::string &method) {
        port_ = free_port();
        std::string scenario = k_silent_uas;
        scenario.replace(scenario.find("[method]"), 8, method);
        ASSERT_TRUE(write_file(sipp.dir().file("uas.xml"), scenario));
        Process::options o;
        // With -m 1 sipp quits after one call, so the scenario's pause of 14000 ms must outlast
        // the longest run, 11500 + 600 = 12100 ms.
        o.argv = {"sipp", "-sf", "uas.xml", "-i", "127.0.0.1", "-p", std::to_string(port_), "-nostdin", "-m", "1",
                  "-timeout", "30s", "-trace_msg", "-message_file", sipp.dir().file("msgs.log")};
        ASSERT_TRUE(sipp.start(o)) << sipp.error();
        std::this_thread::sleep_for(300ms);  // sipp binds in well under that
    }

    // Our request to sipp, through a client transaction of the stack.
    osip_transaction_t *send_request(const std::string &method, osip_fsm_type_t kind) {
        // The method goes into both the request line and CSeq, which must agree in a SIP request.
        std::string text = method + " sip:uas@127.0.0.1:" + std::to_string(port_) +
                           " SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:5060;branch=z9hG4bK-wire1\r\n"
                           "From: <sip:alice@127.0.0.1>;tag=w1\r\nTo: <sip:uas@127.0.0.1>\r\n"
                           "Call-ID: wire1@127.0.0.1\r\nCSeq: 1 " + method +
                           "\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n";
        osip_message_t *m = nullptr;
        osip_message_init(&m);
        if (osip_message_parse(m, text.data(), text.size()) != 0) {
            osip_message_free(m);
            return nullptr;
        }
        osip_transaction_t *tr = nullptr;
        if (sipstack_transaction_init(&tr, kind, a_.phone.osip, m) != 0) {
            // On both failure paths the message is still ours to free.
            osip_message_free(m);
            return nullptr;
        }
        osip_transaction_set_your_instance(tr, &a_);
        // This only queues the event; osip_transaction_loop in run_loop does the sending.
        osip_transaction_add_event(tr, osip_new_outgoing_sipmessage(m));
        return tr;
    }

    // The main loop's steps on the real clock for `span`; returns when the log
    // shows `until` (if given), or at the end of the span.
    void run_loop(std::chrono::milliseconds span, const std::string &until = "") {
        auto end = std::chrono::steady_clock::now() + span;
        while (std::chrono::steady_clock::now() < end) {
            osip_transaction_loop(a_.phone.osip);
            timeval delay{};
            sipstack_timers_gettimeout(a_.phone.osip, &delay);
            int wait = app_loop_timeout(&delay, ktimer_get_timeout(&a_.timers));
            // A negative or long wait becomes 20 ms, so the end of the span and the log text are
            // checked often enough for the tolerances of the tests.
            if (wait < 0 || wait > 20) wait = 20;
            phone_trans_remove(&a_.phone);
            ksock_run(&a_.sockets, wait);
            sipstack_timers_execute(a_.phone.osip);
            ktimer_run(&a_.timers);
            // log_ is not cleared here, so text logged before the call matches too.
            if (!until.empty() && log_.find(until) != std::string::npos) return;
        }
    }

    // N gaps need N + 1 receive times, and the first check returns before at could be read past
    // its end. Surplus messages pass here, so the tests check the count themselves.
    void expect_intervals(const std::vector<long long> &at, const std::vector<long long> &want) {
        ASSERT_GE(at.size(), want.size() + 1) << "too few retransmissions";
        for (size_t i = 0; i < want.size(); i++)
            EXPECT_NEAR(static_cast<double>(at[i + 1] - at[i]), static_cast<double>(want[i]), 150.0)
                << "interval " << i + 1;
    }

    app a_;
    std::string log_;
    int port_ = 0;
    std::vector<int> saved_;
};

TEST_F(wire_timers, non_invite_retransmissions_double_up_to_t2) {
    struct row {
        const char *name;
        int t1;
        // Expected gaps in ms. From 500 they double to 1000, 2000 and 4000, then stay at 4000, the
        // T2 ceiling.
        std::vector<long long> want;
    } rows[] = {
        {"default T1 500 ms", -1, {500, 1000, 2000, 4000, 4000}},
        {"RETRANSMIT_T1 = 1000", 1000, {1000, 2000, 4000, 4000}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        // gtest has already run SetUp once. Each row tears that down and builds a new stack, so no
        // transaction or timer value carries over; gtest's own TearDown cleans up after the last
        // row.
        TearDown();
        SetUp();
        set_osip_timer_value(r.t1, -1, -1, -1);
        Process sipp("sipp-uas");
        ASSERT_NO_FATAL_FAILURE(start_uas(sipp, "OPTIONS"));
        ASSERT_NE(send_request("OPTIONS", NICT), nullptr);
        long long total = 0;
        for (long long w : r.want) total += w;
        // The extra 600 ms lets the last expected copy arrive, yet ends well before another is due
        // 4000 ms later, so the exact count below is meaningful.
        run_loop(std::chrono::milliseconds(total + 600));
        sipp.stop(500ms);
        auto at = receive_times(read_file(sipp.dir().file("msgs.log")));
        expect_intervals(at, r.want);
        EXPECT_EQ(at.size(), r.want.size() + 1) << "no more sends within the span";
    }
}

TEST_F(wire_timers, an_invite_client_transaction_lives_invite_ts_exp) {
    set_osip_timer_value(-1, -1, -1, 5000);
    Process sipp("sipp-uas");
    ASSERT_NO_FATAL_FAILURE(start_uas(sipp, "INVITE"));
    ASSERT_NE(send_request("INVITE", ICT), nullptr);
    auto start = std::chrono::steady_clock::now();
    // The 9000 ms only bound a transaction that fails to end; normally the log text returns
    // control at about 5000 ms, and that moment gives the measured lifetime.
    run_loop(9000ms, "transaction killed!");
    auto lived = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    sipp.stop(500ms);
    ASSERT_NE(log_.find("transaction killed!"), std::string::npos) << "the INVITE transaction never ended";
    EXPECT_NEAR(static_cast<double>(lived.count()), 5000.0, 300.0);
    // Timer A doubles from T1: sends at 0, 0.5, 1.5 and 3.5 s, none after the end.
    auto at = receive_times(read_file(sipp.dir().file("msgs.log")));
    expect_intervals(at, {500, 1000, 2000});
    EXPECT_EQ(at.size(), 4u);
}

}  // namespace
}  // namespace orvtest
