// The built wavedemote binary, run as a user runs it: in a fresh temporary
// directory, with stdout and stderr captured apart. The expected output files
// are built here by hand from the conversion rules, not with the tool's code.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "cli_support.h"

namespace fs = std::filesystem;

namespace {

using namespace wavedemote_tests;

// The tool under test: the Linux build, or, when the Wine run's CTest entry
// sets WAVEDEMOTE_WINE_EXE, a Windows build of it run through `wine`, whose
// message lines end in CR LF.
const char* const kWineExe = std::getenv("WAVEDEMOTE_WINE_EXE");
const bool kUnderWine = kWineExe != nullptr && *kWineExe != '\0';
const std::vector<std::string> kTool =
    kUnderWine ? std::vector<std::string>{"wine", kWineExe}
               : std::vector<std::string>{WAVEDEMOTE_BINARY};
const std::string kEol = kUnderWine ? "\r\n" : "\n";

// Wine opens every file for the tool in its server process, so under Wine
// /dev/stdin and /dev/fd/N name the server's streams, not the tool's; and
// Windows has no path for standard input or for a Unix pipe at all.
constexpr const char* kServerOpensUnderWine =
    "/dev/stdin and /dev/fd/N name the Wine server's streams under Wine";
constexpr const char* kNoKernelCopyOnWindows = "the Windows build has no kernel copy";
// A standard input that Wine hands down from a Unix parent has no file
// index (GetFileInformationByHandle fails on it), so the tool cannot know it
// for the file OUT names; on Windows a redirected file has one.
constexpr const char* kNoStdinIdentityUnderWine =
    "Wine gives a standard input inherited from a Unix parent no file identity";


// Wine's loader and preloader may print a line to stderr on some systems
// whatever WINEDEBUG says ("preloader: Warning: failed to reserve range"),
// and so may the wrapper script. So under Wine such lines are set aside
// before stderr is compared.
std::string tool_stderr(const std::string& err) {
    if (!kUnderWine) {
        return err;
    }
    std::istringstream lines(err);
    std::string kept;
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("wine: ", 0) != 0 && line.rfind("preloader: ", 0) != 0 &&
            line.rfind("wineserver: ", 0) != 0) {
            kept += line + "\n";
        }
    }
    return kept;
}

// Stands for the system's words in an expected reason line: any text but none.
const std::string kAnyWords = "\x01";

// Whether stderr is `expected` line by line, where an expected line that
// holds kAnyWords matches any line with text in its place.
::testing::AssertionResult stderr_is(const std::string& err, const std::string& expected) {
    const std::string actual = tool_stderr(err);
    std::istringstream got(actual);
    std::istringstream want(expected);
    std::string got_line;
    std::string want_line;
    bool same = true;
    while (same) {
        const bool more_got = static_cast<bool>(std::getline(got, got_line));
        const bool more_want = static_cast<bool>(std::getline(want, want_line));
        if (!more_got || !more_want) {
            same = more_got == more_want;
            break;
        }
        const std::size_t any = want_line.find(kAnyWords);
        if (any == std::string::npos) {
            same = got_line == want_line;
            continue;
        }
        const std::string head = want_line.substr(0, any);
        const std::string tail = want_line.substr(any + kAnyWords.size());
        same = got_line.size() > head.size() + tail.size() && got_line.rfind(head, 0) == 0 &&
               got_line.compare(got_line.size() - tail.size(), tail.size(), tail) == 0;
    }
    if (same) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "stderr holds:\n"
                                         << actual << "expected:\n"
                                         << (expected.empty() ? "(nothing)\n" : expected);
}

// The tool reads its input in blocks of this size.
constexpr std::size_t kInputBlock = 128 * 1024;
constexpr std::size_t kMiB = 1024 * 1024;

// ---------------------------------------------------------------------------
// Bytes: std::string holds any byte, NUL included (units, data_bytes and
// the file helpers are in cli_support.h).

std::string raw(std::initializer_list<unsigned> values) {
    std::string out;
    for (const unsigned v : values) {
        out.push_back(static_cast<char>(static_cast<unsigned char>(v)));
    }
    return out;
}

// Each character of `text` as a 2-byte unit of the other byte order.
std::string big_endian_units(const std::string& text) {
    std::string out;
    for (char c : text) {
        out.push_back('\0');
        out.push_back(c);
    }
    return out;
}

// Header lines of printable ASCII, each `width` characters, LF-terminated.
std::string text_lines(std::size_t count, std::size_t width) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
        out.append(width, static_cast<char>('a' + static_cast<char>(i % 26)));
        out.push_back('\n');
    }
    return out;
}

const std::string kMarkerIn = units("Binary:\n");
const std::string kMarkerOut = "Binary:\n";
const std::string kAwkwardData = raw({0x00, 0x0A, 0x0D, 0x1A, 0xFF});

// A small input and its conversion, used wherever any good input will do.
const std::string kSmallIn = units("Title: x\n") + kMarkerIn + kAwkwardData;
const std::string kSmallOut = "Title: x\n" + kMarkerOut + kAwkwardData;

// ---------------------------------------------------------------------------
// Expected messages, written out from the message table.

const std::string kUsage = "Usage:    wavedemote.exe inputfile outputfile" + kEol +
                           "Example1: wavedemote.exe abc.raw abc1.raw" + kEol +
                           "Example2: wavedemote.exe \"abc def.raw\" \"abc def 1.raw\"" + kEol;
const std::string kHelp =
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
std::string usage_reason(const std::string& words) { return "wavedemote: " + words + kEol; }
const std::string kVersion = std::string("wavedemote ") + WAVEDEMOTE_VERSION + kEol;
const std::string kBanner = "Convert TarvexNova raw-file to TarvexClassic raw-file V1.1" + kEol;

std::string quoted(const std::string& path) { return "\"" + path + "\""; }
std::string not_found(const std::string& in) { return kBanner + quoted(in) + " not found" + kEol; }
std::string not_created(const std::string& out) {
    return kBanner + quoted(out) + " not created" + kEol;
}
std::string same_file(const std::string& out, const std::string& in) {
    return kBanner + quoted(out) + " not created: same file as " + quoted(in) + kEol;
}
std::string not_read(const std::string& in) {
    return kBanner + quoted(in) + " could not be read" + kEol;
}
std::string not_written(const std::string& out) {
    return kBanner + quoted(out) + " could not be written" + kEol;
}
std::string not_raw_file(const std::string& in) {
    return kBanner + quoted(in) + " is not a TarvexNova raw file" + kEol;
}
// The reason line's words for a converted file given as IN.
const std::string kOneByteText = "its header is already one-byte text";
std::string converted(const std::string& in, const std::string& out) {
    return kBanner + quoted(in) + " successfully converted to " + quoted(out) + kEol;
}
std::string converted_line(const std::string& out) { return converted("in.raw", out); }

// The reason line on stderr after a failure. `words` are Linux's
// (strerror's, or the tool's own); Wine words some reasons otherwise, so
// under Wine only the line's form is checked, unless the words are the
// tool's (`tools_words`).
std::string reason_line(const std::string& what, const std::string& words, bool tools_words) {
    return "wavedemote: " + what + ": " +
           (words.empty() || (kUnderWine && !tools_words) ? kAnyWords : words) + kEol;
}
std::string reason(const std::string& path, const std::string& words = "") {
    return reason_line(quoted(path), words, false);
}
std::string tool_reason(const std::string& path, const std::string& words) {
    return reason_line(quoted(path), words, true);
}

// ---------------------------------------------------------------------------
// Running a program.
// argv for a shell that runs `script`, in which "$@" is the tool's command.
std::vector<std::string> shell_with_tool(const std::string& script) {
    std::vector<std::string> argv{"/bin/sh", "-c", script, "sh"};
    argv.insert(argv.end(), kTool.begin(), kTool.end());
    return argv;
}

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
// Golden cases: files laid out in the working directory, one run, and the
// exact stdout, exit status and resulting files.

enum class Kind { File, Dir, Symlink, HardLink };

struct Entry {
    Kind kind;
    std::string path;
    std::string data;  // the content of a File; the target of a link
};

// Makes the entries under `work`, in order.
void lay_out(const fs::path& work, const std::vector<Entry>& setup) {
    for (const Entry& e : setup) {
        const fs::path path = work / e.path;
        switch (e.kind) {
        case Kind::File:
            write_file(path, e.data);
            break;
        case Kind::Dir:
            fs::create_directories(path);
            break;
        case Kind::Symlink:
            fs::create_symlink(e.data, path);
            break;
        case Kind::HardLink:
            fs::create_hard_link(work / e.data, path);
            break;
        }
    }
}

struct ExpectedFile {
    std::string path;
    std::optional<std::string> content;  // nullopt: the path must not exist
};

// One golden case, built by name:
//   golden("Name").given({...}).args({...}).prints(text).exits(0).leaves({...})
// A case that the Windows build cannot run says why; one that only it can
// run (a Windows spelling of a path) is marked so.
struct CliCase {
    std::string name;
    std::vector<Entry> setup;         // laid out in the working directory
    std::vector<std::string> argv;    // argv[1] onwards
    std::string stdin_file;           // relative to the working directory; empty: /dev/null
    std::vector<std::string> environment;  // if given, the tool's whole environment
    std::string out;                  // the exact stdout
    std::string err;                  // stderr: empty, or the reason line's form
    int exit_code = -1;
    std::vector<ExpectedFile> files;  // besides these and `setup`, nothing may exist
    const char* not_under_wine = nullptr;
    bool only_under_wine = false;

