// Configuration from named keys: every case runs twice, once with the keys in
// the environment and once in a configuration store file, and the resulting
// tree is compared as text.
#include <map>

#include "media/rfc3264.h"
#include "support/phone_helpers.h"

namespace {

using phone_test::describe;
using phone_test::log_capture;
using phone_test::temp_dir;

using keys = std::vector<std::pair<std::string, std::string>>;

// The value picks both the place put() writes to and the reader it selects: environment becomes
// gi_syscfg_type 1, store becomes 2.
enum class source { environment, store };

// Puts keys where getcfg reads them and takes them away again.
class key_source {
public:
    // Points ORV_SYSCFG at a file in `dir` and starts it empty, so a case that puts no keys there
    // still has a file to read. Only a reference to `dir` is kept, so the directory must outlive
    // this object.
    key_source(source s, const temp_dir &dir) : src_(s), dir_(dir) {
        // The old value is copied before the setenv() below, which may invalidate the pointer that
        // getenv() returned.
        if (const char *old = getenv("ORV_SYSCFG")) saved_ = old;
        setenv("ORV_SYSCFG", dir_.file("syscfg").c_str(), 1);
        dir_.write("syscfg", "");
    }
    // Variables from put() are removed, not set back to an earlier value; only ORV_SYSCFG is
    // restored.
    ~key_source() {
        for (const auto &k : set_) unsetenv(k.c_str());
        // An ORV_SYSCFG that was set but empty is restored as empty, while one that was not set at
        // all is unset again.
        if (saved_)
            setenv("ORV_SYSCFG", saved_->c_str(), 1);
        else
            unsetenv("ORV_SYSCFG");
    }
    void put(const keys &kv) {
        // Set on each put(), after any settings_reset() a test has made, so the choice of source
        // holds when the phone is configured.
        gi_syscfg_type = src_ == source::environment ? 1 : 2;
        std::string file;
        for (const auto &[k, v] : kv) {
            // Keys that begin with '@' go to the file under both sources; the server-less case
            // depends on this for its address.
            if (src_ == source::environment && k[0] != '@') {
                setenv(k.c_str(), v.c_str(), 1);
                // Remembered so that the destructor can unset it. A key given twice is listed
                // twice, and the second unsetenv() then has no effect.
                set_.push_back(k);
            } else {
                // One KEY=value pair per line, with no escaping: a value holding a newline would
                // be split, so the test values contain none.
                file += k + "=" + v + "\n";
            }
        }
        dir_.write("syscfg", file);
    }

private:
    source src_;
    const temp_dir &dir_;
    // Empty means that ORV_SYSCFG was not set when the object was made.
    std::optional<std::string> saved_;
    // Names of the environment variables put() created; keys that went to the file are not listed.
    std::vector<std::string> set_;
};

// Fixture for tests that build a whole phone from keys. The parameter is the source, so each
// TEST_P body runs once for the environment and once for the store without knowing which one it
// has.
class from_keys : public phone_test::settings_guard, public ::testing::WithParamInterface<source> {
protected:
    // Configures a fresh phone from `kv`; returns the result.
    int configure(const keys &kv) {
        // Releases the tree of the previous call. On the first call this is the phone that SetUp()
        // initialised, which is why SetUp() must have run.
        phone_destroy(&ph);
        phone_init(&ph, nullptr);
        // emplace() destroys the old key_source before it builds the new one. The earlier case's
        // variables are therefore gone, and ORV_SYSCFG is back to its outer value before it is
        // saved again.
        src.emplace(GetParam(), dir);
        // Must follow the emplace(), because the key_source constructor empties the store file.
        src->put(kv);
        return phone_set_config_from_syscfg(&ph);
    }
    // The guard goes first, so that it is in place before a test or configure() changes the
    // phone-wide settings. The phone is initialised here so that configure() and TearDown() have
    // something valid to destroy.
    void SetUp() override {
        settings_guard::SetUp();
        phone_init(&ph, nullptr);
    }
    // Undoes the set-up in reverse: the phone, then the keys and ORV_SYSCFG, then the settings.
    void TearDown() override {
        phone_destroy(&ph);
        src.reset();
        settings_guard::TearDown();
    }
    // Valid only after a configure() that left at least one group; first_alias() uses the result
    // without a null check.
    group *first_group() { return static_cast<group *>(klist_first(&ph.groups)); }
    alias *first_alias() { return static_cast<alias *>(klist_first(&first_group()->aliases)); }

