#pragma once
// What the dates library asks of the system: the bytes of a time-zone file and the system's
// own offset from UTC. Internal to package vm.
#include <cstdint>
#include <string>
#include <string_view>

namespace mivo::vm {

// The largest time-zone file read; real ones are a few kilobytes.
inline constexpr int64_t kZoneFileLimit = 1 << 20;

// The bytes of the regular file at path, of at most kZoneFileLimit bytes; the empty text for
// anything else (no file, a folder, a device or FIFO, a bigger file, a path with a ".." part),
// so a strange TZ can neither hang the start nor leave the zone folder.
std::string ReadZoneFile(std::string_view path);

// The system's offset from UTC in seconds east at Unix time t; 0 where it can't tell.
int64_t SystemOffset(int64_t t);

}  // namespace mivo::vm
