// Media channel control: the audio channel of a call, opened and set from its
// SDP. Until the channel module lands, configuring one only says so and fails.
#pragma once

struct call;
struct phone;

// Configures the call's audio channel from its SDP and, unless keep_disabled is
// set, switches it on. Not built yet: logs so and fails.
int phone_init_media(phone *p, call *c, int use_local_sdp, int keep_disabled) noexcept;
