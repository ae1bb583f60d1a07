// The console: what facetor says while it runs, where it says it, how a
// name is shown, the line on standard error that says why a run failed, and
// the exit status those make. Every other part speaks through it.
#ifndef FACETOR_CONSOLE_H
#define FACETOR_CONSOLE_H

#include <cstddef>

// Writes text to the console, remembering a write that fails so that the
// run can end with status 1.
void say(const char *text);
// The console's text so far is written out, before anything else reaches
// the place it goes to.
void flush_console();
// From now on the console is standard error, line-buffered: for a run
// whose file goes to standard output, so that the file arrives there alone.
// Called before anything is said.
void console_to_standard_error();
// The exit status of a run that got this far: 0, or 1 with the line on
// standard error that says so if any of the console text could not be
// written.
int console_status();

// Prints the usage text and ends the process with the given exit status,
// or for 0 with console_status().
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
// Ends the run for a command-line argument that is refused: on standard
// error "facetor: WORDS 'ARGUMENT'" (the argument quoted as quote_name
// shows it where it needs quoting), then the usage text, status 1.
[[noreturn]] void refuse(const char *words, const char *argument);

// One line on standard error, "facetor: NAME: REASON"; name is quoted where
// it holds what a terminal would act on.
void print_error(const char *name, const char *reason);
// name as a message shows it, at most size - 1 bytes: itself where it is
// plain text, otherwise quoted as a shell would take it back, every control
// character and every byte that is no part of a UTF-8 character spelt out
// ('a'$'\n''b', 'a'$'\233''b'), so that a message stays one line and no
// terminal acts on it. Returns out.
char *quote_name(const char *name, char *out, size_t size);

#endif
