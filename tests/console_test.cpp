// The console on its own: how a name is shown, checked byte by byte against
// UTF-8's definition (RFC 3629) and against what bash takes back from it;
// and what the console, the line on standard error and the exit status are
// for a console that is lost and for each way a run fails. Every run of the
// console's functions is a child process of its own, whose standard output
// and standard error go to files the test reads.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "console.h"

namespace {

std::string slurp(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// What a child printed on each stream, and how it ended.
struct RUN {
    std::string out, err;
    int status = -1; // the exit status; -1 if it did not exit
};

// Runs body in a child process whose standard output and standard error are
// two files, or one file for both (one_place), and which exits with status
// 0 if body returns.
RUN in_child(const std::function<void()> &body, bool one_place = false)
{
    char out_path[] = "/tmp/facetor-console-XXXXXX", err_path[] = "/tmp/facetor-console-XXXXXX";
    const int out = mkstemp(out_path), err = mkstemp(err_path);
    RUN r;
    if (out < 0 || err < 0) {
        ADD_FAILURE() << "no scratch file: " << strerror(errno);
        return r;
    }
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        if (dup2(out, 1) < 0 || dup2(one_place ? out : err, 2) < 0)
            _exit(126);
        body();
        exit(0);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid)
        ADD_FAILURE() << "no child: " << strerror(errno);
    else if (WIFEXITED(status))
        r.status = WEXITSTATUS(status);
    close(out);
    close(err);
    r.out = slurp(out_path);
    r.err = slurp(err_path);
    unlink(out_path);
    unlink(err_path);
    return r;
}

// In the child: descriptor fd on the file at path.
void onto(int fd, const char *path, int flags = O_WRONLY)
{
    const int opened = open(path, flags);
    if (opened < 0 || dup2(opened, fd) < 0)
        _exit(126);
    close(opened);
}

std::string shown(const std::string &name)
{
    char out[4096];
    return quote_name(name.c_str(), out, sizeof out);
}

// What bash takes the text to stand for, as one word of a command.
std::string taken_back_by_bash(const std::string &text)
{
    int fds[2];
    if (pipe(fds) != 0)
        return "(no pipe)";
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 1);
        close(fds[0]);
        close(fds[1]);
        const std::string script = "printf %s " + text;
        execl("/bin/bash", "bash", "-c", script.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    close(fds[1]);
    std::string got;
    char buf[4096];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
        got.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status;
    waitpid(pid, &status, 0);
    return got;
}

} // namespace

