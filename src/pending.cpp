// Temporary stand-ins for operations whose modules are not built yet. Each one
// says so in the log and fails, so nothing looks like it works when it does not.
// A module that lands deletes its entries here (and from pending.h).
#include "pending.h"

#include "app.h"
#include "log.h"
#include "resolv.h"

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

// ---- resolver -------------------------------------------------------------------

int resolver_init(resolver *, kobj *) noexcept {
    LOG("resolver not built yet");
    return -1;
}

int resolver_start(resolver *, const char *, const char *) noexcept {
    LOG("resolver not built yet");
    return -1;
}

// Nothing can be waiting for an answer: resolver_go refuses every request.
int resolver_run(resolver *) noexcept { return 0; }

uint32_t resolver_lookup(resolver *, const char *) noexcept { return 0; }

int resolver_go(resolver *, const char *host, void *, resolver_done_fn) noexcept {
    LOG("resolver not built yet: %s not resolved", host ? host : "");
    return -1;
}

int resolv_send(ksock *) noexcept { return -1; }
int resolv_recv(ksock *) noexcept { return -1; }
int resolv_error(ksock *) noexcept { return -1; }