    CliCase& given(std::vector<Entry> entries) {
        setup = std::move(entries);
        return *this;
    }
    CliCase& args(std::vector<std::string> values) {
        argv = std::move(values);
        return *this;
    }
    CliCase& only_environment(std::vector<std::string> variables) {
        environment = std::move(variables);
        return *this;
    }
    CliCase& stdin_from(std::string path) {
        stdin_file = std::move(path);
        return *this;
    }
    CliCase& prints(std::string text) {
        out = std::move(text);
        return *this;
    }
    CliCase& says(std::string text) {
        err = std::move(text);
        return *this;
    }
    CliCase& exits(int status) {
        exit_code = status;
        return *this;
    }
    CliCase& leaves(std::vector<ExpectedFile> expected) {
        files = std::move(expected);
        return *this;
    }
    CliCase& skipped_under_wine(const char* why) {
        not_under_wine = why;
        return *this;
    }
    CliCase& windows_only() {
        only_under_wine = true;
        return *this;
    }
};

CliCase golden(std::string name) {
    CliCase c;
    c.name = std::move(name);
    return c;
}

void PrintTo(const CliCase& c, std::ostream* os) { *os << c.name; }

Entry file(std::string path, std::string content) {
    return {Kind::File, std::move(path), std::move(content)};
}
Entry dir(std::string path) { return {Kind::Dir, std::move(path), {}}; }
Entry symlink_to(std::string path, std::string target) {
    return {Kind::Symlink, std::move(path), std::move(target)};
}
Entry hard_link(std::string path, std::string target) {
    return {Kind::HardLink, std::move(path), std::move(target)};
}
ExpectedFile has(std::string path, std::string content) {
    return {std::move(path), std::move(content)};
}
ExpectedFile absent(std::string path) { return {std::move(path), std::nullopt}; }

// Old output longer than any new one, to see that it is cut, not overlaid.
const std::string kOldOutput = std::string(200, 'O');

// Six directories of 50 characters: a path of over 300 characters.
const std::string kLongDir = [] {
    std::string path;
    for (char c = 'a'; c < 'g'; ++c) {
        path += (path.empty() ? "" : "/") + std::string(50, c);
    }
    return path;
}();

// In a case where the output names the input: `in.raw` and the `extra`
// entries are laid out, and all of them stay as they were.
CliCase same_file_case(std::string name, std::vector<Entry> extra, std::string in,
                       std::string out) {
    std::vector<Entry> setup{file("in.raw", kSmallIn)};
    setup.insert(setup.end(), extra.begin(), extra.end());
    std::vector<ExpectedFile> files{has("in.raw", kSmallIn)};
    for (const Entry& e : extra) {
        if (e.kind == Kind::HardLink) {
            files.push_back(has(e.path, kSmallIn));
        }
    }
    return golden(std::move(name))
        .given(std::move(setup))
        .args({in, out})
        .prints(same_file(out, in))
        .exits(1)
        .leaves(std::move(files));
}

// The conversion rules themselves are the unit tests' (header mapping,
// marker, cut lines); these cases own the messages, statuses and files.
std::vector<CliCase> golden_cases() {
    const Entry input = file("in.raw", kSmallIn);
    return {
        golden("NoArguments").given({input}).args({}).prints(kUsage).exits(1).leaves(
            {has("in.raw", kSmallIn)}),
        golden("OneArgument").given({input}).args({"in.raw"}).prints(kUsage).exits(1).leaves(
            {has("in.raw", kSmallIn)}),
        // --version and --help answer wherever they stand among the
        // options; after a first path every argument is a path, or ignored.
        golden("Version").given({input}).args({"--version"}).prints(kVersion).exits(0).leaves(
            {has("in.raw", kSmallIn)}),
        golden("Help").given({input}).args({"--help"}).prints(kHelp).exits(0).leaves(
            {has("in.raw", kSmallIn)}),
        golden("ShortHelp").given({input}).args({"-h"}).prints(kHelp).exits(0).leaves(
            {has("in.raw", kSmallIn)}),
        golden("VersionBeforeThePaths")
            .given({input})
            .args({"--version", "in.raw", "out.raw"})
            .prints(kVersion)
            .exits(0)
            .leaves({has("in.raw", kSmallIn), absent("out.raw")}),
        golden("HelpBesideABadOption")
            .given({input})
            .args({"-x", "-h", "in.raw", "out.raw"})
            .prints(kHelp)
            .exits(0)
            .leaves({has("in.raw", kSmallIn), absent("out.raw")}),
        golden("HelpAfterAPathIsAnOutput")
            .given({input})
            .args({"in.raw", "--help"})
            .prints(converted("in.raw", "--help"))
            .exits(0)
            .leaves({has("in.raw", kSmallIn), has("--help", kSmallOut)}),
        golden("VersionAfterDoubleDashIsAnInput")
            .given({input})
            .args({"--", "--version", "out.raw"})
            .prints(not_found("--version"))
            .says(reason("--version", "No such file or directory"))
            .exits(1)
            .leaves({has("in.raw", kSmallIn), absent("out.raw")}),
        // Usage errors: the usage lines, then the reason on stderr.
        golden("UnknownSoleOption")
            .given({input})
            .args({"-v"})
            .prints(kUsage)
            .says(usage_reason("unknown option \"-v\""))
            .exits(1)
            .leaves({has("in.raw", kSmallIn)}),
        golden("UnknownOptionBeforeThePaths")
            .given({input})
            .args({"-x", "in.raw", "out.raw"})
            .prints(kUsage)
            .says(usage_reason("unknown option \"-x\""))
            .exits(1)
            .leaves({has("in.raw", kSmallIn), absent("out.raw")}),
        golden("TreeOptionWithoutTree")
            .given({input})
            .args({"--update", "in.raw", "out.raw"})
            .prints(kUsage)
            .says(usage_reason("option \"--update\" needs -r"))
            .exits(1)
            .leaves({has("in.raw", kSmallIn), absent("out.raw")}),
        golden("NoJobs")
            .given({input})
            .args({"-r", "-j0", "in.raw", "out.raw"})
            .prints(kUsage)
            .says(usage_reason("option \"-j\" takes a number from 1 to 4096, not \"0\""))
            .exits(1)
            .leaves({has("in.raw", kSmallIn), absent("out.raw")}),
        golden("OptionsButOnePath")
            .given({input})
            .args({"-q", "in.raw"})
            .prints(kUsage)
            .exits(1)
            .leaves({has("in.raw", kSmallIn)}),
        // The tree is read but not run by this build; it touches nothing.
        golden("TreeNotAvailable")
            .given({dir("src"), file("src/in.raw", kSmallIn)})
            .args({"-r", "src", "dst"})
            .prints(kUsage)
            .says(usage_reason("-r is not available in this build"))
            .exits(1)
            .leaves({has("src/in.raw", kSmallIn), absent("dst")}),
        // Options before the paths; "--" ends them.
        golden("QuietConversion")
            .given({input})
            .args({"-q", "in.raw", "out.raw"})
            .prints("")
            .exits(0)
            .leaves({has("in.raw", kSmallIn), has("out.raw", kSmallOut)}),
        golden("QuietFailure")
            .given({input})
            .args({"--quiet", "missing.raw", "out.raw"})
            .prints(quoted("missing.raw") + " not found" + kEol)
            .says(reason("missing.raw", "No such file or directory"))
            .exits(1)
            .leaves({has("in.raw", kSmallIn), absent("out.raw")}),
        golden("DoubleDashThenPathsThatLookLikeOptions")
            .given({file("-in.raw", kSmallIn)})
            .args({"--", "-in.raw", "-out.raw", "-x"})
            .prints(converted("-in.raw", "-out.raw"))
            .exits(0)
            .leaves({has("-in.raw", kSmallIn), has("-out.raw", kSmallOut)}),
        // "-" as IN is standard input; "./-" is a file of that name.
        golden("DashInputIsStandardInput")
            .given({input, file("-", "not this")})
            .args({"-", "out.raw"})
            .stdin_from("in.raw")
            .prints(converted("-", "out.raw"))
            .exits(0)
            .leaves({has("in.raw", kSmallIn), has("-", "not this"), has("out.raw", kSmallOut)}),
        golden("DashInputIsTheOutputFile")
            .given({input})
            .args({"-", "in.raw"})
            .stdin_from("in.raw")
            .prints(same_file("in.raw", "-"))
            .exits(1)
            .leaves({has("in.raw", kSmallIn)})
            .skipped_under_wine(kNoStdinIdentityUnderWine),
        golden("DashInputNotRaw")
            .given({input, file("text.raw", kSmallOut)})
            .args({"-", "out.raw"})
            .stdin_from("text.raw")
            .prints(not_raw_file("-"))
            .says(tool_reason("-", kOneByteText))
            .exits(1)
            .leaves({has("in.raw", kSmallIn), has("text.raw", kSmallOut), absent("out.raw")}),
        golden("DotSlashDashIsAFile")
            .given({file("-", kSmallIn)})
            .args({"./-", "out.raw"})
            .stdin_from("-")
            .prints(converted("./-", "out.raw"))
            .exits(0)
            .leaves({has("-", kSmallIn), has("out.raw", kSmallOut)}),
        golden("DotSlashDashAsOutput")
            .given({input})
            .args({"in.raw", "./-"})
            .prints(converted("in.raw", "./-"))
            .exits(0)
            .leaves({has("in.raw", kSmallIn), has("-", kSmallOut)}),
        // Standard output as OUT is not in this build: refused, no file "-".
        golden("DashOutputNotAvailable")
            .given({input})
            .args({"in.raw", "-"})
            .prints(kUsage)
            .says(usage_reason("- as OUT (standard output) is not available in this build"))
            .exits(1)
            .leaves({has("in.raw", kSmallIn), absent("-")}),
        golden("ThirdArgumentIgnored")
            .given({input, file("third.raw", "third")})
            .args({"in.raw", "out.raw", "third.raw"})
            .prints(converted("in.raw", "out.raw"))
            .exits(0)
            .leaves({has("in.raw", kSmallIn), has("out.raw", kSmallOut),
                     has("third.raw", "third")}),
        golden("SmallHeaderAndAwkwardData")
            .given({input})
            .args({"in.raw", "out.raw"})
            .prints(converted("in.raw", "out.raw"))
            .exits(0)
            .leaves({has("in.raw", kSmallIn), has("out.raw", kSmallOut)}),
        golden("EmptyInput")
            .given({file("in.raw", "")})
            .args({"in.raw", "out.raw"})
            .prints(converted("in.raw", "out.raw"))
            .exits(0)
            .leaves({has("in.raw", ""), has("out.raw", "")}),
        // An input that is no file of 2-byte units: a converted file, or
        // units of the other byte order. Nothing is created or replaced.
        golden("ConvertedFileRefused")
            .given({file("in.raw", kSmallOut)})
            .args({"in.raw", "out.raw"})
            .prints(not_raw_file("in.raw"))
            .says(tool_reason("in.raw", kOneByteText))
            .exits(1)
            .leaves({has("in.raw", kSmallOut), absent("out.raw")}),
        golden("ConvertedFileKeepsExistingOutput")
            .given({file("in.raw", kSmallOut), file("out.raw", kOldOutput)})
            .args({"in.raw", "out.raw"})
            .prints(not_raw_file("in.raw"))
            .says(tool_reason("in.raw", kOneByteText))
            .exits(1)
            .leaves({has("out.raw", kOldOutput)}),
        golden("OtherByteOrderRefused")
            .given({file("in.raw", big_endian_units("Title: x\n") + kAwkwardData)})
            .args({"in.raw", "out.raw"})
            .prints(not_raw_file("in.raw"))
            .says(tool_reason("in.raw", "its header is in 2-byte units of the other byte order"))
            .exits(1)
            .leaves({absent("out.raw")}),
        golden("MissingInputCreatesNoOutput")
            .given({})
            .args({"missing.raw", "out.raw"})
            .prints(not_found("missing.raw"))
            .says(reason("missing.raw", "No such file or directory"))
            .exits(1)
            .leaves({absent("out.raw")}),
        golden("MissingInputKeepsExistingOutput")
            .given({file("out.raw", kOldOutput)})
            .args({"missing.raw", "out.raw"})
            .prints(not_found("missing.raw"))
            .says(reason("missing.raw", "No such file or directory"))
            .exits(1)
            .leaves({has("out.raw", kOldOutput)}),
        golden("DirectoryAsInput")
            .given({dir("folder"), file("out.raw", kOldOutput)})
            .args({"folder", "out.raw"})
            .prints(not_found("folder"))
            .says(reason("folder", "Is a directory"))
            .exits(1)
            .leaves({has("out.raw", kOldOutput)}),
        golden("DirectoryAsInputCreatesNoOutput")
            .given({dir("folder")})
            .args({"folder", "out.raw"})
            .prints(not_found("folder"))
            .says(reason("folder", "Is a directory"))
            .exits(1)
            .leaves({absent("out.raw")}),
        golden("OutputInMissingDirectory")
            .given({input})
            .args({"in.raw", "nodir/out.raw"})
            .prints(not_created("nodir/out.raw"))
            .says(reason("nodir/out.raw", "No such file or directory"))
            .exits(1)
            .leaves({has("in.raw", kSmallIn), absent("nodir")}),
        golden("DirectoryAsOutput")
            .given({input, dir("folder")})
            .args({"in.raw", "folder"})
            .prints(not_created("folder"))
            .says(reason("folder", "Is a directory"))
            .exits(1)
            .leaves({has("in.raw", kSmallIn)}),
        golden("PathsWithBlanks")
            .given({file("abc def.raw", kSmallIn)})
            .args({"abc def.raw", "abc def 1.raw"})
            .prints(converted("abc def.raw", "abc def 1.raw"))
            .exits(0)
            .leaves({has("abc def.raw", kSmallIn), has("abc def 1.raw", kSmallOut)}),
        golden("ExistingLongerOutputReplaced")
            .given({input, file("out.raw", kOldOutput)})
            .args({"in.raw", "out.raw"})
            .prints(converted("in.raw", "out.raw"))
            .exits(0)
            .leaves({has("out.raw", kSmallOut)}),
        golden("StdinRedirectedFromFile")
            .given({input})
            .args({"/dev/stdin", "out.raw"})
            .stdin_from("in.raw")
            .prints(converted("/dev/stdin", "out.raw"))
            .exits(0)
            .leaves({has("in.raw", kSmallIn), has("out.raw", kSmallOut)})
            .skipped_under_wine(kServerOpensUnderWine),
        // A file that reports another size than it delivers (0 here, 4096
        // in /sys), and keeps it: converted as it is read. Each variable
        // of the environment, with its NUL, is three units ending in LF.
        golden("ProcFileOfSizeZero")
            .args({"/proc/self/environ", "out.raw"})
            .only_environment({"T=tt\n", "U=uu\n"})
            .prints(converted("/proc/self/environ", "out.raw"))
            .exits(0)
            .leaves({has("out.raw", "Tt\nUu\n")})
            .skipped_under_wine("under Wine the server opens files, so /proc/self is its own"),
        // Paths outside ASCII and outside any one code page, shown in the
        // messages exactly as given (UTF-8 here and in a redirected Windows
        // stdout); the emoji takes a surrogate pair in UTF-16.
        golden("NonAsciiDirectoryAndBlanks")
            .given({dir("Łukasz"), file("Łukasz/sim 1.raw", kSmallIn)})
            .args({"Łukasz/sim 1.raw", "Łukasz/sim 1 converted.raw"})
            .prints(converted("Łukasz/sim 1.raw", "Łukasz/sim 1 converted.raw"))
            .exits(0)
            .leaves({has("Łukasz/sim 1.raw", kSmallIn),
                     has("Łukasz/sim 1 converted.raw", kSmallOut)}),
        golden("NonAsciiBeyondOneCodePage")
            .given({file("模拟 Ωmega 😀.raw", kSmallIn)})
            .args({"模拟 Ωmega 😀.raw", "結果 ü 1.raw"})
            .prints(converted("模拟 Ωmega 😀.raw", "結果 ü 1.raw"))
            .exits(0)
            .leaves({has("模拟 Ωmega 😀.raw", kSmallIn), has("結果 ü 1.raw", kSmallOut)}),
        golden("NonAsciiInputNotFound")
            .given({dir("Łukasz")})
            .args({"Łukasz/brak ś.raw", "out.raw"})
            .prints(not_found("Łukasz/brak ś.raw"))
            .says(reason("Łukasz/brak ś.raw", "No such file or directory"))
            .exits(1)
            .leaves({absent("out.raw")}),
        golden("NonAsciiOutputInMissingDirectory")
            .given({input})
            .args({"in.raw", "Łukasz/wynik.raw"})
            .prints(not_created("Łukasz/wynik.raw"))
            .says(reason("Łukasz/wynik.raw", "No such file or directory"))
            .exits(1)
            .leaves({has("in.raw", kSmallIn), absent("Łukasz")}),
        // Longer than the 260 characters of a classic Windows path once
        // made absolute.
        golden("PathLongerThanWindowsMaxPath")
            .given({dir(kLongDir), file(kLongDir + "/in.raw", kSmallIn)})
            .args({kLongDir + "/in.raw", kLongDir + "/out.raw"})
            .prints(converted(kLongDir + "/in.raw", kLongDir + "/out.raw"))
            .exits(0)
            .leaves({has(kLongDir + "/in.raw", kSmallIn), has(kLongDir + "/out.raw", kSmallOut)}),
    };
}

