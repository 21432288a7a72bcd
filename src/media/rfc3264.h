// Codec lists and the offer/answer matching done over them. A codec list holds,
// in preference order, one SDP media description per codec the device can run:
// media "audio", protocol "RTP/AVP", one payload number and one attribute
// "rtpmap:<pt> <name>/<clock>". The answer to an offer is built in three steps:
// a skeleton with one payload-less m= line per offered line, the matching of one
// offered line against the list, and the completion of that line with the
// matched entries.
//
// Two codec names are the same codec when their encoding names and clock rates
// agree (ignoring case). G.729 and G.723 come in spellings that interwork:
// "G729" with the annex suffix A, B or AB, and "G723" (also "G7231") with the
// same suffixes; G.729.1 ("G7291/16000") is another codec.
#pragma once

#include <sys/time.h>

#include <osipparser2/osip_port.h>
#include <osipparser2/sdp_message.h>

#include <cstddef>
#include <memory>

constexpr int RFC3264_MAX_AUDIO = 100;
constexpr int RFC3264_MAX_VIDEO = 100;
constexpr int RFC3264_MAX_T38 = 2;
constexpr int RFC3264_MAX_APP = 100;
constexpr int RFC3264_MAX_ENTRIES = RFC3264_MAX_AUDIO + RFC3264_MAX_VIDEO + RFC3264_MAX_T38 + RFC3264_MAX_APP;

struct rfc3264_media_free {
    void operator()(sdp_media_t *m) const noexcept { sdp_media_free(m); }
};
using rfc3264_media_ptr = std::unique_ptr<sdp_media_t, rfc3264_media_free>;

// Each table is filled from its start without gaps.
struct osip_rfc3264 {
    rfc3264_media_ptr audio[RFC3264_MAX_AUDIO];
    rfc3264_media_ptr video[RFC3264_MAX_VIDEO];
    rfc3264_media_ptr t38[RFC3264_MAX_T38];
    rfc3264_media_ptr app[RFC3264_MAX_APP];
};

// An empty codec list, or null when memory is short; released with osip_rfc3264_free.
osip_rfc3264 *osip_rfc3264_create() noexcept;
void osip_rfc3264_free(osip_rfc3264 *cnf) noexcept;

// Appends the audio entry "<pt> <name>". 0, or -1 (logged) when it cannot be made
// or the audio table is full.
int add_media(osip_rfc3264 *cnf, int pt, const char *name) noexcept;
// Empties every table. 0, or -1 for no list.
int osip_rfc3264_reset_media(osip_rfc3264 *cnf) noexcept;
// The entry at a position counted over the audio, video, T.38 and application
// tables in that order (0 .. RFC3264_MAX_ENTRIES - 1); null for an empty slot.
sdp_media_t *osip_rfc3264_get(osip_rfc3264 *cnf, int pos) noexcept;

// Writes the text of the answer's skeleton into buf: "v=0", a placeholder origin
// and connection, "s=-", the offer's time lines (0 0 when incomplete or absent)
// with their repeat lines, and per offered m= line one of the same media and
// protocol with port 0, no payloads and the direction that answers the offered
// one. 0, or -1 when it does not fit or an argument is missing.
int osip_rfc3264_prepare_answer(osip_rfc3264 *cnf, sdp_message_t *remote, char *buf, size_t size) noexcept;
// Matches the offered m= line at pos_media against the audio entries. Each
// offered payload, in the offer's order, takes the first entry that matches it
// (an entry already taken is not taken twice); at most `room` are written to
// `audio`. The number matched (0 for a line that is not audio), or -1 when there
// is no m= line at that position.
int osip_rfc3264_match(osip_rfc3264 *cnf, sdp_message_t *remote, int pos_media, sdp_media_t *audio[],
                       int room) noexcept;
// Appends the entry's own payload number and rtpmap attribute to the answer's m=
// line at pos_media. 0, or -1 when that line or the entry's parts are missing.
int osip_rfc3264_complete_answer(osip_rfc3264 *cnf, sdp_message_t *remote, sdp_message_t *answer,
                                 sdp_media_t *codec, int pos_media) noexcept;
// The first audio entry for an offered payload: with the offer's rtpmap value
// for it, the entry whose codec name is the same codec; without one, the entry
// whose payload number text equals `name`. Null when none.
sdp_media_t *osip_rfc3264_find_audio(osip_rfc3264 *cnf, const char *name, const char *rtpmap) noexcept;
