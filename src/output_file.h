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
// The rule above the promise: whatever facetor opens, creates, links or
// renames, the kernel would have let a plain open of the name for writing do
// to that file, for this user. The name is looked up as the kernel follows
// it, and the directory its file is in is held from the start: a link or a
// directory changed during the run changes nothing, and the file lands where
// the name led when the run began, or the run fails and touches nothing. A
// name whose links keep changing while it is looked up is refused,
// "Resource temporarily unavailable". A link the kernel follows by what it
// stands for rather than by its text (a process's descriptor in /proc) is
// written in place as a plain open writes it, and only if it still leads to
// the file the kernel found there first.
//
// The promise. Where name is a regular file, or nothing yet, the bytes go to
// a new file in the same directory, which takes the name in one step only
// once it is written and closed in full: a reader sees the old file or the
// new one, of two runs at once the last to finish wins, and a run that
// fails leaves the name as it was and nothing beside it. On Linux the new
// file has no name until then: a new name takes it straight from the
// unnamed file, so that nothing, not even SIGKILL, leaves anything of it
// (where something, another run or another user, took the name meanwhile,
// what took it is decided on again as an existing file is: replaced where a
// plain open would be let write it and a new file can stand in for it;
// otherwise the run fails, "Cannot write output file.", with the reason a
// plain open would be refused for, or "File exists", and leaves it as it
// is);
// a replacement takes a hidden ".NAME.XXXXXX" for the instant before it is
// renamed onto the name (NAME shortened to fit the file-name limit, XXXXXX
// six of 0-9 and a-z), and a SIGKILL in that instant leaves that hidden name
// holding the whole new file. Elsewhere, or where /proc is missing or hides
// descriptors, the new file has the hidden name from the start, which any
// signal that facetor can catch removes first; SIGKILL leaves it, part
// written; for a new name the same decision is made again before it is
// closed, and it is renamed only onto a name still free where the file
// system can refuse a taken one in the rename itself (Linux, Windows). A hidden
// name that cannot be removed is named on standard error.
// A signal can end facetor, 128 + N, after the new file is in place: one
// that comes while the file is named, which is held back until then, or one
// that comes while the console's last text is written.
//
// A replacement is made with no rights for anyone but its owner, and is
// then given what the old file is: its permission bits (but set-user-id and
// set-group-id), its group and, where facetor runs as root, its owner, its
// extended attributes, its flags as chattr sets them (no dump, no access
// times, synchronous writes and the like), and exactly its ACL, none where it had none (not the
// directory's default ACL). A new name gets what a plain open gives it: 0666
// less the umask, and the directory's default ACL. A symbolic link is
// followed and its target replaced. A file with several hard links is
// replaced under this name only.
//
// Written in place instead, as a plain open writes it, decided before the
// first byte:
// - a name that is not a regular file: a device, a FIFO, a socket;
// - a name of an open descriptor, however spelt (/dev/stdout, /dev/fd/3,
//   /proc/self/fd/3, /dev/fd//3, /proc/PID/fd/3), written through that
//   descriptor, after the console's own text, and never looked up and
//   replaced; a regular file there not open for appending is first cut at
//   the descriptor's place, as an open that truncates would cut it (the
//   shell's "<>" does not), so that nothing of its old content follows the
//   new;
// - an existing file in a directory that allows no new file (no permission,
//   immutable) or lets nothing in it be renamed or removed (append-only),
//   and, where there is no unnamed file, a new name in such a directory;
// - an existing file whose owner, group or attributes a new file could not
//   be given (another user's, a group the user is not in), or whose name
//   cannot be renamed onto (a file mounted over its name).
// A file written in place keeps what reached it when a run fails.
//
// Refused before anything is written, as a plain open would refuse it: an
// existing file that may not be written, one the kernel's protection of
// shared directories refuses (fs.protected_regular, fs.protected_fifos,
// fs.protected_symlinks), an append-only file (which a plain open refuses
// for truncating it); and any other failure to make the new file (no inode,
// too many open files, no memory, an I/O error). A disk that is full, or
// fills during the run, ends it with "Cannot write output file." and the
// name as it was.
//
// The file is not forced to disk: what a run writes, a rerun writes again.
#ifndef FACETOR_OUTPUT_FILE_H
#define FACETOR_OUTPUT_FILE_H

#include <cstddef>
#include <cstdio>

// The open output file, from output_open to output_commit or output_abandon.
extern FILE *dxf;

int output_open(const char *name);
// Whether name, looked up as output_open looks it up, is the name of a
// descriptor (however spelt) that is standard output or the same open file
// as standard output: the file is then written through standard output
// itself. The name of a file or a device is not, whatever standard output
// was sent to. An output_open of the same name next goes on from this look.
bool output_is_standard_output(const char *name);
int output_write(const char *text, size_t n);
int output_commit();
void output_abandon();

#endif
