// The host on Windows: the arguments, the console and the output file.
//
// What this host does differently, and why:
// - main's arguments come in the ANSI code page, which cannot spell every
//   name: they are taken again from the UTF-16 command line as UTF-8, and
//   files are reached through the UTF-16 interfaces. An error line reaches a
//   console window in UTF-16.
// - No name stands for standard output: there are no descriptor names.
// - Whether a file may be written is asked by the open a plain open makes,
//   for writing, but creating and cutting nothing, so that nothing changes.
//   A device or a pipe (NUL, CON, nul.dxf, \\.\NUL) is written through that
//   open: a pipe opened twice would take two of its instances.
// - A link, a junction or a short 8.3 name is followed as a plain open
//   follows it: the file at its end is replaced in its own folder, and the
//   link stays (ReplaceFileW given the link would move the file aside for
//   good). Where Windows cannot say where a file is, it is written in place.
// - Only a file of the user's own with one link is replaced: a new file is
//   the user's, which would take another owner's file from them, and a file
//   of other links would lose them.
// - The hidden new file is marked for deletion until it is complete, so
//   that Ctrl-C, a crash or the end of the process remove it with its last
//   handle.
// - The new file takes the old one's attributes at once, and its name
//   through ReplaceFileW, which gives it the old file's access rights and
//   alternate streams. ReplaceFileW moves the old file aside for an
//   instant; its documented failures half way are undone here.
// - Windows tells files apart by a number, which a file made after the old
//   one is removed may be given again (Wine gives the inode's): the old
//   file is held open, for its attributes alone, until the last look.
//
// Names in UTF-16 are held in fixed buffers of WIDE_MAX units, the longest
// name Windows takes (32,767 units, with \\?\ in front) and its end; their
// UTF-8 forms, for messages, in buffers three bytes a unit.
#include "host.h"
#include "output_file.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include <fcntl.h>
#include <io.h>

#include <windows.h>
#include <aclapi.h>
#include <shellapi.h>

#include "console.h"
#include "output_name.h"

enum { WIDE_MAX = 32768, UTF8_MAX = 3 * WIDE_MAX, HIDDEN_MAX = 1024 };
// NTFS, FAT and exFAT take names of 255 UTF-16 units, which is never fewer
// than 255 bytes of UTF-8: the longest hidden name, in bytes.
enum { NAME_MAX_BYTES = 255 };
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

// ---- The output file

FILE *dxf;

enum WAY { IN_PLACE, NEW, REPLACE };
// Where a new file cannot stand in for the old one, which is then written in
// place: never an errno.
enum { CANNOT_STAND_IN = -1 };
// The open output file, from output_open to output_commit or output_abandon.
static struct {
    WAY way;
    // The name as given, for an open in place; where the file is, which is
    // the same name unless the name leads elsewhere; how many units of it
    // are its folder (with the separator); that folder and the file's name
    // in UTF-8, as messages show them.
    wchar_t given[WIDE_MAX], path[WIDE_MAX];
    size_t folder_units;
    char folder_shown[UTF8_MAX], base_shown[UTF8_MAX];
    // A replacement: the old file, held from the decision to the last look,
    // so that no file made meanwhile can take its number; and its
    // attributes.
    HANDLE old;
    DWORD old_attributes;
    // The hidden file: its name, in both forms; its handle while it is
    // marked for deletion; whether it is closed and unmarked, for
    // output_abandon to remove by name.
    wchar_t hidden[WIDE_MAX];
    char hidden_shown[HIDDEN_MAX];
    HANDLE hidden_handle;
    bool hidden_closed;
} out = {IN_PLACE, {}, {}, 0, {}, {}, INVALID_HANDLE_VALUE, 0, {}, {}, INVALID_HANDLE_VALUE, false};

