// Telephone-event payloads for one digit.
#include "media/rfc2833.h"

#include <new>

namespace {

constexpr unsigned char k_end_bit = 0x80;
constexpr int k_payload_bytes = 4;

// The event code of a digit character, or -1.
int event_code(char digit) noexcept {
    if (digit >= '0' && digit <= '9') return digit - '0';
    if (digit == '*') return 10;
    if (digit == '#') return 11;
    return -1;
}

}  // namespace

rfc2833_event *rfc2833_create_event(char digit) noexcept {
    int code = event_code(digit);
    if (code < 0) return nullptr;
    auto *e = new (std::nothrow) rfc2833_event;
    if (!e) return nullptr;
    e->code = code;
    return e;
}

int rfc2833_fill_buffer(rfc2833_event *event, unsigned char *buffer, int *length) noexcept {
    if (!event || !buffer || !length) return -1;
    // Two growing payloads, then the last duration three times with the end bit,
    // so a lost end packet does not leave the tone playing.
    int duration;
    bool end;
    switch (event->count) {
    case 0: duration = 160; end = false; break;
    case 1: duration = 320; end = false; break;
    case 2:
    case 3:
    case 4: duration = 480; end = true; break;
    default: return -1;
    }
    buffer[0] = static_cast<unsigned char>(event->code);
    buffer[1] = static_cast<unsigned char>((end ? k_end_bit : 0) | (event->volume & 0x3f));
    buffer[2] = static_cast<unsigned char>((duration >> 8) & 0xff);
    buffer[3] = static_cast<unsigned char>(duration & 0xff);
    *length = k_payload_bytes;
    ++event->count;
    return duration;
}

void rfc2833_destroy(rfc2833_event *event) noexcept { delete event; }
