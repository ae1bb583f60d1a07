// The output file under the failures people meet: a full disk, a long
// name, a kill, another user's file, a name that is an open descriptor.
// Each case makes the fault that shows it: a small tmpfs, a file-size limit,
// a mount namespace without /proc (where the new file cannot be left
// unnamed), strace's fault injection on one system call of the file's path,
// another user through setuid. Cases that need root say so and are skipped
// elsewhere.
#include "cli.h"

#include <sched.h>
#include <linux/fs.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <sys/xattr.h>

#include <climits>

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

// One system call made to fail, to bring a signal, or to be held, by
// strace: the first call of syscall whose line holds pattern, and that comes
// after a call of after holding after_holds where after is given.
struct FAULT {
    std::string syscall, pattern, after, after_holds;
    // "EIO": fails with that errno; "SIGKILL": brings that signal; "DELAY":
    // held a second once made, and send sent to facetor meanwhile.
    std::string err;
    bool every = false; // that call and every one like it after it
    int send = 0;

    FAULT &after_call(const std::string &call, const std::string &holds = "")
    {
        after = call;
        after_holds = holds;
        return *this;
    }
    FAULT &fails(const std::string &errno_name)
    {
        err = errno_name;
        return *this;
    }
    FAULT &every_time()
    {
        every = true;
        return *this;
    }
    FAULT &brings(const std::string &signal_name)
    {
        err = signal_name;
        return *this;
    }
    FAULT &held_while_sent(int sig)
    {
        err = "DELAY";
        send = sig;
        return *this;
    }
};

static FAULT call(const std::string &syscall, const std::string &pattern = "")
{
    FAULT f;
    f.syscall = syscall;
    f.pattern = pattern;
    return f;
}

// One case of the failure tables: what the run meets, then what must come of
// it. A case left as made is a level-4 run on out.dxf, an old file there,
// that succeeds and replaces it.
struct ROW {
    explicit ROW(const char *why_) : why(why_) {}

    const char *why;
    // ---- What the run meets
    std::string name = "out.dxf"; // in dir, or in dir/small where disk is given
    std::string disk;             // tmpfs options for dir/small, if any
    bool existing = true;         // an old file under the name
    int level = 4;
    std::function<void()> setup;
    std::vector<FAULT> faults;    // each found in a run with the ones before
    // The unnamed file refused, with this errno, as by a file system
    // without them, so that the new file has a hidden name.
    std::string unnamed_refused;
    // Run by this user (0: root), in a directory of that user's own, of
    // these groups: the first its own, the rest supplementary.
    uid_t as = 0;
    std::vector<gid_t> groups;
    // As root, once the old file is made, and undone before the next run and
    // at the end.
    std::function<void(const std::string &)> arrange, undo;
    // What root is needed for, if anything ("to mount").
    std::string root_for;
    // A call of strace's log whose line holds the first text must hold the
    // second as well.
    std::string trace_line, trace_holds;
    // ---- What comes of it
    int status = 0;          // 0: the new file, whole
    std::string reason;      // on standard error, after "Cannot open" or "Cannot write"
    bool refused = false;    // "Cannot open output file." before anything is computed
    int signal = 0;          // ended by this signal instead
    bool complete = false;   // ended by the signal with the name holding the whole file
    bool in_place = false;   // a success that wrote the old file itself
    // A hidden file that could not be removed, named on standard error with
    // this reason ("" where a signal's removal failed); "-": none.
    std::string left_behind = "-";
    std::function<void(const struct stat &)> kept; // what a replaced file is

    ROW &named(const std::string &n)
    {
        name = n;
        return *this;
    }
    ROW &new_name()
    {
        existing = false;
        return *this;
    }
    ROW &at_level(int n)
    {
        level = n;
        return *this;
    }
    ROW &on_disk(const std::string &options)
    {
        disk = options;
        root_for = "to mount";
        return *this;
    }
    ROW &with(const std::function<void()> &s)
    {
        setup = s;
        return *this;
    }
    // The run hides the descriptors' names in /proc, which needs root.
    ROW &without_fd_names(const std::function<void()> &also = {})
    {
        setup = both(without_proc, also);
        root_for = "to hide the descriptors' names in /proc";
        return *this;
    }
    ROW &fault(const FAULT &f)
    {
        faults.push_back(f);
        return *this;
    }
    ROW &hidden(const std::string &unnamed_err = "EOPNOTSUPP")
    {
        unnamed_refused = unnamed_err;
        return *this;
    }
    ROW &by(uid_t user, const std::vector<gid_t> &its_groups)
    {
        as = user;
        groups = its_groups;
        root_for = "to be another user";
        return *this;
    }
    ROW &arranged(const std::function<void(const std::string &)> &before,
                  const std::function<void(const std::string &)> &after = {})
    {
        arrange = before;
        undo = after;
        return *this;
    }
    ROW &needs_root(const char *what_for)
    {
        root_for = what_for;
        return *this;
    }
    ROW &traced(const std::string &line, const std::string &holds)
    {
        trace_line = line;
        trace_holds = holds;
        return *this;
    }
    ROW &fails(const std::string &why_not)
    {
        status = 1;
        reason = why_not;
        return *this;
    }
    ROW &refused_with(const std::string &why_not)
    {
        refused = true;
        return fails(why_not);
    }
    ROW &ended_by(int sig)
    {
        status = 1;
        signal = sig;
        return *this;
    }
    ROW &whole_first()
    {
        complete = true;
        return *this;
    }
    ROW &written_in_place()
    {
        in_place = true;
        return *this;
    }
    ROW &names_left_behind(const std::string &why_not)
    {
        left_behind = why_not;
        return *this;
    }
    ROW &keeps(const std::function<void(const struct stat &)> &what)
    {
        kept = what;
        return *this;
    }
    bool uses_strace() const { return !faults.empty() || !unnamed_refused.empty() || !trace_line.empty(); }
};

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
    void check(const std::vector<ROW> &rows);
    void check_one(const ROW &c, const std::string &copy, const std::string &mine);
    std::string scratch;
};

// A tmpfs at where, of these mount options.
static bool small_disk(const std::string &where, const std::string &options)
{
    mkdir(where.c_str(), 0755);
    return mount("facetor-test", where.c_str(), "tmpfs", 0, options.c_str()) == 0;
}

// In the child: a run as uid, in group gid and these supplementary groups.
static std::function<void()> as_member(uid_t uid, gid_t gid, std::vector<gid_t> groups)
{
    return [uid, gid, groups] {
        if (setgroups(groups.size(), groups.data()) != 0 || setgid(gid) != 0 || setuid(uid) != 0)
            _exit(126);
    };
}

// A user's own group, then count supplementary ones from 2001 on: more than
// a small fixed list of groups would hold.
static std::vector<gid_t> many_groups(gid_t own, int count)
{
    std::vector<gid_t> groups = {own};
    for (int i = 1; i <= count; i++)
        groups.push_back(static_cast<gid_t>(2000 + i));
    return groups;
}

// A program run as root by the test, which must succeed.
static void must(const std::string &program, const std::vector<std::string> &args)
{
    const RESULT r = run(program, args);
    EXPECT_EQ(r.status, 0) << program << ": " << r.err;
}

static std::string parent(const std::string &path) { return path.substr(0, path.rfind('/')); }

// A name as strace shows it: every byte past ASCII in octal.
static std::string as_straced(const std::string &name)
{
    std::string shown;
    for (unsigned char c : name) {
        char esc[8];
        snprintf(esc, sizeof esc, c >= 0x80 ? "\\%03o" : "%c", c);
        shown += esc;
    }
    return shown;
}

// The number of the system call of that name, as /proc/PID/syscall shows it.
static long call_number(const std::string &name)
{
    return name == "openat" ? SYS_openat : name == "linkat" ? SYS_linkat : name == "renameat" ? SYS_renameat : name == "renameat2" ? SYS_renameat2 : -1;
}

// Once facetor is held in the call numbered call, it is sent sig.
static std::function<void(pid_t, int)> signal_in_call(long call, int sig)
{
    return while_held_in(call, [sig](pid_t child) { kill(child, sig); });
}

// The old file of every case.
static const std::string old_file(209231, 'o');
static const std::string full = "No space left on device", too_large = "File too large";
static const std::string io_error = "Input/output error";
// No name for the unnamed file in /proc, as facetor's check of it sees.
static const FAULT no_fd_names = call("access", "/proc/self/fd").fails("ENOENT");

// strace's option for fault f, at call number n.
static std::vector<std::string> inject(const FAULT &f, int n)
{
    const std::string what = f.err == "DELAY"            ? "delay_exit=1000000"
                             : f.err.rfind("SIG", 0) == 0 ? "signal=" + f.err.substr(3)
                                                          : "error=" + f.err;
    return inject(f.syscall, what, n, f.every);
}

// Runs each case of a table and checks what came of it; the cases this
// machine cannot make (no root, no strace) are counted and said.
void OutputFile::check(const std::vector<ROW> &rows)
{
    // Runs as another user go in a directory of that user's own, by a copy
    // of facetor that user can reach.
    chmod(dir.c_str(), 0755);
    const std::string copy = reachable_facetor(dir), mine = dir + "/mine";
    const bool have_strace = access(STRACE, X_OK) == 0;
    int without_root = 0, without_strace = 0;
    std::string root_for;
    for (const ROW &c : rows) {
        SCOPED_TRACE(c.why);
        if (!c.root_for.empty() && !root()) {
            without_root++;
            if (root_for.find(c.root_for) == std::string::npos)
                root_for += (root_for.empty() ? "" : ", ") + c.root_for;
            continue;
        }
        if (c.uses_strace() && !have_strace) {
            without_strace++;
            continue;
        }
        check_one(c, copy, mine);
    }
    std::string missing;
    if (without_root > 0)
        missing = std::to_string(without_root) + " of " + std::to_string(rows.size()) +
                  " cases need root (" + root_for + "), and the test is not run as root";
    if (without_strace > 0)
        missing += (missing.empty() ? "" : "; ") + std::to_string(without_strace) + " of " +
                   std::to_string(rows.size()) + " cases need strace, which is not installed (Debian package strace)";
    if (!missing.empty())
        GTEST_SKIP() << missing;
}

