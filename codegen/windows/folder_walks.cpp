// The primitives of the folder walks (codegen/folder_walks.h) in built Windows programs. A walk
// holds every folder on its way open, shared for reading and writing but not for deleting or
// renaming, so no folder it works in can be moved or replaced by a link meanwhile; it lists a
// folder through its handle, opens each entry without following a link that was not listed
// as one, looks at what it opened, and deletes a folder through that handle. Here too are
// os_dir_open and os_is_child, which only the walks take.
#include "codegen/folder_walks.h"

#include <cstdint>
#include <string>
#include <string_view>

#include "codegen/windows/folders.h"
#include "codegen/windows/prim.h"
#include "ir/types.h"

namespace mivo::codegen::winfolders {

using namespace assembler;
using namespace win;

namespace {

// The information of an open handle (BY_HANDLE_FILE_INFORMATION) lies at rsp+64.
constexpr int32_t kInfo = 64;
constexpr int32_t infoAttributes = 0, infoVolume = 28, infoIndexHigh = 44, infoIndexLow = 48;
constexpr int32_t dispositionInfo = 4;  // FileDispositionInfo
// A name listed as a file or folder that turned out a link: swapped in after the listing.
constexpr int32_t kSwapped = 100 + 1920;  // ERROR_CANT_ACCESS_FILE

// GetFileInformationByHandle of the handle in the slot into the record at rsp+64; to failed
// with rax = 0 when it fails.
void handleInfo(const Frame& f, Slot handle, const std::string& failed) {
    f.load(rcx, handle);
    f.t.Lea(rdx, rsp, kInfo);
    callSystem(*f.rt.p, kernel32, "GetFileInformationByHandle");
    jumpOnResult(f.t, Cond::E, failed);
}

// rax = 0, or -kind: the handle in the slot goes when it is closed.
void deleteByHandle(const Frame& f, Slot handle, const std::string& ok) {
    Text& t = f.t;
    f.load(rcx, handle);
    t.MovImm(rdx, dispositionInfo);
    t.StoreImm(rsp, kInfo, 1);
    t.Lea(r8, rsp, kInfo);
    t.MovImm(r9, 1);
    callSystem(*f.rt.p, kernel32, "SetFileInformationByHandle");
    t.Mov32(rax, rax);
    t.Test(rax, rax);
    t.MovImm(rax, 0);
    t.Jcc(Cond::NE, ok);
    t.Xor32(rcx, rcx);
    f.rt.call("os_kind");
    t.Label(ok);
}

// The walks' frame on Windows: a savingFrame that keeps no register, shadow space, stack
// arguments and the information record below rsp+128, the words from there.
constexpr int32_t kWalkWords = 128;

savingFrame walkFrame(const walks::walk& w) {
    return savingFrame({}, kWalkWords + 8 * ((w.words + 1) / 2 * 2));
}

// The primitives of the walks on Windows: every folder on the way is held open and listed
// through its handle, and an entry opened as the name itself is looked at before it is touched.
class windowsWalks final : public walks::walkTarget {
  public:
    Reg base() const override { return rsp; }
    Slot word(const walks::walk&, int i) const override { return kWalkWords + 8 * i; }
    void enter(walks::walk& w, int32_t) const override { walkFrame(w).enter(w.t); }
    void leave(const walks::walk& w) const override { walkFrame(w).leave(w.t); }

