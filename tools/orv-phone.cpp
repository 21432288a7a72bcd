// orv-phone: a phone-UI peer for one line of orv-sipd, on the terminal or in tests.
//
// It binds the line's UI peer path, prints every text the daemon sends (one per
// line, the terminating NUL removed) and sends each line of its input as one
// datagram, without the newline:
//
//     orv-phone --bind /tmp/.ippui0 --to /tmp/.ippui_cli0
//     hd                 <- typed: the handset is lifted
//     dial               <- printed: the daemon's answer
//     dl
//
// The input is standard input or a script file. A script line "@wait TEXT"
// waits until a received text contains TEXT, "@sleep MS" pauses; every other
// line is sent. With --seconds N the program ends after N seconds whatever
// happens (a wait that is not met by then fails: exit status 1); without it, it
// ends a second after its input ends.
//
// A real phone-UI process does the same: bind the peer path (the daemon accepts
// commands only from that address), send "hd"/"hu"/digits, act on the texts.
#include <getopt.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr const char *USAGE =
    "usage: orv-phone --bind PEER_PATH --to DAEMON_PATH [--script FILE] [--seconds N]\n"
    "\n"
    "  --bind PEER_PATH   the UI peer path of the line (the daemon's --ui path for it)\n"
    "  --to DAEMON_PATH   the daemon's own UI socket of the line (/tmp/.ippui_cli0 for port 0)\n"
    "  --script FILE      read the lines to send from FILE instead of standard input;\n"
    "                     \"@wait TEXT\" waits for a received text containing TEXT,\n"
    "                     \"@sleep MS\" pauses\n"
    "  --seconds N        end after N seconds\n"
    "  --help             this text\n"
    "  --version          the program's version\n"
    "\n"
    "Every received text is printed on its own line; every input line is sent as one datagram.\n";

constexpr size_t MAX_DATAGRAM = 65535;

long long now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

bool unix_address(const char *path, sockaddr_un *a, socklen_t *len) {
    size_t n = strlen(path);
    if (n == 0 || n >= sizeof a->sun_path) return false;
    *a = sockaddr_un{};
    a->sun_family = AF_UNIX;
    memcpy(a->sun_path, path, n + 1);
    *len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + n + 1);
    return true;
}

struct peer {
    int sock = -1;
    sockaddr_un to{};
    socklen_t to_len = 0;
    std::string received;  // everything received so far, for @wait
};

void receive(peer &p) {
    static char buf[MAX_DATAGRAM + 1];
    for (;;) {
        ssize_t n = recv(p.sock, buf, MAX_DATAGRAM, MSG_DONTWAIT);
        if (n < 0) return;
        std::string text;
        for (ssize_t i = 0; i < n; ++i)
            if (buf[i] != '\0') text += buf[i];
        printf("%s\n", text.c_str());
        fflush(stdout);
        p.received += text;
        p.received += '\n';
    }
}

void send_line(peer &p, const std::string &line) {
    if (sendto(p.sock, line.data(), line.size(), 0, reinterpret_cast<sockaddr *>(&p.to), p.to_len) < 0)
        fprintf(stderr, "orv-phone: send to %s: %s\n", p.to.sun_path, strerror(errno));
}

// Waits for socket traffic until `until` (ms, monotonic) or input on `in` (-1: none).
// Returns true when `in` is readable.
bool pump(peer &p, int in, long long until) {
    for (;;) {
        long long left = until - now_ms();
        if (left < 0) left = 0;
        pollfd fds[2] = {{p.sock, POLLIN, 0}, {in, POLLIN, 0}};
        int rc = poll(fds, in >= 0 ? 2 : 1, static_cast<int>(left > 1000 ? 1000 : left));
        if (rc < 0 && errno != EINTR) return false;
        if (rc > 0 && (fds[0].revents & POLLIN)) receive(p);
        if (in >= 0 && rc > 0 && fds[1].revents) return true;
        if (now_ms() >= until) return false;
    }
}

}  // namespace

