/*
 * Runs programs in child processes with their streams in files, and builds the inputs and expected
 * texts the results are checked against. run_program goes through spawn_program and wait_program
 * and reads the captured files only after the child has ended. For shell runs, shell_with_tool
 * makes the argv; stderr then passes through tool_stderr into stderr_is, where a line from
 * reason_line may hold kAnyWords in place of the system's wording. Failures inside the helpers are
 * recorded with gtest or returned as values such as -1, so callers go on running after them.
 */
#include "cli_support.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

namespace wavedemote_tests {

// Only the exact value "true" counts: with CI unset or set to "1", SKIP_WITHOUT skips instead of
// failing.
bool under_ci() {
    const char* ci = std::getenv("CI");
    return ci != nullptr && std::strcmp(ci, "true") == 0;
}

std::string data_bytes(std::size_t count) {
    std::string out(count, '\0');
    for (std::size_t i = 0; i < count; ++i) {
        // The i / 251 term shifts the pattern so that it does not repeat every 256 bytes: offset 0
        // holds 0 but offset 256 holds 1 (1792 + 1, low byte). Data moved by a whole 256 bytes
        // therefore still shows up as a difference.
        out[i] = static_cast<char>(static_cast<unsigned char>((i * 7 + i / 251) & 0xFFu));
    }
    return out;
}

// A file that cannot be opened gives nullopt, an empty one an empty string, so tests can tell
// absent from empty.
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
    // Closing flushes the buffer, so a write error that comes late is seen by the check below.
    // That ASSERT leaves only this function; the calling test continues with the failure recorded.
    out.close();
    ASSERT_TRUE(out.good()) << "cannot write " << path;
}

::testing::AssertionResult same_bytes(const std::string& expected,
                                      const std::optional<std::string>& actual) {
    if (!actual) {
        return ::testing::AssertionFailure()
               << "file is absent, expected " << expected.size() << " bytes";
    }
    if (expected == *actual) {
        return ::testing::AssertionSuccess();
    }
    // If one string is a prefix of the other, the loop stops at the shorter one's length. substr
    // accepts an offset equal to the size, so that side prints as empty.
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

bool on_path(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path != nullptr ? path : "");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        // An empty PATH entry means the current directory, as it does for a shell.
        const std::string candidate = (dir.empty() ? "." : dir) + "/" + program;
        if (::access(candidate.c_str(), X_OK) == 0) {
            return true;
        }
    }
    return false;
}

pid_t spawn_program(const std::vector<std::string>& argv, const fs::path& cwd,
                    const std::string& stdin_path, const std::string& out_path,
                    const std::string& err_path, bool ignore_interrupt) {
    // Everything that allocates is done before the fork, as the child may not allocate. The
    // pointers in args borrow from argv, which outlives the exec.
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
        return -1;
    }
    if (pid == 0) {
        // Only async-signal-safe calls from here to exec.
        const int in = ::open(stdin_path.c_str(), O_RDONLY);
        const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // The files are opened before chdir, so relative stream paths start from the caller's
        // directory. A failed setup ends the child with 126 and a failed exec with 127, which
        // reach the test as ordinary exit codes.
        if (in < 0 || out < 0 || err < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 ||
            ::dup2(err, 2) < 0 || ::chdir(cwd_path.c_str()) != 0) {
            ::_exit(126);
        }
        for (const int fd : {in, out, err}) {
            // A descriptor numbered 0 to 2 is itself a standard stream by now and must stay open.
            if (fd > 2) {
                ::close(fd);
            }
        }
        // The test process ignores SIGPIPE; the child starts as a shell's would.
        ::signal(SIGPIPE, SIG_DFL);
        ::signal(SIGINT, ignore_interrupt ? SIG_IGN : SIG_DFL);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    return pid;
}

int wait_program(pid_t pid, bool* signalled) {
    int status = 0;
    // A signal handled in the test process can interrupt the wait; giving up then would leave the
    // child unreaped.
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            ADD_FAILURE() << "waitpid failed";
            return -1;
        }
    }
    if (signalled != nullptr) {
        *signalled = WIFSIGNALED(status);
    }
    // SIGTERM, number 15, gives 143.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