// Windows spellings of paths: the backslash, names that differ only in
// case, which name the same file there, and names of devices. On Linux each
// names another file.
std::vector<CliCase> windows_path_cases() {
    std::vector<CliCase> cases = {
        golden("BackslashPaths")
            .given({dir("Łukasz"), file("Łukasz/sim 1.raw", kSmallIn)})
            .args({"Łukasz\\sim 1.raw", "Łukasz\\sim 1 converted.raw"})
            .prints(converted("Łukasz\\sim 1.raw", "Łukasz\\sim 1 converted.raw"))
            .exits(0)
            .leaves({has("Łukasz/sim 1.raw", kSmallIn),
                     has("Łukasz/sim 1 converted.raw", kSmallOut)}),
        golden("BackslashOutputInMissingDirectory")
            .given({file("in.raw", kSmallIn)})
            .args({"in.raw", "nodir\\out.raw"})
            .prints(not_created("nodir\\out.raw"))
            .says(reason("nodir\\out.raw"))
            .exits(1)
            .leaves({has("in.raw", kSmallIn), absent("nodir")}),
        same_file_case("CaseSpelling", {}, "in.raw", "IN.RAW"),
        same_file_case("BackslashDotSpelling", {}, "in.raw", ".\\in.raw"),
        same_file_case("BackslashDotDotSpelling", {dir("sub")}, "in.raw", "sub\\..\\in.raw"),
        same_file_case("NonAsciiCaseSpelling",
                       {dir("Łukasz"), hard_link("Łukasz/sim 1.raw", "in.raw")},
                       "Łukasz\\sim 1.raw", "łUKASZ\\SIM 1.RAW"),

        // Names Windows maps to a device even with an extension: as OUT
        // refused before anything is written, as IN the file of that name
        // (copied from a Linux share). A bare device name stays the device.
        // COM and AUX names are left to the unit table: Wine maps them to
        // the machine's serial port.
        golden("DeviceNameAsOutRefused")
            .given({file("in.raw", kSmallIn)})
            .args({"in.raw", "NUL.raw"})
            .prints(not_created("NUL.raw"))
            .says(tool_reason("NUL.raw", "Windows reserves this name for a device"))
            .exits(1)
            .leaves({has("in.raw", kSmallIn), absent("NUL.raw")}),
        golden("DeviceNameWithTwoExtensionsAsOutRefused")
            .given({file("in.raw", kSmallIn)})
            .args({"in.raw", "nul.txt.raw"})
            .prints(not_created("nul.txt.raw"))
            .says(tool_reason("nul.txt.raw", "Windows reserves this name for a device"))
            .exits(1)
            .leaves({has("in.raw", kSmallIn), absent("nul.txt.raw")}),
        golden("FileNamedLikeADeviceAsIn")
            .given({file("NUL.raw", kSmallIn)})
            .args({"NUL.raw", "out.raw"})
            .prints(converted("NUL.raw", "out.raw"))
            .exits(0)
            .leaves({has("NUL.raw", kSmallIn), has("out.raw", kSmallOut)}),
        golden("NulAsOutIsTheNullDevice")
            .given({file("in.raw", kSmallIn)})
            .args({"in.raw", "nul"})
            .prints(converted("in.raw", "nul"))
            .exits(0)
            .leaves({has("in.raw", kSmallIn), absent("nul")}),
    };
    for (CliCase& c : cases) {
        c.windows_only();
    }
    return cases;
}

