/*
 * Downloads a .mivo file together with what it imports and puts the files below a folder. getMod
 * works in three stages: it fetches depth first, checking each body as text and parsing it to find
 * further imports; it compares the results with the disk; and only then does it write, through
 * temporary files and renames. A failure in the first two stages therefore leaves the disk
 * unchanged. All requests share one Client, whose limits are enforced by callbacks while libcurl
 * runs.
 */
#include "cmd/mivo/get.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <set>

#include "ast/ast.h"
#include "cmd/mivo/curl_library.h"
#include "lexer/errors.h"
#include "lexer/lexer.h"
#include "parser/parser.h"
#include "support/format.h"
#include "support/path.h"
#include "support/secure_random.h"
#include "support/utf8.h"

namespace mivo::cli {

namespace {

using support::Format;
using support::NewError;

// Set by getMod before any other routine here runs.
const CurlLibrary* curl = nullptr;

// A failure of the system with its error number, so a missing folder can tell itself apart.
class systemError : public support::ErrorInfo {
  public:
    systemError(std::string text, int err) : text_(std::move(text)), Errno(err) {}
    std::string Message() const override { return text_; }

  private:
    std::string text_;

  public:
    int Errno;
};

// A file stays in memory from its download until the write stage; state is empty until compare has
// run.
struct getFile {
    // The slash-separated path below the target folder. It has passed relProblem, and it is also
    // the key by which getMod knows a file it has already seen.
    std::string rel;
    std::string data;
    std::string state;  // "new", "same" or "differs"
};

// unique_ptr calls its deleter only for a non-null handle, so a failed parse or dup needs no
// special case.
struct UrlDeleter {
    void operator()(CURLU* u) const { curl->url_cleanup(u); }
};
using Url = std::unique_ptr<CURLU, UrlDeleter>;

struct EasyDeleter {
    void operator()(CURL* c) const { curl->easy_cleanup(c); }
};

// One part of a parsed URL, or "" when it has none.
std::string part(CURLU* u, CURLUPart which, unsigned flags = 0) {
    // libcurl allocates the text, so it is copied and then given back through libcurl's own free
    // routine.
    char* text = nullptr;
    if (curl->url_get(u, which, &text, flags) != CURLUE_OK || text == nullptr) return "";
    std::string out = text;
    curl->free(text);
    return out;
}

Url parseURL(const std::string& text) {
    Url u(curl->url());
    // The flag lets a URL with an unsupported scheme parse, so that allowedURL can refuse it for
    // its scheme instead of it being reported as no URL at all.
    if (!u ||
        curl->url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
        return nullptr;
    }
    return u;
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// %XX decoded; "%5C" gives a backslash and "%00" a NUL, which the name checks then refuse.
std::string percentDecoded(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); i++) {
        // Both digits must be there: "%41" gives 4 * 16 + 1 = 65, the letter A, while "%4" at the
        // end or "%zz" is copied as it stands. The extra step of 2 plus the loop's own passes the
        // whole escape.
        if (s[i] == '%' && i + 2 < s.size()) {
            const int hi = hexDigit(s[i + 1]), lo = hexDigit(s[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        out += s[i];
    }
    return out;
}

// Each segment of a slash-separated path percent-encoded, so the server sees the names the
// import wrote and nothing it would read as a separator, a query or "..".
std::string encodedPath(CURL* easy, const std::string& rel) {
    std::string out;
    size_t start = 0;
    // The slashes are added here because easy_escape would encode them too: "my lib/a.mivo"
    // becomes "my%20lib/a.mivo".
    for (;;) {
        const size_t slash = rel.find('/', start);
        const std::string seg =
            rel.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        char* enc = curl->easy_escape(easy, seg.data(), static_cast<int>(seg.size()));
        if (enc) {
            out += enc;
            curl->free(enc);
        }
        if (slash == std::string::npos) break;
        out += '/';
        start = slash + 1;
    }
    return out;
}

// An IPv6 host comes in brackets, which inet_pton does not accept: "[::1]" becomes "::1".
std::string hostOf(CURLU* u) {
    std::string host = part(u, CURLUPART_HOST);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    return host;
}

// The scheme, host and port, which credentials may go back to.
std::string originOf(CURLU* u) {
    // Asking for the default port makes a URL without a port and one that spells out 443 the same
    // https origin.
    return part(u, CURLUPART_SCHEME) + "://" + part(u, CURLUPART_HOST) + ":" +
           part(u, CURLUPART_PORT, CURLU_DEFAULT_PORT);
}

// Checks both the URL the user gave and each redirect target. Either may still contain credentials
// at this point, so the messages use the redacted text.
support::Error allowedURL(CURLU* u) {
    const std::string scheme = part(u, CURLUPART_SCHEME);
    const std::string text = redactedURL(part(u, CURLUPART_URL));
    if (scheme == "https") return {};
    if (scheme == "http") {
        if (localHost(hostOf(u))) return {};
        return NewError(Format("get: %s: only https (http only for localhost)", text));
    }
    return NewError(Format("get: %s: only https URLs", text));
}

// Gives the import paths as written, the Imports list before the Inline one, repeats included;
// getMod resolves them and drops the repeats. A text that does not tokenize or parse gives that
// error instead.
support::Result<std::vector<std::string>> importsOf(const std::string& data) {
    auto tokens = lexer::Tokenize(data);
    if (!tokens) return tokens.error();
    auto tree = parser::Parse(tokens.value());
    if (!tree) return tree.error();
    std::vector<std::string> paths;
    for (const ast::Import* imp : tree->Imports) paths.push_back(imp->Path);
    for (const ast::ModuleRef* ref : tree->Inline) paths.push_back(ref->Path);
    return paths;
}

// The state of one download: the one connection handle, the limits and what they have used.
struct Client {
    std::unique_ptr<CURL, EasyDeleter> easy;
    GetLimits limits;
    // Set once in getMod, so it covers all files and redirects together and not each request anew.
    std::chrono::steady_clock::time_point deadline;
    // Counts finished bodies only; onBody adds the one still arriving.
    size_t totalBytes = 0;
    std::string startHost;
    bool startLocal = false;
    std::string origin;  // where the user's credentials may go
    std::string user, password;

    // Of the request under way.
    std::string body;
    std::string statusLine;
    bool tooLarge = false;
    bool tooLargeInAll = false;
    bool guardLocal = false;  // connecting to this computer is refused
    bool refusedLocal = false;
};

// Returning less than len makes libcurl abort the transfer. That alone would read as a write
// error, so a flag records which limit was hit. The limits are tested before the append, so the
// body never grows past them.
size_t onBody(char* data, size_t size, size_t n, void* user) {
    auto* c = static_cast<Client*>(user);
    const size_t len = size * n;
    if (c->body.size() + len > c->limits.fileBytes) {
        c->tooLarge = true;
        return 0;
    }
    if (c->totalBytes + c->body.size() + len > c->limits.totalBytes) {
        c->tooLargeInAll = true;
        return 0;
    }
    c->body.append(data, len);
    return len;
}

// libcurl passes one header line per call. A status line starts a new response, so the last one
// seen belongs to the final answer. The full length must be returned or the transfer is aborted.
size_t onHeader(char* data, size_t size, size_t n, void* user) {
    auto* c = static_cast<Client*>(user);
    const std::string_view line(data, size * n);
    if (line.starts_with("HTTP/")) {
        c->statusLine = std::string(support::TrimSpace(line));
        c->body.clear();  // the body of an interim response is not this one's
    }
    return size * n;
}

bool loopbackAddress(const char* ip) {
    in_addr v4{};
    if (inet_pton(AF_INET, ip, &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (inet_pton(AF_INET6, ip, &v6) != 1) return false;
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

// Runs before a request goes out on a connection: a host that a redirect led to may not be
// this computer when the download began on another one, whatever its name resolved to.
int beforeRequest(void* user, char* primaryIP, char*, int, int) {
    auto* c = static_cast<Client*>(user);
    // primaryIP is the address really connected to, so a harmless-looking name that resolves to
    // loopback is caught too. The flag lets download explain the abort in its own words.
    if (c->guardLocal && loopbackAddress(primaryIP)) {
        c->refusedLocal = true;
        return CURL_PREREQFUNC_ABORT;
    }
    return CURL_PREREQFUNC_OK;
}

std::string reasonOf(const std::string& statusLine, long code) {
    // "HTTP/1.1 404 Not Found": the code and its reason as the server gave them.
    const size_t sp = statusLine.find(' ');
    // There must be text beyond the space and three digits. "HTTP/2 404" has its space at 6 and a
    // size of 10, so it falls through to the bare code.
    if (sp != std::string::npos && statusLine.size() > sp + 4) {
        return std::string(support::TrimSpace(std::string_view(statusLine).substr(sp + 1)));
    }
    return std::to_string(code);
}

// Zero or negative once the deadline has passed.
long millisLeft(const Client& c) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                 c.deadline - std::chrono::steady_clock::now())
                                 .count());
}

// One GET, following redirects that stay allowed; the body or why there is none.
support::Result<std::string> download(Client& c, const std::string& firstURL) {
    CURL* e = c.easy.get();
    std::string url = firstURL;
    // Errors about the content name the URL first asked for, even after redirects.
    const std::string shown = redactedURL(firstURL);
    // libcurl is told not to follow redirects, so each pass makes one request and every target
    // goes through the checks below before it is contacted.
    for (int requests = 0;; requests++) {
        Url parsed = parseURL(url);
        if (!parsed) return NewError(Format("get: %q is not a URL", redactedURL(url)));
        const long left = millisLeft(c);
        // This must be caught here: libcurl takes a timeout of 0 as no timeout.
        if (left <= 0) {
            return NewError(Format("the download took longer than %d seconds in all",
                                   c.limits.totalMillis / 1000));
        }
        // Both limits come back as the same timeout error, so the one that applies is noted
        // beforehand. With 5 seconds left and 30 allowed per request, the total binds.
        const bool totalBinds = left < c.limits.requestMillis;
        // The fields of the last request are cleared, or a redirect's body and flags would count
        // for the next one.
        c.body.clear();
        c.statusLine.clear();
        c.tooLarge = c.tooLargeInAll = c.refusedLocal = false;
        // The guard is off for the starting host and for downloads that began on this computer; a
        // redirect to another host turns it on.
        c.guardLocal = !c.startLocal && hostOf(parsed.get()) != c.startHost;
        curl->easy_setopt(e, CURLOPT_URL, url.c_str());
        const bool sameOrigin = originOf(parsed.get()) == c.origin;
        // Options stay on the handle between requests, so nullptr is set explicitly: without it,
        // credentials from an earlier request would go to the new origin.
        curl->easy_setopt(e, CURLOPT_USERNAME,
                         sameOrigin && !c.user.empty() ? c.user.c_str() : nullptr);
        curl->easy_setopt(e, CURLOPT_PASSWORD,
                         sameOrigin && !c.user.empty() ? c.password.c_str() : nullptr);
        curl->easy_setopt(e, CURLOPT_TIMEOUT_MS, std::min(left, c.limits.requestMillis));
        char errbuf[CURL_ERROR_SIZE] = {};
        curl->easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
        const CURLcode res = curl->easy_perform(e);
        // errbuf ends with this pass of the loop, so the handle must not keep a pointer to it.
        curl->easy_setopt(e, CURLOPT_ERRORBUFFER, nullptr);
        // The flags are tested before the general result, since an abort by a callback would
        // otherwise give only libcurl's generic message. The size error covers a length the server
        // declared in advance.
        if (c.tooLarge || res == CURLE_FILESIZE_EXCEEDED) {
            return NewError(Format("%s: larger than %d MB, too large for Mivo source", shown,
                                   c.limits.fileBytes >> 20));
        }
        if (c.tooLargeInAll) {
            return NewError(Format("%s: the mod is larger than %d MB in all", shown,
                                   c.limits.totalBytes >> 20));
        }
        if (c.refusedLocal) {
            return NewError(
                Format("get: %s: a redirect from another host to this computer is "
                       "not followed",
                       redactedURL(url)));
        }
        if (res == CURLE_OPERATION_TIMEDOUT) {
            if (totalBinds) {
                return NewError(Format("the download took longer than %d seconds in all",
                                       c.limits.totalMillis / 1000));
            }
            return NewError(Format("no answer within %d seconds", c.limits.requestMillis / 1000));
        }
        if (res != CURLE_OK) {
            return NewError(errbuf[0] != '\0' ? std::string(errbuf) : curl->easy_strerror(res));
        }
        long code = 0;
        curl->easy_getinfo(e, CURLINFO_RESPONSE_CODE, &code);
        char* location = nullptr;
        // libcurl gives the target as an absolute URL, even if the server sent a relative one. The
        // text belongs to the handle, so it is not freed here. A 3xx answer without a target falls
        // through to the status error.
        curl->easy_getinfo(e, CURLINFO_REDIRECT_URL, &location);
        if (code >= 300 && code < 400 && location != nullptr) {
            // The limit counts requests, the first included: with a limit of 10, the tenth request
            // may still give a file but not another redirect.
            if (requests + 1 >= c.limits.redirects) return NewError("too many redirects");
            Url next = parseURL(location);
            if (!next) return NewError(Format("get: %q is not a URL", redactedURL(location)));
            if (auto err = allowedURL(next.get())) return err;
            // This refuses a target that names this computer outright, before connecting. A name
            // that only resolves to it is left to beforeRequest.
            if (!c.startLocal && localHost(hostOf(next.get()))) {
                return NewError(
                    Format("get: %s: a redirect from another host to this "
                           "computer is not followed",
                           redactedURL(location)));
            }
            // Credentials in a redirect's target are not the user's: none are sent.
            curl->url_set(next.get(), CURLUPART_USER, nullptr, 0);
            curl->url_set(next.get(), CURLUPART_PASSWORD, nullptr, 0);
            // The URL is rebuilt from the parsed form, now without credentials, and goes through
            // the loop from the top.
            url = part(next.get(), CURLUPART_URL);
            continue;
        }
        // Other success codes, such as 204 or 206, are refused as well, since they do not bring
        // the whole file.
        if (code != 200) return NewError(Format("%s: %s", shown, reasonOf(c.statusLine, code)));
        // Added only once the body is complete; onBody counts it separately until then.
        c.totalBytes += c.body.size();
        return std::move(c.body);
    }
}

bool startsWithAt(std::string_view data, size_t at, std::string_view pattern) {
    // The size is tested first because substr throws when at lies beyond the end.
    return data.size() >= at + pattern.size() && data.substr(at, pattern.size()) == pattern;
}

// Only a is folded, so b must already be in upper case.
bool equalFoldASCII(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); i++) {
        const char x = (a[i] >= 'a' && a[i] <= 'z') ? static_cast<char>(a[i] - 32) : a[i];
        if (x != b[i]) return false;
    }
    return true;
}

// A tag name must end here, so "<PRE>" is not taken for "<P".
bool tagEnd(char c) {
    return c == ' ' || c == '>';
}

// Tab, line feed, form feed, carriage return and escape (0x1B) do not count as binary.
bool binaryByte(unsigned char b) {
    return b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F);
}

// Opens the folder of rel below dest without following a link on the way; missing folders
// are made when create is set.
support::Result<int> openFolder(const std::string& dest, const std::string& relDir, bool create) {
    // The caller owns the returned descriptor and must close it. An empty relDir gives dest
    // itself, which must exist and may be a link; only the folders below it are refused as links.
    int fd = ::open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return NewError(Format("%s: %s", dest, std::strerror(errno)));
    size_t start = 0;
    while (start < relDir.size()) {
        size_t slash = relDir.find('/', start);
        if (slash == std::string::npos) slash = relDir.size();
        const std::string elem = relDir.substr(start, slash - start);
        start = slash + 1;
        // Each element is opened relative to the descriptor of the one before, so renaming a
        // folder already passed cannot lead the walk elsewhere.
        int next = ::openat(fd, elem.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0 && errno == ENOENT && create) {
            // EEXIST means someone else made it in the meantime. The second open applies the same
            // link check to whatever is there now.
            if (::mkdirat(fd, elem.c_str(), 0755) != 0 && errno != EEXIST) {
                const int err = errno;
                ::close(fd);
                return NewError(
                    Format("mkdir %s: %s", relDir.substr(0, slash), std::strerror(err)));
            }
            next = ::openat(fd, elem.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }
        // close may change errno, so it is saved first.
        const int err = errno;
        ::close(fd);
        if (next < 0) {
            if (err == ELOOP || err == ENOTDIR) {
                return NewError(
                    Format("%s is a link or not a folder; nothing is written through it",
                           relDir.substr(0, slash)));
            }
            // The error number is kept so that compare can read ENOENT as a file that does not
            // exist yet.
            return support::MakeError<systemError>(
                Format("%s: %s", relDir.substr(0, slash), std::strerror(err)), err);
        }
        fd = next;
    }
    return fd;
}

// For "lib/a.mivo" this gives "lib" and baseOf gives "a.mivo"; a name without a slash has an empty
// folder.
std::string folderOf(const std::string& rel) {
    const size_t slash = rel.rfind('/');
    return slash == std::string::npos ? "" : rel.substr(0, slash);
}

std::string baseOf(const std::string& rel) {
    const size_t slash = rel.rfind('/');
    return slash == std::string::npos ? rel : rel.substr(slash + 1);
}

// The file's state against the disk: new, same or differs (a link in its place differs, so
// it is replaced only when the user agrees).
support::Result<std::string> compare(const std::string& dest, const getFile& f) {
    auto folder = openFolder(dest, folderOf(f.rel), false);
    if (!folder) {
        const auto* text = folder.error().As<systemError>();
        // If a folder on the way is missing, the file cannot exist either.
        if (text && text->Errno == ENOENT) return std::string("new");
        return folder.error();
    }
    const int dirfd = folder.value();
    const int fd = ::openat(dirfd, baseOf(f.rel).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    const int err = errno;
    ::close(dirfd);
    if (fd < 0) {
        if (err == ENOENT) return std::string("new");
        if (err == ELOOP) return std::string("differs");
        return NewError(std::strerror(err));
    }
    std::string disk;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int readErr = errno;
            ::close(fd);
            return NewError(std::strerror(readErr));
        }
        if (n == 0) break;
        disk.append(buf, static_cast<size_t>(n));
        // Reading stops once the disk has more than the download, so a huge file is not read to
        // its end. Equal length is not enough to stop: the next read must show that nothing
        // follows.
        if (disk.size() > f.data.size()) break;  // differs already
    }
    ::close(fd);
    return std::string(disk == f.data ? "same" : "differs");
}

// Writes the file through a temporary one beside it and a rename, so a failure leaves no
// partial file and nothing is written through a link already in place.
support::Error writeAtomic(const std::string& dest, const std::string& rel,
                           const std::string& data) {
    // Missing folders are made only here, when a file is really about to be written.
    auto folder = openFolder(dest, folderOf(rel), true);
    if (!folder) return folder.error();
    const int dirfd = folder.value();
    std::string temp;
    int fd = -1;
    // Only a name already taken is worth another try; any other error ends the loop at once.
    for (int attempt = 0; attempt < 16 && fd < 0; attempt++) {
        uint8_t random[8];
        if (!support::FillSecureRandom(random, sizeof random)) {
            ::close(dirfd);
            return NewError(support::kNoSecureRandom);
        }
        temp = ".mivo-get-";
        // Eight random bytes give 16 hex digits after the prefix.
        for (uint8_t b : random) temp += Format("%02x", b);
        // O_EXCL makes the open fail if the name exists, even as a link, so no other file is
        // touched. Until the content is complete only the owner can read it.
        fd = ::openat(dirfd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      0600);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) {
        const int err = errno;
        ::close(dirfd);
        return NewError(Format("create in %s: %s", folderOf(rel).empty() ? dest : folderOf(rel),
                               std::strerror(err)));
    }
    // Holds the first failure. The later steps run only while it is empty, so the rename happens
    // only after the write, close and chmod have succeeded.
    support::Error failure;
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            failure = NewError(Format("write %s: %s", rel, std::strerror(errno)));
            break;
        }
        // write may take only part of the data; the next call continues from there.
        done += static_cast<size_t>(n);
    }
    // Some file systems report a failed write only on close, so its result is checked before the
    // rename. The close itself happens after a failed write too.
    if (::close(fd) != 0 && !failure) {
        failure = NewError(Format("close %s: %s", rel, std::strerror(errno)));
    }
    // chmod is not subject to the umask, unlike the mode given to open, so the file gets exactly
    // 0644.
    if (!failure && ::fchmodat(dirfd, temp.c_str(), 0644, 0) != 0) {
        failure = NewError(Format("chmod %s: %s", rel, std::strerror(errno)));
    }
    // rename replaces the name itself: if a link stands there, the link is replaced and its target
    // stays as it was.
    if (!failure && ::renameat(dirfd, temp.c_str(), dirfd, baseOf(rel).c_str()) != 0) {
        failure = NewError(Format("rename %s: %s", rel, std::strerror(errno)));
    }
    if (failure) ::unlinkat(dirfd, temp.c_str(), 0);
    ::close(dirfd);
    return failure;
}

}  // namespace

