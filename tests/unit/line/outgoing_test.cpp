// Placing a call: each handler's texts in the three dialects, the next state,
// and which signalling or media operation it used; then the timers (caller drop,
// busy treatment, flash) on the fake clock and whole call flows.
#include <string>
#include <vector>

#include "support/call_api_fake.h"

namespace {

using namespace line_test;
using fe = far_end;
using texts = std::vector<std::string>;

// Runs a phone line through placing a call, from dialling until it is answered, refused, timed out
// or abandoned. A table of single transitions comes first: each row puts a line in a state, feeds
// it one event and lists what must follow. The call_flow tests then chain events through line_post
// on one line, where state, call and timers carry over from step to step. They look at two
// records: sent() hands over the texts for the UI and empties itself, while ops() keeps growing
// until a test clears it. Time stands still unless a test moves it, and a due timer acts only once
// ktimer_run is called.
const texts none = {};
const texts pending_d0 = {"SCRI", "LED:OFF"};

// An empty class of its own is needed because gtest ties parameters to the fixture class: the
// table below then feeds only this suite and not others built on flows.
class outgoing : public flows {};

// One table row arrives per test, so a failing row is reported under its own name and the
// remaining rows still run.
TEST_P(outgoing, follows_the_table) { run(GetParam()); }

// A row reads: name, dialect, start state, event, how far the far end has got, expected texts,
// next state, expected operations, a flag, then settings that differ from the defaults. The flag
// is true exactly in the rows where a call was placed and neither CANCEL nor BYE ended it. Text
// order is part of the expectation and differs by state: a refusal in LS_DIALING gives "display
// ..." before "bz", but in LS_REMOTE_RINGING "bz" comes first. LUE_HOOK_OFF is the user hanging
// up, so before an answer it leads to "cancel" and after one to "bye".
const flow_case outgoing_cases[] = {
    // ---- dialling
    {"dial_d0_trims_the_pound", 0, LS_DIAL, LUE_INPUT, fe::none, {"ss", "display CONNECTING 789"}, LS_DIALING,
     {"invite 789"}, false, {.input = "789#"}},
    {"dial_d0_pound_as_digit", 0, LS_DIAL, LUE_INPUT, fe::none, {"ss", "display CONNECTING 789#"}, LS_DIALING,
     {"invite 789#"}, false, {.input = "789#", .pound_as_digit = 1}},
    {"dial_d0_own_ringback", 0, LS_DIAL, LUE_INPUT, fe::none, {"ss", "display CONNECTING 789", "wt"}, LS_DIALING,
     {"invite 789"}, false, {.input = "789", .virtual_rb = 1}},
    {"dial_d1", 1, LS_DIAL, LUE_INPUT, fe::none, none, LS_DIALING, {"invite 789"}, false, {.input = "789"}},
    {"dial_d2", 2, LS_DIAL, LUE_INPUT, fe::none, {LT_STATE("DIALING", "number: 789\n")}, LS_DIALING, {"invite 789"},
     false, {.input = "789"}},
    {"dial_unregistered_line_d0", 0, LS_DIAL_ERROR, LUE_INPUT, fe::none, {"ss", "display CONNECTING 55"},
     LS_DIALING, {"invite 55"}, false, {.input = "55"}},
    {"dial_no_account_d0", 0, LS_DIAL, LUE_INPUT, fe::none, {"ss", "display NOT REGISTERED", "bz"}, LS_DIAL,
     {"invite 789"}, false, {.input = "789", .invite_result = -2}},
    {"dial_failure_d0", 0, LS_DIAL_ERROR, LUE_INPUT, fe::none, {"ss", "display LINE ERROR", "bz"}, LS_DIAL_ERROR,
     {"invite 789"}, false, {.input = "789", .invite_result = -1}},
    {"dial_failure_d2_no_report", 2, LS_DIAL, LUE_INPUT, fe::none, none, LS_DIAL, {"invite 789"}, false,
     {.input = "789", .invite_result = -1}},
    {"dial_failure_d1", 1, LS_DIAL, LUE_INPUT, fe::none, none, LS_DIAL, {"invite 789"}, false,
     {.input = "789", .invite_result = -2}},

    // ---- LS_DIALING
    {"dialing_hook_off_d0", 0, LS_DIALING, LUE_HOOK_OFF, fe::no_dialog, {"idle", "SCRI", "LED:OFF", cdr0_number},
     LS_IDLE, {"cancel"}, false},
    {"dialing_hook_off_d2", 2, LS_DIALING, LUE_HOOK_OFF, fe::ringing, {cdr2_bob, LT_STATE("IDLE", "")}, LS_IDLE,
     {"cancel"}, false},
    {"dialing_hook_off_d1", 1, LS_DIALING, LUE_HOOK_OFF, fe::no_dialog, none, LS_IDLE, {"cancel"}, false},
    {"dialing_timeout_d0", 0, LS_DIALING, LNE_TIMEOUT, fe::no_dialog, {"display CALL END", "bz", cdr0_number},
     LS_CALL_END, {"cancel"}, false},
    {"dialing_timeout_d1", 1, LS_DIALING, LNE_TIMEOUT, fe::no_dialog, {"REASON CALLEND", "hu"}, LS_CALL_END,
     {"cancel"}, false},
    {"dialing_timeout_d2", 2, LS_DIALING, LNE_TIMEOUT, fe::ringing,
     {cdr2_bob, LT_STATE("CALL-END", "reason: TIME OUT\n")}, LS_CALL_END, {"cancel"}, false},
    {"dialing_busy_404_d0", 0, LS_DIALING, LNE_REMOTE_BUSY, fe::ringing, {"display VACANT NUMBER", "bz", cdr0_bob},
     LS_REMOTE_BUSY, {}, true, {.last_error = 404}},
    {"dialing_busy_486_d0", 0, LS_DIALING, LNE_REMOTE_BUSY, fe::ringing, {"display LINE BUSY", "bz", cdr0_bob},
     LS_REMOTE_BUSY, {}, true, {.last_error = 486}},
    {"dialing_busy_408_d0", 0, LS_DIALING, LNE_REMOTE_BUSY, fe::ringing, {"display NO ANSWER", "bz", cdr0_bob},
     LS_REMOTE_BUSY, {}, true, {.last_error = 408}},
    {"dialing_busy_484_d0", 0, LS_DIALING, LNE_REMOTE_BUSY, fe::no_dialog,
     {"display PARTIAL DIAL", "bz", cdr0_number}, LS_REMOTE_BUSY, {}, true, {.last_error = 484}},
    {"dialing_busy_without_code_d0", 0, LS_DIALING, LNE_REMOTE_BUSY, fe::no_dialog,
     {"display LINE BUSY", "bz", cdr0_number}, LS_REMOTE_BUSY, {}, true},
    {"dialing_busy_nameless_d0_no_record", 0, LS_DIALING, LNE_REMOTE_BUSY, fe::no_dialog, {"display LINE BUSY", "bz"},
     LS_REMOTE_BUSY, {}, true, {.dial_number = ""}},
    {"dialing_busy_d1", 1, LS_DIALING, LNE_REMOTE_BUSY, fe::ringing, {"REASON LINEBUSY", "hu"}, LS_REMOTE_BUSY, {},
     true, {.last_error = 404}},
    {"dialing_busy_d2", 2, LS_DIALING, LNE_REMOTE_BUSY, fe::ringing,
     {cdr2_bob, LT_STATE("REMOTE-BUSY", "VACANT NUMBER\n")}, LS_REMOTE_BUSY, {}, true, {.last_error = 404}},
    {"dialing_ringing_d0", 0, LS_DIALING, LNE_REMOTE_RINGING, fe::ringing, {"wt"}, LS_REMOTE_RINGING, {}, true},
    {"dialing_ringing_d1", 1, LS_DIALING, LNE_REMOTE_RINGING, fe::ringing, {"wt"}, LS_REMOTE_RINGING, {}, true},
    {"dialing_ringing_d2", 2, LS_DIALING, LNE_REMOTE_RINGING, fe::ringing, {LT_STATE("REMOTE-RINGING", "")},
     LS_REMOTE_RINGING, {}, true},
    {"dialing_early_media_d0", 0, LS_DIALING, LNE_REMOTE_IN_PROG, fe::ringing, {"ss"}, LS_REMOTE_IN_PROG,
     {"init_media 0 0"}, true},
    {"dialing_early_media_own_ringback", 0, LS_DIALING, LNE_REMOTE_IN_PROG, fe::ringing, none, LS_REMOTE_IN_PROG,
     {}, true, {.virtual_rb = 1}},
    {"dialing_answer_d0", 0, LS_DIALING, LNE_REMOTE_ANSWER, fe::answered,
     {"ss", "callstate 789,Bob,0", "SCRI", "LED:OFF", "CONNECTED"}, LS_CONNECTED, {"ack", "init_media 0 0"}, true},
    {"dialing_answer_d1", 1, LS_DIALING, LNE_REMOTE_ANSWER, fe::answered, none, LS_CONNECTED,
     {"ack", "init_media 0 0"}, true},
    {"dialing_answer_d2", 2, LS_DIALING, LNE_REMOTE_ANSWER, fe::answered,
     {LT_STATE("CONNECTED", "number: 789\nname: Bob\nduration: 0\npending: \n")}, LS_CONNECTED,
     {"ack", "init_media 0 0"}, true},
    {"dialing_answer_d0_multi_account", 0, LS_DIALING, LNE_REMOTE_ANSWER, fe::answered,
     {"ss", "callstate 789,Bob,0", "SCRI", "LED:OFF", "LINEX NOPEND", "CONNECTED", "LINE2 USED 789"}, LS_CONNECTED,
     {"ack", "init_media 0 0"}, true, {.mul_svr = 1}},
    {"dialing_answer_d1_multi_account", 1, LS_DIALING, LNE_REMOTE_ANSWER, fe::answered, {"LINE2 USED 789"},
     LS_CONNECTED, {"ack", "init_media 0 0"}, true, {.mul_svr = 1}},
    {"dialing_answered_on_hold", 0, LS_DIALING, LNE_HELD, fe::answered, none, LS_HELD_ON_DIALING, {"ack"}, true},
    {"dialing_flash_waits_for_its_timers", 0, LS_DIALING, LUE_HOOK_FLASH, fe::ringing, none, LS_DIALING, {}, true},
    {"dialing_no_row_for_call_end", 0, LS_DIALING, LNE_CALL_END, fe::ringing, none, LS_DIALING, {}, true},

    // ---- LS_REMOTE_RINGING
    {"ringing_hook_off_d0", 0, LS_REMOTE_RINGING, LUE_HOOK_OFF, fe::ringing, {"idle", "SCRI", "LED:OFF", cdr0_bob},
     LS_IDLE, {"cancel"}, false},
    {"ringing_hook_off_d2", 2, LS_REMOTE_RINGING, LUE_HOOK_OFF, fe::ringing,
     {cdr2_bob, LT_STATE("IDLE", "pending: \n")}, LS_IDLE, {"cancel"}, false},
    {"ringing_answer_d0", 0, LS_REMOTE_RINGING, LNE_REMOTE_ANSWER, fe::answered,
     {"ss", "callstate 789,Bob,0", "SCRI", "LED:OFF", "CONNECTED"}, LS_CONNECTED, {"ack", "init_media 0 0"}, true},
    {"ringing_answer_after_early_media", 0, LS_REMOTE_RINGING, LNE_REMOTE_ANSWER, fe::answered,
     {"ss", "callstate 789,Bob,0", "SCRI", "LED:OFF", "CONNECTED"}, LS_CONNECTED,
     {"ack", "disable_media", "set_channel_info", "enable_media"}, true, {.early_media = 1}},
    {"ringing_answer_after_early_media_t38", 0, LS_REMOTE_RINGING, LNE_REMOTE_ANSWER, fe::answered,
     {"ss", "callstate 789,Bob,0", "SCRI", "LED:OFF", "CONNECTED"}, LS_CONNECTED,
     {"ack", "disable_media", "set_t38_channel_info 1", "enable_media"}, true,
     {.early_media = 1, .line_t38 = 1, .call_t38 = 1}},
    {"ringing_answer_t38_call", 1, LS_REMOTE_RINGING, LNE_REMOTE_ANSWER, fe::answered, none, LS_CONNECTED,
     {"ack", "init_t38_media 0 1"}, true, {.line_t38 = 1, .call_t38 = 1}},
    {"ringing_answer_t38_line_audio_call", 1, LS_REMOTE_RINGING, LNE_REMOTE_ANSWER, fe::answered, none,
     LS_CONNECTED, {"ack", "init_media 0 0"}, true, {.line_t38 = 1}},
    {"ringing_answer_t38_call_on_audio_line", 1, LS_REMOTE_RINGING, LNE_REMOTE_ANSWER, fe::answered, none,
     LS_CONNECTED, {"ack", "init_media 0 0"}, true, {.call_t38 = 1}},
    {"ringing_timeout_d0", 0, LS_REMOTE_RINGING, LNE_TIMEOUT, fe::ringing, {"display CALL END", "bz", cdr0_bob},
     LS_CALL_END, {"cancel"}, false},
    {"ringing_caller_drop_d0", 0, LS_REMOTE_RINGING, LNE_CALLER_DROP_CALL, fe::ringing,
     {"display CALL END", "bz", cdr0_bob}, LS_CALL_END, {"cancel"}, false},
    {"ringing_caller_drop_d2", 2, LS_REMOTE_RINGING, LNE_CALLER_DROP_CALL, fe::ringing,
     {cdr2_bob, LT_STATE("CALL-END", "reason: TIME OUT\n")}, LS_CALL_END, {"cancel"}, false},
    {"ringing_busy_d0", 0, LS_REMOTE_RINGING, LNE_REMOTE_BUSY, fe::ringing, {"bz", "display VACANT NUMBER", cdr0_bob},
     LS_REMOTE_BUSY, {}, true, {.last_error = 404}},
    {"ringing_busy_d1", 1, LS_REMOTE_RINGING, LNE_REMOTE_BUSY, fe::ringing, {"REASON LINEBUSY", "hu"},
     LS_REMOTE_BUSY, {}, true},
    {"ringing_busy_d2", 2, LS_REMOTE_RINGING, LNE_REMOTE_BUSY, fe::ringing,
     {cdr2_bob, LT_STATE("REMOTE-BUSY", "reason: LINE BUSY")}, LS_REMOTE_BUSY, {}, true},
    {"ringing_flash", 0, LS_REMOTE_RINGING, LUE_HOOK_FLASH, fe::ringing, none, LS_REMOTE_RINGING, {}, true},
    {"ringing_early_media", 0, LS_REMOTE_RINGING, LNE_REMOTE_IN_PROG, fe::ringing, {"ss"}, LS_REMOTE_IN_PROG,
     {"init_media 0 0"}, true},
    {"ringing_answered_on_hold", 2, LS_REMOTE_RINGING, LNE_HELD, fe::answered, {LT_STATE("UNKNOWN", "")},
     LS_HELD_ON_REMOTE_RINGING, {"ack"}, true},

    // ---- LS_REMOTE_IN_PROG
    {"early_media_hook_off_d0", 0, LS_REMOTE_IN_PROG, LUE_HOOK_OFF, fe::ringing,
     {"idle", "SCRI", "LED:OFF", cdr0_bob}, LS_IDLE, {"cancel"}, false, {.early_media = 1}},
    {"early_media_hook_off_d1", 1, LS_REMOTE_IN_PROG, LUE_HOOK_OFF, fe::ringing, none, LS_IDLE, {"cancel"}, false,
     {.early_media = 1}},
    {"early_media_answer_d0", 0, LS_REMOTE_IN_PROG, LNE_REMOTE_ANSWER, fe::answered,
     {"ss", "callstate 789,Bob,0", "SCRI", "LED:OFF", "CONNECTED"}, LS_CONNECTED,
     {"ack", "disable_media", "set_channel_info", "enable_media"}, true},
    {"early_media_answer_t38", 0, LS_REMOTE_IN_PROG, LNE_REMOTE_ANSWER, fe::answered,
     {"ss", "callstate 789,Bob,0", "SCRI", "LED:OFF", "CONNECTED"}, LS_CONNECTED,
     {"ack", "disable_media", "set_t38_channel_info 1", "enable_media"}, true,
     {.early_media = 1, .line_t38 = 1, .call_t38 = 1}},
    {"early_media_timeout_d0", 0, LS_REMOTE_IN_PROG, LNE_TIMEOUT, fe::ringing, {"bz", "display CALL END", cdr0_bob},
     LS_CALL_END, {"cancel"}, false, {.early_media = 1}},
    {"early_media_caller_drop_d1", 1, LS_REMOTE_IN_PROG, LNE_CALLER_DROP_CALL, fe::ringing,
     {"REASON CALLEND", "hu"}, LS_CALL_END, {"cancel"}, false},
    {"early_media_busy_d0", 0, LS_REMOTE_IN_PROG, LNE_REMOTE_BUSY, fe::ringing,
     {"bz", "display LINE BUSY", cdr0_bob}, LS_REMOTE_BUSY, {}, true, {.early_media = 1}},
    {"early_media_busy_d2", 2, LS_REMOTE_IN_PROG, LNE_REMOTE_BUSY, fe::ringing,
     {cdr2_bob, LT_STATE("REMOTE-BUSY", "reason: NO ANSWER\n")}, LS_REMOTE_BUSY, {}, true, {.last_error = 408}},
    {"early_media_flash", 0, LS_REMOTE_IN_PROG, LUE_HOOK_FLASH, fe::ringing, none, LS_REMOTE_IN_PROG, {}, true},
    {"early_media_digits_go_as_dtmf", 0, LS_REMOTE_IN_PROG, LUE_INPUT, fe::ringing, none, LS_REMOTE_IN_PROG,
     {"dtmf 5"}, true, {.input = "5"}},
    {"early_media_no_row_for_ringing", 0, LS_REMOTE_IN_PROG, LNE_REMOTE_RINGING, fe::ringing, none,
     LS_REMOTE_IN_PROG, {}, true},

    // ---- a 2xx came that the state had no row for: the call is up, BYE ends it
    {"dialing_hook_off_after_answer", 0, LS_DIALING, LUE_HOOK_OFF, fe::answered,
     {"idle", "SCRI", "LED:OFF", cdr0_bob}, LS_IDLE, {"bye"}, false},
    {"ringing_hook_off_after_answer", 1, LS_REMOTE_RINGING, LUE_HOOK_OFF, fe::answered, none, LS_IDLE, {"bye"},
     false},
    {"early_media_hook_off_after_answer", 1, LS_REMOTE_IN_PROG, LUE_HOOK_OFF, fe::answered, none, LS_IDLE, {"bye"},
     false, {.early_media = 1}},
    {"ringing_caller_drop_after_answer", 1, LS_REMOTE_RINGING, LNE_CALLER_DROP_CALL, fe::answered,
     {"REASON CALLEND", "hu"}, LS_CALL_END, {"bye"}, false},
    {"early_media_caller_drop_after_answer", 1, LS_REMOTE_IN_PROG, LNE_CALLER_DROP_CALL, fe::answered,
     {"REASON CALLEND", "hu"}, LS_CALL_END, {"bye"}, false},

    // ---- LS_REMOTE_BUSY
    {"busy_hook_off_d0", 0, LS_REMOTE_BUSY, LUE_HOOK_OFF, fe::none, {"idle", "SCRI", "LED:OFF"}, LS_IDLE, {}, false},
    {"busy_hook_off_d1", 1, LS_REMOTE_BUSY, LUE_HOOK_OFF, fe::none, none, LS_IDLE, {}, false},
    {"busy_hook_off_d2", 2, LS_REMOTE_BUSY, LUE_HOOK_OFF, fe::none, {LT_STATE("IDLE", "pending: \n")}, LS_IDLE, {},
     false},
    {"busy_treatment_over_d0", 0, LS_REMOTE_BUSY, LNE_LOCAL_TIMEOUT, fe::none, {"idle", "SCRI", "LED:OFF"}, LS_IDLE,
     {}, false},
    {"busy_treatment_over_d2", 2, LS_REMOTE_BUSY, LNE_LOCAL_TIMEOUT, fe::none, {LT_STATE("IDLE", "pending: \n")},
     LS_IDLE, {}, false},
    {"busy_flash", 0, LS_REMOTE_BUSY, LUE_HOOK_FLASH, fe::none, none, LS_REMOTE_BUSY, {}, false},

    // ---- answered with a held offer, then taken back by the far end
    {"held_on_dialing_retrieve_d0", 0, LS_HELD_ON_DIALING, LNE_RETRIEVE, fe::answered,
     {"ss", "callstate 789,Bob,0", "SCRI", "LED:OFF", "CONNECTED"}, LS_CONNECTED, {"ack", "init_media 0 0"}, true},
    {"held_on_ringing_retrieve_d2", 2, LS_HELD_ON_REMOTE_RINGING, LNE_RETRIEVE, fe::answered,
     {LT_STATE("CONNECTED", "number: 789\nname: Bob\nduration: 0\npending: \n")}, LS_CONNECTED,
     {"ack", "init_media 0 0"}, true},
};

// The row's name becomes the test's name. gtest takes only letters, digits and underscores there
// and refuses duplicates, so a new row needs a unique name in that form.
INSTANTIATE_TEST_SUITE_P(line, outgoing, ::testing::ValuesIn(outgoing_cases),
                         [](const ::testing::TestParamInfo<flow_case> &i) { return std::string(i.param.name); });

}  // namespace

