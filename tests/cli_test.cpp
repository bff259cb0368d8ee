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
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace {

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

// Wine's loader and preloader may print a line to stderr on some systems
// whatever WINEDEBUG says ("preloader: Warning: failed to reserve range"),
// and so may the wrapper script; the tool itself never writes there. So
// under Wine only such lines may stand in it.
bool stderr_is_clean(const std::string& err) {
    if (!kUnderWine) {
        return err.empty();
    }
    std::istringstream lines(err);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("wine: ", 0) != 0 && line.rfind("preloader: ", 0) != 0 &&
            line.rfind("wineserver: ", 0) != 0) {
            return false;
        }
    }
    return true;
}

// The tool reads its input in blocks of this size.
constexpr std::size_t kInputBlock = 128 * 1024;
constexpr std::size_t kMiB = 1024 * 1024;

// ---------------------------------------------------------------------------
// Bytes: std::string holds any byte, NUL included.

// Each character of `text` as a 2-byte unit: the character, then 00.
std::string units(const std::string& text) {
    std::string out;
    for (const char c : text) {
        out.push_back(c);
        out.push_back('\0');
    }
    return out;
}

std::string raw(std::initializer_list<unsigned> values) {
    std::string out;
    for (const unsigned v : values) {
        out.push_back(static_cast<char>(static_cast<unsigned char>(v)));
    }
    return out;
}

// `count` data bytes in which every byte value, LF and NUL included, recurs.
std::string data_bytes(std::size_t count) {
    std::string out(count, '\0');
    for (std::size_t i = 0; i < count; ++i) {
        out[i] = static_cast<char>(static_cast<unsigned char>((i * 7 + i / 251) & 0xFFu));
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

std::optional<std::string> read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const fs::path& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    out.close();
    ASSERT_TRUE(out.good()) << "cannot write " << path;
}

// Equality of two byte strings that may be megabytes long: on a mismatch,
// sizes and the first differing offset instead of a dump of both.
::testing::AssertionResult same_bytes(const std::string& expected,
                                      const std::optional<std::string>& actual) {
    if (!actual) {
        return ::testing::AssertionFailure()
               << "file is absent, expected " << expected.size() << " bytes";
    }
    if (expected == *actual) {
        return ::testing::AssertionSuccess();
    }
    std::size_t at = 0;
    while (at < expected.size() && at < actual->size() && expected[at] == (*actual)[at]) {
        ++at;
    }
    auto around = [at](const std::string& s) {
        return ::testing::PrintToString(s.substr(at, 16));
    };
    return ::testing::AssertionFailure()
           << "expected " << expected.size() << " bytes, got " << actual->size()
           << "; first difference at offset " << at << ": expected " << around(expected)
           << ", got " << around(*actual);
}

// ---------------------------------------------------------------------------
// Expected messages, written out from the message table.

const std::string kUsage = "Usage:    wavedemote.exe inputfile outputfile" + kEol +
                           "Example1: wavedemote.exe abc.raw abc1.raw" + kEol +
                           "Example2: wavedemote.exe \"abc def.raw\" \"abc def 1.raw\"" + kEol;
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
std::string converted(const std::string& in, const std::string& out) {
    return kBanner + quoted(in) + " successfully converted to " + quoted(out) + kEol;
}

// ---------------------------------------------------------------------------
// Running a program.

struct RunResult {
    int exit_code = -1;  // the exit status, or 128 + signal number
    std::string out;
    std::string err;
};

bool on_path(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path != nullptr ? path : "");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        const std::string candidate = (dir.empty() ? "." : dir) + "/" + program;
        if (::access(candidate.c_str(), X_OK) == 0) {
            return true;
        }
    }
    return false;
}

