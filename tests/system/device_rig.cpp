/*
 * Runs a telephone device and its surroundings as separate processes on loopback, drives it
 * through a phone's stdin and judges it by the text those processes print or log. DeviceRig::start
 * brings up the optional registrar, the gateway, the phones and then the daemon, in that order,
 * because the daemon is given the ports and paths of the others. Keys then go in through key(),
 * and results are polled until a text count is reached or a deadline passes. For far ends the code
 * only builds sipp's process options; the test starts the process and passes it to sipp_result or
 * sipp_trace. The parsing helpers work on text snapshots, so they can be called again while the
 * output still grows.
 */
#include "device_rig.h"

#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <thread>

namespace orvtest {

using namespace std::chrono_literals;

// ---- texts ---------------------------------------------------------------------------

std::vector<std::string> lines_of(const std::string &out) {
    std::vector<std::string> lines;
    std::istringstream in(out);
    // Blank lines are kept, which parse_trace needs to find the end of the headers. A last line
    // without a newline counts as a line too.
    for (std::string l; std::getline(in, l);) {
        if (!l.empty() && l.back() == '\r') l.pop_back();
        lines.push_back(l);
    }
    return lines;
}

bool in_order(const std::vector<std::string> &got, const std::vector<std::string> &want, size_t *missing) {
    // One greedy pass: a line of `got` satisfies at most one entry, so a text wanted twice must
    // show twice. On success `missing` equals want.size(), which is no valid index.
    size_t i = 0;
    for (const std::string &t : got)
        if (i < want.size() && t == want[i]) ++i;
    *missing = i;
    return i == want.size();
}

bool in_order_within(const std::vector<std::string> &got, const std::vector<std::string> &want, size_t *missing) {
    size_t i = 0;
    for (const std::string &t : got)
        if (i < want.size() && t.find(want[i]) != std::string::npos) ++i;
    *missing = i;
    return i == want.size();
}

size_t count_line(const std::string &out, const std::string &text) {
    size_t n = 0;
    for (const std::string &l : lines_of(out)) n += l == text ? 1 : 0;
    return n;
}

// ---- sipp's message trace --------------------------------------------------------------

std::string traced_msg::method() const {
    // rfind with position 0 is a prefix test. A request gives the text before its first space.
    if (start.rfind("SIP/2.0 ", 0) != 0) return start.substr(0, start.find(' '));
    std::string cseq = header("CSeq");
    // A response names no method in its first line, so it comes from CSeq: "2 INVITE" gives
    // "INVITE".
    auto sp = cseq.find_last_of(' ');
    return sp == std::string::npos ? std::string() : cseq.substr(sp + 1);
}

int traced_msg::status() const {
    if (start.rfind("SIP/2.0 ", 0) != 0) return 0;
    // Skips the 8 characters of "SIP/2.0 "; atoi stops at the next space, so "SIP/2.0 180 Ringing"
    // gives 180.
    return std::atoi(start.c_str() + 8);
}

std::string traced_msg::header(const std::string &name) const {
    for (const std::string &h : headers) {
        // The size test comes first because it keeps h[name.size()] in range. The colon must
        // follow the name directly, so a longer header name with the same beginning does not
        // match.
        if (h.size() > name.size() && h[name.size()] == ':' && strncasecmp(h.c_str(), name.c_str(), name.size()) == 0) {
            size_t at = name.size() + 1;
            while (at < h.size() && (h[at] == ' ' || h[at] == '\t')) ++at;
            return h.substr(at);
        }
    }
    return {};
}

std::vector<traced_msg> parse_trace(const std::string &trace) {
    // Each message follows a line of dashes and a "... message sent/received ..." line.
    std::vector<traced_msg> msgs;
    std::vector<std::string> lines = lines_of(trace);
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string &l = lines[i];
        const bool rx = l.find("message received") != std::string::npos;
        const bool tx = l.find("message sent") != std::string::npos;
        if (!rx && !tx) continue;
        size_t k = i + 1;
        while (k < lines.size() && lines[k].empty()) ++k;
        // A trace read while sipp is still writing can end right after the announcing line; that
        // message is left out.
        if (k >= lines.size()) break;
        traced_msg m;
        m.received = rx;
        m.start = lines[k++];
        // The first blank line ends the headers, and the ++k below steps over it to the body.
        for (; k < lines.size() && !lines[k].empty(); ++k) m.headers.push_back(lines[k]);
        std::string body;
        // The body runs to the next line of dashes. lines_of took the CRs off, so CRLF is put
        // back. Blank lines before the dashes belong to the trace layout and are cut:
        // "v=0\r\n\r\n\r\n" shrinks to "v=0\r\n".
        for (++k; k < lines.size() && lines[k].rfind("----------", 0) != 0; ++k) body += lines[k] + "\r\n";
        while (body.size() >= 4 && body.compare(body.size() - 4, 4, "\r\n\r\n") == 0) body.erase(body.size() - 2);
        // With nothing but blank lines the trimming above stops at a single CRLF, which means no
        // body.
        if (body == "\r\n") body.clear();
        m.body = body;
        msgs.push_back(std::move(m));
        // k stands on the dashes or past the end, and the loop's ++i lands there. Message text is
        // thus never searched for the announcing words.
        i = k - 1;
    }
    return msgs;
}