    void close(walks::walk& w, int i) const override {
        const std::string done = w.fresh("closed");
        w.load(rcx, i);
        w.t.Test(rcx, rcx);
        w.t.Jcc(Cond::L, done);
        callSystem(*w.rt.p, kernel32, "CloseHandle");
        w.set(i, -1);
        w.t.Label(done);
    }
    // The calls take whole paths; a valid name's copy is never refused.
    void entryName(walks::walk& w, int, int p, int name) const override {
        w.load(rsi, p);
        w.load(rdx, p + 1);
        w.rt.call("cpath");
        w.store(name, rdi);
    }
    void unlinkEntry(walks::walk& w, int, int name, const std::string& gone,
                     const std::string& isFolder) const override {
        w.load(rdi, name);
        w.rt.call("os_unlink");
        w.t.Test(rax, rax);
        w.t.Jcc(Cond::E, gone);
        w.t.CmpImm(rax, -3);  // a folder after all, or a link that stands for one
        w.t.Jcc(Cond::E, isFolder);
    }
    void openSubfolder(walks::walk& w, int, int name) const override {
        w.load(rdi, name);
        w.t.MovImm(rsi, 1);
        w.t.MovImm(rdx, 1);
        w.rt.call("os_dir_open");
    }
    // A link (a reparse point) is removed itself; anything that is not the folder's own entry
    // is neither emptied nor deleted through this handle.
    void checkSubfolder(walks::walk& w, int folder, int sub, const std::string& remove,
                        const std::string& refused) const override {
        Text& t = w.t;
        infoOrKind(w, sub, refused);
        t.Load32(rax, rsp, kInfo + infoAttributes);
        t.AndImm(rax, attrReparse);
        t.Jcc(Cond::NE, remove);
        w.load(rcx, folder);
        w.load(rdx, sub);
        w.rt.call("os_is_child");
        t.Test(rax, rax);
        t.MovImm(rax, kSwapped);
        t.Jcc(Cond::E, refused);
    }
    void removeSubfolder(walks::walk& w, int, int, int sub, int scratch) const override {
        deleteByHandle(w, w.word(sub), w.fresh("deleted"));
        w.store(scratch, rax);
        close(w, sub);
        w.load(rax, scratch);
    }
    void openFolder(walks::walk& w, int path) const override {
        w.load(rdi, path);
        w.t.Xor32(rsi, rsi);
        w.t.MovImm(rdx, 2);
        w.rt.call("os_dir_open");
    }
    void readAt(walks::walk& w) const override { w.rt.call("os_pread"); }
    void writeAt(walks::walk& w) const override { w.rt.call("os_pwrite"); }
    // The information record lies inside the frame's first 128 bytes.
    int32_t recordBytes() const override { return 0; }
    void identity(walks::walk& w, int folder, int id, const std::string& failed) const override {
        Text& t = w.t;
        infoOrKind(w, folder, failed);
        t.Load32(rax, rsp, kInfo + infoVolume);
        w.store(id, rax);
        t.Load32(rax, rsp, kInfo + infoIndexHigh);
        t.ShlImm(rax, 32);
        t.Load32(rcx, rsp, kInfo + infoIndexLow);
        t.Or(rax, rcx);
        w.store(id + 1, rax);
    }
    void copyNames(walks::walk& w, int, int p, int q, int name, int target) const override {
        entryName(w, 0, p, name);
        entryName(w, 0, q, target);
    }
    int targetName(int, int target) const override { return target; }
    // An entry listed as a file or a folder is opened as the name itself, so a link swapped in
    // meanwhile is seen for what it is; a listed link is followed, as copies do.
    void openEntry(walks::walk& w, int, int entry, int name) const override {
        Text& t = w.t;
        const std::string follow = w.fresh("follow"), open = w.fresh("open");
        w.load(rdi, name);
        t.MovImm(rsi, 1);
        w.letterIs(entry, '?', follow);
        t.Jmp(open);
        t.Label(follow);
        t.Xor32(rsi, rsi);
        t.Label(open);
        t.Xor32(rdx, rdx);
        w.rt.call("os_dir_open");
    }
    void leftOut(walks::walk& w, const std::string& skip) const override {
        w.t.CmpImm(rcx, -1);  // not found
        w.t.Jcc(Cond::E, skip);
    }
    // The primitives answer -kind themselves.
    void failureKind(walks::walk&) const override {}
    void examine(walks::walk& w, int in, int entry, int, const std::string& folder,
                 const std::string& skip, const std::string& failed) const override {
        Text& t = w.t;
        const std::string real = w.fresh("real");
        infoOrKind(w, in, failed);
        t.Load32(rax, rsp, kInfo + infoAttributes);
        t.Mov(rcx, rax);
        t.AndImm(rcx, attrReparse);
        t.Jcc(Cond::E, real);
        // Only a listed link may be one; a device or another reparse point is left out.
        w.letterIs(entry, '?', skip);
        t.MovImm(rax, kSwapped);
        t.Jmp(failed);
        t.Label(real);
        t.AndImm(rax, attrFolder);
        t.Jcc(Cond::NE, folder);
    }
    void makeFile(walks::walk& w, int, int name) const override {
        w.load(rdi, name);
        w.t.MovImm(rsi, 3);  // a new file, never through a link
        w.rt.call("os_open");
    }
    // Copies on Windows keep no permission bits.
    void finishCopy(walks::walk& w, int out, int) const override {
        w.load(rdi, out);
        w.rt.call("os_fsync");
    }
    void makeFolder(walks::walk& w, int, int, int target,
                    const std::string& failed) const override {
        w.load(rdi, target);
        w.rt.call("os_mkdir");
        w.kindOnFail(failed);
        w.load(rdi, target);
        w.t.MovImm(rsi, 1);
        w.t.Xor32(rdx, rdx);
        w.rt.call("os_dir_open");
        w.kindOnFail(failed);
    }
    // Copies on Windows keep no permission bits.
    void finishFolder(walks::walk&, int, int, const std::string&) const override {}

