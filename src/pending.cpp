// Temporary stand-ins for operations whose modules are not built yet. Each one
// says so in the log and fails, so nothing looks like it works when it does not.
// A module that lands deletes its entries here (and from pending.h).
#include "pending.h"

#include "app.h"
#include "log.h"

// ---- line state tables (line module) ---------------------------------------------

// The operation-mode table sets 1..5; the line module defines this with its tables.
const void *line_mode_state_tables[6] = {};

// ---- UI link --------------------------------------------------------------------

int line_ui_cmd(line *, const char *text) noexcept {
    LOG("UI link not built yet: \"%s\" not sent", text ? text : "");
    return -1;
}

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
