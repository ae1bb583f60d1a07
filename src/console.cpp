// The console. Its text is a log of the run and goes to standard output, or
// to standard error where the file itself goes to standard output; why a
// run failed goes to standard error as one line "facetor: NAME: reason".
// A console that is lost (a closed pipe, a full disk, a closed descriptor)
// ends the run with status 1, but only once the file is written whole.
#include "console.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host.h"

// Whether the console is standard error rather than standard output.
static bool on_standard_error;

static FILE *console() { return on_standard_error ? stderr : stdout; }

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
    FILE *out = console();
    // A progress dot goes by the cheaper single-character path.
    const int put = text[0] != '\0' && text[1] == '\0' ? putc(text[0], out) : fputs(text, out);
    if (put == EOF)
        lose_console();
}

// Also before a line on standard error, so that where the console and
// standard error are one terminal, pipe or file the two come in the order
// they were made.
void flush_console()
{
    if (fflush(console()) != 0)
        lose_console();
}

void console_to_standard_error()
{
    // Line by line, as standard output is on a terminal: a dot at a time
    // would cost a write each.
    static char buffer[BUFSIZ];
    setvbuf(stderr, buffer, _IOLBF, sizeof buffer);
    on_standard_error = true;
}

int console_status()
{
    flush_console();
    if (console_lost == 0 && ferror(console()))
        console_lost = EIO;
    if (console_lost != 0) {
        print_error(on_standard_error ? "standard error" : "standard output", strerror(console_lost));
        return 1;
    }
    return 0;
}

// The length of the UTF-8 character that s begins with; 0 where it begins
// none: a byte that cannot begin one (a continuation byte, 0xC0, 0xC1, 0xF5
// to 0xFF), an overlong form, a surrogate, a code point past U+10FFFF, or a
// character cut short.
static size_t character_at(const unsigned char *s)
{
    if (s[0] < 0x80)
        return 1;
    size_t n;
    unsigned char low = 0x80, high = 0xBF;
    if (s[0] >= 0xC2 && s[0] <= 0xDF) {
        n = 2;
    } else if (s[0] >= 0xE0 && s[0] <= 0xEF) {
        n = 3;
        low = s[0] == 0xE0 ? 0xA0 : 0x80;
        high = s[0] == 0xED ? 0x9F : 0xBF;
    } else if (s[0] >= 0xF0 && s[0] <= 0xF4) {
        n = 4;
        low = s[0] == 0xF0 ? 0x90 : 0x80;
        high = s[0] == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    if (s[1] < low || s[1] > high)
        return 0;
    // Each byte checked is a continuation byte, never the end of the name.
    for (size_t k = 2; k < n; k++)
        if (s[k] < 0x80 || s[k] > 0xBF)
            return 0;
    return n;
}

// Whether the bytes at s are spelt out: what a terminal acts on (the C0
// controls and DEL, the C1 controls as UTF-8 spells them, 0xC2 0x80 to
// 0xC2 0x9F) and every byte that is no part of a UTF-8 character, which a
// terminal may take for a control of its own (a lone 0x9B is the 8-bit
// CSI). n is set to the bytes that go together: a character's, or one byte.
static bool spelt_out(const unsigned char *s, size_t *n)
{
    const size_t len = character_at(s);
    *n = len != 0 ? len : 1;
    return len == 0 || s[0] < 0x20 || s[0] == 0x7F || (s[0] == 0xC2 && s[1] <= 0x9F);
}

// Whether name is shown as it is: no byte of it is spelt out.
static bool plain_text(const char *name)
{
    const unsigned char *s = reinterpret_cast<const unsigned char *>(name);
    for (size_t i = 0, n = 0; s[i] != '\0'; i += n)
        if (spelt_out(s + i, &n))
            return false;
    return true;
}

char *quote_name(const char *name, char *out, size_t size)
{
    const unsigned char *s = reinterpret_cast<const unsigned char *>(name);
    const bool plain = plain_text(name);
    size_t len = 0;
    auto add = [&](const char *text) {
        for (; *text != '\0' && len + 1 < size; text++)
            out[len++] = *text;
    };
    if (plain) {
        add(name);
    } else {
        // In single quotes, where a shell takes every byte as it is but the
        // quote itself ('\''), and each byte spelt out as $'\n' or $'\033'.
        add("'");
        for (size_t i = 0, n = 0; s[i] != '\0';) {
            if (!spelt_out(s + i, &n)) {
                for (; n > 0; n--, i++) {
                    const char c[2] = {static_cast<char>(s[i]), '\0'};
                    add(s[i] == '\'' ? "'\\''" : c);
                }
                continue;
            }
            add("'$'");
            for (; s[i] != '\0' && spelt_out(s + i, &n); i += n)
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

void print_usage(int status)
{
    say("\nUsage: FACETOR [Output filename] [Level]");
    say("\n");
    say("\n* [Output filename] --> Is the name of the DXF file to generate.");
    say("\n* [Level] --> Is a number in the range 1-7 which indicates the order of");
    say("\n              Complexity. Using 3 or 4 is enough and recomended.");
    say("\n");
    say("\nOptions, before [Output filename]:");
    say("\n* --format=dxf|stl|obj|glb|3mf --> The file's form; without it, the name's");
    say("\n              extension says: .stl, .obj, .glb or .3mf, in any case; DXF otherwise.");
    say("\n* --size=MM --> The model's longest extent in millimetres; 86.6 without it.");
    say("\n* --overlap=MM --> Moves each pyramid's corners out by MM, so that the pyramids");
    say("\n              print as one piece; 0 without it.");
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
        exit(1);
    }
    exit(1);
}

void refuse(const char *words, const char *argument)
{
    static char why[600], quoted[512];
    quote_name(argument, quoted, sizeof quoted);
    // A plain argument in quotes of its own, even where it is cut short to
    // fit; a quoted one has them already.
    const bool plain = plain_text(argument);
    snprintf(why, sizeof why, plain ? "facetor: %s '%s'" : "facetor: %s %s", words, quoted);
    fail(BAD_COMMAND_LINE, why, 0);
}
