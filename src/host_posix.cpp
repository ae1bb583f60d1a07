// The host layer on POSIX systems: Linux, the BSDs, macOS, and WebAssembly
// through Emscripten's POSIX emulation.
//
// What this host does differently: arguments are the system's bytes and
// need nothing done to them; a closed standard descriptor is reopened on the
// null device; symbolic links are followed to the file they name; a
// replaced file is given its old owner, group, permission bits and extended
// attributes; and on Linux the new file has no name at all until it is
// complete (O_TMPFILE), so that not even SIGKILL leaves a part of it behind.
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

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#if defined(__linux__)
#include <sys/xattr.h>
#endif

// The large-file interfaces everywhere, 32-bit hosts included: a file whose
// size or inode number does not fit 32 bits is looked at like any other.
static_assert(sizeof(off_t) == 8, "build with _FILE_OFFSET_BITS=64");
static_assert(sizeof(ino_t) == 8, "build with _FILE_OFFSET_BITS=64");

// ---- Arguments and console

// Descriptors 0, 1 and 2 are made sure of before any file is opened. A
// closed standard output gets the null device opened for reading, so that
// every console write fails, with EBADF, and the run says so; closed
// standard input and error get the null device as they would use it. And a
// console write to a pipe whose reader has gone fails like any other
// instead of killing facetor half way through the file.
void host_start(int &, char **&)
{
    for (int fd = 0; fd <= 2; fd++)
        if (fcntl(fd, F_GETFD) == -1 && errno == EBADF)
            open("/dev/null", fd == 2 ? O_WRONLY : O_RDONLY);
    signal(SIGPIPE, SIG_IGN);
}

void host_error_line(const char *line)
{
    fprintf(stderr, "%s\n", line);
    fflush(stderr);
}

// The same device and inode: stat follows links, /dev/stdout and the
// /proc/self/fd names to the file behind them, as an open would.
bool host_is_standard_output(const char *name)
{
    struct stat st, out;
    const int flags = fcntl(1, F_GETFL);
    return flags != -1 && (flags & O_ACCMODE) != O_RDONLY && fstat(1, &out) == 0 && stat(name, &st) == 0 &&
           st.st_dev == out.st_dev && st.st_ino == out.st_ino;
}

// ---- What a name is

size_t host_base_at(const char *name)
{
    const char *slash = strrchr(name, '/');
    return slash != nullptr ? static_cast<size_t>(slash - name) + 1 : 0;
}

// Names of descriptors as Linux and the BSDs spell them. Such a name is
// the open file itself, whatever is behind it: it is written through the
// descriptor, never looked up and replaced.
int host_descriptor(const char *name)
{
    static const struct {
        const char *name;
        int fd;
    } standard[] = {{"/dev/stdin", 0}, {"/dev/stdout", 1}, {"/dev/stderr", 2}};
    for (const auto &s : standard)
        if (strcmp(name, s.name) == 0)
            return s.fd;
    char self[32];
    snprintf(self, sizeof self, "/proc/%ld/fd/", static_cast<long>(getpid()));
    const char *const dirs[] = {"/dev/fd/", "/proc/self/fd/", "/proc/thread-self/fd/", self};
    for (const char *dir : dirs) {
        const size_t n = strlen(dir);
        if (strncmp(name, dir, n) != 0 || name[n] < '0' || name[n] > '9')
            continue;
        char *end;
        const long fd = strtol(name + n, &end, 10);
        return *end == '\0' && fd <= 65535 ? static_cast<int>(fd) : -1;
    }
    return -1;
}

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

