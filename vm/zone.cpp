/*
 * Reads a small regular file whole and asks the C library for the local offset from UTC. Failures
 * come back as an empty text or 0, not as errors, and on Windows these are the only answers.
 */
#include "vm/zone.h"

#include <cerrno>
#include <ctime>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace mivo::vm {

namespace {

bool climbsUp(std::string_view path) {
    size_t start = 0;
    // Compares whole parts: "a/.." gives "a", then "..", and is caught, while "..zone" is a single
    // part and passes.
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        if (path.substr(start, end - start) == "..") return true;
        start = end + 1;
    }
    return false;
}

}  // namespace

std::string ReadZoneFile(std::string_view path) {
#ifdef _WIN32
    (void)path;
    return {};
#else
    // A NUL would end the path early in c_str(), so open would get a different name from the one
    // checked.
    if (path.empty() || path.find('\0') != std::string_view::npos || climbsUp(path)) return {};
    // Not blocking: opening a FIFO for reading would otherwise wait for a writer.
    const int fd = ::open(std::string(path).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return {};
    std::string bytes;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= kZoneFileLimit) {
        // One byte above the limit, so that a file which has grown too big shows by filling it.
        bytes.resize(static_cast<size_t>(kZoneFileLimit) + 1);
        size_t got = 0;
        while (got < bytes.size()) {
            const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
        // A file that grew past the limit while it was read counts as none.
        bytes.resize(got > static_cast<size_t>(kZoneFileLimit) ? 0 : got);
    }
    ::close(fd);
    return bytes;
#endif
}

int64_t SystemOffset(int64_t t) {
#ifdef _WIN32
    (void)t;
    return 0;
#else
    const time_t when = static_cast<time_t>(t);
    struct tm local {};
    if (localtime_r(&when, &local) == nullptr) return 0;
    return static_cast<int64_t>(local.tm_gmtoff);
#endif
}

}  // namespace mivo::vm
