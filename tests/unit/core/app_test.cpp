// Start-up: option parsing, tuning keys, the main-loop time-out and one loop
// pass, the relay server list, and the failure idle.
#include "core/app.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/ksock.h"
#include "core/ktimer.h"
#include "sip/sipstack.h"
#include "core/log.h"
#include "net/relay.h"
#include "net/resolv.h"
#include "net/stun.h"
#include "support/dns_fake.h"

namespace {

// ---- helpers ---------------------------------------------------------------------

// A mutable argument vector, as the process gets it; keeps the original element
// pointers so a test can inspect the bytes after getopt has permuted argv.
struct args {
    // The pointers are taken in a second loop, once each word has its closing NUL: appending that
    // byte may move a word's buffer, and a pointer taken earlier would then dangle.
    explicit args(std::vector<std::string> words) {
        words.insert(words.begin(), "orv-sipd");
        for (auto &w : words) {
            store.emplace_back(w.begin(), w.end());
            store.back().push_back('\0');
        }
        for (auto &s : store) ptrs.push_back(s.data());
        argv = ptrs;
        // The null entry closes the vector as it does for a real process, and argc() leaves it out
        // of the count.
        argv.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(ptrs.size()); }
    // The text is built from the stored size and not up to the first NUL, so wiped bytes stay
    // visible: "--p3=" with an eight-byte value wiped still has 13 characters.
    std::string element(size_t i) const { return std::string(store[i].data(), store[i].size() - 1); }
    bool element_contains(size_t i, const char *text) const {
        return element(i).find(text) != std::string::npos;
    }
    // Owns the bytes of the words; the two pointer vectors below are valid only as long as this
    // one is left unchanged.
    std::vector<std::vector<char>> store;
    // Keeps the original order, so index i here and in store name the same word whatever happens
    // to argv.
    std::vector<char *> ptrs;
    // The vector handed to the parser, which may reorder its entries.
    std::vector<char *> argv;
};

// The sink is given the address of text, so the object must not move while it lives. The
// destructor clears the sink and restores nothing, so two captures must not overlap.
struct log_capture {
    log_capture() { klog_set_sink([](const char *t, void *a) { static_cast<std::string *>(a)->append(t); }, &text); }
    ~log_capture() { klog_set_sink(nullptr, nullptr); }
    bool has(const char *s) const { return text.find(s) != std::string::npos; }
    std::string text;
};

// The parsed settings are process-wide globals, which is why they are reset on both sides of each
// test. The words are kept in a_ because text fields of cfg_ point into them; another parse frees
// the old words, so a pointer copied out of cfg_ earlier must not be used after it.
class Settings : public ::testing::Test {
protected:
    void SetUp() override { settings_reset(); }
    void TearDown() override { settings_reset(); }
    int parse(std::vector<std::string> words) {
        a_ = std::make_unique<args>(std::move(words));
        return parse_cmd(a_->argc(), a_->argv.data(), &cfg_);
    }
    std::unique_ptr<args> a_;
    cmd_config cfg_;
};

// ---- defaults --------------------------------------------------------------------

TEST_F(Settings, NoOptionsLeavesDefaults) {
    ASSERT_EQ(parse({}), 0);
    // The text fields differ in their unset state: names, logins and passwords are empty strings,
    // while the dial digits and prefixes are null pointers.
    for (int i = 0; i < 4; i++) {
        EXPECT_STREQ(cfg_.display_name[i], "") << i;
        EXPECT_STREQ(cfg_.login[i], "") << i;
        EXPECT_STREQ(cfg_.password[i], "") << i;
        EXPECT_EQ(cfg_.dial_digits[i], nullptr) << i;
        EXPECT_EQ(cfg_.gw_prefix[i], nullptr) << i;
    }
    EXPECT_EQ(cfg_.server, nullptr);
    EXPECT_EQ(cfg_.expires, nullptr);
    EXPECT_EQ(cfg_.relay_server, nullptr);
    EXPECT_EQ(cfg_.relay_port, 0);

    // The name column serves the failure message. A value of -1 marks a setting nobody has chosen,
    // as distinct from a real zero.
    struct {
        const char *name;
        int *setting;
        int want;
    } defaults[] = {
        {"gi_is_waiting", &gi_is_waiting, 1},       {"gi_invite_non_sdp", &gi_invite_non_sdp, 1},
        {"gi_dtmf_pt", &gi_dtmf_pt, 101},           {"gi_max_pending_call", &gi_max_pending_call, 2},
        {"gi_ptime", &gi_ptime, -1},                {"gi_set_ptime", &gi_set_ptime, -1},
        {"gi_register_retry_interval", &gi_register_retry_interval, 10},
        {"gi_lc_music_on_hold", &gi_lc_music_on_hold, 1},
        {"gi_auth_mode", &gi_auth_mode, 1},         {"gi_dial_on_hold", &gi_dial_on_hold, 1},
        {"gi_et263_crypt_t", &gi_et263_crypt_t, 1}, {"gi_et263_crypt_l", &gi_et263_crypt_l, 40},
        {"unanswer_exp", &unanswer_exp, 180000},    {"unanswer_fw_exp", &unanswer_fw_exp, 30000},
        {"keepalive_exp", &keepalive_exp, 10},      {"gi_osip_t1", &gi_osip_t1, -1},
        {"gi_osip_invite_exp", &gi_osip_invite_exp, -1},
        {"gi_p2p", &gi_p2p, 0},                     {"gi_old_ui", &gi_old_ui, 0},
        {"gi_syscfg_type", &gi_syscfg_type, 0},     {"gi_caller_drop_call_exp", &gi_caller_drop_call_exp, 0},
    };
    for (const auto &d : defaults) EXPECT_EQ(*d.setting, d.want) << d.name;
    EXPECT_STREQ(gs_rc4_key, "");
    EXPECT_EQ(line_state_handle, &default_line_state_handle);
    ASSERT_NE(gs_spam_pattern, nullptr);
    // Just the first 13 characters are compared, so the rest of the pattern can grow without
    // touching this test.
    EXPECT_EQ(strncmp(gs_spam_pattern, "486 *[Dd][Oo]", 13), 0);
}

TEST_F(Settings, ResetRestoresWhatOptionsChanged) {
    // One option is checked to have taken effect before the reset; without that, a parse that did
    // nothing would pass as well.
    ASSERT_EQ(parse({"--nowait", "--dtmf", "100", "--auth-mode", "0", "--rc4-key", "k", "--newui"}), 0);
    ASSERT_EQ(gi_is_waiting, 0);
    settings_reset();
    EXPECT_EQ(gi_is_waiting, 1);
    EXPECT_EQ(gi_dtmf_pt, 101);
    EXPECT_EQ(gi_auth_mode, 1);
    EXPECT_EQ(gi_old_ui, 0);
    EXPECT_STREQ(gs_rc4_key, "");
}

// ---- numeric options ---------------------------------------------------------------

struct numeric_case {
    // The words as typed after the program name; parse() adds the name itself.
    std::vector<std::string> words;
    int *setting;
    int want;
    // Null when the option has no side effect to check; also_want is then ignored.
    int *also = nullptr;  // a second setting the option touches
    int also_want = 0;
};

// A refused payload type leaves the default 101 in place. The number base differs per option:
// "--tos 010" is octal and gives 8, while "--ptime 020" is decimal and gives 20, and "--ptime
// 0x14" stops at the x and gives 0. Numbers too large for an int end at INT_MAX or INT_MIN instead
// of wrapping.
TEST_F(Settings, NumericOptionConversions) {
    const numeric_case cases[] = {
        // dtmf: only the dynamic payload types 96..127 are taken
        {{"--dtmf", "95"}, &gi_dtmf_pt, 101},
        {{"--dtmf", "96"}, &gi_dtmf_pt, 96},
        {{"--dtmf", "127"}, &gi_dtmf_pt, 127},
        {{"--dtmf", "128"}, &gi_dtmf_pt, 101},
        {{"--dtmf", "-100"}, &gi_dtmf_pt, 101},
        {{"--dtmf", "abc"}, &gi_dtmf_pt, 101},
        {{"--dtmf=110"}, &gi_dtmf_pt, 110},
        // rereg-inval: below 1 becomes 10
        {{"--rereg-inval", "0"}, &gi_register_retry_interval, 10},
        {{"--rereg-inval", "-5"}, &gi_register_retry_interval, 10},
        {{"--rereg-inval", "1"}, &gi_register_retry_interval, 1},
        {{"--rereg-inval", "45"}, &gi_register_retry_interval, 45},
        // gateway 1 also means peer-to-peer; other values do not
        {{"--gateway", "1"}, &gi_gateway, 1, &gi_p2p, 1},
        {{"--gateway", "2"}, &gi_gateway, 2, &gi_p2p, 0},
        // pmode 1 also clears every binding at the first REGISTER
        {{"--pmode", "1"}, &gi_pmode, 1, &gi_reg_send_star, 1},
        {{"--pmode", "2"}, &gi_pmode, 2, &gi_reg_send_star, 0},
        // tos and -r read hex and octal; the rest are decimal
        {{"--tos", "0x10"}, &gi_tos, 16},
        {{"--tos", "010"}, &gi_tos, 8},
        {{"--tos", "184"}, &gi_tos, 184},
        {{"-r", "0x1"}, &gi_disable_route_field, 1},
        {{"-r", "0"}, &gi_disable_route_field, 0},
        {{"--ptime", "0x14"}, &gi_ptime, 0},
        {{"--ptime", "020"}, &gi_ptime, 20},
        {{"--max-pending-call", "99999999999"}, &gi_max_pending_call, INT_MAX},
        {{"--auto-idle", "-99999999999"}, &gi_auto_idle, INT_MIN},
        {{"--music-on-hold", "0"}, &gi_lc_music_on_hold, 0},
        {{"--dial-on-hold", "0"}, &gi_dial_on_hold, 0},
        {{"--auth-mode", "0"}, &gi_auth_mode, 0},
        {{"--obddtmf", "2"}, &gi_outband_dtmf_type, 2},
        {{"--df-line", "3"}, &gi_default_line, 3},
        {{"--user-type", "2"}, &gi_user_type, 2},
        {{"--reg-mode", "1"}, &gi_reg_mode, 1},
        {{"--exp-mode", "1"}, &gi_exp_mode, 1},
        {{"--et263-crypt-type", "2"}, &gi_et263_crypt_t, 2},
        {{"--et263-crypt-dep", "16"}, &gi_et263_crypt_l, 16},
        {{"--cid-fw-mode", "3"}, &gi_cid_fw_mode, 3},
        {{"--mode", "7"}, &gi_omode, 7},
    };
    for (const auto &c : cases) {
        // Without this a value from the row before could satisfy the next one, for instance the
        // p2p flag that "--gateway 1" sets, which "--gateway 2" expects to be 0.
        settings_reset();
        std::string what = c.words[0] + (c.words.size() > 1 ? " " + c.words[1] : "");
        ASSERT_EQ(parse(c.words), 0) << what;
        EXPECT_EQ(*c.setting, c.want) << what;
        if (c.also) {
            EXPECT_EQ(*c.also, c.also_want) << what;
        }
    }
}

TEST_F(Settings, RelayPortIsDecimal) {
    ASSERT_EQ(parse({"--relay-port", "1080"}), 0);
    EXPECT_EQ(cfg_.relay_port, 1080);
    // 0x438 is 1080 in hex, so a parser that accepted hex would repeat the port of the first
    // parse. The expected 0 shows both that decimal reading stops at the x and that the old port
    // is not kept.
    ASSERT_EQ(parse({"--relay-port", "0x438"}), 0);
    EXPECT_EQ(cfg_.relay_port, 0);
}

TEST_F(Settings, ModeOneToFiveReplacesTheLineTables) {
    // The tables are empty because only their addresses are compared. Six separate ones make a
    // wrong index visible.
    static const line_state_handle_t tables[6] = {};
    const line_state_handle_t *saved[6];
    // The mode table is a global shared with other tests, so the real entries are kept here and
    // copied back at the end.
    memcpy(saved, line_mode_state_handles, sizeof saved);
    for (int i = 0; i < 6; i++) line_mode_state_handles[i] = &tables[i];

    for (int mode = 1; mode <= 5; mode++) {
        settings_reset();
        ASSERT_EQ(parse({"--mode", std::to_string(mode)}), 0);
        EXPECT_EQ(gi_omode, mode);
        EXPECT_EQ(line_state_handle, &tables[mode]) << mode;
    }
    // Slot 0 holds a table too, yet mode 0 must stay with the default one, so being non-null is
    // not enough for a slot to be used. Modes 6, 7 and -1 lie outside the array of six.
    for (const char *other : {"0", "6", "7", "-1"}) {
        settings_reset();
        ASSERT_EQ(parse({"--mode", other}), 0);
        EXPECT_EQ(line_state_handle, &default_line_state_handle) << other;
    }
    // A mode whose table is not there keeps the default table, and says so.
    line_mode_state_handles[3] = nullptr;
    // The reset puts the default table back first, so the check below sees what mode 3 with an
    // empty slot does and not a table from an earlier row.
    settings_reset();
    {
        log_capture log;
        ASSERT_EQ(parse({"--mode", "3"}), 0);
        EXPECT_EQ(line_state_handle, &default_line_state_handle);
        EXPECT_TRUE(log.has("option --mode 3: this operation mode is not available yet")) << log.text;
    }
    // A mode that is there, or a number that is no mode, says nothing.
    for (const char *quiet : {"2", "7", "0"}) {
        settings_reset();
        log_capture log;
        ASSERT_EQ(parse({"--mode", quiet}), 0);
        EXPECT_FALSE(log.has("not available")) << quiet << ": " << log.text;
    }
    memcpy(line_mode_state_handles, saved, sizeof saved);
}

TEST_F(Settings, EveryModeHasItsOwnTable) {
    // Each operation mode runs a table of its own, built on the default one.
    for (int mode = 1; mode <= 5; mode++) {
        settings_reset();
        log_capture log;
        ASSERT_EQ(parse({"--mode", std::to_string(mode)}), 0);
        ASSERT_TRUE(line_mode_state_handles[mode]) << mode;
        EXPECT_EQ(line_state_handle, line_mode_state_handles[mode]) << mode;
        EXPECT_NE(line_state_handle, &default_line_state_handle) << mode;
        EXPECT_EQ(line_state_handle->base, &default_line_state_handle) << mode;
        // Comparing each mode with the lower ones covers all ten pairs of the five modes, so no
        // two can share a table.
        for (int other = 1; other < mode; other++) EXPECT_NE(line_mode_state_handles[other], line_state_handle);
        EXPECT_FALSE(log.has("not available")) << mode << ": " << log.text;
    }
}

// ---- flags -------------------------------------------------------------------------

TEST_F(Settings, EveryFlagSetsItsOwnSetting) {
    // Some flags share one setting and differ in the value: --oldui and --newui store 1 and 2 in
    // gi_old_ui, and --envcfg and --syscfg do the same in gi_syscfg_type. The wanted value
    // therefore matters as much as the setting.
    struct {
        const char *option;
        int *setting;
        int want;
    } cases[] = {
        {"--oldui", &gi_old_ui, 1},
        {"--newui", &gi_old_ui, 2},
        {"--envcfg", &gi_syscfg_type, 1},
        {"--syscfg", &gi_syscfg_type, 2},
        {"--nowait", &gi_is_waiting, 0},
        {"--spam", &gi_spam_filter, 1},
        {"--pkey", &gi_pound_key_as_digit, 1},
        {"--noalive", &gi_no_keepalive, 1},
        {"--update-systime", &gi_update_system_time, 1},
        {"--p2p", &gi_p2p, 1},
        {"--vrb", &gi_virtual_rb_tone, 1},
        {"--rc4-crypt", &gi_rc4_crypt, 1},
        {"--no-ui", &gi_no_ui, 1},
        {"--backup_svr", &gi_backup_svr, 1},
        {"--ignore_contact", &gi_ignore_contact, 1},
        {"--fast-crypt", &gi_fast_crypt, 1},
        {"--mul-svr", &gi_mul_svr, 1},
        {"--t38", &gi_t38, 1},
        {"--dnssrv-enable", &gi_srv, 1},
        {"--dispatch", &gi_dispatch, 1},
        {"--reg_409_ignore", &gi_ignore_reg_409, 1},
        {"--mul-num", &gi_mul_num, 1},
        {"--alias-codec", &gi_alias_codec, 1},
        {"--pending-lbc", &gi_pending_lbc, 1},
        {"--login-logout", &gi_login_logout, 1},
        {"--link-test", &gi_link_test, 1},
        {"--mwi-any", &gi_mwi_any, 1},
        {"--et263-crypt", &gi_et263_crypt, 1},
        {"--vos-crypt", &gi_vos_crypt, 1},
        {"--avs-crypt", &gi_avs_crypt, 1},
        {"--early-media", &gi_early_media, 1},
        {"--n2c-crypt", &gi_n2c_crypt, 1},
        {"--ecm-crypt", &gi_ecm_crypt, 1},
        {"--non-domain", &gi_non_domain, 1},
        {"--console-phone", &gi_cs_phone, 1},
    };
    for (const auto &c : cases) {
        settings_reset();
        // A flag must not take the next word as its argument.
        ASSERT_EQ(parse({c.option, "-s", "10.0.0.1"}), 0) << c.option;
        EXPECT_EQ(*c.setting, c.want) << c.option;
        // Had the flag swallowed "-s", the address would be left as a stray word and the server
        // would stay null.
        EXPECT_STREQ(cfg_.server, "10.0.0.1") << c.option;
    }
}

// The relay flags are stored in the parsed record and not in globals, so they are checked through
// cfg_.
TEST_F(Settings, RelayFlagsAndNewUiLog) {
    log_capture log;
    ASSERT_EQ(parse({"--relay-encrypt", "--relay-udp-ext1", "--relay-bind-ext1", "--newui"}), 0);
    EXPECT_EQ(cfg_.relay_encrypt, 1);
    EXPECT_EQ(cfg_.relay_udp_ext1, 1);
    EXPECT_EQ(cfg_.relay_bind_ext1, 1);
    EXPECT_TRUE(log.has("New UI"));
}

// The expiry is kept as text, exactly as typed, and the two settings sampled here stay at their
// defaults.
TEST_F(Settings, AcceptedOptionsWithoutEffect) {
    ASSERT_EQ(parse({"--retrieve-disable", "--dnssrv-enable", "-e", "600"}), 0);
    EXPECT_STREQ(cfg_.expires, "600");
    EXPECT_EQ(gi_is_waiting, 1);
    EXPECT_EQ(gi_p2p, 0);
}

// An empty agent is stored but leaves the switch off. The settings are not reset between the two
// parses, so the 1 at the end comes from the second one.
TEST_F(Settings, AgentSwitchesUserAgentOnlyWhenNonEmpty) {
    ASSERT_EQ(parse({"--agent", ""}), 0);
    EXPECT_STREQ(cfg_.user_agent, "");
    EXPECT_EQ(gi_user_agent, 0);
    ASSERT_EQ(parse({"--agent", "box"}), 0);
    EXPECT_STREQ(cfg_.user_agent, "box");
    EXPECT_EQ(gi_user_agent, 1);
}

// ---- text options ------------------------------------------------------------------

TEST_F(Settings, TextOptionsPointIntoTheCommandLine) {
    using getter = const char *(*)(const cmd_config &);
    // Each getter is a lambda without captures, so it converts to a plain function pointer. The
    // table can then name a different field of the record per row, including the array slots: -u
    // and --u1 both fill slot 0, --u2 fills slot 1.
    struct {
        std::vector<std::string> words;
        getter get;
    } cases[] = {
        {{"-s", "V"}, [](const cmd_config &c) { return c.server; }},
        {{"-x", "V"}, [](const cmd_config &c) { return c.stun_server; }},
        {{"-u", "V"}, [](const cmd_config &c) { return c.dial_digits[0]; }},
        {{"-n", "V"}, [](const cmd_config &c) { return c.display_name[0]; }},
        {{"-l", "V"}, [](const cmd_config &c) { return c.login[0]; }},
        {{"-f", "V"}, [](const cmd_config &c) { return c.forward_number; }},
        {{"-t", "V"}, [](const cmd_config &c) { return c.forward_type; }},
        {{"-e", "V"}, [](const cmd_config &c) { return c.expires; }},
        {{"--ui", "V"}, [](const cmd_config &c) { return c.ui_path; }},
        {{"--mg", "V"}, [](const cmd_config &c) { return c.mg_path; }},
        {{"--lport", "V"}, [](const cmd_config &c) { return c.lport; }},
        {{"--proxy", "V"}, [](const cmd_config &c) { return c.proxy; }},
        {{"--domain", "V"}, [](const cmd_config &c) { return c.domain; }},
        {{"--obdproxy", "V"}, [](const cmd_config &c) { return c.outbound_proxy; }},
        {{"--mwi", "V"}, [](const cmd_config &c) { return c.mwi; }},
        {{"--portfwd", "V"}, [](const cmd_config &c) { return c.portfwd; }},
        {{"--relay-server", "V"}, [](const cmd_config &c) { return c.relay_server; }},
        {{"--relay-user", "V"}, [](const cmd_config &c) { return c.relay_user; }},
        {{"--subscribe-expiry", "V"}, [](const cmd_config &c) { return c.subscribe_expires; }},
        {{"--u1", "V"}, [](const cmd_config &c) { return c.dial_digits[0]; }},
        {{"--u2", "V"}, [](const cmd_config &c) { return c.dial_digits[1]; }},
        {{"--u3", "V"}, [](const cmd_config &c) { return c.dial_digits[2]; }},
        {{"--u4", "V"}, [](const cmd_config &c) { return c.dial_digits[3]; }},
        {{"--l1", "V"}, [](const cmd_config &c) { return c.login[0]; }},
        {{"--l2", "V"}, [](const cmd_config &c) { return c.login[1]; }},
        {{"--l3", "V"}, [](const cmd_config &c) { return c.login[2]; }},
        {{"--l4", "V"}, [](const cmd_config &c) { return c.login[3]; }},
        {{"--n1", "V"}, [](const cmd_config &c) { return c.display_name[0]; }},
        {{"--n2", "V"}, [](const cmd_config &c) { return c.display_name[1]; }},
        {{"--n3", "V"}, [](const cmd_config &c) { return c.display_name[2]; }},
        {{"--n4", "V"}, [](const cmd_config &c) { return c.display_name[3]; }},
        {{"--gw-prefix", "V"}, [](const cmd_config &c) { return c.gw_prefix[0]; }},
        {{"--gw-prefix2", "V"}, [](const cmd_config &c) { return c.gw_prefix[1]; }},
        {{"--gw-prefix3", "V"}, [](const cmd_config &c) { return c.gw_prefix[2]; }},
        {{"--gw-prefix4", "V"}, [](const cmd_config &c) { return c.gw_prefix[3]; }},
    };
    for (const auto &c : cases) {
        ASSERT_EQ(parse(c.words), 0) << c.words[0];
        const char *v = c.get(cfg_);
        ASSERT_NE(v, nullptr) << c.words[0];
        EXPECT_STREQ(v, "V") << c.words[0];
        // Comparing pointers, not text, proves that no copy was made. Word 0 is the program name,
        // word 1 the option and word 2 its value. ptrs is used because argv may have been
        // reordered by then.
        EXPECT_EQ(v, a_->ptrs[2]) << c.words[0] << " should point at its argument, not a copy";
    }
}

// ---- secrets -----------------------------------------------------------------------

TEST_F(Settings, SecretsAreCopiedAndWipedFromTheCommandLine) {
    // The words cover the ways a value can be attached: as a separate word, after an equals sign,
    // and glued to a short option. With the program name as word 0, "pw-one" is word 2,
    // "--p3=pw-three" word 5, "-ppw-four" word 6, "rc4-secret" word 10 and "alice" word 12.
    ASSERT_EQ(parse({"-p", "pw-one", "--p2", "pw-two", "--p3=pw-three", "-ppw-four", "--relay-passwd", "relay-pw",
                     "--rc4-key", "rc4-secret", "-l", "alice"}),
              0);
    // -ppw-four is the second -p and replaces the first.
    EXPECT_STREQ(cfg_.password[0], "pw-four");
    EXPECT_STREQ(cfg_.password[1], "pw-two");
    EXPECT_STREQ(cfg_.password[2], "pw-three");
    EXPECT_STREQ(cfg_.password[3], "");
    EXPECT_STREQ(cfg_.relay_passwd, "relay-pw");
    EXPECT_STREQ(gs_rc4_key, "rc4-secret");
    // The search covers whole words in their original positions, so a secret is found even behind
    // an option name. The replaced password "pw-one" is searched for too: being overridden does
    // not excuse it from the wipe.
    for (size_t i = 0; i < a_->store.size(); i++) {
        for (const char *secret : {"pw-one", "pw-two", "pw-three", "pw-four", "relay-pw", "rc4-secret"}) {
            EXPECT_FALSE(a_->element_contains(i, secret)) << "argv[" << i << "] still shows " << secret;
        }
        EXPECT_NE(cfg_.password[0], a_->ptrs[i]);
    }
    // The values are overwritten with NUL bytes, every byte of them.
    EXPECT_EQ(a_->element(2), std::string(6, '\0'));
    // The length stays the same, five characters of option and eight NUL bytes, so the wipe
    // overwrites in place and does not shorten the word.
    EXPECT_EQ(a_->element(5), std::string("--p3=") + std::string(8, '\0'));
    EXPECT_EQ(a_->element(10), std::string(10, '\0'));
    // The option names stay; only their values go.
    EXPECT_STREQ(a_->store[5].data(), "--p3=");
    // Read as a C string, the word ends at the first wiped byte, which leaves just the option
    // letter.
    EXPECT_STREQ(a_->store[6].data(), "-p");
    EXPECT_STREQ(cfg_.login[0], "alice");
    // A login is not treated as a secret, so its word must survive unchanged.
    EXPECT_EQ(a_->element(12), "alice");
}

TEST(Secrets, ProcessIsMadeNonDumpable) {
    // In a child, so the test process keeps its own setting.
    pid_t pid = fork();
    // The child leaves through _exit, so it does not run the exit handlers or flush the buffers it
    // inherited from the test process.
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Without this check a child that was already non-dumpable would pass even if the call did
        // nothing; exit code 2 keeps that case apart from a real failure.
        if (prctl(PR_GET_DUMPABLE) != 1) _exit(2);  // starts dumpable
        int rc = app_harden_process();
        _exit(rc == 0 && prctl(PR_GET_DUMPABLE) == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // A child killed by a signal has no exit code, so the normal exit is confirmed before the code
    // is read.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "2: not dumpable before, 1: still dumpable after";
}

// One character is short enough for a std::string to hold inside itself. If the copy were kept
// that way, a pointer into the old record would go stale when the record is moved, so the password
// must be reached correctly through the new one.
TEST_F(Settings, SecretCopiesSurviveAMoveOfTheRecord) {
    ASSERT_EQ(parse({"--p1", "x"}), 0);
    cmd_config moved = std::move(cfg_);
    EXPECT_STREQ(moved.password[0], "x");
}

TEST_F(Settings, SecretsAreWipedEvenWhenTheParseFails) {
    // The closing -s has no argument and makes the parse fail after the password was already read.
    // An early return must not skip the wipe.
    EXPECT_EQ(parse({"--p1", "hunter2", "-s"}), -1);
    for (size_t i = 0; i < a_->store.size(); i++) EXPECT_FALSE(a_->element_contains(i, "hunter2"));
}

// ---- parse results -----------------------------------------------------------------

TEST_F(Settings, UnknownOptionsAreSkipped) {
    log_capture log;
    // The unknown options come with and without a value, and "word" is not an option at all. The
    // server at the end shows that parsing goes on behind each of them.
    ASSERT_EQ(parse({"--bogus", "-z", "--bogus2=3", "--dtmf", "100", "word", "-s", "10.1.1.1"}), 0);
    EXPECT_EQ(gi_dtmf_pt, 100);
    EXPECT_STREQ(cfg_.server, "10.1.1.1");
}

// Options in front of the faulty one have already taken effect when the parse fails: --p2p stays
// set, so a failed parse does not roll the globals back.
TEST_F(Settings, MissingArgumentFails) {
    for (const char *opt : {"-s", "-p", "--dtmf", "--p1", "--relay-server", "--gw-prefix4", "-r"}) {
        settings_reset();
        EXPECT_EQ(parse({"--p2p", opt}), -1) << opt;
        EXPECT_EQ(gi_p2p, 1) << opt;
    }
}

TEST_F(Settings, HelpAndVersion) {
    EXPECT_EQ(parse({"--help"}), PARSE_CMD_HELP);
    EXPECT_EQ(parse({"--version"}), PARSE_CMD_VERSION);
    // The -s without an argument would fail the parse, but --help comes first and ends it before
    // -s is looked at.
    EXPECT_EQ(parse({"--help", "-s"}), PARSE_CMD_HELP);
}

// getopt keeps its scan position in globals between calls, so the parser has to rewind it or the
// second command line would be read from the wrong place. The record must start fresh too: the
// server of the first parse is gone in the second.
TEST_F(Settings, ParsesAgainFromTheStart) {
    ASSERT_EQ(parse({"--dtmf", "100", "-s", "a"}), 0);
    ASSERT_EQ(parse({"--dtmf", "110"}), 0);
    EXPECT_EQ(gi_dtmf_pt, 110);
    EXPECT_EQ(cfg_.server, nullptr);
}

TEST_F(Settings, JunkValuesDoNotCrash) {
    const char *junk[] = {"", "-", "0x", "abc", "99999999999999999999999", "-99999999999999999999", "\xff\xfe",
                          "1e9", " 12 "};
    const char *numeric[] = {"--dtmf", "--mode", "--obddtmf", "--ptime", "--pmode", "--tos", "--relay-port",
                             "--rereg-inval", "--music-on-hold", "--df-line", "--user-type", "--reg-mode",
                             "--exp-mode", "--et263-crypt-type", "--et263-crypt-dep", "--dial-on-hold",
                             "--auto-idle", "--cid-fw-mode", "--gateway", "--auth-mode", "--max-pending-call",
                             "-r"};
    // Each of the 22 options meets each of the 9 values. Junk is never a parse error, and two
    // rules must hold whatever was given: the payload type stays within 96 to 127, and the retry
    // interval stays at 1 or more.
    for (const char *opt : numeric)
        for (const char *value : junk) {
            settings_reset();
            EXPECT_EQ(parse({opt, value}), 0) << opt << " " << value;
            EXPECT_GE(gi_dtmf_pt, 96);
            EXPECT_LE(gi_dtmf_pt, 127);
            EXPECT_GE(gi_register_retry_interval, 1);
        }
}

// ---- tuning keys -------------------------------------------------------------------

class TuningKeys : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = {retransmit_t1, retransmit_t2, invite_ts_exp, non_invite_ts_exp};
        settings_reset();
        char tmpl[] = "/tmp/orv-app-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        path_ = dir_ + "/syscfg";
        setenv("ORV_SYSCFG", path_.c_str(), 1);
    }
    void TearDown() override {
        unsetenv("ORV_SYSCFG");
        unlink(path_.c_str());
        rmdir(dir_.c_str());
        settings_reset();
        // Loading the keys set the stack's timers too: later tests get the defaults back.
        retransmit_t1 = saved_[0];
        retransmit_t2 = saved_[1];
        invite_ts_exp = saved_[2];
        non_invite_ts_exp = saved_[3];
    }
    void store(const std::string &bytes) {
        std::ofstream f(path_, std::ios::binary | std::ios::trunc);
        f << bytes;
    }
    std::string dir_, path_;
    std::array<int, 4> saved_{};
};

