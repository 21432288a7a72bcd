// orv-syscfg, the provisioning tool of the configuration store: commands, exit
// codes, verbatim values, refused keys and values, and replacement of the store in
// one rename with private permissions.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <string>
#include <vector>

#include "harness.h"

namespace orvtest {
namespace {

class SyscfgToolTest : public ::testing::Test {
protected:
    run_result tool(const std::vector<std::string> &args) {
        Process::options o;
        o.argv = {bin_path("orv-syscfg")};
        o.argv.insert(o.argv.end(), args.begin(), args.end());
        o.env = {{"ORV_SYSCFG", store_}};
        return run(o);
    }
    // Runs the tool and expects it to succeed.
    void ok(const std::vector<std::string> &args) {
        run_result r = tool(args);
        ASSERT_EQ(r.code(), 0) << args[0] << ": " << r.err;
    }
    std::vector<std::string> dir_entries() {
        std::vector<std::string> names;
        DIR *d = opendir(dir_.path().c_str());
        if (!d) return names;
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.') names.emplace_back(e->d_name);
        closedir(d);
        return names;
    }

    TempDir dir_{"orv-syscfg-tool"};
    std::string store_ = dir_.file("syscfg");
};

TEST_F(SyscfgToolTest, SetGetUnsetListRoundTrip) {
    // A store that does not exist yet is empty.
    run_result r = tool({"list"});
    EXPECT_EQ(r.code(), 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(tool({"get", "SIP_SERVER"}).code(), 1);

    ASSERT_NO_FATAL_FAILURE(ok({"set", "SIP_SERVER", "127.0.0.1"}));
    ASSERT_NO_FATAL_FAILURE(ok({"set", "SIP_LINE1_PASSWORD", " pass = word  with  spaces "}));
    ASSERT_NO_FATAL_FAILURE(ok({"set", "SIP_EMPTY", ""}));
    ASSERT_NO_FATAL_FAILURE(ok({"set", "@eth0_ip", "127.0.0.5"}));

    r = tool({"get", "SIP_LINE1_PASSWORD"});
    EXPECT_EQ(r.code(), 0);
    EXPECT_EQ(r.out, " pass = word  with  spaces \n");
    r = tool({"get", "SIP_EMPTY"});
    EXPECT_EQ(r.code(), 0) << "an empty value is still present";
    EXPECT_EQ(r.out, "\n");

    // Replacing keeps the place in the file; nothing is duplicated.
    ASSERT_NO_FATAL_FAILURE(ok({"set", "SIP_SERVER", "127.0.0.2"}));
    r = tool({"list"});
    EXPECT_EQ(r.code(), 0);
    EXPECT_EQ(r.out,
              "SIP_SERVER=127.0.0.2\n"
              "SIP_LINE1_PASSWORD= pass = word  with  spaces \n"
              "SIP_EMPTY=\n"
              "@eth0_ip=127.0.0.5\n");
    EXPECT_EQ(read_file(store_), r.out);

    ASSERT_NO_FATAL_FAILURE(ok({"unset", "SIP_SERVER"}));
    r = tool({"get", "SIP_SERVER"});
    EXPECT_EQ(r.code(), 1);
    EXPECT_EQ(r.out, "");
    // Removing what is not there is no error and leaves the store as it was.
    ASSERT_NO_FATAL_FAILURE(ok({"unset", "SIP_SERVER"}));
    EXPECT_EQ(read_file(store_),
              "SIP_LINE1_PASSWORD= pass = word  with  spaces \n"
              "SIP_EMPTY=\n"
              "@eth0_ip=127.0.0.5\n");
}

TEST_F(SyscfgToolTest, ReplacesTheStoreInOneRenameWithoutWorldBits) {
    // A store that a careless hand left readable by all.
    ASSERT_TRUE(write_file(store_, "SIP_SERVER=127.0.0.1\nSIP_LINE1_PASSWORD=secret\n", 0644));
    ASSERT_EQ(file_mode(store_), 0644);
    struct stat before;
    ASSERT_EQ(stat(store_.c_str(), &before), 0);
    // A reader that has the old store open keeps reading the old store whole.
    int old_fd = open(store_.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(old_fd, 0);

    ASSERT_NO_FATAL_FAILURE(ok({"set", "SIP_LINE1_PASSWORD", "new secret"}));

    // The group keeps reading it, the world no longer does.
    EXPECT_EQ(file_mode(store_), 0640);
    struct stat after;
    ASSERT_EQ(stat(store_.c_str(), &after), 0);
    EXPECT_NE(before.st_ino, after.st_ino) << "the store was rewritten in place, not replaced";
    char buf[256];
    ssize_t n = pread(old_fd, buf, sizeof(buf), 0);
    close(old_fd);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), "SIP_SERVER=127.0.0.1\nSIP_LINE1_PASSWORD=secret\n");
    EXPECT_EQ(read_file(store_), "SIP_SERVER=127.0.0.1\nSIP_LINE1_PASSWORD=new secret\n");
    // No temporary file is left behind.
    EXPECT_EQ(dir_entries(), std::vector<std::string>{"syscfg"});

    // A store the tool creates is private from the start; group write goes on unset.
    ASSERT_EQ(unlink(store_.c_str()), 0);
    ASSERT_NO_FATAL_FAILURE(ok({"set", "SIP_LINE2_PASSWORD", "x"}));
    EXPECT_EQ(file_mode(store_), 0600);
    ASSERT_EQ(chmod(store_.c_str(), 0664), 0);
    ASSERT_NO_FATAL_FAILURE(ok({"unset", "SIP_LINE2_PASSWORD"}));
    EXPECT_EQ(file_mode(store_), 0640);
    EXPECT_EQ(read_file(store_), "");
}

// Bad arguments: usage on standard error, exit 2, and the store untouched, so a key
// or value can never smuggle in a line of its own.
TEST_F(SyscfgToolTest, BadArgumentsAreRefusedAndChangeNothing) {
    const std::string original = "SIP_SERVER=127.0.0.1\n";
    ASSERT_TRUE(write_file(store_, original, 0600));
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"frob"},
        {"get"},
        {"get", "A", "B"},
        {"set", "A"},
        {"set", "A", "1", "2"},
        {"unset"},
        {"list", "x"},
        {"set", "", "1"},
        {"set", "A=B", "1"},
        {"set", "A B", "1"},
        {"set", "#A", "1"},
        {"set", "A\nSIP_SERVER", "6.6.6.6"},
        {"set", "A\tB", "1"},
        {"set", "SIP_SERVER", "127.0.0.9\nSIP_PROXY=6.6.6.6"},
        {"set", "K\xc3\xa9", "1"},
        {"get", "A=B"},
        {"unset", "A\n"},
    };
    for (const auto &args : cases) {
        std::string shown;
        for (const auto &a : args) shown += "[" + a + "]";
        SCOPED_TRACE(shown);
        run_result r = tool(args);
        EXPECT_EQ(r.code(), 2);
        EXPECT_NE(r.err.find("usage: orv-syscfg"), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(read_file(store_), original);
    }
    run_result help = tool({"--help"});
    EXPECT_EQ(help.code(), 0);
    EXPECT_NE(help.out.find("usage: orv-syscfg"), std::string::npos);
}

// A damaged store: list shows the settings that can be read, get finds them, and a
// change writes back only well-formed lines.
TEST_F(SyscfgToolTest, DamagedStoreIsReadAroundTheJunk) {
    std::string junk;
    junk += std::string("\x01\x02\xff\xfe garbage without equals\n");
    junk += "SIP_SERVER=127.0.0.1\n";
    junk += std::string(1 << 20, 'z') + "=overlong\n";
    junk += "=novalue\n# comment\n";
    junk += "SIP_SERVER=127.0.0.3\n";
    junk += "SIP_PROXY=127.0.0.4";  // no trailing newline
    ASSERT_TRUE(write_file(store_, junk, 0600));

    run_result r = tool({"list"});
    EXPECT_EQ(r.code(), 0) << r.err;
    EXPECT_EQ(r.out, "SIP_SERVER=127.0.0.3\nSIP_PROXY=127.0.0.4\n");
    r = tool({"get", "SIP_PROXY"});
    EXPECT_EQ(r.code(), 0);
    EXPECT_EQ(r.out, "127.0.0.4\n");

    ASSERT_NO_FATAL_FAILURE(ok({"set", "SIP_DOMAIN", "example.test"}));
    EXPECT_EQ(read_file(store_), "SIP_SERVER=127.0.0.3\nSIP_PROXY=127.0.0.4\nSIP_DOMAIN=example.test\n");
}

// A store path that cannot be looked at is an error (3), not an absent key or an
// empty store, and nothing is written.
TEST_F(SyscfgToolTest, UnreachableStoreIsAnError) {
    ASSERT_TRUE(write_file(dir_.file("plain"), "not a directory\n"));
    store_ = dir_.file("plain") + "/syscfg";
    for (const auto &args : std::vector<std::vector<std::string>>{
             {"get", "SIP_SERVER"}, {"list"}, {"set", "SIP_SERVER", "127.0.0.1"}, {"unset", "SIP_SERVER"}}) {
        SCOPED_TRACE(args[0]);
        run_result r = tool(args);
        EXPECT_EQ(r.code(), 3) << r.err;
        EXPECT_NE(r.err.find("orv-syscfg:"), std::string::npos);
    }
    EXPECT_EQ(read_file(dir_.file("plain")), "not a directory\n");
}

// A NUL byte cannot be part of a key given to the store, so a line whose key holds
// one is malformed: it must neither be listed (as a key cut short at the NUL) nor
// written back.
TEST_F(SyscfgToolTest, KeyWithNulByteIsMalformed) {
    ASSERT_TRUE(write_file(store_, std::string("SIP_SERVER\0X=6.6.6.6\nSIP_PROXY=127.0.0.4\n", 41), 0600));
    run_result r = tool({"list"});
    EXPECT_EQ(r.code(), 0) << r.err;
    EXPECT_EQ(r.out, "SIP_PROXY=127.0.0.4\n");
    ASSERT_NO_FATAL_FAILURE(ok({"set", "SIP_DOMAIN", "example.test"}));
    EXPECT_EQ(read_file(store_), "SIP_PROXY=127.0.0.4\nSIP_DOMAIN=example.test\n");
}

}  // namespace
}  // namespace orvtest
