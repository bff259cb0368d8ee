// The tree run's two sources on real files: the walk yields the .raw files
// below SRC in order, the failures among them, and passes by DST inside
// SRC; the list yields its paths, refusing those that lead out of SRC.
#include "campaign/tree_sources.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace wavedemote;

namespace {

// Gives the words the expected lists below are written in. The switch has no default, so "?" comes
// back only for a value outside the listed kinds, and it matches no expected line.
const char* kind_name(EntryKind kind) {
    switch (kind) {
    case EntryKind::Regular:
        return "file";
    case EntryKind::LinkToFile:
        return "link-to-file";
    case EntryKind::DanglingLink:
        return "dangling";
    case EntryKind::NotRegular:
        return "not-regular";
    case EntryKind::UnreadableFolder:
        return "unreadable-folder";
    case EntryKind::UnreadableList:
        return "unreadable-list";
    case EntryKind::Refused:
        return "refused";
    }
    return "?";
}

// Pulls entries until next returns false and turns each into "kind path", with ": reason" added
// when the entry carries one. One entry object serves all calls, so a source has to clear the
// reason of a refused entry before it yields a good one; the case "nul in a line" would show a
// stale reason after "file c".
std::vector<std::string> drain(const JobSource& source) {
    std::vector<std::string> told;
    JobEntry entry;
    while (source.next(source.context, entry)) {
        std::string line = std::string(kind_name(entry.kind)) + " " + entry.relative_path;
        if (entry.why.text != nullptr) {
            line += std::string(": ") + entry.why.text;
        }
        told.push_back(line);
    }
    return told;
}

class TreeSources : public ::testing::Test {
protected:
    void SetUp() override {
        const char* base = std::getenv("TMPDIR");
        // mkdtemp overwrites the six X characters in place, so the pattern has to be a writable
        // string, and root_ is taken from it only after the call.
        std::string pattern = std::string(base != nullptr ? base : "/tmp") + "/sources.XXXXXX";
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
    }
    void TearDown() override { fs::remove_all(root_); }
    // Makes the missing parent folders first, since an ofstream creates a file but no folder. The
    // temporary stream is closed at the end of its statement.
    void touch(const fs::path& path) {
        fs::create_directories(path.parent_path());
        std::ofstream(path) << "x";
    }
    fs::path root_;
};

TEST_F(TreeSources, TheWalkYieldsRawFilesAndTheFailuresAmongThem) {
    const fs::path src = root_ / "src";
    touch(src / "a.raw");
    touch(src / "B.RAW");
    touch(src / "notes.txt");
    touch(src / "sub" / "c.Raw");
    // The expected list names neither this link nor anything beneath it: a link to a folder is not
    // entered, and its .raw name does not make it a failure.
    fs::create_directory_symlink(src / "sub", src / "linked-folder.raw");
    fs::create_symlink(src / "a.raw", src / "link.raw");
    fs::create_symlink(root_ / "nowhere", src / "dangling.raw");
    // Of the two dangling links only the one named .raw is expected, so a broken link counts as a
    // failure only where its name would have been converted.
    fs::create_symlink(root_ / "nowhere", src / "dangling.txt");
    // Opening a FIFO for reading waits for a writer by default, so a job has to learn from the
    // kind that this is no regular file.
    ASSERT_EQ(::mkfifo((src / "pipe.raw").c_str(), 0600), 0);
    // DST inside SRC, made after the walk is opened, as the run makes it.
    Reason why;
    WalkSource* walk = open_walk_source(src.c_str(), (src / "out").c_str(), why);
    ASSERT_NE(walk, nullptr);
    touch(src / "out" / "x.raw");
    // The order is by byte value, not by letter: B (66) comes before a (97). The suffix matches in
    // any case, as .RAW and .Raw show.
    const std::vector<std::string> expected = {
        "file B.RAW", "file a.raw", "dangling dangling.raw", "link-to-file link.raw",
        "not-regular pipe.raw", "file sub/c.Raw",
    };
    EXPECT_EQ(drain(walk_job_source(*walk)), expected);
    close_walk_source(walk);
}

TEST_F(TreeSources, AWalkOfNoFolderIsRefused) {
    touch(root_ / "file");
    Reason why;
    EXPECT_EQ(open_walk_source((root_ / "missing").c_str(), root_.c_str(), why), nullptr);
    EXPECT_TRUE(why.failed());
    // A path that exists but is a plain file has to fail at opening too, not give an empty walk.
    EXPECT_EQ(open_walk_source((root_ / "file").c_str(), root_.c_str(), why), nullptr);
    EXPECT_TRUE(why.failed());
}

TEST_F(TreeSources, TheListYieldsItsPathsAndRefusesThoseOutOfSrc) {
    struct Case {
        const char* name;
        std::string list;
        bool null_separated;
        std::vector<std::string> told;
    };
    // In line mode "./sub/b.txt" loses its "./", the empty line yields nothing and "c\r" loses its
    // "\r". In NUL mode a newline belongs to the path, so "x\ny" stays whole. The lengths 14 and 6
    // keep the NUL bytes that a plain literal would end at. Only a whole ".." component leads out,
    // so "..x/ok.raw" passes, while "sub/..", which ends at SRC itself, is refused. None of the
    // listed files is created, so "file" here does not mean that one was found.
    const Case cases[] = {
        {"lines", "a.raw\n./sub/b.txt\n\nc\r\n", false, {"file a.raw", "file sub/b.txt", "file c"}},
        {"nul", std::string("a b.raw\0./x\ny\0", 14), true, {"file a b.raw", "file x\ny"}},
        {"out of src",
         "/etc/passwd\n../up.raw\nsub/../../up.raw\n..x/ok.raw\nsub/..\n",
         false,
         {"refused /etc/passwd: the listed path is not relative to SRC",
          "refused ../up.raw: the listed path leads out of SRC",
          "refused sub/../../up.raw: the listed path leads out of SRC", "file ..x/ok.raw",
          "refused sub/..: the listed path leads out of SRC"}},
        {"nul in a line", std::string("a\0b\nc\n", 6), false,
         {"refused a: the listed path holds a NUL byte", "file c"}},
        {"last without its end", "a\nb", false, {"file a", "file b"}},
    };
    for (const Case& c : cases) {
        const fs::path list = root_ / "list";
        // Binary mode keeps the bytes as given, and the temporary stream is closed here, so the
        // whole list is on disk before it is opened below. Each case replaces the list of the one
        // before.
        std::ofstream(list, std::ios::binary) << c.list;
        Reason why;
        ListSource* source = open_list_source(list.c_str(), c.null_separated, why);
        ASSERT_NE(source, nullptr) << c.name;
        EXPECT_EQ(drain(list_job_source(*source)), c.told) << c.name;
        close_list_source(source);
    }
    Reason why;
    EXPECT_EQ(open_list_source((root_ / "missing").c_str(), false, why), nullptr);
    EXPECT_TRUE(why.failed());
}

}  // namespace