void OutputFile::check_one(const ROW &c, const std::string &copy, const std::string &mine)
{
    std::string where = dir;
    if (!c.disk.empty()) {
        where = dir + "/small";
        ASSERT_TRUE(small_disk(where, c.disk));
    }
    if (c.as != 0) {
        where = mine;
        mkdir(mine.c_str(), 0755);
        ASSERT_EQ(chown(mine.c_str(), c.as, c.groups[0]), 0);
    }
    const std::string path = where + "/" + c.name;
    bool arranged = false;
    auto undo = [&] {
        if (arranged && c.undo)
            c.undo(path);
        arranged = false;
    };
    auto prepare = [&] {
        undo();
        std::remove(path.c_str());
        if (c.existing) {
            spit(path, old_file);
            if (c.as != 0) {
                EXPECT_EQ(chown(path.c_str(), c.as, c.groups[0]), 0);
            }
        }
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
        if (c.arrange)
            c.arrange(path);
        arranged = true;
    };
    auto clean_up = [&] {
        undo();
        std::remove(path.c_str());
        if (!c.disk.empty()) {
            umount2(where.c_str(), MNT_DETACH);
            rmdir(where.c_str());
        }
    };
    const std::vector<std::string> args{path, std::to_string(c.level)};
    const std::function<void()> setup = c.as != 0 ? both(c.setup, as_member(c.as, c.groups[0], c.groups)) : c.setup;
    // strace's options for this case's faults, each call found by a run with
    // the faults before it.
    std::vector<std::string> options;
    if (!c.trace_line.empty())
        options = {"-s", "1024"};
    const std::string log = scratch + "/strace.log";
    std::vector<FAULT> faults = c.faults;
    if (!c.unnamed_refused.empty())
        faults.insert(faults.begin(), call("openat", "O_TMPFILE").fails(c.unnamed_refused));
    for (const FAULT &f : faults) {
        prepare();
        // A fault on every call from the first needs none found.
        const bool any = f.every && f.pattern.empty() && f.after.empty();
        const int n = any ? 1 : nth_call(args, setup, f.syscall, f.pattern, f.after, options, log, f.after_holds);
        if (n <= 0) {
            ADD_FAILURE() << "no call of " << f.syscall << " holding \"" << f.pattern << "\"";
            clean_up();
            return;
        }
        const std::vector<std::string> more = inject(f, n);
        options.insert(options.end(), more.begin(), more.end());
    }
    prepare();
    const ino_t before = inode(path);
    const auto sent = std::find_if(faults.begin(), faults.end(), [](const FAULT &f) { return f.send != 0; });
    RESULT r;
    if (c.as != 0)
        r = run(copy, args, setup);
    else if (!c.uses_strace())
        r = facetor(args, setup);
    else if (sent == faults.end())
        r = faulted(args, setup, options, log);
    else
        r = run(STRACE, strace_args(options, log, args), both(setup, untraced_leaks),
                signal_in_call(call_number(sent->syscall), sent->send));
    undo();

    // A call that must have been made with what is asked.
    if (!c.trace_line.empty()) {
        std::istringstream lines(slurp(log));
        std::string seen;
        for (std::string line; seen.empty() && std::getline(lines, line);)
            if (line.find(c.trace_line) != std::string::npos && line.find("= -1") == std::string::npos)
                seen = line;
        EXPECT_NE(seen.find(c.trace_holds), std::string::npos) << seen;
    }

    std::vector<std::string> expected_there{c.name};
    if (where == dir)
        expected_there.insert(expected_there.end(), {"facetor", "mine"});
    if (c.disk.find("nr_inodes") != std::string::npos)
        expected_there.push_back("fill");
    const std::string whole = reference(c.level);
    std::string err = r.err;
    if (c.left_behind != "-") {
        // The hidden name that was left, named first, then removed here.
        const std::string start = "facetor: " + where + "/." + c.name + ".";
        EXPECT_EQ(err.rfind(start, 0), 0u) << err;
        const size_t end = err.find('\n');
        const std::string line = err.substr(0, end == std::string::npos ? err.size() : end + 1);
        const std::string hidden = line.substr(start.size() - c.name.size() - 2, c.name.size() + 8);
        EXPECT_EQ(line, "facetor: " + where + "/" + hidden + ": left behind: it could not be removed" +
                            (c.left_behind.empty() ? "" : ": " + c.left_behind) + "\n");
        EXPECT_EQ(std::remove((where + "/" + hidden).c_str()), 0) << "nothing left under " << hidden;
        err = err.substr(line.size());
    }
    if (c.signal != 0) {
        // strace ends with the status 128 + N of a signal it catches itself,
        // as SIGTERM.
        if (c.uses_strace() && r.signal == 0) {
            EXPECT_EQ(r.status, 128 + c.signal) << "ended by an exit status, not by the signal";
        } else {
            EXPECT_EQ(r.signal, c.signal) << "ended by an exit status, not by the signal";
        }
        if (c.complete) {
            EXPECT_TRUE(slurp(path) == whole) << "not the whole new file";
        }
    } else if (c.status == 0) {
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, console(c.level));
        EXPECT_TRUE(slurp(path) == whole) << "not the whole new file";
        EXPECT_EQ(inode(path) == before, c.in_place) << (c.in_place ? "replaced" : "not replaced");
        struct stat st;
        if (c.kept && stat(path.c_str(), &st) == 0)
            c.kept(st);
    } else {
        EXPECT_EQ(r.status, 1);
        // A file that cannot be made is refused before the run; one that
        // fails later, after it.
        const std::string tail = c.refused ? cannot_open + usage : cannot_write;
        EXPECT_TRUE(r.out.size() >= tail.size() && r.out.substr(r.out.size() - tail.size()) == tail) << r.out;
        if (c.refused) {
            EXPECT_EQ(r.out, banner + tail) << "computed before it was refused";
        }
        EXPECT_EQ(err, says(path, c.reason));
    }
    if ((c.status != 0 || c.signal != 0) && !c.complete) {
        if (c.existing) {
            EXPECT_TRUE(slurp(path) == old_file) << "the old file was not kept";
        } else {
            EXPECT_EQ(access(path.c_str(), F_OK), -1) << "a file was left under the new name";
        }
        EXPECT_EQ(inode(path), before);
    }
    if (!c.existing && c.status != 0 && !c.complete)
        expected_there.erase(expected_there.begin());
    const std::vector<std::string> left = others(where, expected_there);
    EXPECT_EQ(left, std::vector<std::string>{});
    // What one row left does not count against the next.
    for (const std::string &name : left)
        std::remove((where + "/" + name).c_str());
    clean_up();
}

// A name of 250 bytes; one of 254 bytes of two-byte characters (e acute).
static const std::string long_name = std::string(250, 'L') + ".dxf";
static std::string wide_name()
{
    std::string name;
    for (int i = 0; i < 125; i++)
        name += "\xc3\xa9";
    return name + ".dxf";
}

// In the child: a file-size limit at which SIGXFSZ keeps its default action.
static void size_limit_signalled()
{
    struct rlimit rl = {100000, 100000};
    setrlimit(RLIMIT_FSIZE, &rl);
}

TEST_F(OutputFile, AFullDiskOrASizeLimitLeavesTheOldFileAndNothingBeside)
{
    check({
        ROW("no inode left for the new file").on_disk("size=1m,nr_inodes=8").at_level(7).refused_with(full),
        ROW("no space left while the model is written").on_disk("size=1m").at_level(7).fails(full),
        ROW("the same, for a name that did not exist").on_disk("size=1m").new_name().at_level(7).fails(full),
        ROW("a 250-byte name cut short by the file-size limit").named(long_name).at_level(6).with(limit(20480))
            .fails(too_large),
        ROW("the same, its hidden name shortened to fit").named(long_name).at_level(6)
            .without_fd_names(limit(20480)).fails(too_large),
        ROW("a 250-byte name replaced").named(long_name).at_level(3),
        ROW("the same under a hidden name").named(long_name).at_level(3).without_fd_names(),
        ROW("a 254-byte name of two-byte characters under a hidden name, cut between characters")
            .named(wide_name()).at_level(3).hidden()
            .traced("O_EXCL", "\"." + as_straced(std::string(wide_name(), 0, 246)) + "."),
        ROW("a new name cut short").new_name().at_level(7).with(limit(100000)).fails(too_large),
        ROW("the file-size signal at its default action").at_level(7).with(size_limit_signalled).ended_by(SIGXFSZ),
        ROW("the same under a hidden name").at_level(7).without_fd_names(size_limit_signalled).ended_by(SIGXFSZ),
        ROW("no inode for the hidden file").on_disk("size=1m,nr_inodes=8").hidden().refused_with(full),
    });
}

