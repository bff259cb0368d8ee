// What the command-line tests share: byte strings for files, running a
// program with its streams captured, and the tool under test with its
// messages, its inputs and the fixtures that run it (in a fresh directory,
// or under strace).
#pragma once

#include <gtest/gtest.h>

#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "unit_text.h"

namespace wavedemote_tests {

namespace fs = std::filesystem;

// A test that lacks something of this machine's (a program, root, a file
// system) is skipped, except under CI=true, where CI must have it: there it
// fails. Cases that cannot run under Wine at all are skipped with their
// reason as before.
bool under_ci();
#define SKIP_WITHOUT(reason)                                          \
    do {                                                              \
        if (::wavedemote_tests::under_ci()) {                         \
            GTEST_FAIL() << "cannot run under CI=true: " << (reason); \
        }                                                             \
        GTEST_SKIP() << (reason);                                     \
    } while (false)

// ---------------------------------------------------------------------------
// Bytes: std::string holds any byte, NUL included.

// Each character of `text` as a 2-byte unit: the character, then 00; and
// in the other byte order.
inline std::string units(const std::string& text) { return units_as<std::string>(text); }
inline std::string big_endian_units(const std::string& text) {
    return units_as<std::string>(text, 0x00, true);
}

// `count` data bytes in which every byte value, LF and NUL included, recurs.
std::string data_bytes(std::size_t count);

std::optional<std::string> read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& content);

// Equality of two byte strings that may be megabytes long: on a mismatch,
// sizes and the first differing offset instead of a dump of both.
::testing::AssertionResult same_bytes(const std::string& expected,
                                      const std::optional<std::string>& actual);

// Every path under `dir`, relative to it.
std::set<std::string> listing(const std::filesystem::path& dir);

// The lines of `text`, without their LF.
std::vector<std::string> lines_of(const std::string& text);

// ---------------------------------------------------------------------------
// Running a program.

struct RunResult {
    int exit_code = -1;  // the exit status, or 128 + signal number
    std::string out;
    std::string err;
};

bool on_path(const std::string& program);

// Starts argv (argv[0] found on PATH unless it has a slash) with `cwd` as its
// working directory, `stdin_path` as its standard input and stdout and
// stderr in the files given; SIGINT ignored in it if `ignore_interrupt`, as
// a shell does for a job started with `&`. Returns the process id, or -1.
pid_t spawn_program(const std::vector<std::string>& argv, const std::filesystem::path& cwd,
                    const std::string& stdin_path, const std::string& out_path,
                    const std::string& err_path, bool ignore_interrupt = false);

// Waits for `pid`: its exit status, or 128 + the signal number that ended it.
// `signalled`, if given, tells the two apart: a process that called
// _exit(143) is not one that SIGTERM ended.
int wait_program(pid_t pid, bool* signalled = nullptr);

// The first child of `pid` once it has one (a program that another one,
// such as strace or unshare, started), or -1 after a few seconds.
pid_t child_of(pid_t pid);

// Runs argv to its end; stdout and stderr go to files under `capture_dir`,
// read back afterwards.
RunResult run_program(const std::vector<std::string>& argv, const std::filesystem::path& cwd,
                      const std::filesystem::path& capture_dir, const std::string& stdin_path);

// ---------------------------------------------------------------------------
// The tool under test: the Linux build, or, when the Wine run's CTest entry
// sets WAVEDEMOTE_WINE_EXE, a Windows build of it run through `wine`, whose
// message lines end in CR LF.
inline const char* const kWineExe = std::getenv("WAVEDEMOTE_WINE_EXE");
inline const bool kUnderWine = kWineExe != nullptr && *kWineExe != '\0';
inline const std::vector<std::string> kTool =
    kUnderWine ? std::vector<std::string>{"wine", kWineExe}
               : std::vector<std::string>{WAVEDEMOTE_BINARY};
inline const std::string kEol = kUnderWine ? "\r\n" : "\n";

// Wine opens every file for the tool in its server process, so under Wine
// /dev/stdin and /dev/fd/N name the server's streams, not the tool's; and
// Windows has no path for standard input or for a Unix pipe at all.
inline constexpr const char* kServerOpensUnderWine =
    "/dev/stdin and /dev/fd/N name the Wine server's streams under Wine";
