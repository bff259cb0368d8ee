// What the command-line tests share: byte strings for files and running a
// program with its streams captured. Nothing here knows the tool.
#pragma once

#include <gtest/gtest.h>

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace wavedemote_tests {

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

// Each character of `text` as a 2-byte unit: the character, then 00.
std::string units(const std::string& text);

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

}  // namespace wavedemote_tests