// The rows sit on both sides of each limit. T1 and T2 are in milliseconds and taken as they are;
// the expiry keys are in seconds and stored times 1000, so NON_INVITE_TS_EXP=2 gives 2000. A value
// outside its range gets the fallback for that key, which can differ from the default:
// UNANSWER_EXP=31 gives 32000, not 180000. An empty T1 counts as absent and leaves -1, but "abc"
// gives the fallback 500.
TEST_F(TuningKeys, RangesScalingAndFallbacks) {
    struct {
        // For the wrapping rows: 4294973 times 1000 is 5704 after dropping 2^32, and
        // 18446744073709557 times 1000 is 5384 after dropping 2^64. Both would pass the check as 5
        // to 360 seconds, so the range has to be tested on the seconds, before multiplying.
        const char *line;
        int *setting;
        int want;
    } cases[] = {
        {"RETRANSMIT_T1=100", &gi_osip_t1, 500},
        {"RETRANSMIT_T1=199", &gi_osip_t1, 500},
        {"RETRANSMIT_T1=200", &gi_osip_t1, 200},
        {"RETRANSMIT_T1=2000", &gi_osip_t1, 2000},
        {"RETRANSMIT_T1=2001", &gi_osip_t1, 500},
        {"RETRANSMIT_T1=0x3e8", &gi_osip_t1, 1000},
        {"RETRANSMIT_T1=0400", &gi_osip_t1, 256},
        {"RETRANSMIT_T1=", &gi_osip_t1, -1},
        {"RETRANSMIT_T1=abc", &gi_osip_t1, 500},
        {"RETRANSMIT_T1=-1", &gi_osip_t1, 500},
        {"RETRANSMIT_T1=4294967496", &gi_osip_t1, 500},  // 2^32 + 200
        {"RETRANSMIT_T2=1999", &gi_osip_t2, 4000},
        {"RETRANSMIT_T2=8000", &gi_osip_t2, 8000},
        {"RETRANSMIT_T2=8001", &gi_osip_t2, 4000},
        {"NON_INVITE_TS_EXP=1", &gi_osip_non_invite_exp, 32000},
        {"NON_INVITE_TS_EXP=2", &gi_osip_non_invite_exp, 2000},
        {"NON_INVITE_TS_EXP=180", &gi_osip_non_invite_exp, 180000},
        {"NON_INVITE_TS_EXP=181", &gi_osip_non_invite_exp, 32000},
        {"INVITE_TS_EXP=1", &gi_osip_invite_exp, 180000},
        {"INVITE_TS_EXP=5", &gi_osip_invite_exp, 5000},
        {"INVITE_TS_EXP=360", &gi_osip_invite_exp, 360000},
        {"INVITE_TS_EXP=361", &gi_osip_invite_exp, 180000},
        // Seconds whose milliseconds wrap into the range in 32 or 64 bits.
        {"INVITE_TS_EXP=4294973", &gi_osip_invite_exp, 180000},
        {"INVITE_TS_EXP=18446744073709557", &gi_osip_invite_exp, 180000},
        {"INVITE_TS_EXP=99999999999", &gi_osip_invite_exp, 180000},
        {"UNANSWER_EXP=31", &unanswer_exp, 32000},
        {"UNANSWER_EXP=32", &unanswer_exp, 32000},
        {"UNANSWER_EXP=600", &unanswer_exp, 600000},
        {"UNANSWER_EXP=601", &unanswer_exp, 32000},
        {"UNANSWER_FW_EXP=4", &unanswer_fw_exp, 30000},
        {"UNANSWER_FW_EXP=5", &unanswer_fw_exp, 5000},
        {"UNANSWER_FW_EXP=600", &unanswer_fw_exp, 600000},
        {"CALLEE_UNANSWER_EXP=15", &gi_caller_drop_call_exp, 0},
        {"CALLEE_UNANSWER_EXP=16", &gi_caller_drop_call_exp, 16000},
        {"CALLEE_UNANSWER_EXP=86400", &gi_caller_drop_call_exp, 86400000},
        {"CALLEE_UNANSWER_EXP=4294968", &gi_caller_drop_call_exp, 0},
        {"CALLEE_UNANSWER_EXP=99999999999", &gi_caller_drop_call_exp, 0},
        {"SIP_KEEPALIVE_INTERVAL=0", &keepalive_exp, 10},
        {"SIP_KEEPALIVE_INTERVAL=1", &keepalive_exp, 1},
        {"SIP_KEEPALIVE_INTERVAL=600", &keepalive_exp, 600},
        {"SIP_KEEPALIVE_INTERVAL=601", &keepalive_exp, 10},
        {"SIP_KEEPALIVE_INTERVAL=", &keepalive_exp, 10},
        {"SIP_MSG_POUND_AS_POUND=1", &gi_pound_as_pound, 1},
        {"SIP_MSG_POUND_AS_POUND=yes", &gi_pound_as_pound, 0},
    };
    for (const auto &c : cases) {
        settings_reset();
        // The store holds a single key per row, so the setting checked cannot be influenced by
        // another key.
        store(std::string(c.line) + "\n");
        set_osip_default_value();
        EXPECT_EQ(*c.setting, c.want) << c.line;
    }
}

