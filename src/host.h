// Everything that differs from host to host: the program's arguments, its
// console, its files and its signals. Each host family has one source that
// implements this, chosen by the build: host_posix.cpp (Linux, the BSDs,
// macOS, WebAssembly) and host_windows.cpp. No other file asks which host it
// is built for.
//
// Names are C strings: UTF-8 on Windows, the system's own bytes elsewhere.
// Functions that can fail return 0 or the errno of the failure.
#ifndef FACETOR_HOST_H
#define FACETOR_HOST_H

#include <cstddef>
#include <cstdio>

// ---- Arguments and console

// Takes the arguments in the form every name is handled in, and makes
// descriptors 0 to 2 safe to use: the output file can never become standard
// output, and a console whose reader has gone makes writes fail instead of
// killing the run.
void host_start(int &argc, char **&argv);
// One line of text (without its line end) to standard error, legibly on
// this host's terminal.
void host_error_line(const char *line);

// Whether descriptor fd is standard output itself, or the same open file as
// standard output (a copy of it, as "3>&1" makes one), and standard output
// is open for writing. Nothing is opened or written.
bool host_is_standard_output(int fd);

// ---- What a name is

enum HOST_KIND { HOST_NOTHING, HOST_REGULAR, HOST_OTHER };
// What a name is, as host_look found it. The host says what is there; the
// output file decides what to do with it.
struct HOST_FILE {
    // The open descriptor the name stands for (/dev/stdout, /dev/fd/3, any
    // spelling of a name in the directory of this process's descriptors),
    // or -1 for a name of a file.
    int descriptor;
    // At the name once symbolic links are followed: nothing, a regular file,
    // or something else (a directory, a device, a FIFO, a socket, a name
    // only the kernel's own lookup can follow).
    HOST_KIND kind;
    // The directory the file is in, as the name and its links spell it
    // ("" for the working directory, else ending in a separator), and the
    // file's name there; both the host's, until the next host_look.
    const char *dir_shown, *base;
    // The longest file name that directory takes, in bytes.
    size_t name_max;
    // The directory lets nothing in it be renamed or removed (append-only,
    // immutable).
    bool dir_fixed;
    // For a regular file: the kernel's answer (0 or an errno) to opening it
    // for writing as a plain open does, creating flag included, which the
    // kernel's protections of files in shared directories answer too. Then:
    int may_write;
    bool append_only;  // it takes writes only at its end
    bool users_own;    // its owner is the user
    bool users_group;  // its group is one of the user's
    bool gives_away;   // the user may give a file any owner and group
    bool mount_point;  // a file mounted over its name
};
// Looks name up as the kernel's own lookup for this user follows it, and
// holds the directory its file is in, so that every later step is made in
// that directory whatever happens to the name's links meanwhile.
int host_look(const char *name, HOST_FILE *file);
// Looks again, as host_look does but following no link, at the file's name
// in the directory held, where host_look found nothing: what has taken it
// since, if anything.
int host_look_again(HOST_FILE *file);
// A number that differs from run to run, for picking names.
unsigned host_seed();

// ---- Writing
//
// Names below are names in the directory host_look holds.

// The file itself, created or truncated, as a plain open writes it.
int host_open_in_place(FILE **f);
// A new stream on descriptor fd, which must be open for writing. A regular
// file there that is not open for appending is first cut at the
// descriptor's place, as an open that truncates would cut it.
int host_open_descriptor(int fd, FILE **f);
// A new file with no name at all, with these permission bits (less the
// umask), for it to be named at the end; ENOTSUP where the host or that
// file system has none. Killed, facetor leaves nothing of it.
int host_open_unnamed(unsigned mode, FILE **f);
// A new file of the name hidden, which did not exist, with these permission
// bits (less the umask); EEXIST if it did. Until host_forget, any signal
// that ends facetor removes it first, and writes left_line (a whole line)
// to standard error where it cannot.
int host_open_hidden(const char *hidden, unsigned mode, const char *left_line, FILE **f);
// Gives the new file f what the file host_look found is: owner and group,
// permission bits, extended attributes, the flags its owner may set (no
// dump, no access times and the like, where the host has them), and exactly
// its ACL (none where it has none). Fails where any of it cannot be given.
int host_carry_over(FILE *f);
// Gives the unnamed file f the name name; EEXIST if that is taken.
int host_name_unnamed(FILE *f, const char *name);
// Closes f; EBADF and the like where what was written did not all land.
int host_close(FILE *f);
// Puts from in the place of to. On POSIX hosts in one step: a reader sees
// one or the other. On Windows an existing to is replaced by ReplaceFileW,
// which moves the old file aside for an instant.
int host_replace(const char *from, const char *to);
// Gives from the name to only where that name is free: EEXIST, and from as
// it was, where something has it. Where the file system cannot refuse a
// taken name in the same step, from is renamed as host_replace does.
int host_take_name(const char *from, const char *to);
// Removes the file name; 0 where nothing has that name.
int host_remove(const char *name);
// Signals are held back from now until host_release_signals, so that none
// comes between steps that go together: making a hidden file and arranging
// for its removal, or the new file's taking its name and being closed.
void host_hold_signals();
void host_release_signals();
// The hidden file's name is no longer to be removed on a signal.
void host_forget();

#endif
