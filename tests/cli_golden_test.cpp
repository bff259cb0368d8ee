// The golden table: files laid out in a fresh working directory, one run of
// the built tool, and the exact stdout, stderr, exit status and files. The
// expected files are written here by hand from the conversion rules, not
// with the tool's code; the rules themselves are the unit tests'.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "cli_support.h"

namespace {

using namespace wavedemote_tests;

struct ExpectedFile {
    std::string path;
    std::string content;
};

// One row: the run and what it must give. Every entry laid out stays as it
// was unless `files` says what it holds now; besides them, only `files`
// may exist afterwards (no stray output, no temporary file). A row that
// the Windows build cannot run says why; one that only it can run (a
// Windows spelling of a path) is marked so.
struct CliCase {
    std::string name;
    std::vector<Entry> setup;
    std::vector<std::string> argv;  // argv[1] onwards
    int exit_code = -1;
    std::string out;                       // the exact stdout
    std::string err;                       // stderr: empty, or the reason line's form
    std::string stdin_file;                // relative to the working directory; empty: /dev/null
    std::vector<std::string> environment;  // if given, the tool's whole environment
    std::vector<ExpectedFile> files;
    const char* not_under_wine = nullptr;
    bool only_under_wine = false;

    CliCase& says(std::string text) {
        err = std::move(text);
        return *this;
    }
    CliCase& leaves(std::vector<ExpectedFile> expected) {
        files = std::move(expected);
        return *this;
    }
    CliCase& stdin_from(std::string path) {
        stdin_file = std::move(path);
        return *this;
    }
    CliCase& only_environment(std::vector<std::string> variables) {
        environment = std::move(variables);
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

// golden(name, laid out, arguments, exit status, stdout)
CliCase golden(std::string name, std::vector<Entry> given, std::vector<std::string> args,
               int status, std::string out) {
    CliCase c;
    c.name = std::move(name);
    c.setup = std::move(given);
    c.argv = std::move(args);
    c.exit_code = status;
    c.out = std::move(out);
    return c;
}

// A run that converts the small input IN to OUT: status 0, the success
// line, and OUT holding the conversion.
CliCase converts(std::string name, std::vector<Entry> given, const std::string& in,
                 const std::string& out) {
    return golden(std::move(name), std::move(given), {in, out}, 0, converted(in, out))
        .leaves({{out, kSmallOut}});
}

void PrintTo(const CliCase& c, std::ostream* os) { *os << c.name; }

ExpectedFile has(std::string path, std::string content) {
    return {std::move(path), std::move(content)};
}

const Entry kIn = file("in.raw", kSmallIn);
const ExpectedFile kOut = has("out.raw", kSmallOut);
const std::string kOtherOrderIn = big_endian_units("Title: x\n") + kAwkwardData;
const std::string kUnitsOfTheOtherOrder = "its header is in 2-byte units of the other byte order";
const std::string kDeviceName = "Windows reserves this name for a device";
const std::string kMissing = "missing.raw";
const std::string kMissingReason = reason("open", kMissing, kNoSuchFile);
const std::string kEnviron = "/proc/self/environ";
constexpr const char* kProcIsWines = "under Wine the server opens files, so /proc/self is its own";

// Six directories of 50 characters: a path of over 300 characters.
const std::string kLongDir = [] {
    std::string path;
    for (char c = 'a'; c < 'g'; ++c) {
        path += (path.empty() ? "" : "/") + std::string(50, c);
    }
    return path;
}();
const std::string kLongIn = kLongDir + "/in.raw";
const std::string kLongOut = kLongDir + "/out.raw";

// OUT names the input file, in.raw (beside the `extra` entries): it is never
// opened, so the input stays whole.
CliCase same_file_case(std::string name, std::vector<Entry> extra, std::string in,
                       std::string out) {
    std::vector<Entry> setup{kIn};
    setup.insert(setup.end(), extra.begin(), extra.end());
    return golden(std::move(name), std::move(setup), {in, out}, 1, same_file(out, in));
}

std::vector<CliCase> golden_cases() {
    return {
        golden("NoArguments", {}, {}, 1, kUsage),
        golden("OneArgument", {kIn}, {"in.raw"}, 1, kUsage),
        // --version and --help answer wherever they stand among the
        // options; after a first path every argument is a path, or ignored.
        golden("Version", {}, {"--version"}, 0, kVersion),
        golden("Help", {}, {"--help"}, 0, kHelp),
        golden("ShortHelp", {}, {"-h"}, 0, kHelp),
        golden("VersionBeforeThePaths", {kIn}, {"--version", "in.raw", "out.raw"}, 0, kVersion),
        golden("HelpBesideABadOption", {kIn}, {"-x", "-h", "in.raw", "out.raw"}, 0, kHelp),
        golden("HelpAfterAPathIsAnOutput", {kIn}, {"in.raw", "--help"}, 0,
               converted("in.raw", "--help")).leaves({has("--help", kSmallOut)}),
        golden("VersionAfterDoubleDashIsAnInput", {kIn}, {"--", "--version", "out.raw"}, 1,
               not_found("--version")).says(reason("open", "--version", kNoSuchFile)),
        // Usage errors: the usage lines, then the reason on stderr.
        golden("UnknownSoleOption", {kIn}, {"-v"}, 1, kUsage)
            .says(usage_reason("unknown option \"-v\"")),
        golden("UnknownOptionBeforeThePaths", {kIn}, {"-x", "in.raw", "out.raw"}, 1, kUsage)
            .says(usage_reason("unknown option \"-x\"")),
        golden("TreeOptionWithoutTree", {kIn}, {"--update", "in.raw", "out.raw"}, 1, kUsage)
            .says(usage_reason("option \"--update\" needs -r")),
        golden("NoJobs", {kIn}, {"-r", "-j0", "in.raw", "out.raw"}, 1, kUsage)
            .says(usage_reason("option \"-j\" takes a number from 1 to 4096, not \"0\"")),
        golden("OptionsButOnePath", {kIn}, {"-q", "in.raw"}, 1, kUsage),
        // The tree, one worker so that the lines come in the walk's order:
        // the .raw files below SRC, in any case, to the same places below
        // DST, a failure among them; then the summary.
        golden("Tree", {dir("src"), dir("src/sub"), file("src/b.raw", kSmallIn), file("src/notes.txt", "x"),
                        file("src/sub/a.RAW", kSmallIn), file("src/sub/c.raw", kSmallOut)},
               {"-r", "-j1", "src", "dst"}, 1,
               kBanner + quoted("src/b.raw") + " successfully converted to " + quoted("dst/b.raw") + kEol +
                   quoted("src/sub/a.RAW") + " successfully converted to " + quoted("dst/sub/a.RAW") + kEol +
                   quoted("src/sub/c.raw") + " is not a TarvexNova raw file" + kEol +
                   "2 converted, 0 up to date, 1 failed" + kEol)
            .says(tool_reason("convert", "src/sub/c.raw", kOneByteText))
            .leaves({has("dst/b.raw", kSmallOut), has("dst/sub/a.RAW", kSmallOut)}),
        golden("TreeUpdate", {dir("src"), dir("dst"), file("src/b.raw", kSmallIn), file("dst/b.raw", "newer")},
               {"-r", "--update", "src", "dst"}, 0,
               kBanner + quoted("src/b.raw") + " already converted to " + quoted("dst/b.raw") + kEol +
                   "0 converted, 1 up to date, 0 failed" + kEol)
            .leaves({has("dst/b.raw", "newer")}),
        golden("TreeQuiet", {dir("src"), file("src/b.raw", kSmallIn), file("src/c.raw", kSmallOut)},
               {"-r", "-q", "src", "dst"}, 1,
               quoted("src/c.raw") + " is not a TarvexNova raw file" + kEol + "1 converted, 0 up to date, 1 failed" +
                   kEol)
            .says(tool_reason("convert", "src/c.raw", kOneByteText))
            .leaves({has("dst/b.raw", kSmallOut)}),
        // Refused before anything is written.
        golden("TreeIntoItself", {dir("src"), file("src/b.raw", kSmallIn)}, {"-r", "src", "src"}, 1, kBanner)
            .says(tool_reason("convert into", "src", "it is the source folder itself")),
        golden("TreeOfNoFolder", {kIn}, {"-r", "missing", "dst"}, 1, not_found("missing"))
            .says(reason("open", "missing", kNoSuchFile)),
        // Options before the paths; "--" ends them.
        golden("QuietConversion", {kIn}, {"-q", "in.raw", "out.raw"}, 0, "").leaves({kOut}),
        golden("QuietFailure", {kIn}, {"--quiet", kMissing, "out.raw"}, 1,
               quoted(kMissing) + " not found" + kEol).says(kMissingReason),
        golden("DoubleDashThenPathsThatLookLikeOptions", {file("-i.raw", kSmallIn)},
               {"--", "-i.raw", "-o.raw", "-x"}, 0, converted("-i.raw", "-o.raw"))
            .leaves({has("-o.raw", kSmallOut)}),
        // "-" as IN is standard input; "./-" is a file of that name.
        golden("DashInputIsStandardInput", {kIn, file("-", "not this")}, {"-", "out.raw"}, 0,
               converted("-", "out.raw")).stdin_from("in.raw").leaves({kOut}),
        golden("DashInputIsTheOutputFile", {kIn}, {"-", "in.raw"}, 1, same_file("in.raw", "-"))
            .stdin_from("in.raw").skipped_under_wine(kNoStdinIdentityUnderWine),
        golden("DashInputNotRaw", {kIn, file("text.raw", kSmallOut)}, {"-", "out.raw"}, 1,
               not_raw_file("-")).stdin_from("text.raw").says(tool_reason("convert", "-", kOneByteText)),
        golden("DotSlashDashIsAFile", {file("-", kSmallIn)}, {"./-", "out.raw"}, 0,
               converted("./-", "out.raw")).stdin_from("-").leaves({kOut}),
        golden("DotSlashDashAsOutput", {kIn}, {"in.raw", "./-"}, 0, converted("in.raw", "./-"))
            .leaves({has("-", kSmallOut)}),
        // "-" as OUT is standard output: the data there, the messages on
        // standard error, no file "-".
        golden("DashOutputIsStandardOutput", {kIn}, {"in.raw", "-"}, 0, kSmallOut)
            .says(converted("in.raw", "-")).skipped_under_wine(kNoStdoutIdentityUnderWine),
        golden("ThirdArgumentIgnored", {kIn, file("third.raw", "third")},
               {"in.raw", "out.raw", "third.raw"}, 0, converted_line("out.raw")).leaves({kOut}),
        converts("SmallHeaderAndAwkwardData", {kIn}, "in.raw", "out.raw"),
        golden("EmptyInput", {file("in.raw", "")}, {"in.raw", "out.raw"}, 0,
               converted_line("out.raw")).leaves({has("out.raw", "")}),
        // An input that is no file of 2-byte units: a converted file, or
        // units of the other byte order. Nothing is created or replaced.
        golden("ConvertedFileRefused", {file("in.raw", kSmallOut)}, {"in.raw", "out.raw"}, 1,
               not_raw_file("in.raw")).says(tool_reason("convert", "in.raw", kOneByteText)),
        golden("ConvertedFileKeepsExistingOutput",
               {file("in.raw", kSmallOut), file("out.raw", kOldOutput)}, {"in.raw", "out.raw"}, 1,
               not_raw_file("in.raw")).says(tool_reason("convert", "in.raw", kOneByteText)),
        golden("OtherByteOrderRefused", {file("in.raw", kOtherOrderIn)}, {"in.raw", "out.raw"}, 1,
               not_raw_file("in.raw")).says(tool_reason("convert", "in.raw", kUnitsOfTheOtherOrder)),
        golden("MissingInputCreatesNoOutput", {}, {kMissing, "out.raw"}, 1, not_found(kMissing))
            .says(kMissingReason),
        golden("MissingInputKeepsExistingOutput", {file("out.raw", kOldOutput)},
               {kMissing, "out.raw"}, 1, not_found(kMissing)).says(kMissingReason),
        golden("DirectoryAsInput", {dir("folder"), file("out.raw", kOldOutput)},
               {"folder", "out.raw"}, 1, not_found("folder")).says(reason("open", "folder", "Is a directory")),
        golden("DirectoryAsInputCreatesNoOutput", {dir("folder")}, {"folder", "out.raw"}, 1,
               not_found("folder")).says(reason("open", "folder", "Is a directory")),
        golden("OutputInMissingDirectory", {kIn}, {"in.raw", "nodir/out.raw"}, 1,
               not_created("nodir/out.raw")).says(reason("open", "nodir/out.raw", kNoSuchFile)),
        golden("DirectoryAsOutput", {kIn, dir("folder")}, {"in.raw", "folder"}, 1,
               not_created("folder")).says(reason("open", "folder", "Is a directory")),
        converts("PathsWithBlanks", {file("abc def.raw", kSmallIn)}, "abc def.raw", "abc def 1.raw"),
        golden("ExistingLongerOutputReplaced", {kIn, file("out.raw", kOldOutput)},
               {"in.raw", "out.raw"}, 0, converted_line("out.raw")).leaves({kOut}),
        converts("StdinRedirectedFromFile", {kIn}, "/dev/stdin", "out.raw").stdin_from("in.raw")
            .skipped_under_wine(kServerOpensUnderWine),
        // A file that reports another size than it delivers (0 here, 4096
        // in /sys), and keeps it: converted as it is read. Each variable
        // of the environment, with its NUL, is three units ending in LF.
        golden("ProcFileOfSizeZero", {}, {kEnviron, "out.raw"}, 0, converted(kEnviron, "out.raw"))
            .only_environment({"T=tt\n", "U=uu\n"}).leaves({has("out.raw", "Tt\nUu\n")})
            .skipped_under_wine(kProcIsWines),
        // Paths outside ASCII and outside any one code page, shown in the
        // messages exactly as given (UTF-8 here and in a redirected Windows
        // stdout); the emoji takes a surrogate pair in UTF-16.
        converts("NonAsciiDirectoryAndBlanks", {dir("Łukasz"), file("Łukasz/sim 1.raw", kSmallIn)},
                 "Łukasz/sim 1.raw", "Łukasz/sim 1 converted.raw"),
        converts("NonAsciiBeyondOneCodePage", {file("模拟 Ωmega 😀.raw", kSmallIn)}, "模拟 Ωmega 😀.raw",
                 "結果 ü 1.raw"),
        golden("NonAsciiInputNotFound", {dir("Łukasz")}, {"Łukasz/brak ś.raw", "out.raw"}, 1,
               not_found("Łukasz/brak ś.raw")).says(reason("open", "Łukasz/brak ś.raw", kNoSuchFile)),
        // A name's control bytes are escaped in the reason line, so that it
        // cannot forge a line there; the outcome line shows the name as given.
        golden("ControlBytesInAPath", {}, {"a\nwavedemote: b\t\x1b[0m.raw", "out.raw"}, 1,
               not_found("a\nwavedemote: b\t\x1b[0m.raw"))
            .says(reason("open", "a\\nwavedemote: b\\t\\x1b[0m.raw", kNoSuchFile)),
        golden("NonAsciiOutputInMissingDirectory", {kIn}, {"in.raw", "Łukasz/wynik.raw"}, 1,
               not_created("Łukasz/wynik.raw")).says(reason("open", "Łukasz/wynik.raw", kNoSuchFile)),
        // Longer than the 260 characters of a classic Windows path once
        // made absolute.
        converts("PathLongerThanWindowsMaxPath", {dir(kLongDir), file(kLongIn, kSmallIn)}, kLongIn,
                 kLongOut),
    };
}

// Windows spellings of paths: the backslash, names that differ only in
// case, which name the same file there, and names of devices. On Linux each
// names another file.
std::vector<CliCase> windows_path_cases() {
    std::vector<CliCase> cases = {
        // The file OUT names is Łukasz/sim 1 converted.raw.
        converts("BackslashPaths", {dir("Łukasz"), file("Łukasz/sim 1.raw", kSmallIn)},
                 "Łukasz\\sim 1.raw", "Łukasz\\sim 1 converted.raw")
            .leaves({has("Łukasz/sim 1 converted.raw", kSmallOut)}),
        golden("BackslashOutputInMissingDirectory", {kIn}, {"in.raw", "nodir\\out.raw"}, 1,
               not_created("nodir\\out.raw")).says(reason("open", "nodir\\out.raw")),
        same_file_case("CaseSpelling", {}, "in.raw", "IN.RAW"),
        same_file_case("BackslashDotSpelling", {}, "in.raw", ".\\in.raw"),
        same_file_case("BackslashDotDotSpelling", {dir("sub")}, "in.raw", "sub\\..\\in.raw"),
        same_file_case("NonAsciiCaseSpelling", {dir("Łukasz"), hard_link("Łukasz/sim 1.raw", "in.raw")},
                       "Łukasz\\sim 1.raw", "łUKASZ\\SIM 1.RAW"),
        // Names Windows maps to a device even with an extension: as OUT
        // refused before anything is written, as IN the file of that name
        // (copied from a Linux share). A bare device name stays the device.
        // COM and AUX names are left to the unit table: Wine maps them to
        // the machine's serial port.
        golden("DeviceNameAsOutRefused", {kIn}, {"in.raw", "NUL.raw"}, 1, not_created("NUL.raw"))
            .says(tool_reason("open", "NUL.raw", kDeviceName)),
        golden("DeviceNameWithTwoExtensionsAsOutRefused", {kIn}, {"in.raw", "nul.txt.raw"}, 1,
               not_created("nul.txt.raw")).says(tool_reason("open", "nul.txt.raw", kDeviceName)),
        converts("FileNamedLikeADeviceAsIn", {file("NUL.raw", kSmallIn)}, "NUL.raw", "out.raw"),
        golden("NulAsOutIsTheNullDevice", {kIn}, {"in.raw", "nul"}, 0, converted("in.raw", "nul")),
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
        same_file_case("SymlinkToInput", {symlink_to("link.raw", "in.raw")}, "in.raw", "link.raw"),
        same_file_case("InputThroughSymlink", {symlink_to("link.raw", "in.raw")}, "link.raw",
                       "in.raw"),
        same_file_case("HardLinkToInput", {hard_link("hard.raw", "in.raw")}, "in.raw", "hard.raw"),
        same_file_case("StdinIsTheOutputFile", {}, "/dev/stdin", "in.raw")
            .stdin_from("in.raw").skipped_under_wine(kServerOpensUnderWine),
        same_file_case("LongPathOtherSpelling", {dir(kLongDir), hard_link(kLongIn, "in.raw")}, kLongIn,
                       kLongDir + "/./in.raw"),
        same_file_case("NonAsciiHardLink", {dir("Łukasz"), hard_link("Łukasz/kopia ż.raw", "in.raw")},
                       "in.raw", "Łukasz/kopia ż.raw"),
    };
}

class GoldenTest : public CliTest, public ::testing::WithParamInterface<CliCase> {};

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
    // What each file holds: as laid out, unless the row says otherwise. A
    // hard link holds what its target was laid out with.
    std::map<std::string, std::string> contents;
    for (const Entry& e : c.setup) {
        if (e.kind == Kind::File) {
            contents[e.path] = e.data;
        } else if (e.kind == Kind::HardLink) {
            contents[e.path] = contents[e.data];
        }
    }
    for (const ExpectedFile& f : c.files) {
        contents[f.path] = f.content;
    }
    // A path and the directories above it.
    std::set<std::string> expected_names;
    const auto expect_name = [&expected_names](const std::string& name) {
        for (std::filesystem::path path = name; !path.empty(); path = path.parent_path()) {
            expected_names.insert(path.string());
        }
    };
    for (const Entry& e : c.setup) {
        expect_name(e.path);
        if (e.kind == Kind::Symlink) {
            EXPECT_EQ(std::filesystem::read_symlink(in_work(e.path)).string(), e.data) << e.path;
        }
    }
    for (const auto& [path, content] : contents) {
        SCOPED_TRACE("file " + path);
        EXPECT_TRUE(same_bytes(content, read_file(in_work(path))));
        expect_name(path);
    }
    // Nothing else appeared: no stray output, no temporary file left behind.
    EXPECT_EQ(listing(work_), expected_names);
}

std::string case_name(const ::testing::TestParamInfo<CliCase>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Cases, GoldenTest, ::testing::ValuesIn(golden_cases()), case_name);
INSTANTIATE_TEST_SUITE_P(SameFile, GoldenTest, ::testing::ValuesIn(same_file_cases()), case_name);
INSTANTIATE_TEST_SUITE_P(WindowsPaths, GoldenTest, ::testing::ValuesIn(windows_path_cases()),
                         case_name);

}  // namespace
