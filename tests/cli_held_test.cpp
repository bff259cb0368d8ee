// Runs held while something else happens: IN or OUT held open by another
// Windows program, and the tool held at one of its system calls (strace)
// while IN changes or OUT's name is taken.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "cli_support.h"

namespace fs = std::filesystem;

namespace {

using namespace wavedemote_tests;

// Files that another Windows program holds open: a simulator still writing
// IN, a viewer showing OUT. Under Wine only: its server keeps the share
// modes between its processes as Windows does; POSIX has none, so there a
// file open elsewhere never stops the tool.

#ifndef WAVEDEMOTE_WINE_HOLDER
#define WAVEDEMOTE_WINE_HOLDER ""
#endif

struct HeldFile {
    const char* name;
    const char* share;  // what the holder shares: "none", or "rw" (not deletion)
    const char* held;   // the file it holds open
    const char* action;  // the tool's step that fails on it
    bool out_exists;    // OUT has kOldOutput before the run
    std::string out;    // the tool's stdout
};

void PrintTo(const HeldFile& c, std::ostream* os) { *os << c.name; }

std::vector<HeldFile> held_files() {
    return {
        {"InSharesNothing", "none", "in.raw", "open", false, not_found("in.raw")},
        {"OutSharesNothing", "none", "out.raw", "open", true, not_created("out.raw")},
        // OUT may be written but not replaced: the whole conversion, then
        // the rename fails.
        {"OutSharesAllButDeletion", "rw", "out.raw", "replace", true, not_written("out.raw")},
    };
}

class HeldFileTest : public CliTest, public ::testing::WithParamInterface<HeldFile> {};

TEST_P(HeldFileTest, FailsAndLeavesOutAsItWas) {
    const HeldFile& c = GetParam();
    if (!kUnderWine) {
        GTEST_SKIP() << "POSIX has no share modes: a file open elsewhere does not stop the tool";
    }
    write_file(in_work("in.raw"), kSmallIn);
    if (c.out_exists) {
        write_file(in_work("out.raw"), kOldOutput);
    }
    // The holder keeps the file until its standard input, a FIFO, ends.
    const fs::path control = root_ / "holder.fifo";
    ASSERT_EQ(::mkfifo(control.c_str(), 0600), 0);
    const std::string holder_out = (root_ / "holder.out").string();
    const pid_t holder = spawn_program({"wine", WAVEDEMOTE_WINE_HOLDER, c.share, c.held}, work_,
                                       control.string(), holder_out,
                                       (root_ / "holder.err").string());
    ASSERT_GT(holder, 0);
    const int fd = ::open(control.c_str(), O_WRONLY | O_CLOEXEC);  // once the holder reads it
    int holder_status = -1;
    bool held = false;
    for (int tries = 0; fd >= 0 && tries < 600 && !held; ++tries) {
        held = read_file(holder_out).value_or("") == "held\n";
        int status = 0;
        if (!held && ::waitpid(holder, &status, WNOHANG) == holder) {
            holder_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            break;
        }
        if (!held) {
            ::usleep(50000);
        }
    }
    RunResult result;
    if (held) {
        // The reason line names the held file, in the system's words.
        result = run_tool({"in.raw", "out.raw"}, "/dev/null", reason(c.action, c.held));
    }
    if (fd >= 0) {
        ::close(fd);
    }
    if (holder_status < 0) {
        holder_status = wait_program(holder);
    }
    ASSERT_TRUE(held) << "the holder did not open " << c.held << " (status " << holder_status
                      << ")";
    EXPECT_EQ(holder_status, 0);

    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_TRUE(same_bytes(kSmallIn, read_file(in_work("in.raw"))));
    if (c.out_exists) {
        EXPECT_TRUE(same_bytes(kOldOutput, read_file(in_work("out.raw"))));
    }
    // No temporary file left behind, and no new OUT.
    const std::set<std::string> expected =
        c.out_exists ? std::set<std::string>{"in.raw", "out.raw"} : std::set<std::string>{"in.raw"};
    EXPECT_EQ(listing(work_), expected);
}

INSTANTIATE_TEST_SUITE_P(ByAnotherProgram, HeldFileTest, ::testing::ValuesIn(held_files()),
                         [](const ::testing::TestParamInfo<HeldFile>& held) {
                             return std::string(held.param.name);
                         });

// ---------------------------------------------------------------------------
// Races and input changed while it is read, held at a system call with strace.

// Starts `argv` in the background: the process id, stdout and stderr in
// root_/bg.out and root_/bg.err. The reads of IN are held: under Wine too
// each of the tool's reads is one read of IN.
class HeldReadTest : public StraceTest {
protected:
    pid_t start_traced(const std::vector<std::string>& options, const std::string& out) {
        std::vector<std::string> argv{"strace", "-f", "-e", "signal=none", "-o",
                                      log_path().string(), "-E", asan_options()};
        argv.insert(argv.end(), options.begin(), options.end());
        argv.insert(argv.end(), kTool.begin(), kTool.end());
        argv.insert(argv.end(), {"in.raw", out});
        return spawn_program(argv, work_, "/dev/null", (root_ / "bg.out").string(),
                             (root_ / "bg.err").string());
    }