pid_t child_of(pid_t pid) {
    const std::string children =
        "/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children";
    // Polls for about five seconds (1000 tries, 5 ms apart). The kernel lists the children as
    // numbers separated by spaces, and stol reads the first; a missing or empty list means another
    // try.
    for (int tries = 0; tries < 1000; ++tries) {
        const std::optional<std::string> text = read_file(children);
        if (text && !text->empty()) {
            return static_cast<pid_t>(std::stol(*text));
        }
        ::usleep(5000);
    }
    return -1;
}

RunResult run_program(const std::vector<std::string>& argv, const fs::path& cwd,
                      const fs::path& capture_dir, const std::string& stdin_path) {
    RunResult result;
    const std::string out_path = (capture_dir / "stdout").string();
    const std::string err_path = (capture_dir / "stderr").string();
    const pid_t pid = spawn_program(argv, cwd, stdin_path, out_path, err_path);
    if (pid < 0) {
        // The result keeps its default exit code of -1 and empty streams.
        return result;
    }
    result.exit_code = wait_program(pid);
    result.out = read_file(out_path).value_or("<no stdout file>");
    result.err = read_file(err_path).value_or("<no stderr file>");
    return result;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// Symbolic links to directories are listed by name but not entered.
std::set<std::string> listing(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        names.insert(entry.path().lexically_relative(dir).string());
    }
    return names;
}

std::string tool_stderr(const std::string& err) {
    if (!kUnderWine) {
        return err;
    }
    std::istringstream lines(err);
    std::string kept;
    for (std::string line; std::getline(lines, line);) {
        // rfind with position 0 matches only at the start of the line, so a tool message that
        // merely mentions wine is kept.
        if (line.rfind("wine: ", 0) != 0 && line.rfind("preloader: ", 0) != 0 &&
            line.rfind("wineserver: ", 0) != 0) {
            kept += line + "\n";
        }
    }
    return kept;
}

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
        // Both texts must run out of lines together; an extra line on either side is a mismatch.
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
        // The strict comparison demands at least one character for kAnyWords and keeps head and
        // tail from overlapping. With head "x: " and tail "\r", the line "x: \r" is refused.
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

std::string raw(std::initializer_list<unsigned> values) {
    std::string out;
    for (const unsigned v : values) {
        out.push_back(static_cast<char>(static_cast<unsigned char>(v)));
    }
    return out;
}

std::string text_lines(std::size_t count, std::size_t width) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
        out.append(width, static_cast<char>('a' + static_cast<char>(i % 26)));
        out.push_back('\n');
    }
    return out;
}

// Order matters: write_file makes no parent directories, so a Dir must precede the files in it,
// and a hard link's target must already exist. A symlink's target is stored as given, while a hard
// link's is taken below `work`.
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

std::pair<std::string, std::string> large_input(std::size_t data_size) {
    const std::string lines = text_lines(3, 80);
    // This line has 2047 + 2047 + 4 = 4098 characters, and the expected output breaks it into
    // three lines. The letter changes at each break, so a cut in the wrong place is visible.
    const std::string long_line = std::string(2047, 'L') + std::string(2047, 'M') + "tail";
    const std::string data = data_bytes(data_size);
    const std::string in = units(lines + long_line + "\n") + kMarkerIn + data;
    const std::string out = lines + std::string(2047, 'L') + "\n" + std::string(2047, 'M') +
                            "\n" + "tail\n" + kMarkerOut + data;
    return {in, out};
}

std::vector<std::string> shell_with_tool(const std::string& script) {
    // The last "sh" becomes $0; without it the tool's first word would be lost from "$@".
    std::vector<std::string> argv{"/bin/sh", "-c", script, "sh"};
    argv.insert(argv.end(), kTool.begin(), kTool.end());
    return argv;
}

std::string reason_line(const std::string& action_and_what, const std::string& words, bool tools_words) {
    return "wavedemote: cannot " + action_and_what + ": " +
           (words.empty() || (kUnderWine && !tools_words) ? kAnyWords : words) + kEol;
}

}  // namespace wavedemote_tests