TEST_F(TuningKeys, AbsentKeysKeepDefaults) {
    // A comment line and an unrelated key are in the file, so this covers a file that is read but
    // holds none of the keys.
    store("# nothing set\nOTHER=1\n");
    log_capture log;
    set_osip_default_value();
    EXPECT_EQ(gi_osip_t1, -1);
    EXPECT_EQ(gi_osip_t2, -1);
    EXPECT_EQ(gi_osip_invite_exp, -1);  // the stack keeps its 32 s
    EXPECT_EQ(gi_osip_non_invite_exp, -1);
    EXPECT_EQ(unanswer_exp, 180000);
    EXPECT_EQ(unanswer_fw_exp, 30000);
    EXPECT_EQ(gi_caller_drop_call_exp, 0);
    EXPECT_EQ(keepalive_exp, 10);
    EXPECT_EQ(gi_pound_as_pound, 0);
    // The log prints unanswer_exp as -1 while the setting above is 180000: for an absent key the
    // line shows that nothing was configured, not the default in force.
    EXPECT_TRUE(log.has("t1=-1 t2=-1 iv_ts=-1 non_iv_ts=-1 unanswer_exp=-1")) << log.text;
}

TEST_F(TuningKeys, LogLineShowsValuesAfterFallbacks) {
    // T1 and the invite expiry are out of range, the other three are valid, so the line must mix
    // fallbacks with accepted values.
    store("RETRANSMIT_T1=100\nRETRANSMIT_T2=3000\nINVITE_TS_EXP=1\nNON_INVITE_TS_EXP=20\nUNANSWER_EXP=60\n");
    log_capture log;
    set_osip_default_value();
    EXPECT_TRUE(log.has("t1=500 t2=3000 iv_ts=180000 non_iv_ts=20000 unanswer_exp=60000")) << log.text;
}

