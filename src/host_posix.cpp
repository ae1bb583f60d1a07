// The host layer on POSIX systems: Linux, the BSDs, macOS, and WebAssembly
// through Emscripten's POSIX emulation.
//
// What this host does differently: arguments are the system's bytes and
// need nothing done to them; a closed standard descriptor is reopened on the
// null device, for reading only; a name is looked up as the kernel follows
// it for this user, its links one at a time, and the directory its file is
// in is held from then on, every later step made relative to it; a
// replaced file is given its old owner, group, permission bits, extended
// attributes and exactly its ACL; and on Linux the new file has no name at
// all until it is complete (O_TMPFILE), so that not even SIGKILL leaves a
// part of it behind.
// Elsewhere, or on a file system without unnamed files, every signal that
// would end facetor removes the hidden file first.
#include "host.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#if defined(__linux__)
#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#if defined(__has_include)
#if __has_include(<linux/kcmp.h>)
#include <linux/kcmp.h>
#define FACETOR_KCMP
#endif
#endif
#endif

// The large-file interfaces everywhere, 32-bit hosts included: a file whose
// size or inode number does not fit 32 bits is looked at like any other.
static_assert(sizeof(off_t) == 8, "build with _FILE_OFFSET_BITS=64");
static_assert(sizeof(ino_t) == 8, "build with _FILE_OFFSET_BITS=64");

// ---- Arguments and console

// Descriptors 0, 1 and 2 are made sure of before any file is opened. A
// closed one gets the null device opened for reading: standard input reads
// nothing, and every write to a closed standard output or error fails, with
// EBADF, so that a console sent there is lost as it would be and the run
// says so in its status. And a console write to a pipe whose reader has
// gone fails like any other instead of killing facetor half way through the
// file.
void host_start(int &, char **&)
{
    for (int fd = 0; fd <= 2; fd++)
        if (fcntl(fd, F_GETFD) == -1 && errno == EBADF)
            open("/dev/null", O_RDONLY);
    signal(SIGPIPE, SIG_IGN);
}

void host_error_line(const char *line)
{
    fprintf(stderr, "%s\n", line);
    fflush(stderr);
}

// One open file, as the kernel answers it where it can (Linux's kcmp).
// Where it cannot (another host, or a sandbox that refuses the call), what
// a copy shares with its original is compared instead: the file, the
// status flags and the offset.
bool host_is_standard_output(int fd)
{
    const int flags = fcntl(1, F_GETFL);
    if (flags == -1 || (flags & O_ACCMODE) == O_RDONLY)
        return false;
    if (fd == 1)
        return true;
#if defined(__linux__) && defined(SYS_kcmp) && defined(FACETOR_KCMP)
    const long same = syscall(SYS_kcmp, static_cast<long>(getpid()), static_cast<long>(getpid()), KCMP_FILE, 1L,
                              static_cast<long>(fd));
    if (same >= 0)
        return same == 0;
#endif
    struct stat out, st;
    return fstat(1, &out) == 0 && fstat(fd, &st) == 0 && st.st_dev == out.st_dev && st.st_ino == out.st_ino &&
           fcntl(fd, F_GETFL) == flags && lseek(fd, 0, SEEK_CUR) == lseek(1, 0, SEEK_CUR);
}

// ---- What a name is

// Where the last part of a name begins: after its last separator.
static size_t base_at(const char *name)
{
    const char *slash = strrchr(name, '/');
    return slash != nullptr ? static_cast<size_t>(slash - name) + 1 : 0;
}

// A directory is held by a descriptor that is good for nothing but the *at
// calls made in it, where the host has one, so that a directory that may be
// searched but not read is held too.
#if defined(O_PATH) && !defined(__EMSCRIPTEN__)
enum { HELD_DIR = O_PATH | O_DIRECTORY | O_CLOEXEC };
#elif defined(O_SEARCH)
enum { HELD_DIR = O_SEARCH | O_DIRECTORY | O_CLOEXEC };
#else
enum { HELD_DIR = O_RDONLY | O_DIRECTORY | O_CLOEXEC };
#endif

