// The system configuration store: the device's KEY=VALUE settings. Here it is a
// text file of KEY=VALUE lines (blank lines and # comments ignored, the value is
// the rest of the line as it stands) at the path in ORV_SYSCFG, by default
// /etc/orv/syscfg. The daemon only reads it; provisioning writes it with the
// orv-syscfg tool.
#pragma once

#include <optional>
#include <string>
#include <vector>

constexpr const char *SYSCFG_DEFAULT_PATH = "/etc/orv/syscfg";

// The value of `key`, or nothing when the key is absent. Read from the file at
// each call; nothing is cached.
std::optional<std::string> getsyscfg(const char *key) noexcept;

// A key is printable ASCII without blanks, '=' or '#'; a value holds no newline.
bool syscfg_valid_key(const char *key) noexcept;
bool syscfg_valid_value(const char *value) noexcept;

// Path of the store file in use (ORV_SYSCFG or the default).
std::string syscfg_path() noexcept;

// The whole store as (key, value) pairs in file order; malformed lines are skipped
// with a log line. 0, or -1 when the file cannot be read.
int syscfg_read(const std::string &path, std::vector<std::pair<std::string, std::string>> *out) noexcept;
// Replaces the store atomically (temporary file, fsync, rename), mode 0600.
int syscfg_write(const std::string &path, const std::vector<std::pair<std::string, std::string>> &entries) noexcept;