// The C library's errno for a Windows error: what messages say, in its words.
static int errno_of(DWORD error)
{
    static const struct {
        DWORD error;
        int err;
    } table[] = {
        {ERROR_FILE_EXISTS, EEXIST},         {ERROR_ALREADY_EXISTS, EEXIST},
        {ERROR_ACCESS_DENIED, EACCES},       {ERROR_SHARING_VIOLATION, EACCES},
        {ERROR_UNABLE_TO_REMOVE_REPLACED, EACCES}, {ERROR_WRITE_PROTECT, EROFS},
        {ERROR_FILE_NOT_FOUND, ENOENT},      {ERROR_PATH_NOT_FOUND, ENOENT},
        {ERROR_DISK_FULL, ENOSPC},           {ERROR_HANDLE_DISK_FULL, ENOSPC},
        {ERROR_TOO_MANY_OPEN_FILES, EMFILE}, {ERROR_NOT_ENOUGH_MEMORY, ENOMEM},
        {ERROR_OUTOFMEMORY, ENOMEM},         {ERROR_FILENAME_EXCED_RANGE, ENAMETOOLONG},
    };
    for (const auto &entry : table)
        if (entry.error == error)
            return entry.err;
    return EIO;
}

static int last_errno() { return errno_of(GetLastError()); }

static void close_handle(HANDLE &handle)
{
    if (handle != INVALID_HANDLE_VALUE)
        CloseHandle(handle);
    handle = INVALID_HANDLE_VALUE;
}

// A name in the file's folder, given in UTF-8, into out (WIDE_MAX units).
static bool in_folder(const char *leaf, wchar_t *wide)
{
    wmemcpy(wide, out.path, out.folder_units);
    return MultiByteToWideChar(CP_UTF8, 0, leaf, -1, wide + out.folder_units,
                               static_cast<int>(WIDE_MAX - out.folder_units)) > 0;
}

// The file is at where: its folder and name, as shown, follow. A final
// path's \\?\ in front of a drive letter is not shown. The folder ends
// after its last separator, '\\' as well as '/', or a drive's colon.
static void set_path(const wchar_t *where)
{
    wcscpy(out.path, where);
    out.folder_units = 0;
    for (size_t i = 0; where[i] != L'\0'; i++)
        if (where[i] == L'/' || where[i] == L'\\' || (i == 1 && where[i] == L':'))
            out.folder_units = i + 1;
    const bool drive = wcsncmp(where, L"\\\\?\\", 4) == 0 && where[4] != L'\0' && where[5] == L':';
    const wchar_t *shown = drive ? where + 4 : where;
    const int units = static_cast<int>(where + out.folder_units - shown);
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, shown, units, out.folder_shown, UTF8_MAX - 1, nullptr, nullptr);
    out.folder_shown[bytes > 0 ? bytes : 0] = '\0';
    WideCharToMultiByte(CP_UTF8, 0, where + out.folder_units, -1, out.base_shown, UTF8_MAX, nullptr, nullptr);
}

// The final path of what handle is open on, into wide (WIDE_MAX units).
static bool final_path(HANDLE handle, wchar_t *wide)
{
    const DWORD units = GetFinalPathNameByHandleW(handle, wide, WIDE_MAX, FILE_NAME_NORMALIZED);
    return units > 0 && units < WIDE_MAX;
}

