#include "file_stream.h"

#include "console.h"
#include "output_file.h"

char stream_buffer[STREAM_BUFFER + STREAM_SLACK];
size_t stream_used;

// The name the file was opened by, for the messages about it.
static const char *stream_name;

// Drops what was written, so that the name is left as it was before the run.
[[noreturn]] static void cannot_write(int err)
{
    output_abandon();
    fail(CANNOT_WRITE, stream_name, err);
}

void stream_open(const char *name)
{
    stream_name = name;
    stream_used = 0;
    const int err = output_open(name);
    if (err != 0) {
        output_abandon();
        fail(CANNOT_OPEN, name, err);
    }
}

void stream_flush()
{
    if (stream_used > 0) {
        const int err = output_write(stream_buffer, stream_used);
        if (err != 0)
            cannot_write(err);
    }
    stream_used = 0;
}

void stream_close()
{
    stream_flush();
    const int err = output_commit();
    if (err != 0)
        cannot_write(err);
}
