// orv-syscfg: reads and fills the configuration store the daemon reads at start.
//
//   orv-syscfg get KEY          print the value, exit 1 when the key is absent
//   orv-syscfg set KEY VALUE    add or replace the key
//   orv-syscfg unset KEY        remove the key (absent is not an error)
//   orv-syscfg list             print every KEY=VALUE line
//
// The store is the file named by ORV_SYSCFG (default /etc/orv/syscfg). Every change
// rewrites the whole file through a temporary file and one rename, so the daemon
// never reads half a store, and leaves it with mode 0600 whatever mode it had: it
// holds SIP passwords. Rewriting keeps the settings in file order but not comments
// or lines that are not KEY=VALUE.
//
// Exit status: 0 done, 1 key absent (get), 2 bad arguments, 3 the store cannot be
// read or written.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "phone/syscfg.h"

namespace {

constexpr int EXIT_ABSENT = 1;
constexpr int EXIT_USAGE = 2;
constexpr int EXIT_STORE = 3;

using entry_list = std::vector<std::pair<std::string, std::string>>;

void usage(FILE *out) noexcept {
    fprintf(out,
            "usage: orv-syscfg get KEY\n"
            "       orv-syscfg set KEY VALUE\n"
            "       orv-syscfg unset KEY\n"
            "       orv-syscfg list\n"
            "       orv-syscfg --help | --version\n"
            "The store is the file named by ORV_SYSCFG (default %s).\n"
            "A key is printable ASCII without blanks, '=' or '#'; a value holds no newline.\n"
            "Exit status: 0 done, 1 key absent (get), 2 bad arguments, 3 store not readable or writable.\n",
            SYSCFG_DEFAULT_PATH);
}

int bad_usage(const char *why) noexcept {
    fprintf(stderr, "orv-syscfg: %s\n", why);
    usage(stderr);
    return EXIT_USAGE;
}

// Loads the store; a store that does not exist yet is empty. Any other failure is
// reported, so that a change never replaces a store that merely could not be read.
int load(const std::string &path, entry_list *entries) noexcept {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) {
            entries->clear();
            return 0;
        }
        fprintf(stderr, "orv-syscfg: %s: %s\n", path.c_str(), strerror(errno));
        return -1;
    }
    if (syscfg_read(path, entries) != 0) {
        fprintf(stderr, "orv-syscfg: %s: cannot read the store: %s\n", path.c_str(), strerror(errno));
        return -1;
    }
    return 0;
}

int store(const std::string &path, const entry_list &entries) noexcept {
    if (syscfg_write(path, entries) != 0) {
        fprintf(stderr, "orv-syscfg: %s: cannot write the store\n", path.c_str());
        return EXIT_STORE;
    }
    return 0;
}

int cmd_get(const std::string &path, const char *key) noexcept {
    entry_list entries;
    if (load(path, &entries) < 0) return EXIT_STORE;
    for (const auto &e : entries)
        if (e.first == key) {
            printf("%s\n", e.second.c_str());
            return fflush(stdout) == 0 ? 0 : EXIT_STORE;
        }
    return EXIT_ABSENT;
}

int cmd_set(const std::string &path, const char *key, const char *value) noexcept {
    entry_list entries;
    if (load(path, &entries) < 0) return EXIT_STORE;
    try {
        bool replaced = false;
        for (auto &e : entries)
            if (e.first == key) {
                e.second = value;
                replaced = true;
            }
        if (!replaced) entries.emplace_back(key, value);
    } catch (...) {
        fprintf(stderr, "orv-syscfg: out of memory\n");
        return EXIT_STORE;
    }
    return store(path, entries);
}

int cmd_unset(const std::string &path, const char *key) noexcept {
    entry_list entries;
    if (load(path, &entries) < 0) return EXIT_STORE;
    size_t before = entries.size();
    std::erase_if(entries, [key](const auto &e) { return e.first == key; });
    if (entries.size() == before) return 0;
    return store(path, entries);
}

int cmd_list(const std::string &path) noexcept {
    entry_list entries;
    if (load(path, &entries) < 0) return EXIT_STORE;
    for (const auto &e : entries) printf("%s=%s\n", e.first.c_str(), e.second.c_str());
    return fflush(stdout) == 0 ? 0 : EXIT_STORE;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) return bad_usage("no command given");
    const std::string cmd = argv[1];
    if (cmd == "-h" || cmd == "--help") {
        usage(stdout);
        return 0;
    }
    if (cmd == "--version") {
        printf("orv-syscfg %s\n", ORV_VERSION);
        return 0;
    }

    int want;
    if (cmd == "get" || cmd == "unset")
        want = 3;
    else if (cmd == "set")
        want = 4;
    else if (cmd == "list")
        want = 2;
    else
        return bad_usage("unknown command");
    if (argc != want) return bad_usage("wrong number of arguments");
    if (want > 2 && !syscfg_valid_key(argv[2]))
        return bad_usage("invalid key (printable ASCII without blanks, '=' or '#')");
    if (want > 3 && !syscfg_valid_value(argv[3])) return bad_usage("invalid value (it may not hold a newline)");

    const std::string path = syscfg_path();
    if (path.empty()) {
        fprintf(stderr, "orv-syscfg: out of memory\n");
        return EXIT_STORE;
    }
    if (cmd == "get") return cmd_get(path, argv[2]);
    if (cmd == "set") return cmd_set(path, argv[2], argv[3]);
    if (cmd == "unset") return cmd_unset(path, argv[2]);
    return cmd_list(path);
}
