// What the tree run asks of a POSIX system, on real folders in a temporary
// directory.
#include "system/tree_system.h"

#include <gtest/gtest.h>

#include <cstdint>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace wavedemote;

namespace {

class TreeSystemPosix : public ::testing::Test {
protected:
    void SetUp() override {
        const char* tmp = std::getenv("TMPDIR");
        // An empty TMPDIR counts as unset; otherwise the folder would be made directly under the
        // root of the file system.
        std::string name = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/tree-system-XXXXXX";
        ASSERT_NE(::mkdtemp(&name[0]), nullptr);
        root = name;
    }
    void TearDown() override {
        const std::string command = "rm -rf '" + root + "'";
        EXPECT_EQ(std::system(command.c_str()), 0);
    }
    std::string path(const char* name) const { return root + "/" + name; }
    // Makes an empty file with a chosen modification time. The nanoseconds are fixed at 500, so
    // two files given the same seconds have exactly equal times, which the "same" case below
    // needs.
    void file(const char* name, long seconds) const {
        const int handle = ::open(path(name).c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
        ASSERT_GE(handle, 0);
        ::close(handle);
        struct timespec times[2] = {{seconds, 500}, {seconds, 500}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path(name).c_str(), times, 0), 0);
    }
    std::string root;
};

TEST_F(TreeSystemPosix, MakeFolderTellsMadeFromThereAndFromNotPossible) {
    Reason why;
    EXPECT_EQ(make_folder(path("a").c_str(), why), FolderMade::Made);
    EXPECT_EQ(make_folder(path("a").c_str(), why), FolderMade::Existed);
    ASSERT_EQ(::symlink("a", path("link").c_str()), 0);
    EXPECT_EQ(make_folder(path("link").c_str(), why), FolderMade::Existed) << "a link to a folder is that folder";
    // Here x does not exist, which is told apart from a parent that exists but is a plain file, as
    // in "plain/z" below: the first can be cured by making the parent, the second cannot.
    EXPECT_EQ(make_folder(path("x/y").c_str(), why), FolderMade::ParentMissing);
    file("plain", 1);
    // Cleared so that the code checked next comes from this call and not from an earlier one.
    why = Reason{};
    // mkdir itself reports EEXIST for any existing name, so telling Existed from Failed, with
    // ENOTDIR as the code, takes a look at what stands there.
    EXPECT_EQ(make_folder(path("plain").c_str(), why), FolderMade::Failed);
    EXPECT_EQ(why.code, static_cast<unsigned long>(ENOTDIR));
    why = Reason{};
    EXPECT_EQ(make_folder(path("plain/z").c_str(), why), FolderMade::Failed);
    EXPECT_EQ(why.code, static_cast<unsigned long>(ENOTDIR));
}

TEST_F(TreeSystemPosix, OutputIsUpToDateWhenNotOlderThanItsInput) {
    struct Case {
        const char* output;
        bool expected;
    };
    file("in", 1000);
    file("same", 1000);
    file("newer", 2000);
    file("older", 999);
    ASSERT_EQ(::mkdir(path("folder").c_str(), 0755), 0);
    ASSERT_EQ(::symlink("newer", path("link-to-newer").c_str()), 0);
    // With the input at 1000, an output at 1000 or 2000 passes and one at 999 does not. The folder
    // was made just now and so is newer than the input, yet it is no output file and gives false.
    // The link counts by the file it leads to.
    const Case cases[] = {{"same", true},    {"newer", true},         {"older", false},
                          {"missing", false}, {"folder", false},       {"link-to-newer", true}};
    for (const Case& c : cases) {
        EXPECT_EQ(output_is_up_to_date(path("in").c_str(), path(c.output).c_str()), c.expected) << c.output;
    }
    // Without an input there is nothing to compare with, so even an existing output is not up to
    // date.
    EXPECT_FALSE(output_is_up_to_date(path("no-input").c_str(), path("newer").c_str()));
}

TEST_F(TreeSystemPosix, SameFolderSeesThroughOtherSpellingsAndLinks) {
    ASSERT_EQ(::mkdir(path("src").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(path("dst").c_str(), 0755), 0);
    ASSERT_EQ(::symlink("src", path("alias").c_str()), 0);
    EXPECT_TRUE(same_folder(path("src").c_str(), path("src/.").c_str()));
    // Comparing the path texts would fail here: the path goes through dst, back up, and then
    // through a link to src.
    EXPECT_TRUE(same_folder(path("src").c_str(), path("dst/../alias/").c_str()));
    EXPECT_FALSE(same_folder(path("src").c_str(), path("dst").c_str()));
    EXPECT_FALSE(same_folder(path("src").c_str(), path("missing").c_str()));
    // The two start out different, so the equality below cannot come from values that were never
    // written.
    std::uint64_t one = 0;
    std::uint64_t other = 1;
    ASSERT_FALSE(folder_file_system(path("src").c_str(), one).failed());
    ASSERT_FALSE(folder_file_system(path("dst").c_str(), other).failed());
    EXPECT_EQ(one, other);
    EXPECT_TRUE(folder_file_system(path("missing").c_str(), one).failed());
}

TEST(TreeSystemLimits, ProcessorsAndOpenFilesAreTheProcesssOwn) {
    const unsigned processors = usable_processors();
    EXPECT_GE(processors, 1U);
    const unsigned hardware = std::thread::hardware_concurrency();
    // hardware_concurrency may return 0 when the number is unknown, which gives no upper bound to
    // check.
    if (hardware != 0) {
        EXPECT_LE(processors, hardware);
    }
    struct rlimit limit {};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    // A low soft limit is raised toward the hard one, as far as a run can use.
    const struct rlimit lower = {64, limit.rlim_max};
    // Only the soft limit is lowered. The hard one keeps its value, so the process may raise the
    // soft limit again without privilege.
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lower), 0);
    // The smaller of the hard limit and 16384: a hard limit of 4096 gives 4096, one of 1048576
    // gives 16384.
    const std::uint64_t wanted = limit.rlim_max < 16384 ? limit.rlim_max : 16384;
    EXPECT_EQ(open_file_limit(), wanted);
    // Read back from the system, since open_file_limit has to raise the limit and not merely
    // return the number.
    struct rlimit now {};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &now), 0);
    EXPECT_EQ(now.rlim_cur, wanted);
    // Limits belong to the whole process, so the first values are put back for the tests that run
    // after this one.
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
    // A hard limit stays: in a child, since it cannot be raised again.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const struct rlimit both = {64, 64};
        // The limits are set before open_file_limit runs, and with both at 64 there is no room to
        // raise, so 64 has to come back. The result travels in the exit status, and _exit keeps
        // the child from running the exit handlers and flushing the buffers it shares by copy with
        // the test process.
        _exit(setrlimit(RLIMIT_NOFILE, &both) == 0 && open_file_limit() == 64 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // WEXITSTATUS means something only after a normal exit, so a child ended by a signal fails on
    // the first half.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
