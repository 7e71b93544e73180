/*
 * Loops over Linux getrandom until the buffer is full; on other systems only a request for zero
 * bytes succeeds.
 */
#include "support/secure_random.h"

#include <cerrno>

#if defined(__linux__)
#include <sys/random.h>
#endif

namespace mivo::support {

bool FillSecureRandom(uint8_t* out, size_t n) {
#if defined(__linux__)
    while (n > 0) {
        ssize_t got = getrandom(out, n, 0);
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return false;
        }
        // No progress counts as failure, since retrying could loop forever.
        if (got == 0) return false;
        out += got;
        n -= size_t(got);
    }
    return true;
#else
    (void)out;
    return n == 0;
#endif
}

}  // namespace mivo::support
