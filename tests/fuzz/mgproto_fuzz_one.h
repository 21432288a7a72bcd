// One media-gateway frame body through every decoder that reads gateway or
// daemon bytes: the request decoder (what orv-mgd reads) and the reply decoder
// for each request code (what the daemon reads), then the record decoders on
// their own. The first byte picks the request code a reply answers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "media/mgproto.h"

namespace mgproto_fuzz {

inline void feed(const uint8_t *data, size_t size) {
    if (size == 0) return;
    // Exact-size copy, so the address sanitizer sees any read past the body.
    std::vector<uint8_t> body(data + 1, data + size);
    const uint8_t *p = body.empty() ? nullptr : body.data();
    size_t n = body.size();

    mg_request req;
    mgproto_decode_request(&req, p, n);
    mg_reply rep;
    mgproto_decode_reply(&rep, data[0], p, n);

    media_fmt fmt;
    decode_media_fmt(&fmt, p, n);
    std::optional<sockaddr_in> sin;
    decode_sin(&sin, p, n);
    channel_info info;
    decode_channel_info(&info, p, n);
    device_info dev;
    decode_device_info(&dev, p, n);
    media_gateway_info gw;
    decode_media_gateway_info(&gw, p, n);
}

}  // namespace mgproto_fuzz
