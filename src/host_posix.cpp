// The host layer on POSIX systems: Linux, the BSDs, macOS, and WebAssembly
// through Emscripten's POSIX emulation.
//
// What this host does differently. Arguments are the system's bytes. A
// closed standard descriptor is filled with one that refuses writes. The
// kernel walks the output name as a plain open walks it, links and
// protections and all; facetor only asks where the walk ended
// (/proc/self/fd on Linux, realpath elsewhere), checks by device and inode
// that the name found there is that file, and holds that directory from
// then on: every later step is made in it. Whether the file may be written
// is the answer of the kernel's own open of it for writing, and whether a
// new file can be what the old one is, the answers of the calls that set
// owner, group, mode, attributes and flags. On Linux the new file has no
// name until it is complete (O_TMPFILE), so that not even SIGKILL leaves a
// part of it; elsewhere it has a hidden name, which every signal that would
// end facetor removes first.
#include "host.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#if defined(__linux__)
#include <linux/fs.h>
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

// A closed descriptor 0, 1 or 2 gets the null device, opened for reading,
// or where there is none (a container's empty /dev) the reading end of an
// empty pipe: standard input reads nothing, and a write to a closed
// standard output or error fails with EBADF, so that the console sent there
// is lost as it would be and the run says so in its status. And a console
// write to a pipe whose reader has gone fails like any other instead of
// killing facetor half way through the file.
void host_start(int &, char **&)
{
    for (int fd = 0; fd <= 2; fd++) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        int got = open("/dev/null", O_RDONLY);
        int ends[2];
        if (got < 0 && pipe(ends) == 0) {
            close(ends[1]);
            got = ends[0];
        }
        if (got != fd) {
            host_error_line("facetor: descriptors 0 to 2 cannot be filled: too many open files");
            exit(1);
        }
    }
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

// ---- What the name is

// A directory is held by a descriptor good for nothing but the *at calls
// made in it, where the host has one, so that a directory that may be
// searched but not read is held too.
#if defined(O_PATH) && !defined(__EMSCRIPTEN__)
enum { HELD_DIR = O_PATH | O_DIRECTORY | O_CLOEXEC };
#elif defined(O_SEARCH)
enum { HELD_DIR = O_SEARCH | O_DIRECTORY | O_CLOEXEC };
#else
enum { HELD_DIR = O_RDONLY | O_DIRECTORY | O_CLOEXEC };
#endif

// What host_find found, held until the run ends: the name as given; the
// directory the file is in, held, how messages show it and the file's name
// there; whether that is a file found by the kernel's walk rather than a
// new name; the old file, opened by the kernel's answer to writing it, and
// what it is; whether the new file has no name, and the hidden name it has
// while it has one.
static const char *given;
static int dir = -1;
static char dir_shown[PATH_MAX + 1], base[PATH_MAX + 1];
static bool located, replacing, fresh, unnamed, overlay;
static int old_fd = -1;
static struct stat old_st;
static char made[PATH_MAX + 1];

static void hold_signals();
static void release_signals();

