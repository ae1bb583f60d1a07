// facetor as a user and a script meet it: the console, the exit status and
// the file left behind, for each command line.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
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

// In the child: runs the program from dir, or ends with status 126, which
// the test then sees in place of the program's own.
static std::function<void()> in_dir(const std::string &dir)
{
    return [dir] {
        if (chdir(dir.c_str()) != 0)
            _exit(126);
    };
}

// The names in dir other than the ones given: what a run left behind.
static std::vector<std::string> others(const std::string &dir, const std::vector<std::string> &expected)
{
    std::vector<std::string> left;
    for (const auto &entry : std::filesystem::directory_iterator(dir)) {
        std::string name = entry.path().filename().string();
        bool known = false;
        for (const std::string &e : expected)
            known = known || name == e;
        if (!known)
            left.push_back(name);
    }
    return left;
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
    // An option is the whole argument: with anything after it, it is a file
    // name without a level.
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{}, {"out.dxf"}, {"--versionx"}, {"-hx"}, {"--helpx"}}) {
        SCOPED_TRACE(args.empty() ? "no arguments" : args[0]);
        RESULT r = facetor(args, in_dir(dir));
        EXPECT_EQ(r.out, banner + usage);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(others(dir, {}), std::vector<std::string>{});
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
        // What follows an option is not a run.
        {{"-h", "3"}, banner + usage},
        {{"--help", "out.dxf", "3"}, banner + usage},
        {{"--version", "out.dxf", "3"}, "facetor " FACETOR_VERSION "\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
        // Run in the test's own directory, which must stay empty.
        RESULT r = facetor(c.args, in_dir(dir));
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(others(dir, {}), std::vector<std::string>{});
    }
}

TEST_F(Facetor, AnArgumentThatOnlyBeginsLikeAnOptionIsAFileName)
{
    RESULT r = facetor({"-hout.dxf", "3"}, in_dir(dir));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, console(3));
    EXPECT_TRUE(slurp(dir + "/-hout.dxf") == reference(3));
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

// Under a file-size limit, with SIGXFSZ ignored, writes past the limit fail
// with EFBIG instead of killing the process.
static std::function<void()> limit(rlim_t bytes)
{
    return [bytes] {
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit rl = {bytes, bytes};
        setrlimit(RLIMIT_FSIZE, &rl);
    };
}

// Standard output as a pipe whose reader has gone, with SIGPIPE at its
// default, which would end the program at its first console write.
static void to_closed_pipe()
{
    int fds[2];
    if (pipe(fds) != 0)
        _exit(126);
    close(fds[0]);
    dup2(fds[1], 1);
    close(fds[1]);
    signal(SIGPIPE, SIG_DFL);
}

static void to_full()
{
    int full = open("/dev/full", O_WRONLY);
    dup2(full, 1);
}

// The run goes through stdbuf, which sets standard output's buffering as a
// terminal would (L) or takes it away (0). AddressSanitizer's runtime must
// be told that stdbuf's library is loaded before it.
static const char *const STDBUF = "/usr/bin/stdbuf";
static void let_stdbuf_preload()
{
    std::string options = getenv("ASAN_OPTIONS") ? getenv("ASAN_OPTIONS") : "";
    setenv("ASAN_OPTIONS", (options + ":verify_asan_link_order=0").c_str(), 1);
}

static RESULT facetor_buffered(const char *mode, const std::vector<std::string> &args,
                               const std::function<void()> &setup)
{
    std::vector<std::string> all{mode, FACETOR};
    all.insert(all.end(), args.begin(), args.end());
    return run(STDBUF, all, [setup] {
        let_stdbuf_preload();
        setup();
    });
}

