// Where OUT leads: a new file, an old one, links, hard links, files and
// directories this user may not write, sticky and append-only directories.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <ostream>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "cli_support.h"

namespace fs = std::filesystem;

namespace {

using namespace wavedemote_tests;

// Where OUT leads. Each situation is run four times: to succeed, to fail by
// a read error in the data section (injected with strace), to fail by a
// write error there (a file-size limit, which hits whatever file the tool
// writes), and with an input that is one-byte text already, which is refused
// before OUT is opened. OUT must end as the complete conversion or as it was
// before.

// CloseFails: the checked close of a file written in place fails.
enum class Ending { Converted, ReadFails, WriteFails, CloseFails, Refused };

const char* ending_name(Ending ending) {
    switch (ending) {
    case Ending::Converted:
        return "Converted";
    case Ending::ReadFails:
        return "ReadFails";
    case Ending::WriteFails:
        return "WriteFails";
    case Ending::CloseFails:
        return "CloseFails";
    case Ending::Refused:
        return "Refused";
    }
    return "?";
}

struct OutSituation {
    std::string name;
    std::vector<Entry> setup;  // besides in.raw
    std::string out;           // OUT as given on the command line
    std::string target;        // the file that ends up holding the result
    mode_t old_mode = 0;       // the existing target's mode; 0: there is none
    bool owned_by_other = false;  // the existing target belongs to kOtherUser
    uid_t third_owner = 0;        // if not 0, it belongs to this user instead
    bool run_as_other = false;    // the tool runs as kOtherUser
    bool refused = false;         // "not created" before the conversion
    bool refused_unless_root = false;  // so, except for root on Linux, who may write it
    bool written_in_place = false;  // its directory forbids new files
    std::string locked_dir;         // given `locked_mode` after the setup
    mode_t locked_mode = 0555;
    std::vector<std::string> links;  // symbolic links that must stay as they are
    std::vector<std::string> links_of_other;  // of these, the ones kOtherUser owns
    std::vector<std::string> unchanged;  // other files that keep the old content
    std::string append_only_dir;     // made append-only (chattr +a) after the setup
    bool pid_namespace = false;      // the tool runs as PID 1 of a PID namespace
    const char* refusal = "Permission denied";  // the reason of a refusal
    const char* not_under_wine = nullptr;
};

void PrintTo(const OutSituation& s, std::ostream* os) { *os << s.name; }
void PrintTo(Ending ending, std::ostream* os) { *os << ending_name(ending); }

mode_t current_umask() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
}

constexpr const char* kNoOtherUserUnderWine =
    "the Wine prefix belongs to root; Wine refuses to run in it as another user";

