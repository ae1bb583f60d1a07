// The host layer on Windows.
//
// What this host does differently, and why:
// - main's arguments come in the ANSI code page, which cannot spell every
//   name, so they are taken again from the UTF-16 command line as UTF-8, and
//   every file is reached through the UTF-16 interfaces. An error line
//   reaches a console window in UTF-16.
// - There are no descriptor names, so no name stands for standard output.
// - A device or a pipe (NUL, CON, COM1, nul.dxf, \\.\NUL), as the open of
//   the name tells, cannot take a new file's name: it is written in place,
//   through that open.
// - A name that leads elsewhere (a symbolic link, a junction, a short 8.3
//   alias) is followed as a plain open follows it: the file found at its end
//   is the one replaced, in its own folder, and the link stays. ReplaceFileW
//   given the link itself would move the target aside for good. Where
//   Windows cannot say where a file is, it is written in place.
// - The hidden new file is marked for deletion from the moment it is made
//   until it is complete, so that Ctrl-C, a crash or the end of the process
//   remove it: Windows deletes it when its last handle closes.
// - A replaced file keeps what it is: the new file is given its attributes
//   at once, and takes its name through ReplaceFileW, which gives it the old
//   file's access rights and alternate streams. ReplaceFileW moves the old
//   file aside for an instant, and its documented failures half way are
//   undone here.
// - There are no owners: a new file can stand in for any file this user may
//   write, where the folder takes a new file.
// - Windows tells files apart by a number, which a file made after the old
//   one is removed may be given again (Wine gives the inode's): the old
//   file is held open, for its attributes alone, until the name is looked
//   at again before it is replaced.
//
// Names in UTF-16 are held in fixed buffers of WIDE_MAX units, the longest
// name Windows takes (32,767 units, with \\?\ in front) and its end; their
// UTF-8 forms, for messages, in buffers three bytes a unit.
#include "host.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include <fcntl.h>
#include <io.h>

#include <windows.h>
#include <shellapi.h>

#include "console.h"

enum { WIDE_MAX = 32768, UTF8_MAX = 3 * WIDE_MAX };
// Others may read, write, rename or remove what facetor holds open.
static const DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// ---- Arguments and console

void host_start(int &argc, char **&argv)
{
    int count = 0;
    wchar_t **wide_args = CommandLineToArgvW(GetCommandLineW(), &count);
    if (wide_args == nullptr)
        return;
    // The pointers, then every argument's UTF-8 bytes, in one block that
    // lasts as long as the process.
    size_t bytes = (static_cast<size_t>(count) + 1) * sizeof(char *);
    for (int i = 0; i < count; i++)
        bytes += static_cast<size_t>(
            WideCharToMultiByte(CP_UTF8, 0, wide_args[i], -1, nullptr, 0, nullptr, nullptr));
    char **args = static_cast<char **>(malloc(bytes));
    if (args == nullptr) {
        LocalFree(wide_args);
        return;
    }
    char *text = reinterpret_cast<char *>(args + count + 1);
    char *const end = reinterpret_cast<char *>(args) + bytes;
    for (int i = 0; i < count; i++) {
        args[i] = text;
        const int len = WideCharToMultiByte(CP_UTF8, 0, wide_args[i], -1, text, static_cast<int>(end - text),
                                            nullptr, nullptr);
        text += len > 0 ? len : 0;
    }
    args[count] = nullptr;
    LocalFree(wide_args);
    argc = count;
    argv = args;
}

// A console window is given the line in UTF-16, which it shows as it is;
// a file or a pipe gets it in UTF-8.
void host_error_line(const char *line)
{
    const HANDLE error_handle = GetStdHandle(STD_ERROR_HANDLE);
    DWORD mode;
    const int units = MultiByteToWideChar(CP_UTF8, 0, line, -1, nullptr, 0);
    wchar_t *wide_line = nullptr;
    if (GetConsoleMode(error_handle, &mode) && units > 0)
        wide_line = static_cast<wchar_t *>(malloc((static_cast<size_t>(units) + 1) * sizeof(wchar_t)));
    if (wide_line != nullptr) {
        MultiByteToWideChar(CP_UTF8, 0, line, -1, wide_line, units);
        wide_line[units - 1] = L'\n';
        DWORD written;
        WriteConsoleW(error_handle, wide_line, static_cast<DWORD>(units), &written, nullptr);
        free(wide_line);
    } else {
        fputs(line, stderr);
        fputc('\n', stderr);
        fflush(stderr);
    }
}

