#include "support/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "support/format.h"

namespace mivo::support {

namespace {

Error systemError(const std::string& op, const std::string& path, int err) {
    return NewError(op + " " + path + ": " + std::strerror(err));
}

}  // namespace

Result<std::string> ReadFile(const std::string& path) {
    // Without O_NONBLOCK the open of a named pipe waits for a writer that may never come.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return systemError("open", path, errno);
    struct stat st{};
    if (::fstat(fd, &st) != 0) {
        const int err = errno;
        ::close(fd);
        return systemError("read", path, err);
    }
    // A device or a pipe may never end; only a regular file has a size to read up to.
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        if (S_ISDIR(st.st_mode)) return systemError("read", path, EISDIR);
        return NewError("read " + path + ": not a regular file");
    }
    const auto tooLarge = [&] {
        ::close(fd);
        return NewError(Format("read %s: larger than %d MB, too large for a source file", path,
                               static_cast<int>(kMaxFileSize >> 20)));
    };
    if (static_cast<uint64_t>(st.st_size) > kMaxFileSize) return tooLarge();
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    std::string data;
    if (st.st_size > 0) data.reserve(static_cast<size_t>(st.st_size));
    char buf[1 << 16];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd);
            return systemError("read", path, err);
        }
        if (n == 0) break;
        // A file that grows while it is read is held to the same bound.
        if (data.size() + static_cast<size_t>(n) > kMaxFileSize) return tooLarge();
        data.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return data;
}

Error WriteFile(const std::string& path, std::string_view bytes, unsigned mode) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return systemError("open", path, errno);
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd);
            return systemError("write", path, err);
        }
        done += static_cast<size_t>(n);
    }
    if (::close(fd) != 0) return systemError("close", path, errno);
    // An existing file keeps its old mode through O_CREAT; set the one asked for.
    ::chmod(path.c_str(), mode);
    return {};
}

}  // namespace mivo::support
