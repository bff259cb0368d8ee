// Runs fed through a FIFO and held part-way through the data section: the
// signals that end them, an interrupt that is ignored, and two runs on one
// OUT at once.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "cli_support.h"

namespace fs = std::filesystem;

namespace {

using namespace wavedemote_tests;

// Runs held part-way through the data section: the input is a FIFO that the
// test feeds. A write to the FIFO returns once the tool has taken all but a
// pipe's buffer of it, so after feeding it a megabyte the tool is copying
// data into its output, and waits for more.

class FeedTest : public CliTest {
protected:
    void SetUp() override {
        if (kUnderWine) {
            GTEST_SKIP() << "Wine turns Unix signals into console events only for a program "
                            "on a console, and reads a FIFO through its server";
        }
        CliTest::SetUp();
        // A tool that dies while fed must not take the test with it.
        ::signal(SIGPIPE, SIG_IGN);
    }

    // Starts the tool on the FIFO `name` and OUT `out`; returns the writing
    // end of the FIFO once the tool has opened it, or -1.
    int start(const std::string& name, const std::string& out, pid_t& pid,
              bool ignore_interrupt = false, const std::string& script = "",
              const std::vector<std::string>& prefix = {}) {
        const fs::path fifo = in_work(name);
        if (::mkfifo(fifo.c_str(), 0600) != 0) {
            ADD_FAILURE() << "mkfifo failed";
            return -1;
        }
        std::vector<std::string> argv = prefix;
        if (script.empty()) {
            argv.insert(argv.end(), kTool.begin(), kTool.end());
        } else {
            const std::vector<std::string> shell = shell_with_tool(script);
            argv.insert(argv.end(), shell.begin(), shell.end());
        }
        argv.insert(argv.end(), {name, out});
        const std::string capture = (root_ / name).string();
        pid = spawn_program(argv, work_, "/dev/null", capture + ".out", capture + ".err",
                            ignore_interrupt);
        // Opening the writing end waits for the reader; polled, so that a
        // tool that never opens its input does not hang the test.
        for (int tries = 0; tries < 2000; ++tries) {
            const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) {
                ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
                return fd;
            }
            ::usleep(5000);
        }
        ADD_FAILURE() << "the tool did not open " << name;
        return -1;
    }

    static bool feed(int fd, const std::string& bytes) {
        std::size_t at = 0;
        while (at < bytes.size()) {
            const ssize_t n = ::write(fd, bytes.data() + at, bytes.size() - at);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                return false;
            }
            at += static_cast<std::size_t>(n);
        }
        return true;
    }

    std::string captured(const std::string& name, const char* stream) const {
        return read_file(root_ / (name + "." + stream)).value_or("<none>");
    }

    // Whether this filesystem makes unnamed files, which nothing can leave
    // behind.
    bool makes_unnamed_files() const {
#if defined(O_TMPFILE)
        const int fd = ::open(work_.c_str(), O_TMPFILE | O_WRONLY, 0600);
        if (fd >= 0) {
            ::close(fd);
            return true;
        }
#endif
        return false;
    }
};

