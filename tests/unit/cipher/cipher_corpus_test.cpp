// The kept fuzz corpora of the cipher decoders, replayed under the sanitizers on
// every test run, with the built-in AVS table and N2C multiplier the corpora
// were made with.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "fuzz/cipher_fuzz_one.h"
#include "fuzz/transport_fuzz_one.h"

namespace {

// Replays stored input files through the cipher decoders and the transport decode path, checking
// the results fixed for named files. corpus loads one directory into a map keyed by file name; a
// directory that cannot be opened yields an empty map, which the size checks in the tests turn
// into a failure. The fixture points ORV_SYSCFG at a file with only a comment line before it loads
// the tables, so the machine's own configuration does not affect the results.
std::map<std::string, std::vector<uint8_t>> corpus(const std::string &name) {
    std::map<std::string, std::vector<uint8_t>> out;
    std::error_code ec;
    for (const auto &e :
         std::filesystem::directory_iterator(std::string(ORV_SOURCE_DIR) + "/tests/fuzz/corpus/" + name, ec)) {
        std::ifstream f(e.path(), std::ios::binary);
        out[e.path().filename().string()] =
            std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }
    return out;
}

class cipher_corpora : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/orv-cipher-corpus.XXXXXX";
        // mkdtemp writes the created name into tmpl itself, so dir_ takes the finished path.
        dir_ = mkdtemp(tmpl) ? tmpl : "/tmp";
        path_ = dir_ + "/syscfg";
        std::ofstream(path_) << "# the built-in cipher tables\n";
        // Copied into a string, because the setenv below may invalidate the pointer from getenv.
        if (const char *old = getenv("ORV_SYSCFG")) saved_ = old;
        setenv("ORV_SYSCFG", path_.c_str(), 1);
        avs_load_table();
        MapSize = 0;
        init_security_map();
        settings_reset();
    }
    void TearDown() override {
        // saved_ stays empty when the variable was not set, so it is removed again rather than
        // left as an empty value.
        if (saved_.empty())
            unsetenv("ORV_SYSCFG");
        else
            setenv("ORV_SYSCFG", saved_.c_str(), 1);
        // The file goes first, since rmdir removes only an empty directory.
        unlink(path_.c_str());
        rmdir(dir_.c_str());
        settings_reset();
    }
    std::string dir_, path_, saved_;
};

TEST_F(cipher_corpora, each_decoder_over_its_corpus_decoding_only_its_own_datagrams) {
    struct {
        const char *name;
        int (*one)(const uint8_t *, size_t);
        // Files without an entry here only have to run through the decoder; their result is not
        // compared.
        std::map<std::string, int> want;  // result of the named seeds
    } rows[] = {
        {"vos", cipher_fuzz::vos_one,
         {{"frame_1001", 1}, {"frame_empty_password", 1}, {"eight_bytes", 0}, {"unknown_number", 0},
          {"identifier_past_end", 0}, {"plain_sip", 0}}},
        {"avs", cipher_fuzz::avs_one, {{"frame", 1}, {"three_hundred", 1}, {"four_bytes", 0}, {"plain_sip", 0}}},
        {"n2c", cipher_fuzz::n2c_one, {{"nine_bytes", 5}, {"eight_bytes", -1}, {"plain_sip", -1}}},
    };
    for (const auto &r : rows) {
        auto files = corpus(r.name);
        ASSERT_GE(files.size(), r.want.size()) << "the kept corpus of " << r.name << " is missing";
        for (const auto &[file, bytes] : files) {
            SCOPED_TRACE(std::string(r.name) + "/" + file);
            int got = r.one(bytes.data(), bytes.size());
            auto w = r.want.find(file);
            if (w != r.want.end()) {
                EXPECT_EQ(got, w->second);
            }
        }
    }
    // The N2C frame of a REGISTER decodes to its length less 4.
    auto n2c = corpus("n2c");
    // The seed nine_bytes above follows the same rule: 9 - 4 = 5.
    EXPECT_EQ(cipher_fuzz::n2c_one(n2c["frame"].data(), n2c["frame"].size()), int(n2c["frame"].size()) - 4);
}

TEST_F(cipher_corpora, the_transport_decode_corpus_runs_clean) {
    auto files = corpus("cipher_decode");
    ASSERT_GE(files.size(), 7u) << "the kept corpus is missing";
    // The order is part of the corpus format: the first byte of a file modulo 7 selects the
    // switch, so a first byte of 9 turns on gi_et263_crypt at index 2. Reordering would run files
    // under another cipher.
    int *switches[] = {&gi_fast_crypt, &gi_rc4_crypt, &gi_et263_crypt, &gi_vos_crypt,
                       &gi_avs_crypt,  &gi_n2c_crypt, &gi_ecm_crypt};
    for (const auto &[file, bytes] : files) {
        SCOPED_TRACE(file);
        // Guards both bytes[0] and size() - 1, which would wrap around for an empty file.
        ASSERT_FALSE(bytes.empty());
        int *on = switches[bytes[0] % 7];
        *on = 1;
        // The selector byte is not part of the datagram. The switch is cleared before the checks,
        // so each file runs with just its own cipher turned on by this loop.
        int rc = transport_fuzz::feed(bytes.data() + 1, bytes.size() - 1);
        *on = 0;
        EXPECT_NE(rc, -2) << "the rig could not be built";
        // fast_odd is the one file that must be rejected, with -1; the others must return 0.
        EXPECT_EQ(rc, file == "fast_odd" ? -1 : 0);
    }
}

}  // namespace