TEST_F(TuningKeys, JunkStoreFileDoesNotCrash) {
    // The explicit length 9 is needed because the literal contains a NUL byte, at which a plain
    // conversion would stop.
    std::string junk("\x01\x02\xff\xfe=\x00zz\n", 9);
    // A line of 100000 characters checks that an overlong line is passed over whole and the lines
    // behind it are still found.
    junk += std::string(100000, 'A') + "\n";
    junk += "=novalue\n#RETRANSMIT_T2=3000\nRETRANSMIT_T1=300";  // no trailing newline
    store(junk);
    set_osip_default_value();
    // The key on the last line is read although no newline ends it, and the T2 line stays ignored
    // because of its leading #.
    EXPECT_EQ(gi_osip_t1, 300);
    EXPECT_EQ(gi_osip_t2, -1);
}

TEST_F(TuningKeys, MissingStoreFileKeepsDefaults) {
    // No store() call comes before this, so the configured path names no file.
    set_osip_default_value();
    EXPECT_EQ(gi_osip_t1, -1);
    EXPECT_EQ(keepalive_exp, 10);
}

// ---- main loop ---------------------------------------------------------------------

TEST(LoopTimeout, ComputedWideAndClamped) {
    // The result is the smaller of the stack's delay and the timer's, where a timer of -1 means
    // none is armed. Microseconds are cut down to whole milliseconds, so 1 s and 500999 us give
    // 1500. The upper limit is INT_MAX: 2147483 s and 647000 us are exactly 2147483647 ms, one
    // microsecond less gives 2147483646. Negative delays become 0, because a negative poll
    // time-out would mean waiting without end.
    struct {
        long sec;
        long usec;
        int timer_ms;
        int want;
    } cases[] = {
        {31536000, 0, -1, INT_MAX},  // the stack's "nothing pending": a year
        {31536000, 0, 250, 250},
        {2147483, 647000, -1, INT_MAX},
        {2147483, 646999, -1, 2147483646},
        {2147484, 0, -1, INT_MAX},
        {LONG_MAX, 999999, -1, INT_MAX},
        {0, 0, -1, 0},
        {0, 0, 100, 0},
        {1, 500000, -1, 1500},
        {1, 500999, 2000, 1500},
        {1, 0, 200, 200},
        {0, 100000, 500, 100},
        {-1, 0, -1, 0},
        {0, -5, -1, 0},
    };
    for (const auto &c : cases) {
        timeval tv{};
        tv.tv_sec = static_cast<time_t>(c.sec);
        tv.tv_usec = static_cast<suseconds_t>(c.usec);
        EXPECT_EQ(app_loop_timeout(&tv, c.timer_ms), c.want) << c.sec << "s " << c.usec << "us timer " << c.timer_ms;
    }
    // Without a delay from the stack the timer alone decides, and without a timer as well the
    // result is -1, an unlimited wait.
    EXPECT_EQ(app_loop_timeout(nullptr, -1), -1);
    EXPECT_EQ(app_loop_timeout(nullptr, 300), 300);
}