std::vector<OutSituation> out_situations() {
    std::vector<OutSituation> all;
    const auto add = [&all](std::string name, std::vector<Entry> setup, std::string out,
                            std::string target) -> OutSituation& {
        OutSituation s;
        s.name = std::move(name);
        s.setup = std::move(setup);
        s.out = std::move(out);
        s.target = std::move(target);
        all.push_back(std::move(s));
        return all.back();
    };
    add("NewFile", {}, "out.raw", "out.raw");
    {
        OutSituation& s = add("ExistingFile", {file("out.raw", kOldOutput)}, "out.raw", "out.raw");
        s.old_mode = 0640;
        s.owned_by_other = true;
    }
    {
        OutSituation& s =
            add("SymlinkToFile", {file("target.raw", kOldOutput), symlink_to("out.raw", "target.raw")},
                "out.raw", "target.raw");
        s.old_mode = 0640;
        s.links = {"out.raw"};
    }
    {
        // Each link's text is relative to the directory that holds it.
        OutSituation& s = add("SymlinkChainAcrossDirectories",
                              {dir("sub"), file("sub/target.raw", kOldOutput),
                               symlink_to("sub/link.raw", "target.raw"),
                               symlink_to("out.raw", "sub/link.raw")},
                              "out.raw", "sub/target.raw");
        s.old_mode = 0600;
        s.links = {"out.raw", "sub/link.raw"};
    }
    {
        OutSituation& s =
            add("DanglingSymlink", {symlink_to("out.raw", "target.raw")}, "out.raw", "target.raw");
        s.links = {"out.raw"};
        s.not_under_wine =
            "the Windows build replaces a link that leads nowhere: Windows follows no link to a "
            "file that does not exist yet";
    }
    {
        OutSituation& s =
            add("HardLink", {file("out.raw", kOldOutput), hard_link("other.raw", "out.raw")},
                "out.raw", "out.raw");
        s.old_mode = 0644;
        s.unchanged = {"other.raw"};
    }
    {
        // Refused even though the directory would let this user rename over it.
        OutSituation& s = add("ReadOnlyFile", {file("out.raw", kOldOutput)}, "out.raw", "out.raw");
        s.old_mode = 0444;
        s.owned_by_other = true;
        s.run_as_other = true;
        s.refused = true;
    }
    {
        // This user's own file, which it may not write: refused, not probed
        // by opening it. Root may write any file on Linux, and replaces it
        // keeping its mode.
        OutSituation& s =
            add("ReadOnlyFileOfThisUser", {file("out.raw", kOldOutput)}, "out.raw", "out.raw");
        s.old_mode = 0444;
        s.refused_unless_root = true;
    }
    {
        OutSituation& s = add("DirectoryForbidsNewFiles",
                              {dir("locked"), file("locked/out.raw", kOldOutput)},
                              "locked/out.raw", "locked/out.raw");
        s.old_mode = 0644;
        s.owned_by_other = true;
        s.run_as_other = true;
        s.written_in_place = true;
        s.locked_dir = "locked";
        s.not_under_wine = kNoOtherUserUnderWine;
    }
    {
        // A sticky directory (as /tmp) lets only the owner of a file, or of
        // the directory, rename over it; a file that this user may write
        // is then written in place, not failed at the last step.
        OutSituation& s = add("StickyDirectoryFileOfAThirdUser",
                              {dir("shared"), file("shared/out.raw", kOldOutput)},
                              "shared/out.raw", "shared/out.raw");
        s.old_mode = 0666;
        s.owned_by_other = true;
        s.third_owner = kOtherUser - 1;
        s.run_as_other = true;
        s.written_in_place = true;
        s.locked_dir = "shared";
        s.locked_mode = 01777;
        s.not_under_wine = kNoOtherUserUnderWine;
    }
    {
        // Another user's link in a sticky, world-writable directory is not
        // followed, whatever fs.protected_symlinks says: it could lead
        // anywhere root may write.
        OutSituation& s = add("StickyDirectoryLinkOfAnotherUser",
                              {dir("shared"), file("victim.raw", kOldOutput),
                               symlink_to("shared/out.raw", "../victim.raw")},
                              "shared/out.raw", "victim.raw");
        s.old_mode = 0600;
        s.refused = true;
        s.links = {"shared/out.raw"};
        s.links_of_other = {"shared/out.raw"};
        s.locked_dir = "shared";
        s.locked_mode = 01777;
        s.not_under_wine = kNoOtherUserUnderWine;
    }
    {
        // A directory that keeps every name (chattr +a): the old file is
        // written in place, as no temporary name could be removed there.
        OutSituation& s = add("AppendOnlyDirectoryExistingFile",
                              {dir("kept"), file("kept/out.raw", kOldOutput)}, "kept/out.raw",
                              "kept/out.raw");
        s.old_mode = 0644;
        s.written_in_place = true;
        s.append_only_dir = "kept";
        s.not_under_wine = "Windows has no append-only folders";
    }
    {
        // A new file there gets its name only when complete.
        OutSituation& s = add("AppendOnlyDirectoryNewFile", {dir("kept")}, "kept/out.raw",
                              "kept/out.raw");
        s.append_only_dir = "kept";
        s.not_under_wine = "Windows has no append-only folders";
    }
    {
        // Another user has made the temporary names of the tool that runs as
        // PID 1: they cannot be guessed.
        std::vector<Entry> setup{dir("shared"), file("shared/out.raw", kOldOutput)};
        for (int n = 0; n <= 1000; ++n) {
            setup.push_back(file("shared/.wavedemote-1-" + std::to_string(n) + ".tmp", ""));
        }
        OutSituation& s = add("TemporaryNamesMadeBeforehand", setup, "shared/out.raw",
                              "shared/out.raw");
        s.old_mode = 0644;
        s.locked_dir = "shared";
        s.locked_mode = 01777;
        s.pid_namespace = true;
        s.not_under_wine = "a PID namespace needs the Linux build";
    }
    return all;
}

