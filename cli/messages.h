// Every text the tool shows. All of it goes to standard output (to standard
// error when standard output is the output file itself), each line flushed at
// once so that it keeps its place among other output. Each call fails with
// the reason its text could not be written.
#pragma once

#include "cli/command_line.h"
#include "convert/raw_converter.h"
#include "system/reason.h"

namespace wavedemote {

[[nodiscard]] Reason print_usage() noexcept;
// The usage lines, then one line per option.
[[nodiscard]] Reason print_help() noexcept;
// A usage error: the usage lines, then its reason line on standard error
// (none when too few paths were given).
[[nodiscard]] Reason print_usage_error(const CommandLine& line) noexcept;
[[nodiscard]] Reason print_version() noexcept;
[[nodiscard]] Reason print_banner() noexcept;
[[nodiscard]] Reason print_not_found(const char* input_path) noexcept;
[[nodiscard]] Reason print_not_created(const char* output_path) noexcept;
[[nodiscard]] Reason print_same_file(const char* output_path, const char* input_path) noexcept;
[[nodiscard]] Reason print_not_raw_file(const char* input_path) noexcept;
[[nodiscard]] Reason print_not_read(const char* input_path) noexcept;
[[nodiscard]] Reason print_not_written(const char* output_path) noexcept;
[[nodiscard]] Reason print_converted(const char* input_path, const char* output_path) noexcept;
// A tree run with --update: OUT exists and is not older than IN.
[[nodiscard]] Reason print_up_to_date(const char* input_path, const char* output_path) noexcept;

}  // namespace wavedemote