TEST_F(OutputFile, AnInjectedErrorLeavesTheOldFileAndNothingBeside)
{
    // The unnamed file: made with O_TMPFILE, written, linked in under a
    // hidden name, closed, renamed onto the name.
    check({
        ROW("too many open files").fault(call("openat", "O_TMPFILE").fails("EMFILE"))
            .refused_with("Too many open files"),
        ROW("too many open files in the system").fault(call("openat", "O_TMPFILE").fails("ENFILE"))
            .refused_with("Too many open files in system"),
        ROW("no memory").fault(call("openat", "O_TMPFILE").fails("ENOMEM")).refused_with("Cannot allocate memory"),
        ROW("an I/O error making the file").fault(call("openat", "O_TMPFILE").fails("EIO")).refused_with(io_error),
        ROW("a new name whose new file is refused: refused, not written in place").new_name()
            .fault(call("openat", "O_TMPFILE").fails("EACCES")).refused_with("Permission denied"),
        ROW("a quota reached").new_name().fault(call("openat", "O_TMPFILE").fails("EDQUOT"))
            .refused_with("Disk quota exceeded"),
        ROW("an I/O error writing").fault(call("write", "SECTION").fails("EIO")).fails(io_error),
        // Giving the new file what the old one is fails for a full disk, not
        // for a refusal: the run fails, and the old file is not written in
        // place instead.
        ROW("no room for the old file's attributes: refused, the old file kept")
            .arranged([](const std::string &path) { EXPECT_EQ(setxattr(path.c_str(), "user.note", "kept", 4, 0), 0); })
            .fault(call("fsetxattr").fails("ENOSPC")).refused_with(full),
        // The kernel's walk of the name fails, not for a reason a plain open
        // gives itself: the run fails, and nothing is opened in its place.
        ROW("an I/O error walking the name: refused, the old file kept").fault(call("newfstatat", "/out.dxf").fails("EIO"))
            .refused_with(io_error),
        ROW("the same, opening the directory the file is in").fault(call("openat", "O_PATH").after_call("newfstatat", "/out.dxf").fails("EIO"))
            .refused_with(io_error),
        ROW("the same, looking at the name again in that directory")
            .fault(call("newfstatat", "\"out.dxf\"").after_call("statx", "AT_EMPTY_PATH").fails("EIO"))
            .refused_with(io_error),
        // The access check fails rather than answers: the run fails. Only
        // the kernel's refusal of the file writes it in place, where the
        // plain open then says why.
        ROW("an I/O error in the access check: refused, the old file kept").fault(call("faccessat2").fails("EIO"))
            .refused_with(io_error),
        ROW("no memory for the access check: the same").fault(call("faccessat2").fails("ENOMEM"))
            .refused_with("Cannot allocate memory"),
        ROW("a stale file handle in the access check: the same").fault(call("faccessat2").fails("ESTALE"))
            .refused_with("Stale file handle"),
        ROW("the access check refusing the file: written in place").fault(call("faccessat2").fails("EACCES"))
            .written_in_place(),
        ROW("the access check saying the file system is read-only: written in place")
            .fault(call("faccessat2").fails("EROFS")).written_in_place(),
        // A filter of system calls (a container's) may refuse the newer
        // check outright: the older one answers for the same user.
        ROW("the access check refused by a filter: the older check answers, replaced")
            .fault(call("faccessat2").fails("EPERM")),
        ROW("the same, where the older check refuses the file too: written in place")
            .fault(call("faccessat2").fails("EPERM")).fault(call("faccessat").fails("EPERM")).written_in_place(),
        ROW("the newer check missing: the older one answers, replaced").fault(call("faccessat2").fails("ENOSYS")),
        ROW("no room for the new name").fault(call("linkat").fails("ENOSPC")).fails(full),
        ROW("the hidden name taken: another is picked").fault(call("linkat").fails("EEXIST")),
        ROW("a new name found taken, and nothing there when looked at again: refused").new_name()
            .fault(call("linkat").fails("EEXIST")).fails("File exists"),
        ROW("the same under a hidden name").new_name().hidden().fault(call("renameat2").fails("EEXIST"))
            .fails("File exists"),
        // The file is closed before it is given its name, so that a close
        // that fails leaves the name as it was.
        ROW("a close that fails").fault(call("close").after_call("write").fails("EIO")).fails(io_error),
        ROW("the same, for a new name").new_name().fault(call("close").after_call("write").fails("EIO"))
            .fails(io_error),
        ROW("a rename that fails").fault(call("renameat").fails("EIO")).fails(io_error),
        ROW("the same, and the hidden name cannot be removed: it is named")
            .fault(call("renameat").fails("EIO"))
            .fault(call("unlinkat").after_call("renameat").fails("EPERM"))
            .fails(io_error).names_left_behind("Operation not permitted"),
        ROW("a file system without chmod, where the mode needs none: replaced")
            .fault(call("fchmod").fails("ENOSYS").every_time())
            .arranged([](const std::string &path) { chmod(path.c_str(), 0600); }),
        // The hidden file, where there is no unnamed one.
        ROW("a close of the hidden file that fails").hidden().fault(call("close").after_call("write").fails("EIO"))
            .fails(io_error),
        ROW("a rename of the hidden file that fails").hidden().fault(call("renameat").fails("EIO")).fails(io_error),
        ROW("the same, and the hidden name cannot be removed: it is named").hidden()
            .fault(call("renameat").fails("EIO"))
            .fault(call("unlinkat").after_call("renameat").fails("EPERM"))
            .fails(io_error).names_left_behind("Operation not permitted"),
        ROW("the hidden file's stream cannot be made: the hidden file is removed").hidden()
            .fault(call("fcntl").after_call("openat", "O_EXCL").fails("EIO")).refused_with(io_error),
        ROW("a hidden file replaces the old one").hidden(),
        ROW("the unnamed open failing with EISDIR: a hidden name").hidden("EISDIR"),
        ROW("the unnamed open failing with EINVAL: a hidden name").hidden("EINVAL"),
        // (strace takes one fault per call: here the unnamed file is given
        // up for its name in /proc, which is not there.)
        ROW("the hidden name taken once: another is picked").fault(no_fd_names)
            .fault(call("openat", "O_EXCL").fails("EEXIST")),
        ROW("the hidden name always taken").fault(no_fd_names)
            .fault(call("openat", "O_EXCL").fails("EEXIST").every_time()).refused_with("File exists"),
    });
}

TEST_F(OutputFile, TheNewFileHasItsRightsFromItsFirstInstant)
{
    auto umask_0 = [] { umask(0); };
    check({
        ROW("a replacement has no rights for others from its first instant").with(umask_0)
            .traced("O_TMPFILE", ", 0600)"),
        ROW("a new name has what a plain open gives").new_name().with(umask_0).traced("O_TMPFILE", ", 0666)"),
        ROW("the hidden file has no rights for others from its first instant").with(umask_0).hidden()
            .traced("O_EXCL", ", 0600)"),
        ROW("a new hidden file has what a plain open gives, under the umask").new_name()
            .with([] { umask(002); }).hidden().traced("O_EXCL", ", 0666)"),
        ROW("a replaced hidden file has the old one's rights, whatever the umask").with([] { umask(077); }).hidden()
            .arranged([](const std::string &path) { chmod(path.c_str(), 0644); })
            .keeps([](const struct stat &st) { EXPECT_EQ(st.st_mode & 07777, 0644u); }),
    });
}

TEST_F(OutputFile, ASignalAtTheStepsThatNameTheFileLeavesOneOrTheOther)
{
    check({
        // Killed at the one step that names a new file, or just after it.
        ROW("SIGKILL as a new name is linked in: nothing").new_name().fault(call("linkat").brings("SIGKILL"))
            .ended_by(SIGKILL),
        ROW("SIGKILL once it is: the whole file").new_name()
            .fault(call("close").after_call("linkat").brings("SIGKILL")).ended_by(SIGKILL).whole_first(),
        // A signal while the file is made or committed, at the calls where
        // signals are held back: it ends facetor once they are done.
        ROW("a signal as the hidden file is made: then it removes it").fault(no_fd_names)
            .fault(call("openat", "O_EXCL").held_while_sent(SIGTERM)).ended_by(SIGTERM),
        ROW("a signal as the file is committed: the whole file first")
            .fault(call("linkat").held_while_sent(SIGTERM)).ended_by(SIGTERM).whole_first(),
        ROW("the same under a hidden name").hidden().fault(call("renameat").held_while_sent(SIGTERM))
            .ended_by(SIGTERM).whole_first(),
        ROW("a signal as a new name is linked in: the whole file first").new_name()
            .fault(call("linkat").held_while_sent(SIGTERM)).ended_by(SIGTERM).whole_first(),
        ROW("a signal as the file is committed, whose rename then fails: nothing beside the old file")
            .fault(call("linkat").brings("SIGTERM")).fault(call("renameat").fails("EIO")).ended_by(SIGTERM),
        ROW("a signal whose removal of the hidden file fails: it is named").hidden()
            .fault(call("write", "SECTION").brings("SIGTERM")).fault(call("unlinkat").fails("EPERM"))
            .ended_by(SIGTERM).names_left_behind(""),
    });
}

TEST_F(OutputFile, WrittenInPlaceWhereANewFileCannotBeWhatTheOldIs)
{
    auto chattr = [](const char *flag, bool of_dir) {
        return [flag, of_dir](const std::string &path) {
            must("/usr/bin/chattr", {flag, of_dir ? parent(path) : path});
        };
    };
    check({
        ROW("permissions that cannot be given: written in place").fault(call("fchmod").fails("EPERM"))
            .written_in_place(),
        ROW("attributes that cannot be given to the hidden file: written in place").hidden()
            .fault(call("fchmod").fails("EPERM")).written_in_place(),
        // Flags are the file's own, and not carried: they stop nothing.
        ROW("a file with flags of its own (no dump): replaced").needs_root("to set file flags")
            .arranged(chattr("+d", false), chattr("-d", false)),
        // Append-only, decided before the first byte.
        ROW("an append-only file: refused as a truncating open is").needs_root("to set file flags").at_level(7)
            .arranged(chattr("+a", false), chattr("-a", false)).refused_with("Operation not permitted"),
        ROW("a file in an append-only directory: written in place").needs_root("to set file flags")
            .arranged(chattr("+a", true), chattr("-a", true)).written_in_place(),
        ROW("the same under a hidden name").without_fd_names().arranged(chattr("+a", true), chattr("-a", true))
            .written_in_place(),
        ROW("a new name in an append-only directory: made as a plain open makes it").needs_root("to set file flags").new_name()
            .arranged(chattr("+a", true), chattr("-a", true)),
        ROW("the same under a hidden name").new_name().without_fd_names()
            .arranged(chattr("+a", true), chattr("-a", true)),
    });
}

