// Temporary: operations whose modules are not built yet but that start-up and
// the main loop already call. Each module that lands removes its entries from
// here and from pending.cpp; once both are empty they are deleted.
#pragma once

#include "phone.h"

struct line;

// UI link: queue one message to the UI of a line.
int line_ui_cmd(line *l, const char *text) noexcept;
// Object tree: the first line of the phone's first group, or null.
line *phone_first_line(phone *p) noexcept;