// The output names the input file: never opened, so the input stays whole.
std::vector<CliCase> same_file_cases() {
    return {
        same_file_case("SamePath", {}, "in.raw", "in.raw"),
        same_file_case("DotSlashSpelling", {}, "in.raw", "./in.raw"),
        same_file_case("DotDotSpelling", {dir("sub")}, "in.raw", "sub/../in.raw"),
        same_file_case("SymlinkToInput", {symlink_to("link.raw", "in.raw")}, "in.raw",
                       "link.raw"),
        same_file_case("InputThroughSymlink", {symlink_to("link.raw", "in.raw")}, "link.raw",
                       "in.raw"),
        same_file_case("HardLinkToInput", {hard_link("hard.raw", "in.raw")}, "in.raw",
                       "hard.raw"),
        same_file_case("StdinIsTheOutputFile", {}, "/dev/stdin", "in.raw")
            .stdin_from("in.raw")
            .skipped_under_wine(kServerOpensUnderWine),
        same_file_case("LongPathOtherSpelling",
                       {dir(kLongDir), hard_link(kLongDir + "/in.raw", "in.raw")},
                       kLongDir + "/in.raw", kLongDir + "/./in.raw"),
        same_file_case("NonAsciiHardLink",
                       {dir("Łukasz"), hard_link("Łukasz/kopia ż.raw", "in.raw")}, "in.raw",
                       "Łukasz/kopia ż.raw"),
    };
}

class GoldenTest : public CliTest, public ::testing::WithParamInterface<CliCase> {
protected:
};

TEST_P(GoldenTest, StdoutExitStatusAndFiles) {
    const CliCase& c = GetParam();
    if (kUnderWine && c.not_under_wine != nullptr) {
        GTEST_SKIP() << c.not_under_wine;
    }
    if (!kUnderWine && c.only_under_wine) {
        GTEST_SKIP() << "a Windows spelling of a path; here it names another file";
    }
    lay_out(work_, c.setup);
    const std::string stdin_path =
        c.stdin_file.empty() ? std::string("/dev/null") : in_work(c.stdin_file).string();

    std::vector<std::string> argv;
    if (!c.environment.empty()) {
        argv = {"env", "-i"};
        argv.insert(argv.end(), c.environment.begin(), c.environment.end());
    }
    argv.insert(argv.end(), kTool.begin(), kTool.end());
    argv.insert(argv.end(), c.argv.begin(), c.argv.end());
    const RunResult result = run_checked(argv, stdin_path, c.err);

    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.exit_code, c.exit_code);
    // A path and the directories above it, which lay_out made too.
    std::set<std::string> expected_names;
    const auto expect_name = [&expected_names](const std::string& name) {
        for (fs::path path = name; !path.empty(); path = path.parent_path()) {
            expected_names.insert(path.string());
        }
    };
    for (const Entry& e : c.setup) {
        expect_name(e.path);
    }
    for (const ExpectedFile& f : c.files) {
        SCOPED_TRACE("file " + f.path);
        const fs::path path = in_work(f.path);
        if (f.content) {
            EXPECT_TRUE(same_bytes(*f.content, read_file(path)));
            expect_name(f.path);
        } else {
            EXPECT_FALSE(fs::exists(fs::symlink_status(path))) << "must not exist";
        }
    }
    // Nothing else appeared: no stray output, no temporary file left behind.
    EXPECT_EQ(listing(work_), expected_names);
}

std::string case_name(const ::testing::TestParamInfo<CliCase>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Cases, GoldenTest, ::testing::ValuesIn(golden_cases()), case_name);
INSTANTIATE_TEST_SUITE_P(SameFile, GoldenTest, ::testing::ValuesIn(same_file_cases()), case_name);
INSTANTIATE_TEST_SUITE_P(WindowsPaths, GoldenTest, ::testing::ValuesIn(windows_path_cases()),
                         case_name);

// ---------------------------------------------------------------------------
// Larger inputs.

// A header of several lines, one of them longer than 2047 characters, the
// marker, then `data_size` data bytes; and its conversion.
std::pair<std::string, std::string> large_input(std::size_t data_size) {
    const std::string lines = text_lines(3, 80);
    const std::string long_line = std::string(2047, 'L') + std::string(2047, 'M') + "tail";
    const std::string data = data_bytes(data_size);
    const std::string in = units(lines + long_line + "\n") + kMarkerIn + data;
    const std::string out = lines + std::string(2047, 'L') + "\n" + std::string(2047, 'M') +
                            "\n" + "tail\n" + kMarkerOut + data;
    return {in, out};
}

// Every write to /dev/full fails, so whatever the input the header's write
// fails first; a failed write in the data section is the strace test's.
TEST_F(CliTest, DevFullAsOutputIsAWriteFailureAndLeftAlone) {
    struct stat before {};
    if (::stat("/dev/full", &before) != 0 || !S_ISCHR(before.st_mode)) {
        SKIP_WITHOUT("/dev/full is not a character device here");
    }
    const std::pair<const char*, std::string> inputs[] = {
        {"small input", kSmallIn},
        {"1 MiB of data", large_input(kMiB).first},
    };
    for (const auto& [name, input] : inputs) {
        SCOPED_TRACE(name);
        write_file(in_work("in.raw"), input);

        const RunResult result = run_tool({"in.raw", "/dev/full"}, "/dev/null",
                                          reason("/dev/full", "No space left on device"));

        EXPECT_EQ(result.out, not_written("/dev/full"));
        EXPECT_EQ(result.exit_code, 1);
        struct stat after {};
        ASSERT_EQ(::stat("/dev/full", &after), 0) << "/dev/full was removed";
        EXPECT_TRUE(S_ISCHR(after.st_mode));
        EXPECT_EQ(after.st_rdev, before.st_rdev);
        EXPECT_TRUE(same_bytes(input, read_file(in_work("in.raw"))));
    }
}

// A large input from a file, and then from a pipe. A pipe delivers the
// input in pieces of its own size, and the tool has no kernel copy for it:
// the output must match that of the file input. "-" reads the pipe on both
// systems; under Wine /dev/stdin is not the tool's, as the Windows build has
// no path for a pipe.
TEST_F(CliTest, InputFromPipeMatchesFileInput) {
    const auto [input, expected] = large_input(kMiB);
    write_file(in_work("in.raw"), input);

    const RunResult from_file = run_tool({"in.raw", "file.raw"});

    EXPECT_EQ(from_file.out, converted("in.raw", "file.raw"));
    EXPECT_EQ(from_file.exit_code, 0);
    EXPECT_TRUE(same_bytes(expected, read_file(in_work("file.raw"))));

    const RunResult from_dash = run_checked(shell_with_tool("cat in.raw | \"$@\" - dash.raw"));

    EXPECT_EQ(from_dash.out, converted("-", "dash.raw"));
    EXPECT_EQ(from_dash.exit_code, 0);
    EXPECT_TRUE(same_bytes(expected, read_file(in_work("dash.raw"))));
    if (kUnderWine) {
        return;  // kServerOpensUnderWine
    }
    const RunResult from_pipe =
        run_checked(shell_with_tool("cat in.raw | \"$@\" /dev/stdin out.raw"));

    EXPECT_EQ(from_pipe.out, converted("/dev/stdin", "out.raw"));
    EXPECT_EQ(from_pipe.exit_code, 0);
    EXPECT_TRUE(same_bytes(expected, read_file(in_work("out.raw"))));
}

// The shipped sample against its expected conversion, made from the layout
// rules by examples/make_sample.py.
TEST_F(CliTest, ShippedSampleMatchesItsExpectedConversion) {
    const fs::path examples = WAVEDEMOTE_EXAMPLES_DIR;
    const std::string sample = (examples / "transient.raw").string();
    const std::optional<std::string> expected = read_file(examples / "transient.expected.raw");
    ASSERT_TRUE(expected.has_value());

    const RunResult result = run_tool({sample, "out.raw"});

    EXPECT_EQ(result.out, converted(sample, "out.raw"));
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_TRUE(same_bytes(*expected, read_file(in_work("out.raw"))));
}

// The converted sample, converted again as a rerun of a campaign would: the
// tool refuses it and makes no output.
TEST_F(CliTest, ConvertedSampleIsRefused) {
    const std::string sample =
        (fs::path(WAVEDEMOTE_EXAMPLES_DIR) / "transient.expected.raw").string();

    const RunResult result = run_tool({sample, "x.raw"}, "/dev/null", tool_reason(sample, kOneByteText));

    EXPECT_EQ(result.out, not_raw_file(sample));
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(listing(work_), std::set<std::string>{});
}

// A pipe may give the first six bytes over several reads. The layout is told
// from all six: one-byte text that arrives so is refused, and a raw file that
// arrives so, split inside a unit, is converted as before.
TEST_F(CliTest, LayoutToldAcrossShortReadsOfAPipe) {
    if (kUnderWine) {
        GTEST_SKIP() << kServerOpensUnderWine;
    }
    write_file(in_work("text.raw"), kSmallOut);
    write_file(in_work("in.raw"), kSmallIn);
    // The pause lets the tool read the first three bytes on their own.
    const auto in_two_pieces = [](const std::string& name) {
        return shell_with_tool("{ head -c 3 " + name + "; sleep 0.2; tail -c +4 " + name +
                               "; } | \"$@\" /dev/stdin out.raw");
    };

    const RunResult refused =
        run_checked(in_two_pieces("text.raw"), "/dev/null", tool_reason("/dev/stdin", kOneByteText));
    EXPECT_EQ(refused.out, not_raw_file("/dev/stdin"));
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_FALSE(fs::exists(in_work("out.raw")));

    const RunResult converted_run = run_checked(in_two_pieces("in.raw"));
    EXPECT_EQ(converted_run.out, converted("/dev/stdin", "out.raw"));
    EXPECT_EQ(converted_run.exit_code, 0);
    EXPECT_TRUE(same_bytes(kSmallOut, read_file(in_work("out.raw"))));
}

