// The output file's order of steps, the same on every host: find what the
// name is, open it the way found, take the bytes, then give the file its
// name or drop it. The hidden names a new file may have for a while, and
// the messages about them, are made here; what the system does is the
// host's (host.h).
#include "output_file.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "console.h"
#include "host.h"
#include "output_name.h"

FILE *dxf;

static HOST_FOUND found;
// The file goes through a descriptor the console may share.
static bool through_descriptor;
// The name output_is_standard_output found last, and its answer, for
// output_open to go on from.
static const char *found_name;
static int found_err;

// The hidden name of the moment, beside the file; the same with its
// directory in front, for messages; the line standard error gets where a
// signal's removal of it fails.
static char hidden[1024], hidden_shown[8192], left_line[8400];

// A fresh hidden name beside the file, and the line said where a signal's
// removal of it fails.
static void pick_hidden()
{
    output_hidden_name(found.base, found.name_max, hidden, sizeof hidden);
    snprintf(hidden_shown, sizeof hidden_shown, "%s%s", found.dir_shown, hidden);
    output_left_behind(found.dir_shown, hidden, 0, left_line, sizeof left_line - 1);
    strcat(left_line, "\n");
}

// Finds name afresh: whatever was open before is dropped, and the seed the
// hidden names are picked from is stirred.
static int find(const char *name)
{
    output_abandon();
    through_descriptor = false;
    return host_find(name, &found);
}

// The new file, under a hidden name picked until one is free.
static int open_new()
{
    for (int attempt = 0; attempt < 100; attempt++) {
        pick_hidden();
        const int err = host_open_new(hidden, left_line, &dxf);
        if (err != HOST_NAME_TAKEN)
            return err;
    }
    return EEXIST;
}

int output_open(const char *name)
{
    // Where output_is_standard_output has just found this name, that answer
    // is the one the file is written by: the console's place and the
    // file's way are decided on one look.
    const bool again = name != nullptr && name == found_name;
    found_name = nullptr;
    int err = again ? found_err : find(name);
    if (err != 0)
        return err;
    switch (found.way) {
    case HOST_DESCRIPTOR:
        // The console's text so far lands before the file's first byte.
        flush_console();
        through_descriptor = true;
        err = host_open_descriptor(found.descriptor, &dxf);
        break;
    case HOST_IN_PLACE:
        err = host_open_in_place(&dxf);
        break;
    case HOST_NEW:
    case HOST_REPLACE:
        err = open_new();
        if (err == HOST_CANNOT_STAND_IN)
            err = host_open_in_place(&dxf);
        break;
    }
    // The writer hands over whole buffers, which the stream passes on as
    // they come.
    if (err == 0)
        setvbuf(dxf, nullptr, _IONBF, 0);
    else
        dxf = nullptr;
    return err;
}

bool output_is_standard_output(const char *name)
{
    found_err = find(name);
    found_name = name;
    return found_err == 0 && found.way == HOST_DESCRIPTOR && host_is_standard_output(found.descriptor);
}

int output_write(const char *text, size_t n)
{
    // Where the console and the file go to one place, the console's text so
    // far lands first.
    if (through_descriptor)
        flush_console();
    return fwrite(text, 1, n, dxf) == n ? 0 : (errno != 0 ? errno : EIO);
}

int output_commit()
{
    int err = host_commit(dxf, hidden, left_line);
    for (int attempt = 0; attempt < 100 && err == HOST_NAME_TAKEN; attempt++) {
        pick_hidden();
        err = host_commit(dxf, hidden, left_line);
    }
    if (err == HOST_NAME_TAKEN)
        return EEXIST;
    dxf = nullptr;
    return err;
}

void output_abandon()
{
    const int err = host_abandon(dxf);
    dxf = nullptr;
    if (err != 0) {
        static char line[8400];
        flush_console();
        host_error_line(output_left_behind(found.dir_shown, hidden, err, line, sizeof line));
    }
}
