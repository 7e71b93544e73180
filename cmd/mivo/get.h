#pragma once
// mivo get: downloads a mod (a .mivo file and every file it imports) into a folder. Everything
// is fetched and checked first; only then are files compared with the disk and written.
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"

namespace mivo::cli {

// The bounds of one download.
struct GetLimits {
    int files = 1000;
    size_t fileBytes = 4194304;     // one file
    size_t totalBytes = 64u << 20;  // all files together
    long requestMillis = 60000;     // one request, from connecting to the end of the body
    long totalMillis = 5 * 60000;   // the whole download
    int redirects = 10;             // requests in one chain of redirects
};

// An answer at the prompt about a file that exists and differs: 'y', 'n' or 'a' (all).
using Prompt = std::function<char(const std::string& rel)>;

// Downloads the mod at url into the folder dest; gives the number of files kept because they
// differ. prompt may be empty (no console).
support::Result<int> getMod(const std::string& url, const std::string& dest, bool overwrite,
                            const Prompt& prompt, std::FILE* status, const GetLimits& limits);

// Why bytes are not Mivo source text, or "" when they are.
std::string textProblem(std::string_view data);
// The MIME type sniffed from the first bytes, as "text/plain; charset=utf-8".
std::string sniffContentType(std::string_view data);

// Why a path relative to the mod's folder can't be written there, or "" when it can: every
// element must be a plain name (no "." or "..", no separator, drive, NUL or control character,
// no Windows device name).
std::string relProblem(std::string_view rel);

// The imported file's path relative to the mod's folder, or the error naming the importer.
support::Result<std::string> importedRel(const std::string& importer, const std::string& path);

// The URL's text with any user and password left out.
std::string redactedURL(const std::string& url);

// Whether a host (a name or an address literal, without brackets) is this computer.
bool localHost(std::string_view host);

}  // namespace mivo::cli