// Well-formed UTF-8 (RFC 3629, section 4) is shown as it is, at both ends of
// every range of its table; whatever is not, and every control, is quoted
// with each of its bytes spelt out. In the quoted form a name is in single
// quotes, a quote as '\'', and a run of spelt-out bytes as '$'...'' with the
// letter escapes of $'...' for \a to \r and three octal digits otherwise.
TEST(QuoteName, ShowsUtf8AsItIsAndSpellsOutEveryOtherByte)
{
    struct {
        const char *why;
        std::string name, shown;
    } cases[] = {
        {"empty", "", ""},
        {"plain ASCII, blanks, punctuation and quotes", "a b~!\"'.dxf", "a b~!\"'.dxf"},
        // UTF8-2 = %xC2-DF UTF8-tail, past the C1 controls C2 80 to C2 9F.
        {"U+00A0, after the C1 controls", "a\xc2\xa0z", "a\xc2\xa0z"},
        {"U+00C0, a tail of 80", "a\xc3\x80z", "a\xc3\x80z"},
        {"U+00FF, a tail of BF", "a\xc3\xbfz", "a\xc3\xbfz"},
        {"U+07FF, the last lead DF", "a\xdf\xbfz", "a\xdf\xbfz"},
        // UTF8-3 = E0 A0-BF tail / E1-EC 2tail / ED 80-9F tail / EE-EF 2tail.
        {"U+0800, the first of three bytes", "a\xe0\xa0\x80z", "a\xe0\xa0\x80z"},
        {"U+1000, lead E1", "a\xe1\x80\x80z", "a\xe1\x80\x80z"},
        {"U+CFFF, lead EC", "a\xec\xbf\xbfz", "a\xec\xbf\xbfz"},
        {"U+D000, lead ED", "a\xed\x80\x80z", "a\xed\x80\x80z"},
        {"U+D7FF, the last before the surrogates", "a\xed\x9f\xbfz", "a\xed\x9f\xbfz"},
        {"U+E000, the first after them", "a\xee\x80\x80z", "a\xee\x80\x80z"},
        {"U+FFFD", "a\xef\xbf\xbdz", "a\xef\xbf\xbdz"},
        {"U+FFFF, the last lead EF", "a\xef\xbf\xbfz", "a\xef\xbf\xbfz"},
        // UTF8-4 = F0 90-BF 2tail / F1-F3 3tail / F4 80-8F 2tail.
        {"U+10000, the first of four bytes", "a\xf0\x90\x80\x80z", "a\xf0\x90\x80\x80z"},
        {"U+1F600", "a\xf0\x9f\x98\x80z", "a\xf0\x9f\x98\x80z"},
        {"U+40000, lead F1", "a\xf1\x80\x80\x80z", "a\xf1\x80\x80\x80z"},
        {"U+FFFFF, lead F3", "a\xf3\xbf\xbf\xbfz", "a\xf3\xbf\xbf\xbfz"},
        {"U+100000, lead F4", "a\xf4\x80\x80\x80z", "a\xf4\x80\x80\x80z"},
        {"U+10FFFF, the last code point", "a\xf4\x8f\xbf\xbfz", "a\xf4\x8f\xbf\xbfz"},

        // The controls: C0, DEL and C1 as UTF-8 spells them.
        {"0x1F, the last C0 control", "a\x1fz", "'a'$'\\037''z'"},
        {"0x01", "a\x01z", "'a'$'\\001''z'"},
        {"ESC", "a\x1bz", "'a'$'\\033''z'"},
        {"the letter escapes", "\a\b\t\n\v\f\r", "''$'\\a\\b\\t\\n\\v\\f\\r'''"},
        {"DEL", "a\x7fz", "'a'$'\\177''z'"},
        {"U+0080, the first C1 control", "a\xc2\x80z", "'a'$'\\302\\200''z'"},
        {"U+009B, the CSI", "a\xc2\x9bz", "'a'$'\\302\\233''z'"},
        {"U+009F, the last C1 control", "a\xc2\x9fz", "'a'$'\\302\\237''z'"},

        // Overlong forms, each byte on its own.
        {"C0 80, an overlong NUL", "a\xc0\x80z", "'a'$'\\300\\200''z'"},
        {"C1 BF, an overlong U+007F", "a\xc1\xbfz", "'a'$'\\301\\277''z'"},
        {"E0 80 80, an overlong NUL", "a\xe0\x80\x80z", "'a'$'\\340\\200\\200''z'"},
        {"E0 9F BF, an overlong U+07FF", "a\xe0\x9f\xbfz", "'a'$'\\340\\237\\277''z'"},
        {"F0 80 80 80, an overlong NUL", "a\xf0\x80\x80\x80z", "'a'$'\\360\\200\\200\\200''z'"},
        {"F0 8F BF BF, an overlong U+FFFF", "a\xf0\x8f\xbf\xbfz", "'a'$'\\360\\217\\277\\277''z'"},
        // Surrogates, and past U+10FFFF.
        {"ED A0 80, U+D800", "a\xed\xa0\x80z", "'a'$'\\355\\240\\200''z'"},
        {"ED BF BF, U+DFFF", "a\xed\xbf\xbfz", "'a'$'\\355\\277\\277''z'"},
        {"F4 90 80 80, U+110000", "a\xf4\x90\x80\x80z", "'a'$'\\364\\220\\200\\200''z'"},
        {"F5 80 80 80", "a\xf5\x80\x80\x80z", "'a'$'\\365\\200\\200\\200''z'"},
        {"F7 BF BF BF, the last of the old four-byte forms", "a\xf7\xbf\xbf\xbfz",
         "'a'$'\\367\\277\\277\\277''z'"},
        {"F8 88 80 80 80, an old five-byte form", "a\xf8\x88\x80\x80\x80z",
         "'a'$'\\370\\210\\200\\200\\200''z'"},
        {"FC 84 80 80 80 80, an old six-byte form", "a\xfc\x84\x80\x80\x80\x80z",
         "'a'$'\\374\\204\\200\\200\\200\\200''z'"},
        {"FE and FF", "a\xfe\xffz", "'a'$'\\376\\377''z'"},
        // Lone continuation bytes, and characters cut short: by a byte that
        // is no continuation, by the next character, or by the name's end.
        {"lone 80 and BF", "a\x80\xbfz", "'a'$'\\200\\277''z'"},
        {"C3 cut by z", "a\xc3z", "'a'$'\\303''z'"},
        {"C3 cut by C3 A9, which stays", "a\xc3\xc3\xa9z", "'a'$'\\303''\xc3\xa9z'"},
        {"C2 cut by DEL", "a\xc2\x7fz", "'a'$'\\302\\177''z'"},
        {"E6 BC cut by z", "a\xe6\xbcz", "'a'$'\\346\\274''z'"},
        {"E6 BC cut by C0", "a\xe6\xbc\xc0z", "'a'$'\\346\\274\\300''z'"},
        {"E6 cut by z, both tails missing", "a\xe6z", "'a'$'\\346''z'"},
        {"F0 9F 98 cut by z", "a\xf0\x9f\x98z", "'a'$'\\360\\237\\230''z'"},
        {"F0 9F 98 cut by C0", "a\xf0\x9f\x98\xc0z", "'a'$'\\360\\237\\230\\300''z'"},
        {"F0 9F cut by the end", "a\xf0\x9f", "'a'$'\\360\\237'''"},
        {"E6 BC cut by the end", "a\xe6\xbc", "'a'$'\\346\\274'''"},

        // The quoting around them: quotes, runs, and the name's ends.
        {"a control at the end", "a\n", "'a'$'\\n'''"},
        {"a control alone", "\n", "''$'\\n'''"},
        {"a quote beside a control", "it's\n", "'it'\\''s'$'\\n'''"},
        {"two runs", "\x01" "a\x02", "''$'\\001''a'$'\\002'''"},
        {"a run of a control and bytes", "a\x9b\n\xff" "b", "'a'$'\\233\\n\\377''b'"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(shown(c.name), c.shown);
        // A name shown quoted is the name to a shell.
        if (c.shown != c.name) {
            EXPECT_EQ(taken_back_by_bash(c.shown), c.name);
        }
    }
}

// Every byte between two letters: printable ASCII as it is, any other byte
// alone (a control, DEL, or a byte of 80 to FF, which begins or continues
// no character by itself) spelt out.
TEST(QuoteName, SpellsOutEveryByteThatIsNoCharacterOnItsOwn)
{
    for (int b = 1; b < 256; b++) {
        SCOPED_TRACE(b);
        const std::string name = std::string("a") + static_cast<char>(b) + "z";
        std::string want = name;
        if (b < 0x20 || b >= 0x7F) {
            static const char letters[] = "abtnvfr"; // \a, 7, to \r, 13
            char esc[8];
            if (b >= 7 && b <= 13)
                snprintf(esc, sizeof esc, "\\%c", letters[b - 7]);
            else
                snprintf(esc, sizeof esc, "\\%03o", b);
            want = std::string("'a'$'") + esc + "''z'";
        }
        EXPECT_EQ(shown(name), want);
    }
}

// At most size - 1 bytes, the start of what a larger buffer would hold, and
// a NUL after them: nothing written past size bytes.
TEST(QuoteName, KeepsWithinTheBufferItIsGiven)
{
    struct {
        const char *why;
        std::string name, shown;
    } cases[] = {
        {"plain", "out.dxf", "out.dxf"},
        {"quoted", "it's\n\xff", "'it'\\''s'$'\\n\\377'''"},
    };
    for (const auto &c : cases)
        for (size_t size = 1; size <= c.shown.size() + 2; size++) {
            SCOPED_TRACE(std::string(c.why) + ", size " + std::to_string(size));
            std::vector<char> buffer(size + 8, '#');
            EXPECT_EQ(quote_name(c.name.c_str(), buffer.data(), size), buffer.data());
            const std::string want = c.shown.substr(0, size - 1);
            EXPECT_EQ(std::string(buffer.data(), strnlen(buffer.data(), buffer.size())), want);
            EXPECT_EQ(std::string(buffer.begin() + static_cast<long>(size), buffer.end()), "########")
                << "written past the buffer";
        }
}

#if defined(__GLIBC__)
// A stream that takes nothing and fails without a reason, as a device may.
static ssize_t take_nothing(void *, const char *, size_t)
{
    errno = 0;
    return 0;
}
#endif

// The exit status of a run whose console text is lost is 1, with a line on
// standard error naming the stream and the reason of the first failure;
// one whose console is whole, 0 and nothing on standard error.
TEST(ConsoleStatus, ALostConsoleIsNamedWithItsFirstReason)
{
    const std::string full = strerror(ENOSPC);
    struct {
        const char *why;
        std::function<void()> lose;
        std::string out, err;
        int status;
    } cases[] = {
        {"nothing lost", [] { say("words\n"); }, "words\n", "", 0},
        {"standard output on a full device",
         [] {
             onto(1, "/dev/full");
             say("words\n");
         },
         "", "facetor: standard output: " + full + "\n", 1},
        {"standard error, where the console went, on a full device while it was said",
         [] {
             const int err = dup(2);
             onto(2, "/dev/full");
             console_to_standard_error();
             say("words\n");
             dup2(err, 2);
         },
         "", "facetor: standard error: " + full + "\n", 1},
        {"a full device, then a pipe whose reader has gone",
         [] {
             onto(1, "/dev/full");
             say("words\n");
             flush_console();
             int fds[2];
             if (pipe(fds) != 0)
                 _exit(126);
             close(fds[0]);
             dup2(fds[1], 1);
             signal(SIGPIPE, SIG_IGN);
             say("more words\n");
             flush_console();
         },
         "", "facetor: standard output: " + full + "\n", 1},
#if defined(__GLIBC__)
        {"a write that fails and gives no reason",
         [] {
             stdout = fopencookie(nullptr, "w", cookie_io_functions_t{nullptr, take_nothing, nullptr, nullptr});
             errno = 0;
             say("words\n");
         },
         "", std::string("facetor: standard output: ") + strerror(EIO) + "\n", 1},
        {"a write that gives no reason, then a full device",
         [] {
             stdout = fopencookie(nullptr, "w", cookie_io_functions_t{nullptr, take_nothing, nullptr, nullptr});
             errno = 0;
             say("words\n");
             flush_console();
             onto(1, "/dev/full");
             stdout = fdopen(1, "w");
             say("more words\n");
             flush_console();
         },
         "", std::string("facetor: standard output: ") + strerror(EIO) + "\n", 1},
#endif
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        const RUN r = in_child([&c] {
            c.lose();
            exit(console_status());
        });
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.status, c.status);
    }
}

