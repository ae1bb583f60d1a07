// The kernel's protections of shared directories hold for facetor as for a
// plain open of the name: fs.protected_symlinks, fs.protected_regular and
// fs.protected_fifos, set to 1 for the test and put back as they were after
// it. They are settings of the whole machine: each test holds the machine's
// lock on them (SETTINGS_HELD) meanwhile, so that two runs of the tests at
// once, from two build trees, take turns, and each finds and puts back what
// the machine had.
#include "cli.h"

#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

static const char *const SETTINGS[] = {"fs/protected_symlinks", "fs/protected_regular", "fs/protected_fifos"};

static std::string setting_path(const char *name) { return std::string("/proc/sys/") + name; }

// Writes value to the setting; 0 or the errno of the failure.
static int set_setting(const char *name, const std::string &value)
{
    std::FILE *f = std::fopen(setting_path(name).c_str(), "w");
    if (f == nullptr)
        return errno;
    const bool put = std::fputs(value.c_str(), f) >= 0;
    const int closed = std::fclose(f);
    return put && closed == 0 ? 0 : (errno != 0 ? errno : EIO);
}

// The settings as they were, put back by a signal that ends the test too:
// its text, made before any setting changes, and written with write alone.
static char saved[3][16];
static size_t saved_len[3];

extern "C" void put_back_and_end(int sig)
{
    static const char *const paths[] = {"/proc/sys/fs/protected_symlinks", "/proc/sys/fs/protected_regular",
                                        "/proc/sys/fs/protected_fifos"};
    for (int i = 0; i < 3; i++) {
        const int fd = open(paths[i], O_WRONLY);
        if (fd >= 0) {
            const ssize_t put = write(fd, saved[i], saved_len[i]);
            (void)put;
            close(fd);
        }
    }
    signal(sig, SIG_DFL);
    raise(sig);
}

class Protections : public Facetor {
protected:
    void SetUp() override
    {
        Facetor::SetUp();
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root: to change fs.protected_* and to make files as another user";
        held = std::make_unique<SETTINGS_HELD>(LOCK_EX);
        ASSERT_EQ(held->error, 0) << SETTINGS_LOCK << " cannot be locked: " << strerror(held->error);
        for (const char *name : SETTINGS) {
            const std::string now = slurp(setting_path(name));
            if (now.empty())
                GTEST_SKIP() << setting_path(name) << " cannot be read";
            before.push_back(now);
        }
        for (size_t i = 0; i < before.size(); i++) {
            saved_len[i] = std::min(before[i].size(), sizeof saved[i]);
            memcpy(saved[i], before[i].data(), saved_len[i]);
        }
        // A reader of the test's output that goes away, or an interrupt,
        // must not leave the machine with these settings.
        signal(SIGPIPE, SIG_IGN);
        for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGALRM})
            signal(sig, put_back_and_end);
        for (const char *name : SETTINGS) {
            const int err = set_setting(name, "1");
            if (err != 0)
                GTEST_SKIP() << setting_path(name) << " cannot be set: " << strerror(err);
        }
        // A sticky directory everyone may write, as /tmp is, and beside it
        // one only root may enter.
        chmod(dir.c_str(), 0755);
        shared = dir + "/shared";
        mkdir(shared.c_str(), 0);
        chmod(shared.c_str(), 01777);
        secret = dir + "/secret";
        mkdir(secret.c_str(), 0700);
    }
    void TearDown() override
    {
        restore();
        held.reset();
        Facetor::TearDown();
    }
    void restore()
    {
        for (size_t i = 0; i < before.size(); i++)
            EXPECT_EQ(set_setting(SETTINGS[i], before[i]), 0) << "could not put back " << SETTINGS[i];
    }
    void set_all(const char *value)
    {
        for (const char *name : SETTINGS)
            ASSERT_EQ(set_setting(name, value), 0);
    }
    std::unique_ptr<SETTINGS_HELD> held;
    std::vector<std::string> before;
    std::string shared, secret;
};

// Made by nobody, as another user would plant it.
static void as_nobody(const std::function<void()> &make)
{
    const pid_t pid = fork();
    if (pid == 0) {
        as_user()();
        make();
        _exit(0);
    }
    int status;
    waitpid(pid, &status, 0);
}

// In the child: a run that blocks (a level-1 run takes milliseconds) is
// ended, not waited for.
static void at_most_ten_seconds() { alarm(10); }

