// Whole files and open handles: FILE_READ to FILE_SIZE, FILE_OPEN, HANDLE_IO and HANDLE.
#include "vm/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "ir/subops.h"
#include "vm/buffer.h"
#include "vm/fileio.h"

namespace mivo::vm {

namespace {

constexpr int64_t kClipAbove = 1 << 20;  // handle reads above this are clipped to the size

// The lines of a text: a line feed ends each, one carriage return before it goes too.
List* splitLines(std::string_view text) {
    auto* l = new List();
    size_t at = 0;
    // The text "a\r\n\nb" gives "a", "" and "b". A line feed at the very end starts no further
    // line, so "a\n" is one line and an empty text gives an empty list. Just one carriage return
    // goes: "a\r\r\n" keeps the first.
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        const size_t end = nl == std::string_view::npos ? text.size() : nl;
        std::string_view line = text.substr(at, end - at);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        l->add(MakeStr(line));
        if (nl == std::string_view::npos) break;
        at = nl + 1;
    }
    return l;
}

// The bytes FILE_WRITE writes for data of type t.
std::string_view writeBytes(const Value& data, ir::Type t, std::string& scratch) {
    // The view returned points into data or into scratch, so both must stay alive and unchanged
    // until the bytes are written.
    if (t == ir::TypeStr) return data.s();
    const auto* l = reinterpret_cast<const List*>(data.p);
    scratch.clear();
    // A null list counts as an empty one and gives no bytes.
    if (l == nullptr) return {};
    // Each line gets its line feed, the last one too: "a" and "b" become "a\nb\n", which
    // splitLines turns back into the same two.
    if (t.Elem() == ir::TypeStr) {
        for (std::string_view line : l->listStrs()) {
            scratch.append(line);
            scratch.push_back('\n');
        }
        return scratch;
    }
    // This vector ends with the function, so the bytes are copied into the caller's scratch before
    // a view of them is returned.
    std::vector<uint8_t> bytes;
    const std::vector<uint8_t>& b = l->bytes(bytes);
    scratch.assign(b.begin(), b.end());
    return scratch;
}

// The size means something only while kind is 0; otherwise kind holds the FileKind of the failure.
struct sized {
    int64_t size = 0;
    int64_t kind = 0;
};

// The size of what the path names, following links; -1 for a folder.
sized statFile(const std::string& path) {
    if (!ValidName(path)) return {0, KindBadName};
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return {0, KindOfErrno(errno)};
    // A folder is no failure at this level: FILE_EXISTS answers 0 for it, while FILE_SIZE turns
    // the -1 into KindFolder.
    if (S_ISDIR(st.st_mode)) return {-1, 0};
    return {static_cast<int64_t>(st.st_size), 0};
}

// Returns 0 and sets *out, or returns the failure's kind and leaves *out alone. A missing file is
// created, and one that may not be written is opened for reading only.
int64_t openHandle(const std::string& path, HandleV** out) {
    if (!ValidName(path)) return KindBadName;
    bool readonly = false;
    int fd = OpenRetry(path.c_str(), O_RDWR | O_CREAT, 0666);
    if (fd < 0) {
        int64_t k = KindAt(errno, path);
        // Only a refusal is worth a second try without writing. If that fails as well, the first
        // refusal is what gets reported.
        if (k == KindDenied) {
            fd = OpenRetry(path.c_str(), O_RDONLY);
            if (fd < 0) return k;
            readonly = true;
        } else {
            // O_CREAT would have made a missing file, so "not found" here can only come from the
            // folder part of the path.
            return k == KindNotFound ? KindNoFolder : k;
        }
    }
    auto* h = new HandleV();
    h->fd = fd;
    h->path = path;
    h->readonly = readonly;
    *out = h;
    return 0;
}

// Asks the descriptor and not the path, so the answer stays right after the file is renamed or
// deleted.
int64_t fileSize(int fd, int64_t* size) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return KindOfErrno(errno);
    *size = static_cast<int64_t>(st.st_size);
    return 0;
}

// Takes a shared or an exclusive lock without waiting, or gives one up. Locks belong to the
// open file, so two handles of one file lock against each other.
int64_t lockRange(int fd, int64_t pos, int64_t count, int way, bool* got) {
    // The braces zero the whole struct, which matters because open-file locks require l_pid to be
    // 0.
    struct flock fl {};
    fl.l_type = way == 0 ? F_RDLCK : way == 1 ? F_WRLCK : F_UNLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = pos;
    fl.l_len = count;
    *got = true;
    while (::fcntl(fd, F_OFD_SETLK, &fl) != 0) {
        if (errno == EINTR) continue;
        if (way == 2) return 0;  // a release is never refused
        // Another open file holds a conflicting lock. That is an answer, not a failure: the kind
        // stays 0 and got turns false.
        if (errno == EAGAIN || errno == EACCES) {
            *got = false;
            return 0;
        }
        // The descriptor's access does not allow that lock (an own lock needs writing).
        if (errno == EBADF) return KindDenied;
        return KindOfErrno(errno);
    }
    return 0;
}

