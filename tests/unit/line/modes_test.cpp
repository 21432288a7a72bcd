// Operation modes 1-5: each mode's own handlers through that mode's table, with
// their texts, next state, the signalling they use (REFER, re-INVITE, INFO,
// answer) and where the calls end up (current, pending, handed to a transfer
// session); then the states every mode keeps from the default table, the states
// each leaves out, and the timers of modes 2 and 3 on the fake clock.
#include <memory>
#include <string>
#include <vector>

#include "line/call.h"
#include "line/modes.h"
#include "line/session.h"
#include "support/call_api_fake.h"

namespace {

using namespace line_test;
using fe = far_end;
using texts = std::vector<std::string>;

// For rows and checks where an event must send no text at all. The comparison is with the whole
// list of texts sent, so one extra text fails the case.
const texts none = {};
// Dialect 0 texts for a line with no held call left: SCRI without a number, and the LED off. The
// opposite is pending_555 followed by LED:ON, which shows that held1 is still waiting.
const texts no_pending_d0 = {"SCRI", "LED:OFF"};

// Our current call (from place_call) and what names it in a REPLACES value.
constexpr const char *current_id = "out@127.0.0.1";
// The tags are seen from our side: to-tag is the far end's and from-tag is ours. An attended REFER
// must carry exactly this value after the target number, so the far end can tell which call to
// replace.
constexpr const char *current_replaces = "out@127.0.0.1;to-tag=far;from-tag=us";

// Held calls: "held1@127.0.0.1" to 555, "held2@127.0.0.1" to 556, both answered.
constexpr const char *held1_id = "held1@127.0.0.1";
// add_held appends, so held1 is at the head of `calls` and held2 behind it. Cases that check
// head_pending depend on that order.
constexpr const char *held2_id = "held2@127.0.0.1";

// Turns SIP text into a message the caller owns. It returns null when osip cannot allocate the
// message or cannot parse the text, so callers check the result before they build a dialog from
// it.
std::unique_ptr<osip_message_t, response_free> parse(const std::string &text) {
    osip_message_t *m = nullptr;
    if (osip_message_init(&m) != 0) return nullptr;
    // Ownership is taken before parsing, so a message that fails to parse is still released on the
    // early return.
    std::unique_ptr<osip_message_t, response_free> owner(m);
    if (osip_message_parse(m, text.data(), text.size()) != 0) return nullptr;
    return owner;
}

// A final response to a re-INVITE (or INVITE) of ours to `user`.
std::unique_ptr<osip_message_t, response_free> answer(int status, const std::string &callid, const std::string &user) {
    std::string text = "SIP/2.0 " + std::to_string(status) + " Whatever\r\n";
    text += "Via: SIP/2.0/UDP 127.0.0.1:5060;branch=z9hG4bK-" + callid + "\r\n";
    text += "From: <sip:1001@127.0.0.1>;tag=us\r\n";
    text += "To: <sip:" + user + "@127.0.0.9>;tag=far-" + user + "\r\n";
    // CSeq 2 makes this the answer to a later INVITE within the call. The Contact gives a dialog
    // built from the response an address for the far end.
    text += "Call-ID: " + callid + "\r\nCSeq: 2 INVITE\r\nContact: <sip:" + user + "@127.0.0.9>\r\n";
    // The blank line after Content-Length ends the header block; without it the text is not a
    // complete SIP message.
    text += "Content-Length: 0\r\n\r\n";
    return parse(text);
}

// What run() puts in place before it posts the event. The rows use designated initialisers, so a
// row names only what differs from these defaults, and the names must follow the order of
// declaration here.
struct mode_setup {
    // Digits typed so far. When null, run() leaves the line's input as the fixture made it. Rows
    // with "789#" and "2001#" in mode 2 to 5 dialling expect the number without the '#', while
    // mode 1 in dialect 0 passes "2001#" on to the REFER as typed.
    const char *input = nullptr;
    int held = 0;  // pending calls before the event: held1, then held2
    // The rows use 1 for a transfer under way and 2 for a conference request waiting for its
    // answer. In mode 4 it decides what a retrieve does with a held call: 1 sends a REFER, 0 hangs
    // up the current call and leaves the held one pending.
    int xfer_mode = 0;
    // Mode 5 refuses a hold when it would bring the held calls up to this value. With 2 and one
    // call held, a second hold does nothing; with 3 it goes through and leaves two calls pending.
    int max_pending = 2;
    // What the faked INVITE returns. A failure keeps the line in its dialling state with a busy
    // tone, and the value picks the text: -2 shows NOT REGISTERED and -1 shows LINE ERROR.
    int invite_result = 0;
    // A failure here must leave the call current and the line connected: the hold was tried, so
    // "reinvite 0" is in the ops, but nothing has moved to `calls`.
    int reinvite_result = 0;
    // A REFER that could not be sent must not lose a call. The held call stays in `calls`, a
    // current call stays current, and no transfer session is started.
    int refer_result = 0;
    // In mode 4 a failed INFO changes nothing that the rows can see: the line stays connected and
    // flash_hold is 1, just as when the INFO went out.
    int flashhook_result = 0;
    // At 0 neither held call has an answered re-INVITE, so mode 5 finds no refused hold and
    // ignores LNE_INVITE_FAIL. With two calls held, 1 or 2 shows that the refused one is picked by
    // its answer and not by its place in the list.
    int refused_488 = 0;    // 1 or 2: that held call's re-INVITE got 488; the other's got 200
    // The clock is set to 1700000060 before the event, so 1700000000 gives the 60 seconds in
    // "callstate 555,,60". The default 0 is shown as a duration of 0. held2 does not get this
    // value, hence "callstate 556,,0".
    long long started = 0;  // start_time of the current call, and of held1
};
// What the line must look like after the event. Apart from head_pending, every field is compared
// even when a row leaves it out, so an omitted count means zero and an omitted current means that
// no call may be current.
struct mode_after {
    int pending = 0;                    // calls left in `calls`
    // Tells a call handed over from a call ended. After mode 2 hangs up on a held call, pending is
    // 0 and sessions is 1, because the REFER needs the call. After mode 5 does so while the target
    // rings, both are 0, because the calls got "bye" and "cancel".
    int sessions = 0;                   // transfer sessions started
    int xfer_mode = 0;
    // Set by a hook flash and not by the hold key, although both send "reinvite 0" and move the
    // call to `calls` in mode 2. In mode 4 it is set while the call stays current.
    int flash_hold = 0;
    // "(none)" stands for a call that exists but has no dialog yet, as with an incoming call just
    // answered. Null stands for no call.
    const char *current = nullptr;      // Call-ID of the current call, when there is one
    const char *head_pending = nullptr;  // Call-ID at the head of `calls`, when checked
};
// One event in one state of one mode. The test feeds the event through the mode's own table, so a
// row fails both when the handler is wrong and when the table sends the event elsewhere.
struct mode_case {
    const char *name;
    // The dialect goes into gi_old_ui and changes the texts for the same event. Some handlers also
    // act on it: LUE_TRANSFER_EX in mode 3 puts the call on hold in dialects 0 and 2 and does
    // nothing in dialect 1.
    int mode, dialect;
    int start, event;
    // How far the current call has got. fe::none places no call, fe::no_dialog one without a
    // dialog. Later stages matter for the signalling too: only an answered call can be named in a
    // REPLACES value or be ended with "bye".
    fe stage;
    // All texts sent by the event, in order. In dialect 2 a LT_STATE block comes last, after any
    // texts that the handler sends itself.
    texts ui;
    int end;
    // The call API operations in order. The order is part of the check: when mode 2 hangs up while
    // the target rings, the held call is referred first and the call to the target is cancelled
    // after it.
    std::vector<std::string> ops;
    mode_setup setup = {};
    mode_after after = {};
};
// googletest finds this by its name and argument types, and prints the row's name in a failure
// instead of the raw bytes of the struct.
void PrintTo(const mode_case &c, std::ostream *os) { *os << c.name; }

// Takes a null call, and a call whose dialog or Call-ID is missing, so expectations can compare
// names without checking each pointer first.
const char *callid_of(const call *c) { return c && c->dialog && c->dialog->call_id ? c->dialog->call_id : "(none)"; }

// Adds what the mode tests share to the call API fixture: choosing a mode's table, making held
// calls with real dialogs and answered re-INVITEs, counting timers, and running one table row.
class mode_fixture : public call_api_fixture {
protected:
    void TearDown() override {
        // The table pointer is global and would outlive the test, so it goes back to the default
        // table here; otherwise a later test would run with the last mode chosen.
        line_state_handle = &default_line_state_handle;
        // The responses belong to responses_ and the transactions only borrow them. The pointers
        // are cleared before the base class tears down the line, so nothing reached through a
        // transaction can be taken for its own message.
        for (auto &t : transactions_) t->last_response = nullptr;
        call_api_fixture::TearDown();
    }

