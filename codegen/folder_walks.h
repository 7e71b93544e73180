#pragma once
// The walks of built programs that empty a folder tree (os_empty_at, under dir_clear and the
// undoing of a copy) and copy one (os_copy_into, os_copy_file, os_copy_bytes, under dir_copy);
// file_copy, which copies one file through a temporary, shares their steps. The
// algorithm is written once, here; a target supplies the frame and the handful of operations
// on open folders it runs over. Internal to the code generator and its targets.
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "asm/program.h"
#include "codegen/routine.h"

namespace mivo::codegen::walks {

class walkTarget;

// A walk routine: a Frame whose words are named by index, laid out by the target in rising
// addresses, so that a text takes words i (address) and i + 1 (length) and a record of words
// can be handed on by its address.
struct walk : Frame {
    const walkTarget& os;
    int words;

    // The head and the frame of mivo_<name>, with `words` words and `record` bytes of system
    // record at the frame's bottom.
    walk(runtime& r, const walkTarget& target, const std::string& name, std::string_view contract,
         int wordCount, int32_t record = 0);

    Slot word(int i) const;
    void load(assembler::Reg r, int i) const { Frame::load(r, word(i)); }
    void store(int i, assembler::Reg r) const { Frame::store(word(i), r); }
    void set(int i, int32_t value) const { Frame::storeImm(word(i), value); }
    // The arguments in their registers into their words.
    void keep(std::initializer_list<std::pair<int, assembler::Reg>> arguments) const;
    void free(int i) const { Frame::free(word(i)); }
    void freeKeeping(int i) const { Frame::freeKeeping(word(i)); }
    void unref(int i) const { Frame::unref(word(i)); }
    // Gives back the blocks in those words, and a reference to each value in those.
    void release(std::initializer_list<int> blocks, std::initializer_list<int> values = {}) const;
    // Returns from the routine with rax = word i.
    void answer(int i) const;
    // Returns from the routine, rax as it stands.
    void out() const;

    // A constant text in rsi, rdx.
    void what(std::string_view text) const;
    // rax = the kind (positive): a new failure list of what, the text a and the text b (or
    // none).
    void fail(std::string_view text, int a, int b = -1) const;
    // rax = the kind (positive): a new failure list of what alone.
    void failAlone(std::string_view text) const;
    // The listing in word list holds a kind alone: what, a and b join it; rax = it.
    void addTo(int list, std::string_view text, int a, int b = -1) const;
    // rax = a result, negative for -kind: a failure becomes the kind and goes to `to`.
    void kindOnFail(const std::string& to);
    // To bad unless element 0 of the listing in word list is "0".
    void listedOr(int list, const std::string& bad) const;
    // The listing's next entry into the text entry (the letter of its kind, then its name), or
    // to done.
    void nextEntry(int list, int index, int entry, const std::string& done) const;
    // The listing of the open folder in rdi into word list, to "unlisted" where it could not be
    // made; then from "next" each entry in turn into the text entry, to "done" after the last.
    void eachEntry(int list, int index, int entry) const;
    // On to the next entry; after the last, the listing goes and the routine answers 0.
    void nextOrDone(int list) const;
    // At "unlisted": the listing holds the kind alone, what and the folder text join it, and
    // the routine answers it.
    void unlisted(int list, std::string_view text, int folder) const;
    // path_in of the folder text and the entry's name, into the text at.
    void inside(int folder, int entry, int at) const;
    // To `to` when the entry's kind letter is that one; letterIsNot: when it is another.
    void letterIs(int entry, char letter, const std::string& to) const;
    void letterIsNot(int entry, char letter, const std::string& to) const;
    // rax = ["0"]: a new list of the kind 0 alone.
    void success() const;
    // A label of this routine that no other place of it has.
    std::string fresh(std::string_view what);

  private:
    // What failed and the texts a and b (b < 0: a alone) in the registers of walk_fail.
    void failure(std::string_view text, int a, int b) const;
    void jumpOnLetter(int entry, char letter, assembler::Cond when, const std::string& to) const;
    int uniq = 0;
};

// What a target gives the walks: the frame, and operations on open folders, each emitted in
// line. A `folder` or handle is a word of the walk; results come in rax, -kind on failure,
// unless a label is given for it.
class walkTarget {
  public:
    virtual ~walkTarget() = default;

    // The frame: rbp or rsp as its base, the word's slot, the start and the end.
    virtual assembler::Reg base() const = 0;
    virtual Slot word(const walk& w, int i) const = 0;
    virtual void enter(walk& w, int32_t record) const = 0;
    virtual void leave(const walk& w) const = 0;

