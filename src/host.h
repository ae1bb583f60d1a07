// The program's arguments and its console, which differ from host to host.
// Each host family has one source that implements this, chosen by the
// build: host_posix.cpp (Linux, the BSDs, macOS, WebAssembly) and
// host_windows.cpp. The output file is the host's too, whole, behind
// output_file.h. No other file asks which host it is built for.
//
// Names are C strings: UTF-8 on Windows, the system's own bytes elsewhere.
// Functions that can fail return 0 or the errno of the failure.
#ifndef FACETOR_HOST_H
#define FACETOR_HOST_H

#include <cstddef>
#include <cstdio>

// ---- Arguments and console

// Takes the arguments in the form every name is handled in, and makes
// descriptors 0 to 2 safe to use: the output file can never become one of
// them, and a console whose reader has gone makes writes fail instead of
// killing the run.
void host_start(int &argc, char **&argv);
// One line of text (without its line end) to standard error, legibly on
// this host's terminal.
void host_error_line(const char *line);

// ---- The old steps of the output file, which output_file.cpp takes until
// each host implements output_file.h whole; they go then, with it.

// Whether descriptor fd is standard output itself, or the same open file as
// standard output (a copy of it, as "3>&1" makes one), and standard output
// is open for writing. Nothing is opened or written.
bool host_is_standard_output(int fd);

// output_file.cpp keeps the order: host_find, then one of the opens, then
// host_commit or host_abandon. The host holds what it found in between.

enum HOST_WAY {
    HOST_IN_PLACE,   // the name itself, opened as a plain open opens it
    HOST_DESCRIPTOR, // an open descriptor that the name stands for
    HOST_NEW,        // a new file, which takes the name, still free, at the end
    HOST_REPLACE,    // a new file, which takes the existing file's place
};
struct HOST_FOUND {
    HOST_WAY way;
    int descriptor; // HOST_DESCRIPTOR: the descriptor
    // HOST_NEW and HOST_REPLACE: the directory the file is in, as messages
    // show it ("" or ending in a separator), the file's name there, and the
    // longest name that directory takes, in bytes.
    const char *dir_shown, *base;
    size_t name_max;
};
// What name is and how it is to be written, as the host's own open of it
// answers: the way a plain open for writing would be refused is the
// answer, before anything is made.
int host_find(const char *name, HOST_FOUND *found);
int host_open_in_place(FILE **f);
// A stream on descriptor fd, which must be open for writing. A regular file
// there that is not open for appending is first cut at the descriptor's
// place, as an open that truncates would cut it.
int host_open_descriptor(int fd, FILE **f);

// host_open_new and host_commit ask for another hidden name with this.
enum { HOST_NAME_TAKEN = -1, HOST_CANNOT_STAND_IN = -2 };
// The new file, in the directory found: with no name at all where the host
// can make one, else under hidden, a name in that directory that must be
// free (HOST_NAME_TAKEN where it is not). A replacement is given what the
// old file is; where it cannot be (another owner, a group that is not the
// user's, a directory that takes no new file), HOST_CANNOT_STAND_IN, and
// nothing is left of it. Until host_commit or host_abandon, a signal that
// ends facetor removes a hidden file first, and writes left_line (a whole
// line) to standard error where it cannot.
int host_open_new(const char *hidden, const char *left_line, FILE **f);
// Closes f and gives it the file's name; a replacement may take hidden for
// the instant before (HOST_NAME_TAKEN where it is not free), with left_line
// as for host_open_new. Where the name
// no longer holds what host_find found, what holds it now is decided on
// again, as host_find decides: replaced where it would have been, else
// left as it is and the run failed. Signals that come meanwhile end facetor
// once the file is in place. On failure the caller abandons the file.
int host_commit(FILE *f, const char *hidden, const char *left_line);
// Closes f, if any, and removes what facetor made: 0, or the errno of a
// hidden file that could not be removed.
int host_abandon(FILE *f);

#endif