// Cuts the user and password out for messages: "user:pw@host/x" becomes "host/x". It works on
// plain text, so it also serves for input that does not parse as a URL.
std::string redactedURL(const std::string& url) {
    const size_t scheme = url.find("://");
    const size_t start = scheme == std::string::npos ? 0 : scheme + 3;
    // The authority ends at the first of these, so an @ in the path or query is left alone.
    const size_t end = url.find_first_of("/?#", start);
    const std::string_view authority = std::string_view(url).substr(
        start, end == std::string::npos ? std::string::npos : end - start);
    // The last @ is the separator: with "user:p@w@host" the first one would leave "w@host" in the
    // message.
    const size_t at = authority.rfind('@');
    if (at == std::string_view::npos) return url;
    return url.substr(0, start) + url.substr(start + at + 1);
}

// Judges the written host alone, without a name lookup. An IPv6 address must come without
// brackets, as hostOf gives it.
bool localHost(std::string_view host) {
    if (host == "localhost") return true;
    const std::string h(host);
    in_addr v4{};
    if (inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    return inet_pton(AF_INET6, h.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

// Gives the words that follow the name in a message, or "" for a usable name. The Windows rules
// apply on every platform. The first problem found, element by element, is the one reported.
std::string relProblem(std::string_view rel) {
    if (rel.empty()) return "is empty";
    if (rel.front() == '/') return "is an absolute path";
    static constexpr std::string_view kDevices[] = {"CON", "PRN", "AUX", "NUL"};
    size_t start = 0;
    for (;;) {
        const size_t slash = rel.find('/', start);
        const std::string_view elem = rel.substr(
            start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        // This covers "a//b" and a trailing slash, and it lets the code below call back() on the
        // element.
        if (elem.empty()) return "has an empty element";
        if (elem == "." || elem == "..") return "has a . or .. element";
        for (unsigned char ch : elem) {
            if (ch == '\\') return "has a backslash";
            if (ch == ':') return "has a drive or a colon";
            if (ch < 0x20 || ch == 0x7f) return "has a NUL or control character";
        }
        if (elem.back() == '.' || elem.back() == ' ')
            return "ends an element with a dot or a blank";
        // The device check uses the part before the first dot, so "nul.mivo" and "aux.x.mivo" are
        // both refused.
        const std::string_view stem = elem.substr(0, elem.find('.'));
        bool device = false;
        for (std::string_view d : kDevices) device = device || equalFoldASCII(stem, d);
        // "com1.mivo" is refused, while "com10.mivo" passes because its stem has five characters.
        if (stem.size() == 4 &&
            (equalFoldASCII(stem.substr(0, 3), "COM") ||
             equalFoldASCII(stem.substr(0, 3), "LPT")) &&
            stem[3] >= '0' && stem[3] <= '9') {
            device = true;
        }
        if (device) return "is a Windows device name";
        if (slash == std::string_view::npos) return "";
        start = slash + 1;
    }
}

support::Result<std::string> importedRel(const std::string& importer, const std::string& path) {
    std::string name = path;
    // "util" and "util.mivo" thus become one name and are fetched once.
    if (!name.ends_with(".mivo")) name += ".mivo";
    auto refuse = [&](std::string_view why) {
        return NewError(Format("get: %s imports %q, %s", importer, path, why));
    };
    if (name.starts_with("/") || name.find('\\') != std::string::npos ||
        name.find(':') != std::string::npos) {
        return refuse("which is not a path in the mod's folder");
    }
    const std::string folder = folderOf(importer);
    // Paths count from the importing file's folder: "../b" in "lib/a.mivo" gives "b.mivo", while
    // in "a.mivo" it gives "../b.mivo" and is refused below.
    const std::string joined = support::CleanPath(folder.empty() ? name : folder + "/" + name);
    // The test needs the cleaned path, where any .. that climbs out stands at the front; before
    // cleaning, "x/../../b" would not show it.
    if (joined == ".." || joined.starts_with("../")) {
        return refuse("which is outside the mod's folder");
    }
    if (const std::string problem = relProblem(joined); !problem.empty()) {
        return refuse(Format("whose name %s", problem));
    }
    return joined;
}

// Guesses a type from at most the first 512 bytes. The first match wins: byte-order marks, then
// markup after leading blanks, then signatures at the very start, and last a scan for binary
// bytes.
std::string sniffContentType(std::string_view data) {
    if (data.size() > 512) data = data.substr(0, 512);
    if (startsWithAt(data, 0, "\xFE\xFF")) return "text/plain; charset=utf-16be";
    if (startsWithAt(data, 0, "\xFF\xFE")) return "text/plain; charset=utf-16le";
    if (startsWithAt(data, 0, "\xEF\xBB\xBF")) return "text/plain; charset=utf-8";
    size_t ws = 0;
    while (ws < data.size() && (data[ws] == '\t' || data[ws] == '\n' || data[ws] == '\x0C' ||
                                data[ws] == '\r' || data[ws] == ' ')) {
        ws++;
    }
    static constexpr std::string_view kHTML[] = {"<!DOCTYPE HTML",
                                                 "<HTML",
                                                 "<HEAD",
                                                 "<SCRIPT",
                                                 "<IFRAME",
                                                 "<H1",
                                                 "<DIV",
                                                 "<FONT",
                                                 "<TABLE",
                                                 "<A",
                                                 "<STYLE",
                                                 "<TITLE",
                                                 "<B",
                                                 "<BODY",
                                                 "<BR",
                                                 "<P",
                                                 "<!--"};
    for (std::string_view tag : kHTML) {
        // The size must exceed the tag by at least one byte, because tagEnd reads the byte after
        // it.
        if (data.size() > ws + tag.size() && equalFoldASCII(data.substr(ws, tag.size()), tag) &&
            tagEnd(data[ws + tag.size()])) {
            return "text/html; charset=utf-8";
        }
    }
    if (startsWithAt(data, ws, "<?xml")) return "text/xml; charset=utf-8";
    struct Magic {
        std::string_view prefix;
        std::string_view type;
    };
    // The entries that begin with a NUL give their length, since a string_view made from a plain
    // literal would end at that NUL and be empty.
    static constexpr Magic kMagic[] = {
        {"%PDF-", "application/pdf"},
        {"%!PS-Adobe-", "application/postscript"},
        {"GIF87a", "image/gif"},
        {"GIF89a", "image/gif"},
        {"\x89PNG\x0D\x0A\x1A\x0A", "image/png"},
        {"\xFF\xD8\xFF", "image/jpeg"},
        {"BM", "image/bmp"},
        {std::string_view("\x00\x00\x01\x00", 4), "image/x-icon"},
        {"OggS\x00", "application/ogg"},
        {"PK\x03\x04", "application/zip"},
        {"\x1F\x8B\x08", "application/x-gzip"},
        {"Rar!\x1A\x07", "application/x-rar-compressed"},
        {std::string_view("\x00\x61\x73\x6D", 4), "application/wasm"},
    };
    for (const Magic& m : kMagic) {
        if (startsWithAt(data, 0, m.prefix)) return std::string(m.type);
    }
    for (unsigned char b : data) {
        if (binaryByte(b)) return "application/octet-stream";
    }
    return "text/plain; charset=utf-8";
}

// Gives the words that follow the URL in a message, or "" for text. Web pages are tested first
// because they are usually valid UTF-8 and would pass as text.
std::string textProblem(std::string_view data) {
    const std::string type = sniffContentType(data);
    if (type.starts_with("text/html") || type.starts_with("text/xml")) {
        return "is a web page (is the URL right?)";
    }
    bool control = false;
    for (unsigned char b : data) {
        // This looks at all the data, not only the first 512 bytes, and unlike binaryByte it also
        // counts escape (27). Tab, line feed, form feed and carriage return are allowed.
        control = control || b <= 8 || b == 11 || (b >= 14 && b <= 31);
    }
    // Valid text returns before the signatures are tried, so a source that happens to start with
    // "MZ" is not called a program.
    if (support::ValidUTF8(data) && !control) return "";
    if (data.starts_with("\x7F"
                         "ELF"))
        return "is a program (ELF)";
    if (data.starts_with("MZ")) return "is a Windows program";
    if (type == "application/octet-stream" || type.starts_with("text/"))
        return "is not a text file";
    // Here the type names something more exact, as in "is not a text file (image/png)".
    return "is not a text file (" + type.substr(0, type.find(';')) + ")";
}

// Returns how many differing files were left as they were. dest must already exist; only folders
// below it are made. An empty prompt is allowed and means that nobody can be asked.
support::Result<int> getMod(const std::string& urlText, const std::string& dest, bool overwrite,
                            const Prompt& prompt, std::FILE* status, const GetLimits& limits) {
    std::string problem;
    curl = LoadCurl(&problem);
    if (curl == nullptr) return NewError("get: the HTTP client could not start: " + problem);
    // The static makes this run once per process, and a failure is remembered for later calls.
    static const bool initialised = curl->global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    if (!initialised) return NewError("get: the HTTP client could not start");
    Url url = parseURL(urlText);
    if (!url) return NewError(Format("get: %q is not a URL", redactedURL(urlText)));
    if (auto err = allowedURL(url.get())) return err;
    const std::string shownURL = redactedURL(urlText);
    // The encoded path is kept for building URLs, while the decoded one gives the file name:
    // "my%20mod.mivo" is stored as "my mod.mivo".
    const std::string rawPath = part(url.get(), CURLUPART_PATH);
    const std::string decodedPath = percentDecoded(rawPath);
    if (!decodedPath.ends_with(".mivo")) {
        return NewError(Format("get: %s is not a .mivo file", shownURL));
    }

    Client client;
    client.easy.reset(curl->easy_init());
    if (!client.easy) return NewError("get: the HTTP client could not start");
    client.limits = limits;
    client.deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(limits.totalMillis);
    client.startHost = hostOf(url.get());
    client.startLocal = localHost(client.startHost);
    // The user's credentials go only to the host they were given for, never in a message.
    client.user = part(url.get(), CURLUPART_USER, CURLU_URLDECODE);
    client.password = part(url.get(), CURLUPART_PASSWORD, CURLU_URLDECODE);
    // The credentials leave the URL before the origin and the file URLs are taken from it;
    // download sends them as options instead, and only to that origin.
    curl->url_set(url.get(), CURLUPART_USER, nullptr, 0);
    curl->url_set(url.get(), CURLUPART_PASSWORD, nullptr, 0);
    client.origin = originOf(url.get());
    CURL* e = client.easy.get();
    curl->easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    // Redirects must come back to download, which checks each target itself.
    curl->easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl->easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl->easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl->easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    // No credentials are picked up from a .netrc file, so only those in the user's URL are sent.
    curl->easy_setopt(e, CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED));
    curl->easy_setopt(e, CURLOPT_USERAGENT, "mivo-get");
    // This works only when the server declares a length; onBody enforces the same limit on the
    // bytes that arrive.
    curl->easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.fileBytes));
    curl->easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, limits.requestMillis);
    curl->easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
    // The handle keeps this address, so client must stay in place for as long as requests are
    // made.
    curl->easy_setopt(e, CURLOPT_WRITEDATA, &client);
    curl->easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
    curl->easy_setopt(e, CURLOPT_HEADERDATA, &client);
    curl->easy_setopt(e, CURLOPT_PREREQFUNCTION, beforeRequest);
    curl->easy_setopt(e, CURLOPT_PREREQDATA, &client);

    Url base(curl->url_dup(url.get()));
    // Everything up to the last slash stays: "/mods/a.mivo" gives "/mods/". This is the folder
    // that the imports are resolved against, without the first URL's query or fragment.
    const std::string folderPath = rawPath.substr(0, rawPath.rfind('/') + 1);
    curl->url_set(base.get(), CURLUPART_PATH, folderPath.empty() ? "/" : folderPath.c_str(), 0);
    curl->url_set(base.get(), CURLUPART_QUERY, nullptr, 0);
    curl->url_set(base.get(), CURLUPART_FRAGMENT, nullptr, 0);
    const std::string baseText = part(base.get(), CURLUPART_URL);

    const std::string firstRel = decodedPath.substr(decodedPath.rfind('/') + 1);
    if (const std::string problem = relProblem(firstRel); !problem.empty()) {
        return NewError(Format("get: %s: the file name %q %s", shownURL, firstRel, problem));
    }

    // Fetching: every file, depth first in import order, before anything touches the disk.
    std::vector<getFile> files;
    std::set<std::string> seen;
    // importer is empty only for the file the user asked for.
    struct Pending {
        std::string rel, importer;
    };
    std::vector<Pending> pending{{firstRel, ""}};
    while (!pending.empty()) {
        const Pending p = std::move(pending.back());
        pending.pop_back();
        // Names are marked when taken off the stack, so a file keeps the place where the
        // depth-first walk first reaches it. Files that import each other end here as well.
        if (!seen.insert(p.rel).second) continue;
        if (static_cast<int>(files.size()) >= limits.files) {
            return NewError(Format("get: more than %d files", limits.files));
        }
        std::string fileURL;
        if (p.importer.empty()) {
            // The first file is asked for with its query, if it had one; imported files get none.
            fileURL = part(url.get(), CURLUPART_URL);
        } else {
            // Setting a relative reference changes the handle to the resolved URL, so each import
            // works on its own copy of the base.
            Url resolved(curl->url_dup(base.get()));
            const std::string ref = encodedPath(e, p.rel);
            if (curl->url_set(resolved.get(), CURLUPART_URL, ref.c_str(), 0) != CURLUE_OK) {
                return NewError(Format("get: %s (imported by %s): no URL from %s", p.rel,
                                       p.importer, baseText));
            }
            fileURL = part(resolved.get(), CURLUPART_URL);
        }
        auto body = download(client, fileURL);
        if (!body) {
            if (p.importer.empty()) {
                return NewError(Format("get: %s: %s", p.rel, body.error().Message()));
            }
            return NewError(
                Format("get: %s (imported by %s): %s", p.rel, p.importer, body.error().Message()));
        }
        const std::string shown = redactedURL(fileURL);
        if (const std::string problem = textProblem(body.value()); !problem.empty()) {
            return NewError(Format("get: %s %s, not Mivo source", shown, problem));
        }
        auto imports = importsOf(body.value());
        if (!imports) {
            return NewError(Format("get: %s is not Mivo source: %s:%s", shown, p.rel,
                                   imports.error().Message()));
        }
        // The body is moved only now, after the text check and the parser have read it.
        files.push_back(getFile{p.rel, std::move(body).value(), ""});
        std::vector<Pending> next;
        for (const std::string& path : imports.value()) {
            auto rel = importedRel(p.rel, path);
            if (!rel) return rel.error();
            next.push_back(Pending{rel.value(), p.rel});
        }
        // The stack is taken from the back, so the imports go on in reverse: for a then b, a comes
        // off first and its own imports are handled before b.
        for (auto it = next.rbegin(); it != next.rend(); ++it) pending.push_back(std::move(*it));
    }

    // Comparing, still before anything is written.
    for (getFile& f : files) {
        auto state = compare(dest, f);
        if (!state) return NewError(Format("get: %s: %s", f.rel, state.error().Message()));
        f.state = state.value();
    }

    int kept = 0;
    bool all = overwrite;
    for (const getFile& f : files) {
        // A "same" file is not rewritten, and a differing one needs overwrite or an answer from
        // the prompt.
        bool writeIt = f.state == "new";
        if (f.state == "differs") {
            if (all) {
                writeIt = true;
            } else if (prompt) {
                const char answer = prompt(f.rel);
                writeIt = answer == 'y' || answer == 'a';
                // "a" covers this file and the remaining ones, so the prompt is not called again;
                // "y" covers this file only.
                all = answer == 'a';
            }
        }
        if (writeIt) {
            // Files are replaced one at a time, so an error here leaves the earlier ones in their
            // new state.
            if (auto err = writeAtomic(dest, f.rel, f.data)) {
                return NewError(Format("get: %s: %s", f.rel, err.Message()));
            }
        }
        if (f.state == "new") {
            std::fprintf(status, "new        %s\n", f.rel.c_str());
        } else if (f.state == "same") {
            std::fprintf(status, "same       %s\n", f.rel.c_str());
        } else if (writeIt) {
            std::fprintf(status, "overwrote  %s\n", f.rel.c_str());
        } else {
            std::fprintf(status, "kept       %s (differs)\n", f.rel.c_str());
            kept++;
        }
        std::fflush(status);
    }
    return kept;
}

}  // namespace mivo::cli
