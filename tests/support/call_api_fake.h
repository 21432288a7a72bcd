// A line under test whose handlers reach a recording stand-in of the phone call
// API and of media channel control: each operation appends "name argument..." to
// ops() and returns what the test set. Hanging up and cancelling keep the API's
// promise (the call is destroyed and the line's call cleared) so nothing leaks.
// Calls made here have a real dialog as the caller of an outgoing call.
#pragma once

#include <osip2/osip_dialog.h>
#include <osipparser2/osip_parser.h>

#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "line/call.h"
#include "line/call_api.h"
#include "support/line_helpers.h"

namespace line_test {

struct fake_api_state {
    std::vector<std::string> ops;
    int invite_result = 0;
    int ack_result = 0;
    int connect_result = 0;
    int reinvite_result = 0;
    int refer_result = 0;
    int conf_result = 0;
    int notify_result = 0;
    int flashhook_result = 0;
};
inline fake_api_state &fake_api() {
    static fake_api_state s;
    return s;
}
inline std::vector<std::string> &ops() { return fake_api().ops; }

inline void note_op(std::string text) { ops().push_back(std::move(text)); }

// The API's own promise for BYE and CANCEL: the call is gone afterwards.
inline int fake_end(const char *what, call *c) {
    note_op(what);
    if (!c) return -1;
    auto *l = static_cast<line *>(c->parent);
    if (l && l->call == c) l->call = nullptr;
    call_destroy(c);
    return 0;
}

inline const line_call_api fake_call_api = {
    .invite = [](phone *, line *, const char *text) {
        note_op(std::string("invite ") + (text ? text : "(null)"));
        return fake_api().invite_result;
    },
    .bye = [](phone *, call *c) { return fake_end("bye", c); },
    .cancel = [](phone *, call *c) { return fake_end("cancel", c); },
    .ack = [](phone *, call *) {
        note_op("ack");
        return fake_api().ack_result;
    },
    .dtmf = [](phone *, line *l) {
        note_op("dtmf " + l->dial_number);
        return 0;
    },
    .init_media = [](phone *, call *, int use_local, int keep_disabled) {
        note_op("init_media " + std::to_string(use_local) + " " + std::to_string(keep_disabled));
        return 0;
    },
    .init_t38_media = [](phone *, call *, int use_local, int value) {
        note_op("init_t38_media " + std::to_string(use_local) + " " + std::to_string(value));
        return 0;
    },
    .set_channel_info = [](phone *, call *) {
        note_op("set_channel_info");
        return 0;
    },
    .set_t38_channel_info = [](phone *, call *, int value) {
        note_op("set_t38_channel_info " + std::to_string(value));
        return 0;
    },
    .enable_media = [](phone *, call *) {
        note_op("enable_media");
        return 0;
    },
    .disable_media = [](phone *, call *) {
        note_op("disable_media");
        return 0;
    },
    .close_media = [](phone *, call *) {
        note_op("close_media");
        return 0;
    },
    .connect = [](phone *, line *) {
        note_op("connect");
        return fake_api().connect_result;
    },
    .reinvite = [](phone *, line *, int kind) {
        note_op("reinvite " + std::to_string(kind));
        return fake_api().reinvite_result;
    },
    .unanswer = [](phone *, line *, int status) {
        note_op("unanswer " + std::to_string(status));
        return 0;
    },
    .forward = [](osip_transaction_t *, alias *, osip_message_t *, const char *tag) {
        note_op(std::string("forward ") + (tag ? tag : "(new tag)"));
        return 0;
    },
    .refer = [](phone *, call *, const char *target, const char *replaces) {
        note_op(std::string("refer ") + (target ? target : "(null)") + (replaces ? std::string(" ") + replaces : ""));
        return fake_api().refer_result;
    },
    .enable_media_conf = [](phone *, call *) {
        note_op("enable_media_conf");
        return fake_api().conf_result;
    },
    .refer_notify = [](phone *, call *, const char *sipfrag) {
        note_op(std::string("notify ") + (sipfrag ? sipfrag : "(null)"));
        return fake_api().notify_result;
    },
    .flashhook = [](phone *, line *) {
        note_op("flashhook");
        return fake_api().flashhook_result;
    },
};

// The calendar clock the handlers stamp calls with.
inline timeval &fake_wall() {
    static timeval now{1700000000, 0};
    return now;
}
inline int fake_wall_clock(struct timeval *tv) {
    *tv = fake_wall();
    return 0;
}

struct response_free {
    void operator()(osip_message_t *m) const noexcept { osip_message_free(m); }
};

// A response to our INVITE to "Bob" <sip:789@127.0.0.9>, with the far end's tag.
inline std::unique_ptr<osip_message_t, response_free> invite_response(int status, const std::string &callid) {
    std::string text = "SIP/2.0 " + std::to_string(status) + (status < 200 ? " Ringing" : " OK") + "\r\n";
    text += "Via: SIP/2.0/UDP 127.0.0.1:5060;branch=z9hG4bK-" + callid + "\r\n";
    text += "From: <sip:1001@127.0.0.1>;tag=us\r\n";
    text += "To: \"Bob\" <sip:789@127.0.0.9>;tag=far\r\n";
    text += "Call-ID: " + callid + "\r\nCSeq: 1 INVITE\r\nContact: <sip:789@127.0.0.9>\r\n";
    text += "Content-Length: 0\r\n\r\n";
    osip_message_t *m = nullptr;
    if (osip_message_init(&m) != 0) return nullptr;
    std::unique_ptr<osip_message_t, response_free> owner(m);
    if (osip_message_parse(m, text.data(), text.size()) != 0) return nullptr;
    return owner;
}

// How far the far end got with our INVITE when the test starts.
enum class far_end { none, no_dialog, ringing, answered };

class call_api_fixture : public line_fixture {
protected:
    void SetUp() override {
        line_fixture::SetUp();
        fake_api() = fake_api_state{};
        line_calls = &fake_call_api;
        fake_wall() = timeval{1700000000, 0};
        ktimer_set_wall_clock(fake_wall_clock);
        l->dial_number = "789";
    }
    void TearDown() override {
        line_calls = &line_call_api_default;
        ktimer_set_wall_clock(nullptr);
        line_fixture::TearDown();
    }

