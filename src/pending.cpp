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

// ---- object tree (phone, group, line) -------------------------------------------

line *phone_first_line(phone *) noexcept {
    LOG("lines not built yet");
    return nullptr;
}

int phone_set_config(phone *, cmd_config *) noexcept {
    LOG("configuration from the command line not built yet");
    return -1;
}

int phone_set_config_from_syscfg(phone *) noexcept {
    LOG("configuration from the store not built yet");
    return -1;
}

void phone_log_summary(phone *) noexcept { LOG("start-up summary not built yet"); }

int phone_set_addr(phone *, resolver *) noexcept {
    LOG("server addresses not built yet");
    return -2;
}

int phone_create_socket(phone *, klist *) noexcept {
    LOG("SIP socket not built yet");
    return -1;
}

int phone_set_timer(phone *, ktimer *) noexcept {
    LOG("phone timers not built yet");
    return -1;
}
