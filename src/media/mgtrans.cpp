// The media-gateway link: a stand-in until the link module lands. The codec map
// is here already, since the SDP code builds its codec lists from it.
#include "media/mgtrans.h"

#include <strings.h>

#include <cstring>

#include "core/log.h"

namespace {

mg_map codec_map[] = {
    {"PCMU/8000", "ulaw", 0, 8, 0, 1, {}, 0},
    {"GSM/8000", "gsm", 3, 33, 0, 20, {}, 0},
    {"G723/8000", "g723", 4, 24, 0, 30, {}, 0},
    {"PCMA/8000", "alaw", 8, 8, 0, 1, {}, 0},
    {"G729/8000", "g729", 18, 10, 0, 10, {}, 0},
    {nullptr, nullptr, 0, 0, 0, 0, {}, 0},
};

}  // namespace

int group_connect_mg(group *) noexcept {
    LOG("media-gateway link not built yet");
    return -1;
}

mg_map *find_mg_item_by_sdp(const char *text) noexcept {
    if (!text) return nullptr;
    for (mg_map *m = codec_map; m->sdp_name; ++m)
        if (strncasecmp(text, m->sdp_name, strlen(m->sdp_name)) == 0) return m;
    return nullptr;
}

mg_map *find_mg_item_by_mg(const char *text) noexcept {
    if (!text) return nullptr;
    for (mg_map *m = codec_map; m->sdp_name; ++m)
        if (strncmp(text, m->mg_name, strlen(m->mg_name)) == 0) return m;
    return nullptr;
}

mg_map *find_mg_item_by_pt(int pt) noexcept {
    for (mg_map *m = codec_map; m->sdp_name; ++m)
        if (m->pt == pt) return m;
    return nullptr;
}

int mg_map_reset(int value) noexcept {
    for (mg_map *m = codec_map; m->sdp_name; ++m) m->added = 0;
    return value;
}
