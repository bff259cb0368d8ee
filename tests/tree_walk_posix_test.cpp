// The tree walk on a real tree in a temporary folder: every kind of entry,
// the order, the output folder inside the source, a folder that cannot be
// read, and a tree deeper than the descriptors the walk may hold.
#include "system/tree_walk.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace wavedemote;

namespace {

const char* kind_name(TreeEntryKind kind) {
    switch (kind) {
    case TreeEntryKind::File:
        return "file";
    case TreeEntryKind::LinkToFile:
        return "link-to-file";
    case TreeEntryKind::LinkToFolder:
        return "link-to-folder";
    case TreeEntryKind::BrokenLink:
        return "broken-link";
    case TreeEntryKind::Special:
        return "special";
    case TreeEntryKind::Unexamined:
        return "unexamined";
    case TreeEntryKind::UnreadableFolder:
        return "unreadable-folder";
    }
    return "?";
}

// Open descriptors of this process.
std::size_t open_descriptors() {
    std::size_t count = 0;
    DIR* fds = ::opendir("/proc/self/fd");
    if (fds == nullptr) {
        return 0;
    }
    while (::readdir(fds) != nullptr) {
        ++count;
    }
    ::closedir(fds);
    return count;
}

// Each entry as "PATH KIND" or "PATH KIND: REASON", in the order told.
struct Told {
    std::vector<std::string> lines;
    std::size_t stop_after = 0;      // 0: never stop
    std::size_t most_descriptors = 0;
    std::string replace_at;          // at this entry, `replaced` is moved away and made anew
    fs::path replaced;
};

bool record(void* context, const TreeEntry& entry) {
    auto* told = static_cast<Told*>(context);
    EXPECT_EQ(std::strlen(entry.path), entry.length);
    EXPECT_EQ(std::string(entry.name), fs::path(entry.path).filename().string()) << entry.path;
    std::string line = std::string(entry.path) + " " + kind_name(entry.kind);
    if (entry.why.failed()) {
        line += ": ";
        line += entry.why.text != nullptr ? entry.why.text : std::strerror(static_cast<int>(entry.why.code));
    }
    told->lines.push_back(line);
    const std::size_t descriptors = open_descriptors();
    if (descriptors > told->most_descriptors) {
        told->most_descriptors = descriptors;
    }
    if (!told->replace_at.empty() && told->replace_at == entry.path) {
        fs::rename(told->replaced, told->replaced.parent_path() / "moved");
        fs::create_directory(told->replaced);
    }
    return told->stop_after == 0 || told->lines.size() < told->stop_after;
}

class TreeWalkTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/tree-walk-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        // Readable by another user, for the run that drops root.
        fs::permissions(root_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
        src_ = root_ / "src";
        fs::create_directory(src_);
    }
    void TearDown() override {
        std::error_code ignored;
        if (fs::exists(src_ / "locked", ignored)) {
            fs::permissions(src_ / "locked", fs::perms::owner_all, ignored);
        }
        fs::remove_all(root_, ignored);
    }

    void put(const std::string& relative, const std::string& content = "x") {
        fs::create_directories((src_ / relative).parent_path());
        std::ofstream(src_ / relative) << content;
    }

    // The walk as this process runs it.
    TreeWalkEnd walk(Told& told, const FileId& skip, Reason& why) {
        return walk_tree(src_.c_str(), skip, record, &told, why);
    }

    fs::path root_;
    fs::path src_;
};

FileId id_of(const fs::path& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
        return FileId{};
    }
    return FileId{true, static_cast<unsigned long long>(status.st_dev),
                  static_cast<unsigned long long>(status.st_ino)};
}

// Every kind of entry, in one sorted walk. Root can read any folder, so as
// root the walk runs in a child that has dropped to another user; its lines
// come back through a pipe.
TEST_F(TreeWalkTest, TellsEveryKindInSortedOrder) {
    put("b.raw");
    put("a.raw");
    put("A.RAW");
    put("sub/c.raw");
    put("sub/deeper/d.raw");
    put("sub/deeper/e.txt");
    put("dst/out.raw");  // the output folder inside the source
    put("locked/hidden.raw");
    fs::create_directory(src_ / "empty");
    fs::create_symlink("a.raw", src_ / "link-file.raw");
    fs::create_symlink("sub", src_ / "link-dir");
    fs::create_symlink("missing.raw", src_ / "dangling.raw");
    fs::create_symlink("loop.raw", src_ / "loop.raw");
    fs::create_symlink("../..", src_ / "sub/up");
    ASSERT_EQ(::mkfifo((src_ / "fifo.raw").c_str(), 0644), 0);
    fs::create_symlink("fifo.raw", src_ / "link-fifo.raw");
    {
        const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
        ASSERT_GE(sock, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string where = (src_ / "sock.raw").string();
        ASSERT_LT(where.size(), sizeof address.sun_path);
        std::memcpy(address.sun_path, where.c_str(), where.size() + 1);
        ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ::close(sock);
    }
    fs::permissions(src_ / "locked", fs::perms::none);
    const FileId skip = id_of(src_ / "dst");
    ASSERT_TRUE(skip.known);

    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(pipe_fds[0]);
        std::string out;
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) {
            out = "could not drop root\n";
        } else {
            Told told;
            Reason why;
            const TreeWalkEnd end = walk_tree(src_.c_str(), skip, record, &told, why);
            out = end == TreeWalkEnd::Done ? "done\n" : "not done\n";
            for (const std::string& line : told.lines) {
                out += line + "\n";
            }
        }
        const ssize_t written = ::write(pipe_fds[1], out.data(), out.size());
        ::_exit(written == static_cast<ssize_t>(out.size()) ? 0 : 1);
    }
    ::close(pipe_fds[1]);
    std::string text;
    char block[4096];
    for (ssize_t got; (got = ::read(pipe_fds[0], block, sizeof block)) > 0;) {
        text.append(block, static_cast<std::size_t>(got));
    }
    ::close(pipe_fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    EXPECT_EQ(text,
              "done\n"
              "A.RAW file\n"
              "a.raw file\n"
              "b.raw file\n"
              "dangling.raw broken-link: No such file or directory\n"
              "fifo.raw special\n"
              "link-dir link-to-folder\n"
              "link-fifo.raw special\n"
              "link-file.raw link-to-file\n"
              "locked unreadable-folder: Permission denied\n"
              "loop.raw broken-link: Too many levels of symbolic links\n"
              "sock.raw special\n"
              "sub/c.raw file\n"
              "sub/deeper/d.raw file\n"
              "sub/deeper/e.txt file\n"
              "sub/up link-to-folder\n");
}