inline constexpr const char* kNoKernelCopyOnWindows = "the Windows build has no kernel copy";
// A standard input that Wine hands down from a Unix parent has no file
// index (GetFileInformationByHandle fails on it), so the tool cannot know it
// for the file OUT names; on Windows a redirected file has one.
// Nor a standard output redirected to a file: GetFileInformationByHandle
// fails on it there.
inline constexpr const char* kNoStdoutIdentityUnderWine =
    "Wine gives a standard output file inherited from a Unix parent no file identity";
inline constexpr const char* kNoStdinIdentityUnderWine =
    "Wine gives a standard input inherited from a Unix parent no file identity";

// Wine's loader and preloader may print a line to stderr on some systems
// whatever WINEDEBUG says ("preloader: Warning: failed to reserve range"),
// and so may the wrapper script. So under Wine such lines are set aside
// before stderr is compared.
std::string tool_stderr(const std::string& err);

// Stands for the system's words in an expected reason line: any text but none.
inline const std::string kAnyWords = "\x01";

// Whether stderr is `expected` line by line, where an expected line that
// holds kAnyWords matches any line with text in its place.
::testing::AssertionResult stderr_is(const std::string& err, const std::string& expected);

// The tool reads its input in blocks of this size.
inline constexpr std::size_t kInputBlock = 128 * 1024;
inline constexpr std::size_t kMiB = 1024 * 1024;

// ---------------------------------------------------------------------------
// Inputs.

// The bytes of `values`, in order.
std::string raw(std::initializer_list<unsigned> values);

// Header lines of printable ASCII, each `width` characters, LF-terminated.
std::string text_lines(std::size_t count, std::size_t width);

inline const std::string kMarkerIn = units("Binary:\n");
inline const std::string kMarkerOut = "Binary:\n";
inline const std::string kAwkwardData = raw({0x00, 0x0A, 0x0D, 0x1A, 0xFF});

// A small input and its conversion, used wherever any good input will do.
inline const std::string kSmallIn = units("Title: x\n") + kMarkerIn + kAwkwardData;
inline const std::string kSmallOut = "Title: x\n" + kMarkerOut + kAwkwardData;

// Old output longer than any new one, to see that it is cut, not overlaid.
inline const std::string kOldOutput = std::string(200, 'O');

// A header of several lines, one of them longer than 2047 characters, the
// marker, then `data_size` data bytes; and its conversion.
std::pair<std::string, std::string> large_input(std::size_t data_size);

// A user and group that are not the test's, for files that root gives away
// and for runs as someone else (root ignores file permissions).
inline constexpr uid_t kOtherUser = 65534;
inline constexpr gid_t kOtherGroup = 65534;

// ---------------------------------------------------------------------------
// Expected messages, written out from the message table.

inline const std::string kUsage = "Usage:    wavedemote.exe inputfile outputfile" + kEol +
                           "Example1: wavedemote.exe abc.raw abc1.raw" + kEol +
                           "Example2: wavedemote.exe \"abc def.raw\" \"abc def 1.raw\"" + kEol;
inline const std::string kHelp =
    kUsage + "  -r SRC DST         convert every .raw file below SRC to the same path below DST" + kEol +
    "  -j N, --jobs=N     with -r: N conversions at once (default: one per processor)" + kEol +
    "  --update           with -r: skip a file whose output exists and is not older" + kEol +
    "  --files-from=LIST  with -r: convert the paths in LIST, one a line (- reads" + kEol +
    "                     standard input), instead of every .raw file below SRC" + kEol +
    "  -0                 with --files-from: the paths end in NUL, not a line end" + kEol +
    "  --share=K/N        with -r: only the files whose path falls to share K of N" + kEol +
    "  -q, --quiet        print only the failures (and with -r the summary)" + kEol +
    "  --version          print the version" + kEol + "  -h, --help         print this help" +
    kEol + "  --                 end the options; - as IN is standard input, ./- a file" + kEol;
// A usage error's reason line, in the tool's own words.
inline std::string usage_reason(const std::string& words) {
    return "wavedemote: " + words + kEol;
}
inline const std::string kVersion = std::string("wavedemote ") + WAVEDEMOTE_VERSION + kEol;
inline const std::string kBanner = "Convert TarvexNova raw-file to TarvexClassic raw-file V1.1" + kEol;

