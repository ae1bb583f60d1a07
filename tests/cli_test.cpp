// facetor as a user and a script meet it: the console, the exit status and
// the file left behind, for each command line.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "process.h"

static const std::string banner = "\nFACETOR DXF File Generator V" FACETOR_VERSION
                                  "\nBy the FACETOR developers, 2026"
                                  "\nReport problems on the FACETOR issue tracker."
                                  "\n";
static const std::string usage =
    "\nUsage: FACETOR [Output filename] [Level]"
    "\n"
    "\n* [Output filename] --> Is the name of the DXF file to generate."
    "\n* [Level] --> Is a number in the range 1-7 which indicates the order of"
    "\n              Complexity. Using 3 or 4 is enough and recomended."
    "\n";
static const std::string cannot_open = "\nCannot open output file.\n";
static const std::string cannot_write = "\nCannot write output file.\n";

// The line on standard error that says why NAME failed.
static std::string says(const std::string &name, const std::string &reason)
{
    return "facetor: " + name + ": " + reason + "\n";
}

static long leaves(int level) { return 1L << (2 * level); }

// What a complete run at this level prints.
static std::string console(int level)
{
    return banner + "\nCalculating" + std::string((leaves(level) - 1) / 3, '.') + "\nDone!" +
           "\nNumber of Pyramids: " + std::to_string((4 * leaves(level) - 1) / 3) + "\n\n";
}

static RESULT facetor(const std::vector<std::string> &args, const std::function<void()> &setup = {})
{
    return run(FACETOR, args, setup);
}

static bool exists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

static void spit(const std::string &path, const std::string &text)
{
    std::ofstream(path, std::ios::binary) << text;
}

class Facetor : public testing::Test {
protected:
    void SetUp() override
    {
        dir = make_dir();
        ASSERT_FALSE(dir.empty());
        out = dir + "/out.dxf";
    }
    void TearDown() override { remove_dir(dir); }

    // The file the independent plain writer makes for this level.
    std::string reference(int level)
    {
        std::string path = dir + "/reference-" + std::to_string(level) + ".dxf";
        EXPECT_EQ(run(PLAIN_FACETOR, {path, std::to_string(level)}).status, 0);
        return slurp(path);
    }

    std::string dir, out;
};

