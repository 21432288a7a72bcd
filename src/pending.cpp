// Temporary stand-ins for operations whose modules are not built yet. Each one
// says so in the log and fails, so nothing looks like it works when it does not.
// A module that lands deletes its entries here; once this is empty it goes.
#include "app.h"
#include "log.h"
#include "phone.h"

// ---- phone timers -------------------------------------------------------------

int phone_set_timer(phone *, ktimer *) noexcept {
    LOG("phone timers not built yet");
    return -1;
}
