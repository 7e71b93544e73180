#pragma once
// File error kinds: the small numbers every failure of a file, handle or folder operation is
// turned into, and the one text that words a kind for a path. Both roads share the table.
#include <cstdint>
#include <string>
#include <string_view>

namespace mivo::vm {

enum FileKind : int64_t {
    KindNotFound = 1,
    KindDenied = 2,
    KindFolder = 3,
    KindFull = 4,
    KindBadName = 5,
    KindNoFolder = 6,
    KindBadPosition = 7,
    KindClosed = 8,
    KindExists = 10,
    KindNotEmpty = 11,
    KindOtherDevice = 12,
    KindOpenElsewhere = 13,
    KindLockedElsewhere = 14,
    KindSystem = 100,  // plus the system's error number; 100 alone carries none
};

// The kind of a system error number: a POSIX errno, or with `windows` a Windows system error
// number. 0 (no number) gives 100.
int64_t KindOf(int64_t err, bool windows);
// KindOf of the errno of the system the interpreter runs on.
int64_t KindOfErrno(int err);

// An empty path, or one holding a byte 0, is refused before the system is asked.
inline bool ValidName(std::string_view path) {
    return !path.empty() && path.find('\0') == std::string_view::npos;
}

struct FileFailure {
    int64_t code = 0;  // 8 for kind 1, else 9
    std::string msg;
};
// "file not found: PATH", or "cannot WORD PATH: REASON".
FileFailure FileError(int64_t kind, std::string_view word, std::string_view path);

}  // namespace mivo::vm
