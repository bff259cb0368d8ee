// The two places a tree run takes its files from, as job sources: the walk
// of SRC, which yields the .raw files below it, and a --files-from list,
// which yields every path it names.
#pragma once

#include "campaign/job_source.h"
#include "system/reason.h"

namespace wavedemote {

struct WalkSource;
struct ListSource;

// Opens the walk of `source`, or returns null with `why` (SRC cannot be
// opened or read, or is no folder). The output folder `destination` is
// looked up at the first entry, when the run has made it, so that a DST
// inside SRC is never walked.
[[nodiscard]] WalkSource* open_walk_source(const char* source, const char* destination,
                                           Reason& why) noexcept;
[[nodiscard]] JobSource walk_job_source(WalkSource& source) noexcept;
void close_walk_source(WalkSource* source) noexcept;

// Opens the list `list_path` ("-" is standard input), whose paths end in
// NUL when `null_separated`, else in LF; null with `why` when it cannot be
// opened.
[[nodiscard]] ListSource* open_list_source(const char* list_path, bool null_separated,
                                           Reason& why) noexcept;
[[nodiscard]] JobSource list_job_source(ListSource& source) noexcept;
void close_list_source(ListSource* source) noexcept;

// Why a listed path names nothing below SRC, in the tool's words, or null
// for a path that may be converted: an absolute path and one with a ".."
// component are refused.
[[nodiscard]] const char* refused_list_path(const char* path) noexcept;

}  // namespace wavedemote
