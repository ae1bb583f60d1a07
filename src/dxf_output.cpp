// Streaming DXF writer: no drawing is held in memory, only the ENTITIES
// section is written (no HEADER, TABLES or BLOCKS), and the only entity is the
// 3DFACE, a flat area with three or four corners; facetor repeats the third
// corner as the fourth, which makes every face a triangle.
//
// All bytes go through one buffer: reserve() makes room and gives the place
// to write at, put() and put_span() append there, commit() records how far
// the buffer is filled, and flush_dxf() hands it to the stream and checks
// that it was taken whole. The appending functions work on a cursor of their
// own rather than on the buffer's fill mark, which keeps the cursor in a
// register through the hundreds of small copies that make one leaf.
#include "dxf_output.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <system_error>

#include "subdivision.h"

namespace fs = std::filesystem;

// ---- What the hosts do differently with files.
#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <string>

// Names come as UTF-8 and are opened through the UTF-16 interfaces, which
// reach every name Windows allows.
static fs::path path_of(const char *utf8)
{
#if defined(__cpp_char8_t)
    return fs::path(std::u8string(reinterpret_cast<const char8_t *>(utf8)));
#else
    return fs::u8path(utf8);
#endif
}

static FILE *open_path(const fs::path &name) { return _wfopen(name.c_str(), L"wb"); }

static FILE *open_to_append(const fs::path &name) { return _wfopen(name.c_str(), L"ab"); }

