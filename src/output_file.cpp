// The output file's promise, kept through the host layer: how a name is
// written is decided in output_open, before the first byte, and decided
// again at the end only where a new name was taken meanwhile.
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
    UNNAMED,    // a file with no name yet, named at the end
    HIDDEN,     // a file under the hidden name from the start
};
static WAY way;
// What the name is; the hidden name a new file has before it takes the
// file's own, in the same directory; and the same with that directory in
// front, for the messages about it.
static HOST_FILE file;
static char *hidden, *hidden_shown;
static unsigned pick;
// The new file stands in for an existing one.
static bool replacing;
// The name output_is_standard_output looked up last, and the answer, for
// output_open to go on from.
static const char *looked_name;
static int looked_err;

// A fresh hidden name beside the file, ".NAME.XXXXXX", into hidden. NAME is
// shortened, never in the middle of a UTF-8 character, so that the whole
// fits the directory's limit however long the file's own name is.
static int pick_hidden()
{
    static const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    char suffix[8] = ".";
    for (int i = 1; i < 7; i++) {
        pick = pick * 1103515245u + 12345u;
        suffix[i] = digits[(pick >> 16) % 36];
    }
    const char *base = file.base;
    size_t keep = strlen(base);
    const size_t room = file.name_max > 1 + 7 ? file.name_max - 1 - 7 : 0;
    if (keep > room) {
        keep = room;
        while (keep > 0 && (static_cast<unsigned char>(base[keep]) & 0xC0) == 0x80)
            keep--;
    }
    free(hidden);
    free(hidden_shown);
    hidden_shown = nullptr;
    const size_t size = 1 + keep + sizeof suffix, dir = strlen(file.dir_shown);
    hidden = static_cast<char *>(malloc(size));
    if (hidden != nullptr) {
        snprintf(hidden, size, ".%.*s%s", static_cast<int>(keep), base, suffix);
        hidden_shown = static_cast<char *>(malloc(dir + size));
    }
    if (hidden_shown == nullptr)
        return ENOMEM;
    snprintf(hidden_shown, dir + size, "%s%s", file.dir_shown, hidden);
    return 0;
}

// The line standard error gets if a signal's removal of the hidden file
// fails.
static void left_behind_line(char *line, size_t size)
{
    char quoted[400];
    snprintf(line, size, "facetor: %s: left behind: it could not be removed\n",
             quote_name(hidden_shown, quoted, sizeof quoted));
}

// Removes the hidden file, and says so where that fails.
static void remove_hidden()
{
    const int err = host_remove(hidden);
    if (err != 0) {
        char reason[200];
        snprintf(reason, sizeof reason, "left behind: it could not be removed: %s", strerror(err));
        print_error(hidden_shown, reason);
    }
}

// A new file under a hidden name of its own, with signals held back from
// its making to the arranging of its removal.
static int open_hidden(unsigned mode)
{
    for (int attempt = 0; attempt < 100; attempt++) {
        if (pick_hidden() != 0)
            return ENOMEM;
        char line[512];
        left_behind_line(line, sizeof line);
        host_hold_signals();
        const int made = host_open_hidden(hidden, mode, line, &dxf);
        host_release_signals();
        if (made == 0)
            way = HIDDEN;
        if (made != EEXIST)
            return made;
    }
    return EEXIST;
}

static int open_in_place()
{
    const int err = host_open_in_place(&dxf);
    way = err == 0 ? IN_PLACE : CLOSED;
    return err;
}

// The errors of a directory that allows no new file in it, where an
// existing file there can still be written.
static bool refuses_new_files(int err) { return err == EACCES || err == EPERM || err == EROFS; }

static int open_descriptor(int fd)
{
    // The console's text so far lands before the place the file begins.
    flush_console();
    const int err = host_open_descriptor(fd, &dxf);
    way = err == 0 ? DESCRIPTOR : CLOSED;
    return err;
}

// Whether a new file can stand in for the existing one: be given what it
// is (its owner, a group of the user's) and take its name (not a file
// mounted over it, not in a directory that lets nothing be renamed).
static bool replaceable()
{
    return (file.gives_away || (file.users_own && file.users_group)) && !file.mount_point && !file.dir_fixed;
}

// Why a plain open would refuse the regular file found: no permission, the
// kernel's protection of shared directories, an append-only file (which a
// plain open refuses for truncating it); 0 where it would not.
static int refused() { return file.may_write != 0 ? file.may_write : file.append_only ? EPERM : 0; }

// A new name that something (another run, another user) has taken since
// output_open is decided again on what is there now, as output_open decides
// for an existing file: a file that a plain open would be let write and a
// new one can stand in for is replaced, the new file given what it is; any
// other fails the run, with the reason a plain open would be refused for,
// else EEXIST, and is left as it is. Nothing there (again): 0, still a new
// name.
static int decide_again()
{
    int err = host_look_again(&file);
    if (err != 0 || file.kind == HOST_NOTHING)
        return err;
    if (file.kind != HOST_REGULAR)
        return EEXIST;
    if ((err = refused()) != 0)
        return err;
    if (!replaceable())
        return EEXIST;
    if ((err = host_carry_over(dxf)) == 0)
        replacing = true;
    return err;
}