// The time the timers see. It moves only when a test changes it, so no test has to sleep to reach
// a deadline.
timeval g_now{};
int fake_clock(timeval *tv) {
    *tv = g_now;
    // Zero is the success result, as with gettimeofday.
    return 0;
}

struct loop_fixture : public ::testing::Test {
    void SetUp() override {
        g_now = {1000000, 0};
        // The fake clock is installed before the timer list is set up, so no deadline is ever
        // computed from real time.
        ktimer_set_clock(fake_clock);
        kobj_set(&a, "app", nullptr, KOBJ_MAGIC_INPLACE, nullptr);
        ASSERT_EQ(phone_init(&a.phone, &a), 0);
        ASSERT_EQ(ktimer_init(&a.timers, &a), 0);
        ASSERT_EQ(ksock_registry_init(&a.sockets), 0);
    }
    // The timers go first, so no callback with a pointer into the app is left while the rest is
    // taken down. The SIP stack is released after the phone has been destroyed, and the fake clock
    // is removed last.
    void TearDown() override {
        ktimer_destroy(&a.timers);
        klist_empty(&a.sockets);
        phone_destroy(&a.phone);
        if (a.phone.osip) osip_release(a.phone.osip);
        ktimer_set_clock(nullptr);
    }
    app a;
};

// Works on a counter owned by the test. The 0 ends the timer, where app_startup_retry returns 1 to
// be called again.
int count_calls(void *arg) {
    ++*static_cast<int *>(arg);
    return 0;
}

TEST_F(loop_fixture, PassFiresDueTimersOnly) {
    int fired = 0;
    ASSERT_EQ(ktimer_set(&a.timers, 50, count_calls, &fired), 0);
    ASSERT_EQ(app_run_once(&a, 0), 0);
    EXPECT_EQ(fired, 0);
    // The timer was set for 50 ms; one microsecond more takes the clock past the deadline, as
    // being level with it is not relied on.
    g_now.tv_usec += 50001;
    ASSERT_EQ(app_run_once(&a, 0), 0);
    EXPECT_EQ(fired, 1);
}

int g_received = 0;
// The datagram has to be taken out of the socket, or the socket would stay readable and be
// dispatched again in the next pass.
int read_one(ksock *s) {
    char b[16];
    if (recv(s->fd, b, sizeof b, 0) > 0) g_received++;
    return 0;
}

TEST_F(loop_fixture, PassDispatchesReadySockets) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, sv), 0);
    g_received = 0;
    ASSERT_EQ(ksock_register(&a.sockets, sv[0], nullptr, read_one, nullptr, nullptr), 0);
    // The datagram is sent before the pass starts, so the poll finds it at once and the
    // five-second cap is not used up.
    ASSERT_EQ(send(sv[1], "x", 1, 0), 1);
    // The stack has nothing pending (a year's delay) and no timer is armed, so
    // only the cap bounds this poll; the datagram is already there.
    ASSERT_EQ(app_run_once(&a, 5000), 0);
    EXPECT_EQ(g_received, 1);
    // The socket leaves the registry before it is closed. A closed descriptor number can be given
    // out again, and an entry still holding it would then watch the wrong socket.
    ksock_unregister(&a.sockets, sv[0]);
    app_run_once(&a, 0);
    close(sv[0]);
    close(sv[1]);
}

