// The host layer on Windows.
//
// What this host does differently: main's arguments come in the ANSI code
// page, which cannot spell every name, so they are taken again from the
// UTF-16 command line as UTF-8, and every file is opened through the UTF-16
// interfaces; an error line reaches a console window in UTF-16. Symbolic
// links are not followed (the name itself is replaced), there are no
// descriptor names, and a read-only file is one that may not be written. The
// hidden new file is marked for deletion from the moment it is made until it
// is complete, so that Ctrl-C, a crash or the end of the process remove it:
// Windows deletes it when its last handle closes. A replaced file keeps what
// it is: the new file is given its attributes at once, and takes its name
// through ReplaceFileW, which gives it the old file's access rights and
// alternate streams.
#include "host.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <windows.h>
#include <shellapi.h>

#include "console.h"

// ---- Arguments and console

void host_start(int &argc, char **&argv)
{
    int n = 0;
    wchar_t **wide = CommandLineToArgvW(GetCommandLineW(), &n);
    if (wide == nullptr)
        return;
    static std::vector<std::string> text(static_cast<size_t>(n));
    static std::vector<char *> args(static_cast<size_t>(n) + 1, nullptr);
    for (int i = 0; i < n; i++) {
        int len = WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, nullptr, 0, nullptr, nullptr);
        text[i].resize(len > 0 ? static_cast<size_t>(len) : 1u);
        WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, &text[i][0], len, nullptr, nullptr);
        args[i] = &text[i][0];
    }
    LocalFree(wide);
    argc = n;
    argv = args.data();
}

// A console window is given the line in UTF-16, which it shows as it is;
// a file or a pipe gets it in UTF-8.
void host_error_line(const char *text)
{
    const std::string line = std::string(text) + "\n";
    HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
    DWORD mode;
    int len = MultiByteToWideChar(CP_UTF8, 0, line.c_str(), -1, nullptr, 0);
    if (GetConsoleMode(err, &mode) && len > 1) {
        std::wstring wide(static_cast<size_t>(len), L'\0');
        MultiByteToWideChar(CP_UTF8, 0, line.c_str(), -1, &wide[0], len);
        DWORD written;
        WriteConsoleW(err, wide.c_str(), static_cast<DWORD>(len - 1), &written, nullptr);
    } else {
        fputs(line.c_str(), stderr);
        fflush(stderr);
    }
}

// ---- What a name is

// The UTF-16 form of a UTF-8 name, for the interfaces that reach every name
// Windows allows; empty where the name is not UTF-8.
static std::wstring wide(const char *utf8)
{
    int len = MultiByteToWideChar(CP_UTF8, 0, utf8, -1, nullptr, 0);
    std::wstring w(len > 0 ? static_cast<size_t>(len) : 1u, L'\0');
    if (len > 0)
        MultiByteToWideChar(CP_UTF8, 0, utf8, -1, &w[0], len);
    w.resize(wcslen(w.c_str()));
    return w;
}

// There are no descriptor names here (host_look gives none), so no name
// stands for standard output.
bool host_is_standard_output(int) { return false; }

// Where the last part of a name begins: after its last separator, '\\' as
// well as '/'.
static size_t base_at(const char *name)
{
    size_t at = 0;
    for (size_t i = 0; name[i] != '\0'; i++)
        if (name[i] == '/' || name[i] == '\\')
            at = i + 1;
    return at;
}

// What host_look found: the name as given (links are not followed, so the
// name itself is replaced), its directory as the name spells it, and its
// last part. Every later step goes by those names.
static std::string looked, looked_dir, looked_base;

// The name of a file in the looked-up name's directory.
static std::wstring in_dir(const char *name) { return wide((looked_dir + name).c_str()); }

