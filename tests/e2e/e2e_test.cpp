// The built zankuchk binary: exact standard output, empty standard error and exit status.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/pe_builder.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_tree.h"

namespace {

// Runs the scanner as a child process over a tree of generated fixture files and compares its two
// output streams and exit status with tables of expected text. The expected texts are built up
// from small constants, one per report line, which the case tables join in the order the program
// should print them. Most tests loop over one such table through scan(), and all tests of the
// EndToEnd fixture share one tree. These strings are built at run time from one another, so each
// must be defined above the constants and tables that use it.
const std::string USAGE =
    "ZANKUCHK [-IgnoreSig] [-Hide Flags] File(s) [PrmptOnErr]\n"
    "Hide Options:\n"
    "C  Cannot Open\n"
    "R  Read Error\n"
    "U  Unrecognized Format\n"
    "V  Viral Code not Identified\n";
// Only the opening of the help text is fixed here: the usage text, a blank line, then the heading.
// What follows is checked option by option in HelpNamesEveryOption.
const std::string HELP_START = USAGE + "\nLong options";
const std::string BANNER =
    "WIN32:ZANKU Virus Detection Program\n"
    "Copyright (c) 2026 The zankuchk authors\n"
    "Reads files only; never changes them.\n"
    "\n";

// The arguments are taken by value, so putting the binary in front changes a copy and leaves the
// case tables as they are. File names in the arguments are relative to cwd, which is also how they
// appear in the reports.
Outcome scan(const std::string& cwd, std::vector<std::string> args) {
    args.insert(args.begin(), ZANKUCHK_BINARY);
    return run_program(args, cwd);
}

// The banner, then the report lines in sorted order: for scans whose order is the listing's.
std::string sorted_after_banner(const std::string& out) {
    // A wrong or shortened banner yields a text that equals no expected listing, so the failing
    // comparison shows the whole output that was received.
    if (out.compare(0, BANNER.size(), BANNER) != 0) return "no banner: " + out;
    std::vector<std::string> lines;
    std::istringstream in(out.substr(BANNER.size()));
    for (std::string l; std::getline(in, l);) lines.push_back(l + "\n");
    // The sort is by byte value, and expected listings must be written in that order: lines that
    // open with a quote (0x22) come first, then "Cannot Fix", "Cannot Open" and "Read Error".
    std::sort(lines.begin(), lines.end());
    std::string s;
    for (const std::string& l : lines) s += l;
    return s;
}

// Infected, but with the marker switched off before the image is built. The scans expect silence
// for it by default and "Infected" under -IgnoreSig or -Install, so it shows whether the marker
// test was skipped.
pe::Bytes unmarked_infected_image() {
    pe::PeImage img = pe::make_infected();
    img.marked = false;
    return img.build();
}

// One tree with a file for each report and each silent outcome, under t/.
class EndToEnd : public ::testing::Test {
  protected:
    // Runs once, before the first test of the suite. The tests only scan the tree afterwards, so
    // they can share it and run in any order. A file added here also turns up in the expected
    // lists of TreeScanReportsEachKindOnce, and in those of any wildcard case that matches it,
    // unless it is one the scan passes over in silence.
    static void SetUpTestSuite() {
        tree_ = new TempTree;
        const TempTree& t = *tree_;
        t.mkdir("t/sub");
        ASSERT_TRUE(pe::write_file(t.path("t/infected.exe"), pe::make_infected().build()));
        ASSERT_TRUE(pe::write_file(t.path("t/disinfected.exe"), pe::make_disinfected().build()));
        ASSERT_TRUE(pe::write_file(t.path("t/unknown.exe"), pe::make_clean().build()));
        ASSERT_TRUE(pe::write_file(t.path("t/badsig.exe"), pe::make_unrecognized().build()));
        ASSERT_TRUE(pe::write_file(t.path("t/short.exe"), pe::make_header_only().build()));
        ASSERT_TRUE(pe::write_file(t.path("t/unmarked.exe"), unmarked_infected_image()));
        ASSERT_TRUE(pe::write_file(t.path("t/sub/deep.exe"), pe::make_infected().build()));
        // A newline in the name would split a report over two lines if it were printed raw. The
        // expected reports show it as "n?l.exe".
        ASSERT_TRUE(pe::write_file(t.path("t/n\nl.exe"), pe::make_infected().build()));
        // The name carries a terminal escape sequence (ESC [2J clears the screen). Only the ESC
        // byte is a control byte, so the report shows "e?[2J.exe".
        ASSERT_TRUE(pe::write_file(t.path("t/e\x1b[2J.exe"), pe::make_clean().build()));
        t.write("t/tiny.txt", "too short");
        // The link's target does not exist, so the name is listed but cannot be opened. This is
        // the fixture's source of a "Cannot Open" line that does not depend on permissions, and so
        // works for root too.
        ASSERT_EQ(symlink("missing", t.path("t/dangling.exe").c_str()), 0);
        // The link leads back to t itself. A walk that followed it would meet the same files again
        // under t/loop/, and the tree scan expects each of them once.
        ASSERT_EQ(symlink(".", t.path("t/loop").c_str()), 0);
        // Opening a FIFO for reading normally blocks until a writer appears, and none ever does
        // here. A scan that tried it that way would hang, not just print a wrong line.
        ASSERT_EQ(mkfifo(t.path("t/fifo").c_str(), 0644), 0);
        // Binding a Unix socket to a path is what creates the socket file. The file stays in the
        // directory after the descriptor is closed, so nothing has to listen while the tests run.
        int s = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::string sock = t.path("t/sock");
        // Strictly less leaves at least one byte of sun_path after the copied name. The copy adds
        // no terminator; the zero from the initialised addr serves as one. A very long temporary
        // directory path fails here.
        ASSERT_LT(sock.size(), sizeof addr.sun_path);
        std::copy(sock.begin(), sock.end(), addr.sun_path);
        ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        close(s);
    }
    static void TearDownTestSuite() {
        delete tree_;
        tree_ = nullptr;
    }
    // Scans started in this directory name the files without the "t/" prefix, which is why the
    // shared report constants hold bare names.
    static std::string dir() { return tree_->path("t"); }