// Runs argv (argv[0] found on PATH unless it has a slash) with `cwd` as its
// working directory and `stdin_path` as its standard input; stdout and
// stderr go to files under `capture_dir`, read back afterwards.
RunResult run_program(const std::vector<std::string>& argv, const fs::path& cwd,
                      const fs::path& capture_dir, const std::string& stdin_path) {
    RunResult result;
    const std::string out_path = (capture_dir / "stdout").string();
    const std::string err_path = (capture_dir / "stderr").string();
    const std::string cwd_path = cwd.string();
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);

    const pid_t pid = ::fork();
    if (pid < 0) {
        ADD_FAILURE() << "fork failed";
        return result;
    }
    if (pid == 0) {
        // Only async-signal-safe calls from here to exec.
        const int in = ::open(stdin_path.c_str(), O_RDONLY);
        const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (in < 0 || out < 0 || err < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 ||
            ::dup2(err, 2) < 0 || ::chdir(cwd_path.c_str()) != 0) {
            ::_exit(126);
        }
        for (const int fd : {in, out, err}) {
            if (fd > 2) {
                ::close(fd);
            }
        }
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            ADD_FAILURE() << "waitpid failed";
            return result;
        }
    }
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.out = read_file(out_path).value_or("<no stdout file>");
    result.err = read_file(err_path).value_or("<no stderr file>");
    return result;
}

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
        std::string name = (fs::temp_directory_path() / "wavedemote_cli.XXXXXX").string();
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
    // nothing to stderr.
    RunResult run_tool(const std::vector<std::string>& args,
                       const std::string& stdin_path = "/dev/null") {
        std::vector<std::string> argv = kTool;
        argv.insert(argv.end(), args.begin(), args.end());
        return run_checked(argv, stdin_path);
    }

    RunResult run_checked(const std::vector<std::string>& argv,
                          const std::string& stdin_path = "/dev/null") {
        RunResult result = run_program(argv, work_, root_, stdin_path);
        EXPECT_TRUE(stderr_is_clean(result.err)) << "stderr must stay empty, holds:\n"
                                                 << result.err;
        return result;
    }

    fs::path in_work(const std::string& relative) const { return work_ / relative; }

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

struct ExpectedFile {
    std::string path;
    std::optional<std::string> content;  // nullopt: the path must not exist
};

struct CliCase {
    std::string name;
    std::vector<Entry> setup;
    std::vector<std::string> args;
    std::string stdin_file;  // relative to the working directory; empty: /dev/null
    std::string out;
    int exit_code;
    std::vector<ExpectedFile> files;
};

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
                       std::string out, std::string stdin_file = "") {
    std::vector<Entry> setup{file("in.raw", kSmallIn)};
    setup.insert(setup.end(), extra.begin(), extra.end());
    std::vector<ExpectedFile> files{has("in.raw", kSmallIn)};
    for (const Entry& e : extra) {
        if (e.kind == Kind::HardLink) {
            files.push_back(has(e.path, kSmallIn));
        }
    }
    return CliCase{std::move(name), std::move(setup), {in, out}, std::move(stdin_file),
                   same_file(out, in), 1, std::move(files)};
}