    void makeFolderAt(walks::walk& w, int path) const override {
        w.load(rdi, path);
        w.rt.call("os_mkdir");
    }
    void openMadeFolder(walks::walk& w, int path) const override {
        w.load(rdi, path);
        w.t.MovImm(rsi, 1);
        w.t.Xor32(rdx, rdx);
        w.rt.call("os_dir_open");
    }
    // Copies on Windows keep no permission bits.
    void keepMode(walks::walk&, int, int) const override {}
    // The temporary can be renamed only once no handle of this copy holds it.
    void releaseForRename(walks::walk& w, int dst) const override { close(w, dst); }
    void renamePath(walks::walk& w, int from, int to) const override {
        w.load(rdi, from);
        w.load(rsi, to);
        w.rt.call("os_rename");
    }
    // The handle was let go of for the rename: the temporary is opened again.
    void openForUndo(walks::walk& w, int dst, int path, const std::string& none) const override {
        const std::string open = w.fresh("open");
        w.load(rax, dst);
        w.t.Test(rax, rax);
        w.t.Jcc(Cond::GE, open);
        openMadeFolder(w, path);
        w.t.Test(rax, rax);
        w.t.Jcc(Cond::L, none);
        w.store(dst, rax);
        w.t.Label(open);
    }
    // A folder goes once no handle holds it.
    void removeMade(walks::walk& w, int dst, int path) const override {
        close(w, dst);
        w.load(rdi, path);
        w.rt.call("os_rmdir");
    }
    // Opening a folder as a file is refused as "it is a folder".
    void openSource(walks::walk& w, int path, const std::string& failed) const override {
        const std::string opened = w.fresh("opened");
        w.load(rdi, path);
        w.t.Xor32(rsi, rsi);
        w.rt.call("os_open");
        w.t.Test(rax, rax);
        w.t.Jcc(Cond::GE, opened);
        w.t.Neg(rax);
        w.t.Jmp(failed);
        w.t.Label(opened);
    }
    void finishFile(walks::walk& w, int, int out, const std::string& failed) const override {
        w.load(rdi, out);
        w.rt.call("os_fsync");
        w.t.Test(rax, rax);
        w.t.Jcc(Cond::NE, failed);
    }
    void unlinkPath(walks::walk& w, int path) const override {
        w.load(rdi, path);
        w.rt.call("os_unlink");
    }