// An output pipe whose reader has gone is a failed write, reported with
// status 1, not a death by SIGPIPE. The shell gives the tool the pipe as
// fd 3 and keeps its messages on the captured stdout.
TEST_F(CliTest, OutputPipeClosedByReaderIsAWriteFailure) {
    if (kUnderWine) {
        GTEST_SKIP() << kServerOpensUnderWine;
    }
    write_file(in_work("in.raw"), large_input(kMiB).first);

    const RunResult result = run_checked(
        shell_with_tool(
            "exec 4>&1; ( \"$@\" in.raw /dev/fd/3 3>&1 1>&4 4>&-; echo \"$?\" > status ) | true"),
        "/dev/null", reason("/dev/fd/3", "Broken pipe"));

    EXPECT_EQ(result.out, not_written("/dev/fd/3"));
    EXPECT_EQ(read_file(in_work("status")).value_or(""), "1\n");
}

// A run whose banner cannot reach stdout could not tell what it did: it
// stops before OUT is touched, with status 1, and says why on stderr.
TEST_F(CliTest, UnwritableStdoutGivesStatusOne) {
    write_file(in_work("in.raw"), kSmallIn);
    write_file(in_work("old.raw"), kOldOutput);

    const RunResult result = run_checked(
        shell_with_tool("\"$@\" in.raw out.raw > /dev/full; echo \"$?\" > status; "
                        "\"$@\" in.raw old.raw > /dev/full; echo \"$?\" >> status"),
        "/dev/null",
        reason_line("standard output", "No space left on device", false) +
            reason_line("standard output", "No space left on device", false));

    EXPECT_EQ(result.out, "");
    EXPECT_EQ(read_file(in_work("status")).value_or(""), "1\n1\n");
    EXPECT_FALSE(fs::exists(fs::symlink_status(in_work("out.raw")))) << "OUT must not be made";
    EXPECT_TRUE(same_bytes(kOldOutput, read_file(in_work("old.raw"))));
}

// Nor can a version or a usage text that was not shown answer a site check.
TEST_F(CliTest, UnwritableStdoutFailsVersionAndHelp) {
    for (const char* option : {"--version", "--help", "-h"}) {
        SCOPED_TRACE(option);
        const RunResult result = run_checked(
            shell_with_tool("\"$@\" " + std::string(option) + " > /dev/full; echo \"$?\" > status"),
            "/dev/null", reason_line("standard output", "No space left on device", false));

        EXPECT_EQ(result.out, "");
        EXPECT_EQ(read_file(in_work("status")).value_or(""), "1\n");
    }
}

// Nor into a pipe whose reader has gone: the same status 1 and reason line,
// never a silent death by SIGPIPE. The reader closes its end before the
// tool starts (the gate opens only once it has).
TEST_F(CliTest, ClosedPipeFailsVersionAndHelp) {
    if (kUnderWine) {
        GTEST_SKIP() << kServerOpensUnderWine;
    }
    for (const char* option : {"--version", "--help", "only-one-path"}) {
        SCOPED_TRACE(option);
        fs::remove(in_work("gate"));
        const RunResult result = run_checked(
            shell_with_tool("mkfifo gate; ( cat gate > /dev/null; \"$@\" " + std::string(option) +
                            "; echo \"$?\" > status ) | { exec 0<&-; echo > gate; }"),
            "/dev/null", reason_line("standard output", "Broken pipe", false));

        EXPECT_EQ(result.out, "");
        EXPECT_EQ(read_file(in_work("status")).value_or(""), "1\n");
    }
}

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
        std::istringstream text(read_file(log_path()).value_or(""));
        std::vector<std::string> lines;
        for (std::string line; std::getline(text, line);) {
            lines.push_back(line);
        }
        return lines;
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
// system and the offsets after the header choose. These options refuse both,
// so that read and write move the data.
const std::vector<std::string> kRefuseKernelCopy{
    "-e", "inject=copy_file_range:error=EXDEV", "-e", "inject=splice:error=EINVAL"};

// How a kernel copy is refused: as for two files the call cannot join.
std::string refusal_of(const std::string& kernel_copy) {
    return "inject=" + kernel_copy + ":error=" + (kernel_copy == "splice" ? "EINVAL" : "EXDEV");
}

// A header whose output is 4096 bytes (its input 8192), so that after the
// first block both files stand on a page boundary: on XFS and btrfs
// copy_file_range is then the kernel copy, elsewhere the splice.
std::pair<std::string, std::string> page_aligned_input(std::size_t data_size) {
    const std::string lines = text_lines(63, 63) + std::string(55, 'z') + "\n";
    const std::string data = data_bytes(data_size);
    return {units(lines) + kMarkerIn + data, lines + kMarkerOut + data};
}

// A header over one block long (160 KB), with no marker in the first block;
// and its conversion.
std::pair<std::string, std::string> long_header_input() {
    return {units(text_lines(40, 2000)) + kMarkerIn + data_bytes(1000),
            text_lines(40, 2000) + kMarkerOut + data_bytes(1000)};
}

// Which calls an injected fault counts: those on in.raw (strace -P), or
// those on the file the tool writes OUT through, or those whose logged
// arguments hold a text (a name, a flag, a descriptor). The written file is
// a temporary file with no name strace could filter on, so a first run
// without the fault finds which of all the tool's calls of that kind it is;
// so it does for a text.
enum class Traced { Input, Output, Holding };

// What the kernel copy did before the fault struck: it was never tried (the
// header had not ended), it was tried once and refused, or it moved data.
// Unchecked: the fault is not about the data.
enum class KernelCopy { None, Refused, Moved, Unchecked };

// As the failing call of a case: whichever kernel copy the tool uses there.
constexpr const char* kTheKernelCopy = "the kernel copy";

// The kernel copy's calls on IN from the second on: the first has moved data
// to OUT. (Traced on IN, a splice counts only when it reads IN, not when it
// empties the pipe into OUT.)
constexpr unsigned kOnceTheCopyHasMovedData = 2;

// Interrupted: the run ends by SIGTERM, the signal injected.
enum class Outcome { Converted, NotRead, NotWritten, NotCreated, Interrupted };

