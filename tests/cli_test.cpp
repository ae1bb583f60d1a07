// facetor as a user and a script meet it: the console, the exit status and
// the file left behind, for each command line.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <pty.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "cli.h"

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
        {{"9\n\033[2J"}, "a level that would clear the screen is shown spelt out"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        spit(out, "keep me");
        std::vector<std::string> args{out};
        args.insert(args.end(), c.levels.begin(), c.levels.end());
        // The kernel reports every open of the file: a rejected command
        // line opens it not at all, not even to look at it.
        const int watch = inotify_init1(IN_NONBLOCK);
        ASSERT_GE(watch, 0);
        ASSERT_GE(inotify_add_watch(watch, out.c_str(), IN_OPEN), 0);
        RESULT r = facetor(args);
        char event[sizeof(struct inotify_event) + 256];
        EXPECT_LT(read(watch, event, sizeof event), 0) << "the file was opened";
        close(watch);
        EXPECT_EQ(r.out, banner + usage);
        // One line that says what was wrong, the level as given.
        if (c.levels.empty())
            EXPECT_EQ(r.err, "facetor: missing LEVEL\n");
        else if (c.levels[0] == "9\n\033[2J")
            EXPECT_EQ(r.err, "facetor: LEVEL must be 1 to 7, not '9'$'\\n\\033''[2J'\n");
        else
            EXPECT_EQ(r.err, "facetor: LEVEL must be 1 to 7, not '" + c.levels[0] + "'\n");
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(slurp(out), "keep me");
    }
}

