// A file's attributes on Windows, for the checks of the Windows build: what
// a file is, as Windows itself tells it.
//
//   file_attributes NAME        prints NAME's attributes, a hexadecimal number
//   file_attributes NAME HEX    gives NAME the attributes HEX
//   file_attributes NAME hold   holds NAME open for reading, letting others
//                               only read it, says "held", and lets it go
//                               at the end of its standard input
//   file_attributes NAME hold-writable   the same, letting others read and
//                               write it, but not remove it
#include <cstdio>
#include <cwchar>

#include <windows.h>
#include <shellapi.h>

int main()
{
    int argc = 0;
    wchar_t **argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (argv == nullptr || (argc != 2 && argc != 3)) {
        fputs("usage: file_attributes NAME [HEX | hold | hold-writable]\n", stderr);
        return 2;
    }
    const bool writable = argc == 3 && wcscmp(argv[2], L"hold-writable") == 0;
    if (argc == 3 && (writable || wcscmp(argv[2], L"hold") == 0)) {
        const DWORD share = writable ? FILE_SHARE_READ | FILE_SHARE_WRITE : FILE_SHARE_READ;
        const HANDLE held = CreateFileW(argv[1], GENERIC_READ, share, nullptr, OPEN_EXISTING, 0, nullptr);
        if (held == INVALID_HANDLE_VALUE) {
            fprintf(stderr, "file_attributes: cannot hold: error %lu\n", GetLastError());
            return 1;
        }
        puts("held");
        fflush(stdout);
        while (getchar() != EOF) {
        }
        CloseHandle(held);
        return 0;
    }
    if (argc == 3) {
        if (!SetFileAttributesW(argv[1], wcstoul(argv[2], nullptr, 16))) {
            fprintf(stderr, "file_attributes: cannot set: error %lu\n", GetLastError());
            return 1;
        }
        return 0;
    }
    const DWORD attributes = GetFileAttributesW(argv[1]);
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        fprintf(stderr, "file_attributes: cannot read: error %lu\n", GetLastError());
        return 1;
    }
    printf("%lx\n", attributes);
    return 0;
}
