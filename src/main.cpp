// facetor: writes a Sierpinski tetrahedron of the given level as a DXF file
// of 3DFACE entities, or as a mesh for printers and viewers.
//
//   facetor [--format=dxf|stl|obj|glb|3mf] [--size=MM] [--overlap=MM] [--] OUTPUT LEVEL
//   facetor -h | --help | --version
//
// Exit status 0 after a complete run and for -h, --help and --version; 1 for
// a usage error (an unknown option or a bad value among them), an output
// file that cannot be created or written, or console output lost. Every
// argument before OUTPUT that begins with '-' is an option, a lone '-'
// excepted; "--" ends them, so that OUTPUT may begin with '-'. An option
// given twice takes its last value. The form is --format's, otherwise the
// one OUTPUT's extension says (model.h). The console (console.cpp) is
// standard output, or standard error where OUTPUT names standard output's
// descriptor (output_file.h).
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "console.h"
#include "dxf_output.h"
#include "host.h"
#include "model.h"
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

// A length in millimetres: decimal digits with an optional point and
// fraction, after an optional sign; no exponent, no "inf" or "nan", no
// hexadecimal. Read as strtod reads it in the C locale, which facetor never
// leaves.
static bool read_length(const char *text, double *value)
{
    const char *c = text;
    if (*c == '+' || *c == '-')
        c++;
    size_t digits = 0;
    for (; *c >= '0' && *c <= '9'; c++)
        digits++;
    if (*c == '.')
        for (c++; *c >= '0' && *c <= '9'; c++)
            digits++;
    if (digits == 0 || *c != '\0')
        return false;
    *value = strtod(text, nullptr);
    return true;
}

// What an option's argument was: a setting taken, or what ends the run
// before OUTPUT is looked at (help, the version, or the words that refuse
// it).
enum OPTION { TAKEN, HELP, VERSION, REFUSED };

// The value after name and '=' in arg, or nullptr where arg is not that
// option.
static const char *value_of(const char *arg, const char *name)
{
    const size_t n = strlen(name);
    return strncmp(arg, name, n) == 0 && arg[n] == '=' ? arg + n + 1 : nullptr;
}

// Takes the setting arg gives; for one refused, why says so and shown is
// what it refuses: the value, or the whole argument.
static OPTION take_option(const char *arg, FORM *form, double *size, double *overlap, const char **why,
                          const char **shown)
{
    *shown = arg;
    if (strcmp(arg, "-h") == 0 || strcmp(arg, "--help") == 0)
        return HELP;
    if (strcmp(arg, "--version") == 0)
        return VERSION;
    const char *value;
    if ((value = value_of(arg, "--format")) != nullptr) {
        *shown = value;
        *form = form_named(value);
        *why = "--format must be dxf, stl, obj, glb or 3mf, not";
        return *form != FORMS ? TAKEN : REFUSED;
    }
    if ((value = value_of(arg, "--size")) != nullptr) {
        *shown = value;
        *why = "--size must be a length in millimetres from 1 to 1000000, not";
        return read_length(value, size) && *size >= MODEL_SIZE_MIN && *size <= MODEL_SIZE_MAX ? TAKEN : REFUSED;
    }
    if ((value = value_of(arg, "--overlap")) != nullptr) {
        *shown = value;
        *why = "--overlap must be a length in millimetres from 0 to 1000000, not";
        return read_length(value, overlap) && *overlap >= 0.0 && *overlap <= MODEL_OVERLAP_MAX ? TAKEN : REFUSED;
    }
    if (strcmp(arg, "--format") == 0)
        *why = "--format takes its form after '=', as --format=stl, not";
    else if (strcmp(arg, "--size") == 0)
        *why = "--size takes its millimetres after '=', as --size=120, not";
    else if (strcmp(arg, "--overlap") == 0)
        *why = "--overlap takes its millimetres after '=', as --overlap=1, not";
    else
        *why = "unknown option";
    return REFUSED;
}

int main(int argc, char **argv)
{
    host_start(argc, argv);

    // The options come first, an option given twice taking its last value,
    // until "--", which ends them, or an argument that does not begin with
    // '-' or is a lone "-", the file of that name; from first on are OUTPUT
    // and LEVEL. The first option that is no setting (help, the version, or
    // one refused) ends the options, and the run, after the banner.
    FORM form = FORMS;
    double size = 0.0, overlap = 0.0;
    int first = 1;
    const char *option = nullptr, *why = nullptr, *shown = nullptr;
    OPTION said = TAKEN;
    for (; first < argc && option == nullptr; first++) {
        const char *arg = argv[first];
        if (strcmp(arg, "--") == 0) {
            first++;
            break;
        }
        if (arg[0] != '-' || arg[1] == '\0')
            break;
        said = take_option(arg, &form, &size, &overlap, &why, &shown);
        if (said != TAKEN)
            option = arg;
    }

    // The version alone, without the banner, for scripts to read.
    if (said == VERSION) {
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

    if (said == HELP)
        print_usage(0);
    if (said == REFUSED)
        refuse(why, shown);
    if (!complete)
        fail(BAD_COMMAND_LINE, argc < first + 1 ? "facetor: missing OUTPUT and LEVEL" : "facetor: missing LEVEL", 0);
    if (!valid)
        refuse("LEVEL must be 1 to 7, not", argv[first + 1]);

    choose_model(form != FORMS ? form : form_of_name(argv[first]), static_cast<int>(level), base, size, overlap);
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