struct FaultCase {
    const char* name;
    std::string input;
    std::string converted;    // the conversion of `input`
    bool old_output = false;  // OUT exists beforehand, holding kOldOutput
    Traced traced = Traced::Input;
    const char* call = "read";  // the system call that fails (or kTheKernelCopy), and how
    const char* error = "EIO";
    const char* signal = nullptr;  // instead of an error: the call goes through, and this signal comes
    const char* holding = nullptr;  // Traced::Holding: what the call's log line holds
    const char* words = nullptr;    // the reason line's words; nullptr: what the error says
    bool success_line_lost = false;  // the fault strikes the success line's write
    bool ends_at_commit = false;     // a signal after the commit ends the run, status 0, at once
    bool needs_root = false;
    unsigned nth = 1;           // which call on the traced file, from 1
    bool and_later = false;     // every later one as well
    bool refuse_copy = false;   // every kernel copy is refused too
    Outcome outcome = Outcome::NotRead;
    KernelCopy copy = KernelCopy::None;
    const char* not_under_wine = nullptr;  // why the Windows build cannot run it
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

constexpr const char* kLinuxCalls = "the fault is in one of the Linux build's own system calls";

constexpr const char* kWineWritesToo =
    "Wine itself writes to its server; the tool's own writes and closes are not countable";

std::vector<FaultCase> fault_cases() {
    const std::pair<std::string, std::string> small{kSmallIn, kSmallOut};
    const std::pair<std::string, std::string> data_input = page_aligned_input(kMiB);
    std::vector<FaultCase> all;
    const auto add = [&all](const char* name,
                            const std::pair<std::string, std::string>& files) -> FaultCase& {
        FaultCase c;
        c.name = name;
        c.input = files.first;
        c.converted = files.second;
        all.push_back(std::move(c));
        return all.back();
    };
    add("ReadFailsInTheFirstHeaderBlock", small);
    add("ReadFailsInTheSecondHeaderBlock", long_header_input()).nth = 2;
    {
        // The first read takes the header's block; the second is in the data.
        FaultCase& c = add("ReadFailsInTheDataSectionAfterARefusedCopy", data_input);
        c.nth = 2;
        c.refuse_copy = true;
        c.copy = KernelCopy::Refused;
        c.not_under_wine = kNoKernelCopyOnWindows;
    }
    {
        // The kernel copy moves all the data; the read that looks for the
        // end fails.
        FaultCase& c = add("ReadFailsAfterTheKernelCopy", data_input);
        c.nth = 2;
        c.copy = KernelCopy::Moved;
        c.not_under_wine = kNoKernelCopyOnWindows;
    }
    {
        // A kernel copy refused before any byte, as between two file systems
        // it cannot join, is no error: read and write do the job.
        FaultCase& c = add("KernelCopyRefusedAtOnceFallsBackToReadAndWrite", data_input);
        c.call = kTheKernelCopy;
        c.error = "EXDEV";
        c.and_later = true;
        c.outcome = Outcome::Converted;
        c.copy = KernelCopy::Refused;
        c.not_under_wine = kNoKernelCopyOnWindows;
    }
    {
        // Once the kernel copy has moved data, its failure is OUT's.
        FaultCase& c = add("KernelCopyFailsAfterMovingDataKeepsTheOldOutput",
                           page_aligned_input(3 * kMiB));
        c.old_output = true;
        c.call = kTheKernelCopy;
        c.nth = kOnceTheCopyHasMovedData;
        c.and_later = true;
        c.outcome = Outcome::NotWritten;
        c.copy = KernelCopy::Moved;
        c.not_under_wine = kNoKernelCopyOnWindows;
    }
    {
        // Write 1 is the header, write 2 the rest of the first block, write 3
        // the first block read after the refused kernel copy.
        FaultCase& c = add("WriteFailsInTheDataSectionKeepsTheOldOutput", data_input);
        c.old_output = true;
        c.traced = Traced::Output;
        c.call = "write";
        c.error = "ENOSPC";
        c.nth = 3;
        c.refuse_copy = true;
        c.outcome = Outcome::NotWritten;
        c.copy = KernelCopy::Refused;
        c.not_under_wine = kWineWritesToo;
    }
    {
        // The lookup of OUT's name fails: not a reason to write it in place.
        FaultCase& c = add("LookupOfOutsNameFailsLeavesItUntouched", small);
        c.old_output = true;
        c.traced = Traced::Holding;
        c.call = "readlinkat";
        c.holding = "\"out.raw\"";
        // The first look at OUT tells only where the messages go.
        c.nth = 2;
        c.outcome = Outcome::NotCreated;
        c.copy = KernelCopy::Unchecked;
        c.not_under_wine = kLinuxCalls;
    }
    {
        FaultCase& c = add("LookOfOutsEntryFailsLeavesItUntouched", small);
        c.old_output = true;
        c.traced = Traced::Holding;
        c.call = "newfstatat";
        c.error = "ENOMEM";
        c.holding = "AT_SYMLINK_NOFOLLOW";
        c.nth = 2;
        c.outcome = Outcome::NotCreated;
        c.copy = KernelCopy::Unchecked;
        c.not_under_wine = kLinuxCalls;
    }
    {
        // Out of descriptors for the directory on the way to OUT's name.
        FaultCase& c = add("DirectoryOfOutNotOpenedLeavesItUntouched", small);
        c.old_output = true;
        c.traced = Traced::Holding;
        c.call = "openat";
        c.error = "EMFILE";
        c.words = "Too many open files";
        c.holding = "O_DIRECTORY";
        c.nth = 2;
        c.outcome = Outcome::NotCreated;
        c.copy = KernelCopy::Unchecked;
        c.not_under_wine = kLinuxCalls;
    }
    {
        // Whether OUT may be written is asked without opening it.
        FaultCase& c = add("WritePermissionOfOutIsAskedNotProbed", small);
        c.old_output = true;
        c.traced = Traced::Holding;
        c.call = "faccessat2";
        c.error = "EACCES";
        c.holding = "\"out.raw\"";
        c.outcome = Outcome::NotCreated;
        c.copy = KernelCopy::Unchecked;
        c.not_under_wine = kLinuxCalls;
    }
    {
        // A file system without unnamed files: a named temporary file.
        FaultCase& c = add("NoUnnamedFileFallsBackToANamedOne", small);
        c.old_output = true;
        c.traced = Traced::Holding;
        c.call = "openat";
        c.error = "EOPNOTSUPP";
        c.holding = "O_TMPFILE";
        c.outcome = Outcome::Converted;
        c.copy = KernelCopy::Unchecked;
        c.not_under_wine = kLinuxCalls;
    }
    {
        // The same for a new OUT: its named temporary file gets the final
        // name by a rename that replaces nothing.
        FaultCase& c = add("NoUnnamedFileNewOutRenamedWithoutReplacing", small);
        c.traced = Traced::Holding;
        c.call = "openat";
        c.error = "EOPNOTSUPP";
        c.holding = "O_TMPFILE";
        c.outcome = Outcome::Converted;
        c.copy = KernelCopy::Unchecked;
        c.not_under_wine = kLinuxCalls;
    }
    {
        // No /proc to link the unnamed file through, as in an empty root.
        FaultCase& c = add("NoProcFallsBackToANamedFile", small);
        c.traced = Traced::Holding;
        c.call = "newfstatat";
        c.error = "ENOENT";
        c.holding = "/proc/self/fd/";
        c.outcome = Outcome::Converted;
        c.copy = KernelCopy::Unchecked;
        c.not_under_wine = kLinuxCalls;
    }
    {
        // A replaced OUT keeps its permission bits, or the run fails.
        FaultCase& c = add("PermissionsNotKeptLeavesOutUntouched", small);
        c.old_output = true;
        c.traced = Traced::Holding;
        c.call = "fchmod";
        c.holding = "fchmod(";
        c.outcome = Outcome::NotWritten;
        c.copy = KernelCopy::Unchecked;
        c.not_under_wine = kLinuxCalls;
    }
    {
        // Root could have kept the owner and group.
        FaultCase& c = add("OwnerNotKeptByRootLeavesOutUntouched", small);
        c.old_output = true;
        c.traced = Traced::Holding;
        c.call = "fchown";
        c.error = "EPERM";
        c.holding = "fchown(";
        c.outcome = Outcome::NotWritten;
        c.copy = KernelCopy::Unchecked;
        c.needs_root = true;
        c.not_under_wine = kLinuxCalls;
    }
    {
        // A signal that comes while the rename is under way is held, and
        // the run, committed, ends with status 0 at once, its success line
        // not waited for.
        FaultCase& c = add("SignalAtTheRenameIsAfterTheCommit", small);
        c.old_output = true;
        c.traced = Traced::Holding;
        c.call = "renameat";
        c.signal = "SIGTERM";
        c.holding = "\"out.raw\"";
        c.outcome = Outcome::Converted;
        c.ends_at_commit = true;
        c.copy = KernelCopy::Unchecked;
        c.not_under_wine = kLinuxCalls;
    }
    {
        // One held just before it: the commit does not happen.
        FaultCase& c = add("SignalHeldBeforeTheRenameLeavesOutUntouched", small);
        c.old_output = true;
        c.traced = Traced::Holding;
        c.call = "linkat";
        c.signal = "SIGTERM";
        c.holding = "/proc/self/fd/";
        c.outcome = Outcome::Interrupted;
        c.copy = KernelCopy::Unchecked;
        c.not_under_wine = kLinuxCalls;
    }
    {
        FaultCase& c = add("SignalAtTheSuccessLineIsAfterTheCommit", small);
        c.old_output = true;
        c.traced = Traced::Holding;
        c.call = "write";
        c.signal = "SIGTERM";
        c.holding = "write(1<";
        c.nth = 2;
        c.outcome = Outcome::Converted;
        c.copy = KernelCopy::Unchecked;
        c.not_under_wine = kLinuxCalls;
    }
    {
        // OUT holds the conversion: status 1 would say it is as it was.
        FaultCase& c = add("SuccessLineLostIsStillSuccess", small);
        c.old_output = true;
        c.traced = Traced::Holding;
        c.call = "write";
        c.holding = "write(1<";
        c.nth = 2;
        c.outcome = Outcome::Converted;
        c.success_line_lost = true;
        c.copy = KernelCopy::Unchecked;
        c.not_under_wine = kLinuxCalls;
    }
    {
        // A message write cut short by a signal is written again.
        FaultCase& c = add("BannerWriteInterruptedIsContinued", small);
        c.traced = Traced::Holding;
        c.call = "write";
        c.error = "EINTR";
        c.holding = "write(1<";
        c.outcome = Outcome::Converted;
        c.copy = KernelCopy::Unchecked;
        c.not_under_wine = kLinuxCalls;
    }
    {
        // The close can report a write that the disk could not take after all.
        FaultCase& c = add("CloseOfTheWrittenFileFailsKeepsTheOldOutput", data_input);
        c.old_output = true;
        c.traced = Traced::Output;
        c.call = "close";
        c.outcome = Outcome::NotWritten;
        c.copy = KernelCopy::Moved;
        c.not_under_wine = kWineWritesToo;
    }
    return all;
}

class FaultTest : public StraceTest, public ::testing::WithParamInterface<FaultCase> {
protected:
    // The strace options that trace and fail the case's calls; nullopt after
    // a failure to find the written file's call.
    std::optional<std::vector<std::string>> fault_options(const FaultCase& c) {
        std::vector<std::string> options{"-y"};
        const std::string call = call_of(c);
        std::string traced_calls = "trace=read," + kernel_copy_;
        if (call != "read" && call != kernel_copy_) {
            traced_calls += "," + call;
        }
        if (c.traced == Traced::Output) {
            traced_calls = "trace=write," + kernel_copy_ + (call == "write" ? "" : "," + call);
        }
        options.insert(options.end(), {"-e", traced_calls});
        if (c.traced == Traced::Input) {
            options.insert(options.begin(), {"-P", in_work("in.raw").string()});
        }
        if (c.refuse_copy) {
            options.insert(options.end(), {"-e", refusal_of(kernel_copy_)});
        }
        unsigned when = c.nth;
        if (c.traced != Traced::Input) {
            const std::optional<unsigned> overall = nth_call_on_output(c, options);
            if (!overall) {
                return std::nullopt;
            }
            when = *overall;
        }
        const std::string what =
            c.signal != nullptr ? std::string(":signal=") + c.signal : std::string(":error=") + c.error;
        options.insert(options.end(), {"-e", "inject=" + call + what + ":when=" +
                                                 std::to_string(when) + (c.and_later ? "+" : "")});
        return options;
    }

    std::string call_of(const FaultCase& c) const {
        return std::string(c.call) == kTheKernelCopy ? kernel_copy_ : c.call;
    }

    // What the log line of the case's call holds: the written file's
    // descriptor, or the case's text.
    std::string marker(const FaultCase& c) const {
        return c.traced == Traced::Holding ? std::string(c.holding)
                                           : call_of(c) + "(" + written_fd() + "<";
    }

