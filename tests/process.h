// Running facetor and other programs from a test, and reading what they wrote.
#ifndef FACETOR_TESTS_PROCESS_H
#define FACETOR_TESTS_PROCESS_H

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
    int status;      // exit status, or 128 + signal
};

// Runs a program with these arguments and collects its standard output;
// setup runs in the child just before the program starts.
inline RESULT run(const std::string &program, const std::vector<std::string> &args,
                  const std::function<void()> &setup = {})
{
    int fd[2];
    if (pipe(fd) != 0)
        return {"pipe failed", -1};
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fd[1], 1);
        close(fd[0]);
        close(fd[1]);
        if (setup)
            setup();
        std::vector<char *> argv{const_cast<char *>(program.c_str())};
        for (const std::string &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    close(fd[1]);
    RESULT r{"", -1};
    char buf[4096];
    ssize_t n;
    while ((n = read(fd[0], buf, sizeof buf)) > 0)
        r.out.append(buf, static_cast<size_t>(n));
    close(fd[0]);
    int status;
    waitpid(pid, &status, 0);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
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
