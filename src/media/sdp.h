// SDP offers and answers and the codec lists they are made from. The codec list
// of a line is rebuilt from its media gateway's codecs each time the gateway link
// comes up; an account has its own list, from its configured codec preference,
// when accounts keep their own codecs (gi_alias_codec).
//
// An offer with the gateway reporting mu-law, A-law and G.729, RFC 2833 on and a
// packet time of 20 ms (the time appears twice in the origin):
//   v=0
//   o=ORV 1767225600 1767225600 IN IP4 192.0.2.7
//   s=ORV Session
//   c=IN IP4 192.0.2.7
//   t=0 0
//   m=audio 16384 RTP/AVP 0 8 18 101
//   a=rtpmap:0 PCMU/8000
//   a=rtpmap:8 PCMA/8000
//   a=rtpmap:18 G729/8000
//   a=rtpmap:101 telephone-event/8000
//   a=fmtp:101 0-15
//   a=ptime:20
//
// Every builder returns a new SDP owned by the caller (free it with
// sdp_message_free), or null after logging why.
#pragma once

#include <sys/time.h>

#include <osipparser2/osip_port.h>
#include <osipparser2/sdp_message.h>

struct line;
struct call;
struct alias;

// Rebuilds the line's codec list from its gateway information: the formats of
// its audio devices in the order reported, each codec once, then telephone-event
// when DTMF goes as RFC 2833 events. 0, or -1 when the list cannot be made.
int line_media_init(line *l) noexcept;
// Rebuilds the account's codec list from its codec preference
// ("P<n>_AUDIO_CODEC_PREFERENCE", n the account's number), or from every
// built-in format when it has none. 0, or -1 when the list cannot be made.
int alias_media_init(alias *a) noexcept;

// Offer for the line's current call (an outgoing INVITE).
sdp_message_t *line_create_sdp(line *l) noexcept;
// Offer for the given call of the line (a 200 to an INVITE without SDP, a re-INVITE).
sdp_message_t *line_create_sdp_with_call(line *l, call *c) noexcept;
// Answer for the line's current call to the remote offer.
sdp_message_t *line_create_local_sdp(line *l, sdp_message_t *remote) noexcept;
// Answer for a call being set up by an incoming INVITE or re-INVITE; a T.38
// offer on a line that takes T.38 is answered with the T.38 SDP.
sdp_message_t *call_create_local_sdp(call *c, sdp_message_t *remote) noexcept;
// T.38 offer or answer (one "image" line, "udptl t38"); both set the call's t38.
sdp_message_t *line_create_t38_sdp(line *l) noexcept;
sdp_message_t *call_create_t38_sdp(call *c) noexcept;
// Hold offer: a copy of the local SDP with connection 0.0.0.0 and the first m=
// line's direction replaced (sendonly; inactive when it only received). The copy
// takes session version v + 1 and the local SDP v + 2.
sdp_message_t *line_create_hold_sdp(sdp_message_t *local) noexcept;

// Parses an SDP body received from a far end into `sdp` (made with
// sdp_message_init). Every line end (CR LF, LF alone or CR alone) is made CR LF
// first, and an unended last line is ended: libosip2's parser reads past the
// end of a body whose last m= line has no formats and ends in a lone LF or CR,
// and refuses a last line without an end. 0, or -1 when the text is no SDP.
int sdp_parse_received(sdp_message_t *sdp, const char *text) noexcept;

// 1 when the line takes T.38 and the SDP has an "image" m= line, else 0.
int is_t38(line *l, sdp_message_t *sdp) noexcept;
// Adds "fmtp:<pt> 0-15" for the telephone-event payload and the packet time in
// force (gi_set_ptime) to every audio m= line. 0.
int filter_sdp(sdp_message_t *sdp) noexcept;
// Leaves video and secure-RTP m= lines out of an answer and sets every other
// line's port to 0.
void media_port_set(sdp_message_t *sdp) noexcept;
// With the fast cipher on, an answer to an offer keyed "X-ACrypt" is keyed so too.
void sdp_set_acrypt_key(sdp_message_t **local, sdp_message_t *remote) noexcept;
// The first audio packet time of the SDP, or 0.
int sdp_get_ptime(sdp_message_t *sdp) noexcept;
// The payload number of the first telephone-event rtpmap of the m= lines of that
// media, or -1. `event` is not looked at: the name is always telephone-event.
int get_sdp_payload_type(sdp_message_t *sdp, const char *media, const char *event) noexcept;