    // Waits until the trace log holds a line with all of `parts`.
    bool wait_for_log(std::initializer_list<const char*> parts) const {
        for (int tries = 0; tries < 1000; ++tries) {
            if (log_line(parts) >= 0) {
                return true;
            }
            ::usleep(5000);
        }
        return false;
    }

    std::string bg_out() const { return read_file(root_ / "bg.out").value_or("<none>"); }
};

// Holds the tool at any of its system calls.
class HeldTest : public HeldReadTest {
protected:
    void SetUp() override {
        if (kUnderWine) {
            GTEST_SKIP() << "holds the tool at one of its Linux system calls; under Wine the "
                            "calls and their order are Wine's";
        }
        HeldReadTest::SetUp();
    }
};

// IN is changed by another process while the tool waits in its second call
// on it, the header's block taken: cut behind or ahead of what the tool has
// taken, copied over by another file of its size, or extended. Whatever the
// reads then deliver is no one version of IN, so none of it may be
// converted.
TEST_F(HeldReadTest, InputChangedWhileReadIsAReadFailure) {
    struct Change {
        const char* name;
        void (*make)(const fs::path& in, const fs::path& other);
    };
    const Change changes[] = {
        {"cut behind the read position",
         [](const fs::path& in, const fs::path&) { fs::resize_file(in, 64 * 1024); }},
        {"cut ahead of the read position",
         [](const fs::path& in, const fs::path&) { fs::resize_file(in, 512 * 1024); }},
        {"copied over by another file of the same size",
         [](const fs::path& in, const fs::path& other) {
             fs::copy_file(other, in, fs::copy_options::overwrite_existing);
         }},
        {"extended",
         [](const fs::path& in, const fs::path&) {
             std::ofstream(in, std::ios::binary | std::ios::app) << data_bytes(64 * 1024);
         }},
    };
    const std::string input = large_input(kMiB).first;
    std::string other = input;
    for (std::size_t at = kInputBlock; at < other.size(); ++at) {
        other[at] = static_cast<char>(~other[at]);
    }
    write_file(in_work("other.raw"), other);
    for (const Change& change : changes) {
        SCOPED_TRACE(change.name);
        write_file(in_work("in.raw"), input);
        fs::remove(log_path());

        const pid_t pid = start_traced({"-P", in_work("in.raw").string(), "-e",
                                        "trace=read,copy_file_range,splice", "-e",
                                        "inject=read:delay_enter=1000000:when=2", "-e",
                                        "inject=copy_file_range,splice:delay_enter=1000000:when=1"},
                                       "out.raw");
        ASSERT_GT(pid, 0);
        // The first read (the header's block) is done when its line is logged.
        const bool held = wait_for_log({"read(", "= 131072"});
        change.make(in_work("in.raw"), in_work("other.raw"));
        const int status = wait_program(pid);
        ASSERT_TRUE(held) << log() << read_file(root_ / "bg.err").value_or("") << bg_out();

        EXPECT_EQ(bg_out(), not_read("in.raw"));
        EXPECT_TRUE(stderr_is(read_file(root_ / "bg.err").value_or(""),
                              tool_reason("read", "in.raw", "the file changed while it was read")));
        EXPECT_EQ(status, 1);
        EXPECT_EQ(listing(work_), (std::set<std::string>{"in.raw", "other.raw"}));
    }
}

// OUT's name is turned into a link to IN while the tool is held: after the
// same-file check, or in the data section. IN stays intact either way.
TEST_F(HeldTest, OutputNameTurnedIntoInputIsNeverWrittenThrough) {
    struct Hold {
        const char* when;
        std::vector<std::string> options;
        bool same_file_found;  // the tool sees the link: "same file"; else the name is left
        bool hard_link = false;  // OUT becomes a hard link to IN, not a symbolic one
    };
    const std::string out = in_work("out.raw").string();
    const std::string in = in_work("in.raw").string();
    const Hold holds[] = {
        // Every look at an entry of OUT's directory is held; IN's own are not.
        {"after each look at OUT's name",
         {"-P", work_.string(), "-e", "trace=newfstatat", "-e",
          "inject=newfstatat:delay_exit=1000000"},
         true},
        // The first read, which tells the input's layout, comes before OUT
        // is opened. The name no longer holds the file looked at: it is
        // left as it is.
        {"at the second read of IN, after OUT was opened",
         {"-P", in, "-e", "trace=read", "-e", "inject=read:delay_exit=1500000:when=2"},
         false},
        // The final entry is looked at once more right before the rename.
        {"at the first read of IN, and made a hard link of IN",
         {"-P", in, "-e", "trace=read", "-e", "inject=read:delay_exit=1500000:when=1"},
         true, true},
    };
    const auto [input, expected] = large_input(kMiB);
    for (const Hold& hold : holds) {
        SCOPED_TRACE(hold.when);
        write_file(in_work("in.raw"), input);
        fs::remove(in_work("out.raw"));
        write_file(in_work("out.raw"), kOldOutput);

        const pid_t pid = start_traced(hold.options, out);
        ASSERT_GT(pid, 0);
        ::usleep(500000);
        if (hold.hard_link) {
            fs::create_hard_link(in_work("in.raw"), in_work("link.tmp"));
        } else {
            fs::create_symlink("in.raw", in_work("link.tmp"));
        }
        fs::rename(in_work("link.tmp"), in_work("out.raw"));
        const int status = wait_program(pid);

        EXPECT_TRUE(same_bytes(input, read_file(in_work("in.raw")))) << "IN was written";
        if (hold.same_file_found) {
            EXPECT_EQ(bg_out(), same_file(out, "in.raw"));
            EXPECT_EQ(status, 1);
            EXPECT_EQ(fs::is_symlink(fs::symlink_status(in_work("out.raw"))), !hold.hard_link);
            EXPECT_TRUE(same_bytes(input, read_file(in_work("out.raw"))));
        } else {
            // Neither followed nor replaced.
            EXPECT_EQ(bg_out(), not_created(out));
            EXPECT_EQ(status, 1);
            EXPECT_TRUE(fs::is_symlink(fs::symlink_status(in_work("out.raw"))));
            EXPECT_TRUE(same_bytes(input, read_file(in_work("out.raw"))));
        }
        EXPECT_EQ(listing(work_), (std::set<std::string>{"in.raw", "out.raw"})) << log();
    }
}

// A new OUT gets its name only while nothing is there, and never has a
// temporary name that a SIGKILL could leave behind.
TEST_F(HeldTest, NewOutIsNamedOnlyWhileItsNameIsFree) {
    const auto [input, expected] = large_input(kMiB);
    write_file(in_work("in.raw"), input);
    fs::create_directory(in_work("shared"));
    ASSERT_EQ(::chmod(in_work("shared").c_str(), 01777), 0);
    const std::string shared = in_work("shared").string();

    // Another user puts a link at the name after the tool found nothing
    // there (its second look at the name; the first tells where the
    // messages go): the tool neither follows nor replaces it.
    write_file(in_work("victim.raw"), kOldOutput);
    ASSERT_EQ(::chmod(in_work("victim.raw").c_str(), 0600), 0);
    pid_t pid = start_traced({"-P", shared, "-e", "trace=readlinkat", "-e",
                              "inject=readlinkat:delay_exit=1500000:when=2"},
                             "shared/out.raw");
    ASSERT_GT(pid, 0);
    ::usleep(500000);
    EXPECT_EQ(::symlink("../victim.raw", in_work("shared/out.raw").c_str()), 0)
        << "the tool has made OUT already";
    if (::geteuid() == 0) {
        ASSERT_EQ(::lchown(in_work("shared/out.raw").c_str(), kOtherUser, kOtherGroup), 0);
    }
    int status = wait_program(pid);
    EXPECT_EQ(bg_out(), not_created("shared/out.raw")) << log();
    EXPECT_EQ(read_file(root_ / "bg.err").value_or(""),
              tool_reason("create", "shared/out.raw", "it was replaced while it was looked at"));
    EXPECT_EQ(status, 1);
    EXPECT_TRUE(same_bytes(kOldOutput, read_file(in_work("victim.raw"))));
    struct stat victim {};
    ASSERT_EQ(::stat(in_work("victim.raw").c_str(), &victim), 0);
    EXPECT_EQ(victim.st_mode & 07777, 0600u);
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(in_work("shared/out.raw"))));
    EXPECT_EQ(listing(in_work("shared")), std::set<std::string>{"out.raw"});
    fs::remove(in_work("shared/out.raw"));

    // SIGKILL while the commit is held just after its link or rename: the
    // name holds the complete conversion or nothing, and there is no other.
    fs::remove(log_path());
    pid = start_traced({"-e", "trace=linkat,renameat,renameat2", "-e",
                        "inject=linkat,renameat,renameat2:delay_exit=2000000"},
                       "shared/out.raw");
    ASSERT_GT(pid, 0);
    // The traced tool's process id leads its log line.
    ASSERT_TRUE(wait_for_log({"linkat("}) || wait_for_log({"rename"})) << log();
    const pid_t tool = static_cast<pid_t>(std::stol(log_lines().front()));
    EXPECT_EQ(::kill(tool, SIGKILL), 0) << "the commit was not held\n" << log();
    status = wait_program(pid);
    const std::set<std::string> left = listing(in_work("shared"));
    EXPECT_TRUE(left.empty() || left == std::set<std::string>{"out.raw"})
        << "left: " << left.size() << " names, the first " << *left.begin() << "\n" << log();
    if (left.count("out.raw") != 0) {
        EXPECT_TRUE(same_bytes(expected, read_file(in_work("shared/out.raw"))));
    }
}

