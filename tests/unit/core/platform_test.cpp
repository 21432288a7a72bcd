// What the daemon and its tests take for granted of the C library on every build,
// the 32-bit ARM one included.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/types.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <string>

namespace {

// A directory under the source tree, so the test sees the same file system the
// build does (ext4 here hands out 64-bit directory cookies).
std::string source_dir() { return ORV_SOURCE_DIR "/src/core"; }

// Every name readdir yields for `dir`, and errno after the last call.
std::set<std::string> list(const std::string &dir, int *err) {
    std::set<std::string> names;
    *err = -1;
    DIR *d = opendir(dir.c_str());
    if (!d) return names;
    errno = 0;
    while (dirent *e = readdir(d)) names.insert(e->d_name);
    *err = errno;
    closedir(d);
    return names;
}

}  // namespace

// Without large-file support a 32-bit readdir fails with EOVERFLOW as soon as
// the file system's directory offsets do not fit in 32 bits, and it looks like an
// empty directory to code that does not check errno.
TEST(Platform, FileOffsetsAreSixtyFourBits) { EXPECT_EQ(sizeof(off_t), 8u); }

TEST(Platform, ReaddirListsARealDirectory) {
    int err = 0;
    std::set<std::string> names = list(source_dir(), &err);
    EXPECT_EQ(err, 0) << strerror(err);
    EXPECT_TRUE(names.count("main.cpp"));
    EXPECT_TRUE(names.count("klist.h"));
}
