// Retrying reads and writes, whole-file reads that never trust a reported size of zero, and
// the safe replacement of a whole file.
#include "vm/fileio.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "support/secure_random.h"
#include "vm/filekind.h"

namespace mivo::vm {

int OpenRetry(const char* path, int flags, mode_t mode) {
    int fd;
    do {
        fd = ::open(path, flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

int OpenAtRetry(int dir, const char* name, int flags, mode_t mode) {
    int fd;
    do {
        fd = ::openat(dir, name, flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

void CloseQuietly(int fd) {
    if (fd >= 0) (void)::close(fd);
}

int64_t WriteAll(int fd, const char* data, size_t n, int64_t pos) {
    while (n > 0) {
        const size_t part = n > (size_t{1} << 30) ? size_t{1} << 30 : n;
        const ssize_t w = pos < 0 ? ::write(fd, data, part) : ::pwrite(fd, data, part, pos);
        if (w < 0) {
            if (errno == EINTR) continue;
            return KindOfErrno(errno);
        }
        if (w == 0) return KindSystem;
        data += w;
        n -= static_cast<size_t>(w);
        if (pos >= 0) pos += w;
    }
    return 0;
}

int64_t ReadUpTo(int fd, char* out, size_t n, int64_t pos) {
    size_t got = 0;
    bool seek = pos >= 0;
    while (got < n) {
        const size_t part = n - got > (size_t{1} << 30) ? size_t{1} << 30 : n - got;
        ssize_t r = seek ? ::pread(fd, out + got, part, pos + static_cast<int64_t>(got))
                         : ::read(fd, out + got, part);
        if (r < 0 && errno == ESPIPE && seek) {
            seek = false;  // a pipe or a terminal has no positions: read what comes
            continue;
        }
        if (r < 0) {
            if (errno == EINTR) continue;
            return -KindOfErrno(errno);
        }
        if (r == 0) break;
        got += static_cast<size_t>(r);
    }
    return static_cast<int64_t>(got);
}

namespace {

// A text cell of the first n bytes of s, which the cell takes over (s had room for more).
Value shrunk(Str* s, size_t n) {
    if (n == 0) {
        ::operator delete(s);
        return Value();
    }
    s->len = static_cast<int64_t>(n);
    return Value::Adopt(&s->h);
}

}  // namespace

Value ReadRest(int fd, int64_t pos, uint64_t limit, int64_t* kind) {
    *kind = 0;
    struct stat st;
    uint64_t expect = 0;
    bool regular = false;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        regular = true;
        const int64_t from = pos < 0 ? 0 : pos;
        expect = st.st_size > from ? static_cast<uint64_t>(st.st_size - from) : 0;
        if (expect > limit) expect = limit;
    }
    // A regular file's size is a good first guess; a file that grows meanwhile, and every
    // other kind of file, continue in doubling steps from 64 KiB.
    size_t cap = regular && expect > 0 ? static_cast<size_t>(expect) : 65536;
    if (cap > limit) cap = static_cast<size_t>(limit);
    if (cap == 0) {
        if (regular && expect == 0 && limit > 0)
            cap = 4096;  // /proc says 0 and has more
        else
            return Value();
    }
    Str* s = AllocStr(cap);
    AdviseHuge(s->data(), cap);
    size_t got = 0;
    for (;;) {
        const int64_t r = ReadUpTo(fd, s->data() + got, cap - got,
                                   pos < 0 ? -1 : pos + static_cast<int64_t>(got));
        if (r < 0) {
            ::operator delete(s);
            *kind = -r;
            return Value();
        }
        got += static_cast<size_t>(r);
        if (got < cap || got >= limit) break;
        // Full. A regular file of the size it reported ends here; look for more before
        // growing, so that its one allocation stays the only one.
        char probe[4096];
        size_t extra = 0;
        if (regular) {
            const int64_t more = ReadUpTo(fd, probe, std::min<uint64_t>(sizeof probe, limit - got),
                                          pos < 0 ? -1 : pos + static_cast<int64_t>(got));
            if (more < 0) {
                ::operator delete(s);
                *kind = -more;
                return Value();
            }
            if (more == 0) break;
            extra = static_cast<size_t>(more);
        }
        size_t next = std::max(cap * 2, got + extra + 65536);
        if (next > limit) next = static_cast<size_t>(limit);
        Str* bigger;
        try {
            bigger = AllocStr(next);
        } catch (...) {
            ::operator delete(s);
            throw;
        }
        AdviseHuge(bigger->data(), next);
        std::memcpy(bigger->data(), s->data(), got);
        std::memcpy(bigger->data() + got, probe, extra);
        got += extra;
        ::operator delete(s);
        s = bigger;
        cap = next;
    }
    return shrunk(s, got);
}

int64_t KindAt(int err, const std::string& path) {
    const int64_t k = KindOfErrno(err);
    if (k == KindDenied || k == KindSystem + 1) {
        struct stat st;
        if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return KindFolder;
    }
    return k;
}

Value ReadWholeFile(const std::string& path, int64_t* kind) {
    if (!ValidName(path)) {
        *kind = KindBadName;
        return Value();
    }
    const int fd = OpenRetry(path.c_str(), O_RDONLY);
    if (fd < 0) {
        *kind = KindAt(errno, path);
        return Value();
    }
    Value v;
    try {
        v = ReadRest(fd, -1, UINT64_MAX, kind);
    } catch (...) {
        CloseQuietly(fd);
        throw;
    }
    CloseQuietly(fd);
    return v;
}

bool RandomSuffix(std::string& out, int digits) {
    uint8_t bytes[16];
    if (digits > 32 || !support::FillSecureRandom(bytes, (digits + 1) / 2)) return false;
    static constexpr char hex[] = "0123456789abcdef";
    for (int k = 0; k < digits; k++) {
        out.push_back(hex[(bytes[k / 2] >> (k % 2 ? 0 : 4)) & 15]);
    }
    return true;
}

namespace {

// Writes in place: a new file, a device, a FIFO, a link's target, a file with more than one
// name, or a file whose folder takes no new names.
int64_t writeInPlace(const std::string& path, std::string_view data, bool append) {
    const int fd =
        OpenRetry(path.c_str(), O_WRONLY | O_CREAT | (append ? O_APPEND : O_TRUNC), 0666);
    if (fd < 0) return KindAt(errno, path);
    const int64_t k = WriteAll(fd, data.data(), data.size());
    const int closed = ::close(fd);
    if (k != 0) return k;
    if (closed != 0 && errno != EINTR) return KindOfErrno(errno);
    return 0;
}

// The folder part of a path for a file beside it, with a trailing "/" ("" for none).
std::string besideOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string_view baseOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string_view(path)
                                      : std::string_view(path).substr(slash + 1);
}

}  // namespace

int64_t WriteWholeFile(const std::string& path, std::string_view data, bool append) {
    if (!ValidName(path)) return KindBadName;
    struct stat st;
    if (append || ::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink > 1) {
        return writeInPlace(path, data, append);
    }
    // The rename below never asks the file itself: a file we may not write stays as it is.
    // A file that runs as a program refuses writers, not a rename over it.
    int fd = OpenRetry(path.c_str(), O_WRONLY);
    if (fd < 0 && errno != ETXTBSY) return KindAt(errno, path);
    if (fd >= 0) ::close(fd);
    fd = -1;
    // An existing regular file: the new contents go into a temporary beside it, made only
    // by us (exclusive, not through a link), flushed to the disk with the old file's mode,
    // and renamed over it. Until the rename the old contents stay as they were.
    std::string temp;
    for (int attempt = 0; attempt < 16 && fd < 0; attempt++) {
        temp = besideOf(path);
        temp.push_back('.');
        temp.append(baseOf(path));
        temp.append(".mivo-write-");
        if (!RandomSuffix(temp, 12)) return KindSystem;
        fd = OpenRetry(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) {
        // A folder that takes no new names may still hold a file we may write.
        if (errno == EACCES || errno == EPERM || errno == EEXIST) {
            return writeInPlace(path, data, false);
        }
        return KindOfErrno(errno);
    }
    int64_t k = WriteAll(fd, data.data(), data.size());
    if (k == 0 && ::fchmod(fd, st.st_mode & 07777) != 0) k = KindOfErrno(errno);
    // The owner is kept where we may; a file of another user stays theirs when we run as root.
    if (k == 0 && (st.st_uid != ::geteuid() || st.st_gid != ::getegid())) {
        (void)::fchown(fd, st.st_uid, st.st_gid);
    }
    if (k == 0 && ::fsync(fd) != 0) k = KindOfErrno(errno);
    if (::close(fd) != 0 && k == 0 && errno != EINTR) k = KindOfErrno(errno);
    if (k == 0 && ::rename(temp.c_str(), path.c_str()) != 0) k = KindOfErrno(errno);
    if (k != 0) (void)::unlink(temp.c_str());
    return k;
}

}  // namespace mivo::vm
