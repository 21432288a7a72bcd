// Temporary stand-ins for operations whose modules are not built yet. Each one
// says so in the log and fails, so nothing looks like it works when it does not.
// A module that lands deletes its entries here; once this is empty it goes.
#include "app.h"
#include "log.h"
#include "phone.h"

// ---- what the phone's start-up timers call ----------------------------------------

int phone_check_keepalive(void *) noexcept {
    LOG("NAT keepalive not built yet");
    return 0;
}

int phone_stun(void *) noexcept {
    LOG("STUN not built yet");
    return 0;
}

int phone_relay(void *) noexcept {
    LOG("relay keepalive not built yet");
    return 0;
}

int group_connect_mg(group *) noexcept {
    LOG("media-gateway link not built yet");
    return -1;
}

int group_register(group *) noexcept {
    LOG("registration not built yet");
    return -1;
}

int group_subscriber(group *) noexcept {
    LOG("message-waiting subscription not built yet");
    return -1;
}
