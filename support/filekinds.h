#pragma once
// The system error numbers behind each file error kind, for POSIX errno values and for Windows
// system error codes. The interpreter's classification and the code that built programs run
// on either target are made from these two tables, so a failure gets the same kind everywhere.
// A number in neither table is kind 100 plus the number.
#include <cstdint>

namespace mivo::support {

struct ErrorKind {
    int32_t err;
    int32_t kind;
};

inline constexpr ErrorKind kPosixKinds[] = {
    {2, 1},    // ENOENT
    {20, 1},   // ENOTDIR
    {13, 2},   // EACCES
    {1, 2},    // EPERM
    {30, 2},   // EROFS
    {21, 3},   // EISDIR
    {28, 4},   // ENOSPC
    {17, 10},  // EEXIST
    {39, 11},  // ENOTEMPTY
    {18, 12},  // EXDEV
};

inline constexpr ErrorKind kWindowsKinds[] = {
    {2, 1},     // ERROR_FILE_NOT_FOUND
    {3, 1},     // ERROR_PATH_NOT_FOUND
    {53, 1},    // ERROR_BAD_NETPATH
    {267, 1},   // ERROR_DIRECTORY: a file where a folder name was needed
    {5, 2},     // ERROR_ACCESS_DENIED
    {19, 2},    // ERROR_WRITE_PROTECT
    {112, 4},   // ERROR_DISK_FULL
    {39, 4},    // ERROR_HANDLE_DISK_FULL
    {123, 5},   // ERROR_INVALID_NAME
    {80, 10},   // ERROR_FILE_EXISTS
    {183, 10},  // ERROR_ALREADY_EXISTS
    {145, 11},  // ERROR_DIR_NOT_EMPTY
    {17, 12},   // ERROR_NOT_SAME_DEVICE
    {32, 13},   // ERROR_SHARING_VIOLATION
    {33, 14},   // ERROR_LOCK_VIOLATION
};

inline constexpr int32_t kSystemKind = 100;

}  // namespace mivo::support
