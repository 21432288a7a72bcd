// The configuration store as a text file of KEY=VALUE lines. Reads go to the file
// every time, so provisioning may change it between two reads; writes replace it
// in one rename so a reader never sees half a file.
#include "phone/syscfg.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/log.h"

namespace {

// A line longer than this is not a setting of ours; it is skipped whole.
constexpr size_t kMaxLine = 65535;

struct file_closer {
    void operator()(FILE *f) const noexcept { fclose(f); }
};
using file_ptr = std::unique_ptr<FILE, file_closer>;

bool is_blank(const std::string &s) noexcept {
    for (char c : s)
        if (c != ' ' && c != '\t' && c != '\r') return false;
    return true;
}

// Reads one line (without its newline) of any length; false at end of file.
// Sets *too_long when the line went past kMaxLine (the rest is consumed).
bool read_line(FILE *f, std::string *line, bool *too_long) {
    line->clear();
    *too_long = false;
    int c;
    bool any = false;
    while ((c = getc(f)) != EOF) {
        any = true;
        if (c == '\n') return true;
        if (line->size() < kMaxLine)
            line->push_back(static_cast<char>(c));
        else
            *too_long = true;
    }
    return any;
}

enum class line_kind { skip, entry, malformed };

line_kind parse_line(const std::string &line, bool too_long, std::string *key, std::string *value) {
    if (too_long) return line_kind::malformed;
    if (line.empty() || is_blank(line) || line[0] == '#') return line_kind::skip;
    size_t eq = line.find('=');
    if (eq == std::string::npos || eq == 0) return line_kind::malformed;
    std::string k = line.substr(0, eq);
    // c_str() would stop at an embedded NUL and pass a key that no lookup matches.
    if (k.find('\0') != std::string::npos || !syscfg_valid_key(k.c_str())) return line_kind::malformed;
    std::string v = line.substr(eq + 1);
    if (v.find('\0') != std::string::npos) return line_kind::malformed;
    *key = std::move(k);
    *value = std::move(v);
    return line_kind::entry;
}

// Walks the file; calls fn(key, value) for each entry. -1 when it cannot be opened.
template <typename Fn>
int for_each_entry(const std::string &path, Fn fn) noexcept {
    try {
        file_ptr f(fopen(path.c_str(), "re"));
        if (!f) return -1;
        std::string line, key, value;
        bool too_long = false;
        int lineno = 0;
        while (read_line(f.get(), &line, &too_long)) {
            ++lineno;
            switch (parse_line(line, too_long, &key, &value)) {
            case line_kind::skip:
                break;
            case line_kind::entry:
                fn(key, value);
                break;
            case line_kind::malformed:
                // Never the line itself: it may hold a password.
                LOG("\tconfiguration store %s: line %d skipped (not KEY=VALUE)", path.c_str(), lineno);
                break;
            }
        }
        return 0;
    } catch (...) {
        LOG("\tconfiguration store %s: out of memory", path.c_str());
        return -1;
    }
}

int write_all(int fd, const char *p, size_t n) noexcept {
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
    return 0;
}

// mkdir -p for the store's directory.
int make_parent_dirs(const std::string &path) noexcept {
    for (size_t pos = path.find('/', 1); pos != std::string::npos; pos = path.find('/', pos + 1)) {
        std::string dir = path.substr(0, pos);
        if (mkdir(dir.c_str(), 0755) < 0 && errno != EEXIST) return -1;
    }
    return 0;
}

}  // namespace

bool syscfg_valid_key(const char *key) noexcept {
    if (!key || !*key) return false;
    for (const char *p = key; *p; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c <= ' ' || c >= 0x7f || c == '=' || c == '#') return false;
    }
    return true;
}

bool syscfg_valid_value(const char *value) noexcept {
    if (!value) return false;
    for (const char *p = value; *p; ++p)
        if (*p == '\n') return false;
    return true;
}

std::string syscfg_path() noexcept {
    const char *env = getenv("ORV_SYSCFG");
    try {
        return (env && *env) ? std::string(env) : std::string(SYSCFG_DEFAULT_PATH);
    } catch (...) {
        return std::string();
    }
}

std::optional<std::string> getsyscfg(const char *key) noexcept {
    if (!key || !*key) return std::nullopt;
    std::optional<std::string> found;
    // The last assignment of a key wins, as in a shell file.
    for_each_entry(syscfg_path(), [&](const std::string &k, const std::string &v) {
        if (k == key) found = v;
    });
    return found;
}

int syscfg_read(const std::string &path, std::vector<std::pair<std::string, std::string>> *out) noexcept {
    if (!out) return -1;
    out->clear();
    bool failed = false;
    int rc = for_each_entry(path, [&](const std::string &k, const std::string &v) {
        if (failed) return;
        try {
            for (auto &e : *out)
                if (e.first == k) {
                    e.second = v;
                    return;
                }
            out->emplace_back(k, v);
        } catch (...) {
            failed = true;
        }
    });
    return (rc < 0 || failed) ? -1 : 0;
}

int syscfg_write(const std::string &path, const std::vector<std::pair<std::string, std::string>> &entries) noexcept {
    std::string text;
    try {
        for (const auto &e : entries) {
            if (!syscfg_valid_key(e.first.c_str()) || !syscfg_valid_value(e.second.c_str()) ||
                e.second.size() != strlen(e.second.c_str())) {
                LOG("\tconfiguration store: refusing an invalid key or value");
                return -1;
            }
            text += e.first;
            text += '=';
            text += e.second;
            text += '\n';
        }
    } catch (...) {
        return -1;
    }
    if (make_parent_dirs(path) < 0) {
        LOG("\tconfiguration store %s: cannot create its directory: %s", path.c_str(), strerror(errno));
        return -1;
    }
    // The store holds SIP passwords: a new one is 0600. A store that exists keeps
    // its owner, group and mode, so that the daemon's user can still read it after
    // root edited it, but never with a write bit for group or others, nor any bit
    // for others. Group bits are kept only with the group itself.
    mode_t mode = 0600;
    bool keep_owner = false;
    struct stat old_st {};
    if (stat(path.c_str(), &old_st) == 0 && S_ISREG(old_st.st_mode)) {
        mode = old_st.st_mode & 0640;
        keep_owner = true;
    }
    std::string tmp = path + ".XXXXXX";
    // mkstemp creates the file with mode 0600, readable by its owner alone until
    // it has the store's owner and mode.
    int fd = mkstemp(tmp.data());
    if (fd < 0) {
        LOG("\tconfiguration store %s: cannot create a temporary file: %s", path.c_str(), strerror(errno));
        return -1;
    }
    if (keep_owner && fchown(fd, old_st.st_uid, old_st.st_gid) != 0) mode &= 0600;
    bool ok = fchmod(fd, mode) == 0 && write_all(fd, text.data(), text.size()) == 0 && fsync(fd) == 0;
    if (close(fd) != 0) ok = false;
    if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
        LOG("\tconfiguration store %s: write failed: %s", path.c_str(), strerror(errno));
        unlink(tmp.c_str());
        return -1;
    }
    // Make the rename itself durable.
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? std::string(".") : path.substr(0, slash ? slash : 1);
    int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        fsync(dfd);
        close(dfd);
    }
    return 0;
}
