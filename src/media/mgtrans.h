// The link of each line to its media-gateway process, and the codec map that
// translates between the gateway's codec names and SDP payload types and names.
// Until the link module lands, starting it only says so in the log and fails.
#pragma once

#include <string>

struct group;

// Per-group start of the media-gateway links.
int group_connect_mg(group *g) noexcept;

// One codec of the codec map. The reported name and the added flag are the only
// parts that change; they are shared by every line and account.
struct mg_map {
    const char *sdp_name;   // "PCMU/8000"
    const char *mg_name;    // the gateway's name, "ulaw"
    int pt;                 // SDP payload type
    int bytes_per_frame;
    int frames_per_packet;  // default; 0: from the packet time
    int frame_ms;
    std::string name;       // the name the gateway reported the codec under
    int added;              // already in the codec list being built
};

// The first entry whose SDP name begins the text, ignoring case ("PCMU/8000/1").
mg_map *find_mg_item_by_sdp(const char *text) noexcept;
// The first entry whose gateway name begins the text ("g7231" -> "g723").
mg_map *find_mg_item_by_mg(const char *text) noexcept;
// The first entry with that payload type.
mg_map *find_mg_item_by_pt(int pt) noexcept;
// Clears every added flag; returns its argument.
int mg_map_reset(int value) noexcept;
