// What the media gateway is told of the ciphers for a call, at a scripted fake
// gateway: which attributes, with which values, in which order.
#include <gtest/gtest.h>
#include <osipparser2/sdp_message.h>

#include <string>
#include <vector>

#include "cipher/session_attr.h"
#include "core/app.h"
#include "core/log.h"
#include "line/call.h"
#include "line/line.h"
#include "media/mgcli.h"
#include "phone/group.h"
#include "phone/phone.h"
#include "support/fake_gateway.h"

namespace {

using gateway_test::bytes;
using gateway_test::fake_gateway;
using gateway_test::frame;
using gateway_test::hex;

// n counts bytes, not digits: zeros(25) gives fifty characters, which the frame reader takes as 25
// zero bytes.
std::string zeros(size_t n) { return std::string(2 * n, '0'); }
// Bytes are read as unsigned char so that a value above 0x7f is not sign-extended before printing;
// "N2C" becomes "4e3243".
std::string hex_text(const std::string &s) {
    std::string o;
    char t[3];
    for (unsigned char c : s) {
        snprintf(t, sizeof(t), "%02x", c);
        o += t;
    }
    return o;
}
// One set-attribute request as the gateway receives it.
bytes attr(const std::string &name, const std::string &value) {
    // Each length travels as one byte, so the buffers hold two hex digits and the NUL, and a name
    // or value may have at most 255 bytes. attr("crypt", "N2C") builds 0f 05 6372797074 03 4e3243.
    char n[3], v[3];
    snprintf(n, sizeof(n), "%02x", static_cast<unsigned>(name.size()));
    snprintf(v, sizeof(v), "%02x", static_cast<unsigned>(value.size()));
    return hex("0f" + std::string(n) + hex_text(name) + v + hex_text(value));
}

// key_line lands between the two m= lines and so belongs to the first; it must be empty or end in
// CRLF. The second line has a key of its own, so code that looked beyond the first would betray
// itself. The caller owns the result, which is null if parsing fails.
sdp_message_t *sdp_with(const std::string &key_line) {
    std::string text = "v=0\r\no=- 1 1 IN IP4 127.0.0.9\r\ns=-\r\nc=IN IP4 127.0.0.9\r\nt=0 0\r\n"
                       "m=audio 4000 RTP/AVP 0\r\n" + key_line +
                       "m=audio 4002 RTP/AVP 8\r\nk=X-ACrypt:second\r\n";
    sdp_message_t *s = nullptr;
    if (sdp_message_init(&s) != 0) return nullptr;
    if (sdp_message_parse(s, text.c_str()) != 0) {
        sdp_message_free(s);
        return nullptr;
    }
    return s;
}

// The sink keeps a pointer to this object, so it must stay where it is. Captures do not nest: the
// destructor removes the sink and does not restore an earlier one.
class log_capture {
public:
    log_capture() { klog_set_sink(&log_capture::sink, this); }
    ~log_capture() { klog_set_sink(nullptr, nullptr); }
    std::string text;

private:
    static void sink(const char *t, void *arg) { static_cast<log_capture *>(arg)->text += t; }
};

class session_attrs : public ::testing::Test {
protected:
    void SetUp() override {
        // The cipher switches are globals, so a value left by an earlier test would add attributes
        // here.
        settings_reset();
        kobj_set(&a, "app", nullptr, KOBJ_MAGIC_INPLACE, nullptr);
        ASSERT_EQ(phone_init(&a.phone, &a), 0);
        g = group_create(&a.phone);
        ASSERT_TRUE(g);
        klist_push_back(&a.phone.groups, g);
        l = line_create(g);
        ASSERT_TRUE(l);
        klist_push_back(&g->lines, l);
        // A gateway with one bare device.
        gw.reply(frame("02 6f72762d6d6764" + zeros(25) + "00 00 01" + "01 64737030" + zeros(28) + "00"));
        // The reply above is queued first, so the fake gateway has it ready when the client
        // connects to its address.
        l->mgcli.reset(create_mgcli(gw.addr.c_str()));
        ASSERT_TRUE(l->mgcli);
        l->mgcli->timeout_ms = 1000;
        c = call_create(l);
        ASSERT_TRUE(c);
        c->session_id = mgcli_create_session(l->mgcli.get(), 0);
        ASSERT_GE(c->session_id, 0);
    }
    void TearDown() override {
        // The call goes before the phone, while the line it was created on still exists.
        call_destroy(c);
        phone_destroy(&a.phone);
        settings_reset();
    }
    // The requests on the session's connection so far.
    std::vector<bytes> session_frames() {
        std::vector<bytes> out;
        for (const auto &f : gw.received())
            if (f.first != 0) out.push_back(f.second);
        return out;
    }
    // The requests that setting the attributes sends, with the answer "10"
    // scripted for each of `expected` of them.
    std::vector<bytes> run(size_t expected) {
        // The answers must be queued before the call, since the requests are sent inside it.
        // Counting the earlier frames first lets the result hold just the new ones; a request
        // beyond the expected number still shows up there.
        for (size_t i = 0; i < expected; i++) gw.reply(frame("10"));
        size_t before = session_frames().size();
        crypt_set_session_attrs(l, c);
        std::vector<bytes> all = session_frames();
        return std::vector<bytes>(all.begin() + static_cast<long>(before), all.end());
    }

