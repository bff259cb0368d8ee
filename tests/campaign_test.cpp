// What a tree run decides without the system: the names it takes, the share
// of each path, the entries of a --files-from list, its summary line.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "campaign/file_list.h"
#include "campaign/selection.h"
#include "campaign/summary.h"

namespace wavedemote {
namespace {

// Passes the size rather than relying on a NUL, and by default treats a backslash as an ordinary
// byte of a name, as on POSIX.
std::uint64_t hash_of(const std::string& path, bool backslash = false) {
    return share_hash(path.data(), path.size(), backslash);
}

// The ending must be a dot and the three ASCII letters in either case. Nothing need stand before
// the dot, so ".raw" is taken, while "raw" without one is not.
TEST(CampaignNames, TakesRawInAnyCase) {
    const struct {
        const char* name;
        bool raw;
    } cases[] = {
        {"a.raw", true},   {"a.RAW", true},    {"a.Raw", true},      {"b.rAw", true},
        {".raw", true},    {"x.y.raw", true},  {"a raw.raw", true},  {"a.raw.gz", false},
        {"a.raw ", false}, {"araw", false},    {"a.ra", false},      {"raw", false},
        {"", false},       {"a.rawx", false},  {"a_raw", false},     {"a.r\xC3\xA1w", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_raw_name(c.name, std::strlen(c.name)), c.raw) << c.name;
    }
    // The length counts, not a NUL: a name is not read past it.
    EXPECT_FALSE(is_raw_name("a.raw", 4));
    // The first five bytes are "a.raw", so what follows them must not matter; the check above sees
    // only "a.ra".
    EXPECT_TRUE(is_raw_name("a.rawXYZ", 5));
}

// Fixed values: a task on another system, or of another build, must put
// every path in the same share. FNV-1a of "a" is the published
// 0xaf63dc4c8601ec8c; these are after the finaliser.
TEST(CampaignShares, HashIsFixed) {
    EXPECT_EQ(hash_of(""), 0xefd01f60ba992926ull);
    EXPECT_EQ(hash_of("a"), 0x82a2a958a9bece5bull);
    EXPECT_EQ(hash_of("run_0001.raw"), 0xb64fbaf55680814cull);
    EXPECT_EQ(hash_of("sub/dir/x.RAW"), 0x05fca77ed29db60cull);
    // Every byte counts, beyond ASCII too.
    EXPECT_NE(hash_of("sub/dir/x.RAW"), hash_of("sub/dir/x.raw"));
    // The accented letter is the two bytes C3 A9, so a hash that dropped or folded bytes above
    // 0x7F could confuse such names.
    EXPECT_NE(hash_of("caf\xC3\xA9.raw"), hash_of("cafe.raw"));
}

// Empty components, "." components and a leading slash must not reach the hash, or one file listed
// under two spellings could be converted by two tasks.
TEST(CampaignShares, OneFileOneShareWhateverItsSpelling) {
    const std::uint64_t plain = hash_of("a/b/c.raw");
    for (const char* spelling : {"./a/b/c.raw", "a//b/c.raw", "a/./b/c.raw", "/a/b/c.raw", "a/b/./c.raw",
                                 "././a/b//c.raw"}) {
        EXPECT_EQ(hash_of(spelling), plain) << spelling;
    }
    // A backslash separates on Windows only; elsewhere it is a byte of a name.
    EXPECT_EQ(hash_of("a\\b\\c.raw", true), plain);
    // Unescaped, this is a leading dot, both kinds of separator and a doubled backslash, all of
    // which must reduce to a/b/c.raw.
    EXPECT_EQ(hash_of(".\\a/b\\\\c.raw", true), plain);
    EXPECT_NE(hash_of("a\\b\\c.raw", false), plain);
    // Names that only look like "." are names.
    EXPECT_NE(hash_of("a/../b/c.raw"), hash_of("b/c.raw"));
    EXPECT_NE(hash_of("a/.b/c.raw"), hash_of("a/b/c.raw"));
    // Both paths hold the same letters in the same order, so the hashes differ only if the place
    // of the separator is hashed too.
    EXPECT_NE(hash_of("ab/c.raw"), hash_of("a/bc.raw"));
}

// A campaign's names differ in a few digits: every share still gets its
// part, and each path exactly one share.
TEST(CampaignShares, SplitsACampaignEvenly) {
    std::vector<std::string> paths;
    for (int i = 0; i < 6000; ++i) {
        char name[64];
        // Makes 60 folders of 100 files with even run numbers: i = 0 gives case00/run_0000.raw and
        // i = 5999 gives case59/run_0198.raw.
        std::snprintf(name, sizeof name, "case%02d/run_%04d.raw", i / 100, (i % 100) * 2);
        paths.emplace_back(name);
    }
    for (const std::uint64_t count : {2u, 3u, 4u, 8u, 16u, 64u}) {
        std::vector<std::size_t> taken(count, 0);
        for (const std::string& path : paths) {
            std::size_t shares = 0;
            for (std::uint64_t index = 0; index < count; ++index) {
                if (in_share(path.data(), path.size(), false, index, count)) {
                    ++taken[index];
                    ++shares;
                }
            }
            // Zero would mean a file that no task converts, two or more a file converted twice.
            ASSERT_EQ(shares, 1u) << path << " of " << count;
        }
        // Within four standard deviations of a fair draw.
        const double fair = static_cast<double>(paths.size()) / static_cast<double>(count);
        // The standard deviation of a binomial draw is sqrt(n * p * (1 - p)), and `fair` is n * p.
        // For 2 shares that allows 3000 give or take about 155, for 64 shares 93.75 give or take
        // about 38. The hash is fixed, so the outcome is the same on every run.
        const double spread = 4 * std::sqrt(fair * (1 - 1.0 / static_cast<double>(count)));
        for (std::uint64_t index = 0; index < count; ++index) {
            EXPECT_NEAR(static_cast<double>(taken[index]), fair, spread) << index << "/" << count;
        }
    }
    // No --share (0) and one share take everything.
    EXPECT_TRUE(in_share("x.raw", 5, false, 0, 0));
    EXPECT_TRUE(in_share("x.raw", 5, false, 0, 1));
}

// ---------------------------------------------------------------------------
// The --files-from list.

struct Gathered {
    std::vector<std::string> entries;  // "!" before one too long, "?" before one with a NUL
    std::size_t stop_after = 0;        // 0: never stop
};

// The splitter's callback: records each entry with its mark and returns false to stop the
// splitting. The length check also holds for a faulty entry, so the text of one with a NUL must
// end before that NUL.
bool gather(void* context, const ListEntry& entry) {
    auto* gathered = static_cast<Gathered*>(context);
    EXPECT_EQ(std::strlen(entry.text), entry.length);
    const std::string mark = entry.problem == ListEntryProblem::TooLong    ? "!"
                             : entry.problem == ListEntryProblem::HoldsNul ? "?"
                                                                           : "";
    gathered->entries.push_back(mark + std::string(entry.text, entry.length));
    // The entry is stored before the count is compared, so with stop_after = 2 the second entry is
    // kept and its call returns false.
    return gathered->stop_after == 0 || gathered->entries.size() < gathered->stop_after;
}

// The list fed in blocks of `block` bytes.
std::vector<std::string> split(const std::string& list, bool null_separated, std::size_t block) {
    // Being static, it still holds the state of the previous call, which start_file_list must
    // reset completely.
    static FileListSplitter splitter;  // large: not on the stack
    Gathered gathered;
    start_file_list(splitter, null_separated, gather, &gathered);
    for (std::size_t at = 0; at < list.size(); at += block) {
        // The last block may be short: 16 bytes in blocks of 7 go in as 7, 7 and 2.
        const std::size_t count = list.size() - at < block ? list.size() - at : block;
        EXPECT_TRUE(split_file_list(splitter, list.data() + at, count));
    }
    // An entry with no separator after it can be told only here, since until now more of its bytes
    // might have followed.
    EXPECT_TRUE(finish_file_list(splitter));
    return gathered.entries;
}

using Entries = std::vector<std::string>;

// Small blocks put the boundaries inside "./", between CR and LF and within names, so the splitter
// must carry its state from one call to the next. In a list of lines, one CR at the end is
// dropped, even at the end of the list; in a NUL-separated list, CR and LF are bytes of the name.
// "./" alone leaves nothing and is skipped, but "." stays an entry.
TEST(CampaignFileList, SplitsEntriesInAnyBlocks) {
    // Built with a count, because a string made from the literal "\0" would be empty.
    const std::string nul(1, '\0');
    const struct {
        const char* name;
        std::string list;
        bool null_separated;
        Entries expected;
    } cases[] = {
        {"Lines", "a.raw\nsub/b.raw\n", false, {"a.raw", "sub/b.raw"}},
        {"LastLineWithoutEnd", "a.raw\nb.raw", false, {"a.raw", "b.raw"}},
        {"Empty", "", false, {}},
        {"EmptyLinesSkipped", "\n\na.raw\n\n\nb.raw\n\n", false, {"a.raw", "b.raw"}},
        {"LeadingDotSlashDropped", "./a.raw\n././sub/b.raw\n./\n.\n", false, {"a.raw", "sub/b.raw", "."}},
        {"OnlyLeadingDotSlash", "sub/./a.raw\n.hidden.raw\n../up.raw\n", false,
         {"sub/./a.raw", ".hidden.raw", "../up.raw"}},
        {"CrLf", "a.raw\r\nb c.raw\r\n\r\nlast.raw\r", false, {"a.raw", "b c.raw", "last.raw"}},
        {"OneCrOnly", "a.raw\r\r\n\rb.raw\n", false, {"a.raw\r", "\rb.raw"}},
        {"BlanksKept", " a.raw \n\tb.raw\n", false, {" a.raw ", "\tb.raw"}},
        {"NulInALine", "a" + nul + "b.raw\nc.raw\n", false, {"?a", "c.raw"}},
        {"NulEntries", "./a.raw" + nul + "sub/b\nc.raw" + nul + nul + "x\r" + nul, true,
         {"a.raw", "sub/b\nc.raw", "x\r"}},
        {"NulLastWithoutEnd", "a.raw" + nul + "b.raw", true, {"a.raw", "b.raw"}},
    };
    for (const auto& c : cases) {
        for (const std::size_t block : {1u, 2u, 3u, 7u, 4096u}) {
            EXPECT_EQ(split(c.list, c.null_separated, block), c.expected)
                << c.name << " in blocks of " << block;
        }
    }
}

TEST(CampaignFileList, TooLongEntryIsToldNotCut) {
    const std::string longest(kMaxListEntryBytes, 'x');
    // Two bytes past the limit, so the expected text below, which is `longest` alone, shows that
    // the excess is left out.
    const std::string over = longest + "yz";
    for (const std::size_t block : {1000u, 65536u, 200000u}) {
        const Entries got = split("a\n" + longest + "\n" + over + "\r\nb\n", false, block);
        // An assertion that ends the test, as the lines below index four entries.
        ASSERT_EQ(got.size(), 4u);
        EXPECT_EQ(got[0], "a");
        EXPECT_TRUE(got[1] == longest) << "the longest entry taken whole";
        EXPECT_TRUE(got[2] == "!" + longest) << "one over it told, with its start";
        EXPECT_EQ(got[3], "b");
    }
}

// The stop comes in the middle of a block, so "c" and "d", already handed over, must not be told.
// It also lasts: later calls return false without calling back, even the finishing one.
TEST(CampaignFileList, StopsWhenTold) {
    static FileListSplitter splitter;
    Gathered gathered;
    gathered.stop_after = 2;
    start_file_list(splitter, false, gather, &gathered);
    const std::string list = "a\nb\nc\nd\n";
    EXPECT_FALSE(split_file_list(splitter, list.data(), list.size()));
    EXPECT_FALSE(split_file_list(splitter, "e\n", 2));
    EXPECT_FALSE(finish_file_list(splitter));
    EXPECT_EQ(gathered.entries, (Entries{"a", "b"}));
}

// ---------------------------------------------------------------------------

TEST(CampaignSummary, CountsAndInterrupts) {
    char line[kSummaryBytes];
    CampaignCounts counts;
    EXPECT_STREQ(format_summary(counts, line), "0 converted, 0 up to date, 0 failed");
    counts = CampaignCounts{4999, 1, 12, 0, false};
    EXPECT_STREQ(format_summary(counts, line), "4999 converted, 1 up to date, 12 failed");
    // The signal alone adds the interrupted part, even when its count is 0.
    counts.signalled = true;
    EXPECT_STREQ(format_summary(counts, line),
                 "4999 converted, 1 up to date, 12 failed, 0 interrupted");
    counts.interrupted = 8;
    EXPECT_STREQ(format_summary(counts, line),
                 "4999 converted, 1 up to date, 12 failed, 8 interrupted");
    // The largest 64-bit value takes 20 digits, so four of them make the longest line, which must
    // fit in kSummaryBytes with its NUL.
    const unsigned long long most = ~0ull;
    counts = CampaignCounts{most, most, most, most, true};
    EXPECT_STREQ(format_summary(counts, line),
                 "18446744073709551615 converted, 18446744073709551615 up to date, "
                 "18446744073709551615 failed, 18446744073709551615 interrupted");
}

}  // namespace
}  // namespace wavedemote