    // Gives the line a current call of ours; its dialog is early after a 180,
    // confirmed after a 200.
    call *place_call(far_end stage) {
        if (stage == far_end::none) return nullptr;
        call *c = call_create(l);
        EXPECT_TRUE(c);
        if (!c) return nullptr;
        l->call = c;
        if (stage != far_end::no_dialog) {
            auto r = invite_response(stage == far_end::ringing ? 180 : 200, "out@127.0.0.1");
            osip_dialog_t *d = nullptr;
            EXPECT_TRUE(r && osip_dialog_init_as_uac(&d, r.get()) == 0);
            c->dialog.reset(d);
        }
        sent();  // the new call's "T_OB_DTMF 0"
        return c;
    }
};

}  // namespace line_test

namespace line_test {

// One row of a handler table: the line in `start` with a call at `stage` gets
// `event`; the UI receives `texts`, the line ends in `end`, the handlers used
// `ops` and the line keeps its call or not.
struct flow_setup {
    const char *input = nullptr;
    const char *dial_number = nullptr;  // instead of "789"
    int invite_result = 0;
    int last_error = 0;
    int early_media = 0;
    int line_t38 = 0;
    int call_t38 = 0;
    int virtual_rb = 0;
    int mul_svr = 0;  // with the call on the account whose i_id is 3
    int pound_as_digit = 0;
    long long started = 0;  // the call's start_time
};
struct flow_case {
    const char *name;
    int dialect;
    int start, event;
    far_end stage;
    std::vector<std::string> texts;
    int end;
    std::vector<std::string> ops;
    bool call_left;
    flow_setup setup = {};
};
inline void PrintTo(const flow_case &c, std::ostream *os) { *os << c.name; }

class flows : public call_api_fixture, public ::testing::WithParamInterface<flow_case> {
protected:
    void run(const flow_case &c) {
        const flow_setup &s = c.setup;
        gi_old_ui = c.dialect;
        gi_virtual_rb_tone = s.virtual_rb;
        gi_mul_svr = s.mul_svr;
        gi_pound_key_as_digit = s.pound_as_digit;
        fake_api().invite_result = s.invite_result;
        l->state = c.start;
        l->last_error = s.last_error;
        l->t38 = s.line_t38;
        if (s.input) l->input = s.input;
        if (s.dial_number) l->dial_number = s.dial_number;
        if (call *cl = place_call(c.stage)) {
            cl->early_media = s.early_media;
            cl->t38 = s.call_t38;
            cl->start_time = s.started;
            if (s.mul_svr) cl->alias = add_alias(3, 1);
        }
        line_post(l, c.event);
        EXPECT_EQ(sent(), c.texts);
        EXPECT_EQ(l->state, c.end);
        EXPECT_EQ(ops(), c.ops);
        EXPECT_EQ(l->call != nullptr, c.call_left);
        EXPECT_EQ(l->state_text[0], '\0') << "the state report takes the text with it";
    }
};

#define LT_STATE(name, text) "STATE CCP/1.0\nphone-state: " name "\n" text "\n\n"

// The record of a call to "Bob" <sip:789@...> that never connected, in dialects
// 0 and 2, and of one that had no dialog yet (the number dialled names it).
inline const std::string cdr0_bob = "CDR O 789 \"Bob\" 0 0";
inline const std::string cdr0_number = "CDR O 789 \"\" 0 0";
inline const std::string cdr2_bob =
    "INFO CCP/1.0\ninfo-type: CDR\ndirection: OUT\nnumber: 789\nname: Bob\nstart: 0\nduration: 0\n\n";

}  // namespace line_test