namespace {

using call_flow = call_api_fixture;

// The number is cut at the last '#', not the first: "1#2#3" dials "1#2" and "12#34" dials "12". A
// lone "#" is kept, since cutting it would leave nothing to dial. With gi_pound_key_as_digit set,
// "789#" goes out whole, and with gi_mul_num set "#1555#" keeps both of its pound signs.
TEST_F(call_flow, dialled_number_trimming) {
    struct {
        const char *typed;
        int pound_as_digit, mul_svr, mul_num;
        // Expected twice over: as the target of the invite operation and as the line's
        // dial_number.
        const char *invited;
    } cases[] = {
        {"789#", 0, 0, 0, "789"},   {"12#34", 0, 0, 0, "12"},    {"1#2#3", 0, 0, 0, "1#2"},
        {"#", 0, 0, 0, "#"},        {"123", 0, 0, 0, "123"},     {"789#", 1, 0, 0, "789#"},
        {"#2123", 0, 1, 0, "#2123"}, {"#1555#", 0, 0, 1, "#1555#"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.typed);
        // All three globals are written on every pass, so a setting from one row cannot leak into
        // the next.
        gi_pound_key_as_digit = c.pound_as_digit;
        gi_mul_svr = c.mul_svr;
        gi_mul_num = c.mul_num;
        // Operations pile up across posts; without this the second row would be compared with two
        // invites.
        ops().clear();
        // The previous pass left the line in LS_DIALING, so it has to be put back where input
        // means a number to dial.
        l->state = LS_DIAL;
        l->input = c.typed;
        line_post(l, LUE_INPUT);
        EXPECT_EQ(ops(), texts{std::string("invite ") + c.invited});
        EXPECT_EQ(l->dial_number, c.invited);
        EXPECT_EQ(l->input, c.typed) << "the UI's text itself stays as it came";
    }
}

// The refusal that labelled the last call must not label the next one: a 404
// before, then a failure that brings no 4xx, shows "LINE BUSY".
TEST_F(call_flow, a_new_call_forgets_the_last_refusal) {
    l->state = LS_DIALING;
    // Stands in for a 404 to the earlier INVITE, the code that the busy handler turns into "VACANT
    // NUMBER".
    l->last_error = 404;
    line_post(l, LNE_REMOTE_BUSY);
    EXPECT_EQ(sent(), (texts{"display VACANT NUMBER", "bz", cdr0_number}));
    // The event names run opposite to what one might expect: LUE_HOOK_OFF hangs up and brings the
    // line to LS_IDLE, then LUE_HOOK_ON picks up and brings it to LS_DIAL. The line is the same
    // one throughout, so a stale last_error would survive unless the new call clears it.
    line_post(l, LUE_HOOK_OFF);
    line_post(l, LUE_HOOK_ON);
    ASSERT_EQ(l->state, LS_DIAL);
    l->input = "790";
    line_post(l, LUE_INPUT);
    ASSERT_EQ(l->state, LS_DIALING);
    // Drops the texts of hanging up, picking up and dialling, so that the last check sees only the
    // second refusal.
    sent();
    line_post(l, LNE_REMOTE_BUSY);
    // The record carries the new number 790, an empty name, and zeros for start time and duration
    // because the call was never answered.
    EXPECT_EQ(sent(), (texts{"display LINE BUSY", "bz", "CDR O 790 \"\" 0 0"}));
}

// Ringing time runs from the last provisional response; a call that rings for
// gi_caller_drop_call_exp ms after it is cancelled with the call-end treatment.
TEST_F(call_flow, caller_drop_restarts_with_each_provisional_response) {
    gi_caller_drop_call_exp = 30000;
    l->state = LS_DIALING;
    place_call(far_end::ringing);
    line_post(l, LNE_REMOTE_RINGING);
    // Still inside the 30000 ms limit, so running the timers here must change nothing.
    advance_ms(20000);
    ktimer_run(&a.timers);
    ASSERT_EQ(l->state, LS_REMOTE_RINGING);
    line_post(l, LNE_REMOTE_IN_PROG);  // 183 with SDP 20 s into the ringing
    ASSERT_EQ(l->state, LS_REMOTE_IN_PROG);
    EXPECT_EQ(a.timers.items.count, 1) << "one caller-drop timer, re-armed";
    // This is 49999 ms after the ringing began but 29999 ms after the 183. A timer still counting
    // from the first response would have fired by now, so staying in LS_REMOTE_IN_PROG proves the
    // restart.
    advance_ms(29999);
    ktimer_run(&a.timers);
    EXPECT_EQ(l->state, LS_REMOTE_IN_PROG);
    EXPECT_EQ(sent(), (texts{"wt", "ss"}));
    // Brings the time since the 183 to 30001 ms, just past the limit, where the call has to be
    // dropped.
    advance_ms(2);
    ktimer_run(&a.timers);
    EXPECT_EQ(l->state, LS_CALL_END);
    EXPECT_EQ(sent(), (texts{"bz", "display CALL END", cdr0_bob}));
    // Nothing cleared ops() on the way, so this is the whole test's signalling and media: the
    // early media opened by the 183, then a single cancel.
    EXPECT_EQ(ops(), (texts{"init_media 0 0", "cancel"}));
    EXPECT_EQ(l->call, nullptr);
    // The call-end treatment then runs its 30 s.
    advance_ms(30001);
    // The caller-drop timer has already fired; what runs out here is the separate timer of the
    // call-end treatment, which takes the line back to idle without the user.
    ktimer_run(&a.timers);
    EXPECT_EQ(l->state, LS_IDLE);
}

// Each row rings first and then ends the ringing by an answer, a refusal or a hang-up, after which
// no caller-drop timer may be pending. The last row sets the limit to 0, which means no timer is
// armed in the first place.
TEST_F(call_flow, caller_drop_stops_with_the_answer_or_is_never_armed) {
    struct {
        int exp;
        // Not always an answer: two of the rows use a busy and a hang-up.
        int answer_event;
        int start;
    } cases[] = {{30000, LNE_REMOTE_ANSWER, LS_REMOTE_RINGING},
                 {30000, LNE_REMOTE_BUSY, LS_REMOTE_RINGING},
                 {30000, LNE_REMOTE_ANSWER, LS_REMOTE_IN_PROG},
                 {30000, LUE_HOOK_OFF, LS_REMOTE_IN_PROG},
                 {0, LNE_REMOTE_ANSWER, LS_REMOTE_RINGING}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.exp) + " " + std::to_string(c.answer_event) + " " + std::to_string(c.start));
        gi_caller_drop_call_exp = c.exp;
        l->state = LS_DIALING;
        place_call(far_end::ringing);
        // The start state is reached through its event instead of being assigned, because handling
        // the provisional response is what arms the timer.
        line_post(l, c.start == LS_REMOTE_RINGING ? LNE_REMOTE_RINGING : LNE_REMOTE_IN_PROG);
        ASSERT_EQ(l->state, c.start);
        // With a limit of 30000 one timer is pending while it rings; with 0 there is none.
        EXPECT_EQ(a.timers.items.count, c.exp ? 1 : 0);
        line_post(l, c.answer_event);
        // Only the busy treatment's own timer may be left.
        EXPECT_EQ(a.timers.items.count, c.answer_event == LNE_REMOTE_BUSY ? 1 : 0);
        // The busy row leaves its treatment timer pending. Starting from a fresh timer list keeps
        // it out of the next row's count.
        ktimer_destroy(&a.timers);
        ktimer_init(&a.timers, &a);
        // The line's pointer is cleared in the same step that hands the call over for destruction,
        // so the line never points at a freed call when the next pass places its own.
        call_destroy(std::exchange(l->call, nullptr));
        sent();
    }
}

