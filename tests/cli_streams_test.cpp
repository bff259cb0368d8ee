// The tool's streams as a shell sets them up: IN from a pipe, OUT or
// standard output a device that refuses writes or a pipe whose reader has
// gone, and standard output as OUT itself.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "cli_support.h"

namespace fs = std::filesystem;

namespace {

using namespace wavedemote_tests;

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
        run_checked(in_two_pieces("text.raw"), "/dev/null", tool_reason("convert", "/dev/stdin", kOneByteText));
    EXPECT_EQ(refused.out, not_raw_file("/dev/stdin"));
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_FALSE(fs::exists(in_work("out.raw")));

    const RunResult converted_run = run_checked(in_two_pieces("in.raw"));
    EXPECT_EQ(converted_run.out, converted("/dev/stdin", "out.raw"));
    EXPECT_EQ(converted_run.exit_code, 0);
    EXPECT_TRUE(same_bytes(kSmallOut, read_file(in_work("out.raw"))));
}

// A stream that takes no write: /dev/full (every write fails, so whatever
// the input the header's write fails first), or a pipe whose reader has
// gone. As OUT it is a failed write, reported with status 1, never a death
// by SIGPIPE. As standard output it fails the run too: a run whose banner
// cannot be shown could not tell what it did, so it stops before OUT is
// touched; nor can a version or a usage text that was not shown answer a
// site check. The shell writes the tool's status to a file.
TEST_F(CliTest, StreamThatTakesNoWriteFailsTheRun) {
    struct Case {
        const char* name;
        std::string input;   // in.raw; old.raw holds kOldOutput
        std::string script;  // "$@" is the tool
        std::string out;     // what reaches the captured stdout
        std::string err;
        bool on_a_pipe;      // the stream is a Unix pipe: not under Wine
    };
    const std::string full = lost_message("standard output", "No space left on device");
    const std::string broken = lost_message("standard output", "Broken pipe");
    // The reader closes its end before the tool starts (the gate opens only
    // once it has).
    const auto into_closed_pipe = [](const std::string& args) {
        return "mkfifo gate; ( cat gate > /dev/null; \"$@\" " + args +
               "; echo \"$?\" > status ) | { exec 0<&-; echo > gate; }";
    };
    const std::string large = large_input(kMiB).first;
    const Case cases[] = {
        {"OUT is /dev/full, a small input", kSmallIn, "\"$@\" in.raw /dev/full; echo $? > status",
         not_written("/dev/full"), reason("write", "/dev/full", "No space left on device"), false},
        {"OUT is /dev/full, 1 MiB of data", large, "\"$@\" in.raw /dev/full; echo $? > status",
         not_written("/dev/full"), reason("write", "/dev/full", "No space left on device"), false},
        // The shell gives the tool the pipe as fd 3 and keeps its messages
        // on the captured stdout.
        {"OUT is a pipe whose reader has gone", large,
         "exec 4>&1; ( \"$@\" in.raw /dev/fd/3 3>&1 1>&4 4>&-; echo \"$?\" > status ) | true",
         not_written("/dev/fd/3"), reason("write", "/dev/fd/3", "Broken pipe"), true},
        {"stdout is full, a new OUT", kSmallIn, "\"$@\" in.raw out.raw > /dev/full; echo $? > status",
         "", full, false},
        {"stdout is full, an old OUT", kSmallIn,
         "\"$@\" in.raw old.raw > /dev/full; echo $? > status", "", full, false},
        {"stdout is full, --version", kSmallIn, "\"$@\" --version > /dev/full; echo $? > status",
         "", full, false},
        {"stdout is full, --help", kSmallIn, "\"$@\" --help > /dev/full; echo $? > status", "",
         full, false},
        {"stdout is full, -h", kSmallIn, "\"$@\" -h > /dev/full; echo $? > status", "", full,
         false},
        {"stdout is a closed pipe, --version", kSmallIn, into_closed_pipe("--version"), "", broken,
         true},
        {"stdout is a closed pipe, --help", kSmallIn, into_closed_pipe("--help"), "", broken, true},
        {"stdout is a closed pipe, the usage", kSmallIn, into_closed_pipe("only-one-path"), "",
         broken, true},
    };
    struct stat full_device {};
    if (::stat("/dev/full", &full_device) != 0 || !S_ISCHR(full_device.st_mode)) {
        SKIP_WITHOUT("/dev/full is not a character device here");
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (kUnderWine && c.on_a_pipe) {
            continue;  // kServerOpensUnderWine
        }
        for (const auto& entry : fs::directory_iterator(work_)) {
            fs::remove_all(entry.path());
        }
        write_file(in_work("in.raw"), c.input);
        write_file(in_work("old.raw"), kOldOutput);

        const RunResult result = run_checked(shell_with_tool(c.script), "/dev/null", c.err);

        EXPECT_EQ(result.out, c.out);
        EXPECT_EQ(read_file(in_work("status")).value_or(""), "1\n");
        EXPECT_TRUE(same_bytes(c.input, read_file(in_work("in.raw"))));
        EXPECT_TRUE(same_bytes(kOldOutput, read_file(in_work("old.raw"))));
        fs::remove(in_work("gate"));
        EXPECT_EQ(listing(work_), (std::set<std::string>{"in.raw", "old.raw", "status"}))
            << "OUT must not be made";
    }
}

// ---------------------------------------------------------------------------
// OUT that is standard output itself, as "-" or through a name of its own:
// the data must stay exact, so the messages go to standard error. The shell
// captures both. Under Wine only "-" to a pipe: the names are the Wine
// server's, and a file there has no identity (kNoStdoutIdentityUnderWine).

TEST_F(CliTest, StandardOutputAsOutKeepsTheMessagesOutOfTheData) {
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
        // "-": standard output as it is, to a file, a pipe, appended, and
        // cut back after a failure.
        {"-", "\"$@\" in.raw - > data 2> messages; echo $? > status", expected},
        {"-", "{ \"$@\" in.raw - 2> messages; echo $? > status; } | cat > data", expected},
        {"-", "printf 'PRECIOUS\\n' > data; \"$@\" in.raw - >> data 2> messages; echo $? > status",
         kept + expected},
        {"-", "printf 'PRECIOUS\\n' > data; (ulimit -f 1024 && exec \"$@\" in.raw - >> data "
              "2> messages); echo $? > status",
         kept, "1\n"},
        {"-", "(ulimit -f 1024 && exec \"$@\" in.raw - > data 2> messages); echo $? > status", "",
         "1\n"},
    };
    for (const Case& c : cases) {
        if (kUnderWine && (std::string(c.out) != "-" || std::string(c.script).find("| cat") == std::string::npos)) {
            continue;
        }
        SCOPED_TRACE(c.script);
        const RunResult result = run_checked(shell_with_tool(c.script));

        const bool succeeds = std::string(c.status) == "0\n";
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(read_file(in_work("status")).value_or(""), c.status);
        EXPECT_EQ(read_file(in_work("messages")).value_or(""),
                  succeeds ? converted("in.raw", c.out)
                           : not_written(c.out) + reason("write", c.out, "File too large"));
        EXPECT_TRUE(same_bytes(c.data, read_file(in_work("data"))));
        fs::remove(in_work("fifo"));
    }
}

}  // namespace
