/*
 * Reads the arguments in one pass over the options, then makes the checks that need all of them.
 * The loop in parse_command_line collects into a Scan: option_value finds a value, read_jobs or
 * read_share checks it, and fail notes a problem without ending the loop, so a later --help is
 * still seen. Afterwards a version or help answer goes before a problem, and a problem before the
 * count of paths. The result points into argv, which must outlive it.
 */
#include "cli/command_line.h"

#include <cstring>

namespace wavedemote {
namespace {

bool is(const char* argument, const char* option) noexcept {
    return std::strcmp(argument, option) == 0;
}

// `argument` is `option` followed by "=VALUE": the value, else null.
const char* attached_value(const char* argument, const char* option) noexcept {
    const std::size_t length = std::strlen(option);
    return std::strncmp(argument, option, length) == 0 && argument[length] == '='
               ? argument + length + 1
               : nullptr;
}

// A whole number of decimal digits only, no sign or blank, at most `limit`.
bool read_number(const char* text, const char* end, unsigned long long limit,
                 unsigned long long& number) noexcept {
    // Empty text is refused here, which is how "/4" and "2/" fail in read_share.
    if (text == end) {
        return false;
    }
    unsigned long long value = 0;
    for (; text != end; ++text) {
        if (*text < '0' || *text > '9') {
            return false;
        }
        const auto digit = static_cast<unsigned long long>(*text - '0');
        // Tested before multiplying, so value never passes the limit or wraps. With limit 4096 and
        // value 409, digit 6 gives 4090 / 10 = 409 and is taken; digit 7 gives 4089 / 10 = 408 and
        // is refused. The limit must be at least 9, or limit - digit would wrap.
        if (value > (limit - digit) / 10) {
            return false;
        }
        value = value * 10 + digit;
    }
    number = value;
    return true;
}

// Zero is refused because a jobs field of 0 already means that no number was given. On failure
// `jobs` keeps its value.
bool read_jobs(const char* text, unsigned long& jobs) noexcept {
    unsigned long long value = 0;
    if (!read_number(text, text + std::strlen(text), kMaxJobs, value) || value == 0) {
        return false;
    }
    jobs = static_cast<unsigned long>(value);
    return true;
}

bool read_share(const char* text, unsigned long long& index, unsigned long long& count) noexcept {
    const char* slash = std::strchr(text, '/');
    if (slash == nullptr) {
        return false;
    }
    unsigned long long k = 0;
    unsigned long long n = 0;
    // The first slash splits the text, so in "1/2/3" the second one fails as a non-digit of N. k
    // >= n also refuses N = 0, which keeps a share_count of 0 free to mean no --share.
    if (!read_number(text, slash, kMaxShares, k) ||
        !read_number(slash + 1, slash + 1 + std::strlen(slash + 1), kMaxShares, n) || k >= n) {
        return false;
    }
    index = k;
    count = n;
    return true;
}

// Only the pointers are kept: each part must be a literal or an argument, not a local buffer.
void set_reason(CommandLine& line, const char* a, const char* b = "", const char* c = "",
                const char* d = "", const char* e = "") noexcept {
    line.reason[0] = a;
    line.reason[1] = b;
    line.reason[2] = c;
    line.reason[3] = d;
    line.reason[4] = e;
}

// The scan over the options: the first problem met is the one told.
struct Scan {
    CommandLine line;
    bool failed = false;
    Command answer = Command::Usage;   // Version or Help, once asked for
    bool recursive = false;
    const char* tree_option = nullptr;  // the first tree option given
};

void fail(Scan& scan, const char* a, const char* b = "", const char* c = "", const char* d = "",
          const char* e = "") noexcept {
    if (!scan.failed) {
        scan.failed = true;
        set_reason(scan.line, a, b, c, d, e);
    }
}

void missing_value(Scan& scan, const char* option) noexcept {
    fail(scan, "option \"", option, "\" needs a value");
}

void bad_jobs(Scan& scan, const char* option, const char* value) noexcept {
    fail(scan, "option \"", option, "\" takes a number from 1 to 4096, not \"", value, "\"");
}

void bad_share(Scan& scan, const char* option, const char* value) noexcept {
    fail(scan, "option \"", option, "\" takes K/N with K less than N, not \"", value, "\"");
}

void tree_option(Scan& scan, const char* option) noexcept {
    if (scan.tree_option == nullptr) {
        scan.tree_option = option;
    }
}

// An option that takes a value: attached ("--jobs=4", or "-j4" when
// `short_glued`), or else the next argument whatever it is. Returns the
// value, or null with `index` unchanged when it is missing; `matched` tells
// whether `argument` was this option at all.
const char* option_value(const char* argument, const char* option, bool short_glued, int argc,
                         const char* const* argv, int& index, bool& matched) noexcept {
    matched = true;
    if (is(argument, option)) {
        if (index + 1 < argc) {
            // Moving `index` onto the value lets the caller's loop step past it. In "-j --update"
            // the value is "--update", which read_jobs then refuses.
            return argv[++index];
        }
        return nullptr;
    }
    if (short_glued) {
        const std::size_t length = std::strlen(option);
        // Any argument that begins with the option matches, so "-jobs" is -j with the value "obs"
        // and "-j=4" has the value "=4"; both are told as bad numbers.
        if (std::strncmp(argument, option, length) == 0) {
            return argument + length;
        }
    } else if (const char* value = attached_value(argument, option)) {
        return value;
    }
    matched = false;
    return nullptr;
}

}  // namespace

CommandLine parse_command_line(int argc, const char* const* argv) noexcept {
    Scan scan;
    int index = 1;
    // A first argument that is no option: the paths, as the tool has always
    // taken them.
    const bool plain = argc > 1 && argv[1][0] != '-';
    // With a plain first argument the loop is skipped and index stays 1, so an OUT that begins
    // with '-' is still taken as a path.
    for (; !plain && index < argc; ++index) {
        const char* argument = argv[index];
        if (argument[0] != '-' || argument[1] == '\0') {
            break;  // the first path; "-" is one
        }
        if (is(argument, "--")) {
            // The break skips the loop's own increment, so "--" has to be stepped over here.
            ++index;
            break;
        }
        if (is(argument, "--version") || is(argument, "--help") || is(argument, "-h")) {
            // The first of --version and --help wins; later ones change nothing.
            if (scan.answer == Command::Usage) {
                scan.answer = is(argument, "--version") ? Command::Version : Command::Help;
            }
            continue;
        }
        if (is(argument, "-r")) {
            scan.recursive = true;
            continue;
        }
        if (is(argument, "-q") || is(argument, "--quiet")) {
            scan.line.quiet = true;
            continue;
        }
        if (is(argument, "--update")) {
            scan.line.update = true;
            tree_option(scan, "--update");
            continue;
        }
        if (is(argument, "-0")) {
            scan.line.null_separated = true;
            tree_option(scan, "-0");
            continue;
        }
        bool matched = false;
        const char* value = nullptr;
        const char* option = "-j";
        // A failed match leaves `index` alone, so the same argument can be tried against one
        // option after another. `option` ends as the spelling that matched, for the messages.
        value = option_value(argument, option, true, argc, argv, index, matched);
        if (!matched) {
            option = "--jobs";
            value = option_value(argument, option, false, argc, argv, index, matched);
        }
        if (matched) {
            tree_option(scan, option);
            // Null is an option at the end of the arguments, "" one such as "--jobs="; both count
            // as missing.
            if (value == nullptr || value[0] == '\0') {
                missing_value(scan, option);
            } else if (!read_jobs(value, scan.line.jobs)) {
                bad_jobs(scan, option, value);
            }
            continue;
        }
        option = "--files-from";
        value = option_value(argument, option, false, argc, argv, index, matched);
        if (matched) {
            tree_option(scan, option);
            if (value == nullptr || value[0] == '\0') {
                missing_value(scan, option);
            } else {
                scan.line.files_from = value;
            }
            continue;
        }
        option = "--share";
        value = option_value(argument, option, false, argc, argv, index, matched);
        if (matched) {
            tree_option(scan, option);
            if (value == nullptr || value[0] == '\0') {
                missing_value(scan, option);
            } else if (!read_share(value, scan.line.share_index, scan.line.share_count)) {
                bad_share(scan, option, value);
            }
            continue;
        }
        fail(scan, "unknown option \"", argument, "\"");
    }

    CommandLine& line = scan.line;
    if (scan.answer != Command::Usage) {
        // A fresh CommandLine, so that no option or reason gathered by the scan goes out with the
        // answer.
        CommandLine answer;
        answer.command = scan.answer;
        return answer;
    }
    // Checked after the loop because -r may follow the tree options. For "--update -j 4 IN OUT"
    // the option named is --update, the first given.
    if (!scan.failed && !scan.recursive && scan.tree_option != nullptr) {
        fail(scan, "option \"", scan.tree_option, "\" needs -r");
    }
    if (!scan.failed && line.null_separated && line.files_from == nullptr) {
        fail(scan, "option \"-0\" needs --files-from");
    }
    if (scan.failed) {
        CommandLine usage;
        // Only the reason is carried over; paths and options stay at their defaults.
        for (std::size_t part = 0; part < kReasonParts; ++part) {
            usage.reason[part] = line.reason[part];
        }
        return usage;
    }
    // `index` is at the first path, or at argc when there is none. For "-r SRC" argc is 3 and
    // index 2, which leaves one path, too few.
    if (argc - index < 2) {
        return CommandLine{};  // too few paths: the usage lines alone
    }
    line.command = scan.recursive ? Command::Tree : Command::Convert;
    line.source = argv[index];
    line.target = argv[index + 1];
    return line;
}

}  // namespace wavedemote
