// find under a folder: the pattern's parts are read once, each folder is listed with large
// getdents64 reads into one reused buffer, and names are matched where they lie; only the
// paths found become texts. The rules are those of the library's matches(): a part is
// matched by characters (a character is a byte that is no UTF-8 continuation byte and the
// continuation bytes after it), "**" crosses folders but never a hidden one or a link, and a
// wild part follows links.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "vm/fileio.h"
#include "vm/filekind.h"
#include "vm/folders.h"

namespace mivo::vm {

namespace {

bool isCont(unsigned char c) {
    return (c & 0xC0) == 0x80;
}

// The characters of s, as views into it.
void charsOf(std::string_view s, std::vector<std::string_view>& out) {
    out.clear();
    size_t at = 0;
    while (at < s.size()) {
        size_t end = at + 1;
        while (end < s.size() && isCont(static_cast<unsigned char>(s[end]))) end++;
        out.push_back(s.substr(at, end - at));
        at = end;
    }
}

bool wild(std::string_view p) {
    return p.find_first_of("*?[") != std::string_view::npos;
}

using chars = std::vector<std::string_view>;

// The position of the "]" that ends the set opened at i, or 0.
size_t closing(const chars& p, size_t i) {
    size_t k = i + 1;
    if (k < p.size() && p[k] == "!") k++;
    if (k < p.size() && p[k] == "]") k++;
    for (; k < p.size(); k++) {
        if (p[k] == "]") return k;
    }
    return 0;
}

bool inset(const chars& p, size_t from, size_t to, std::string_view c) {
    size_t k = from;
    bool negated = false;
    if (k < to && p[k] == "!") {
        negated = true;
        k++;
    }
    bool found = false;
    while (k < to) {
        if (k + 2 < to && p[k + 1] == "-") {
            if (!(c < p[k]) && !(p[k + 2] < c)) found = true;
            k += 3;
        } else {
            if (c == p[k]) found = true;
            k++;
        }
    }
    return found != negated;
}

// Where the pattern goes on after matching the character c at p[i], or -1.
ptrdiff_t step(const chars& p, size_t i, std::string_view c) {
    if (p[i] == "?") return static_cast<ptrdiff_t>(i + 1);
    if (p[i] == "[") {
        const size_t end = closing(p, i);
        if (end != 0) return inset(p, i + 1, end, c) ? static_cast<ptrdiff_t>(end + 1) : -1;
    }
    return p[i] == c ? static_cast<ptrdiff_t>(i + 1) : -1;
}

// A star takes the shortest run first; on a mismatch only the last star takes one character
// more, so the time is the pattern's length times the name's.
bool glob(const chars& p, const chars& s) {
    size_t i = 0, j = 0, star = 0, mark = 0;
    bool starred = false;
    while (j < s.size()) {
        if (i < p.size() && p[i] == "*") {
            while (i < p.size() && p[i] == "*") i++;
            if (i == p.size()) return true;
            star = i;
            mark = j;
            starred = true;
            continue;
        }
        const ptrdiff_t next = i < p.size() ? step(p, i, s[j]) : -1;
        if (next >= 0) {
            i = static_cast<size_t>(next);
            j++;
        } else if (starred) {
            j = ++mark;
            i = star;
        } else {
            return false;
        }
    }
    while (i < p.size() && p[i] == "*") i++;
    return i == p.size();
}

// One part of the pattern, read once.
struct part {
    enum Shape { Globstar, Literal, Any, Suffix, Prefix, General };
    Shape shape = General;
    std::string text;
    std::string_view fixed;  // the suffix or prefix
    bool dotted = false;     // the part itself starts with "." and so may match hidden names
    chars pchars;            // for General: views into text
};

void readPart(std::string_view piece, part& out) {
    out.text.assign(piece);
    const std::string_view t = out.text;
    out.dotted = t.starts_with('.');
    charsOf(t, out.pchars);
    if (t == "**") {
        out.shape = part::Globstar;
    } else if (!wild(t)) {
        out.shape = part::Literal;
    } else if (t == "*") {
        out.shape = part::Any;
    } else if (out.pchars.size() >= 2 && t.starts_with('*') &&
               !wild(t.substr(out.pchars[0].size()))) {
        out.shape = part::Suffix;
        out.fixed = t.substr(out.pchars[0].size());
    } else if (out.pchars.size() >= 2 && t.ends_with('*') &&
               !wild(t.substr(0, t.size() - out.pchars.back().size()))) {
        out.shape = part::Prefix;
        out.fixed = t.substr(0, t.size() - out.pchars.back().size());
    } else {
        out.shape = part::General;
    }
}

// Whether a name inside a folder matches one wild part.
bool matchOne(const part& p, std::string_view n, chars& scratch) {
    if (n.starts_with('.') && !p.dotted) return false;
    switch (p.shape) {
        case part::Any:
            return true;
        case part::Suffix:
            return n.ends_with(p.fixed);
        case part::Prefix:
            return n.starts_with(p.fixed);
        default:
            charsOf(n, scratch);
            return glob(p.pchars, scratch);
    }
}

// The parts of a pattern between its "/", without empty and "." parts.
std::vector<std::string_view> piecesOf(std::string_view pattern) {
    std::vector<std::string_view> out;
    size_t at = 0;
    for (;;) {
        const size_t slash = pattern.find('/', at);
        const std::string_view p =
            pattern.substr(at, slash == std::string_view::npos ? slash : slash - at);
        if (!p.empty() && p != ".") out.push_back(p);
        if (slash == std::string_view::npos) return out;
        at = slash + 1;
    }
}

void joinInside(const std::string& dir, std::string_view name, std::string& out) {
    out.clear();
    if (dir != ".") {
        out.append(dir);
        if (out.empty() || out.back() != '/') out.push_back('/');
    }
    out.append(name);
}

bool isFolder(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// What file(path).exists() says: something that is not a folder, links followed.
bool isFile(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// The entries of one folder, kept in flat buffers that every listing reuses.
class lister {
  public:
    struct entry {
        uint32_t at, len;
        unsigned char type;
    };

    // Lists dir unless it is the folder listed last; false when it cannot be listed.
    bool list(const std::string& dir) {
        if (valid_ && dir == dir_) return ok_;
        dir_ = dir;
        valid_ = true;
        ok_ = read(dir);
        return ok_;
    }
    const std::vector<entry>& entries() const { return entries_; }
    std::string_view name(const entry& e) const { return {names_.data() + e.at, e.len}; }

  private:
    bool read(const std::string& dir) {
        entries_.clear();
        names_.clear();
        struct closer {
            int fd;
            ~closer() { CloseQuietly(fd); }
        } open{OpenRetry(dir.c_str(), O_RDONLY | O_DIRECTORY)};
        if (open.fd < 0) return false;
        buf_.resize(size_t{1} << 16);
        for (;;) {
            const ssize_t n = ::getdents64(open.fd, buf_.data(), buf_.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return n == 0;
            for (ssize_t at = 0; at < n;) {
                const auto* e = reinterpret_cast<const dirent64*>(buf_.data() + at);
                at += e->d_reclen;
                const std::string_view name(e->d_name);
                if (name == "." || name == "..") continue;
                entries_.push_back({static_cast<uint32_t>(names_.size()),
                                    static_cast<uint32_t>(name.size()), e->d_type});
                names_.append(name);
            }
        }
    }

    std::string dir_;
    bool valid_ = false, ok_ = false;
    std::vector<char> buf_;  // operator new aligns it for the entries
    std::vector<entry> entries_;
    std::string names_;
};

// A folder still to search, from part i of the pattern on.
struct pending {
    std::string dir;
    size_t i;
};

}  // namespace

Value FindBelow(const std::string& top, std::string_view pattern) {
    std::vector<std::string_view> pieces = piecesOf(pattern);
    // A last "**" stands for every file below: the same as "**" and then "*".
    if (!pieces.empty() && pieces.back() == "**") pieces.push_back("*");
    // A part holds views into its own text, so the parts never move once read.
    std::vector<part> parts(pieces.size());
    for (size_t k = 0; k < pieces.size(); k++) readPart(pieces[k], parts[k]);

    auto* found = new List();
    found->small = false;
    Value result = Value::Adopt(&found->h);
    std::unordered_set<std::string> seen;
    std::vector<pending> todo;
    todo.push_back({top, 0});
    lister folder;
    std::string key, q;
    chars scratch;
    while (!todo.empty()) {
        pending at = std::move(todo.back());
        todo.pop_back();
        if (at.i == parts.size()) continue;
        // Each folder is searched once for each position in the pattern, however many
        // branches of "**" reach it.
        key.assign(std::to_string(at.i));
        key.push_back(' ');
        key.append(at.dir);
        if (!seen.insert(key).second) continue;
        const part& p = parts[at.i];
        const bool last = at.i + 1 == parts.size();
        if (p.shape == part::Globstar) {
            if (folder.list(at.dir)) {
                for (const lister::entry& e : folder.entries()) {
                    const std::string_view n = folder.name(e);
                    if (e.type != DT_DIR || n.starts_with('.')) continue;
                    joinInside(at.dir, n, q);
                    todo.push_back({q, at.i});
                }
            }
            // Taken next, while the listing is still at hand.
            todo.push_back({std::move(at.dir), at.i + 1});
            continue;
        }
        if (p.shape == part::Literal) {
            joinInside(at.dir, p.text, q);
            if (last) {
                if (isFile(q)) found->vs.push_back(MakeStr(q));
            } else if (isFolder(q)) {
                todo.push_back({q, at.i + 1});
            }
            continue;
        }
        if (!folder.list(at.dir)) continue;
        for (const lister::entry& e : folder.entries()) {
            const std::string_view n = folder.name(e);
            if (!matchOne(p, n, scratch)) continue;
            joinInside(at.dir, n, q);
            const bool sub = e.type == DT_DIR || (e.type != DT_REG && isFolder(q));
            if (last) {
                if (!sub && (e.type == DT_REG || isFile(q))) found->vs.push_back(MakeStr(q));
            } else if (sub) {
                todo.push_back({q, at.i + 1});
            }
        }
    }
    std::sort(found->vs.begin(), found->vs.end(),
              [](const Value& a, const Value& b) { return a.s() < b.s(); });
    found->vs.erase(std::unique(found->vs.begin(), found->vs.end(),
                                [](const Value& a, const Value& b) { return a.s() == b.s(); }),
                    found->vs.end());
    return result;
}

}  // namespace mivo::vm