// A read-only file, or one another program holds without sharing, is
// refused here as it would be when written.
int host_look(const char *name, HOST_FILE *file)
{
    *file = HOST_FILE{};
    file->descriptor = -1;
    file->name_max = 255;
    looked = name;
    const size_t at = base_at(name);
    looked_dir.assign(name, at);
    looked_base.assign(name + at);
    file->dir_shown = looked_dir.c_str();
    file->base = looked_base.c_str();
    // A name that ends in a separator names a folder: opened as it is, it
    // is refused.
    struct _stat64 st;
    if (looked_base.empty()) {
        file->kind = HOST_OTHER;
        return 0;
    }
    const std::wstring w = wide(name);
    if (_wstat64(w.c_str(), &st) != 0) {
        file->kind = errno == ENOENT ? HOST_NOTHING : HOST_OTHER;
        return 0;
    }
    file->kind = (st.st_mode & _S_IFMT) == _S_IFREG ? HOST_REGULAR : HOST_OTHER;
    if (file->kind != HOST_REGULAR)
        return 0;
    // No owners here: a new file always stands in for the old one.
    file->users_own = file->users_group = file->gives_away = true;
    const int fd = _wopen(w.c_str(), _O_WRONLY | _O_APPEND | _O_BINARY);
    if (fd < 0)
        file->may_write = errno;
    else
        _close(fd);
    return 0;
}

int host_look_again(HOST_FILE *file)
{
    const std::string name = looked;
    return host_look(name.c_str(), file);
}

unsigned host_seed() { return static_cast<unsigned>(GetCurrentProcessId()) ^ GetTickCount(); }

// ---- Writing

int host_open_in_place(FILE **f)
{
    *f = _wfopen(wide(looked.c_str()).c_str(), L"wb");
    return *f != nullptr ? 0 : errno;
}

int host_open_descriptor(int, FILE **) { return EBADF; }

int host_open_unnamed(unsigned, FILE **) { return ENOTSUP; }

int host_name_unnamed(FILE *, const char *) { return ENOTSUP; }

// The hidden file, while it is marked for deletion.
static HANDLE doomed = INVALID_HANDLE_VALUE;

static void mark_for_deletion(HANDLE h, bool yes)
{
    FILE_DISPOSITION_INFO info;
    info.DeleteFile = yes ? TRUE : FALSE;
    SetFileInformationByHandle(h, FileDispositionInfo, &info, sizeof info);
}

static int errno_of(DWORD why)
{
    switch (why) {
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

int host_open_hidden(const char *hidden, unsigned, const char *, FILE **f)
{
    HANDLE h = CreateFileW(in_dir(hidden).c_str(), GENERIC_WRITE | DELETE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return errno_of(GetLastError());
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_WRONLY | _O_BINARY);
    *f = fd >= 0 ? _fdopen(fd, "wb") : nullptr;
    if (*f == nullptr) {
        if (fd >= 0)
            _close(fd);
        else
            CloseHandle(h);
        _wunlink(in_dir(hidden).c_str());
        return ENOMEM;
    }
    mark_for_deletion(h, true);
    doomed = h;
    return 0;
}

// The attributes that say what a file is for, which the new file takes from
// the old one before its first byte: hidden, system, temporary, not indexed.
// Its archive attribute is set, as any write sets it, since its content is
// new; a read-only file never gets this far. What ReplaceFileW gives it at
// the end (access rights, alternate streams, creation time, compression,
// encryption) is not given here.
int host_carry_over(FILE *f)
{
    const DWORD kept = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_TEMPORARY |
                       FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
    const DWORD old = GetFileAttributesW(wide(looked.c_str()).c_str());
    if (old == INVALID_FILE_ATTRIBUTES)
        return errno_of(GetLastError());
    // Times left at zero stay as they are.
    FILE_BASIC_INFO info = {};
    info.FileAttributes = (old & kept) | FILE_ATTRIBUTE_ARCHIVE;
    const HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(f)));
    if (!SetFileInformationByHandle(h, FileBasicInfo, &info, sizeof info))
        return errno_of(GetLastError());
    return 0;
}

// A complete hidden file is no longer to be deleted when it closes.
int host_close(FILE *f)
{
    if (doomed != INVALID_HANDLE_VALUE && reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(f))) == doomed) {
        mark_for_deletion(doomed, false);
        doomed = INVALID_HANDLE_VALUE;
    }
    return fclose(f) == 0 ? 0 : errno;
}

