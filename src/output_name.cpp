// The hidden names and the "left behind" line, shared by every host.
#include "output_name.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "console.h"

char *output_hidden_name(const char *base, size_t name_max, char *out, size_t size)
{
    // Stirred at first by the clock and by where the stack is, so that two
    // runs at once start from different names; a name taken is only tried
    // again. (A plain static: one set by a call would need the C++ runtime's
    // guard.)
    static unsigned seed, stirred;
    if (stirred == 0) {
        seed ^= static_cast<unsigned>(time(nullptr)) ^ static_cast<unsigned>(clock()) ^
                static_cast<unsigned>(reinterpret_cast<uintptr_t>(&base));
        stirred = 1;
    }
    static const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    char suffix[8] = ".";
    for (int i = 1; i < 7; i++) {
        seed = seed * 1103515245u + 12345u;
        suffix[i] = digits[(seed >> 16) % 36];
    }
    const size_t limit = name_max < size ? name_max : size - 1;
    const size_t room = limit > 1 + 7 ? limit - 1 - 7 : 0;
    size_t keep = strlen(base);
    if (keep > room) {
        keep = room;
        while (keep > 0 && (static_cast<unsigned char>(base[keep]) & 0xC0) == 0x80)
            keep--;
    }
    snprintf(out, size, ".%.*s%s", static_cast<int>(keep), base, suffix);
    return out;
}

char *output_left_behind(const char *dir_shown, const char *hidden, const char *why, int err, char *line,
                         size_t size)
{
    static char shown[4096], quoted[4096];
    snprintf(shown, sizeof shown, "%s%s", dir_shown, hidden);
    snprintf(line, size, "facetor: %s: left behind: %s%s%s", quote_name(shown, quoted, sizeof quoted),
             why != nullptr ? why : "it could not be removed", err != 0 ? ": " : "", err != 0 ? strerror(err) : "");
    return line;
}
