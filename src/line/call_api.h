// The door from the line handlers to signalling and media: every call the
// handlers place, acknowledge, cancel or hang up, every DTMF digit and every
// media switch goes through the table in force. It is the phone call API and the
// media channel control; a test puts a table of its own in force to see which
// operation a handler used, with which argument.
#pragma once

#include <sys/time.h>

#include <osip2/osip.h>

struct alias;
struct call;
struct line;
struct phone;

struct line_call_api {
    int (*invite)(phone *p, line *l, const char *text);
    int (*bye)(phone *p, call *c);
    int (*cancel)(phone *p, call *c);
    int (*ack)(phone *p, call *c);
    int (*dtmf)(phone *p, line *l);
    int (*init_media)(phone *p, call *c, int use_local_sdp, int keep_disabled);
    int (*init_t38_media)(phone *p, call *c, int use_local_sdp, int value);
    int (*set_channel_info)(phone *p, call *c);
    int (*set_t38_channel_info)(phone *p, call *c, int value);
    int (*enable_media)(phone *p, call *c);
    int (*disable_media)(phone *p, call *c);
    int (*close_media)(phone *p, call *c);
    // Answers of an incoming call: 200, another status, or a 302 to the
    // account's forward number carrying the tag of the answers already sent;
    // hold and retrieve: a re-INVITE of the line's current call (kind 0 hold,
    // 1 retrieve, 2 conference, 3 T.38).
    int (*connect)(phone *p, line *l);
    int (*reinvite)(phone *p, line *l, int kind);
    int (*unanswer)(phone *p, line *l, int status);
    int (*forward)(osip_transaction_t *tr, alias *a, osip_message_t *invite, const char *to_tag);
    // Transfer and conference.
    int (*refer)(phone *p, call *c, const char *target, const char *replaces);
    int (*enable_media_conf)(phone *p, call *c);
    // The final NOTIFY of a REFER we follow, on the call's dialog, with the
    // sipfrag body ("SIP/2.0 200 OK\r\n").
    int (*refer_notify)(phone *p, call *c, const char *sipfrag);
    // The flash signal to the far end, in an INFO.
    int (*flashhook)(phone *p, line *l);
};

// The phone call API and media channel control themselves.
extern const line_call_api line_call_api_default;
// The table in force; never null (set it back to &line_call_api_default).
extern const line_call_api *line_calls;

// The phone the line belongs to, or null.
phone *line_phone(line *l) noexcept;

// Calendar seconds, as the handlers stamp a call's start and end.
long long line_now_seconds() noexcept;