TEST_F(Protections, WhatAPlainOpenIsRefusedIsRefused)
{
    const std::string file1 = reference(1);
    const std::string victim = secret + "/victim.dxf", absent = secret + "/absent.dxf";
    const std::string link = shared + "/link.dxf", dangling = shared + "/dangling.dxf";
    const std::string theirs = shared + "/theirs.dxf", fifo = shared + "/fifo";
    spit(victim, "root's own");
    as_nobody([&] {
        if (symlink(victim.c_str(), link.c_str()) != 0 || symlink(absent.c_str(), dangling.c_str()) != 0 ||
            mkfifo(fifo.c_str(), 0666) != 0)
            _exit(1);
        spit(theirs, "theirs");
        chmod(theirs.c_str(), 0666);
    });
    struct stat st;
    ASSERT_TRUE(lstat(link.c_str(), &st) == 0 && st.st_uid == 65534u);
    ASSERT_TRUE(lstat(fifo.c_str(), &st) == 0 && S_ISFIFO(st.st_mode));

    // Each is refused before anything is computed, for the kernel's reason,
    // and nothing is written, made or left.
    for (const std::string &name : {link, dangling, theirs, fifo}) {
        SCOPED_TRACE(name);
        const std::string reason = plain_open_says(name);
        ASSERT_NE(reason, "opened") << "the kernel lets a plain open through";
        const RESULT r = facetor({name, "1"}, at_most_ten_seconds);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, banner + cannot_open + usage);
        EXPECT_EQ(r.err, says(name, reason));
    }
    EXPECT_EQ(slurp(victim), "root's own");
    EXPECT_EQ(access(absent.c_str(), F_OK), -1) << "a file was made where the dangling link led";
    EXPECT_EQ(slurp(theirs), "theirs");
    EXPECT_EQ(others(shared, {"link.dxf", "dangling.dxf", "theirs.dxf", "fifo"}), std::vector<std::string>{});
    EXPECT_EQ(others(secret, {"victim.dxf"}), std::vector<std::string>{});

    // Another user switches the link, as fast as it can, between root's
    // file and a name in root's directory: every run is refused all the
    // same, and neither is ever written or made.
    const pid_t swapper = fork();
    if (swapper == 0) {
        as_user()();
        const std::string next = shared + "/next";
        for (unsigned i = 0;; i++) {
            unlink(next.c_str());
            if (symlink(i % 2 == 0 ? victim.c_str() : absent.c_str(), next.c_str()) != 0 ||
                rename(next.c_str(), link.c_str()) != 0)
                _exit(1);
        }
    }
    int refused = 0;
    for (int run = 0; run < 200; run++) {
        const RESULT r = facetor({link, "1"});
        refused += r.status == 1 && r.err == says(link, "Permission denied");
    }
    kill(swapper, SIGKILL);
    waitpid(swapper, nullptr, 0);
    EXPECT_EQ(refused, 200);
    EXPECT_EQ(slurp(victim), "root's own");
    EXPECT_EQ(access(absent.c_str(), F_OK), -1) << "a file was made where the switched link led";

    // With the protections off, each is written as a plain open lets it:
    // the link's target replaced, the other user's file replaced, the FIFO
    // written through.
    set_all("0");
    std::remove(link.c_str());
    ASSERT_EQ(symlink(victim.c_str(), link.c_str()), 0);
    ASSERT_EQ(lchown(link.c_str(), 65534, 65534), 0);
    for (const std::string &name : {link, theirs}) {
        SCOPED_TRACE(name + ", unprotected");
        const RESULT r = facetor({name, "1"});
        EXPECT_EQ(r.status, 0) << r.err;
    }
    EXPECT_TRUE(slurp(victim) == file1);
    EXPECT_TRUE(slurp(theirs) == file1);
    EXPECT_TRUE(stat(theirs.c_str(), &st) == 0 && st.st_uid == 65534u) << "its owner not kept";
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    const RESULT r = facetor({fifo, "1"}, at_most_ten_seconds);
    EXPECT_EQ(r.status, 0) << r.err;
    std::string got(file1.size() + 1, '\0');
    got.resize(static_cast<size_t>(std::max<ssize_t>(0, read(reader, &got[0], got.size()))));
    close(reader);
    EXPECT_TRUE(got == file1);
}

