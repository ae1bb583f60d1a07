#include "mesh_output.h"

#include <cfloat>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "dxf_output.h"
#include "file_stream.h"
#include "model.h"
#include "subdivision.h"

// The faces of a pyramid, by its vertices, each counter-clockwise seen from
// outside: every leaf has the base's shape, whose vertex 3 is the apex above
// the base triangle 0, 1, 2.
static const int outward[4][3] = {{0, 2, 1}, {0, 1, 3}, {0, 3, 2}, {1, 2, 3}};

// Pyramids in the model, and written so far.
static uint32_t pyramids;
static uint32_t written;

// A corner with Z up, as in the DXF: X, Y, Z are the point's z, x, y.
static void z_up(const POINT p, float out[3])
{
    out[0] = p[2];
    out[1] = p[0];
    out[2] = p[1];
}

// A corner with Y up: X, Y, Z are the DXF's X, Z and -Y, the point's z, y
// and -x (0 - x, so that a zero stays +0).
static void y_up(const POINT p, float out[3])
{
    out[0] = p[2];
    out[1] = p[1];
    out[2] = 0.0f - p[0];
}

// The decimal digits of v. Returns the end of them.
static char *put_decimal(char *at, uint32_t v)
{
    char digits[10];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    while (n > 0)
        *at++ = digits[--n];
    return at;
}

// A coordinate's "%f" text, as the DXF has it.
static char *put_value(char *at, float v)
{
    size_t n;
    const char *text = value_chars(v, &n);
    return put(at, text, n);
}

// Room for one pyramid's text in the text forms: four corners of three
// values of at most VALUE_TEXT_MAX - 1 characters, four faces of three
// numbers of at most ten digits, and the words around them.
enum { TEXT_LEAF_MAX = 4 * (3 * VALUE_TEXT_MAX + 40) + 4 * (3 * 10 + 40) };

// Binary STL: an 80-byte header that must not begin with "solid" (the start
// of a text STL), the triangle count, then 50 bytes a triangle.

static void stl_open()
{
    char header[81];
    memset(header, ' ', sizeof header);
    const int n = snprintf(header, sizeof header, "Sierpinski tetrahedron by facetor, level %d: millimetres, Z up",
                           model_level());
    header[n] = ' ';
    char *at = put(stream_reserve(84), header, 80);
    stream_commit(put_u32(at, 4 * pyramids));
}

static void stl_leaf(const PIRAMID leaf)
{
    float corner[4][3];
    for (int i = 0; i < 4; i++)
        z_up(leaf[i], corner[i]);
    char *at = stream_reserve(4 * 50);
    for (const int *f : outward) {
        const float *a = corner[f[0]], *b = corner[f[1]], *c = corner[f[2]];
        double u[3], v[3];
        for (int k = 0; k < 3; k++) {
            u[k] = static_cast<double>(b[k]) - a[k];
            v[k] = static_cast<double>(c[k]) - a[k];
        }
        const double n[3] = {u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]};
        const double length = square_root(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
        for (double k : n)
            at = put_f32(at, static_cast<float>(k / length));
        for (int j = 0; j < 3; j++)
            for (int k = 0; k < 3; k++)
                at = put_f32(at, corner[f[j]][k]);
        at = put_u16(at, 0); // the attribute word, unused
    }
    stream_commit(at);
}

static void stl_close() {}

// OBJ: lines ending LF; corners are numbered from 1 in the order of their v
// lines.

static void obj_open()
{
    char header[160];
    const int n = snprintf(header, sizeof header,
                           "# Sierpinski tetrahedron by facetor, level %d: %lu pyramids, millimetres, Y up\n",
                           model_level(), static_cast<unsigned long>(pyramids));
    stream_commit(put(stream_reserve(sizeof header), header, static_cast<size_t>(n)));
}