bool host_is_standard_output(int) { return false; }

// ---- Names

// name in UTF-16 into out (WIDE_MAX units); false where it does not fit.
static bool to_wide(const char *name, wchar_t *out)
{
    return MultiByteToWideChar(CP_UTF8, 0, name, -1, out, WIDE_MAX) > 0;
}

static int errno_of(DWORD error)
{
    switch (error) {
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
        return EEXIST;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_UNABLE_TO_REMOVE_REPLACED:
        return EACCES;
    case ERROR_WRITE_PROTECT:
        return EROFS;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
        return ENOENT;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
        return ENOSPC;
    case ERROR_TOO_MANY_OPEN_FILES:
        return EMFILE;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
        return ENOMEM;
    case ERROR_FILENAME_EXCED_RANGE:
        return ENAMETOOLONG;
    default:
        return EIO;
    }
}

static bool is_taken(DWORD error) { return error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS; }

// ---- What host_find found

// The name as given, for an open in place; where the file is, which is the
// same name unless the name leads elsewhere; how many units of it are its
// folder (with the separator); and the same folder and file name in UTF-8,
// as messages show them.
static wchar_t given_name[WIDE_MAX], file_name[WIDE_MAX];
static size_t folder_units;
static char folder_shown[UTF8_MAX], base_shown[UTF8_MAX];
static HOST_WAY found_way;
// A replacement: the old file, held open from host_find until it is looked
// at again, so that no file made meanwhile can take its number; that
// number, as Windows tells one file from another; and its attributes.
static HANDLE old_file = INVALID_HANDLE_VALUE;
struct FILE_ID {
    DWORD volume, index_high, index_low;
};
static FILE_ID old_id;
static DWORD old_attributes;
// A device or pipe found, open for writing, until it is written in place.
static HANDLE device = INVALID_HANDLE_VALUE;

static bool file_id(HANDLE file, FILE_ID *id, DWORD *attributes)
{
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(file, &info))
        return false;
    *id = FILE_ID{info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow};
    if (attributes != nullptr)
        *attributes = info.dwFileAttributes;
    return true;
}

static bool same_id(const FILE_ID &a, const FILE_ID &b)
{
    return a.volume == b.volume && a.index_high == b.index_high && a.index_low == b.index_low;
}