TEST_F(call_flow, busy_treatment_lasts_30_seconds_unless_the_user_hangs_up) {
    l->state = LS_DIALING;
    line_post(l, LNE_REMOTE_BUSY);
    sent();
    // One millisecond short of 30 s the line must still be busy; the 2 ms further down carry it to
    // 30001 and over the edge.
    advance_ms(29999);
    ktimer_run(&a.timers);
    EXPECT_EQ(l->state, LS_REMOTE_BUSY);
    advance_ms(2);
    ktimer_run(&a.timers);
    EXPECT_EQ(l->state, LS_IDLE);
    EXPECT_EQ(sent(), (texts{"idle", "SCRI", "LED:OFF"}));

    l->state = LS_DIALING;
    line_post(l, LNE_REMOTE_BUSY);
    // Three more timers with different callbacks join the busy one, so four are pending at the
    // hang-up. The clock does not move before the count is checked, so a count of 0 means they
    // were cancelled and not that they ran out.
    line_set_timer(l, 1000, line_incoming_call_noresponse_timeout);
    line_set_timer(l, 1000, line_incoming_call_noanswer_forward);
    line_set_timer(l, 1000, lne_caller_drop_call_timer);
    line_post(l, LUE_HOOK_OFF);
    EXPECT_EQ(l->state, LS_IDLE);
    EXPECT_EQ(a.timers.items.count, 0) << "hanging up stops every treatment";
}

