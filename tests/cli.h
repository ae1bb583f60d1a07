// What the tests of facetor as a program share: the texts it prints, runs
// of it under the conditions a user meets, and a directory of each test's
// own.
#ifndef FACETOR_TESTS_CLI_H
#define FACETOR_TESTS_CLI_H

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "process.h"

inline const std::string banner = "\nFACETOR DXF File Generator V" FACETOR_VERSION
                                  "\nBy the FACETOR developers, 2026"
                                  "\nReport problems on the FACETOR issue tracker."
                                  "\n";
inline const std::string usage =
    "\nUsage: FACETOR [Output filename] [Level]"
    "\n"
    "\n* [Output filename] --> Is the name of the DXF file to generate."
    "\n* [Level] --> Is a number in the range 1-7 which indicates the order of"
    "\n              Complexity. Using 3 or 4 is enough and recomended."
    "\n"
    "\nOptions, before [Output filename]:"
    "\n* --format=dxf|stl|obj|glb|3mf --> The file's form; without it, the name's"
    "\n              extension says: .stl, .obj, .glb or .3mf, in any case; DXF otherwise."
    "\n* --size=MM --> The model's longest extent in millimetres; 86.6 without it."
    "\n* --overlap=MM --> Moves each pyramid's corners out by MM, so that the pyramids"
    "\n              print as one piece; 0 without it."
    "\n";
inline const std::string cannot_open = "\nCannot open output file.\n";
inline const std::string cannot_write = "\nCannot write output file.\n";

// The line on standard error that says why NAME failed.
inline std::string says(const std::string &name, const std::string &reason)
{
    return "facetor: " + name + ": " + reason + "\n";
}

inline long leaves(int level) { return 1L << (2 * level); }

// What a complete run at this level prints.
inline std::string console(int level)
{
    return banner + "\nCalculating" + std::string((leaves(level) - 1) / 3, '.') + "\nDone!" +
           "\nNumber of Pyramids: " + std::to_string((4 * leaves(level) - 1) / 3) + "\n\n";
}

inline RESULT facetor(const std::vector<std::string> &args, const std::function<void()> &setup = {})
{
    return run(FACETOR, args, setup);
}

// In the child: runs the program from dir, or ends with status 126, which
// the test then sees in place of the program's own.
inline std::function<void()> in_dir(const std::string &dir)
{
    return [dir] {
        if (chdir(dir.c_str()) != 0)
            _exit(126);
    };
}

// The names in dir other than the ones given: what a run left behind.
inline std::vector<std::string> others(const std::string &dir, const std::vector<std::string> &expected)
{
    std::vector<std::string> left;
    for (const auto &entry : std::filesystem::directory_iterator(dir)) {
        std::string name = entry.path().filename().string();
        bool known = false;
        for (const std::string &e : expected)
            known = known || name == e;
        if (!known)
            left.push_back(name);
    }
    return left;
}

inline void spit(const std::string &path, const std::string &text)
{
    std::ofstream(path, std::ios::binary) << text;
}

// The kernel's fs.protected_* settings belong to the whole machine. A test
// that changes them holds this lock exclusively, from before it reads them
// until after it has put them back; a test whose expectation is a plain
// open's answer under them holds it shared while it asks and runs. Every
// run of the tests, from any build tree and as any user, locks the same
// file, which whoever comes first makes, open to all. It is opened for
// reading, without O_CREAT where it is there: in a sticky directory
// fs.protected_regular refuses an open that may create another user's
// file.
inline const char *const SETTINGS_LOCK = "/tmp/facetor-kernel-settings.lock";