int host_follow(const char *name, char **target)
{
    char *at = joined(name, strlen(name), "");
    // As many links as the kernel itself follows in one name.
    for (int hops = 0; at != nullptr; hops++) {
        struct stat st;
        if (host_descriptor(at) >= 0 || lstat(at, &st) != 0 || !S_ISLNK(st.st_mode))
            break;
        if (hops == 40) {
            free(at);
            return ELOOP;
        }
        const size_t size = static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1;
        char *to = static_cast<char *>(malloc(size));
        const ssize_t len = to != nullptr ? readlink(at, to, size) : -1;
        if (len < 0 || static_cast<size_t>(len) >= size) {
            const int err = len < 0 ? errno : ENAMETOOLONG;
            free(to);
            free(at);
            return to == nullptr ? ENOMEM : err;
        }
        to[len] = '\0';
        // A relative target is relative to the link's own directory.
        char *next = to[0] == '/' ? joined(to, static_cast<size_t>(len), "") : joined(at, host_base_at(at), to);
        free(to);
        free(at);
        at = next;
    }
    *target = at;
    return at != nullptr ? 0 : ENOMEM;
}

HOST_KIND host_kind(const char *target)
{
    struct stat st;
    if (stat(target, &st) != 0)
        return errno == ENOENT ? HOST_NOTHING : HOST_OTHER;
    return S_ISREG(st.st_mode) ? HOST_REGULAR : HOST_OTHER;
}

// The directory a name is in, as a name of its own; freed by the caller.
static char *directory_of(const char *name)
{
    const size_t at = host_base_at(name);
    return at == 0 ? joined(".", 1, "") : joined(name, at, ".");
}

static bool in_my_groups(gid_t gid)
{
    if (gid == getegid())
        return true;
    gid_t groups[256];
    const int n = getgroups(256, groups);
    for (int i = 0; i < n; i++)
        if (groups[i] == gid)
            return true;
    return false;
}