TEST_F(Facetor, RejectedCommandLinesPrintUsageAndLeaveTheFileAlone)
{
    struct {
        std::vector<std::string> levels; // after the file name; none: no level given
        const char *why;
    } cases[] = {
        {{}, "no level"},
        {{"0"}, "below the range"},
        {{"8"}, "above the range"},
        {{"-1"}, "negative"},
        {{"abc"}, "no digits"},
        {{""}, "empty"},
        {{"+-3"}, "two signs read as no digits"},
        {{"4294967297"}, "2^32 + 1 must not wrap to 1"},
        {{"-4294967295"}, "-(2^32 - 1) must not wrap to 1"},
        {{"-4294967297"}, "-(2^32 + 1)"},
        {{"18446744073709551617"}, "2^64 + 1 must not wrap to 1"},
        {{"99999999999999999999"}, "beyond any long"},
        {{"-99999999999999999999"}, "beyond any long, negative"},
        {{"-18446744073709551615"}, "-(2^64 - 1) must not wrap to 1 as an unsigned read would"},
        {{"0x3"}, "no hexadecimal: reads as 0"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        spit(out, "keep me");
        std::vector<std::string> args{out};
        args.insert(args.end(), c.levels.begin(), c.levels.end());
        RESULT r = facetor(args);
        EXPECT_EQ(r.out, banner + usage);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(slurp(out), "keep me");
    }
}

TEST_F(Facetor, MissingArgumentsCreateNoFile)
{
    for (const std::vector<std::string> &args : {std::vector<std::string>{}, {out}}) {
        RESULT r = facetor(args);
        EXPECT_EQ(r.out, banner + usage);
        EXPECT_EQ(r.status, 1);
        EXPECT_FALSE(exists(out));
    }
}

TEST_F(Facetor, HelpAndVersionSucceedAndWriteNoFile)
{
    struct {
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {{"-h"}, banner + usage},
        {{"--help"}, banner + usage},
        // One line, without the banner, for a script to read.
        {{"--version"}, "facetor " FACETOR_VERSION "\n"},
        {{"--version", "3"}, "facetor " FACETOR_VERSION "\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
        // Run in the test's own directory, which must stay empty.
        RESULT r = facetor(c.args, [this] { EXPECT_EQ(chdir(dir.c_str()), 0); });
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(run("/bin/ls", {"-A", dir}).out, "");
    }
}

TEST_F(Facetor, LevelIsReadAsAtolReadsIt)
{
    const std::string want = reference(3);
    struct {
        std::vector<std::string> args;
        const char *why;
    } cases[] = {
        {{"3"}, "plain"},
        {{"3x"}, "stops at the first other character"},
        {{"  3"}, "leading blanks"},
        {{"\t\n 3"}, "leading white space of any kind"},
        {{"+3"}, "plus sign"},
        {{"03"}, "leading zero, still decimal"},
        {{"3", "extra"}, "a third argument is ignored"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        spit(out, "to be truncated");
        std::vector<std::string> args{out};
        args.insert(args.end(), c.args.begin(), c.args.end());
        RESULT r = facetor(args);
        EXPECT_EQ(r.out, console(3));
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(slurp(out) == want);
    }
}

TEST_F(Facetor, OutputThatCannotBeCreated)
{
    struct {
        std::string path, reason;
    } cases[] = {
        {dir + "/no/such/dir/out.dxf", "No such file or directory"},
        {dir, "Is a directory"},
        {"", "No such file or directory"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        RESULT r = facetor({c.path, "1"});
        EXPECT_EQ(r.out, banner + cannot_open + usage);
        EXPECT_EQ(r.err, says(c.path, c.reason));
        EXPECT_EQ(r.status, 1);
    }
}

TEST_F(Facetor, LevelOneFileMatchesTheCheckedFixture)
{
    ASSERT_EQ(facetor({out, "1"}).status, 0);
    EXPECT_TRUE(slurp(out) == slurp(FIXTURES "/level1.dxf"));
}

TEST_F(Facetor, EveryLevelWritesTheWholeModel)
{
    for (int level = 1; level <= 7; level++) {
        SCOPED_TRACE(level);
        RESULT r = facetor({out, std::to_string(level)});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, console(level));

        const std::string file = slurp(out);
        EXPECT_TRUE(file == reference(level)) << "differs from the plain writer";

        // Counted on the file itself: lines, CR LF endings, faces, zeros.
        long lines = 0, faces = 0, bare = 0;
        for (size_t i = 0; i < file.size(); i++)
            if (file[i] == '\n') {
                lines++;
                bare += i == 0 || file[i - 1] != '\r';
            } else if (file[i] == '\r') {
                bare += i + 1 == file.size() || file[i + 1] != '\n';
            }
        for (size_t at = 0; (at = file.find("\n3DFACE\r\n", at)) != std::string::npos; at++)
            faces++;
        EXPECT_EQ(lines, 8 + 104 * leaves(level));
        EXPECT_EQ(bare, 0) << "line ends other than CR LF";
        EXPECT_EQ(faces, 4 * leaves(level));
        EXPECT_EQ(file.find("-0.000000"), std::string::npos);
        EXPECT_EQ(file.compare(0, 34, "  0\r\nSECTION\r\n  2\r\nENTITIES\r\n  0\r\n"), 0);
        EXPECT_EQ(file.size() >= 18 ? file.substr(file.size() - 18) : file, "ENDSEC\r\n  0\r\nEOF\r\n");
        if (level == 7) {
            EXPECT_NE(file.find("\n49.414062\r\n"), std::string::npos) << "a tie rounded to even";
        }
    }
}

TEST_F(Facetor, WriteFailuresAreReportedAndExitWithOne)
{
    // Under a file-size limit, with SIGXFSZ ignored, writes past the limit
    // fail with EFBIG instead of killing the process.
    auto limit = [](rlim_t bytes) {
        return [bytes] {
            signal(SIGXFSZ, SIG_IGN);
            struct rlimit rl = {bytes, bytes};
            setrlimit(RLIMIT_FSIZE, &rl);
        };
    };
    const long size1 = static_cast<long>(reference(1).size());
    const long size7 = static_cast<long>(reference(7).size());
    const std::string full = "No space left on device", too_large = "File too large";
    struct {
        std::string path;
        int level;
        std::function<void()> setup;
        const std::string &reason;
        const char *why;
    } cases[] = {
        {"/dev/full", 1, {}, full, "device full"},
        {out, 7, limit(100000), too_large, "cut short while the model is written"},
        {out, 7, limit(static_cast<rlim_t>(size7 - 1)), too_large, "cut short by the last byte"},
        {out, 1, limit(static_cast<rlim_t>(size1 - 1)), too_large, "all of it in the final flush"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        RESULT r = facetor({c.path, std::to_string(c.level)}, c.setup);
        EXPECT_EQ(r.status, 1);
        const std::string head = banner + "\nCalculating";
        EXPECT_EQ(r.out.compare(0, head.size(), head), 0) << r.out;
        ASSERT_GE(r.out.size(), cannot_write.size());
        EXPECT_EQ(r.out.substr(r.out.size() - cannot_write.size()), cannot_write);
        EXPECT_EQ(r.out.find("Done!"), std::string::npos);
        EXPECT_EQ(r.err, says(c.path, c.reason));
    }
}

TEST_F(Facetor, LostConsoleOutputIsAFailure)
{
    const auto to_full = [] {
        int full = open("/dev/full", O_WRONLY);
        dup2(full, 1);
    };
    for (const std::vector<std::string> &args : {std::vector<std::string>{out, "1"}, {"--version"}, {"--help"}}) {
        SCOPED_TRACE(args[0]);
        RESULT r = facetor(args, to_full);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, says("standard output", "No space left on device"));
    }
    EXPECT_TRUE(slurp(out) == slurp(FIXTURES "/level1.dxf")) << "the file itself is complete";
}