std::vector<CliCase> golden_cases() {
    const Entry input = file("in.raw", kSmallIn);
    return {
        {"NoArguments", {input}, {}, "", kUsage, 1, {has("in.raw", kSmallIn)}},
        {"OneArgument", {input}, {"in.raw"}, "", kUsage, 1, {has("in.raw", kSmallIn)}},
        {"ThirdArgumentIgnored",
         {input, file("third.raw", "third")},
         {"in.raw", "out.raw", "third.raw"},
         "",
         converted("in.raw", "out.raw"),
         0,
         {has("in.raw", kSmallIn), has("out.raw", kSmallOut), has("third.raw", "third")}},
        {"SmallHeaderAndAwkwardData",
         {input},
         {"in.raw", "out.raw"},
         "",
         converted("in.raw", "out.raw"),
         0,
         {has("in.raw", kSmallIn), has("out.raw", kSmallOut)}},
        // Control and high bytes become blanks, 7F stays, a unit's second byte
        // (even 0A) is ignored, near-markers are header lines, and data that
        // looks like header text is copied as it is.
        {"HeaderCharacterMapping",
         {file("in.raw",
               raw({'A', 0x00, 0x01, 0x00, 0x1F, 0x0A, 0x7F, 0x00, 0x80, 0x41, 0xFF, 0xFF, 'z',
                    0x00, 0x0A, 0x00}) +
                   units("\nbinary:\nBinary: \n") + raw({0x0A, 0x01}) + kMarkerIn +
                   units("Binary:\nx\n"))},
         {"in.raw", "out.raw"},
         "",
         converted("in.raw", "out.raw"),
         0,
         {has("out.raw", "A  \x7F  z\n\nbinary:\nBinary: \n\n" + kMarkerOut +
                             units("Binary:\nx\n"))}},
        {"NoMarkerDropsIncompleteLastLine",
         {file("in.raw", units("A\nB\nC") + raw({'D'}))},
         {"in.raw", "out.raw"},
         "",
         converted("in.raw", "out.raw"),
         0,
         {has("out.raw", "A\nB\n")}},
        {"MarkerWithoutData",
         {file("in.raw", units("T\n") + kMarkerIn)},
         {"in.raw", "out.raw"},
         "",
         converted("in.raw", "out.raw"),
         0,
         {has("out.raw", "T\n" + kMarkerOut)}},
        {"EmptyInput",
         {file("in.raw", "")},
         {"in.raw", "out.raw"},
         "",
         converted("in.raw", "out.raw"),
         0,
         {has("in.raw", ""), has("out.raw", "")}},
        {"MissingInputCreatesNoOutput",
         {},
         {"missing.raw", "out.raw"},
         "",
         not_found("missing.raw"),
         1,
         {absent("out.raw")}},
        {"MissingInputKeepsExistingOutput",
         {file("out.raw", kOldOutput)},
         {"missing.raw", "out.raw"},
         "",
         not_found("missing.raw"),
         1,
         {has("out.raw", kOldOutput)}},
        {"DirectoryAsInput",
         {dir("folder"), file("out.raw", kOldOutput)},
         {"folder", "out.raw"},
         "",
         not_found("folder"),
         1,
         {has("out.raw", kOldOutput)}},
        {"DirectoryAsInputCreatesNoOutput",
         {dir("folder")},
         {"folder", "out.raw"},
         "",
         not_found("folder"),
         1,
         {absent("out.raw")}},
        {"OutputInMissingDirectory",
         {input},
         {"in.raw", "nodir/out.raw"},
         "",
         not_created("nodir/out.raw"),
         1,
         {has("in.raw", kSmallIn), absent("nodir")}},
        {"DirectoryAsOutput",
         {input, dir("folder")},
         {"in.raw", "folder"},
         "",
         not_created("folder"),
         1,
         {has("in.raw", kSmallIn)}},
        {"PathsWithBlanks",
         {file("abc def.raw", kSmallIn)},
         {"abc def.raw", "abc def 1.raw"},
         "",
         converted("abc def.raw", "abc def 1.raw"),
         0,
         {has("abc def.raw", kSmallIn), has("abc def 1.raw", kSmallOut)}},
        {"ExistingLongerOutputReplaced",
         {input, file("out.raw", kOldOutput)},
         {"in.raw", "out.raw"},
         "",
         converted("in.raw", "out.raw"),
         0,
         {has("out.raw", kSmallOut)}},
        {"StdinRedirectedFromFile",
         {input},
         {"/dev/stdin", "out.raw"},
         "in.raw",
         converted("/dev/stdin", "out.raw"),
         0,
         {has("in.raw", kSmallIn), has("out.raw", kSmallOut)}},
        // Paths outside ASCII and outside any one code page, shown in the
        // messages exactly as given (UTF-8 here and in a redirected Windows
        // stdout); the emoji takes a surrogate pair in UTF-16.
        {"NonAsciiDirectoryAndBlanks",
         {dir("Łukasz"), file("Łukasz/sim 1.raw", kSmallIn)},
         {"Łukasz/sim 1.raw", "Łukasz/sim 1 converted.raw"},
         "",
         converted("Łukasz/sim 1.raw", "Łukasz/sim 1 converted.raw"),
         0,
         {has("Łukasz/sim 1.raw", kSmallIn), has("Łukasz/sim 1 converted.raw", kSmallOut)}},
        {"NonAsciiBeyondOneCodePage",
         {file("模拟 Ωmega 😀.raw", kSmallIn)},
         {"模拟 Ωmega 😀.raw", "結果 ü 1.raw"},
         "",
         converted("模拟 Ωmega 😀.raw", "結果 ü 1.raw"),
         0,
         {has("模拟 Ωmega 😀.raw", kSmallIn), has("結果 ü 1.raw", kSmallOut)}},
        {"NonAsciiInputNotFound",
         {dir("Łukasz")},
         {"Łukasz/brak ś.raw", "out.raw"},
         "",
         not_found("Łukasz/brak ś.raw"),
         1,
         {absent("out.raw")}},
        {"NonAsciiOutputInMissingDirectory",
         {input},
         {"in.raw", "Łukasz/wynik.raw"},
         "",
         not_created("Łukasz/wynik.raw"),
         1,
         {has("in.raw", kSmallIn), absent("Łukasz")}},
        // Longer than the 260 characters of a classic Windows path once
        // made absolute.
        {"PathLongerThanWindowsMaxPath",
         {dir(kLongDir), file(kLongDir + "/in.raw", kSmallIn)},
         {kLongDir + "/in.raw", kLongDir + "/out.raw"},
         "",
         converted(kLongDir + "/in.raw", kLongDir + "/out.raw"),
         0,
         {has(kLongDir + "/in.raw", kSmallIn), has(kLongDir + "/out.raw", kSmallOut)}},
    };
}

