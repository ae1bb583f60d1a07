// Streaming DXF writer: no drawing is held in memory, only the ENTITIES
// section is written (no HEADER, TABLES or BLOCKS), and the only entity is the
// 3DFACE, a flat area with three or four corners; facetor repeats the third
// corner as the fourth, which makes every face a triangle.
//
// All bytes go through one buffer: reserve() makes room and gives the place
// to write at, put() and put_span() append there, commit() records how far
// the buffer is filled, and flush_dxf() hands it to the output file, whose
// failure ends the run. The appending functions work on a cursor of their
// own rather than on the buffer's fill mark, which keeps the cursor in a
// register through the hundreds of small copies that make one leaf.
#include "dxf_output.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "console.h"
#include "output_file.h"
#include "subdivision.h"

// The name the file was opened by, for the messages about it.
static const char *dxf_name;

// DXF text files end every line with CR LF, whatever the host's convention,
// so the file is opened in binary mode and CR LF is part of every line below.
#define EOL "\r\n"

// The fixed texts of the layout. A DXF group is two lines, its code
// right-aligned in three columns and its value; group code 0 starts an
// entity or a section's end.
// Group 0 SECTION, group 2 ENTITIES, and the group code of the first entity.
#define SECTION_START "  0" EOL "SECTION" EOL "  2" EOL "ENTITIES" EOL "  0" EOL
// The value of the group 0 that starts each face.
#define FACE_START "3DFACE" EOL
// The group code of the entity that follows: the next 3DFACE or ENDSEC.
#define FACE_END "  0" EOL
// The section's end and the file's.
#define SECTION_END "ENDSEC" EOL "  0" EOL "EOF" EOL
// The coordinate groups of corner 0: X, Y and Z; corner j has 10 + j,
// 20 + j and 30 + j, its j in the code's last column.
#define GROUP_X " 10" EOL
#define GROUP_Y " 20" EOL
#define GROUP_Z " 30" EOL

#define LENGTH(literal) (sizeof literal - 1)

// A corner goes into the buffer through put_span<BLOCK>(), which may copy up
// to BLOCK bytes past what it appends, into the slack behind the buffer.
enum { OUT_SIZE = DXF_BUFFER, BLOCK = 64 };
static char out[OUT_SIZE + BLOCK];
static size_t used;

// Drops what was written, so that the name is left as it was before the run.
[[noreturn]] static void cannot_write(int err)
{
    output_abandon();
    fail(CANNOT_WRITE, dxf_name, err);
}

// Hands the gathered bytes to the file.
static void flush_dxf()
{
    if (used > 0) {
        const int err = output_write(out, used);
        if (err != 0)
            cannot_write(err);
    }
    used = 0;
}

// Where n more bytes can be written, flushing the buffer first if they would
// not fit.
static char *reserve(size_t n)
{
    if (used + n > OUT_SIZE)
        flush_dxf();
    return out + used;
}

// The buffer is filled up to at.
static void commit(const char *at)
{
    used = static_cast<size_t>(at - out);
}

// Appends n bytes at at, in reserved room. Returns the end of the copy.
static char *put(char *at, const char *s, size_t n)
{
    memcpy(at, s, n);
    return at + n;
}

#define PUT(at, literal) put(at, literal, LENGTH(literal))

// A whole fixed text, header or trailer, through the buffer.
#define WRITE(literal) commit(PUT(reserve(LENGTH(literal)), literal))

// put() for a source, and a destination, that reach SPAN bytes far: a text
// no longer than that goes as one fixed-size copy, far cheaper than a copy of
// variable length.
template <size_t SPAN> static char *put_span(char *at, const char *s, size_t n)
{
    if (n <= SPAN)
        memcpy(at, s, SPAN);
    else
        memcpy(at, s, n);
    return at + n;
}

// The few hundred distinct values of a model are formatted once each (see
// value_text), so the C library's own "%f", the definition of the format,
// costs nothing measurable.
size_t format_value(float v, char *text)
{
    return static_cast<size_t>(snprintf(text, VALUE_TEXT_MAX, "%f", static_cast<double>(v)));
}

// A group code's line.
constexpr size_t GROUP_LEN = LENGTH(GROUP_X);
// Where a group code's corner digit stands in its line.
constexpr size_t CORNER_DIGIT = LENGTH(" 10") - 1;
// The longest value's line: the longest "%f" text and CR LF.
constexpr size_t VALUE_LEN = VALUE_TEXT_MAX - 1 + LENGTH(EOL);
constexpr size_t CORNER_MAX = 3 * (GROUP_LEN + VALUE_LEN);
// The longest text of one leaf: four faces, each its start, four corners
// and its end.
constexpr size_t LEAF_MAX = 4 * (LENGTH(FACE_START) + 4 * CORNER_MAX + LENGTH(FACE_END));

