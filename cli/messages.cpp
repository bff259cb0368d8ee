/*
 * Builds each message from a list of text parts and hands it to write_message_line as one line,
 * with paths placed between double quotes. Texts of several lines stop at the first line that
 * fails and return that failure, and the help text reuses the usage lines by calling print_usage
 * first. The reason of a usage error is the one text that goes through write_error_line instead,
 * and its own success is not reported to the caller.
 */
#include "cli/messages.h"

#include "cli/message_lines.h"

namespace wavedemote {

Reason print_usage() noexcept {
    Reason why = write_message_line({"Usage:    wavedemote.exe inputfile outputfile"});
    // Each later line is written only while why holds no failure, so the result names the first
    // line that was lost.
    if (!why.failed()) {
        why = write_message_line({"Example1: wavedemote.exe abc.raw abc1.raw"});
    }
    if (!why.failed()) {
        why = write_message_line({"Example2: wavedemote.exe \"abc def.raw\" \"abc def 1.raw\""});
    }
    return why;
}

Reason print_help() noexcept {
    static const char* const kOptionLines[] = {
        "  -r SRC DST         convert every .raw file below SRC to the same path below DST",
        "  -j N, --jobs=N     with -r: N conversions at once (default: one per processor)",
        "  --update           with -r: skip a file whose output exists and is not older",
        "  --files-from=LIST  with -r: convert the paths in LIST, one a line (- reads",
        "                     standard input), instead of every .raw file below SRC",
        "  -0                 with --files-from: the paths end in NUL, not a line end",
        "  --share=K/N        with -r: only the files whose path falls to share K of N",
        "  -q, --quiet        print only the failures (and with -r the summary)",
        "  --version          print the version",
        "  -h, --help         print this help",
        "  --                 end the options; - as IN is standard input, ./- a file",
    };
    Reason why = print_usage();
    // A failure from print_usage is seen on the first pass, so no option line follows it. If the
    // third option line fails, two have been printed and the third one's reason is returned.
    for (const char* line : kOptionLines) {
        if (why.failed()) {
            break;
        }
        why = write_message_line({line});
    }
    return why;
}

// The parts are listed by hand below as reason[0] to reason[4], so a changed kReasonParts has to
// stop the build until that list matches.
static_assert(kReasonParts == 5, "print_usage_error writes five parts");

Reason print_usage_error(const CommandLine& line) noexcept {
    const Reason why = print_usage();
    // Tried even when the usage lines failed, since it goes out by another call; only the failure
    // of the usage lines is returned.
    if (has_reason(line)) {
        write_error_line({"wavedemote: ", line.reason[0], line.reason[1], line.reason[2],
                          line.reason[3], line.reason[4]});
    }
    return why;
}

// The build's version, set once in CMakeLists.txt.
Reason print_version() noexcept { return write_message_line({"wavedemote " WAVEDEMOTE_VERSION}); }

Reason print_banner() noexcept {
    return write_message_line({"Convert TarvexNova raw-file to TarvexClassic raw-file V1.1"});
}

Reason print_not_found(const char* input_path) noexcept {
    return write_message_line({"\"", input_path, "\" not found"});
}

Reason print_not_created(const char* output_path) noexcept {
    return write_message_line({"\"", output_path, "\" not created"});
}

// The output comes first here, unlike in print_converted. Both are plain char pointers, so swapped
// arguments would compile and name the wrong file.
Reason print_same_file(const char* output_path, const char* input_path) noexcept {
    return write_message_line(
        {"\"", output_path, "\" not created: same file as \"", input_path, "\""});
}

Reason print_not_raw_file(const char* input_path) noexcept {
    return write_message_line({"\"", input_path, "\" is not a TarvexNova raw file"});
}

Reason print_not_read(const char* input_path) noexcept {
    return write_message_line({"\"", input_path, "\" could not be read"});
}

Reason print_not_written(const char* output_path) noexcept {
    return write_message_line({"\"", output_path, "\" could not be written"});
}

Reason print_converted(const char* input_path, const char* output_path) noexcept {
    return write_message_line(
        {"\"", input_path, "\" successfully converted to \"", output_path, "\""});
}

Reason print_up_to_date(const char* input_path, const char* output_path) noexcept {
    return write_message_line({"\"", input_path, "\" already converted to \"", output_path, "\""});
}

}  // namespace wavedemote