// Windows spellings of paths: the backslash, and names that differ only in
// case, which name the same file there.
std::vector<CliCase> windows_path_cases() {
    return {
        {"BackslashPaths",
         {dir("Łukasz"), file("Łukasz/sim 1.raw", kSmallIn)},
         {"Łukasz\\sim 1.raw", "Łukasz\\sim 1 converted.raw"},
         "",
         converted("Łukasz\\sim 1.raw", "Łukasz\\sim 1 converted.raw"),
         0,
         {has("Łukasz/sim 1.raw", kSmallIn), has("Łukasz/sim 1 converted.raw", kSmallOut)}},
        {"BackslashOutputInMissingDirectory",
         {file("in.raw", kSmallIn)},
         {"in.raw", "nodir\\out.raw"},
         "",
         not_created("nodir\\out.raw"),
         1,
         {has("in.raw", kSmallIn), absent("nodir")}},
        same_file_case("CaseSpelling", {}, "in.raw", "IN.RAW"),
        same_file_case("BackslashDotSpelling", {}, "in.raw", ".\\in.raw"),
        same_file_case("BackslashDotDotSpelling", {dir("sub")}, "in.raw", "sub\\..\\in.raw"),
        same_file_case("NonAsciiCaseSpelling",
                       {dir("Łukasz"), hard_link("Łukasz/sim 1.raw", "in.raw")},
                       "Łukasz\\sim 1.raw", "łUKASZ\\SIM 1.RAW"),
    };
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
        same_file_case("StdinIsTheOutputFile", {}, "/dev/stdin", "in.raw", "in.raw"),
        same_file_case("LongPathOtherSpelling",
                       {dir(kLongDir), hard_link(kLongDir + "/in.raw", "in.raw")},
                       kLongDir + "/in.raw", kLongDir + "/./in.raw"),
        same_file_case("NonAsciiHardLink",
                       {dir("Łukasz"), hard_link("Łukasz/kopia ż.raw", "in.raw")}, "in.raw",
                       "Łukasz/kopia ż.raw"),
    };
}

// The cases that cannot run under Wine, and why.
const char* not_under_wine(const std::string& case_name) {
    if (case_name == "StdinRedirectedFromFile" || case_name == "StdinIsTheOutputFile") {
        return kServerOpensUnderWine;
    }
    return nullptr;
}

class GoldenTest : public CliTest, public ::testing::WithParamInterface<CliCase> {
protected:
    void lay_out(const std::vector<Entry>& setup) {
        for (const Entry& e : setup) {
            const fs::path path = in_work(e.path);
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
                fs::create_hard_link(in_work(e.data), path);
                break;
            }
        }
    }

    // Every path under the working directory, relative to it.
    std::set<std::string> listing() const {
        std::set<std::string> names;
        for (const auto& entry : fs::recursive_directory_iterator(work_)) {
            names.insert(entry.path().lexically_relative(work_).string());
        }
        return names;
    }
};

