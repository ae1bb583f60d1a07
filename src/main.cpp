// facetor: writes a Sierpinski tetrahedron of the given level as a DXF file
// of 3DFACE entities.
//
//   facetor OUTPUT LEVEL
//   facetor -h | --help | --version
//
// Exit status 0 after a complete run and for -h, --help and --version; 1 for
// a usage error, an output file that cannot be created or written, or console
// output lost. The console (console.cpp) is standard output.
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
    const long level = strtol(argv[2], nullptr, 10);
    if (level < 1 || level > 7)
        refuse("LEVEL must be 1 to 7, not", argv[2]);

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