    // Closes the handle in word i when it is one, and marks it closed (-1).
    virtual void close(walk& w, int i) const = 0;
    // rdi = the name the target's calls take for the entry (its name alone in the folder, or
    // the whole path p) as a new NUL-ended block, into word name.
    virtual void entryName(walk& w, int entry, int p, int name) const = 0;
    // Removes the entry name of the open folder if it is no folder: to gone when it went, to
    // folder when it is a folder after all; else rax = -kind.
    virtual void unlinkEntry(walk& w, int folder, int name, const std::string& gone,
                             const std::string& isFolder) const = 0;
    // rax = the entry name of the open folder, opened as a folder without following a link
    // (and so that it can be removed through the handle), or -kind.
    virtual void openSubfolder(walk& w, int folder, int name) const = 0;
    // What was opened as the subfolder sub: to remove when it is to be removed without being
    // emptied, to refused with rax = the kind when it must not be touched.
    virtual void checkSubfolder(walk& w, int folder, int sub, const std::string& remove,
                                const std::string& refused) const = 0;
    // Removes the emptied subfolder sub (entry name of the open folder) and closes it: rax = 0,
    // or -kind; word scratch may change.
    virtual void removeSubfolder(walk& w, int folder, int name, int sub, int scratch) const = 0;
    // rax = the folder at the NUL-ended path in word path, opened to be listed, or -kind.
    virtual void openFolder(walk& w, int path) const = 0;
    // With rdi = a handle, rsi = a buffer, rdx = a count, r10 = a file position: rax = the
    // bytes read there (pread) or written (pwrite), or -kind.
    virtual void readAt(walk& w) const = 0;
    virtual void writeAt(walk& w) const = 0;

    // The bytes at rsp a copy needs for the records the target's calls fill there.
    virtual int32_t recordBytes() const = 0;
    // The identity of the open folder in word folder (its device or volume, then its file
    // number) into words id and id + 1; to failed with rax = the kind.
    virtual void identity(walk& w, int folder, int id, const std::string& failed) const = 0;
    // The names the target's calls take for an entry being copied, as new NUL-ended blocks:
    // the source's into word name and the target's into word target (left 0 where the calls
    // take the name alone inside the open folders).
    virtual void copyNames(walk& w, int entry, int p, int q, int name, int target) const = 0;
    // Which of those two words names the entry on the target's side.
    virtual int targetName(int name, int target) const = 0;
    // rax = the entry of the open folder, opened to be read and looked at: a listed link is
    // followed, any other name opened as itself. A failure as the target's calls give it.
    virtual void openEntry(walk& w, int folder, int entry, int name) const = 0;
    // rcx = the failure of opening a listed link: to skip where the link leads nowhere.
    virtual void leftOut(walk& w, const std::string& skip) const = 0;
    // rax = a failure as the target's calls give it: it becomes -kind.
    virtual void failureKind(walk& w) const = 0;
    // What the opened entry in word in is: on for a file, to folder for a folder, to skip for
    // what a copy leaves out, to failed with rax = the kind; its permission bits into word mode.
    virtual void examine(walk& w, int in, int entry, int mode, const std::string& folder,
                         const std::string& skip, const std::string& failed) const = 0;
    // rax = a new file of the name in word name inside the open folder dir, made only by this
    // copy and never through a link, opened to be written, or -kind.
    virtual void makeFile(walk& w, int dir, int name) const = 0;
    // rax = 0, or -kind: the new file out takes the permission bits in word mode where the
    // target keeps them, and is on the disk.
    virtual void finishCopy(walk& w, int out, int mode) const = 0;
    // rax = a new folder of the entry's name in the open folder dst, opened for the copy to go
    // on in; to failed with rax = the kind.
    virtual void makeFolder(walk& w, int dst, int name, int target,
                            const std::string& failed) const = 0;
    // The copied folder in word out takes the permission bits in word mode where the target
    // keeps them; to failed with rax = the kind.
    virtual void finishFolder(walk& w, int out, int mode, const std::string& failed) const = 0;

    // rax = 0, or -kind: a new private folder at the NUL-ended path in word path.
    virtual void makeFolderAt(walk& w, int path) const = 0;
    // rax = the folder just made at the path in word path, opened as the name itself, or
    // -kind.
    virtual void openMadeFolder(walk& w, int path) const = 0;
    // The copied folder dst takes the permission bits of the open folder src where the target
    // keeps them; a failure leaves them.
    virtual void keepMode(walk& w, int src, int dst) const = 0;
    // What the target must let go of the copied folder dst before it can be renamed.
    virtual void releaseForRename(walk& w, int dst) const = 0;
    // rax = 0, or -kind: the NUL-ended path in word from renamed over the one in word to.
    virtual void renamePath(walk& w, int from, int to) const = 0;
    // Where a copy is undone: the made folder (path in word path) open in word dst, or to none
    // when it cannot be.
    virtual void openForUndo(walk& w, int dst, int path, const std::string& none) const = 0;
    // The emptied folder made at the path in word path, open in word dst, goes; its handle is
    // closed.
    virtual void removeMade(walk& w, int dst, int path) const = 0;
    // rax = the file at the NUL-ended path in word path, opened to be read, or to failed with
    // rax = the kind.
    virtual void openSource(walk& w, int path, const std::string& failed) const = 0;
    // The new file out holds the bytes of the open file src: on the disk, with its permission
    // bits where the target keeps them; else to failed with rax = -kind.
    virtual void finishFile(walk& w, int src, int out, const std::string& failed) const = 0;
    // The file at the NUL-ended path in word path goes; what becomes of it is not looked at.
    virtual void unlinkPath(walk& w, int path) const = 0;
};

// Emits the walk routine of that name for the target (os_empty_at, os_copy_into,
// os_copy_file, os_copy_bytes, dir_clear, dir_copy, file_copy); false for any other name.
bool emitWalk(runtime& rt, const walkTarget& target, const std::string& name);

}  // namespace mivo::codegen::walks
