// Every system call that one run of the tool makes from main on, failed in
// turn with EIO, and in turn met by SIGTERM, under strace: one run per call
// and fault. Whatever call it is, the run must keep the promise made to a
// script. Status 0 means that OUT holds the complete conversion, with the old
// file's mode and owner, and that the success line was printed (it may be
// missing only when its own write was the call that failed). Any other
// ending leaves OUT with exactly its old bytes, mode and owner, no file of
// the run in the directory, and a link to OUT still a link.
//
// The tree row runs `-r -j 1` (one worker, in the main thread, so that the
// calls come in a fixed order) over three files in two folders, one with an
// old OUT below DST: each OUT keeps that promise on its own, and the status
// and the summary tell what is on disk.
//
// The calls are found by a first, undisturbed run under `strace -k`: the
// first call with a frame of the tool's own code on its stack is where main
// has started, and each call after it is named to strace by its name and its
// count among the run's calls of that name, which strace keeps from the exec.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli_support.h"

namespace fs = std::filesystem;

namespace {

using namespace wavedemote_tests;

// The Linux build: strace traces its own calls.
const std::string kLinuxTool = WAVEDEMOTE_BINARY;

const std::string kConverted = converted_line("out.raw").substr(kBanner.size());

// OUT's old bytes are kOldOutput, longer than the new ones, to see that they
// are neither cut nor overlaid; a mode and (as root) an owner, kOtherUser,
// that a replacement must keep.
constexpr mode_t kOldMode = 0640;

// Runs held at once: each is a few tens of milliseconds of strace.
constexpr std::size_t kParallelRuns = 8;
// A run that has not ended by then is reported as hung and stopped.
constexpr auto kRunTimeLimit = std::chrono::seconds(30);

// A normal input: header lines, the marker, and 1.5 MiB of data, so that the
// data copy goes round more than once.
std::string sweep_input() {
    return units("Title: sweep\nDate: today\nBinary:\n") + data_bytes(3 * 1024 * 1024 / 2);
}
std::string sweep_output() {
    return "Title: sweep\nDate: today\nBinary:\n" + data_bytes(3 * 1024 * 1024 / 2);
}

struct Situation {
    const char* name;
    bool symlinked;  // out.raw is a link to target.raw, which holds the old bytes
    bool tree = false;  // -r -j1 src dst over kTreeFiles
};

void PrintTo(const Situation& s, std::ostream* os) { *os << s.name; }

const Situation kSituations[] = {
    {"ExistingOut", false},
    {"SymlinkedOut", true},
    {"Tree", false, true},
};

// The tree row's files below src, each with its OUT below dst: a.raw's OUT
// exists with the old bytes, sub/ is a new folder.
struct TreeFile {
    const char* relative;
    bool old_output;
};
const TreeFile kTreeFiles[] = {{"a.raw", true}, {"sub/b.raw", false}, {"sub/c.raw", false}};

// `path`'s success line in the tree row.
std::string tree_converted_line(const std::string& relative) {
    return quoted("src/" + relative) + " successfully converted to " + quoted("dst/" + relative) + "\n";
}

// The counts of a summary line "N converted, N up to date, N failed[, N
// interrupted]" in `out`; false when there is none.
struct Counts {
    unsigned long converted = 0, up_to_date = 0, failed = 0, interrupted = 0;
    bool signalled = false;
};
bool summary_of(const std::string& out, Counts& counts) {
    for (const std::string& line : lines_of(out)) {
        char tail[32] = {};
        const int got = std::sscanf(line.c_str(), "%lu converted, %lu up to date, %lu failed, %lu %31s",
                                    &counts.converted, &counts.up_to_date, &counts.failed,
                                    &counts.interrupted, tail);
        if (got == 3 && line.find(" failed") + 7 == line.size()) {
            counts.interrupted = 0;
            counts.signalled = false;
            return true;
        }
        if (got == 5 && std::string(tail) == "interrupted") {
            counts.signalled = true;
            return true;
        }
    }
    return false;
}

// One system call of the undisturbed run, from main on.
struct Call {
    std::string name;       // as strace prints it
    unsigned ordinal = 0;   // its count among the run's calls of this name, from the exec
    std::string line;       // its line in the trace, for the report
    bool success_line = false;  // the write of the success line
};

enum class Fault { Eio, Sigterm };

const char* fault_name(Fault fault) { return fault == Fault::Eio ? "EIO" : "SIGTERM"; }

// The name of the system call a trace line shows, or "" for other lines
// (a signal, an exit, a frame of a stack trace).
std::string call_name(const std::string& line) {
    std::size_t end = 0;
    while (end < line.size() && (std::islower(static_cast<unsigned char>(line[end])) != 0 ||
                                 std::isdigit(static_cast<unsigned char>(line[end])) != 0 ||
                                 line[end] == '_')) {
        ++end;
    }
    return end > 0 && end < line.size() && line[end] == '(' ? line.substr(0, end) : "";
}

// The calls from main on, out of a `strace -k` log of the tool.
std::vector<Call> calls_from_main(const std::string& log, const std::string& binary) {
    const std::string own_frame = " > " + binary + "(";
    std::vector<Call> all;
    std::map<std::string, unsigned> counts;
    std::optional<std::size_t> first_of_main;
    for (const std::string& line : lines_of(log)) {
        if (line.rfind(" > ", 0) == 0) {
            // A frame of the call above; _start runs before main.
            if (!first_of_main && !all.empty() && line.rfind(own_frame, 0) == 0 &&
                line.find("(_start+") == std::string::npos) {
                first_of_main = all.size() - 1;
            }
            continue;
        }
        const std::string name = call_name(line);
        if (name.empty()) {
            continue;
        }
        Call call;
        call.name = name;
        call.ordinal = ++counts[name];
        call.line = line.substr(0, 120);
        call.success_line = line.find("successfully converted") != std::string::npos;
        all.push_back(call);
    }
    if (!first_of_main) {
        return {};
    }
    return {all.begin() + static_cast<std::ptrdiff_t>(*first_of_main), all.end()};
}

// One run with one fault, and what it left.
struct Injection {
    Call call;
    Fault fault = Fault::Eio;
    fs::path root;  // root/work is its working directory
    pid_t pid = -1;
    int status = -1;
    bool hung = false;
    bool signalled = false;  // ended by a signal, not by an exit status
};

class FaultSweepTest : public ::testing::TestWithParam<Situation> {
protected:
    void SetUp() override {
        if (!on_path("strace")) {
            SKIP_WITHOUT("strace is not on PATH; the sweep injects every fault with it");
        }
        std::string name = (fs::temp_directory_path() / "wavedemote_sweep.XXXXXX").string();
        ASSERT_NE(::mkdtemp(name.data()), nullptr) << "mkdtemp failed";
        root_ = name;
    }

