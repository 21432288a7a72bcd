// Ending calls: hang-up by the user and by the far end while connected or
// answered on hold, DTMF, and the call-end state, in the three dialects; the
// auto-idle and call-end timers on the fake clock; records of long calls.
#include <string>
#include <vector>

#include "line/connected.h"
#include "support/call_api_fake.h"

namespace {

using namespace line_test;
using fe = far_end;
using texts = std::vector<std::string>;

// Rows and checks compare the whole list of texts, so this expected value means that nothing at
// all was sent, not merely nothing of interest.
const texts none = {};
// A call answered 65 s before the fake calendar clock's 1700000000.
constexpr long long answered_at = 1699999935;
// The length is the fake clock's now minus the answer time: 1700000000 - 1699999935 = 65. Both
// dialects' records carry the same figures, here as one line and below as a block of headers.
const std::string cdr0_65 = "CDR O 789 \"Bob\" 1699999935 65";
const std::string cdr2_65 =
    "INFO CCP/1.0\ninfo-type: CDR\ndirection: OUT\nnumber: 789\nname: Bob\nstart: 1699999935\nduration: 65\n\n";

// Adds nothing to its base; the separate name gives the table below a test suite of its own to be
// instantiated for.
class ending : public flows {};

TEST_P(ending, follows_the_table) { run(GetParam()); }

// The bool is true only in the two digit rows, where the call goes on. When the user hangs up an
// answered call, the far end has to be told with a BYE; when the far end ended it, only the media
// is left to close. The LS_CALL_END rows have no call any more, so they cause no call operation
// and no record. Dialect 1 sends no record in any row, dialect 0 puts it last, and dialect 2 puts
// it before the state text.
const flow_case ending_cases[] = {
    // ---- LS_CONNECTED
    {"connected_hook_off_d0", 0, LS_CONNECTED, LUE_HOOK_OFF, fe::answered, {"idle", "SCRI", "LED:OFF", cdr0_65},
     LS_IDLE, {"bye"}, false, {.started = answered_at}},
    {"connected_hook_off_d1", 1, LS_CONNECTED, LUE_HOOK_OFF, fe::answered, none, LS_IDLE, {"bye"}, false,
     {.started = answered_at}},
    {"connected_hook_off_d2", 2, LS_CONNECTED, LUE_HOOK_OFF, fe::answered,
     {cdr2_65, LT_STATE("IDLE", "pending: \n")}, LS_IDLE, {"bye"}, false, {.started = answered_at}},
    {"connected_digits_d0", 0, LS_CONNECTED, LUE_INPUT, fe::answered, none, LS_CONNECTED, {"dtmf 5#"}, true,
     {.input = "5#"}},
    {"connected_digits_d2", 2, LS_CONNECTED, LUE_INPUT, fe::answered, {LT_STATE("CONNECTED", "")}, LS_CONNECTED,
     {"dtmf *"}, true, {.input = "*"}},
    {"connected_far_end_hangs_up_d0", 0, LS_CONNECTED, LNE_CALL_END, fe::answered,
     {"bz", "display CALL END", cdr0_65}, LS_CALL_END, {"close_media"}, false, {.started = answered_at}},
    {"connected_far_end_hangs_up_d1", 1, LS_CONNECTED, LNE_CALL_END, fe::answered, {"REASON CALLEND", "hu"},
     LS_CALL_END, {"close_media"}, false, {.started = answered_at}},
    {"connected_far_end_hangs_up_d2", 2, LS_CONNECTED, LNE_CALL_END, fe::answered,
     {cdr2_65, LT_STATE("CALL-END", "")}, LS_CALL_END, {"close_media"}, false, {.started = answered_at}},

    // ---- answered with a held offer, never connected here
    {"held_on_dialing_hook_off_d0", 0, LS_HELD_ON_DIALING, LUE_HOOK_OFF, fe::answered,
     {"idle", "SCRI", "LED:OFF", cdr0_bob}, LS_IDLE, {"bye"}, false},
    {"held_on_ringing_hook_off_d2", 2, LS_HELD_ON_REMOTE_RINGING, LUE_HOOK_OFF, fe::answered,
     {cdr2_bob, LT_STATE("IDLE", "pending: \n")}, LS_IDLE, {"bye"}, false},
    {"held_on_dialing_far_end_hangs_up_d0", 0, LS_HELD_ON_DIALING, LNE_CALL_END, fe::answered,
     {"bz", "display CALL END", cdr0_bob}, LS_CALL_END, {"close_media"}, false},
    {"held_on_ringing_far_end_hangs_up_d1", 1, LS_HELD_ON_REMOTE_RINGING, LNE_CALL_END, fe::answered,
     {"REASON CALLEND", "hu"}, LS_CALL_END, {"close_media"}, false},
    {"held_on_dialing_far_end_hangs_up_d2", 2, LS_HELD_ON_DIALING, LNE_CALL_END, fe::answered,
     {cdr2_bob, LT_STATE("CALL-END", "")}, LS_CALL_END, {"close_media"}, false},

    // ---- LS_CALL_END
    {"call_end_hook_off_d0", 0, LS_CALL_END, LUE_HOOK_OFF, fe::none, {"idle", "SCRI", "LED:OFF"}, LS_IDLE, {}, false},
    {"call_end_hook_off_d1", 1, LS_CALL_END, LUE_HOOK_OFF, fe::none, none, LS_IDLE, {}, false},
    {"call_end_hook_off_d2", 2, LS_CALL_END, LUE_HOOK_OFF, fe::none, {LT_STATE("IDLE", "pending: \n")}, LS_IDLE, {},
     false},
    {"call_end_over_d0", 0, LS_CALL_END, LNE_LOCAL_TIMEOUT, fe::none, {"idle", "SCRI", "LED:OFF"}, LS_IDLE, {},
     false},
    {"call_end_over_d2", 2, LS_CALL_END, LNE_LOCAL_TIMEOUT, fe::none, {LT_STATE("IDLE", "pending: \n")}, LS_IDLE, {},
     false},
    {"call_end_registration_lost_d0", 0, LS_CALL_END, LNE_DISCONNECT, fe::none, none, LS_DIAL_ERROR, {}, false},
    {"call_end_registration_lost_d2", 2, LS_CALL_END, LNE_DISCONNECT, fe::none, {LT_STATE("DIAL-ERROR", "")},
     LS_DIAL_ERROR, {}, false},
};

// The row's name becomes the test's name, so it must be unique in the table and consist of
// letters, digits and underscores only.
INSTANTIATE_TEST_SUITE_P(line, ending, ::testing::ValuesIn(ending_cases),
                         [](const ::testing::TestParamInfo<flow_case> &i) { return std::string(i.param.name); });

using ending_call = call_api_fixture;

// The far end's BYE: with auto-idle the line goes idle on its own after that
// many ms; without it the line waits in LS_CALL_END for the user.
TEST_F(ending_call, auto_idle_after_the_far_end_hangs_up) {
    // The first two rows sit one millisecond either side of the 5000 ms limit. In the third, 0
    // turns auto-idle off, and even ten minutes later the line has not moved.
    struct {
        int auto_idle;
        long long wait_ms;
        int end;
    } cases[] = {{5000, 4999, LS_CALL_END}, {5000, 5001, LS_IDLE}, {0, 600000, LS_CALL_END}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.auto_idle) + " after " + std::to_string(c.wait_ms));
        gi_auto_idle = c.auto_idle;
        l->state = LS_CONNECTED;
        place_call(fe::answered);
        line_post(l, LNE_CALL_END);
        ASSERT_EQ(l->state, LS_CALL_END);
        // The line has let go of the call as soon as it enters LS_CALL_END; the timer that follows
        // concerns the line alone.
        EXPECT_EQ(l->call, nullptr);
        // Drops the texts of the call end itself, so that the check after the wait sees only what
        // the timer caused.
        sent();
        advance_ms(c.wait_ms);
        ktimer_run(&a.timers);
        EXPECT_EQ(l->state, c.end);
        EXPECT_EQ(sent(), c.end == LS_IDLE ? texts({"idle", "SCRI", "LED:OFF"}) : none);
        // Whatever is left armed goes with the hang-up.
        line_post(l, LUE_HOOK_OFF);
        // In the 4999 ms case the auto-idle timer is still waiting here. If the hang-up left it
        // armed, it could fire in the next round, which uses the same line.
        EXPECT_EQ(a.timers.items.count, 0);
        sent();
    }
}