TEST_F(TreeWalkTest, StopsWhenTold) {
    for (const char* name : {"a", "b", "c", "d"}) {
        put(std::string("sub/") + name + ".raw");
    }
    Told told;
    told.stop_after = 3;
    Reason why;
    EXPECT_EQ(walk(told, FileId{}, why), TreeWalkEnd::Stopped);
    EXPECT_EQ(told.lines, (std::vector<std::string>{"sub/a.raw file", "sub/b.raw file", "sub/c.raw file"}));
}

TEST_F(TreeWalkTest, SourceThatIsNoFolderFails) {
    put("file.raw");
    const std::pair<fs::path, int> cases[] = {{src_ / "missing", ENOENT}, {src_ / "file.raw", ENOTDIR}};
    for (const auto& [source, error] : cases) {
        Told told;
        Reason why;
        EXPECT_EQ(walk_tree(source.c_str(), FileId{}, record, &told, why), TreeWalkEnd::Failed);
        EXPECT_EQ(why.code, static_cast<unsigned long>(error)) << source;
        EXPECT_TRUE(told.lines.empty());
    }
    // A link to a folder, given as the source, is followed.
    fs::create_directory(root_ / "real");
    std::ofstream(root_ / "real" / "in.raw") << "x";
    fs::create_symlink("real", root_ / "link");
    Told told;
    Reason why;
    EXPECT_EQ(walk_tree((root_ / "link").c_str(), FileId{}, record, &told, why), TreeWalkEnd::Done);
    EXPECT_EQ(told.lines, (std::vector<std::string>{"in.raw file"}));
}

// A chain of folders far deeper than the walk may hold open, with a file
// at every level after the folder below it: each level is opened again on
// the way back up, and the walk never holds more than its bound.
TEST_F(TreeWalkTest, DeepTreeKeepsDescriptorsBounded) {
    constexpr int kDepth = 40;
    std::vector<std::string> expected;
    std::string folder;
    for (int depth = 0; depth < kDepth; ++depth) {
        folder += "a/";
    }
    put(folder + "z.raw");
    for (std::string at = folder; !at.empty(); at.resize(at.size() - 2)) {
        expected.push_back(at + "z.raw file");
        put(at.substr(0, at.size() - 2) + "z.raw");
    }
    expected.push_back("z.raw file");

    const std::size_t before = open_descriptors();
    Told told;
    Reason why;
    EXPECT_EQ(walk(told, FileId{}, why), TreeWalkEnd::Done);
    EXPECT_EQ(told.lines, expected);
    EXPECT_LE(told.most_descriptors, before + kTreeWalkHeldFolders);
    EXPECT_EQ(open_descriptors(), before) << "every descriptor closed at the end";
}

// A folder replaced by another while the walk is below it is not taken for
// it on the way back: what it still held is told as unreadable.
TEST_F(TreeWalkTest, FolderReplacedWhileWalkedIsNotEntered) {
    constexpr int kDepth = 20;
    std::string folder;
    for (int depth = 0; depth < kDepth; ++depth) {
        folder += "a/";
    }
    put(folder + "deepest.raw");
    put("a/a/z.raw");
    put("a/z.raw");
    put("z.raw");
    Told told;
    told.replace_at = folder + "deepest.raw";
    told.replaced = src_ / "a" / "a";
    Reason why;
    EXPECT_EQ(walk(told, FileId{}, why), TreeWalkEnd::Done);
    ASSERT_GE(told.lines.size(), 4u);
    EXPECT_EQ(told.lines.front(), folder + "deepest.raw file");
    const std::vector<std::string> tail(told.lines.end() - 3, told.lines.end());
    EXPECT_EQ(tail, (std::vector<std::string>{
                        "a/a unreadable-folder: the folder was replaced while it was walked",
                        "a/z.raw file", "z.raw file"}));
    for (const std::string& line : told.lines) {
        EXPECT_EQ(line.find("a/a/z.raw"), std::string::npos) << "the new a/a is not the old one";
    }
}

}  // namespace