    void TearDown() override {
        if (!root_.empty()) {
            std::error_code ignored;
            fs::remove_all(root_, ignored);
        }
    }

    // OUT's file: out.raw itself, or the file the link leads to.
    static std::string target(const Situation& s) { return s.symlinked ? "target.raw" : "out.raw"; }

    static std::set<std::string> names(const Situation& s) {
        return s.symlinked ? std::set<std::string>{"in.raw", "out.raw", "target.raw"}
                           : std::set<std::string>{"in.raw", "out.raw"};
    }

    // A fresh working directory under `dir`: in.raw, and OUT with its old bytes.
    void lay_out(const fs::path& dir, const Situation& s) {
        const fs::path work = dir / "work";
        fs::create_directories(work);
        if (s.tree) {
            fs::create_directories(work / "src" / "sub");
            fs::create_directories(work / "dst");
            for (const TreeFile& f : kTreeFiles) {
                write_file(work / "src" / f.relative, tree_input(f));
                if (f.old_output) {
                    const fs::path out = work / "dst" / f.relative;
                    write_file(out, kOldOutput);
                    ASSERT_EQ(::chmod(out.c_str(), kOldMode), 0);
                    if (::geteuid() == 0) {
                        ASSERT_EQ(::chown(out.c_str(), kOtherUser, kOtherGroup), 0);
                    }
                }
            }
            return;
        }
        write_file(work / "in.raw", input_);
        write_file(work / target(s), kOldOutput);
        ASSERT_EQ(::chmod((work / target(s)).c_str(), kOldMode), 0);
        if (::geteuid() == 0) {
            ASSERT_EQ(::chown((work / target(s)).c_str(), kOtherUser, kOtherGroup), 0);
        }
        if (s.symlinked) {
            fs::create_symlink("target.raw", work / "out.raw");
        }
    }

    std::vector<std::string> traced(const fs::path& log, std::vector<std::string> options,
                                    const Situation& s) const {
        std::vector<std::string> argv{"strace", "-o", log.string()};
        argv.insert(argv.end(), options.begin(), options.end());
        if (s.tree) {
            argv.insert(argv.end(), {kLinuxTool, "-r", "-j1", "src", "dst"});
        } else {
            argv.insert(argv.end(), {kLinuxTool, "in.raw", "out.raw"});
        }
        return argv;
    }

