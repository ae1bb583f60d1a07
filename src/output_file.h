// The output file, whole or untouched.
//
//   output_open(name)      decides how name is to be written, and opens it
//   output_write(text, n)  takes bytes
//   output_commit()        completes the file: it takes the name
//   output_abandon()       drops what was written: the name is as it was
//
// Each returns 0 or the errno of its failure; after any failure the caller
// abandons the file.
//
// The promise. Where name is a regular file, or nothing yet, the bytes go to
// a new file in the same directory, which takes the name in one step only
// once it is written and closed in full: a reader sees the old file or the
// new one, of two runs at once the last to finish wins, and a run that
// fails or is ended by a signal leaves the name as it was and nothing
// beside it. On Linux the new file has no name until then; elsewhere it is
// a hidden ".NAME.XXXXXX", shortened to fit the file-name limit, which any
// signal that would end facetor removes first.
//
// A replaced file keeps what it is: its permission bits (but set-user-id
// and set-group-id), its group and, where facetor runs as root, its owner,
// and its extended attributes, ACLs among them. A symbolic link is followed
// and its target replaced. A file with several hard links is replaced under
// this name only.
//
// Written in place instead, as a plain open writes it, decided before the
// first byte:
// - a name that is not a regular file: a device, a FIFO, a socket;
// - a name of an open descriptor (/dev/stdout, /dev/fd/3, /proc/self/fd/3),
//   written through that descriptor, after the console's own text, and
//   never looked up and replaced;
// - an existing file in a directory that allows no new file (no permission,
//   a read-only file system);
// - an existing file whose owner, group or attributes a new file could not
//   be given, or whose name cannot be renamed onto (another user's file in a
//   sticky directory, a file mounted over its name).
// A file written in place keeps what reached it when a run fails.
//
// Refused before anything is written: an existing file that may not be
// written, and any other failure to make the new file (no space, no inode,
// too many open files, no memory, an I/O error).
//
// The file is not forced to disk: what a run writes, a rerun writes again.
#ifndef FACETOR_OUTPUT_FILE_H
#define FACETOR_OUTPUT_FILE_H

#include <cstddef>
#include <cstdio>

// The open output file, from output_open to output_commit or output_abandon.
extern FILE *dxf;

int output_open(const char *name);
int output_write(const char *text, size_t n);
int output_commit();
void output_abandon();

#endif