TEST_F(Facetor, WriteFailuresAreReportedAndExitWithOne)
{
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
        spit(out, "the file before the run");
        RESULT r = facetor({c.path, std::to_string(c.level)}, c.setup);
        EXPECT_EQ(r.status, 1);
        const std::string head = banner + "\nCalculating";
        EXPECT_EQ(r.out.compare(0, head.size(), head), 0) << r.out;
        ASSERT_GE(r.out.size(), cannot_write.size());
        EXPECT_EQ(r.out.substr(r.out.size() - cannot_write.size()), cannot_write);
        EXPECT_EQ(r.out.find("Done!"), std::string::npos);
        EXPECT_EQ(r.err, says(c.path, c.reason));
        // What was there before is left as it was, and nothing beside it.
        EXPECT_EQ(slurp(out), "the file before the run");
        EXPECT_EQ(others(dir, {"out.dxf", "reference-1.dxf", "reference-7.dxf"}), std::vector<std::string>{});
    }
}

TEST_F(Facetor, LostConsoleOutputIsAFailureButTheFileIsWhole)
{
    const std::string file7 = reference(7);
    struct {
        std::function<void()> setup;
        const char *buffering; // for stdbuf; nullptr: as the C library chooses
        const char *reason;
        const char *why;
    } ways[] = {
        {to_full, nullptr, "No space left on device", "a full device"},
        {to_closed_pipe, nullptr, "Broken pipe", "a pipe whose reader has gone"},
        {to_closed_pipe, "-oL", "Broken pipe", "the same, line-buffered as on a terminal"},
        {to_closed_pipe, "-o0", "Broken pipe", "the same, unbuffered"},
        {to_full, "-o0", "No space left on device", "a full device, unbuffered"},
        {[] { close(1); }, nullptr, "Bad file descriptor", "standard output closed"},
    };
    for (const auto &w : ways) {
        for (const std::vector<std::string> &args : {std::vector<std::string>{out, "7"}, {"--version"}, {"--help"}}) {
            SCOPED_TRACE(std::string(w.why) + ", " + args[0]);
            std::remove(out.c_str());
            RESULT r = w.buffering ? facetor_buffered(w.buffering, args, w.setup) : facetor(args, w.setup);
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, says("standard output", w.reason));
            if (args.size() > 1) {
                EXPECT_TRUE(slurp(out) == file7) << "the file is not the complete level-7 file";
                EXPECT_EQ(others(dir, {"out.dxf", "reference-7.dxf"}), std::vector<std::string>{});
            }
        }
    }
}

TEST_F(Facetor, WithTheConsoleLostTooTheFilesOwnFailureIsTheReason)
{
    struct {
        std::string path;
        std::function<void()> setup;
        std::string reason;
    } cases[] = {
        {dir + "/no/such/dir/out.dxf", {}, "No such file or directory"},
        {out, limit(100000), "File too large"},
    };
    for (const auto &c : cases) {
        for (const char *buffering : {static_cast<const char *>(nullptr), "-o0"}) {
            SCOPED_TRACE(c.reason + (buffering ? ", unbuffered" : ""));
            auto setup = [&c] {
                to_closed_pipe();
                if (c.setup)
                    c.setup();
            };
            const std::vector<std::string> args{c.path, "7"};
            RESULT r = buffering ? facetor_buffered(buffering, args, setup) : facetor(args, setup);
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, says(c.path, c.reason));
        }
    }
}

TEST_F(Facetor, AnInterruptedRunLeavesTheOldFileAndNothingElse)
{
#if defined(F_SETPIPE_SZ)
    // Unbuffered, into a pipe of one page that is not read: facetor stops at
    // the dot that fills it, half way through the model, and gets the signal
    // there.
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(sig));
        spit(out, "the file before the run");
        int stalled = -1;
        RESULT r = run(
            STDBUF, {"-o0", FACETOR, out, "7"}, let_stdbuf_preload, [sig, &stalled](pid_t pid, int console) {
                fcntl(console, F_SETPIPE_SZ, 4096);
                int queued = 0;
                for (int i = 0; i < 5000 && queued < 4096; i++) {
                    ioctl(console, FIONREAD, &queued);
                    usleep(1000);
                }
                stalled = queued;
                kill(pid, sig);
            });
        EXPECT_EQ(stalled, 4096) << "facetor did not stall on a full console";
        EXPECT_EQ(r.status, 128 + sig);
        EXPECT_EQ(slurp(out), "the file before the run");
        EXPECT_EQ(others(dir, {"out.dxf"}), std::vector<std::string>{});
    }