static bool same_file(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Where the last part of a name begins: after its last separator.
static size_t base_at(const char *name)
{
    const char *slash = strrchr(name, '/');
    return slash != nullptr ? static_cast<size_t>(slash - name) + 1 : 0;
}

// The directory part of path (its first n bytes), opened as the kernel
// walks it from at. On Linux as "DIR/.", so that a link it ends in is
// followed as one inside the name, as it is in the whole name:
// fs.protected_symlinks judges only the link a name ends in.
static int open_dir(int at, const char *path, size_t n)
{
#if defined(__linux__)
    static const char in_it[] = ".";
#else
    static const char in_it[] = "";
#endif
    char d[PATH_MAX + 2];
    if (n == 0)
        return openat(at, ".", HELD_DIR);
    if (n + sizeof in_it > sizeof d) {
        errno = ENAMETOOLONG;
        return -1;
    }
    snprintf(d, sizeof d, "%.*s%s", static_cast<int>(n), path, in_it);
    return openat(path[0] == '/' ? AT_FDCWD : at, d, HELD_DIR);
}

// Whether d is the directory of this process's descriptors, however it was
// reached (/dev/fd, /proc/self/fd, /proc/PID/fd): the directory itself is
// compared, never its spelling.
static bool descriptors_dir(int d)
{
    struct stat held, st;
    if (fstat(d, &held) != 0)
        return false;
    static const char *const names[] = {"/dev/fd", "/proc/self/fd", "/proc/thread-self/fd"};
    for (const char *name : names)
        if (stat(name, &st) == 0 && S_ISDIR(st.st_mode) && same_file(st, held))
            return true;
    return false;
}

// The descriptor a name in that directory stands for, as the kernel reads
// it there: decimal digits without a leading zero; -1 for any other name.
static int descriptor_number(const char *name)
{
    if (name[0] < '0' || name[0] > '9' || (name[0] == '0' && name[1] != '\0'))
        return -1;
    long fd = 0;
    for (const char *c = name; *c != '\0'; c++) {
        if (*c < '0' || *c > '9' || fd > 65535)
            return -1;
        fd = fd * 10 + (*c - '0');
    }
    return fd <= 65535 ? static_cast<int>(fd) : -1;
}

// The descriptor that name stands for: a number in the directory of this
// process's descriptors, there by the name itself or by the links its last
// part leads through (/dev/stdout, a link to /dev/fd/3); -1 where it is
// none. Only recognised here: the kernel's own walk finds the file.
static int descriptor_named(const char *name)
{
    char text[PATH_MAX], next[PATH_MAX];
    snprintf(text, sizeof text, "%s", name);
    int from = AT_FDCWD, number = -1;
    for (int hop = 0; hop < 40; hop++) {
        const size_t at = base_at(text);
        const int d = open_dir(from, text, at);
        if (from != AT_FDCWD)
            close(from);
        from = d;
        if (d < 0)
            break;
        if (descriptors_dir(d)) {
            number = descriptor_number(text + at);
            break;
        }
        const ssize_t n = readlinkat(d, text + at, next, sizeof next - 1);
        if (n <= 0)
            break;
        memcpy(text, next, static_cast<size_t>(n));
        text[n] = '\0';
    }
    if (from >= 0)
        close(from);
    return number;
}

// Whether a name's last part names a directory however it is spelt:
// nothing after its separator, ".", "..".
static bool names_dir(const char *last)
{
    return last[0] == '\0' || strcmp(last, ".") == 0 || strcmp(last, "..") == 0;
}

// The kernel's walk of name, as a plain open walks it, into st; where the
// host has one, *fd is a descriptor of what it found, good only for asking
// what that is, else -1. 0, or the walk's errno.
static int walk(const char *name, struct stat *st, int *fd)
{
    *fd = -1;
#if defined(O_PATH) && !defined(__EMSCRIPTEN__)
    *fd = open(name, O_PATH | O_CLOEXEC);
    if (*fd < 0)
        return errno;
    if (fstat(*fd, st) == 0)
        return 0;
    const int err = errno;
    close(*fd);
    *fd = -1;
    return err;
#else
    return stat(name, st) == 0 ? 0 : errno;
#endif
}

// Holds d as the directory of the file st when its entry name there is
// that very file, shown as the first n bytes of path.
static bool hold(int d, const char *path, size_t n, const struct stat &st)
{
    struct stat there;
    if (d < 0 || fstatat(d, path + n, &there, AT_SYMLINK_NOFOLLOW) != 0 || !same_file(there, st)) {
        if (d >= 0)
            close(d);
        return false;
    }
    dir = d;
    snprintf(dir_shown, sizeof dir_shown, "%.*s", static_cast<int>(n), path);
    snprintf(base, sizeof base, "%s", path + n);
    located = true;
    return true;
}

// Where the file st that the walk of name found (open as fd, where there is
// one) is: in the directory the name spells, where its last part is that
// file; else where the kernel says it is (/proc/self/fd), or the C library
// where /proc cannot (none, or descriptors hidden). 0; ENOENT where none
// can say (a file with no name left); EAGAIN where one says, but the file is
// not there (moved meanwhile).
static int locate(int fd, const char *name, const struct stat &st)
{
    const size_t at = base_at(name);
    if (hold(open_dir(AT_FDCWD, name, at), name, at, st))
        return 0;
    char path[PATH_MAX];
    ssize_t n = -1;
#if defined(__linux__)
    char self[40];
    snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    n = fd >= 0 ? readlink(self, path, sizeof path - 1) : -1;
    if (n > 0)
        path[n] = '\0';
#else
    (void)fd;
#endif
    if (st.st_nlink == 0 || (n <= 0 && realpath(name, path) == nullptr) || path[0] != '/')
        return ENOENT;
    const int d = open_dir(AT_FDCWD, path, base_at(path));
    if (d < 0)
        return ENOENT;
    return hold(d, path, base_at(path), st) ? 0 : EAGAIN;
}

// Whether the file st is one that an open asking with mode 0 made itself,
// in an instant the name was free: mode 0, empty, this user's, one link.
static bool made_by_asking(const struct stat &st)
{
    return S_ISREG(st.st_mode) && (st.st_mode & 07777) == 0 && st.st_size == 0 && st.st_nlink == 1 &&
           st.st_uid == geteuid();
}

#if defined(__linux__)
enum : unsigned long { OVERLAY_MAGIC = 0x794c7630 };
#endif

// The kernel's answer to a plain open of the file found for writing, with
// the creating flag, which is where fs.protected_regular refuses another
// user's file in a shared directory; without truncating, so that it only
// asks, and with mode 0, so that a file it makes where the name was emptied
// meanwhile is known and removed. The descriptor stays open for what a
// replacement is given. On an overlay a file opened for writing is first
// copied up whole from the layer below: there a file that may be read, and
// that no one may run (an open for writing is refused while it runs), is
// asked by an open for reading, with the same creating flag, and by access
// for writing.
static int ask_to_write(const struct stat &st)
{
    int how = O_WRONLY;
#if defined(__linux__)
    struct statfs fs;
    overlay = fstatfs(dir, &fs) == 0 && static_cast<unsigned long>(fs.f_type) == OVERLAY_MAGIC;
    if (overlay && (st.st_mode & 0111) == 0 && faccessat(dir, base, R_OK, AT_EACCESS) == 0) {
        if (faccessat(dir, base, W_OK, AT_EACCESS) != 0)
            return errno;
        how = O_RDONLY;
    }
#endif
    old_fd = openat(dir, base, how | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0);
    if (old_fd < 0)
        return errno;
    if (fstat(old_fd, &old_st) != 0)
        return errno;
    if (same_file(old_st, st))
        return 0;
    struct stat now;
    if (made_by_asking(old_st) && fstatat(dir, base, &now, AT_SYMLINK_NOFOLLOW) == 0 && same_file(now, old_st))
        unlinkat(dir, base, 0);
    return EAGAIN;
}

// Whether the directory lets nothing in it be renamed or removed
// (append-only, immutable), where the host says.
static bool dir_fixed()
{
#if defined(__linux__) && defined(STATX_ATTR_APPEND)
    struct statx sx;
    const unsigned long fixed = STATX_ATTR_APPEND | STATX_ATTR_IMMUTABLE;
    return statx(dir, "", AT_EMPTY_PATH, 0, &sx) == 0 && (sx.stx_attributes & sx.stx_attributes_mask & fixed) != 0;
#elif defined(UF_APPEND) && defined(SF_APPEND)
    struct stat d;
    return fstat(dir, &d) == 0 && (d.st_flags & (UF_APPEND | SF_APPEND | UF_IMMUTABLE | SF_IMMUTABLE)) != 0;
#else
    return false;
#endif
}

// Whether the old file is mounted over its name, which nothing can be
// renamed onto: as statx says where it can, else a file on another device
// than its directory.
static bool mounted_over()
{
#if defined(__linux__) && defined(STATX_ATTR_MOUNT_ROOT)
    struct statx sx;
    if (statx(old_fd, "", AT_EMPTY_PATH, 0, &sx) == 0 && (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0)
        return (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
#endif
    struct stat d;
    return fstat(dir, &d) == 0 && d.st_dev != old_st.st_dev;
}

// How the file the walk found (open as fd, if any) is written: a regular
// file the kernel can locate is replaced where a plain open would be let
// write it and a new file can take its name, else written in place; the
// file a plain open made through a dangling link (made) is removed again
// and its name is new; anything else is written in place.
static int decide(const char *name, int fd, const struct stat &st, bool made, HOST_FOUND *found)
{
    found->way = HOST_IN_PLACE;
    if (!S_ISREG(st.st_mode))
        return 0;
    int err = locate(fd, name, st);
    if (err != 0)
        return err == EAGAIN ? err : 0;
    if (made && made_by_asking(st)) {
        unlinkat(dir, base, 0);
        found->way = HOST_NEW;
        return 0;
    }
    if ((err = ask_to_write(st)) != 0)
        return err;
    replacing = !dir_fixed() && !mounted_over();
    found->way = replacing ? HOST_REPLACE : HOST_IN_PLACE;
    return 0;
}

// A name with nothing at its end: a new file in the directory the name's
// last part is in; or, where that part is a dangling link, the file the
// plain open makes through it, decided on as a found one.
static int find_new(const char *name, int walk_err, HOST_FOUND *found)
{
    const size_t at = base_at(name);
    struct stat st;
    if ((dir = open_dir(AT_FDCWD, name, at)) < 0)
        return walk_err;
    if (fstatat(dir, name + at, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT)
            return errno;
        snprintf(dir_shown, sizeof dir_shown, "%.*s", static_cast<int>(at), name);
        snprintf(base, sizeof base, "%s", name + at);
        found->way = HOST_NEW;
        return 0;
    }
    close(dir);
    dir = -1;
    if (!S_ISLNK(st.st_mode))
        return EAGAIN;
    // Signals wait while the file the open makes is there, so that none
    // leaves it.
    hold_signals();
    const int fd = open(name, O_WRONLY | O_CREAT | O_NOCTTY | O_CLOEXEC, 0);
    const int err = fd < 0 ? errno : fstat(fd, &st) == 0 ? decide(name, fd, st, true, found) : errno;
    if (fd >= 0)
        close(fd);
    release_signals();
    return err;
}

static void forget();

// The failures of a walk that the plain open answers for itself, in its own
// words ("dir/file/" is not a directory to a walk, but to an open that
// creates it is "Is a directory"); any other (an I/O error, no memory) is
// the run's failure.
static bool answered_by_open(int err)
{
    return err == EACCES || err == EPERM || err == ELOOP || err == ENOTDIR || err == ENAMETOOLONG || err == EISDIR;
}

int host_find(const char *name, HOST_FOUND *found)
{
    forget();
    if (dir >= 0)
        close(dir);
    if (old_fd >= 0)
        close(old_fd);
    dir = old_fd = -1;
    located = replacing = fresh = unnamed = overlay = false;
    given = name;
    *found = HOST_FOUND{HOST_IN_PLACE, -1, dir_shown, base, 255};
    // A name that ends in a separator, ".", "..", names a directory: the
    // plain open answers for it.
    if (names_dir(name + base_at(name)))
        return 0;
    // The walk comes first, before facetor has a descriptor of its own
    // that a descriptor's name could stand for.
    struct stat st;
    int fd;
    const int walk_err = walk(name, &st, &fd);
    int err = 0;
    if ((found->descriptor = descriptor_named(name)) >= 0) {
        found->way = HOST_DESCRIPTOR;
        err = walk_err;
    } else if (walk_err == 0) {
        err = decide(name, fd, st, false, found);
    } else if (walk_err == ENOENT) {
        err = find_new(name, walk_err, found);
    } else if (!answered_by_open(walk_err)) {
        err = walk_err;
    }
    if (fd >= 0)
        close(fd);
    const long max = dir >= 0 ? fpathconf(dir, _PC_NAME_MAX) : -1;
    if (max > 0)
        found->name_max = static_cast<size_t>(max);
    return err;
}

// ---- Writing

static int stream(int fd, FILE **f)
{
    if (fd < 0)
        return errno;
    *f = fdopen(fd, "wb");
    if (*f != nullptr)
        return 0;
    const int err = errno;
    close(fd);
    return err;
}

int host_open_in_place(FILE **f)
{
    const int flags = O_WRONLY | O_CREAT | O_TRUNC | O_NOCTTY | O_CLOEXEC;
    if (located)
        return stream(openat(dir, base, flags | O_NOFOLLOW, 0666), f);
#if !defined(__linux__)
    // A name that ends in a separator names a directory, which no open for
    // writing makes, whatever the file system at hand would do with it.
    const size_t len = strlen(given);
    struct stat st;
    if (len > 0 && given[len - 1] == '/')
        return stat(given, &st) == 0 || errno == ENOENT ? EISDIR : errno;
#endif
    return stream(open(given, flags, 0666), f);
}

// A regular file not open for appending is cut at the descriptor's place,
// as an open that truncates cuts it, so that nothing of its old content
// follows what is written; what lies before that place (the shell's own
// text through the same descriptor) stays. An appending descriptor is left
// as it is.
int host_open_descriptor(int fd, FILE **f)
{
    const int flags = fcntl(fd, F_GETFL);
    struct stat st;
    if (flags == -1 || fstat(fd, &st) != 0)
        return errno;
    if ((flags & O_ACCMODE) == O_RDONLY)
        return EBADF;
    const int copy = dup(fd);
    if (copy >= 0 && S_ISREG(st.st_mode) && (flags & O_APPEND) == 0) {
        const off_t at = lseek(copy, 0, SEEK_CUR);
        if (at < 0 || ftruncate(copy, at) != 0) {
            const int err = errno;
            close(copy);
            return err;
        }
    }
    return stream(copy, f);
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

// The line standard error gets where the signal's removal of the hidden
// file fails, and the signals' actions before.
static char left_behind[8400];
static size_t left_len;
static struct sigaction before[ENDING];
static bool caught;
static sigset_t held_from;

// Removes the hidden file, then ends facetor by the same signal, so that
// whoever started it sees the signal it sent.
extern "C" void remove_and_end(int sig)
{
    if (made[0] != '\0' && unlinkat(dir, made, 0) != 0 && errno != ENOENT) {
        const ssize_t put = write(2, left_behind, left_len);
        (void)put;
    }
    signal(sig, SIG_DFL);
    raise(sig);
}

// Signals are held back between steps that go together: making a hidden
// file and arranging for its removal, or the new file's taking its name.
static void hold_signals()
{
    sigset_t all;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, &held_from);
}

static void release_signals() { sigprocmask(SIG_SETMASK, &held_from, nullptr); }

// From now until forget(), any signal that ends facetor removes the hidden
// file first, if there is one. A signal facetor was started with ignored
// (nohup, a background job, a caller that wants EFBIG rather than SIGXFSZ)
// stays ignored.
static void catch_signals()
{
    if (caught)
        return;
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

// The hidden file name, made, is removed by such a signal, and line written
// where it cannot be.
static void doom(const char *name, const char *line)
{
    snprintf(made, sizeof made, "%s", name);
    const int n = snprintf(left_behind, sizeof left_behind, "%s", line);
    left_len = n > 0 && static_cast<size_t>(n) < sizeof left_behind ? static_cast<size_t>(n) : 0;
    catch_signals();
}

static void forget()
{
    made[0] = '\0';
    if (caught)
        for (int i = 0; i < ENDING; i++)
            sigaction(ending[i], &before[i], nullptr);
    caught = false;
}

// ---- The new file

// A file with no name at all, for it to be named at the end through its
// name in /proc/self/fd, which must be there to be sure of that (a sandbox
// may hide descriptors there); ENOTSUP where there is none.
static int open_unnamed(mode_t mode)
{
#if defined(__linux__) && defined(O_TMPFILE)
    const int fd = openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
    if (fd < 0)
        return errno == EISDIR || errno == EOPNOTSUPP || errno == EINVAL ? (errno = ENOTSUP, -1) : -1;
    char self[40];
    snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    if (access(self, F_OK) == 0)
        return fd;
    close(fd);
#else
    (void)mode;
#endif
    errno = ENOTSUP;
    return -1;
}

static int link_unnamed(int fd, const char *name)
{
    char self[40];
    snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    return linkat(AT_FDCWD, self, dir, name, AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
}

// A new file of the name hidden, which must not exist, with signals held
// back from its making to the arranging of its removal.
static int open_hidden(const char *hidden, const char *left_line, mode_t mode, int *fd)
{
    hold_signals();
    *fd = openat(dir, hidden, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    const int err = *fd >= 0 ? 0 : errno;
    if (err == 0)
        doom(hidden, left_line);
    release_signals();
    return err;
}

#if defined(__linux__)
static const char ACCESS_ACL[] = "system.posix_acl_access";

// The extended attributes of the old file, ACLs among them
// (system.posix_acl_*), set on fd; and where the old file has no ACL, none
// on fd either, so that the directory's default ACL, which a new file
// takes, does not stay on it. A file system without them has none to
// carry.
static int carry_attributes(int fd)
{
    static char names[65536], value[65536];
    ssize_t size = flistxattr(old_fd, names, sizeof names);
    if (size < 0)
        return errno == ENOTSUP ? 0 : errno;
    bool has_acl = false;
    for (ssize_t at = 0; at < size; at += static_cast<ssize_t>(strlen(names + at)) + 1) {
        const char *name = names + at;
        has_acl = has_acl || strcmp(name, ACCESS_ACL) == 0;
        const ssize_t len = fgetxattr(old_fd, name, value, sizeof value);
        if (len < 0 || fsetxattr(fd, name, value, static_cast<size_t>(len), 0) != 0)
            return errno;
    }
    if (!has_acl && fremovexattr(fd, ACCESS_ACL) != 0 && errno != ENODATA && errno != ENOTSUP)
        return errno;
    return 0;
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

// Gives the new file fd what the old one is, each by the call that sets it,
// whose refusal is the answer: the owner (only root may give a file away)
// and group first, since changing them clears the set-id bits; then the
// ACL and the other extended attributes, exactly the old file's, and its
// flags; then the permission bits, less the set-user-id and set-group-id
// bits, which a file written anew does not keep. Each is set only where it
// differs, so that a file system that cannot change them still takes a
// file that needs no change.
static int carry_over(int fd)
{
    struct stat now;
    if (fstat(fd, &now) != 0)
        return errno;
    if ((old_st.st_uid != now.st_uid || old_st.st_gid != now.st_gid) &&
        fchown(fd, old_st.st_uid != now.st_uid ? old_st.st_uid : static_cast<uid_t>(-1), old_st.st_gid) != 0)
        return errno;
    int err = carry_attributes(fd);
    if (err == 0)
        err = carry_flags(fd);
    if (err != 0)
        return err;
    const mode_t mode = old_st.st_mode & 01777;
    if (fstat(fd, &now) != 0)
        return errno;
    return (now.st_mode & 07777) == mode || fchmod(fd, mode) == 0 ? 0 : errno;
}

// Whether err is a refusal to give the new file what the old one is (not
// the owner, a group not the user's, flags or attributes only root may
// set, a file system without them), where the old file is then written in
// place; any other failure (a full disk, an I/O error) fails the run with
// the old file as it was.
static bool refused(int err)
{
    return err == EPERM || err == EACCES || err == ENOTSUP || err == EOPNOTSUPP || err == EINVAL;
}

// The new file's stream is given up: closed, and its hidden name removed.
static void drop_new(int fd)
{
    close(fd);
    if (made[0] != '\0')
        unlinkat(dir, made, 0);
    forget();
}

int host_open_new(const char *hidden, const char *left_line, FILE **f)
{
    // A replacement has no rights for anyone but its owner until it is
    // given the old file's; a new name gets what a plain open gives.
    const mode_t mode = replacing ? 0600 : 0666;
    int fd = open_unnamed(mode);
    int err = fd >= 0 ? 0 : errno;
    unnamed = err == 0;
    if (err == ENOTSUP) {
        // A hidden name in a directory that lets nothing be renamed or
        // removed could never give way to the file's own.
        if (dir_fixed())
            return HOST_CANNOT_STAND_IN;
        if ((err = open_hidden(hidden, left_line, mode, &fd)) == EEXIST)
            return HOST_NAME_TAKEN;
    }
    // Where the directory takes no new file, an existing one is still
    // written in place, as a plain open writes it.
    if (err != 0)
        return replacing && (err == EACCES || err == EPERM || err == EROFS) ? HOST_CANNOT_STAND_IN : err;
    if (replacing && (err = carry_over(fd)) != 0) {
        drop_new(fd);
        return refused(err) ? HOST_CANNOT_STAND_IN : err;
    }
    *f = fdopen(fd, "wb");
    fresh = *f != nullptr;
    if (fresh)
        return 0;
    err = errno;
    drop_new(fd);
    return err;
}

// What holds the name now, just before the new file takes it. Nothing: the
// new file takes it while it is free. The file decided on: the new file
// replaces it (over). Anything else, which took the name during the run,
// is decided on as host_find decides on an existing file: replaced where a
// plain open would be let write it and the new file fd can be what it is,
// and given that; else the run fails, with the reason a plain open would
// be refused for, or "File exists", and it is left as it is.
static int decide_again(int fd, bool *over)
{
    struct stat now;
    *over = false;
    if (fstatat(dir, base, &now, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? 0 : errno;
    *over = true;
    if (replacing && same_file(now, old_st))
        return 0;
    if (!S_ISREG(now.st_mode))
        return EEXIST;
    if (old_fd >= 0)
        close(old_fd);
    old_fd = -1;
    int err = ask_to_write(now);
    if (err == 0 && (dir_fixed() || mounted_over()))
        err = EEXIST;
    if (err == 0 && (err = carry_over(fd)) != 0 && refused(err))
        err = EEXIST;
    replacing = err == 0;
    return err;
}

#if defined(__linux__) && defined(SYS_renameat2)
enum : long { NOREPLACE = 1, EXCHANGE = 2 };

static long rename2(long how) { return syscall(SYS_renameat2, static_cast<long>(dir), made, static_cast<long>(dir), base, how); }

// After the exchange, what had the name has the hidden one. The file
// decided on goes (where it cannot, standard error says so); anything else,
// put at the name in the instant before, is put back under it, and is to
// be decided on again (EAGAIN).
static int take_out_old()
{
    struct stat out;
    if (fstatat(dir, made, &out, AT_SYMLINK_NOFOLLOW) == 0 && same_file(out, old_st)) {
        if (unlinkat(dir, made, 0) != 0 && errno != ENOENT && left_len > 0) {
            const ssize_t put = write(2, left_behind, left_len);
            (void)put;
        }
        return 0;
    }
    if (rename2(EXCHANGE) == 0)
        return EAGAIN;
    // What has the hidden name now is not facetor's: it is never removed.
    const int err = errno;
    forget();
    return err;
}
#endif

// The hidden file takes the name. Over a file, by exchanging the two in one
// step, which the file that comes out must be the one decided on; a free
// name only while it is free. Where the file system cannot do either in
// the rename itself, a plain rename; and on an overlay over a file, which
// an exchange would first copy up whole from the layer below.
static int rename_onto_name(bool over)
{
#if defined(__linux__) && defined(SYS_renameat2)
    if (!(over && overlay) && rename2(over ? EXCHANGE : NOREPLACE) == 0)
        return over ? take_out_old() : 0;
    // The old file went in the instant before: decided on again.
    if (over && !overlay && errno == ENOENT)
        return EAGAIN;
    if (!(over && overlay) && errno != EINVAL && errno != ENOSYS)
        return errno;
#endif
    (void)over;
    return renameat(dir, made, dir, base) == 0 ? 0 : errno;
}

int host_commit(FILE *f, const char *hidden, const char *left_line)
{
    // A file written in place, or through a descriptor, is only closed.
    if (!fresh)
        return fclose(f) == 0 ? 0 : errno;
    const int fd = fileno(f);
    catch_signals();
    bool over = false;
    int err = decide_again(fd, &over);
    hold_signals();
    if (err == 0 && unnamed && !over) {
        // A new name takes the unnamed file straight, in one step, while it
        // is free; taken in the meantime, it is decided on again.
        err = link_unnamed(fd, base);
        if (err == EEXIST) {
            release_signals();
            err = decide_again(fd, &over);
            hold_signals();
            if (err == 0 && !over)
                err = EEXIST;
        }
        if (!over) {
            const int closed = fclose(f) == 0 ? 0 : errno;
            if (err == 0 && closed != 0) {
                unlinkat(dir, base, 0);
                err = closed;
            }
            release_signals();
            return err;
        }
    }
    // A replacement takes a hidden name first, is closed, and that name
    // takes the file's; a copy of the descriptor stays for deciding again.
    if (err == 0 && unnamed && (err = link_unnamed(fd, hidden)) == EEXIST) {
        release_signals();
        return HOST_NAME_TAKEN;
    }
    if (err == 0 && unnamed)
        doom(hidden, left_line);
    const int copy = dup(fd);
    const int closed = fclose(f) == 0 ? 0 : errno;
    if (err == 0)
        err = closed;
    for (int attempt = 0; err == 0; attempt++) {
        if ((err = rename_onto_name(over)) != EAGAIN || attempt == 2 || copy < 0)
            break;
        release_signals();
        err = decide_again(copy, &over);
        hold_signals();
    }
    if (copy >= 0)
        close(copy);
    if (err == 0)
        forget();
    release_signals();
    return err;
}

int host_abandon(FILE *f)
{
    if (f != nullptr)
        fclose(f);
    int err = 0;
    if (made[0] != '\0' && unlinkat(dir, made, 0) != 0 && errno != ENOENT)
        err = errno;
    forget();
    return err;
}