static void obj_leaf(const PIRAMID leaf)
{
    char *at = stream_reserve(TEXT_LEAF_MAX);
    for (int i = 0; i < 4; i++) {
        float c[3];
        y_up(leaf[i], c);
        at = PUT(at, "v ");
        at = put_value(at, c[0]);
        *at++ = ' ';
        at = put_value(at, c[1]);
        *at++ = ' ';
        at = put_value(at, c[2]);
        *at++ = '\n';
    }
    const uint32_t first = 4 * written + 1;
    for (const int *f : outward) {
        at = PUT(at, "f ");
        at = put_decimal(at, first + static_cast<uint32_t>(f[0]));
        *at++ = ' ';
        at = put_decimal(at, first + static_cast<uint32_t>(f[1]));
        *at++ = ' ';
        at = put_decimal(at, first + static_cast<uint32_t>(f[2]));
        *at++ = '\n';
    }
    stream_commit(at);
}

static void obj_close() {}

// glTF binary: a 12-byte header, a JSON chunk that describes the mesh, and
// a binary chunk that holds it: the positions (three floats a corner), then
// the indices, three a triangle, 16-bit where every corner's number fits
// below 65535 (the value that would restart a strip), 32-bit otherwise.
// Every length is known before the first byte. The positions' bounds,
// which the JSON states, are those of every corner as written: they are
// found by making the leaves once over, without writing them.

// A corner in metres, Y up.
static void glb_point(const POINT p, float out[3])
{
    float mm[3];
    y_up(p, mm);
    for (int k = 0; k < 3; k++)
        out[k] = static_cast<float>(static_cast<double>(mm[k]) / 1000.0);
}

static float low[3], high[3];

static void bound_leaf(const PIRAMID leaf)
{
    for (int i = 0; i < 4; i++) {
        float c[3];
        glb_point(leaf[i], c);
        for (int k = 0; k < 3; k++) {
            if (c[k] < low[k])
                low[k] = c[k];
            if (c[k] > high[k])
                high[k] = c[k];
        }
    }
}

static bool wide_indices;

static void glb_open()
{
    const uint32_t corners = 4 * pyramids, indices = 12 * pyramids;
    wide_indices = corners - 1 >= 65535;
    const uint32_t positions = 12 * corners;
    const uint32_t index_bytes = indices * (wide_indices ? 4 : 2);
    // Both are multiples of four bytes, as the chunk must be: 24 bytes of
    // 16-bit indices a pyramid.
    const uint32_t binary = positions + index_bytes;
    for (int k = 0; k < 3; k++) {
        low[k] = FLT_MAX;
        high[k] = -FLT_MAX;
    }
    each_shaped_leaf(bound_leaf);

    // "%.9g" gives back the same float, but the bounds are compared with the
    // data as doubles: "%.17g" gives the float's own double.
    // About 900 bytes at most: every number in it is bounded.
    char json[2048];
    int n = snprintf(json, sizeof json,
                     "{\"asset\":{\"version\":\"2.0\",\"generator\":\"facetor\"},"
                     "\"scene\":0,\"scenes\":[{\"nodes\":[0]}],"
                     "\"nodes\":[{\"mesh\":0,\"name\":\"Sierpinski tetrahedron\"}],"
                     "\"meshes\":[{\"primitives\":[{\"attributes\":{\"POSITION\":0},\"indices\":1,\"mode\":4}]}],"
                     "\"accessors\":["
                     "{\"bufferView\":0,\"componentType\":5126,\"count\":%lu,\"type\":\"VEC3\","
                     "\"min\":[%.17g,%.17g,%.17g],\"max\":[%.17g,%.17g,%.17g]},"
                     "{\"bufferView\":1,\"componentType\":%d,\"count\":%lu,\"type\":\"SCALAR\"}],"
                     "\"bufferViews\":["
                     "{\"buffer\":0,\"byteLength\":%lu,\"target\":34962},"
                     "{\"buffer\":0,\"byteOffset\":%lu,\"byteLength\":%lu,\"target\":34963}],"
                     "\"buffers\":[{\"byteLength\":%lu}]}",
                     static_cast<unsigned long>(corners), static_cast<double>(low[0]), static_cast<double>(low[1]),
                     static_cast<double>(low[2]), static_cast<double>(high[0]), static_cast<double>(high[1]),
                     static_cast<double>(high[2]), wide_indices ? 5125 : 5123, static_cast<unsigned long>(indices),
                     static_cast<unsigned long>(positions), static_cast<unsigned long>(positions),
                     static_cast<unsigned long>(index_bytes), static_cast<unsigned long>(binary));
    // The JSON chunk is padded with blanks to a multiple of four bytes.
    while (n % 4 != 0)
        json[n++] = ' ';
    const uint32_t json_bytes = static_cast<uint32_t>(n);
    char *at = stream_reserve(28 + sizeof json);
    at = PUT(at, "glTF");
    at = put_u32(at, 2);                                   // version
    at = put_u32(at, 12 + 8 + json_bytes + 8 + binary);    // the whole file
    at = put_u32(at, json_bytes);
    at = PUT(at, "JSON");
    at = put(at, json, json_bytes);
    at = put_u32(at, binary);
    at = put(at, "BIN", 4);                                // with its NUL
    stream_commit(at);
}