    // Takes modes 1 to 5 and switches only the table. It does not touch gi_omode, so a test of a
    // handler that reads that setting has to set it as well.
    void use_mode(int mode) { line_state_handle = line_mode_state_handles[mode]; }

    // A call of ours to `user` that is up, put on hold: appended to `calls`.
    call *add_held(const std::string &callid, const std::string &user, long long started = 0) {
        call *c = call_create(l);
        EXPECT_TRUE(c);
        // EXPECT_TRUE does not end the function, so this return keeps the lines below from using a
        // null call.
        if (!c) return nullptr;
        auto r = answer(200, callid, user);
        osip_dialog_t *d = nullptr;
        // As the calling side, osip takes our tag from From and the far end's from To. With user
        // "555" the dialog holds "us" and "far-555". If the response did not parse, the second
        // half is skipped and d stays null.
        EXPECT_TRUE(r && osip_dialog_init_as_uac(&d, r.get()) == 0);
        c->dialog.reset(d);
        c->kind = CALL_KIND_HELD;
        c->start_time = started;
        // The line's list holds the call from here on; the returned pointer is only for the test
        // to look at or to compare with.
        klist_push_back(&l->calls, c);
        // Reading the texts also clears them. This drops anything sent while the call was set up,
        // so a later check sees only what its own event sends.
        sent();
        return c;
    }

    // The call's last re-INVITE was answered with `status`.
    void reinvite_answered(call *c, int status, const std::string &user) {
        // make_unique zeroes the C struct, so only the response set below has a value.
        auto tr = std::make_unique<osip_transaction_t>();
        // Must use the call's own Call-ID, so the dialog has to be in place before this is called.
        // The response is kept in the fixture because the transaction and the call hold plain
        // pointers.
        responses_.push_back(answer(status, callid_of(c), user));
        tr->last_response = responses_.back().get();
        c->reinvite_tr = tr.get();
        // Moving the owner into the vector does not move the transaction itself, so the pointer
        // stored in the call stays valid, also when the vector grows.
        transactions_.push_back(std::move(tr));
    }

    // Counts this line's pending timers for one callback. Timers of other callbacks or with
    // another argument are passed over, so the result can show both a timer left behind and one
    // armed twice.
    int armed(int (*callback)(void *)) {
        int n = 0;
        for (klist_item *it = a.timers.items.head; it; it = it->next) {
            auto *item = static_cast<ktimer_item *>(it->obj);
            if (item->callback == callback && item->arg == l) n++;
        }
        return n;
    }

    // Runs one row: choose the table, set the fakes, build the calls, post a single event, then
    // compare texts, state, operations and the place of each call. Expectations do not stop at the
    // first difference, so one run shows everything a wrong handler changed.
    void run(const mode_case &c) {
        const mode_setup &s = c.setup;
        use_mode(c.mode);
        // These settings and the fake results are written for every row, defaults included, so a
        // row never depends on what an earlier one left in them.
        gi_old_ui = c.dialect;
        gi_max_pending_call = s.max_pending;
        fake_api().invite_result = s.invite_result;
        fake_api().reinvite_result = s.reinvite_result;
        fake_api().refer_result = s.refer_result;
        fake_api().flashhook_result = s.flashhook_result;
        l->state = c.start;
        l->xfer_mode = s.xfer_mode;
        if (s.input) l->input = s.input;
        // place_call gives null for fe::none, and then there is no start time to set.
        if (call *cur = place_call(c.stage)) cur->start_time = s.started;
        // Only held1 gets the start time. This lets a row tell by the duration which of two held
        // calls was taken back.
        call *h1 = s.held >= 1 ? add_held(held1_id, "555", s.started) : nullptr;
        call *h2 = s.held >= 2 ? add_held(held2_id, "556") : nullptr;
        // The call that is not refused gets a 200 and not an empty answer, so the handler has to
        // look at the status and cannot just take the first call with an answered re-INVITE.
        if (s.refused_488 && h1) reinvite_answered(h1, s.refused_488 == 1 ? 488 : 200, "555");
        if (s.refused_488 && h2) reinvite_answered(h2, s.refused_488 == 2 ? 488 : 200, "556");
        // Sixty seconds after the start time that the rows use, which gives the 60 in their
        // durations and call records.
        fake_wall() = timeval{1700000000 + 60, 0};

        // The return value is not checked, since a refused event is seen from its effects: no
        // change of state and no new calls. The tests further down check the return value itself.
        line_post(l, c.event);
        EXPECT_EQ(sent(), c.ui);
        EXPECT_EQ(l->state, c.end);
        EXPECT_EQ(ops(), c.ops);
        const mode_after &x = c.after;
        // No current call becomes an empty string, which differs from the "(none)" of a call
        // without a dialog. A row that names no current call thus fails if one is left behind.
        EXPECT_EQ(l->call ? callid_of(l->call) : "", std::string(x.current ? x.current : ""));
        EXPECT_EQ(l->calls.count, x.pending);
        // The head matters where a list of calls is kept or reordered. After a 488 to held1 with
        // two calls held, held1 is current again and held2 has moved up to the head.
        if (x.head_pending) {
            EXPECT_STREQ(callid_of(static_cast<call *>(klist_first(&l->calls))), x.head_pending);
        }
        EXPECT_EQ(l->ct_sessions.count, x.sessions);
        EXPECT_EQ(l->xfer_mode, x.xfer_mode);
        EXPECT_EQ(l->flash_hold, x.flash_hold);
        // The handler's extra text for the state report must be used up by that report. If it
        // stayed, the next report would carry the reason or number of this one.
        EXPECT_EQ(l->state_text[0], '\0') << "the state report takes the text with it";
    }

