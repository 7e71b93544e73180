#pragma once
// The sandbox of `mivo run -sandbox`: a program that may only compute. Every operation that
// reaches files, folders, the network, name lookup or other programs is refused by one table
// keyed by opcode; the environment reads as empty except TZ, and the time-zone files stay
// readable.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ir/opcodes.h"

namespace mivo::vm {

// What the sandbox does with an instruction before it runs: the opcode table's sandbox class.
using Refusal = ir::Sandbox;

// The sandbox's treatment of an opcode (IR opcodes only; anything else runs).
Refusal RefusalOf(uint8_t op);

// The error-18 message of a refusal kind (empty for None, Env and Environ).
std::string_view RefusalMessage(Refusal r);

// The one read the sandbox lets through: a time-zone file. Given the path an instruction of
// the kind FilesButZones names, gives the path to open instead (the resolved one, so the
// operation opens exactly what was checked), or nothing when the path is refused. A path with
// a ".." element is refused outright; a clean path must be /etc/localtime or lie under
// /usr/share/zoneinfo/, and its resolved path (links followed) must lie under the resolved
// zone folder, or be /etc/localtime itself when that is a plain file.
std::optional<std::string> TimeZoneRead(std::string_view path);

// As TimeZoneRead with another zone folder and local-time file, for tests.
std::optional<std::string> TimeZoneReadIn(std::string_view path, std::string_view zoneFolder,
                                          std::string_view localtime);

}  // namespace mivo::vm
