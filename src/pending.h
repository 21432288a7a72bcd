// Temporary: operations whose modules are not built yet but that start-up and
// the main loop already call. Each module that lands removes its entries from
// here and from pending.cpp; once both are empty they are deleted.
#pragma once

#include "phone.h"

struct line;
struct group;

// Periodic phone timers (ktimer callbacks, argument: the phone).
int phone_check_keepalive(void *phone) noexcept;  // NAT keepalive
int phone_stun(void *phone) noexcept;             // STUN refresh
int phone_relay(void *phone) noexcept;            // relay keepalive

// Per-group start of the media-gateway links, registration and subscriptions.
int group_connect_mg(group *g) noexcept;
int group_register(group *g) noexcept;
int group_subscriber(group *g) noexcept;