class OutSituationTest
    : public StraceTest,
      public ::testing::WithParamInterface<std::tuple<OutSituation, Ending>> {
protected:
    // Only the read and close failures are injected with strace.
    void SetUp() override {
        const Ending ending = std::get<1>(GetParam());
        // Append-only directories need a disk file system such as ext4,
        // which /var/tmp is where TMPDIR may be a memory one.
        if (!std::get<0>(GetParam()).append_only_dir.empty() && fs::is_directory("/var/tmp")) {
            base_ = "/var/tmp";
        }
        if (ending == Ending::ReadFails || ending == Ending::CloseFails) {
            StraceTest::SetUp();
        } else {
            CliTest::SetUp();
        }
    }

    void lay_out(const OutSituation& s) {
        wavedemote_tests::lay_out(work_, s.setup);
        if (s.old_mode != 0) {
            ASSERT_EQ(::chmod(in_work(s.target).c_str(), s.old_mode), 0);
        }
        if (s.owned_by_other && ::geteuid() == 0) {
            ASSERT_EQ(::chown(in_work(s.target).c_str(), owner(s), kOtherGroup), 0);
        }
        if (s.run_as_other) {
            // The other user must reach the working directory and may create
            // files in it, so that only the file's own permissions stop it.
            ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
            ASSERT_EQ(::chmod(work_.c_str(), 0777), 0);
        }
        for (const std::string& link : s.links_of_other) {
            ASSERT_EQ(::lchown(in_work(link).c_str(), kOtherUser, kOtherGroup), 0);
        }
        if (!s.locked_dir.empty()) {
            ASSERT_EQ(::chmod(in_work(s.locked_dir).c_str(), s.locked_mode), 0);
        }
    }

    // Makes `dir` keep every name until the end of the test; false where the
    // file system or this user cannot.
    bool make_append_only(const std::string& dir) {
        if (!on_path("chattr")) {
            return false;
        }
        const RunResult made = run_program({"chattr", "+a", in_work(dir).string()}, work_, root_,
                                           "/dev/null");
        if (made.exit_code != 0) {
            return false;
        }
        append_only_ = dir;
        return true;
    }

    void TearDown() override {
        if (!append_only_.empty()) {
            const RunResult undone = run_program({"chattr", "-a", in_work(append_only_).string()},
                                                 work_, root_, "/dev/null");
            EXPECT_EQ(undone.exit_code, 0) << undone.err;
        }
        StraceTest::TearDown();
    }

    std::string append_only_;

    static uid_t owner(const OutSituation& s) {
        return s.third_owner != 0 ? s.third_owner : kOtherUser;
    }

    std::vector<std::string> command(const OutSituation& s, Ending ending) const {
        std::vector<std::string> argv;
        if (ending == Ending::WriteFails) {
            // 1024 blocks: 512 KiB in dash, 1 MiB in bash; the header is far
            // less, the input's data far more. The limit's signal would end
            // the process: the Linux tool ignores it, so the write fails.
            // Windows has no SIGXFSZ, so for the Windows build the shell
            // ignores it for Wine's process.
            argv = {"/bin/sh", "-c",
                    std::string(kUnderWine ? "trap '' XFSZ; " : "") +
                        "ulimit -f 1024 && exec \"$@\"",
                    "sh"};
        } else if (ending == Ending::ReadFails) {
            // The first read takes the header's block; the kernel copy is
            // refused, and every read after it fails, in the data section.
            argv = {"strace", "-f", "-e", "signal=none", "-o", log_path().string(), "-E",
                    asan_options(), "-P", in_work("in.raw").string(), "-e", "trace=read,copy_file_range,splice", "-e",
                    "inject=read:error=EIO:when=2+"};
            argv.insert(argv.end(), kRefuseKernelCopy.begin(), kRefuseKernelCopy.end());
        } else if (ending == Ending::CloseFails) {
            // The first close of the file written in place is the checked one.
            argv = {"strace", "-f", "-e", "signal=none", "-o", log_path().string(), "-E",
                    asan_options(), "-P", in_work(s.target).string(), "-e", "trace=close", "-e",
                    "inject=close:error=EIO:when=1"};
        }
        // Under Wine, root too is refused a file without write permission:
        // Wine gives it the read-only attribute.
        if (s.run_as_other && ::geteuid() == 0 && !kUnderWine) {
            argv.insert(argv.end(), {"setpriv", "--reuid=65534", "--regid=65534",
                                     "--clear-groups", "--"});
        }
        if (s.pid_namespace) {
            argv.insert(argv.end(), {"unshare", "--pid", "--fork"});
        }
        argv.insert(argv.end(), kTool.begin(), kTool.end());
        argv.insert(argv.end(), {"in.raw", s.out});
        return argv;
    }
};