// Builds a client transaction for a non-INVITE request, with the minimum of headers the parser and
// the transaction need. It returns null if a step fails; the caller passes the result to the
// phone's list of finished ones.
osip_transaction_t *make_transaction(osip_t *osip) {
    const char *text =
        "OPTIONS sip:bob@10.0.0.2 SIP/2.0\r\n"
        "Via: SIP/2.0/UDP 10.0.0.1:5060;branch=z9hG4bK776asdhds\r\n"
        "Max-Forwards: 70\r\n"
        "To: <sip:bob@10.0.0.2>\r\n"
        "From: <sip:alice@10.0.0.1>;tag=1928301774\r\n"
        "Call-ID: a84b4c76e66710@10.0.0.1\r\n"
        "CSeq: 1 OPTIONS\r\n"
        "Content-Length: 0\r\n\r\n";
    osip_message_t *msg = nullptr;
    if (osip_message_init(&msg) != 0) return nullptr;
    if (osip_message_parse(msg, text, strlen(text)) != 0) {
        osip_message_free(msg);
        return nullptr;
    }
    osip_transaction_t *tr = nullptr;
    int rc = osip_transaction_init(&tr, NICT, osip, msg);
    // The message is freed in both outcomes: the transaction holds its own copies of the header
    // fields it uses.
    osip_message_free(msg);
    return rc == 0 ? tr : nullptr;
}

// The count falls 2, 1, 0 over two passes: a pass releases one transaction and leaves the next to
// the following pass.
TEST_F(loop_fixture, PassReleasesOneFinishedTransaction) {
    for (int i = 0; i < 2; i++) {
        osip_transaction_t *tr = make_transaction(a.phone.osip);
        ASSERT_NE(tr, nullptr);
        ASSERT_EQ(klist_push_back(&a.phone.finished_transactions, tr), 0);
    }
    app_run_once(&a, 0);
    EXPECT_EQ(a.phone.finished_transactions.count, 1);
    app_run_once(&a, 0);
    EXPECT_EQ(a.phone.finished_transactions.count, 0);
}

// Many transactions ending together are all released soon, not one per
// unrelated wake-up: while any wait, the pass does not sleep.
TEST_F(loop_fixture, PassDoesNotSleepWhileFinishedTransactionsWait) {
    // A year is how the stack reports that nothing is pending; as milliseconds it exceeds an int,
    // hence the INT_MAX expected below.
    const timeval nothing_pending{31536000, 0};
    EXPECT_EQ(app_pass_timeout(&a, &nothing_pending), INT_MAX);
    for (int i = 0; i < 3; i++) {
        osip_transaction_t *tr = make_transaction(a.phone.osip);
        ASSERT_NE(tr, nullptr);
        ASSERT_EQ(klist_push_back(&a.phone.finished_transactions, tr), 0);
    }
    for (int left = 3; left > 0; left--) {
        // The time-out is asked for before each pass, with 3, 2 and 1 still waiting, and must be 0
        // every time. Once the list is empty it returns to the long wait.
        EXPECT_EQ(app_pass_timeout(&a, &nothing_pending), 0) << left << " waiting";
        app_run_once(&a, 0);
    }
    EXPECT_EQ(a.phone.finished_transactions.count, 0);
    EXPECT_EQ(app_pass_timeout(&a, &nothing_pending), INT_MAX);
    // The counter may be null because the clock stands still, so this timer never fires; only its
    // distance of 700 ms is read.
    ASSERT_EQ(ktimer_set(&a.timers, 700, count_calls, nullptr), 0);
    EXPECT_EQ(app_pass_timeout(&a, &nothing_pending), 700);
}

// The idle loop must survive signals that interrupt its wait. It never returns, so it runs in a
// child that the parent has to kill. Each signal is answered by a byte on the pipe, which proves
// that it was delivered.
TEST(Loop, IdlesThroughSignals) {
    int pipefd[2];
    ASSERT_EQ(pipe(pipefd), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The handler is a lambda that must convert to a plain function pointer, so it cannot
        // capture and reaches the descriptor through a static.
        static int out;
        out = pipefd[1];
        close(pipefd[0]);
        struct sigaction sa {};
        // Nothing but write is called here, as it is among the functions that are allowed inside a
        // signal handler.
        sa.sa_handler = [](int) { (void)!write(out, "s", 1); };
        sigemptyset(&sa.sa_mask);
        sigaction(SIGUSR1, &sa, nullptr);
        (void)!write(out, "r", 1);
        loop();
    }
    close(pipefd[1]);
    char c = 0;
    ASSERT_EQ(read(pipefd[0], &c, 1), 1);  // the handler is in place
    // The answer is awaited before the next signal goes out. Signals of the same number that are
    // pending together merge into one, so sending three at once could leave fewer than three bytes
    // to read.
    for (int i = 0; i < 3; i++) {
        ASSERT_EQ(kill(pid, SIGUSR1), 0);
        pollfd p{pipefd[0], POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 10000), 1);
        ASSERT_EQ(read(pipefd[0], &c, 1), 1) << "idle process ended after signal " << i;
    }
    // Give a wrongly returning loop a moment to end the child before it is killed.
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    // A process descriptor becomes readable when its process ends. Where the system call is not
    // available it returns -1 and this extra check is left out.
    if (pidfd >= 0) {
        pollfd p{pidfd, POLLIN, 0};
        EXPECT_EQ(poll(&p, 1, 200), 0) << "the idle process ended by itself";
        close(pidfd);
    }
    kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // Death by SIGKILL means that the child was still running at this point; had the loop returned
    // earlier, the status would show something else.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    close(pipefd[0]);
}

// ---- start-up retries ---------------------------------------------------------------

// An app whose server address and SIP socket start-up could not get at once: the
// retry timer runs from the loop on the fake clock; the resolver knows no name
// but asks the test's own name server.
struct startup_fixture : public loop_fixture {
    void SetUp() override {
        loop_fixture::SetUp();
        char tmpl[] = "/tmp/orv-startup-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        // The file names no server, so starting the resolver picks up none; the address of the
        // test's own server is put in afterwards.
        std::ofstream(dir + "/resolv.conf") << "# none\n";
        std::ofstream(dir + "/hosts") << "127.0.0.9 known.example.test\n";
        ASSERT_EQ(resolver_init(&a.resolver, &a), 0);
        a.resolver.sockets = &a.sockets;
        ASSERT_EQ(resolver_start(&a.resolver, (dir + "/resolv.conf").c_str(), (dir + "/hosts").c_str()), 0);
        ASSERT_TRUE(dns.ok());
        a.resolver.servers[0] = dns.addr();
        // With the resolver's socket in the registry, app_run_once sends the queries and reads the
        // answers. Without it a question would stay queued for good.
        ASSERT_EQ(ksock_register(&a.sockets, a.resolver.fd, resolv_send, resolv_recv, resolv_error, &a.resolver), 0);
        a.startup = app_startup{};
    }
    void TearDown() override {
        if (holder >= 0) close(holder);
        // The resolver holds a pointer to the socket registry, so it is destroyed before the base
        // fixture empties that registry.
        resolver_destroy(&a.resolver);
        loop_fixture::TearDown();
        std::filesystem::remove_all(dir);
    }
    // Someone else holds 127.0.0.1:port; the phone's SIP port is that port.
    void take_sip_port() {
        holder = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Port 0 lets the kernel pick a free port; getsockname then tells which one it was. The
        // socket stays open in holder, and that is what keeps the port taken.
        ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr *>(&at), sizeof at), 0);
        socklen_t len = sizeof at;
        getsockname(holder, reinterpret_cast<sockaddr *>(&at), &len);
        a.phone.sip_port = ntohs(at.sin_port);
    }
    // Adds in microseconds and carries into the seconds: with tv_usec at 999000, 2 ms more make
    // 1001000, which is one second and 1000 us. A tv_usec of a million or more would not be a
    // valid time.
    void advance_ms(int ms) {
        long long us = static_cast<long long>(g_now.tv_usec) + ms * 1000LL;
        g_now.tv_sec += static_cast<time_t>(us / 1000000);
        g_now.tv_usec = static_cast<suseconds_t>(us % 1000000);
    }
    // Counts the pending timers by callback, so a test can see both a missing timer (0) and one
    // armed twice (2).
    int armed(ktimer_fn fn) {
        int n = 0;
        for (klist_item *it = a.timers.items.head; it; it = it->next)
            if (static_cast<ktimer_item *>(it->obj)->callback == fn) n++;
        return n;
    }
    // The port the SIP socket is bound to, -1 without one.
    int bound_port() {
        if (a.phone.sip_socket < 0) return -1;
        sockaddr_in b{};
        socklen_t len = sizeof b;
        if (getsockname(a.phone.sip_socket, reinterpret_cast<sockaddr *>(&b), &len) != 0) return -1;
        return ntohs(b.sin_port);
    }
    std::string dir;
    dnstest::fake_server dns;
    int holder = -1;
};