    // Static because googletest makes a new fixture object for each test, while the tree has to
    // outlive them all and is made in a static function.
    static TempTree* tree_;
};
TempTree* EndToEnd::tree_ = nullptr;

// One run of the program and all that is expected of it. The text in `what` is used only to name
// the row when a check fails.
struct DriverCase {
    const char* what;
    std::vector<std::string> args;
    std::string out;
    int status;
    // Compared with the whole of standard error, so rows fill it through diagnostics(), which
    // supplies the prefix and the newline. Rows that leave it out require standard error to be
    // empty.
    std::string err = {};  // the diagnostics on standard error, after "zankuchk: "
};

// A diagnostic line for each of `whats`, each "<what>: <why>".
std::string diagnostics(std::initializer_list<std::string> whats) {
    std::string s;
    for (const std::string& w : whats) s += "zankuchk: " + w + "\n";
    return s;
}
// Both endings start with the colon, so a row appends them straight to the specification as the
// program shows it: "./-" + NO_SUCH gives "./-: No such file or directory".
const std::string NO_SUCH = ": No such file or directory";
const std::string CONTROL_BYTE = ": Bad Format: it holds a control byte";

// From here on, one expected line for each kind of report. A file given by its plain name is
// reported by that name, while one found by a wildcard in the current directory gets "./" in
// front, so wildcard cases spell out their own lines.
const std::string INFECTED = "\"infected.exe\"  Infected\n";
const std::string DISINFECTED = "\"disinfected.exe\"  Already Disinfected\n";
const std::string NOT_IDENTIFIED = "Cannot Fix \"unknown.exe\"  Viral Code Not Identified\n";
const std::string UNRECOGNIZED = "\"badsig.exe\"  Unrecognized Format\n";
const std::string READ_ERROR = "Read Error on \"short.exe\"\n";
const std::string CANNOT_OPEN = "Cannot Open \"dangling.exe\"\n";
// The order matters: the program reports in argument order, so this list and the sum in ALL_LINES
// must stay in step. Rows that hide a kind of report list the remaining constants in the same
// order.
const std::vector<std::string> EVERY_REPORT = {"infected.exe", "disinfected.exe", "unknown.exe",
                                               "badsig.exe",   "short.exe",       "dangling.exe"};

// The given options come first, since a short option placed after a specification is taken as
// another specification. A file name at the end of `options` is scanned before the six, which is
// why "unmarked.exe" leads the expected lines in its -IgnoreSig row.
std::vector<std::string> with_every_report(std::vector<std::string> options) {
    options.insert(options.end(), EVERY_REPORT.begin(), EVERY_REPORT.end());
    return options;
}

const std::string ALL_LINES =
    INFECTED + DISINFECTED + NOT_IDENTIFIED + UNRECOGNIZED + READ_ERROR + CANNOT_OPEN;

// Specifications are walked in argument order, so these outputs have a fixed order.
const DriverCase DRIVER_CASES[] = {
    {"no arguments", {}, USAGE, 20},
    {"every report, in argument order", with_every_report({}), BANNER + ALL_LINES, 0},
    {"a lone option is the specification",
     {"-IgnoreSig"},
     BANNER,
     0,
     diagnostics({"-IgnoreSig" + NO_SUCH})},
    {"a lone dash reads standard input, empty here", {"-"}, BANNER, 0},
    {"./- names a file called -", {"./-"}, BANNER, 0, diagnostics({"./-" + NO_SUCH})},
    {"-Hide CR", with_every_report({"-Hide", "CR"}),
     BANNER + INFECTED + DISINFECTED + NOT_IDENTIFIED + UNRECOGNIZED, 0},
    {"-hide cr", with_every_report({"-hide", "cr"}),
     BANNER + INFECTED + DISINFECTED + NOT_IDENTIFIED + UNRECOGNIZED, 0},
    {"-Hide VERBOSE sets V and R only", with_every_report({"-Hide", "VERBOSE"}),
     BANNER + INFECTED + DISINFECTED + UNRECOGNIZED + CANNOT_OPEN, 0},
    {"-Hide U", with_every_report({"-Hide", "U"}),
     BANNER + INFECTED + DISINFECTED + NOT_IDENTIFIED + READ_ERROR + CANNOT_OPEN, 0},
    {"every hide letter leaves infections and disinfections", with_every_report({"-Hide", "cRuV"}),
     BANNER + INFECTED + DISINFECTED, 0},
    {"-Hide R never hides an infection", {"-Hide", "R", "infected.exe"}, BANNER + INFECTED, 0},
    {"-Hide consumes the last argument", {"-Hide", "infected.exe"}, USAGE, 20},
    {"an empty hide string sets nothing", {"-Hide", "", "unknown.exe"}, BANNER + NOT_IDENTIFIED, 0},
    {"an unknown option", {"-Q", "unknown.exe"}, BANNER + NOT_IDENTIFIED, 0},
    {"a dash before the specification", {"-", "unknown.exe"}, BANNER + NOT_IDENTIFIED, 0},
    {"-IgnoreSig examines unmarked files and still shows infections",
     with_every_report({"-IgnoreSig", "unmarked.exe"}),
     BANNER + "\"unmarked.exe\"  Infected\n" + INFECTED + DISINFECTED + CANNOT_OPEN, 0},
    {"-Install acts as -IgnoreSig",
     {"-Install", "unmarked.exe", "unknown.exe"},
     BANNER + "\"unmarked.exe\"  Infected\n",
     0},
    {"-IgnoreSig -Hide: -Hide is the specification",
     {"-IgnoreSig", "-Hide"},
     BANNER,
     0,
     diagnostics({"-Hide" + NO_SUCH})},
    {"an option after a specification is another specification",
     {"unknown.exe", "-IgnoreSig", "unmarked.exe"},
     BANNER + NOT_IDENTIFIED,
     0,
     diagnostics({"-IgnoreSig" + NO_SUCH})},
    {"each specification in turn",
     {"infected.exe", "PrmptOnErr", "disinfected.exe"},
     BANNER + INFECTED + DISINFECTED,
     0,
     diagnostics({"PrmptOnErr" + NO_SUCH})},
    {"control bytes in a name show as '?'",
     {"n*l.exe", "e*J.exe"},
     BANNER + "\"./n?l.exe\"  Infected\n" +
         "Cannot Fix \"./e?[2J.exe\"  Viral Code Not Identified\n",
     0},
    {"special and short files say nothing", {"fi*", "sock", "tiny.txt"}, BANNER, 0},
    {"a pattern that cannot be used",
     {"*\t"},
     BANNER + "Bad Format\n",
     20,
     diagnostics({"*?" + CONTROL_BYTE})},
    {"a refused prefix ends the run even when it does not exist",
     {"nodir/a\tb/*"},
     BANNER + "Bad Format\n",
     20,
     diagnostics({"nodir/a?b/*" + CONTROL_BYTE})},
    {"a bad pattern with nothing to match is quiet",
     {"nodir/*\t"},
     BANNER,
     0,
     diagnostics({"nodir/*?" + NO_SUCH})},
    {"a bad specification among others stands in its place, the rest are walked",
     {"infected.exe", "*\t", "disinfected.exe"},
     BANNER + INFECTED + "Bad Format\n" + DISINFECTED,
     20,
     diagnostics({"*?" + CONTROL_BYTE})},
    {"a missing directory", {"nodir/*.exe"}, BANNER, 0, diagnostics({"nodir/*.exe" + NO_SUCH})},
};

// The long options, in the same table form; a long option is one wherever it stands.
const DriverCase LONG_OPTION_CASES[] = {
    {"--version, even as the last argument", {"--version"}, "zankuchk " ZANKU_VERSION "\n", 0},
    {"--quiet leaves the banner out", {"--quiet", "infected.exe"}, INFECTED, 0},
    {"long options mix with -Hide",
     {"-Hide", "C", "--quiet", "dangling.exe", "infected.exe"},
     INFECTED,
     0},
    {"a long option after a specification is an option", {"infected.exe", "--quiet"}, INFECTED, 0},
    {"-- after a specification makes the rest specifications",
     {"infected.exe", "--", "--quiet"},
     BANNER + INFECTED,
     0,
     diagnostics({"--quiet" + NO_SUCH})},
    {"-- makes an option-like argument a specification",
     {"--", "-Hide", "infected.exe"},
     BANNER + INFECTED,
     0,
     diagnostics({"-Hide" + NO_SUCH})},
    {"-- alone leaves no specification", {"--"}, USAGE, 20},
    {"--exclude by name",
     {"--exclude", "INF*", "infected.exe", "disinfected.exe"},
     BANNER + DISINFECTED,
     0},
    {"--exclude=PATTERN", {"--exclude=inf*", "infected.exe"}, BANNER, 0},
    {"a walk from . is not excluded as a name",
     {"--exclude", ".*", "inf*.exe"},
     BANNER + "\"./infected.exe\"  Infected\n",
     0,
     diagnostics({"--exclude '.*': matched nothing"})},
    {"a path pattern for the ./ paths",
     {"--exclude", "./inf*", "inf*.exe", "disinf*.exe"},
     BANNER + "\"./disinfected.exe\"  Already Disinfected\n",
     0},
    {"--exclude a directory by name", {"--exclude", "s?b", "sub"}, BANNER, 0},
    {"--exclude by path", {"--exclude", "sub/d*", "sub", "infected.exe"}, BANNER + INFECTED, 0},
    {"a path pattern is held against the whole path",
     {"--exclude", "x/deep.exe", "sub"},
     BANNER + "\"sub/deep.exe\"  Infected\n",
     0,
     diagnostics({"--exclude 'x/deep.exe': matched nothing"})},
    {"--exclude repeated",
     {"--exclude", "inf*", "--exclude", "dis*", "infected.exe", "disinfected.exe", "unknown.exe"},
     BANNER + NOT_IDENTIFIED,
     0},
    {"--summary",
     {"--quiet", "--summary", "infected.exe", "sub", "short.exe"},
     INFECTED + "\"sub/deep.exe\"  Infected\n" + "Read Error on \"short.exe\"\n" +
         "\nDirectories listed: 1\nFiles examined: 3\nCannot Open: 0\nRead Error: 1\n"
         "Unrecognized Format: 0\nViral Code Not Identified: 0\nInfected: 2\n"
         "Already Disinfected: 0\nSeconds: ",
     0},
};

// The table is run from inside the tree. In the --summary row, for example, infected.exe,
// sub/deep.exe and short.exe make 3 files examined, of which 2 are infected and 1 is a read error,
// and sub is the 1 directory listed.
TEST_F(EndToEnd, LongOptions) {
    for (const DriverCase& c : LONG_OPTION_CASES) {
        SCOPED_TRACE(c.what);
        Outcome r = scan(dir(), c.args);
        // The summary's seconds are the one part that varies between runs.
        if (r.out.find("\nSeconds: ") != std::string::npos)
            r.out.erase(r.out.rfind("Seconds: ") + 9);
        // By now a summary has been cut right after its last "Seconds: ", whose length is the 9
        // added above. The number and the final newline are gone, so the expected text ends with
        // that label and its space.
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.status, c.status);
    }
}