TEST_F(Facetor, MissingArgumentsCreateNoFile)
{
    struct {
        std::vector<std::string> args;
        const char *err;
    } cases[] = {
        {{}, "facetor: missing OUTPUT and LEVEL\n"},
        {{"out.dxf"}, "facetor: missing LEVEL\n"},
        // "--" ends the options and is no argument itself.
        {{"--"}, "facetor: missing OUTPUT and LEVEL\n"},
        {{"--", "-x.dxf"}, "facetor: missing LEVEL\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args.empty() ? "no arguments" : c.args.back());
        RESULT r = facetor(c.args, in_dir(dir));
        EXPECT_EQ(r.out, banner + usage);
        EXPECT_EQ(r.err, c.err);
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

// A first argument that begins with '-' is an option, and one facetor does
// not know is refused before any file is touched; a file of such a name is
// written after "--" or as ./-NAME, and a lone "-" is a file name.
TEST_F(Facetor, AFirstArgumentThatBeginsWithADashIsAnOption)
{
    const std::string file2 = reference(2);
    struct {
        std::vector<std::string> args;
        const char *written; // the file a run writes; nullptr: refused
        std::string err;
    } cases[] = {
        {{"--bogus", "3"}, nullptr, "facetor: unknown option '--bogus'\n"},
        {{"-V"}, nullptr, "facetor: unknown option '-V'\n"},
        {{"-x.dxf", "2"}, nullptr, "facetor: unknown option '-x.dxf'\n"},
        // An option is the whole argument: with anything after it, it is
        // another option.
        {{"-hout.dxf", "3"}, nullptr, "facetor: unknown option '-hout.dxf'\n"},
        {{"--helpx"}, nullptr, "facetor: unknown option '--helpx'\n"},
        {{"--versionx", "2"}, nullptr, "facetor: unknown option '--versionx'\n"},
        {{"---", "2"}, nullptr, "facetor: unknown option '---'\n"},
        {{"-\033[2J", "2"}, nullptr, "facetor: unknown option '-'$'\\033''[2J'\n"},
        {{"--", "-x.dxf", "2"}, "-x.dxf", ""},
        {{"./-x.dxf", "2"}, "-x.dxf", ""},
        {{"-", "2"}, "-", ""},
        {{"--", "--", "2"}, "--", ""},
        {{"--", "--version", "2"}, "--version", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
        RESULT r = facetor(c.args, in_dir(dir));
        EXPECT_EQ(r.err, c.err);
        if (c.written == nullptr) {
            EXPECT_EQ(r.out, banner + usage);
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(others(dir, {}), std::vector<std::string>{});
        } else {
            EXPECT_EQ(r.out, console(2));
            EXPECT_EQ(r.status, 0);
            EXPECT_TRUE(slurp(dir + "/" + c.written) == file2);
            EXPECT_EQ(others(dir, {c.written}), std::vector<std::string>{});
            std::remove((dir + "/" + c.written).c_str());
        }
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
    // A name is shown as it is, or, where it holds what a terminal acts on,
    // quoted as a shell takes it back, so that the reason stays one line.
    struct {
        std::string path, shown, reason;
    } cases[] = {
        {dir + "/no/such/dir/out.dxf", dir + "/no/such/dir/out.dxf", "No such file or directory"},
        {dir, dir, "Is a directory"},
        {"", "", "No such file or directory"},
        {dir + "/a\nb/x.dxf", "'" + dir + "/a'$'\\n''b/x.dxf'", "No such file or directory"},
        {dir + "/\033]0;x\a/it's.dxf", "'" + dir + "/'$'\\033'']0;x'$'\\a''/it'\\''s.dxf'",
         "No such file or directory"},
        {dir + "/\xc2\x9b" "2J/x.dxf", "'" + dir + "/'$'\\302\\233''2J/x.dxf'", "No such file or directory"},
        {dir + "/\xce\x94/x.dxf", dir + "/\xce\x94/x.dxf", "No such file or directory"},
        // Each control as $'...' spells it: DEL, the last C1 control, the
        // C0 controls with a letter of their own, two in one run; and the
        // first character past the C1 controls, which is plain text.
        {dir + "/a\x7f" "b/x.dxf", "'" + dir + "/a'$'\\177''b/x.dxf'", "No such file or directory"},
        {dir + "/\xc2\x9f" "b/x.dxf", "'" + dir + "/'$'\\302\\237''b/x.dxf'", "No such file or directory"},
        {dir + "/a\vb/x.dxf", "'" + dir + "/a'$'\\v''b/x.dxf'", "No such file or directory"},
        {dir + "/a\fb/x.dxf", "'" + dir + "/a'$'\\f''b/x.dxf'", "No such file or directory"},
        {dir + "/a\tb/x.dxf", "'" + dir + "/a'$'\\t''b/x.dxf'", "No such file or directory"},
        {dir + "/a\bb/x.dxf", "'" + dir + "/a'$'\\b''b/x.dxf'", "No such file or directory"},
        {dir + "/a\rb/x.dxf", "'" + dir + "/a'$'\\r''b/x.dxf'", "No such file or directory"},
        {dir + "/a\t\rb/x.dxf", "'" + dir + "/a'$'\\t\\r''b/x.dxf'", "No such file or directory"},
        {dir + "/\xc2\xa0" "b/x.dxf", dir + "/\xc2\xa0" "b/x.dxf", "No such file or directory"},
        // Every byte that is no part of a UTF-8 character is spelt out as
        // well: a lone 0x9B (the 8-bit CSI), 0xFF, a lone continuation byte,
        // overlong forms, a surrogate, a code point past U+10FFFF, a
        // character cut short; next to a control, in one run, and next to
        // a character, which stays plain. Characters of two, three and four
        // bytes, the last one Unicode has among them, are plain text.
        {dir + "/a\x9b" "31mb/x.dxf", "'" + dir + "/a'$'\\233''31mb/x.dxf'", "No such file or directory"},
        {dir + "/a\xff" "b/x.dxf", "'" + dir + "/a'$'\\377''b/x.dxf'", "No such file or directory"},
        {dir + "/a\x80" "b/x.dxf", "'" + dir + "/a'$'\\200''b/x.dxf'", "No such file or directory"},
        {dir + "/a\xc0\xaf" "b/x.dxf", "'" + dir + "/a'$'\\300\\257''b/x.dxf'", "No such file or directory"},
        {dir + "/a\xe0\x80\xaf" "b/x.dxf", "'" + dir + "/a'$'\\340\\200\\257''b/x.dxf'", "No such file or directory"},
        {dir + "/a\xed\xa0\x80" "b/x.dxf", "'" + dir + "/a'$'\\355\\240\\200''b/x.dxf'", "No such file or directory"},
        {dir + "/a\xf4\x90\x80\x80" "b/x.dxf", "'" + dir + "/a'$'\\364\\220\\200\\200''b/x.dxf'",
         "No such file or directory"},
        {dir + "/a\xe6\xbc" "b/x.dxf", "'" + dir + "/a'$'\\346\\274''b/x.dxf'", "No such file or directory"},
        {dir + "/a\xe6\xbc/x.dxf", "'" + dir + "/a'$'\\346\\274''/x.dxf'", "No such file or directory"},
        {dir + "/a\x9b\n\xff" "b/x.dxf", "'" + dir + "/a'$'\\233\\n\\377''b/x.dxf'", "No such file or directory"},
        {dir + "/\xff\xc3\xa9/x.dxf", "'" + dir + "/'$'\\377''\xc3\xa9/x.dxf'", "No such file or directory"},
        {dir + "/\xc3\xa9\xe6\xbc\xa2\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf/x.dxf",
         dir + "/\xc3\xa9\xe6\xbc\xa2\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf/x.dxf", "No such file or directory"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.shown);
        RESULT r = facetor({c.path, "1"});
        EXPECT_EQ(r.out, banner + cannot_open + usage);
        EXPECT_EQ(r.err, says(c.shown, c.reason));
        EXPECT_EQ(r.status, 1);
        // A shell takes the name as shown back to the name itself.
        EXPECT_TRUE(run("/bin/bash", {"-c", "printf %s " + c.shown}).out == c.path);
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

// Where OUTPUT is standard output, under any of its descriptor's names or
// those of a copy of it, the file goes there alone, byte for byte, and the
// console to standard error; the name of another descriptor, or of a file or
// device, whatever standard output was sent to, leaves the console on
// standard output.
TEST_F(Facetor, StandardOutputAsOutputTakesTheFileAlone)
{
    const std::string sent = dir + "/sent.dxf", other = dir + "/other.dxf", link = dir + "/link";
    ASSERT_EQ(symlink("/dev/stdout", link.c_str()), 0);
    auto onto = [](const std::string &path, int fd, int flags = O_WRONLY | O_CREAT | O_TRUNC) {
        return [path, fd, flags] {
            const int opened = open(path.c_str(), flags, 0644);
            if (opened < 0 || dup2(opened, fd) < 0)
                _exit(126);
            if (opened != fd)
                close(opened);
        };
    };
    // A descriptor on a file that holds more than a run writes: opened
    // read-write and not cut, as the shell's "<>" opens it, and moved past
    // its first line, which stays; or opened for appending, which keeps it
    // all.
    const std::string first_line = "the first line\n", old_text = first_line + std::string(300000, 'Z');
    auto over = [old_text, first_line](const std::string &path, int fd, int flags) {
        return [path, fd, flags, old_text, first_line] {
            spit(path, old_text);
            const int opened = open(path.c_str(), flags);
            if (opened < 0 || lseek(opened, static_cast<off_t>(first_line.size()), SEEK_SET) < 0 ||
                dup2(opened, fd) < 0)
                _exit(126);
            if (opened != fd)
                close(opened);
        };
    };
    // Another name of a file, made in the run's setup.
    auto linked = [](const std::string &path, const std::string &name) {
        return [path, name] {
            if (::link(path.c_str(), name.c_str()) != 0)
                _exit(126);
        };
    };
    // NOWHERE: somewhere this test does not read back (the null device, or
    // a file both share at different offsets).
    enum PLACE { OUT, ERR, SENT, OTHER, NOWHERE };
    struct {
        std::string name;
        std::function<void()> setup;
        PLACE file, console;
        const char *why;
        std::string before = ""; // what the file holds before the run's bytes
        int status = 0;
    } cases[] = {
        {"/dev/stdout", {}, OUT, ERR, "/dev/stdout, a pipe"},
        {"/dev/stdout", onto(sent, 1), SENT, ERR, "/dev/stdout, a file"},
        {"/dev/fd/1", {}, OUT, ERR, "/dev/fd/1, a pipe"},
        {"/dev/fd/1", onto(sent, 1), SENT, ERR, "/dev/fd/1, a file"},
        {"/proc/self/fd/1", {}, OUT, ERR, "/proc/self/fd/1, a pipe"},
        {"/proc/self/fd/1", onto(sent, 1), SENT, ERR, "/proc/self/fd/1, a file"},
        {link, {}, OUT, ERR, "a link to /dev/stdout"},
        // Standard output's file by a name of its own, with one link, is
        // replaced, and the console stays on standard output: on the old
        // file, out of view. With another link it is written in place, as
        // a plain open writes it, beside the console.
        {sent, onto(sent, 1), SENT, NOWHERE, "the file standard output was sent to, by its own name"},
        {sent, both(onto(sent, 1), linked(sent, other)), NOWHERE, NOWHERE,
         "the file standard output was sent to, by its own name, with another link"},
        {"/dev/null", onto("/dev/null", 1), NOWHERE, NOWHERE, "the device standard output was sent to"},
        {"/dev/fd/3", [] { dup2(1, 3); }, OUT, ERR, "a copy of standard output, as 3>&1 makes it"},
        {"/dev/fd/3", both(onto(sent, 1, O_WRONLY | O_CREAT | O_APPEND), onto(sent, 3, O_WRONLY | O_APPEND)),
         NOWHERE, NOWHERE, "another open file on the file standard output was sent to"},
        {"/dev/fd/3", onto(other, 3), OTHER, OUT, "another descriptor, on a file"},
        {"/dev/stderr", {}, ERR, OUT, "standard error"},
        // Another descriptor's name is opened as a plain open opens it:
        // from the start, cut, whatever the descriptor's place and mode.
        {"/dev/fd/3", over(other, 3, O_RDWR), OTHER, OUT, "another descriptor, read-write on a longer file"},
        {"/dev/stdout", over(sent, 1, O_RDWR), SENT, ERR, "standard output, read-write on a longer file",
         first_line},
        {"/dev/fd/3", over(other, 3, O_WRONLY | O_APPEND), OTHER, OUT, "another descriptor, appending to a file"},
        // A closed standard error loses the console sent there, as a closed
        // standard output loses it: the file is whole, and the status 1.
        {"/dev/stdout", both(onto(sent, 1), [] { close(2); }), SENT, NOWHERE, "standard error closed", "", 1},
        {other, [] { close(2); }, OTHER, OUT, "standard error closed, where the console does not go"},
    };
    for (int level : {1, 4, 7}) {
        const std::string want = reference(level);
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(c.why) + ", level " + std::to_string(level));
            std::remove(sent.c_str());
            std::remove(other.c_str());
            RESULT r = facetor({c.name, std::to_string(level)}, c.setup);
            EXPECT_EQ(r.status, c.status);
            const std::string got[] = {r.out, r.err, slurp(sent), slurp(other)};
            if (c.file != NOWHERE) {
                EXPECT_TRUE(got[c.file] == c.before + want)
                    << got[c.file].size() << " bytes, not " << c.before.size() + want.size();
            }
            if (c.console != NOWHERE) {
                EXPECT_TRUE(got[c.console] == console(level)) << got[c.console].substr(0, 200);
            }
            // Nothing else on a standard stream that has neither.
            if (c.file != OUT && c.console != OUT) {
                EXPECT_EQ(r.out, "");
            }
            if (c.file != ERR && c.console != ERR) {
                EXPECT_EQ(r.err, "");
            }
        }
    }

    // Standard output open only for reading is not standard output's to
    // take: /dev/stdout is then opened as a plain open opens it, and the
    // file standard output came from is written whole; the console, sent to
    // a descriptor that takes no writes, is lost, and the status says so.
    spit(sent, "");
    const RESULT r = facetor({"/dev/stdout", "1"}, onto(sent, 1, O_RDONLY));
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(slurp(sent) == reference(1)) << slurp(sent).size() << " bytes";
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
        EXPECT_EQ(others(dir, {"out.dxf"}), std::vector<std::string>{});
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
        {[] { close(1); }, "-oL", "Bad file descriptor", "the same, line-buffered"},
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
                EXPECT_EQ(others(dir, {"out.dxf"}), std::vector<std::string>{});
            }
        }
    }

    // The console on standard error, where the file goes to standard
    // output, lost on a full device: the file still arrives whole.
    RESULT r = facetor({"/dev/stdout", "7"}, [] {
        const int full = open("/dev/full", O_WRONLY);
        if (full < 0 || dup2(full, 2) < 0)
            _exit(126);
    });
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.out == file7) << r.out.size() << " bytes, not " << file7.size();

    // A closed standard output is no output for the file either, whatever
    // stands in its place: the console stays there, and is lost.
    r = facetor({"/dev/null", "1"}, [] { close(1); });
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, says("standard output", "Bad file descriptor"));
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

TEST_F(Facetor, OfTwoConsoleFailuresTheFirstIsTheOneReported)
{
    if (access(STRACE, X_OK) != 0)
        GTEST_SKIP() << "strace is missing (Debian package strace)";
    // Into a pipe whose reader has gone, the first console write failing
    // as a full disk would: every later one fails with a broken pipe.
    const std::vector<std::string> args{out, "7"};
    const int n = nth_call(args, to_closed_pipe, "write", "write(1,", "", {}, dir + "/strace.log");
    ASSERT_GT(n, 0);
    RESULT r = faulted(args, to_closed_pipe, {"-e", "inject=write:error=ENOSPC:when=" + std::to_string(n)});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, says("standard output", "No space left on device"));
    EXPECT_TRUE(slurp(out) == reference(7));
}