static void glb_leaf(const PIRAMID leaf)
{
    char *at = stream_reserve(4 * 12);
    for (int i = 0; i < 4; i++) {
        float c[3];
        glb_point(leaf[i], c);
        for (float v : c)
            at = put_f32(at, v);
    }
    stream_commit(at);
}

static void glb_close()
{
    for (uint32_t n = 0; n < pyramids; n++) {
        char *at = stream_reserve(12 * 4);
        for (const int *f : outward)
            for (int j = 0; j < 3; j++) {
                const uint32_t index = 4 * n + static_cast<uint32_t>(f[j]);
                at = wide_indices ? put_u32(at, index) : put_u16(at, index);
            }
        stream_commit(at);
    }
}

// 3MF: a zip of three parts, each stored as it is (method 0), with its CRC-32
// and length in its local header, and again in the central directory at the
// end of the file. A reader that streams the zip has only the local header
// to tell where a stored part ends (its bytes cannot), and some refuse one
// whose length follows it in a data descriptor; so the model's text is made
// once over before it is written, for its CRC-32 and length alone, as the
// glTF's bounds are.
// Every number is little-endian; every part is dated 1980-01-01 00:00, the
// earliest a zip can say, so that the same model gives the same bytes.

#define CONTENT_TYPES                                                                                                \
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"                                                                   \
    "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"                               \
    "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"       \
    "<Default Extension=\"model\" ContentType=\"application/vnd.ms-package.3dmanufacturing-3dmodel+xml\"/>"        \
    "</Types>\n"
#define RELATIONSHIPS                                                                                                \
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"                                                                   \
    "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"                       \
    "<Relationship Target=\"/3D/3dmodel.model\" Id=\"rel0\" "                                                        \
    "Type=\"http://schemas.microsoft.com/3dmanufacturing/2013/01/3dmodel\"/>"                                       \
    "</Relationships>\n"
#define MODEL_START                                                                                                  \
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"                                                                   \
    "<model unit=\"millimeter\" xml:lang=\"en-US\" "                                                                 \
    "xmlns=\"http://schemas.microsoft.com/3dmanufacturing/core/2015/02\">\n"                                         \
    " <resources>\n"                                                                                                 \
    "  <object id=\"1\" type=\"model\">\n"                                                                           \
    "   <mesh>\n"                                                                                                    \
    "    <vertices>\n"
#define MODEL_MIDDLE                                                                                                 \
    "    </vertices>\n"                                                                                              \
    "    <triangles>\n"
#define MODEL_END                                                                                                    \
    "    </triangles>\n"                                                                                             \
    "   </mesh>\n"                                                                                                   \
    "  </object>\n"                                                                                                  \
    " </resources>\n"                                                                                                \
    " <build>\n"                                                                                                     \
    "  <item objectid=\"1\"/>\n"                                                                                     \
    " </build>\n"                                                                                                    \
    "</model>\n"

// CRC-32 as zip has it: the reflected polynomial 0xEDB88320. Eight bytes
// are taken at a time through eight tables (entry[k][n] is the CRC of byte
// n followed by k zero bytes), the bytes assembled in the order they come,
// whatever the host's own order.
struct CRC_TABLE {
    uint32_t entry[8][256];
    constexpr CRC_TABLE() : entry()
    {
        for (uint32_t n = 0; n < 256; n++) {
            uint32_t c = n;
            for (int k = 0; k < 8; k++)
                c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            entry[0][n] = c;
        }
        for (int k = 1; k < 8; k++)
            for (uint32_t n = 0; n < 256; n++)
                entry[k][n] = (entry[k - 1][n] >> 8) ^ entry[0][entry[k - 1][n] & 0xFF];
    }
};
static constexpr CRC_TABLE crc_table;