  private:
    // The information of the handle in word i into the record at rsp+64; to failed with
    // rax = the kind when the system gives none.
    static void infoOrKind(walks::walk& w, int i, const std::string& failed) {
        const std::string unknown = w.fresh("unknown"), known = w.fresh("known");
        handleInfo(w, w.word(i), unknown);
        w.t.Jmp(known);
        w.t.Label(unknown);
        w.t.Xor32(rcx, rcx);
        w.rt.call("os_kind");
        w.t.Neg(rax);
        w.t.Jmp(failed);
        w.t.Label(known);
    }
};

const windowsWalks kWalks;

// os_dir_open: a folder by its path, as every walk holds it.
void dirOpen(runtime& rt) {
    prim r(*rt.p, rt, "os_dir_open",
           "rdi = path, rsi = 1 for the name itself (a link not followed), rdx = 1 to delete "
           "through it | 2 for a folder only -> rax = a handle, shared for reading and writing "
           "only, or -kind",
           {});
    Text& t = r.t;
    r.store(1, rsi);
    r.store(2, rdx);
    r.wide(0);
    t.Mov(rcx, rax);
    // GENERIC_READ lists the folder; DELETE is asked only where the walk deletes through it.
    t.MovImm(rdx, genericRead | synchronize);
    r.load(rax, 2);
    t.AndImm(rax, 1);
    t.Jcc(Cond::E, r.label("access"));
    t.MovImm(rdx, genericRead | synchronize | deleteAccess);
    t.Label(r.label("access"));
    t.MovImm(r8, shareReadWrite);
    t.Xor32(r9, r9);
    t.StoreImm(rsp, 32, openExisting);
    t.MovImm(rax, flagBackup);
    r.load(r10, 1);
    t.Test(r10, r10);
    t.Jcc(Cond::E, r.label("flags"));
    t.MovImm(rax, flagBackup | flagOpenReparse);
    t.Label(r.label("flags"));
    t.Store(rsp, 40, rax);
    t.StoreImm(rsp, 48, 0);
    r.sys("CreateFileW");
    t.CmpImm(rax, -1);
    t.Jcc(Cond::E, r.label("failed"));
    r.store(3, rax);
    r.load(rcx, 2);
    t.AndImm(rcx, 2);
    t.Jcc(Cond::E, r.label("done"));
    // A file opens this way too, but where a folder is wanted it is not one.
    t.Mov(rcx, rax);
    t.Lea(rdx, rsp, 64);
    r.sys("GetFileInformationByHandle");
    jumpOnResult(t, Cond::E, r.label("done"));
    t.Load32(rax, rsp, 64);
    t.AndImm(rax, attrFolder);
    t.Jcc(Cond::NE, r.label("done"));
    r.load(rcx, 3);
    r.sys("CloseHandle");
    t.MovImm(rcx, 267);  // ERROR_DIRECTORY
    r.sys("SetLastError");
    t.Label(r.label("failed"));
    r.kind(0);
    r.store(3, rax);
    t.Label(r.label("done"));
    r.load(rax, 3);
    r.freeLocal(0);
    r.out();
}

// os_is_child: whether an opened entry is the one right inside the folder, by the paths the
// system finally resolves both to. A link that the system does not mark as one (Wine shows the
// host's symbolic links as what they lead to) resolves elsewhere.
void isChild(runtime& rt) {
    constexpr int32_t units = 1024, folder = 64, entry = 64 + 2 * units;
    prim r(*rt.p, rt, "os_is_child",
           "rcx = an open folder, rdx = an entry opened in it -> rax = 1 if the system finds "
           "the entry right inside the folder",
           {rsi, rdi}, 64 + 4 * units + 32, 4);
    Text& t = r.t;
    enum { parent, child, parentLen, childLen };
    r.store(parent, rcx);
    r.store(child, rdx);
    for (int i = 0; i < 2; i++) {
        r.load(rcx, i == 0 ? parent : child);
        t.Lea(rdx, rsp, i == 0 ? folder : entry);
        t.MovImm(r8, units);
        t.Xor32(r9, r9);
        r.sys("GetFinalPathNameByHandleW");
        zeroExtend(t, rax);
        t.Test(rax, rax);
        t.Jcc(Cond::E, r.label("no"));
        t.CmpImm(rax, units);
        t.Jcc(Cond::AE, r.label("no"));
        r.store(i == 0 ? parentLen : childLen, rax);
    }
    // The entry's path: the folder's, a backslash, and a name without one.
    r.load(rcx, parentLen);
    r.load(rdx, childLen);
    t.Lea(rax, rcx, 2);
    t.Cmp(rdx, rax);
    t.Jcc(Cond::B, r.label("no"));
    t.Lea(rsi, rsp, folder);
    t.Lea(rdi, rsp, entry);
    t.Label(r.label("same"));
    t.Test(rcx, rcx);
    t.Jcc(Cond::E, r.label("sep"));
    t.Load16(rax, rsi, 0);
    t.Load16(r8, rdi, 0);
    t.Cmp(rax, r8);
    t.Jcc(Cond::NE, r.label("no"));
    t.AddImm(rsi, 2);
    t.AddImm(rdi, 2);
    t.Dec(rcx);
    t.Dec(rdx);
    t.Jmp(r.label("same"));
    t.Label(r.label("sep"));
    t.Load16(rax, rdi, 0);
    t.CmpImm(rax, '\\');
    t.Jcc(Cond::NE, r.label("no"));
    t.Label(r.label("name"));
    t.AddImm(rdi, 2);
    t.Dec(rdx);
    t.Jcc(Cond::E, r.label("yes"));
    t.Load16(rax, rdi, 0);
    t.CmpImm(rax, '\\');
    t.Jcc(Cond::E, r.label("no"));
    t.Jmp(r.label("name"));
    yesNoAnswers(t, r.label("yes"), r.label("no"), [&] { r.out(); });
}

}  // namespace

bool walkRoutine(Program&, runtime& rt, const std::string& name) {
    if (walks::emitWalk(rt, kWalks, name)) return true;
    if (name == "os_dir_open") {
        dirOpen(rt);
    } else if (name == "os_is_child") {
        isChild(rt);
    } else {
        return false;
    }
    return true;
}

}  // namespace mivo::codegen::winfolders