TEST_F(startup_fixture, TakenSipPortIsRetriedEveryTwoSecondsFromTheLoop) {
    a.phone.server = "127.0.0.5";
    ASSERT_NO_FATAL_FAILURE(take_sip_port());
    const int port = a.phone.sip_port;
    {
        log_capture log;
        // The first attempt is made by hand, and its result 1 means that start-up is not finished.
        // The timer is armed only after that, as a caller would do on seeing the 1.
        EXPECT_EQ(app_startup_retry(&a), 1);
        EXPECT_TRUE(log.has("socket bind error:")) << log.text;
        EXPECT_TRUE(log.has("Server = 127.0.0.5")) << log.text;
    }
    EXPECT_EQ(a.phone.sip_socket, -1);
    // The keepalive timer stands for the phone's timers as a whole: it must not run while there is
    // no socket to send from.
    EXPECT_EQ(armed(phone_check_keepalive), 0) << "the phone's timers started without a SIP socket";
    ASSERT_EQ(ktimer_set(&a.timers, APP_STARTUP_RETRY_MS, app_startup_retry, &a), 0);
    EXPECT_EQ(APP_STARTUP_RETRY_MS, 2000);

    // Still taken at the next tick: one more attempt, no second summary. (A timer
    // is due once its deadline has passed.)
    advance_ms(2001);
    {
        log_capture log;
        app_run_once(&a, 0);
        EXPECT_TRUE(log.has("socket bind error:")) << log.text;
        EXPECT_FALSE(log.has("Server =")) << log.text;
    }
    EXPECT_EQ(armed(app_startup_retry), 1);

    // Freed: nothing happens before the next tick, then the socket is ours, the
    // phone's timers run and the retry ends.
    close(holder);
    holder = -1;
    // The clock stands at 2001 ms. Another 1998 make 3999, just short of the second period, and
    // the 2 after that make 4001, just past it.
    advance_ms(1998);
    app_run_once(&a, 0);
    EXPECT_EQ(a.phone.sip_socket, -1);
    advance_ms(2);
    app_run_once(&a, 0);
    // The socket must have the port that was asked for from the beginning; taking some other free
    // port would also end the retry, but wrongly.
    EXPECT_EQ(bound_port(), port);
    EXPECT_NE(ksock_find(&a.sockets, a.phone.sip_socket), nullptr);
    EXPECT_EQ(armed(phone_check_keepalive), 1);
    EXPECT_EQ(armed(app_startup_retry), 0);
    // A late call changes nothing.
    EXPECT_EQ(app_startup_retry(&a), 0);
    EXPECT_EQ(armed(phone_check_keepalive), 1);
}

TEST_F(startup_fixture, ServerNameIsAskedInTheBackgroundOnceAtATime) {
    // The port is part of the server text. It must not reach the name server, which is asked for
    // the bare name, and it comes back in the finished address.
    a.phone.server = "sip.example.test:5070";
    a.phone.sip_port = 0;  // any free port
    // The name server has not answered: the attempt returns at once, asking it.
    EXPECT_EQ(app_startup_retry(&a), 1);
    EXPECT_EQ(a.resolver.waits.count, 1);
    EXPECT_EQ(app_startup_retry(&a), 1);
    // The number of open waits is the measure here: a second attempt while the first question is
    // unanswered must not add another.
    EXPECT_EQ(a.resolver.waits.count, 1) << "a second question while the first is open";
    ASSERT_EQ(ktimer_set(&a.timers, APP_STARTUP_RETRY_MS, app_startup_retry, &a), 0);

    app_run_once(&a, 0);  // the query goes out
    dnstest::query q;
    ASSERT_TRUE(dns.next(q));
    EXPECT_EQ(q.name, "sip.example.test");
    // Nothing else may have arrived at the name server, so the two attempts together produced one
    // query.
    EXPECT_EQ(dns.drain(), 0);
    EXPECT_EQ(a.phone.sip_socket, -1);
    EXPECT_EQ(armed(phone_check_keepalive), 0);

    // The answer: the same pass takes the address, opens the socket and starts the
    // phone's timers, without waiting for the next tick.
    dns.send(dnstest::a_answer(q.id, q.name, "127.0.0.9"), q.from);
    // The timers run on the fake clock but the answer travels through a real socket, so this waits
    // in real time, up to 20 passes of at most 100 ms each.
    for (int i = 0; i < 20 && a.resolver.waits.count > 0; i++) app_run_once(&a, 100);
    ASSERT_EQ(a.resolver.waits.count, 0) << "the answer never arrived";
    // If the attempt still hung on the regular timer, nothing would happen before 2000 ms. One
    // millisecond is enough only if the answer itself made the retry due.
    advance_ms(1);  // far short of the next tick
    app_run_once(&a, 0);
    char ip[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &a.phone.server_addr.sin_addr, ip, sizeof ip);
    EXPECT_STREQ(ip, "127.0.0.9");
    EXPECT_EQ(ntohs(a.phone.server_addr.sin_port), 5070);
    EXPECT_GE(a.phone.sip_socket, 0);
    EXPECT_EQ(armed(phone_check_keepalive), 1);
    EXPECT_EQ(armed(app_startup_retry), 0);
}

// The clock is moved in steps of 2001 ms, so the ticks fall at 2001, 4002, 6003 and 8004 ms. The
// fifth, at 10005 ms, is the first one beyond the ten seconds.
TEST_F(startup_fixture, UnansweredNameIsAskedAgainAfterTenSeconds) {
    a.phone.server = "sip.example.test";
    EXPECT_EQ(app_startup_retry(&a), 1);
    ASSERT_EQ(ktimer_set(&a.timers, APP_STARTUP_RETRY_MS, app_startup_retry, &a), 0);
    app_run_once(&a, 0);
    dnstest::query first;
    ASSERT_TRUE(dns.next(first));
    // Ticks at 2, 4, 6 and 8 s: the question is still open, nothing is sent.
    for (int t = 0; t < 4; t++) {
        advance_ms(2001);
        app_run_once(&a, 0);
        // The second pass gives a question queued by the timer in the first pass the chance to go
        // out, so the empty drain below is a real proof of silence.
        app_run_once(&a, 0);
    }
    EXPECT_EQ(dns.drain(), 0);
    EXPECT_EQ(a.resolver.waits.count, 1);
    // At 10 s it is withdrawn and asked afresh.
    advance_ms(2001);
    app_run_once(&a, 0);
    app_run_once(&a, 0);
    dnstest::query second;
    ASSERT_TRUE(dns.next(second, 1000));
    EXPECT_EQ(second.name, "sip.example.test");
    // The new question needs a new id, since the id is what tells a late answer to the old one
    // apart.
    EXPECT_NE(second.id, first.id);
    EXPECT_EQ(a.resolver.waits.count, 1);
    // A late answer to the withdrawn question is not taken.
    dns.send(dnstest::a_answer(first.id, first.name, "127.0.0.9"), first.from);
    app_run_once(&a, 100);
    // The address is still zero and the retry is still armed, so the stale answer neither filled
    // in the server nor ended start-up.
    EXPECT_EQ(a.phone.server_addr.sin_addr.s_addr, 0u);
    EXPECT_EQ(armed(app_startup_retry), 1);
}

// The name is in the hosts file the fixture wrote, so one attempt resolves it, opens the socket
// and returns 0, with no pass of the loop and no question left open.
TEST_F(startup_fixture, NameFromTheHostsFileNeedsNoQuestion) {
    a.phone.server = "known.example.test";
    a.phone.sip_port = 0;
    EXPECT_EQ(app_startup_retry(&a), 0);
    EXPECT_EQ(a.resolver.waits.count, 0);
    EXPECT_GE(a.phone.sip_socket, 0);
    EXPECT_EQ(armed(phone_check_keepalive), 1);
}

// ---- start-up notice ---------------------------------------------------------------

TEST(P2pNotice, OnlyServerlessNonGatewayTriesToSend) {
    struct {
        int p2p;
        int gateway;
        int want;
    } cases[] = {
        {2, 0, -1},  // would send; this phone has no line to send to
        {2, 1, 0},
        {1, 0, 0},
        {0, 0, 0},
    };
    // The phone is not initialised, just given an empty list of groups, so an attempt to send
    // finds no line and returns -1. That makes -1 the sign that sending was tried and 0 the sign
    // that it was not.
    app a;
    kobj_set(&a, "app", nullptr, KOBJ_MAGIC_INPLACE, nullptr);
    a.phone.groups = klist{};
    for (const auto &c : cases) {
        gi_p2p = c.p2p;
        gi_gateway = c.gateway;
        EXPECT_EQ(p2p_send_dumy_login_state(&a), c.want) << c.p2p << "/" << c.gateway;
    }
    // The rows write the globals directly, and this plain TEST has no fixture to put them back.
    settings_reset();
}

