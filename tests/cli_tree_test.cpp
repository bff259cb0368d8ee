// Tree mode's promises per file, on real trees: what is not a file is never
// waited on, a low open-file limit only slows the run, a list comes from
// standard input too, shares split a tree exactly, and a signal stops the
// run with every output complete or as it was.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/types.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cli_support.h"

namespace fs = std::filesystem;

namespace {

using namespace wavedemote_tests;

// Each file's own bytes, so that outputs swapped between files show.
std::string tree_in(const std::string& relative) {
    return units("Title: " + relative + "\n") + kMarkerIn + kAwkwardData + relative;
}
std::string tree_out(const std::string& relative) {
    return "Title: " + relative + "\n" + kMarkerOut + kAwkwardData + relative;
}

// `count` files spread over `folders` folders below `src`: their relative paths.
std::vector<std::string> make_tree(const fs::path& src, std::size_t count, std::size_t folders) {
    std::vector<std::string> paths;
    for (std::size_t i = 0; i < count; ++i) {
        const std::string relative = "d" + std::to_string(i % folders) + "/f" + std::to_string(i) + ".raw";
        fs::create_directories((src / relative).parent_path());
        write_file(src / relative, tree_in(relative));
        paths.push_back(relative);
    }
    return paths;
}

struct Counts {
    unsigned long converted = 0, up_to_date = 0, failed = 0, interrupted = 0;
    bool signalled = false;  // the summary has an interrupted count
    bool found = false;
};

// The summary: the last line of stdout.
Counts summary_of(const std::string& out) {
    Counts c;
    const std::vector<std::string> lines = lines_of(out);
    if (lines.empty()) {
        return c;
    }
    std::string last = lines.back();
    if (!last.empty() && last.back() == '\r') {
        last.pop_back();
    }
    char tail[32] = {};
    const int got = std::sscanf(last.c_str(), "%lu converted, %lu up to date, %lu failed, %lu %31s", &c.converted,
                                &c.up_to_date, &c.failed, &c.interrupted, tail);
    c.found = got == 3 || (got == 5 && std::string(tail) == "interrupted");
    c.signalled = got == 5;
    return c;
}

std::string success_line(const std::string& relative, const std::string& src = "src",
                         const std::string& dst = "dst") {
    return quoted(src + "/" + relative) + " successfully converted to " + quoted(dst + "/" + relative) + kEol;
}

class TreeTest : public CliTest {
protected:
    // The paths below dst that are not among `expected` (with their folders).
    std::set<std::string> strays(const std::string& dst, const std::vector<std::string>& expected) const {
        std::set<std::string> allowed;
        for (const std::string& e : expected) {
            for (fs::path p = e; !p.empty(); p = p.parent_path()) {
                allowed.insert(p.string());
            }
        }
        std::set<std::string> left;
        for (const std::string& name : listing(in_work(dst))) {
            if (allowed.count(name) == 0) {
                left.insert(name);
            }
        }
        return left;
    }
};

// A FIFO named .raw, or a link to one, is a failure line and never waited
// on: walked, or listed in --files-from (where a listed file is converted
// whatever its name). The run goes on with the other files.
TEST_F(TreeTest, FifoBelowSourceIsAFailureAndNeverWaitedOn) {
    if (kUnderWine) {
        GTEST_SKIP() << "Windows has no FIFO in a folder";
    }
    fs::create_directories(in_work("src/sub"));
    write_file(in_work("src/a.raw"), tree_in("a.raw"));
    ASSERT_EQ(::mkfifo(in_work("src/pipe.raw").c_str(), 0600), 0);
    fs::create_symlink("../pipe.raw", in_work("src/sub/link.raw"));
    write_file(in_work("list"), "pipe.raw\nsub/link.raw\na.raw\n");
    for (const bool listed : {false, true}) {
        SCOPED_TRACE(listed ? "listed" : "walked");
        fs::remove_all(in_work("dst"));
        std::vector<std::string> argv{"timeout", "-s", "KILL", "10"};
        argv.insert(argv.end(), kTool.begin(), kTool.end());
        argv.insert(argv.end(), {"-r", "-j1"});
        if (listed) {
            argv.push_back("--files-from=list");
        }
        argv.insert(argv.end(), {"src", "dst"});
        const RunResult result = run_program(argv, work_, root_, "/dev/null");
        ASSERT_NE(result.exit_code, 128 + SIGKILL) << "the run waited on the FIFO";
        EXPECT_EQ(result.exit_code, 1);
        const std::string out = result.out;
        EXPECT_NE(out.find(quoted("src/pipe.raw") + " not found" + kEol), std::string::npos) << out;
        EXPECT_NE(out.find(quoted("src/sub/link.raw") + " not found" + kEol), std::string::npos) << out;
        EXPECT_NE(out.find(success_line("a.raw")), std::string::npos) << out;
        EXPECT_NE(out.find("1 converted, 0 up to date, 2 failed" + kEol), std::string::npos) << out;
        // One reason line for each, naming it.
        EXPECT_NE(result.err.find("\"src/pipe.raw\""), std::string::npos) << result.err;
        EXPECT_NE(result.err.find("\"src/sub/link.raw\""), std::string::npos) << result.err;
        EXPECT_TRUE(same_bytes(tree_out("a.raw"), read_file(in_work("dst/a.raw"))));
        // A listed file's folder is made before its input is opened.
        EXPECT_EQ(strays("dst", {"a.raw"}), listed ? std::set<std::string>{"sub"} : std::set<std::string>{})
            << "an output for the FIFO";
        EXPECT_TRUE(fs::is_fifo(in_work("src/pipe.raw")));
    }
}

// With 40 descriptors (soft and hard limit) every file of 300 converts, at
// any number of jobs: fewer at once, never a failure for want of descriptors.
TEST_F(TreeTest, LowOpenFileLimitConvertsEveryFile) {
    if (kUnderWine) {
        GTEST_SKIP() << "Windows has no open-file limit to lower";
    }
    const std::vector<std::string> paths = make_tree(in_work("src"), 300, 7);
    for (const char* jobs : {"-j1", "-j8", ""}) {
        SCOPED_TRACE(std::string("jobs: ") + (*jobs != '\0' ? jobs : "default"));
        fs::remove_all(in_work("dst"));
        std::vector<std::string> argv = shell_with_tool("ulimit -n 40 && exec \"$@\"");
        argv.insert(argv.end(), {"-r", "-q"});
        if (*jobs != '\0') {
            argv.push_back(jobs);
        }
        argv.insert(argv.end(), {"src", "dst"});
        const RunResult result = run_checked(argv);
        EXPECT_EQ(result.out, "300 converted, 0 up to date, 0 failed" + kEol);
        EXPECT_EQ(result.exit_code, 0);
        std::size_t wrong = 0;
        for (const std::string& p : paths) {
            wrong += read_file(in_work("dst/" + p)) == tree_out(p) ? 0u : 1u;
        }
        EXPECT_EQ(wrong, 0u);
        EXPECT_EQ(strays("dst", paths), std::set<std::string>{});
    }
}

// --files-from=- reads the list from standard input; with -0 its paths end
// in NUL and may hold a line end. A leading ./ is dropped, and a listed file
// converts whatever its name.
TEST_F(TreeTest, ListFromStandardInput) {
    fs::create_directories(in_work("src/sub"));
    const std::vector<std::string> paths{"a.raw", "sub/b.data", "sub/two\nlines.raw"};
    for (const std::string& p : paths) {
        if (kUnderWine && p.find('\n') != std::string::npos) {
            continue;  // no line end in a Windows name
        }
        write_file(in_work("src/" + p), tree_in(p));
    }
    write_file(in_work("src/unlisted.raw"), tree_in("unlisted.raw"));
    struct List {
        const char* name;
        std::vector<std::string> options;
        std::string text;
        std::vector<std::string> converted;
    };
    std::vector<List> lists{
        {"lines", {"--files-from=-"}, "./a.raw\nsub/b.data\n", {"a.raw", "sub/b.data"}},
        {"NUL-terminated", {"--files-from=-", "-0"}, std::string("./a.raw\0sub/b.data\0", 19),
         {"a.raw", "sub/b.data"}},
    };
    if (!kUnderWine) {
        lists.push_back({"NUL-terminated, a line end in a name",
                         {"-0", "--files-from=-"},
                         std::string("sub/two\nlines.raw\0a.raw\0", 24),
                         {"sub/two\nlines.raw", "a.raw"}});
    }
    for (const List& list : lists) {
        SCOPED_TRACE(list.name);
        fs::remove_all(in_work("dst"));
        write_file(root_ / "list", list.text);
        std::vector<std::string> args{"-r", "-j1"};
        args.insert(args.end(), list.options.begin(), list.options.end());
        args.insert(args.end(), {"src", "dst"});
        const RunResult result = run_tool(args, (root_ / "list").string());
        std::string expected = kBanner;
        for (const std::string& p : list.converted) {
            expected += success_line(p);
        }
        expected += std::to_string(list.converted.size()) + " converted, 0 up to date, 0 failed" + kEol;
        EXPECT_EQ(result.out, expected);
        EXPECT_EQ(result.exit_code, 0);
        for (const std::string& p : list.converted) {
            EXPECT_TRUE(same_bytes(tree_out(p), read_file(in_work("dst/" + p)))) << p;
        }
        EXPECT_EQ(strays("dst", list.converted), std::set<std::string>{});
    }
}

// --share=K/N for K from 0 to N-1 converts every file exactly once; each
// share's summary counts its own files.
TEST_F(TreeTest, SharesConvertEveryFileExactlyOnce) {
    const std::vector<std::string> paths = make_tree(in_work("src"), 60, 5);
    for (const unsigned n : {1u, 3u, 7u}) {
        SCOPED_TRACE("N = " + std::to_string(n));
        std::map<std::string, unsigned> times;
        unsigned long counted = 0;
        for (unsigned k = 0; k < n; ++k) {
            const std::string dst = "dst" + std::to_string(n) + "_" + std::to_string(k);
            const std::string share = std::to_string(k) + "/" + std::to_string(n);
            const RunResult result = run_tool({"-r", "-q", "--share=" + share, "src", dst});
            EXPECT_EQ(result.exit_code, 0) << share;
            const Counts counts = summary_of(result.out);
            EXPECT_TRUE(counts.found) << result.out;
            counted += counts.converted;
            std::size_t in_share = 0;
            for (const std::string& p : paths) {
                const std::optional<std::string> bytes = read_file(in_work(dst + "/" + p));
                if (bytes) {
                    EXPECT_TRUE(same_bytes(tree_out(p), bytes)) << p;
                    ++times[p];
                    ++in_share;
                }
            }
            EXPECT_EQ(counts.converted, in_share) << share;
            EXPECT_EQ(strays(dst, paths), std::set<std::string>{});
        }
        EXPECT_EQ(counted, paths.size());
        for (const std::string& p : paths) {
            EXPECT_EQ(times[p], 1u) << p << " converted in " << times[p] << " shares";
        }
        if (n == 7) {
            // Shares of 60 files over 7: none holds all of them.
            for (unsigned k = 0; k < n; ++k) {
                EXPECT_LT(listing(in_work("dst7_" + std::to_string(k))).size(), paths.size());
            }
        }
    }
}

// A list on a pipe whose writer neither writes nor ends: a signal still
// stops the run at once, whichever thread it reaches. Of the two files
// listed so far each is complete or not there (the first batch holds one
// file; at -j1 the second waits in the next batch and is discarded), and
// the summary counts what is on disk.
TEST_F(TreeTest, SignalWhileTheListWaitsStopsTheRun) {
    if (kUnderWine) {
        GTEST_SKIP() << "Wine turns Unix signals into console events only for a program on a console";
    }
    fs::create_directories(in_work("src"));
    write_file(in_work("src/a.raw"), tree_in("a.raw"));
    write_file(in_work("src/b.raw"), tree_in("b.raw"));
    const fs::path fifo = root_ / "list.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    ::signal(SIGPIPE, SIG_IGN);
    for (const char* jobs : {"-j1", "-j4"}) {
        for (const int signal_number : {SIGTERM, SIGINT}) {
            SCOPED_TRACE(std::string(::strsignal(signal_number)) + ", " + jobs);
            fs::remove_all(in_work("dst"));
            std::vector<std::string> argv = kTool;
            argv.insert(argv.end(), {"-r", jobs, "--files-from=-", "src", "dst"});
            // The child opens the FIFO as its standard input, and meets this open.
            const pid_t pid = spawn_program(argv, work_, fifo.string(), (root_ / "run.out").string(),
                                            (root_ / "run.err").string());
            ASSERT_GT(pid, 0);
            const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(::write(fd, "a.raw\nb.raw\n", 12), 12);
            ::usleep(300000);  // the tool reads the lines, converts what it may, and waits
            EXPECT_EQ(::kill(pid, signal_number), 0);
            int status = 0;
            pid_t done = 0;
            for (int tries = 0; tries < 1000 && (done = ::waitpid(pid, &status, WNOHANG)) == 0; ++tries) {
                ::usleep(10000);
            }
            if (done == 0) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, &status, 0);
            }
            ::close(fd);
            ASSERT_NE(done, 0) << "the signal did not stop the run while its list waited; stdout "
                               << read_file(root_ / "run.out").value_or("") << read_file(root_ / "run.err").value_or("");
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal_number);
            std::vector<std::string> complete;
            std::multiset<std::string> lines;  // parallel workers tell them in any order
            for (const char* name : {"a.raw", "b.raw"}) {
                if (read_file(in_work(std::string("dst/") + name)) == tree_out(name)) {
                    complete.push_back(name);
                    lines.insert(quoted(std::string("src/") + name) + " successfully converted to " +
                                 quoted(std::string("dst/") + name) + kEol);
                }
            }
            EXPECT_EQ(strays("dst", complete), std::set<std::string>{}) << "a partial output, or a temporary, left";
            if (std::string(jobs) == "-j1") {
                EXPECT_EQ(complete, std::vector<std::string>{"a.raw"});
            }
            const std::string out = read_file(root_ / "run.out").value_or("");
            const std::string summary = std::to_string(complete.size()) + " converted, 0 up to date, 0 failed, " +
                                        std::to_string(2 - complete.size()) + " interrupted" + kEol;
            ASSERT_GE(out.size(), kBanner.size() + summary.size()) << out;
            EXPECT_EQ(out.substr(0, kBanner.size()), kBanner);
            EXPECT_EQ(out.substr(out.size() - summary.size()), summary);
            std::multiset<std::string> told;
            std::istringstream middle(out.substr(kBanner.size(), out.size() - kBanner.size() - summary.size()));
            for (std::string line; std::getline(middle, line);) {
                told.insert(line + "\n");
            }
            EXPECT_EQ(told, lines);
        }
    }
}