// The call was answered but the line never reached LS_CONNECTED. The two waits add up to 30001 ms:
// still in LS_CALL_END at 29999 ms, idle just after 30 s, which pins the call-end time-out from
// both sides.
TEST_F(ending_call, held_call_ended_by_the_far_end_gets_the_call_end_treatment) {
    l->state = LS_HELD_ON_DIALING;
    place_call(fe::answered);
    line_post(l, LNE_CALL_END);
    sent();
    advance_ms(29999);
    ktimer_run(&a.timers);
    EXPECT_EQ(l->state, LS_CALL_END);
    advance_ms(2);
    ktimer_run(&a.timers);
    EXPECT_EQ(l->state, LS_IDLE);
    EXPECT_EQ(sent(), (texts{"idle", "SCRI", "LED:OFF"}));
}

// Start and length of a call are 64-bit values all the way to the text: a call
// answered in 2033 that lasts past 2^31 s still shows its true figures.
TEST_F(ending_call, long_calls_keep_their_figures) {
    // With a 32-bit time_t the cast of 5000000000 below would lose its upper bits, and the
    // expected figures could not come out.
    if (sizeof(time_t) < 8) GTEST_SKIP() << "this platform's clock cannot show a time past 2038";
    // Dialect 1 is left out because it sends no record when a call ends.
    for (int d : {0, 2}) {
        gi_old_ui = d;
        l->state = LS_CONNECTED;
        place_call(fe::answered)->start_time = 2000000000LL;
        // The call lasts 5000000000 - 2000000000 = 3000000000 s, more than 2^31 = 2147483648, and
        // it ends past 2^32, so a 32-bit step for either the length or the end time would show in
        // the text.
        fake_wall().tv_sec = static_cast<time_t>(5000000000LL);
        line_post(l, LUE_HOOK_OFF);
        const texts got = sent();
        // Stops the test here if nothing was sent, since back() and front() below are undefined on
        // an empty vector.
        ASSERT_FALSE(got.empty());
        if (d == 0)
            EXPECT_EQ(got.back(), "CDR O 789 \"Bob\" 2000000000 3000000000");
        else
            EXPECT_EQ(got.front(), "INFO CCP/1.0\ninfo-type: CDR\ndirection: OUT\nnumber: 789\nname: Bob\n"
                                   "start: 2000000000\nduration: 3000000000\n\n");
    }
}

TEST_F(ending_call, duration_of_a_call) {
    call c;
    ASSERT_EQ(call_init(&c, l), 0);
    c.end_time = 1700000100LL;
    // A start_time of 0 marks a call that was not answered. Without that case the plain difference
    // would give 1700000100 s.
    EXPECT_EQ(call_duration(&c), 0) << "never answered";
    c.start_time = 1700000000LL;
    EXPECT_EQ(call_duration(&c), 100);
    // The difference is exactly 2^32, which would become 0 if it passed through a 32-bit integer.
    c.start_time = 1LL;
    c.end_time = 4294967297LL;
    EXPECT_EQ(call_duration(&c), 4294967296LL);
    // A missing call counts as length 0, so callers may ask without checking first.
    EXPECT_EQ(call_duration(nullptr), 0);
    call_destroy(&c);
    sent();
}

}  // namespace
