// The output file's promise, kept through the host layer: how a name is
// written is decided once, in output_open, before the first byte.
#include "output_file.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "console.h"
#include "host.h"

FILE *dxf;

enum WAY {
    CLOSED,
    IN_PLACE,   // the name itself, as a plain open writes it
    DESCRIPTOR, // an open descriptor the name stands for
    UNNAMED,    // a file with no name yet, named hidden at the end
    HIDDEN,     // a file under the hidden name from the start
};
static WAY way;
static const char *how = "";
// The name a new file takes at the end, and the hidden name it has first.
static char *target, *hidden;
static unsigned pick;

const char *output_how() { return how; }

// A fresh hidden name beside target, ".NAME.XXXXXX", into hidden. NAME is
// shortened, never in the middle of a UTF-8 character, so that the whole
// fits the directory's limit however long target's own name is.
static int pick_hidden()
{
    static const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    char suffix[8] = ".";
    for (int i = 1; i < 7; i++) {
        pick = pick * 1103515245u + 12345u;
        suffix[i] = digits[(pick >> 16) % 36];
    }
    const size_t base = host_base_at(target), limit = host_name_max(target);
    size_t keep = strlen(target + base);
    const size_t room = limit > 1 + 7 ? limit - 1 - 7 : 0;
    if (keep > room) {
        keep = room;
        while (keep > 0 && (static_cast<unsigned char>(target[base + keep]) & 0xC0) == 0x80)
            keep--;
    }
    free(hidden);
    const size_t size = base + 1 + keep + sizeof suffix;
    hidden = static_cast<char *>(malloc(size));
    if (hidden == nullptr)
        return ENOMEM;
    snprintf(hidden, size, "%.*s.%.*s%s", static_cast<int>(base), target, static_cast<int>(keep), target + base,
             suffix);
    return 0;
}

// The line standard error gets if the hidden file cannot be removed.
static void left_behind_line(char *line, size_t size)
{
    char quoted[400];
    snprintf(line, size, "facetor: %s: left behind: it could not be removed\n",
             quote_name(hidden, quoted, sizeof quoted));
}

// A new file beside target: one with no name where the host has them, else
// one under a hidden name of its own, with signals held back from its making
// to the arranging of its removal.
static int open_new()
{
    const int err = host_open_unnamed(target, &dxf);
    if (err != ENOTSUP) {
        way = err == 0 ? UNNAMED : CLOSED;
        return err;
    }
    for (int attempt = 0; attempt < 100; attempt++) {
        if (pick_hidden() != 0)
            return ENOMEM;
        char line[512];
        left_behind_line(line, sizeof line);
        host_hold_signals();
        const int made = host_open_hidden(hidden, line, &dxf);
        host_release_signals();
        if (made == 0)
            way = HIDDEN;
        if (made != EEXIST)
            return made;
    }
    return EEXIST;
}

static int open_in_place(const char *name, const char *why)
{
    how = why;
    const int err = host_open_in_place(name, &dxf);
    way = err == 0 ? IN_PLACE : CLOSED;
    return err;
}

// The errors of a directory that allows no new file in it, where an
// existing file there can still be written.
static bool refuses_new_files(int err) { return err == EACCES || err == EPERM || err == EROFS; }

static int open_descriptor(int fd)
{
    how = "written in place: the name of an open descriptor";
    const int err = host_open_descriptor(fd, &dxf);
    way = err == 0 ? DESCRIPTOR : CLOSED;
    return err;
}

int output_open(const char *name)
{
    output_abandon();
    pick ^= host_seed() ^ static_cast<unsigned>(reinterpret_cast<uintptr_t>(&name));
    free(target);
    target = nullptr;
    // Following links stops at a descriptor's name, the given one included.
    int err = host_follow(name, &target);
    if (err != 0)
        return err;
    const int fd = host_descriptor(target);
    if (fd >= 0)
        return open_descriptor(fd);

    const HOST_KIND kind = host_kind(target);
    if (kind == HOST_OTHER || (kind == HOST_NOTHING && target[host_base_at(target)] == '\0'))
        return open_in_place(name, "written in place: not a regular file");
    if (kind == HOST_REGULAR) {
        // Replacing a file must not get round its protection.
        if ((err = host_may_write(target)) != 0)
            return err;
        static const char *const kept_in_place[] = {
            nullptr,
            "written in place: its owner is another user",
            "written in place: its group is not one of the user's",
            "written in place: another user's file in a sticky directory",
            "written in place: a file mounted over its name",
        };
        const HOST_KEEP keep = host_keeps(target);
        if (keep != HOST_KEEPS)
            return open_in_place(name, kept_in_place[keep]);
    }

    err = open_new();
    if (err != 0 && kind == HOST_REGULAR && refuses_new_files(err))
        return open_in_place(name, "written in place: its directory allows no new file");
    if (err != 0)
        return err;
    how = kind == HOST_REGULAR ? "replaced when complete" : "created when complete";
    if (kind == HOST_REGULAR && host_carry_over(dxf, target) != 0) {
        output_abandon();
        return open_in_place(name, "written in place: what it is cannot be given to a new file");
    }
    return 0;
}

int output_write(const char *text, size_t n)
{
    // The console's text so far lands first where both go to one place.
    if (way == DESCRIPTOR)
        flush_console();
    return fwrite(text, 1, n, dxf) == n ? 0 : (errno != 0 ? errno : EIO);
}

// The unnamed file takes a hidden name, is closed, and that name is renamed
// onto target. Signals are held back meanwhile, so that the hidden name is
// never left behind: a signal that comes now ends facetor after the file is
// in place.
static int commit_unnamed()
{
    host_hold_signals();
    int err = EEXIST;
    for (int attempt = 0; attempt < 100 && err == EEXIST; attempt++)
        err = pick_hidden() != 0 ? ENOMEM : host_name_unnamed(dxf, hidden);
    if (err != 0) {
        host_release_signals();
        return err;
    }
    err = host_close(dxf);
    dxf = nullptr;
    if (err == 0)
        err = host_replace(hidden, target);
    if (err != 0)
        host_remove(hidden);
    way = CLOSED;
    host_release_signals();
    return err;
}

int output_commit()
{
    if (way == UNNAMED)
        return commit_unnamed();
    const int err = host_close(dxf);
    dxf = nullptr;
    // A hidden file that failed stays for output_abandon to remove.
    if (way != HIDDEN)
        way = CLOSED;
    if (err != 0 || way != HIDDEN)
        return err;
    // The complete file takes the place of the old one in one step.
    const int moved = host_replace(hidden, target);
    if (moved == 0) {
        host_forget();
        way = CLOSED;
    }
    return moved;
}

void output_abandon()
{
    if (dxf != nullptr)
        host_close(dxf);
    dxf = nullptr;
    if (way == HIDDEN) {
        const int err = host_remove(hidden);
        host_forget();
        if (err != 0) {
            char reason[200];
            snprintf(reason, sizeof reason, "left behind: it could not be removed: %s", strerror(err));
            print_error(hidden, reason);
        }
    }
    way = CLOSED;
}
