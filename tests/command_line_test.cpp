// The argument list read into a command: a table of argument vectors and
// what each must come to, written as one line so that a mismatch shows all
// of it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/command_line.h"

namespace wavedemote {
namespace {

// "Convert IN OUT", "Tree SRC DST" with the options that differ from the
// defaults, "Version", "Help", "Usage" or "Usage: REASON".
std::string describe(const CommandLine& line) {
    // Version, Help and Usage return from inside the switch, so options read before them never
    // show: "-q --help in.raw out.raw" comes out as plain "Help". Only Convert and Tree leave the
    // switch and reach the code below that prints paths and options.
    switch (line.command) {
    case Command::Version:
        return "Version";
    case Command::Help:
        return "Help";
    case Command::Usage: {
        std::string text = "Usage";
        // A command line with too few paths gives a bare "Usage", as for "-q" alone, so the colon
        // is added only when there is a reason to follow it.
        if (has_reason(line)) {
            text += ": ";
            // The reason is held as pieces that are joined with nothing between them, so the
            // spaces and quotes of the expected text have to be in the pieces themselves. A piece
            // must not be null here, since appending it reads up to its terminator.
            for (const char* part : line.reason) {
                text += part;
            }
        }
        return text;
    }
    case Command::Convert:
    case Command::Tree:
        break;
    }
    std::string text = line.command == Command::Tree ? "Tree " : "Convert ";
    // The source is made a std::string first so that + joins text. Paths are neither quoted nor
    // escaped: "a b.raw" and "c d.raw" give "Convert a b.raw c d.raw".
    text += std::string(line.source) + " " + line.target;
    // From here on the options are added in a fixed order, whatever order they were given in: "-r
    // --update -q s d" is expected as "Tree s d quiet update". A new option needs a place in this
    // order, and its default must print nothing, or the existing expectations change.
    if (line.quiet) {
        text += " quiet";
    }
    // Zero stands for a job count that was not given. It cannot hide a given one, because the
    // table expects "-j 0" to be refused.
    if (line.jobs != 0) {
        text += " jobs=" + std::to_string(line.jobs);
    }
    if (line.update) {
        text += " update";
    }
    // A null pointer means no list was named. A list named "-" is still a value and shows as
    // "from=-".
    if (line.files_from != nullptr) {
        text += std::string(" from=") + line.files_from;
    }
    if (line.null_separated) {
        text += " nul";
    }
    // The count is tested and not the index, because index 0 is a valid share: "--share=0/1" must
    // show as "share=0/1". A count of 0 is free to mean no share, since "0/0" is refused.
    if (line.share_count != 0) {
        text += " share=" + std::to_string(line.share_index) + "/" + std::to_string(line.share_count);
    }
    return text;
}

std::string parse(const std::vector<std::string>& args) {
    // The program name fills slot 0, as in main, so the table lists only what follows it.
    std::vector<const char*> argv{"wavedemote"};
    for (const std::string& arg : args) {
        // These pointers borrow from the strings in args, which stay unchanged and alive for the
        // whole call.
        argv.push_back(arg.c_str());
    }
    // The list ends in a null pointer as main's does. It is left out of the count: for "-q" alone
    // the vector holds three entries and the count passed is 2.
    argv.push_back(nullptr);
    // The result is turned into text within this same expression, while argv and args still exist.
    // Returning the CommandLine itself could leave its pointers dangling.
    return describe(parse_command_line(static_cast<int>(argv.size() - 1), argv.data()));
}

struct Case {
    std::vector<std::string> args;
    // Compared whole with the text from describe, so an option set by mistake fails the case as
    // surely as a missing one.
    std::string expected;
};

TEST(CommandLine, ReadsEachArgumentVector) {
    // Some values sit on integer limits. 18446744073709551621 is 2^64 + 5 and would pass as 5 jobs
    // if a 64-bit sum wrapped; 4294967296 is 2^32 and would wrap to 0 in 32 bits, while 4294967295
    // still fits. An option that needs a value takes the next argument whatever it looks like, so
    // "-j --help" is a bad number and not a call for help, and "--files-from --" names a list
    // called "--".
    const std::vector<Case> cases = {
        // The two paths as always: a first argument that is no option keeps
        // every later one a path or ignored.
        {{}, "Usage"},
        {{"in.raw"}, "Usage"},
        {{"in.raw", "out.raw"}, "Convert in.raw out.raw"},
        {{"in.raw", "out.raw", "-x", "--help"}, "Convert in.raw out.raw"},
        {{"in.raw", "--help"}, "Convert in.raw --help"},
        {{"in.raw", "-r", "x"}, "Convert in.raw -r"},
        {{"a b.raw", "c d.raw"}, "Convert a b.raw c d.raw"},
        // Options first; "--" ends them; "-" is a path, "./-" a name.
        {{"--", "-r", "--help"}, "Convert -r --help"},
        {{"--", "in.raw"}, "Usage"},
        {{"--"}, "Usage"},
        {{"-", "out.raw"}, "Convert - out.raw"},
        {{"-q", "-", "-"}, "Convert - - quiet"},
        {{"--quiet", "./-", "out.raw", "more"}, "Convert ./- out.raw quiet"},
        {{"-q"}, "Usage"},
        {{"-q", "--", "--", "x"}, "Convert -- x quiet"},
        // Answered wherever they stand among the options, beside a bad one
        // too; the first asked for is the answer. Not after "--" or a path.
        {{"--version"}, "Version"},
        {{"--help"}, "Help"},
        {{"-h"}, "Help"},
        {{"--version", "out.raw"}, "Version"},
        {{"-q", "--help", "in.raw", "out.raw"}, "Help"},
        {{"-x", "--version"}, "Version"},
        {{"-j", "0", "-h"}, "Help"},
        {{"--help", "--version"}, "Help"},
        {{"--", "--version", "out.raw"}, "Convert --version out.raw"},
        {{"-", "--version"}, "Convert - --version"},
        // Unknown options, glued flags and values on flags included.
        {{"-v"}, "Usage: unknown option \"-v\""},
        {{"-x", "in.raw", "out.raw"}, "Usage: unknown option \"-x\""},
        {{"-rq", "a", "b"}, "Usage: unknown option \"-rq\""},
        {{"--quiet=1", "a", "b"}, "Usage: unknown option \"--quiet=1\""},
        {{"--jobs4", "a", "b"}, "Usage: unknown option \"--jobs4\""},
        {{"---", "a", "b"}, "Usage: unknown option \"---\""},
        {{"--versions"}, "Usage: unknown option \"--versions\""},
        {{"-x", "-y"}, "Usage: unknown option \"-x\""},
        // The tree and its options, in every spelling.
        {{"-r", "src", "dst"}, "Tree src dst"},
        {{"-r", "src"}, "Usage"},
        {{"-r", "src", "dst", "extra"}, "Tree src dst"},
        {{"-j", "4", "-r", "src", "dst"}, "Tree src dst jobs=4"},
        {{"-r", "-j4", "src", "dst"}, "Tree src dst jobs=4"},
        {{"-r", "--jobs=12", "src", "dst"}, "Tree src dst jobs=12"},
        {{"-r", "--jobs", "1", "src", "dst"}, "Tree src dst jobs=1"},
        {{"-r", "-j", "8", "-j", "2", "src", "dst"}, "Tree src dst jobs=2"},
        {{"-r", "-j4096", "s", "d"}, "Tree s d jobs=4096"},
        {{"-r", "--update", "-q", "s", "d"}, "Tree s d quiet update"},
        {{"-r", "--files-from=list", "s", "d"}, "Tree s d from=list"},
        {{"-r", "--files-from", "-", "-0", "s", "d"}, "Tree s d from=- nul"},
        {{"-r", "--files-from", "--", "s", "d"}, "Tree s d from=--"},
        {{"-r", "--share=0/1", "s", "d"}, "Tree s d share=0/1"},
        {{"-r", "--share", "2/3", "s", "d"}, "Tree s d share=2/3"},
        {{"-r", "--share=4294967294/4294967295", "s", "d"}, "Tree s d share=4294967294/4294967295"},
        {{"-r", "--", "-s", "-d"}, "Tree -s -d"},
        {{"-r", "-", "d"}, "Tree - d"},
        // Bad values.
        {{"-r", "-j", "0", "s", "d"}, "Usage: option \"-j\" takes a number from 1 to 4096, not \"0\""},
        {{"-r", "-j0", "s", "d"}, "Usage: option \"-j\" takes a number from 1 to 4096, not \"0\""},
        {{"-r", "--jobs=0", "s", "d"},
         "Usage: option \"--jobs\" takes a number from 1 to 4096, not \"0\""},
        {{"-r", "-j", "x", "s", "d"}, "Usage: option \"-j\" takes a number from 1 to 4096, not \"x\""},
        {{"-r", "-j", "4x", "s", "d"},
         "Usage: option \"-j\" takes a number from 1 to 4096, not \"4x\""},
        {{"-r", "-j", "+4", "s", "d"},
         "Usage: option \"-j\" takes a number from 1 to 4096, not \"+4\""},
        {{"-r", "-j", " 4", "s", "d"},
         "Usage: option \"-j\" takes a number from 1 to 4096, not \" 4\""},
        {{"-r", "-j", "-1", "s", "d"},
         "Usage: option \"-j\" takes a number from 1 to 4096, not \"-1\""},
        {{"-r", "-j4097", "s", "d"},
         "Usage: option \"-j\" takes a number from 1 to 4096, not \"4097\""},
        {{"-r", "-j", "18446744073709551621", "s", "d"},
         "Usage: option \"-j\" takes a number from 1 to 4096, not \"18446744073709551621\""},
        {{"-r", "-j", "--help", "s", "d"},
         "Usage: option \"-j\" takes a number from 1 to 4096, not \"--help\""},
        {{"-r", "-j"}, "Usage: option \"-j\" needs a value"},
        {{"-r", "--jobs"}, "Usage: option \"--jobs\" needs a value"},
        {{"-r", "--jobs=", "s", "d"}, "Usage: option \"--jobs\" needs a value"},
        {{"-r", "--files-from=", "s", "d"}, "Usage: option \"--files-from\" needs a value"},
        {{"-r", "--files-from"}, "Usage: option \"--files-from\" needs a value"},
        {{"-r", "--share"}, "Usage: option \"--share\" needs a value"},
        {{"-r", "--share=3/3", "s", "d"},
         "Usage: option \"--share\" takes K/N with K less than N, not \"3/3\""},
        {{"-r", "--share=0/0", "s", "d"},
         "Usage: option \"--share\" takes K/N with K less than N, not \"0/0\""},
        {{"-r", "--share=1", "s", "d"},
         "Usage: option \"--share\" takes K/N with K less than N, not \"1\""},
        {{"-r", "--share=/3", "s", "d"},
         "Usage: option \"--share\" takes K/N with K less than N, not \"/3\""},
        {{"-r", "--share=1/", "s", "d"},
         "Usage: option \"--share\" takes K/N with K less than N, not \"1/\""},
        {{"-r", "--share=1/2/3", "s", "d"},
         "Usage: option \"--share\" takes K/N with K less than N, not \"1/2/3\""},
        {{"-r", "--share=0/4294967296", "s", "d"},
         "Usage: option \"--share\" takes K/N with K less than N, not \"0/4294967296\""},
        // The first problem is the one told.
        {{"-r", "-j", "0", "-x", "s", "d"},
         "Usage: option \"-j\" takes a number from 1 to 4096, not \"0\""},
        {{"-x", "-j", "0", "s", "d"}, "Usage: unknown option \"-x\""},
        // A tree option without -r, wherever -r would stand; -0 without a list.
        {{"-j", "4", "in.raw", "out.raw"}, "Usage: option \"-j\" needs -r"},
        {{"--jobs=4", "in.raw", "out.raw"}, "Usage: option \"--jobs\" needs -r"},
        {{"--update", "in.raw", "out.raw"}, "Usage: option \"--update\" needs -r"},
        {{"--files-from=l", "in.raw", "out.raw"}, "Usage: option \"--files-from\" needs -r"},
        {{"-0", "in.raw", "out.raw"}, "Usage: option \"-0\" needs -r"},
        {{"--share=0/2", "in.raw", "out.raw"}, "Usage: option \"--share\" needs -r"},
        {{"--update", "-j2", "in.raw"}, "Usage: option \"--update\" needs -r"},
        {{"--", "-r", "x"}, "Convert -r x"},
        {{"-r", "-0", "s", "d"}, "Usage: option \"-0\" needs --files-from"},
    };
    for (const Case& c : cases) {
        std::string shown;
        for (const std::string& arg : c.args) {
            // Brackets mark where each argument starts and ends, so "-j" with " 4" shows as "[-j][
            // 4]" and differs from "[-j4]".
            shown += "[" + arg + "]";
        }
        // EXPECT_EQ lets the loop go on after a mismatch, so one run reports every failing case.
        EXPECT_EQ(parse(c.args), c.expected) << "for " << shown;
    }
}

// An argument list that ends early (argc counts fewer than are there) is
// read no further.
TEST(CommandLine, ReadsOnlyArgcArguments) {
    // The array stays the same for all four calls and only the count changes, so a read past the
    // count would find real arguments and change the result.
    const char* argv[] = {"wavedemote", "-r", "-j", "s", "d", nullptr};
    // Three arguments end at "-j". The "s" behind it must not be taken as its value.
    EXPECT_EQ(describe(parse_command_line(3, argv)), "Usage: option \"-j\" needs a value");
    // With one more counted, "s" becomes the value of "-j" and is refused as a number.
    EXPECT_EQ(describe(parse_command_line(4, argv)),
              "Usage: option \"-j\" takes a number from 1 to 4096, not \"s\"");
    // Only "-r" is left, with no paths, so the usage comes without a reason and "-j" is not
    // mentioned.
    EXPECT_EQ(describe(parse_command_line(2, argv)), "Usage");
    // A count of 0 leaves out even the program name, so code that subtracts one for it must cope
    // with -1.
    EXPECT_EQ(describe(parse_command_line(0, argv)), "Usage");
}

}  // namespace
}  // namespace wavedemote
