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

// Whether name, as an open of it would find it, is the very file standard
// output is, and standard output is open for writing: /dev/stdout, but
// also /dev/fd/1, a link to either, or the name of the file standard
// output was sent to. Nothing is opened or written.
bool host_is_standard_output(const char *name);

// ---- What a name is

// Where the last part of a name begins: after its last separator, which on
// Windows is '\\' as well as '/'.
size_t host_base_at(const char *name);
// The descriptor a name stands for (/dev/stdout, /dev/fd/3, ...), or -1 for
// a name of a file.
int host_descriptor(const char *name);
// The name that name stands for once symbolic links are followed, in
// *target (freed by the caller): what gets replaced, never the link. A chain
// that ends in a descriptor's name ends there.
int host_follow(const char *name, char **target);

enum HOST_KIND { HOST_NOTHING, HOST_REGULAR, HOST_OTHER };
// Why an existing file cannot be replaced without changing what it is, or
// where replacing it is sure to be refused; HOST_KEEPS where it can.
enum HOST_KEEP {
    HOST_KEEPS,
    HOST_OTHER_OWNER,  // its owner is someone else, and only root can give it back
    HOST_OTHER_GROUP,  // its group is one the user is not in
    HOST_STICKY,       // in a sticky directory, and neither it nor the directory is the user's
    HOST_MOUNT_POINT,  // a file mounted over its name
};
// What is at target: nothing, a regular file, or something else (a
// directory, a device, a FIFO, a socket, or what cannot be looked at).
HOST_KIND host_kind(const char *target);
// For a regular file: whether a new file in its place can keep what it is.
HOST_KEEP host_keeps(const char *target);
// 0 if the existing file target may be written; nothing is written to it.
int host_may_write(const char *target);
// The longest file name (the last part of a name) the directory of target
// takes, in bytes.
size_t host_name_max(const char *target);
// A number that differs from run to run, for picking names.
unsigned host_seed();

// ---- Writing

// target itself, created or truncated, as a plain open writes it.
int host_open_in_place(const char *target, FILE **f);
// A new stream on descriptor fd, which must be open for writing.
int host_open_descriptor(int fd, FILE **f);
// A new file with no name at all, in the directory of target, for it to be
// named at the end; ENOTSUP where the host or that file system has none.
// Killed, facetor leaves nothing of it.
int host_open_unnamed(const char *target, FILE **f);
// A new file of the name hidden, which did not exist; EEXIST if it did.
// Until host_forget, any signal that ends facetor removes it first, and
// writes left_line (a whole line) to standard error where it cannot.
int host_open_hidden(const char *hidden, const char *left_line, FILE **f);
// Gives the new file f what target is: owner and group, permission bits,
// extended attributes (ACLs among them). Fails where any of it cannot be
// given.
int host_carry_over(FILE *f, const char *target);
// Gives the unnamed file f the name hidden; EEXIST if that is taken.
int host_name_unnamed(FILE *f, const char *hidden);
// Closes f; EBADF and the like where what was written did not all land.
int host_close(FILE *f);
// Puts from in the place of to in one step: a reader sees one or the other.
int host_replace(const char *from, const char *to);
// Removes the file name.
int host_remove(const char *name);
// Signals are held back from now until host_release, so that a signal can
// never come between making a file and arranging for its removal.
void host_hold_signals();
void host_release_signals();
// The hidden file's name is no longer to be removed on a signal.
void host_forget();

#endif
