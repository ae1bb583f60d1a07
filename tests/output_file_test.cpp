// The output file under the failures people meet: a full disk, a long
// name, a kill, another user's file, a name that is an open descriptor.
// Each case makes the fault that shows it: a small tmpfs, a file-size limit,
// a mount namespace without /proc (where the new file cannot be left
// unnamed), strace's fault injection on one system call of the file's path,
// another user through setuid. Cases that need root say so and are skipped
// elsewhere.
#include "cli.h"

#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/xattr.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sstream>

static bool root() { return geteuid() == 0; }

// In the child, which becomes facetor: a mount namespace of its own where
// an empty directory hides its descriptors' names in /proc, as some
// sandboxes do, so that the new file cannot be named through them at the end
// and is made under a hidden name instead. (/proc itself stays, which the
// sanitizers' runtime reads.)
static void without_proc()
{
    const std::string fds = "/proc/" + std::to_string(getpid()) + "/fd";
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("none", fds.c_str(), "tmpfs", 0, nullptr) != 0)
        _exit(126);
}


static ino_t inode(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

class OutputFile : public Facetor {
protected:
    void SetUp() override
    {
        Facetor::SetUp();
        scratch = make_dir();
        // Mounts made here vanish with the test's own process.
        if (root()) {
            ASSERT_EQ(unshare(CLONE_NEWNS), 0);
            ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
        }
    }
    void TearDown() override
    {
        remove_dir(scratch);
        Facetor::TearDown();
    }
    std::string scratch;
};

// A tmpfs at where, of these mount options.
static bool small_disk(const std::string &where, const std::string &options)
{
    mkdir(where.c_str(), 0755);
    return mount("facetor-test", where.c_str(), "tmpfs", 0, options.c_str()) == 0;
}

TEST_F(OutputFile, FailuresLeaveTheOldFileAsItWasAndNothingBeside)
{
    const std::string old = std::string(209231, 'o'), long_name = std::string(250, 'L') + ".dxf";
    const std::string full = "No space left on device", too_large = "File too large";
    struct {
        const char *why;
        bool needs_root;
        std::string name;       // in dir, or in dir/small where disk is given
        std::string disk;       // tmpfs options for dir/small, if any
        bool existing;          // an old file under the name
        int level;
        std::function<void()> setup;
        // strace's fault, if any: the call of syscall whose line holds
        // pattern (after a call of after), failing with err.
        std::string syscall, pattern, after, err;
        int status;             // 0: the new file, whole
        std::string reason;     // on standard error, after "Cannot open" or "Cannot write"
        int signal = 0;         // ended by this signal instead
        bool in_place = false;  // a success that wrote the old file itself
        // The unnamed file refused as by a file system without them, so
        // that the new file has a hidden name.
        bool no_unnamed = false;
    } cases[] = {
        {"no inode left for the new file", true, "out.dxf", "size=1m,nr_inodes=8", true, 7, {}, "", "", "", "", 1, full},
        {"no space left while the model is written", true, "out.dxf", "size=1m", true, 7, {}, "", "", "", "", 1, full},
        {"the same, for a name that did not exist", true, "out.dxf", "size=1m", false, 7, {}, "", "", "", "", 1, full},
        {"a 250-byte name cut short by the file-size limit", false, long_name, "", true, 6, limit(20480), "", "", "",
         "", 1, too_large},
        {"the same, its hidden name shortened to fit", true, long_name, "", true, 6, both(without_proc, limit(20480)),
         "", "", "", "", 1, too_large},
        {"a 250-byte name replaced", false, long_name, "", true, 3, {}, "", "", "", "", 0, ""},
        {"the same under a hidden name", true, long_name, "", true, 3, without_proc, "", "", "", "", 0, ""},
        {"a new name cut short", false, "out.dxf", "", false, 7, limit(100000), "", "", "", "", 1, too_large},
        {"the file-size signal at its default action", false, "out.dxf", "", true, 7,
         [] {
             struct rlimit rl = {100000, 100000};
             setrlimit(RLIMIT_FSIZE, &rl);
         },
         "", "", "", "", 1, "", SIGXFSZ},
        {"the same under a hidden name", true, "out.dxf", "", true, 7,
         both(without_proc,
              [] {
                  struct rlimit rl = {100000, 100000};
                  setrlimit(RLIMIT_FSIZE, &rl);
              }),
         "", "", "", "", 1, "", SIGXFSZ},
        // The unnamed file: made with O_TMPFILE, written, linked in under a
        // hidden name, closed, renamed onto the name.
        {"too many open files", false, "out.dxf", "", true, 4, {}, "openat", "O_TMPFILE", "", "EMFILE", 1,
         "Too many open files"},
        {"too many open files in the system", false, "out.dxf", "", true, 4, {}, "openat", "O_TMPFILE", "", "ENFILE",
         1, "Too many open files in system"},
        {"no memory", false, "out.dxf", "", true, 4, {}, "openat", "O_TMPFILE", "", "ENOMEM", 1,
         "Cannot allocate memory"},
        {"an I/O error making the file", false, "out.dxf", "", true, 4, {}, "openat", "O_TMPFILE", "", "EIO", 1,
         "Input/output error"},
        {"a quota reached", false, "out.dxf", "", false, 4, {}, "openat", "O_TMPFILE", "", "EDQUOT", 1,
         "Disk quota exceeded"},
        {"an I/O error writing", false, "out.dxf", "", true, 4, {}, "write", "SECTION", "", "EIO", 1,
         "Input/output error"},
        {"no room for the new name", false, "out.dxf", "", true, 4, {}, "linkat", "", "", "ENOSPC", 1, full},
        {"the hidden name taken: another is picked", false, "out.dxf", "", true, 4, {}, "linkat", "", "", "EEXIST", 0,
         ""},
        {"a close that fails", false, "out.dxf", "", true, 4, {}, "close", "", "linkat", "EIO", 1,
         "Input/output error"},
        {"a rename that fails", false, "out.dxf", "", true, 4, {}, "renameat", "", "", "EIO", 1, "Input/output error"},
        {"permissions that cannot be given: written in place", false, "out.dxf", "", true, 4, {}, "fchmod", "", "",
         "EPERM", 0, "", 0, true},
        // The hidden file, where there is no unnamed one.
        {"no inode for the hidden file", true, "out.dxf", "size=1m,nr_inodes=8", true, 4, {}, "", "", "", "", 1, full,
         0, false, true},
        {"a close of the hidden file that fails", false, "out.dxf", "", true, 4, {}, "close", "", "write", "EIO", 1,
         "Input/output error", 0, false, true},
        {"a rename of the hidden file that fails", false, "out.dxf", "", true, 4, {}, "renameat", "", "", "EIO", 1,
         "Input/output error", 0, false, true},
        {"a hidden file replaces the old one", false, "out.dxf", "", true, 4, {}, "", "", "", "", 0, "", 0, false,
         true},
    };
    // The new files of each level, there for the rest of the test.
    for (int level : {3, 4, 6, 7})
        reference(level);
    int skipped = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        if ((c.needs_root && !root()) || ((!c.syscall.empty() || c.no_unnamed) && access(STRACE, X_OK) != 0)) {
            skipped++;
            continue;
        }
        std::string where = dir;
        if (!c.disk.empty()) {
            where = dir + "/small";
            ASSERT_TRUE(small_disk(where, c.disk));
        }
        const std::string path = where + "/" + c.name;
        auto prepare = [&] {
            std::remove(path.c_str());
            if (c.existing)
                spit(path, old);
            // Every inode of a small disk used up, but for the old file's.
            if (c.disk.find("nr_inodes") != std::string::npos) {
                mkdir((where + "/fill").c_str(), 0755);
                for (int i = 0;; i++) {
                    const int fd = open((where + "/fill/" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT, 0644);
                    if (fd < 0)
                        break;
                    close(fd);
                }
            }
        };
        const std::vector<std::string> args{path, std::to_string(c.level)};
        // strace's options for this case's faults, each call found by a run
        // with the faults before it.
        std::vector<std::string> faults;
        const std::string log = scratch + "/strace.log";
        if (c.no_unnamed) {
            prepare();
            const int n = nth_call(args, c.setup, "openat", "O_TMPFILE", "", faults, log);
            ASSERT_GT(n, 0) << "no unnamed file made";
            faults = {"-e", "inject=openat:error=EOPNOTSUPP:when=" + std::to_string(n)};
        }
        if (!c.syscall.empty()) {
            prepare();
            const int n = nth_call(args, c.setup, c.syscall, c.pattern, c.after, faults, log);
            ASSERT_GT(n, 0) << "no call of " << c.syscall << " holding \"" << c.pattern << "\"";
            faults.insert(faults.end(),
                          {"-e", "inject=" + c.syscall + ":error=" + c.err + ":when=" + std::to_string(n)});
        }
        prepare();
        const ino_t before = inode(path);
        RESULT r;
        if (faults.empty()) {
            r = facetor(args, c.setup);
        } else {
            r = faulted(args, c.setup, faults);
        }

        std::vector<std::string> expected_there{c.name, "reference-3.dxf", "reference-4.dxf", "reference-6.dxf",
                                                "reference-7.dxf"};
        if (c.disk.find("nr_inodes") != std::string::npos)
            expected_there.push_back("fill");
        if (c.signal != 0) {
            EXPECT_EQ(r.signal, c.signal) << "ended by an exit status, not by the signal";
        } else if (c.status == 0) {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.out, console(c.level));
            EXPECT_TRUE(slurp(path) == slurp(dir + "/reference-" + std::to_string(c.level) + ".dxf"))
                << "not the whole new file";
            EXPECT_EQ(inode(path) == before, c.in_place) << (c.in_place ? "replaced" : "not replaced");
        } else {
            EXPECT_EQ(r.status, 1);
            // A file that cannot be made is refused before the run; one
            // that fails later, after it.
            const bool at_open = c.syscall == "openat" || c.disk.find("nr_inodes") != std::string::npos;
            const std::string tail = at_open ? cannot_open + usage : cannot_write;
            ASSERT_GE(r.out.size(), tail.size());
            EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail);
            EXPECT_EQ(r.err, says(path, c.reason));
        }
        if (c.status != 0 || c.signal != 0) {
            if (c.existing)
                EXPECT_TRUE(slurp(path) == old) << "the old file was not kept";
            else
                EXPECT_EQ(access(path.c_str(), F_OK), -1) << "a file was left under the new name";
            EXPECT_EQ(inode(path), before);
        }
        if (!c.existing && c.status != 0)
            expected_there.erase(expected_there.begin());
        EXPECT_EQ(others(where, expected_there), std::vector<std::string>{});
        std::remove(path.c_str());
        if (!c.disk.empty()) {
            umount2(where.c_str(), MNT_DETACH);
            rmdir(where.c_str());
        }
    }
    if (skipped > 0)
        GTEST_SKIP() << skipped << " cases need root (to mount, or to run without /proc) or strace (Debian package strace)";
}

