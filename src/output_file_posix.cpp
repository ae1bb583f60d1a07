// The output file on POSIX systems: Linux, the BSDs, macOS, and WebAssembly
// through Emscripten's POSIX emulation.
//
// What it keeps to is output_file.h's promise. How: the kernel's own walk
// of the name (stat, which follows links and judges them as an open does)
// says what the name is; facetor then follows the name's links itself, each
// from the directory it is in, only to find the directory that holds the
// file, and holds that directory. Whether the file may be written is the
// answer of the kernel's access check, which opens nothing for writing, so
// that no watcher of the old file sees a write. The new file has no name
// until it is complete where Linux can make one so (O_TMPFILE), and not
// even SIGKILL leaves a part of it; elsewhere it has a hidden name, which
// every signal that facetor can catch removes first. Signals are held only
// across the calls that give the file a name.
#include "output_file.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "console.h"
#include "host.h"
#include "output_name.h"

#if defined(__linux__)
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#endif

// The large-file interfaces everywhere, 32-bit hosts included: a file whose
// size or inode number does not fit 32 bits is looked at like any other.
static_assert(sizeof(off_t) == 8, "build with _FILE_OFFSET_BITS=64");
static_assert(sizeof(ino_t) == 8, "build with _FILE_OFFSET_BITS=64");

FILE *dxf;

// The open file, from output_open to output_commit or output_abandon.
struct OUTPUT {
    // The directory that holds the name, held; as messages show it ("" or
    // ending in '/'); the name in it.
    int dir = -1;
    char shown[PATH_MAX] = "";
    char base[PATH_MAX] = "";
    // What the name held when decided on, and the old file opened for
    // reading what the new one keeps of it; st_nlink 0 for a new name.
    struct stat old = {};
    int old_fd = -1;
    // A new file, which takes the name at the end; one with no name yet; its
    // hidden name while it has one (""), and the line said where a signal
    // cannot remove it.
    bool fresh = false, unnamed = false;
    char hidden[NAME_MAX + 1] = "";
    char left[8400] = "";
    size_t left_len = 0;
    // The file goes through standard output, and the name that
    // output_is_standard_output answered for last, with its answer.
    bool standard = false;
    const char *looked = nullptr;
    bool looked_standard = false;
};
static OUTPUT out;

static bool same_file(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// ---- Signals, for the hidden name

static sigset_t held_from;

// Signals are held back across the calls that give the file a name, and
// only there, so that a hidden name is never made without its removal
// arranged, and the file's taking the name is never cut in two.
static void hold_signals()
{
    sigset_t all;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, &held_from);
}

static void release_signals() { sigprocmask(SIG_SETMASK, &held_from, nullptr); }

// Removes the hidden file, then ends facetor by the same signal, so that
// whoever started it sees the signal it sent.
extern "C" void remove_and_end(int sig)
{
    if (out.hidden[0] != '\0' && unlinkat(out.dir, out.hidden, 0) != 0 && errno != ENOENT) {
        const ssize_t put = write(2, out.left, out.left_len);
        (void)put;
    }
    signal(sig, SIG_DFL);
    raise(sig);
}