// The name the old file has for the moment it is replaced: from's with '~'
// for its last dot, ".NAME~XXXXXX" beside ".NAME.XXXXXX", as long as from's
// and so within the same limits, and never another run's hidden name.
static std::string aside_name(const char *from)
{
    std::string aside(from);
    const size_t dot = aside.rfind('.');
    if (dot == std::string::npos || dot < base_at(from))
        aside += '~';
    else
        aside[dot] = '~';
    return aside;
}

// The line standard error gets for the old file's aside name that is left.
static void left_aside(const std::string &aside, const char *why, int err)
{
    char reason[200];
    snprintf(reason, sizeof reason, "left behind: %s: %s", why, strerror(err));
    print_error(aside.c_str(), reason);
}

static bool exists(const std::wstring &name) { return GetFileAttributesW(name.c_str()) != INVALID_FILE_ATTRIBUTES; }

// ReplaceFileW failed after moving the old file aside (its documented
// ERROR_UNABLE_TO_MOVE_REPLACEMENT_2, or whatever else left it there): the
// old file is put back under its name and the failure stands. Where that
// cannot be, the new file, which has taken what the old one is, takes the
// name instead and the old one goes. Where neither can, the old file stays
// aside, and standard error says where.
static int put_back(const std::wstring &source, const std::wstring &name, const std::string &aside,
                    DWORD why)
{
    const std::wstring backup = wide(aside.c_str());
    if (MoveFileExW(backup.c_str(), name.c_str(), 0))
        return errno_of(why);
    const int restore = errno_of(GetLastError());
    if (MoveFileExW(source.c_str(), name.c_str(), 0)) {
        if (!DeleteFileW(backup.c_str()))
            left_aside(aside, "it could not be removed", errno_of(GetLastError()));
        return 0;
    }
    left_aside(aside, "the old file, which could not take its name back", restore);
    return errno_of(why);
}

// MoveFileExW without leave to replace refuses a name that is taken.
int host_take_name(const char *from, const char *to)
{
    return MoveFileExW(in_dir(from).c_str(), in_dir(to).c_str(), 0) ? 0 : errno_of(GetLastError());
}

// Puts from in the place of to. Where to is a file, ReplaceFileW gives from
// what that file is (its access rights, alternate streams and creation time
// among them) and moves the old file aside, under a name given here, for the
// moment from takes its name: so every failure it documents leaves both
// files under names that are known. Where to is nothing, from is moved there
// in one step, never over a file that appears meanwhile, which is then
// replaced in turn.
int host_replace(const char *from, const char *to)
{
    const std::wstring source = in_dir(from), name = in_dir(to);
    const std::string aside = looked_dir + aside_name(from);
    const std::wstring backup = wide(aside.c_str());
    for (int attempt = 0; attempt < 3; attempt++) {
        const DWORD there = GetFileAttributesW(name.c_str());
        if (there == INVALID_FILE_ATTRIBUTES) {
            DWORD why = GetLastError();
            if (why != ERROR_FILE_NOT_FOUND)
                return errno_of(why);
            if (MoveFileExW(source.c_str(), name.c_str(), 0))
                return 0;
            why = GetLastError();
            if (why != ERROR_ALREADY_EXISTS && why != ERROR_FILE_EXISTS)
                return errno_of(why);
            continue;
        }
        if ((there & FILE_ATTRIBUTE_DIRECTORY) != 0)
            return EISDIR;
        // ReplaceFileW would put the old file over whatever has that name.
        if (exists(backup))
            return EEXIST;
        if (ReplaceFileW(name.c_str(), source.c_str(), backup.c_str(), 0, nullptr, nullptr)) {
            if (!DeleteFileW(backup.c_str()))
                left_aside(aside, "it could not be removed", errno_of(GetLastError()));
            return 0;
        }
        const DWORD why = GetLastError();
        if (exists(backup))
            return put_back(source, name, aside, why);
        // Every other failure leaves both files under their own names; the
        // old one may have gone meanwhile, and then from takes a new name.
        if (why != ERROR_FILE_NOT_FOUND || exists(name))
            return errno_of(why);
    }
    return EEXIST;
}

int host_remove(const char *name)
{
    return _wunlink(in_dir(name).c_str()) == 0 || errno == ENOENT ? 0 : errno;
}

void host_hold_signals() {}
void host_release_signals() {}
void host_forget() {}