// The second argument list shows that --help wins over a specification: the output still starts
// with the help, and the status stays 0.
TEST_F(EndToEnd, HelpNamesEveryOption) {
    for (const auto& args : {std::vector<std::string>{"--help"}, {"--help", "infected.exe"}}) {
        Outcome r = scan(dir(), args);
        EXPECT_EQ(r.out.compare(0, HELP_START.size(), HELP_START), 0) << r.out;
        // Each entry must start a line after two spaces and be followed by a space, so a mention
        // inside running text does not count, nor does a longer option that begins the same way.
        // The list is kept by hand: a new option is checked only once it is added here.
        for (const char* o :
             {"--files-from FILE", "--null", "--exclude PATTERN", "--one-file-system",
              "--format json|text", "--output FILE", "--force", "--summary", "--quiet",
              "--progress", "--status", "--no-messages", "--help", "--version"})
            EXPECT_NE(r.out.find(std::string("\n  ") + o + " "), std::string::npos) << o;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
    }
}

// The man page is written by hand; its version must be the build's.
TEST(ManPage, NamesTheProjectVersion) {
    // The page is searched as one string for two places that carry the version, the title line and
    // the text on --version. ZANKU_VERSION must be a string literal, because it is joined to its
    // neighbours at compile time.
    std::vector<uint8_t> page = read_all(ZANKU_MAN_PAGE);
    std::string text(page.begin(), page.end());
    std::string th = "\"zankuchk " ZANKU_VERSION "\" \"User Commands\"";
    EXPECT_NE(text.find(th), std::string::npos) << "the .TH line names another version";
    // The doubled backslashes stand for single ones in the page, where \fB and \fR switch to bold
    // and back to roman type.
    EXPECT_NE(text.find("Print \\fBzankuchk " ZANKU_VERSION "\\fR"), std::string::npos);
}