std::vector<std::string> methods_received(const std::string &trace) {
    std::vector<std::string> methods;
    for (const traced_msg &m : parse_trace(trace))
        if (m.received && m.status() == 0) methods.push_back(m.method());
    return methods;
}

std::vector<traced_msg> received(const std::string &trace, const std::string &method_or_status) {
    std::vector<traced_msg> out;
    // The first character decides: "180" is compared as a number with responses, "INVITE" as a
    // method with requests.
    const bool status = !method_or_status.empty() && method_or_status[0] >= '0' && method_or_status[0] <= '9';
    for (traced_msg &m : parse_trace(trace)) {
        if (!m.received) continue;
        if (status ? m.status() == std::atoi(method_or_status.c_str())
                   : (m.status() == 0 && m.method() == method_or_status))
            out.push_back(std::move(m));
    }
    return out;
}

std::string tag_of(const std::string &v) {
    auto at = v.find("tag=");
    if (at == std::string::npos) return {};
    // In "<sip:1001@h>;tag=ab1;x=2" the tag= is at 13 and the next delimiter at 20, so the length
    // is 20 - 13 - 4 = 3, "ab1". Without a delimiter the length is huge and substr stops at the
    // end.
    return v.substr(at + 4, v.find_first_of(";> \t", at) - at - 4);
}

// strtol stops at the space, so "2 INVITE" gives 2; text without a leading number gives 0.
long cseq_number(const std::string &cseq) { return std::strtol(cseq.c_str(), nullptr, 10); }

// ---- orv-mgd's request log -------------------------------------------------------------

int open_channels(const std::string &log, int *opened) {
    // Open channels per connection number. The count is kept apart for each because a closed
    // connection takes all its channels with it.
    std::map<long, int> open;
    int n_opened = 0;
    for (const std::string &l : lines_of(log)) {
        auto at = l.find("\"conn\":");
        if (at == std::string::npos) continue;
        long conn = std::strtol(l.c_str() + at + 7, nullptr, 10);
        // Code 3 adds a channel and code 9 removes one, but lines with an "error" key change
        // nothing. The commas in the search text keep code 3 from matching 30.
        if (l.find("\"closed\":") != std::string::npos) open[conn] = 0;
        else if (l.find(",\"code\":3,") != std::string::npos && l.find("\"error\"") == std::string::npos) {
            ++open[conn];
            ++n_opened;
        } else if (l.find(",\"code\":9,") != std::string::npos && l.find("\"error\"") == std::string::npos)
            --open[conn];
    }
    if (opened) *opened = n_opened;
    int n = 0;
    // A negative count must not hide channels of another connection: counts of 2 and -1 give 2,
    // not 1.
    for (const auto &[conn, k] : open) n += k > 0 ? k : 0;
    return n;
}

// ---- sipp ------------------------------------------------------------------------------