TEST_F(call_flow, call_end_after_a_time_out_lasts_30_seconds_unless_the_user_hangs_up) {
    // Both ways out of the treatment, letting it run out and hanging up, must end in LS_IDLE with
    // the same texts, so the checks after the branch are shared.
    for (bool hang_up : {false, true}) {
        SCOPED_TRACE(hang_up);
        l->state = LS_DIALING;
        place_call(far_end::no_dialog);
        line_post(l, LNE_TIMEOUT);
        ASSERT_EQ(l->state, LS_CALL_END);
        // Takes away the texts of the time-out itself, leaving only those of the return to idle
        // for the final check.
        sent();
        if (hang_up) {
            // A timer of another kind is added so that the hang-up has to clear more than the
            // call-end timer.
            line_set_timer(l, 1000, line_incoming_call_noresponse_timeout);
            line_post(l, LUE_HOOK_OFF);
            EXPECT_EQ(a.timers.items.count, 0);
        } else {
            advance_ms(29999);
            ktimer_run(&a.timers);
            EXPECT_EQ(l->state, LS_CALL_END);
            advance_ms(2);
            ktimer_run(&a.timers);
        }
        EXPECT_EQ(l->state, LS_IDLE);
        EXPECT_EQ(sent(), (texts{"idle", "SCRI", "LED:OFF"}));
    }
}

