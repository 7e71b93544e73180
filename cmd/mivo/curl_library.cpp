/*
 * Opens libcurl at run time and fills a table of function pointers from it. The first call of
 * LoadCurl does the work and stores the outcome, good or bad; later calls give the same table or
 * the same reason without trying again. The returned pointer refers to static storage, so callers
 * do not free it.
 */
#include "cmd/mivo/curl_library.h"

#include <dlfcn.h>

#include "support/symbols.h"

namespace mivo::cli {

namespace {

// lib may be used only when ok is true; otherwise problem holds the reason.
struct loaded {
    CurlLibrary lib{};
    std::string problem;
    bool ok = false;
};

bool find(void* handle, const char* name, auto* slot, std::string* problem) {
    if (support::FindSymbol(handle, name, slot)) return true;
    *problem = std::string("libcurl has no ") + name;
    return false;
}

loaded load() {
    loaded l;
    void* handle = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* why = dlerror();
        l.problem = why != nullptr ? why : "libcurl.so.4 was not found";
        return l;
    }
    CurlLibrary& c = l.lib;
    std::string* p = &l.problem;
    // The chain stops at the first routine that is missing, so problem names that one and the
    // later slots stay null.
    l.ok = find(handle, "curl_global_init", &c.global_init, p) &&
           find(handle, "curl_easy_init", &c.easy_init, p) &&
           find(handle, "curl_easy_cleanup", &c.easy_cleanup, p) &&
           find(handle, "curl_easy_setopt", &c.easy_setopt, p) &&
           find(handle, "curl_easy_getinfo", &c.easy_getinfo, p) &&
           find(handle, "curl_easy_perform", &c.easy_perform, p) &&
           find(handle, "curl_easy_strerror", &c.easy_strerror, p) &&
           find(handle, "curl_easy_escape", &c.easy_escape, p) &&
           find(handle, "curl_free", &c.free, p) && find(handle, "curl_url", &c.url, p) &&
           find(handle, "curl_url_cleanup", &c.url_cleanup, p) &&
           find(handle, "curl_url_dup", &c.url_dup, p) &&
           find(handle, "curl_url_get", &c.url_get, p) &&
           find(handle, "curl_url_set", &c.url_set, p);
    // The handle stays open: the library lives as long as the program.
    return l;
}

}  // namespace

const CurlLibrary* LoadCurl(std::string* problem) {
    // A local static is initialised once, even when several threads call at the same time.
    static const loaded once = load();
    if (!once.ok) {
        *problem = once.problem;
        return nullptr;
    }
    return &once.lib;
}

}  // namespace mivo::cli