TEST_P(GoldenTest, StdoutExitStatusAndFiles) {
    const CliCase& c = GetParam();
    if (const char* reason = not_under_wine(c.name); kUnderWine && reason != nullptr) {
        GTEST_SKIP() << reason;
    }
    lay_out(c.setup);
    const std::string stdin_path =
        c.stdin_file.empty() ? std::string("/dev/null") : in_work(c.stdin_file).string();

    const RunResult result = run_tool(c.args, stdin_path);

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
    EXPECT_EQ(listing(), expected_names);
}

std::string case_name(const ::testing::TestParamInfo<CliCase>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Cases, GoldenTest, ::testing::ValuesIn(golden_cases()), case_name);
INSTANTIATE_TEST_SUITE_P(SameFile, GoldenTest, ::testing::ValuesIn(same_file_cases()), case_name);
// Only where the tool under test is the Windows build.
INSTANTIATE_TEST_SUITE_P(WindowsPaths, GoldenTest,
                         ::testing::ValuesIn(kUnderWine ? windows_path_cases()
                                                        : std::vector<CliCase>{}),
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
        GTEST_SKIP() << "/dev/full is not a character device here";
    }
    const std::pair<const char*, std::string> inputs[] = {
        {"small input", kSmallIn},
        {"1 MiB of data", large_input(kMiB).first},
    };
    for (const auto& [name, input] : inputs) {
        SCOPED_TRACE(name);
        write_file(in_work("in.raw"), input);

        const RunResult result = run_tool({"in.raw", "/dev/full"});

        EXPECT_EQ(result.out, not_written("/dev/full"));
        EXPECT_EQ(result.exit_code, 1);
        struct stat after {};
        ASSERT_EQ(::stat("/dev/full", &after), 0) << "/dev/full was removed";
        EXPECT_TRUE(S_ISCHR(after.st_mode));
        EXPECT_EQ(after.st_rdev, before.st_rdev);
        EXPECT_TRUE(same_bytes(input, read_file(in_work("in.raw"))));
    }
}

TEST_F(CliTest, LargeFileInput) {
    const auto [input, expected] = large_input(kMiB);
    write_file(in_work("in.raw"), input);

    const RunResult result = run_tool({"in.raw", "out.raw"});

    EXPECT_EQ(result.out, converted("in.raw", "out.raw"));
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_TRUE(same_bytes(expected, read_file(in_work("out.raw"))));
}