TEST_P(OutSituationTest, OutIsCompleteOrUntouched) {
    const auto& [s, ending] = GetParam();
    if (kUnderWine && s.not_under_wine != nullptr) {
        GTEST_SKIP() << s.not_under_wine;
    }
    if (s.run_as_other && ::geteuid() == 0 && !kUnderWine && !on_path("setpriv")) {
        SKIP_WITHOUT("setpriv is not on PATH; it runs this case as another user");
    }
    if (s.run_as_other && ::geteuid() != 0 && s.owned_by_other) {
        SKIP_WITHOUT("needs root to give the file to another user");
    }
    if (::geteuid() != 0 && !s.links_of_other.empty()) {
        SKIP_WITHOUT("needs root to give a link to another user");
    }
    if (s.pid_namespace && (::geteuid() != 0 || !on_path("unshare"))) {
        SKIP_WITHOUT("needs root and unshare to run the tool as PID 1 of a PID namespace");
    }
    const auto [raw_file, expected] = large_input(4 * kMiB);
    // Under Wine, root too is refused a file without write permission.
    const bool refused =
        s.refused || (s.refused_unless_root && (::geteuid() != 0 || kUnderWine));
    // The conversion itself is the input that is refused.
    const std::string input = ending == Ending::Refused ? expected : raw_file;
    write_file(in_work("in.raw"), input);
    lay_out(s);
    if (!s.append_only_dir.empty() && !make_append_only(s.append_only_dir)) {
        SKIP_WITHOUT("chattr +a fails here (needs root and a file system such as ext4)");
    }
    std::set<std::string> names = listing(work_);
    std::vector<std::pair<std::string, std::string>> link_texts;
    for (const std::string& link : s.links) {
        link_texts.emplace_back(link, fs::read_symlink(in_work(link)).string());
    }

    const std::string err = ending == Ending::Refused
                                ? tool_reason("convert", "in.raw", kOneByteText)
                            : refused                      ? reason("open", s.out, s.refusal)
                            : ending == Ending::Converted  ? ""
                            : ending == Ending::ReadFails  ? reason("read", "in.raw", "Input/output error")
                            : ending == Ending::WriteFails ? reason("write", s.out, "File too large")
                                                           : reason("write", s.out, "Input/output error");
    const RunResult result = run_checked(command(s, ending), "/dev/null", err);

    const bool succeeds = ending == Ending::Converted && !refused;
    const std::string message = ending == Ending::Refused      ? not_raw_file("in.raw")
                                : refused                      ? not_created(s.out)
                                : ending == Ending::Converted  ? converted_line(s.out)
                                : ending == Ending::ReadFails  ? not_read("in.raw")
                                                               : not_written(s.out);
    EXPECT_EQ(result.out, message);
    EXPECT_EQ(result.exit_code, succeeds ? 0 : 1);
    EXPECT_TRUE(same_bytes(input, read_file(in_work("in.raw"))));

    const fs::path target = in_work(s.target);
    struct stat status {};
    const bool exists = ::lstat(target.c_str(), &status) == 0;
    if (succeeds) {
        EXPECT_TRUE(same_bytes(expected, read_file(target)));
        names.insert(s.target);
    } else if (s.old_mode == 0) {
        EXPECT_FALSE(exists) << s.target << " must not be created";
    } else if (s.written_in_place && ending != Ending::Refused) {
        // Written under its own name, which this user may not remove: cut to
        // nothing rather than left with a complete-looking header.
        EXPECT_TRUE(same_bytes("", read_file(target)));
    } else {
        EXPECT_TRUE(same_bytes(kOldOutput, read_file(target)));
    }
    if (exists && !kUnderWine) {
        // Windows has no mode bits; Wine makes every new file 0666 & ~umask.
        EXPECT_TRUE(S_ISREG(status.st_mode));
        const mode_t mode = s.old_mode != 0 ? s.old_mode : 0666 & ~current_umask();
        EXPECT_EQ(status.st_mode & 07777, mode);
        const uid_t expected_owner = s.owned_by_other && ::geteuid() == 0 ? owner(s) : ::geteuid();
        EXPECT_EQ(status.st_uid, expected_owner);
    }
    for (const auto& [link, text] : link_texts) {
        EXPECT_TRUE(fs::is_symlink(fs::symlink_status(in_work(link)))) << link << " must stay a link";
        EXPECT_EQ(fs::read_symlink(in_work(link)).string(), text);
    }
    for (const std::string& other : s.unchanged) {
        EXPECT_TRUE(same_bytes(kOldOutput, read_file(in_work(other)))) << other;
    }
    // No temporary file left behind, nothing else created.
    EXPECT_EQ(listing(work_), names);
}

std::string situation_name(const ::testing::TestParamInfo<std::tuple<OutSituation, Ending>>& info) {
    return std::get<0>(info.param).name + "_" + ending_name(std::get<1>(info.param));
}

// Every situation with each ending; a failed close only where OUT is written
// in place, as the temporary file has no name to trace (its failed close is
// the fault table's).
std::vector<std::tuple<OutSituation, Ending>> out_cases() {
    std::vector<std::tuple<OutSituation, Ending>> all;
    for (const OutSituation& s : out_situations()) {
        for (const Ending ending :
             {Ending::Converted, Ending::ReadFails, Ending::WriteFails, Ending::Refused}) {
            all.emplace_back(s, ending);
        }
        if (s.written_in_place) {
            all.emplace_back(s, Ending::CloseFails);
        }
    }
    return all;
}

INSTANTIATE_TEST_SUITE_P(Out, OutSituationTest, ::testing::ValuesIn(out_cases()), situation_name);

}  // namespace
