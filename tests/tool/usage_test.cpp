// Command lines the tool cannot use: exit code 2, one line that names what
// is wrong, one line that points to the help, nothing on standard output,
// and nothing done.
#include <gtest/gtest.h>

#include <unistd.h>

#include "tool_run.h"

namespace tooltest {
namespace {

// Runs the tool once for each row of a table of refused command lines and compares exit code,
// standard output and standard error exactly. A row holds arguments with placeholders and the
// reason expected for them; the test swaps the placeholders for real paths, rebuilds the full
// two-line message around the reason and runs the tool. isCommand decides whether that message
// carries a command's name, and replaced puts the sample's path into the reason. All rows share
// one scratch directory, whose output path must still not exist after each run.
struct UsageCase {
    std::vector<std::string> args;   // "@" stands for the bundled sample, "%" for a path in the scratch directory
    const char* reason;              // the first line after "zorv: CMD: "
};

// Stands for the sample only as a whole argument. The row that passes kSample and then a literal
// "@" therefore names the same path twice, which is how it gets FILE and OUT to be one file.
const char kSample[] = "@";
// Unlike the sample's marker, this one is not replaced in the expected reason, so a row whose
// message would quote the scratch path cannot be written this way.
const char kScratch[] = "%";

// Several rows sit one step past a limit: 4294967296 is 2^32, 2147483648 is 2^31, and 1024m is
// 1024 * 1048576 = 1073741824, one more than the largest size allowed. Others pin how words are
// split: "--r" starts both --raw and --read-ahead, so it is ambiguous; "--raw" after "--" is an
// operand; "--read-ahead=" gives an empty value, not a missing one; and "-o" without a value is
// reported under its long name, --out. Reasons are compared to the letter, so rewording a message
// in the tool means changing its rows here.
const UsageCase kCases[] = {
    {{"play"}, "unknown command 'play'"},
    {{"--bogus"}, "unknown option '--bogus'"},
    {{"--version", "extra"}, "unexpected argument 'extra' after --version"},
    {{"describe", "a.so", "b.so"}, "too many arguments: one LIBRARY at most, 2 given"},
    {{"describe", "--json"}, "unknown option '--json'"},
    {{"info"}, "no FILE given"},
    {{"info", "--json"}, "no FILE given"},
    {{"info", "--bogus", kSample}, "unknown option '--bogus'"},
    {{"decode"}, "no FILE and OUT given"},
    {{"decode", kSample}, "no OUT given after FILE '@'"},
    {{"decode", kSample, kScratch, "extra"}, "too many arguments: 'extra' after FILE and OUT"},
    {{"decode", "--start", "abc", kSample, kScratch}, "bad --start frame 'abc': give a whole number from 0 to 4294967295"},
    {{"decode", "--start", "-1", kSample, kScratch}, "bad --start frame '-1': give a whole number from 0 to 4294967295"},
    {{"decode", "--start", " 5", kSample, kScratch}, "bad --start frame ' 5': give a whole number from 0 to 4294967295"},
    {{"decode", "--start", "4294967296", kSample, kScratch},
     "bad --start frame '4294967296': give a whole number from 0 to 4294967295"},
    {{"decode", kSample, kScratch, "--start"}, "--start needs a value: a sample frame"},
    {{"decode", "--raww", kSample, kScratch}, "unknown option '--raww'"},
    {{"decode", kSample, "@"}, "OUT '@' is the input FILE itself"},
    {{"decode", "-o", kScratch, kSample, "x.wav"}, "too many arguments: 'x.wav' after FILE"},
    {{"decode", "--frames", "-3", kSample, kScratch}, "bad --frames count '-3': give a whole number from 0 to 4294967295"},
    {{"decode", "--duration", "1e3", kSample, kScratch}, "bad --duration '1e3': give a number of seconds, 0 or more"},
    {{"decode", "--timeout", "-1", kSample, kScratch},
     "bad --timeout value '-1': give a whole number of milliseconds from 0 (no bound) to 2147483647"},
    {{"info", "--proxy"}, "--proxy needs a value: [user:password@]host[:port]"},
    {{"decode", "--r", kSample, kScratch}, "ambiguous option '--r': --raw or --read-ahead"},
    {{"decode", "--read-ahead", "0", kSample, kScratch},
     "bad --read-ahead size '0': give 1 to 1073741823 bytes (k or m may follow)"},
    {{"decode", "--read-ahead", "1024m", kSample, kScratch},
     "bad --read-ahead size '1024m': give 1 to 1073741823 bytes (k or m may follow)"},
    // 2^44 megabytes would wrap around to 1 MiB in 64 bits.
    {{"decode", "--read-ahead", "17592186044417m", kSample, kScratch},
     "bad --read-ahead size '17592186044417m': give 1 to 1073741823 bytes (k or m may follow)"},
    {{"decode", kSample, kScratch, "--read-ahead"}, "--read-ahead needs a value: a size in bytes (k or m may follow)"},
    {{"stream"}, "no URL given"},
    {{"stream", "--seconds"}, "--seconds needs a value: a number of seconds"},
    {{"stream", "http://127.0.0.1:1/", "--seconds", "-1"}, "bad --seconds value '-1': give a number of seconds, 0 or more"},
    {{"stream", "http://127.0.0.1:1/", "--seconds", "x"}, "bad --seconds value 'x': give a number of seconds, 0 or more"},
    {{"stream", "http://127.0.0.1:1/", "--seconds", "inf"},
     "bad --seconds value 'inf': give a number of seconds, 0 or more"},
    {{"stream", "http://127.0.0.1:1/", "--timeout", "-5"},
     "bad --timeout value '-5': give a whole number of milliseconds from 0 (no bound) to 2147483647"},
    {{"stream", "http://127.0.0.1:1/", "--timeout", "2147483648"},
     "bad --timeout value '2147483648': give a whole number of milliseconds from 0 (no bound) to 2147483647"},
    {{"stream", "http://127.0.0.1:1/", "--timeout=1e3"},
     "bad --timeout value '1e3': give a whole number of milliseconds from 0 (no bound) to 2147483647"},
    {{"stream", "http://127.0.0.1:1/", "-o"}, "--out needs a value: a FILE"},
    {{"stream", "--json=yes", "http://127.0.0.1:1/"}, "--json takes no value"},
    {{"decode", "--start=abc", kSample, kScratch}, "bad --start frame 'abc': give a whole number from 0 to 4294967295"},
    {{"decode", "--raw=1", kSample, kScratch}, "--raw takes no value"},
    {{"decode", "-x", kSample, kScratch}, "unknown option '-x'"},
    {{"decode", "--", kSample, kScratch, "--raw"}, "too many arguments: '--raw' after FILE and OUT"},
    {{"decode", "--read-ahead=", kSample, kScratch},
     "bad --read-ahead size '': give 1 to 1073741823 bytes (k or m may follow)"},
    {{"help", "play"}, "unknown command 'play'"},
    {{"help", "decode", "info"}, "too many arguments: one COMMAND at most"},
    {{"cd", "rip", "-q", "/dev/cdrom", "1", kScratch, "--fast"}, "unknown option '--fast' for rip"},
    {{"stream", "http://127.0.0.1:1/", "--out"}, "--out needs a value: a FILE"},
    {{"stream", "http://127.0.0.1:1/", "--proxy"}, "--proxy needs a value: [user:password@]host[:port]"},
    {{"stream", "http://127.0.0.1:1/", "--bogus"}, "unknown option '--bogus'"},
    {{"stream", "http://127.0.0.1:1/", "http://127.0.0.1:2/"},
     "unexpected argument 'http://127.0.0.1:2/': only one URL is read"},
    {{"stream", "http://127.0.0.1:1/", "--read-ahead", "12q"},
     "bad --read-ahead size '12q': give 1 to 1073741823 bytes (k or m may follow)"},
    {{"cd"}, "no mode given: list, toc or rip"},
    {{"cd", "eject"}, "unknown mode 'eject': give list, toc or rip"},
    {{"cd", "list", "/dev/cdrom"}, "too many arguments: '/dev/cdrom' after list"},
    {{"cd", "toc", "/dev/cdrom", "/dev/cdrom1"}, "too many arguments: '/dev/cdrom1' after DEVICE"},
    {{"cd", "toc", "--fast", "/dev/cdrom"}, "unknown option '--fast' for toc"},
    {{"cd", "rip", "/dev/cdrom"}, "rip needs TRACK and OUT.wav after DEVICE"},
    {{"cd", "rip", "/dev/cdrom", "1"}, "rip needs OUT.wav after DEVICE and TRACK"},
    {{"cd", "rip"}, "rip needs TRACK and OUT.wav"},
    {{"cd", "rip", "--all"}, "rip --all needs DIR"},
    {{"cd", "rip", "--all", "/dev/cdrom", kScratch, "x"}, "too many arguments: 'x' after DEVICE and DIR"},
    {{"cd", "rip", "--all", "-"}, "several tracks cannot go to standard output: give a DIR"},
    {{"cd", "rip", "1-3", "-"}, "several tracks cannot go to standard output: give a DIR"},
    {{"cd", "rip", "--retries", "101", "1", kScratch}, "bad --retries count '101': give a whole number from 0 to 100"},
    {{"cd", "rip", "/dev/cdrom", "0", kScratch},
     "bad TRACK '0': give a track number from 1 to 99, a range (2-5, 3-) or a list (1,3,5-7)"},
    {{"cd", "rip", "/dev/cdrom", "two", kScratch},
     "bad TRACK 'two': give a track number from 1 to 99, a range (2-5, 3-) or a list (1,3,5-7)"},
    {{"cd", "rip", "3-2", kScratch},
     "bad TRACK '3-2': give a track number from 1 to 99, a range (2-5, 3-) or a list (1,3,5-7)"},
    {{"cd", "rip", "/dev/cdrom", "1", kScratch, "x"}, "too many arguments: 'x' after DEVICE, TRACK and OUT.wav"},
    {{"cd", "rip", "/dev/cdrom", "1", kScratch, "--jitter"}, "unknown option '--jitter' for rip"},
    {{"cd", "rip", "/dev/cdrom", "1", kScratch, "--read-ahead"},
     "--read-ahead needs a value: a size in bytes (k or m may follow)"},
};

// Tells which form of message to expect. With "info" first the error starts with "zorv: info: ",
// with "play" first just with "zorv: ". A new command has to be added to this list before rows can
// use it, or the test expects the general form.
bool isCommand(const std::string& word) {
    for (const char* name : {"describe", "info", "decode", "stream", "cd", "help"})
        if (word == name) return true;
    return false;
}

std::string replaced(std::string text, const std::string& marker, const std::string& by) {
    // The search resumes after the inserted text, so a replacement that contains the marker is not
    // replaced again and the loop ends. The marker must not be empty, because an empty one is
    // found at every position.
    for (size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + by.size()))
        text.replace(at, marker.size(), by);
    return text;
}

TEST(Usage, ErrorsExitTwoNamingWhatIsWrongAndPointingToTheHelp) {
    TempDir dir;
    // Only the name is made here, not the file. If one row did create it, the check at the end of
    // the loop would fail for the rows after it too.
    const std::string scratchOut = dir.file("out.wav");
    for (const UsageCase& c : kCases) {
        std::vector<std::string> args;
        for (const std::string& a : c.args) args.push_back(a == kSample ? samplePath() : a == kScratch ? scratchOut : a);
        // The trace shows the arguments after the placeholders are filled in, as the tool received
        // them. They are joined by single blanks without quoting, so the value " 5" shows up as
        // two blanks before the 5.
        SCOPED_TRACE(shown(args));
        const ProgramRun run = runZorv(dir, args);
        // A tool that cannot be started ends the whole test here, since the other rows would fail
        // the same way; the checks below let the loop go on, so one run reports every row that
        // differs.
        ASSERT_TRUE(run.started);
        EXPECT_EQ(2, run.exitCode);
        EXPECT_EQ("", run.out);
        // Reads the first argument, so a row needs at least one.
        const bool command = isCommand(args[0]);
        const std::string prefix = command ? "zorv: " + args[0] + ": " : "zorv: ";
        const std::string see = command ? "see 'zorv " + args[0] + " --help'" : "see 'zorv --help'";
        // The marker includes its quotes, so "no OUT given after FILE '@'" gets the sample's path
        // while the bare @ in "[user:password@]host[:port]" stays as it is.
        const std::string reason = replaced(c.reason, "'@'", "'" + samplePath() + "'");
        // The whole of standard error must match, so an extra line or a missing line end fails.
        // For the row {"info"} it is "zorv: info: no FILE given" and then "see 'zorv info
        // --help'", each ended by a newline.
        EXPECT_EQ(prefix + reason + "\n" + see + "\n", run.err);
        // access returns 0 when the path exists, as a file or as a directory, so this also covers
        // the row that passes the scratch path as DIR for rip --all.
        EXPECT_NE(0, access(scratchOut.c_str(), F_OK)) << "a refused command line creates no output";
    }
}

}  // namespace
}  // namespace tooltest
