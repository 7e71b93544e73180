#include "vm/io.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "support/format.h"

namespace mivo::vm {

void Output::failed(int err) {
    err_ = err ? err : EIO;
    if (failed_) failed_(Failure());
}

support::Error Output::Failure() const {
    if (!err_) return {};
    return support::NewError(support::Format("writing the output: %s", std::strerror(err_)));
}

bool Output::drain() {
    if (err_) return false;
    if (n_ > 0) {
        errno = 0;
        const size_t wrote = std::fwrite(buf_, 1, n_, file_);
        if (wrote < n_) {
            failed(errno);
            return false;
        }
        n_ = 0;
    }
    return true;
}

// The rules of a buffered writer: fill the buffer and drain it while the data does not fit;
// data larger than an empty buffer goes straight to the file.
void Output::writeSlow(const char* data, size_t len) {
    while (len > kBufferSize - n_) {
        if (err_) return;
        if (n_ == 0) {
            errno = 0;
            const size_t wrote = std::fwrite(data, 1, len, file_);
            if (wrote < len) failed(errno);
            return;
        }
        const size_t room = kBufferSize - n_;
        std::memcpy(buf_ + n_, data, room);
        n_ = kBufferSize;
        data += room;
        len -= room;
        if (!drain()) return;
    }
    if (err_) return;
    std::memcpy(buf_ + n_, data, len);
    n_ += len;
}

support::Error Output::Flush() {
    if (drain()) {
        errno = 0;
        if (std::fflush(file_) != 0) failed(errno);
    }
    return Failure();
}

// Only a read of 0 bytes is the end: an interrupted read is tried again, and a descriptor
// that has no data yet (one set non-blocking by another process) is waited on.
bool Input::fill(const std::atomic<bool>* stop) {
    if (done_) return false;
    pos_ = 0;
    len_ = 0;
    const int fd = fileno(file_);
    if (fd < 0) {
        len_ = std::fread(buf_, 1, kBufferSize, file_);
        done_ = len_ == 0;
        return !done_;
    }
    for (;;) {
        // A read that waits for a person or a pipe must not hold up the end of a run that a
        // coroutine has failed: it looks at stop between waits of 20 ms.
        if (stop != nullptr) {
            for (;;) {
                if (stop->load(std::memory_order_relaxed)) return false;
                pollfd ready{fd, POLLIN, 0};
                const int n = ::poll(&ready, 1, 20);
                if (n > 0 || (n < 0 && errno != EINTR)) break;
            }
        }
        const ssize_t n = ::read(fd, buf_, kBufferSize);
        if (n > 0) {
            len_ = static_cast<size_t>(n);
            return true;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd wait{fd, POLLIN, 0};
            if (::poll(&wait, 1, -1) >= 0 || errno == EINTR) continue;
        }
        done_ = true;
        return false;
    }
}

bool Input::ReadLine(std::string& line, const std::atomic<bool>* stop) {
    line.clear();
    bool any = false;
    for (;;) {
        if (pos_ == len_ && !fill(stop)) return any;
        const char* start = buf_ + pos_;
        const size_t avail = len_ - pos_;
        const void* nl = std::memchr(start, '\n', avail);
        const size_t take =
            nl ? static_cast<size_t>(static_cast<const char*>(nl) - start) + 1 : avail;
        line.append(start, take);
        pos_ += take;
        any = true;
        if (nl) return true;
    }
}

}  // namespace mivo::vm