// A flash before the answer abandons the attempt as a hang-up would and gives a
// new dial tone, once the flash's own transition is stored.
TEST_F(call_flow, flash_before_the_answer_hangs_up_and_picks_up) {
    // The three states with a call under way expect a cancel and a call record. LS_REMOTE_BUSY has
    // no call left, so its row expects neither, only the idle texts and then the new dial tone.
    struct {
        int start;
        far_end stage;
        texts after;
        texts ops;
    } cases[] = {
        {LS_DIALING, far_end::no_dialog, {"idle", "SCRI", "LED:OFF", cdr0_number, "dial", "dl"}, {"cancel"}},
        {LS_REMOTE_RINGING, far_end::ringing, {"idle", "SCRI", "LED:OFF", cdr0_bob, "dial", "dl"}, {"cancel"}},
        {LS_REMOTE_IN_PROG, far_end::ringing, {"idle", "SCRI", "LED:OFF", cdr0_bob, "dial", "dl"}, {"cancel"}},
        {LS_REMOTE_BUSY, far_end::none, {"idle", "SCRI", "LED:OFF", "dial", "dl"}, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.start);
        ops().clear();
        l->state = c.start;
        place_call(c.stage);
        line_post(l, LUE_HOOK_FLASH);
        // The post itself must leave state and texts untouched: the flash only schedules its work.
        // Hanging up inside the handler would have its new state overwritten when the flash's own
        // transition is stored.
        EXPECT_EQ(l->state, c.start);
        EXPECT_TRUE(sent().empty());
        // One millisecond and one timer run are enough for both halves, the hang-up and the
        // pick-up, and the expected texts fix them in that order.
        advance_ms(1);
        ktimer_run(&a.timers);
        EXPECT_EQ(l->state, LS_DIAL);
        EXPECT_EQ(sent(), c.after);
        EXPECT_EQ(ops(), c.ops);
        EXPECT_EQ(l->call, nullptr);
    }
}

