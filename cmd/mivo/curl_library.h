#pragma once
// The HTTP client of mivo get, loaded when a download starts: linking it would make every
// other command (each `mivo run` among them) load it and the thirty libraries it needs.
#include <curl/curl.h>

#include <string>

namespace mivo::cli {

struct CurlLibrary {
    decltype(&curl_global_init) global_init;
    decltype(&curl_easy_init) easy_init;
    decltype(&curl_easy_cleanup) easy_cleanup;
    decltype(&curl_easy_setopt) easy_setopt;
    decltype(&curl_easy_getinfo) easy_getinfo;
    decltype(&curl_easy_perform) easy_perform;
    decltype(&curl_easy_strerror) easy_strerror;
    decltype(&curl_easy_escape) easy_escape;
    decltype(&curl_free) free;
    decltype(&curl_url) url;
    decltype(&curl_url_cleanup) url_cleanup;
    decltype(&curl_url_dup) url_dup;
    decltype(&curl_url_get) url_get;
    decltype(&curl_url_set) url_set;
};

// The library with every routine found, or nullptr with the reason in *problem.
const CurlLibrary* LoadCurl(std::string* problem);

}  // namespace mivo::cli
