// The far end's BYE through the real transport and SIP stack: what is
// answered, which call ends and who ends it. The line runs its real table, so
// the handler that takes LNE_CALL_END destroys the current call; the sanitizers
// catch a second destroy or a read of the destroyed call.
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "core/app.h"
#include "sip/request.h"
#include "support/call_helpers.h"

namespace {

using namespace call_test;

class bye_fixture : public call_fixture {
protected:
    void SetUp() override {
        call_fixture::SetUp();
        if (HasFatalFailure()) return;
        add_alias(0, 1, "1001");
    }
    // A call of the line whose dialog the far end's BYE names; its INVITE.
    std::string answered_call() {
        std::string inv = connected_call();
        wire(50);
        EXPECT_TRUE(l->call && l->call->dialog);
        return inv;
    }
    // The far end's BYE inside the dialog of that INVITE.
    std::string bye_for(const std::string &inv, const std::string &call_id = "") const {
        std::string to = header(inv, "To");
        return "BYE sip:1001@127.0.0.1:" + std::to_string(sip_port()) + " SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" +
               std::to_string(peer_port()) + ";branch=z9hG4bKfarbye" + std::to_string(++byes) +
               "\r\nFrom: " + to + ";tag=far1\r\nTo: " + header(inv, "From") + "\r\nCall-ID: " +
               (call_id.empty() ? header(inv, "Call-ID") : call_id) + "\r\nCSeq: 7 BYE\r\nMax-Forwards: 70\r\n" +
               "Content-Length: 0\r\n\r\n";
    }
    // The status lines of what went to the far end.
    std::vector<std::string> answers() {
        std::vector<std::string> out;
        for (const auto &m : wire()) out.push_back(first_line(m));
        return out;
    }
    mutable int byes = 0;
};

// The line's current call: answered 200 and ended by the line handler, which
// closes its gateway session; the call record is gone, destroyed once, also
// when the line still listed the call among its pending calls.
TEST_F(bye_fixture, current_call_is_ended_once_by_its_line) {
    for (bool listed : {false, true}) {
        SCOPED_TRACE(listed ? "also listed as pending" : "current only");
        std::string inv = answered_call();
        ASSERT_TRUE(l->call);
        ASSERT_GE(l->call->session_id, 0) << "the call has its gateway session";
        l->state = LS_CONNECTED;
        if (listed) klist_push_back(&l->calls, l->call);
        deliver(bye_for(inv));
        EXPECT_EQ(answers(), (std::vector<std::string>{"SIP/2.0 200 OK"}));
        EXPECT_EQ(l->call, nullptr);
        EXPECT_EQ(l->calls.count, 0);
        EXPECT_EQ(l->state, LS_CALL_END);
        EXPECT_EQ(gw.open_sessions(0), 0) << "no gateway session left";
        l->state = LS_IDLE;
    }
}

// A pending call (held here, the line busy with nothing else): its session
// closes, it leaves the pending calls; while the line is holding it stays
// listed, media closed.
TEST_F(bye_fixture, pending_call_is_ended_here_unless_the_line_holds_it) {
    struct row {
        const char *what;
        int state;
        int left_listed;
    } rows[] = {{"line idle", LS_IDLE, 0}, {"line holding", LS_HOLDING, 1}};
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        std::string inv = answered_call();
        ASSERT_TRUE(l->call);
        call *c = std::exchange(l->call, nullptr);
        c->kind = CALL_KIND_HELD;
        klist_push_back(&l->calls, c);
        l->state = r.state;
        deliver(bye_for(inv));
        EXPECT_EQ(answers(), (std::vector<std::string>{"SIP/2.0 200 OK"}));
        EXPECT_EQ(l->calls.count, r.left_listed);
        EXPECT_EQ(gw.open_sessions(0), 0) << "no gateway session left";
        if (r.left_listed) {
            EXPECT_EQ(static_cast<call *>(klist_first(&l->calls))->session_id, -1);
        }
        klist_empty(&l->calls);
        l->state = LS_IDLE;
    }
}

// A BYE for no call: 481, or 200 in provider mode 1; nothing of the line's
// call is touched.
TEST_F(bye_fixture, bye_for_no_call_is_481_or_200_in_provider_mode) {
    std::string inv = answered_call();
    l->state = LS_CONNECTED;
    for (int pmode : {0, 1}) {
        SCOPED_TRACE(pmode);
        gi_pmode = pmode;
        deliver(bye_for(inv, "stranger-" + std::to_string(pmode) + "@127.0.0.1"));
        auto got = answers();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].rfind(pmode == 1 ? "SIP/2.0 200" : "SIP/2.0 481", 0), 0u) << got[0];
        ASSERT_TRUE(l->call);
        EXPECT_GE(l->call->session_id, 0);
        EXPECT_EQ(l->state, LS_CONNECTED);
    }
    gi_pmode = 0;
}

}  // namespace
