// The folder walks, once for every target: each works on open folders through the target's
// operations, so a link swapped in after a listing never leads it out of the folder; copies go
// through a temporary beside the target that only they made, renamed over it at the end. Each
// answers a [str]: "0", or the kind, what failed and the paths its message names.
#include "codegen/folder_walks.h"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "codegen/registry.h"
#include "ir/types.h"

namespace mivo::codegen::walks {

using namespace assembler;

namespace {

// Both the size of the block that copyBytes allocates and the length of each read into it; a read
// longer than the block would run past its end.
constexpr int32_t kCopyBuffer = 65536;

}  // namespace

// Saves argument registers in frame words, as the calls that follow may overwrite them. The walks
// run it right after the constructor, so the target's enter has to leave the argument registers as
// they came.
void walk::keep(std::initializer_list<std::pair<int, Reg>> arguments) const {
    for (const auto& [i, r] : arguments) store(i, r);
}

// The contract text describes the routine's registers and goes out with its head, before the
// target's enter sets up the frame. Walks that need room for the target's file record pass
// os.recordBytes() as record.
walk::walk(runtime& r, const walkTarget& target, const std::string& name, std::string_view contract,
           int wordCount, int32_t record)
    : Frame(r, name, target.base()), os(target), words(wordCount) {
    Frame::head(contract);
    os.enter(*this, record);
}

Slot walk::word(int i) const {
    return os.word(*this, i);
}

void walk::out() const {
    os.leave(*this);
}

// The symbol is built from the text itself, so the same word used in several walks shares one
// symbol. The text must therefore be fit to stand in a symbol name.
void walk::what(std::string_view text) const {
    const std::string sym = "mivo_walk_" + std::string(text);
    rt.ascii(sym, text);
    t.LeaRIP(rsi, sym);
    t.MovImm(rdx, int32_t(text.size()));
}

// Loads the registers that walk_fail and walk_add share: rsi, rdx what failed, r8, r9 the first
// path, r10, r11 the second. With b below 0 the second path is an empty text: the first path's
// address with length 0. rax is left alone, because it holds the kind for walk_fail.
void walk::failure(std::string_view text, int a, int b) const {
    what(text);
    load(r8, a);
    load(r9, a + 1);
    if (b < 0) {
        t.Mov(r10, r8);
        t.Xor32(r11, r11);
    } else {
        load(r10, b);
        load(r11, b + 1);
    }
}

// The failure without paths: r8 = 0 stands where a path's address would be, and the other path
// registers are not set.
void walk::failAlone(std::string_view text) const {
    what(text);
    t.Xor32(r8, r8);
    rt.call("walk_fail");
}

// Expects the kind in rax as a positive number; callers that hold -kind negate it first.
void walk::fail(std::string_view text, int a, int b) const {
    failure(text, a, b);
    rt.call("walk_fail");
}

// Joins the failure to a list whose first entry already holds the kind. The list is loaded into
// rax last, after the other registers are filled.
void walk::addTo(int list, std::string_view text, int a, int b) const {
    failure(text, a, b);
    load(rax, list);
    rt.call("walk_add");
}

// On a negative rax goes to the label, where the walks use rax as the kind without negating it
// again; otherwise goes on with rax as it was. The fresh label lets one walk use this several
// times.
void walk::kindOnFail(const std::string& to) {
    failIfNegative(to, fresh("ok"), false);
}

// A list header holds the address of its entries at 0 and their count at 8; an entry is a text's
// address and length. A good listing starts with the one-byte text "0", so a first entry of
// another length or byte goes to bad. The first entry is read without a look at the count.
void walk::listedOr(int list, const std::string& bad) const {
    load(rax, list);
    t.Load(rax, rax, 0);
    t.Load(rcx, rax, 8);
    t.CmpImm(rcx, 1);
    t.Jcc(Cond::NE, bad);
    t.Load(rax, rax, 0);
    t.LoadByte(rax, rax, 0);
    t.CmpImm(rax, '0');
    t.Jcc(Cond::NE, bad);
}

// Entries are 16 bytes apart, so index 3 is read at offset 48. The text is borrowed from the list
// without a reference of its own, so the list must outlive the round. The index is raised here
// already, which lets a body go on from anywhere by jumping to "next".
void walk::nextEntry(int list, int index, int entry, const std::string& done) const {
    load(rax, list);
    load(rcx, index);
    t.Load(rdx, rax, 8);
    t.Cmp(rcx, rdx);
    t.Jcc(Cond::AE, done);
    t.Load(rax, rax, 0);
    t.Mov(rdx, rcx);
    t.ShlImm(rdx, 4);
    t.Add(rax, rdx);
    t.Load(rsi, rax, 0);
    t.Load(rdx, rax, 8);
    store(entry, rsi);
    store(entry + 1, rdx);
    t.Inc(rcx);
    store(index, rcx);
}

// Needs the open folder in rdi. The loop starts at index 1, as entry 0 is the "0" that marks a
// good listing. Its labels are fixed names, so a walk can hold one such loop, and must close it
// with nextOrDone and place unlisted.
void walk::eachEntry(int list, int index, int entry) const {
    rt.call("os_entries");
    store(list, rax);
    listedOr(list, label("unlisted"));
    set(index, 1);
    t.Label(label("next"));
    nextEntry(list, index, entry, label("done"));
}

// Ends the loop body. When the entries run out the list is released first and rax cleared after
// it, since the release may overwrite rax; 0 is the walks' answer for success.
void walk::nextOrDone(int list) const {
    t.Jmp(label("next"));
    t.Label(label("done"));
    release({}, {list});
    t.Xor32(rax, rax);
    out();
}

// The failed listing itself becomes the answer, so it is not released here but passes to the
// caller.
void walk::unlisted(int list, std::string_view text, int folder) const {
    t.Label(label("unlisted"));
    addTo(list, text, folder);
    out();
}

// The first byte of an entry is its type letter and the rest its name: the four bytes "dsub" give
// the name "sub" of length 3. The joined path goes to words at and at + 1, and the walk has to
// release it.
void walk::inside(int folder, int entry, int at) const {
    load(rsi, folder);
    load(rdx, folder + 1);
    load(rdi, entry);
    t.Inc(rdi);
    load(rcx, entry + 1);
    t.Dec(rcx);
    rt.call("path_in");
    store(at, rax);
    store(at + 1, rdx);
}

// Overwrites rax and no other register, which callers rely on to keep values in rcx or r10 across
// it.
void walk::jumpOnLetter(int entry, char letter, Cond when, const std::string& to) const {
    load(rax, entry);
    t.LoadByte(rax, rax, 0);
    t.CmpImm(rax, letter);
    t.Jcc(when, to);
}

void walk::letterIs(int entry, char letter, const std::string& to) const {
    jumpOnLetter(entry, letter, Cond::E, to);
}

void walk::letterIsNot(int entry, char letter, const std::string& to) const {
    jumpOnLetter(entry, letter, Cond::NE, to);
}

// The list is held on the stack across dir_head. It is pushed twice so that rsp moves by 16 bytes,
// and both words are taken off again.
void walk::success() const {
    t.LeaRIP(rdx, rt.release(ir::ListOf(ir::TypeStr)));
    rt.call("list_new");
    t.Push(rax);
    t.Push(rax);
    t.Xor32(rcx, rcx);
    rt.call("dir_head");
    t.Pop(rax);
    t.Pop(rax);
}

// Blocks are plain memory and are freed; values are counted texts or lists and lose one reference.
// Both may overwrite rax, so an answer must wait in a word meanwhile.
void walk::release(std::initializer_list<int> blocks, std::initializer_list<int> values) const {
    for (int i : blocks) free(i);
    for (int i : values) unref(i);
}

void walk::answer(int i) const {
    load(rax, i);
    out();
}

// The counter makes each label new, so a piece of code emitted twice in one routine does not
// define the same label twice.
std::string walk::fresh(std::string_view what) {
    return label(std::string(what) + std::to_string(uniq++));
}

namespace {

// os_empty_at: everything in the open folder goes, folder by folder; an entry that turns out
// a folder is opened without following links, emptied and removed.
void emptyAt(runtime& rt, const walkTarget& os) {
    // Frame word numbers, with words as their count. A text takes two neighbouring words, address
    // then length, and helpers such as inside and failure read word i + 1 by that rule, so pairs
    // must stay together.
    enum { fd, path, pathLen, list, index, entry, entryLen, p, pLen, name, sub, result, words };
    walk w(rt, os, "os_empty_at",
           "rdi = an open folder, rsi, rdx = its path -> rax = 0, or a new [str]: kind, what, "
           "path, \"\"",
           words);
    Text& t = w.t;
    w.keep({{fd, rdi}, {path, rsi}, {pathLen, rdx}});
    // The failure exit closes sub whether or not a folder was opened, so it starts as -1. The
    // folder in rdi has to survive this, because eachEntry lists it next.
    w.set(sub, -1);
    w.eachEntry(list, index, entry);
    w.inside(path, entry, p);
    os.entryName(w, entry, p, name);
    // A listed folder skips the unlink. Other entries are unlinked, and come to the same place if
    // they prove to be folders.
    w.letterIs(entry, 'd', w.label("folder"));
    os.unlinkEntry(w, fd, name, w.label("gone"), w.label("folder"));
    t.Neg(rax);
    w.fail("file", p);
    t.Jmp(w.label("failed"));
    t.Label(w.label("folder"));
    os.openSubfolder(w, fd, name);
    w.kindOnFail(w.label("clear"));
    w.store(sub, rax);
    os.checkSubfolder(w, fd, sub, w.label("remove"), w.label("clear"));
    w.load(rdi, sub);
    w.load(rsi, p);
    w.load(rdx, pLen);
    // The routine calls itself for the subfolder, one frame for each level. An answer other than 0
    // already names the path that failed further down, so it is passed up unchanged.
    rt.call("os_empty_at");
    w.store(result, rax);
    t.Test(rax, rax);
    t.Jcc(Cond::NE, w.label("passed"));
    t.Label(w.label("remove"));
    os.removeSubfolder(w, fd, name, sub, result);
    w.kindOnFail(w.label("delete"));
    // Name and path belong to this one entry and are released before the next; the list stays, as
    // the loop still reads it.
    t.Label(w.label("gone"));
    w.release({name}, {p});
    w.nextOrDone(list);
    // The folder could not be listed: its listing holds the kind, the rest joins it.
    w.unlisted(list, "clear", path);
    t.Label(w.label("clear"));
    w.fail("clear", p);
    t.Jmp(w.label("failed"));
    t.Label(w.label("delete"));
    w.fail("delete", p);
    t.Label(w.label("failed"));
    w.store(result, rax);
    // The answer already lies in its word, so the closing and releasing may overwrite rax.
    t.Label(w.label("passed"));
    os.close(w, sub);
    w.release({name}, {p, list});
    w.answer(result);
}

// os_copy_into: what the open source folder holds, into the open target folder. Folders on
// the way down are a chain of identity nodes (device or volume, file number, the node above)
// in the frames, so a link that leads back up stops the copy, as do more than 20 links
// followed on the way.
void copyInto(runtime& rt, const walkTarget& os) {
    // The words id, idNumber and above must stay together in this order: they are the identity
    // node that deeper calls read at offsets 0, 8 and 16.
    enum {
        src,
        from,
        fromLen,
        dst,
        to,
        toLen,
        links,
        id,
        idNumber,
        above,
        list,
        index,
        entry,
        entryLen,
        p,
        pLen,
        q,
        qLen,
        name,
        target,
        in,
        out,
        result,
        mode,
        words
    };
    walk w(rt, os, "os_copy_into",
           "rdi = source folder, rsi, rdx = its path, rcx = target folder, r8, r9 = its path, "
           "r10 = links followed, r11 = the folders above -> rax = 0, or a new [str]: kind, what, "
           "a, b",
           words, os.recordBytes());
    Text& t = w.t;
    w.keep({{src, rdi},
            {from, rsi},
            {fromLen, rdx},
            {dst, rcx},
            {to, r8},
            {toLen, r9},
            {links, r10},
            {above, r11}});
    // The exits close both handles and release both names whichever of them were reached, so the
    // words need their empty values before the first entry.
    for (int at : {in, out}) w.set(at, -1);
    for (int at : {name, target}) w.set(at, 0);
    os.identity(w, src, id, w.label("unstat"));
    w.load(rcx, above);
    // Compares this folder with each one above it. With a/sub/up leading back to a, the call for
    // up passes the node of sub, then meets the node of a with the same device and number, and
    // ends in "loop".
    t.Label(w.label("chain"));
    t.Test(rcx, rcx);
    t.Jcc(Cond::E, w.label("fresh"));
    t.Load(rax, rcx, 0);
    w.load(rdx, id);
    t.Cmp(rax, rdx);
    t.Jcc(Cond::NE, w.label("up"));
    t.Load(rax, rcx, 8);
    w.load(rdx, idNumber);
    t.Cmp(rax, rdx);
    t.Jcc(Cond::E, w.label("loop"));
    t.Label(w.label("up"));
    t.Load(rcx, rcx, 16);
    t.Jmp(w.label("chain"));
    t.Label(w.label("fresh"));
    w.load(rax, links);
    // 20 links are still allowed, the 21st stops. The count belongs to the way down and not to the
    // whole copy: two links side by side in one folder both pass on the same number.
    t.CmpImm(rax, 20);
    t.Jcc(Cond::G, w.label("loop"));
    w.load(rdi, src);
    w.eachEntry(list, index, entry);
    w.inside(from, entry, p);
    w.inside(to, entry, q);
    os.copyNames(w, entry, p, q, name, target);
    os.openEntry(w, src, entry, name);
    t.Test(rax, rax);
    t.Jcc(Cond::GE, w.label("opened"));
    // The letter test overwrites rax, so the error waits in rcx. For a '?' entry the target may
    // leave it out and go on; if it does not, rcx must still hold the error for the lines after.
    t.Mov(rcx, rax);
    w.letterIsNot(entry, '?', w.label("unopened"));
    os.leftOut(w, w.label("skip"));
    t.Label(w.label("unopened"));
    t.Mov(rax, rcx);
    os.failureKind(w);
    t.Neg(rax);
    t.Jmp(w.label("filefail"));
    t.Label(w.label("opened"));
    w.store(in, rax);
    // Goes on in line only for a file to be copied, with its permission bits in mode; folders,
    // entries to skip and failures each leave by their label.
    os.examine(w, in, entry, mode, w.label("folder"), w.label("skip"), w.label("filefail"));
    w.load(rdi, in);
    w.load(rsi, dst);
    w.load(rdx, os.targetName(name, target));
    w.load(rcx, mode);
    rt.call("os_copy_file");
    t.Test(rax, rax);
    t.Jcc(Cond::E, w.label("skip"));
    // os_copy_file answers -kind and not a list, so the message with both paths is built here.
    t.Neg(rax);
    t.Jmp(w.label("filefail"));
    t.Label(w.label("folder"));
    os.makeFolder(w, dst, name, target, w.label("mkdirfail"));
    w.store(out, rax);
    w.load(r10, links);
    // Only a '?' entry that led to a folder counts as a link followed. r10 keeps the count through
    // the test, and the word links stays unchanged for the next entries.
    w.letterIsNot(entry, '?', w.label("down"));
    t.Inc(r10);
    t.Label(w.label("down"));
    w.load(rdi, in);
    w.load(rsi, p);
    w.load(rdx, pLen);
    w.load(rcx, out);
    w.load(r8, q);
    w.load(r9, qLen);
    // The node is this frame's own memory. It lives as long as the nested call that reads it, so
    // nothing is allocated or freed for the chain.
    w.lea(r11, w.word(id));
    rt.call("os_copy_into");
    w.store(result, rax);
    t.Test(rax, rax);
    t.Jcc(Cond::NE, w.label("passed"));
    // Comes after the contents, because permission bits that forbid writing would otherwise stop
    // the copy into the folder.
    os.finishFolder(w, out, mode, w.label("mkdirfail"));
    // Copied files, finished folders and skipped entries all meet here. A failure in the next
    // round closes in and out again, so close must leave the words marked as closed.
    t.Label(w.label("skip"));
    os.close(w, in);
    os.close(w, out);
    w.release({name, target}, {p, q});
    w.nextOrDone(list);
    t.Label(w.label("unstat"));
    w.fail("list", from);
    w.out();
    t.Label(w.label("loop"));
    // Kind 0, since no operation of the system failed.
    t.Xor32(rax, rax);
    w.fail("loop", from);
    w.out();
    w.unlisted(list, "list", from);
    t.Label(w.label("filefail"));
    w.fail("file", p, q);
    t.Jmp(w.label("failed"));
    t.Label(w.label("mkdirfail"));
    w.fail("mkdir", p, q);
    t.Label(w.label("failed"));
    w.store(result, rax);
    t.Label(w.label("passed"));
    os.close(w, in);
    os.close(w, out);
    w.release({name, target}, {p, q, list});
    w.answer(result);
}

// os_copy_file: a new file of that name, made only by this copy, with the bytes (and the
// permission bits where the target keeps them), on the disk before it counts as copied.
void copyFile(runtime& rt, const walkTarget& os) {
    enum { src, dir, name, mode, out, result, words };
    walk w(rt, os, "os_copy_file",
           "rdi = an open file, rsi = an open folder, rdx = a new name in it (a whole path where "
           "the system takes one), rcx = the permission bits -> rax = 0, or -kind",
           words);
    Text& t = w.t;
    w.keep({{src, rdi}, {dir, rsi}, {name, rdx}, {mode, rcx}});
    os.makeFile(w, dir, name);
    t.Test(rax, rax);
    // Nothing was made, so there is nothing to close and -kind goes straight back.
    t.Jcc(Cond::L, w.label("out"));
    w.store(out, rax);
    w.load(rdi, src);
    t.Mov(rsi, rax);
    rt.call("os_copy_bytes");
    t.Test(rax, rax);
    // After a failed copy the finishing step is skipped and the error kept. The partial file
    // stays; dir_copy clears it away with its whole temporary folder.
    t.Jcc(Cond::NE, w.label("close"));
    os.finishCopy(w, out, mode);
    t.Label(w.label("close"));
    w.store(result, rax);
    os.close(w, out);
    w.load(rax, result);
    t.Label(w.label("out"));
    w.out();
}

// os_copy_bytes: positioned reads and writes, so neither handle's position matters.
void copyBytes(runtime& rt, const walkTarget& os) {
    enum { src, dst, buf, pos, n, written, words };
    walk w(rt, os, "os_copy_bytes",
           "rdi = source handle, rsi = target handle -> rax = 0, or -kind: every byte from "
           "position 0, at the same positions",
           words);
    Text& t = w.t;
    w.keep({{src, rdi}, {dst, rsi}});
    t.MovImm(rcx, kCopyBuffer);
    rt.call("alloc");
    w.store(buf, rax);
    w.set(pos, 0);
    t.Label(w.label("read"));
    w.load(rdi, src);
    w.load(rsi, buf);
    t.MovImm(rdx, kCopyBuffer);
    w.load(r10, pos);
    os.readAt(w);
    t.Test(rax, rax);
    // 0 means the end of the source and a negative number an error; both leave with rax already
    // being the answer.
    t.Jcc(Cond::LE, w.label("out"));
    w.store(n, rax);
    // A write may take less than it was given, so the inner loop goes on until the block is out.
    // If 40000 of 65536 bytes are written, the next round offers 25536 from buffer offset 40000,
    // at pos + 40000.
    w.set(written, 0);
    t.Label(w.label("write"));
    w.load(rcx, written);
    w.load(rdx, n);
    t.Cmp(rcx, rdx);
    t.Jcc(Cond::AE, w.label("more"));
    t.Sub(rdx, rcx);
    w.load(rdi, dst);
    w.load(rsi, buf);
    t.Add(rsi, rcx);
    w.load(r10, pos);
    t.Add(r10, rcx);
    os.writeAt(w);
    t.Test(rax, rax);
    t.Jcc(Cond::L, w.label("out"));
    // A write that moves nothing would never end: a failure without an error number.
    t.Jcc(Cond::NE, w.label("wrote"));
    t.MovImm(rax, -100);
    t.Jmp(w.label("out"));
    t.Label(w.label("wrote"));
    w.load(rcx, written);
    t.Add(rcx, rax);
    w.store(written, rcx);
    t.Jmp(w.label("write"));
    t.Label(w.label("more"));
    // rdx still holds n here, as the jump to "more" comes before the subtraction, so the position
    // moves on by the whole block.
    w.load(rax, pos);
    t.Add(rax, rdx);
    w.store(pos, rax);
    t.Jmp(w.label("read"));
    t.Label(w.label("out"));
    w.freeKeeping(buf);
    w.out();
}

// dir_clear: refuses the root, however it is written, before anything goes.
void dirClear(runtime& rt, const walkTarget& os) {
    enum { path, pathLen, copy, fd, result, words };
    walk w(rt, os, "dir_clear",
           "rsi, rdx = path -> rax = a new [str]: \"0\", or kind, what (clear, file, delete, "
           "root), path, \"\"",
           words);
    Text& t = w.t;
    w.keep({{path, rsi}, {pathLen, rdx}});
    rt.call("cpath");
    t.Test(rax, rax);
    t.Jcc(Cond::E, w.label("named"));
    t.MovImm(rax, 5);
    // A path that cpath refuses has no system error to report, so it gets a fixed kind.
    t.Jmp(w.label("fail"));
    t.Label(w.label("named"));
    w.store(copy, rdi);
    // rdi still holds the copy that cpath made. The test comes before the folder is opened, so a
    // refused root is left untouched.
    rt.call("os_is_root");
    t.Test(rax, rax);
    t.Jcc(Cond::E, w.label("open"));
    w.free(copy);
    t.Xor32(rax, rax);
    w.fail("root", path);
    w.out();
    t.Label(w.label("open"));
    // The path copy is needed only for the opening. The result waits in fd while the copy is
    // freed, then comes back for the test.
    os.openFolder(w, copy);
    w.store(fd, rax);
    w.free(copy);
    w.load(rax, fd);
    w.kindOnFail(w.label("fail"));
    t.Mov(rdi, rax);
    w.load(rsi, path);
    w.load(rdx, pathLen);
    // Only the contents go; the folder itself stays.
    rt.call("os_empty_at");
    w.store(result, rax);
    os.close(w, fd);
    w.load(rax, result);
    t.Test(rax, rax);
    t.Jcc(Cond::NE, w.label("out"));
    w.success();
    t.Label(w.label("out"));
    w.out();
    t.Label(w.label("fail"));
    w.fail("clear", path);
    w.out();
}

// The NUL-ended copy of the text in words text, text + 1 into word to, or to bad.
void pathCopy(const walk& w, int text, int to, const std::string& bad) {
    // On a refusal the word keeps its earlier value, so callers set it to 0 beforehand to release
    // it on any exit. The code at bad has to load a kind itself.
    w.load(rsi, text);
    w.load(rdx, text + 1);
    w.rt.call("cpath");
    w.t.Test(rax, rax);
    w.t.Jcc(Cond::NE, bad);
    w.store(to, rdi);
}

// A new temporary beside the target text `to`: its name from copy_temp into the text temp,
// then made by `make` (rax = what it made, or -kind). A name that is taken is tried again, up
// to 16 times. To made with rax as make left it; else on with rax = -kind and temp 0.
void tempBeside(walk& w, int to, int temp, int attempts, int scratch,
                const std::function<void()>& make, const std::string& made) {
    Text& t = w.t;
    const std::string again = w.fresh("name"), given = w.fresh("given");
    // Counts the tries left, the first included: the sixteenth taken name brings it to 0, and the
    // loop ends with rax still -10.
    w.set(attempts, 16);
    t.Label(again);
    w.load(rsi, to);
    w.load(rdx, to + 1);
    w.rt.call("copy_temp");
    w.store(temp, rax);
    w.store(temp + 1, rdx);
    make();
    t.Test(rax, rax);
    t.Jcc(Cond::GE, made);
    // The name is freed and its word set to 0 before the next try or the way out, so that a later
    // release does not free it again. The error waits in scratch because freeing may overwrite
    // rax.
    w.store(scratch, rax);
    w.free(temp);
    w.set(temp, 0);
    w.load(rax, scratch);
    t.CmpImm(rax, -10);  // there is one of that name: another name
    t.Jcc(Cond::NE, given);
    w.load(rcx, attempts);
    t.Dec(rcx);
    w.store(attempts, rcx);
    t.Jcc(Cond::NE, again);
    t.Label(given);
}

// dir_copy: into a new temporary folder beside the target, renamed there at the end; a copy
// that stops on the way leaves nothing, and its message names the target, not the temporary.
void dirCopy(runtime& rt, const walkTarget& os) {
    enum {
        from,
        fromLen,
        to,
        toLen,
        fromCopy,
        toCopy,
        temp,
        tempLen,
        src,
        dst,
        result,
        attempts,
        replaced,
        replacedLen,
        words
    };
    walk w(rt, os, "dir_copy",
           "rsi, rdx = from, rdi, rcx = to -> rax = a new [str]: \"0\", or kind, what, a, b", words,
           os.recordBytes());
    Text& t = w.t;
    w.keep({{from, rsi}, {fromLen, rdx}, {to, rdi}, {toLen, rcx}});
    // The exits release and close these words on each way out, also when the copy stops before
    // they are filled.
    for (int at : {fromCopy, toCopy, temp}) w.set(at, 0);
    for (int at : {src, dst}) w.set(at, -1);
    // The target is copied first: its refusal leaves at once, without a cleanup, because at that
    // point nothing is owned yet.
    pathCopy(w, to, toCopy, w.label("unnamed"));
    pathCopy(w, from, fromCopy, w.label("badname"));
    tempBeside(
        w, to, temp, attempts, result, [&] { os.makeFolderAt(w, temp); }, w.label("made"));
    t.Neg(rax);
    w.fail("mkdir", from, to);
    w.store(result, rax);
    t.Jmp(w.label("out"));
    // No folder has an empty name: the rename at the end is what the copy cannot make.
    t.Label(w.label("unnamed"));
    t.MovImm(rax, 1);
    w.fail("rename", from, to);
    w.out();
    t.Label(w.label("badname"));
    t.MovImm(rax, 5);
    w.fail("list", from);
    w.store(result, rax);
    t.Jmp(w.label("out"));
    t.Label(w.label("made"));
    os.openFolder(w, fromCopy);
    w.kindOnFail(w.label("listfail"));
    w.store(src, rax);
    os.openMadeFolder(w, temp);
    w.kindOnFail(w.label("listfail"));
    w.store(dst, rax);
    w.load(rdi, src);
    w.load(rsi, from);
    w.load(rdx, fromLen);
    w.load(rcx, dst);
    // The nested copy gets the temporary's path as its target, so its messages name the temporary
    // until the loop at the end rewrites them.
    w.load(r8, temp);
    w.load(r9, tempLen);
    // The top folder starts with no links followed and no folders above it.
    t.Xor32(r10, r10);
    t.Xor32(r11, r11);
    rt.call("os_copy_into");
    w.store(result, rax);
    t.Test(rax, rax);
    t.Jcc(Cond::NE, w.label("undo"));
    os.keepMode(w, src, dst);
    os.close(w, src);
    // The target gets its turn before the rename, but dst is closed only after it succeeds: a
    // failed rename goes to "undo", which hands dst to openForUndo.
    os.releaseForRename(w, dst);
    os.renamePath(w, temp, toCopy);
    w.kindOnFail(w.label("renamefail"));
    os.close(w, dst);
    w.success();
    w.store(result, rax);
    t.Jmp(w.label("out"));
    t.Label(w.label("listfail"));
    w.fail("list", from);
    w.store(result, rax);
    t.Jmp(w.label("undo"));
    t.Label(w.label("renamefail"));
    w.fail("rename", from, to);
    w.store(result, rax);
    // Each way here has already stored its answer in result, so the clearing may use rax freely.
    t.Label(w.label("undo"));
    os.close(w, src);
    os.openForUndo(w, dst, temp, w.label("emptied"));
    w.load(rdi, dst);
    w.load(rsi, temp);
    w.load(rdx, tempLen);
    rt.call("os_empty_at");
    // What the clearing answers is dropped, so the caller learns what stopped the copy and not
    // what went wrong while tidying up.
    rt.call("unref");
    t.Label(w.label("emptied"));
    os.removeMade(w, dst, temp);
    // The paths of the message name the target where they name the temporary.
    w.load(rax, result);
    t.Load(rcx, rax, 8);
    // The rewrite touches entries 2 and 3, the two paths; a shorter answer has none and is left as
    // it is.
    t.CmpImm(rcx, 4);
    t.Jcc(Cond::B, w.label("out"));
    // Entries 2 and 3 lie at 2 * 16 = 32 and 3 * 16 = 48, their lengths 8 bytes further. With
    // target /a/out and temporary /a/tmp, the path /a/tmp/x becomes /a/out/x.
    for (int32_t at : {32, 48}) {
        w.load(rax, result);
        t.Load(rax, rax, 0);
        t.Load(rsi, rax, at);
        t.Load(rdx, rax, at + 8);
        w.load(rdi, temp);
        w.load(rcx, tempLen);
        w.load(r8, to);
        w.load(r9, toLen);
        rt.call("str_replace");
        // The new text waits in words while the old one loses its reference, as that call may
        // overwrite the registers; only then does it take the old one's place in the list.
        w.store(replaced, rax);
        w.store(replacedLen, rdx);
        w.load(rax, result);
        t.Load(rax, rax, 0);
        t.Load(rax, rax, at);
        rt.call("unref");
        w.load(rcx, replaced);
        w.load(rdx, replacedLen);
        w.load(rax, result);
        t.Load(rax, rax, 0);
        t.Store(rax, at, rcx);
        t.Store(rax, at + 8, rdx);
    }
    t.Label(w.label("out"));
    w.release({temp, fromCopy, toCopy});
    w.answer(result);
}

// file_copy: through an exclusively made temporary beside the target, on the disk before it
// is renamed over the target.
void fileCopy(runtime& rt, const walkTarget& os) {
    enum {
        from,
        fromLen,
        to,
        toLen,
        fromCopy,
        toCopy,
        src,
        out,
        temp,
        tempLen,
        kind,
        attempts,
        result,
        words
    };
    walk w(rt, os, "file_copy",
           "rsi, rdx = from, rdi, rcx = to -> rax = a new [str]: \"0\", or the kind and copy or "
           "rename",
           words, os.recordBytes());
    Text& t = w.t;
    w.keep({{from, rsi}, {fromLen, rdx}, {to, rdi}, {toLen, rcx}});
    for (int at : {fromCopy, toCopy, temp}) w.set(at, 0);
    for (int at : {src, out}) w.set(at, -1);
    pathCopy(w, from, fromCopy, w.label("badname"));
    pathCopy(w, to, toCopy, w.label("badname"));
    // The source is opened before a temporary is made, so a source that cannot be opened leaves
    // nothing to remove. The label expects the kind in rax as a positive number.
    os.openSource(w, fromCopy, w.label("fail"));
    w.store(src, rax);
    tempBeside(
        w, to, temp, attempts, kind,
        [&] {
            w.load(rdi, temp);
            t.MovImm(rsi, 3);  // a new temporary: exclusive, never through a link
            rt.call("os_open");
        },
        w.label("temp"));
    t.Neg(rax);
    t.Jmp(w.label("fail"));
    t.Label(w.label("temp"));
    w.store(out, rax);
    w.load(rdi, src);
    t.Mov(rsi, rax);
    rt.call("os_copy_bytes");
    t.Test(rax, rax);
    // From here until both files are closed a failure goes to "undo" with a negative rax, and the
    // temporary is removed there.
    t.Jcc(Cond::NE, w.label("undo"));
    os.finishFile(w, src, out, w.label("undo"));
    // Both files are closed before the rename, so the temporary is complete and no longer held
    // when it takes the target's name.
    os.close(w, out);
    os.close(w, src);
    os.renamePath(w, temp, toCopy);
    t.Test(rax, rax);
    t.Jcc(Cond::E, w.label("done"));
    t.Neg(rax);
    // Removing the temporary may overwrite rax, so the rename's error is saved first and reported
    // as "rename", apart from the failures called "copy".
    w.store(kind, rax);
    os.unlinkPath(w, temp);
    w.load(rax, kind);
    w.failAlone("rename");
    w.store(result, rax);
    t.Jmp(w.label("out"));
    t.Label(w.label("done"));
    w.success();
    w.store(result, rax);
    t.Jmp(w.label("out"));
    t.Label(w.label("undo"));
    t.Neg(rax);
    w.store(kind, rax);
    os.close(w, out);
    os.close(w, src);
    os.unlinkPath(w, temp);
    w.load(rax, kind);
    t.Jmp(w.label("fail"));
    t.Label(w.label("badname"));
    t.MovImm(rax, 5);
    // All failures but the rename's meet here. Those from "undo" have closed both files already
    // and close them again, which relies on close leaving a word that it can skip.
    t.Label(w.label("fail"));
    w.store(kind, rax);
    os.close(w, out);
    os.close(w, src);
    w.load(rax, kind);
    w.failAlone("copy");
    w.store(result, rax);
    t.Label(w.label("out"));
    w.release({temp, fromCopy, toCopy});
    w.answer(result);
}

}  // namespace

// Emits the routine of that name, or answers false and emits nothing for a name that is no walk.
// The walks also reach each other by these names, as dir_clear calls os_empty_at and file_copy
// calls os_copy_bytes, so a name changed here must change in those calls too.
bool emitWalk(runtime& rt, const walkTarget& target, const std::string& name) {
    if (name == "os_empty_at") {
        emptyAt(rt, target);
    } else if (name == "os_copy_into") {
        copyInto(rt, target);
    } else if (name == "os_copy_file") {
        copyFile(rt, target);
    } else if (name == "os_copy_bytes") {
        copyBytes(rt, target);
    } else if (name == "dir_clear") {
        dirClear(rt, target);
    } else if (name == "dir_copy") {
        dirCopy(rt, target);
    } else if (name == "file_copy") {
        fileCopy(rt, target);
    } else {
        return false;
    }
    return true;
}

}  // namespace mivo::codegen::walks
