// The DXF file facetor writes: one ENTITIES section of 3DFACE entities, four
// triangular faces per leaf pyramid, written while the subdivision runs.
//
//   open_dxf(name)     starts the file and writes the header
//   write_dxf_faces()  writes the four faces of the pyramid now in kk
//   close_dxf()        writes the trailer and closes the file
//
// Every line ends with CR LF on every host. The file is whole or untouched:
// where the name is a regular file or nothing yet, the bytes go to a new
// file beside it, which replaces it only once it is written and closed in
// full; a device, a FIFO or a file in a directory that allows no new file is
// written in place. Failure is never returned: a file that cannot be created
// prints "Cannot open output file." and ends the run through print_usage,
// and a write, flush, close or replacement that fails prints "Cannot write
// output file.", leaves the name as it was and exits with 1; either way
// print_error then says why on standard error. Names are UTF-8 on Windows.
#ifndef FACETOR_DXF_OUTPUT_H
#define FACETOR_DXF_OUTPUT_H

#include <cstddef>
#include <cstdio>

// Provided by the driver: prints the usage text and ends the process with the
// given exit status.
[[noreturn]] void print_usage(int status);
// Provided by the driver: writes text to the console, remembering a write
// that fails so that the run can end with status 1.
void say(const char *text);
// Provided by the driver: says on standard error why name could not be
// opened or written, err being the errno of the failure.
void print_error(const char *name, int err);

// The open output file, from open_dxf to close_dxf.
extern FILE *dxf;

// How many bytes the writer gathers before it hands them to the file.
enum { DXF_BUFFER = 1 << 18 };

void open_dxf(const char *filename);
void write_dxf_faces();
void close_dxf();

// Room format_value needs: "%f" of the largest float, 47 characters, and a NUL.
enum { VALUE_TEXT_MAX = 48 };
// Writes v into out as the C library's "%f" writes it once widened to double:
// an optional minus, the integer digits, a point and six decimals, a value
// half way between two results going to the even one. Returns the length,
// not counting the NUL that follows.
size_t format_value(float v, char *out);

#endif
