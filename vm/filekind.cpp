// The table from system error numbers to file error kinds, and their words.
#include "vm/filekind.h"

#include <cerrno>

#include "support/format.h"

namespace mivo::vm {

namespace {

// Windows system error numbers behind the kinds.
constexpr int64_t kWinFileNotFound = 2, kWinPathNotFound = 3, kWinAccessDenied = 5,
                  kWinNotSameDevice = 17, kWinSharingViolation = 32, kWinLockViolation = 33,
                  kWinHandleDiskFull = 39, kWinBadNetPath = 53, kWinFileExists = 80,
                  kWinDiskFull = 112, kWinDirNotEmpty = 145, kWinAlreadyExists = 183,
                  kWinDirectory = 267;

int64_t windowsKind(int64_t e) {
    switch (e) {
        case kWinFileNotFound:
        case kWinPathNotFound:
        case kWinBadNetPath:
            return KindNotFound;
        case kWinAccessDenied:
            return KindDenied;
        case kWinDirNotEmpty:  // tested before exists: Windows counts it as one too
            return KindNotEmpty;
        case kWinFileExists:
        case kWinAlreadyExists:
            return KindExists;
        case kWinNotSameDevice:
            return KindOtherDevice;
        case kWinHandleDiskFull:
        case kWinDiskFull:
            return KindFull;
        case kWinSharingViolation:
            return KindOpenElsewhere;
        case kWinLockViolation:
            return KindLockedElsewhere;
        default:
            (void)kWinDirectory;
            return KindSystem + e;
    }
}

int64_t posixKind(int64_t e) {
    if (e == ENOENT || e == ENOTDIR) return KindNotFound;
    if (e == EACCES || e == EPERM || e == EROFS) return KindDenied;
    if (e == EISDIR) return KindFolder;
    if (e == ENOTEMPTY) return KindNotEmpty;
    if (e == EEXIST) return KindExists;
    if (e == EXDEV) return KindOtherDevice;
    if (e == ENOSPC) return KindFull;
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
        default:
            return {};
    }
}

}  // namespace

int64_t KindOf(int64_t err, bool windows) {
    if (err == 0) return KindSystem;
    return windows ? windowsKind(err) : posixKind(err);
}

int64_t KindOfErrno(int err) {
#ifdef _WIN32
    return KindOf(err, true);
#else
    return KindOf(err, false);
#endif
}

FileFailure FileError(int64_t kind, std::string_view word, std::string_view path) {
    if (kind == KindNotFound) return {8, support::Format("file not found: %s", path)};
    std::string_view reason = words(kind);
    if (reason.empty()) {
        return {9, support::Format("cannot %s %s: error %d", word, path, kind - KindSystem)};
    }
    return {9, support::Format("cannot %s %s: %s", word, path, reason)};
}

}  // namespace mivo::vm