// Runs facetor at level 7 unbuffered, into a pipe of one page that is not
// read: it stops at the dot that fills the pipe, half way through the model.
// There, what the directory holds is looked at, then the signal sent.
static RESULT stalled_run(const std::vector<std::string> &args, const std::function<void()> &setup, int sig,
                          const std::function<void()> &while_stalled)
{
    return run(
        STDBUF, {"-o0", FACETOR, args[0], args[1]},
        both(let_stdbuf_preload, both(setup,
                                      [] {
                                          // No core file from the signals that dump one.
                                          struct rlimit none = {0, 0};
                                          setrlimit(RLIMIT_CORE, &none);
                                      })),
        [sig, &while_stalled](pid_t pid, int console) {
            fcntl(console, F_SETPIPE_SZ, 4096);
            int queued = 0;
            for (int i = 0; i < 5000 && queued < 4096; i++) {
                ioctl(console, FIONREAD, &queued);
                usleep(1000);
            }
            EXPECT_EQ(queued, 4096) << "facetor did not stall on a full console";
            while_stalled();
            kill(pid, sig);
        });
}

TEST_F(OutputFile, ASignalLeavesTheOldFileAndNothingElse)
{
    // Every signal whose default action ends a process, sent half way
    // through the model. Without /proc the new file has a hidden name while
    // it is written, which the signal must remove; with it, the file has no
    // name, and not even SIGKILL leaves anything. (SIGSEGV, SIGBUS, SIGFPE,
    // SIGILL and SIGABRT are left out: the sanitizers' runtime answers them
    // itself.)
    const int signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGALRM, SIGUSR1, SIGUSR2, SIGXCPU,
                           SIGVTALRM, SIGPROF, SIGPOLL, SIGPWR, SIGTRAP, SIGSYS, SIGKILL};
    for (bool hidden : {false, true}) {
        if (hidden && !root())
            GTEST_SKIP() << "the hidden-name cases need root, to hide the descriptors' names in /proc";
        for (int sig : signals) {
            // An old file under the name, and, for a few, none yet.
            for (bool existing : {true, false}) {
                if ((hidden && sig == SIGKILL) || (!existing && sig != SIGINT && sig != SIGTERM && sig != SIGKILL))
                    continue; // nothing can act on SIGKILL; a new name needs no more than these
                SCOPED_TRACE(std::string(strsignal(sig)) + (hidden ? ", under a hidden name" : ", unnamed") +
                             (existing ? "" : ", a new name"));
                std::remove(out.c_str());
                if (existing)
                    spit(out, "the file before the run");
                const std::vector<std::string> there = existing ? std::vector<std::string>{"out.dxf"}
                                                                : std::vector<std::string>{};
                std::vector<std::string> seen;
                RESULT r = stalled_run({out, "7"},
                                       hidden ? std::function<void()>(without_proc) : std::function<void()>(), sig,
                                       [&] { seen = others(dir, there); });
                // While it is written the new file has no name, or a hidden one.
                if (hidden) {
                    ASSERT_EQ(seen.size(), 1u);
                    EXPECT_EQ(seen[0].rfind(".out.dxf.", 0), 0u) << seen[0];
                    EXPECT_EQ(seen[0].size(), std::string(".out.dxf.XXXXXX").size()) << seen[0];
                } else {
                    EXPECT_EQ(seen, std::vector<std::string>{});
                }
                EXPECT_EQ(r.signal, sig) << "ended by an exit status " << r.status << ", not by the signal";
                if (existing) {
                    EXPECT_EQ(slurp(out), "the file before the run");
                }
                EXPECT_EQ(others(dir, there), std::vector<std::string>{});
            }
        }
    }
}