TEST_F(OutputFile, AnotherUsersRunGoesAsAPlainOpenOfTheirsWould)
{
    const uid_t user = 12345;
    auto own = [](gid_t gid) {
        return [gid](const struct stat &st) { EXPECT_TRUE(st.st_uid == 12345u && st.st_gid == gid); };
    };
    auto of_group = [](gid_t gid) {
        return [gid](const std::string &path) { EXPECT_EQ(chown(path.c_str(), 12345, gid), 0); };
    };
    check({
        ROW("the user's own 0444 file: refused").by(user, {user})
            .arranged([](const std::string &path) { chmod(path.c_str(), 0444); }).refused_with("Permission denied"),
        ROW("the user's own file the user may write but not read: written in place").by(user, {user})
            .arranged([](const std::string &path) { chmod(path.c_str(), 0200); }).written_in_place(),
        ROW("the user's writable file in a 0555 directory: written in place").by(user, {user})
            .arranged([](const std::string &path) { chmod(parent(path).c_str(), 0555); },
                      [](const std::string &path) { chmod(parent(path).c_str(), 0755); })
            .written_in_place(),
        ROW("the user's writable file in an immutable directory: written in place").by(user, {user})
            .arranged([](const std::string &path) { must("/usr/bin/chattr", {"+i", parent(path)}); },
                      [](const std::string &path) { must("/usr/bin/chattr", {"-i", parent(path)}); })
            .written_in_place(),
        ROW("the user's writable file on a read-only mount: refused as a plain open is").by(user, {user})
            .arranged(
                [](const std::string &path) {
                    const std::string d = parent(path);
                    EXPECT_EQ(mount(d.c_str(), d.c_str(), nullptr, MS_BIND, nullptr), 0);
                    EXPECT_EQ(mount(nullptr, d.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr), 0);
                },
                [](const std::string &path) { umount2(parent(path).c_str(), MNT_DETACH); })
            .refused_with("Read-only file system"),
        ROW("the user's file of a group the user is not in: written in place").by(user, {user, 2001})
            .arranged(of_group(54321)).written_in_place().keeps(own(54321)),
        ROW("the user's file of the user's own group: replaced").by(user, {user, 2001, 2002}).keeps(own(user)),
        ROW("the user's file of the user's last supplementary group: replaced").by(user, {user, 2001, 2002})
            .arranged(of_group(2002)).keeps(own(2002)),
        ROW("the user's file of the last of 300 supplementary groups: replaced").by(user, many_groups(user, 300))
            .arranged(of_group(2300)).keeps(own(2300)),
        ROW("root's run on another user's file: written in place, owner, group and sticky bit kept")
            .needs_root("to give a file to another user").written_in_place()
            .arranged([](const std::string &path) {
                EXPECT_EQ(chown(path.c_str(), 12345, 54321), 0);
                chmod(path.c_str(), 01640);
            })
            .keeps([](const struct stat &st) {
                EXPECT_TRUE(st.st_uid == 12345u && st.st_gid == 54321u && (st.st_mode & 07777) == 01640u);
            }),
    });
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
            until_stalled_on(console);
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
    // SIGILL and SIGABRT are left out where the sanitizers' runtime answers
    // them itself.)
    std::vector<int> signals = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGALRM, SIGUSR1, SIGUSR2, SIGXCPU,
                                SIGVTALRM, SIGPROF, SIGPOLL, SIGPWR, SIGTRAP, SIGSYS, SIGSTKFLT, SIGKILL};
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_UNDEFINED__)
#if defined(__has_feature)
#if !__has_feature(address_sanitizer) && !__has_feature(undefined_behavior_sanitizer)
#define FACETOR_NO_SANITIZER
#endif
#else
#define FACETOR_NO_SANITIZER
#endif
#endif
#if defined(FACETOR_NO_SANITIZER)
    signals.insert(signals.end() - 1, {SIGABRT, SIGBUS, SIGSEGV, SIGFPE, SIGILL});
#endif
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

TEST_F(OutputFile, LinksChangedDuringTheRunChangeNothing)
{
    // A link to the directory, and the file's own link, switched from A to
    // B while facetor is half way through the model: the file lands where
    // the name led when the run began, and B is not touched.
    const std::string a = dir + "/A", b = dir + "/B", file7 = reference(7);
    mkdir(a.c_str(), 0755);
    mkdir(b.c_str(), 0755);
    struct {
        std::string link, name, why;
        bool to_dir;
    } cases[] = {
        {dir + "/cur", dir + "/cur/out.dxf", "a link to the directory", true},
        {dir + "/out.dxf", dir + "/out.dxf", "the file's own link", false},
    };
    for (bool hidden : {false, true}) {
        if (hidden && !root())
            GTEST_SKIP() << "the hidden-name cases need root, to hide the descriptors' names in /proc";
        for (const auto &c : cases) {
            SCOPED_TRACE(c.why + (hidden ? ", under a hidden name" : ", unnamed"));
            spit(a + "/out.dxf", "A's file");
            spit(b + "/out.dxf", "B's file");
            std::remove(c.link.c_str());
            ASSERT_EQ(symlink(c.to_dir ? a.c_str() : (a + "/out.dxf").c_str(), c.link.c_str()), 0);
            const RESULT r = run(
                STDBUF, {"-o0", FACETOR, c.name, "7"},
                both(let_stdbuf_preload, hidden ? std::function<void()>(without_proc) : std::function<void()>()),
                [&](pid_t, int console) {
                    until_stalled_on(console);
                    const std::string next = c.link + ".next";
                    EXPECT_EQ(symlink(c.to_dir ? b.c_str() : (b + "/out.dxf").c_str(), next.c_str()), 0);
                    EXPECT_EQ(rename(next.c_str(), c.link.c_str()), 0);
                });
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_TRUE(slurp(a + "/out.dxf") == file7) << "not the whole new file where the name led";
            EXPECT_EQ(slurp(b + "/out.dxf"), "B's file");
            EXPECT_EQ(others(a, {"out.dxf"}), std::vector<std::string>{});
            EXPECT_EQ(others(b, {"out.dxf"}), std::vector<std::string>{});
        }
    }
}