    // Runs the case once without its fault and returns which of all the
    // tool's calls of its kind is its nth on the written file.
    std::optional<unsigned> nth_call_on_output(const FaultCase& c,
                                               const std::vector<std::string>& options) {
        lay_out_output(c);
        run_traced("", options);
        const std::string mark = marker(c);
        const std::string call = call_of(c) + "(";
        unsigned overall = 0;
        unsigned on_output = 0;
        for (const std::string& line : log_lines()) {
            if (line.find(call) == std::string::npos) {
                continue;
            }
            ++overall;
            // The same descriptor number may have named OUT's directory
            // before.
            const bool directory = line.find(mark + work_.string() + ">") != std::string::npos;
            if (mark != call + "<" && line.find(mark) != std::string::npos && !directory &&
                ++on_output == c.nth) {
                fs::remove(log_path());
                return overall;
            }
        }
        ADD_FAILURE() << "no call " << c.nth << " of " << call_of(c) << " holding " << mark << "\n"
                      << log();
        return std::nullopt;
    }

    void lay_out_output(const FaultCase& c) {
        fs::remove(in_work("out.raw"));
        if (c.old_output) {
            write_file(in_work("out.raw"), kOldOutput);
        }
    }

    // The descriptor of the first write that is not a message: OUT's.
    std::string written_fd() const {
        for (const std::string& line : log_lines()) {
            const std::size_t at = line.find("write(");
            if (at == std::string::npos) {
                continue;
            }
            const std::string fd = line.substr(at + 6, line.find('<', at) - at - 6);
            if (fd != "1" && fd != "2") {
                return fd;
            }
        }
        return "";
    }

    // "copy_file_range" or "splice": which one the file system chose.
    std::string kernel_copy_;
};

TEST_P(FaultTest, IsReportedAndLeavesOutCompleteOrUntouched) {
    const FaultCase& c = GetParam();
    if (kUnderWine && c.not_under_wine != nullptr) {
        GTEST_SKIP() << c.not_under_wine;
    }
    if (c.needs_root && ::geteuid() != 0) {
        GTEST_SKIP() << "only root could have kept the owner";
    }
    if (c.copy == KernelCopy::Refused || c.copy == KernelCopy::Moved) {
        kernel_copy_ = kernel_copy_call(c.input);
        ASSERT_NE(kernel_copy_, "") << "the tool used no kernel copy for the data";
    } else {
        kernel_copy_ = "copy_file_range,splice";  // traced, to show that neither is reached
    }
    write_file(in_work("in.raw"), c.input);
    const std::optional<std::vector<std::string>> options = fault_options(c);
    ASSERT_TRUE(options.has_value());
    lay_out_output(c);

    // The words of the reason line, as strerror gives them for the error.
    const std::string words = c.words != nullptr                  ? c.words
                              : std::string(c.error) == "EIO"     ? "Input/output error"
                              : std::string(c.error) == "ENOSPC"  ? "No space left on device"
                              : std::string(c.error) == "ENOMEM"  ? "Cannot allocate memory"
                              : std::string(c.error) == "EACCES"  ? "Permission denied"
                              : std::string(c.error) == "EPERM"   ? "Operation not permitted"
                                                                  : "";
    std::string message;
    std::string err;
    switch (c.outcome) {
    case Outcome::Converted:
        message = c.success_line_lost || c.ends_at_commit ? kBanner : converted_line("out.raw");
        err = c.success_line_lost ? reason_line("standard output", words, false) : "";
        break;
    case Outcome::NotRead:
        message = not_read("in.raw");
        err = reason("in.raw", words);
        break;
    case Outcome::NotWritten:
        message = not_written("out.raw");
        err = reason("out.raw", words);
        break;
    case Outcome::NotCreated:
        message = not_created("out.raw");
        err = reason("out.raw", words);
        break;
    case Outcome::Interrupted:
        message = kBanner;
        break;
    }
    const RunResult result = run_traced("", *options, err);

    EXPECT_EQ(result.out, message);
    EXPECT_EQ(result.exit_code, c.outcome == Outcome::Converted     ? 0
                                : c.outcome == Outcome::Interrupted ? 128 + SIGTERM
                                                                    : 1);
    EXPECT_TRUE(same_bytes(c.input, read_file(in_work("in.raw"))));
    if (c.outcome == Outcome::Converted) {
        EXPECT_TRUE(same_bytes(c.converted, read_file(in_work("out.raw"))));
    } else if (c.old_output) {
        EXPECT_TRUE(same_bytes(kOldOutput, read_file(in_work("out.raw"))));
    } else {
        EXPECT_FALSE(fs::exists(fs::symlink_status(in_work("out.raw"))))
            << "the output must be removed";
    }
    const bool has_out = c.outcome == Outcome::Converted || c.old_output;
    const std::set<std::string> names =
        has_out ? std::set<std::string>{"in.raw", "out.raw"} : std::set<std::string>{"in.raw"};
    EXPECT_EQ(listing(work_), names)
        << "no file of the run may be left";

    // The fault struck where the case means it to.
    const std::string call = call_of(c) + "(";
    const long fault = c.signal != nullptr ? log_line({call.c_str(), marker(c).c_str()})
                                           : log_line({call.c_str(), c.error, "(INJECTED)"});
    ASSERT_NE(fault, -1) << log();
    if (c.traced != Traced::Input) {
        EXPECT_NE(log_lines()[static_cast<std::size_t>(fault)].find(marker(c)), std::string::npos)
            << "the fault must hit the call meant\n" << log();
    }
    if (c.traced == Traced::Input && !c.and_later) {
        EXPECT_EQ(log_count({call.c_str()}), c.nth) << "the fault must end the input's " << c.call
                                                    << " calls\n" << log();
    }
    const std::string kernel_call = kernel_copy_ + "(";
    const long copy = log_line({kernel_call.c_str()});
    switch (c.copy) {
    case KernelCopy::None:
        EXPECT_EQ(log_line({"copy_file_range("}), -1)
            << "the fault must come before the data section\n" << log();
        EXPECT_EQ(log_line({"splice("}), -1)
            << "the fault must come before the data section\n" << log();
        break;
    case KernelCopy::Unchecked:
        break;
    case KernelCopy::Refused:
        EXPECT_EQ(log_count({kernel_call.c_str()}), 1u) << "a refused copy is not retried\n"
                                                        << log();
        EXPECT_NE(log_line({kernel_call.c_str(), "(INJECTED)"}), -1) << log();
        EXPECT_LE(copy, fault) << log();
        break;
    case KernelCopy::Moved: {
        const long moved = log_line({kernel_call.c_str(), ") = "});
        ASSERT_NE(moved, -1) << log();
        const std::string line = log_lines()[static_cast<std::size_t>(moved)];
        EXPECT_GT(std::stoll(line.substr(line.rfind(") = ") + 4)), 0)
            << "the kernel copy must have moved the data\n" << log();
        EXPECT_LT(moved, fault) << log();
        break;
    }
    }
}

std::string fault_name(const ::testing::TestParamInfo<FaultCase>& info) {
    return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Injected, FaultTest, ::testing::ValuesIn(fault_cases()), fault_name);

// The kernel copy's errors, whichever copy the tool uses: that of an input
// whose offsets after the first block lie on a page boundary (copy_file_range
// on XFS and btrfs, the splice elsewhere), and that of one whose offsets do
// not (the splice everywhere). An error that says the copy is not supported
// here hands over to read and write, but only before any byte went through;
// any other error, or any after data moved, fails OUT with its reason, unless
// a plain read of IN from there fails too.
TEST_F(StraceTest, KernelCopyErrorIsAFallbackOnlyWhenRefusedAtOnce) {
    if (kUnderWine) {
        GTEST_SKIP() << kNoKernelCopyOnWindows;
    }
    enum class When { AtOnce, OnceDataMoved };
    struct CopyFault {
        const char* name;
        std::vector<const char*> errors;  // each in a run of its own
        When when;
        bool reads_fail_too;  // every read of IN after the header's block fails
        Outcome outcome;
        const char* words;
    };
    const CopyFault faults[] = {
        // Two file systems the call cannot join, a pair it does not support,
        // an OUT opened for appending, a kernel or seccomp filter without the
        // call, an immutable file.
        {"refused at once as not supported here",
         {"EXDEV", "EINVAL", "EOPNOTSUPP", "ENOSYS", "EBADF", "EPERM"}, When::AtOnce, false,
         Outcome::Converted, ""},
        {"failing at once", {"EIO"}, When::AtOnce, false, Outcome::NotWritten,
         "Input/output error"},
        {"failing at once, where plain reads fail too", {"EIO"}, When::AtOnce, true,
         Outcome::NotRead, "Input/output error"},
        {"refused once data has moved", {"EXDEV"}, When::OnceDataMoved, false,
         Outcome::NotWritten, "Invalid cross-device link"},
        {"failing once data has moved, where plain reads fail too", {"EIO"},
         When::OnceDataMoved, true, Outcome::NotRead, "Input/output error"},
    };
    const std::pair<const char*, std::pair<std::string, std::string>> inputs[] = {
        {"offsets on a page boundary", page_aligned_input(3 * kMiB)},
        {"offsets off a page boundary", large_input(3 * kMiB)},
    };
    for (const auto& [input_name, files] : inputs) {
        SCOPED_TRACE(input_name);
        const std::string kernel_copy = kernel_copy_call(files.first);
        ASSERT_NE(kernel_copy, "") << "the tool used no kernel copy for the data";
        const std::string kernel_call = kernel_copy + "(";
        for (const CopyFault& fault : faults) {
            for (const char* error : fault.errors) {
                SCOPED_TRACE(std::string(fault.name) + ": " + kernel_copy + " with " + error);
                write_file(in_work("in.raw"), files.first);
                fs::remove(in_work("out.raw"));
                std::vector<std::string> options{
                    "-e", "trace=read," + kernel_copy, "-e",
                    "inject=" + kernel_copy + ":error=" + error + ":when=" +
                        (fault.when == When::AtOnce ? "1+" : "2+")};
                if (fault.reads_fail_too) {
                    options.insert(options.end(), {"-e", "inject=read:error=EIO:when=2+"});
                }
                const std::string err =
                    fault.outcome == Outcome::Converted
                        ? ""
                        : reason(fault.outcome == Outcome::NotRead ? "in.raw" : "out.raw",
                                 fault.words);

                const RunResult result = run_traced("in.raw", options, err);

                if (fault.outcome == Outcome::Converted) {
                    EXPECT_EQ(result.out, converted_line("out.raw"));
                    EXPECT_EQ(result.exit_code, 0);
                    EXPECT_TRUE(same_bytes(files.second, read_file(in_work("out.raw"))));
                } else {
                    EXPECT_EQ(result.out, fault.outcome == Outcome::NotRead
                                              ? not_read("in.raw")
                                              : not_written("out.raw"));
                    EXPECT_EQ(result.exit_code, 1);
                    EXPECT_EQ(listing(work_), std::set<std::string>{"in.raw"});
                }
                // The copy was refused or failed once, and not tried again.
                const long injected = log_line({kernel_call.c_str(), "(INJECTED)"});
                EXPECT_EQ(log_count({kernel_call.c_str(), "(INJECTED)"}), 1u) << log();
                if (fault.when == When::AtOnce) {
                    EXPECT_EQ(log_line({kernel_call.c_str()}), injected)
                        << "the fault must strike the first kernel copy\n" << log();
                } else {
                    const long moved = log_line({kernel_call.c_str(), ") = "});
                    ASSERT_NE(moved, -1) << log();
                    const std::string line = log_lines()[static_cast<std::size_t>(moved)];
                    EXPECT_GT(std::stoll(line.substr(line.rfind(") = ") + 4)), 0)
                        << "the kernel copy must have moved data first\n" << log();
                    EXPECT_LT(moved, injected) << log();
                }
                if (fault.reads_fail_too) {
                    EXPECT_GT(log_line({"read(", "(INJECTED)"}), injected)
                        << "a plain read must follow the failed copy\n" << log();
                }
            }
        }
    }
}

// The splice copy, used wherever copy_file_range cannot share blocks or leave
// the copy to a server: here, a header that puts the offsets at different
// places within a block, on any local file system. The splices alternate,
// from IN into a pipe and from the pipe into OUT; every splice is counted,
// as the pipe has no name to trace. An OUT that refuses the first splice into
// it (as one opened for appending does) still gets what the pipe holds, by
// plain writes; any later refusal, and any other error, fails OUT.
TEST_F(StraceTest, SpliceIntoOutIsAFallbackOnlyWhenRefusedAtOnce) {
    if (kUnderWine) {
        GTEST_SKIP() << kNoKernelCopyOnWindows;
    }
    const auto [input, expected] = large_input(3 * kMiB);
    const std::string kernel_copy = kernel_copy_call(input);
    if (kernel_copy != "splice") {
        SKIP_WITHOUT(std::string("the tool does not splice on this file system (it uses ") +
                     (kernel_copy.empty() ? "no kernel copy" : kernel_copy) + ")");
    }
    constexpr const char* kFirstIntoOut = "2";
    constexpr const char* kSecondIntoOut = "4";
    struct SpliceFault {
        const char* name;
        const char* when;
        const char* what;
        bool file_limit;    // OUT's size limit is met while the pipe's bytes are written
        const char* words;  // the reason; nullptr: converted
    };
    const SpliceFault faults[] = {
        {"the first splice into OUT is refused", kFirstIntoOut, "error=EINVAL", false, nullptr},
        {"the first splice into OUT is refused, and the plain writes meet OUT's size limit",
         kFirstIntoOut, "error=EINVAL", true, "File too large"},
        {"a later splice into OUT is refused", kSecondIntoOut, "error=EINVAL", false,
         "Invalid argument"},
        {"the first splice into OUT fails", kFirstIntoOut, "error=ENOSPC", false,
         "No space left on device"},
        {"a later splice into OUT fails", kSecondIntoOut, "error=EIO", false,
         "Input/output error"},
        {"a splice into OUT moves nothing", kFirstIntoOut, "retval=0", false,
         "No space left on device"},
    };
    for (const SpliceFault& fault : faults) {
        SCOPED_TRACE(fault.name);
        write_file(in_work("in.raw"), input);
        fs::remove(in_work("out.raw"));
        const std::vector<std::string> options{
            "-e", "trace=splice", "-e",
            std::string("inject=splice:") + fault.what + ":when=" + fault.when};
        // 300 blocks: 150 KiB in dash, 300 KiB in bash. The first block
        // (128 KiB) fits; it and the pipe's bytes (64 KiB to 1 MiB) do not.
        const RunResult result =
            run_traced("", options, fault.words != nullptr ? reason("out.raw", fault.words) : "",
                       fault.file_limit ? "ulimit -f 300 && exec \"$@\"" : "");

        EXPECT_EQ(log_count({"splice(", "(INJECTED)"}), 1u) << log();
        if (fault.words == nullptr) {
            EXPECT_EQ(result.out, converted_line("out.raw"));
            EXPECT_EQ(result.exit_code, 0);
            EXPECT_TRUE(same_bytes(expected, read_file(in_work("out.raw"))));
            EXPECT_EQ(log_count({"splice("}), 2u)
                << "plain reads and writes must take over\n" << log();
        } else {
            EXPECT_EQ(result.out, not_written("out.raw"));
            EXPECT_EQ(result.exit_code, 1);
            EXPECT_EQ(listing(work_), std::set<std::string>{"in.raw"});
        }
    }
}

// ---------------------------------------------------------------------------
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

// The user that runs the unprivileged cases (root ignores file permissions).
constexpr uid_t kOtherUser = 65534;
constexpr gid_t kOtherGroup = 65534;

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
        ::lay_out(work_, s.setup);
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
                                ? tool_reason("in.raw", kOneByteText)
                            : s.refused                    ? reason(s.out, s.refusal)
                            : ending == Ending::Converted  ? ""
                            : ending == Ending::ReadFails  ? reason("in.raw", "Input/output error")
                            : ending == Ending::WriteFails ? reason(s.out, "File too large")
                                                           : reason(s.out, "Input/output error");
    const RunResult result = run_checked(command(s, ending), "/dev/null", err);