    fake_gateway gw;
    app a;
    group *g = nullptr;
    line *l = nullptr;
    call *c = nullptr;
};

// A key type that is not an exact match still sends the attribute, with an empty value, and the
// log shows the type as received. Only a missing key line suppresses the request, so the last row
// also expects no log text.
TEST_F(session_attrs, fast_cipher_names_the_key_type_of_the_first_media_line_case_sensitive) {
    gi_fast_crypt = 1;
    struct {
        const char *key_line;
        std::vector<bytes> want;
        const char *logged;
    } rows[] = {
        {"k=X-ACrypt:abc\r\n", {attr("crypt", "X-ACrypt")}, "ls_ktype=X-ACrypt"},
        {"k=x-acrypt:abc\r\n", {attr("crypt", "")}, "ls_ktype=x-acrypt"},
        {"k=prompt\r\n", {attr("crypt", "")}, "ls_ktype=prompt"},
        {"", {}, nullptr},  // no key line on the first m= line: nothing sent
    };
    for (auto &r : rows) {
        SCOPED_TRACE(r.key_line);
        c->remote_sdp.reset(sdp_with(r.key_line));
        ASSERT_TRUE(c->remote_sdp);
        log_capture log;
        EXPECT_EQ(run(r.want.size()), r.want);
        if (r.logged) {
            EXPECT_NE(log.text.find(r.logged), std::string::npos) << log.text;
        } else {
            EXPECT_EQ(log.text.find("ls_ktype"), std::string::npos) << log.text;
        }
    }
    // Without a remote SDP nothing is sent either.
    c->remote_sdp.reset();
    EXPECT_TRUE(run(0).empty());
}

// Each row starts from reset settings, so an attribute in the result can come only from the one
// switch set. The numeric key 51 goes out as the text "51", ahead of the cipher name.
TEST_F(session_attrs, each_switch_its_own_attributes_and_all_in_their_order) {
    c->vos_key = 51;
    c->remote_sdp.reset(sdp_with("k=X-ACrypt:abc\r\n"));
    struct {
        int *sw;
        std::vector<bytes> want;
    } rows[] = {
        {&gi_vos_crypt, {attr("callReferenceValue", "51"), attr("crypt", "VOS2000")}},
        {&gi_n2c_crypt, {attr("crypt", "N2C")}},
        {&gi_ecm_crypt, {attr("crypt", "ECM")}},
        // RC4, AVS and ET263 protect signalling only.
        {&gi_rc4_crypt, {}},
        {&gi_avs_crypt, {}},
        {&gi_et263_crypt, {}},
    };
    for (auto &r : rows) {
        settings_reset();
        *r.sw = 1;
        EXPECT_EQ(run(r.want.size()), r.want);
    }
    settings_reset();
    gi_fast_crypt = gi_vos_crypt = gi_n2c_crypt = gi_ecm_crypt = 1;
    std::vector<bytes> want = {attr("crypt", "X-ACrypt"), attr("callReferenceValue", "51"), attr("crypt", "VOS2000"),
                               attr("crypt", "N2C"), attr("crypt", "ECM")};
    // Several requests named "crypt" follow one another, and comparing whole vectors pins their
    // order as well as their content.
    EXPECT_EQ(run(5), want);
    // A call without a gateway session: nothing.
    c->session_id = -1;
    EXPECT_TRUE(run(0).empty());
}

}  // namespace