    // The tree row's inputs: a.raw as large as the two-path row's, so that
    // its copy goes round; the others small.
    std::string tree_input(const TreeFile& f) const { return f.old_output ? input_ : kSmallIn; }
    std::string tree_output(const TreeFile& f) const { return f.old_output ? output_ : kSmallOut; }

    std::string tree_stdout() const {
        std::string out = kBanner;
        for (const TreeFile& f : kTreeFiles) {
            out += tree_converted_line(f.relative);
        }
        return out + "3 converted, 0 up to date, 0 failed\n";
    }

    // The calls of an undisturbed run, which must itself succeed.
    std::vector<Call> find_calls(const Situation& s) {
        const fs::path dir = root_ / "probe";
        lay_out(dir, s);
        const RunResult result =
            run_program(traced(dir / "trace.log", {"-k"}, s), dir / "work", dir, "/dev/null");
        const std::string log = read_file(dir / "trace.log").value_or("");
        EXPECT_EQ(result.exit_code, 0) << result.err << log;
        if (s.tree) {
            EXPECT_EQ(result.out, tree_stdout());
            for (const TreeFile& f : kTreeFiles) {
                const fs::path out = dir / "work" / "dst" / f.relative;
                EXPECT_TRUE(same_bytes(tree_output(f), read_file(out))) << f.relative;
                if (f.old_output) {
                    EXPECT_EQ(changed_attributes(out), "");
                }
            }
        } else {
            EXPECT_EQ(result.out, kBanner + kConverted);
            EXPECT_TRUE(same_bytes(output_, read_file(dir / "work" / target(s))));
            EXPECT_EQ(changed_attributes(dir / "work" / target(s)), "");
        }
        const std::vector<Call> calls = calls_from_main(log, fs::canonical(kLinuxTool).string());
        EXPECT_FALSE(calls.empty()) << "no call of the tool's own code found in the trace (is the "
                                       "binary stripped, or strace without -k?)\n"
                                    << log;
        return calls;
    }

    void start(Injection& run, const Situation& s) {
        lay_out(run.root, s);
        // The kernel tells of a failed brk by the old break, never by an
        // error number; the C library takes -EIO for a break far above the
        // one asked for. A break of 0 is below any asked for: a failure, as
        // the library sees one, after which it asks again.
        const std::string what = run.fault == Fault::Sigterm ? "signal=SIGTERM"
                                 : run.call.name == "brk"   ? "retval=0"
                                                            : "error=EIO";
        const std::vector<std::string> argv = traced(
            run.root / "trace.log",
            {"-e", "inject=" + run.call.name + ":" + what + ":when=" +
                       std::to_string(run.call.ordinal)},
            s);
        run.pid = spawn_program(argv, run.root / "work", "/dev/null",
                                (run.root / "stdout").string(), (run.root / "stderr").string());
    }