TEST_F(OutputFile, LinksSwappedAsTheRunStartsNeverWriteInPlace)
{
    // Two links exchanged as fast as the kernel can (RENAME_EXCHANGE) while
    // runs start: a link to the directory, and the file's own link. Each run
    // replaces the file the name led to, with a new file, and leaves the
    // other as it was, or fails, "Resource temporarily unavailable", with
    // both as they were: never the old file written in place.
    const std::string a = dir + "/A", b = dir + "/B", file1 = reference(1);
    mkdir(a.c_str(), 0755);
    mkdir(b.c_str(), 0755);
    struct {
        std::string link, to, other, other_to, name, why;
    } cases[] = {
        {dir + "/cur", a, dir + "/other", b, dir + "/cur/out.dxf", "links to the directory"},
        {dir + "/out.dxf", a + "/out.dxf", dir + "/other.dxf", b + "/out.dxf", dir + "/out.dxf", "the file's own links"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        ASSERT_EQ(symlink(c.to.c_str(), c.link.c_str()), 0);
        ASSERT_EQ(symlink(c.other_to.c_str(), c.other.c_str()), 0);
        const pid_t swapper = fork();
        if (swapper == 0) {
            for (;;)
                if (syscall(SYS_renameat2, AT_FDCWD, c.link.c_str(), AT_FDCWD, c.other.c_str(), 2 /* RENAME_EXCHANGE */) != 0)
                    _exit(1);
        }
        int replaced = 0;
        for (int run = 0; run < 200; run++) {
            spit(a + "/out.dxf", "A's file");
            spit(b + "/out.dxf", "B's file");
            const ino_t in_a = inode(a + "/out.dxf"), in_b = inode(b + "/out.dxf");
            const RESULT r = facetor({c.name, "1"});
            const bool new_a = slurp(a + "/out.dxf") == file1, new_b = slurp(b + "/out.dxf") == file1;
            if (r.status == 0 && new_a != new_b) {
                EXPECT_NE(inode(new_a ? a + "/out.dxf" : b + "/out.dxf"), new_a ? in_a : in_b) << "written in place";
                EXPECT_EQ(slurp(new_a ? b + "/out.dxf" : a + "/out.dxf"), new_a ? "B's file" : "A's file");
                replaced++;
            } else {
                EXPECT_EQ(r.status, 1);
                EXPECT_EQ(r.err, says(c.name, "Resource temporarily unavailable"));
                EXPECT_EQ(slurp(a + "/out.dxf"), "A's file");
                EXPECT_EQ(slurp(b + "/out.dxf"), "B's file");
            }
            EXPECT_EQ(others(a, {"out.dxf"}), std::vector<std::string>{});
            EXPECT_EQ(others(b, {"out.dxf"}), std::vector<std::string>{});
        }
        kill(swapper, SIGKILL);
        int status = 0;
        waitpid(swapper, &status, 0);
        EXPECT_TRUE(WIFSIGNALED(status)) << "the links could not be exchanged";
        EXPECT_GT(replaced, 0);
        std::remove(c.link.c_str());
        std::remove(c.other.c_str());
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
    // An attribute made after the ACL too, so that the ACL is not the last
    // one listed, whichever order the file system lists them in.
    ASSERT_EQ(setxattr(out.c_str(), "user.after", "also", 4, 0), 0);
    const std::string acl_before = attribute(out, "system.posix_acl_access");
    const unsigned mode_before = mode(out);
    const ino_t before = inode(out);
    ASSERT_EQ(facetor({out, "2"}).status, 0);
    EXPECT_NE(inode(out), before) << "not replaced";
    EXPECT_TRUE(slurp(out) == file2);
    EXPECT_EQ(attribute(out, "system.posix_acl_access"), acl_before);
    EXPECT_EQ(attribute(out, "user.note"), "kept");
    EXPECT_EQ(attribute(out, "user.after"), "also");
    EXPECT_EQ(mode(out), mode_before) << "the group bits are the ACL's mask";

    // Its flags as chattr sets them (no dump, no access times) are the old
    // file's own: the new file has those the directory gives any new file,
    // as a plain open's file in that directory has.
    auto flags = [](const std::string &path) {
        const int fd = open(path.c_str(), O_RDONLY);
        int f = -1;
        if (fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &f) != 0)
            f = -1;
        close(fd);
        return f;
    };
    struct {
        const char *why, *file_flags, *dir_flags;
    } flag_cases[] = {
        {"no dump, no access times", "+dA", "-d"},
        {"no access times, in a directory whose new files are not dumped", "+A", "+d"},
    };
    for (const auto &c : flag_cases) {
        SCOPED_TRACE(c.why);
        spit(out, "old");
        must("/usr/bin/chattr", {c.file_flags, out});
        must("/usr/bin/chattr", {c.dir_flags, dir});
        const ino_t was = inode(out);
        EXPECT_EQ(facetor({out, "2"}).status, 0);
        ASSERT_EQ(plain_open_says(dir + "/plain"), "opened");
        const int want = flags(dir + "/plain");
        std::remove((dir + "/plain").c_str());
        must("/usr/bin/chattr", {"-d", dir});
        EXPECT_NE(inode(out), was) << "not replaced";
        EXPECT_EQ(flags(out) & (FS_NODUMP_FL | FS_NOATIME_FL), want & (FS_NODUMP_FL | FS_NOATIME_FL));
        must("/usr/bin/chattr", {"-dA", out});
    }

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
        const ino_t was = inode(target);
        EXPECT_EQ(facetor({name, "2"}).status, 0);
        EXPECT_TRUE(slurp(target) == file2);
        EXPECT_NE(inode(target), was) << "written in place, not replaced";
        for (const auto &l : links)
            EXPECT_TRUE(lstat(l.link.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) << l.why;
    }
    // A loop is a name that cannot be opened.
    const std::string loop = dir + "/loop.dxf";
    ASSERT_EQ(symlink("loop.dxf", loop.c_str()), 0);
    RESULT r = facetor({loop, "2"});
    EXPECT_EQ(r.out, banner + cannot_open + usage);
    EXPECT_EQ(r.err, says(loop, "Too many levels of symbolic links"));

    // Chains as long as the kernel follows, 40 links, and one longer; and
    // one whose links, spelt out one after another, make a path longer than
    // any the kernel takes (each a 250-byte directory further down), which
    // it follows all the same.
    const std::string chains = dir + "/chains";
    mkdir(chains.c_str(), 0755);
    ASSERT_EQ(symlink("../target.dxf", (chains + "/link-1").c_str()), 0);
    for (int i = 2; i <= 41; i++)
        ASSERT_EQ(symlink(("link-" + std::to_string(i - 1)).c_str(), (chains + "/link-" + std::to_string(i)).c_str()), 0);
    // dir/L0 -> D/L1 -> ../../../L2 -> D/L3 -> ../../../target.dxf, where D
    // is 15 directories of 250 bytes each.
    std::string down, up;
    for (int i = 0; i < 15; i++) {
        down += std::string(250, 'd') + "/";
        up += "../";
        ASSERT_EQ(mkdir((dir + "/" + down).c_str(), 0755), 0);
    }
    const std::string hops[][2] = {{"L0", down + "L1"}, {down + "L1", up + "L2"}, {"L2", down + "L3"},
                                   {down + "L3", up + "target.dxf"}};
    std::string spelt = dir + "/";
    for (const auto &h : hops) {
        ASSERT_EQ(symlink(h[1].c_str(), (dir + "/" + h[0]).c_str()), 0);
        spelt += h[1];
    }
    ASSERT_GT(spelt.size(), static_cast<size_t>(PATH_MAX));
    const std::string long_chain = dir + "/L0";
    struct {
        std::string name, why;
        bool followed;
    } long_ones[] = {
        {chains + "/link-40", "40 links", true},
        {chains + "/link-41", "41 links", false},
        {long_chain, "links that make a path too long to spell", true},
    };
    for (const auto &l : long_ones) {
        SCOPED_TRACE(l.why);
        spit(target, "old");
        const ino_t was = inode(target);
        r = facetor({l.name, "2"});
        if (l.followed) {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_TRUE(slurp(target) == file2);
            EXPECT_NE(inode(target), was) << "written in place, not replaced";
        } else {
            EXPECT_EQ(r.out, banner + cannot_open + usage);
            EXPECT_EQ(r.err, says(l.name, "Too many levels of symbolic links"));
            EXPECT_EQ(slurp(target), "old");
        }
    }
    // A name that ends in a separator names a directory, which no open for
    // writing makes: what a plain open says of it, said before the run. So
    // does a link to such a name, a file's or a directory's.
    spit(target, "old");
    const std::string slashed = target + "/", to_slashed = dir + "/to-slashed", to_dir = dir + "/to-dir";
    ASSERT_EQ(symlink("target.dxf/", to_slashed.c_str()), 0);
    ASSERT_EQ(symlink("sub/", to_dir.c_str()), 0);
    for (const std::string &name : {slashed, to_slashed, to_dir}) {
        SCOPED_TRACE(name);
        const std::string plain_says = plain_open_says(name);
        r = facetor({name, "2"});
        EXPECT_EQ(r.out, banner + cannot_open + usage);
        EXPECT_EQ(r.err, says(name, plain_says));
        EXPECT_EQ(slurp(target), "old");
    }

    // A directory's default ACL, which a new file takes, does not widen a
    // replaced file that had no ACL: it keeps exactly what it had. A new
    // name takes the default ACL, as a plain open's file does.
    const std::string shared = dir + "/shared", kept = shared + "/kept.dxf", fresh = shared + "/new.dxf";
    mkdir(shared.c_str(), 0755);
    ASSERT_EQ(run("/usr/bin/setfacl", {"-d", "-m", "u:65534:rw", shared}).status, 0);
    spit(kept, "old");
    ASSERT_EQ(run("/usr/bin/setfacl", {"-b", kept}).status, 0);
    chmod(kept.c_str(), 0640);
    ASSERT_EQ(facetor({kept, "2"}).status, 0);
    EXPECT_EQ(attribute(kept, "system.posix_acl_access"), "(none: No data available)");
    EXPECT_EQ(mode(kept), 0640u);
    ASSERT_EQ(facetor({fresh, "2"}).status, 0);
    ASSERT_EQ(plain_open_says(shared + "/plain"), "opened");
    EXPECT_EQ(attribute(fresh, "system.posix_acl_access"), attribute(shared + "/plain", "system.posix_acl_access"));
    EXPECT_EQ(mode(fresh), mode(shared + "/plain"));

    // Run by root, another user's file is written in place, as a plain
    // open writes it: the owner and group stay, both, and the owner alone
    // where the group is root's own.
    if (!root())
        GTEST_SKIP() << "another user's file needs root to make";
    for (const gid_t group : {54321u, 0u}) {
        SCOPED_TRACE("group " + std::to_string(group));
        spit(out, "old");
        ASSERT_EQ(chown(out.c_str(), 12345, group), 0);
        const ino_t was = inode(out);
        ASSERT_EQ(facetor({out, "2"}).status, 0);
        EXPECT_EQ(inode(out), was);
        EXPECT_TRUE(slurp(out) == file2);
        EXPECT_TRUE(stat(out.c_str(), &st) == 0 && st.st_uid == 12345u && st.st_gid == group);
    }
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
    // The plain open's answer depends on fs.protected_regular, which another
    // run of the tests may be changing: not meanwhile.
    const SETTINGS_HELD settings(LOCK_SH);
    ASSERT_EQ(settings.error, 0) << SETTINGS_LOCK << " cannot be locked: " << strerror(settings.error);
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
        // The kernel's own answer to a plain open of it for writing, made as
        // that user without truncating: fs.protected_regular, where set,
        // refuses another user's file in a shared sticky directory.
        const std::string plain = plain_open_says(c.path, as_user(12345, 12345), O_WRONLY | O_CREAT | O_NONBLOCK);
        RESULT r = run(copy, {c.path, "2"}, as_user(12345, 12345));
        struct stat st;
        EXPECT_TRUE(stat(c.path.c_str(), &st) == 0 && st.st_ino == before && st.st_uid == c.owner &&
                    st.st_gid == c.group && (st.st_mode & 07777) == c.mode);
        if (plain != "opened") {
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, says(c.path, plain));
            EXPECT_EQ(slurp(c.path), "old");
            continue;
        }
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(slurp(c.path) == file2);
    }

    // A file bind-mounted over its name, as a container's volume is.
    // Longer than the new file, so that a write that does not cut it shows.
    const std::string source = scratch + "/source.dxf";
    spit(source, std::string(file2.size() * 2, 'o'));
    spit(bound, "hidden");
    ASSERT_EQ(mount(source.c_str(), bound.c_str(), nullptr, MS_BIND, nullptr), 0);
    RESULT r = facetor({bound, "2"});
    EXPECT_EQ(r.status, 0) << r.err;
    umount2(bound.c_str(), MNT_DETACH);
    EXPECT_TRUE(slurp(source) == file2);
    EXPECT_EQ(slurp(bound), "hidden");
}