#else
    GTEST_SKIP() << "this host cannot shrink a pipe to stall facetor half way";
#endif
}

TEST_F(Facetor, TwoRunsAtOnceEachLeaveAWholeFile)
{
    const std::string file4 = reference(4), file7 = reference(7);
    for (int round = 0; round < 3; round++) {
        auto seven = std::async(std::launch::async, [this] { return facetor({out, "7"}); });
        auto four = std::async(std::launch::async, [this] { return facetor({out, "4"}); });
        EXPECT_EQ(seven.get().status, 0);
        EXPECT_EQ(four.get().status, 0);
        const std::string file = slurp(out);
        EXPECT_TRUE(file == file7 || file == file4) << "a file of " << file.size() << " bytes";
        EXPECT_EQ(others(dir, {"out.dxf", "reference-4.dxf", "reference-7.dxf"}), std::vector<std::string>{});
    }
}

// A run as the unprivileged user nobody where the test runs as root, so that
// permissions hold for it.
static void as_user()
{
    if (getuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))
        _exit(126);
}

TEST_F(Facetor, ReplacingKeepsWhatCallersRelyOn)
{
    const std::string file2 = reference(2);
    const std::string target = dir + "/target.dxf", link = dir + "/link.dxf";
    auto mode = [](const std::string &path) {
        struct stat st;
        return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0u;
    };

    // A symbolic link is followed: its target is replaced, not the link.
    spit(target, "old");
    ASSERT_EQ(symlink("target.dxf", link.c_str()), 0);
    EXPECT_EQ(facetor({link, "2"}).status, 0);
    struct stat st;
    EXPECT_TRUE(lstat(link.c_str(), &st) == 0 && S_ISLNK(st.st_mode));
    EXPECT_TRUE(slurp(target) == file2);

    // An existing file keeps its permissions; a new one gets what fopen
    // gives it under the caller's umask.
    chmod(target.c_str(), 0604);
    EXPECT_EQ(facetor({target, "2"}).status, 0);
    EXPECT_EQ(mode(target), 0604u);
    EXPECT_EQ(facetor({out, "2"}, [] { umask(027); }).status, 0);
    EXPECT_EQ(mode(out), 0640u);

    // A read-only file is still one that cannot be opened. The runs as
    // nobody use a copy of facetor in the test's directory, which nobody can
    // reach wherever the build is.
    const std::string copy = dir + "/facetor";
    spit(copy, slurp(FACETOR));
    chmod(copy.c_str(), 0755);
    auto as_nobody = [&copy](const std::vector<std::string> &args) { return run(copy, args, as_user); };
    chmod(dir.c_str(), 0777);
    spit(out, "read-only");
    chmod(out.c_str(), 0444);
    RESULT r = as_nobody({out, "2"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, banner + cannot_open + usage);
    EXPECT_EQ(r.err, says(out, "Permission denied"));
    EXPECT_EQ(slurp(out), "read-only");

    // A directory that allows no new file: a writable file in it is written
    // in place, and a new one cannot be made.
    chmod(out.c_str(), 0666);
    chmod(dir.c_str(), 0555);
    EXPECT_EQ(as_nobody({out, "2"}).status, 0);
    EXPECT_TRUE(slurp(out) == file2);
    EXPECT_EQ(as_nobody({dir + "/new.dxf", "2"}).err, says(dir + "/new.dxf", "Permission denied"));
    chmod(dir.c_str(), 0700);
}
