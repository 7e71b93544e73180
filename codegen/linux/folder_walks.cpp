// The primitives of the folder walks (codegen/folder_walks.h) in built Linux programs: an
// enter frame, and system calls on open folders (openat, unlinkat, mkdirat, O_NOFOLLOW), so a
// link swapped in after a listing never leads a walk out of the folder.
#include "codegen/folder_walks.h"

#include <cstdint>
#include <string>
#include <string_view>

#include "codegen/linux/folders.h"
#include "codegen/linux/syscalls.h"
#include "codegen/registry.h"

namespace mivo::codegen::linuxfolders {

using namespace assembler;
using namespace linuxcalls;

namespace {

constexpr int32_t oCloexec = 0x80000;
constexpr int32_t oNofollow = 0x20000;
// 0x10000 is O_DIRECTORY: the open fails on anything but a folder.
constexpr int32_t oFolder = 0x10000 | oCloexec;
constexpr int32_t oNewFile = 1 | 0x40 | 0x80 | oNofollow | oCloexec;  // O_WRONLY|O_CREAT|O_EXCL
// With this flag unlinkat acts as rmdir; without it, it refuses folders.
constexpr int32_t atRemoveDir = 0x200;

// The walks' frame on Linux: enter's, its words below rbp in rising addresses, the system
// record at rsp.
Slot firstWord(const walks::walk& w) {
    // The count of words is rounded up to an even one, which keeps the frame a multiple of 16.
    // Five words take six places and start at rbp-48; four start at rbp-32.
    return -8 * ((w.words + 1) / 2 * 2);
}

// rax = the kernel's answer: -errno becomes -kind.
void toKind(walks::walk& w) {
    // A walk may emit this many times in one routine, so the label has to be a fresh one each
    // time.
    const std::string ok = w.fresh("kind");
    w.t.Test(rax, rax);
    w.t.Jcc(Cond::GE, ok);
    w.rt.call("os_kind");
    w.t.Label(ok);
}

// rax = the kernel's answer: -errno becomes the kind (positive), which goes to failed.
void failTo(walks::walk& w, const std::string& failed) {
    w.failIfNegative(failed, w.fresh("ok"), true);
}

// The primitives of the walks on Linux: system calls on open folders (openat, unlinkat, and
// O_NOFOLLOW where a name is not to be followed).
class linuxWalks final : public walks::walkTarget {
  public:
    Reg base() const override { return rbp; }
    // With five words, word 0 is at rbp-48 and word 4 at rbp-16.
    Slot word(const walks::walk& w, int i) const override { return firstWord(w) + 8 * i; }
    void enter(walks::walk& w, int32_t record) const override {
        // firstWord is negative, so this adds the space of the words: a 144-byte record and five
        // words ask for 144 + 48 = 192 bytes, and the record at rsp ends just where word 0 begins.
        codegen::enter(*w.rt.p, record - firstWord(w));
    }
    void leave(const walks::walk& w) const override { codegen::leave(*w.rt.p); }

