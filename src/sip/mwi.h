// Message waiting: the message-summary subscriptions of a group's accounts.
// Until the module lands, subscribing only says so in the log and fails.
#pragma once

struct group;

// Per-group start of the subscriptions.
int group_subscriber(group *g) noexcept;