inline std::string quoted(const std::string& path) { return "\"" + path + "\""; }
inline std::string not_found(const std::string& in) {
    return kBanner + quoted(in) + " not found" + kEol;
}
inline std::string not_created(const std::string& out) {
    return kBanner + quoted(out) + " not created" + kEol;
}
inline std::string same_file(const std::string& out, const std::string& in) {
    return kBanner + quoted(out) + " not created: same file as " + quoted(in) + kEol;
}
inline std::string not_read(const std::string& in) {
    return kBanner + quoted(in) + " could not be read" + kEol;
}
inline std::string not_written(const std::string& out) {
    return kBanner + quoted(out) + " could not be written" + kEol;
}
inline std::string not_raw_file(const std::string& in) {
    return kBanner + quoted(in) + " is not a TarvexNova raw file" + kEol;
}
// The reason line's words for a converted file given as IN, and for a
// missing file.
inline const std::string kOneByteText = "its header is already one-byte text";
inline const std::string kNoSuchFile = "No such file or directory";
inline std::string converted(const std::string& in, const std::string& out) {
    return kBanner + quoted(in) + " successfully converted to " + quoted(out) + kEol;
}
inline std::string converted_line(const std::string& out) { return converted("in.raw", out); }

// The reason line on stderr after a failure:
// `wavedemote: cannot ACTION "PATH": WORDS`, the path as the line shows it
// (its control bytes escaped). `words` are Linux's (strerror's, or the
// tool's own); Wine words some reasons otherwise, so under Wine only the
// line's form is checked, unless the words are the tool's (`tools_words`).
std::string reason_line(const std::string& action_and_what, const std::string& words, bool tools_words);
inline std::string reason(const std::string& action, const std::string& path, const std::string& words = "") {
    return reason_line(action + " " + quoted(path), words, false);
}
inline std::string tool_reason(const std::string& action, const std::string& path, const std::string& words) {
    return reason_line(action + " " + quoted(path), words, true);
}
// A message that could not be written: `wavedemote: cannot write STREAM: WORDS`.
inline std::string lost_message(const std::string& stream, const std::string& words) {
    return reason_line("write " + stream, words, false);
}

// ---------------------------------------------------------------------------
// Running a program.
// argv for a shell that runs `script`, in which "$@" is the tool's command.
std::vector<std::string> shell_with_tool(const std::string& script);

// Every test runs in its own directory under /tmp: root/work is the child's
// working directory; captured streams and logs live in root, beside it.
class CliTest : public ::testing::Test {
protected:
    void SetUp() override {
        const fs::path base = base_.empty() ? fs::temp_directory_path() : base_;
        std::string name = (base / "wavedemote_cli.XXXXXX").string();
        ASSERT_NE(::mkdtemp(name.data()), nullptr) << "mkdtemp failed";
        root_ = name;
        work_ = root_ / "work";
        fs::create_directory(work_);
    }

    void TearDown() override {
        if (!root_.empty()) {
            std::error_code ignored;
            fs::remove_all(root_, ignored);
        }
    }

    // Runs the tool with `args` (argv[1] onwards) and checks that it wrote
    // `err` to stderr (nothing, unless a reason line is expected).
    RunResult run_tool(const std::vector<std::string>& args,
                       const std::string& stdin_path = "/dev/null", const std::string& err = "") {
        std::vector<std::string> argv = kTool;
        argv.insert(argv.end(), args.begin(), args.end());
        return run_checked(argv, stdin_path, err);
    }

    RunResult run_checked(const std::vector<std::string>& argv,
                          const std::string& stdin_path = "/dev/null",
                          const std::string& err = "") {
        RunResult result = run_program(argv, work_, root_, stdin_path);
        EXPECT_TRUE(stderr_is(result.err, err));
        return result;
    }

    fs::path in_work(const std::string& relative) const { return work_ / relative; }

    fs::path base_;  // where the test's folder is made; empty: TMPDIR
    fs::path root_;
    fs::path work_;
};

// ---------------------------------------------------------------------------
// Files laid out in the working directory before a run.

enum class Kind { File, Dir, Symlink, HardLink };

struct Entry {
    Kind kind;
    std::string path;
    std::string data;  // the content of a File; the target of a link
};

inline Entry file(std::string path, std::string content) {
    return {Kind::File, std::move(path), std::move(content)};
}
inline Entry dir(std::string path) { return {Kind::Dir, std::move(path), {}}; }
inline Entry symlink_to(std::string path, std::string target) {
    return {Kind::Symlink, std::move(path), std::move(target)};
}
inline Entry hard_link(std::string path, std::string target) {
    return {Kind::HardLink, std::move(path), std::move(target)};
}

