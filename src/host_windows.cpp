// The host layer on Windows.
//
// What this host does differently: main's arguments come in the ANSI code
// page, which cannot spell every name, so they are taken again from the
// UTF-16 command line as UTF-8, and every file is opened through the UTF-16
// interfaces; an error line reaches a console window in UTF-16. Symbolic
// links are not followed (the name itself is replaced), there are no
// descriptor names, owners or extended attributes to carry over, and a
// read-only file is one that may not be written. The hidden new file is
// marked for deletion from the moment it is made until it is complete, so
// that Ctrl-C, a crash or the end of the process remove it: Windows deletes
// it when its last handle closes.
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

size_t host_base_at(const char *name)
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
    const size_t at = host_base_at(name);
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
    if (_wstat64(wide(name).c_str(), &st) != 0) {
        file->kind = errno == ENOENT ? HOST_NOTHING : HOST_OTHER;
        return 0;
    }
    file->kind = (st.st_mode & _S_IFMT) == _S_IFREG ? HOST_REGULAR : HOST_OTHER;
    if (file->kind != HOST_REGULAR)
        return 0;
    // No owners here: a new file always stands in for the old one.
    file->users_own = file->users_group = file->gives_away = true;
    const int fd = _wopen(wide(name).c_str(), _O_WRONLY | _O_APPEND | _O_BINARY);
    if (fd < 0)
        file->may_write = errno;
    else
        _close(fd);
    return 0;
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

// Nothing is carried over on this host: the new file has the attributes and
// the access rights its folder gives a new file, as the manual says.
int host_carry_over(FILE *) { return 0; }

// A complete hidden file is no longer to be deleted when it closes.
int host_close(FILE *f)
{
    if (doomed != INVALID_HANDLE_VALUE && reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(f))) == doomed) {
        mark_for_deletion(doomed, false);
        doomed = INVALID_HANDLE_VALUE;
    }
    return fclose(f) == 0 ? 0 : errno;
}

// Replaces to by from in one step, as rename does on POSIX.
int host_replace(const char *from, const char *to)
{
    if (MoveFileExW(in_dir(from).c_str(), in_dir(to).c_str(), MOVEFILE_REPLACE_EXISTING))
        return 0;
    return errno_of(GetLastError());
}

int host_remove(const char *name)
{
    return _wunlink(in_dir(name).c_str()) == 0 || errno == ENOENT ? 0 : errno;
}

void host_hold_signals() {}
void host_release_signals() {}
void host_forget() {}