std::string sipp_problem() {
    Process::options probe;
    probe.argv = {"sipp", "-v"};
    // Any exit code will do; a run without an exit result is what counts as unusable.
    if (run(probe, 5000ms).exit == std::nullopt) return "needs sipp (package sip-tester)";
    return {};
}

std::string rig_problem() {
    std::string why = daemon_env_problem();
    return why.empty() ? sipp_problem() : why;
}

Process::options sipp_uas(const std::string &scenario, int port, const std::vector<std::string> &extra,
                          const std::string &ip) {
    Process::options o;
    // The message file has a fixed name that sipp_trace looks for in the process's own directory,
    // so an `extra` that renames it would leave sipp_trace without the messages.
    o.argv = {"sipp", "-sf", source_path("tests/system/sipp/" + scenario), "-i", ip, "-p", std::to_string(port),
              "-nostdin", "-m", "1", "-timeout", "60s", "-trace_msg", "-message_file", "msg.log"};
    // The media port, unless the test names its own.
    if (std::find(extra.begin(), extra.end(), "-mp") == extra.end())
        o.argv.insert(o.argv.end(), {"-mp", std::to_string(free_port(ip))});
    o.argv.insert(o.argv.end(), extra.begin(), extra.end());
    return o;
}

Process::options sipp_uac(const std::string &scenario, const std::string &target,
                          const std::vector<std::string> &extra, const std::string &ip) {
    Process::options o;
    // The caller's own port is picked here and not reported back; a test that needs it has to read
    // it from the trace.
    o.argv = {"sipp", target, "-sf", source_path("tests/system/sipp/" + scenario), "-i", ip, "-p",
              std::to_string(free_port(ip)), "-mp", std::to_string(free_port(ip)), "-nostdin", "-m", "1",
              "-timeout", "60s", "-trace_msg", "-message_file", "msg.log"};
    o.argv.insert(o.argv.end(), extra.begin(), extra.end());
    return o;
}

std::string sipp_trace(const Process &sipp) { return read_file(sipp.dir().file("msg.log")); }

std::string sipp_result(Process &sipp, std::chrono::milliseconds bound) {
    auto end = sipp.wait_exit(bound);
    if (!end) return "sipp did not finish\n" + sipp.out() + sipp.err() + sipp_trace(sipp);
    // A signal is shown as a negative number, so signal 11 reads "(-11)" and cannot be taken for
    // exit code 11.
    if (!end->exited || end->code != 0)
        return "sipp failed (" + std::to_string(end->exited ? end->code : -end->signal) + ")\n" + sipp.out() +
               sipp.err() + sipp_trace(sipp);
    return {};
}

// ---- the device -------------------------------------------------------------------------