static uint32_t crc32(uint32_t crc, const char *text, size_t n)
{
    const unsigned char *b = reinterpret_cast<const unsigned char *>(text);
    const auto &t = crc_table.entry;
    crc = ~crc;
    for (; n >= 8; n -= 8, b += 8) {
        const uint32_t one = crc ^ (b[0] | b[1] << 8 | b[2] << 16 | static_cast<uint32_t>(b[3]) << 24);
        const uint32_t two = b[4] | b[5] << 8 | b[6] << 16 | static_cast<uint32_t>(b[7]) << 24;
        crc = t[7][one & 0xFF] ^ t[6][one >> 8 & 0xFF] ^ t[5][one >> 16 & 0xFF] ^ t[4][one >> 24] ^
              t[3][two & 0xFF] ^ t[2][two >> 8 & 0xFF] ^ t[1][two >> 16 & 0xFF] ^ t[0][two >> 24];
    }
    for (; n > 0; n--, b++)
        crc = t[0][(crc ^ *b) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

struct ZIP_PART {
    const char *name;
    uint32_t crc, size, offset;
};
static ZIP_PART parts[3] = {{"[Content_Types].xml", 0, 0, 0}, {"_rels/.rels", 0, 0, 0}, {"3D/3dmodel.model", 0, 0, 0}};
enum { MODEL_PART = 2 };
// Bytes of the file so far.
static uint32_t zip_at;

// The buffer is filled up to at, from from on.
static void zip_commit(const char *from, char *at)
{
    zip_at += static_cast<uint32_t>(at - from);
    stream_commit(at);
}

// n bytes of text through the buffer.
static void zip_text(const char *text, size_t n)
{
    char *from = stream_reserve(n);
    zip_commit(from, put(from, text, n));
}

// What a local header and a central directory entry share, from the
// version needed on: 26 bytes.
static char *put_part_fields(char *at, const ZIP_PART *part)
{
    at = put_u16(at, 20);     // version needed: 2.0
    at = put_u16(at, 0);      // no flags
    at = put_u16(at, 0);      // stored
    at = put_u16(at, 0);      // 00:00:00
    at = put_u16(at, 0x0021); // 1980-01-01
    at = put_u32(at, part->crc);
    at = put_u32(at, part->size); // compressed: stored, the same
    at = put_u32(at, part->size);
    at = put_u16(at, static_cast<uint32_t>(strlen(part->name)));
    return put_u16(at, 0); // no extra field
}

static void zip_start_part(int i)
{
    ZIP_PART *part = &parts[i];
    part->offset = zip_at;
    char *from = stream_reserve(30 + 32), *at = from;
    at = put_u32(at, 0x04034b50); // local file header
    at = put_part_fields(at, part);
    at = put(at, part->name, strlen(part->name));
    zip_commit(from, at);
}

static void zip_fixed_part(int i, const char *text, size_t n)
{
    parts[i].crc = crc32(0, text, n);
    parts[i].size = static_cast<uint32_t>(n);
    zip_start_part(i);
    zip_text(text, n);
}

// A pyramid's four corners in the model's text.
static char *put_vertices(char *at, const PIRAMID leaf)
{
    for (int i = 0; i < 4; i++) {
        float c[3];
        z_up(leaf[i], c);
        at = PUT(at, "     <vertex x=\"");
        at = put_value(at, c[0]);
        at = PUT(at, "\" y=\"");
        at = put_value(at, c[1]);
        at = PUT(at, "\" z=\"");
        at = put_value(at, c[2]);
        at = PUT(at, "\"/>\n");
    }
    return at;
}

// Pyramid n's four faces in the model's text, by the numbers of its corners,
// counted from 0.
static char *put_triangles(char *at, uint32_t n)
{
    for (const int *f : outward) {
        at = PUT(at, "     <triangle v1=\"");
        at = put_decimal(at, 4 * n + static_cast<uint32_t>(f[0]));
        at = PUT(at, "\" v2=\"");
        at = put_decimal(at, 4 * n + static_cast<uint32_t>(f[1]));
        at = PUT(at, "\" v3=\"");
        at = put_decimal(at, 4 * n + static_cast<uint32_t>(f[2]));
        at = PUT(at, "\"/>\n");
    }
    return at;
}

// The model's text, made and counted but not written.
static char unwritten[TEXT_LEAF_MAX];

static void count_model_text(const char *text, size_t n)
{
    ZIP_PART *model = &parts[MODEL_PART];
    model->crc = crc32(model->crc, text, n);
    model->size += static_cast<uint32_t>(n);
}

static void count_vertices(const PIRAMID leaf)
{
    count_model_text(unwritten, static_cast<size_t>(put_vertices(unwritten, leaf) - unwritten));
}

static void zip_open()
{
    zip_at = 0;
    parts[MODEL_PART].crc = 0;
    parts[MODEL_PART].size = 0;
    count_model_text(MODEL_START, LENGTH(MODEL_START));
    each_shaped_leaf(count_vertices);
    count_model_text(MODEL_MIDDLE, LENGTH(MODEL_MIDDLE));
    for (uint32_t n = 0; n < pyramids; n++)
        count_model_text(unwritten, static_cast<size_t>(put_triangles(unwritten, n) - unwritten));
    count_model_text(MODEL_END, LENGTH(MODEL_END));

    zip_fixed_part(0, CONTENT_TYPES, LENGTH(CONTENT_TYPES));
    zip_fixed_part(1, RELATIONSHIPS, LENGTH(RELATIONSHIPS));
    zip_start_part(MODEL_PART);
    zip_text(MODEL_START, LENGTH(MODEL_START));
}

static void zip_leaf(const PIRAMID leaf)
{
    char *from = stream_reserve(TEXT_LEAF_MAX);
    zip_commit(from, put_vertices(from, leaf));
}

static void zip_close()
{
    zip_text(MODEL_MIDDLE, LENGTH(MODEL_MIDDLE));
    for (uint32_t n = 0; n < pyramids; n++) {
        char *from = stream_reserve(TEXT_LEAF_MAX);
        zip_commit(from, put_triangles(from, n));
    }
    zip_text(MODEL_END, LENGTH(MODEL_END));

    const uint32_t directory = zip_at;
    for (int i = 0; i < 3; i++) {
        const ZIP_PART *part = &parts[i];
        char *from = stream_reserve(46 + 32), *at = from;
        at = put_u32(at, 0x02014b50); // central directory entry
        at = put_u16(at, 20);         // made by: version 2.0, MS-DOS attributes
        at = put_part_fields(at, part);
        at = put_u16(at, 0); // no comment
        at = put_u16(at, 0); // disk 0
        at = put_u16(at, 0); // internal attributes
        at = put_u32(at, 0); // external attributes
        at = put_u32(at, part->offset);
        at = put(at, part->name, strlen(part->name));
        zip_commit(from, at);
    }
    char *from = stream_reserve(22), *at = from;
    at = put_u32(at, 0x06054b50); // end of central directory
    at = put_u16(at, 0);          // this disk
    at = put_u16(at, 0);          // the directory's disk
    at = put_u16(at, 3);          // entries on this disk
    at = put_u16(at, 3);          // entries
    at = put_u32(at, zip_at - directory);
    at = put_u32(at, directory);
    at = put_u16(at, 0); // no comment
    zip_commit(from, at);
}

// Each mesh form's three steps, by FORM.
struct MESH_WRITER {
    void (*open)();
    void (*leaf)(const PIRAMID leaf);
    void (*close)();
};
static const MESH_WRITER writers[FORMS] = {
    {nullptr, nullptr, nullptr}, // the DXF is dxf_output.cpp's
    {stl_open, stl_leaf, stl_close},
    {obj_open, obj_leaf, obj_close},
    {glb_open, glb_leaf, glb_close},
    {zip_open, zip_leaf, zip_close},
};
static const MESH_WRITER *writer;

void open_mesh(const char *name)
{
    writer = &writers[model_form()];
    pyramids = 1u << (2 * model_level());
    written = 0;
    stream_open(name);
    writer->open();
}

void write_mesh_faces()
{
    PIRAMID room;
    writer->leaf(as_written(kk, room));
    written++;
}

void close_mesh()
{
    writer->close();
    stream_close();
}