// Looks name up afresh: whatever was open before is dropped, and the seed
// the hidden names are picked from is stirred.
static int look(const char *name)
{
    output_abandon();
    pick ^= host_seed() ^ static_cast<unsigned>(reinterpret_cast<uintptr_t>(&name));
    return host_look(name, &file);
}

// Which way the name is written is decided here, from what the host found,
// before the first byte. The rule above the others: facetor does to a file
// only what a plain open of the name for writing would be let do.
int output_open(const char *name)
{
    // Where output_is_standard_output has just looked this name up, that
    // look is the one the file is written by: the console's place and the
    // file's way are decided on one answer.
    const bool looked = name != nullptr && name == looked_name;
    looked_name = nullptr;
    int err = looked ? looked_err : look(name);
    if (err != 0)
        return err;
    if (file.descriptor >= 0)
        return open_descriptor(file.descriptor);
    if (file.kind == HOST_OTHER)
        return open_in_place();
    replacing = file.kind == HOST_REGULAR;
    if (replacing) {
        if ((err = refused()) != 0)
            return err;
        // A new file could not be what the old one is (another owner, a
        // group not the user's), or could not take its name (a file
        // mounted over it, a directory that lets nothing be renamed).
        if (!replaceable())
            return open_in_place();
    }
    // A replacement has no rights for anyone else until it is given the old
    // file's; a new name gets what a plain open gives.
    const unsigned mode = replacing ? 0600 : 0666;
    err = host_open_unnamed(mode, &dxf);
    if (err == 0)
        way = UNNAMED;
    else if (err == ENOTSUP)
        // A hidden name in a directory that lets nothing be renamed or
        // removed could never give way to the file's own.
        err = file.dir_fixed ? open_in_place() : open_hidden(mode);
    if (err != 0 && replacing && refuses_new_files(err))
        return open_in_place();
    if (err != 0 || !replacing)
        return err;
    if ((err = host_carry_over(dxf)) != 0) {
        output_abandon();
        return open_in_place();
    }
    return 0;
}

bool output_is_standard_output(const char *name)
{
    looked_err = look(name);
    looked_name = name;
    return looked_err == 0 && file.descriptor >= 0 && host_is_standard_output(file.descriptor);
}

int output_write(const char *text, size_t n)
{
    // The console's text so far lands first where both go to one place.
    if (way == DESCRIPTOR)
        flush_console();
    return fwrite(text, 1, n, dxf) == n ? 0 : (errno != 0 ? errno : EIO);
}

// A new name: the unnamed file takes it in one step, and is closed; where
// the name was taken meanwhile, it is decided again on what took it. A
// replacement: the unnamed file takes a hidden name, is closed, and that
// name is renamed onto the file's. Signals are held back meanwhile, so that
// a signal that comes now ends facetor after the file is in place.
static int commit_unnamed()
{
    host_hold_signals();
    int err = EEXIST;
    if (!replacing) {
        err = host_name_unnamed(dxf, file.base);
        if (err == EEXIST && (err = decide_again()) == 0 && !replacing)
            err = EEXIST;
        if (!replacing) {
            if (err != 0)
                host_close(dxf);
            else if ((err = host_close(dxf)) != 0)
                host_remove(file.base);
            dxf = nullptr;
            way = CLOSED;
            host_release_signals();
            return err;
        }
        err = EEXIST;
    }
    for (int attempt = 0; attempt < 100 && err == EEXIST; attempt++)
        err = pick_hidden() != 0 ? ENOMEM : host_name_unnamed(dxf, hidden);
    if (err != 0) {
        host_release_signals();
        return err;
    }
    err = host_close(dxf);
    dxf = nullptr;
    if (err == 0)
        err = host_replace(hidden, file.base);
    if (err != 0)
        remove_hidden();
    way = CLOSED;
    host_release_signals();
    return err;
}

int output_commit()
{
    if (way == UNNAMED)
        return commit_unnamed();
    // A new name under a hidden one, taken meanwhile: decided again, while
    // the file is still open to be given what it is to replace.
    if (way == HIDDEN && !replacing) {
        const int again = decide_again();
        if (again != 0)
            return again;
    }
    const int err = host_close(dxf);
    dxf = nullptr;
    // A hidden file that failed stays for output_abandon to remove.
    if (way != HIDDEN)
        way = CLOSED;
    if (err != 0 || way != HIDDEN)
        return err;
    // The complete file takes the place of the old one in one step; a new
    // name only where nothing has taken it meanwhile.
    const int moved = replacing ? host_replace(hidden, file.base) : host_take_name(hidden, file.base);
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
        remove_hidden();
        host_forget();
    }
    way = CLOSED;
}
