// A group gathers telephone ports (lines) and SIP accounts (aliases) that serve
// each other: any account of a group may carry any of its lines' calls.
#pragma once

#include "phone/alias.h"
#include "core/klist.h"
#include "core/kobj.h"
#include "line/line.h"

struct phone;
struct call;

struct group : kobj {
    klist lines;    // line, unsorted; release line_destroy
    klist aliases;  // alias, unsorted; release alias_destroy, compare alias_cmp
};

int group_init(group *g, phone *owner) noexcept;
// Null when memory is short.
group *group_create(phone *owner) noexcept;
int group_destroy(void *g) noexcept;

// List callbacks over the phone's groups, called as (group, key); 0 is a match.
// Key: a number text; some account of the group has that number.
int group_search_by_alias(void *g, void *number) noexcept;
// Key: a number text; some account has a gateway prefix that begins it.
int group_gw_prefix_cmp(void *g, void *number) noexcept;

// Visitors over the phone's groups (always 0).
// Posts *(int *)event to every line of the group.
int group_change_state(void *g, void *event) noexcept;
// Connects every line of the group to its phone-UI peer; key: the socket registry.
int group_connect_ui(void *g, void *registry) noexcept;

// The account with that i_id, or null.
alias *group_get_alias_by_id(group *g, int *id) noexcept;
// The first account whose i_id is n + 2, or null.
alias *get_alias_by_id(group *g, int n) noexcept;
// The first registered account; in server-less operation (gi_p2p 2) the first
// account when none is registered; else null.
alias *get_registered_alias(group *g) noexcept;
// The call a Replaces header names: for each line in order, its current call
// when the text begins with that call's Call-ID, else the first such pending call.
call *group_search_call_by_replaces(group *g, const char *callid) noexcept;