// From the first hidden name on, every signal whose default action ends
// facetor removes the hidden file first, if there is one then. A signal
// facetor was started with ignored (nohup, a caller that wants EFBIG
// rather than SIGXFSZ) stays ignored.
static void catch_signals()
{
    static bool caught;
    static const int ending[] = {
        SIGHUP, SIGINT, SIGQUIT, SIGILL, SIGTRAP, SIGABRT, SIGBUS, SIGFPE, SIGUSR1, SIGSEGV, SIGUSR2, SIGALRM,
        SIGTERM, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGSYS,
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
    for (int i = 0; !caught && i < static_cast<int>(sizeof ending / sizeof ending[0]); i++) {
        struct sigaction sa;
        if (sigaction(ending[i], nullptr, &sa) != 0 || sa.sa_handler == SIG_IGN)
            continue;
        memset(&sa, 0, sizeof sa);
        sa.sa_handler = remove_and_end;
        sigfillset(&sa.sa_mask);
        sigaction(ending[i], &sa, nullptr);
    }
    caught = true;
}

// A fresh hidden name beside the file, and the line said where a signal
// cannot remove it, made before it is needed.
static void pick_hidden(char *name)
{
    output_hidden_name(out.base, NAME_MAX, name, sizeof out.hidden);
    output_left_behind(out.shown, name, nullptr, 0, out.left, sizeof out.left - 1);
    out.left_len = strlen(out.left);
    out.left[out.left_len++] = '\n';
}

// ---- What the name is

// Whether the directory or file name in at may not be renamed or removed,
// or written but by appending (append-only, immutable), as the host says
// without opening it; "" is at itself.
static bool fixed(int at, const char *name)
{
#if defined(__linux__) && defined(STATX_ATTR_APPEND)
    struct statx sx;
    const unsigned long flags = STATX_ATTR_APPEND | STATX_ATTR_IMMUTABLE;
    const int how = name[0] == '\0' ? AT_EMPTY_PATH : AT_SYMLINK_NOFOLLOW;
    return statx(at, name, how, 0, &sx) == 0 && (sx.stx_attributes & sx.stx_attributes_mask & flags) != 0;
#elif defined(UF_APPEND) && defined(SF_APPEND)
    struct stat st;
    const int how = name[0] == '\0' ? 0 : AT_SYMLINK_NOFOLLOW;
    return fstatat(at, name[0] == '\0' ? "." : name, &st, how) == 0 &&
           (st.st_flags & (UF_APPEND | SF_APPEND | UF_IMMUTABLE | SF_IMMUTABLE)) != 0;
#else
    (void)at;
    (void)name;
    return false;
#endif
}

// Whether the old file is mounted over its name, which nothing can be
// renamed onto (*over): as statx says where it can, else a file on another
// device than its directory. 0, or the errno of a look that failed.
static int mounted_over(const struct stat &st, bool *over)
{
#if defined(__linux__) && defined(STATX_ATTR_MOUNT_ROOT)
    struct statx sx;
    if (statx(out.dir, out.base, AT_SYMLINK_NOFOLLOW, 0, &sx) == 0 &&
        (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0)
        return *over = (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0, 0;
#endif
    struct stat d;
    if (fstat(out.dir, &d) != 0)
        return errno;
    return *over = d.st_dev != st.st_dev, 0;
}

// Whether the user may write the file, as the kernel's access check says
// for the effective ids: 0, or its errno. A filter of system calls (a
// container's) may refuse the newer call that checks the effective ids
// with ENOSYS or EPERM; where they are the real ids, the older call, which
// checks those, answers the same.
static int may_write()
{
    if (faccessat(out.dir, out.base, W_OK, AT_EACCESS) == 0)
        return 0;
#if defined(__linux__) && defined(SYS_faccessat)
    if ((errno == ENOSYS || errno == EPERM) && getuid() == geteuid() && getgid() == getegid())
        return syscall(SYS_faccessat, static_cast<long>(out.dir), out.base, static_cast<long>(W_OK)) == 0 ? 0 : errno;
#endif
    return errno;
}

// Whether err is the kernel's refusal of the file by the access check,
// which the plain open then gives in its own words; any other failure of
// the check (an I/O error, no memory) is the run's failure.
static bool refused_access(int err)
{
    return err == EACCES || err == EPERM || err == EROFS || err == ETXTBSY;
}

// Whether a link in directory d is one of /proc's, which name what a
// process has open rather than a path (/proc/self/fd/3): a descriptor's
// name is written in place, as the open reaches it.
static bool in_proc(int d)
{
#if defined(__linux__)
    struct statfs fs;
    return fstatfs(d, &fs) == 0 && fs.f_type == 0x9fa0;
#else
    (void)d;
    return false;
#endif
}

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

// Holds the directory of path, its first n bytes, opened as the kernel
// walks it from directory from; messages show it after what they showed of
// from. On Linux as "DIR/.", so that a link it ends in is followed as one
// inside the name, as it is in the whole name: fs.protected_symlinks
// judges only the link a name ends in.
static bool hold_dir(int from, const char *path, size_t n)
{
#if defined(__linux__)
    static const char in_it[] = ".";
#else
    static const char in_it[] = "";
#endif
    char d[PATH_MAX + 2];
    if (n + sizeof in_it > sizeof d)
        return errno = ENAMETOOLONG, false;
    snprintf(d, sizeof d, "%.*s%s", static_cast<int>(n), path, n == 0 ? "." : in_it);
    out.dir = openat(path[0] == '/' ? AT_FDCWD : from, d, HELD_DIR);
    const size_t at = path[0] == '/' ? 0 : strlen(out.shown);
    snprintf(out.shown + at, sizeof out.shown - at, "%.*s", static_cast<int>(n), path);
    return out.dir >= 0;
}

// The failures of a walk that a plain open answers for itself, in its own
// words; any other (an I/O error, no memory) is the run's failure.
static bool answered_by_open(int err)
{
    return err == ENOENT || err == EACCES || err == EPERM || err == ELOOP || err == ENOTDIR || err == ENAMETOOLONG;
}

static int no_place(int err)
{
    if (out.dir >= 0)
        close(out.dir);
    out.dir = -1;
    return answered_by_open(err) ? 0 : err;
}

// The descriptor that a name last in directory d stands for, where d is
// this process's own directory of descriptors however it was reached
// (/dev/fd, /proc/self/fd): decimal digits, without a leading zero, as the
// kernel reads them there. -1 for any other name.
static int descriptor_in(int d, const char *last)
{
    static const char *const dirs[] = {"/dev/fd", "/proc/self/fd", "/proc/thread-self/fd"};
    struct stat held, st;
    char *end;
    const long fd = strtol(last, &end, 10);
    if (last[0] < '0' || last[0] > '9' || (last[0] == '0' && last[1] != '\0') || *end != '\0' || fd > INT_MAX ||
        fstat(d, &held) != 0)
        return -1;
    for (const char *dir : dirs)
        if (stat(dir, &st) == 0 && same_file(st, held))
            return static_cast<int>(fd);
    return -1;
}

// Follows name's last part through the links it leads to, as the kernel
// does, each link's target read from the directory the link is in, until
// what is at the end is no link: that directory is held, and the name
// there is out.base; hops counts the links. No place is held (out.dir -1)
// where the trail reaches a descriptor's name (*descriptor, else -1),
// passes through /proc's other links, names a directory, or is longer than
// the kernel would follow: that name is written in place. 0, or the errno
// of a walk that failed for a reason of its own.
static int find_place(const char *name, int *hops, int *descriptor)
{
    char path[PATH_MAX], target[PATH_MAX];
    *hops = 0;
    *descriptor = -1;
    out.shown[0] = '\0';
    if (snprintf(path, sizeof path, "%s", name) >= static_cast<int>(sizeof path))
        return no_place(ENAMETOOLONG);
    for (int from = AT_FDCWD, hop = 0;; *hops = ++hop) {
        const char *slash = strrchr(path, '/');
        const size_t n = slash != nullptr ? static_cast<size_t>(slash - path) + 1 : 0;
        const char *last = path + n;
        const bool dir_named = last[0] == '\0' || strcmp(last, ".") == 0 || strcmp(last, "..") == 0;
        const bool held = !dir_named && hold_dir(from, path, n);
        const int err = errno;
        if (from != AT_FDCWD)
            close(from);
        if (!held)
            return no_place(dir_named ? 0 : err);
        if ((*descriptor = descriptor_in(out.dir, last)) >= 0)
            return no_place(0);
        snprintf(out.base, sizeof out.base, "%s", last);
        struct stat st;
        if (fstatat(out.dir, last, &st, AT_SYMLINK_NOFOLLOW) != 0)
            return errno == ENOENT ? 0 : no_place(errno);
        if (!S_ISLNK(st.st_mode))
            return 0;
        if (hop == 40 || in_proc(out.dir))
            return no_place(0);
        // A relative target is read from the link's own directory.
        const ssize_t len = readlinkat(out.dir, last, target, sizeof target - 1);
        if (len <= 0)
            return no_place(len < 0 ? errno : ENOENT);
        memcpy(path, target, static_cast<size_t>(len));
        path[len] = '\0';
        from = out.dir;
        out.dir = -1;
    }
}

// Whether name is to be replaced by a new file (*replace, with out.old
// set, st_nlink 0 for a new name) or written in place, as output_file.h
// says. 0, or the errno of a walk that failed for a reason of its own.
static int decide(const char *name, bool *replace)
{
    struct stat st, at;
    *replace = false;
    const bool there = stat(name, &st) == 0;
    if (!there && errno != ENOENT)
        return answered_by_open(errno) ? 0 : errno;
    int hops = 0, descriptor;
    int err = find_place(name, &hops, &descriptor);
    if (err != 0 || out.dir < 0 || fixed(out.dir, ""))
        return err;
    if (fstatat(out.dir, out.base, &at, AT_SYMLINK_NOFOLLOW) != 0) {
        // Nothing at the name itself is a new name; a dangling link's
        // target is made by the open that follows it. A look that failed
        // otherwise fails the run.
        if (errno != ENOENT)
            return errno;
        *replace = !there && hops == 0;
        return 0;
    }
    // What the walk found moved in the meantime: never written in place on
    // a guess.
    if (!there || !same_file(at, st))
        return EAGAIN;
    bool over = false;
    if (!S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_uid != geteuid())
        return 0;
    if ((err = mounted_over(st, &over)) != 0 || over || fixed(out.dir, out.base))
        return err;
    // The access check answers for the plain open, which then says why; a
    // file gone meanwhile is not written in place on a guess either.
    if ((err = may_write()) != 0)
        return err == ENOENT ? EAGAIN : refused_access(err) ? 0 : err;
    // The old file is opened for reading only, for what the new one keeps
    // of it (one the user may not read is written in place); it must still
    // be the file decided on.
    out.old_fd = openat(out.dir, out.base, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (out.old_fd < 0)
        return errno == EACCES ? 0 : errno == ENOENT || errno == ELOOP ? EAGAIN : errno;
    err = fstat(out.old_fd, &out.old) != 0 ? errno : same_file(out.old, st) ? 0 : EAGAIN;
    if (err != 0) {
        out.old = {};
        return err;
    }
    *replace = true;
    return 0;
}

// ---- The new file

#if defined(__linux__)
static const char ACCESS_ACL[] = "system.posix_acl_access";

// The extended attributes of the old file that the user can read, ACLs
// among them (system.posix_acl_*), set on fd; and where the old file has
// no ACL, none on fd either, so that the directory's default ACL, which a
// new file takes, does not stay on it. A file system without them has none
// to carry.
static int carry_attributes(int fd)
{
    static char names[65536], value[65536];
    const ssize_t size = flistxattr(out.old_fd, names, sizeof names);
    if (size < 0)
        return errno == ENOTSUP ? 0 : errno;
    bool has_acl = false;
    for (ssize_t at = 0; at < size; at += static_cast<ssize_t>(strlen(names + at)) + 1) {
        const char *name = names + at;
        const ssize_t len = fgetxattr(out.old_fd, name, value, sizeof value);
        if (len < 0 && (errno == EACCES || errno == EPERM || errno == ENODATA))
            continue;
        if (len < 0 || fsetxattr(fd, name, value, static_cast<size_t>(len), 0) != 0)
            return errno;
        has_acl = has_acl || strcmp(name, ACCESS_ACL) == 0;
    }
    if (!has_acl && fremovexattr(fd, ACCESS_ACL) != 0 && errno != ENODATA && errno != ENOTSUP)
        return errno;
    return 0;
}
#else
static int carry_attributes(int) { return 0; }
#endif

// Gives the new file fd what the old one is, each by the call that sets it,
// whose refusal is the answer: the group first (the kernel refuses one the
// user is not in), since changing it clears the set-id bits; then the ACL
// and the other extended attributes; then the permission bits, less the
// set-user-id and set-group-id bits, which a file written anew does not
// keep. Each is set only where it differs, so that a file system that
// cannot change them still takes a file that needs no change.
static int carry_over(int fd)
{
    struct stat now;
    if (fstat(fd, &now) != 0)
        return errno;
    if (now.st_gid != out.old.st_gid && fchown(fd, static_cast<uid_t>(-1), out.old.st_gid) != 0)
        return errno;
    const int err = carry_attributes(fd);
    if (err != 0)
        return err;
    const mode_t mode = out.old.st_mode & 01777;
    if (fstat(fd, &now) != 0)
        return errno;
    return (now.st_mode & 07777) == mode || fchmod(fd, mode) == 0 ? 0 : errno;
}

// Whether err refuses a new file that is what the old one is (a directory
// that takes no new file, a group not the user's, attributes only root may
// set, a file system without them): the old file is then written in place.
// Any other failure (a full disk, an I/O error) fails the run with the old
// file as it was.
static bool refused(int err)
{
    return err == EPERM || err == EACCES || err == EROFS || err == ENOTSUP || err == EOPNOTSUPP || err == EINVAL;
}

static void self(int fd, char *path, size_t size) { snprintf(path, size, "/proc/self/fd/%d", fd); }

// The new file, in the held directory: with no name at all where the file
// system can make one and /proc/self/fd shows it to link it by (a sandbox
// may hide it), else under a hidden name that must be free.
static int make_new(mode_t mode)
{
#if defined(__linux__) && defined(O_TMPFILE)
    char path[40];
    int fd = openat(out.dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
    self(fd, path, sizeof path);
    if (fd >= 0 && access(path, F_OK) == 0) {
        out.unnamed = true;
        return fd;
    }
    if (fd >= 0)
        close(fd);
    else if (errno != EISDIR && errno != EOPNOTSUPP && errno != EINVAL)
        return -1;
#endif
    for (int attempt = 0; attempt < 100; attempt++) {
        char name[sizeof out.hidden];
        pick_hidden(name);
        hold_signals();
        const int made = openat(out.dir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        const int err = errno;
        if (made >= 0) {
            memcpy(out.hidden, name, sizeof name);
            catch_signals();
        }
        release_signals();
        if (made >= 0 || err != EEXIST)
            return errno = err, made;
    }
    return errno = EEXIST, -1;
}

// The new file's stream: a replacement is made with no rights for anyone
// but its owner until it has the old file's; a new name gets what a plain
// open gives.
static int open_new()
{
    const bool replacing = out.old.st_nlink != 0;
    const int fd = make_new(replacing ? 0600 : 0666);
    int err = fd < 0 ? errno : replacing ? carry_over(fd) : 0;
    if (err == 0 && (dxf = fdopen(fd, "wb")) == nullptr)
        err = errno;
    if (err == 0)
        return 0;
    if (fd >= 0)
        close(fd);
    if (out.hidden[0] != '\0')
        unlinkat(out.dir, out.hidden, 0);
    out.hidden[0] = '\0';
    return err;
}

// The stream on descriptor fd, or the errno of the call that gave fd.
static int stream(int fd)
{
    if (fd < 0 || (dxf = fdopen(fd, "wb")) != nullptr)
        return fd < 0 ? errno : 0;
    const int err = errno;
    close(fd);
    return err;
}

// Written in place, opened exactly as a plain open for writing opens the
// name. Elsewhere than on Linux, a name that ends in a separator is first
// said to name a directory, which no open for writing makes, whatever the
// file system at hand (Emscripten's) would do with it.
static int open_in_place(const char *name)
{
#if !defined(__linux__)
    const size_t len = strlen(name);
    struct stat st;
    if (len > 0 && name[len - 1] == '/')
        return stat(name, &st) == 0 || errno == ENOENT ? EISDIR : errno;
#endif
    return stream(open(name, O_WRONLY | O_CREAT | O_TRUNC | O_NOCTTY | O_CLOEXEC, 0666));
}

// Through a copy of standard output. A regular file there that is not open
// for appending is cut at the descriptor's place, as an open that
// truncates would cut it, so that nothing of its old content follows what
// is written; what lies before that place (the shell's own text through
// the same descriptor) stays.
static int through_standard_output()
{
    flush_console();
    const int fd = fcntl(1, F_DUPFD_CLOEXEC, 3);
    struct stat st;
    if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (fcntl(fd, F_GETFL) & O_APPEND) == 0) {
        const off_t at = lseek(fd, 0, SEEK_CUR);
        if (at < 0 || ftruncate(fd, at) != 0) {
            const int err = errno;
            close(fd);
            return err;
        }
    }
    return stream(fd);
}

// ---- The interface

// Whether descriptor fd is standard output itself, or the same open file as
// standard output (a copy, as "3>&1" makes one), as the kernel answers
// where it can (Linux's kcmp); where it cannot (another host, a sandbox
// that refuses the call), what a copy shares with its original is
// compared: the file, the status flags and the offset. Standard output
// must be open for writing.
static bool is_standard_output(int fd)
{
    const int flags = fcntl(1, F_GETFL);
    if (flags == -1 || (flags & O_ACCMODE) == O_RDONLY)
        return false;
    if (fd == 1)
        return true;
#if defined(__linux__) && defined(SYS_kcmp)
    const long kcmp_file = 0, same = syscall(SYS_kcmp, static_cast<long>(getpid()), static_cast<long>(getpid()),
                                             kcmp_file, 1L, static_cast<long>(fd));
    if (same >= 0)
        return same == 0;
#endif
    struct stat so, st;
    return fstat(1, &so) == 0 && fstat(fd, &st) == 0 && same_file(so, st) && fcntl(fd, F_GETFL) == flags &&
           lseek(fd, 0, SEEK_CUR) == lseek(1, 0, SEEK_CUR);
}

bool output_is_standard_output(const char *name)
{
    int hops, descriptor;
    find_place(name, &hops, &descriptor);
    if (out.dir >= 0)
        close(out.dir);
    out.dir = -1;
    out.looked = name;
    out.looked_standard = descriptor >= 0 && is_standard_output(descriptor);
    return out.looked_standard;
}

int output_open(const char *name)
{
    output_abandon();
    const bool standard = name == out.looked ? out.looked_standard : output_is_standard_output(name);
    out.looked = nullptr;
    bool replace = false;
    int err = standard ? through_standard_output() : decide(name, &replace);
    if (!standard && err == 0 && replace && (err = open_new()) == 0)
        out.fresh = true;
    else if (!standard && (err == 0 || (replace && refused(err) && out.old.st_nlink != 0)))
        err = open_in_place(name);
    out.standard = standard && err == 0;
    if (err == 0)
        setvbuf(dxf, nullptr, _IONBF, 0);
    else
        dxf = nullptr;
    return err;
}

int output_write(const char *text, size_t n)
{
    // Where the console has gone to standard error, which may be the same
    // place, the console's text so far lands first.
    if (out.standard)
        flush_console();
    return fwrite(text, 1, n, dxf) == n ? 0 : (errno != 0 ? errno : EIO);
}

// The one look just before the name is taken: it must still hold the file
// decided on, or nothing for a new name. EEXIST where anything else holds
// it, which is left as it is.
static int look()
{
    struct stat now;
    if (fstatat(out.dir, out.base, &now, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT && out.old.st_nlink == 0 ? 0 : errno;
    return out.old.st_nlink != 0 && same_file(now, out.old) ? 0 : EEXIST;
}

// Removes the hidden file, if there is one; one that cannot be removed is
// named.
static void remove_hidden()
{
    if (out.hidden[0] != '\0' && unlinkat(out.dir, out.hidden, 0) != 0 && errno != ENOENT) {
        const int err = errno;
        flush_console();
        host_error_line(output_left_behind(out.shown, out.hidden, nullptr, err, out.left, sizeof out.left));
    }
    out.hidden[0] = '\0';
}

// The hidden file takes the name; a new name only while it is free, where
// the system can say so in the rename itself.
static int rename_hidden()
{
#if defined(__linux__) && defined(SYS_renameat2)
    if (out.old.st_nlink == 0) {
        const long dir = out.dir, noreplace = 1;
        if (syscall(SYS_renameat2, dir, out.hidden, dir, out.base, noreplace) == 0)
            return out.hidden[0] = '\0', 0;
        if (errno != EINVAL && errno != ENOSYS)
            return errno;
    }
#endif
    if (renameat(out.dir, out.hidden, out.dir, out.base) != 0)
        return errno;
    out.hidden[0] = '\0';
    return 0;
}

// The new file fd takes the name, with signals held. An unnamed file takes
// a new name straight (a link never replaces anything); over a file, it
// takes a hidden name for the instant before.
static int take_name(int fd)
{
    char path[40];
    self(fd, path, sizeof path);
    hold_signals();
    int err = 0;
    if (out.unnamed && out.old.st_nlink == 0) {
        err = linkat(AT_FDCWD, path, out.dir, out.base, AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
    } else {
        for (int attempt = 0; out.unnamed && attempt < 100; attempt++) {
            char name[sizeof out.hidden];
            pick_hidden(name);
            err = linkat(AT_FDCWD, path, out.dir, name, AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
            if (err == 0)
                memcpy(out.hidden, name, sizeof name);
            if (err != EEXIST)
                break;
        }
        if (err == 0)
            err = rename_hidden();
    }
    // A hidden name that did not become the name goes while signals are
    // still held, so that one that came meanwhile finds nothing to leave.
    if (err != 0)
        remove_hidden();
    release_signals();
    return err;
}

int output_commit()
{
    // A file written in place, or through standard output, is only closed.
    // A new file is closed first, so that a failed close fails the run; an
    // unnamed one through a copy of its descriptor, which stays for giving
    // it the name. A hidden one needs none: its name is enough, and some
    // systems (Emscripten's on node) copy a descriptor by opening its name
    // again, which the hidden name's O_EXCL refuses.
    const bool keep = out.fresh && out.unnamed;
    const int fd = keep ? dup(fileno(dxf)) : -1;
    int err = keep && fd < 0 ? errno : 0;
    if (fclose(dxf) != 0 && err == 0)
        err = errno;
    dxf = nullptr;
    if (out.fresh && err == 0 && (err = look()) == 0)
        err = take_name(fd);
    if (fd >= 0)
        close(fd);
    return err;
}

void output_abandon()
{
    if (dxf != nullptr)
        fclose(dxf);
    dxf = nullptr;
    remove_hidden();
    if (out.dir >= 0)
        close(out.dir);
    if (out.old_fd >= 0)
        close(out.old_fd);
    out.dir = out.old_fd = -1;
    out.old = {};
    out.fresh = out.unnamed = out.standard = false;
}