// What host_look found, held until the next look: the directory, the file's
// name in it and how the name spells that directory; the name as given,
// which the in-place open goes by where the name ends in a directory's name
// (a separator, ".", ".."), which no open for writing makes a file of; a
// name the kernel follows by what it stands for rather than by its text (a
// link of /proc), opened by the kernel from the held directory, and the file
// the kernel found there, which that open must find again; and the existing
// regular file, opened as the kernel's answer, whose facts and attributes a
// new file is given.
static int held = -1;
static char *held_base, *held_shown;
static const char *given;
static bool by_name, expecting;
static struct stat expected;
static int old_fd = -1;
static struct stat old_st;

// A new string of the first n bytes of a and all of b.
static char *joined(const char *a, size_t n, const char *b)
{
    const size_t rest = strlen(b);
    char *s = static_cast<char *>(malloc(n + rest + 1));
    if (s != nullptr) {
        memcpy(s, a, n);
        memcpy(s + n, b, rest + 1);
    }
    return s;
}

// The old file, no longer needed once the way is chosen: not held open
// while it is replaced.
static void let_go_of_old()
{
    if (old_fd >= 0)
        close(old_fd);
    old_fd = -1;
}

static void let_go()
{
    if (held >= 0)
        close(held);
    held = -1;
    let_go_of_old();
    free(held_base);
    free(held_shown);
    held_base = held_shown = nullptr;
    by_name = expecting = false;
}

// The directory part of path (its first base bytes), opened relative to at:
// the kernel follows every link in it, as a plain open would. It is opened
// as "DIR/.", not "DIR/", so that a link at its end is followed as one in
// the middle of a name, which is what it is in the whole name:
// Linux's fs.protected_symlinks, which refuses only the link a name ends in,
// leaves it alone there as it does in a plain open of the name.
static int open_dir(int at, const char *path, size_t base)
{
#if defined(__linux__)
    static const char in_it[] = ".";
#else
    static const char in_it[] = "";
#endif
    char *d = base == 0 ? joined(".", 1, "") : joined(path, base, in_it);
    if (d == nullptr) {
        errno = ENOMEM;
        return -1;
    }
    const int fd = openat(at, d, HELD_DIR);
    const int err = errno;
    free(d);
    errno = err;
    return fd;
}

// Whether dir is the directory of this process's descriptors, however it
// was reached (/dev/fd, /proc/self/fd, /proc/PID/fd, their links, ".."):
// the directory itself is compared, never its spelling.
static bool descriptors_dir(int dir)
{
    struct stat d, s;
    if (fstat(dir, &d) != 0)
        return false;
    static const char *const names[] = {"/dev/fd", "/proc/self/fd", "/proc/thread-self/fd"};
    for (const char *name : names)
        if (stat(name, &s) == 0 && S_ISDIR(s.st_mode) && s.st_dev == d.st_dev && s.st_ino == d.st_ino)
            return true;
    return false;
}

// The descriptor a name in that directory stands for, as the kernel reads
// it there: decimal digits without a leading zero; -1 for any other name.
static int descriptor_number(const char *base)
{
    if (base[0] < '0' || base[0] > '9' || (base[0] == '0' && base[1] != '\0'))
        return -1;
    long fd = 0;
    for (const char *c = base; *c != '\0'; c++) {
        if (*c < '0' || *c > '9' || fd > 65535)
            return -1;
        fd = fd * 10 + (*c - '0');
    }
    return fd <= 65535 ? static_cast<int>(fd) : -1;
}