// name, opened for its attributes alone, which keeps no other program from
// anything, following no link at its end.
static HANDLE open_for_attributes(const wchar_t *name)
{
    return CreateFileW(name, FILE_READ_ATTRIBUTES, SHARE_ALL, nullptr, OPEN_EXISTING,
                       FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

static void close_old_file()
{
    if (old_file != INVALID_HANDLE_VALUE)
        CloseHandle(old_file);
    old_file = INVALID_HANDLE_VALUE;
}

// Holds the file at where, which must be the regular file open on probe,
// and keeps its number and attributes. A disk that is not a file (Wine
// shows a block device so) has no attributes at its name.
static bool hold_old_file(HANDLE probe, const wchar_t *where)
{
    const DWORD not_files = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE;
    const DWORD at_name = GetFileAttributesW(where);
    FILE_ID probed, held;
    if (at_name == INVALID_FILE_ATTRIBUTES || (at_name & not_files) != 0 ||
        !file_id(probe, &probed, &old_attributes))
        return false;
    old_file = open_for_attributes(where);
    if (old_file != INVALID_HANDLE_VALUE && file_id(old_file, &held, nullptr) && same_id(probed, held)) {
        old_id = held;
        return true;
    }
    close_old_file();
    return false;
}

// leaf, a name in the file's folder, in UTF-16 into out (WIDE_MAX units).
static bool in_folder(const char *leaf, wchar_t *out)
{
    wmemcpy(out, file_name, folder_units);
    return MultiByteToWideChar(CP_UTF8, 0, leaf, -1, out + folder_units,
                               static_cast<int>(WIDE_MAX - folder_units)) > 0;
}

// Where the last part of a name begins: after its last separator, '\\' as
// well as '/', or a drive's colon.
static size_t base_at(const wchar_t *name)
{
    size_t at = 0;
    for (size_t i = 0; name[i] != L'\0'; i++)
        if (name[i] == L'/' || name[i] == L'\\' || (i == 1 && name[i] == L':'))
            at = i + 1;
    return at;
}

// A name as messages show it: a final path's \\?\ in front of a drive
// letter is not shown.
static const wchar_t *shown_part(const wchar_t *name)
{
    const bool drive = wcsncmp(name, L"\\\\?\\", 4) == 0 && name[4] != L'\0' && name[5] == L':';
    return drive ? name + 4 : name;
}

// file_name is now where; its folder and base, as shown, follow.
static void set_file_name(const wchar_t *where)
{
    wcscpy(file_name, where);
    folder_units = base_at(file_name);
    const wchar_t *shown = shown_part(file_name);
    const int shown_units = static_cast<int>(file_name + folder_units - shown);
    const int bytes =
        WideCharToMultiByte(CP_UTF8, 0, shown, shown_units, folder_shown, UTF8_MAX - 1, nullptr, nullptr);
    folder_shown[bytes > 0 ? bytes : 0] = '\0';
    WideCharToMultiByte(CP_UTF8, 0, file_name + folder_units, -1, base_shown, UTF8_MAX, nullptr, nullptr);
}

// The final path of what handle is open on, into out (WIDE_MAX units).
static bool final_path(HANDLE handle, wchar_t *out)
{
    const DWORD units = GetFinalPathNameByHandleW(handle, out, WIDE_MAX, FILE_NAME_NORMALIZED);
    return units > 0 && units < WIDE_MAX;
}

// Where the file open on handle is: file_name itself if its folder's final
// path and its base make the file's final path, else the file's final path
// (file_name led elsewhere). False where Windows cannot say.
static bool locate(HANDLE file, wchar_t *where)
{
    static wchar_t folder[WIDE_MAX];
    if (!final_path(file, where))
        return false;
    wmemcpy(folder, file_name, folder_units);
    folder[folder_units] = L'\0';
    if (folder_units == 0)
        wcscpy(folder, L".");
    const HANDLE folder_handle = CreateFileW(folder, FILE_READ_ATTRIBUTES, SHARE_ALL, nullptr, OPEN_EXISTING,
                                             FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (folder_handle == INVALID_HANDLE_VALUE)
        return false;
    const bool found_folder = final_path(folder_handle, folder);
    CloseHandle(folder_handle);
    if (!found_folder)
        return false;
    const size_t units = wcslen(folder);
    if (units > 0 && folder[units - 1] != L'\\')
        wcscat(folder, L"\\");
    if (wcslen(folder) + wcslen(file_name + folder_units) >= WIDE_MAX)
        return false;
    wcscat(folder, file_name + folder_units);
    if (CompareStringOrdinal(folder, -1, where, -1, TRUE) == CSTR_EQUAL)
        wcscpy(where, file_name);
    return true;
}

// Decides how file_name is written, from one open of it for writing as a
// plain open opens an existing file: a file this user may not write (read
// only, held by another program without sharing) is refused as a plain
// open refuses it. A regular file is located, and its identity and
// attributes kept for the replacement.
static int decide()
{
    close_old_file();
    const HANDLE file = CreateFileW(file_name, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        if (error != ERROR_FILE_NOT_FOUND)
            return errno_of(error);
        // Something a plain open does not find, but which is there (a
        // dangling link): its name cannot be taken.
        found_way = GetFileAttributesW(file_name) == INVALID_FILE_ATTRIBUTES ? HOST_NEW : HOST_IN_PLACE;
        return 0;
    }
    static wchar_t where[WIDE_MAX];
    found_way = HOST_IN_PLACE;
    if (GetFileType(file) != FILE_TYPE_DISK) {
        // A device or a pipe: written through this open, which was its
        // plain open (a pipe opened twice would take two of its instances).
        device = file;
        return 0;
    }
    if (locate(file, where) && hold_old_file(file, where)) {
        found_way = HOST_REPLACE;
        if (wcscmp(where, file_name) != 0)
            set_file_name(where);
    }
    CloseHandle(file);
    return 0;
}

// The hidden file, from host_open_new to host_commit or host_abandon: its
// stream, its handle, its name, and whether it is closed and no longer to
// be deleted (a failed commit's), for host_abandon to remove.
static FILE *new_file;
static HANDLE new_handle = INVALID_HANDLE_VALUE;
static wchar_t hidden_name[WIDE_MAX];
static bool hidden_closed;

static void forget_found()
{
    close_old_file();
    if (device != INVALID_HANDLE_VALUE)
        CloseHandle(device);
    device = INVALID_HANDLE_VALUE;
    new_file = nullptr;
    new_handle = INVALID_HANDLE_VALUE;
    hidden_closed = false;
}

int host_find(const char *name, HOST_FOUND *found)
{
    forget_found();
    if (!to_wide(name, given_name))
        return ENAMETOOLONG;
    set_file_name(given_name);
    found_way = HOST_IN_PLACE;
    // A name that ends in a separator names a folder: opened as it is.
    int err = 0;
    if (file_name[folder_units] != L'\0')
        err = decide();
    found->way = found_way;
    found->descriptor = -1;
    found->dir_shown = folder_shown;
    found->base = base_shown;
    // NTFS, FAT and exFAT take names of 255 UTF-16 units, which is never
    // fewer than 255 bytes of UTF-8.
    found->name_max = 255;
    return err;
}

int host_open_in_place(FILE **f)
{
    if (device == INVALID_HANDLE_VALUE) {
        *f = _wfopen(given_name, L"wb");
        return *f != nullptr ? 0 : errno;
    }
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(device), _O_WRONLY | _O_BINARY);
    *f = fd >= 0 ? _fdopen(fd, "wb") : nullptr;
    if (*f == nullptr && fd >= 0)
        _close(fd);
    else if (fd < 0)
        CloseHandle(device);
    device = INVALID_HANDLE_VALUE;
    return *f != nullptr ? 0 : ENOMEM;
}

int host_open_descriptor(int, FILE **) { return EBADF; }

// ---- The new file

static void mark_for_deletion(HANDLE handle, bool yes)
{
    FILE_DISPOSITION_INFO info;
    info.DeleteFile = yes ? TRUE : FALSE;
    SetFileInformationByHandle(handle, FileDispositionInfo, &info, sizeof info);
}

// The attributes that say what a file is for, which the new file takes from
// the old one before its first byte: hidden, system, temporary, not indexed.
// Its archive attribute is set, as any write sets it, since its content is
// new; a read-only file never gets this far. What ReplaceFileW gives it at
// the end (access rights, alternate streams, creation time, compression,
// encryption) is not given here.
static bool give_old_attributes(HANDLE handle)
{
    const DWORD kept = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_TEMPORARY |
                       FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
    // Times left at zero stay as they are.
    FILE_BASIC_INFO info = {};
    info.FileAttributes = (old_attributes & kept) | FILE_ATTRIBUTE_ARCHIVE;
    return SetFileInformationByHandle(handle, FileBasicInfo, &info, sizeof info) != 0;
}

int host_open_new(const char *hidden, const char *, FILE **f)
{
    if (!in_folder(hidden, hidden_name))
        return ENAMETOOLONG;
    const HANDLE handle = CreateFileW(hidden_name, GENERIC_WRITE | DELETE, SHARE_ALL, nullptr, CREATE_NEW,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        if (is_taken(error))
            return HOST_NAME_TAKEN;
        // A folder that takes no new file: the old file is written in place.
        if (found_way == HOST_REPLACE && (error == ERROR_ACCESS_DENIED || error == ERROR_WRITE_PROTECT))
            return HOST_CANNOT_STAND_IN;
        return errno_of(error);
    }
    // From here on, closing the handle removes the file.
    mark_for_deletion(handle, true);
    if (found_way == HOST_REPLACE && !give_old_attributes(handle)) {
        CloseHandle(handle);
        return HOST_CANNOT_STAND_IN;
    }
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_WRONLY | _O_BINARY);
    *f = fd >= 0 ? _fdopen(fd, "wb") : nullptr;
    if (*f == nullptr) {
        if (fd >= 0)
            _close(fd);
        else
            CloseHandle(handle);
        return ENOMEM;
    }
    new_file = *f;
    new_handle = handle;
    return 0;
}

// ---- Giving the file its name

// The old file's name for the moment it is replaced: hidden's with '~' for
// its last dot, ".NAME~XXXXXX" beside ".NAME.XXXXXX", as long as hidden's
// and so within the same limits, and never another run's hidden name.
static bool aside_name(const char *hidden, wchar_t *out)
{
    if (!in_folder(hidden, out))
        return false;
    wchar_t *dot = wcsrchr(out + folder_units, L'.');
    if (dot != nullptr)
        *dot = L'~';
    return true;
}

static bool exists(const wchar_t *name) { return GetFileAttributesW(name) != INVALID_FILE_ATTRIBUTES; }

// The line standard error gets for the old file's aside name that is left.
static void left_aside(const wchar_t *aside, const char *why, int err)
{
    static char shown[UTF8_MAX];
    WideCharToMultiByte(CP_UTF8, 0, shown_part(aside), -1, shown, UTF8_MAX, nullptr, nullptr);
    char reason[200];
    snprintf(reason, sizeof reason, "left behind: %s: %s", why, strerror(err));
    print_error(shown, reason);
}

// Whether file_name still holds the old file host_find decided on.
static bool holds_old_file()
{
    const HANDLE file = open_for_attributes(file_name);
    FILE_ID now;
    const bool same = file != INVALID_HANDLE_VALUE && file_id(file, &now, nullptr) && same_id(now, old_id);
    if (file != INVALID_HANDLE_VALUE)
        CloseHandle(file);
    return same;
}

// How many times more the name may be decided on again, in one commit,
// when what holds it keeps changing.
static int decisions_left;

// What holds file_name now, decided on again as host_find decides: 0 with
// found_way HOST_NEW (free again) or HOST_REPLACE (another file, whose
// attributes the new one is given); else the run fails, with what a plain
// open would be refused for, or EEXIST, and what is there is left as it is.
static int decide_again()
{
    static wchar_t decided[WIDE_MAX];
    if (decisions_left-- <= 0)
        return EEXIST;
    wcscpy(decided, file_name);
    int err = decide();
    if (err == 0 && wcscmp(decided, file_name) != 0) {
        // It leads elsewhere now.
        set_file_name(decided);
        err = EEXIST;
    } else if (err == 0 && found_way == HOST_IN_PLACE)
        err = EEXIST;
    else if (err == 0 && found_way == HOST_REPLACE && !give_old_attributes(new_handle))
        err = EEXIST;
    return err;
}

// Closes the hidden file, complete: it is no longer to be deleted.
static int close_hidden()
{
    mark_for_deletion(new_handle, false);
    hidden_closed = true;
    const int err = fclose(new_file) == 0 ? 0 : errno;
    new_file = nullptr;
    new_handle = INVALID_HANDLE_VALUE;
    return err;
}

// ReplaceFileW failed after moving the old file aside (its documented
// ERROR_UNABLE_TO_MOVE_REPLACEMENT_2, or whatever else left it there): the
// old file is put back under its name and the failure stands. Where that
// cannot be, the new file, which has taken what the old one is, takes the
// name instead and the old one goes. Where neither can, the old file stays
// aside, and standard error says where.
static int put_back(const wchar_t *aside, DWORD error)
{
    if (MoveFileExW(aside, file_name, 0))
        return errno_of(error);
    const int restore_err = errno_of(GetLastError());
    if (MoveFileExW(hidden_name, file_name, 0)) {
        hidden_closed = false;
        if (!DeleteFileW(aside))
            left_aside(aside, "it could not be removed", errno_of(GetLastError()));
        return 0;
    }
    left_aside(aside, "the old file, which could not take its name back", restore_err);
    return errno_of(error);
}

// The closed hidden file takes the old file's place through ReplaceFileW,
// which moves the old file aside under the name given, so that every
// failure it documents leaves both files under names that are known. An
// old file gone in the instant before leaves a new name, taken in one step.
static int replace_old_file(const wchar_t *aside)
{
    if (ReplaceFileW(file_name, hidden_name, aside, 0, nullptr, nullptr)) {
        hidden_closed = false;
        if (!DeleteFileW(aside))
            left_aside(aside, "it could not be removed", errno_of(GetLastError()));
        return 0;
    }
    DWORD error = GetLastError();
    if (exists(aside))
        return put_back(aside, error);
    if (error != ERROR_FILE_NOT_FOUND || exists(file_name))
        return errno_of(error);
    if (MoveFileExW(hidden_name, file_name, 0)) {
        hidden_closed = false;
        return 0;
    }
    error = GetLastError();
    return is_taken(error) ? EEXIST : errno_of(error);
}

// The file takes hidden, where output_file gives another hidden name than
// its own (the last one's aside name was taken).
static int take_hidden(const char *hidden)
{
    static wchar_t next[WIDE_MAX];
    if (!in_folder(hidden, next))
        return ENAMETOOLONG;
    if (wcscmp(next, hidden_name) == 0)
        return 0;
    if (!MoveFileExW(hidden_name, next, 0))
        return is_taken(GetLastError()) ? HOST_NAME_TAKEN : errno_of(GetLastError());
    wcscpy(hidden_name, next);
    return 0;
}

static int commit_new(const char *hidden);

// A replacement: the name must still hold the old file, else it is decided
// on again; ReplaceFileW would put the old file over whatever has its aside
// name, so that must be free.
static int commit_replacement(const char *hidden)
{
    static wchar_t aside[WIDE_MAX];
    if (!aside_name(hidden, aside))
        return ENAMETOOLONG;
    if (!holds_old_file()) {
        const int err = decide_again();
        if (err != 0)
            return err;
        if (found_way == HOST_NEW)
            return commit_new(hidden);
    }
    mark_for_deletion(new_handle, false);
    int err = take_hidden(hidden);
    if (err == 0 && exists(aside))
        err = HOST_NAME_TAKEN;
    if (err != 0) {
        mark_for_deletion(new_handle, true);
        return err;
    }
    // Windows would keep the old file's name until no handle is left on it.
    close_old_file();
    err = close_hidden();
    return err != 0 ? err : replace_old_file(aside);
}

// A new name: the file takes it in one step, still open, never over a file
// that appears meanwhile, which is then decided on again.
static int commit_new(const char *hidden)
{
    mark_for_deletion(new_handle, false);
    if (MoveFileExW(hidden_name, file_name, 0)) {
        wcscpy(hidden_name, file_name);
        const int err = close_hidden();
        // Not all of it landed: what facetor made goes.
        if (err != 0)
            return err;
        hidden_closed = false;
        return 0;
    }
    mark_for_deletion(new_handle, true);
    const DWORD error = GetLastError();
    if (!is_taken(error))
        return errno_of(error);
    const int err = decide_again();
    if (err != 0)
        return err;
    return found_way == HOST_NEW ? EEXIST : commit_replacement(hidden);
}

int host_commit(FILE *f, const char *hidden, const char *)
{
    if (f != new_file || new_file == nullptr)
        return fclose(f) == 0 ? 0 : errno;
    decisions_left = 3;
    return found_way == HOST_NEW ? commit_new(hidden) : commit_replacement(hidden);
}

int host_abandon(FILE *f)
{
    int err = 0;
    // A hidden file still marked for deletion goes as it closes.
    if (f != nullptr)
        fclose(f);
    if (hidden_closed && !DeleteFileW(hidden_name) && GetLastError() != ERROR_FILE_NOT_FOUND)
        err = errno_of(GetLastError());
    forget_found();
    return err;
}