// What the handlers keep on the call: early media while the far end sends it,
// the answer time.
TEST_F(call_flow, early_media_and_answer_time_on_the_call) {
    l->state = LS_DIALING;
    call *c = place_call(far_end::ringing);
    line_post(l, LNE_REMOTE_RINGING);
    EXPECT_EQ(c->early_media, 0);
    line_post(l, LNE_REMOTE_IN_PROG);
    EXPECT_EQ(c->early_media, 1);
    // Zero marks a call not yet answered; early media alone must not start the call's time.
    EXPECT_EQ(c->start_time, 0);
    // The fake wall clock is set just before the answer, so start_time has to equal exactly this
    // second.
    fake_wall().tv_sec = 1700000042;
    line_post(l, LNE_REMOTE_ANSWER);
    EXPECT_EQ(c->early_media, 0);
    EXPECT_EQ(c->start_time, 1700000042);

    for (int start : {LS_REMOTE_RINGING, LS_REMOTE_IN_PROG}) {
        SCOPED_TRACE(start);
        // The earlier call goes before the next is placed. The line holds the call and c only
        // refers to it, so c must not be used again until it is reassigned below.
        call_destroy(std::exchange(l->call, nullptr));
        l->state = start;
        c = place_call(far_end::ringing);
        // Set by hand because the state was assigned directly and no 183 was handled in this pass.
        c->early_media = 1;
        line_post(l, LNE_REMOTE_BUSY);
        EXPECT_EQ(c->early_media, 0) << "the SIP side closes the media after the busy";
    }
    // The four states cover two ways into LS_CONNECTED: a plain answer, and an answer that came
    // with a held offer and was taken off hold later. In the second case start_time is taken at
    // the retrieve.
    for (int start : {LS_DIALING, LS_REMOTE_RINGING, LS_HELD_ON_DIALING, LS_HELD_ON_REMOTE_RINGING}) {
        SCOPED_TRACE(start);
        call_destroy(std::exchange(l->call, nullptr));
        l->state = start;
        c = place_call(far_end::answered);
        // Adding the state's value gives each pass its own second, so a time left from an earlier
        // pass would not match.
        fake_wall().tv_sec = 1700000000 + start;
        // Relies on the order of the state constants: LS_DIALING and LS_REMOTE_RINGING must stay
        // below LS_HELD_ON_DIALING, and LS_HELD_ON_REMOTE_RINGING must not. Reordering them would
        // post the wrong event here.
        line_post(l, start < LS_HELD_ON_DIALING ? LNE_REMOTE_ANSWER : LNE_RETRIEVE);
        EXPECT_EQ(l->state, LS_CONNECTED);
        EXPECT_EQ(c->start_time, 1700000000 + start);
    }
}

