// T.38 parameters read from SDP offers of the shapes fax machines and gateways
// send, bare flags included.
#include <gtest/gtest.h>

#include <osipparser2/sdp_message.h>

#include <string>

#include "media/channel.h"
#include "media/mgproto.h"
#include "support/sdp_helpers.h"

namespace {

using sdp_test::parse;

// Puts a fixed session part before the media lines. These must bring their own CRLF line ends, as
// nothing is added after them.
std::string sdp_with(const std::string &media_lines) {
    return "v=0\r\no=- 1 1 IN IP4 192.0.2.7\r\ns=-\r\nc=IN IP4 192.0.2.7\r\nt=0 0\r\n" + media_lines;
}

// Each row gives an offer and the numbers expected from it. The reader stores T.38 values in the
// fields of a general media_fmt, so the checks below pair, for example, pt with the fax version
// and samples_per_frame with the largest datagram.
TEST(T38Format, AttributesOfEveryImageLine) {
    struct row {
        const char *what;
        std::string media;
        // In bits, 1 << 5 is fill bit removal, 1 << 6 is JBIG and 1 << 7 is MMR. clock is 1 for
        // transferredTCF and 0 for localTCF or no value; fec is 1 for t38UDPFEC and 0 for
        // redundancy or no value. Numbers follow C prefixes, so 0400 is octal and gives 256, and
        // 70000 is cut to 0xffff.
        int version, bits, clock, max_buffer, max_datagram, fec;
    } rows[] = {
        {"full offer with flag values",
         "m=image 40000 udptl t38\r\na=T38FaxVersion:0\r\na=T38MaxBitRate:14400\r\n"
         "a=T38FaxFillBitRemoval:1\r\na=T38FaxTranscodingMMR:0\r\na=T38FaxTranscodingJBIG:1\r\n"
         "a=T38FaxRateManagement:transferredTCF\r\na=T38FaxMaxBuffer:260\r\na=T38FaxMaxDatagram:316\r\n"
         "a=T38FaxUdpEC:t38UDPRedundancy\r\n",
         0, (1 << 5) | (1 << 6), 1, 260, 316, 0},
        {"bare flags mean 1",
         "m=image 40000 udptl t38\r\na=T38FaxVersion:3\r\na=T38FaxFillBitRemoval\r\na=T38FaxTranscodingMMR\r\n"
         "a=T38FaxTranscodingJBIG\r\na=T38FaxRateManagement:localTCF\r\na=T38FaxUdpEC:t38UDPFEC\r\n",
         3, (1 << 5) | (1 << 6) | (1 << 7), 0, 0, 0, 1},
        {"a flag value other than 0 or 1 sets one bit only",
         "m=image 40000 udptl t38\r\na=T38FaxFillBitRemoval:7\r\na=T38FaxTranscodingMMR:0x10\r\n", 0,
         (1 << 5) | (1 << 7), 0, 0, 0, 0},
        {"names in any case, numbers in any base",
         "m=image 40000 udptl t38\r\na=t38faxversion:0x1\r\na=T38FAXMAXBUFFER:0400\r\n"
         "a=t38faxmaxdatagram:72\r\n",
         1, 0, 0, 256, 72, 0},
        {"parameters without a value are absent",
         "m=image 40000 udptl t38\r\na=T38FaxVersion\r\na=T38FaxMaxBuffer\r\na=T38FaxRateManagement\r\n"
         "a=T38FaxUdpEC\r\n",
         0, 0, 0, 0, 0, 0},
        {"audio lines are not read",
         "m=audio 40000 RTP/AVP 0\r\na=T38FaxVersion:2\r\na=T38FaxFillBitRemoval\r\n"
         "m=image 40002 udptl t38\r\na=T38FaxMaxDatagram:200\r\n",
         0, 0, 0, 0, 200, 0},
        {"image after audio, and a second image line",
         "m=audio 40000 RTP/AVP 0\r\nm=image 40002 udptl t38\r\na=T38FaxVersion:1\r\n"
         "m=image 40004 udptl t38\r\na=T38FaxTranscodingJBIG:1\r\n",
         1, 1 << 6, 0, 0, 0, 0},
        {"oversized numbers are clamped to the record",
         "m=image 40000 udptl t38\r\na=T38FaxMaxBuffer:99999999\r\na=T38FaxMaxDatagram:70000\r\n", 0, 0, 0,
         0xffff, 0xffff, 0},
    };
    for (const auto &r : rows) {
        auto sdp = parse(sdp_with(r.media));
        ASSERT_TRUE(sdp) << r.what;
        media_fmt f;
        // Old values are put in on purpose: a reader that filled in only the attributes it found
        // would leave them behind.
        f.name = "left over";
        f.pt = 99;
        ASSERT_EQ(get_t38_fmt_from_sdp(sdp.get(), &f), 0) << r.what;
        EXPECT_FALSE(f.name) << r.what << ": the record starts zeroed";
        EXPECT_EQ(f.pt, r.version) << r.what;
        EXPECT_EQ(f.bitrate, r.bits) << r.what;
        EXPECT_EQ(f.clock_rate, r.clock) << r.what;
        EXPECT_EQ(f.bytes_per_frame, r.max_buffer) << r.what;
        EXPECT_EQ(f.samples_per_frame, r.max_datagram) << r.what;
        EXPECT_EQ(f.frames_per_packet, r.fec) << r.what;
        // No T.38 attribute is stored here, so it must keep the zero from the reset.
        EXPECT_EQ(f.frame_ms, 0) << r.what;
    }
}

// Either pointer may be null and the result is then -1. The second call uses a valid offer, so the
// missing record is the sole reason for its failure.
TEST(T38Format, NullArgumentsFail) {
    media_fmt f;
    EXPECT_EQ(get_t38_fmt_from_sdp(nullptr, &f), -1);
    auto sdp = parse(sdp_with("m=image 40000 udptl t38\r\n"));
    ASSERT_TRUE(sdp);
    EXPECT_EQ(get_t38_fmt_from_sdp(sdp.get(), nullptr), -1);
}

}  // namespace
