// The table from system error numbers to file error kinds, and their words.
#include "vm/filekind.h"

#include "support/filekinds.h"
#include "support/format.h"

namespace mivo::vm {

namespace {

// Scans the table in order, so the first row with a matching number wins; N comes from the array
// itself.
template <size_t N>
int64_t kindIn(const support::ErrorKind (&table)[N], int64_t e) {
    for (const support::ErrorKind& k : table) {
        if (k.err == e) return k.kind;
    }
    // An unlisted number stays recoverable: 1 becomes KindSystem + 1, the value KindAt tests for,
    // and FileError subtracts KindSystem again to print it.
    return KindSystem + e;
}

std::string_view words(int64_t kind) {
    switch (kind) {
        case KindDenied:
            return "permission denied";
        case KindFolder:
            return "it is a folder";
        case KindFull:
            return "the disk is full";
        case KindBadName:
            return "invalid file name";
        case KindNoFolder:
            return "the folder does not exist";
        case KindBadPosition:
            return "invalid position";
        case KindClosed:
            return "it is closed";
        case KindOpenElsewhere:
            return "a program has it open";
        case KindLockedElsewhere:
            return "a program has locked part of it";
        // Empty tells FileError to print a number instead. A new named kind needs its words above,
        // or its message shows the kind minus KindSystem.
        default:
            return {};
    }
}

}  // namespace

int64_t KindOf(int64_t err, bool windows) {
    // Zero means a failure without an error number, so no table is searched; FileError words it as
    // "error 0".
    if (err == 0) return KindSystem;
    return windows ? kindIn(support::kWindowsKinds, err) : kindIn(support::kPosixKinds, err);
}

int64_t KindOfErrno(int err) {
#ifdef _WIN32
    return KindOf(err, true);
#else
    return KindOf(err, false);
#endif
}

// Not found is settled first, with code 8 and no use of word; every other kind gets code 9.
FileFailure FileError(int64_t kind, std::string_view word, std::string_view path) {
    if (kind == KindNotFound) return {8, support::Format("file not found: %s", path)};
    std::string_view reason = words(kind);
    if (reason.empty()) {
        return {9, support::Format("cannot %s %s: error %d", word, path, kind - KindSystem)};
    }
    return {9, support::Format("cannot %s %s: %s", word, path, reason)};
}

}  // namespace mivo::vm