// The text of each coordinate value already met, "%f" and CR LF, keyed by the
// value's bit pattern. A level-7 file holds under seven hundred distinct
// values but writes each of them over a thousand times.
struct VALUE_TEXT {
    uint32_t bits;
    uint32_t len; // 0: slot unused
    char text[56];
};
static_assert(sizeof(VALUE_TEXT::text) >= VALUE_LEN + 1, "room for any value, CR LF and the NUL");
static_assert(sizeof(VALUE_TEXT) == 64, "a slot is found by a shift");

enum { CACHE_BITS = 11, CACHE_SLOTS = 1 << CACHE_BITS };
static VALUE_TEXT cache[CACHE_SLOTS];
// The cache takes values until it is three quarters full, so that a search
// always ends at an unused slot within a few probes; the text of any further
// value is made each time, in spare.
static int cached;
static VALUE_TEXT spare;

// The text of v, valid until the next call.
static const VALUE_TEXT *value_text(float v)
{
    uint32_t bits;
    memcpy(&bits, &v, sizeof bits);
    uint32_t slot = (bits * 2654435761u) >> (32 - CACHE_BITS);
    while (cache[slot].len != 0) {
        if (cache[slot].bits == bits)
            return &cache[slot];
        slot = (slot + 1) % CACHE_SLOTS;
    }
    VALUE_TEXT *e = &spare;
    if (cached < CACHE_SLOTS / 4 * 3) {
        e = &cache[slot];
        cached++;
    }
    size_t n = format_value(v, e->text);
    memcpy(e->text + n, EOL, LENGTH(EOL));
    e->bits = bits;
    e->len = static_cast<uint32_t>(n + LENGTH(EOL));
    return e;
}

// One vertex of kk as a 3DFACE corner: six lines, group code 10 + j and DXF
// X, 20 + j and DXF Y, 30 + j and DXF Z, for corner j. DXF X is the
// pyramid's z, DXF Y its x and DXF Z its y, so the apex (+y) points up (+Z)
// and the base lies in the DXF XY plane. Each leaf's vertices are written
// out once, for corner 0; digit[] says where the j of each group code stands.
struct CORNER_TEXT {
    char text[CORNER_MAX + BLOCK];
    size_t len;
    size_t digit[3];
};
static CORNER_TEXT corner[4];

static void make_corner(int n)
{
    static const char group[3][GROUP_LEN + 1] = {GROUP_X, GROUP_Y, GROUP_Z};
    const float dxf_xyz[3] = {kk[n][2], kk[n][0], kk[n][1]};
    CORNER_TEXT *c = &corner[n];
    size_t len = 0;
    UNROLL(3)
    for (int axis = 0; axis < 3; axis++) {
        const VALUE_TEXT *v = value_text(dxf_xyz[axis]);
        c->digit[axis] = len + CORNER_DIGIT;
        char *at = put(c->text + len, group[axis], GROUP_LEN);
        // Values are short, and both texts have room for 16 bytes.
        at = put_span<16>(at, v->text, v->len);
        len = static_cast<size_t>(at - c->text);
    }
    c->len = len;
}

// Corner j of the current 3DFACE, from vertex n of kk, written at at.
// Returns the end of what it wrote.
static char *write_point(char *at, int n, int j)
{
    const CORNER_TEXT *c = &corner[n];
    const char digit = static_cast<char>('0' + j);
    char *end = put_span<BLOCK>(at, c->text, c->len);
    at[c->digit[0]] = digit;
    at[c->digit[1]] = digit;
    at[c->digit[2]] = digit;
    return end;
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
    dxf_name = filename;
    used = 0;
    const int err = output_open(filename);
    if (err != 0) {
        output_abandon();
        fail(CANNOT_OPEN, filename, err);
    }
    WRITE(SECTION_START);
}

// The loops are unrolled so that every corner number and vertex is a
// constant: that takes a third off the instructions of a leaf.
void write_dxf_faces()
{
    UNROLL(4)
    for (int n = 0; n < 4; n++)
        make_corner(n);
    char *at = reserve(LEAF_MAX);
    UNROLL(4)
    for (const int *f : face) {
        at = PUT(at, FACE_START);
        UNROLL(4)
        for (int j = 0; j < 4; j++)
            at = write_point(at, f[j], j);
        at = PUT(at, FACE_END);
    }
    commit(at);
}

void close_dxf()
{
    WRITE(SECTION_END);
    flush_dxf();
    const int err = output_commit();
    if (err != 0)
        cannot_write(err);
}
