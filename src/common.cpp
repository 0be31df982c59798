// Byte-order probe and text helpers.
#include "common.h"

#include <cstring>

#include "log.h"

// Logs the host's byte order and provides a bounded string copy; the two share no state.
static const char kLogModule[] = "common";

// ---- Byte order ----------------------------------------------------------

int probe_endianness()
{
    uint32_t one = 1;
    uint8_t first;
    // The lowest-addressed byte of 1 is 1 only on a little-endian host.
    memcpy(&first, &one, 1);
    LOGI_LINE(first == 1 ? "xiaoduan" : "daduan");
    return 0;
}

// ---- Text helpers --------------------------------------------------------

size_t text_copy(char *dst, const char *src, size_t size)
{
    size_t len = strlen(src);
    // Leaves before size - 1 could wrap around to a huge bound.
    if (size == 0)
        return len;
    // With size 4, "abcdef" is stored as "abc" and 6 is returned.
    size_t n = len < size - 1 ? len : size - 1;
    memcpy(dst, src, n);
    dst[n] = '\0';
    return len;
}