// A 200 with a held offer while the far end sends early media finds no row:
// the line stays where it was, but the call is up and hanging up sends BYE.
TEST_F(call_flow, answer_without_a_row_is_still_hung_up_with_bye) {
    l->state = LS_DIALING;
    call *c = place_call(far_end::ringing);
    line_post(l, LNE_REMOTE_IN_PROG);
    auto ok = invite_response(200, "out@127.0.0.1");
    ASSERT_TRUE(ok);
    // Feeding the 200 to the dialog turns it from early to confirmed, as the SIP side would before
    // it tells the line. The choice between CANCEL and BYE follows from this, since the line's
    // state does not change.
    ASSERT_EQ(osip_dialog_update_route_set_as_uac(c->dialog.get(), ok.get()), 0);
    // A result of -1 reports that the state has no row for the event; the line must then stay in
    // LS_REMOTE_IN_PROG.
    EXPECT_EQ(line_post(l, LNE_HELD), -1);
    EXPECT_EQ(l->state, LS_REMOTE_IN_PROG);
    line_post(l, LUE_HOOK_OFF);
    EXPECT_EQ(l->state, LS_IDLE);
    EXPECT_EQ(ops(), (texts{"init_media 0 0", "bye"}));
}

// The whole of a call as the UI and the SIP side drive it.
TEST_F(call_flow, dial_ring_answer_dtmf_and_far_end_hang_up) {
    gi_old_ui = 0;
    l->state = LS_IDLE;
    line_post(l, LUE_HOOK_ON);
    l->input = "789#";
    line_post(l, LUE_INPUT);
    ASSERT_EQ(l->state, LS_DIALING);
    // Covers picking up and dialling, and empties the texts so that the long list at the end
    // begins with the ringing.
    EXPECT_EQ(sent(), (texts{"dial", "dl", "ss", "display CONNECTING 789"}));
    call *c = place_call(far_end::ringing);  // what the INVITE and its 180 made
    line_post(l, LNE_REMOTE_RINGING);
    auto ok = invite_response(200, "out@127.0.0.1");
    ASSERT_EQ(osip_dialog_update_route_set_as_uac(c->dialog.get(), ok.get()), 0);
    fake_wall().tv_sec = 1700000010;
    line_post(l, LNE_REMOTE_ANSWER);
    ASSERT_EQ(l->state, LS_CONNECTED);
    // The same input event that dialled a number earlier now sends a DTMF digit, because the line
    // is connected.
    l->input = "5";
    line_post(l, LUE_INPUT);
    // Ninety seconds after the answer at ...010, which is the duration the call record must show.
    fake_wall().tv_sec = 1700000100;
    line_post(l, LNE_CALL_END);
    ASSERT_EQ(l->state, LS_CALL_END);
    // The far end has already ended the call, so this hang-up only returns the line to idle: it
    // adds no second call record and no signalling.
    line_post(l, LUE_HOOK_OFF);
    EXPECT_EQ(l->state, LS_IDLE);
    EXPECT_EQ(sent(), (texts{"wt", "ss", "callstate 789,Bob,0", "SCRI",
                             "LED:OFF", "CONNECTED", "bz", "display CALL END", "CDR O 789 \"Bob\" 1700000010 90",
                             "idle", "SCRI", "LED:OFF"}));
    // Holds everything since the test began. There is neither "bye" nor "cancel", because it was
    // the far end that hung up; the line only closes its media.
    EXPECT_EQ(ops(), (texts{"invite 789", "ack", "init_media 0 0", "dtmf 5", "close_media"}));
    EXPECT_EQ(l->call, nullptr);
}

}  // namespace