// ---- relay list --------------------------------------------------------------------

std::string addr_text(const sockaddr_in &sa) {
    char ip[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &sa.sin_addr, ip, sizeof ip);
    return std::string(ip) + ":" + std::to_string(ntohs(sa.sin_port));
}

// The result is 1 for a usable entry, -1 for one to be skipped and 0 at the end of the list. The
// cursor moves past the comma each time, also after an unusable entry, or a caller would meet the
// same entry for ever.
TEST(RelayList, EntriesPortsAndCursor) {
    sockaddr_in sa{};
    sa.sin_port = htons(1080);
    const char *cursor = "10.0.0.1:5070, 10.0.0.2 ,999.0.0.1:6000,,10.0.0.3:0,10.0.0.4:abc,10.0.0.5:70000,10.0.0.6";
    EXPECT_EQ(get_next_relay_server_addr(&cursor, &sa), 1);
    EXPECT_EQ(addr_text(sa), "10.0.0.1:5070");
    EXPECT_EQ(sa.sin_family, AF_INET);
    EXPECT_STREQ(cursor, " 10.0.0.2 ,999.0.0.1:6000,,10.0.0.3:0,10.0.0.4:abc,10.0.0.5:70000,10.0.0.6");
    // No port: the address keeps the port it had (the walk resets it).
    EXPECT_EQ(get_next_relay_server_addr(&cursor, &sa), 1);
    EXPECT_EQ(addr_text(sa), "10.0.0.2:5070");
    // Unusable entries leave the address alone.
    for (int i = 0; i < 5; i++) {
        EXPECT_EQ(get_next_relay_server_addr(&cursor, &sa), -1) << i;
        EXPECT_EQ(addr_text(sa), "10.0.0.2:5070") << i;
    }
    EXPECT_EQ(get_next_relay_server_addr(&cursor, &sa), 1);
    EXPECT_EQ(addr_text(sa), "10.0.0.6:5070");
    // Null marks the list as used up, and a further call with it must return 0.
    EXPECT_EQ(cursor, nullptr);
    EXPECT_EQ(get_next_relay_server_addr(&cursor, &sa), 0);

    const char *empty = "";
    EXPECT_EQ(get_next_relay_server_addr(&empty, &sa), 0);
    // Nothing after the last comma counts as the end and gives 0, unlike the empty entry between
    // two commas above, which gave -1.
    const char *trailing = "10.0.0.7,";
    EXPECT_EQ(get_next_relay_server_addr(&trailing, &sa), 1);
    EXPECT_EQ(get_next_relay_server_addr(&trailing, &sa), 0);
}

// A scripted relay server side: each attempt is recorded and answered from the
// script (error code per attempt; 0 means the bind works).
struct relay_script {
    // The servers in the order of the attempts, as address and port; the test compares it with the
    // whole expected sequence.
    std::vector<std::string> tried;
    std::vector<int> errors;  // consumed front to back; when empty: `otherwise`
    // The error for each attempt once the list above is used up, so that a row with constant
    // failure needs no long script.
    int otherwise = ECONNREFUSED;
    // Non-zero makes each attempt fail before a bind, as if the relay could not be created at all.
    int create_fails = 0;
};
// The attempt function gets no context argument, so the script for the current row is passed
// through this global.
relay_script *g_script = nullptr;
// Stands in for a bound relay; only its address is compared.
relay g_fake_relay;

// Returns 0 with a relay, -1 with an error code for a failed bind, and -2 when no relay could be
// created. The attempt is recorded first, so failing ones count as well.
int scripted_attempt(const sockaddr_in *server, const cmd_config *, relay **out, int *err) {
    g_script->tried.push_back(addr_text(*server));
    if (g_script->create_fails) return -2;
    int e = g_script->otherwise;
    if (!g_script->errors.empty()) {
        e = g_script->errors.front();
        g_script->errors.erase(g_script->errors.begin());
    }
    if (e == 0) {
        *out = &g_fake_relay;
        return 0;
    }
    *err = e;
    return -1;
}

TEST(RelayList, AttemptRules) {
    using v = std::vector<std::string>;
    // The rules the rows trace: a server gets up to five attempts, ETIMEDOUT ends its turn after
    // one, and an entry that cannot be used costs none. With two refusing servers that makes ten
    // attempts. An entry without a port uses 1080, even after one that named 5070. A list that is
    // used up gives -2, and a relay that cannot be created gives -1 at the first attempt.
    struct {
        const char *name;
        const char *list;
        relay_script script;
        int want;
        v tried;
    } cases[] = {
        {"five failed binds, then the next entry on the default port",
         "10.0.0.1:5070,10.0.0.2",
         {},
         -2,
         v{"10.0.0.1:5070", "10.0.0.1:5070", "10.0.0.1:5070", "10.0.0.1:5070", "10.0.0.1:5070", "10.0.0.2:1080",
           "10.0.0.2:1080", "10.0.0.2:1080", "10.0.0.2:1080", "10.0.0.2:1080"}},
        {"unresolvable first entry",
         "999.0.0.1:5070,10.0.0.2",
         {{}, {}, ECONNREFUSED, 0},
         -2,
         v(5, "10.0.0.2:1080")},
        {"time-out moves on after one attempt",
         "10.0.0.1:5070,10.0.0.2",
         {{}, {}, ETIMEDOUT, 0},
         -2,
         v{"10.0.0.1:5070", "10.0.0.2:1080"}},
        {"other errors are retried until one works",
         "10.0.0.1:5070,10.0.0.2",
         {{}, {EACCES, EPIPE, 0}, ECONNREFUSED, 0},
         0,
         v{"10.0.0.1:5070", "10.0.0.1:5070", "10.0.0.1:5070"}},
        {"time-out on the first, success on the second",
         "10.0.0.1,10.0.0.2:9000",
         {{}, {ETIMEDOUT, 0}, ECONNREFUSED, 0},
         0,
         v{"10.0.0.1:1080", "10.0.0.2:9000"}},
        {"no relay socket: start-up fails at once",
         "10.0.0.1,10.0.0.2",
         {{}, {}, ECONNREFUSED, 1},
         -1,
         v{"10.0.0.1:1080"}},
    };
    // The rows are taken by non-const reference because the scripted attempts write into them:
    // they use up the errors and fill the tried list that is checked afterwards.
    for (auto &c : cases) {
        g_script = &c.script;
        cmd_config cfg;
        cfg.relay_server = c.list;
        cfg.relay_port = 1080;
        relay *r = nullptr;
        log_capture log;
        EXPECT_EQ(app_relay_attach(&cfg, scripted_attempt, &r), c.want) << c.name;
        EXPECT_EQ(c.script.tried, c.tried) << c.name;
        // The output must stay null unless an attempt succeeded, so a caller cannot mistake a
        // failure for a usable relay.
        EXPECT_EQ(r, c.want == 0 ? &g_fake_relay : nullptr) << c.name;
        EXPECT_TRUE(log.has("use relay server")) << c.name;
        if (c.want == -2) {
            EXPECT_TRUE(log.has("cannot bind relay socket!")) << c.name;
        }
    }
    g_script = nullptr;
}

TEST(RelayList, StartUpExitsWhenNoRelayServerWorks) {
    cmd_config cfg;
    // The first entry is no valid address, and the second names a port where no relay is expected
    // to listen, so the list ends without a success.
    cfg.relay_server = "999.0.0.1,127.0.0.1:1";
    cfg.relay_port = 1080;
    static app a;
    // The call runs in a child process, because it ends the process. Only the low eight bits of an
    // exit status survive, so -1 is seen as 255. The message must appear on the child's standard
    // error.
    EXPECT_EXIT(app_init(&a, &cfg), ::testing::ExitedWithCode(255), "cannot bind relay socket!");
}

TEST(RelayList, RealAttemptClosesTheRelayAndReportsItsError) {
    cmd_config cfg;
    cfg.relay_user = "u";
    cfg.relay_passwd = "p";
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A port just freed: nobody listens there.
    int probe = socket(AF_INET, SOCK_STREAM, 0);
    // The kernel chooses the port, and closing the socket frees it again. A connection to it on
    // the loopback address is then refused at once, so the test needs no time-out.
    ASSERT_EQ(bind(probe, reinterpret_cast<sockaddr *>(&server), sizeof server), 0);
    socklen_t len = sizeof server;
    getsockname(probe, reinterpret_cast<sockaddr *>(&server), &len);
    close(probe);
    relay *r = nullptr;
    int err = 0;
    EXPECT_EQ(relay_attempt(&server, &cfg, &r, &err), -1);
    // After a failure the caller gets no relay to close, but it does get the cause: the retry
    // rules depend on the error code, since a time-out is treated differently from a refusal.
    EXPECT_EQ(r, nullptr);
    EXPECT_EQ(err, ECONNREFUSED);
}

}  // namespace
