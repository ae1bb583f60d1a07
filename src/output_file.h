// The output file, whole or untouched. Each host implements all of this in
// its own source (output_file_posix.cpp; on Windows, host_windows.cpp), and
// keeps the open file's state in one struct there. The hosts share only the
// small pure helpers of output_name.h.
//
//   output_is_standard_output(name)  whether name is standard output's file
//   output_open(name)      decides how name is to be written, and opens it
//   output_write(text, n)  takes bytes
//   output_commit()        completes the file: it takes the name
//   output_abandon()       drops what was written: the name is as it was
//
// Each returns 0 or the errno of its failure; after any failure the caller
// abandons the file. The manual (docs/file-rules-*.man) states the promise
// in the user's words; what every host keeps to:
//
// - Standard output, by any name, is written through standard output.
// - A new name, or a regular file of the user's own that has one link, is
//   not a mount point and may be written by a plain open (as the system's
//   access check answers, which opens nothing), is written as a new file
//   that takes the name once complete. It keeps the old file's mode (less
//   the set-id bits), group, ACL and the extended attributes the user can
//   read. Until then the name is as it was, and a run that fails or is
//   stopped leaves nothing beside it.
// - Everything else is written in place, opened exactly as a plain open
//   opens it, and the system's answer to that open is facetor's.
// - Links are followed as the open follows them.
// - Just before the name is taken, one look that it still holds what was
//   decided on; where it does not, the run fails and leaves it as it is.
#ifndef FACETOR_OUTPUT_FILE_H
#define FACETOR_OUTPUT_FILE_H

#include <cstddef>
#include <cstdio>

// The open output file, from output_open to output_commit or output_abandon:
// unbuffered, since the writer hands over whole buffers.
extern FILE *dxf;

// Whether name is standard output's own file, with standard output open for
// writing: the file is then written through standard output itself, and
// the console goes to standard error. Nothing is opened. An output_open of
// the same name goes on from this answer.
bool output_is_standard_output(const char *name);
int output_open(const char *name);
int output_write(const char *text, size_t n);
int output_commit();
// Says on standard error, through the console, a hidden file it could not
// remove (output_left_behind).
void output_abandon();

#endif