// Where no unnamed file can be made, a new OUT's named temporary file gets
// the final name by a rename that replaces nothing; where the file system
// cannot rename so (EINVAL, as some network and FUSE ones), by a link and
// the removal of the temporary name; where it has no hard links either, by
// a rename after one more look.
TEST_F(HeldTest, NewOutNamedWithoutReplacingOnEveryFileSystem) {
    const auto [input, expected] = large_input(kMiB);
    write_file(in_work("in.raw"), input);
    struct Way {
        const char* what;
        std::vector<std::string> refused;  // besides O_TMPFILE
        const char* last_call;             // the call that gives the name
    };
    const Way ways[] = {
        {"a rename that replaces nothing", {}, "renameat2("},
        {"a link", {"-e", "inject=renameat2:error=EINVAL"}, "linkat("},
        {"a rename after one more look",
         {"-e", "inject=renameat2:error=EINVAL", "-e", "inject=linkat:error=EPERM"}, "renameat("},
    };
    for (const Way& way : ways) {
        SCOPED_TRACE(way.what);
        fs::remove(in_work("out.raw"));
        fs::remove(log_path());
        // Calls on the working directory: the first open there is O_TMPFILE's.
        std::vector<std::string> options{"-P", work_.string(), "-e",
                                         "trace=openat,renameat2,linkat,renameat,unlinkat", "-e",
                                         "inject=openat:error=EOPNOTSUPP:when=1"};
        options.insert(options.end(), way.refused.begin(), way.refused.end());
        const RunResult result = run_traced("", options);

        EXPECT_EQ(result.out, converted_line("out.raw")) << log();
        EXPECT_EQ(result.exit_code, 0);
        EXPECT_TRUE(same_bytes(expected, read_file(in_work("out.raw"))));
        EXPECT_EQ(listing(work_), (std::set<std::string>{"in.raw", "out.raw"})) << log();
        EXPECT_GE(log_line({"O_TMPFILE", "(INJECTED)"}), 0) << log();
        const long named = log_line({way.last_call, "\"out.raw\"", "= 0"});
        EXPECT_GE(named, 0) << log();
    }
}

}  // namespace
