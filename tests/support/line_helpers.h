// Shared pieces of the line and UI-link tests: an app with one group and one
// line whose UI texts are caught in its socket's send queue, a fake clock for the
// timers, and a table that records every event posted to a line.
#pragma once

#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "phone/alias.h"
#include "core/app.h"
#include "phone/group.h"
#include "core/ksock.h"
#include "core/ktimer.h"
#include "line/line.h"
#include "core/log.h"
#include "ui/uitrans.h"

namespace line_test {

// ---- fake clock ----------------------------------------------------------------------

inline timeval &fake_now() {
    static timeval now{1000000, 0};
    return now;
}
inline int fake_clock(struct timeval *tv) {
    *tv = fake_now();
    return 0;
}
inline void advance_ms(long long ms) {
    long long us = static_cast<long long>(fake_now().tv_usec) + ms * 1000;
    fake_now().tv_sec += static_cast<time_t>(us / 1000000);
    fake_now().tv_usec = static_cast<suseconds_t>(us % 1000000);
}

// ---- log capture ---------------------------------------------------------------------

class log_capture_guard {
public:
    log_capture_guard() { klog_set_sink(&log_capture_guard::sink, this); }
    ~log_capture_guard() { klog_set_sink(nullptr, nullptr); }
    const std::string &text() const { return text_; }
    bool has(const std::string &s) const { return text_.find(s) != std::string::npos; }

private:
    static void sink(const char *t, void *arg) { static_cast<log_capture_guard *>(arg)->text_ += t; }
    std::string text_;
};

// ---- a table that records events -------------------------------------------------------

inline std::vector<int> &recorded() {
    static std::vector<int> events;
    return events;
}
template <int E>
int record(line *) {
    recorded().push_back(E);
    return 0;
}
// Every event accepted in every state the tests use; the state stays as it is.
#define LT_ROW(E) {E, record<E>, 0}
inline constexpr line_op_row recording_rows[] = {
    LT_ROW(LUE_HOOK_ON), LT_ROW(LUE_HOOK_OFF), LT_ROW(LUE_HOOK_FLASH), LT_ROW(LUE_HOLD),
    LT_ROW(LUE_TRANSFER), LT_ROW(LUE_TRANSFER_EX), LT_ROW(LUE_BLIND_TRANSFER), LT_ROW(LUE_INPUT),
    LT_ROW(LUE_LOCAL_CONF), LT_ROW(LUE_LOGIN), LT_ROW(LUE_LOGOUT), LT_ROW(LUE_T38),
    LT_ROW(LUE_KEEP_HOLD), LT_ROW(LUE_KEEP_REJECT), LT_ROW(LUE_KEEP_WAIT), LT_ROW(LUE_DROP_ANSWER),
    LT_ROW(LUE_HOLD_ANSWER), LT_ROW(LUE_RETRIEVE), LT_ROW(LUE_DND), LT_ROW(LUE_HW_FAIL),
    LT_ROW(LUE_HW_OK), LT_ROW(LNE_LOCAL_TIMEOUT), LT_ROW(LNE_NOANSWER_FORWARD),
    LT_ROW(LNE_CALLER_DROP_CALL), LT_ROW(LNE_CT_WT_TIMEOUT), {0, nullptr, 0},
};
#undef LT_ROW
inline constexpr line_state_entry recording_entries[] = {{0, recording_rows}, {0, nullptr}};
inline constexpr line_state_handle_t recording_handle = {recording_entries, nullptr};

// ---- the line under test ----------------------------------------------------------------

class line_fixture : public ::testing::Test {
protected:
    void SetUp() override {
        settings_reset();
        if (!gs_buffer) gs_buffer = new char[GS_BUFFER_SIZE + 1]();
        kobj_set(&a, "app", nullptr, KOBJ_MAGIC_INPLACE, nullptr);
        ASSERT_EQ(phone_init(&a.phone, &a), 0);
        ksock_registry_init(&a.sockets);
        ktimer_init(&a.timers, &a);
        g = group_create(&a.phone);
        ASSERT_TRUE(g);
        klist_push_back(&a.phone.groups, g);
        l = line_create(g);
        ASSERT_TRUE(l);
        klist_push_back(&g->lines, l);
        l->id = 1;
        l->ui_peer_path = "/nonexistent/ui-peer";
        // The texts for the UI stay queued on this socket for the test to read.
        ui_fd = eventfd(0, EFD_NONBLOCK);
        ASSERT_GE(ui_fd, 0);
        ASSERT_EQ(ksock_register(&a.sockets, ui_fd, ui_trans_send, ui_trans_recv, ui_trans_error, l), 0);
        l->ui_sock = ui_fd;
        recorded().clear();
        ktimer_set_clock(fake_clock);
    }
    void TearDown() override {
        ktimer_set_clock(nullptr);
        phone_destroy(&a.phone);
        ktimer_destroy(&a.timers);
        klist_empty(&a.sockets);
        if (ui_fd >= 0) close(ui_fd);
        settings_reset();
    }

    // The texts queued for the UI since the last call, NUL removed.
    std::vector<std::string> sent() {
        std::vector<std::string> out;
        ksock *s = ksock_find(&a.sockets, ui_fd);
        if (!s) return out;
        while (auto *b = static_cast<send_buf *>(klist_pop(&s->send_queue))) {
            std::string t(b->data.begin(), b->data.end());
            EXPECT_FALSE(t.empty());
            if (!t.empty()) {
                EXPECT_EQ(t.back(), '\0') << "every text ends with its NUL";
                t.pop_back();
            }
            out.push_back(t);
            send_buf_destroy(b);
        }
        return out;
    }

    alias *add_alias(int id, int reg_state) {
        alias *al = alias_create(g);
        al->i_id = id;
        al->i_reg_state = reg_state;
        klist_push_back(&g->aliases, al);
        return al;
    }

    app a;
    group *g = nullptr;
    line *l = nullptr;
    int ui_fd = -1;
};

}  // namespace line_test
