#include "model.h"

#include <cstdint>
#include <cstring>

#include "subdivision.h"

static const char *const form_words[FORMS] = {"dxf", "stl", "obj", "glb", "3mf"};

// a and b are the same word, ASCII letters in either case.
static bool same_word(const char *a, const char *b, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        char c = a[i];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (c != b[i])
            return false;
    }
    return b[n] == '\0';
}

FORM form_named(const char *word)
{
    const size_t n = strlen(word);
    for (int f = 0; f < FORMS; f++)
        if (same_word(word, form_words[f], n))
            return static_cast<FORM>(f);
    return FORMS;
}

FORM form_of_name(const char *name)
{
    const char *part = name;
    for (const char *c = name; *c != '\0'; c++)
        if (*c == '/' || *c == '\\')
            part = c + 1;
    size_t end = strlen(part);
    while (end > 0 && (part[end - 1] == '.' || part[end - 1] == ' '))
        end--;
    size_t start = 0;
    while (start < end && part[start] == '.')
        start++;
    const char *dot = nullptr;
    for (size_t i = start; i < end; i++)
        if (part[i] == '.')
            dot = part + i;
    if (dot == nullptr)
        return FORM_DXF;
    const size_t n = static_cast<size_t>(part + end - (dot + 1));
    for (int f = FORM_STL; f < FORMS; f++)
        if (same_word(dot + 1, form_words[f], n))
            return static_cast<FORM>(f);
    return FORM_DXF;
}

double square_root(double x)
{
    if (!(x > 0.0))
        return 0.0;
    // Halving the exponent gives a start within a factor of two; each of
    // Newton's steps then doubles the correct bits, 53 after six.
    uint64_t bits;
    memcpy(&bits, &x, sizeof bits);
    bits = (bits >> 1) + (UINT64_C(1023) << 51);
    double r;
    memcpy(&r, &bits, sizeof r);
    for (int i = 0; i < 6; i++)
        r = (r + x / r) / 2.0;
    return r;
}

static FORM form = FORM_DXF;
static int level;
static PIRAMID base;
static bool exact = true;
// Each coordinate is multiplied by scale, then corner i's own offset[i] is
// added: every leaf is its parent's shape at half the size, so a corner of
// any leaf lies in the same direction from that leaf's centre as the same
// corner of the base does from the base's.
static double scale = 1.0;
static double offset[4][3];

void choose_model(FORM chosen, int chosen_level, const PIRAMID chosen_base, double size, double overlap)
{
    form = chosen;
    level = chosen_level;
    double low[3], high[3], centre[3] = {0.0, 0.0, 0.0};
    for (int a = 0; a < 3; a++) {
        low[a] = high[a] = chosen_base[0][a];
        for (int i = 0; i < 4; i++) {
            copypoint(base[i], chosen_base[i]);
            if (chosen_base[i][a] < low[a])
                low[a] = chosen_base[i][a];
            if (chosen_base[i][a] > high[a])
                high[a] = chosen_base[i][a];
            centre[a] += chosen_base[i][a] / 4.0;
        }
    }
    // The leaves reach the base's corners, and no further.
    double extent = 0.0;
    for (int a = 0; a < 3; a++)
        if (high[a] - low[a] > extent)
            extent = high[a] - low[a];
    scale = size > 0.0 ? size / extent : 1.0;
    for (int i = 0; i < 4; i++) {
        double out[3], length = 0.0;
        for (int a = 0; a < 3; a++) {
            out[a] = chosen_base[i][a] - centre[a];
            length += out[a] * out[a];
        }
        length = square_root(length);
        for (int a = 0; a < 3; a++)
            offset[i][a] = out[a] / length * overlap;
    }
    exact = size <= 0.0 && overlap == 0.0;
}

FORM model_form() { return form; }

int model_level() { return level; }

bool model_is_exact() { return exact; }

void shape_leaf(const PIRAMID leaf, PIRAMID out)
{
    UNROLL(4)
    for (int i = 0; i < 4; i++) {
        UNROLL(3)
        for (int a = 0; a < 3; a++)
            out[i][a] = static_cast<float>(static_cast<double>(leaf[i][a]) * scale + offset[i][a]);
    }
}

static void (*shaped_use)(const PIRAMID leaf);

static void use_shaped(const PIRAMID leaf)
{
    PIRAMID room;
    shaped_use(as_written(leaf, room));
}

void each_shaped_leaf(void (*use)(const PIRAMID leaf))
{
    shaped_use = use;
    each_leaf(base, level, use_shaped);
}
