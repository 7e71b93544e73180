#pragma once
// The tree walks under a folder's clear and copy, and the test that keeps clear off the
// root. Internal to package vm.
#include <string>
#include <string_view>
#include <vector>

#include "vm/value.h"

namespace mivo::vm {

// Whether the path names the root of the file system or of a drive: "/" and "C:/" however
// written, and any path whose folder is the root's (by device and inode), such as "/..".
bool IsRootFolder(const std::string& path);

// Deletes everything in the folder and keeps it. ["0"], or [kind, what, path, ""] where
// what is "clear" (listing or opening a folder failed), "file" (deleting a file failed),
// "delete" (removing an emptied folder failed); "root" with kind 0 refuses the root.
std::vector<std::string> ClearFolder(const std::string& path);

// Copies the folder into a new temporary beside `to` and renames it there. ["0"], or
// [kind, what, a, b]: what "list" (a the folder), "mkdir" (folder a to b), "file" (file a to
// b), "rename" (from to to), or "loop" with kind 0 (folder a is already on the way).
std::vector<std::string> CopyFolder(const std::string& from, const std::string& to);

// Copies the file through an exclusively made temporary beside `to`, with from's mode, on the
// disk before the rename. ["0"] or [kind, "copy"] or [kind, "rename"].
std::vector<std::string> CopyFile(const std::string& from, const std::string& to);

// The files below top whose paths inside it match the pattern, as a sorted list of paths
// without repeats. Folders that cannot be listed are passed over.
Value FindBelow(const std::string& top, std::string_view pattern);

// Copies every byte of src from position 0 into dst at the same positions; 0 or a kind.
int64_t CopyBytes(int src, int dst);

}  // namespace mivo::vm
