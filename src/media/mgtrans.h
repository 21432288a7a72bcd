// The link of each line to its media-gateway process. Until the link module
// lands, starting it only says so in the log and fails.
#pragma once

struct group;

// Per-group start of the media-gateway links.
int group_connect_mg(group *g) noexcept;
