/*
 * Exercises a key=value settings store through its read, write and lookup functions, using a real
 * file in a temporary directory made anew for each test. The ORV_SYSCFG variable joins the two
 * halves: the fixture points it at the file, so getsyscfg, which takes no path, looks in the same
 * file that syscfg_read and syscfg_write are given by path. Tests either plant raw bytes to probe
 * the parser, or store entries with syscfg_write and then check the values, mode, owner and
 * directory contents left on disk. A test that stores elsewhere must repoint the variable before
 * looking anything up.
 */
#include "phone/syscfg.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <string>

namespace {

class SyscfgTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp overwrites the X's in place, so the template has to be a writable array and not
        // a string literal.
        char tmpl[] = "/tmp/orv-syscfg-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        path_ = dir_ + "/syscfg";
        setenv("ORV_SYSCFG", path_.c_str(), 1);
    }
    void TearDown() override {
        unsetenv("ORV_SYSCFG");
        std::string cmd = "rm -rf '" + dir_ + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    // The names in a directory, without "." and "..".
    static std::set<std::string> names_in(const std::string &dir) {
        // A set makes comparisons independent of readdir order. A directory that cannot be opened
        // gives the same empty result as an empty one.
        std::set<std::string> out;
        if (DIR *d = opendir(dir.c_str())) {
            while (dirent *e = readdir(d))
                if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) out.insert(e->d_name);
            closedir(d);
        }
        return out;
    }
    void write_raw(const std::string &bytes) {
        // Opening truncates what was there, and the stream closes on return, so the bytes are in
        // the file before the next lookup.
        std::ofstream f(path_, std::ios::binary);
        f << bytes;
    }
    std::string dir_, path_;
};