    const bool succeeds = ending == Ending::Converted && !s.refused;
    const std::string message = ending == Ending::Refused      ? not_raw_file("in.raw")
                                : s.refused                    ? not_created(s.out)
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

// ---------------------------------------------------------------------------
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
    bool out_exists;    // OUT has kOldOutput before the run
    std::string out;    // the tool's stdout
};

void PrintTo(const HeldFile& c, std::ostream* os) { *os << c.name; }

std::vector<HeldFile> held_files() {
    return {
        {"InSharesNothing", "none", "in.raw", false, not_found("in.raw")},
        {"OutSharesNothing", "none", "out.raw", true, not_created("out.raw")},
        // OUT may be written but not replaced: the whole conversion, then
        // the rename fails.
        {"OutSharesAllButDeletion", "rw", "out.raw", true, not_written("out.raw")},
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
        result = run_tool({"in.raw", "out.raw"}, "/dev/null", reason(c.held));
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
                  tool_reason("out.raw", "it was replaced while it was looked at"));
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

// ---------------------------------------------------------------------------
// OUT that is standard output itself: the data must stay exact, so the
// messages go to standard error. The shell captures both.

TEST_F(CliTest, StandardOutputAsOutKeepsTheMessagesOutOfTheData) {
    if (kUnderWine) {
        GTEST_SKIP() << kServerOpensUnderWine;
    }
    const auto [input, expected] = large_input(kMiB);
    write_file(in_work("in.raw"), input);
    const std::string kept = "PRECIOUS\n";
    struct Case {
        const char* out;
        const char* script;
        std::string data;  // what `data` holds afterwards
        const char* status = "0\n";
    };
    const Case cases[] = {
        {"/dev/stdout", "\"$@\" in.raw /dev/stdout > data 2> messages; echo $? > status", expected},
        {"/proc/self/fd/1", "\"$@\" in.raw /proc/self/fd/1 > data 2> messages; echo $? > status",
         expected},
        {"/dev/stdout", "{ \"$@\" in.raw /dev/stdout 2> messages; echo $? > status; } | cat > data",
         expected},
        {"/dev/stdout", "mkfifo fifo && { cat fifo > data & \"$@\" in.raw /dev/stdout > fifo "
                        "2> messages; echo $? > status; wait; }",
         expected},
        // Appended where the descriptor appends, after what was there.
        {"/dev/stdout", "printf 'PRECIOUS\\n' > data; \"$@\" in.raw /dev/stdout >> data "
                        "2> messages; echo $? > status",
         kept + expected},
        // A failed run cuts back only what it added (a file-size limit of
        // 512 KiB in dash, 1 MiB in bash, below the conversion's size).
        {"/dev/stdout", "printf 'PRECIOUS\\n' > data; (ulimit -f 1024 && exec \"$@\" in.raw "
                        "/dev/stdout >> data 2> messages); echo $? > status",
         kept, "1\n"},
        {"/dev/stdout", "(ulimit -f 1024 && exec \"$@\" in.raw /dev/stdout > data 2> messages); "
                        "echo $? > status",
         "", "1\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        const RunResult result = run_checked(shell_with_tool(c.script));

        const bool succeeds = std::string(c.status) == "0\n";
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(read_file(in_work("status")).value_or(""), c.status);
        EXPECT_EQ(read_file(in_work("messages")).value_or(""),
                  succeeds ? converted("in.raw", c.out)
                           : not_written(c.out) + reason(c.out, "File too large"));
        EXPECT_TRUE(same_bytes(c.data, read_file(in_work("data"))));
        fs::remove(in_work("fifo"));
    }
}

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
                              tool_reason("in.raw", "the file changed while it was read")));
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
              tool_reason("shared/out.raw", "it was replaced while it was looked at"));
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
        // Calls on the working directory: the second open there is O_TMPFILE's.
        std::vector<std::string> options{"-P", work_.string(), "-e",
                                         "trace=openat,renameat2,linkat,renameat,unlinkat", "-e",
                                         "inject=openat:error=EOPNOTSUPP:when=2"};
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