// Whether name is the root of a mount: a file bind-mounted over its name
// cannot be renamed onto. Where statx can say so, it is asked; otherwise a
// file on another device than its directory is one.
static bool mount_point(const char *name, const struct stat &st, const struct stat &dir)
{
#if defined(__linux__) && defined(STATX_ATTR_MOUNT_ROOT)
    struct statx sx;
    if (statx(AT_FDCWD, name, 0, 0, &sx) == 0 && (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0)
        return (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
#else
    (void)name;
#endif
    return st.st_dev != dir.st_dev;
}

HOST_KEEP host_keeps(const char *target)
{
    struct stat st, dir;
    char *d = directory_of(target);
    const bool looked = d != nullptr && stat(target, &st) == 0 && stat(d, &dir) == 0;
    free(d);
    if (!looked)
        return HOST_KEEPS; // what goes wrong is met when the file is made
    const uid_t me = geteuid();
    if (me != 0 && st.st_uid != me)
        return HOST_OTHER_OWNER;
    if (me != 0 && !in_my_groups(st.st_gid))
        return HOST_OTHER_GROUP;
    // In a sticky directory only root and the owners of the file or the
    // directory may rename over it.
    if ((dir.st_mode & S_ISVTX) != 0 && me != 0 && st.st_uid != me && dir.st_uid != me)
        return HOST_STICKY;
    if (mount_point(target, st, dir))
        return HOST_MOUNT_POINT;
    return HOST_KEEPS;
}

// Opened to append, without creating, which writes nothing and is refused
// exactly where writing would be.
int host_may_write(const char *target)
{
    const int fd = open(target, O_WRONLY | O_APPEND);
    if (fd < 0)
        return errno;
    close(fd);
    return 0;
}

size_t host_name_max(const char *target)
{
    char *d = directory_of(target);
    const long max = d != nullptr ? pathconf(d, _PC_NAME_MAX) : -1;
    free(d);
    return max > 0 ? static_cast<size_t>(max) : 255;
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

// An existing file is opened without O_CREAT, which a protected sticky
// directory (fs.protected_regular) refuses for another user's file even
// where writing it is allowed.
int host_open_in_place(const char *target, FILE **f)
{
    // A name that ends in a separator names a directory, which no open for
    // writing makes, whatever the file system at hand would do with it.
    const size_t len = strlen(target);
    if (len > 0 && target[len - 1] == '/') {
        struct stat st;
        return stat(target, &st) == 0 || errno == ENOENT ? EISDIR : errno;
    }
    int fd = open(target, O_WRONLY | O_TRUNC);
    if (fd < 0 && errno == ENOENT)
        fd = open(target, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    return opened(fd, f);
}

int host_open_descriptor(int fd, FILE **f)
{
    const int flags = fcntl(fd, F_GETFL);
    if (flags == -1)
        return errno;
    if ((flags & O_ACCMODE) == O_RDONLY)
        return EBADF;
    return opened(dup(fd), f);
}

int host_open_unnamed(const char *target, FILE **f)
{
#if defined(__linux__) && defined(O_TMPFILE)
    char *d = directory_of(target);
    if (d == nullptr)
        return ENOMEM;
    // 0666 under the umask: the permissions fopen gives a new file.
    const int fd = open(d, O_TMPFILE | O_WRONLY, 0666);
    const int err = errno;
    free(d);
    if (fd < 0)
        return err == EISDIR || err == EOPNOTSUPP || err == EINVAL ? ENOTSUP : err;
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
    (void)target;
    (void)f;
    return ENOTSUP;
#endif
}

int host_name_unnamed(FILE *f, const char *hidden)
{
    char self[40];
    snprintf(self, sizeof self, "/proc/self/fd/%d", fileno(f));
    return linkat(AT_FDCWD, self, AT_FDCWD, hidden, AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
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
    if (name != nullptr && unlink(name) != 0 && errno != ENOENT && doomed_len > 0) {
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

int host_open_hidden(const char *hidden, const char *left_line, FILE **f)
{
    FILE *made = nullptr;
    const int err = opened(open(hidden, O_WRONLY | O_CREAT | O_EXCL, 0666), &made);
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
// The extended attributes of target, ACLs among them (system.posix_acl_*),
// set on fd. A file system without them has none to carry.
static int carry_attributes(const char *target, int fd)
{
    ssize_t size = listxattr(target, nullptr, 0);
    if (size < 0)
        return errno == ENOTSUP ? 0 : errno;
    if (size == 0)
        return 0;
    char *names = static_cast<char *>(malloc(static_cast<size_t>(size)));
    if (names == nullptr)
        return ENOMEM;
    int err = 0;
    size = listxattr(target, names, static_cast<size_t>(size));
    if (size < 0)
        err = errno;
    for (ssize_t at = 0; err == 0 && at < size; at += static_cast<ssize_t>(strlen(names + at)) + 1) {
        const char *name = names + at;
        ssize_t len = getxattr(target, name, nullptr, 0);
        char *value = len >= 0 ? static_cast<char *>(malloc(static_cast<size_t>(len) + 1)) : nullptr;
        if (len >= 0 && value == nullptr)
            err = ENOMEM;
        else if (len < 0 || (len = getxattr(target, name, value, static_cast<size_t>(len) + 1)) < 0)
            err = errno;
        else if (fsetxattr(fd, name, value, static_cast<size_t>(len), 0) != 0)
            err = errno;
        free(value);
    }
    free(names);
    return err;
}
#else
static int carry_attributes(const char *, int) { return 0; }
#endif

// The owner (root alone can give a file away) and group first, since
// changing them clears the set-id bits; then the permission bits, less the
// set-user-id and set-group-id bits, which a file written anew does not
// keep (the kernel clears them on any write by another than root); then the
// extended attributes, whose ACL sets the group bits to its mask as the old
// file has them.
int host_carry_over(FILE *f, const char *target)
{
    struct stat st, now;
    const int fd = fileno(f);
    if (stat(target, &st) != 0 || fstat(fd, &now) != 0)
        return errno;
    const bool root = geteuid() == 0;
    if ((st.st_gid != now.st_gid || (root && st.st_uid != now.st_uid)) &&
        fchown(fd, root ? st.st_uid : static_cast<uid_t>(-1), st.st_gid) != 0)
        return errno;
    if (fchmod(fd, st.st_mode & 01777) != 0)
        return errno;
    return carry_attributes(target, fd);
}

int host_close(FILE *f) { return fclose(f) == 0 ? 0 : errno; }

// rename replaces to in one step: a reader sees the old file or the new.
int host_replace(const char *from, const char *to) { return rename(from, to) == 0 ? 0 : errno; }

int host_remove(const char *name) { return unlink(name) == 0 || errno == ENOENT ? 0 : errno; }