TEST_F(Protections, ALinkPlantedWhileTheNameIsLookedAtIsRefused)
{
    if (access(STRACE, X_OK) != 0)
        GTEST_SKIP() << "needs strace (Debian package strace), to hold facetor between its two looks at the name";
    // The kernel finds nothing under the name; then, before facetor looks at
    // the name itself, another user plants a link there to a name in root's
    // directory. Following it would make a file the kernel would never
    // have made.
    const std::string name = shared + "/race.dxf", absent = secret + "/raced.dxf";
    const std::string log = dir + "/strace.log";
    const std::vector<std::string> args{name, "1"};
    const int n = nth_call(args, {}, "newfstatat", "\"race.dxf\"", "", {}, log);
    ASSERT_GT(n, 0) << "facetor never looked at race.dxf itself";
    ASSERT_EQ(std::remove(name.c_str()), 0) << "the run that found the call made no file";
    const RESULT r = run(
        STRACE, strace_args(inject("newfstatat", "delay_enter=1000000", n), log, args), untraced_leaks,
        while_held_in(SYS_newfstatat, [&](pid_t) {
            as_nobody([&] {
                if (symlink(absent.c_str(), name.c_str()) != 0)
                    _exit(1);
            });
        }));
    struct stat st;
    ASSERT_TRUE(lstat(name.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && st.st_uid == 65534u) << "no link planted";
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, says(name, "Permission denied"));
    EXPECT_EQ(access(absent.c_str(), F_OK), -1) << "a file was made where the planted link led";
}

TEST_F(Protections, ANewNameAnotherUserTakesDuringTheRunIsLeftAsItIs)
{
    if (access(STRACE, X_OK) != 0)
        GTEST_SKIP() << "needs strace (Debian package strace), to hold facetor as it names its file";
    // Held as it gives its finished file the new name, after its last look,
    // facetor finds that another user has made a file of that name
    // meanwhile: a new name is taken only while it is free, so the run
    // fails, "File exists", and that file stays as it is, whatever the
    // protections.
    const std::string name = shared + "/new.dxf";
    for (const char *value : {"1", "0"}) {
        SCOPED_TRACE(std::string("protections at ") + value);
        set_all(value);
        std::remove(name.c_str());
        const RESULT r = run(
            STRACE, strace_args(inject("linkat", "delay_enter=1000000", 1), "/dev/null", {name, "1"}), untraced_leaks, while_held_in(SYS_linkat, [&](pid_t) { as_nobody([&] { spit(name, "nobody's"); }); }));
        struct stat st;
        EXPECT_TRUE(stat(name.c_str(), &st) == 0 && st.st_uid == 65534u) << "not nobody's file";
        EXPECT_EQ(r.status, 1);
        ASSERT_GE(r.out.size(), cannot_write.size());
        EXPECT_EQ(r.out.substr(r.out.size() - cannot_write.size()), cannot_write);
        EXPECT_EQ(r.err, says(name, "File exists"));
        EXPECT_EQ(slurp(name), "nobody's");
        EXPECT_EQ(others(shared, {"new.dxf"}), std::vector<std::string>{});
    }
}

TEST_F(Protections, ALinkInsideTheNameIsFollowedAsAPlainOpenFollowsIt)
{
    // fs.protected_symlinks refuses only the link a name ends in: nobody's
    // link to a user's directory, in the sticky directory, is followed on
    // the way to a file there, by that user's plain open and so by facetor,
    // whether the name spells it or a link of the user's own leads through it.
    const std::string file1 = reference(1), copy = reachable_facetor(dir);
    const std::string mine = dir + "/mine", ldir = shared + "/ldir", via = mine + "/via";
    mkdir(mine.c_str(), 0755);
    ASSERT_EQ(chown(mine.c_str(), 12345, 12345), 0);
    as_nobody([&] {
        if (symlink(mine.c_str(), ldir.c_str()) != 0)
            _exit(1);
    });
    ASSERT_EQ(symlink("../shared/ldir/through.dxf", via.c_str()), 0);
    ASSERT_EQ(lchown(via.c_str(), 12345, 12345), 0);
    struct {
        std::string name, lands;
    } cases[] = {{ldir + "/direct.dxf", mine + "/direct.dxf"}, {via, mine + "/through.dxf"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(plain_open_says(ldir + "/plain", as_user(12345, 12345)), "opened") << "a plain open is refused";
        const RESULT r = run(copy, {c.name, "1"}, as_user(12345, 12345));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(slurp(c.lands) == file1);
    }
}