// Following a link by hand, facetor must refuse what the kernel refuses.
// The kernel's own lookup of the whole name answers first (host_look); this
// is the one rule no call answers for the link read here in case the name
// changed in between: Linux's fs.protected_symlinks, under which a link in
// a sticky world-writable directory is followed only by its owner or where
// it belongs to the directory's owner. An unreadable setting counts as on.
static bool link_refused(int dir, const struct stat &link)
{
#if defined(__linux__)
    struct stat d;
    if (fstat(dir, &d) != 0 || (d.st_mode & (S_ISVTX | S_IWOTH)) != (S_ISVTX | S_IWOTH))
        return false;
    if (link.st_uid == geteuid() || link.st_uid == d.st_uid)
        return false;
    char setting = '1';
    const int fd = open("/proc/sys/fs/protected_symlinks", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        if (read(fd, &setting, 1) != 1)
            setting = '1';
        close(fd);
    }
    return setting != '0';
#else
    (void)dir;
    (void)link;
    return false;
#endif
}

static bool in_my_groups(gid_t gid)
{
    if (gid == getegid())
        return true;
    // However many groups the user is in: asked for their number first.
    const int count = getgroups(0, nullptr);
    if (count <= 0)
        return false;
    std::vector<gid_t> groups(static_cast<size_t>(count));
    const int n = getgroups(count, groups.data());
    for (int i = 0; i < n; i++)
        if (groups[static_cast<size_t>(i)] == gid)
            return true;
    return false;
}