class SETTINGS_HELD {
public:
    // how: LOCK_EX or LOCK_SH. Waits for the lock; error says why it could
    // not be had (0 once it is held).
    explicit SETTINGS_HELD(int how)
    {
        for (int attempt = 0; attempt < 100 && fd < 0; attempt++) {
            fd = open(SETTINGS_LOCK, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
            if (fd < 0 && errno == ENOENT) {
                fd = open(SETTINGS_LOCK, O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
                if (fd >= 0)
                    fchmod(fd, 0666);
            }
            if (fd < 0 && errno != ENOENT && errno != EEXIST)
                break;
        }
        if (fd < 0) {
            error = errno;
            return;
        }
        while (flock(fd, how) != 0) {
            if (errno != EINTR) {
                error = errno;
                close(fd);
                fd = -1;
                return;
            }
        }
        error = 0;
    }
    ~SETTINGS_HELD()
    {
        if (fd >= 0)
            close(fd);
    }
    SETTINGS_HELD(const SETTINGS_HELD &) = delete;
    SETTINGS_HELD &operator=(const SETTINGS_HELD &) = delete;
    int error = ENOENT;

private:
    int fd = -1;
};

// What a plain open of name says, made in a child after setup (as_user, a
// descriptor closed): "opened", or the kernel's reason. The flags are the
// open's own: one that succeeds may have made or cut a file, as the caller
// chose.
inline std::string plain_open_says(const std::string &name, const std::function<void()> &setup = {},
                                   int flags = O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK)
{
    int answer[2];
    if (pipe(answer) != 0)
        return "(no pipe)";
    const pid_t pid = fork();
    if (pid == 0) {
        // Out of the way of the descriptors setup may close.
        const int to = fcntl(answer[1], F_DUPFD_CLOEXEC, 100);
        close(answer[0]);
        close(answer[1]);
        if (setup)
            setup();
        const int fd = open(name.c_str(), flags, 0666);
        const int err = fd >= 0 ? 0 : errno;
        _exit(write(to, &err, sizeof err) == sizeof err ? 0 : 1);
    }
    close(answer[1]);
    int err = -1;
    const bool told = read(answer[0], &err, sizeof err) == sizeof err;
    close(answer[0]);
    waitpid(pid, nullptr, 0);
    return !told ? "(no answer)" : err == 0 ? "opened" : strerror(err);
}

class Facetor : public testing::Test {
protected:
    void SetUp() override
    {
        dir = make_dir();
        references = make_dir();
        ASSERT_FALSE(dir.empty());
        ASSERT_FALSE(references.empty());
        out = dir + "/out.dxf";
    }
    void TearDown() override
    {
        remove_dir(dir);
        remove_dir(references);
    }

    // The file the independent plain writer makes for this level, made once
    // in a directory of its own, away from the one under test.
    std::string reference(int level)
    {
        const std::string path = references + "/reference-" + std::to_string(level) + ".dxf";
        if (access(path.c_str(), F_OK) != 0) {
            EXPECT_EQ(run(PLAIN_FACETOR, {path, std::to_string(level)}).status, 0);
        }
        return slurp(path);
    }

    std::string dir, out, references;
};

// Under a file-size limit, with SIGXFSZ ignored, writes past the limit fail
// with EFBIG instead of killing the process.
inline std::function<void()> limit(rlim_t bytes)
{
    return [bytes] {
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit rl = {bytes, bytes};
        setrlimit(RLIMIT_FSIZE, &rl);
    };
}

// Standard output as a pipe whose reader has gone, with SIGPIPE at its
// default, which would end the program at its first console write.
inline void to_closed_pipe()
{
    int fds[2];
    if (pipe(fds) != 0)
        _exit(126);
    close(fds[0]);
    dup2(fds[1], 1);
    close(fds[1]);
    signal(SIGPIPE, SIG_DFL);
}

inline void to_full()
{
    int full = open("/dev/full", O_WRONLY);
    dup2(full, 1);
}

// The run goes through stdbuf, which sets standard output's buffering as a
// terminal would (L) or takes it away (0). AddressSanitizer's runtime must
// be told that stdbuf's library is loaded before it.
inline const char *const STDBUF = "/usr/bin/stdbuf";
inline void let_stdbuf_preload()
{
    std::string options = getenv("ASAN_OPTIONS") ? getenv("ASAN_OPTIONS") : "";
    setenv("ASAN_OPTIONS", (options + ":verify_asan_link_order=0").c_str(), 1);
}

inline RESULT facetor_buffered(const char *mode, const std::vector<std::string> &args,
                               const std::function<void()> &setup)
{
    std::vector<std::string> all{mode, FACETOR};
    all.insert(all.end(), args.begin(), args.end());
    return run(STDBUF, all, [setup] {
        let_stdbuf_preload();
        setup();
    });
}

// In the child: a run as another user, nobody unless told, with no other
// group than its own, where the test runs as root, so that permissions hold
// for it.
inline std::function<void()> as_user(uid_t uid = 65534, gid_t gid = 65534)
{
    return [uid, gid] {
        if (getuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0))
            _exit(126);
    };
}

// A copy of facetor in dir, which another user can run wherever the build is.
inline std::string reachable_facetor(const std::string &dir)
{
    const std::string copy = dir + "/facetor";
    spit(copy, slurp(FACETOR));
    chmod(copy.c_str(), 0755);
    return copy;
}

inline std::function<void()> both(std::function<void()> a, std::function<void()> b)
{
    return [a, b] {
        if (a)
            a();
        if (b)
            b();
    };
}

// Faults made with strace (Debian package strace): a system call of facetor
// that fails with the errno strace is told.
inline const char *const STRACE = "/usr/bin/strace";

// In the child: no leak check, which cannot work where strace traces it.
inline void untraced_leaks()
{
    const char *now = getenv("ASAN_OPTIONS");
    setenv("ASAN_OPTIONS", (std::string(now != nullptr ? now : "") + ":detect_leaks=0").c_str(), 1);
}

// strace's command line for a run of facetor (or program) with these
// arguments, its children followed and its calls logged to log, with these
// options of strace's own first (the -e inject= options).
inline std::vector<std::string> strace_args(const std::vector<std::string> &options, const std::string &log,
                                            const std::vector<std::string> &args,
                                            const std::string &program = FACETOR)
{
    std::vector<std::string> all{"-f", "-o", log};
    all.insert(all.end(), options.begin(), options.end());
    all.push_back(program);
    all.insert(all.end(), args.begin(), args.end());
    return all;
}

// strace's option for one fault: the call of syscall numbered n, as when=
// counts, or that one and every one after it, does what ("error=EIO",
// "signal=KILL", "delay_enter=1000000").
inline std::vector<std::string> inject(const std::string &syscall, const std::string &what, int n,
                                       bool every = false)
{
    return {"-e", "inject=" + syscall + ":" + what + ":when=" + std::to_string(n) + (every ? "+" : "")};
}

// The number, as strace's when= counts, of the first call of syscall whose
// line holds pattern and that comes after a call of after (if given), in a
// run with the faults given already (strace's -e inject= options); 0 if
// there is none.
// after_holds, if given, is what that call of after must hold too.
inline int nth_call(const std::vector<std::string> &args, const std::function<void()> &setup,
                    const std::string &syscall, const std::string &pattern, const std::string &after,
                    const std::vector<std::string> &faults, const std::string &log,
                    const std::string &after_holds = "")
{
    run(STRACE, strace_args(faults, log, args), both(setup, untraced_leaks));
    std::istringstream lines(slurp(log));
    bool seen_after = after.empty();
    int n = 0;
    for (std::string line; std::getline(lines, line);) {
        const size_t call = line.find_first_not_of("0123456789 ");
        if (call == std::string::npos)
            continue;
        if (!after.empty() && line.compare(call, after.size() + 1, after + "(") == 0 &&
            line.find(after_holds) != std::string::npos)
            seen_after = true;
        if (line.compare(call, syscall.size() + 1, syscall + "(") != 0)
            continue;
        n++;
        if (seen_after && line.find(pattern) != std::string::npos)
            return n;
    }
    return 0;
}

// facetor run under strace with these faults, its calls logged to log.
inline RESULT faulted(const std::vector<std::string> &args, const std::function<void()> &setup,
                      const std::vector<std::string> &faults, const std::string &log = "/dev/null")
{
    return run(STRACE, strace_args(faults, log, args), both(setup, untraced_leaks));
}

// In the parent of a run of strace: once facetor, strace's child, is held
// in the call numbered call (still there a tenth of a second later, which a
// call strace does not delay never is), meanwhile is done, given facetor's
// pid.
inline std::function<void(pid_t, int)> while_held_in(long call, const std::function<void(pid_t)> &meanwhile)
{
    return [call, meanwhile](pid_t strace, int) {
        const std::string children = "/proc/" + std::to_string(strace) + "/task/" + std::to_string(strace) + "/children";
        for (int i = 0; i < 2000; i++) {
            const pid_t child = static_cast<pid_t>(atol(slurp(children).c_str()));
            const std::string in = "/proc/" + std::to_string(child) + "/syscall";
            if (child > 0 && atol(slurp(in).c_str()) == call) {
                usleep(100000);
                if (atol(slurp(in).c_str()) == call) {
                    meanwhile(child);
                    return;
                }
            }
            usleep(1000);
        }
        ADD_FAILURE() << "facetor was never held in call " << call;
    };
}

// In the parent: waits until facetor stalls on a console pipe shrunk to
// 4 KiB and full, so that it is held mid-run.
inline void until_stalled_on(int console)
{
    fcntl(console, F_SETPIPE_SZ, 4096);
    int queued = 0;
    for (int i = 0; i < 5000 && queued < 4096; i++) {
        ioctl(console, FIONREAD, &queued);
        usleep(1000);
    }
    EXPECT_EQ(queued, 4096) << "facetor did not stall on a full console";
}

#endif