// Indexed by the sub-operation's number, so the order must follow ir::HandleSub. Close returns
// before the lookup and needs no word.
const char* const kHandleWords[] = {
    "read", "write", "get the size of", "cut", "sync", "lock", "lock", "lock", "", "map"};

// HANDLE_IO and HANDLE: sub-operation b on the handle below its operands.
FileFailure handleStep(int64_t b, Value*& sp) {
    using enum ir::HandleSub;
    const ir::HandleSub sub = ir::HandleSub(b);
    const bool locks = sub == Share || sub == Own || sub == Release;
    const bool positioned = sub == Read || sub == Write || sub == Map || locks;
    const int nargs = positioned ? 2 : sub == Cut ? 1 : 0;
    Value args[2];
    // The last operand lies on top, so popping fills args from the end: args[0] is the position or
    // the new length, args[1] the count or the text to write.
    for (int k = nargs - 1; k >= 0; k--) args[k] = Pop(sp);
    Value hv = Pop(sp);
    auto* h = reinterpret_cast<HandleV*>(hv.p);
    if (sub == Close) {
        // Closing a null or an already closed handle does nothing and succeeds.
        if (h && h->fd >= 0) {
            CloseQuietly(h->fd);
            // The -1 marks the handle as closed for later steps. Without it a second close could
            // hit a descriptor number the system has since given to another file.
            h->fd = -1;
        }
        return {};
    }
    const std::string_view word = kHandleWords[b];
    const std::string path = h ? h->path : std::string();
    if (h == nullptr || h->fd < 0) return FileError(KindClosed, word, path);
    // For Write the second operand is a text, so it must not be read as a number here. Cut checks
    // its own single operand below.
    if (positioned && (args[0].i < 0 || (sub != Write && args[1].i < 0))) {
        return FileError(KindBadPosition, word, path);
    }
    const int fd = h->fd;
    switch (sub) {
        case Read: {
            int64_t pos = args[0].i, count = args[1].i;
            int64_t size = 0;
            // Keeps a huge count from asking for far more than the file holds: with a size of 5000
            // and position 1000, a count of 1 << 30 becomes 4000. A position past the end gives 0.
            if (count > kClipAbove && fileSize(fd, &size) == 0) {
                struct stat st;
                // Only a regular file's size says how much there is to read.
                if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
                    count = std::min(count, std::max<int64_t>(size - pos, 0));
                }
            }
            int64_t kind = 0;
            // With nothing to read the result is the empty value, and the system is not asked.
            Value v = count == 0 ? Value() : ReadRest(fd, pos, static_cast<uint64_t>(count), &kind);
            if (kind != 0) return FileError(kind, word, path);
            *sp++ = std::move(v);
            return {};
        }
        case Map: {  // the program's own copy of the range
            int64_t size = 0;
            if (int64_t k = fileSize(fd, &size)) return FileError(k, word, path);
            // With a size of 10, position 4 and count 100 give 6 bytes; position 12 gives 0, never
            // a negative length.
            const int64_t len = std::min(args[1].i, std::max<int64_t>(size - args[0].i, 0));
            std::string bytes(static_cast<size_t>(len), '\0');
            const int64_t r = ReadUpTo(fd, bytes.data(), bytes.size(), args[0].i);
            if (r < 0) return FileError(-r, word, path);
            // The file may have shrunk since its size was taken, so the copy is cut to the bytes
            // really read.
            bytes.resize(static_cast<size_t>(r));
            *sp++ = BufCell(bytes);
            return {};
        }
        case Write: {
            if (h->readonly) return FileError(KindDenied, word, path);
            const std::string_view data = args[1].s();
            if (int64_t k = WriteAll(fd, data.data(), data.size(), args[0].i)) {
                return FileError(k, word, path);
            }
            return {};
        }
        case Size: {
            int64_t size = 0;
            if (int64_t k = fileSize(fd, &size)) return FileError(k, word, path);
            *sp++ = Value(size);
            return {};
        }
        case Cut: {
            // The length may lie beyond the present end: ftruncate then extends the file with zero
            // bytes.
            if (args[0].i < 0) return FileError(KindBadPosition, word, path);
            if (h->readonly) return FileError(KindDenied, word, path);
            int r;
            do {
                r = ::ftruncate(fd, args[0].i);
            } while (r != 0 && errno == EINTR);
            if (r != 0) return FileError(KindOfErrno(errno), word, path);
            return {};
        }
        case Sync: {
            int r;
            do {
                r = ::fsync(fd);
            } while (r != 0 && errno == EINTR);
            if (r != 0) return FileError(KindOfErrno(errno), word, path);
            return {};
        }
        default: {  // share, own, release
            // To fcntl a length of 0 means "up to the end, however far the file grows", so an
            // empty range is refused instead of locking all the rest.
            if (args[1].i == 0) return FileError(KindBadPosition, word, path);
            bool got = false;
            // Gives 0, 1 or 2 for lockRange's way, which relies on Share, Own and Release being
            // numbered one after the other.
            const int mode = static_cast<int>(b - int64_t(Share));
            if (int64_t k = lockRange(fd, args[0].i, args[1].i, mode, &got)) {
                return FileError(k, word, path);
            }
            // Share and Own push 1 when the lock was taken and 0 when another holder is in the
            // way; Release pushes nothing.
            if (sub != Release) *sp++ = Value(static_cast<int64_t>(got));
            return {};
        }
    }
}

}  // namespace