// Unlike in DriverCase, `err` is the bare message here. ErrorsOfUse adds the prefix and the
// newline itself, so each row stands for exactly one diagnostic line.
struct UseErrorCase {
    std::vector<std::string> args;
    std::string err;
};

// Each error of use: one line on standard error, status 20, nothing on standard output.
const UseErrorCase USE_ERRORS[] = {
    {{"--frob", "infected.exe"}, "--frob: unknown option"},
    {{"--frob"}, "--frob: unknown option"},
    {{"--versions"}, "--versions: unknown option"},
    {{"--s", "infected.exe"}, "--s: ambiguous option (--summary or --status)"},
    {{"--a\x1b[2J"}, "--a?[2J: unknown option"},
    {{"--format"}, "--format: needs a value (json|text)"},
    {{"--format", "xml", "infected.exe"}, "--format: 'xml' is neither json nor text"},
    {{"--format=", "infected.exe"}, "--format: '' is neither json nor text"},
    {{"--status=yes", "infected.exe"}, "--status: takes no value"},
    {{"--help=x"}, "--help: takes no value"},
    {{"--exclude"}, "--exclude: needs a value (PATTERN)"},
    {{"--exclude", "a\tb", "infected.exe"}, "--exclude: 'a?b' cannot be used as a pattern"},
    {{"--exclude", std::string(600, 'a'), "infected.exe"},
     "--exclude: '" + std::string(600, 'a') + "' cannot be used as a pattern"},
    {{"--null", "infected.exe"}, "--null: needs --files-from"},
    {{"--files-from"}, "--files-from: needs a value (FILE)"},
    {{"--files-from", "nolist", "infected.exe"},
     "--files-from: cannot read 'nolist': No such file or directory"},
    {{"--files-from", "sub"}, "--files-from: cannot read 'sub': Is a directory"},
    {{"--quiet", "--bogus=1", "infected.exe"}, "--bogus: unknown option"},
    {{"--files-from", "-", "-"},
     "--files-from: standard input cannot be both the list and the file '-'"},
    {{"--max-stdin-bytes", "0", "-"}, "--max-stdin-bytes: must be at least 1"},
};

