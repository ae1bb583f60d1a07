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
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dxf_output.h"
#include "subdivision.h"

PIRAMID p;

void print_error(const char *name, int err)
{
    fprintf(stderr, "facetor: %s: %s\n", name, strerror(err));
}

// The exit status of a run that got this far: 1 if any of the console text
// could not be written.
static int console_status()
{
    if (fflush(stdout) != 0 || ferror(stdout)) {
        print_error("standard output", errno);
        return 1;
    }
    return 0;
}

void print_usage(int status)
{
    printf("\nUsage: FACETOR [Output filename] [Level]");
    printf("\n");
    printf("\n* [Output filename] --> Is the name of the DXF file to generate.");
    printf("\n* [Level] --> Is a number in the range 1-7 which indicates the order of");
    printf("\n              Complexity. Using 3 or 4 is enough and recomended.");
    printf("\n");
    exit(status != 0 ? status : console_status());
}

int main(int argc, char **argv)
{
    // The version alone, without the banner, for scripts to read.
    if (argc >= 2 && strcmp(argv[1], "--version") == 0) {
        printf("facetor %s\n", FACETOR_VERSION);
        return console_status();
    }

    printf("\nFACETOR DXF File Generator V%s", FACETOR_VERSION);
    printf("\nBy the FACETOR developers, 2026");
    printf("\nReport problems on the FACETOR issue tracker.");
    printf("\n");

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

    // The base pyramid: a triangle of circumradius 50 centred on the origin
    // in the y = 0 plane, and the apex 75 up the y axis.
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

    printf("\nCalculating");
    calc_piramid(p, static_cast<int>(level));
    close_dxf();

    printf("\nDone!");
    printf("\nNumber of Pyramids: %d\n\n", num);
    return console_status();
}