// Where the file open on handle is: the name's own path if its folder's
// final path and its base make the file's final path (which keeps messages
// in the user's spelling), else the file's final path (the name led
// elsewhere). False where Windows cannot say.
static bool locate(HANDLE file, wchar_t *where)
{
    static wchar_t folder[WIDE_MAX];
    wmemcpy(folder, out.path, out.folder_units);
    wcscpy(folder + out.folder_units, out.folder_units == 0 ? L"." : L"");
    HANDLE folder_handle =
        CreateFileW(folder, FILE_READ_ATTRIBUTES, SHARE_ALL, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    const bool found = folder_handle != INVALID_HANDLE_VALUE && final_path(folder_handle, folder) &&
                       final_path(file, where);
    close_handle(folder_handle);
    const size_t units = wcslen(folder);
    if (!found || units + 1 + wcslen(out.path + out.folder_units) >= WIDE_MAX)
        return false;
    wcscpy(folder + units, units > 0 && folder[units - 1] != L'\\' ? L"\\" : L"");
    wcscat(folder, out.path + out.folder_units);
    if (CompareStringOrdinal(folder, -1, where, -1, TRUE) == CSTR_EQUAL)
        wcscpy(where, out.path);
    return true;
}

// name, opened for its attributes and owner, and for access, following no
// link at its end; with no access more, it keeps no other program from
// anything.
static HANDLE open_to_look(const wchar_t *name, DWORD access)
{
    return CreateFileW(name, FILE_READ_ATTRIBUTES | READ_CONTROL | access, SHARE_ALL, nullptr, OPEN_EXISTING,
                       FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

// Whether the file open on handle is the one info tells of.
static bool same_file(const BY_HANDLE_FILE_INFORMATION &info, HANDLE handle)
{
    BY_HANDLE_FILE_INFORMATION now;
    return handle != INVALID_HANDLE_VALUE && GetFileInformationByHandle(handle, &now) &&
           now.dwVolumeSerialNumber == info.dwVolumeSerialNumber && now.nFileIndexHigh == info.nFileIndexHigh &&
           now.nFileIndexLow == info.nFileIndexLow;
}

// Holds the file at where, which must be the one the probe found (info), a
// regular file (a disk that is not a file, as Wine shows a block device,
// has no attributes at its name) with one link, which ReplaceFileW can move
// aside: a program that holds it without letting it be removed keeps it in
// place, though it lets a plain open write it.
static bool hold_old_file(const BY_HANDLE_FILE_INFORMATION &info, const wchar_t *where)
{
    const DWORD at_name = GetFileAttributesW(where);
    if (at_name == INVALID_FILE_ATTRIBUTES || (at_name & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) != 0 ||
        info.nNumberOfLinks != 1)
        return false;
    HANDLE movable = open_to_look(where, DELETE);
    const bool can_move = same_file(info, movable);
    close_handle(movable);
    out.old_attributes = info.dwFileAttributes;
    out.old = open_to_look(where, 0);
    if (can_move && same_file(info, out.old))
        return true;
    close_handle(out.old);
    return false;
}

// dxf, as a stream on handle, which is closed where it cannot be made.
static int stream_on(HANDLE handle)
{
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_WRONLY | _O_BINARY);
    dxf = fd >= 0 ? _fdopen(fd, "wb") : nullptr;
    if (dxf == nullptr && fd >= 0)
        _close(fd);
    else if (fd < 0)
        CloseHandle(handle);
    return dxf != nullptr ? 0 : ENOMEM;
}

// Decides how out.path is written, from one open of it for writing as a
// plain open opens an existing file, which creates and cuts nothing: a file
// this user may not write (read only, held by another program without
// sharing) is refused as a plain open refuses it. A device or a pipe is
// opened in place then.
static int decide()
{
    HANDLE file = CreateFileW(out.path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        if (error != ERROR_FILE_NOT_FOUND)
            return errno_of(error);
        // Something a plain open does not find, but which is there (a
        // link that leads to nothing): the open in place makes what it
        // names. Wine shows no such link of the file system below it.
        out.way = GetFileAttributesW(out.path) == INVALID_FILE_ATTRIBUTES ? NEW : IN_PLACE;
        return 0;
    }
    static wchar_t where[WIDE_MAX];
    if (GetFileType(file) != FILE_TYPE_DISK)
        return stream_on(file);
    // The probe lets others do no more than a plain open does (it does not
    // let them remove the file), so it is closed before the file is held.
    BY_HANDLE_FILE_INFORMATION info;
    const bool found = locate(file, where) && GetFileInformationByHandle(file, &info);
    CloseHandle(file);
    if (found && hold_old_file(info, where)) {
        out.way = REPLACE;
        set_path(where);
    }
    return 0;
}

bool output_is_standard_output(const char *) { return false; }

static void mark_for_deletion(bool yes)
{
    FILE_DISPOSITION_INFO info;
    info.DeleteFile = yes ? TRUE : FALSE;
    SetFileInformationByHandle(out.hidden_handle, FileDispositionInfo, &info, sizeof info);
}

// Whether the two files have one owner. The hidden file has the owner every
// new file of this user's gets, and ReplaceFileW gives it no other: only
// where the old file has that owner too does it keep its owner.
static bool same_owner(HANDLE a, HANDLE b)
{
    PSID owner_a, owner_b;
    PSECURITY_DESCRIPTOR sd_a = nullptr, sd_b = nullptr;
    const bool same =
        GetSecurityInfo(a, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner_a, nullptr, nullptr, nullptr, &sd_a) ==
            ERROR_SUCCESS &&
        GetSecurityInfo(b, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner_b, nullptr, nullptr, nullptr, &sd_b) ==
            ERROR_SUCCESS &&
        EqualSid(owner_a, owner_b);
    LocalFree(sd_a);
    LocalFree(sd_b);
    return same;
}

// The attributes that say what a file is for, which the new file takes from
// the old one before its first byte: hidden, system, temporary, not indexed.
// Its archive attribute is set, as any write sets it, since its content is
// new; a read-only file never gets this far. What ReplaceFileW gives it at
// the end (access rights, alternate streams, creation time, compression,
// encryption) is not given here. Times left at zero stay as they are.
static bool stands_in_for_old()
{
    const DWORD kept =
        FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
    FILE_BASIC_INFO info = {};
    info.FileAttributes = (out.old_attributes & kept) | FILE_ATTRIBUTE_ARCHIVE;
    return same_owner(out.old, out.hidden_handle) &&
           SetFileInformationByHandle(out.hidden_handle, FileBasicInfo, &info, sizeof info);
}

// The new file, under a hidden name picked until one is free, marked for
// deletion from the first instant. CANNOT_STAND_IN where it cannot stand in
// for the old file (a folder that takes no new file, or what the old file
// is cannot be given), and nothing is left of it.
static int open_hidden()
{
    for (int attempt = 0; out.hidden_handle == INVALID_HANDLE_VALUE; attempt++) {
        output_hidden_name(out.base_shown, NAME_MAX_BYTES, out.hidden_shown, sizeof out.hidden_shown);
        if (!in_folder(out.hidden_shown, out.hidden))
            return ENAMETOOLONG;
        out.hidden_handle = CreateFileW(out.hidden, GENERIC_WRITE | DELETE | READ_CONTROL, SHARE_ALL, nullptr,
                                        CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        const DWORD error = GetLastError();
        if (out.hidden_handle != INVALID_HANDLE_VALUE)
            break;
        if (out.way == REPLACE && (error == ERROR_ACCESS_DENIED || error == ERROR_WRITE_PROTECT))
            return CANNOT_STAND_IN;
        if ((error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) || attempt == 100)
            return errno_of(error);
    }
    mark_for_deletion(true);
    if (out.way == REPLACE && !stands_in_for_old()) {
        close_handle(out.hidden_handle);
        return CANNOT_STAND_IN;
    }
    const int err = stream_on(out.hidden_handle);
    if (err != 0)
        out.hidden_handle = INVALID_HANDLE_VALUE;
    return err;
}

int output_open(const char *name)
{
    output_abandon();
    if (MultiByteToWideChar(CP_UTF8, 0, name, -1, out.given, WIDE_MAX) <= 0)
        return ENAMETOOLONG;
    set_path(out.given);
    out.way = IN_PLACE;
    // A name that ends in a separator names a folder: opened as it is.
    int err = out.path[out.folder_units] != L'\0' ? decide() : 0;
    if (err == 0 && out.way != IN_PLACE)
        err = open_hidden();
    if (err == CANNOT_STAND_IN) {
        close_handle(out.old);
        out.way = IN_PLACE;
        err = 0;
    }
    if (err == 0 && dxf == nullptr) {
        dxf = _wfopen(out.given, L"wb");
        err = dxf != nullptr ? 0 : errno;
    }
    // The writer hands over whole buffers, which the stream passes on as
    // they come.
    if (err == 0)
        setvbuf(dxf, nullptr, _IONBF, 0);
    return err;
}

int output_write(const char *text, size_t n)
{
    return fwrite(text, 1, n, dxf) == n ? 0 : (errno != 0 ? errno : EIO);
}

// ---- Giving the file its name

// Closes the hidden file, complete: it is no longer to be deleted.
static int close_hidden()
{
    mark_for_deletion(false);
    out.hidden_closed = true;
    const int err = fclose(dxf) == 0 ? 0 : errno;
    dxf = nullptr;
    out.hidden_handle = INVALID_HANDLE_VALUE;
    return err;
}

// The line standard error gets for the old file's aside name that is left:
// it could not be removed (why null, with the error err), or why else.
static void left_aside(const char *aside, const char *why, int err)
{
    static char line[UTF8_MAX + 400];
    flush_console();
    host_error_line(output_left_behind(out.folder_shown, aside, why, err, line, sizeof line));
}

// ReplaceFileW failed after moving the old file aside (its documented
// ERROR_UNABLE_TO_MOVE_REPLACEMENT_2, or whatever else left it there): the
// old file is put back under its name and the failure stands. Where that
// cannot be, the new file, which has taken what the old one is, takes the
// name instead and the old one goes. Where neither can, the old file stays
// aside, and standard error says where.
static int put_back(const wchar_t *aside, const char *aside_shown, DWORD error)
{
    if (MoveFileExW(aside, out.path, 0))
        return errno_of(error);
    const int restore_err = last_errno();
    if (MoveFileExW(out.hidden, out.path, 0)) {
        out.hidden_closed = false;
        if (!DeleteFileW(aside))
            left_aside(aside_shown, nullptr, last_errno());
        return 0;
    }
    left_aside(aside_shown, "the old file, which could not take its name back", restore_err);
    return errno_of(error);
}

// A replacement: the name must still hold the old file. ReplaceFileW moves
// the old file aside under a name given, ".NAME~XXXXXX" beside the hidden
// ".NAME.XXXXXX", never another run's hidden name, so that every failure it
// documents leaves both files under names that are known; it would put the
// old file over whatever has that name, so that must be free.
static int commit_replacement()
{
    static wchar_t aside[WIDE_MAX];
    char aside_shown[HIDDEN_MAX];
    BY_HANDLE_FILE_INFORMATION old;
    HANDLE now = open_to_look(out.path, 0);
    const bool holds_old = GetFileInformationByHandle(out.old, &old) && same_file(old, now);
    close_handle(now);
    if (!holds_old)
        return EEXIST;
    for (int attempt = 0;; attempt++) {
        output_hidden_name(out.base_shown, NAME_MAX_BYTES, aside_shown, sizeof aside_shown);
        *strrchr(aside_shown, '.') = '~';
        if (!in_folder(aside_shown, aside))
            return ENAMETOOLONG;
        if (GetFileAttributesW(aside) == INVALID_FILE_ATTRIBUTES)
            break;
        if (attempt == 100)
            return EEXIST;
    }
    // Windows would keep the old file's name until no handle is left on it.
    close_handle(out.old);
    const int err = close_hidden();
    if (err != 0)
        return err;
    if (ReplaceFileW(out.path, out.hidden, aside, 0, nullptr, nullptr)) {
        out.hidden_closed = false;
        if (!DeleteFileW(aside))
            left_aside(aside_shown, nullptr, last_errno());
        return 0;
    }
    const DWORD error = GetLastError();
    return GetFileAttributesW(aside) != INVALID_FILE_ATTRIBUTES ? put_back(aside, aside_shown, error)
                                                                  : errno_of(error);
}

int output_commit()
{
    if (out.way == IN_PLACE) {
        const int err = fclose(dxf) == 0 ? 0 : errno;
        dxf = nullptr;
        return err;
    }
    if (out.way == REPLACE)
        return commit_replacement();
    // A new name: the file takes it in one step, still open, never over a
    // file that appears meanwhile.
    mark_for_deletion(false);
    if (!MoveFileExW(out.hidden, out.path, 0)) {
        const int err = last_errno();
        mark_for_deletion(true);
        return err;
    }
    wcscpy(out.hidden, out.path);
    const int err = close_hidden();
    // Not all of it landed: what facetor made goes.
    if (err == 0)
        out.hidden_closed = false;
    return err;
}

void output_abandon()
{
    // A hidden file still marked for deletion goes as it closes.
    if (dxf != nullptr)
        fclose(dxf);
    dxf = nullptr;
    if (out.hidden_closed && !DeleteFileW(out.hidden) && GetLastError() != ERROR_FILE_NOT_FOUND) {
        static char line[UTF8_MAX + 400];
        flush_console();
        host_error_line(output_left_behind(out.folder_shown, out.hidden_shown, nullptr, last_errno(), line, sizeof line));
    }
    close_handle(out.old);
    out.hidden_handle = INVALID_HANDLE_VALUE;
    out.hidden_closed = false;
}