// ---------------------------------------------------------------------------
// Signals. The run is slowed by strace, each read held a little, within an
// open-file limit that makes its batches small, so that when the signal
// comes some files are complete and some in flight.

constexpr std::size_t kSignalFiles = 60;
// After this many inputs opened, the signal: past the first batches.
constexpr std::size_t kOpenedBeforeSignal = 40;

class TreeSignalTest : public TreeTest {
protected:
    void SetUp() override {
        if (kUnderWine) {
            GTEST_SKIP() << "Wine turns Unix signals into console events only for a program on a console";
        }
        if (!on_path("strace") || !on_path("prlimit")) {
            SKIP_WITHOUT("strace and prlimit are needed to hold the tree run");
        }
        TreeTest::SetUp();
    }

    fs::path log_path() const { return root_ / "strace.log"; }

    // A sanitized build's leak check stops the traced process with ptrace,
    // which fails under strace; the other checks stay on.
    static std::string asan_options() {
        const char* asan = std::getenv("ASAN_OPTIONS");
        return std::string("ASAN_OPTIONS=") + (asan != nullptr ? std::string(asan) + ":" : "") + "detect_leaks=0";
    }

    // The log's lines that open an input below src.
    static bool opens_input(const std::string& line) {
        return line.find("openat(") != std::string::npos && line.find("\"src/") != std::string::npos &&
               line.find(".raw\"") != std::string::npos;
    }

