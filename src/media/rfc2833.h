// Telephone-event payloads (RFC 2833 section 3.5): the 4-byte body that carries
// one DTMF digit, sent three times with growing durations and then three more
// times with the end bit set.
//
//   byte 0   event code: 0-9 for "0".."9", 10 for "*", 11 for "#"
//   byte 1   end bit (0x80) | volume (low 6 bits, 7 here)
//   byte 2-3 duration in timestamp units, high byte first
//
// "#" gives 0B 07 00 A0, then 0B 07 01 40, then 0B 87 01 E0 three times.
#pragma once

struct rfc2833_event {
    int code = 0;    // event code
    int count = 0;   // fills so far
    int volume = 7;
};

// The event for a digit character, or null for any other character (or when
// memory is short). Free it with rfc2833_destroy.
rfc2833_event *rfc2833_create_event(char digit) noexcept;
// Writes the next payload of the event into buffer (at least 4 bytes) and sets
// *length to 4. The duration written, or -1 once the six payloads are out (or
// on a null argument).
int rfc2833_fill_buffer(rfc2833_event *event, unsigned char *buffer, int *length) noexcept;
void rfc2833_destroy(rfc2833_event *event) noexcept;