std::string DeviceRig::start(const options &opt) {
    // Chosen before anything starts, so the daemon can be told to listen on it and a test can aim
    // sipp_uac at it.
    sip_port = free_port();
    if (opt.registrar) {
        reg_port = free_port();
        std::string answers;
        // All answers go into one scenario, one recv/send pair after the other. Zero or negative
        // `registrations` still gives one answer.
        for (int i = 0; i < (opt.registrar_silent ? 0 : std::max(1, opt.registrations)); ++i)
            answers += "  <recv request=\"REGISTER\"/>\n  <send><![CDATA[\n\nSIP/2.0 200 OK\n[last_Via:]\n"
                       "[last_From:]\n[last_To:];tag=[pid]reg\n[last_Call-ID:]\n[last_CSeq:]\n[last_Contact:]\n"
                       "Expires: 3600\nContent-Length: 0\n\n]]></send>\n";
        // A silent registrar takes the REGISTER (and its repeats) and says nothing.
        if (opt.registrar_silent) answers = "  <recv request=\"REGISTER\"/>\n";
        // The long pause keeps the call open after the last answer; with -m 1 sipp would otherwise
        // end as soon as the scenario does.
        if (!write_file(registrar.dir().file("reg.xml"),
                        "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n<scenario name=\"registrar\">\n" +
                            answers + "  <pause milliseconds=\"200000\"/>\n</scenario>\n"))
            return "cannot write the registrar's scenario";
        Process::options r;
        r.argv = {"sipp", "-sf", "reg.xml", "-i", "127.0.0.1", "-p", std::to_string(reg_port), "-mp",
                  std::to_string(free_port()), "-nostdin", "-m", "1", "-timeout", "250s"};
        if (!opt.registrar_scenario.empty()) {
            // A kept scenario of one REGISTER and its answer, played for each REGISTER.
            r.argv[2] = source_path("tests/system/sipp/" + opt.registrar_scenario);
            r.argv[10] = "100";
        }
        if (!registrar.start(r)) return "registrar: " + registrar.error();
    }

    Process::options m;
    m.argv = {bin_path("orv-mgd"), "--log", dir.file("mgd.jsonl")};
    // The paths mg0, mg1, ... must agree with the mg%d pattern given to the daemon below, as ui0,
    // ui1, ... must with ui%d.
    for (int i = 0; i < opt.lines; ++i) m.argv.push_back(dir.file("mg" + std::to_string(i)));
    if (!mgd.start(m)) return "orv-mgd: " + mgd.error();
    for (int i = 0; i < opt.lines; ++i) {
        // Held by pointer, so a Process reference from phone() stays valid while the vector grows.
        phones_.push_back(std::make_unique<phone_proc>());
        Process::options ph;
        const std::string n = std::to_string(i);
        ph.argv = {bin_path("orv-phone"), "--bind", dir.file("ui" + n), "--to", dir.file("cli" + n), "--seconds",
                   "240"};
        // key() types through this pipe.
        ph.stdin_pipe = true;
        if (!phones_.back()->proc.start(ph)) return "orv-phone: " + phones_.back()->proc.error();
    }
    // sipp, orv-mgd and orv-phone bind in well under that.
    std::this_thread::sleep_for(300ms);
    for (int i = 0; i < opt.lines; ++i) {
        const std::string n = std::to_string(i);
        // Waits up to 100 x 20 ms = 2 s per line. Running out is no error here; the later waits on
        // the daemon decide.
        for (int k = 0; k < 100 && !(std::filesystem::exists(dir.file("mg" + n)) &&
                                     std::filesystem::exists(dir.file("ui" + n)));
             ++k)
            std::this_thread::sleep_for(20ms);
    }

    Daemon::options d;
    d.args = {"-u", opt.user, "-n", "Alice", "-l", opt.user, "-p", "secret", "-e", "3600", "--domain", "orv.test",
              "--lport", std::to_string(sip_port), "--ui", dir.file("ui%d"), "--mg", dir.file("mg%d")};
    // The test's own arguments go in last, after the rig's defaults.
    if (opt.registrar) d.args.insert(d.args.begin(), {"-s", "127.0.0.1:" + std::to_string(reg_port)});
    if (!opt.proxy.empty()) d.args.insert(d.args.end(), {"--proxy", opt.proxy});
    d.args.insert(d.args.end(), opt.args.begin(), opt.args.end());
    d.env = opt.env;
    // The store has to be in place before the daemon starts.
    if (!opt.syscfg.empty() && !write_file(daemon.syscfg_file(), opt.syscfg)) return "cannot write the store";
    if (!daemon.start(d)) return "daemon: " + daemon.error();

    // The dialect is read from the daemon arguments themselves. It sets the dial-tone text
    // off_hook waits for and the greeting awaited here; with --oldui no greeting is awaited.
    const bool d1 = std::find(opt.args.begin(), opt.args.end(), "--oldui") != opt.args.end();
    const bool d2 = std::find(opt.args.begin(), opt.args.end(), "--newui") != opt.args.end();
    dial_tone = d2 ? "phone-state: DIAL" : "dl";
    if (!d1) {
        for (int i = 0; i < opt.lines; ++i)
            if (!phone(i).wait_for_output(d2 ? "phone-state: START-IN-PROGRESS" : "RSIP", 10s))
                return "no greeting on line " + std::to_string(i) + "\n" + phone(i).err() + daemon.log();
    }
    for (int i = 0; i < opt.lines; ++i) {
        const std::string n = std::to_string(i);
        std::error_code ec;
        // The phone was given cli<n> as its --to path before the daemon ran; from here on that
        // path leads to the daemon. An existing link is an error, so start() works once per rig.
        std::filesystem::create_symlink(daemon.ns_path("/tmp/.ippui_cli" + n), dir.file("cli" + n), ec);
        if (ec) return "cannot link the phone's answer path: " + ec.message();
    }
    // A silent registrar never confirms, so waiting for it would only use up the 10 s and fail.
    if (opt.registrar && !opt.registrar_silent && opt.wait_registered && !daemon.wait_for_log("real_expires=", 10s))
        return "not registered\n" + registrar.out() + daemon.log();
    for (int i = 0; i < opt.lines; ++i)
        if (!log_count("mg " + dir.file("mg" + std::to_string(i)) + " connected", 1, 10s))
            return "gateway not reached\n" + mgd.err() + daemon.log();
    return {};
}

