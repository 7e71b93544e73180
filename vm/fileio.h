#pragma once
// The system calls under the file, handle and folder instructions, retried where the system
// was interrupted, with failures as file error kinds. Internal to package vm.
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "vm/value.h"

namespace mivo::vm {

// open(2), retried while interrupted; the descriptor or -1 with errno set.
int OpenRetry(const char* path, int flags, mode_t mode = 0);
int OpenAtRetry(int dir, const char* name, int flags, mode_t mode = 0);
// Closes, ignoring an interruption (the descriptor is gone either way on Linux).
void CloseQuietly(int fd);

// Writes all n bytes, at pos or (pos < 0) at the descriptor's offset. 0 or a kind; a write
// that writes nothing is a failure without an error number (kind 100).
int64_t WriteAll(int fd, const char* data, size_t n, int64_t pos = -1);
// Reads up to n bytes at pos or (pos < 0) at the offset, until n or the end; the count read,
// or minus a kind.
int64_t ReadUpTo(int fd, char* out, size_t n, int64_t pos = -1);

// The rest of a descriptor's bytes from pos (or its offset), up to limit bytes, as a text
// cell; kind in *kind. A regular file is read into one allocation of its size; anything else
// (pipes, devices, /proc) grows in steps, so a read of unknown size never asks for its whole
// limit at once and an endless source ends in an allocation failure.
Value ReadRest(int fd, int64_t pos, uint64_t limit, int64_t* kind);

// The whole file at path as a text cell; kind 0 or the failure's.
Value ReadWholeFile(const std::string& path, int64_t* kind);
// Writes (or appends) the bytes. Replacing a regular file goes through a temporary beside it
// that is renamed over it once on the disk, so a failed write leaves the old contents whole.
int64_t WriteWholeFile(const std::string& path, std::string_view data, bool append);

// 8 random lower-case hex digits from the system's random source; false when it refuses.
bool RandomSuffix(std::string& out, int digits);

// kindOf of errno, turned into "it is a folder" when path is a folder and the system said
// permission denied (or EPERM).
int64_t KindAt(int err, const std::string& path);

}  // namespace mivo::vm
