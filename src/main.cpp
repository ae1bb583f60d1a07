// facetor: writes a Sierpinski tetrahedron of the given level as a DXF file
// of 3DFACE entities.
//
//   facetor [--] OUTPUT LEVEL
//   facetor -h | --help | --version
//
// Exit status 0 after a complete run and for -h, --help and --version; 1 for
// a usage error (an unknown option among them), an output file that cannot
// be created or written, or console output lost. A first argument that
// begins with '-' is an option, a lone '-' excepted; "--" before OUTPUT
// makes it a file name whatever it begins with. The console (console.cpp)
// is standard output, or standard error where OUTPUT names standard
// output's descriptor (output_file.h).
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "console.h"
#include "dxf_output.h"
#include "host.h"
#include "output_file.h"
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

int main(int argc, char **argv)
{
    host_start(argc, argv);

    // The arguments from first on are OUTPUT and LEVEL; a first argument
    // that begins with '-' is an option instead, unless it is "--", which
    // ends the options, or a lone "-", the file of that name.
    const int first = argc >= 2 && strcmp(argv[1], "--") == 0 ? 2 : 1;
    const char *option = first == 1 && argc >= 2 && argv[1][0] == '-' && argv[1][1] != '\0' ? argv[1] : nullptr;

    // The version alone, without the banner, for scripts to read.
    if (option != nullptr && strcmp(option, "--version") == 0) {
        say("facetor " FACETOR_VERSION "\n");
        return console_status();
    }

    // Read as atol reads it: blanks, a sign, then decimal digits up to the
    // first other character, and 0 without digits. strtol clamps a number
    // too large for a long instead of wrapping it into range.
    const bool complete = argc >= first + 2;
    const long level = complete ? strtol(argv[first + 1], nullptr, 10) : 0;
    const bool valid = level >= 1 && level <= 7;

    // A file that goes to standard output goes there alone: the console
    // moves to standard error before its first word. That is a name of
    // standard output's descriptor, decided as the output file decides it,
    // and only for a run that is to write it: a rejected command line
    // never looks at the file.
    if (option == nullptr && valid && output_is_standard_output(argv[first]))
        console_to_standard_error();

    say("\nFACETOR DXF File Generator V" FACETOR_VERSION);
    say("\nBy the FACETOR developers, 2026");
    say("\nReport problems on the FACETOR issue tracker.");
    say("\n");

    if (option != nullptr) {
        if (strcmp(option, "-h") == 0 || strcmp(option, "--help") == 0)
            print_usage(0);
        refuse("unknown option", option);
    }
    if (!complete)
        fail(BAD_COMMAND_LINE, argc < first + 1 ? "facetor: missing OUTPUT and LEVEL" : "facetor: missing LEVEL", 0);
    if (!valid)
        refuse("LEVEL must be 1 to 7, not", argv[first + 1]);

    open_dxf(argv[first]);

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