// Many rows name infected.exe as well, so the empty standard output shows that the error stops the
// run before the banner and before any file is reported. A bad pattern among the specifications
// differs: it also ends with 20, but after the banner and a "Bad Format" line.
TEST_F(EndToEnd, ErrorsOfUse) {
    for (const UseErrorCase& c : USE_ERRORS) {
        // Every row must have at least one argument, since the first one labels the failure.
        SCOPED_TRACE(c.args[0]);
        Outcome r = scan(dir(), c.args);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "zankuchk: " + c.err + "\n");
        EXPECT_EQ(r.status, 20);
    }
}

// The rows fix a ranking of outcomes: 20 for a bad pattern beats 1 for an infected or already
// disinfected file, which beats 2 for something that could not be opened, read or found, and 0 is
// the rest. So short.exe alone gives 2, and together with infected.exe gives 1.
struct StatusCase {
    std::vector<std::string> args;
    int status;
    std::string err = {};
};

// --status for each outcome; -Hide changes the lines, never the status.
const StatusCase STATUS_CASES[] = {
    {{"infected.exe"}, 1},
    {{"disinfected.exe"}, 1},
    {{"unknown.exe"}, 0},
    {{"badsig.exe"}, 0},
    {{"tiny.txt", "fi*", "unmarked.exe"}, 0},
    {{"short.exe"}, 2},
    {{"dangling.exe"}, 2},
    {{"nothing.exe"}, 2, diagnostics({"nothing.exe" + NO_SUCH})},
    {{"nodir/*.exe"}, 2, diagnostics({"nodir/*.exe" + NO_SUCH})},
    {{"*.none"}, 0, diagnostics({"*.none: selected no file"})},
    {{"short.exe", "infected.exe"}, 1},
    {{"*\t"}, 20, diagnostics({"*?" + CONTROL_BYTE})},
    {{"infected.exe", "*\t"}, 20, diagnostics({"*?" + CONTROL_BYTE})},
    {{"-Hide", "CRUV", "short.exe"}, 2},
    {{"-Hide", "CRUV", "dangling.exe"}, 2},
    {{"-Hide", "CRUV", "unknown.exe"}, 0},
    {{"-IgnoreSig", "infected.exe"}, 1},
    {{"-IgnoreSig", "unmarked.exe"}, 1},
    {{"--exclude", "inf*", "infected.exe"}, 0},
};