static std::string attribute(const std::string &path, const char *name)
{
    char value[512];
    const ssize_t n = getxattr(path.c_str(), name, value, sizeof value);
    return n < 0 ? "(none: " + std::string(strerror(errno)) + ")" : std::string(value, static_cast<size_t>(n));
}

TEST_F(OutputFile, AReplacedFileKeepsWhatItIs)
{
    const std::string file2 = reference(2);
    struct stat st;
    auto mode = [&](const std::string &path) { return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0u; };

    // Its ACL, its extended attributes, its permission bits.
    spit(out, "old");
    chmod(out.c_str(), 0640);
    ASSERT_EQ(setxattr(out.c_str(), "user.note", "kept", 4, 0), 0);
    const RESULT acl = run("/usr/bin/setfacl", {"-m", "u:65534:rw-,g::r--", out});
    if (acl.status != 0)
        GTEST_SKIP() << "setfacl is missing (Debian package acl): " << acl.err;
    const std::string acl_before = attribute(out, "system.posix_acl_access");
    const unsigned mode_before = mode(out);
    const ino_t before = inode(out);
    ASSERT_EQ(facetor({out, "2"}).status, 0);
    EXPECT_NE(inode(out), before) << "not replaced";
    EXPECT_TRUE(slurp(out) == file2);
    EXPECT_EQ(attribute(out, "system.posix_acl_access"), acl_before);
    EXPECT_EQ(attribute(out, "user.note"), "kept");
    EXPECT_EQ(mode(out), mode_before) << "the group bits are the ACL's mask";

    // The set-id bits are not kept by a file written anew; a new file's
    // mode is what the umask leaves of 0666.
    chmod(out.c_str(), 06755);
    ASSERT_EQ(facetor({out, "2"}).status, 0);
    EXPECT_EQ(mode(out), 0755u);
    std::remove(out.c_str());
    ASSERT_EQ(facetor({out, "2"}, [] { umask(002); }).status, 0);
    EXPECT_EQ(mode(out), 0664u);

    // Symbolic links are followed to the file that is replaced: an absolute
    // target, and a chain of relative links through another directory.
    const std::string target = dir + "/target.dxf", sub = dir + "/sub";
    mkdir(sub.c_str(), 0755);
    struct {
        std::string link, to, why;
    } links[] = {
        {dir + "/absolute.dxf", target, "an absolute target"},
        {sub + "/first.dxf", "../second.dxf", "a chain, first link"},
        {dir + "/second.dxf", "target.dxf", "a chain, second link"},
    };
    for (const auto &l : links)
        ASSERT_EQ(symlink(l.to.c_str(), l.link.c_str()), 0);
    for (const std::string &name : {links[0].link, links[1].link}) {
        SCOPED_TRACE(name);
        spit(target, "old");
        EXPECT_EQ(facetor({name, "2"}).status, 0);
        EXPECT_TRUE(slurp(target) == file2);
        for (const auto &l : links)
            EXPECT_TRUE(lstat(l.link.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) << l.why;
    }
    // A loop is a name that cannot be opened.
    const std::string loop = dir + "/loop.dxf";
    ASSERT_EQ(symlink("loop.dxf", loop.c_str()), 0);
    RESULT r = facetor({loop, "2"});
    EXPECT_EQ(r.out, banner + cannot_open + usage);
    EXPECT_EQ(r.err, says(loop, "Too many levels of symbolic links"));

    // Run by root, the owner and group stay another user's.
    if (!root())
        GTEST_SKIP() << "the owner is kept only where root runs facetor";
    spit(out, "old");
    ASSERT_EQ(chown(out.c_str(), 12345, 54321), 0);
    ASSERT_EQ(facetor({out, "2"}).status, 0);
    EXPECT_TRUE(stat(out.c_str(), &st) == 0 && st.st_uid == 12345u && st.st_gid == 54321u);
}

TEST_F(OutputFile, WrittenInPlaceWhereReplacingWouldChangeItOrBeRefused)
{
    if (!root())
        GTEST_SKIP() << "these cases need root: to be another user, and to mount";
    const std::string file2 = reference(2);
    const std::string copy = reachable_facetor(dir);
    chmod(dir.c_str(), 0755);
    const std::string sticky = dir + "/sticky", shared = dir + "/shared", bound = dir + "/bound.dxf";
    mkdir(sticky.c_str(), 0);
    chmod(sticky.c_str(), 01777);
    mkdir(shared.c_str(), 0755);
    ASSERT_EQ(chown(shared.c_str(), 12345, 12345), 0);
    struct {
        const char *why;
        std::string path;
        uid_t owner;
        gid_t group;
        unsigned mode;
    } cases[] = {
        // Renaming over it would be refused after the whole run.
        {"another user's file in a sticky directory", sticky + "/theirs.dxf", 65534, 65534, 0666},
        // A new file could not be given its group.
        {"a file of a group the user is not in", shared + "/ours.dxf", 12345, 54321, 0664},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        spit(c.path, "old");
        ASSERT_EQ(chown(c.path.c_str(), c.owner, c.group), 0);
        chmod(c.path.c_str(), c.mode);
        const ino_t before = inode(c.path);
        RESULT r = run(copy, {c.path, "2"}, as_user(12345, 12345));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(slurp(c.path) == file2);
        struct stat st;
        EXPECT_TRUE(stat(c.path.c_str(), &st) == 0 && st.st_ino == before && st.st_uid == c.owner &&
                    st.st_gid == c.group && (st.st_mode & 07777) == c.mode);
    }

    // A file bind-mounted over its name, as a container's volume is.
    const std::string source = scratch + "/source.dxf";
    spit(source, "old");
    spit(bound, "hidden");
    ASSERT_EQ(mount(source.c_str(), bound.c_str(), nullptr, MS_BIND, nullptr), 0);
    RESULT r = facetor({bound, "2"});
    EXPECT_EQ(r.status, 0) << r.err;
    umount2(bound.c_str(), MNT_DETACH);
    EXPECT_TRUE(slurp(source) == file2);
    EXPECT_EQ(slurp(bound), "hidden");
}

TEST_F(OutputFile, NamesOfOpenDescriptorsAreWrittenThroughThem)
{
    const std::string file2 = reference(2);
    // Appended to a log: the log's earlier lines stay, and the console text
    // and the file follow in the order they were made.
    const std::string log = dir + "/log.txt";
    spit(log, "an earlier line\n");
    RESULT r = facetor({"/dev/stdout", "2"}, [&log] {
        const int fd = open(log.c_str(), O_WRONLY | O_APPEND);
        if (fd < 0 || dup2(fd, 1) < 0)
            _exit(126);
    });
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string want = "an earlier line\n" + banner + "\nCalculating....." + file2 + "\nDone!" +
                             "\nNumber of Pyramids: 21\n\n";
    EXPECT_TRUE(slurp(log) == want) << slurp(log).size() << " bytes, not " << want.size();

    // A descriptor on a file no longer in any directory: written, and no new
    // file made under the name /proc gives it.
    for (const char *name : {"/dev/fd/3", "/proc/self/fd/3"}) {
        SCOPED_TRACE(name);
        const std::string gone = dir + "/gone.txt";
        const int fd = open(gone.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        unlink(gone.c_str());
        r = facetor({name, "2"}, [fd] {
            if (dup2(fd, 3) < 0)
                _exit(126);
        });
        EXPECT_EQ(r.status, 0) << r.err;
        std::string got(file2.size() + 1, '\0');
        got.resize(static_cast<size_t>(std::max<ssize_t>(0, pread(fd, &got[0], got.size(), 0))));
        close(fd);
        EXPECT_TRUE(got == file2);
        EXPECT_EQ(others(dir, {"log.txt", "reference-2.dxf"}), std::vector<std::string>{});
    }

    // A descriptor open only for reading cannot take the file.
    r = facetor({"/dev/stdin", "2"});
    EXPECT_EQ(r.out, banner + cannot_open + usage);
    EXPECT_EQ(r.err, says("/dev/stdin", "Bad file descriptor"));
}
