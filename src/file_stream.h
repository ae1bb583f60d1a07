// The bytes of the output file on their way to it: one buffer that every
// form's writer fills and that is handed, a full buffer at a time, to the
// output file (output_file.h), which keeps the file whole or untouched.
//
//   stream_open(name)      opens the file; ends the run if it cannot
//   stream_reserve(n)      room for n more bytes: where to write them
//   stream_commit(at)      the buffer is filled up to at
//   stream_close()         hands over the rest and completes the file
//
// Failure is never returned: a file that cannot be created ends the run
// with "Cannot open output file." and the usage text, and one that cannot be
// written or completed with "Cannot write output file.", through fail().
#ifndef FACETOR_FILE_STREAM_H
#define FACETOR_FILE_STREAM_H

#include <cstddef>
#include <cstdint>
#include <cstring>

// How many bytes are gathered before they are handed to the file, and how
// far past the room it asked for a writer may copy (see put_span).
enum { STREAM_BUFFER = 1 << 18, STREAM_SLACK = 64 };

extern char stream_buffer[STREAM_BUFFER + STREAM_SLACK];
extern size_t stream_used;

void stream_open(const char *name);
// Hands the gathered bytes to the file.
void stream_flush();
void stream_close();

inline char *stream_reserve(size_t n)
{
    if (stream_used + n > STREAM_BUFFER)
        stream_flush();
    return stream_buffer + stream_used;
}

inline void stream_commit(const char *at)
{
    stream_used = static_cast<size_t>(at - stream_buffer);
}

// Appends n bytes at at, in reserved room. Returns the end of the copy.
inline char *put(char *at, const void *s, size_t n)
{
    memcpy(at, s, n);
    return at + n;
}

// A text that is a string literal, without its NUL.
#define LENGTH(literal) (sizeof literal - 1)
#define PUT(at, literal) put(at, literal, LENGTH(literal))
// A whole fixed text through the buffer.
#define WRITE(literal) stream_commit(PUT(stream_reserve(LENGTH(literal)), literal))

// put() for a source, and a destination, that reach SPAN bytes far: a text
// no longer than that goes as one fixed-size copy, far cheaper than a copy of
// variable length.
template <size_t SPAN> inline char *put_span(char *at, const char *s, size_t n)
{
    if (n <= SPAN)
        memcpy(at, s, SPAN);
    else
        memcpy(at, s, n);
    return at + n;
}

// Binary numbers, least significant byte first on every host.
inline char *put_u16(char *at, uint32_t v)
{
    at[0] = static_cast<char>(v & 0xFF);
    at[1] = static_cast<char>(v >> 8 & 0xFF);
    return at + 2;
}

inline char *put_u32(char *at, uint32_t v)
{
    at[0] = static_cast<char>(v & 0xFF);
    at[1] = static_cast<char>(v >> 8 & 0xFF);
    at[2] = static_cast<char>(v >> 16 & 0xFF);
    at[3] = static_cast<char>(v >> 24);
    return at + 4;
}

// An IEEE single-precision value, as its bit pattern.
inline char *put_f32(char *at, float v)
{
    uint32_t bits;
    memcpy(&bits, &v, sizeof bits);
    return put_u32(at, bits);
}

#endif
