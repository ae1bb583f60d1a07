// What every host's output file shares: the hidden name a new file has for
// an instant or a while, and what is said of one that is left behind. Pure
// text, each made here only.
#ifndef FACETOR_OUTPUT_NAME_H
#define FACETOR_OUTPUT_NAME_H

#include <cstddef>

// A fresh hidden name for a file named base, ".BASE.XXXXXX", XXXXXX six of
// 0-9 and a-z, different from call to call. BASE is shortened, never in the
// middle of a UTF-8 character, so that the whole fits name_max bytes (the
// directory's limit) and size. Returns out.
char *output_hidden_name(const char *base, size_t name_max, char *out, size_t size);

// The line said of a file facetor leaves under a name of its own, without
// its line end: "facetor: DIR_SHOWN+HIDDEN: left behind: WHY", WHY "it
// could not be removed" where why is null, then ": " and the C library's
// words for err where err is not 0. The name is quoted as the console
// quotes names. Made ahead of need where a signal handler is to write it.
// Returns line.
char *output_left_behind(const char *dir_shown, const char *hidden, const char *why, int err, char *line,
                         size_t size);

#endif