TEST_F(SyscfgTest, ValuesAreTheRestOfTheLineVerbatim) {
    write_raw(
        "# comment\n"
        "\n"
        "   \n"
        "SIP_SERVER=127.0.0.1\n"
        "SIP_DISPLAY= Alice = A \r\n"
        "EMPTY=\n"
        "DUP=first\n"
        "DUP=second\n"
        "LAST=no newline");
    // The key ends at the first '=' and the value loses only the '\n': "SIP_DISPLAY= Alice = A
    // \r\n" keeps its leading space, the second '=' and the '\r'. The last duplicate wins, and an
    // empty value differs from a missing key, which gives nullopt.
    struct {
        const char *key;
        std::optional<std::string> want;
    } cases[] = {
        {"SIP_SERVER", "127.0.0.1"},
        {"SIP_DISPLAY", " Alice = A \r"},
        {"EMPTY", ""},
        {"DUP", "second"},
        {"LAST", "no newline"},
        {"MISSING", std::nullopt},
        {"# comment", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto &c : cases) EXPECT_EQ(getsyscfg(c.key), c.want) << c.key;
}

TEST_F(SyscfgTest, MissingFileIsAnEmptyStore) {
    EXPECT_EQ(getsyscfg("ANY"), std::nullopt);
    std::vector<std::pair<std::string, std::string>> all;
    EXPECT_EQ(syscfg_read(path_, &all), -1);
}

TEST_F(SyscfgTest, JunkAndOverlongLinesAreSkippedNotFatal) {
    std::string junk;
    // 37 is odd, so each run of 256 steps yields every byte value once. The junk therefore holds
    // newlines, NULs and '=' signs, sixteen times over.
    for (int i = 0; i < 4096; ++i) junk.push_back(static_cast<char>((i * 37) & 0xff));
    std::string overlong(1 << 20, 'x');
    // A stands before the junk and C after the bad lines, so finding both shows that parsing
    // resumes. The NUL is added as a separate string because inside a literal it would end the
    // text.
    write_raw("A=1\n" + junk + "\nB" + overlong + "=2\nNUL=a" + std::string(1, '\0') + "b\n=novalue\nnoequals\nC=3");
    EXPECT_EQ(getsyscfg("A"), "1");
    EXPECT_EQ(getsyscfg("C"), "3");
    EXPECT_EQ(getsyscfg("NUL"), std::nullopt);
    std::vector<std::pair<std::string, std::string>> all;
    ASSERT_EQ(syscfg_read(path_, &all), 0);
    // The junk may by chance hold lines that parse, so no count is expected, only that whatever
    // comes back has a valid key.
    for (const auto &e : all) EXPECT_TRUE(syscfg_valid_key(e.first.c_str())) << e.first;
}

TEST_F(SyscfgTest, WriteReplacesAtomicallyWithoutWorldBits) {
    write_raw("OLD=1\n");
    ASSERT_EQ(chmod(path_.c_str(), 0644), 0);
    std::vector<std::pair<std::string, std::string>> entries = {{"SIP_PASSWORD", "s e=cret"}, {"K", ""}};
    ASSERT_EQ(syscfg_write(path_, entries), 0);
    struct stat st {};
    ASSERT_EQ(stat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(getsyscfg("SIP_PASSWORD"), "s e=cret");
    EXPECT_EQ(getsyscfg("K"), "");
    EXPECT_EQ(getsyscfg("OLD"), std::nullopt);
    std::vector<std::pair<std::string, std::string>> back;
    ASSERT_EQ(syscfg_read(path_, &back), 0);
    EXPECT_EQ(back, entries);
}

// A store that exists keeps its mode through a write, less any write bit for
// group or others and any bit for others; a new store is the owner's alone.
TEST_F(SyscfgTest, WriteKeepsTheModeNeverAddingWriteOrWorldBits) {
    // Each expected mode is before & 0640: 0660 loses group write, 0777 also loses the execute
    // bits, and 0400 does not gain owner write.
    const struct {
        mode_t before;
        mode_t after;
    } cases[] = {
        {0600, 0600}, {0640, 0640}, {0644, 0640}, {0660, 0640},
        {0666, 0640}, {0400, 0400}, {0440, 0440}, {0777, 0640},
    };
    for (const auto &c : cases) {
        write_raw("A=1\n");
        ASSERT_EQ(chmod(path_.c_str(), c.before), 0);
        ASSERT_EQ(syscfg_write(path_, {{"A", "2"}}), 0);
        struct stat st {};
        ASSERT_EQ(stat(path_.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.after) << std::oct << "from 0" << c.before;
        EXPECT_EQ(getsyscfg("A"), "2");
        // Each round needs a new file: without root, write_raw could not open a store left at 0400
        // for writing.
        ASSERT_EQ(unlink(path_.c_str()), 0);
    }
    std::string fresh = dir_ + "/new/syscfg";
    ASSERT_EQ(syscfg_write(fresh, {{"A", "1"}}), 0);
    struct stat st {};
    ASSERT_EQ(stat(fresh.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// root edits the store that the daemon's group reads: owner and group stay.
TEST_F(SyscfgTest, WriteKeepsTheOwnerAndGroup) {
    if (geteuid() != 0) GTEST_SKIP() << "changing a file's owner needs root";
    write_raw("A=1\n");
    const uid_t uid = 4242;
    const gid_t gid = 4343;
    ASSERT_EQ(chown(path_.c_str(), uid, gid), 0);
    ASSERT_EQ(chmod(path_.c_str(), 0640), 0);
    ASSERT_EQ(syscfg_write(path_, {{"A", "2"}}), 0);
    struct stat st {};
    ASSERT_EQ(stat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, uid);
    EXPECT_EQ(st.st_gid, gid);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

// A write that fails, before the file is made or when the finished file cannot
// be renamed into place (the store's path is a directory), fails whole: the
// old store is untouched and no temporary file is left beside it.
TEST_F(SyscfgTest, FailedWriteLeavesTheStoreAndNoTemporaryFile) {
    write_raw("KEEP=1\n");
    using entries = std::vector<std::pair<std::string, std::string>>;
    const std::string onto_dir = dir_ + "/store.d";
    ASSERT_EQ(mkdir(onto_dir.c_str(), 0700), 0);
    const std::string onto_full_dir = dir_ + "/full.d";
    ASSERT_EQ(mkdir(onto_full_dir.c_str(), 0700), 0);
    std::ofstream(onto_full_dir + "/inside") << "x\n";
    // The first six rows hold a bad key or value, the last two fail because a file cannot be
    // renamed onto a directory, even an empty one. The NUL row passes an explicit length of 3,
    // since the constructor would otherwise stop at "x".
    const struct {
        const char *what;
        std::string path;
        entries write;
    } cases[] = {
        {"value that would inject a line", path_, {{"A", "x\nINJECTED=1"}}},
        {"key with '='", path_, {{"A=B", "x"}}},
        {"empty key", path_, {{"", "x"}}},
        {"key with a space", path_, {{"A B", "x"}}},
        {"key starting a comment", path_, {{"#A", "x"}}},
        {"value with a NUL", path_, {{"A", std::string("x\0y", 3)}}},
        {"path is an empty directory", onto_dir, {{"A", "1"}}},
        {"path is a directory with files", onto_full_dir, {{"SIP_PASSWORD", "secret"}}},
    };
    // Taken after both directories exist and compared in each round, so a leftover file is pinned
    // to the row that made it.
    const std::set<std::string> before = names_in(dir_);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(syscfg_write(c.path, c.write), -1);
        EXPECT_EQ(getsyscfg("KEEP"), "1");
        EXPECT_EQ(names_in(dir_), before);
    }
    // names_in does not descend, so the file inside the full directory needs its own check.
    EXPECT_EQ(names_in(onto_full_dir), std::set<std::string>{"inside"});
}

TEST_F(SyscfgTest, WriteCreatesTheDirectory) {
    std::string nested = dir_ + "/a/b/syscfg";
    ASSERT_EQ(syscfg_write(nested, {{"X", "1"}}), 0);
    // The fixture's variable still names the unnested path, where no file exists.
    setenv("ORV_SYSCFG", nested.c_str(), 1);
    EXPECT_EQ(getsyscfg("X"), "1");
}

}  // namespace