// The heap pointer is cast straight back to the handle, so the member h must stay at the start of
// HandleV.
void FreeHandle(Heap* heap) {
    auto* h = reinterpret_cast<HandleV*>(heap);
    CloseQuietly(h->fd);
    delete h;
}

// Operands are popped last first, and a result is pushed only on success: after a failure the
// operands are gone and nothing stands in their place.
FileFailure FileStep(const ir::Instr& in, Value*& sp) {
    switch (in.Op) {
        case ir::FILE_READ: {
            Value pv = Pop(sp);
            const std::string path(pv.s());
            int64_t kind = 0;
            Value bytes = ReadWholeFile(path, &kind);
            if (kind != 0) return FileError(kind, "read", path);
            // B carries the type wanted: a text takes the bytes as they are, a list of texts goes
            // through splitLines, and other lists get the raw bytes.
            const ir::Type t(in.B);
            if (t == ir::TypeStr) {
                *sp++ = std::move(bytes);
            } else if (t.Elem() == ir::TypeStr) {
                *sp++ = Value::Adopt(&splitLines(bytes.s())->h);
            } else {
                auto* l = new List();
                const std::string_view b = bytes.s();
                l->raw.assign(b.begin(), b.end());
                *sp++ = Value::Adopt(&l->h);
            }
            return {};
        }
        case ir::FILE_WRITE:
        case ir::FILE_ADD: {
            Value data = Pop(sp);
            Value pv = Pop(sp);
            const std::string path(pv.s());
            const bool add = in.Op == ir::FILE_ADD;
            std::string scratch;
            std::string_view bytes;
            if (add) {
                scratch.assign(data.s());
                scratch.push_back('\n');
                bytes = scratch;
            } else {
                bytes = writeBytes(data, ir::Type(in.B), scratch);
            }
            int64_t k = WriteWholeFile(path, bytes, add);
            // Reported as a missing folder, which also moves the failure from code 8 to code 9.
            if (k == KindNotFound) k = KindNoFolder;
            if (k != 0) return FileError(k, add ? "add to" : "write", path);
            return {};
        }
        case ir::FILE_EXISTS: {
            Value pv = Pop(sp);
            // A bad name or a failed stat also answers 0 here; this instruction never raises a
            // failure.
            const sized s = statFile(std::string(pv.s()));
            *sp++ = Value(static_cast<int64_t>(s.kind == 0 && s.size >= 0));
            return {};
        }
        case ir::FILE_DELETE: {
            Value pv = Pop(sp);
            const std::string path(pv.s());
            if (!ValidName(path)) return FileError(KindBadName, "delete", path);
            if (::unlink(path.c_str()) != 0) return FileError(KindAt(errno, path), "delete", path);
            return {};
        }
        case ir::FILE_SIZE: {
            Value pv = Pop(sp);
            const std::string path(pv.s());
            sized s = statFile(path);
            if (s.kind == 0 && s.size < 0) s.kind = KindFolder;
            if (s.kind != 0) return FileError(s.kind, "get the size of", path);
            *sp++ = Value(s.size);
            return {};
        }
        case ir::FILE_OPEN: {
            Value pv = Pop(sp);
            const std::string path(pv.s());
            HandleV* h = nullptr;
            if (int64_t k = openHandle(path, &h)) return FileError(k, "open", path);
            *sp++ = Value::Adopt(&h->h);
            return {};
        }
        case ir::HANDLE_IO:
        case ir::HANDLE:
            return handleStep(in.B, sp);
        default:
            return FolderStep(in, sp);
    }
}

}  // namespace mivo::vm
