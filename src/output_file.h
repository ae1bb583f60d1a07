// The output file, whole or untouched.
//
//   output_open(name)      decides how name is to be written, and opens it
//   output_write(text, n)  takes bytes
//   output_commit()        completes the file: it takes the name
//   output_abandon()       drops what was written: the name is as it was
//
// Each returns 0 or the errno of its failure; after any failure the caller
// abandons the file. The manual (docs/file-rules-*.man) states the whole
// promise; what the code keeps to:
//
// - facetor does to a file only what a plain open of the name for writing
//   would be let do, for this user: the kernel walks the name and answers
//   for it, and facetor only finds where the walk ended.
// - A regular file, or nothing yet, is written as a new file beside it,
//   which takes the name in one step once complete; until then the name is
//   as it was, and a run that fails or is stopped leaves nothing beside it.
// - A replacement is given what the old file is (owner, group, mode, its
//   attributes); where it cannot be, or cannot take the name, the file is
//   written in place, decided before the first byte.
// - Just before the new file takes the name, the name must still hold what
//   was decided on; otherwise what holds it is decided on again.
// - A name of an open descriptor is written through that descriptor, after
//   the console's own text; anything else (a device, a FIFO) in place.
#ifndef FACETOR_OUTPUT_FILE_H
#define FACETOR_OUTPUT_FILE_H

#include <cstddef>
#include <cstdio>

// The open output file, from output_open to output_commit or output_abandon.
extern FILE *dxf;

int output_open(const char *name);
// Whether name, found as output_open finds it, stands for standard output's
// descriptor (or the same open file): the file is then written through
// standard output itself. An output_open of the same name goes on from
// this look.
bool output_is_standard_output(const char *name);
int output_write(const char *text, size_t n);
int output_commit();
void output_abandon();

#endif