// Each row is run twice, with --status in front and then without it. Standard output is left
// unchecked here, since the other tables cover it.
TEST_F(EndToEnd, StatusTellsOutcomes) {
    for (const StatusCase& c : STATUS_CASES) {
        std::vector<std::string> args = {"--status"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(args.back());
        Outcome r = scan(dir(), args);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.status, c.status);
        // Without --status, the compatible default: 20 for Bad Format, else 0.
        EXPECT_EQ(scan(dir(), c.args).status, c.status == 20 ? 20 : 0);
    }
}

// Covers the short options and the order of reports. In the VERBOSE row only V and R are hide
// letters, so the "Viral Code Not Identified" and "Read Error" lines drop out and the other four
// remain.
TEST_F(EndToEnd, DriverOptionsAndReports) {
    for (const DriverCase& c : DRIVER_CASES) {
        SCOPED_TRACE(c.what);
        Outcome r = scan(dir(), c.args);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.status, c.status);
    }
}

// Scans the whole tree from above, so every name carries "t/". The listing order of a directory is
// not fixed, hence the sorted comparison. What is missing from the list is tested too: tiny.txt,
// unmarked.exe, the FIFO, the socket and the looping link must print nothing.
TEST_F(EndToEnd, TreeScanReportsEachKindOnce) {
    const std::string default_lines =
        "\"t/badsig.exe\"  Unrecognized Format\n"
        "\"t/disinfected.exe\"  Already Disinfected\n"
        "\"t/infected.exe\"  Infected\n"
        "\"t/n?l.exe\"  Infected\n"
        "\"t/sub/deep.exe\"  Infected\n"
        "Cannot Fix \"t/e?[2J.exe\"  Viral Code Not Identified\n"
        "Cannot Fix \"t/unknown.exe\"  Viral Code Not Identified\n"
        "Cannot Open \"t/dangling.exe\"\n"
        "Read Error on \"t/short.exe\"\n";
    Outcome r = scan(tree_->root(), {"t"});
    EXPECT_EQ(sorted_after_banner(r.out), default_lines);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);

    // With -IgnoreSig unmarked.exe appears, while the lines for the unidentified, unrecognized and
    // short files go away. The infected, disinfected and unopenable ones stay.
    const std::string ignore_sig_lines =
        "\"t/disinfected.exe\"  Already Disinfected\n"
        "\"t/infected.exe\"  Infected\n"
        "\"t/n?l.exe\"  Infected\n"
        "\"t/sub/deep.exe\"  Infected\n"
        "\"t/unmarked.exe\"  Infected\n"
        "Cannot Open \"t/dangling.exe\"\n";
    r = scan(tree_->root(), {"-IgnoreSig", "t"});
    EXPECT_EQ(sorted_after_banner(r.out), ignore_sig_lines);
    EXPECT_EQ(r.status, 0);

    // From the current directory, one level, by the program's own wildcards.
    r = scan(dir(), {"*.EXE"});
    // The pattern is in capitals and the names are not, so matching has to ignore case. There is
    // no line for sub/deep.exe, as a single star stays within one directory.
    EXPECT_EQ(sorted_after_banner(r.out),
              "\"./badsig.exe\"  Unrecognized Format\n"
              "\"./disinfected.exe\"  Already Disinfected\n"
              "\"./infected.exe\"  Infected\n"
              "\"./n?l.exe\"  Infected\n"
              "Cannot Fix \"./e?[2J.exe\"  Viral Code Not Identified\n"
              "Cannot Fix \"./unknown.exe\"  Viral Code Not Identified\n"
              "Cannot Open \"./dangling.exe\"\n"
              "Read Error on \"./short.exe\"\n");

    // The double star reaches every level.
    r = scan(tree_->root(), {"-Hide", "CRUV", "t/**deep.exe"});
    // Hiding all four kinds leaves infections only, and a single line needs no sorting.
    EXPECT_EQ(r.out, BANNER + "\"t/sub/deep.exe\"  Infected\n");
}