    std::size_t inputs_opened() const {
        std::size_t count = 0;
        for (const std::string& line : lines_of(read_file(log_path()).value_or(""))) {
            count += opens_input(line) ? 1u : 0u;
        }
        return count;
    }
};

// The process ends by the signal (as PID 1 of a PID namespace, where the
// system drops it, with 128 + the signal) after the summary with its
// interrupted count. Every OUT holds its conversion, or what was there
// before (an old file or nothing); nothing else is below DST; the summary
// counts what is on disk; and no file is started or committed after the
// signal, but the one each other worker was already at.
TEST_F(TreeSignalTest, SignalStopsTheRunAndLeavesEachOutputCompleteOrAsItWas) {
    const bool namespaces = ::geteuid() == 0 && on_path("unshare");
    const std::vector<std::string> paths = make_tree(in_work("src"), kSignalFiles, 4);
    for (const bool pid_one : {false, true}) {
        if (pid_one && !namespaces) {
            continue;
        }
        for (const unsigned jobs : {1u, 4u}) {
            for (const int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
                SCOPED_TRACE(std::string(::strsignal(signal_number)) + ", -j" + std::to_string(jobs) +
                             (pid_one ? ", PID 1 of a PID namespace" : ""));
                fs::remove_all(in_work("dst"));
                fs::remove(log_path());
                // Every other file has an old OUT.
                for (std::size_t i = 0; i < paths.size(); i += 2) {
                    fs::create_directories(in_work("dst/" + paths[i]).parent_path());
                    write_file(in_work("dst/" + paths[i]), kOldOutput);
                }
                // 100 descriptors: batches of a few tens at -j1, of 7 at -j4.
                std::vector<std::string> argv{"prlimit", "--nofile=100:100", "strace",      "-f",
                                              "-o",      log_path().string(), "-E",         asan_options(),
                                              "-e",      "trace=openat,read,linkat,renameat,renameat2", "-e",         "inject=read:delay_enter=10000"};
                if (pid_one) {
                    argv.insert(argv.end(), {"unshare", "--pid", "--fork"});
                }
                argv.insert(argv.end(), kTool.begin(), kTool.end());
                argv.insert(argv.end(), {"-r", "-j" + std::to_string(jobs), "src", "dst"});
                const pid_t pid = spawn_program(argv, work_, "/dev/null", (root_ / "run.out").string(),
                                                (root_ / "run.err").string());
                ASSERT_GT(pid, 0);
                bool reached = false;
                for (int tries = 0; tries < 4000 && !reached; ++tries) {
                    reached = inputs_opened() >= kOpenedBeforeSignal;
                    if (!reached) {
                        ::usleep(2000);
                    }
                }
                // The tool's process id leads the log line of its first open
                // below src, made by its main thread.
                pid_t tool = -1;
                for (const std::string& line : lines_of(read_file(log_path()).value_or(""))) {
                    if (opens_input(line) || line.find("\"src\"") != std::string::npos) {
                        tool = static_cast<pid_t>(std::stol(line));
                        break;
                    }
                }
                if (reached && tool > 0) {
                    EXPECT_EQ(::kill(tool, signal_number), 0);
                }
                bool signalled = false;
                const int status = wait_program(pid, &signalled);
                ASSERT_TRUE(reached) << "the run did not open " << kOpenedBeforeSignal << " inputs";
                ASSERT_GT(tool, 0);

                EXPECT_EQ(status, 128 + signal_number);
                EXPECT_EQ(signalled, !pid_one) << (pid_one ? "must exit with 128 + the signal"
                                                           : "must end by the signal itself");
                const std::string out = read_file(root_ / "run.out").value_or("");
                const Counts counts = summary_of(out);
                EXPECT_TRUE(counts.found && counts.signalled) << "no summary with an interrupted count:\n"
                                                              << out;
                std::size_t complete = 0;
                for (std::size_t i = 0; i < paths.size(); ++i) {
                    const std::optional<std::string> bytes = read_file(in_work("dst/" + paths[i]));
                    const bool done = bytes == tree_out(paths[i]);
                    const bool as_before = i % 2 == 0 ? bytes == kOldOutput : !bytes.has_value();
                    EXPECT_TRUE(done || as_before) << paths[i] << " holds neither its conversion nor what "
                                                   << "was there: " << (bytes ? bytes->size() : 0) << " bytes";
                    EXPECT_EQ(done, out.find(success_line(paths[i])) != std::string::npos)
                        << paths[i] << (done ? " is complete without" : " is not complete, but has")
                        << " its success line";
                    complete += done ? 1 : 0;
                }
                EXPECT_EQ(strays("dst", paths), std::set<std::string>{}) << "a temporary left";
                EXPECT_EQ(counts.converted, complete);
                EXPECT_EQ(counts.failed, 0u);
                // The signal came while files were in flight, before the end.
                EXPECT_GE(counts.interrupted, 1u);
                EXPECT_LT(complete, paths.size());
                EXPECT_GE(complete, 1u) << "no batch was complete before the signal";
                // After the signal reached the tool, each other worker may
                // still open the one file it took before it looked.
                const std::vector<std::string> lines = lines_of(read_file(log_path()).value_or(""));
                std::size_t opened_after = 0;
                std::size_t committed_after = 0;
                bool after = false;
                for (const std::string& line : lines) {
                    after = after || line.find("--- SIG") != std::string::npos;
                    opened_after += after && opens_input(line) ? 1u : 0u;
                    committed_after += after && (line.find("linkat(") != std::string::npos ||
                                                 line.find("rename") != std::string::npos)
                                           ? 1u
                                           : 0u;
                }
                EXPECT_LE(opened_after, jobs - 1) << "files started after the signal";
                // The outputs in flight are discarded, not committed; another
                // worker may be amid the commit it began before.
                EXPECT_LE(committed_after, jobs - 1) << "outputs committed after the signal";
            }
        }
    }
    if (!namespaces) {
        SKIP_WITHOUT("needs root and unshare for the runs as PID 1 of a PID namespace");
    }
}

}  // namespace