// A pipe delivers the input in pieces of its own size, and the tool has no
// kernel copy for it: the output must match that of the file input.
TEST_F(CliTest, InputFromPipeMatchesFileInput) {
    if (kUnderWine) {
        GTEST_SKIP() << kServerOpensUnderWine;
    }
    const auto [input, expected] = large_input(kMiB);
    write_file(in_work("in.raw"), input);

    const RunResult from_file = run_tool({"in.raw", "file.raw"});
    const RunResult from_pipe =
        run_checked(shell_with_tool("cat in.raw | \"$@\" /dev/stdin out.raw"));

    EXPECT_EQ(from_file.out, converted("in.raw", "file.raw"));
    EXPECT_EQ(from_file.exit_code, 0);
    EXPECT_EQ(from_pipe.out, converted("/dev/stdin", "out.raw"));
    EXPECT_EQ(from_pipe.exit_code, 0);
    EXPECT_TRUE(same_bytes(expected, read_file(in_work("file.raw"))));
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

// An output pipe whose reader has gone is a failed write, reported with
// status 1, not a death by SIGPIPE. The shell gives the tool the pipe as
// fd 3 and keeps its messages on the captured stdout.
TEST_F(CliTest, OutputPipeClosedByReaderIsAWriteFailure) {
    if (kUnderWine) {
        GTEST_SKIP() << kServerOpensUnderWine;
    }
    write_file(in_work("in.raw"), large_input(kMiB).first);

    const RunResult result = run_checked(shell_with_tool(
        "exec 4>&1; ( \"$@\" in.raw /dev/fd/3 3>&1 1>&4 4>&-; echo \"$?\" > status ) | true"));

    EXPECT_EQ(result.out, not_written("/dev/fd/3"));
    EXPECT_EQ(read_file(in_work("status")).value_or(""), "1\n");
}

// A file-size limit (ulimit -f) stops a regular-file output in the data
// section: a failed write, so the partial output is removed; no strace is
// needed for it. The limit's signal would end the process: the Linux tool
// ignores it. Windows has no such signal, so for the Windows build the shell
// ignores it for Wine's process instead.
TEST_F(CliTest, FileSizeLimitIsAWriteFailureAndRemovesTheOutput) {
    const std::string input = large_input(4 * kMiB).first;
    write_file(in_work("in.raw"), input);

    // 1024 blocks: 512 KiB in dash, 1 MiB in bash; the header is far less.
    const std::string script = std::string(kUnderWine ? "trap '' XFSZ; " : "") +
                               "ulimit -f 1024 && exec \"$@\" in.raw out.raw";
    const RunResult result = run_checked(shell_with_tool(script));

    EXPECT_EQ(result.out, not_written("out.raw"));
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_FALSE(fs::exists(fs::symlink_status(in_work("out.raw"))))
        << "the output must be removed";
    EXPECT_TRUE(same_bytes(input, read_file(in_work("in.raw"))));
}

// Messages that cannot reach stdout cannot tell a script of success: status
// 1, though the converted file is complete and kept.
TEST_F(CliTest, UnwritableStdoutGivesStatusOne) {
    write_file(in_work("in.raw"), kSmallIn);

    const RunResult result =
        run_checked(shell_with_tool("\"$@\" in.raw out.raw > /dev/full; echo \"$?\" > status"));

    EXPECT_EQ(result.out, "");
    EXPECT_EQ(read_file(in_work("status")).value_or(""), "1\n");
    EXPECT_TRUE(same_bytes(kSmallOut, read_file(in_work("out.raw"))));
}

// ---------------------------------------------------------------------------
// Failures injected with strace. The trace goes to a log, which each test
// reads to check that the injection hit the phase it means to test.

class StraceTest : public CliTest {
protected:
    void SetUp() override {
        if (!on_path("strace")) {
            GTEST_SKIP() << "strace is not on PATH; these tests inject failed system calls with it";
        }
        CliTest::SetUp();
    }

    // Runs the tool on in.raw -> out.raw under strace, tracing only calls
    // on `traced_path` (a file in the working directory).
    RunResult run_traced(const std::string& traced_path, const std::vector<std::string>& options) {
        // A sanitized build's leak check stops the traced process itself
        // with ptrace, which fails under strace; the other checks stay on.
        const char* asan = std::getenv("ASAN_OPTIONS");
        const std::string asan_options =
            std::string("ASAN_OPTIONS=") + (asan != nullptr ? std::string(asan) + ":" : "") +
            "detect_leaks=0";
        // Signals are left out of the log: Wine sends its threads some.
        std::vector<std::string> argv{"strace", "-f", "-e", "signal=none",
                                      "-o", log_path().string(), "-E", asan_options,
                                      "-P", in_work(traced_path).string()};
        argv.insert(argv.end(), options.begin(), options.end());
        argv.insert(argv.end(), kTool.begin(), kTool.end());
        argv.insert(argv.end(), {"in.raw", "out.raw"});
        return run_checked(argv);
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
};

// A header over one block long, with no marker in the first block.
std::string long_header_input() {
    return units(text_lines(40, 2000)) + kMarkerIn + data_bytes(1000);
}

TEST_F(StraceTest, ReadFailureInTheFirstHeaderBlock) {
    write_file(in_work("in.raw"), kSmallIn);

    const RunResult result =
        run_traced("in.raw", {"-e", "trace=read,copy_file_range", "-e",
                              "inject=read:error=EIO:when=1"});

    EXPECT_EQ(result.out, not_read("in.raw"));
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_FALSE(fs::exists(in_work("out.raw"))) << "the output must be removed";
    EXPECT_EQ(log_line({"read(", "EIO", "(INJECTED)"}), 0) << log();
    EXPECT_EQ(log_line({"copy_file_range("}), -1) << log();
}

TEST_F(StraceTest, ReadFailureInTheSecondHeaderBlock) {
    const std::string input = long_header_input();
    ASSERT_GT(input.find(kMarkerIn), kInputBlock) << "the marker must lie beyond the first block";
    write_file(in_work("in.raw"), input);

    const RunResult result =
        run_traced("in.raw", {"-e", "trace=read,copy_file_range", "-e",
                              "inject=read:error=EIO:when=2"});

    EXPECT_EQ(result.out, not_read("in.raw"));
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_FALSE(fs::exists(in_work("out.raw"))) << "the output must be removed";
    EXPECT_EQ(log_line({"read(", "EIO", "(INJECTED)"}), 1) << log();
    EXPECT_EQ(log_line({"copy_file_range("}), -1) << log();
}

// The kernel copy is refused (EXDEV), so the tool goes on with read(), and
// the second read (the first after the header's block) fails.
TEST_F(StraceTest, ReadFailureInTheDataSection) {
    const std::string input = large_input(kMiB).first;
    write_file(in_work("in.raw"), input);

    const RunResult result = run_traced(
        "in.raw", {"-e", "trace=read,copy_file_range", "-e", "inject=read:error=EIO:when=2", "-e",
                   "inject=copy_file_range:error=EXDEV"});

    EXPECT_EQ(result.out, not_read("in.raw"));
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_FALSE(fs::exists(in_work("out.raw"))) << "the output must be removed";
    const long copy = log_line({"copy_file_range(", "EXDEV", "(INJECTED)"});
    const long failed_read = log_line({"read(", "EIO", "(INJECTED)"});
    if (kUnderWine) {
        // No kernel copy: the read after the header's block is in the data.
        EXPECT_EQ(log_line({"copy_file_range("}), -1) << log();
        EXPECT_EQ(failed_read, 1) << "the failed read must come in the data section\n" << log();
    } else {
        EXPECT_NE(copy, -1) << log();
        EXPECT_GT(failed_read, copy) << "the failed read must come in the data section\n" << log();
    }
}

// A failing kernel copy is not an error: read and write finish the job.
TEST_F(StraceTest, CopyFileRangeFailureFallsBackToReadAndWrite) {
    if (kUnderWine) {
        GTEST_SKIP() << kNoKernelCopyOnWindows;
    }
    const auto [input, expected] = large_input(kMiB);
    write_file(in_work("in.raw"), input);

    const RunResult result = run_traced(
        "in.raw", {"-e", "trace=read,copy_file_range", "-e", "inject=copy_file_range:error=EIO"});

    EXPECT_EQ(result.out, converted("in.raw", "out.raw"));
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_TRUE(same_bytes(expected, read_file(in_work("out.raw"))));
    EXPECT_EQ(log_count({"copy_file_range(", "EIO", "(INJECTED)"}), 1u) << log();
    EXPECT_EQ(log_count({"copy_file_range("}), 1u) << "no kernel copy may have moved bytes\n"
                                                   << log();
    EXPECT_GT(log_count({"read("}), 2u) << "the data must have come through read()\n" << log();
}

// A regular-file output whose write fails in the data section is removed.
// (strace needs the traced path to exist, so out.raw is there beforehand.)
TEST_F(StraceTest, WriteFailureInTheDataSectionRemovesTheOutput) {
    const std::string input = large_input(kMiB).first;
    write_file(in_work("in.raw"), input);
    write_file(in_work("out.raw"), kOldOutput);

    // Write 1 is the header, write 2 the rest of the first block, write 3 the
    // first block read after the refused kernel copy.
    const RunResult result = run_traced(
        "out.raw", {"-e", "trace=write,copy_file_range", "-e", "inject=write:error=ENOSPC:when=3",
                    "-e", "inject=copy_file_range:error=EXDEV"});

    EXPECT_EQ(result.out, not_written("out.raw"));
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_FALSE(fs::exists(fs::symlink_status(in_work("out.raw")))) << "the output must be removed";
    EXPECT_TRUE(same_bytes(input, read_file(in_work("in.raw"))));
    const long copy = log_line({"copy_file_range(", "EXDEV", "(INJECTED)"});
    const long failed_write = log_line({"write(", "ENOSPC", "(INJECTED)"});
    if (kUnderWine) {
        // No kernel copy: the third write is the second block, all data.
        EXPECT_EQ(log_line({"copy_file_range("}), -1) << log();
        EXPECT_EQ(failed_write, 2) << "the failed write must come in the data section\n" << log();
    } else {
        EXPECT_NE(copy, -1) << log();
        EXPECT_GT(failed_write, copy) << "the failed write must come in the data section\n"
                                      << log();
    }
}

}  // namespace
