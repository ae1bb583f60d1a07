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
// signal's removal of it fails; and what the names are picked from.
static char hidden[1024], hidden_shown[8192], left_line[8400];
static unsigned seed;

// A fresh hidden name, ".NAME.XXXXXX", XXXXXX six of 0-9 and a-z. NAME is
// shortened, never in the middle of a UTF-8 character, so that the whole
// fits the directory's limit however long the file's own name is.
static void pick_hidden()
{
    static const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    char suffix[8] = ".";
    for (int i = 1; i < 7; i++) {
        seed = seed * 1103515245u + 12345u;
        suffix[i] = digits[(seed >> 16) % 36];
    }
    const char *base = found.base;
    const size_t limit = found.name_max < sizeof hidden ? found.name_max : sizeof hidden - 1;
    const size_t room = limit > 1 + 7 ? limit - 1 - 7 : 0;
    size_t keep = strlen(base);
    if (keep > room) {
        keep = room;
        while (keep > 0 && (static_cast<unsigned char>(base[keep]) & 0xC0) == 0x80)
            keep--;
    }
    snprintf(hidden, sizeof hidden, ".%.*s%s", static_cast<int>(keep), base, suffix);
    snprintf(hidden_shown, sizeof hidden_shown, "%s%s", found.dir_shown, hidden);
    char quoted[sizeof hidden_shown];
    snprintf(left_line, sizeof left_line, "facetor: %s: left behind: it could not be removed\n",
             quote_name(hidden_shown, quoted, sizeof quoted));
}

// Finds name afresh: whatever was open before is dropped, and the seed the
// hidden names are picked from is stirred.
static int find(const char *name)
{
    output_abandon();
    seed ^= static_cast<unsigned>(time(nullptr)) ^ static_cast<unsigned>(clock()) ^
            static_cast<unsigned>(reinterpret_cast<uintptr_t>(&name));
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
        char reason[200];
        snprintf(reason, sizeof reason, "left behind: it could not be removed: %s", strerror(err));
        print_error(hidden_shown, reason);
    }
}
