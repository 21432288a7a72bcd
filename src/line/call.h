// A call is one SIP call leg of a line: the INVITE dialog with the far end, its
// SDP offer and answer, its media-gateway session and what the line handlers
// keep about it (answer and end times, held or waiting). A call belongs to one
// line: it is the line's current call, an entry of the line's pending calls, or
// pointed to by a transfer session of the line. Whoever moves it clears the old
// reference in the same step.
#pragma once

#include <sys/time.h>

#include <osip2/osip.h>
#include <osip2/osip_dialog.h>
#include <osipparser2/osip_parser.h>
#include <osipparser2/sdp_message.h>

#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>

#include "core/kobj.h"

struct line;
struct alias;
struct ktimer;
struct contact;
struct channel_info;

// Owners of the libosip2 records a call keeps.
struct call_dialog_free {
    void operator()(osip_dialog_t *d) const noexcept { osip_dialog_free(d); }
};
struct call_sdp_free {
    void operator()(sdp_message_t *s) const noexcept { sdp_message_free(s); }
};
struct call_authorization_free {
    void operator()(osip_authorization_t *h) const noexcept { osip_authorization_free(h); }
};

// Roles of a call in its line's pending calls.
enum call_kind {
    CALL_KIND_ORDINARY = 0,    // current call, or back from a conference
    CALL_KIND_WAITING = 1,     // incoming, waiting to be answered
    CALL_KIND_HELD = 2,        // held by this side
    CALL_KIND_CONFERENCE = 4,  // member of a local conference
};

struct call : kobj {
    std::unique_ptr<osip_dialog_t, call_dialog_free> dialog;  // its Call-ID names the call
    osip_transaction_t *invite_tr = nullptr;    // not owned: the SIP stack holds it
    osip_transaction_t *reinvite_tr = nullptr;  // last re-INVITE we sent; not owned
    osip_message_t *invite_req = nullptr;       // the INVITE as sent, for a CANCEL; not owned
    std::unique_ptr<sdp_message_t, call_sdp_free> remote_sdp;
    std::unique_ptr<sdp_message_t, call_sdp_free> local_sdp;
    std::unique_ptr<osip_authorization_t, call_authorization_free> www_auth;
    std::unique_ptr<osip_proxy_authorization_t, call_authorization_free> proxy_auth;
    struct alias *alias = nullptr;      // not owned
    struct contact *contact = nullptr;  // not owned; its i_call_count counts this call
    int session_id = -1;         // media-gateway session, -1 when none is open
    int channel_id = 0;          // 1 once the session is open
    int dtmf_pt = 0;             // RFC 2833 telephone-event payload type
    int kind = CALL_KIND_ORDINARY;
    long long start_time = 0;  // seconds: answered (or taken back from waiting); 0: never
    long long end_time = 0;    // 64 bits on the 32-bit device too
    int auth_tries = 0;
    int offer_received = 0;
    int early_media = 0;
    int t38 = 0;
    int dtmf_relay = 0;  // 2: DTMF goes in SIP INFO
    int vos_key = 0;     // never logged
    int ack_cseq = 0;    // CSeq for the ACK after an early dialog from a 183; 0 when unused
    int acked_cseq = 0;  // CSeq of the 2xx last acknowledged: each 2xx gets one ACK
    int redirects = 0;   // 302s followed to reach this call from the dialled one
    std::optional<std::string> rpid_user;
    std::optional<std::string> pai_user;
    std::optional<std::string> pai_display;
    std::optional<std::string> gw_number;
    uint8_t reinvite_hold = 0;
    uint8_t reinvite_pending = 0;
    // The far end's BYE ended this call while it was held here; the line's
    // LNE_REFRESH in LS_HOLDING releases exactly this call.
    uint8_t ended_by_far_end = 0;
    // A re-INVITE refused with 491 waits for its random delay: the timer the
    // call is armed on, and the offer to send again. Destroying the call
    // cancels the timer.
    ktimer *retry_timers = nullptr;
    int (*retry_timer)(void *call) = nullptr;
    std::string retry_offer;
};

int call_init(call *c, line *owner) noexcept;
// Sends "T_OB_DTMF 0" to the line's UI. Null when memory is short (nothing sent).
call *call_create(line *owner) noexcept;
// Releases what the call owns, clears its line's rpid text and gives back its
// contact's call count. Neither closes the media session nor unlinks the call
// from its line: callers do both.
int call_destroy(void *c) noexcept;

// The call's own media-gateway session with channel 1, on its line's gateway
// client. A failed open leaves no session behind.
int call_open_media(call *c) noexcept;
int call_close_media(call *c) noexcept;
// The channel information the gateway gave for the call's channel, or null.
const channel_info *call_get_channel_info(call *c) noexcept;

// List callbacks over a line's calls, called as (call in the list, key); 0 is a
// match. A null key matches nothing, except where said.
int call_simple_cmp(void *c, void *key) noexcept;              // key: that very call
int call_search_inv_trans_cmp(void *c, void *tr) noexcept;     // key: its INVITE transaction
int call_search_reinv_trans_cmp(void *c, void *tr) noexcept;   // key: its re-INVITE transaction
int call_dialog_uas_cmp(void *c, void *request) noexcept;      // key: a request in its dialog
int call_dialog_uac_cmp(void *c, void *response) noexcept;     // key: a response in its dialog
int call_contact_cmp(void *c, void *ct) noexcept;              // key: its contact; 1 for no
int pending_call_contact_cmp(void *c, void *ct) noexcept;      // key: its contact; -1 for no
// Key: a line whose select_callid begins with the call's Call-ID. A match
// consumes the line's select_callid; a miss leaves it.
int pending_call_callid_cmp(void *c, void *l) noexcept;
// The pending list's own compare: orders by Call-ID (a call without a dialog has
// an empty one); a null call or key compares equal.
int call_cmp(void *c, void *key) noexcept;