    // Hold the transactions and responses made by reinvite_answered for the whole test, because
    // calls point to them without owning them.
    std::vector<std::unique_ptr<osip_transaction_t>> transactions_;
    std::vector<std::unique_ptr<osip_message_t, response_free>> responses_;
};

// Each row runs as its own test with a new fixture, so calls, sessions and timers of one row
// cannot reach the next.
class modes : public mode_fixture, public ::testing::WithParamInterface<mode_case> {};

TEST_P(modes, follow_their_tables) { run(GetParam()); }

// These strings must stay above the table that copies them: within one source file such objects
// are initialised in the order of their definition. The target 789 comes from the shared fixture,
// as no row that expects these sets an input.
const std::string refer_blind = "refer 789";
const std::string refer_replacing = std::string("refer 789 ") + current_replaces;
// Sent, with LED:ON after it, while the call to 555 is still held. Rows use it to show that a
// failed REFER or a hang-up has left the held call in place.
const std::string pending_555 = "SCRI 555 pending";

// To read a row, take m2_hang_up_within_2s_refers_blind: mode 2, dialect 0, LS_DIALING, handset
// down, no current call and one held. The line must send SCRI and LED:OFF, go to LS_IDLE and do
// "refer 789"; pending is 0 by default and sessions is 1, so the held call went to a transfer
// session. A row with the start state as its end state, no texts and no operations states that the
// event is ignored or has no row in that mode.
const mode_case mode_cases[] = {
    // ---- mode 1: the target is REFERred as soon as it is typed
    {"m1_target_referred_at_once", 1, 0, LS_CT_DIAL, LUE_INPUT, fe::none, {"idle", "SCRI", "LED:OFF"}, LS_IDLE,
     {"refer 2001#"}, {.input = "2001#", .held = 1, .xfer_mode = 1},
     {.sessions = 1}},
    {"m1_target_referred_at_once_d2", 1, 2, LS_CT_DIAL, LUE_INPUT, fe::none, {LT_STATE("IDLE", "pending: \n")},
     LS_IDLE, {"refer 2001"}, {.input = "2001", .held = 1, .xfer_mode = 1},
     {.sessions = 1}},
    {"m1_refer_not_sent_keeps_the_call_pending", 1, 0, LS_CT_DIAL, LUE_INPUT, fe::none,
     {"idle", pending_555, "LED:ON"}, LS_IDLE, {"refer 2001"},
     {.input = "2001", .held = 1, .xfer_mode = 1, .refer_result = -1}, {.pending = 1, .head_pending = held1_id}},
    {"m1_nothing_held", 1, 0, LS_CT_DIAL, LUE_INPUT, fe::none, {"idle", "SCRI", "LED:OFF"}, LS_IDLE, {},
     {.input = "2001"}},

    // ---- mode 2: start and registration states (dialect 2)
    {"m2_start_hook_on_not_registered", 2, 2, LS_START_IN_PROGRESS, LUE_HOOK_ON, fe::none,
     {LT_STATE("START-IN-PROGRESS", "reason: NOT LOGIN\n")}, LS_START_IN_PROGRESS, {}},
    {"m2_start_registered", 2, 2, LS_START_IN_PROGRESS, LNE_CONNECT, fe::none, {LT_STATE("IDLE", "")}, LS_IDLE, {}},
    {"m2_start_auth_fails", 2, 2, LS_START_IN_PROGRESS, LNE_AUTH, fe::none, {LT_STATE("REGISTRY-FAIL", "")},
     LS_REGISTRY_FAIL, {}},
    {"m2_start_registrar_silent", 2, 2, LS_START_IN_PROGRESS, LNE_REGISTRY_FAIL, fe::none,
     {LT_STATE("REGISTRY-FAIL", "")}, LS_REGISTRY_FAIL, {}},
    {"m2_registry_fail_hook_on_not_registered", 2, 2, LS_REGISTRY_FAIL, LUE_HOOK_ON, fe::none,
     {LT_STATE("REGISTRY-FAIL", "reason: NOT LOGIN\n")}, LS_REGISTRY_FAIL, {}},
    {"m2_registry_fail_then_registered", 2, 2, LS_REGISTRY_FAIL, LNE_CONNECT, fe::none, {LT_STATE("IDLE", "")},
     LS_IDLE, {}},
    {"m2_idle_no_row_for_connect", 2, 0, LS_IDLE, LNE_CONNECT, fe::none, none, LS_IDLE, {}},
    {"m2_idle_no_row_for_hw_fail", 2, 0, LS_IDLE, LUE_HW_FAIL, fe::none, none, LS_IDLE, {}},

    // ---- mode 2: dialling with a call put aside, blind transfer
    {"m2_dial_with_held_call_waits", 2, 0, LS_DIAL, LUE_INPUT, fe::none, {"ss", "display HANGUP FOR BLNDXFR"},
     LS_DIALING, {}, {.input = "789#", .held = 1}, {.pending = 1}},
    {"m2_dial_with_held_call_waits_d2", 2, 2, LS_DIAL, LUE_INPUT, fe::none,
     {LT_STATE("DIALING", "message: HANGUP FOR BLIND TRANSFER\n")}, LS_DIALING, {}, {.input = "789", .held = 1},
     {.pending = 1}},
    {"m2_dial_without_held_call", 2, 0, LS_DIAL, LUE_INPUT, fe::none, {"ss", "display CONNECTING 789"}, LS_DIALING,
     {"invite 789"}, {.input = "789#"}},
    {"m2_dial_without_held_call_d2", 2, 2, LS_DIAL, LUE_INPUT, fe::none, {LT_STATE("DIALING", "number: 789\n")},
     LS_DIALING, {"invite 789"}, {.input = "789"}},
    {"m2_dial_fails", 2, 0, LS_DIAL, LUE_INPUT, fe::none, {"ss", "display NOT REGISTERED", "bz"}, LS_DIAL,
     {"invite 789"}, {.input = "789", .invite_result = -2}},
    {"m2_hang_up_within_2s_refers_blind", 2, 0, LS_DIALING, LUE_HOOK_OFF, fe::none, no_pending_d0, LS_IDLE,
     {refer_blind}, {.held = 1}, {.sessions = 1}},
    {"m2_hang_up_with_target_ringing_cancels_it", 2, 0, LS_DIALING, LUE_HOOK_OFF, fe::ringing, no_pending_d0,
     LS_IDLE, {refer_blind, "cancel"}, {.held = 1}, {.sessions = 1}},
    {"m2_hang_up_refer_not_sent", 2, 0, LS_DIALING, LUE_HOOK_OFF, fe::none, {pending_555, "LED:ON"}, LS_IDLE,
     {refer_blind}, {.held = 1, .refer_result = -1}, {.pending = 1, .head_pending = held1_id}},
    {"m2_hang_up_plain_call", 2, 0, LS_DIALING, LUE_HOOK_OFF, fe::no_dialog, {"idle", "SCRI", "LED:OFF", cdr0_number},
     LS_IDLE, {"cancel"}},
    {"m2_hang_up_plain_call_d2", 2, 2, LS_DIALING, LUE_HOOK_OFF, fe::ringing,
     {cdr2_bob, LT_STATE("IDLE", "pending: \n")}, LS_IDLE, {"cancel"}},
    {"m2_dialing_no_row_for_held", 2, 0, LS_DIALING, LNE_HELD, fe::answered, none, LS_DIALING, {}, {},
     {.current = current_id}},

    // ---- mode 2: connected to the target, transfer key; conference key
    {"m2_transfer_key_refers_with_replaces", 2, 0, LS_CONNECTED, LUE_TRANSFER, fe::answered, {"idle", "SCRI", "LED:OFF"},
     LS_IDLE, {refer_replacing}, {.held = 1, .xfer_mode = 1}, {.sessions = 1}},
    {"m2_transfer_key_refer_not_sent", 2, 0, LS_CONNECTED, LUE_TRANSFER, fe::answered, none, LS_CONNECTED,
     {refer_replacing}, {.held = 1, .xfer_mode = 1, .refer_result = -1},
     {.pending = 1, .xfer_mode = 1, .current = current_id, .head_pending = held1_id}},
    {"m2_transfer_key_nothing_held", 2, 0, LS_CONNECTED, LUE_TRANSFER, fe::answered, none, LS_CONNECTED, {}, {},
     {.current = current_id}},
    {"m2_conference_key", 2, 0, LS_CONNECTED, LUE_LOCAL_CONF, fe::answered, none, LS_CONNECTED,
     {std::string("refer conf_1001 ") + held1_id + ";to-tag=far-555;from-tag=us"}, {.held = 1},
     {.pending = 1, .xfer_mode = 2, .current = current_id}},
    {"m2_conference_refer_not_sent", 2, 0, LS_CONNECTED, LUE_LOCAL_CONF, fe::answered, none, LS_CONNECTED,
     {std::string("refer conf_1001 ") + held1_id + ";to-tag=far-555;from-tag=us"},
     {.held = 1, .refer_result = -1}, {.pending = 1, .current = current_id}},
    {"m2_conference_nothing_held", 2, 0, LS_CONNECTED, LUE_LOCAL_CONF, fe::answered, none, LS_CONNECTED, {}, {},
     {.current = current_id}},
    {"m2_conference_accepted", 2, 2, LS_CONNECTED, LNE_SUCCESS, fe::answered, {LT_STATE("CONNECTED", "")},
     LS_CONNECTED, {}, {.held = 1, .xfer_mode = 2}, {.pending = 1, .current = current_id}},
    {"m2_conference_refused", 2, 0, LS_CONNECTED, LNE_FAIL, fe::answered, none, LS_CONNECTED, {},
     {.held = 1, .xfer_mode = 2}, {.pending = 1, .current = current_id}},
    {"m2_conf_waiting_success", 2, 0, LS_CONF_WAITING, LNE_SUCCESS, fe::answered, none, LS_CONNECTED, {},
     {.xfer_mode = 2}, {.current = current_id}},
    {"m2_held_transfer_failed_after_ringing", 2, 0, LS_HELD, LNE_REMOTE_BUSY, fe::answered,
     {"ss", "display LINE BUSY", "bz", cdr0_bob}, LS_REMOTE_BUSY, {}, {}, {.current = current_id}},
    {"m2_held_transfer_failed_d2_gets_the_d0_record", 2, 2, LS_HELD, LNE_REMOTE_BUSY, fe::answered,
     {"ss", "display LINE BUSY", "bz", cdr0_bob, LT_STATE("REMOTE-BUSY", "")}, LS_REMOTE_BUSY, {}, {},
     {.current = current_id}},
    {"m2_local_conf_left_out", 2, 0, LS_LOCAL_CONF, LUE_HOOK_OFF, fe::answered, none, LS_LOCAL_CONF, {}, {},
     {.current = current_id}},

    // ---- mode 2: hold, flash and retrieve keep the usual call handling
    {"m2_hold_key", 2, 0, LS_CONNECTED, LUE_HOLD, fe::answered, {"LED:ON", "display HOLDING", "ss"}, LS_HOLDING,
     {"reinvite 0"}, {}, {.pending = 1, .head_pending = current_id}},
    {"m2_flash_gives_dial_tone", 2, 0, LS_CONNECTED, LUE_HOOK_FLASH, fe::answered, {"LED:ON", "dial", "dl"}, LS_DIAL,
     {"reinvite 0"}, {}, {.pending = 1, .flash_hold = 1, .head_pending = current_id}},
    {"m2_retrieve_key_while_connected_is_a_flash_d2", 2, 2, LS_CONNECTED, LUE_RETRIEVE, fe::answered,
     {LT_STATE("DIAL", "reason: hold\n")}, LS_DIAL, {"reinvite 0"}, {}, {.pending = 1, .flash_hold = 1}},
    {"m2_far_end_holds", 2, 0, LS_CONNECTED, LNE_HELD, fe::answered, {"music", "held"}, LS_HELD, {"disable_media"},
     {}, {.current = current_id}},
    {"m2_connected_refresh", 2, 0, LS_CONNECTED, LNE_REFRESH, fe::answered, {"callstate 789,Bob,60", "SCRI", "LED:OFF"},
     LS_CONNECTED, {}, {.started = 1700000000}, {.current = current_id}},
    {"m2_flash_on_dial_tone_takes_the_held_call_back", 2, 0, LS_DIAL, LUE_HOOK_FLASH, fe::none,
     {"ss", "callstate 555,,60", "SCRI", "LED:OFF"}, LS_CONNECTED, {"reinvite 1"}, {.held = 1, .started = 1700000000},
     {.current = held1_id}},
    {"m2_hold_key_on_dial_tone_takes_the_held_call_back", 2, 0, LS_DIAL, LUE_HOLD, fe::none,
     {"ss", "callstate 555,,60", "SCRI", "LED:OFF"}, LS_CONNECTED, {"reinvite 1"}, {.held = 1, .started = 1700000000},
     {.current = held1_id}},
    {"m2_far_end_takes_a_call_back_on_dial_tone", 2, 0, LS_DIAL, LNE_RETRIEVE, fe::answered,
     {"ss", "callstate 789,Bob,60", "SCRI", "LED:OFF"}, LS_CONNECTED, {}, {.started = 1700000000},
     {.current = current_id}},
    {"m2_far_end_takes_a_call_back_while_idle", 2, 0, LS_IDLE, LNE_RETRIEVE, fe::answered,
     {"SCRI PICK UP TO RECONNECT 789", "lchold"}, LS_RETRIEVING, {}, {}, {.current = current_id}},
    {"m2_held_far_end_takes_the_call_back", 2, 0, LS_HELD, LNE_RETRIEVE, fe::answered,
     {"ss", "retrieved", "SCRI", "LED:OFF"}, LS_CONNECTED, {"enable_media"}, {}, {.current = current_id}},
    {"m2_held_refresh_shows_pending", 2, 0, LS_HELD, LNE_REFRESH, fe::answered, {pending_555, "LED:ON"}, LS_HELD, {},
     {.held = 1}, {.pending = 1, .current = current_id}},

    // ---- mode 3: the transfer key completes an attended transfer
    {"m3_transfer_key_with_held_call", 3, 0, LS_CONNECTED, LUE_TRANSFER, fe::answered, {"idle", "SCRI", "LED:OFF"},
     LS_IDLE, {refer_replacing}, {.held = 1, .xfer_mode = 1}, {.sessions = 1}},
    {"m3_transfer_key_refer_not_sent", 3, 0, LS_CONNECTED, LUE_TRANSFER, fe::answered, none, LS_CONNECTED,
     {refer_replacing}, {.held = 1, .refer_result = -1},
     {.pending = 1, .current = current_id, .head_pending = held1_id}},
    {"m3_transfer_key_without_held_call_waits_for_its_timer", 3, 0, LS_CONNECTED, LUE_TRANSFER, fe::answered, none,
     LS_CONNECTED, {}, {}, {.current = current_id}},
    {"m3_transfer_ex_holds_for_a_transfer", 3, 0, LS_CONNECTED, LUE_TRANSFER_EX, fe::answered,
     {"LED:ON", "dial", "dl"}, LS_CT_DIAL, {"reinvite 0"}, {},
     {.pending = 1, .xfer_mode = 1, .head_pending = current_id}},
    {"m3_transfer_ex_d2", 3, 2, LS_CONNECTED, LUE_TRANSFER_EX, fe::answered,
     {LT_STATE("CT-DIAL", "reason: transfer\n")}, LS_CT_DIAL, {"reinvite 0"}, {}, {.pending = 1, .xfer_mode = 1}},
    {"m3_transfer_ex_hold_fails", 3, 0, LS_CONNECTED, LUE_TRANSFER_EX, fe::answered, none, LS_CONNECTED,
     {"reinvite 0"}, {.reinvite_result = -1}, {.current = current_id}},
    {"m3_transfer_ex_d1", 3, 1, LS_CONNECTED, LUE_TRANSFER_EX, fe::answered, none, LS_CONNECTED, {}, {},
     {.current = current_id}},

    {"m3_hold_key_d2", 3, 2, LS_CONNECTED, LUE_HOLD, fe::answered, {LT_STATE("HOLDING", "number: 789")}, LS_HOLDING,
     {"reinvite 0"}, {}, {.pending = 1}},
    {"m3_flash_gives_dial_tone", 3, 0, LS_CONNECTED, LUE_HOOK_FLASH, fe::answered, {"LED:ON", "dial", "dl"}, LS_DIAL,
     {"reinvite 0"}, {}, {.pending = 1, .flash_hold = 1}},
    {"m3_far_end_holds", 3, 0, LS_CONNECTED, LNE_HELD, fe::answered, {"music", "held"}, LS_HELD, {"disable_media"},
     {}, {.current = current_id}},

    // ---- mode 4: flash in an INFO, the server re-offers the call
    {"m4_flash_sends_info_call_stays", 4, 0, LS_CONNECTED, LUE_HOOK_FLASH, fe::answered, none, LS_CONNECTED,
     {"flashhook"}, {}, {.flash_hold = 1, .current = current_id}},
    {"m4_flash_info_not_sent", 4, 0, LS_CONNECTED, LUE_HOOK_FLASH, fe::answered, none, LS_CONNECTED, {"flashhook"},
     {.flashhook_result = -1}, {.flash_hold = 1, .current = current_id}},
    {"m4_retrieve_hangs_up", 4, 0, LS_CONNECTED, LNE_RETRIEVE, fe::answered, none, LS_IDLE_IN_HELD, {"bye"}},
    {"m4_retrieve_hangs_up_d2", 4, 2, LS_CONNECTED, LNE_RETRIEVE, fe::answered, {LT_STATE("UNKNOWN", "")},
     LS_IDLE_IN_HELD, {"bye"}},
    {"m4_retrieve_in_transfer_refers", 4, 0, LS_CONNECTED, LNE_RETRIEVE, fe::answered, {"idle", "SCRI", "LED:OFF"},
     LS_IDLE_IN_HELD, {refer_replacing}, {.held = 1, .xfer_mode = 1}, {.sessions = 1}},
    {"m4_retrieve_held_call_but_no_transfer_hangs_up", 4, 0, LS_CONNECTED, LNE_RETRIEVE, fe::answered, none,
     LS_IDLE_IN_HELD, {"bye"}, {.held = 1}, {.pending = 1}},
    {"m4_no_row_for_transfer_key", 4, 0, LS_CONNECTED, LUE_TRANSFER, fe::answered, none, LS_CONNECTED, {}, {},
     {.current = current_id}},
    {"m4_reoffered_call_answered_at_once", 4, 0, LS_IDLE_IN_HELD, LNE_CALL_IN, fe::no_dialog, none, LS_CONNECTED,
     {"connect"}, {}, {.current = "(none)"}},
    {"m4_hang_up_while_waiting_for_the_reoffer", 4, 0, LS_IDLE_IN_HELD, LUE_HOOK_OFF, fe::none,
     {"idle", "SCRI", "LED:OFF"}, LS_IDLE, {}},
    {"m4_idle_in_held_hook_on", 4, 0, LS_IDLE_IN_HELD, LUE_HOOK_ON, fe::none, {"dial", "dl"}, LS_DIAL, {}},
    {"m4_idle_in_held_no_row_for_refresh", 4, 0, LS_IDLE_IN_HELD, LNE_REFRESH, fe::none, none, LS_IDLE_IN_HELD, {}},
    {"m4_refer_state_input", 4, 0, LS_REFER, LUE_INPUT, fe::answered, {"ss", "display REFERING"}, LS_REFER,
     {"refer 2001"}, {.input = "2001#"}, {.current = current_id}},
    {"m4_refer_state_refer_not_sent", 4, 0, LS_REFER, LUE_INPUT, fe::answered, none, LS_REFER,
     {"refer 2001"}, {.input = "2001", .refer_result = -1},
     {.current = current_id}},

    {"m4_hold_key", 4, 0, LS_CONNECTED, LUE_HOLD, fe::answered, {"LED:ON", "display HOLDING", "ss"}, LS_HOLDING,
     {"reinvite 0"}, {}, {.pending = 1, .head_pending = current_id}},
    {"m4_far_end_holds", 4, 0, LS_CONNECTED, LNE_HELD, fe::answered, {"music", "held"}, LS_HELD, {"disable_media"},
     {}, {.current = current_id}},
    {"m4_connected_refresh", 4, 0, LS_CONNECTED, LNE_REFRESH, fe::answered, {"callstate 789,Bob,60", "SCRI", "LED:OFF"},
     LS_CONNECTED, {}, {.started = 1700000000}, {.current = current_id}},
    {"m4_far_end_takes_a_call_back_while_idle_in_held", 4, 0, LS_IDLE_IN_HELD, LNE_RETRIEVE, fe::answered,
     {"SCRI PICK UP TO RECONNECT 789", "lchold"}, LS_RETRIEVING, {}, {}, {.current = current_id}},

    // ---- mode 5: held calls limited, 488 to a hold
    {"m5_hold", 5, 0, LS_CONNECTED, LUE_HOLD, fe::answered, {"LED:ON", "display HOLDING", "ss"}, LS_HOLDING,
     {"reinvite 0"}, {}, {.pending = 1, .head_pending = current_id}},
    {"m5_hold_d2", 5, 2, LS_CONNECTED, LUE_HOLD, fe::answered, {"IDLE\nreason: hold\n", LT_STATE("HOLDING", "")},
     LS_HOLDING, {"reinvite 0"}, {}, {.pending = 1}},
    {"m5_second_hold_refused", 5, 0, LS_CONNECTED, LUE_HOLD, fe::answered, none, LS_CONNECTED, {}, {.held = 1},
     {.pending = 1, .current = current_id}},
    {"m5_second_hold_with_room_for_two", 5, 0, LS_CONNECTED, LUE_HOLD, fe::answered,
     {"LED:ON", "display HOLDING", "ss"}, LS_HOLDING, {"reinvite 0"}, {.held = 1, .max_pending = 3},
     {.pending = 2, .head_pending = held1_id}},
    {"m5_hold_reinvite_fails", 5, 0, LS_CONNECTED, LUE_HOLD, fe::answered, none, LS_CONNECTED, {"reinvite 0"},
     {.reinvite_result = -1}, {.current = current_id}},
    {"m5_flash", 5, 0, LS_CONNECTED, LUE_HOOK_FLASH, fe::answered, {"LED:ON", "dial", "dl"}, LS_DIAL, {"reinvite 0"},
     {}, {.pending = 1, .flash_hold = 1}},
    {"m5_flash_d2", 5, 2, LS_CONNECTED, LUE_HOOK_FLASH, fe::answered, {"DIAL\nreason: hold\n", LT_STATE("DIAL", "")},
     LS_DIAL, {"reinvite 0"}, {}, {.pending = 1, .flash_hold = 1}},
    {"m5_second_flash_refused", 5, 0, LS_CONNECTED, LUE_HOOK_FLASH, fe::answered, none, LS_CONNECTED, {},
     {.held = 1}, {.pending = 1, .current = current_id}},
    {"m5_488_restores_the_refused_call", 5, 0, LS_HOLDING, LNE_INVITE_FAIL, fe::none, {"callstate 556,,0"},
     LS_CONNECTED, {"enable_media"}, {.held = 2, .max_pending = 3, .refused_488 = 2},
     {.pending = 1, .current = held2_id, .head_pending = held1_id}},
    {"m5_488_restores_the_head_call_when_it_was_refused", 5, 0, LS_HOLDING, LNE_INVITE_FAIL, fe::none,
     {"callstate 555,,60"}, LS_CONNECTED, {"enable_media"},
     {.held = 2, .max_pending = 3, .refused_488 = 1, .started = 1700000000},
     {.pending = 1, .current = held1_id, .head_pending = held2_id}},
    {"m5_488_on_dial_tone", 5, 0, LS_DIAL, LNE_INVITE_FAIL, fe::none, {"callstate 555,,0"}, LS_CONNECTED,
     {"enable_media"}, {.held = 1, .refused_488 = 1}, {.current = held1_id}},
    {"m5_488_without_a_refused_call", 5, 0, LS_HOLDING, LNE_INVITE_FAIL, fe::none, none, LS_HOLDING, {}, {.held = 1},
     {.pending = 1}},
    {"m5_dial", 5, 0, LS_DIAL, LUE_INPUT, fe::none, {"ss", "display CONNECTING 789"}, LS_DIALING, {"invite 789"},
     {.input = "789#"}},
    {"m5_dial_d2", 5, 2, LS_DIAL, LUE_INPUT, fe::none, {"CONNECTING\nreason: call\n", LT_STATE("DIALING", "")},
     LS_DIALING, {"invite 789"}, {.input = "789"}},
    {"m5_dial_with_held_call", 5, 2, LS_DIAL, LUE_INPUT, fe::none,
     {"ss", "display PRESS 'Esc' FOR UNATTENDED TRANSFER", LT_STATE("DIALING", "")}, LS_DIALING, {"invite 789"},
     {.input = "789", .held = 1}, {.pending = 1}},
    {"m5_dial_fails", 5, 0, LS_DIAL, LUE_INPUT, fe::none, {"ss", "display LINE ERROR", "bz"}, LS_DIAL, {"invite 789"},
     {.input = "789", .invite_result = -1}},
    {"m5_dial_no_row_for_retrieve", 5, 0, LS_DIAL, LUE_RETRIEVE, fe::none, none, LS_DIAL, {}, {.held = 1},
     {.pending = 1}},
    {"m5_transfer_target_called_at_once", 5, 0, LS_CT_DIAL, LUE_INPUT, fe::none,
     {"ss", "display CONNECTING 789", "ss", "display HANGUP FOR BLNDXFR"}, LS_CT_WAITING, {"invite 789"},
     {.input = "789#", .held = 1, .xfer_mode = 1}, {.pending = 1, .xfer_mode = 1}},
    {"m5_transfer_target_called_at_once_d2", 5, 2, LS_CT_DIAL, LUE_INPUT, fe::none,
     {"TRANSFERING\nmessage: HANGUP FOR BLIND TRANSFER\n", LT_STATE("CT-WAITING", "number: 789\n")}, LS_CT_WAITING,
     {"invite 789"}, {.input = "789", .held = 1, .xfer_mode = 1}, {.pending = 1, .xfer_mode = 1}},
    {"m5_transfer_target_call_fails", 5, 0, LS_CT_DIAL, LUE_INPUT, fe::none, {"ss", "display NOT REGISTERED", "bz"},
     LS_CT_DIAL, {"invite 789"}, {.input = "789", .held = 1, .invite_result = -2}, {.pending = 1}},
    {"m5_ct_waiting_target_rings", 5, 0, LS_CT_WAITING, LNE_REMOTE_RINGING, fe::ringing, {"wt"}, LS_CT_WAITING, {},
     {.held = 1}, {.pending = 1, .current = current_id}},
    {"m5_ct_waiting_hang_up_leaves_both_calls", 5, 0, LS_CT_WAITING, LUE_HOOK_OFF, fe::ringing,
     {"idle", "SCRI", "LED:OFF"}, LS_IDLE, {"bye", "cancel"}, {.held = 1, .xfer_mode = 1}},
    {"m5_ct_waiting_hold_key", 5, 0, LS_CT_WAITING, LUE_HOLD, fe::ringing, {"idle", "SCRI", "LED:OFF"}, LS_IDLE,
     {"bye", "cancel"}, {.held = 1}},
    {"m5_blind_transfer_while_target_rings", 5, 0, LS_REMOTE_RINGING, LUE_BLIND_TRANSFER, fe::ringing,
     {"idle", "SCRI", "LED:OFF"}, LS_IDLE, {"bye", "cancel"}, {.held = 1, .xfer_mode = 1}},
    {"m5_blind_transfer_while_dialing", 5, 2, LS_DIALING, LUE_BLIND_TRANSFER, fe::no_dialog,
     {LT_STATE("IDLE", "pending: \n")}, LS_IDLE, {"bye", "cancel"}, {.held = 1}},
    {"m5_blind_transfer_early_media", 5, 0, LS_REMOTE_IN_PROG, LUE_BLIND_TRANSFER, fe::ringing,
     {"idle", "SCRI", "LED:OFF"}, LS_IDLE, {"bye", "cancel"}, {.held = 1}},
    {"m5_blind_transfer_nothing_held", 5, 2, LS_REMOTE_RINGING, LUE_BLIND_TRANSFER, fe::ringing,
     {"ss", "idle", cdr0_number, LT_STATE("IDLE", "pending: \n")}, LS_IDLE, {"cancel"}},
    {"m5_ringing_no_row_for_early_media", 5, 0, LS_REMOTE_RINGING, LNE_REMOTE_IN_PROG, fe::ringing, none,
     LS_REMOTE_RINGING, {}, {}, {.current = current_id}},
    {"m5_far_end_takes_the_held_call_back", 5, 0, LS_HOLDING, LNE_RETRIEVE, fe::answered, {"ss", "callstate 789,Bob,60"},
     LS_CONNECTED, {}, {.started = 1700000000}, {.current = current_id}},
    {"m5_far_end_takes_the_held_call_back_d2", 5, 2, LS_HOLDING, LNE_RETRIEVE, fe::answered,
     {"ss", "CONNECTED\nreason: retrieve\nnumber: 789\nname: Bob\nduration: 60\n", LT_STATE("CONNECTED", "")},
     LS_CONNECTED, {}, {.started = 1700000000}, {.current = current_id}},
    {"m5_held_call_ended", 5, 0, LS_HOLDING, LNE_REFRESH, fe::none,
     {"bz", "display CALL END", "CDR O 555 \"\" 1700000000 60"}, LS_CALL_END, {"close_media"},
     {.held = 1, .started = 1700000000}},
    {"m5_held_call_ended_d2", 5, 2, LS_HOLDING, LNE_REFRESH, fe::none,
     {"CALLEND\n", "CDR\ndirection: OUT\nnumber: 555\nname: \nstart: 1700000000\nduration: 60\n",
      LT_STATE("CALL-END", "")},
     LS_CALL_END, {"close_media"}, {.held = 1, .started = 1700000000}},
    {"m5_held_call_ended_d1", 5, 1, LS_HOLDING, LNE_REFRESH, fe::none, {"REASON CALLEND", "hu"}, LS_CALL_END,
     {"close_media"}, {.held = 1}},
    {"m5_holding_refresh_nothing_held", 5, 0, LS_HOLDING, LNE_REFRESH, fe::none, none, LS_HOLDING, {}},
    {"m5_holding_transfer_failed", 5, 0, LS_HOLDING, LNE_REMOTE_BUSY, fe::none, {"display LINE BUSY", "bz", cdr0_number},
     LS_REMOTE_BUSY, {}},
    {"m5_connected_transfer_failed", 5, 0, LS_CONNECTED, LNE_REMOTE_BUSY, fe::answered,
     {"display LINE BUSY", "bz", cdr0_bob}, LS_REMOTE_BUSY, {}, {}, {.current = current_id}},
    {"m5_hold_key_on_dial_tone_takes_the_held_call_back", 5, 0, LS_DIAL, LUE_HOLD, fe::none,
     {"ss", "callstate 555,,60", "SCRI", "LED:OFF"}, LS_CONNECTED, {"reinvite 1"}, {.held = 1, .started = 1700000000},
     {.current = held1_id}},
    {"m5_flash_on_dial_tone_takes_the_held_call_back", 5, 0, LS_DIAL, LUE_HOOK_FLASH, fe::none,
     {"ss", "callstate 555,,60", "SCRI", "LED:OFF"}, LS_CONNECTED, {"reinvite 1"}, {.held = 1, .started = 1700000000},
     {.current = held1_id}},
    {"m5_far_end_takes_a_call_back_on_dial_tone", 5, 0, LS_DIAL, LNE_RETRIEVE, fe::answered,
     {"ss", "callstate 789,Bob,60", "SCRI", "LED:OFF"}, LS_CONNECTED, {}, {.started = 1700000000},
     {.current = current_id}},
    {"m5_indication_tone", 5, 0, LS_CONNECTED, LNE_LOCAL_TIMEOUT, fe::answered, {"tonef5"}, LS_CONNECTED, {}, {},
     {.current = current_id}},
    {"m5_far_end_holds", 5, 0, LS_CONNECTED, LNE_HELD, fe::answered, {"music", "held"}, LS_HELD, {"disable_media"},
     {}, {.current = current_id}},
    {"m5_connected_refresh", 5, 0, LS_CONNECTED, LNE_REFRESH, fe::answered, {"callstate 789,Bob,60", "SCRI", "LED:OFF"},
     LS_CONNECTED, {}, {.started = 1700000000}, {.current = current_id}},
    {"m5_unhold_key", 5, 0, LS_HOLDING, LUE_HOLD, fe::none, {"ss", "callstate 555,,60", "SCRI", "LED:OFF"},
     LS_CONNECTED, {"reinvite 1"}, {.held = 1, .started = 1700000000}, {.current = held1_id}},
    {"m5_holding_hang_up_keeps_the_held_call", 5, 0, LS_HOLDING, LUE_HOOK_OFF, fe::none,
     {"ss", "idle", pending_555, "LED:ON"}, LS_IDLE, {}, {.held = 1}, {.pending = 1, .head_pending = held1_id}},
    {"m5_holding_flash_gives_dial_tone", 5, 0, LS_HOLDING, LUE_HOOK_FLASH, fe::none, {"dial", "dl"}, LS_DIAL, {},
     {.held = 1}, {.pending = 1}},
    {"m5_holding_far_end_hangs_up", 5, 1, LS_HOLDING, LNE_CALL_END, fe::answered, {"REASON CALLEND", "hu"},
     LS_CALL_END, {"close_media"}, {.held = 1}, {.pending = 1}},
    {"m5_held_on_dialing_left_out", 5, 0, LS_HELD_ON_DIALING, LUE_HOOK_OFF, fe::answered, none, LS_HELD_ON_DIALING,
     {}, {}, {.current = current_id}},
};

// The row's name becomes the end of the test's name, as in
// table/modes.follow_their_tables/m1_nothing_held. googletest accepts only letters, digits and
// underscores there, and no name twice.
INSTANTIATE_TEST_SUITE_P(table, modes, ::testing::ValuesIn(mode_cases),
                         [](const ::testing::TestParamInfo<mode_case> &i) { return std::string(i.param.name); });

// ---- what every mode keeps, and leaves out ------------------------------------------------

class mode_states : public mode_fixture {};

// Takes each mode round two paths: from LS_IDLE_ERROR through LS_HW_FAIL to LS_IDLE, and from
// LS_LOGOUT to LS_IDLE_ERROR. A mode's table that dropped one of these states would leave the port
// stuck after a hardware fault or a logout.
TEST_F(mode_states, hardware_failure_and_login_bring_the_line_back_in_every_mode) {
    for (int mode = 1; mode <= 5; mode++) {
        use_mode(mode);
        l->state = LS_IDLE_ERROR;
        EXPECT_EQ(line_post(l, LUE_HW_FAIL), 0) << mode;
        EXPECT_EQ(l->state, LS_HW_FAIL) << mode;
        EXPECT_EQ(line_post(l, LUE_HW_OK), 0) << mode;
        EXPECT_EQ(l->state, LS_IDLE) << "mode " << mode << ": \"HW\" OK brings the port back";

        l->state = LS_LOGOUT;
        EXPECT_EQ(line_post(l, LUE_LOGIN), 0) << mode;
        EXPECT_EQ(l->state, LS_IDLE_ERROR) << "mode " << mode << ": \":login\" brings the port back";
        // Covers the texts of all three events of this round, so it also shows that the two
        // hardware events sent none.
        EXPECT_EQ(sent(), texts{"login"}) << mode;
    }
}

// A left-out state has no handlers, so line_post gives -1 and the state stays. The five events
// stand for the kinds that could matter there: hanging up, the far end ending or retrieving the
// call, a flash and the transfer timer.
TEST_F(mode_states, left_out_states_ignore_every_event) {
    struct {
        int mode, state;
    } left_out[] = {
        {1, LS_CT_WAITING},     {1, LS_HELD_ON_REMOTE_RINGING}, {2, LS_LOCAL_CONF},
        {2, LS_HELD_ON_REMOTE_RINGING}, {3, LS_HELD_ON_REMOTE_RINGING}, {4, LS_HELD_ON_REMOTE_RINGING},
        {5, LS_HELD_ON_DIALING}, {5, LS_HELD_ON_REMOTE_RINGING},
    };
    for (const auto &c : left_out) {
        use_mode(c.mode);
        for (int event : {LUE_HOOK_OFF, LNE_CALL_END, LNE_RETRIEVE, LUE_HOOK_FLASH, LNE_CT_WT_TIMEOUT}) {
            // Set again for each event, so an event that did change the state cannot spoil the
            // checks after it.
            l->state = c.state;
            EXPECT_EQ(line_post(l, event), -1) << c.mode << "/" << c.state << "/" << event;
            EXPECT_EQ(l->state, c.state);
        }
    }
    // Checked once after all the events: none of them may have sent a text or used the call API on
    // its way to being refused.
    EXPECT_EQ(sent(), texts{});
    EXPECT_EQ(ops(), std::vector<std::string>{});
}

// A mode's table need not list a state for it to work; such states run the default handlers. The
// second half shows the limit of that rule: a state that the default table lacks as well gives -1.
TEST_F(mode_states, unlisted_states_run_the_default_rows) {
    // LS_REMOTE_BUSY is listed by no mode: hanging up there is the default's.
    for (int mode = 1; mode <= 5; mode++) {
        use_mode(mode);
        l->state = LS_REMOTE_BUSY;
        EXPECT_EQ(line_post(l, LUE_HOOK_OFF), 0) << mode;
        EXPECT_EQ(l->state, LS_IDLE) << mode;
        EXPECT_EQ(sent(), (texts{"idle", "SCRI", "LED:OFF"})) << mode;
    }
    // A state only mode 4 has is no state of the others.
    for (int mode : {1, 2, 3, 5}) {
        // Without this, a mode switch that kept mode 4's states would go unnoticed, because the
        // table cases try LS_IDLE_IN_HELD and LS_REFER in mode 4 only.
        use_mode(mode);
        l->state = LS_IDLE_IN_HELD;
        EXPECT_EQ(line_post(l, LUE_HOOK_ON), -1) << mode;
        l->state = LS_REFER;
        EXPECT_EQ(line_post(l, LUE_HOOK_OFF), -1) << mode;
    }
}

// ---- timers ---------------------------------------------------------------------------

TEST_F(mode_states, mode2_hang_up_within_2s_leaves_no_timer_to_call_the_target) {
    // With a call held, mode 2 does not send the INVITE on input but arms a timer of 2 seconds.
    // Hanging up before it runs out means a blind transfer, so the handler has to send the REFER
    // and remove the timer too.
    use_mode(2);
    l->state = LS_DIAL;
    l->input = "2001";
    add_held(held1_id, "555");
    ASSERT_EQ(line_post(l, LUE_INPUT), 0);
    EXPECT_EQ(armed(line_ct_waiting_timeout), 1);
    advance_ms(1500);
    // At 1500 ms the timer is not due yet, so this run must not send the INVITE.
    ktimer_run(&a.timers);
    ASSERT_EQ(line_post(l, LUE_HOOK_OFF), 0);
    EXPECT_EQ(l->state, LS_IDLE);
    EXPECT_EQ(ops(), std::vector<std::string>{"refer 2001"});
    EXPECT_EQ(armed(line_ct_waiting_timeout), 0) << "a stale timer would invite 2001 during a later call";
}

// The state is put back to LS_DIAL by hand, so no handler gets a chance to cancel the first timer
// between the two inputs. The second input has to replace it; with two timers armed the target
// could be called twice.
TEST_F(mode_states, mode2_dialling_again_arms_one_timer) {
    use_mode(2);
    l->input = "2001";
    add_held(held1_id, "555");
    l->state = LS_DIAL;
    ASSERT_EQ(line_post(l, LUE_INPUT), 0);
    l->state = LS_DIAL;
    ASSERT_EQ(line_post(l, LUE_INPUT), 0);
    EXPECT_EQ(armed(line_ct_waiting_timeout), 1);
}

// With nothing held, the key first only arms a timer and line_post returns -1, which here does not
// mean that nothing will happen. The table row for the same event stops at this point; this test
// goes on to the timer.
TEST_F(mode_states, mode3_transfer_key_without_held_call_starts_the_usual_transfer) {
    use_mode(3);
    place_call(fe::answered);
    l->state = LS_CONNECTED;
    EXPECT_EQ(line_post(l, LUE_TRANSFER), -1);
    EXPECT_EQ(l->state, LS_CONNECTED);
    EXPECT_EQ(ops(), std::vector<std::string>{});
    // One millisecond is enough for the timer to be due. Its callback puts the current call on
    // hold and gives dial tone for the target, with the same end as LUE_TRANSFER_EX in the table.
    advance_ms(1);
    ktimer_run(&a.timers);
    EXPECT_EQ(l->state, LS_CT_DIAL);
    EXPECT_EQ(ops(), std::vector<std::string>{"reinvite 0"});
    EXPECT_EQ(l->call, nullptr);
    // The call has moved from current to held and is not ended. The ASSERT keeps the next line
    // from reading the head of an empty list.
    ASSERT_EQ(l->calls.count, 1);
    EXPECT_EQ(static_cast<call *>(klist_first(&l->calls))->kind, CALL_KIND_HELD);
    EXPECT_EQ(l->xfer_mode, 1);
    EXPECT_EQ(sent(), (texts{"LED:ON", "dial", "dl"}));
}

// ---- logs and the sessions the REFERs leave ---------------------------------------------------

TEST_F(mode_states, attended_refer_hands_both_calls_to_one_session) {
    // The table only counts sessions; here the session's contents are checked. The pointers are
    // compared, so the session must have taken over the very same calls and not copies.
    use_mode(2);
    call *cur = place_call(fe::answered);
    call *held = add_held(held1_id, "555");
    l->state = LS_CONNECTED;
    ASSERT_EQ(line_post(l, LUE_TRANSFER), 0);
    ASSERT_EQ(l->ct_sessions.count, 1);
    auto *s = static_cast<ct_session *>(klist_first(&l->ct_sessions));
    // The order counts: the first call is the held party, who receives the REFER, and the second
    // is the consultation call named in its REPLACES value.
    EXPECT_EQ(s->first_call, held);
    EXPECT_EQ(s->second_call, cur);
    EXPECT_EQ(s->state, CT_WAITING_REFER_RESPONSE);
    EXPECT_EQ(s->referred, 0);
}

// Counterpart of the attended case: the target is only a number, so there is no second call. Code
// that handles the session has to expect a null second_call.
TEST_F(mode_states, blind_refer_session_has_the_held_call_only) {
    use_mode(1);
    call *held = add_held(held1_id, "555");
    l->state = LS_CT_DIAL;
    l->input = "2001";
    ASSERT_EQ(line_post(l, LUE_INPUT), 0);
    ASSERT_EQ(l->ct_sessions.count, 1);
    auto *s = static_cast<ct_session *>(klist_first(&l->ct_sessions));
    EXPECT_EQ(s->first_call, held);
    EXPECT_EQ(s->second_call, nullptr);
    EXPECT_EQ(s->state, CT_WAITING_REFER_RESPONSE);
}

// All three cases return -1 but for different reasons, and the log is the only place where they
// differ. The first reaches the limit on held calls, the second finds no held call with a refused
// re-INVITE, and the third has a REFER that fails to go out.
TEST_F(mode_states, refusals_say_why) {
    struct {
        int mode, state, event, held;
        const char *log;
    } cases[] = {
        {5, LS_CONNECTED, LUE_HOLD, 1, "disable retrieve"},
        {5, LS_HOLDING, LNE_INVITE_FAIL, 1, "Cann't find pending call"},
        {2, LS_CONNECTED, LUE_LOCAL_CONF, 1, "refer error!"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.log);
        // Starts each case with exactly one held call. The current call is kept if there is one,
        // because a refusal leaves it in place.
        klist_empty(&l->calls);
        if (!l->call) place_call(fe::answered);
        for (int i = 0; i < c.held; i++) add_held(held1_id, "555");
        // Set for all cases, though it matters only for the conference key, the one event here
        // that gets as far as a REFER.
        fake_api().refer_result = -1;
        use_mode(c.mode);
        l->state = c.state;
        // Made after the set-up and inside the loop, so it holds only what this event logs and a
        // message from an earlier case cannot satisfy the check.
        log_capture_guard log;
        EXPECT_EQ(line_post(l, c.event), -1);
        EXPECT_TRUE(log.has(c.log)) << log.text();
    }
}

// ---- whole flows ----------------------------------------------------------------------------

TEST_F(mode_states, mode2_consultation_after_2s_then_transfer_key) {
    // The other branch of mode 2's timer: the user waits, the target is called, and the transfer
    // is done after talking to it.
    use_mode(2);
    add_held(held1_id, "555");
    l->state = LS_DIAL;
    l->input = "2001#";
    ASSERT_EQ(line_post(l, LUE_INPUT), 0);
    EXPECT_EQ(ops(), std::vector<std::string>{}) << "no INVITE before the 2 s are over";
    // 1999 ms is just short of the limit and the 2 ms added below take it to 2001, just past it.
    // Together they pin the delay to 2 seconds.
    advance_ms(1999);
    ktimer_run(&a.timers);
    EXPECT_EQ(ops(), std::vector<std::string>{});
    advance_ms(2);
    ktimer_run(&a.timers);
    EXPECT_EQ(l->state, LS_DIALING);
    EXPECT_EQ(ops(), std::vector<std::string>{"invite 2001"});
    // The target answers (the call API made the call), then the transfer key.
    place_call(fe::answered);
    // The fake INVITE only records the request, so the answered call is placed by the test before
    // the answer is posted.
    ASSERT_EQ(line_post(l, LNE_REMOTE_ANSWER), 0);
    EXPECT_EQ(l->state, LS_CONNECTED);
    // ops() keeps growing until it is cleared, unlike sent(). This removes the INVITE, so that the
    // check below sees the REFER alone.
    ops().clear();
    ASSERT_EQ(line_post(l, LUE_TRANSFER), 0);
    EXPECT_EQ(l->state, LS_IDLE);
    EXPECT_EQ(ops(), std::vector<std::string>{std::string("refer 2001 ") + current_replaces});
    EXPECT_EQ(l->call, nullptr);
    // Both calls now belong to the one transfer session, so the line can go idle and take new
    // calls while the REFER is still unanswered.
    EXPECT_EQ(l->calls.count, 0);
    EXPECT_EQ(l->ct_sessions.count, 1);
}

// Hanging up is not the only way out of the waiting time. The transfer key takes the line from
// LS_DIALING to LS_CONNECTED, and it too must remove the timer, or the target would be called
// during the call.
TEST_F(mode_states, mode2_transfer_key_while_dialling_cancels_the_2s_timer) {
    use_mode(2);
    add_held(held1_id, "555");
    l->state = LS_DIAL;
    l->input = "2001";
    ASSERT_EQ(line_post(l, LUE_INPUT), 0);
    ASSERT_EQ(armed(line_ct_waiting_timeout), 1);
    l->xfer_mode = 1;
    ASSERT_EQ(line_post(l, LUE_TRANSFER), 0);
    EXPECT_EQ(l->state, LS_CONNECTED);
    EXPECT_EQ(armed(line_ct_waiting_timeout), 0);
    // Goes well past the 2 seconds, so a timer that was still armed would fire in the next line.
    advance_ms(3000);
    ktimer_run(&a.timers);
    // rfind with position 0 matches only at the start of the string. Other operations are allowed,
    // since only an INVITE would show that the timer fired.
    for (const std::string &op : ops()) EXPECT_NE(op.rfind("invite", 0), 0u) << op;
}

// Follows the path that the table cuts into single steps. The flash goes out as an INFO, the
// server's retrieve makes us end the call, and LS_IDLE_IN_HELD remembers that the next incoming
// call is the same one coming back.
TEST_F(mode_states, mode4_flash_retrieve_then_the_reoffer_is_answered_at_once) {
    use_mode(4);
    place_call(fe::answered);
    l->state = LS_CONNECTED;
    ASSERT_EQ(line_post(l, LUE_HOOK_FLASH), 0);
    EXPECT_EQ(l->state, LS_CONNECTED);
    ASSERT_EQ(line_post(l, LNE_RETRIEVE), 0);
    EXPECT_EQ(l->state, LS_IDLE_IN_HELD);
    EXPECT_EQ(l->call, nullptr);
    // The server offers the call again: answered without ringing.
    place_call(fe::no_dialog);
    ASSERT_EQ(line_post(l, LNE_CALL_IN), 0);
    EXPECT_EQ(l->state, LS_CONNECTED);
    // The operations of all three steps in order. The "connect" comes straight after the "bye",
    // with no "unanswer 180" between them, so the phone did not ring.
    EXPECT_EQ(ops(), (std::vector<std::string>{"flashhook", "bye", "connect"}));
    // The flash set this to 1; it must be 0 again here, or the re-offered call would look as if it
    // were put aside by a flash.
    EXPECT_EQ(l->flash_hold, 0);
}

// Hanging up has to end the wait for the re-offer. If the line stayed in LS_IDLE_IN_HELD, the next
// caller would be connected at once with nobody at the phone.
TEST_F(mode_states, mode4_after_hanging_up_the_next_call_rings) {
    use_mode(4);
    l->state = LS_IDLE_IN_HELD;
    ASSERT_EQ(line_post(l, LUE_HOOK_OFF), 0);
    EXPECT_EQ(l->state, LS_IDLE);
    place_call(fe::no_dialog);
    ASSERT_EQ(line_post(l, LNE_CALL_IN), 0);
    EXPECT_EQ(l->state, LS_RINGING);
    for (const std::string &op : ops()) EXPECT_NE(op, "connect") << "answered with the handset down";
}

TEST_F(mode_states, mode5_unanswered_call_gets_180_then_408) {
    use_mode(5);
    // Set in addition to the table, because use_mode does not change it.
    gi_omode = 5;
    place_call(fe::no_dialog);
    l->state = LS_RINGING;
    ASSERT_EQ(line_post(l, LNE_LOCAL_TIMEOUT), 0);
    // Stops the test before the indexing below if fewer operations were recorded. More than two
    // are accepted; only the first two and their order are fixed.
    ASSERT_GE(ops().size(), 2u);
    EXPECT_EQ(ops()[0], "unanswer 180");
    EXPECT_EQ(ops()[1], "unanswer 408");
}

// Modes 2 and 5 have no row for an incoming call on dial tone, so no handler runs and no call has
// to be placed for them. Mode 1 does run the default handler, which needs a call to ring for.
TEST_F(mode_states, no_call_waiting_on_dial_tone_in_modes_2_and_5) {
    for (int mode : {2, 5}) {
        use_mode(mode);
        l->state = LS_DIAL;
        EXPECT_EQ(line_post(l, LNE_CALL_IN), -1) << mode;
        EXPECT_EQ(l->state, LS_DIAL) << mode;
    }
    use_mode(1);
    place_call(fe::no_dialog);
    l->state = LS_DIAL;
    EXPECT_EQ(line_post(l, LNE_CALL_IN), 0) << "the other modes keep the default row";
    EXPECT_EQ(l->state, LS_RINGING);
}

}  // namespace