TEST_F(OutputFile, AFileWithNoNameLeftIsWrittenInPlace)
{
    // Another process's descriptor on a file no longer in any directory:
    // the kernel reaches it, but nothing can say where a new file would go,
    // so it is written in place, as a plain open writes it.
    const std::string file2 = reference(2), gone = dir + "/gone.txt";
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t holder = fork();
    if (holder == 0) {
        const int fd = open(gone.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
        unlink(gone.c_str());
        const ssize_t put = write(ready[1], &fd, sizeof fd);
        (void)put;
        pause();
        _exit(0);
    }
    close(ready[1]);
    int fd = -1;
    ASSERT_EQ(read(ready[0], &fd, sizeof fd), static_cast<ssize_t>(sizeof fd));
    close(ready[0]);
    const std::string name = "/proc/" + std::to_string(holder) + "/fd/" + std::to_string(fd);
    const RESULT r = facetor({name, "2"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(slurp(name) == file2) << "not written through to the file";
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    EXPECT_EQ(others(dir, {}), std::vector<std::string>{});

    // Another process's descriptor on a file that has a name: what its name
    // in /proc leads to is reached by the open, and written in place; the
    // path /proc shows is not followed to replace the file.
    const std::string kept = dir + "/kept.txt";
    spit(kept, "old");
    const int held = open(kept.c_str(), O_RDONLY);
    ASSERT_GE(held, 0);
    const ino_t was = inode(kept);
    const RESULT other = facetor({"/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(held), "2"});
    close(held);
    EXPECT_EQ(other.status, 0) << other.err;
    EXPECT_TRUE(slurp(kept) == file2);
    EXPECT_EQ(inode(kept), was) << "replaced, not written in place";
    EXPECT_EQ(others(dir, {"kept.txt"}), std::vector<std::string>{});
}

TEST_F(OutputFile, AFileWithAnotherLinkOrNoFileIsWrittenInPlace)
{
    // A file with another link is written in place, as a plain open writes
    // it: both names hold the new file. A FIFO of the user's own is written
    // in place too, its reader getting the file, and stays a FIFO.
    const std::string file2 = reference(2), other = dir + "/other.dxf", fifo = dir + "/fifo.dxf";
    spit(out, "old");
    ASSERT_EQ(link(out.c_str(), other.c_str()), 0);
    RESULT r = facetor({out, "2"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(slurp(out) == file2);
    EXPECT_TRUE(slurp(other) == file2) << "the other link does not hold the new file";

    // The reading end is open before the run, and the FIFO's buffer holds
    // the whole level-2 file, so that nothing waits on a FIFO replaced.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    r = facetor({fifo, "2"});
    EXPECT_EQ(r.status, 0) << r.err;
    std::string got;
    char chunk[4096];
    for (ssize_t n; (n = read(reader, chunk, sizeof chunk)) > 0;)
        got.append(chunk, static_cast<size_t>(n));
    close(reader);
    EXPECT_TRUE(got == file2) << got.size() << " bytes through the FIFO";
    struct stat st;
    EXPECT_TRUE(lstat(fifo.c_str(), &st) == 0 && S_ISFIFO(st.st_mode)) << "the FIFO is gone";
    EXPECT_EQ(others(dir, {"out.dxf", "other.dxf", "fifo.dxf"}), std::vector<std::string>{});
}

TEST_F(OutputFile, NamesOfOpenDescriptorsAreWrittenThroughThem)
{
    const std::string file2 = reference(2);
    // Appended to a log that takes standard error as well, where the
    // console goes when the file goes to standard output: the log's earlier
    // lines stay, and the console text and the file follow in the order
    // they were made.
    const std::string log = dir + "/log.txt";
    spit(log, "an earlier line\n");
    RESULT r = facetor({"/dev/stdout", "2"}, [&log] {
        const int fd = open(log.c_str(), O_WRONLY | O_APPEND);
        if (fd < 0 || dup2(fd, 1) < 0 || dup2(fd, 2) < 0)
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
        EXPECT_EQ(others(dir, {"log.txt"}), std::vector<std::string>{});
    }

    // Every spelling of a descriptor's name is the descriptor: the log's
    // first line stays whatever the name looks like, and the console, sent
    // to standard error, reaches the same log.
    for (const std::string name : {"/dev/fd//1", "/dev/fd/./1", "//dev/fd/1", "/dev/fd/../fd/1", "/proc/self/fd//1",
                                   "/proc/self/../self/fd/1", "/proc/thread-self/fd/1", "/dev//stdout", "PID"}) {
        SCOPED_TRACE(name);
        spit(log, "an earlier line\n");
        r = facetor({name, "2"}, [&log, &name] {
            const int fd = open(log.c_str(), O_WRONLY | O_APPEND);
            if (fd < 0 || dup2(fd, 1) < 0 || dup2(fd, 2) < 0)
                _exit(126);
            // The child's own pid, known only here.
            if (name == "PID") {
                const std::string own = "/proc/" + std::to_string(getpid()) + "/fd/1";
                execl(FACETOR, FACETOR, own.c_str(), "2", static_cast<char *>(nullptr));
                _exit(127);
            }
        });
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(slurp(log) == want) << slurp(log).size() << " bytes, not " << want.size();
    }

    // Another descriptor's name, one open only for reading among them, is
    // opened as a plain open opens it: standard input from a file the user
    // may write is that file, written from its start.
    const std::string input = dir + "/input.txt";
    for (const char *name : {"/dev/stdin", "/dev/fd/0"}) {
        SCOPED_TRACE(name);
        spit(input, "input");
        const auto from_input = [&input] {
            const int fd = open(input.c_str(), O_RDONLY);
            if (fd < 0 || dup2(fd, 0) < 0)
                _exit(126);
        };
        ASSERT_EQ(plain_open_says(name, from_input, O_WRONLY | O_APPEND), "opened");
        r = facetor({name, "2"}, from_input);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(slurp(input) == file2);
    }
    // A name there that is no descriptor's is what a plain open says of it.
    const std::string plain_says = plain_open_says("/dev/fd/3x");
    r = facetor({"/dev/fd/3x", "2"});
    EXPECT_EQ(r.out, banner + cannot_open + usage);
    EXPECT_EQ(r.err, says("/dev/fd/3x", plain_says));
    EXPECT_EQ(others(dir, {"log.txt", "input.txt"}), std::vector<std::string>{});
}

TEST_F(OutputFile, AReplacedNameIsLookedAtAgainBeforeItIsReplaced)
{
    if (!root())
        GTEST_SKIP() << "needs root: to run as another user, and to put root's own file at its name";
    // In a directory everyone may write, not sticky, nobody's run on nobody's
    // own file; meanwhile root renames its own file, which nobody may not
    // write, onto the name. While the run writes (held on a full console),
    // the run's last look finds it: the run fails, "File exists", and root's
    // file is never removed. In the instant after that look (held by strace
    // as it renames), the rename replaces it, as nobody's own rename could
    // in that directory: the swap gives nobody no right of its own.
    chmod(dir.c_str(), 0755);
    const std::string copy = reachable_facetor(dir), open_dir = dir + "/open", name = open_dir + "/out.dxf";
    ASSERT_EQ(mkdir(open_dir.c_str(), 0777), 0);
    chmod(open_dir.c_str(), 0777);
    // Root's own file, put at the name in one step, and what ": >> out.dxf"
    // as nobody is told then.
    std::string reason;
    auto put_roots = [&] {
        const std::string next = open_dir + "/root's";
        spit(next, "root's own");
        chmod(next.c_str(), 0644);
        EXPECT_EQ(rename(next.c_str(), name.c_str()), 0);
        reason = plain_open_says(name, as_user(), O_WRONLY | O_CREAT | O_APPEND);
    };
    for (const bool at_rename : {false, true}) {
        SCOPED_TRACE(at_rename ? "as it renames its file onto the name" : "while it writes");
        if (at_rename && access(STRACE, X_OK) != 0)
            GTEST_SKIP() << "needs strace (Debian package strace), to hold facetor as it renames its file";
        spit(name, "nobody's");
        ASSERT_EQ(chown(name.c_str(), 65534, 65534), 0);
        reason.clear();
        const RESULT r =
            at_rename ? run(STRACE, strace_args(inject("renameat", "delay_enter=1000000", 1), "/dev/null", {name, "1"}, copy),
                            both(untraced_leaks, as_user()), while_held_in(SYS_renameat, [&](pid_t) { put_roots(); }))
                      : run(STDBUF, {"-o0", copy, name, "7"}, both(let_stdbuf_preload, as_user()), [&](pid_t, int console) {
                            until_stalled_on(console);
                            put_roots();
                        });
        ASSERT_NE(reason, "opened") << "nobody may write root's file";
        struct stat st;
        if (at_rename) {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_TRUE(slurp(name) == reference(1));
            EXPECT_TRUE(stat(name.c_str(), &st) == 0 && st.st_uid == 65534u);
        } else {
            EXPECT_EQ(r.status, 1);
            ASSERT_GE(r.out.size(), cannot_write.size());
            EXPECT_EQ(r.out.substr(r.out.size() - cannot_write.size()), cannot_write);
            EXPECT_EQ(r.err, says(name, "File exists"));
            EXPECT_TRUE(stat(name.c_str(), &st) == 0 && st.st_uid == 0u) << "root's file is gone";
            EXPECT_EQ(slurp(name), "root's own");
        }
        EXPECT_EQ(others(open_dir, {"out.dxf"}), std::vector<std::string>{});
        std::remove(name.c_str());
    }
}

TEST_F(OutputFile, ANameTakenMeanwhileByAFileANewOneCannotStandInForIsLeftAsItIs)
{
    if (!root())
        GTEST_SKIP() << "needs root: to run as two other users";
    if (access(STRACE, X_OK) != 0)
        GTEST_SKIP() << "needs strace (Debian package strace), to hold facetor as it names its file";
    // A user's run on a new name in a directory everyone may write, not
    // sticky, is held as it names its file; meanwhile nobody makes a file of
    // that name that anyone may write. The user may write it, but a new file
    // of the user's cannot be nobody's: it is left as it is, and the run
    // fails.
    chmod(dir.c_str(), 0755);
    const std::string copy = reachable_facetor(dir), open_dir = dir + "/open", name = open_dir + "/new.dxf";
    ASSERT_EQ(mkdir(open_dir.c_str(), 0777), 0);
    chmod(open_dir.c_str(), 0777);
    const RESULT r = run(
        STRACE, strace_args(inject("linkat", "delay_enter=1000000", 1), "/dev/null", {name, "1"}, copy),
        both(untraced_leaks, as_user(12345, 12345)), while_held_in(SYS_linkat, [&](pid_t) {
            const pid_t pid = fork();
            if (pid == 0) {
                as_user()();
                umask(0);
                spit(name, "nobody's");
                _exit(0);
            }
            waitpid(pid, nullptr, 0);
        }));
    struct stat st;
    ASSERT_TRUE(stat(name.c_str(), &st) == 0 && st.st_uid == 65534u) << "nobody's file was not made";
    const std::string plain = plain_open_says(name, as_user(12345, 12345), O_WRONLY | O_CREAT | O_APPEND);
    ASSERT_EQ(plain, "opened") << "the user may not write nobody's file";
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, says(name, strerror(EEXIST)));
    EXPECT_EQ(slurp(name), "nobody's");
    EXPECT_EQ(others(open_dir, {"new.dxf"}), std::vector<std::string>{});
}

TEST_F(OutputFile, ANameTakenMeanwhileByAFifoIsLeftAsItIs)
{
    if (access(STRACE, X_OK) != 0)
        GTEST_SKIP() << "needs strace (Debian package strace), to hold facetor as it names its file";
    // Held as it names its file, facetor finds a FIFO made at the new name
    // meanwhile: no file can replace it, and opening it to ask would wait
    // for a reader that never comes. The run fails at once, "File exists",
    // and the FIFO stays. (A reader comes after a few seconds all the same,
    // so that a run that waits ends, and fails otherwise.)
    pid_t reader = -1;
    const RESULT r = run(STRACE, strace_args(inject("linkat", "delay_enter=1000000", 1), "/dev/null", {out, "1"}),
                         untraced_leaks, while_held_in(SYS_linkat, [&](pid_t) {
                             EXPECT_EQ(mkfifo(out.c_str(), 0666), 0);
                             reader = fork();
                             if (reader == 0) {
                                 sleep(5);
                                 const int fd = open(out.c_str(), O_RDONLY | O_NONBLOCK);
                                 sleep(1);
                                 _exit(fd >= 0 ? 0 : 1);
                             }
                         }));
    if (reader > 0) {
        kill(reader, SIGKILL);
        waitpid(reader, nullptr, 0);
    }
    struct stat st;
    EXPECT_TRUE(lstat(out.c_str(), &st) == 0 && S_ISFIFO(st.st_mode)) << "the FIFO is gone";
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err, says(out, strerror(EEXIST)));
    EXPECT_EQ(others(dir, {"out.dxf"}), std::vector<std::string>{});
}

TEST_F(OutputFile, LookingAtTheNameMakesNoFile)
{
    if (access(STRACE, X_OK) != 0)
        GTEST_SKIP() << "needs strace (Debian package strace), to hold facetor as it asks the kernel about the name";
    // The file is removed just before facetor's access check of it: the run
    // fails, "Resource temporarily unavailable", and nothing is at the name
    // afterwards, nothing beside it. Where an empty file of the user's own
    // takes the name in that instant, it stays as it is.
    spit(out, "old");
    const std::vector<std::string> args{out, "4"};
    const std::string log = scratch + "/strace.log";
    const int n = nth_call(args, {}, "faccessat2", "\"out.dxf\", W_OK", "", {}, log);
    ASSERT_GT(n, 0) << "no access check of out.dxf";
    for (const bool another : {false, true}) {
        SCOPED_TRACE(another ? "another empty file put there" : "nothing put there");
        spit(out, "old");
        const RESULT r = run(STRACE, strace_args(inject("faccessat2", "delay_enter=1000000", n), log, args),
                             untraced_leaks, while_held_in(SYS_faccessat2, [&](pid_t) {
                                 EXPECT_EQ(std::remove(out.c_str()), 0);
                                 if (another)
                                     close(open(out.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600));
                             }));
        if (another) {
            // The file put there may have the removed one's inode, and so be
            // the file decided on to every look: it is then replaced, as the
            // user's own file would be. Else it stays as it is.
            struct stat st;
            if (r.status == 0) {
                EXPECT_TRUE(slurp(out) == reference(4));
            } else {
                EXPECT_EQ(r.err, says(out, "Resource temporarily unavailable"));
                EXPECT_TRUE(stat(out.c_str(), &st) == 0 && st.st_size == 0 && (st.st_mode & 07777) == 0600)
                    << "the file put there is gone";
            }
            EXPECT_EQ(others(dir, {"out.dxf"}), std::vector<std::string>{});
        } else {
            EXPECT_EQ(r.status, 1) << r.err;
            EXPECT_EQ(r.err, says(out, "Resource temporarily unavailable"));
            EXPECT_EQ(access(out.c_str(), F_OK), -1) << "a file was made at a name emptied meanwhile";
            EXPECT_EQ(others(dir, {}), std::vector<std::string>{});
        }
        std::remove(out.c_str());
    }
}

TEST_F(OutputFile, AFilePutAtANewNameAfterTheLastLookStays)
{
    if (access(STRACE, X_OK) != 0)
        GTEST_SKIP() << "needs strace (Debian package strace), to hold facetor as it names its file";
    // Without unnamed files, a new name's hidden file is renamed onto it only
    // while it is free: a file put there in the instant after the last look
    // (while strace holds the rename) stays, and the run fails.
    const std::vector<std::string> args{out, "1"};
    const std::string log = scratch + "/strace.log";
    const int n = nth_call(args, {}, "openat", "O_TMPFILE", "", {}, log);
    ASSERT_GT(n, 0) << "no unnamed file asked for";
    std::remove(out.c_str());
    std::vector<std::string> faults = inject("openat", "error=EOPNOTSUPP", n);
    const std::vector<std::string> hold = inject("renameat2", "delay_enter=1000000", 1);
    faults.insert(faults.end(), hold.begin(), hold.end());
    const RESULT r = run(STRACE, strace_args(faults, log, args), untraced_leaks,
                         while_held_in(SYS_renameat2, [&](pid_t) { spit(out, "put there"); }));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, says(out, "File exists"));
    EXPECT_EQ(slurp(out), "put there");
    EXPECT_EQ(others(dir, {"out.dxf"}), std::vector<std::string>{});
}

TEST_F(OutputFile, AFileOfAnotherDiskAtTheNameIsNotTheOneDecidedOn)
{
    if (!root())
        GTEST_SKIP() << "needs root: to mount";
    // Two fresh disks number their files alike: the old file, and another
    // disk's file of the same inode number, mounted over the name while the
    // run writes. The last look tells them apart by their disks: the run
    // fails, "File exists", and both stay as they are.
    const std::string a = scratch + "/a", b = scratch + "/b", name = a + "/out.dxf", other = b + "/out.dxf";
    ASSERT_TRUE(small_disk(a, "size=40m"));
    ASSERT_TRUE(small_disk(b, "size=1m"));
    spit(name, "old");
    spit(other, "another disk's");
    if (inode(name) != inode(other))
        GTEST_SKIP() << "these disks do not number their files alike";
    const RESULT r = run(STDBUF, {"-o0", FACETOR, name, "7"}, let_stdbuf_preload, [&](pid_t, int console) {
        until_stalled_on(console);
        EXPECT_EQ(mount(other.c_str(), name.c_str(), nullptr, MS_BIND, nullptr), 0);
    });
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, says(name, "File exists"));
    EXPECT_EQ(slurp(name), "another disk's");
    EXPECT_EQ(umount2(name.c_str(), MNT_DETACH), 0);
    EXPECT_EQ(slurp(name), "old");
    EXPECT_EQ(others(a, {"out.dxf"}), std::vector<std::string>{});
    umount2(a.c_str(), MNT_DETACH);
    umount2(b.c_str(), MNT_DETACH);
}

TEST_F(OutputFile, AFailedRunFiresNoWriteEventOnTheOldFile)
{
    // Nothing opens the old file for writing to ask whether it may be
    // written: after a run that fails, as after one that succeeds, a watcher
    // of the old file has seen no write, and no close of a file written.
    spit(out, "old");
    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, out.c_str(), IN_MODIFY | IN_CLOSE_WRITE | IN_CLOSE_NOWRITE), 0);
    struct {
        std::function<void()> setup;
        const char *why;
        int status;
    } cases[] = {
        {limit(20480), "a run that fails", 1},
        {{}, "a run that replaces it", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        const RESULT r = facetor({out, "4"}, c.setup);
        EXPECT_EQ(r.status, c.status) << r.err;
        uint32_t seen = 0;
        alignas(struct inotify_event) char events[4096];
        for (ssize_t got; (got = read(watch, events, sizeof events)) > 0;)
            for (ssize_t at = 0; at < got;) {
                const auto *e = reinterpret_cast<const struct inotify_event *>(events + at);
                seen |= e->mask;
                at += static_cast<ssize_t>(sizeof *e + e->len);
            }
        EXPECT_EQ(seen & (IN_MODIFY | IN_CLOSE_WRITE), 0u);
        // The watch is seen to work: the old file was opened to read what
        // the new one keeps of it.
        EXPECT_NE(seen & IN_CLOSE_NOWRITE, 0u) << "the watch saw nothing";
        if (c.status == 0)
            break;
    }
    close(watch);
}

TEST_F(OutputFile, AnOverlaysLowerFileIsNotCopiedUpToBeLookedAt)
{
    if (!root())
        GTEST_SKIP() << "needs root: to mount an overlay";
    // A 40 MB file in the lower layer, 20 MB of room in the upper one: a
    // file opened for writing would be copied up whole first.
    const std::string file2 = reference(2);
    const std::string lower = scratch + "/lower", layer = scratch + "/layer", merged = scratch + "/merged";
    ASSERT_EQ(mkdir(lower.c_str(), 0755), 0);
    spit(lower + "/out.dxf", std::string(40 << 20, 'o'));
    ASSERT_TRUE(small_disk(layer, "size=20m"));
    mkdir((layer + "/upper").c_str(), 0755);
    mkdir((layer + "/work").c_str(), 0755);
    mkdir(merged.c_str(), 0755);
    const std::string options = "lowerdir=" + lower + ",upperdir=" + layer + "/upper,workdir=" + layer + "/work";
    if (mount("overlay", merged.c_str(), "overlay", 0, options.c_str()) != 0)
        GTEST_SKIP() << "an overlay cannot be mounted here: " << strerror(errno);
    const RESULT r = facetor({merged + "/out.dxf", "2"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(slurp(merged + "/out.dxf") == file2) << "not the whole new file";
    // A lower file of nobody's own that nobody may not write is refused for
    // nobody's run there, as nobody's plain open is, in a directory nobody
    // may write.
    chmod(dir.c_str(), 0755);
    const std::string copy = reachable_facetor(dir), locked = merged + "/locked.dxf";
    chmod(merged.c_str(), 0777);
    spit(locked, "nobody's");
    ASSERT_EQ(chown(locked.c_str(), 65534, 65534), 0);
    ASSERT_EQ(chmod(locked.c_str(), 0444), 0);
    const std::string refused = plain_open_says(locked, as_user(), O_WRONLY | O_APPEND);
    ASSERT_NE(refused, "opened");
    const RESULT theirs = run(copy, {locked, "2"}, as_user());
    EXPECT_EQ(theirs.status, 1);
    EXPECT_EQ(theirs.err, says(locked, refused));
    EXPECT_EQ(slurp(locked), "nobody's");
    std::remove(locked.c_str());
    // A program running from the overlay is the user's own file that the
    // access check lets the user write: it is replaced, and the running
    // program keeps its old file, which no open for writing ever touched
    // (where such an open says "Text file busy").
    const std::string program = merged + "/program";
    spit(program, slurp("/bin/sleep"));
    chmod(program.c_str(), 0755);
    const pid_t running = fork();
    if (running == 0) {
        execl(program.c_str(), program.c_str(), "30", static_cast<char *>(nullptr));
        _exit(127);
    }
    usleep(300000);
    const std::string plain = plain_open_says(program, {}, O_WRONLY | O_CREAT | O_APPEND);
    const RESULT busy = facetor({program, "2"});
    kill(running, SIGKILL);
    waitpid(running, nullptr, 0);
    EXPECT_NE(plain, "opened");
    EXPECT_EQ(busy.status, 0) << busy.err;
    EXPECT_TRUE(slurp(program) == file2) << "the program was not replaced";
    EXPECT_EQ(others(merged, {"out.dxf", "program"}), std::vector<std::string>{});
    umount2(merged.c_str(), MNT_DETACH);
    umount2(layer.c_str(), MNT_DETACH);
}

TEST_F(OutputFile, AReadLeaseOnTheOldFileIsNeverBroken)
{
    // Another process of the file's owner holds a read lease on it, which
    // the kernel breaks for an open for writing: nothing of the run opens
    // the old file so, and the file is replaced while the lease holds.
    const std::string file2 = reference(2);
    spit(out, "old");
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t holder = fork();
    if (holder == 0) {
        close(ready[0]);
        sigset_t io;
        sigemptyset(&io);
        sigaddset(&io, SIGIO);
        sigprocmask(SIG_BLOCK, &io, nullptr);
        const int fd = open(out.c_str(), O_RDONLY);
        const int err = fd >= 0 && fcntl(fd, F_SETLEASE, F_RDLCK) == 0 ? 0 : errno;
        if (write(ready[1], &err, sizeof err) != sizeof err || err != 0)
            _exit(2);
        // Not for ever: a run that never asks is a failure, not a hang.
        const struct timespec ten = {10, 0};
        if (sigtimedwait(&io, nullptr, &ten) != SIGIO)
            _exit(3);
        fcntl(fd, F_SETLEASE, F_UNLCK);
        _exit(0);
    }
    close(ready[1]);
    int err = -1;
    const bool told = read(ready[0], &err, sizeof err) == sizeof err;
    close(ready[0]);
    if (!told || err != 0) {
        waitpid(holder, nullptr, 0);
        GTEST_SKIP() << "a read lease cannot be taken here: " << (told ? strerror(err) : "no answer");
    }
    const RESULT r = facetor({out, "2"}, [] { alarm(30); });
    EXPECT_EQ(waitpid(holder, nullptr, WNOHANG), 0) << "the lease's holder was asked to let go";
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(slurp(out) == file2) << "not the whole new file";
    EXPECT_EQ(others(dir, {"out.dxf"}), std::vector<std::string>{});
}

TEST_F(OutputFile, NamesAPlainOpenRefusesAreRefusedForItsReason)
{
    // A name of 4,096 bytes or more whose directory part is shorter; a
    // descriptor's name where that descriptor is not open; a new name in a
    // directory the user may not write. Each is refused before anything is
    // computed, with what a plain open of it says, and nothing is made.
    chmod(dir.c_str(), 0755);
    const std::string copy = reachable_facetor(dir), locked = dir + "/locked";
    ASSERT_EQ(mkdir(locked.c_str(), 0755), 0);
    std::string long_name = dir + "/";
    while (long_name.size() < 3990)
        long_name += "./";
    long_name += std::string(200, 'o') + ".dxf";
    struct {
        const char *why;
        std::string name;
        std::function<void()> setup;
        bool as_other_user;
    } cases[] = {
        {"a name of more than 4,095 bytes", long_name, {}, false},
        {"the name of a descriptor not open", "/dev/fd/3", [] { close(3); }, false},
        {"a descriptor's number with a leading zero", "/dev/fd/01", {}, false},
        {"a new name in a directory the user may not write", locked + "/out.dxf", as_user(12345, 12345), true},
    };
    int skipped = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        if (c.as_other_user && !root()) {
            skipped++;
            continue;
        }
        const std::string reason = plain_open_says(c.name, c.setup);
        ASSERT_NE(reason, "opened") << "a plain open is let through";
        const RESULT r = run(c.as_other_user ? copy : FACETOR, {c.name, "2"}, c.setup);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, banner + cannot_open + usage);
        // A message holds at most the first 4 KiB or so of a name.
        const std::string line = says(c.name, reason), tail = ": " + reason + "\n";
        if (c.name.size() < 4000) {
            EXPECT_EQ(r.err, line);
        } else {
            EXPECT_EQ(r.err.rfind(line.substr(0, 100), 0), 0u) << r.err.substr(0, 100);
            EXPECT_TRUE(r.err.size() >= tail.size() && r.err.substr(r.err.size() - tail.size()) == tail) << r.err;
        }
    }
    EXPECT_EQ(others(dir, {"facetor", "locked"}), std::vector<std::string>{});
    EXPECT_EQ(others(locked, {}), std::vector<std::string>{});
    if (skipped > 0)
        GTEST_SKIP() << skipped << " case needs root, to run as another user";
}

TEST_F(OutputFile, TheFileIsNeverADescriptorOfTheConsole)
{
    if (!root())
        GTEST_SKIP() << "needs root: to hide /dev in a mount namespace of the run's own";
    // Descriptors 0 to 2 closed, and no /dev/null to fill them with, as in a
    // container's empty /dev; the console unbuffered, so that what it
    // writes would land in the file if the file were one of them.
    const std::string file2 = reference(2);
    const RESULT r = run(STDBUF, {"-o0", FACETOR, out, "2"}, [] {
        let_stdbuf_preload();
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("none", "/dev", "tmpfs", 0, nullptr) != 0)
            _exit(126);
        for (int fd = 0; fd <= 2; fd++)
            close(fd);
    });
    EXPECT_NE(r.status, 126) << "/dev could not be hidden";
    const std::string got = slurp(out);
    EXPECT_TRUE(got == file2) << got.size() << " bytes, not " << file2.size() << ": " << got.substr(0, 40);
    EXPECT_EQ(others(dir, {"out.dxf"}), std::vector<std::string>{});
}

TEST_F(OutputFile, ADanglingLinksTargetIsWrittenAsAPlainOpenWritesIt)
{
    // A dangling link is written in place: its target is made as a plain
    // open makes it, and a run that fails or is stopped keeps what reached
    // it there. Nothing is made beside it.
    const std::string file2 = reference(2), file4 = reference(4);
    const std::string link = dir + "/link.dxf", target = dir + "/target.dxf";
    ASSERT_EQ(symlink("target.dxf", link.c_str()), 0);

    RESULT r = facetor({link, "2"}, [] { umask(0); });
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(slurp(target) == file2) << "not the whole new file";
    struct stat st;
    EXPECT_TRUE(lstat(link.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) << "the link is gone";
    EXPECT_TRUE(stat(target.c_str(), &st) == 0 && (st.st_mode & 07777) == 0666u) << "not what a plain open makes";
    EXPECT_EQ(others(dir, {"link.dxf", "target.dxf"}), std::vector<std::string>{});

    std::remove(target.c_str());
    r = facetor({link, "4"}, limit(20480));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, says(link, "File too large"));
    EXPECT_TRUE(slurp(target) == file4.substr(0, 20480)) << "not what reached the target";
    EXPECT_EQ(others(dir, {"link.dxf", "target.dxf"}), std::vector<std::string>{});

    for (int sig : {SIGTERM, SIGKILL}) {
        SCOPED_TRACE(strsignal(sig));
        std::remove(target.c_str());
        r = stalled_run({link, "7"}, {}, sig, [] {});
        EXPECT_EQ(r.signal, sig) << "ended by an exit status " << r.status << ", not by the signal";
        EXPECT_EQ(access(target.c_str(), F_OK), 0) << "the target a plain open made is gone";
        EXPECT_EQ(others(dir, {"link.dxf", "target.dxf"}), std::vector<std::string>{});
    }
    // A signal while facetor looks at the name, before any open: nothing.
    std::remove(target.c_str());
    if (access(STRACE, X_OK) == 0) {
        r = run(STRACE, strace_args(inject("readlinkat", "signal=SIGTERM", 1), "/dev/null", {link, "2"}), untraced_leaks);
        EXPECT_EQ(r.status, 128 + SIGTERM) << r.err;
        EXPECT_EQ(access(target.c_str(), F_OK), -1) << "a target made by a signal as it was looked at";
        EXPECT_EQ(others(dir, {"link.dxf"}), std::vector<std::string>{});
    }

    // Below a directory the user cannot search from the root, reached by a
    // working directory entered before: the user's plain open makes the
    // target there, and so does facetor.
    if (!root())
        GTEST_SKIP() << "the unsearchable directory needs root, to run as another user";
    chmod(dir.c_str(), 0755);
    const std::string copy = reachable_facetor(dir), top = dir + "/top", inner = top + "/inner";
    ASSERT_EQ(mkdir(top.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(inner.c_str(), 0755), 0);
    ASSERT_EQ(chown(inner.c_str(), 12345, 12345), 0);
    ASSERT_EQ(symlink("target.dxf", (inner + "/link.dxf").c_str()), 0);
    ASSERT_EQ(symlink("twin-target.dxf", (inner + "/twin.dxf").c_str()), 0);
    const auto inside = both([inner] {
        if (chdir(inner.c_str()) != 0)
            _exit(126);
        umask(022);
    }, as_user(12345, 12345));
    ASSERT_NE(plain_open_says(inner + "/twin.dxf", as_user(12345, 12345)), "opened") << "searchable from the root";
    ASSERT_EQ(plain_open_says("twin.dxf", inside), "opened");
    r = run(copy, {"link.dxf", "2"}, inside);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(slurp(inner + "/target.dxf") == file2);
    EXPECT_TRUE(stat((inner + "/target.dxf").c_str(), &st) == 0 && (st.st_mode & 07777) == 0644u &&
                st.st_uid == 12345u);
    EXPECT_EQ(others(inner, {"link.dxf", "target.dxf", "twin.dxf", "twin-target.dxf"}), std::vector<std::string>{});
    remove_dir(top);
}