int main(int argc, char **argv) {
    const char *bind_path = nullptr, *to_path = nullptr, *script = nullptr;
    long seconds = -1;
    static const option opts[] = {{"bind", required_argument, nullptr, 'b'}, {"to", required_argument, nullptr, 't'},
                                  {"script", required_argument, nullptr, 's'},
                                  {"seconds", required_argument, nullptr, 'n'}, {"help", no_argument, nullptr, 'h'},
                                  {"version", no_argument, nullptr, 'v'}, {nullptr, 0, nullptr, 0}};
    for (int c; (c = getopt_long(argc, argv, "", opts, nullptr)) != -1;) {
        switch (c) {
            case 'b': bind_path = optarg; break;
            case 't': to_path = optarg; break;
            case 's': script = optarg; break;
            case 'n': seconds = strtol(optarg, nullptr, 10); break;
            case 'h': fputs(USAGE, stdout); return 0;
            case 'v': printf("orv-phone %s\n", ORV_VERSION); return 0;
            default: fputs(USAGE, stderr); return 2;
        }
    }
    if (!bind_path || !to_path) {
        fputs(USAGE, stderr);
        return 2;
    }

    peer p;
    sockaddr_un own{};
    socklen_t own_len = 0;
    if (!unix_address(bind_path, &own, &own_len) || !unix_address(to_path, &p.to, &p.to_len)) {
        fprintf(stderr, "orv-phone: a socket path is empty or longer than %zu bytes\n", sizeof own.sun_path - 1);
        return 2;
    }
    p.sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (p.sock < 0) {
        perror("orv-phone: socket");
        return 1;
    }
    // Large enough for the largest datagram a test may send.
    int size = 4 * 65536;
    setsockopt(p.sock, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    unlink(bind_path);
    if (bind(p.sock, reinterpret_cast<sockaddr *>(&own), own_len) != 0) {
        fprintf(stderr, "orv-phone: bind %s: %s\n", bind_path, strerror(errno));
        return 1;
    }

    FILE *in = script ? fopen(script, "r") : stdin;
    if (!in) {
        fprintf(stderr, "orv-phone: %s: %s\n", script, strerror(errno));
        return 1;
    }
    // Standard input is polled before each line is read: unbuffered, so two
    // lines that arrive together are not both taken into stdio's buffer, where
    // the poll no longer sees the second.
    if (!script) setvbuf(in, nullptr, _IONBF, 0);
    const long long end = seconds >= 0 ? now_ms() + seconds * 1000 : -1;
    const long long forever = now_ms() + 365LL * 24 * 3600 * 1000;
    int status = 0;

    char *buf = nullptr;
    size_t cap = 0;
    for (;;) {
        // Standard input is read only when it has a line; a script is read at once.
        if (!script && !pump(p, fileno(in), end >= 0 ? end : forever)) break;
        ssize_t n = getline(&buf, &cap, in);
        if (n < 0) break;
        std::string line(buf, static_cast<size_t>(n));
        if (!line.empty() && line.back() == '\n') line.pop_back();
        if (line.rfind("@wait ", 0) == 0) {
            const std::string want = line.substr(6);
            while (p.received.find(want) == std::string::npos)
                if (!pump(p, -1, end >= 0 ? (now_ms() + 50 < end ? now_ms() + 50 : end) : now_ms() + 50) &&
                    end >= 0 && now_ms() >= end)
                    break;
            if (p.received.find(want) == std::string::npos) {
                fprintf(stderr, "orv-phone: \"%s\" never came\n", want.c_str());
                status = 1;
                break;
            }
            continue;
        }
        if (line.rfind("@sleep ", 0) == 0) {
            pump(p, -1, now_ms() + strtol(line.c_str() + 7, nullptr, 10));
            continue;
        }
        send_line(p, line);
        receive(p);
    }
    free(buf);
    // Input is over: print what still comes, until the time is up.
    pump(p, -1, end >= 0 ? end : now_ms() + 1000);
    receive(p);
    unlink(bind_path);
    return status;
}
