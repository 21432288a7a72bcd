// The callers of the incoming-call scenarios: the keys of the sipp scenarios
// uac_refused.xml, uac_answered.xml, uac_reinvite.xml (and their kin) and the
// readings of their traces the tests share.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "device_rig.h"

namespace orvtest {

// The keys of the uac_refused / uac_answered / uac_reinvite scenarios.
struct caller {
    std::string ruser = "1001@";  // "" for a Request-URI without user
    std::string uparams;          // Request-URI parameters (";port=2")
    std::string fname = "Carol";  // the caller's display name
    std::string to_tag;           // ";tag=..." on the first INVITE
    std::string hdr = "X-Case: plain";
    std::string sdp_ip = "127.0.0.1";
    std::string fmt = "0";
    std::string sdp_attr = "a=rtpmap:0 PCMU/8000";
    std::string re_ip = "127.0.0.1", re_m = "audio 6000 RTP/AVP 0", re_attr = "a=rtpmap:0 PCMU/8000";
    std::string ip = "127.0.0.1";  // where the caller sends from
};

inline std::vector<std::string> caller_keys(const caller &c) {
    std::vector<std::string> k;
    for (const auto &[name, value] :
         std::vector<std::pair<const char *, const std::string *>>{
             {"ruser", &c.ruser}, {"uparams", &c.uparams}, {"fname", &c.fname}, {"to_tag", &c.to_tag},
             {"hdr", &c.hdr}, {"sdp_ip", &c.sdp_ip}, {"fmt", &c.fmt}, {"sdp_attr", &c.sdp_attr},
             {"re_ip", &c.re_ip}, {"re_m", &c.re_m}, {"re_attr", &c.re_attr}})
        k.insert(k.end(), {"-key", name, *value});
    return k;
}

inline Process::options caller_opts(const std::string &scenario, const DeviceRig &rig, const caller &c,
                             std::vector<std::string> extra = {}) {
    auto keys = caller_keys(c);
    keys.insert(keys.end(), extra.begin(), extra.end());
    return sipp_uac(scenario, "127.0.0.1:" + std::to_string(rig.sip_port), keys, c.ip);
}

// The statuses of the answers to the first INVITE, repeats of one status in a
// row (re-sent answers) counted once.
inline std::vector<int> invite_statuses(const std::string &trace, long cseq = 1) {
    std::vector<int> st;
    for (const traced_msg &m : parse_trace(trace)) {
        if (!m.received || m.status() == 0 || m.method() != "INVITE" || cseq_number(m.header("CSeq")) != cseq)
            continue;
        if (st.empty() || st.back() != m.status()) st.push_back(m.status());
    }
    return st;
}

inline std::string show(const std::vector<int> &v) {
    std::string s;
    for (int i : v) s += std::to_string(i) + " ";
    return s;
}

// The first answer with that status to the INVITE of that CSeq.
inline traced_msg answer_of(const std::string &trace, int status, long cseq = 1) {
    for (traced_msg &m : received(trace, std::to_string(status)))
        if (m.method() == "INVITE" && cseq_number(m.header("CSeq")) == cseq) return m;
    return {};
}

inline bool channel_enabled(const std::string &mgd_log) {
    for (const std::string &l : lines_of(mgd_log))
        if (l.find("\"code\":7,") != std::string::npos && l.find("\"enable\":1") != std::string::npos) return true;
    return false;
}

}  // namespace orvtest
