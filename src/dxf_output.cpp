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
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

// ---- What the hosts do differently with files. Names are handled as
// C strings here: UTF-8 on Windows, the system's bytes elsewhere.
#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

// Windows' own POINT is renamed here, so that it does not clash with the
// pyramids' POINT.
#define POINT WINDOWS_POINT
#include <windows.h>
#undef POINT

// The UTF-16 form of a UTF-8 name, for the interfaces that reach every name
// Windows allows; freed by the caller.
static wchar_t *wide(const char *utf8)
{
    int len = MultiByteToWideChar(CP_UTF8, 0, utf8, -1, nullptr, 0);
    wchar_t *w = static_cast<wchar_t *>(malloc(sizeof(wchar_t) * static_cast<size_t>(len > 0 ? len : 1)));
    if (w != nullptr && (len <= 0 || MultiByteToWideChar(CP_UTF8, 0, utf8, -1, w, len) != len))
        w[0] = L'\0';
    return w;
}

static bool is_separator(char c) { return c == '/' || c == '\\'; }

static FILE *open_path(const char *name, const char *mode)
{
    wchar_t *w = wide(name), m[4] = {0};
    for (int i = 0; i < 3 && mode[i] != '\0'; i++)
        m[i] = static_cast<wchar_t>(mode[i]);
    FILE *f = w != nullptr ? _wfopen(w, m) : nullptr;
    free(w);
    return f;
}

// 0: nothing of that name; 1: a regular file, whose permissions go in mode;
// 2: something else.
static int file_kind(const char *name, unsigned *mode)
{
    wchar_t *w = wide(name);
    struct _stat64 st;
    int got = w != nullptr ? _wstat64(w, &st) : -1;
    free(w);
    if (got != 0)
        return errno == ENOENT ? 0 : 2;
    *mode = static_cast<unsigned>(st.st_mode);
    return (st.st_mode & _S_IFMT) == _S_IFREG ? 1 : 2;
}

// Links are not followed on Windows: the name itself is replaced.
static char *link_target(const char *) { return nullptr; }

// A file of that name that did not exist before, made as fopen makes one.
static FILE *open_new(const char *name)
{
    wchar_t *w = wide(name);
    int fd = w != nullptr ? _wopen(w, _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE) : -1;
    free(w);
    return fd < 0 ? nullptr : _wfdopen(fd, L"wb");
}

// A writable file's permissions are all Windows has of them.
static int set_mode(const char *, unsigned) { return 0; }

// Replaces to by from in one step, as rename does on POSIX.
static int replace_file(const char *from, const char *to)
{
    wchar_t *f = wide(from), *t = wide(to);
    BOOL moved = f != nullptr && t != nullptr && MoveFileExW(f, t, MOVEFILE_REPLACE_EXISTING);
    const DWORD why = GetLastError();
    free(f);
    free(t);
    if (moved)
        return 0;
    errno = why == ERROR_ACCESS_DENIED || why == ERROR_SHARING_VIOLATION ? EACCES : EIO;
    return -1;
}

static void remove_file(const char *name)
{
    wchar_t *w = wide(name);
    if (w != nullptr)
        _wunlink(w);
    free(w);
}

static unsigned name_seed() { return static_cast<unsigned>(GetCurrentProcessId()) ^ GetTickCount(); }

// Ctrl-C on Windows runs its handler on a thread of its own, while the file
// is still open and cannot be removed: the unfinished file stays beside the
// old one, which is left as it was.
static void remove_on_signal(const char *) {}
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

static bool is_separator(char c) { return c == '/'; }

static FILE *open_path(const char *name, const char *mode) { return fopen(name, mode); }

// 0: nothing of that name; 1: a regular file, whose permissions go in mode;
// 2: something else.
static int file_kind(const char *name, unsigned *mode)
{
    struct stat st;
    if (stat(name, &st) != 0)
        return errno == ENOENT ? 0 : 2;
    *mode = static_cast<unsigned>(st.st_mode & 07777);
    return S_ISREG(st.st_mode) ? 1 : 2;
}

// What a symbolic link of that name points to, or nothing if it is none;
// freed by the caller.
static char *link_target(const char *name)
{
    struct stat st;
    if (lstat(name, &st) != 0 || !S_ISLNK(st.st_mode))
        return nullptr;
    size_t size = static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1;
    char *to = static_cast<char *>(malloc(size));
    ssize_t len = to != nullptr ? readlink(name, to, size) : -1;
    if (len < 0 || static_cast<size_t>(len) >= size) {
        free(to);
        return nullptr;
    }
    to[len] = '\0';
    return to;
}

// A file of that name that did not exist before, with the permissions fopen
// gives a new file.
static FILE *open_new(const char *name)
{
    int fd = open(name, O_WRONLY | O_CREAT | O_EXCL, 0666);
    return fd < 0 ? nullptr : fdopen(fd, "wb");
}