bool DeviceRig::key(const std::string &text, int line) { return phone(line).write_stdin(text + "\n"); }

bool DeviceRig::shown(const std::string &text, std::chrono::milliseconds bound, int line) {
    return phone(line).wait_for_output(text, bound);
}

bool DeviceRig::shown_count(const std::string &text, size_t n, std::chrono::milliseconds bound, int line) {
    auto end = std::chrono::steady_clock::now() + bound;
    // Counts over the whole output since the phone started, so callers take the count first and
    // ask for one more. The output is looked at before the clock, so even a zero bound gets one
    // look.
    while (count_line(phone(line).out(), text) < n) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

size_t DeviceRig::mark(int line) { return lines_of(phone(line).out()).size(); }

std::vector<std::string> DeviceRig::texts_since(size_t mark, int line) {
    auto texts = lines_of(phone(line).out());
    // A mark is a number of lines: mark 5 of 8 lines leaves the last 3. A mark past the end gives
    // an empty list.
    texts.erase(texts.begin(), texts.begin() + static_cast<long>(std::min(mark, texts.size())));
    return texts;
}

bool DeviceRig::off_hook(int line) {
    // Counted before the key goes out, so an earlier tone cannot pass for the new one: after 2
    // tones it waits for the third.
    const size_t tones = count_line(phone(line).out(), dial_tone);
    return key("hd", line) && shown_count(dial_tone, tones + 1, 5s, line);
}

bool DeviceRig::dial_connected(const std::string &number, int line, std::chrono::milliseconds bound) {
    if (!off_hook(line)) return false;
    // `bound` covers just the wait for CONNECTED; off_hook has its own 5 s.
    const size_t before = count_line(phone(line).out(), "CONNECTED");
    return key(number, line) && shown_count("CONNECTED", before + 1, bound, line);
}

bool DeviceRig::log_count(const std::string &text, int n, std::chrono::milliseconds bound) {
    auto end = std::chrono::steady_clock::now() + bound;
    for (;;) {
        const std::string log = daemon.log();
        int k = 0;
        // Counts occurrences, not lines, without overlap and over the whole log. `text` must not
        // be empty, because the search moves on by its length.
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size())) ++k;
        if (k >= n) return true;
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(50ms);
    }
}

std::string DeviceRig::mgd_log() const { return read_file(dir.file("mgd.jsonl")); }

int DeviceRig::channels_left(std::chrono::milliseconds bound, int *opened) {
    auto end = std::chrono::steady_clock::now() + bound;
    for (;;) {
        int n = open_channels(mgd_log(), opened);
        // Zero is returned at once even when nothing was opened yet; `opened`, refreshed on each
        // pass, tells the two cases apart.
        if (n == 0 || std::chrono::steady_clock::now() > end) return n;
        std::this_thread::sleep_for(50ms);
    }
}

std::string DeviceRig::diag() const {
    std::string s;
    for (size_t i = 0; i < phones_.size(); ++i) s += "--- phone " + std::to_string(i) + ":\n" + phones_[i]->proc.out();
    return s + "--- orv-mgd:\n" + mgd_log() + "--- daemon:\n" + daemon.log();
}

}  // namespace orvtest
