// Running facetor and other programs from a test, and reading what they wrote.
#ifndef FACETOR_TESTS_PROCESS_H
#define FACETOR_TESTS_PROCESS_H

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

struct RESULT {
    std::string out; // standard output
    std::string err; // standard error
    int status;      // exit status, or 128 + signal
    int signal;      // the signal that ended it, or 0 where it exited
};

// Runs a program with these arguments and collects its standard output and
// standard error; setup runs in the child just before the program starts,
// and started in the parent, with the child's pid and the descriptor its
// standard output is read from, before anything is read.
inline RESULT run(const std::string &program, const std::vector<std::string> &args,
                  const std::function<void()> &setup = {},
                  const std::function<void(pid_t, int)> &started = {})
{
    int out[2], err[2];
    if (pipe(out) != 0 || pipe(err) != 0)
        return {"pipe failed", "", -1, 0};
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        dup2(err[1], 2);
        for (int fd : {out[0], out[1], err[0], err[1]})
            close(fd);
        if (setup)
            setup();
        std::vector<char *> argv{const_cast<char *>(program.c_str())};
        for (const std::string &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    close(out[1]);
    close(err[1]);
    if (started)
        started(pid, out[0]);
    RESULT r{"", "", -1, 0};
    // Both pipes are read as they fill, so that neither can block the child.
    struct pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string *text[2] = {&r.out, &r.err};
    for (int open = 2; open > 0;) {
        if (poll(fds, 2, -1) < 0)
            break;
        for (int i = 0; i < 2; i++) {
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            char buf[4096];
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                text[i]->append(buf, static_cast<size_t>(n));
            } else {
                close(fds[i].fd);
                fds[i].fd = -1;
                open--;
            }
        }
    }
    int status;
    waitpid(pid, &status, 0);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    return r;
}

inline std::string slurp(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// A new empty directory under /tmp; removed with everything in it by remove_dir.
inline std::string make_dir()
{
    char tmpl[] = "/tmp/facetor-test-XXXXXX";
    return mkdtemp(tmpl) ? std::string(tmpl) : std::string();
}

inline void remove_dir(const std::string &dir)
{
    run("/bin/rm", {"-rf", dir});
}

#endif