static int set_mode(const char *name, unsigned mode) { return chmod(name, static_cast<mode_t>(mode)); }

// rename replaces to in one step: a reader sees the old file or the new.
static int replace_file(const char *from, const char *to) { return rename(from, to); }

static void remove_file(const char *name) { unlink(name); }

static unsigned name_seed() { return static_cast<unsigned>(getpid()) ^ static_cast<unsigned>(time(nullptr)); }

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
static void remove_on_signal(const char *name)
{
    static const int sigs[] = {SIGINT, SIGTERM, SIGHUP, SIGXFSZ};
    static void (*before[4])(int);
    static bool caught;
    if (caught == (name != nullptr))
        return;
    caught = name != nullptr;
    signal_removes = name;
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
// While the file is written beside the one it replaces: the new file (none
// while the file is written in place), the name it is renamed onto at close,
// and the permissions it is given there.
static char *dxf_new, *dxf_target;
static bool keep_permissions;
static unsigned permissions;

// After the hosts' headers, whose own POINT must be renamed first.
#include "subdivision.h"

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
    if (dxf_new != nullptr) {
        if (dxf != nullptr)
            fclose(dxf);
        remove_file(dxf_new);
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

// A new string of the first n bytes of a and all of b.
static char *joined(const char *a, size_t n, const char *b)
{
    size_t len = n + strlen(b);
    char *s = static_cast<char *>(malloc(len + 1));
    if (s != nullptr) {
        memcpy(s, a, n);
        memcpy(s + n, b, strlen(b) + 1);
    }
    return s;
}

// Where the last part of a name begins: after its last separator.
static size_t base_at(const char *name)
{
    size_t at = 0;
    for (size_t i = 0; name[i] != '\0'; i++)
        if (is_separator(name[i]))
            at = i + 1;
    return at;
}

// The name a name stands for once symbolic links are followed: the link's
// target is what gets replaced, never the link. Freed by the caller.
static char *resolved(const char *name)
{
    char *at = joined(name, strlen(name), "");
    for (int hops = 0; at != nullptr && hops < 40; hops++) {
        char *to = link_target(at);
        if (to == nullptr)
            break;
        char *next = is_separator(to[0]) ? joined(to, strlen(to), "") : joined(at, base_at(at), to);
        free(to);
        free(at);
        at = next;
    }
    return at;
}

// A new file beside target, under a hidden name of its own, ".NAME.XXXXXX";
// none if the directory allows no new file there.
static FILE *open_beside(const char *target)
{
    const size_t base = base_at(target);
    char suffix[9] = ".";
    unsigned pick = name_seed() ^ static_cast<unsigned>(clock()) ^
                    static_cast<unsigned>(reinterpret_cast<uintptr_t>(&suffix));
    static const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    for (int attempt = 0; attempt < 100; attempt++) {
        for (int i = 1; i < 7; i++) {
            pick = pick * 1103515245u + 12345u;
            suffix[i] = digits[(pick >> 16) % 36];
        }
        suffix[7] = '\0';
        const size_t size = strlen(target) + sizeof suffix + 1;
        char *name = static_cast<char *>(malloc(size));
        if (name == nullptr)
            return nullptr;
        snprintf(name, size, "%.*s.%s%s", static_cast<int>(base), target, target + base, suffix);
        errno = 0;
        if (FILE *f = open_new(name)) {
            dxf_new = name;
            return f;
        }
        free(name);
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
    free(dxf_target);
    free(dxf_new);
    dxf_new = nullptr;
    keep_permissions = false;
    // A regular file, or a name where nothing is yet, gets a new file that
    // replaces it when complete; anything else is written as it is.
    dxf_target = resolved(filename);
    const int kind = dxf_target != nullptr ? file_kind(dxf_target, &permissions) : 2;
    if (kind == 1) {
        // Replacing a file must not get round its protection: it is opened
        // to append, which writes nothing, to see that it may be written.
        FILE *f = open_path(dxf_target, "ab");
        if (f == nullptr)
            cannot_open(errno);
        fclose(f);
        keep_permissions = true;
    }
    const bool named = dxf_target != nullptr && dxf_target[base_at(dxf_target)] != '\0';
    if (kind == 1 || (kind == 0 && named))
        dxf = open_beside(dxf_target);
    if (dxf_new != nullptr)
        remove_on_signal(dxf_new);
    else
        dxf = open_path(filename, "wb");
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
    if (dxf_new == nullptr)
        return;
    // The complete file takes the place of the old one in one step, with the
    // old one's permissions.
    if ((keep_permissions && set_mode(dxf_new, permissions) != 0) || replace_file(dxf_new, dxf_target) != 0)
        cannot_write(errno);
    remove_on_signal(nullptr);
    free(dxf_new);
    dxf_new = nullptr;
}