// Makes the entries under `work`, in order.
void lay_out(const fs::path& work, const std::vector<Entry>& setup);

// ---------------------------------------------------------------------------
// Failures injected with strace. The trace goes to a log, which each test
// reads to check that the injection hit the phase it means to test.

class StraceTest : public CliTest {
protected:
    void SetUp() override {
        if (!on_path("strace")) {
            SKIP_WITHOUT("strace is not on PATH; these tests inject failed system calls with it");
        }
        CliTest::SetUp();
    }

    // Runs the tool on in.raw -> out.raw under strace, tracing only calls
    // on `traced_path` (a file in the working directory).
    // `shell`, if given, is a script that runs strace as "$@".
    RunResult run_traced(const std::string& traced_path, const std::vector<std::string>& options,
                         const std::string& err = "", const std::string& shell = "") {
        std::vector<std::string> argv;
        if (!shell.empty()) {
            argv = {"/bin/sh", "-c", shell, "sh"};
        }
        // Signals are left out of the log: Wine sends its threads some.
        argv.insert(argv.end(), {"strace", "-f", "-e", "signal=none", "-o", log_path().string(),
                                 "-E", asan_options()});
        if (!traced_path.empty()) {
            argv.insert(argv.end(), {"-P", in_work(traced_path).string()});
        }
        argv.insert(argv.end(), options.begin(), options.end());
        argv.insert(argv.end(), kTool.begin(), kTool.end());
        argv.insert(argv.end(), {"in.raw", "out.raw"});
        return run_checked(argv, "/dev/null", err);
    }

    // A sanitized build's leak check stops the traced process itself with
    // ptrace, which fails under strace; the other checks stay on.
    static std::string asan_options() {
        const char* asan = std::getenv("ASAN_OPTIONS");
        return std::string("ASAN_OPTIONS=") + (asan != nullptr ? std::string(asan) + ":" : "") +
               "detect_leaks=0";
    }

    fs::path log_path() const { return root_ / "strace.log"; }

    std::vector<std::string> log_lines() const {
        return lines_of(read_file(log_path()).value_or(""));
    }

    // The index of the first log line holding all of `parts`, or -1.
    long log_line(std::initializer_list<const char*> parts) const {
        const std::vector<std::string> lines = log_lines();
        for (std::size_t index = 0; index < lines.size(); ++index) {
            if (holds_all(lines[index], parts)) {
                return static_cast<long>(index);
            }
        }
        return -1;
    }

    // The number of log lines holding all of `parts`.
    std::size_t log_count(std::initializer_list<const char*> parts) const {
        std::size_t count = 0;
        for (const std::string& line : log_lines()) {
            if (holds_all(line, parts)) {
                ++count;
            }
        }
        return count;
    }

    static bool holds_all(const std::string& line, std::initializer_list<const char*> parts) {
        for (const char* part : parts) {
            if (line.find(part) == std::string::npos) {
                return false;
            }
        }
        return true;
    }

    std::string log() const { return read_file(log_path()).value_or("<no log>"); }

    // The kernel copy that moves `input`'s data section in the working
    // directory, as its file system and the offsets choose: "copy_file_range",
    // "splice", or "" for none. Leaves in.raw holding `input`, and no OUT.
    std::string kernel_copy_call(const std::string& input) {
        write_file(in_work("in.raw"), input);
        fs::remove(in_work("out.raw"));
        run_traced("in.raw", {"-e", "trace=copy_file_range,splice"});
        fs::remove(in_work("out.raw"));
        const long copy = log_line({"copy_file_range("});
        const long splice = log_line({"splice("});
        fs::remove(log_path());
        if (copy == -1 && splice == -1) {
            return "";
        }
        return copy != -1 && (splice == -1 || copy < splice) ? "copy_file_range" : "splice";
    }
};

// The tool moves the data with copy_file_range or with a splice, as the file
inline const std::vector<std::string> kRefuseKernelCopy{
    "-e", "inject=copy_file_range:error=EXDEV", "-e", "inject=splice:error=EINVAL"};

// How a kernel copy is refused: as for two files the call cannot join.
inline std::string refusal_of(const std::string& kernel_copy) {
    return "inject=" + kernel_copy + ":error=" + (kernel_copy == "splice" ? "EINVAL" : "EXDEV");
}

// A header whose output is 4096 bytes (its input 8192), so that after the
// first block both files stand on a page boundary: on XFS and btrfs

}  // namespace wavedemote_tests
