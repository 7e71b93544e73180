// Whole files in built programs: the path copy, the one builder of file error messages, the
// whole-file routines over the target's file primitives, the split of a read file into lines,
// and the lowering of the whole-file operations.
#include "codegen/files.h"

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>

#include "codegen/errors.h"
#include "codegen/registry.h"

namespace mivo::codegen {

using namespace assembler;

namespace {

// The frame every whole-file routine keeps: the path, the position, the path copy.
constexpr int32_t fPath = -8;  // and its length at -16
// A two-word value keeps its address in the higher slot and its length 8 below.
constexpr int32_t fPos = -24;  // and its length at -32
constexpr int32_t fCopy = -40;
// Linux's ETXTBSY: a file that runs as a program refuses writers, not a rename over it.
constexpr int32_t kBusyText = 26;

// Has to run before pathCopy, whose call reuses these registers. raiseFileError later reads the
// slots back.
void keepPathAndPos(Text& t) {
    t.Store(rbp, fPath, rsi);
    t.Store(rbp, fPath - 8, rdx);
    t.Store(rbp, fPos, r8);
    t.Store(rbp, fPos - 8, r9);
}

// The copy is a new block that the caller must free. An empty path fails before anything is
// allocated. A path with a NUL inside is refused because the system would stop at it and use a
// shorter name: a, NUL, b would open a. The -5 is kind 5 of kReasons with its sign turned.
void cpath(runtime& rt) {
    Text& t = rt.p->Text;
    routineHead(t, "cpath",
                "rsi, rdx = path -> rax = 0 and rdi = the path with a NUL after it; or rax = -5 "
                "(invalid name)");
    constexpr Slot path = -8, copy = -24;
    enter(*rt.p, 32);
    t.Store(rbp, path, rsi);
    t.Store(rbp, path - 8, rdx);
    t.Test(rdx, rdx);
    t.Jcc(Cond::E, ".Lcpath_bad");
    t.Lea(rcx, rdx, 1);
    rt.call("alloc");
    t.Store(rbp, copy, rax);
    t.Mov(rdi, rax);
    t.Load(rsi, rbp, path);
    t.Load(r10, rbp, path - 8);
    t.Add(r10, rsi);
    t.Label(".Lcpath_loop");
    t.Cmp(rsi, r10);
    t.Jcc(Cond::E, ".Lcpath_done");
    t.LoadByte(rcx, rsi, 0);
    t.Test(rcx, rcx);
    t.Jcc(Cond::E, ".Lcpath_nul");
    t.StoreByte(rdi, 0, cl);
    t.Inc(rsi);
    t.Inc(rdi);
    t.Jmp(".Lcpath_loop");
    t.Label(".Lcpath_done");
    t.Load(rdi, rbp, copy);
    t.Xor32(rax, rax);
    leave(*rt.p);
    // The half-made copy goes back: nobody else will free it.
    t.Label(".Lcpath_nul");
    t.Load(rax, rbp, copy);
    rt.call("free");
    t.Label(".Lcpath_bad");
    t.MovImm(rax, -5);
    leave(*rt.p);
}

// The place in this table is the operation number: 0 read, 1 write, 2 add, 3 delete, 4 size.
// file_put passes its mode, 1 or 2, as that number too, so these entries must keep their order.
constexpr std::string_view kOpWords[] = {
    "read ", "write ", "add to ", "delete ",          "get the size of ", "open ",
    "cut ",  "sync ",  "lock ",   "get the time of ", "set the time of ", "map "};

// Routines hand a kind around as a negative number and turn the sign before file_error. Kind 1,
// not found, has a message of its own, and from 100 on a kind is 100 plus an error number.
struct reason {
    int32_t kind;
    std::string_view text;
};

constexpr reason kReasons[] = {{2, "permission denied"},
                               {3, "it is a folder"},
                               {4, "the disk is full"},
                               {5, "invalid file name"},
                               {6, "the folder does not exist"},
                               {7, "invalid position"},
                               {8, "it is closed"},
                               {13, "a program has it open"},
                               {14, "a program has locked part of it"}};

// Does not return. Kind 3 with operation 0 and the path docs raises error 9, "cannot read docs: it
// is a folder"; kind 1 raises error 8, "file not found: docs".
void fileError(runtime& rt) {
    Text& t = rt.p->Text;
    routineHead(
        t, "file_error",
        "rax = kind, rcx = operation, rsi, rdx = path, r8/r9 = position: raise error 8 or 9");
    constexpr Slot kind = -8, operation = -16, path = -24, pos = -40, message = -56;
    enter(*rt.p, 64);
    t.Store(rbp, kind, rax);
    t.Store(rbp, operation, rcx);
    t.Store(rbp, path, rsi);
    t.Store(rbp, path - 8, rdx);
    t.Store(rbp, pos, r8);
    t.Store(rbp, pos - 8, r9);
    // The longest fixed text is 7 + 16 + 2 + 31 = 56 characters, so 96 bytes beside the path are
    // enough.
    t.Lea(rcx, rdx, 96);
    rt.newObject(ir::TypeStr);
    t.Store(rbp, message, rax);
    t.Mov(rdi, rax);
    auto putPath = [&] {
        t.Load(rsi, rbp, path);
        t.Load(rcx, rbp, path - 8);
        t.RepMovsb();
    };
    t.Load(rax, rbp, kind);
    t.CmpImm(rax, 1);
    t.Jcc(Cond::NE, ".Lfe_cannot");
    rt.putConst("mivo_fe_notfound", "file not found: ");
    putPath();
    raiseNew(rt, 8, message, pos);
    t.Label(".Lfe_cannot");
    rt.putConst("mivo_fe_cannot", "cannot ");
    // One test per word is written out, and the operation is loaded anew for each. A number past
    // the table matches none and leaves the word out.
    for (size_t op = 0; op < std::size(kOpWords); op++) {
        const std::string next = ".Lfe_op" + std::to_string(op);
        t.Load(rax, rbp, operation);
        t.CmpImm(rax, int32_t(op));
        t.Jcc(Cond::NE, next);
        rt.putConst("mivo_fe_op" + std::to_string(op), kOpWords[op]);
        t.Jmp(".Lfe_path");
        t.Label(next);
    }
    t.Label(".Lfe_path");
    putPath();
    rt.putConst("mivo_colon", ": ");
    // raiseNew ends the routine, so a matching reason needs no jump over the others.
    for (const reason& r : kReasons) {
        const std::string next = ".Lfe_k" + std::to_string(r.kind);
        t.Load(rax, rbp, kind);
        t.CmpImm(rax, r.kind);
        t.Jcc(Cond::NE, next);
        rt.putConst("mivo_fe_k" + std::to_string(r.kind), r.text);
        raiseNew(rt, 9, message, pos);
        t.Label(next);
    }
    rt.putConst("mivo_fe_other", "error ");
    t.Load(rax, rbp, kind);
    // Kind 126 prints as "error 26".
    t.SubImm(rax, 100);
    rt.call("itoa");
    raiseNew(rt, 9, message, pos);
}

// Returns a text object that the caller owns. The length slot counts the bytes read so far and
// stays at or below the room; when the two meet, a larger object takes over.
void fileRead(runtime& rt) {
    Text& t = rt.p->Text;
    routineHead(t, "file_read", "rsi, rdx = path, r8/r9 = position -> rax, rdx = the contents");
    // Below the kept frame: the descriptor, the contents object, its length and room, a kind.
    constexpr Slot fd = -48, contents = -56, length = -64, room = -72, kind = -80;
    enter(*rt.p, 80);
    keepPathAndPos(t);
    pathCopy(rt, fCopy, ".Lfr_fail");
    t.Xor32(rsi, rsi);
    rt.call("os_open");
    // The path copy has served its purpose once the open was tried, so it goes before the result
    // is tested.
    freeKeepingResult(rt, fCopy);
    t.Test(rax, rax);
    t.Jcc(Cond::L, ".Lfr_fail");
    t.Store(rbp, fd, rax);
    t.Comment("a regular file gets room for its size and one byte more, so that the read which");
    t.Comment("finds its end needs no copy; one that grows meanwhile is still read to its end");
    t.Mov(rdi, rax);
    rt.call("os_hstat");
    t.MovImm(rdx, 4096);
    t.Test(rax, rax);
    t.Jcc(Cond::L, ".Lfr_sized");
    t.Test(rcx, rcx);
    // A zero rcx or a failed os_hstat leaves the room at 4096. A regular file of 10000 bytes gets
    // 10001, and one of 100 bytes still gets 4096.
    t.Jcc(Cond::E, ".Lfr_sized");
    t.Inc(rax);
    t.Cmp(rax, rdx);
    t.Jcc(Cond::BE, ".Lfr_sized");
    t.Mov(rdx, rax);
    t.Label(".Lfr_sized");
    t.Mov(rcx, rdx);
    t.Store(rbp, room, rcx);
    rt.newObject(ir::TypeStr);
    t.Store(rbp, contents, rax);
    t.StoreImm(rbp, length, 0);
    t.Label(".Lfr_loop");
    t.Load(rax, rbp, length);
    t.Load(rcx, rbp, room);
    t.Cmp(rax, rcx);
    t.Jcc(Cond::B, ".Lfr_room");
    t.Comment("full: twice the room, and copy");
    t.Add(rcx, rcx);
    t.Store(rbp, room, rcx);
    rt.newObject(ir::TypeStr);
    t.Mov(rdi, rax);
    t.Load(rsi, rbp, contents);
    t.Load(rcx, rbp, length);
    t.RepMovsb();
    // The byte copy leaves rax alone, so it still holds the new object. The old address is read
    // out before its slot is overwritten.
    t.Load(rcx, rbp, contents);
    t.Store(rbp, contents, rax);
    t.Mov(rax, rcx);
    rt.call("rc_free");
    t.Label(".Lfr_room");
    t.Load(rdi, rbp, fd);
    t.Load(rsi, rbp, contents);
    t.Load(rdx, rbp, length);
    t.Add(rsi, rdx);
    t.Load(rcx, rbp, room);
    t.Sub(rcx, rdx);
    t.Mov(rdx, rcx);
    callOrFail(rt, "os_fread", ".Lfr_error");
    // callOrFail leaves the flags of its test: a read of 0 bytes is the end of the file.
    t.Jcc(Cond::E, ".Lfr_end");
    t.Load(rcx, rbp, length);
    t.Add(rcx, rax);
    t.Store(rbp, length, rcx);
    t.Jmp(".Lfr_loop");
    t.Label(".Lfr_end");
    t.Load(rdi, rbp, fd);
    rt.call("os_close");
    t.Load(rax, rbp, contents);
    t.Load(rdx, rbp, length);
    leave(*rt.p);
    t.Label(".Lfr_error");
    // The kind is kept in the frame while the descriptor and the half-filled object are given up.
    t.Store(rbp, kind, rax);
    t.Load(rdi, rbp, fd);
    rt.call("os_close");
    t.Load(rax, rbp, contents);
    rt.call("rc_free");
    t.Load(rax, rbp, kind);
    t.Label(".Lfr_fail");
    raiseFileError(rt, 0, fPath, fPos);
}

// rdi = fd, rsi = data, rdx = count -> rax = 0, or -kind. A write that moves nothing is a
// failure (kind 100): looping on it would never end.
void writeAll(runtime& rt) {
    // The system may take fewer bytes than asked: if 60 of 100 go out, the loop goes on at data +
    // 60 with 40 left. A count of 0 returns 0 without a write.
    Text& t = rt.p->Text;
    routineHead(t, "write_all", "rdi = fd, rsi = data, rdx = count -> rax = 0, or -kind");
    t.Label(".Lwa_loop");
    t.Test(rdx, rdx);
    t.Jcc(Cond::E, ".Lwa_done");
    t.Push(rdi);
    t.Push(rsi);
    t.Push(rdx);
    rt.call("os_fwrite");
    t.Pop(rdx);
    t.Pop(rsi);
    t.Pop(rdi);
    t.Test(rax, rax);
    t.Jcc(Cond::L, ".Lwa_out");
    t.Jcc(Cond::E, ".Lwa_stuck");
    t.Add(rsi, rax);
    t.Sub(rdx, rax);
    t.Jmp(".Lwa_loop");
    t.Label(".Lwa_done");
    t.Xor32(rax, rax);
    t.Label(".Lwa_out");
    t.Ret();
    t.Label(".Lwa_stuck");
    t.MovImm(rax, -100);
    t.Ret();
}

// rsi, rdx = path -> rax = a NUL-ended name beside it: the folder part, ".", the base name,
// ".mivo-write-" and 12 random hex digits, the way the interpreter names its temporaries.
void tempName(runtime& rt) {
    Text& t = rt.p->Text;
    routineHead(t, "temp_name",
                "rsi, rdx = path -> rax = a new temporary name beside it (NUL-ended)");
    constexpr Slot path = -8, block = -24, folderPart = -40;
    enter(*rt.p, 64);
    t.Store(rbp, path, rsi);
    t.Store(rbp, path - 8, rdx);
    // The additions are 1 + 12 + 12 characters and the NUL, 26 of the 32 bytes.
    t.Lea(rcx, rdx, 32);
    rt.call("alloc");
    t.Store(rbp, block, rax);
    t.Load(rcx, rbp, path - 8);
    // Walks back from the end to the last slash. For docs/a.txt rcx ends as 5, the folder part
    // with its slash; without a slash it ends as 0 and the temporary has no folder part.
    t.Label(".Ltn_slash");
    t.Test(rcx, rcx);
    t.Jcc(Cond::E, ".Ltn_prefix");
    t.Load(rax, rbp, path);
    t.Add(rax, rcx);
    t.LoadByte(rax, rax, -1);
    t.CmpImm(rax, '/');
    t.Jcc(Cond::E, ".Ltn_prefix");
    t.Dec(rcx);
    t.Jmp(".Ltn_slash");
    t.Label(".Ltn_prefix");
    t.Store(rbp, folderPart, rcx);
    t.Load(rdi, rbp, block);
    t.Load(rsi, rbp, path);
    t.RepMovsb();
    // rsi and rdi stand where the first copy ended, so the base name follows without being loaded
    // again: docs/.a.txt and then the mark.
    t.StoreByteImm(rdi, 0, '.');
    t.Inc(rdi);
    t.Load(rcx, rbp, path - 8);
    t.Load(rax, rbp, folderPart);
    t.Sub(rcx, rax);
    t.RepMovsb();
    rt.putConst("mivo_temp_mark", ".mivo-write-");
    rt.call("random_hex");
    t.Load(rax, rbp, block);
    leave(*rt.p);
}

// Chooses between two ways. Mode 1 on an existing regular file with one name writes a temporary
// and renames it over the target; other cases are written in place. A failure raises error 9 and
// does not return. After a success the data still belong to the caller, who frees them.
void filePut(runtime& rt) {
    Text& t = rt.p->Text;
    routineHead(t, "file_put",
                "rsi, rdx = path, r8/r9 = position, r10, r11 = data, rcx = 1 write / 2 add");
    // Below the kept frame: the data and its count, the mode, the descriptor, the temporary's
    // name, a kind kept, the target's permission bits and the attempts left.
    constexpr Slot data = -48, count = -56, mode = -64, fd = -72, temp = -80, kind = -88,
                   bits = -96, attempts = -104;
    enter(*rt.p, 112);
    keepPathAndPos(t);
    t.Store(rbp, data, r10);
    t.Store(rbp, count, r11);
    t.Store(rbp, mode, rcx);
    pathCopy(rt, fCopy, ".Lfp_fail");
    t.Load(rax, rbp, mode);
    t.CmpImm(rax, 1);
    t.Jcc(Cond::NE, ".Lfp_inplace");
    // Replacing a regular file with one name: the new contents go into a temporary beside it
    // that only we made, reach the disk with the old file's permission bits, and are renamed
    // over it. Until the rename the old contents stay whole; on a failure the temporary goes.
    callOrFail(rt, "os_lstat", ".Lfp_inplace");
    // os_lstat looks at a link itself, so a link is not a regular file here and is written through
    // in place. rsi counts the names: with two or more, a rename would part this name from the
    // others.
    t.Test(rcx, rcx);
    t.Jcc(Cond::E, ".Lfp_inplace");
    t.CmpImm(rsi, 1);
    t.Jcc(Cond::A, ".Lfp_inplace");
    t.Store(rbp, bits, rdx);
    // A temporary name that is already taken leads to a new try with other digits, 16 tries in
    // all.
    t.StoreImm(rbp, attempts, 16);
    // The rename never asks the file itself: a file we may not write stays as it is. Opened to
    // add, it is neither shortened nor moved; one that runs as a program may still be replaced.
    t.Load(rdi, rbp, fCopy);
    t.MovImm(rsi, 2);
    rt.call("os_open");
    t.Test(rax, rax);
    t.Jcc(Cond::GE, ".Lfp_writable");
    if (rt.os->Name() == "linux") {
        // System errors without a kind of their own come as -(100 + number), here -126.
        t.CmpImm(rax, -(100 + kBusyText));
        t.Jcc(Cond::E, ".Lfp_name");
    }
    freeKeepingResult(rt, fCopy);
    t.Jmp(".Lfp_fail");
    t.Label(".Lfp_writable");
    t.Mov(rdi, rax);
    rt.call("os_close");
    t.Label(".Lfp_name");
    t.Load(rsi, rbp, fPath);
    t.Load(rdx, rbp, fPath - 8);
    rt.call("temp_name");
    t.Store(rbp, temp, rax);
    t.Mov(rdi, rax);
    // Mode 3 must fail when the name exists; that is the -10 tested below, which leads to another
    // name.
    t.MovImm(rsi, 3);
    rt.call("os_open");
    t.Test(rax, rax);
    t.Jcc(Cond::GE, ".Lfp_temp");
    freeKeepingResult(rt, temp);
    t.Load(rcx, rbp, attempts);
    t.Dec(rcx);
    t.Store(rbp, attempts, rcx);
    t.CmpImm(rax, -10);
    t.Jcc(Cond::NE, ".Lfp_noname");
    t.Test(rcx, rcx);
    t.Jcc(Cond::NE, ".Lfp_name");
    t.Label(".Lfp_noname");
    // A folder that takes no new names may still hold a file we may write.
    t.CmpImm(rax, -2);
    t.Jcc(Cond::E, ".Lfp_inplace");
    t.CmpImm(rax, -10);
    t.Jcc(Cond::E, ".Lfp_inplace");
    freeKeepingResult(rt, fCopy);
    t.Jmp(".Lfp_fail");
    t.Label(".Lfp_temp");
    t.Store(rbp, fd, rax);
    t.Mov(rdi, rax);
    t.Load(rsi, rbp, data);
    t.Load(rdx, rbp, count);
    rt.call("write_all");
    t.Test(rax, rax);
    t.Jcc(Cond::NE, ".Lfp_undo");
    t.Load(rdi, rbp, fd);
    // The permission bits are set before the rename, so the target's name does not show the new
    // contents under other bits.
    t.Load(rsi, rbp, bits);
    rt.call("os_fchmod");
    t.Test(rax, rax);
    t.Jcc(Cond::NE, ".Lfp_undo");
    // The owner is kept where we may: a file of another user stays theirs when we run as root.
    if (rt.os->Name() == "linux") {
        t.Load(rdi, rbp, fd);
        t.Load(rsi, rbp, fCopy);
        // The result is not tested: keeping the owner is tried, not required.
        rt.call("os_owner");
    }
    t.Load(rdi, rbp, fd);
    // Without this the rename could reach the disk before the contents, and a crash could leave a
    // short or empty file.
    rt.call("os_fsync");
    t.Test(rax, rax);
    t.Jcc(Cond::NE, ".Lfp_undo");
    t.Load(rdi, rbp, fd);
    // The slot becomes -1 before the close, so .Lfp_undo does not close the descriptor a second
    // time.
    t.StoreImm(rbp, fd, -1);
    rt.call("os_close");
    t.Test(rax, rax);
    t.Jcc(Cond::GE, ".Lfp_rename");
    // os_close gives the system's own number, which os_kind turns into a kind below. This -4 is
    // therefore not kind 4, the full disk, and the file counts as closed.
    t.CmpImm(rax, -4);
    t.Jcc(Cond::E, ".Lfp_rename");
    // No path: the kind is the failed close's alone.
    t.Xor32(rcx, rcx);
    rt.call("os_kind");
    t.Jmp(".Lfp_undo");
    t.Label(".Lfp_rename");
    t.Load(rdi, rbp, temp);
    t.Load(rsi, rbp, fCopy);
    rt.call("os_rename");
    t.Test(rax, rax);
    t.Jcc(Cond::NE, ".Lfp_undo");
    t.Load(rax, rbp, temp);
    rt.call("free");
    t.Load(rax, rbp, fCopy);
    rt.call("free");
    leave(*rt.p);
    t.Label(".Lfp_undo");
    // Reached with the kind in rax from a failed write, chmod, sync, close or rename. The
    // temporary is removed by its name, so that name is freed only after os_unlink.
    t.Store(rbp, kind, rax);
    t.Load(rdi, rbp, fd);
    t.Test(rdi, rdi);
    t.Jcc(Cond::L, ".Lfp_closed");
    rt.call("os_close");
    t.Label(".Lfp_closed");
    t.Load(rdi, rbp, temp);
    rt.call("os_unlink");
    t.Load(rax, rbp, temp);
    rt.call("free");
    t.Load(rax, rbp, fCopy);
    rt.call("free");
    t.Load(rax, rbp, kind);
    t.Jmp(".Lfp_fail");

    // In place: a new file, an added line, a device, a link's target, a file of many names.
    t.Label(".Lfp_inplace");
    t.Load(rdi, rbp, fCopy);
    t.Load(rsi, rbp, mode);
    rt.call("os_open");
    freeKeepingResult(rt, fCopy);
    t.Test(rax, rax);
    t.Jcc(Cond::L, ".Lfp_fail");
    t.Store(rbp, fd, rax);
    t.Mov(rdi, rax);
    t.Load(rsi, rbp, data);
    t.Load(rdx, rbp, count);
    rt.call("write_all");
    // The file is closed whether or not the write worked; of two failures the write's is the one
    // reported.
    t.Store(rbp, kind, rax);
    t.Load(rdi, rbp, fd);
    rt.call("os_close");
    // A write error that only close reports is still a failure.
    t.Mov(rcx, rax);
    t.Load(rax, rbp, kind);
    t.Test(rax, rax);
    t.Jcc(Cond::NE, ".Lfp_fail");
    t.Test(rcx, rcx);
    t.Jcc(Cond::GE, ".Lfp_ok");
    t.CmpImm(rcx, -4);
    t.Jcc(Cond::E, ".Lfp_ok");
    t.Mov(rax, rcx);
    t.Xor32(rcx, rcx);
    rt.call("os_kind");
    t.Jmp(".Lfp_fail");
    t.Label(".Lfp_ok");
    leave(*rt.p);

    // Each jump here brings a negative kind in rax, with the path copy and the temporary's name
    // already freed.
    t.Label(".Lfp_fail");
    // Writing and adding create a missing file, so "not found" means its folder is missing.
    t.CmpImm(rax, -1);
    t.Jcc(Cond::NE, ".Lfp_raise");
    t.MovImm(rax, -6);
    t.Label(".Lfp_raise");
    t.Neg(rax);
    // The operation is the mode known at run time, so raiseFileError, which takes a fixed number,
    // does not fit.
    t.Load(rcx, rbp, mode);
    t.Load(rsi, rbp, fPath);
    t.Load(rdx, rbp, fPath - 8);
    t.Load(r8, rbp, fPos);
    t.Load(r9, rbp, fPos - 8);
    rt.call("file_error");
}

// Writes one of three routines, chosen by name. file_exists is the one that does not raise: a bad
// name, a missing file or a refused stat gives 0.
void fileStat(runtime& rt, const std::string& name) {
    Text& t = rt.p->Text;
    const bool exists = name == "file_exists";
    const bool size = name == "file_size";
    const std::string fail = ".L" + name + "_fail";
    if (exists) {
        routineHead(t, name, "rsi, rdx = path -> rax = 1 if it is a file (not a folder)");
    } else if (size) {
        routineHead(t, name, "rsi, rdx = path, r8/r9 = position -> rax = its size in bytes");
    } else {
        routineHead(t, name, "rsi, rdx = path, r8/r9 = position: delete the file");
    }
    enter(*rt.p, 48);
    keepPathAndPos(t);
    pathCopy(rt, fCopy, fail);
    rt.call(size || exists ? "os_stat" : "os_unlink");
    freeKeepingResult(rt, fCopy);
    t.Test(rax, rax);
    t.Jcc(Cond::L, fail);
    if (size) {
        // rcx is not 0 for a folder, which becomes kind 3: "cannot get the size of docs: it is a
        // folder".
        t.Test(rcx, rcx);
        t.Jcc(Cond::E, ".Lfile_size_done");
        t.MovImm(rax, -3);
        t.Jmp(fail);
        t.Label(".Lfile_size_done");
    } else if (exists) {
        // rcx is 1 for a folder and 0 otherwise, so turning its low bit gives the answer.
        t.Mov(rax, rcx);
        t.XorImm(rax, 1);
    } else {
        t.Xor32(rax, rax);
    }
    leave(*rt.p);
    t.Label(fail);
    if (exists) {
        t.Xor32(rax, rax);
        leave(*rt.p);
    } else {
        raiseFileError(rt, size ? 4 : 3, fPath, fPos);
    }
}

// Each line becomes a string of its own, so the text can be freed at the end. A final line feed
// does not start another line: a, LF gives one line, an empty text none, and LF, LF two empty
// ones.
void textLines(runtime& rt) {
    Text& t = rt.p->Text;
    routineHead(t, "text_lines",
                "rax, rdx = text from mivo_file_read -> rax = its lines, a [str]; frees the text");
    constexpr Slot text = -8, length = -16, list = -24, start = -32, i = -40;
    enter(*rt.p, 48);
    t.Store(rbp, text, rax);
    t.Store(rbp, length, rdx);
    t.LeaRIP(rdx, rt.release(ir::ListOf(ir::TypeStr)));
    rt.call("list_new");
    t.Store(rbp, list, rax);
    t.StoreImm(rbp, start, 0);
    t.StoreImm(rbp, i, 0);
    // The line from the start up to rcx, less one carriage return at its end, joins the list.
    auto append = [&](const std::string& stem) {
        const std::string keep = ".Ltl_" + stem;
        t.Load(rsi, rbp, text);
        t.Load(rax, rbp, start);
        t.Add(rsi, rax);
        t.Mov(rdx, rcx);
        t.Sub(rdx, rax);
        // An empty line has no last byte of its own; without this test the byte before it would be
        // read.
        t.Test(rdx, rdx);
        t.Jcc(Cond::E, keep);
        t.Mov(rax, rsi);
        t.Add(rax, rdx);
        t.LoadByte(rax, rax, -1);
        t.CmpImm(rax, 13);
        t.Jcc(Cond::NE, keep);
        t.Dec(rdx);
        t.Label(keep);
        rt.call("make_str");
        appendText(rt, rbp, list);
    };
    t.Label(".Ltl_loop");
    t.Load(rcx, rbp, i);
    t.Load(rdx, rbp, length);
    t.Cmp(rcx, rdx);
    t.Jcc(Cond::AE, ".Ltl_end");
    t.Load(rax, rbp, text);
    t.Add(rax, rcx);
    t.LoadByte(rax, rax, 0);
    t.CmpImm(rax, 10);
    t.Jcc(Cond::NE, ".Ltl_next");
    append("mid");
    t.Load(rcx, rbp, i);
    t.Lea(rax, rcx, 1);
    t.Store(rbp, start, rax);
    t.Label(".Ltl_next");
    t.Load(rcx, rbp, i);
    t.Inc(rcx);
    t.Store(rbp, i, rcx);
    t.Jmp(".Ltl_loop");
    t.Label(".Ltl_end");
    t.Load(rcx, rbp, length);
    t.Load(rax, rbp, start);
    t.Cmp(rax, rcx);
    // Equal means the text ended in a line feed or was empty, so nothing is left over.
    t.Jcc(Cond::AE, ".Ltl_done");
    append("last");
    t.Label(".Ltl_done");
    t.Load(rax, rbp, text);
    rt.call("rc_free");
    t.Load(rax, rbp, list);
    leave(*rt.p);
}

// rax = a [str] -> a plain block of every line followed by a line feed.
void linesText(runtime& rt) {
    // Goes over the list twice, first to add up the size and then to copy. For the lines ab and c
    // the sum is 2 + 2 + 1 = 5, and the block holds ab, LF, c, LF. The caller frees it.
    Text& t = rt.p->Text;
    routineHead(t, "lines_text", "rax = a [str] -> rax, rdx = the lines, each followed by \\n");
    // rax = the address of element r10 of the data at r8.
    auto element = [&] {
        t.Mov(rax, r10);
        t.ShlImm(rax, 4);
        t.Add(rax, r8);
    };
    constexpr Slot list = -8, size = -16, block = -24;
    enter(*rt.p, 32);
    t.Store(rbp, list, rax);
    t.Load(r8, rax, 0);
    t.Load(r9, rax, 8);
    // The sum starts at the number of lines, one line feed for each.
    t.Mov(rcx, r9);
    t.Xor32(r10, r10);
    t.Label(".Llt_sum");
    t.Cmp(r10, r9);
    t.Jcc(Cond::E, ".Llt_alloc");
    element();
    t.Load(rax, rax, 8);
    t.Add(rcx, rax);
    t.Inc(r10);
    t.Jmp(".Llt_sum");
    t.Label(".Llt_alloc");
    t.Store(rbp, size, rcx);
    rt.call("alloc");
    t.Store(rbp, block, rax);
    t.Mov(rdi, rax);
    t.Load(rax, rbp, list);
    t.Load(r8, rax, 0);
    t.Load(r9, rax, 8);
    t.Xor32(r10, r10);
    t.Label(".Llt_copy");
    t.Cmp(r10, r9);
    t.Jcc(Cond::E, ".Llt_done");
    element();
    t.Load(rsi, rax, 0);
    t.Load(rcx, rax, 8);
    t.RepMovsb();
    t.StoreByteImm(rdi, 0, 10);
    t.Inc(rdi);
    t.Inc(r10);
    t.Jmp(".Llt_copy");
    t.Label(".Llt_done");
    t.Load(rax, rbp, block);
    t.Load(rdx, rbp, size);
    leave(*rt.p);
}

void lineText(runtime& rt) {
    Text& t = rt.p->Text;
    routineHead(t, "line_text", "rsi, rdx = a line -> rax, rdx = the line and a \\n");
    constexpr Slot line = -8;
    enter(*rt.p, 32);
    t.Store(rbp, line, rsi);
    t.Store(rbp, line - 8, rdx);
    t.Lea(rcx, rdx, 1);
    rt.call("alloc");
    // The byte copy leaves rax alone, so the block's address is still there on return. The caller
    // frees it.
    t.Mov(rdi, rax);
    t.Load(rsi, rbp, line);
    t.Load(rcx, rbp, line - 8);
    t.RepMovsb();
    t.StoreByteImm(rdi, 0, 10);
    t.Load(rdx, rbp, line - 8);
    t.Inc(rdx);
    leave(*rt.p);
}

// The target primitives that the whole-file routines request.
const std::set<std::string, std::less<>> kTargetNames = {
    "os_kind",  "os_open",  "os_stat",   "os_lstat",  "os_fread",  "os_fwrite",
    "os_close", "os_fsync", "os_fchmod", "os_rename", "os_unlink", "os_wpath"};

}  // namespace

// On failure rax still holds cpath's -5 at the bad label, ready for raiseFileError.
void pathCopy(runtime& rt, Slot copy, const std::string& bad) {
    Text& t = rt.p->Text;
    rt.call("cpath");
    t.Test(rax, rax);
    t.Jcc(Cond::NE, bad);
    t.Store(rbp, copy, rdi);
}

// Both registers are kept because os_stat answers in rax and rcx. The flags are not, so callers
// test rax again afterwards.
void freeKeepingResult(runtime& rt, Slot at) {
    Text& t = rt.p->Text;
    t.Push(rax);
    t.Push(rcx);
    t.Load(rax, rbp, at);
    rt.call("free");
    t.Pop(rcx);
    t.Pop(rax);
}

// Takes the negative kind in rax and reads the path and position from the frame. The operation is
// fixed when the routine is written. file_error raises, so no leave follows.
void raiseFileError(runtime& rt, int64_t op, Slot path, Slot pos) {
    Text& t = rt.p->Text;
    t.Neg(rax);
    t.MovImm(rcx, int32_t(op));
    t.Load(rsi, rbp, path);
    t.Load(rdx, rbp, path - 8);
    t.Load(r8, rbp, pos);
    t.Load(r9, rbp, pos - 8);
    rt.call("file_error");
}

void fileRoutines(routineFamily& f) {
    static const plainRoutine routines[] = {
        {"cpath", cpath},          {"file_error", fileError}, {"file_read", fileRead},
        {"file_put", filePut},     {"write_all", writeAll},   {"temp_name", tempName},
        {"text_lines", textLines}, {"lines_text", linesText}, {"line_text", lineText},
    };
    f.add(routines);
    for (std::string_view n : {"file_size", "file_delete", "file_exists"}) f.add(n, fileStat);
    // These routines differ by target, so rt.os writes them.
    for (std::string_view n : kTargetNames)
        f.add(n, [](runtime& rt, const std::string& name) { rt.os->file(*rt.p, rt, name); });
}

// A text on the operand stack takes two words, its length at rsp and its address at rsp + 8. The
// word numbers given to done count from the top, so 1 is the address of the topmost text, the word
// that holds the reference.
void fileCode(Program& p, runtime& rt, const ir::Instr& in, const std::function<void()>& position) {
    Text& t = p.Text;
    const ir::Type shape(in.B);
    switch (in.Op) {
        case ir::FILE_READ:
            t.Load(rsi, rsp, 8);
            t.Load(rdx, rsp, 0);
            position();
            rt.call("file_read");
            if (shape == ir::TypeStr) {
                done(p, rt, 2, {1}, {rax, rdx});
            } else if (shape.IsList() && shape.Elem() == ir::TypeStr) {
                rt.call("text_lines");
                done(p, rt, 2, {1}, {rax});
            } else {
                t.Push(rax);
                t.Push(rdx);
                rt.call("text_bytes");
                // The first pop drops the length and the second leaves the text's address, which
                // has to be released once the bytes are made.
                t.Pop(rcx);
                t.Pop(rcx);
                t.Push(rax);
                t.Mov(rax, rcx);
                rt.call("unref");
                t.Pop(rax);
                done(p, rt, 2, {1}, {rax});
            }
            return;
        case ir::FILE_WRITE: {
            if (shape == ir::TypeStr) {
                t.Load(r11, rsp, 0);
                t.Load(r10, rsp, 8);
                t.Load(rdx, rsp, 16);
                t.Load(rsi, rsp, 24);
                position();
                t.MovImm(rcx, 1);
                rt.call("file_put");
                done(p, rt, 4, {1, 3}, {});
                return;
            }
            // Lines become a plain block, bytes a counted text; either goes after the write.
            const bool lines = shape.IsList() && shape.Elem() == ir::TypeStr;
            t.Load(rax, rsp, 0);
            rt.call(lines ? "lines_text" : "bytes_str");
            t.Push(rax);
            t.Mov(r10, rax);
            t.Mov(r11, rdx);
            // The push moved the path by one word: its length was at 8 and is now at 16.
            t.Load(rdx, rsp, 16);
            t.Load(rsi, rsp, 24);
            position();
            t.MovImm(rcx, 1);
            rt.call("file_put");
            t.Pop(rax);
            rt.call(lines ? "free" : "unref");
            done(p, rt, 3, {0, 2}, {});
            return;
        }
        case ir::FILE_ADD:
            t.Load(rsi, rsp, 8);
            t.Load(rdx, rsp, 0);
            rt.call("line_text");
            // The block stays on the stack over the write, to be freed afterwards. It shifts the
            // path from 16 and 24 to 24 and 32.
            t.Push(rax);
            t.Mov(r10, rax);
            t.Mov(r11, rdx);
            t.Load(rdx, rsp, 24);
            t.Load(rsi, rsp, 32);
            position();
            t.MovImm(rcx, 2);
            rt.call("file_put");
            t.Pop(rax);
            rt.call("free");
            done(p, rt, 4, {1, 3}, {});
            return;
        case ir::FILE_EXISTS:
            t.Load(rsi, rsp, 8);
            t.Load(rdx, rsp, 0);
            rt.call("file_exists");
            done(p, rt, 2, {1}, {rax});
            return;
        case ir::FILE_DELETE:
            t.Load(rsi, rsp, 8);
            t.Load(rdx, rsp, 0);
            position();
            rt.call("file_delete");
            done(p, rt, 2, {1}, {});
            return;
        default:  // FILE_SIZE
            t.Load(rsi, rsp, 8);
            t.Load(rdx, rsp, 0);
            position();
            rt.call("file_size");
            done(p, rt, 2, {1}, {rax});
            return;
    }
}

}  // namespace mivo::codegen
