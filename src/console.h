// What the driver gives every other part: the console, and the one way a
// failed run ends.
#ifndef FACETOR_CONSOLE_H
#define FACETOR_CONSOLE_H

#include <cstddef>

// Writes text to the console, remembering a write that fails so that the
// run can end with status 1.
void say(const char *text);
// Prints the usage text and ends the process with the given exit status.
[[noreturn]] void print_usage(int status);

// The ways a run fails. Each has its console words, its line on standard
// error and its exit status, and fail() alone gives them.
enum FAILURE {
    BAD_COMMAND_LINE, // no console words of its own; the usage text follows
    CANNOT_OPEN,      // "Cannot open output file.", then the usage text
    CANNOT_WRITE,     // "Cannot write output file."
};
// Ends the run: the console's words for what failed, then on standard error
// "facetor: NAME: REASON" with the C library's words for err, or, for a bad
// command line, "facetor: " and what was wrong (name, err unused).
[[noreturn]] void fail(FAILURE what, const char *name, int err);

// One line on standard error, "facetor: NAME: REASON"; name is quoted where
// it holds what a terminal would act on.
void print_error(const char *name, const char *reason);
// name as a message shows it, at most size - 1 bytes: itself where it is
// plain text, otherwise quoted as a shell would take it back, every control
// character spelt out ('a'$'\n''b'), so that a message stays one line and no
// terminal acts on it. Returns out.
char *quote_name(const char *name, char *out, size_t size);

#endif