// On standard error the console goes out a line at a time, as on a terminal:
// all of it up to the last line's end, and not a dot at a time.
TEST(Console, OnStandardErrorGoesOutALineAtATime)
{
    const RUN r = in_child([] {
        console_to_standard_error();
        say("\nFACETOR");
        say("\n");
        say("\nCalculating");
        say(".");
        _exit(0); // what was not written by now never is
    });
    EXPECT_EQ(r.err, "\nFACETOR\n\n");
    EXPECT_EQ(r.out, "");
}

TEST(Console, SaysEachTextAsItIs)
{
    const RUN r = in_child([] {
        // An empty text says nothing, whatever lies after its end.
        static const char empty[] = {'\0', '\0', 'x', '\0'};
        say(empty);
        say(".");
        say(empty);
        say("\nDone!");
        exit(console_status());
    });
    EXPECT_EQ(r.out, ".\nDone!");
    EXPECT_EQ(r.status, 0);
}

TEST(PrintError, OneLineWithTheNameShownAndTheReason)
{
    struct {
        const char *why;
        std::string name, reason, line;
    } cases[] = {
        {"plain", "out.dxf", "Is a directory", "facetor: out.dxf: Is a directory\n"},
        {"quoted", "a\nb", "No such file or directory", "facetor: 'a'$'\\n''b': No such file or directory\n"},
        {"a name of 4000 bytes, whole", std::string(4000, 'n'), "File too large",
         "facetor: " + std::string(4000, 'n') + ": File too large\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        // The console's words so far come before it where both meet.
        const RUN r = in_child([&c] {
            say("words");
            print_error(c.name.c_str(), c.reason.c_str());
        }, true);
        EXPECT_EQ(r.out, "words" + c.line);
    }
}

// Each way a run fails: its console words, then its line on standard error,
// then the usage text where it has one; status 1.
TEST(Fail, EachFailureHasItsWordsItsLineAndItsStatus)
{
    const RUN alone = in_child([] { print_usage(0); });
    const std::string usage = alone.out;
    ASSERT_EQ(usage.compare(0, 15, "\nUsage: FACETOR"), 0) << usage;
    ASSERT_EQ(alone.status, 0);
    struct {
        FAILURE what;
        const char *name;
        int err;
        std::string words, line;
        bool with_usage;
    } cases[] = {
        {BAD_COMMAND_LINE, "facetor: missing LEVEL", 0, "", "facetor: missing LEVEL\n", true},
        {CANNOT_OPEN, "no/such/out.dxf", ENOENT, "\nCannot open output file.\n",
         std::string("facetor: no/such/out.dxf: ") + strerror(ENOENT) + "\n", true},
        {CANNOT_OPEN, "/", EISDIR, "\nCannot open output file.\n",
         std::string("facetor: /: ") + strerror(EISDIR) + "\n", true},
        {CANNOT_WRITE, "out\n.dxf", ENOSPC, "\nCannot write output file.\n",
         std::string("facetor: 'out'$'\\n''.dxf': ") + strerror(ENOSPC) + "\n", false},
        {CANNOT_WRITE, "out.dxf", EFBIG, "\nCannot write output file.\n",
         std::string("facetor: out.dxf: ") + strerror(EFBIG) + "\n", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        const RUN apart = in_child([&c] { fail(c.what, c.name, c.err); });
        EXPECT_EQ(apart.out, c.words + (c.with_usage ? usage : ""));
        EXPECT_EQ(apart.err, c.line);
        EXPECT_EQ(apart.status, 1);
        // Where both streams meet, the console's text so far comes first.
        const RUN together = in_child([&c] {
            say("\nFACETOR\n");
            fail(c.what, c.name, c.err);
        }, true);
        EXPECT_EQ(together.out, "\nFACETOR\n" + c.words + c.line + (c.with_usage ? usage : ""));
    }
}

// A refused argument is shown in quotes: its own where it is plain text,
// however long, and quote_name's where it needs them.
TEST(Refuse, ShowsTheArgumentInQuotes)
{
    const std::string usage = in_child([] { print_usage(0); }).out;
    struct {
        const char *words;
        std::string argument, line;
    } cases[] = {
        {"LEVEL must be 1 to 7, not", "0", "facetor: LEVEL must be 1 to 7, not '0'\n"},
        {"LEVEL must be 1 to 7, not", "", "facetor: LEVEL must be 1 to 7, not ''\n"},
        {"unknown option", "-\033[2J", "facetor: unknown option '-'$'\\033''[2J'\n"},
        {"unknown option", "--" + std::string(300, 'x'), "facetor: unknown option '--" + std::string(300, 'x') + "'\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line.substr(0, 60));
        const RUN r = in_child([&c] { refuse(c.words, c.argument.c_str()); });
        EXPECT_EQ(r.err, c.line);
        EXPECT_EQ(r.out, usage);
        EXPECT_EQ(r.status, 1);
    }

    // Longer than the line holds: still in quotes, cut short inside them.
    const std::string head = "facetor: unknown option '--";
    const RUN r = in_child([] { refuse("unknown option", ("--" + std::string(5000, 'x')).c_str()); });
    ASSERT_GT(r.err.size(), head.size() + 2);
    EXPECT_EQ(r.err.compare(0, head.size(), head), 0) << r.err;
    EXPECT_EQ(r.err.substr(r.err.size() - 2), "'\n") << r.err;
    EXPECT_EQ(r.err.find_first_not_of('x', head.size()), r.err.size() - 2) << r.err;
}
