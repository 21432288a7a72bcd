// Configuration from the command line: option sets go through the real option
// parser into phone_set_config, and the resulting tree is compared as text.
// Ports are found by probing real Unix sockets in a temporary directory.
#include <sys/stat.h>

#include "support/phone_helpers.h"

namespace {

using phone_test::describe;
using phone_test::log_capture;
using phone_test::temp_dir;

// Runs parse_cmd and phone_set_config on `args`, with "DIR" in any argument
// replaced by the test's directory.
struct cmdline_run {
    // The destructor's body runs before any member is torn down, so cfg, args and argv are still
    // alive while phone_destroy works on ph.
    cmd_config cfg;
    phone ph;
    // Both results start at -1 and change once their step has run. A parse failure therefore
    // leaves rc at -1 as well, which is why a test that expects rc to be -1 asserts parse_rc
    // first.
    int parse_rc = -1;
    int rc = -1;
    // Owns the text that argv points into, so no string may be edited and the vector may not grow
    // once argv is filled.
    std::vector<std::string> args;
    std::vector<char *> argv;

    // All the work happens in the constructor: once the object exists, the configuration has been
    // applied or refused and the two result codes tell which. The owner goes to phone_init and
    // matters where the phone looks something up outside itself, as in the resolver test.
    cmdline_run(const temp_dir &dir, std::vector<std::string> a, kobj *owner = nullptr) : args(std::move(a)) {
        // By convention argv[0] is the program name, so the first real option has to stand at
        // index 1.
        args.insert(args.begin(), "orv-sipd");
        // Edits the strings in place. The search starts again from the front after each
        // replacement, so "DIR" may occur several times in one argument, but the directory's own
        // path must not contain it.
        for (auto &s : args)
            for (size_t at; (at = s.find("DIR")) != std::string::npos;) s.replace(at, 3, dir.path());
        // Pointers are taken after the insertion and the replacements, since either can move the
        // characters of a string.
        for (auto &s : args) argv.push_back(s.data());
        // A C argument vector ends in a null pointer that is not counted: argc is args.size(), one
        // less than argv.size().
        argv.push_back(nullptr);
        // Comes before parsing so that the destructor finds an initialised phone even when
        // parse_cmd fails and no configuration follows.
        phone_init(&ph, owner);
        parse_rc = parse_cmd(static_cast<int>(args.size()), argv.data(), &cfg);
        if (parse_rc == 0) rc = phone_set_config(&ph, &cfg);
    }
    ~cmdline_run() { phone_destroy(&ph); }
    std::string tree() { return describe(&ph); }
};

// Each test gets an empty directory for its sockets and an empty address store. The base class
// looks after the global settings, so its SetUp runs first and its TearDown last, around the
// changes made to the environment here.
class cmdline : public phone_test::settings_guard {
protected:
    void SetUp() override {
        settings_guard::SetUp();
        // The device address comes from a store of the test's own.
        const char *old = getenv("ORV_SYSCFG");
        // Copied into a string because the pointer from getenv may no longer be valid after the
        // setenv below.
        if (old) saved_syscfg = old;
        dir.write("syscfg", "");
        setenv("ORV_SYSCFG", dir.file("syscfg").c_str(), 1);
    }
    void TearDown() override {
        // The optional tells a variable that was unset from one that was set to an empty string,
        // and each is put back as it was.
        if (saved_syscfg)
            setenv("ORV_SYSCFG", saved_syscfg->c_str(), 1);
        else
            unsetenv("ORV_SYSCFG");
        settings_guard::TearDown();
    }
    // A failed ASSERT leaves just this helper, not the calling test, which then goes on with the
    // sockets made so far.
    void sockets(std::initializer_list<const char *> names) {
        for (const char *n : names) ASSERT_TRUE(phone_test::make_socket_file(dir.file(n))) << n;
    }
    temp_dir dir;
    std::optional<std::string> saved_syscfg;
};

// One row of the table: the sockets that exist before the run, the options, and the tree they must
// give. The default for logged lets a row that expects no particular log text leave it out.
struct tree_case {
    const char *name;
    std::vector<const char *> sockets;
    std::vector<std::string> args;
    std::string tree;  // with DIR for the directory
    std::vector<std::string> logged = {};  // texts the configuration logs
};

// Does for the expected text what cmdline_run does for the arguments, so both sides of the
// comparison name the same directory. It works on its own copy because the table is const.
std::string with_dir(std::string s, const std::string &dir) {
    for (size_t at; (at = s.find("DIR")) != std::string::npos;) s.replace(at, 3, dir);
    return s;
}

// "%d" stands for the port index, counted from 0, while line ids count from 1: the pair mg1 and
// ui1 becomes line id=2.
const std::vector<std::string> BASE = {"--mg", "DIR/mg%d", "--ui", "DIR/ui%d"};

// Puts the row's own options behind the two port patterns. Rows that need other patterns, or none,
// spell out their whole argument list instead.
std::vector<std::string> base(std::vector<std::string> more) {
    std::vector<std::string> v = BASE;
    v.insert(v.end(), more.begin(), more.end());
    return v;
}

// Compares whole trees, so a value that lands in the wrong place or a default that changes shows
// up even where a row is about something else. Lines are listed newest first: with ports 0 and 1
// present, id=2 comes before id=1. In the first line of the text fwd tells whether port forwarding
// is on; in the alias line it is the call-forward type and number.
TEST_F(cmdline, option_sets_give_their_tree) {
    // Some values are chosen to tell two behaviours apart. 4294967296 is 2 to the 32nd and would
    // wrap to 0 in 32 bits, and a subscription expiry of 0 gives the default 3600, so
    // sub=2147483647 proves saturation. "--u2" and "--u4" fill contacts 1 and 3, because slots
    // count from 0 and gaps stay; the first one present is marked current. "-p one" belongs to
    // slot 0, which has no number there, so that password appears nowhere.
    const tree_case cases[] = {
        {"two ports with T.38, newest port first",
         {"mg0", "ui0", "mg1", "ui1"},
         base({"-s", "192.0.2.1", "-u", "1001", "-l", "alice", "-p", "pw", "-n", "Alice", "--t38"}),
         "server='192.0.2.1' proxy='192.0.2.1' domain='192.0.2.1' obd=null stun=null client=null port=5060 fwd=0\n"
         "group\n"
         " line id=2 t38=1 ui='DIR/ui1' cli='/tmp/.ippui_cli1' mg='DIR/mg1'\n"
         " line id=1 t38=1 ui='DIR/ui0' cli='/tmp/.ippui_cli0' mg='DIR/mg0'\n"
         " alias id=0 server='192.0.2.1' proxy='192.0.2.1' domain='192.0.2.1' obd=null fwd=0/'' exp=300 sub=3600 "
         "wait=1\n"
         "  contact 0 '1001' login='alice' pw='pw' name='Alice' gw=null current\n"},
        {"T.38 on the first two ports only",
         {"mg0", "ui0", "mg1", "ui1", "mg2", "ui2"},
         base({"-s", "192.0.2.1", "-u", "1001", "--t38"}),
         "server='192.0.2.1' proxy='192.0.2.1' domain='192.0.2.1' obd=null stun=null client=null port=5060 fwd=0\n"
         "group\n"
         " line id=3 t38=0 ui='DIR/ui2' cli='/tmp/.ippui_cli2' mg='DIR/mg2'\n"
         " line id=2 t38=1 ui='DIR/ui1' cli='/tmp/.ippui_cli1' mg='DIR/mg1'\n"
         " line id=1 t38=1 ui='DIR/ui0' cli='/tmp/.ippui_cli0' mg='DIR/mg0'\n"
         " alias id=0 server='192.0.2.1' proxy='192.0.2.1' domain='192.0.2.1' obd=null fwd=0/'' exp=300 sub=3600 "
         "wait=1\n"
         "  contact 0 '1001' login='' pw='' name='' gw=null current\n"},
        {"an mg path without the index gives one line",
         {"mg0", "ui0", "ui1", "mg1"},
         {"--mg", "DIR/mg0", "--ui", "DIR/ui%d", "-s", "192.0.2.1", "-u", "1001"},
         "server='192.0.2.1' proxy='192.0.2.1' domain='192.0.2.1' obd=null stun=null client=null port=5060 fwd=0\n"
         "group\n"
         " line id=1 t38=0 ui='DIR/ui0' cli='/tmp/.ippui_cli0' mg='DIR/mg0'\n"
         " alias id=0 server='192.0.2.1' proxy='192.0.2.1' domain='192.0.2.1' obd=null fwd=0/'' exp=300 sub=3600 "
         "wait=1\n"
         "  contact 0 '1001' login='' pw='' name='' gw=null current\n"},
        {"numbers keep their slot; a slot's password is its own",
         {"mg0", "ui0"},
         base({"-s", "192.0.2.1", "-p", "one", "--u2", "2002", "--u4", "4004", "--l4", "d", "--p4", "four",
               "--n4", "Dee", "--gw-prefix4", "9"}),
         "server='192.0.2.1' proxy='192.0.2.1' domain='192.0.2.1' obd=null stun=null client=null port=5060 fwd=0\n"
         "group\n"
         " line id=1 t38=0 ui='DIR/ui0' cli='/tmp/.ippui_cli0' mg='DIR/mg0'\n"
         " alias id=0 server='192.0.2.1' proxy='192.0.2.1' domain='192.0.2.1' obd=null fwd=0/'' exp=300 sub=3600 "
         "wait=1\n"
         "  contact 1 '2002' login='' pw='' name='' gw=null current\n"
         "  contact 3 '4004' login='d' pw='four' name='Dee' gw='9'\n"},
        {"only a proxy with a port: server and domain follow it",
         {"mg0", "ui0"},
         base({"--proxy", "10.0.0.1:5070", "-u", "1001"}),
         "server='10.0.0.1:5070' proxy='10.0.0.1:5070' domain='10.0.0.1' obd=null stun=null client=null port=5060 "
         "fwd=0\n"
         "group\n"
         " line id=1 t38=0 ui='DIR/ui0' cli='/tmp/.ippui_cli0' mg='DIR/mg0'\n"
         " alias id=0 server='10.0.0.1:5070' proxy='10.0.0.1:5070' domain='10.0.0.1' obd=null fwd=0/'' exp=300 "
         "sub=3600 wait=1\n"
         "  contact 0 '1001' login='' pw='' name='' gw=null current\n"},
        {"account settings, port forwarding, local port, STUN, own domain",
         {"mg0", "ui0"},
         base({"-s", "sip.example.test:5080", "--domain", "example.test", "-u", "1001", "-e", "60",
               "--subscribe-expiry", "0", "-f", "2000", "-t", "2", "--obdproxy", "192.0.2.9", "--nowait", "--portfwd",
               "203.0.113.5:5062", "--lport", "5062", "-x", "stun.example.test", "--mwi", "1"}),
         "server='sip.example.test:5080' proxy='sip.example.test:5080' domain='example.test' obd='192.0.2.9' "
         "stun='stun.example.test' client='203.0.113.5:5062' port=5062 fwd=1\n"
         "group\n"
         " line id=1 t38=0 ui='DIR/ui0' cli='/tmp/.ippui_cli0' mg='DIR/mg0'\n"
         " alias id=0 server='sip.example.test:5080' proxy='sip.example.test:5080' domain='example.test' "
         "obd='192.0.2.9' fwd=2/'2000' exp=60 sub=3600 wait=0\n"
         "  contact 0 '1001' login='' pw='' name='' gw=null current\n"},
        {"server-less without numbers: the P2P contact",
         {"mg0", "ui0"},
         base({"--p2p"}),
         "server='127.0.0.1' proxy='127.0.0.1' domain='127.0.0.1' obd=null stun=null client=null port=5060 fwd=0\n"
         "group\n"
         " line id=1 t38=0 ui='DIR/ui0' cli='/tmp/.ippui_cli0' mg='DIR/mg0'\n"
         " alias id=0 server='127.0.0.1' proxy='127.0.0.1' domain='127.0.0.1' obd=null fwd=0/'' exp=300 sub=3600 "
         "wait=1\n"
         "  contact 0 '127.0.0.1' login='' pw='' name='P2P' gw=null current\n"},
        {"server-less with numbers: the numbers as given",
         {"mg0", "ui0"},
         base({"--p2p", "-u", "1001", "-l", "x", "-p", "y"}),
         "server='127.0.0.1' proxy='127.0.0.1' domain='127.0.0.1' obd=null stun=null client=null port=5060 fwd=0\n"
         "group\n"
         " line id=1 t38=0 ui='DIR/ui0' cli='/tmp/.ippui_cli0' mg='DIR/mg0'\n"
         " alias id=0 server='127.0.0.1' proxy='127.0.0.1' domain='127.0.0.1' obd=null fwd=0/'' exp=300 sub=3600 "
         "wait=1\n"
         "  contact 0 '1001' login='x' pw='y' name='' gw=null current\n"},
        {"no-UI mode: one line, paths as given, no probing, no port number",
         {},
         {"--no-ui", "--mg", "tcp:127.0.0.1:6221", "--t38", "-s", "192.0.2.1", "-u", "1001"},
         "server='192.0.2.1' proxy='192.0.2.1' domain='192.0.2.1' obd=null stun=null client=null port=5060 fwd=0\n"
         "group\n"
         " line id=0 t38=0 ui=null cli='/tmp/.ippui_cli0' mg='tcp:127.0.0.1:6221'\n"
         " alias id=0 server='192.0.2.1' proxy='192.0.2.1' domain='192.0.2.1' obd=null fwd=0/'' exp=300 sub=3600 "
         "wait=1\n"
         "  contact 0 '1001' login='' pw='' name='' gw=null current\n"},
        {"counts beyond an int saturate",
         {"mg0", "ui0"},
         base({"-s", "192.0.2.1", "-u", "1001", "-e", "3000000000", "--subscribe-expiry", "4294967296", "-t",
               "99999999999"}),
         "server='192.0.2.1' proxy='192.0.2.1' domain='192.0.2.1' obd=null stun=null client=null port=5060 fwd=0\n"
         "group\n"
         " line id=1 t38=0 ui='DIR/ui0' cli='/tmp/.ippui_cli0' mg='DIR/mg0'\n"
         " alias id=0 server='192.0.2.1' proxy='192.0.2.1' domain='192.0.2.1' obd=null fwd=2147483647/'' "
         "exp=2147483647 sub=2147483647 wait=1\n"
         "  contact 0 '1001' login='' pw='' name='' gw=null current\n"},
        {"negative counts are refused with a log line and the defaults taken",
         {"mg0", "ui0"},
         base({"-s", "192.0.2.1", "-u", "1001", "-e", "-5", "--subscribe-expiry", "-1", "-t", "-2", "--mwi",
               "-3"}),
         "server='192.0.2.1' proxy='192.0.2.1' domain='192.0.2.1' obd=null stun=null client=null port=5060 fwd=0\n"
         "group\n"
         " line id=1 t38=0 ui='DIR/ui0' cli='/tmp/.ippui_cli0' mg='DIR/mg0'\n"
         " alias id=0 server='192.0.2.1' proxy='192.0.2.1' domain='192.0.2.1' obd=null fwd=0/'' exp=300 sub=3600 "
         "wait=1\n"
         "  contact 0 '1001' login='' pw='' name='' gw=null current\n",
         {"registration expiry (-e) -5 refused", "subscription expiry (--subscribe-expiry) -1 refused",
          "call-forward type (-t) -2 refused", "message waiting (--mwi) -3 refused"}},
        {"no-UI mode with a UI peer",
         {},
         {"--no-ui", "--mg", "DIR/mg%d", "--ui", "DIR/peer", "-s", "192.0.2.1", "-u", "1001"},
         "server='192.0.2.1' proxy='192.0.2.1' domain='192.0.2.1' obd=null stun=null client=null port=5060 fwd=0\n"
         "group\n"
         " line id=0 t38=0 ui='DIR/peer' cli='/tmp/.ippui_cli0' mg='DIR/mg%d'\n"
         " alias id=0 server='192.0.2.1' proxy='192.0.2.1' domain='192.0.2.1' obd=null fwd=0/'' exp=300 sub=3600 "
         "wait=1\n"
         "  contact 0 '1001' login='' pw='' name='' gw=null current\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh directory for each row, because sockets left by an earlier one, such as mg2 and
        // ui2, would add lines to the next tree.
        temp_dir here;
        for (const char *s : c.sockets) ASSERT_TRUE(phone_test::make_socket_file(here.file(s)));
        // Options such as "--p2p" raise global settings that outlive the phone, so each row has to
        // start from the defaults.
        settings_reset();
        // Must exist before the run, since the configuration logs from within the constructor of
        // cmdline_run.
        log_capture log;
        cmdline_run run(here, c.args);
        // Without a successful parse phone_set_config has not run, and comparing the tree would
        // say nothing.
        ASSERT_EQ(run.parse_rc, 0);
        EXPECT_EQ(run.rc, 0);
        EXPECT_EQ(run.tree(), with_dir(c.tree, here.path()));
        for (const std::string &text : c.logged) EXPECT_TRUE(log.has(text)) << text << "\n" << log.text();
        // The tree text does not show this value, so the row with "--mwi -3" is checked here: the
        // refused number must not end up in the phone.
        EXPECT_GE(run.ph.mwi, 0);
        // The phone's own count has to agree with the length of the group's line list. A phone
        // without a group yields -1, which no real count can match.
        EXPECT_EQ(run.ph.line_count, run.ph.groups.head
                                         ? static_cast<group *>(run.ph.groups.head->obj)->lines.count
                                         : -1);
    }
}

// Ports are tried in order and the first incomplete one ends the search. Port 2 has both of its
// sockets but lies behind the broken port 1, so one line is expected and not two.
TEST_F(cmdline, probing_stops_at_a_missing_or_odd_socket) {
    // Port 1 has its gateway socket but a regular file where the UI socket should be.
    sockets({"mg0", "ui0", "mg1", "mg2", "ui2"});
    // The file exists, so a check for mere existence would accept port 1; the type of the file has
    // to be looked at.
    dir.write("ui1", "not a socket");
    cmdline_run run(dir, base({"-s", "192.0.2.1", "-u", "1001"}));
    ASSERT_EQ(run.rc, 0);
    EXPECT_EQ(run.ph.line_count, 1);
    // Id 1 shows that the single line is port 0 and not the complete port 2.
    EXPECT_EQ(static_cast<line *>(phone_first_line(&run.ph))->id, 1);
}

// Each block ends its run, phone included, before settings_reset, so what the next block sees was
// raised by its own options alone.
TEST_F(cmdline, settings_raised_by_the_configuration) {
    sockets({"mg0", "ui0"});
    {
        cmdline_run run(dir, base({"--p2p"}));
        ASSERT_EQ(run.rc, 0);
        EXPECT_EQ(gi_p2p, 2);  // no server: server-less operation
        EXPECT_EQ(gi_no_keepalive, 1);
    }
    settings_reset();
    {
        cmdline_run run(dir, base({"--p2p", "-s", "192.0.2.1", "-u", "1"}));
        ASSERT_EQ(run.rc, 0);
        EXPECT_EQ(gi_p2p, 1);  // a server is given: calls may still go direct
        EXPECT_EQ(gi_no_keepalive, 0);
        EXPECT_EQ(gi_is_stun, 0);
    }
    settings_reset();
    {
        // The agent text is stored in upper case. The single quotes in the expected value are
        // added by opt.
        cmdline_run run(dir, base({"-s", "192.0.2.1", "-u", "1", "-x", "192.0.2.7", "--agent", "orv phone/1"}));
        ASSERT_EQ(run.rc, 0);
        EXPECT_EQ(gi_is_stun, 1);
        EXPECT_EQ(phone_test::opt(run.ph.user_agent), "'ORV PHONE/1'");
    }
}

TEST_F(cmdline, device_address_from_the_store) {
    sockets({"mg0", "ui0"});
    // Has to be written before the run below, which takes the address while it configures the
    // phone.
    dir.write("syscfg", "@eth0_ip=10.1.2.3\n");
    cmdline_run run(dir, base({"--p2p"}));
    ASSERT_EQ(run.rc, 0);
    EXPECT_EQ(phone_test::opt(run.ph.server), "'10.1.2.3'");
    auto *a = static_cast<alias *>(klist_first(&static_cast<group *>(klist_first(&run.ph.groups))->aliases));
    EXPECT_EQ(phone_test::opt(a->current_contact->s_dial_digits), "'10.1.2.3'");
}

// Both sockets of port 0 exist, so a row fails for its options and not for want of a port. Read as
// a printf format, "%s" and "%n" would take the port number for a pointer and a second "%d" would
// have no argument, so such patterns are refused. The port rows cover a value above 65535, zero,
// and digits followed by a letter.
TEST_F(cmdline, failures_and_their_texts) {
    sockets({"mg0", "ui0"});
    struct {
        std::vector<std::string> args;
        const char *text;
    } rows[] = {
        {base({"-u", "1001"}), "server not set!"},
        {base({"-s", "192.0.2.1"}), "no dial digits!"},
        {{"--no-ui", "-s", "192.0.2.1", "-u", "1001"}, "no mg error!"},
        {{"--mg", "DIR/mg%s", "--ui", "DIR/ui%d", "-s", "192.0.2.1", "-u", "1"}, "refused"},
        {{"--mg", "DIR/mg%d", "--ui", "DIR/ui%d%d", "-s", "192.0.2.1", "-u", "1"}, "refused"},
        {{"--mg", "DIR/mg%d%%", "--ui", "DIR/ui%d", "-s", "192.0.2.1", "-u", "1"}, "refused"},
        {{"--mg", "DIR/mg%n", "--ui", "DIR/ui%d", "-s", "192.0.2.1", "-u", "1"}, "refused"},
        {base({"-s", "192.0.2.1", "-u", "1", "--lport", "70000"}), "not a port"},
        {base({"-s", "192.0.2.1", "-u", "1", "--lport", "0"}), "not a port"},
        {base({"-s", "192.0.2.1", "-u", "1", "--lport", "50x"}), "not a port"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.text);
        settings_reset();
        log_capture log;
        cmdline_run run(dir, r.args);
        ASSERT_EQ(run.parse_rc, 0);
        EXPECT_EQ(run.rc, -1);
        EXPECT_TRUE(log.has(r.text)) << log.text();
        // A refused configuration must not leave a half-built tree behind.
        EXPECT_EQ(run.ph.groups.count, 0);
    }
}

// Here the process exits instead of returning -1, so EXPECT_EXIT runs the constructor in a child
// process. No sockets are made, so the first row finds no port at all. Exit status 255 is what the
// parent also sees for exit(-1), since only the low eight bits are passed on.
TEST_F(cmdline, no_port_found_ends_the_process) {
    // On Linux a Unix socket path has room for 108 bytes, so 200 letters are too many whatever the
    // directory is called.
    const std::string too_long = "DIR/" + std::string(200, 'm') + "%d";
    struct {
        std::vector<std::string> args;
        const char *text;
    } rows[] = {
        {base({"-s", "192.0.2.1", "-u", "1001"}), "line create error, no line created!"},
        {{"--mg", too_long, "--ui", "DIR/ui%d", "-s", "192.0.2.1", "-u", "1"}, "longer than a socket path"},
        {{"--mg", "", "--ui", "DIR/ui%d", "-s", "192.0.2.1", "-u", "1"}, "no line created"},
    };
    for (const auto &r : rows)
        EXPECT_EXIT(cmdline_run(dir, r.args), ::testing::ExitedWithCode(255), r.text);
}

// The lengths are well past common fixed buffer sizes, so a value that was cut or copied into an
// array would no longer compare equal.
TEST_F(cmdline, long_and_odd_texts_are_kept_as_given) {
    sockets({"mg0", "ui0"});
    const std::string digits(5000, '7');
    // Mixes a control byte, a byte that is not valid UTF-8, printf conversions and both kinds of
    // quote. A name used as a format, or cleaned up on the way, would come out different.
    const std::string name = std::string("N\x01\xff%s%n'\"\t") + std::string(3000, 'x');
    const std::string login(4096, 'L');
    cmdline_run run(dir, base({"-s", std::string(1000, 's'), "-u", digits, "-n", name, "-l", login, "-p", "",
                               "-f", std::string(2000, 'f'), "-t", "abc", "-e", "-5", "--u2", ""}));
    ASSERT_EQ(run.rc, 0);
    auto *a = static_cast<alias *>(klist_first(&static_cast<group *>(klist_first(&run.ph.groups))->aliases));
    contact *c = a->current_contact;
    EXPECT_EQ(*c->s_dial_digits, digits);
    EXPECT_EQ(c->s_display_name, name);
    EXPECT_EQ(c->s_login, login);
    EXPECT_EQ(c->s_passwd, "");
    EXPECT_EQ(a->s_forward_number.size(), 2000u);
    // "abc" holds no number and gives type 0, yet the forward number beside it is kept in full.
    EXPECT_EQ(a->i_forward_type, 0);
    EXPECT_EQ(*a->s_domain, std::string(1000, 's'));
    // "--u2" fills slot 1 because slots count from 0. The lookup takes the id by address, hence
    // the variable.
    int second = 1;
    ASSERT_NE(alias_get_contact_by_id(a, &second), nullptr);  // an empty number is still a number here
    EXPECT_EQ(*alias_get_contact_by_id(a, &second)->s_dial_digits, "");
}

// With "--non-domain" the names are replaced by their addresses during configuration; without it
// they stay as typed, as the account settings row of the table shows.
TEST_F(cmdline, names_resolved_once_under_non_domain) {
    sockets({"mg0", "ui0"});
    // Declared before the run, so the phone is destroyed while its owner and the resolver still
    // exist.
    phone_test::test_app t;
    ASSERT_TRUE(t.start_resolver(dir, "192.0.2.10 sip.example.test\n192.0.2.11 proxy.example.test\n"
                                      "192.0.2.12 obd.example.test\n"));
    // The phone under test finds the resolver up its owner chain.
    cmdline_run run(dir,
                    base({"--non-domain", "-s", "sip.example.test:5080", "--proxy", "proxy.example.test",
                          "--obdproxy", "obd.example.test:5090", "-u", "1001"}),
                    &t.a);
    ASSERT_EQ(run.rc, 0);
    // The stored value is the bare address: the ":5080" typed after the name is not part of it,
    // nor is ":5090" for the outbound proxy.
    EXPECT_EQ(phone_test::opt(run.ph.server), "'192.0.2.10'");
    EXPECT_EQ(phone_test::opt(run.ph.proxy), "'192.0.2.11'");
    EXPECT_EQ(phone_test::opt(run.ph.outbound_proxy), "'192.0.2.12'");
    // No "--domain" is given, so the domain follows the server and takes its resolved form.
    EXPECT_EQ(phone_test::opt(run.ph.domain), "'192.0.2.10'");
    auto *a = static_cast<alias *>(klist_first(&static_cast<group *>(klist_first(&run.ph.groups))->aliases));
    // The account keeps an outbound proxy of its own, which must hold the address and not the
    // name.
    EXPECT_EQ(phone_test::opt(a->s_outbound_proxy), "'192.0.2.12'");
}

}  // namespace