// The tool's command line with `args` after it.
std::vector<std::string> with_tool_args(const std::vector<std::string>& args) {
    std::vector<std::string> argv = kTool;
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

// The header and a megabyte of data go in before the signal; the rest never.
std::pair<std::string, std::string> fed_input(std::size_t data_size, unsigned char salt = 0) {
    std::string data = data_bytes(data_size);
    for (char& c : data) {
        c = static_cast<char>(static_cast<unsigned char>(c) ^ salt);
    }
    return {units("Title: fed\n") + kMarkerIn + data, "Title: fed\n" + kMarkerOut + data};
}

// OUT stays as it was: the old file, or none if there was none. As PID 1 of
// a PID namespace (a container without an init process) a signal whose
// action is the default does nothing: the tool ends itself there, with the
// status a shell gives a death by that signal.
TEST_F(FeedTest, SignalDuringTheDataSectionLeavesTheOldOutput) {
    const bool unnamed = makes_unnamed_files();
    const bool namespaces = ::geteuid() == 0 && on_path("unshare");
    for (const bool pid_one : {false, true}) {
        for (const bool old_output : {true, false}) {
            for (const int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGKILL}) {
                if (pid_one && (signal_number == SIGKILL || !namespaces)) {
                    continue;  // SIGKILL ends PID 1 as any process
                }
                SCOPED_TRACE(std::string(::strsignal(signal_number)) +
                             (old_output ? ", an old OUT" : ", a new OUT") +
                             (pid_one ? ", PID 1 of a PID namespace" : ""));
                // Empty, also of a named temporary file that SIGKILL left.
                for (const auto& entry : fs::directory_iterator(work_)) {
                    fs::remove_all(entry.path());
                }
                if (old_output) {
                    write_file(in_work("out.raw"), kOldOutput);
                }
                const std::string name = "in" + std::to_string(signal_number) + ".fifo";
                pid_t pid = -1;
                const int fd = start(name, "out.raw", pid, false, "",
                                     pid_one ? std::vector<std::string>{"unshare", "--pid", "--fork"}
                                             : std::vector<std::string>{});
                ASSERT_GE(fd, 0);
                EXPECT_TRUE(feed(fd, fed_input(kMiB).first));

                // unshare passes on the exit status of its child, the tool.
                const pid_t tool = pid_one ? child_of(pid) : pid;
                ASSERT_GT(tool, 0);
                ASSERT_EQ(::kill(tool, signal_number), 0);
                bool signalled = false;
                const int status = wait_program(pid, &signalled);
                ::close(fd);

                EXPECT_EQ(status, 128 + signal_number);
                EXPECT_EQ(signalled, !pid_one) << (pid_one ? "must exit with 128 + the signal"
                                                           : "must end by the signal itself");
                EXPECT_EQ(captured(name, "out"), kBanner);
                std::set<std::string> names{name};
                if (old_output) {
                    EXPECT_TRUE(same_bytes(kOldOutput, read_file(in_work("out.raw"))));
                    names.insert("out.raw");
                } else {
                    EXPECT_FALSE(fs::exists(fs::symlink_status(in_work("out.raw"))));
                }
                if (signal_number == SIGKILL && !unnamed) {
                    continue;  // a named temporary file cannot be removed after SIGKILL
                }
                EXPECT_EQ(listing(work_), names);
            }
        }
    }
    if (!namespaces) {
        SKIP_WITHOUT("needs root and unshare for the runs as PID 1 of a PID namespace");
    }
}

// After the commit OUT is complete: an interrupt ends the run at once with
// status 0, even while the success line waits on a full pipe.
TEST_F(FeedTest, InterruptWhileTheSuccessLineWaitsEndsWithStatusZero) {
    const auto [input, expected] = large_input(kMiB);
    write_file(in_work("in.raw"), input);
    const fs::path fifo = root_ / "full.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Held open for reading and writing here, never read: the banner still
    // fits in it, the success line does not.
    const int held = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(held, 0);
    const int capacity = ::fcntl(held, F_GETPIPE_SZ);
    ASSERT_GT(capacity, 0);
    const std::string filler(static_cast<std::size_t>(capacity) - 100, 'f');
    ASSERT_EQ(::write(held, filler.data(), filler.size()), static_cast<ssize_t>(filler.size()));
    const pid_t pid = spawn_program(with_tool_args({"in.raw", "out.raw"}), work_, "/dev/null",
                                    fifo.string(), (root_ / "tool.err").string());
    ASSERT_GT(pid, 0);
    // OUT is complete once the success line is due.
    for (int tries = 0; tries < 1000 && read_file(in_work("out.raw")) != expected; ++tries) {
        ::usleep(5000);
    }
    ::usleep(100000);
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    int status = -1;
    for (int tries = 0; tries < 400; ++tries) {
        int raw = 0;
        if (::waitpid(pid, &raw, WNOHANG) == pid) {
            status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
            break;
        }
        ::usleep(5000);
    }
    if (status < 0) {
        // Still waiting on the pipe: drained, so that the test ends.
        std::string sink(static_cast<std::size_t>(capacity), '\0');
        while (::read(held, &sink[0], sink.size()) > 0) {
        }
        status = wait_program(pid);
        ADD_FAILURE() << "the interrupt did not end the run while its success line waited";
    }
    ::close(held);

    EXPECT_EQ(status, 0);
    EXPECT_TRUE(same_bytes(expected, read_file(in_work("out.raw"))));
    EXPECT_EQ(listing(work_), (std::set<std::string>{"in.raw", "out.raw"}));
}

