// Small helpers the phone's units share: texts of the configuration, ports.
#pragma once

#include <optional>
#include <string>

namespace phone_text {

// A klist destroy callback for lists that do not own their elements.
inline int nothing(void *) noexcept { return 0; }

inline const char *show(const std::optional<std::string> &s) noexcept { return s ? s->c_str() : ""; }

inline bool non_empty(const std::optional<std::string> &s) noexcept { return s && !s->empty(); }

// Decimal port 1..65535, the whole text; -1 otherwise.
inline int parse_port(const char *text) noexcept {
    if (!text || !*text) return -1;
    long v = 0;
    for (const char *c = text; *c; ++c) {
        if (*c < '0' || *c > '9') return -1;
        v = v * 10 + (*c - '0');
        if (v > 65535) return -1;
    }
    return v >= 1 ? static_cast<int>(v) : -1;
}

// The part of "host:port" before the first ':' (the whole text without one).
inline std::string host_part(const std::string &s) { return s.substr(0, s.find(':')); }

}  // namespace phone_text