    // Declared before `src`, which keeps a reference to it: members are destroyed in reverse
    // order, so the directory goes last.
    temp_dir dir;
    // Optional so that configure() can replace it and TearDown() can drop it at a fixed point.
    std::optional<key_source> src;
    phone ph;
};

// Phone row expected when SIP_REGISTRAR is the only server key: the one address fills server,
// proxy and domain. The text keeps null apart from '', as obd=null here and obd='' on the account
// rows show.
const std::string PHONE_LINE =
    "server='192.0.2.1' proxy='192.0.2.1' domain='192.0.2.1' obd=null stun=null client=null port=5060 fwd=0\n";
// Smallest set of keys that yields an account. SIP_GROUP_NUM is left out on purpose of the set:
// each test adds its own, and the failure table uses the bare set to get "group num not set!".
const keys ONE_ACCOUNT = {{"SIP_REGISTRAR", "192.0.2.1"}, {"SIP_CONTACT0_GROUP", "0"},
                          {"SIP_CONTACT0_DIAL_DIGITS", "1001"}};
// With no further keys the account gets 300 for exp, 3600 for sub and 1 for wait.
const std::string ONE_ACCOUNT_TREE =
    " alias id=0 server='192.0.2.1' proxy='192.0.2.1' domain='192.0.2.1' obd='' fwd=0/'' exp=300 sub=3600 wait=1\n"
    "  contact 0 '1001' login='' pw='' name='' gw=null current\n";

// `a` is taken by value, so the shared constants stay as they are. The keys of `b` come after
// those of `a`.
keys plus(keys a, const keys &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// One row: the label for failure messages, the keys to put, and the full text describe() must
// return.
struct tree_case {
    const char *name;
    keys kv;
    std::string tree;
};

TEST_P(from_keys, key_sets_give_their_tree) {
    const tree_case cases[] = {
        {"one group and no line keys: exactly one line",
         plus(ONE_ACCOUNT, {{"SIP_GROUP_NUM", "1"}}),
         PHONE_LINE + "group\n line id=1 t38=0 ui='/tmp/.ippui0' cli='/tmp/.ippui_cli0' mg='/tmp/mg0'\n" +
             ONE_ACCOUNT_TREE},
        {"three lines in group 0; group 1 without lines is dropped",
         plus(ONE_ACCOUNT, {{"SIP_GROUP_NUM", "2"},
                            {"SIP_LINE0_GROUP", "0"},
                            {"SIP_LINE1_GROUP", "0"},
                            {"SIP_LINE2_GROUP", "0"},
                            {"SIP_LINE1_MG", "tcp:127.0.0.1:6222"},
                            {"SIP_LINE1_UI", "/run/ui-b"},
                            {"SIP_LINE1_UI_CLI", "/run/cli-b"},
                            {"SIP_CONTACT1_GROUP", "1"}}),  // no numbers: skipped
         PHONE_LINE +
             "group\n"
             " line id=1 t38=0 ui='/tmp/.ippui0' cli='/tmp/.ippui_cli0' mg='/tmp/mg0'\n"
             " line id=2 t38=0 ui='/run/ui-b' cli='/run/cli-b' mg='tcp:127.0.0.1:6222'\n"
             " line id=3 t38=0 ui='/tmp/.ippui2' cli='/tmp/.ippui_cli2' mg='/tmp/mg2'\n" +
             ONE_ACCOUNT_TREE},
        {"groups listed from the highest index down",
         {{"SIP_GROUP_NUM", "2"},
          {"SIP_REGISTRAR", "192.0.2.1"},
          {"SIP_CONTACT3_GROUP", "0"},
          {"SIP_CONTACT3_DIAL_DIGITS", "3003"},
          {"SIP_CONTACT5_GROUP", "1"},
          {"SIP_CONTACT5_DIAL_DIGITS", "5005"},
          {"SIP_CONTACT5_SERVER", "192.0.2.5:5070"}},
         PHONE_LINE +
             "group\n"
             " line id=2 t38=0 ui='/tmp/.ippui1' cli='/tmp/.ippui_cli1' mg='/tmp/mg1'\n"
             " alias id=5 server='192.0.2.5:5070' proxy='192.0.2.5:5070' domain='192.0.2.5' obd='' fwd=0/'' "
             "exp=300 sub=3600 wait=1\n"
             "  contact 0 '5005' login='' pw='' name='' gw=null current\n"
             "group\n"
             " line id=1 t38=0 ui='/tmp/.ippui0' cli='/tmp/.ippui_cli0' mg='/tmp/mg0'\n"
             " alias id=3 server='192.0.2.1' proxy='192.0.2.1' domain='192.0.2.1' obd='' fwd=0/'' exp=300 "
             "sub=3600 wait=1\n"
             "  contact 0 '3003' login='' pw='' name='' gw=null current\n"},
        {"numbers 2 and 4 only, with their own names, logins and prefixes",
         {{"SIP_GROUP_NUM", "1"},
          {"SIP_CONTACT0_GROUP", "0"},
          {"SIP_CONTACT0_DIAL_DIGITS", ""},
          {"SIP_CONTACT0_DIAL_DIGITS_2", "2002"},
          {"SIP_CONTACT0_PASSWD", "not-for-number-2"},
          {"SIP_CONTACT0_DIAL_DIGITS_4", "4004"},
          {"SIP_CONTACT0_DISPLAY_NAME_4", "Four"},
          {"SIP_CONTACT0_LOGIN_4", "u4"},
          {"SIP_CONTACT0_PASSWD_4", "p4"},
          {"SIP_CONTACT0_GW_PREFIX_4", "9"},
          {"SIP_CONTACT0_PROXY", "proxy.example.test:5062"},
          {"SIP_CONTACT0_OUTBOUND_PROXY", "192.0.2.9"},
          {"SIP_CONTACT0_HOME_DOMAIN", "example.test"},
          {"SIP_CONTACT0_FORWARD_TYPE", "2"},
          {"SIP_CONTACT0_FORWARD_NUMBER", "2000"},
          {"SIP_CONTACT0_EXPIRED", ""},
          {"SIP_CONTACT0_SUBSCRIBE_EXPIRED", "0"},
          {"SIP_CONTACT0_CALL_WAIT", ""}},
         "server=null proxy=null domain=null obd=null stun=null client=null port=5060 fwd=0\n"
         "group\n"
         " line id=1 t38=0 ui='/tmp/.ippui0' cli='/tmp/.ippui_cli0' mg='/tmp/mg0'\n"
         " alias id=0 server='proxy.example.test:5062' proxy='proxy.example.test:5062' domain='example.test' "
         "obd='192.0.2.9' fwd=2/'2000' exp=300 sub=3600 wait=0\n"
         "  contact 1 '2002' login='' pw='' name='' gw=null current\n"
         "  contact 3 '4004' login='u4' pw='p4' name='Four' gw='9'\n"},
        {"an account without servers takes the phone's",
         {{"SIP_GROUP_NUM", "1"},
          {"SIP_PROXY", "192.0.2.2"},
          {"SIP_REGISTRAR", "192.0.2.1:5080"},
          {"SIP_CONTACT0_GROUP", "0"},
          {"SIP_CONTACT0_DIAL_DIGITS", "1001"},
          {"SIP_CONTACT0_EXPIRED", "60"},
          {"SIP_CONTACT0_SUBSCRIBE_EXPIRED", "600"},
          {"SIP_CONTACT0_CALL_WAIT", "0"}},
         "server='192.0.2.1:5080' proxy='192.0.2.2' domain='192.0.2.1' obd=null stun=null client=null port=5060 "
         "fwd=0\n"
         "group\n"
         " line id=1 t38=0 ui='/tmp/.ippui0' cli='/tmp/.ippui_cli0' mg='/tmp/mg0'\n"
         " alias id=0 server='192.0.2.1:5080' proxy='192.0.2.2' domain='192.0.2.1' obd='' fwd=0/'' exp=60 "
         "sub=600 wait=0\n"
         "  contact 0 '1001' login='' pw='' name='' gw=null current\n"},
        {"counts beyond an int saturate; negative ones are refused",
         {{"SIP_GROUP_NUM", "1"},
          {"SIP_REGISTRAR", "192.0.2.1"},
          {"SIP_CONTACT0_GROUP", "0"},
          {"SIP_CONTACT0_DIAL_DIGITS", "1001"},
          {"SIP_CONTACT0_EXPIRED", "3000000000"},
          {"SIP_CONTACT0_SUBSCRIBE_EXPIRED", "-5"},
          {"SIP_CONTACT0_FORWARD_TYPE", "-1"}},
         "server='192.0.2.1' proxy='192.0.2.1' domain='192.0.2.1' obd=null stun=null client=null port=5060 fwd=0\n"
         "group\n"
         " line id=1 t38=0 ui='/tmp/.ippui0' cli='/tmp/.ippui_cli0' mg='/tmp/mg0'\n"
         " alias id=0 server='192.0.2.1' proxy='192.0.2.1' domain='192.0.2.1' obd='' fwd=0/'' exp=2147483647 "
         "sub=3600 wait=1\n"
         "  contact 0 '1001' login='' pw='' name='' gw=null current\n"},
        {"skipped slots: disabled, group out of range, bad group index, no numbers, no server",
         plus(ONE_ACCOUNT, {{"SIP_GROUP_NUM", "1"},
                            {"SIP_CONTACT1_GROUP", "0"},
                            {"SIP_CONTACT1_DIAL_DIGITS", "1111"},
                            {"SIP_CONTACT1_DISABLE", "1"},
                            {"SIP_CONTACT2_GROUP", "1"},
                            {"SIP_CONTACT2_DIAL_DIGITS", "2222"},
                            {"SIP_CONTACT3_GROUP", "-1"},
                            {"SIP_CONTACT3_DIAL_DIGITS", "3333"},
                            {"SIP_CONTACT4_GROUP", "zero"},
                            {"SIP_CONTACT4_DIAL_DIGITS", "4444"},
                            {"SIP_CONTACT5_GROUP", "99999999999999999999999"},
                            {"SIP_CONTACT5_DIAL_DIGITS", "5555"},
                            {"SIP_CONTACT6_GROUP", "0"},
                            {"SIP_CONTACT7_DIAL_DIGITS", "7777"},
                            {"SIP_CONTACT20_GROUP", "0"},
                            {"SIP_CONTACT20_DIAL_DIGITS", "2020"},
                            {"SIP_CONTACT8_DISABLE", "0"},
                            {"SIP_CONTACT8_GROUP", "0"},
                            {"SIP_CONTACT8_DIAL_DIGITS", "8888"}}),
         PHONE_LINE + "group\n line id=1 t38=0 ui='/tmp/.ippui0' cli='/tmp/.ippui_cli0' mg='/tmp/mg0'\n" +
             ONE_ACCOUNT_TREE +
             " alias id=8 server='192.0.2.1' proxy='192.0.2.1' domain='192.0.2.1' obd='' fwd=0/'' exp=300 "
             "sub=3600 wait=1\n"
             "  contact 0 '8888' login='' pw='' name='' gw=null current\n"},
        {"a line with a bad group index is skipped, the next ones still count",
         plus(ONE_ACCOUNT, {{"SIP_GROUP_NUM", "1"}, {"SIP_LINE0_GROUP", "x"}, {"SIP_LINE1_GROUP", "-3"},
                            {"SIP_LINE2_GROUP", "0"}}),
         PHONE_LINE + "group\n line id=3 t38=0 ui='/tmp/.ippui2' cli='/tmp/.ippui_cli2' mg='/tmp/mg2'\n" +
             ONE_ACCOUNT_TREE},
        {"server-less account in group 0 when no account is made",
         {{"SIP_GROUP_NUM", "1"}, {"SIP_P2P_ENABLE", "1"}, {"@eth0_ip", "10.9.8.7"}},
         "server=null proxy=null domain=null obd=null stun=null client=null port=5060 fwd=0\n"
         "group\n"
         " line id=1 t38=0 ui='/tmp/.ippui0' cli='/tmp/.ippui_cli0' mg='/tmp/mg0'\n"
         " alias id=0 server='10.9.8.7' proxy='10.9.8.7' domain='10.9.8.7' obd=null fwd=0/'' exp=0 sub=0 wait=0\n"
         "  contact 0 '10.9.8.7' login='' pw='' name='P2P' gw=null current\n"},
        {"local port, port forwarding, STUN kept by SIP_NAT_TRAVERSAL STUN",
         plus(ONE_ACCOUNT, {{"SIP_GROUP_NUM", "1"},
                            {"SIP_LOCAL_PORT", "5070"},
                            {"SIP_PORTFWD_GW", "203.0.113.5:5070"},
                            {"SIP_STUN_SERVER", "192.0.2.3"},
                            {"SIP_NAT_TRAVERSAL", "STUN"}}),
         "server='192.0.2.1' proxy='192.0.2.1' domain='192.0.2.1' obd=null stun='192.0.2.3' "
         "client='203.0.113.5:5070' port=5070 fwd=1\n"
         "group\n line id=1 t38=0 ui='/tmp/.ippui0' cli='/tmp/.ippui_cli0' mg='/tmp/mg0'\n" +
             ONE_ACCOUNT_TREE},
    };
    // Odd values in the table end in defined numbers: an empty SIP_CONTACT0_EXPIRED gives 300 and
    // 3000000000 gives 2147483647, while a subscribe time of 0 or -5 gives 3600. An empty
    // SIP_CONTACT0_CALL_WAIT gives 0, though a missing one gives 1.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // configure() renews the phone and the keys but not the global settings, so without this
        // reset one row's options could reach the next.
        settings_reset();
        // A fatal check: when a row fails to configure, the test ends here and the later rows are
        // not run.
        ASSERT_EQ(configure(c.kv), 0);
        EXPECT_EQ(describe(&ph), c.tree);
    }
}

// Each row adds its keys to a working one-account set and reads back a single integer. DTMF
// payload types 90 and 200 both fall back to 96, 101 is kept, and an empty value gives 101.
// INBAND_DTMF=1 overrides an outband type of 2 with 0.
TEST_P(from_keys, phone_wide_settings) {
    struct {
        keys kv;
        // Read only after configure(). The pointers into `ph` stay good because the phone is
        // initialised again in the same object.
        int *setting;
        int expected;
    } rows[] = {
        {{{"DTMF_PAYLOAD_TYPE", "90"}}, &gi_dtmf_pt, 96},
        {{{"DTMF_PAYLOAD_TYPE", "101"}}, &gi_dtmf_pt, 101},
        {{{"DTMF_PAYLOAD_TYPE", "200"}}, &gi_dtmf_pt, 96},
        {{{"DTMF_PAYLOAD_TYPE", ""}}, &gi_dtmf_pt, 101},
        {{{"SIP_OUTBAND_DTMF_TYPE", "2"}}, &gi_outband_dtmf_type, 2},
        {{{"SIP_OUTBAND_DTMF_TYPE", "2"}, {"INBAND_DTMF", "1"}}, &gi_outband_dtmf_type, 0},
        {{{"SIP_OUTBAND_DTMF_TYPE", "2"}, {"INBAND_DTMF", "0"}}, &gi_outband_dtmf_type, 2},
        {{{"POUND_KEY_AS_DIGIT", "1"}}, &gi_pound_key_as_digit, 1},
        {{{"SIP_P2P_ENABLE", "2"}}, &gi_p2p, 0},
        {{{"SIP_VIRTUAL_RB_TONE", "1"}}, &gi_virtual_rb_tone, 1},
        {{{"SIP_STUN_SERVER", "192.0.2.3"}}, &gi_is_stun, 1},
        {{{"SIP_STUN_SERVER", "192.0.2.3"}, {"SIP_NAT_TRAVERSAL", "UPNP"}}, &gi_is_stun, 0},
        {{{"SIP_MWI", "1"}}, &ph.mwi, 1},
        {{{"SIP_MWI", ""}}, &ph.mwi, 0},
        {{{"SIP_MWI_ANY", "1"}}, &gi_mwi_any, 1},
        {{{"SIP_MWI_ANY", "0"}}, &gi_mwi_any, 0},
    };
    for (auto &r : rows) {
        // Only the first key is shown, so the three rows that begin with SIP_OUTBAND_DTMF_TYPE=2
        // share one trace text.
        SCOPED_TRACE(r.kv[0].first + "=" + r.kv[0].second);
        settings_reset();
        // SIP_GROUP_NUM is needed here because configuration fails without it, whatever the row
        // sets.
        ASSERT_EQ(configure(plus(plus(ONE_ACCOUNT, {{"SIP_GROUP_NUM", "1"}}), r.kv)), 0);
        EXPECT_EQ(*r.setting, r.expected);
    }
    // A cancelled STUN server is gone, not only switched off.
    ASSERT_EQ(configure(plus(ONE_ACCOUNT, {{"SIP_GROUP_NUM", "1"}, {"SIP_STUN_SERVER", "192.0.2.3"},
                                           {"SIP_NAT_TRAVERSAL", "UPNP"}})),
              0);
    EXPECT_FALSE(ph.stun_server);
}

// No account keys are given, so the server-less account is the only one that can be made. Both
// options start at 1: gi_t38 to let lines have T.38 at all, gi_no_keepalive to show that
// configuration clears it.
TEST_P(from_keys, server_less_turns_keepalive_on_and_t38_on_first_two_lines) {
    gi_t38 = 1;
    gi_no_keepalive = 1;
    ASSERT_EQ(configure({{"SIP_GROUP_NUM", "3"},
                         {"SIP_LINE1_GROUP", "0"},
                         {"SIP_LINE2_GROUP", "0"},
                         {"SIP_P2P_ENABLE", "1"}}),
              0);
    // The key value is 1, but the setting ends at 2, the same value at which
    // get_registered_alias() falls back to the first account.
    EXPECT_EQ(gi_p2p, 2);
    EXPECT_EQ(gi_no_keepalive, 0);
    ASSERT_EQ(ph.groups.count, 1);  // groups 1 and 2 have no account
    int t38[4] = {};
    for (klist_item *it = first_group()->lines.head; it; it = it->next) {
        auto *l = static_cast<line *>(it->obj);
        t38[l->id] = l->t38;
    }
    EXPECT_EQ(t38[1], 1);
    EXPECT_EQ(t38[2], 1);
    EXPECT_EQ(t38[3], 0);
    // Without an @eth0_ip key the account's number is the loopback address; the tree table covers
    // the case with the key.
    EXPECT_EQ(*first_alias()->current_contact->s_dial_digits, "127.0.0.1");
}

// The same keys are configured twice and only gi_user_agent changes in between, so the difference
// must come from that option. The agent text is VENID in upper case: acme-Box becomes ACME-BOX.
TEST_P(from_keys, user_agent_only_with_the_agent_option) {
    const keys kv = plus(ONE_ACCOUNT, {{"SIP_GROUP_NUM", "1"}, {"VENID", "acme-Box"}});
    ASSERT_EQ(configure(kv), 0);
    EXPECT_FALSE(ph.user_agent);
    gi_user_agent = 1;
    // Created after the first configuration, so the log line checked below can only come from the
    // second.
    log_capture log;
    ASSERT_EQ(configure(kv), 0);
    EXPECT_EQ(phone_test::opt(ph.user_agent), "'ACME-BOX'");
    EXPECT_TRUE(log.has("user agent: ACME-BOX"));
}

// Fills 21 slots, one more than can be used, with four numbers each. A number is slot * 10 +
// position, so the third number of slot 3 is 32 and a misplaced one shows at once.
TEST_P(from_keys, twenty_accounts_of_four_numbers) {
    keys kv = {{"SIP_GROUP_NUM", "1"}, {"SIP_REGISTRAR", "192.0.2.1"}};
    // The first number's key has no suffix; the later ones count from _2.
    static const char *const suffix[] = {"", "_2", "_3", "_4"};
    for (int j = 0; j <= 20; ++j) {
        kv.push_back({"SIP_CONTACT" + std::to_string(j) + "_GROUP", "0"});
        for (int k = 0; k < 4; ++k)
            kv.push_back({"SIP_CONTACT" + std::to_string(j) + "_DIAL_DIGITS" + suffix[k],
                          std::to_string(j * 10 + k)});
    }
    ASSERT_EQ(configure(kv), 0);
    group *g = first_group();
    ASSERT_EQ(g->aliases.count, 20);  // slot 20 is beyond the account slots
    int j = 0;
    // Walks the list with a counter, which also proves the order: accounts stand in slot order
    // from 0 to 19.
    for (klist_item *it = g->aliases.head; it; it = it->next, ++j) {
        auto *a = static_cast<alias *>(it->obj);
        EXPECT_EQ(a->i_id, j);
        ASSERT_EQ(a->contacts.count, 4);
        // Checking the last contact shows that the fourth number was kept in place, for example
        // 193 for slot 19.
        EXPECT_EQ(*static_cast<contact *>(klist_last(&a->contacts))->s_dial_digits, std::to_string(j * 10 + 3));
    }
}

// The payload numbers of an account's own codec list, in order.
std::string codec_payloads(alias *a) {
    // Joins the first payload number of each entry with spaces. An account without a list gives
    // "no list", which differs from the empty string of a list with no entries.
    std::string out;
    if (!a || !a->rfc3264) return "no list";
    // Visits all slots and skips the empty ones, so a gap does not hide later entries.
    for (int i = 0; i < RFC3264_MAX_ENTRIES; ++i) {
        sdp_media_t *m = osip_rfc3264_get(a->rfc3264.get(), i);
        auto *pt = m ? static_cast<const char *>(osip_list_get(&m->m_payloads, 0)) : nullptr;
        if (!pt) continue;
        if (!out.empty()) out += ' ';
        out += pt;
    }
    return out;
}

TEST_P(from_keys, accounts_keep_their_own_codecs_when_asked) {
    // Set before configure(), with no settings_reset() afterwards that could undo it.
    gi_alias_codec = 1;
    gi_outband_dtmf_type = 0;
    // Only account 0 has a codec preference. By the standard RTP numbers g729 is 18 and ulaw is 0,
    // so its list must read "18 0", in the order of the key and not of the numbers.
    keys kv = {{"SIP_GROUP_NUM", "1"},               {"SIP_REGISTRAR", "192.0.2.1"},      {"SIP_CONTACT0_GROUP", "0"},
               {"SIP_CONTACT0_DIAL_DIGITS", "1001"}, {"SIP_CONTACT1_GROUP", "0"},
               {"SIP_CONTACT1_DIAL_DIGITS", "1002"}, {"P0_AUDIO_CODEC_PREFERENCE", "g729, ulaw"}};
    ASSERT_EQ(configure(kv), 0);
    group *g = first_group();
    ASSERT_EQ(g->aliases.count, 2);
    auto *a0 = static_cast<alias *>(g->aliases.head->obj);
    auto *a1 = static_cast<alias *>(g->aliases.head->next->obj);
    // Its own preference; without one, every built-in format in the table's order.
    EXPECT_EQ(codec_payloads(a0), "18 0");
    EXPECT_EQ(codec_payloads(a1), "0 8 4 18 3");
}

// Each row must return -1, log its text and leave no groups. 4294967297 is 2^32 + 1 and would
// become 1 if cut to 32 bits, so it must be refused before narrowing. 65 is one above the 64
// groups accepted elsewhere, and 65536 is one above the highest port.
TEST_P(from_keys, failures_and_their_texts) {
    struct {
        keys kv;
        const char *text;
    } rows[] = {
        {ONE_ACCOUNT, "group num not set!"},
        {plus(ONE_ACCOUNT, {{"SIP_GROUP_NUM", ""}}), "group num not set!"},
        {plus(ONE_ACCOUNT, {{"SIP_GROUP_NUM", "two"}}), "is not a number of groups"},
        {plus(ONE_ACCOUNT, {{"SIP_GROUP_NUM", "-1"}}), "is not a number of groups"},
        {plus(ONE_ACCOUNT, {{"SIP_GROUP_NUM", "0"}}), "is not a number of groups"},
        {plus(ONE_ACCOUNT, {{"SIP_GROUP_NUM", "4294967297"}}), "is not a number of groups"},
        {plus(ONE_ACCOUNT, {{"SIP_GROUP_NUM", "99999999999999999999999999"}}), "is not a number of groups"},
        {plus(ONE_ACCOUNT, {{"SIP_GROUP_NUM", "65"}}), "is not a number of groups"},
        {plus(ONE_ACCOUNT, {{"SIP_GROUP_NUM", "1"}, {"SIP_LOCAL_PORT", "65536"}}), "not a port"},
        // Accounts exist but not beside a line, or lines but no account.
        {plus(ONE_ACCOUNT, {{"SIP_GROUP_NUM", "1"}, {"SIP_LINE0_GROUP", "5"}}), "no group has both"},
        {{{"SIP_GROUP_NUM", "1"}, {"SIP_CONTACT0_GROUP", "0"}, {"SIP_CONTACT0_DIAL_DIGITS", "1"}},
         "alias proxy or server not  set "},
        {{{"SIP_GROUP_NUM", "1"}, {"SIP_REGISTRAR", "192.0.2.1"}, {"SIP_CONTACT0_GROUP", "0"}},
         "no dial digit error!"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.text);
        settings_reset();
        // A new capture for each row, so a message from an earlier row cannot satisfy this one.
        log_capture log;
        EXPECT_EQ(configure(r.kv), -1);
        EXPECT_TRUE(log.has(r.text)) << log.text();
        // A failure may come after groups were begun; none of them may remain in the phone.
        EXPECT_EQ(ph.groups.count, 0);
    }
}

// Uses the highest accepted group count, 64, together with very long strings and with text full of
// printf conversions, quotes and bytes outside printable ASCII. The values must come back
// unchanged from both sources.
TEST_P(from_keys, long_and_odd_values_are_kept_as_given) {
    const std::string huge(20000, 'd');
    const std::string odd = "%s%n%d\x01\xfe'\"\t;";
    ASSERT_EQ(configure({{"SIP_GROUP_NUM", "64"},
                         {"SIP_REGISTRAR", std::string(3000, 'r')},
                         {"SIP_LINE0_MG", odd},
                         {"SIP_LINE0_UI", std::string(5000, 'u')},
                         {"SIP_CONTACT0_GROUP", "0"},
                         {"SIP_CONTACT0_DIAL_DIGITS", huge},
                         {"SIP_CONTACT0_DISPLAY_NAME", odd},
                         {"SIP_CONTACT0_EXPIRED", "x"},
                         {"SIP_CONTACT0_FORWARD_TYPE", "99999999999"}}),
              0);
    // Only group 0 has an account, so the other 63 groups are dropped.
    ASSERT_EQ(ph.groups.count, 1);
    auto *l = static_cast<line *>(klist_first(&first_group()->lines));
    EXPECT_EQ(l->mg_path, odd);  // a path from the store is never a format
    EXPECT_EQ(l->ui_peer_path->size(), 5000u);
    contact *c = first_alias()->current_contact;
    EXPECT_EQ(*c->s_dial_digits, huge);
    EXPECT_EQ(c->s_display_name, odd);
    // Text that is not a number gives 0 here, unlike an empty value, which gives the default of
    // 300.
    EXPECT_EQ(first_alias()->i_expires, 0);
}

// The lambda names the two runs "env" and "store", so a failing test's name tells which source it
// used.
INSTANTIATE_TEST_SUITE_P(sources, from_keys, ::testing::Values(source::environment, source::store),
                         [](const auto &info) { return info.param == source::environment ? "env" : "store"; });

// Not parameterised, because its test switches between the sources itself.
class getcfg_source : public phone_test::settings_guard {};

TEST_F(getcfg_source, reads_the_chosen_source_only) {
    temp_dir dir;
    // Used only to point ORV_SYSCFG at the file and restore it later. put() is not called, so the
    // test writes the file and sets gi_syscfg_type on its own.
    key_source store(source::store, dir);
    dir.write("syscfg", "ORV_TEST_KEY=from-store\nORV_TEST_EMPTY=\n");
    setenv("ORV_TEST_KEY", "from-env", 1);
    struct {
        int type;
        const char *key;
        std::optional<std::string> value;
    } rows[] = {
        {0, "ORV_TEST_KEY", std::nullopt},  {1, "ORV_TEST_KEY", "from-env"}, {2, "ORV_TEST_KEY", "from-store"},
        {2, "ORV_TEST_EMPTY", ""},          {1, "ORV_TEST_EMPTY", std::nullopt}, {2, "ORV_TEST_NONE", std::nullopt},
    };
    // Type 0 reads neither place. A key present with an empty value gives "", while a key absent
    // from the chosen source gives nullopt even if the other source has it.
    for (const auto &r : rows) {
        gi_syscfg_type = r.type;
        EXPECT_EQ(getcfg(r.key), r.value) << r.type << " " << r.key;
    }
    EXPECT_EQ(getcfg(nullptr), std::nullopt);
    // Set directly and not through put(), so key_source does not know of it and would leave it
    // behind.
    unsetenv("ORV_TEST_KEY");
}

}  // namespace