// A job started with `&` by a non-interactive shell ignores SIGINT; the tool
// keeps it ignored and finishes.
TEST_F(FeedTest, IgnoredInterruptStaysIgnored) {
    const auto [input, expected] = fed_input(2 * kMiB);
    pid_t pid = -1;
    const int fd = start("in.fifo", "out.raw", pid, true);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(feed(fd, input.substr(0, kMiB)));
    ASSERT_EQ(::kill(pid, SIGINT), 0);
    EXPECT_TRUE(feed(fd, input.substr(kMiB)));
    ::close(fd);

    EXPECT_EQ(wait_program(pid), 0);
    EXPECT_EQ(captured("in.fifo", "out"), converted("in.fifo", "out.raw"));
    EXPECT_TRUE(same_bytes(expected, read_file(in_work("out.raw"))));
}

// Two runs at once on one OUT, both held in their data sections. The first
// to commit gives OUT its conversion; the second finds under the name
// another file than the one it looked at, and leaves it as it is.
TEST_F(FeedTest, TwoRunsOnOneOutputTheSecondCommitLeavesTheFirsts) {
    const auto [input_a, expected_a] = fed_input(2 * kMiB, 0x00);
    const auto [input_b, expected_b] = fed_input(2 * kMiB, 0x5A);
    for (const bool old_output : {false, true}) {
        SCOPED_TRACE(old_output ? "an old OUT" : "a new OUT");
        for (const auto& entry : fs::directory_iterator(work_)) {
            fs::remove_all(entry.path());
        }
        if (old_output) {
            write_file(in_work("out.raw"), kOldOutput);
        }
        pid_t pid_a = -1;
        pid_t pid_b = -1;
        const int fd_a = start("a.fifo", "out.raw", pid_a);
        const int fd_b = start("b.fifo", "out.raw", pid_b);
        ASSERT_GE(fd_a, 0);
        ASSERT_GE(fd_b, 0);
        // Interleaved, each first in turn, so that both write while the other does.
        bool a_first = true;
        for (std::size_t at = 0; at < input_a.size(); at += kMiB / 4, a_first = !a_first) {
            EXPECT_TRUE(feed(a_first ? fd_a : fd_b, (a_first ? input_a : input_b).substr(at, kMiB / 4)));
            EXPECT_TRUE(feed(a_first ? fd_b : fd_a, (a_first ? input_b : input_a).substr(at, kMiB / 4)));
        }
        ::close(fd_a);
        EXPECT_EQ(wait_program(pid_a), 0);
        ::close(fd_b);
        EXPECT_EQ(wait_program(pid_b), 1);

        EXPECT_EQ(captured("b.fifo", "out"), not_created("out.raw"));
        EXPECT_EQ(captured("b.fifo", "err"),
                  tool_reason(old_output ? "replace" : "create", "out.raw",
                              "it was replaced while it was looked at"));
        EXPECT_TRUE(same_bytes(expected_a, read_file(in_work("out.raw"))));
        EXPECT_EQ(listing(work_), (std::set<std::string>{"a.fifo", "b.fifo", "out.raw"}));
    }
}

// One of two runs fails (a file-size limit) while the other writes the same
// OUT: the other's OUT exists afterwards, complete.
TEST_F(FeedTest, TwoRunsOnOneOutputOneFails) {
    const auto [input_a, expected_a] = fed_input(4 * kMiB, 0x00);
    const auto [input_b, expected_b] = fed_input(2 * kMiB, 0x5A);
    pid_t pid_a = -1;
    pid_t pid_b = -1;
    const int fd_b = start("b.fifo", "out.raw", pid_b);
    const int fd_a = start("a.fifo", "out.raw", pid_a, false, "ulimit -f 1024 && exec \"$@\"");
    ASSERT_GE(fd_a, 0);
    ASSERT_GE(fd_b, 0);
    EXPECT_TRUE(feed(fd_b, input_b.substr(0, kMiB)));
    // The limited run fails part-way; its FIFO then has no reader.
    static_cast<void>(feed(fd_a, input_a));
    ::close(fd_a);
    EXPECT_EQ(wait_program(pid_a), 1);
    EXPECT_EQ(captured("a.fifo", "out"), not_written("out.raw"));
    EXPECT_TRUE(feed(fd_b, input_b.substr(kMiB)));
    ::close(fd_b);
    EXPECT_EQ(wait_program(pid_b), 0);

    EXPECT_TRUE(same_bytes(expected_b, read_file(in_work("out.raw"))));
    EXPECT_EQ(listing(work_), (std::set<std::string>{"a.fifo", "b.fifo", "out.raw"}));
}

}  // namespace
