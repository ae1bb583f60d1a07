// facetor: writes a Sierpinski tetrahedron of the given level as a DXF file
// of 3DFACE entities.
//
//   facetor OUTPUT LEVEL
//   facetor -h | --help | --version
//
// Exit status 0 after a complete run and for -h, --help and --version; 1 for
// a usage error, an output file that cannot be created or written, or console
// output lost. The console text goes to standard output; why a run failed
// goes to standard error, as one line "facetor: NAME: reason". The console
// text is a log of the run, the file is its result: a console that is lost
// (a closed pipe, a full disk, a closed descriptor) ends the run with status
// 1 only once the file is written whole.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "console.h"
#include "dxf_output.h"
#include "host.h"
#include "subdivision.h"

PIRAMID p;

// The base pyramid: a triangle centred on the origin in the y = 0 plane,
// one corner 50 out on the x axis, and the apex 75 up the y axis.
static const PIRAMID base = {
    {50.0f, 0.0f, 0.0f},
    {-25.0f, 0.0f, -43.3f},
    {-25.0f, 0.0f, 43.3f},
    {0.0f, 75.0f, 0.0f},
};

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

// The console's text so far is written out before a line on standard
// error, so that on a terminal the two come in the order they were made.
static void flush_console()
{
    if (fflush(stdout) != 0)
        lose_console();
}

// Bytes a terminal acts on: the C0 controls and DEL, and the C1 controls
// as UTF-8 spells them (0xC2 0x80 to 0xC2 0x9F).
static size_t control_at(const unsigned char *s)
{
    if (s[0] == '\0')
        return 0;
    if (s[0] < 0x20 || s[0] == 0x7F)
        return 1;
    return s[0] == 0xC2 && s[1] >= 0x80 && s[1] <= 0x9F ? 2 : 0;
}

char *quote_name(const char *name, char *out, size_t size)
{
    const unsigned char *s = reinterpret_cast<const unsigned char *>(name);
    bool plain = true;
    for (size_t i = 0; s[i] != '\0' && plain; i++)
        plain = control_at(s + i) == 0;
    size_t len = 0;
    auto add = [&](const char *text) {
        for (; *text != '\0' && len + 1 < size; text++)
            out[len++] = *text;
    };
    if (plain) {
        add(name);
    } else {
        // In single quotes, where a shell takes every byte as it is but the
        // quote itself ('\''), and each control as $'\n' or $'\033'.
        add("'");
        for (size_t i = 0; s[i] != '\0';) {
            if (control_at(s + i) == 0) {
                const char c[2] = {static_cast<char>(s[i]), '\0'};
                add(s[i] == '\'' ? "'\\''" : c);
                i++;
                continue;
            }
            add("'$'");
            for (size_t n; (n = control_at(s + i)) != 0; i += n)
                for (size_t k = 0; k < n; k++) {
                    static const char named[] = "\a\b\t\n\v\f\r";
                    static const char letter[] = "abtnvfr";
                    const unsigned char c = s[i + k];
                    const char *at = strchr(named, c);
                    char esc[6];
                    if (at != nullptr)
                        snprintf(esc, sizeof esc, "\\%c", letter[at - named]);
                    else
                        snprintf(esc, sizeof esc, "\\%03o", c);
                    add(esc);
                }
            add("''");
        }
        add("'");
    }
    out[len] = '\0';
    return out;
}

void print_error(const char *name, const char *reason)
{
    flush_console();
    static char quoted[4096], line[4200];
    snprintf(line, sizeof line, "facetor: %s: %s", quote_name(name, quoted, sizeof quoted), reason);
    host_error_line(line);
}

// The exit status of a run that got this far: 1 if any of the console text
// could not be written.
static int console_status()
{
    flush_console();
    if (console_lost == 0 && ferror(stdout))
        console_lost = EIO;
    if (console_lost != 0) {
        print_error("standard output", strerror(console_lost));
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

void fail(FAILURE what, const char *name, int err)
{
    switch (what) {
    case BAD_COMMAND_LINE:
        flush_console();
        host_error_line(name);
        print_usage(1);
    case CANNOT_OPEN:
        say("\nCannot open output file.\n");
        print_error(name, strerror(err));
        print_usage(1);
    case CANNOT_WRITE:
        say("\nCannot write output file.\n");
        print_error(name, strerror(err));
        flush_console();
        exit(1);
    }
    exit(1);
}

int main(int argc, char **argv)
{
    host_start(argc, argv);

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
        fail(BAD_COMMAND_LINE, argc < 2 ? "facetor: missing OUTPUT and LEVEL" : "facetor: missing LEVEL", 0);
    // Read as atol reads it: blanks, a sign, then decimal digits up to the
    // first other character, and 0 without digits. strtol clamps a number
    // too large for a long instead of wrapping it into range.
    long level = strtol(argv[2], nullptr, 10);
    if (level < 1 || level > 7) {
        static char why[600], quoted[512];
        quote_name(argv[2], quoted, sizeof quoted);
        const bool plain = strcmp(quoted, argv[2]) == 0;
        snprintf(why, sizeof why, plain ? "facetor: LEVEL must be 1 to 7, not '%s'" : "facetor: LEVEL must be 1 to 7, not %s",
                 quoted);
        fail(BAD_COMMAND_LINE, why, 0);
    }

    open_dxf(argv[1]);

    for (int i = 0; i < 4; i++)
        copypoint(p[i], base[i]);

    say("\nCalculating");
    calc_piramid(p, static_cast<int>(level));
    close_dxf();

    char summary[64];
    snprintf(summary, sizeof summary, "\nNumber of Pyramids: %d\n\n", num);
    say("\nDone!");
    say(summary);
    return console_status();
}
