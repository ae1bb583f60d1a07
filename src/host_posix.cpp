// The arguments and the console on POSIX systems: Linux, the BSDs, macOS,
// and WebAssembly through Emscripten's POSIX emulation. Arguments are the
// system's bytes; the output file is output_file_posix.cpp's.
#include "host.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include <fcntl.h>
#include <unistd.h>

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
