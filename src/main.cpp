// facetor: writes a Sierpinski tetrahedron of the given level as a DXF file
// of 3DFACE entities.
//
//   facetor OUTPUT LEVEL
//   facetor -h | --help | --version
//
// Exit status 0 after a complete run and for -h, --help and --version; 1 for
// a usage error, an output file that cannot be created or written, or console
// output lost. The console text goes to standard output; why a file could not
// be opened or written goes to standard error, as "facetor: NAME: reason".
// The console text is a log of the run, the file is its result: a console
// that is lost (a closed pipe, a full disk, a closed descriptor) ends the run
// with status 1 only once the file is written whole.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// ---- What the hosts do differently with a program's arguments and console.
#if defined(_WIN32)
#include <string>
#include <vector>

// Windows' own POINT is renamed here, so that it does not clash with the
// pyramids' POINT.
#define POINT WINDOWS_POINT
#include <windows.h>
#include <shellapi.h>
#undef POINT

// Windows passes main its arguments in the ANSI code page, which cannot
// spell every name Windows allows; they are taken again from the UTF-16
// command line, as UTF-8, the form every name is handled in from here on.
static void host_arguments(int &argc, char **&argv)
{
    int n = 0;
    wchar_t **wide = CommandLineToArgvW(GetCommandLineW(), &n);
    if (wide == nullptr)
        return;
    static std::vector<std::string> text(static_cast<size_t>(n));
    static std::vector<char *> args(static_cast<size_t>(n) + 1, nullptr);
    for (int i = 0; i < n; i++) {
        int len = WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, nullptr, 0, nullptr, nullptr);
        text[i].resize(len > 0 ? static_cast<size_t>(len) : 1u);
        WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, &text[i][0], len, nullptr, nullptr);
        args[i] = &text[i][0];
    }
    LocalFree(wide);
    argc = n;
    argv = args.data();
}

// A console window is given the line in UTF-16, which it shows as it is;
// a file or a pipe gets it in UTF-8.
static void put_error(const char *name, const char *reason)
{
    const std::string line = std::string("facetor: ") + name + ": " + reason + "\n";
    HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
    DWORD mode;
    int len = MultiByteToWideChar(CP_UTF8, 0, line.c_str(), -1, nullptr, 0);
    if (GetConsoleMode(err, &mode) && len > 1) {
        std::wstring wide(static_cast<size_t>(len), L'\0');
        MultiByteToWideChar(CP_UTF8, 0, line.c_str(), -1, &wide[0], len);
        DWORD written;
        WriteConsoleW(err, wide.c_str(), static_cast<DWORD>(len - 1), &written, nullptr);
    } else {
        fputs(line.c_str(), stderr);
    }
}

static void host_console() {}
#else
#include <fcntl.h>
#include <unistd.h>

static void host_arguments(int &, char **&) {}

static void put_error(const char *name, const char *reason)
{
    fprintf(stderr, "facetor: %s: %s\n", name, reason);
}

// Descriptors 0, 1 and 2 are made sure of before any file is opened, so that
// the output file can never become standard output and get console text
// written into it. A closed standard output gets the null device opened
// for reading, so that every console write fails, with EBADF, and the run
// says so; closed standard input and error get the null device as they
// would use it. And a console write to a pipe whose reader has gone fails
// like any other instead of killing facetor half way through the file.
static void host_console()
{
    for (int fd = 0; fd <= 2; fd++)
        if (fcntl(fd, F_GETFD) == -1 && errno == EBADF)
            open("/dev/null", fd == 2 ? O_WRONLY : O_RDONLY);
    signal(SIGPIPE, SIG_IGN);
}
#endif
// ----

#include "dxf_output.h"
#include "subdivision.h"

PIRAMID p;

// Why the console text was first lost; 0 while all of it was written.
static int console_lost;

// Remembers the reason of the first console write that failed.
static void lose_console()
{
    if (console_lost == 0)
        console_lost = errno != 0 ? errno : EIO;
}

void say(const char *text)
{
    // A progress dot goes by the cheaper single-character path.
    const int put = text[0] != '\0' && text[1] == '\0' ? putchar(text[0]) : fputs(text, stdout);
    if (put == EOF)
        lose_console();
}

void print_error(const char *name, int err) { put_error(name, strerror(err)); }

// The exit status of a run that got this far: 1 if any of the console text
// could not be written.
static int console_status()
{
    if (fflush(stdout) != 0)
        lose_console();
    if (console_lost == 0 && ferror(stdout))
        console_lost = EIO;
    if (console_lost != 0) {
        print_error("standard output", console_lost);
        return 1;
    }
    return 0;
}

void print_usage(int status)
{
    say("\nUsage: FACETOR [Output filename] [Level]");
    say("\n");
    say("\n* [Output filename] --> Is the name of the DXF file to generate.");
    say("\n* [Level] --> Is a number in the range 1-7 which indicates the order of");
    say("\n              Complexity. Using 3 or 4 is enough and recomended.");
    say("\n");
    exit(status != 0 ? status : console_status());
}

int main(int argc, char **argv)
{
    host_arguments(argc, argv);
    host_console();

    // The version alone, without the banner, for scripts to read.
    if (argc >= 2 && strcmp(argv[1], "--version") == 0) {
        say("facetor " FACETOR_VERSION "\n");
        return console_status();
    }

    say("\nFACETOR DXF File Generator V" FACETOR_VERSION);
    say("\nBy the FACETOR developers, 2026");
    say("\nReport problems on the FACETOR issue tracker.");
    say("\n");

    if (argc >= 2 && (strcmp(argv[1], "-h") == 0 || strcmp(argv[1], "--help") == 0))
        print_usage(0);
    if (argc < 3)
        print_usage(1);
    // Read as atol reads it: blanks, a sign, then decimal digits up to the
    // first other character, and 0 without digits. strtol clamps a number
    // too large for a long instead of wrapping it into range.
    long level = strtol(argv[2], nullptr, 10);
    if (level < 1 || level > 7)
        print_usage(1);

    open_dxf(argv[1]);

    // The base pyramid: a triangle centred on the origin in the y = 0 plane,
    // one corner 50 out on the x axis, and the apex 75 up the y axis.
    p[0][0] = 50.0f;
    p[0][1] = 0.0f;
    p[0][2] = 0.0f;
    p[1][0] = -25.0f;
    p[1][1] = 0.0f;
    p[1][2] = -43.3f;
    p[2][0] = -25.0f;
    p[2][1] = 0.0f;
    p[2][2] = 43.3f;
    p[3][0] = 0.0f;
    p[3][1] = 75.0f;
    p[3][2] = 0.0f;

    say("\nCalculating");
    calc_piramid(p, static_cast<int>(level));
    close_dxf();

    char summary[64];
    snprintf(summary, sizeof summary, "\nNumber of Pyramids: %d\n\n", num);
    say("\nDone!");
    say(summary);
    return console_status();
}