TEST_F(Facetor, TwoRunsAtOnceEachLeaveAWholeFile)
{
    const std::string file4 = reference(4), file7 = reference(7);
    for (int round = 0; round < 3; round++) {
        auto seven = std::async(std::launch::async, [this] { return facetor({out, "7"}); });
        auto four = std::async(std::launch::async, [this] { return facetor({out, "4"}); });
        // The name is taken only while it holds what the run decided on: a
        // run that finds the other's file there by then fails, and leaves it.
        const RESULT r7 = seven.get(), r4 = four.get();
        EXPECT_TRUE(r7.status == 0 || r4.status == 0);
        for (const RESULT &r : {r7, r4})
            if (r.status != 0) {
                EXPECT_EQ(r.status, 1);
                EXPECT_EQ(r.err, "facetor: " + out + ": File exists\n");
            }
        const std::string file = slurp(out);
        EXPECT_TRUE(file == file7 || file == file4) << "a file of " << file.size() << " bytes";
        EXPECT_EQ(others(dir, {"out.dxf"}), std::vector<std::string>{});
    }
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
    const std::string copy = reachable_facetor(dir);
    auto as_nobody = [&copy](const std::vector<std::string> &args) { return run(copy, args, as_user()); };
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

// Where standard output and standard error are one place (a terminal, one
// pipe, one file, as "> log 2>&1" makes it), the console's words for a
// failure come before the line that says why, and a usage error's reason
// before the usage text.
TEST_F(Facetor, WhereBothStreamsMeetTheConsoleWordsComeBeforeTheReason)
{
    struct {
        std::vector<std::string> args;
        std::string first, then;
    } cases[] = {
        {{dir + "/no/such/dir/out.dxf", "1"}, "Cannot open output file.", "No such file or directory"},
        {{"/dev/full", "1"}, "Cannot write output file.", "No space left on device"},
        {{out, "9"}, "Report problems", "LEVEL must be 1 to 7"},
        {{out, "9"}, "LEVEL must be 1 to 7", "Usage: FACETOR"},
        {{"--bogus", "1"}, "Report problems", "unknown option"},
        {{"--bogus", "1"}, "unknown option", "Usage: FACETOR"},
    };
    // What the run printed on the one place, by each kind of place; each
    // run is in the test's directory, where a file an option became stays.
    const std::string log = dir + "/log.txt";
    auto on_terminal = [this](const std::vector<std::string> &args) {
        int terminal;
        const pid_t pid = forkpty(&terminal, nullptr, nullptr, nullptr);
        if (pid == 0) {
            if (chdir(dir.c_str()) != 0)
                _exit(126);
            std::vector<char *> argv{const_cast<char *>(FACETOR)};
            for (const std::string &a : args)
                argv.push_back(const_cast<char *>(a.c_str()));
            argv.push_back(nullptr);
            execv(FACETOR, argv.data());
            _exit(127);
        }
        std::string screen;
        char buf[4096];
        for (ssize_t n; pid > 0 && (n = read(terminal, buf, sizeof buf)) > 0;)
            screen.append(buf, static_cast<size_t>(n));
        close(terminal);
        int status;
        waitpid(pid, &status, 0);
        return screen;
    };
    auto on_one_pipe = [this](const std::vector<std::string> &args) {
        return facetor(args, both(in_dir(dir), [] { dup2(1, 2); })).out;
    };
    auto on_one_file = [this, &log](const std::vector<std::string> &args) {
        facetor(args, [this, &log] {
            if (chdir(dir.c_str()) != 0)
                _exit(126);
            const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd < 0 || dup2(fd, 1) < 0 || dup2(fd, 2) < 0)
                _exit(126);
        });
        return slurp(log);
    };
    const struct {
        std::function<std::string(const std::vector<std::string> &)> run;
        const char *name;
    } places[] = {{on_terminal, "a terminal"}, {on_one_pipe, "one pipe"}, {on_one_file, "one file"}};
    for (const auto &place : places)
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(place.name) + ": " + c.first + " before " + c.then);
            const std::string screen = place.run(c.args);
            const size_t first = screen.find(c.first), then = screen.find(c.then);
            EXPECT_NE(first, std::string::npos) << screen;
            EXPECT_NE(then, std::string::npos) << screen;
            EXPECT_LT(first, then) << screen;
        }
}