// The flags that keep a file's entries or data as they are: append-only,
// and for a directory immutable too, where the host tells them.
enum { APPEND_ONLY = 1, IMMUTABLE = 2, MOUNT_ROOT = 4, KNOWN_MOUNT = 8 };
static unsigned flags_of(int fd, const struct stat &st)
{
    unsigned flags = 0;
#if defined(__linux__) && defined(STATX_ATTR_APPEND)
    struct statx sx;
    if (statx(fd, "", AT_EMPTY_PATH, 0, &sx) == 0) {
        if ((sx.stx_attributes & sx.stx_attributes_mask & STATX_ATTR_APPEND) != 0)
            flags |= APPEND_ONLY;
        if ((sx.stx_attributes & sx.stx_attributes_mask & STATX_ATTR_IMMUTABLE) != 0)
            flags |= IMMUTABLE;
#if defined(STATX_ATTR_MOUNT_ROOT)
        if ((sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0)
            flags |= KNOWN_MOUNT | ((sx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0 ? MOUNT_ROOT : 0);
#endif
    }
#elif defined(UF_APPEND) && defined(SF_APPEND)
    (void)fd;
    if ((st.st_flags & (UF_APPEND | SF_APPEND)) != 0)
        flags |= APPEND_ONLY;
    if ((st.st_flags & (UF_IMMUTABLE | SF_IMMUTABLE)) != 0)
        flags |= IMMUTABLE;
#else
    (void)fd;
#endif
    (void)st;
    return flags;
}

// Whether dir is in /proc, whose links the kernel follows by what they
// stand for (a process's descriptors, its directories), not by their text.
static bool in_proc(int dir)
{
#if defined(__linux__)
    struct statfs fs;
    return fstatfs(dir, &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC;
#else
    (void)dir;
    return false;
#endif
}

// Whether the last part of a name names a directory however it is spelt:
// nothing after its separator, ".", "..".
static bool names_dir(const char *last)
{
    return last[0] == '\0' || strcmp(last, ".") == 0 || strcmp(last, "..") == 0;
}

// What an open that creates says of a link to a directory's name ("dir/",
// "file/", "x/..", "/"), relative to the directory at the link is in: the
// error of finding the directory that last name is in, else that a
// directory is no file to write. The kernel answers both the same way
// whether or not anything is there.
static int dir_name_answer(int at, const char *to)
{
    size_t end = strlen(to);
    while (end > 0 && to[end - 1] == '/')
        end--;
    if (end == 0)
        return EISDIR;
    size_t dir = end;
    while (dir > 0 && to[dir - 1] != '/')
        dir--;
    const int fd = open_dir(to[0] == '/' ? AT_FDCWD : at, to, dir);
    if (fd < 0)
        return errno;
    close(fd);
    return EISDIR;
}

static int describe(HOST_FILE *file, const struct stat &st);

// One look at name: its directory opened and held, the kernel's lookup of
// the rest of the name from that directory, then the same links followed
// one at a time, each relative to the directory it is in, so that a chain
// longer than any path the kernel takes is followed too. Returns EAGAIN
// where the two disagree: a link changed meanwhile.
static int look_once(const char *name, HOST_FILE *file)
{
    let_go();
    given = name;
    *file = HOST_FILE{};
    file->descriptor = -1;
    file->name_max = 255;
    const size_t at = base_at(name);
    // A name that ends in a separator, or in "." or "..", names a
    // directory: the kernel answers for it when it is opened.
    const char *last = name + at;
    if (names_dir(last)) {
        by_name = true;
        file->kind = HOST_OTHER;
        return 0;
    }
    held = open_dir(AT_FDCWD, name, at);
    held_shown = joined(name, at, "");
    held_base = joined(last, strlen(last), "");
    if (held < 0) {
        // The reason is the whole name's, as a plain open of it gives it
        // (a host's emulation may say otherwise of the directory alone).
        const int err = errno;
        struct stat st;
        return stat(name, &st) != 0 && errno != ENOENT ? errno : err;
    }
    if (held_shown == nullptr || held_base == nullptr)
        return ENOMEM;
    // The kernel's answer for the rest, from the directory held: a directory
    // swapped meanwhile cannot make it differ from the walk below. A link to
    // a directory's name ("file/") is answered by the walk, as an open that
    // creates answers it, not as this look does.
    struct stat kernel;
    const int kernel_err = fstatat(held, held_base, &kernel, 0) == 0 ? 0 : errno;
    if (kernel_err != 0 && kernel_err != ENOENT && kernel_err != ENOTDIR)
        return kernel_err;

    struct stat st;
    for (int hops = 0;; hops++) {
        if (descriptors_dir(held)) {
            file->descriptor = descriptor_number(held_base);
            // Any other name there is the kernel's to answer for.
            by_name = file->descriptor < 0;
            file->kind = HOST_OTHER;
            return 0;
        }
        if (fstatat(held, held_base, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT)
                return errno;
            file->kind = HOST_NOTHING;
            break;
        }
        if (!S_ISLNK(st.st_mode)) {
            file->kind = S_ISREG(st.st_mode) ? HOST_REGULAR : HOST_OTHER;
            break;
        }
        // As many links as the kernel itself follows in one name.
        if (hops == 40)
            return ELOOP;
        if (link_refused(held, st))
            return EACCES;
        if (in_proc(held)) {
            // The kernel follows this link by what it stands for: it is
            // opened as the kernel follows it, from here, and only if the
            // kernel finds the same file now as it did first.
            struct stat again;
            if (kernel_err != 0)
                return kernel_err == ENOENT ? ENOENT : EAGAIN;
            if (fstatat(held, held_base, &again, 0) != 0)
                return errno == ENOENT ? EAGAIN : errno;
            if (again.st_dev != kernel.st_dev || again.st_ino != kernel.st_ino)
                return EAGAIN;
            by_name = expecting = true;
            expected = kernel;
            file->kind = HOST_OTHER;
            return 0;
        }
        size_t size = static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1;
        char *to = nullptr;
        ssize_t len;
        for (;;) {
            char *bigger = static_cast<char *>(realloc(to, size));
            if (bigger == nullptr) {
                free(to);
                return ENOMEM;
            }
            to = bigger;
            len = readlinkat(held, held_base, to, size);
            if (len < 0 || static_cast<size_t>(len) < size)
                break;
            size *= 2;
        }
        if (len < 0) {
            const int err = errno == EINVAL ? EAGAIN : errno;
            free(to);
            return err;
        }
        to[len] = '\0';
        // A relative target is relative to the link's own directory.
        const size_t to_at = base_at(to);
        if (names_dir(to + to_at)) {
            const int err = dir_name_answer(held, to);
            free(to);
            return err;
        }
        const int next = open_dir(to[0] == '/' ? AT_FDCWD : held, to, to_at);
        const int err = errno;
        char *prefix = joined(to, to_at, "");
        char *shown = prefix == nullptr || to[0] == '/' ? prefix : joined(held_shown, strlen(held_shown), prefix);
        if (shown != prefix)
            free(prefix);
        char *base = joined(to + to_at, strlen(to + to_at), "");
        free(to);
        close(held);
        held = next;
        free(held_shown);
        free(held_base);
        held_shown = shown;
        held_base = base;
        if (held < 0)
            return err == ENOENT || err == ENOTDIR ? (kernel_err != 0 ? kernel_err : EAGAIN) : err;
        if (held_shown == nullptr || held_base == nullptr)
            return ENOMEM;
    }
    // What the kernel found and what the links led to must be one file.
    if (file->kind == HOST_NOTHING ? kernel_err != ENOENT
                                   : kernel_err != 0 || kernel.st_dev != st.st_dev || kernel.st_ino != st.st_ino)
        return EAGAIN;
    return describe(file, st);
}

// What the name found in the held directory is, st being what it is: the
// directory's facts, and for a regular file the kernel's answer to a plain
// open of it and its own facts.
static int describe(HOST_FILE *file, const struct stat &st)
{
    file->dir_shown = held_shown;
    file->base = held_base;
    const long max = fpathconf(held, _PC_NAME_MAX);
    if (max > 0)
        file->name_max = static_cast<size_t>(max);
    struct stat dir;
    if (fstat(held, &dir) != 0)
        return errno;
    const unsigned dir_flags = flags_of(held, dir);
    file->dir_fixed = (dir_flags & (APPEND_ONLY | IMMUTABLE)) != 0;
    if (file->kind != HOST_REGULAR)
        return 0;

    // The kernel's answer to a plain open for writing, creating flag and
    // all, which is where fs.protected_regular refuses another user's file
    // in a shared directory. Appending writes nothing and truncates nothing.
    old_fd = openat(held, held_base, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                    0666);
    if (old_fd < 0) {
        file->may_write = errno;
        return 0;
    }
    if (fstat(old_fd, &old_st) != 0)
        return errno;
    if (old_st.st_dev != st.st_dev || old_st.st_ino != st.st_ino)
        return EAGAIN;
    const unsigned flags = flags_of(old_fd, old_st);
    const uid_t me = geteuid();
    file->append_only = (flags & APPEND_ONLY) != 0;
    file->users_own = old_st.st_uid == me;
    file->users_group = in_my_groups(old_st.st_gid);
    file->gives_away = me == 0;
    // A file bind-mounted over its name cannot be renamed onto. Where
    // statx can say so, it is asked; otherwise a file on another device
    // than its directory is one.
    file->mount_point = (flags & KNOWN_MOUNT) != 0 ? (flags & MOUNT_ROOT) != 0 : old_st.st_dev != dir.st_dev;
    return 0;
}

int host_look_again(HOST_FILE *file)
{
    let_go_of_old();
    struct stat st;
    if (held < 0 || by_name)
        return EINVAL;
    const int found = fstatat(held, held_base, &st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
    if (found != 0 && found != ENOENT)
        return found;
    const HOST_FILE was = *file;
    *file = HOST_FILE{};
    file->descriptor = -1;
    file->name_max = was.name_max;
    file->kind = found != 0 ? HOST_NOTHING : S_ISREG(st.st_mode) ? HOST_REGULAR : HOST_OTHER;
    return describe(file, st);
}

// A name whose links keep changing while it is looked at is refused, EAGAIN,
// never written some other way: the file lands where the name led, or the
// run fails and nothing is touched.
int host_look(const char *name, HOST_FILE *file)
{
    int err = EAGAIN;
    for (int attempt = 0; attempt < 3 && err == EAGAIN; attempt++)
        err = look_once(name, file);
    if (err != 0)
        let_go();
    return err;
}

unsigned host_seed()
{
    return static_cast<unsigned>(getpid()) ^ static_cast<unsigned>(time(nullptr)) ^ static_cast<unsigned>(clock());
}

// ---- Writing

static int opened(int fd, FILE **f)
{
    if (fd < 0)
        return errno;
    *f = fdopen(fd, "wb");
    if (*f == nullptr) {
        const int err = errno;
        close(fd);
        return err;
    }
    return 0;
}

int host_open_in_place(FILE **f)
{
    let_go_of_old();
    if (held < 0) {
#if !defined(__linux__)
        // A name that ends in a separator names a directory, which no open
        // for writing makes, whatever the file system at hand would do with
        // it.
        const size_t len = strlen(given);
        if (len > 0 && given[len - 1] == '/') {
            struct stat st;
            return stat(given, &st) == 0 || errno == ENOENT ? EISDIR : errno;
        }
#endif
        return opened(open(given, O_WRONLY | O_CREAT | O_TRUNC, 0666), f);
    }
    if (!by_name)
        return opened(openat(held, held_base, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0666), f);
    // Followed by the kernel from the held directory, and written only if it
    // is the file the look found: cut then, as an open that truncates cuts
    // it, and not before.
    const int fd = openat(held, held_base, O_WRONLY | O_CREAT, 0666);
    if (fd < 0)
        return errno;
    struct stat st;
    int err = fstat(fd, &st) != 0 ? errno : 0;
    if (err == 0 && expecting && (st.st_dev != expected.st_dev || st.st_ino != expected.st_ino))
        err = EAGAIN;
    if (err == 0 && S_ISREG(st.st_mode) && ftruncate(fd, 0) != 0)
        err = errno;
    if (err != 0) {
        close(fd);
        return err;
    }
    return opened(fd, f);
}

// A regular file not open for appending is cut at the descriptor's place,
// as an open that truncates cuts it, so that nothing of its old content
// follows what is written; what lies before that place (the shell's own
// text through the same descriptor) stays. An appending descriptor is left
// as it is.
int host_open_descriptor(int fd, FILE **f)
{
    const int flags = fcntl(fd, F_GETFL);
    if (flags == -1)
        return errno;
    if ((flags & O_ACCMODE) == O_RDONLY)
        return EBADF;
    struct stat st;
    if (fstat(fd, &st) != 0)
        return errno;
    const int copy = dup(fd);
    if (copy >= 0 && S_ISREG(st.st_mode) && (flags & O_APPEND) == 0) {
        const off_t at = lseek(copy, 0, SEEK_CUR);
        if (at < 0 || ftruncate(copy, at) != 0) {
            const int err = errno;
            close(copy);
            return err;
        }
    }
    return opened(copy, f);
}

int host_open_unnamed(unsigned mode, FILE **f)
{
#if defined(__linux__) && defined(O_TMPFILE)
    const int fd = openat(held, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd < 0)
        return errno == EISDIR || errno == EOPNOTSUPP || errno == EINVAL ? ENOTSUP : errno;
    // The file is named at the end through its name in /proc/self/fd,
    // which must be there to be sure of that (no /proc, or one that hides
    // descriptors, as some sandboxes do).
    char self[40];
    snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    if (access(self, F_OK) != 0) {
        close(fd);
        return ENOTSUP;
    }
    return opened(fd, f);
#else
    (void)mode;
    (void)f;
    return ENOTSUP;
#endif
}

int host_name_unnamed(FILE *f, const char *name)
{
    char self[40];
    snprintf(self, sizeof self, "/proc/self/fd/%d", fileno(f));
    return linkat(AT_FDCWD, self, held, name, AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
}

// ---- Removing the hidden file on a signal

// Every signal whose default action ends the process.
static const int ending[] = {
    SIGHUP, SIGINT, SIGQUIT, SIGILL, SIGTRAP, SIGABRT, SIGBUS, SIGFPE, SIGUSR1, SIGSEGV, SIGUSR2,
    SIGALRM, SIGTERM, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGSYS,
#if defined(SIGPOLL)
    SIGPOLL,
#endif
#if defined(SIGPWR)
    SIGPWR,
#endif
#if defined(SIGSTKFLT)
    SIGSTKFLT,
#endif
};
enum { ENDING = sizeof ending / sizeof ending[0] };

// The hidden file a signal removes, and the line standard error gets if it
// cannot be removed, both made before they can be needed.
static const char *volatile doomed;
static char doomed_line[512];
static size_t doomed_len;
static struct sigaction before[ENDING];
static bool caught;

// Removes the hidden file, then ends facetor by the same signal, so that
// whoever started it sees the signal it sent.
extern "C" void remove_and_end(int sig)
{
    const char *name = doomed;
    if (name != nullptr && unlinkat(held, name, 0) != 0 && errno != ENOENT && doomed_len > 0) {
        ssize_t put = write(2, doomed_line, doomed_len);
        (void)put;
    }
    signal(sig, SIG_DFL);
    raise(sig);
}

static sigset_t held_from;

void host_hold_signals()
{
    sigset_t all;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, &held_from);
}

void host_release_signals() { sigprocmask(SIG_SETMASK, &held_from, nullptr); }

int host_open_hidden(const char *hidden, unsigned mode, const char *left_line, FILE **f)
{
    FILE *made = nullptr;
    const int err = opened(openat(held, hidden, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                  static_cast<mode_t>(mode)),
                           &made);
    if (err != 0)
        return err;
    *f = made;
    doomed = hidden;
    const int n = snprintf(doomed_line, sizeof doomed_line, "%s", left_line);
    doomed_len = n > 0 && static_cast<size_t>(n) < sizeof doomed_line ? static_cast<size_t>(n) : 0;
    if (!caught) {
        // A signal facetor was started with ignored (nohup, a background
        // job, a caller that wants EFBIG rather than SIGXFSZ) stays ignored.
        for (int i = 0; i < ENDING; i++) {
            sigaction(ending[i], nullptr, &before[i]);
            if (before[i].sa_handler == SIG_IGN)
                continue;
            struct sigaction sa;
            memset(&sa, 0, sizeof sa);
            sa.sa_handler = remove_and_end;
            sigfillset(&sa.sa_mask);
            sigaction(ending[i], &sa, nullptr);
        }
        caught = true;
    }
    return 0;
}

void host_forget()
{
    doomed = nullptr;
    if (caught)
        for (int i = 0; i < ENDING; i++)
            sigaction(ending[i], &before[i], nullptr);
    caught = false;
}

// ---- Carrying the old file over

#if defined(__linux__)
static const char ACCESS_ACL[] = "system.posix_acl_access";

// The extended attributes of the old file, ACLs among them
// (system.posix_acl_*), set on fd; and where the old file has no ACL, none
// on fd either, so that the directory's default ACL, which a new file
// takes, does not stay on it. A file system without them has none to
// carry.
static int carry_attributes(int fd)
{
    ssize_t size = flistxattr(old_fd, nullptr, 0);
    if (size < 0)
        return errno == ENOTSUP ? 0 : errno;
    char *names = static_cast<char *>(malloc(static_cast<size_t>(size) + 1));
    if (names == nullptr)
        return ENOMEM;
    int err = 0;
    size = size > 0 ? flistxattr(old_fd, names, static_cast<size_t>(size)) : 0;
    if (size < 0)
        err = errno;
    bool has_acl = false;
    for (ssize_t at = 0; err == 0 && at < size; at += static_cast<ssize_t>(strlen(names + at)) + 1) {
        const char *name = names + at;
        has_acl = has_acl || strcmp(name, ACCESS_ACL) == 0;
        ssize_t len = fgetxattr(old_fd, name, nullptr, 0);
        char *value = len >= 0 ? static_cast<char *>(malloc(static_cast<size_t>(len) + 1)) : nullptr;
        if (len >= 0 && value == nullptr)
            err = ENOMEM;
        else if (len < 0 || (len = fgetxattr(old_fd, name, value, static_cast<size_t>(len) + 1)) < 0)
            err = errno;
        else if (fsetxattr(fd, name, value, static_cast<size_t>(len), 0) != 0)
            err = errno;
        free(value);
    }
    free(names);
    if (err == 0 && !has_acl && fremovexattr(fd, ACCESS_ACL) != 0 && errno != ENODATA && errno != ENOTSUP)
        err = errno;
    return err;
}

// The flags an owner sets on a file of its own (chattr): synchronous
// writes, no dump, no access times, no copy on write, compression or none,
// no tail packing, data journalled. Set on fd as the old file has them,
// those a new file took from its directory cleared, while fd is still
// empty (copy on write can only change then). A file system without them
// has none to carry.
static int carry_flags(int fd)
{
#if defined(FS_IOC_GETFLAGS)
    const int settable = FS_SYNC_FL | FS_NODUMP_FL | FS_NOATIME_FL | FS_NOCOW_FL | FS_COMPR_FL | FS_NOCOMP_FL |
                         FS_NOTAIL_FL | FS_JOURNAL_DATA_FL;
    int old_flags = 0, flags = 0;
    if (ioctl(old_fd, FS_IOC_GETFLAGS, &old_flags) != 0)
        return errno == ENOTTY || errno == ENOTSUP || errno == EINVAL ? 0 : errno;
    if (ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0)
        return (old_flags & settable) == 0 ? 0 : errno;
    if ((flags & settable) == (old_flags & settable))
        return 0;
    flags = (flags & ~settable) | (old_flags & settable);
    return ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0 ? 0 : errno;
#else
    (void)fd;
    return 0;
#endif
}
#else
static int carry_attributes(int) { return 0; }
static int carry_flags(int) { return 0; }
#endif

// The owner (root alone can give a file away) and group first, since
// changing them clears the set-id bits; then the ACL and the other extended
// attributes, exactly the old file's, and its flags; then the permission bits, less the
// set-user-id and set-group-id bits, which a file written anew does not
// keep (the kernel clears them on any write by another than root). Each is
// set only where it differs, so that a file system that cannot change them
// (no chmod at all) still takes a file that needs no change.
int host_carry_over(FILE *f)
{
    struct stat now;
    const int fd = fileno(f);
    if (old_fd < 0 || fstat(fd, &now) != 0)
        return old_fd < 0 ? EBADF : errno;
    const bool root = geteuid() == 0;
    if ((old_st.st_gid != now.st_gid || (root && old_st.st_uid != now.st_uid)) &&
        fchown(fd, root ? old_st.st_uid : static_cast<uid_t>(-1), old_st.st_gid) != 0)
        return errno;
    int err = carry_attributes(fd);
    if (err == 0)
        err = carry_flags(fd);
    if (err != 0)
        return err;
    const mode_t mode = old_st.st_mode & 01777;
    if (fstat(fd, &now) != 0)
        return errno;
    if ((now.st_mode & 07777) != mode && fchmod(fd, mode) != 0)
        return errno;
    let_go_of_old();
    return 0;
}

int host_close(FILE *f) { return fclose(f) == 0 ? 0 : errno; }

// rename replaces to in one step: a reader sees the old file or the new.
int host_replace(const char *from, const char *to)
{
    return renameat(held, from, held, to) == 0 ? 0 : errno;
}

int host_take_name(const char *from, const char *to)
{
#if defined(__linux__) && defined(SYS_renameat2)
    // RENAME_NOREPLACE, which a file system that cannot refuse a taken name
    // in the rename itself answers with EINVAL.
    if (syscall(SYS_renameat2, static_cast<long>(held), from, static_cast<long>(held), to, 1L) == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS)
        return errno;
#endif
    return host_replace(from, to);
}

int host_remove(const char *name) { return unlinkat(held, name, 0) == 0 || errno == ENOENT ? 0 : errno; }
