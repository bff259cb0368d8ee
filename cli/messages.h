// Every text the tool shows. All of it goes to standard output (to standard
// error when standard output is the output file itself), each line flushed at
// once so that it keeps its place among other output. Each call returns false
// when its text could not be written.
#pragma once

namespace wavedemote {

[[nodiscard]] bool print_usage() noexcept;
[[nodiscard]] bool print_banner() noexcept;
[[nodiscard]] bool print_not_found(const char* input_path) noexcept;
[[nodiscard]] bool print_not_created(const char* output_path) noexcept;
[[nodiscard]] bool print_same_file(const char* output_path, const char* input_path) noexcept;
[[nodiscard]] bool print_not_raw_file(const char* input_path) noexcept;
[[nodiscard]] bool print_not_read(const char* input_path) noexcept;
[[nodiscard]] bool print_not_written(const char* output_path) noexcept;
[[nodiscard]] bool print_converted(const char* input_path, const char* output_path) noexcept;

}  // namespace wavedemote