// A directory that cannot be listed, for real: as root the scan runs as nobody.
TEST_F(EndToEnd, UnreadableDirectoryIsReportedAndTheScanGoesOn) {
    // Under /tmp itself, not TMPDIR: every directory above the box must be reachable by the
    // unprivileged user.
    char box_root[] = "/tmp/zanku-e2e-XXXXXX";
    // The X's are replaced in place, so box_root has to be a writable array and holds the real
    // path only after this call.
    ASSERT_NE(mkdtemp(box_root), nullptr);
    // Cleans up in its destructor because the ASSERT macros and GTEST_SKIP return from the middle
    // of the test, and the directory must be removed on those paths too.
    struct Box {
        std::string root;
        ~Box() {
            // The locked directory gets its permissions back first: without them an ordinary user
            // could not list it, and the removal below would leave it behind. If it was never
            // made, this call fails without harm.
            chmod(path("t/locked").c_str(), 0755);
            // With an error code the removal reports failure without throwing a filesystem error,
            // which would end the whole test program if it left a destructor.
            std::error_code ec;
            std::filesystem::remove_all(root, ec);
        }
        std::string path(const std::string& rel) const { return root + "/" + rel; }
        void mkdir(const std::string& rel) const { std::filesystem::create_directories(path(rel)); }
    } box{box_root};
    // A directory from mkdtemp is open to its owner only. The scan may run as another user and has
    // to enter it, both to start the binary and to use it as working directory.
    ASSERT_EQ(chmod(box_root, 0755), 0);
    std::string binary = box.path("zankuchk");
    // The build directory may lie under a path the unprivileged user cannot enter, so the program
    // is copied into the box and run from there.
    std::filesystem::copy_file(ZANKUCHK_BINARY, binary);
    ASSERT_EQ(chmod(binary.c_str(), 0755), 0);
    box.mkdir("t/locked");
    // The hidden file has to be written before its directory is locked. It is infected, so a scan
    // that got in would print a line for it.
    ASSERT_TRUE(pe::write_file(box.path("t/locked/hidden.exe"), pe::make_infected().build()));
    ASSERT_TRUE(pe::write_file(box.path("t/ok.exe"), pe::make_infected().build()));
    ASSERT_TRUE(pe::write_file(box.path("t/noread.exe"), pe::make_infected().build()));
    ASSERT_EQ(chmod(box.path("t").c_str(), 0755), 0);
    // No bits at all: without privileges even the owner cannot list or read them.
    ASSERT_EQ(chmod(box.path("t/locked").c_str(), 0), 0);
    ASSERT_EQ(chmod(box.path("t/noread.exe").c_str(), 0), 0);
    // Set explicitly, as for t above, so that a strict umask cannot make this file unreadable and
    // turn its "Infected" line into "Cannot Open".
    ASSERT_EQ(chmod(box.path("t/ok.exe").c_str(), 0644), 0);

    std::vector<std::string> argv = {binary, "t"};
    // Root is not held back by permission bits and would read everything, so the scan is then
    // started as nobody. For any other user the plain command is enough.
    if (geteuid() == 0) {
        if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv (util-linux) missing";
        // The new words go before the binary, and "--" ends setpriv's own options so that the rest
        // is the command to run. Clearing the groups keeps the scan from holding on to root's
        // group memberships.
        argv.insert(argv.begin(), {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup",
                                   "--clear-groups", "--"});
    }
    Outcome r = run_program(argv, box.root);
    // The locked directory gets a single line of its own and nothing is said of the file inside
    // it. The infected ok.exe is still reported, whichever order the entries were listed in.
    EXPECT_EQ(sorted_after_banner(r.out),
              "\"t/ok.exe\"  Infected\n"
              "Cannot Open \"t/locked\"\n"
              "Cannot Open \"t/noread.exe\"\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);

    // Inserted before the last element, so the options stand after the binary and before "t", with
    // or without the setpriv words in front: binary, -Hide, C, t.
    argv.insert(argv.end() - 1, {"-Hide", "C"});
    r = run_program(argv, box.root);
    EXPECT_EQ(r.out, BANNER + "\"t/ok.exe\"  Infected\n");
}

}  // namespace
