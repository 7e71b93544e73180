// The folder instructions DIR_MAKE to DIR_LIST, and the two tree walks under a folder's
// clear and copy, which work on open folders (openat, unlinkat, O_NOFOLLOW) so that a link
// swapped in after a listing never leads them out of the folder.
#include "vm/folders.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

#include "ir/subops.h"
#include "support/path.h"
#include "vm/fileio.h"
#include "vm/files.h"

namespace mivo::vm {

namespace {

Value strList(const std::vector<std::string>& items) {
    auto* l = new List();
    for (const std::string& s : items) l->add(MakeStr(s));
    return Value::Adopt(&l->h);
}

// Turns the result of a system call into a kind: 0 on success, else the kind of errno. The call is
// made in the argument itself, so nothing can change errno in between.
int64_t kindIf(int r) {
    return r == 0 ? 0 : KindOfErrno(errno);
}

// Links, pipes, sockets and devices get '?', and so does an entry whose file system reports no
// type (DT_UNKNOWN). The walks settle what a '?' is by trying it.
char letter(unsigned char type) {
    if (type == DT_DIR) return 'd';
    if (type == DT_REG) return 'f';
    return '?';
}

// The entries of an open folder (which the reader takes over), without "." and "..".
struct entry {
    std::string name;
    char type;
};
// Appends to out and returns 0 or a kind. The descriptor is closed on every path: by closedir once
// fdopendir has taken it, by hand when fdopendir fails. A caller that still needs its folder
// passes a duplicate.
int64_t readEntries(int fd, std::vector<entry>& out) {
    DIR* d = ::fdopendir(fd);
    if (d == nullptr) {
        const int e = errno;
        CloseQuietly(fd);
        return KindOfErrno(e);
    }
    for (;;) {
        // readdir returns null both at the end and on an error; only an errno cleared beforehand
        // tells the two apart.
        errno = 0;
        dirent* de = ::readdir(d);
        if (de == nullptr) {
            // Saved first, since closedir may change errno.
            const int e = errno;
            ::closedir(d);
            return e == 0 ? 0 : KindOfErrno(e);
        }
        const std::string_view n = de->d_name;
        if (n == "." || n == "..") continue;
        out.push_back({std::string(n), letter(de->d_type)});
    }
}

// The first item is the kind, "0" on success, and each further item is an entry's letter followed
// by its name. A folder holding the folder src and the file a.txt gives "0", "dsrc" and "fa.txt",
// in the order readdir returns them. On failure the kind stands alone.
Value listing(const std::string& path) {
    if (!ValidName(path)) return strList({"5"});
    const int fd = OpenRetry(path.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0) return strList({std::to_string(KindOfErrno(errno))});
    std::vector<entry> entries;
    if (int64_t k = readEntries(fd, entries)) return strList({std::to_string(k)});
    auto* l = new List();
    l->add(MakeStr("0"));
    std::string item;
    for (const entry& e : entries) {
        item.assign(1, e.type);
        item.append(e.name);
        l->add(MakeStr(item));
    }
    return Value::Adopt(&l->h);
}

// Joins without a leading "./" or a doubled slash: "." and "a" give "a", "/" and "a" give "/a",
// "x" and "a" give "x/a". The walks use the result only for messages; they open entries by name
// relative to a descriptor.
std::string inside(const std::string& dir, const std::string& name) {
    if (dir == ".") return name;
    if (!dir.empty() && dir.back() == '/') return dir + name;
    return dir + "/" + name;
}

// A failure of a walk: its kind, what failed, and the paths the message names.
struct walkFail {
    // Stays 0 for "loop" too, which has no errno behind it, so a kind of 0 alone does not prove
    // that a copy succeeded.
    int64_t kind = 0;
    std::string what, a, b;
};

// Empties the open folder dir (shown as path): every entry is unlinked where it is; one that
// turns out a folder is opened without following links, emptied and removed.
bool emptyAt(int dir, const std::string& path, walkFail& f) {
    // readEntries closes what it is given, while dir is still needed for the removals. The
    // duplicate shares its read position with dir, so a second listing through dir would begin
    // where this one ended.
    const int dup = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
    if (dup < 0) {
        f = {KindOfErrno(errno), "clear", path, ""};
        return false;
    }
    std::vector<entry> entries;
    // The listing is complete before the first removal, because readdir does not specify what it
    // returns for a folder that changes while being read.
    if (int64_t k = readEntries(dup, entries)) {
        f = {k, "clear", path, ""};
        return false;
    }
    for (const entry& e : entries) {
        const std::string p = inside(path, e.name);
        // unlinkat removes a link itself, not its target. A '?' that is really a folder fails with
        // EISDIR and goes on below. Another failure ends the walk, and the entries removed so far
        // stay removed.
        if (e.type != 'd' && ::unlinkat(dir, e.name.c_str(), 0) == 0) continue;
        if (e.type != 'd' && errno != EISDIR) {
            f = {KindOfErrno(errno), "file", p, ""};
            return false;
        }
        const int sub = OpenAtRetry(dir, e.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
        if (sub < 0) {
            f = {KindOfErrno(errno), "clear", p, ""};
            return false;
        }
        const bool ok = emptyAt(sub, p, f);
        CloseQuietly(sub);
        if (!ok) return false;
        // AT_REMOVEDIR takes only an empty folder, so this has to follow the recursion; an entry
        // added there meanwhile makes it fail.
        if (::unlinkat(dir, e.name.c_str(), AT_REMOVEDIR) != 0) {
            f = {KindOfErrno(errno), "delete", p, ""};
            return false;
        }
    }
    return true;
}

// Success is the single item "0". A failure has four: the kind, the step that failed and two
// paths, of which the second may be empty.
std::vector<std::string> failList(const walkFail& f) {
    if (f.kind == 0) return {"0"};
    return {std::to_string(f.kind), f.what, f.a, f.b};
}

// Limit on the links followed on the way down to one folder: 20 pass, the 21st is reported as a
// loop.
constexpr int kMaxLinks = 20;

// The state of one folder copy. copyInto calls itself for subfolders and stops at the first
// failure, which it leaves in f; what was made so far stays for CopyFolder to remove.
struct copier {
    // Device and inode identify a folder, so one reached again through a link is recognised under
    // another name.
    std::vector<std::pair<dev_t, ino_t>> onPath;  // the source folders being copied
    walkFail f;

    // Copies the open file src into a new file name of the open folder dst.
    int64_t copyFile(int src, int dst, const std::string& name) {
        struct stat st;
        if (::fstat(src, &st) != 0) return KindOfErrno(errno);
        // O_EXCL refuses a name that already exists in dst. The file stays private (0600) while it
        // fills and gets the source's permission bits afterwards; the mask 0777 drops the set-ID
        // and sticky bits.
        const int out =
            OpenAtRetry(dst, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
        if (out < 0) return KindOfErrno(errno);
        int64_t k = CopyBytes(src, out);
        if (k == 0 && ::fchmod(out, st.st_mode & 0777) != 0) k = KindOfErrno(errno);
        if (k == 0 && ::fsync(out) != 0) k = KindOfErrno(errno);
        CloseQuietly(out);
        return k;
    }

    // Copies what the open folder src holds into the open folder dst.
    bool copyInto(int src, const std::string& from, int dst, const std::string& to, int links) {
        struct stat st;
        if (::fstat(src, &st) != 0) {
            f = {KindOfErrno(errno), "list", from, ""};
            return false;
        }
        // A link back to a folder still being copied, such as a/b/up pointing to a, would
        // otherwise recurse into itself.
        for (const auto& [dev, ino] : onPath) {
            if (dev == st.st_dev && ino == st.st_ino) {
                f = {0, "loop", from, ""};
                return false;
            }
        }
        if (links > kMaxLinks) {
            f = {0, "loop", from, ""};
            return false;
        }
        onPath.emplace_back(st.st_dev, st.st_ino);
        const int dup = ::fcntl(src, F_DUPFD_CLOEXEC, 0);
        std::vector<entry> entries;
        int64_t k = dup < 0 ? KindOfErrno(errno) : readEntries(dup, entries);
        if (k != 0) {
            f = {k, "list", from, ""};
            return false;
        }
        for (const entry& e : entries) {
            const std::string p = inside(from, e.name), q = inside(to, e.name);
            // An entry listed as a file or a folder is opened without following links, so
            // one swapped in meanwhile fails; a listed link is followed, as copies do.
            const int follow = e.type == '?' ? 0 : O_NOFOLLOW;
            // O_NONBLOCK keeps the open of a pipe without a writer from waiting; such an entry is
            // then left out below.
            const int in = OpenAtRetry(src, e.name.c_str(), O_RDONLY | O_NONBLOCK | follow);
            if (in < 0) {
                if (e.type == '?' && (errno == ENOENT || errno == ELOOP)) continue;  // dangling
                f = {KindOfErrno(errno), "file", p, q};
                return false;
            }
            // What to do is decided by what was opened, not by the listing: a '?' may be a link to
            // a folder, which is then copied as a real folder.
            struct stat es;
            if (::fstat(in, &es) != 0) {
                f = {KindOfErrno(errno), "file", p, q};
                CloseQuietly(in);
                return false;
            }
            if (S_ISDIR(es.st_mode)) {
                // 0700 lets the copy write into the new folder whatever the source's mode is.
                if (::mkdirat(dst, e.name.c_str(), 0700) != 0) {
                    f = {KindOfErrno(errno), "mkdir", p, q};
                    CloseQuietly(in);
                    return false;
                }
                const int out =
                    OpenAtRetry(dst, e.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
                bool ok = out >= 0;
                if (!ok) f = {KindOfErrno(errno), "mkdir", p, q};
                if (ok) ok = copyInto(in, p, out, q, links + (e.type == '?' ? 1 : 0));
                // The mode comes after the contents: a source folder with mode 0555 would
                // otherwise refuse the entries still to be made in it.
                if (ok && ::fchmod(out, es.st_mode & 0777) != 0) {
                    f = {KindOfErrno(errno), "mkdir", p, q};
                    ok = false;
                }
                CloseQuietly(out);
                CloseQuietly(in);
                if (!ok) return false;
                continue;
            }
            if (!S_ISREG(es.st_mode)) {  // a device, a pipe or a socket is left out
                CloseQuietly(in);
                continue;
            }
            k = copyFile(in, dst, e.name);
            CloseQuietly(in);
            if (k != 0) {
                f = {k, "file", p, q};
                return false;
            }
        }
        // Only folders on the way down count as a loop, so two links side by side to one folder
        // are both copied in full. The failing returns skip this, as the copier does no more
        // copying after a failure.
        onPath.pop_back();
        return true;
    }
};

// A new folder (or file) beside `to` with a name from the system's random source. Trailing
// slashes only say that `to` is a folder: "out/" and "out" put the temporary in the same place,
// beside "out", never inside it. The folder part is `to` up to its last element as written.
int64_t makeTemp(const std::string& to, std::string& temp, bool folder) {
    size_t end = to.size();
    while (end > 1 && to[end - 1] == '/') end--;
    // For "a/out/" end is 5 and start is 2, so the temporary is "a/.out.mivo-copy-" plus the
    // random suffix. Staying beside the target matters because rename cannot cross file systems.
    const size_t start = to.rfind('/', end - 1) + 1;   // 0 when there is no "/"
    if (end == 0 || start >= end) return KindBadName;  // the empty path, or "/" and the like
    // mkdir and O_EXCL both fail on a name that is taken, so creating it also claims it. Only
    // EEXIST leads to another name, for at most 16 attempts.
    for (int attempt = 0; attempt < 16; attempt++) {
        temp.assign(to, 0, start);
        temp += '.';
        temp.append(to, start, end - start);
        temp.append(".mivo-copy-");
        if (!RandomSuffix(temp, 12)) return KindSystem;
        if (folder) {
            if (::mkdir(temp.c_str(), 0700) == 0) return 0;
        } else {
            const int fd = OpenRetry(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
            if (fd >= 0) {
                CloseQuietly(fd);
                return 0;
            }
        }
        if (errno != EEXIST) return KindOfErrno(errno);
    }
    return KindOfErrno(EEXIST);
}

// The search resumes after the inserted text, so a replacement that contains the searched text is
// not replaced again. An empty search text would match everywhere, hence the early return.
std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
    if (from.empty()) return s;
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
        s.replace(at, from.size(), to);
    }
    return s;
}

}  // namespace

// Returns 0 or a kind. ReadUpTo reports a failure as a negated kind, hence -r, and 0 at the end of
// the data. One pos serves both sides and moves by what was read, so a short read is simply
// continued.
int64_t CopyBytes(int src, int dst) {
    std::vector<char> buf(size_t{1} << 20);
    int64_t pos = 0;
    for (;;) {
        const int64_t r = ReadUpTo(src, buf.data(), buf.size(), pos);
        if (r < 0) return -r;
        if (r == 0) return 0;
        if (int64_t k = WriteAll(dst, buf.data(), static_cast<size_t>(r), pos)) return k;
        pos += r;
    }
}

// Judges the text first, then the folder it leads to: comparing device and inode with "/" makes a
// link to the root count as the root. When the text tests do not match and stat fails, the answer
// is false.
bool IsRootFolder(const std::string& path) {
    const std::string clean = support::CleanPath(path);
    if (clean == "/") return true;
    // A drive root, cleaned or not: "C:", "C:/", "C:/.".
    if (clean.size() >= 2 && clean[1] == ':' &&
        (clean.size() == 2 || clean == clean.substr(0, 2) + "/")) {
        return true;
    }
    struct stat a, b;
    return ::stat(path.c_str(), &a) == 0 && ::stat("/", &b) == 0 && a.st_dev == b.st_dev &&
           a.st_ino == b.st_ino;
}

// Empties the folder but keeps it. The refusal to clear a root also starts with "0", so a caller
// must look for the second item: success is "0" alone. The path itself may be a link to a folder;
// links below it are not followed.
std::vector<std::string> ClearFolder(const std::string& path) {
    if (!ValidName(path)) return {"5", "clear", path, ""};
    if (IsRootFolder(path)) return {"0", "root", path, ""};
    const int fd = OpenRetry(path.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0) return failList({KindOfErrno(errno), "clear", path, ""});
    walkFail f;
    emptyAt(fd, path, f);
    CloseQuietly(fd);
    return failList(f);
}

// Builds the whole copy in a temporary beside the target and renames it at the end, so the target
// never shows half a copy. rename replaces an empty folder but fails on one with contents; then,
// as after other failures, the temporary is emptied and removed.
std::vector<std::string> CopyFolder(const std::string& from, const std::string& to) {
    // No folder has an empty name: the rename at the end is what the copy cannot make.
    if (to.empty()) return {"1", "rename", from, to};
    std::string temp;
    if (int64_t k = makeTemp(to, temp, true)) return {std::to_string(k), "mkdir", from, to};
    const int src = OpenRetry(from.c_str(), O_RDONLY | O_DIRECTORY);
    const int dst = OpenRetry(temp.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    copier c;
    bool ok = src >= 0 && dst >= 0;
    if (!ok) c.f = {KindOfErrno(errno), "list", from, ""};
    if (ok) ok = c.copyInto(src, from, dst, temp, 0);
    struct stat st;
    // Done before the rename, so that the folder appears under its final name with its final mode.
    if (ok && ::fstat(src, &st) == 0) (void)::fchmod(dst, st.st_mode & 0777);
    CloseQuietly(src);
    if (ok && ::rename(temp.c_str(), to.c_str()) != 0) {
        c.f = {KindOfErrno(errno), "rename", from, to};
        ok = false;
    }
    if (!ok) {
        // The cleanup gets a record of its own, so that c.f keeps the original cause.
        walkFail ignored;
        if (dst >= 0) emptyAt(dst, temp, ignored);
        (void)::rmdir(temp.c_str());
    }
    CloseQuietly(dst);
    if (ok) return {"0"};
    walkFail f = c.f;
    // The caller never chose the temporary's name, so messages show the target instead: a path
    // below the temporary for "out" that ends in "/sub" is reported as "out/sub".
    f.a = replaceAll(f.a, temp, to);
    f.b = replaceAll(f.b, temp, to);
    // Tested before failList, which would turn the kind 0 into a plain "0" and so report the loop
    // as a success.
    if (f.what == "loop") return {"0", "loop", f.a, ""};
    return failList(f);
}

// Returns "0", or a kind and the step that failed. The data goes to a temporary, and rename swaps
// it in as one step, so an existing target keeps its old contents until the new ones are complete.
std::vector<std::string> CopyFile(const std::string& from, const std::string& to) {
    const int src = OpenRetry(from.c_str(), O_RDONLY);
    if (src < 0) return {std::to_string(KindAt(errno, from)), "copy"};
    std::string temp;
    if (int64_t k = makeTemp(to, temp, false)) {
        CloseQuietly(src);
        return {std::to_string(k), "copy"};
    }
    const int out = OpenRetry(temp.c_str(), O_WRONLY | O_NOFOLLOW);
    int64_t k = out < 0 ? KindOfErrno(errno) : CopyBytes(src, out);
    struct stat st;
    if (k == 0 && ::fstat(src, &st) == 0 && ::fchmod(out, st.st_mode & 0777) != 0) {
        k = KindOfErrno(errno);
    }
    // Without the flush before the rename, a crash could leave the target's name on a file whose
    // data never reached the disk.
    if (k == 0 && ::fsync(out) != 0) k = KindOfErrno(errno);
    CloseQuietly(out);
    CloseQuietly(src);
    if (k != 0) {
        (void)::unlink(temp.c_str());
        return {std::to_string(k), "copy"};
    }
    if (::rename(temp.c_str(), to.c_str()) != 0) {
        k = KindOfErrno(errno);
        (void)::unlink(temp.c_str());
        return {std::to_string(k), "rename"};
    }
    return {"0"};
}

// Runs one instruction on the stack, where sp points just past the top value. FILE_TIME and
// FILE_TOUCH report failures through the returned FileFailure and then push nothing; the other
// cases return an empty one and push their outcome for the program to inspect. An instruction
// without a case leaves the stack alone.
FileFailure FolderStep(const ir::Instr& in, Value*& sp) {
    switch (in.Op) {
        // The process's umask takes bits away from 0777.
        case ir::DIR_MAKE: {
            Value pv = Pop(sp);
            const std::string path(pv.s());
            *sp++ = Value(ValidName(path) ? kindIf(::mkdir(path.c_str(), 0777)) : KindBadName);
            return {};
        }
        // rmdir removes only an empty folder; one with contents yields a kind and stays.
        case ir::DIR_DELETE: {
            Value pv = Pop(sp);
            const std::string path(pv.s());
            *sp++ = Value(ValidName(path) ? kindIf(::rmdir(path.c_str())) : KindBadName);
            return {};
        }
        case ir::DIR_IS: {
            Value pv = Pop(sp);
            const std::string path(pv.s());
            struct stat st;
            const bool is =
                ValidName(path) && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
            *sp++ = Value(static_cast<int64_t>(is));
            return {};
        }
        case ir::RENAME: {
            // The target was pushed last, so it comes off first.
            Value to = Pop(sp);
            Value from = Pop(sp);
            const std::string a(from.s()), b(to.s());
            // A copy goes through a temporary beside the target.
            if (ir::RenameSub(in.B) == ir::RenameSub::Copy) {
                *sp++ =
                    strList(ValidName(a) && ValidName(b) ? CopyFile(a, b)
                                                         : std::vector<std::string>{"5", "copy"});
                return {};
            }
            *sp++ = Value(ValidName(a) && ValidName(b) ? kindIf(::rename(a.c_str(), b.c_str()))
                                                       : KindBadName);
            return {};
        }
        case ir::FILE_MODE: {
            Value pv = Pop(sp);
            const std::string path(pv.s());
            struct stat st;
            // The mask leaves 0 to 4095, so the -1 for a failure cannot be mistaken for a mode.
            const bool ok = ValidName(path) && ::stat(path.c_str(), &st) == 0;
            *sp++ = Value(ok ? static_cast<int64_t>(st.st_mode & 07777) : -1);
            return {};
        }
        case ir::FILE_CHMOD: {
            // The bits lie above the path. They are masked with 07777 below, so a value such as -1
            // becomes 4095 before it reaches chmod.
            Value bits = Pop(sp);
            Value pv = Pop(sp);
            const std::string path(pv.s());
            *sp++ = Value(ValidName(path)
                              ? kindIf(::chmod(path.c_str(), static_cast<mode_t>(bits.i & 07777)))
                              : KindBadName);
            return {};
        }
        case ir::UNLINK: {
            Value pv = Pop(sp);
            const std::string path(pv.s());
            *sp++ = Value(ValidName(path) ? kindIf(::unlink(path.c_str())) : KindBadName);
            return {};
        }
        case ir::FILE_TIME:
        case ir::FILE_TOUCH: {
            const bool touch = in.Op == ir::FILE_TOUCH;
            // Only FILE_TOUCH has a time on the stack, above the path.
            Value ms = touch ? Pop(sp) : Value();
            Value pv = Pop(sp);
            const std::string path(pv.s());
            const char* word = touch ? "set the time of" : "get the time of";
            if (!ValidName(path)) return FileError(KindBadName, word, path);
            struct stat st;
            if (::stat(path.c_str(), &st) != 0) return FileError(KindOfErrno(errno), word, path);
            if (S_ISDIR(st.st_mode)) return FileError(KindFolder, word, path);
            if (!touch) {
                const int64_t t =
                    static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
                *sp++ = Value(t);
                return {};
            }
            // Division rounds toward zero, but tv_nsec must not be negative. For -1 ms, secs is 0
            // and rest is -1; the correction makes them -1 and 999, so tv_nsec becomes 999000000,
            // which FILE_TIME reads back as -1.
            int64_t secs = ms.i / 1000, rest = ms.i % 1000;
            if (rest < 0) {
                secs--;
                rest += 1000;
            }
            struct timespec times[2];
            // The first slot is the access time, which UTIME_OMIT leaves unchanged.
            times[0].tv_sec = 0;
            times[0].tv_nsec = UTIME_OMIT;
            times[1].tv_sec = secs;
            times[1].tv_nsec = rest * 1000000;
            if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) {
                return FileError(KindOfErrno(errno), word, path);
            }
            return {};
        }
        case ir::DIR_LIST: {
            // The top value is the target for Copy, the pattern for Find and the folder itself
            // otherwise. Copy and Find pop a second value from beneath it.
            Value pv = Pop(sp);
            const std::string path(pv.s());
            const ir::DirListSub sub = ir::DirListSub(in.B);
            if (sub == ir::DirListSub::Clear) {
                *sp++ = strList(ClearFolder(path));
            } else if (sub == ir::DirListSub::Copy) {
                Value from = Pop(sp);
                *sp++ = strList(CopyFolder(std::string(from.s()), path));
            } else if (sub == ir::DirListSub::Find) {
                Value top = Pop(sp);  // and the pattern on top of it
                *sp++ = FindBelow(std::string(top.s()), pv.s());
            } else {
                *sp++ = listing(path);
            }
            return {};
        }
        default:
            return {};
    }
}

}  // namespace mivo::vm