// A file of that name that did not exist before, made as fopen makes one.
static FILE *open_new(const fs::path &name)
{
    int fd = _wopen(name.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
    return fd < 0 ? nullptr : _wfdopen(fd, L"wb");
}

// Ctrl-C on Windows runs its handler on a thread of its own, while the file
// is still open and cannot be removed: the unfinished file stays beside the
// old one, which is left as it was.
static void remove_on_signal(const fs::path *) {}
#else
#include <fcntl.h>
#include <unistd.h>

static fs::path path_of(const char *name) { return fs::path(name); }

static FILE *open_path(const fs::path &name) { return fopen(name.c_str(), "wb"); }

static FILE *open_to_append(const fs::path &name) { return fopen(name.c_str(), "ab"); }

// A file of that name that did not exist before, with the permissions fopen
// gives a new file.
static FILE *open_new(const fs::path &name)
{
    int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
    return fd < 0 ? nullptr : fdopen(fd, "wb");
}

static const char *volatile signal_removes;

// Removes the unfinished file, then ends facetor by the same signal, so
// that whoever started it sees the signal it sent.
extern "C" void remove_and_end(int sig)
{
    if (signal_removes != nullptr)
        unlink(signal_removes);
    signal(sig, SIG_DFL);
    raise(sig);
}

// While a file is being written beside the one it is to replace, a Ctrl-C,
// a hang-up, a plain kill or the file-size limit removes it before facetor
// ends. A signal facetor was started with ignored (nohup, a background job,
// a caller that wants EFBIG rather than SIGXFSZ) stays ignored.
static void remove_on_signal(const fs::path *name)
{
    static const int sigs[] = {SIGINT, SIGTERM, SIGHUP, SIGXFSZ};
    static void (*before[4])(int);
    static bool caught;
    if (caught == (name != nullptr))
        return;
    caught = name != nullptr;
    signal_removes = name != nullptr ? name->c_str() : nullptr;
    for (int i = 0; i < 4; i++) {
        if (name == nullptr) {
            signal(sigs[i], before[i]);
        } else {
            before[i] = signal(sigs[i], remove_and_end);
            if (before[i] == SIG_IGN)
                signal(sigs[i], SIG_IGN);
        }
    }
}
#endif
// ----

FILE *dxf;
// The name the file was opened by, for the messages about it.
static const char *dxf_name;
// While the file is written beside the one it replaces: the new file, the
// path it is renamed onto at close, and the permissions it is given there.
static fs::path dxf_new, dxf_target;
static bool replacing, keep_permissions;
static fs::perms permissions;

// DXF text files end every line with CR LF, whatever the host's convention,
// so the file is opened in binary mode and CR LF is part of every line below.
#define EOL "\r\n"

// A corner goes into the buffer through put_span<BLOCK>(), which may copy up
// to BLOCK bytes past what it appends, into the slack behind the buffer.
enum { OUT_SIZE = DXF_BUFFER, BLOCK = 64 };
static char out[OUT_SIZE + BLOCK];
static size_t used;

// Drops what was written, so that the name is left as it was before the run.
[[noreturn]] static void cannot_write(int err)
{
    if (replacing) {
        if (dxf != nullptr)
            fclose(dxf);
        std::error_code ignored;
        fs::remove(dxf_new, ignored);
        remove_on_signal(nullptr);
    }
    say("\nCannot write output file.\n");
    print_error(dxf_name, err);
    exit(1);
}

static void flush_dxf()
{
    if (used > 0 && fwrite(out, 1, used, dxf) != used)
        cannot_write(errno);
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

// GCC and Clang unroll a loop on request; other compilers choose for
// themselves.
#if defined(__GNUC__)
#define PRAGMA(text) _Pragma(#text)
#define UNROLL(n) PRAGMA(GCC unroll n)
#else
#define UNROLL(n)
#endif

#define PUT(at, literal) put(at, literal, sizeof literal - 1)

// A whole fixed text, header or trailer, through the buffer.
#define WRITE(literal) commit(PUT(reserve(sizeof literal), literal))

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

// The text of each coordinate value already met, "%f" and CR LF, keyed by the
// value's bit pattern. A level-7 file holds under seven hundred distinct
// values but writes each of them over a thousand times.
struct VALUE_TEXT {
    uint32_t bits;
    uint32_t len; // 0: slot unused
    char text[56];
};
static_assert(sizeof(VALUE_TEXT::text) >= VALUE_TEXT_MAX + 2, "room for any value and CR LF");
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
    memcpy(e->text + n, EOL, 2);
    e->bits = bits;
    e->len = static_cast<uint32_t>(n + 2);
    return e;
}

// One vertex of kk as a 3DFACE corner: six lines, group code 10 + j and DXF
// X, 20 + j and DXF Y, 30 + j and DXF Z, for corner j. DXF X is the
// pyramid's z, DXF Y its x and DXF Z its y, so the apex (+y) points up (+Z)
// and the base lies in the DXF XY plane. Each leaf's vertices are written
// out once, for corner 0; digit[] says where the j of each group code stands.
struct CORNER_TEXT {
    char text[3 * (5 + VALUE_TEXT_MAX + 2) + BLOCK];
    size_t len;
    size_t digit[3];
};
static CORNER_TEXT corner[4];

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
    UNROLL(3)
    for (int axis = 0; axis < 3; axis++) {
        const VALUE_TEXT *v = value_text(dxf_xyz[axis]);
        c->digit[axis] = len + 2;
        char *at = put(c->text + len, group[axis], 5);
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

// The path a name stands for once symbolic links are followed: the link's
// target is what gets replaced, never the link.
static fs::path resolved(fs::path name)
{
    std::error_code ec;
    for (int hops = 0; hops < 40 && fs::is_symlink(fs::symlink_status(name, ec)); hops++) {
        fs::path to = fs::read_symlink(name, ec);
        if (ec)
            break;
        name = to.is_absolute() ? to : name.parent_path() / to;
    }
    return name;
}

// A new file beside target, under a hidden name of its own, ".NAME.XXXXXX";
// none if the directory allows no new file there.
static FILE *open_beside(const fs::path &target)
{
    unsigned seed = static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count());
    try {
        seed ^= std::random_device()();
    } catch (const std::exception &) {
        // The clock alone picks the names then; taken names are skipped.
    }
    std::minstd_rand pick(seed);
    static const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    for (int attempt = 0; attempt < 100; attempt++) {
        char suffix[8] = ".";
        for (int i = 1; i < 7; i++)
            suffix[i] = digits[pick() % 36];
        fs::path name = target.parent_path() / ("." + target.filename().string() + suffix);
        errno = 0;
        if (FILE *f = open_new(name)) {
            dxf_new = name;
            return f;
        }
        if (errno != EEXIST)
            break;
    }
    return nullptr;
}

[[noreturn]] static void cannot_open(int err)
{
    say("\nCannot open output file.\n");
    print_error(dxf_name, err);
    print_usage(1);
}

void open_dxf(const char *filename)
{
    dxf_name = filename;
    const fs::path name = path_of(filename);
    // A regular file, or a name where nothing is yet, gets a new file that
    // replaces it when complete; anything else is written as it is.
    dxf_target = resolved(name);
    std::error_code ec;
    const fs::file_status st = fs::status(dxf_target, ec);
    if (fs::is_regular_file(st)) {
        // Replacing a file must not get round its protection: it is opened
        // to append, which writes nothing, to see that it may be written.
        FILE *f = open_to_append(dxf_target);
        if (f == nullptr)
            cannot_open(errno);
        fclose(f);
        keep_permissions = true;
        permissions = st.permissions();
    }
    if (fs::is_regular_file(st) || (st.type() == fs::file_type::not_found && dxf_target.has_filename()))
        dxf = open_beside(dxf_target);
    replacing = dxf != nullptr;
    if (replacing)
        remove_on_signal(&dxf_new);
    else
        dxf = open_path(name);
    if (dxf == nullptr)
        cannot_open(errno);
    // The stream only passes on what the buffer has already gathered.
    setvbuf(dxf, nullptr, _IONBF, 0);
    // Group 0 SECTION, group 2 ENTITIES, and the group code of the first entity.
    WRITE("  0" EOL "SECTION" EOL "  2" EOL "ENTITIES" EOL "  0" EOL);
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
        at = PUT(at, "3DFACE" EOL);
        UNROLL(4)
        for (int j = 0; j < 4; j++)
            at = write_point(at, f[j], j);
        // The group code of the entity that follows: the next 3DFACE or ENDSEC.
        at = PUT(at, "  0" EOL);
    }
    commit(at);
}

void close_dxf()
{
    WRITE("ENDSEC" EOL "  0" EOL "EOF" EOL);
    flush_dxf();
    const int closed = fclose(dxf);
    const int err = errno;
    dxf = nullptr;
    if (closed != 0)
        cannot_write(err);
    if (!replacing)
        return;
    // The complete file takes the place of the old one in one step, with the
    // old one's permissions.
    std::error_code ec;
    if (keep_permissions)
        fs::permissions(dxf_new, permissions, ec);
    if (!ec)
        fs::rename(dxf_new, dxf_target, ec);
    if (ec)
        cannot_write(ec.default_error_condition().value());
    remove_on_signal(nullptr);
    replacing = false;
}
