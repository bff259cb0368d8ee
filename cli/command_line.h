// The argument list, read into plain data: which command it is, its two
// paths and the tree options. No system call: the driver acts on the result.
//
//   wavedemote IN OUT                  a first argument that does not begin
//                                      with '-': the paths, as always
//   wavedemote [OPTION]... IN OUT      options first; "--" ends them, and
//                                      "-" alone is a path
//   wavedemote -r [OPTION]... SRC DST  the tree
//
// After the two paths every argument is ignored. --version, --help and -h
// are answered wherever they stand among the options, even beside a bad one.
#pragma once

#include <cstddef>

namespace wavedemote {

enum class Command {
    Convert,  // IN to OUT
    Tree,     // -r: every .raw file below SRC to the same place below DST
    Version,
    Help,
    Usage,  // the usage lines, then the reason line if there is one; status 1
};

// The most conversions at once that -j takes.
constexpr unsigned long kMaxJobs = 4096;
// The most shares that --share takes.
constexpr unsigned long long kMaxShares = 0xFFFFFFFFull;

// A usage error's reason line, after "wavedemote: ", in parts to be written
// one after another; unused parts are "".
constexpr std::size_t kReasonParts = 5;

struct CommandLine {
    Command command = Command::Usage;
    const char* source = nullptr;  // IN or SRC, as given
    const char* target = nullptr;  // OUT or DST, as given
    bool quiet = false;            // -q: only the failures (and a tree's summary)

    // The tree's options; with Command::Convert they are all as here.
    unsigned long jobs = 0;            // 0: as many as the processors the process may use
    bool update = false;               // --update
    const char* files_from = nullptr;  // --files-from; "-" is standard input; null: walk SRC
    bool null_separated = false;       // -0: the list's paths end in NUL
    unsigned long long share_index = 0;  // --share=K/N: K
    unsigned long long share_count = 0;  // N; 0: no --share, every file

    // Command::Usage: why, or all "" when too few paths were given (the
    // usage lines alone, as with no argument at all).
    const char* reason[kReasonParts] = {"", "", "", "", ""};
};

[[nodiscard]] CommandLine parse_command_line(int argc, const char* const* argv) noexcept;

// Whether a usage error has a reason line.
[[nodiscard]] inline bool has_reason(const CommandLine& line) noexcept {
    return line.reason[0][0] != '\0';
}

}  // namespace wavedemote