    static void finish(Injection& run) {
        if (run.pid < 0) {
            return;
        }
        const auto deadline = std::chrono::steady_clock::now() + kRunTimeLimit;
        int status = 0;
        pid_t done = 0;
        while ((done = ::waitpid(run.pid, &status, WNOHANG)) == 0 &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (done == 0) {
            // strace holds back fatal signals while it writes a log, so the
            // tool it started is ended by its own process id; strace then
            // ends too.
            run.hung = true;
            const std::string pid = std::to_string(run.pid);
            std::istringstream children(
                read_file("/proc/" + pid + "/task/" + pid + "/children").value_or(""));
            for (pid_t child = 0; children >> child;) {
                ::kill(child, SIGKILL);
            }
            run.status = wait_program(run.pid);
            return;
        }
        run.signalled = done > 0 && WIFSIGNALED(status);
        run.status = done < 0          ? -1
                     : WIFEXITED(status) ? WEXITSTATUS(status)
                                         : 128 + WTERMSIG(status);
    }

    // What `path` holds, in words.
    std::string held(const fs::path& path) const {
        const std::optional<std::string> bytes = read_file(path);
        if (!bytes) {
            return "nothing (absent)";
        }
        if (*bytes == kOldOutput) {
            return "the old bytes";
        }
        if (*bytes == output_) {
            return "the complete conversion";
        }
        return std::to_string(bytes->size()) + " bytes, neither the old ones nor the conversion";
    }

    // How OUT's mode and owner differ from the old file's, in words; "" if not.
    static std::string changed_attributes(const fs::path& path) {
        struct stat status {};
        if (::lstat(path.c_str(), &status) != 0) {
            return "";
        }
        std::ostringstream text;
        if ((status.st_mode & 07777) != kOldMode) {
            text << "; mode 0" << std::oct << (status.st_mode & 07777) << " in place of 0"
                 << kOldMode << std::dec;
        }
        const uid_t owner = ::geteuid() == 0 ? kOtherUser : ::geteuid();
        const gid_t group = ::geteuid() == 0 ? kOtherGroup : ::getegid();
        if (status.st_uid != owner || status.st_gid != group) {
            text << "; owner " << status.st_uid << ":" << status.st_gid << " in place of "
                 << owner << ":" << group;
        }
        return text.str();
    }

    // Whether the fault struck the call meant: strace logged that call, and
    // an injected error on it.
    static bool struck(const Injection& run, const std::string& log) {
        unsigned seen = 0;
        for (const std::string& line : lines_of(log)) {
            if (call_name(line) == run.call.name && ++seen == run.call.ordinal) {
                return run.fault == Fault::Sigterm || line.find("(INJECTED)") != std::string::npos;
            }
        }
        return false;
    }

    // The broken promises of one tree run, in words. Each OUT holds its
    // complete conversion or exactly what was there before; nothing else is
    // below DST; a success line is printed only for a complete OUT; status 0
    // only when all three converted; a signal ends the run by that signal,
    // unless it came after the summary's count; and the summary, where it
    // was printed, counts what is on disk.
    std::vector<std::string> judge_tree(const Injection& run) const {
        const fs::path work = run.root / "work";
        const std::string out = read_file(run.root / "stdout").value_or("<no stdout>");
        const std::string log = read_file(run.root / "trace.log").value_or("");
        const std::string ending =
            (run.signalled ? "signal " + std::to_string(run.status - 128)
                           : "status " + std::to_string(run.status)) +
            "; stdout " + ::testing::PrintToString(out);
        std::vector<std::string> broken;
        if (run.hung) {
            broken.push_back("did not end within the time limit");
        }
        if (!struck(run, log)) {
            broken.push_back("the fault missed: the run made other calls than the undisturbed "
                             "one, or no error was injected");
        }
        std::set<std::string> allowed{"a.raw", "sub"};
        unsigned long complete = 0;
        for (const TreeFile& f : kTreeFiles) {
            const fs::path path = work / "dst" / f.relative;
            allowed.insert(f.relative);
            const std::optional<std::string> bytes = read_file(path);
            const bool done = bytes == tree_output(f);
            const std::string attributes = f.old_output ? changed_attributes(path) : "";
            const bool as_before = f.old_output ? bytes == kOldOutput : !fs::exists(fs::symlink_status(path));
            if ((!done && !as_before) || !attributes.empty()) {
                broken.push_back("dst/" + std::string(f.relative) + " holds " +
                                 (bytes ? std::to_string(bytes->size()) + " bytes, neither what was there "
                                                                           "nor the conversion"
                                        : "nothing") +
                                 attributes + "; " + ending);
            }
            complete += done ? 1 : 0;
            if (!done && out.find(tree_converted_line(f.relative)) != std::string::npos) {
                broken.push_back("a success line for dst/" + std::string(f.relative) +
                                 ", which is not complete; " + ending);
            }
        }
        std::string list;
        for (const std::string& name : listing(work / "dst")) {
            if (allowed.count(name) == 0) {
                list += " " + name;
            }
        }
        if (!list.empty()) {
            broken.push_back("dst holds also" + list + "; " + ending);
        }
        for (const TreeFile& f : kTreeFiles) {
            if (read_file(work / "src" / f.relative) != tree_input(f)) {
                broken.push_back("src/" + std::string(f.relative) + " was changed");
            }
        }
        if (run.signalled && (run.fault != Fault::Sigterm || run.status != 128 + SIGTERM)) {
            broken.push_back("ended by a signal it was not sent; " + ending);
        }
        if (!run.signalled && run.status != 0 && run.status != 1) {
            broken.push_back("neither status 0 nor 1; " + ending);
        }
        if (!run.signalled && run.status == 0 && complete != 3) {
            broken.push_back("status 0, but " + std::to_string(3 - complete) + " OUT not complete; " +
                             ending);
        }
        Counts counts;
        if (summary_of(out, counts)) {
            if (counts.converted != complete) {
                broken.push_back("the summary counts " + std::to_string(counts.converted) +
                                 " converted, but " + std::to_string(complete) + " OUT are complete; " +
                                 ending);
            }
            if (counts.signalled != run.signalled) {
                broken.push_back(std::string(counts.signalled ? "an interrupted count, but no end by the signal"
                                                              : "ended by the signal, but the summary "
                                                                "has no interrupted count") +
                                 "; " + ending);
            }
            if (!run.signalled && (run.status == 0) != (counts.failed == 0)) {
                broken.push_back("the status disagrees with the failed count; " + ending);
            }
        }
        return broken;
    }

    // The broken promises of one run, in words; empty if it kept them.
    std::vector<std::string> judge(const Injection& run, const Situation& s) const {
        if (s.tree) {
            return judge_tree(run);
        }
        const fs::path work = run.root / "work";
        const std::string out = read_file(run.root / "stdout").value_or("<no stdout>");
        const std::string log = read_file(run.root / "trace.log").value_or("");
        std::vector<std::string> broken;
        if (run.hung) {
            broken.push_back("did not end within the time limit");
        }
        if (!struck(run, log)) {
            broken.push_back("the fault missed: the run made other calls than the undisturbed "
                             "one, or no error was injected");
        }
        const std::string held_now = held(work / target(s));
        const std::string attributes = changed_attributes(work / target(s));
        if (run.status == 0) {
            if (held_now != "the complete conversion" || !attributes.empty()) {
                broken.push_back("status 0, but OUT holds " + held_now + attributes);
            }
            // A signal after the commit ends the run at once, with status 0
            // and OUT complete, before the success line if it comes first.
            const bool may_lose_line = (run.call.success_line && run.fault == Fault::Eio) ||
                                       run.fault == Fault::Sigterm;
            if (out != kBanner + kConverted && !(may_lose_line && out == kBanner)) {
                broken.push_back("status 0, but stdout is " + ::testing::PrintToString(out));
            }
        } else if (held_now != "the old bytes" || !attributes.empty()) {
            broken.push_back("status " + std::to_string(run.status) + ", but OUT holds " +
                             held_now + attributes + "; stdout " + ::testing::PrintToString(out));
        }
        if (s.symlinked && !fs::is_symlink(fs::symlink_status(work / "out.raw"))) {
            broken.push_back("out.raw is no longer a link (status " + std::to_string(run.status) +
                             ")");
        }
        const std::set<std::string> left = listing(work);
        if (left != names(s)) {
            std::string list;
            for (const std::string& name : left) {
                list += " " + name;
            }
            broken.push_back("the directory holds" + list + " (status " +
                             std::to_string(run.status) + ")");
        }
        if (read_file(work / "in.raw") != input_) {
            broken.push_back("IN was changed");
        }
        return broken;
    }

    fs::path root_;
    const std::string input_ = sweep_input();
    const std::string output_ = sweep_output();
};

TEST_P(FaultSweepTest, EveryCallFailedOrInterruptedKeepsOutCompleteOrUntouched) {
    const Situation& s = GetParam();
    const std::vector<Call> calls = find_calls(s);
    ASSERT_FALSE(calls.empty());

    std::vector<Injection> runs;
    for (const Call& call : calls) {
        for (const Fault fault : {Fault::Eio, Fault::Sigterm}) {
            Injection run;
            run.call = call;
            run.fault = fault;
            run.root = root_ / ("run" + std::to_string(runs.size()));
            runs.push_back(run);
        }
    }
    const auto began = std::chrono::steady_clock::now();
    for (std::size_t next = 0, done = 0; done < runs.size();) {
        if (next < runs.size() && next - done < kParallelRuns) {
            start(runs[next++], s);
        } else {
            finish(runs[done++]);
        }
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();

    std::size_t failed_runs = 0;
    for (const Injection& run : runs) {
        const std::vector<std::string> broken = judge(run, s);
        if (broken.empty()) {
            continue;
        }
        ++failed_runs;
        std::string text;
        for (const std::string& b : broken) {
            text += "\n    " + b;
        }
        ADD_FAILURE() << fault_name(run.fault) << " at " << run.call.name << " #"
                      << run.call.ordinal << ": " << run.call.line << text;
    }
    std::ostringstream summary;
    summary << calls.size() << " calls from main on, each failed with EIO and met by SIGTERM: "
            << runs.size() << " runs in " << seconds << " s, " << failed_runs
            << " broke the promise";
    std::cout << "[ sweep    ] " << s.name << ": " << summary.str() << std::endl;
    RecordProperty("calls_tried", static_cast<int>(calls.size()));
    RecordProperty("runs", static_cast<int>(runs.size()));
}

std::string situation_name(const ::testing::TestParamInfo<Situation>& info) {
    return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Sweep, FaultSweepTest, ::testing::ValuesIn(kSituations), situation_name);

}  // namespace
