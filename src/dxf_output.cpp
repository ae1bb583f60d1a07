// Streaming DXF writer: no drawing is held in memory, only the ENTITIES
// section is written (no HEADER, TABLES or BLOCKS), and the only entity is the
// 3DFACE, a flat area with three or four corners; facetor repeats the third
// corner as the fourth, which makes every face a triangle.
//
// All bytes go through the file's one buffer (file_stream.h):
// stream_reserve() makes room and gives the place to write at, put() and
// put_span() append there, and stream_commit() records how far the buffer
// is filled. The appending functions work on a cursor of their own rather
// than on the buffer's fill mark, which keeps the cursor in a register
// through the hundreds of small copies that make one leaf.
//
// The other forms are written by mesh_output.cpp, which open_dxf,
// write_dxf_faces and close_dxf hand over to for them.
#include "dxf_output.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "file_stream.h"
#include "mesh_output.h"
#include "model.h"
#include "subdivision.h"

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

// A corner goes into the buffer through put_span<BLOCK>(), which may copy up
// to BLOCK bytes past what it appends, into the slack behind the buffer.
enum { BLOCK = STREAM_SLACK };
static_assert(static_cast<size_t>(DXF_BUFFER) == STREAM_BUFFER, "the DXF is gathered in the file's buffer");

// The form of the open file.
static FORM form;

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
// values but writes each of them over a thousand times; grown for printing
// (--overlap), each corner of a leaf has an offset of its own, and a
// level-7 model has about 2,300, all of which the cache takes.
struct VALUE_TEXT {
    uint32_t bits;
    uint32_t len; // 0: slot unused
    char text[56];
};
static_assert(sizeof(VALUE_TEXT::text) >= VALUE_LEN + 1, "room for any value, CR LF and the NUL");
static_assert(sizeof(VALUE_TEXT) == 64, "a slot is found by a shift");

enum { CACHE_BITS = 12, CACHE_SLOTS = 1 << CACHE_BITS };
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

const char *value_chars(float v, size_t *len)
{
    const VALUE_TEXT *t = value_text(v);
    *len = t->len - LENGTH(EOL);
    return t->text;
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

static void make_corner(const PIRAMID leaf, int n)
{
    static const char group[3][GROUP_LEN + 1] = {GROUP_X, GROUP_Y, GROUP_Z};
    const float dxf_xyz[3] = {leaf[n][2], leaf[n][0], leaf[n][1]};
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
    form = model_form();
    if (form != FORM_DXF) {
        open_mesh(filename);
        return;
    }
    stream_open(filename);
    WRITE(SECTION_START);
}

// The loops are unrolled so that every corner number and vertex is a
// constant: that takes a third off the instructions of a leaf.
void write_dxf_faces()
{
    if (form != FORM_DXF) {
        write_mesh_faces();
        return;
    }
    PIRAMID room;
    const POINT *leaf = as_written(kk, room);
    UNROLL(4)
    for (int n = 0; n < 4; n++)
        make_corner(leaf, n);
    char *at = stream_reserve(LEAF_MAX);
    UNROLL(4)
    for (const int *f : face) {
        at = PUT(at, FACE_START);
        UNROLL(4)
        for (int j = 0; j < 4; j++)
            at = write_point(at, f[j], j);
        at = PUT(at, FACE_END);
    }
    stream_commit(at);
}

void close_dxf()
{
    if (form != FORM_DXF) {
        close_mesh();
        return;
    }
    WRITE(SECTION_END);
    stream_close();
}
