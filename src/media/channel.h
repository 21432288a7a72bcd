// Media channel control: the SDP of a call turned into requests to its line's
// media gateway. Every call has one gateway session with one channel, id 1:
//
//   open (session, cipher attributes, channel 1)
//     -> configured (set channel information: addresses, codec, RFC 2833, T.38)
//     -> enabled 1, disabled 0 or conference 2
//     -> closed (session closed, session_id -1)
//
// Every operation returns 0, or -1 on a missing call, line, gateway client or
// SDP part and on any refused request, after logging. Nothing is retried here.
#pragma once

#include <osipparser2/sdp_message.h>

struct call;
struct media_fmt;
struct phone;

// Creates the call's session, sets the cipher attributes and opens channel 1.
int phone_open_media(phone *p, call *c) noexcept;
// Configures the audio channel from the call's SDP (its local answer when
// use_local_sdp is set, else an answer made for the choice) and, unless
// keep_disabled is set, switches it on; then configures RFC 2833.
int phone_init_media(phone *p, call *c, int use_local_sdp, int keep_disabled) noexcept;
// Configures the audio channel with the local and remote addresses of the call's
// SDPs, the codec chosen from the remote one, without switching it on; then RFC
// 2833.
int phone_set_channel_info(phone *p, call *c) noexcept;
// Tells the channel the far end's telephone-event payload; -1 when it offers none.
int phone_set_rfc2833_channel_info(phone *p, call *c) noexcept;
// The T.38 counterparts; `value` is the gateway's bit-rate field.
int phone_init_t38_media(phone *p, call *c, int use_local_sdp, int value) noexcept;
int phone_set_t38_channel_info(phone *p, call *c, int value) noexcept;
// Moves a running call to T.38: the channel and the session are closed (the
// channel first: a closed session refuses any close of its channel), opened
// again, set up for T.38 from the call's SDPs and switched on.
int phone_switch_t38_media(phone *p, call *c, int value) noexcept;
// The T.38 parameters of every "image" m= line into a zeroed format record. A
// flag without a value counts as 1. 0, or -1 on a null argument.
int get_t38_fmt_from_sdp(sdp_message_t *sdp, media_fmt *fmt) noexcept;

int phone_enable_media(phone *p, call *c) noexcept;       // enable 1
int phone_disable_media(phone *p, call *c) noexcept;      // enable 0
int phone_enable_media_conf(phone *p, call *c) noexcept;  // enable 0, then 2 (conference)
int phone_close_channel(phone *p, call *c) noexcept;
// Closes the call's session (and with it its channel); session_id becomes -1.
int phone_close_media(phone *p, call *c) noexcept;