    // A negative word means nothing is open. Storing -1 after the call makes a second close of the
    // same word do nothing, so clean-up paths can close without knowing how far the walk came. It
    // overwrites rax.
    void close(walks::walk& w, int i) const override {
        const std::string closed = w.fresh("closed");
        w.load(rdi, i);
        w.t.Test(rdi, rdi);
        w.t.Jcc(Cond::L, closed);
        w.t.MovImm(rax, sysClose);
        w.t.Syscall();
        w.set(i, -1);
        w.t.Label(closed);
    }
    // The *at calls take the entry's name alone.
    void entryName(walks::walk& w, int entry, int, int name) const override {
        // An entry is two words, the text's address and its length, and the text starts with the
        // kind letter. Stepping over it turns "dsrc" of length 4 into "src" of length 3, which
        // cpath makes into the path kept in name.
        w.load(rsi, entry);
        w.t.Inc(rsi);
        w.load(rdx, entry + 1);
        w.t.Dec(rdx);
        w.rt.call("cpath");
        w.store(name, rdi);
    }
    // Three ways out: removed goes to gone, a folder goes to isFolder, and any other failure falls
    // through with -kind in rax. A symbolic link is removed itself, not what it points to.
    void unlinkEntry(walks::walk& w, int folder, int name, const std::string& gone,
                     const std::string& isFolder) const override {
        w.load(rdi, folder);
        w.load(rsi, name);
        w.t.Xor32(rdx, rdx);
        syscallRetrying(w.rt, sysUnlinkat);
        w.t.Test(rax, rax);
        w.t.Jcc(Cond::E, gone);
        // This compares the kernel's own number, so it has to come before os_kind maps it.
        w.t.CmpImm(rax, -21);  // EISDIR
        w.t.Jcc(Cond::E, isFolder);
        w.rt.call("os_kind");
    }
    // Answers the descriptor or -kind. A link put in the folder's place since the listing makes
    // the open fail, so the walk does not descend through it.
    void openSubfolder(walks::walk& w, int folder, int name) const override {
        w.load(rdi, folder);
        w.load(rsi, name);
        w.t.MovImm(rdx, oFolder | oNofollow);
        w.t.Xor32(r10, r10);
        syscallRetrying(w.rt, sysOpenat);
        toKind(w);
    }
    // What openat gave with O_NOFOLLOW and O_DIRECTORY is the folder's own entry.
    void checkSubfolder(walks::walk&, int, int, const std::string&,
                        const std::string&) const override {}
    // Closing comes first because it overwrites rax, which must end as unlinkat's answer. The
    // folder has to be empty by now, or the kernel refuses.
    void removeSubfolder(walks::walk& w, int folder, int name, int sub, int) const override {
        close(w, sub);
        w.load(rdi, folder);
        w.load(rsi, name);
        w.t.MovImm(rdx, atRemoveDir);
        syscallRetrying(w.rt, sysUnlinkat);
        toKind(w);
    }
    // No O_NOFOLLOW here: a path that is itself a link to a folder opens that folder.
    void openFolder(walks::walk& w, int path) const override {
        w.load(rdi, path);
        w.t.MovImm(rsi, oFolder);
        w.t.Xor32(rdx, rdx);
        syscallRetrying(w.rt, sysOpen);
        toKind(w);
    }
    // The caller has already loaded the descriptor, buffer, size and offset in the kernel's
    // registers. The count in rax may be less than asked for, and 0 means the end of the file.
    void readAt(walks::walk& w) const override {
        syscallRetrying(w.rt, sysPread);
        toKind(w);
    }
    // Takes its arguments as readAt does; a count below the size means the rest is still to be
    // written.
    void writeAt(walks::walk& w) const override {
        syscallRetrying(w.rt, sysPwrite);
        toKind(w);
    }
    // The stat record that fstat fills.
    int32_t recordBytes() const override { return 144; }
    // Device and inode together name a folder whatever path led to it; they go to the words id and
    // id + 1. The record at rsp is overwritten.
    void identity(walks::walk& w, int folder, int id, const std::string& failed) const override {
        w.load(rdi, folder);
        w.t.Mov(rsi, rsp);
        syscallRetrying(w.rt, sysFstat);
        failTo(w, failed);
        w.t.Load(rax, rsp, 0);
        w.store(id, rax);
        w.t.Load(rax, rsp, 8);
        w.store(id + 1, rax);
    }
    // The copy is made under the same name in another open folder, so one name serves both sides
    // and targetName hands it back.
    void copyNames(walks::walk& w, int entry, int p, int, int name, int) const override {
        entryName(w, entry, p, name);
    }
    int targetName(int name, int) const override { return name; }
    // An entry listed as a file or a folder is opened without following links, so one swapped
    // in meanwhile fails; a listed link is followed, as copies do.
    void openEntry(walks::walk& w, int folder, int entry, int name) const override {
        Text& t = w.t;
        const std::string flags = w.fresh("flags");
        // Without O_NONBLOCK, opening a pipe that has no writer would wait for one; examine can
        // then look at what was opened and leave it out.
        t.MovImm(rdx, 0x800 | oCloexec | oNofollow);  // O_RDONLY | O_NONBLOCK
        w.load(rax, entry);
        t.LoadByte(rax, rax, 0);
        t.CmpImm(rax, '?');
        t.Jcc(Cond::NE, flags);
        t.MovImm(rdx, 0x800 | oCloexec);
        t.Label(flags);
        w.load(rdi, folder);
        w.load(rsi, name);
        t.Xor32(r10, r10);
        // The answer stays a raw -errno, the form that leftOut compares and os_kind maps.
        syscallRetrying(w.rt, sysOpenat);
    }
    // Expects the raw -errno in rcx, so it must run before the number becomes a kind. An entry
    // that vanished, or a link that was refused or loops, is skipped; other errors fall through.
    void leftOut(walks::walk& w, const std::string& skip) const override {
        w.t.CmpImm(rcx, -2);  // ENOENT
        w.t.Jcc(Cond::E, skip);
        w.t.CmpImm(rcx, -40);  // ELOOP
        w.t.Jcc(Cond::E, skip);
    }
    void failureKind(walks::walk& w) const override { w.rt.call("os_kind"); }
    // Asks about the open descriptor, not the name, so the answer holds for what will be read. A
    // regular file falls through: mode 0100644 is 0x81A4, and its type bits give 0x8000.
    void examine(walks::walk& w, int in, int, int mode, const std::string& folder,
                 const std::string& skip, const std::string& failed) const override {
        Text& t = w.t;
        w.load(rdi, in);
        t.Mov(rsi, rsp);
        syscallRetrying(w.rt, sysFstat);
        failTo(w, failed);
        t.Load32(rax, rsp, 24);
        w.store(mode, rax);
        t.AndImm(rax, 0xF000);
        t.CmpImm(rax, 0x4000);
        t.Jcc(Cond::E, folder);
        t.CmpImm(rax, 0x8000);
        t.Jcc(Cond::NE, skip);  // a device, a pipe or a socket is left out
    }
    // O_EXCL makes an existing name, even a dangling link, a failure instead of a file to
    // overwrite. The copy is its owner's alone until finishCopy sets the final bits.
    void makeFile(walks::walk& w, int dir, int name) const override {
        w.load(rdi, dir);
        w.load(rsi, name);
        w.t.MovImm(rdx, oNewFile);
        w.t.MovImm(r10, 0600);
        syscallRetrying(w.rt, sysOpenat);
        toKind(w);
    }
    // The mode is set before fsync so that it is flushed with the data. The mask keeps the nine
    // permission bits, so 04755 becomes 0755. rax ends as 0 or -kind.
    void finishCopy(walks::walk& w, int out, int mode) const override {
        const std::string kind = w.fresh("kind"), done = w.fresh("done");
        w.load(rdi, out);
        w.load(rsi, mode);
        w.t.AndImm(rsi, 0777);
        syscallRetrying(w.rt, sysFchmod);
        w.t.Test(rax, rax);
        w.t.Jcc(Cond::L, kind);
        w.load(rdi, out);
        syscallRetrying(w.rt, sysFsync);
        w.t.Test(rax, rax);
        w.t.Jcc(Cond::GE, done);
        w.t.Label(kind);
        w.rt.call("os_kind");
        w.t.Label(done);
    }
    // Mode 0700 lets the walk fill the folder even if the source's own bits forbid writing;
    // finishFolder sets those later. The new folder is then opened without following links, and
    // its descriptor is left in rax.
    void makeFolder(walks::walk& w, int dst, int name, int,
                    const std::string& failed) const override {
        w.load(rdi, dst);
        w.load(rsi, name);
        w.t.MovImm(rdx, 0700);
        syscallRetrying(w.rt, sysMkdirat);
        failTo(w, failed);
        openSubfolder(w, dst, name);
        w.kindOnFail(failed);
    }
    // Belongs after the folder's contents are made: with bits such as 0555 set earlier, an
    // ordinary user could create nothing inside.
    void finishFolder(walks::walk& w, int out, int mode, const std::string& failed) const override {
        w.load(rdi, out);
        w.load(rsi, mode);
        w.t.AndImm(rsi, 0777);
        syscallRetrying(w.rt, sysFchmod);
        failTo(w, failed);
    }
    void makeFolderAt(walks::walk& w, int path) const override {
        w.load(rdi, path);
        w.t.MovImm(rsi, 0700);
        syscallRetrying(w.rt, sysMkdir);
        toKind(w);
    }
    // Unlike openFolder this refuses a link, since the path should still be the folder that was
    // made there.
    void openMadeFolder(walks::walk& w, int path) const override {
        w.load(rdi, path);
        w.t.MovImm(rsi, oFolder | oNofollow);
        w.t.Xor32(rdx, rdx);
        syscallRetrying(w.rt, sysOpen);
        toKind(w);
    }
    // Best effort: if the source cannot be examined the mode stays as it is, and rax holds no
    // result for the caller to test.
    void keepMode(walks::walk& w, int src, int dst) const override {
        const std::string moded = w.fresh("moded");
        w.load(rdi, src);
        w.t.Mov(rsi, rsp);
        syscallRetrying(w.rt, sysFstat);
        w.t.Test(rax, rax);
        w.t.Jcc(Cond::L, moded);
        w.load(rdi, dst);
        w.t.Load32(rsi, rsp, 24);
        w.t.AndImm(rsi, 0777);
        syscallRetrying(w.rt, sysFchmod);
        w.t.Label(moded);
    }
    // A folder open here can be renamed.
    void releaseForRename(walks::walk&, int) const override {}
    void renamePath(walks::walk& w, int from, int to) const override {
        w.load(rdi, from);
        w.load(rsi, to);
        syscallRetrying(w.rt, sysRename);
        toKind(w);
    }
    // The folder is still open from its making, so there is nothing to open; a negative word means
    // there is none, and control goes to none.
    void openForUndo(walks::walk& w, int dst, int, const std::string& none) const override {
        w.load(rdi, dst);
        w.t.Test(rdi, rdi);
        w.t.Jcc(Cond::L, none);
    }
    // rmdir takes an empty folder, so its contents must be gone first. Linux lets it go while
    // still open, and the close afterwards leaves no answer of rmdir in rax.
    void removeMade(walks::walk& w, int dst, int path) const override {
        w.load(rdi, path);
        syscallRetrying(w.rt, sysRmdir);
        close(w, dst);
    }
    // Permission denied on a folder says it is a folder.
    void openSource(walks::walk& w, int path, const std::string& failed) const override {
        // Success goes on with the descriptor in rax; failure jumps to failed with a positive
        // kind.
        Text& t = w.t;
        const std::string opened = w.fresh("opened");
        w.load(rdi, path);
        t.MovImm(rsi, oCloexec);
        t.Xor32(rdx, rdx);
        syscallRetrying(w.rt, sysOpen);
        t.Test(rax, rax);
        t.Jcc(Cond::GE, opened);
        w.rt.call("os_kind");
        t.Neg(rax);
        // Kind 2 is permission denied, the one case worth a second look; other kinds go to failed
        // as they are.
        t.CmpImm(rax, 2);
        t.Jcc(Cond::NE, failed);
        w.load(rdi, path);
        w.rt.call("os_stat");
        t.Test(rax, rax);
        // The jump below still tests os_stat's answer, so this move must leave the flags alone. If
        // the stat failed the kind stays 2; otherwise rcx is added, giving 2 for a file and 3 for
        // a folder.
        t.MovImm(rax, 2);
        t.Jcc(Cond::L, failed);
        t.Add(rax, rcx);
        t.Jmp(failed);
        t.Label(opened);
    }
    // If the source cannot be examined, the mode is left and the data is still synced; a failed
    // fchmod or fsync jumps to failed with -kind in rax.
    void finishFile(walks::walk& w, int src, int out, const std::string& failed) const override {
        Text& t = w.t;
        const std::string sync = w.fresh("sync"), kind = w.fresh("kind"), done = w.fresh("done");
        w.load(rdi, src);
        t.Mov(rsi, rsp);
        syscallRetrying(w.rt, sysFstat);
        t.Test(rax, rax);
        t.Jcc(Cond::L, sync);
        w.load(rdi, out);
        t.Load32(rsi, rsp, 24);
        t.AndImm(rsi, 0777);
        syscallRetrying(w.rt, sysFchmod);
        t.Test(rax, rax);
        t.Jcc(Cond::L, kind);
        t.Label(sync);
        w.load(rdi, out);
        syscallRetrying(w.rt, sysFsync);
        t.Test(rax, rax);
        t.Jcc(Cond::GE, done);
        t.Label(kind);
        w.rt.call("os_kind");
        t.Jmp(failed);
        t.Label(done);
    }
    // The answer is left as the kernel gave it, not turned into a kind.
    void unlinkPath(walks::walk& w, int path) const override {
        w.load(rdi, path);
        syscallRetrying(w.rt, sysUnlink);
    }
};

// It holds no state of its own; what changes lives in the walk passed to each method, so one
// constant object serves them all.
const linuxWalks kWalks;

}  // namespace

// False means the name is no walk's, and the folder entry point then reports it as unknown.
bool walkRoutine(Program&, runtime& rt, const std::string& name) {
    return walks::emitWalk(rt, kWalks, name);
}

}  // namespace mivo::codegen::linuxfolders
