// STUN and the NAT keepalive: stand-ins until the STUN module lands. Each timer
// says so in the log, so nothing looks like it works when it does not.
#include "net/stun.h"

#include <ctime>

#include "core/log.h"
#include "phone/phone.h"

int stunParseMessage(const char *, unsigned int, StunMessage *msg, bool) noexcept {
    if (msg) *msg = StunMessage{};
    return 0;
}

void phone_keepalive(phone *p) noexcept {
    if (p) p->last_activity = time(nullptr);
}

int phone_check_keepalive(void *) noexcept {
    LOG("NAT keepalive not built yet");
    return 0;
}

int phone_stun(void *) noexcept {
    LOG("STUN not built yet");
    return 0;
}
