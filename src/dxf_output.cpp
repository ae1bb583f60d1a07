// Streaming DXF writer: no drawing is held in memory, only the ENTITIES
// section is written (no HEADER, TABLES or BLOCKS), and the only entity is the
// 3DFACE, a flat area with three or four corners; facetor repeats the third
// corner as the fourth, which makes every face a triangle.
//
// All bytes go through one buffer: reserve() makes room, put() and
// put_block() append, and flush_dxf() hands the buffer to the stream and
// checks that it was taken whole.
#include "dxf_output.h"

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "subdivision.h"

FILE *dxf;

// DXF text files end every line with CR LF, whatever the host's convention,
// so the file is opened in binary mode and CR LF is part of every line below.
#define EOL "\r\n"

// put_block() may copy up to BLOCK bytes past what it appends, into the
// slack behind the buffer.
enum { OUT_SIZE = 1 << 18, BLOCK = 64 };
static char out[OUT_SIZE + BLOCK];
static size_t used;

[[noreturn]] static void cannot_write()
{
    printf("\nCannot write output file.\n");
    exit(1);
}

static void flush_dxf()
{
    if (used > 0 && fwrite(out, 1, used, dxf) != used)
        cannot_write();
    used = 0;
}

// Makes room for n more bytes.
static void reserve(size_t n)
{
    if (used + n > OUT_SIZE)
        flush_dxf();
}

// Appends n bytes, for which room was reserved.
static void put(const char *s, size_t n)
{
    memcpy(out + used, s, n);
    used += n;
}

#define PUT(literal) put(literal, sizeof literal - 1)

// put() for a source that can be read BLOCK bytes far: a short text goes as
// one fixed-size copy, which is far cheaper than a copy of variable length.
static void put_block(const char *s, size_t n)
{
    if (n <= BLOCK)
        memcpy(out + used, s, BLOCK);
    else
        memcpy(out + used, s, n);
    used += n;
}

size_t format_value(float v, char *text)
{
    std::to_chars_result r = std::to_chars(text, text + VALUE_TEXT_MAX, static_cast<double>(v),
                                           std::chars_format::fixed, 6);
    return static_cast<size_t>(r.ptr - text);
}

// The text of each coordinate value already met, "%f" and CR LF, keyed by the
// value's bit pattern. A level-7 file holds under seven hundred distinct
// values but writes each of them over a thousand times.
struct VALUE_TEXT {
    uint32_t bits;
    uint32_t len; // 0: slot unused
    char text[VALUE_TEXT_MAX + 2];
};

enum { CACHE_BITS = 11, CACHE_SLOTS = 1 << CACHE_BITS };
static VALUE_TEXT cache[CACHE_SLOTS];

// The text of v: its cache slot, or spare, filled, once the cache is full.
static const VALUE_TEXT *value_text(float v, VALUE_TEXT *spare)
{
    uint32_t bits;
    memcpy(&bits, &v, sizeof bits);
    uint32_t slot = (bits * 2654435761u) >> (32 - CACHE_BITS);
    VALUE_TEXT *e = spare;
    for (int probe = 0; probe < CACHE_SLOTS; probe++) {
        if (cache[slot].len == 0) {
            e = &cache[slot];
            break;
        }
        if (cache[slot].bits == bits)
            return &cache[slot];
        slot = (slot + 1) % CACHE_SLOTS;
    }
    size_t n = format_value(v, e->text);
    memcpy(e->text + n, EOL, 2);
    e->bits = bits;
    e->len = static_cast<uint32_t>(n + 2);
    return e;
}

// One vertex of kk as a 3DFACE corner: six lines, group code 10 + j and DXF
// X, 20 + j and DXF Y, 30 + j and DXF Z, for corner j. DXF X is the
// pyramid's z, DXF Y its x and DXF Z its y, so the apex (+y) points up (+Z)
// and the base lies in the DXF XY plane. The text is made once per leaf for
// corner 0; digit[] says where the j of each group code stands.
struct CORNER_TEXT {
    char text[3 * (5 + VALUE_TEXT_MAX + 2) + BLOCK];
    size_t len;
    size_t digit[3];
};
static CORNER_TEXT corner[4];
static VALUE_TEXT spare[3];

// The longest text of one leaf: four faces, each "3DFACE", four corners and
// the closing group code.
enum { LEAF_MAX = 4 * (8 + 4 * 3 * (5 + VALUE_TEXT_MAX + 2) + 5) };

static void make_corner(int n)
{
    // Group codes are right-aligned in three columns.
    static const char group[3][6] = {" 10" EOL, " 20" EOL, " 30" EOL};
    const float dxf_xyz[3] = {kk[n][2], kk[n][0], kk[n][1]};
    CORNER_TEXT *c = &corner[n];
    size_t len = 0;
    for (int axis = 0; axis < 3; axis++) {
        const VALUE_TEXT *v = value_text(dxf_xyz[axis], &spare[axis]);
        memcpy(c->text + len, group[axis], 5);
        c->digit[axis] = len + 2;
        len += 5;
        // A value's text is short: copy 16 bytes whatever its length.
        if (v->len <= 16)
            memcpy(c->text + len, v->text, 16);
        else
            memcpy(c->text + len, v->text, v->len);
        len += v->len;
    }
    c->len = len;
}

// Corner j of the current 3DFACE, from vertex n of kk.
static void write_point(int n, int j)
{
    const CORNER_TEXT *c = &corner[n];
    char *at = out + used;
    put_block(c->text, c->len);
    for (size_t d : c->digit)
        at[d] = static_cast<char>('0' + j);
}

// The vertices of kk that make each face's corners 0 to 3; the fourth corner
// repeats the third.
static const int face[4][4] = {
    {0, 1, 2, 2},
    {0, 1, 3, 3},
    {0, 2, 3, 3},
    {1, 2, 3, 3},
};

void open_dxf(const char *filename)
{
    dxf = fopen(filename, "wb");
    if (dxf == nullptr) {
        printf("\nCannot open output file.\n");
        print_usage(1);
    }
    // The stream only passes on what the buffer has already gathered.
    setvbuf(dxf, nullptr, _IONBF, 0);
    // Group 0 SECTION, group 2 ENTITIES, and the group code of the first entity.
    reserve(64);
    PUT("  0" EOL "SECTION" EOL "  2" EOL "ENTITIES" EOL "  0" EOL);
}

void write_dxf_faces()
{
    for (int n = 0; n < 4; n++)
        make_corner(n);
    reserve(LEAF_MAX);
    for (const int *f : face) {
        PUT("3DFACE" EOL);
        for (int j = 0; j < 4; j++)
            write_point(f[j], j);
        // The group code of the entity that follows: the next 3DFACE or ENDSEC.
        PUT("  0" EOL);
    }
}

void close_dxf()
{
    reserve(64);
    PUT("ENDSEC" EOL "  0" EOL "EOF" EOL);
    flush_dxf();
    if (fclose(dxf) != 0)
        cannot_write();
    dxf = nullptr;
}
