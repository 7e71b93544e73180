/*
 * Reads a folder of Markdown files and turns it into an index of pages, sections and topic words.
 * ReadFolder collects the files; Load sorts them, has each page parse its text, orders the pages
 * by name and then registers page names and topic words through add. The topic map holds plain
 * pointers to pages owned by Pages, so the pages must live as long as the map is used. Keys go
 * through Lower both when stored and when looked up, which makes topics case-blind.
 */
#include "doc/doc.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>

#include "doc/render.h"
#include "support/files.h"
#include "support/format.h"
#include "support/utf8.h"

namespace mivo::doc {

namespace {

// Appends the files below rel to out, depth first, and stops at the first failure. An Error that
// tests true is a failure; the empty one at the end means success.
support::Error readTree(const std::string& root, const std::string& rel, Folder& out) {
    const std::string dir = rel.empty() ? root : root + "/" + rel;
    DIR* d = ::opendir(dir.c_str());
    if (!d) return support::NewError("open " + dir + ": cannot read the folder");
    // The names are copied and the folder closed before the recursion, so a deep tree does not
    // hold one open handle per level. readdir promises no order, hence the sort.
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
        const std::string path = rel.empty() ? name : rel + "/" + name;
        struct stat st {};
        if (::stat((root + "/" + path).c_str(), &st) != 0) {
            return support::NewError("stat " + root + "/" + path + ": cannot read it");
        }
        if (S_ISDIR(st.st_mode)) {
            if (auto err = readTree(root, path, out)) return err;
            continue;
        }
        auto content = support::ReadFile(root + "/" + path);
        if (!content) return content.error();
        out.push_back({path, std::move(content.value())});
    }
    return {};
}

// The path's elements compared one by one, so a folder's entries keep their lexical order
// whatever the bytes after a "/".
bool treeOrder(const File& a, const File& b) {
    // Comparing whole strings would put a-b/c.md before a/b.md, since "-" is a smaller byte than
    // "/". By elements, a comes before a-b, so a/b.md is first.
    std::string_view x = a.path, y = b.path;
    while (true) {
        const size_t sx = x.find('/'), sy = y.find('/');
        const std::string_view ex = x.substr(0, sx), ey = y.substr(0, sy);
        if (ex != ey) return ex < ey;
        // The elements are equal and at least one path ends here. npos is the largest size_t, so
        // the path that goes on sorts first, and two equal paths give false, as std::stable_sort
        // requires.
        if (sx == std::string_view::npos || sy == std::string_view::npos) return sx < sy;
        x.remove_prefix(sx + 1);
        y.remove_prefix(sy + 1);
    }
}

}  // namespace

support::Result<Folder> ReadFolder(const std::string& root) {
    Folder out;
    if (auto err = readTree(root, "", out)) return err;
    return out;
}

std::string slug(std::string_view text) {
    const std::string lower = Lower(text);
    std::string out;
    size_t i = 0;
    while (i < lower.size()) {
        const support::Decoded d = support::DecodeRune(lower, i);
        const char32_t c = d.rune;
        if (c == ' ' || c == '-') {
            out += '-';
        } else if (c == '_' || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c > 0x7F) {
            out.append(lower, i, d.length);
        }
        i += d.length;
    }
    return out;
}

std::string plain(std::string_view text) {
    std::string out;
    for (const span& s : inlineSpans(text)) out += s.text;
    return out;
}

int distance(std::string_view a, std::string_view b) {
    auto runes = [](std::string_view s) {
        std::vector<char32_t> out;
        for (size_t i = 0; i < s.size();) {
            const support::Decoded d = support::DecodeRune(s, i);
            out.push_back(d.rune);
            i += d.length;
        }
        return out;
    };
    const std::vector<char32_t> x = runes(a), y = runes(b);
    // After round i, row[j] is the distance between the first i code points of x and the first j
    // of y, so one row is enough. For "a" and "ab" the row goes from 0 1 2 to 1 0 1, and the last
    // entry, 1, is the result.
    std::vector<int> row(y.size() + 1);
    for (size_t j = 0; j <= y.size(); j++) row[j] = static_cast<int>(j);
    for (size_t i = 1; i <= x.size(); i++) {
        int diagonal = row[0];
        row[0] = static_cast<int>(i);
        for (size_t j = 1; j <= y.size(); j++) {
            const int above = row[j];
            row[j] =
                std::min({row[j] + 1, row[j - 1] + 1, diagonal + (x[i - 1] == y[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[y.size()];
}

// Text must be set first. Topics and Sections are appended to without being cleared, so a second
// call would double them.
void Page::parse() {
    const std::vector<std::string> lines = splitLines(Text);
    bool inCode = false;
    for (size_t i = 0; i < lines.size(); i++) {
        const std::string& line = lines[i];
        if (line.starts_with("```")) {
            inCode = !inCode;
            continue;
        }
        if (inCode) continue;
        const std::string_view t = trim(line);
        if (t.starts_with("<!-- topics:")) {
            std::string_view rest = trim(t.substr(12));
            // The closing mark is optional: without it the words run to the end of the line.
            // Taking it off before the split also lets the last word touch it.
            if (rest.ends_with("-->")) rest.remove_suffix(3);
            size_t at = 0;
            while (at < rest.size()) {
                const support::Decoded d = support::DecodeRune(rest, at);
                if (support::IsSpace(d.rune)) {
                    at += d.length;
                    continue;
                }
                size_t end = at;
                while (end < rest.size()) {
                    const support::Decoded e = support::DecodeRune(rest, end);
                    if (support::IsSpace(e.rune)) break;
                    end += e.length;
                }
                Topics.emplace_back(rest.substr(at, end - at));
                at = end;
            }
            continue;
        }
        size_t hashes = 0;
        while (hashes < line.size() && line[hashes] == '#') hashes++;
        if (hashes < 1 || hashes > 3 || hashes >= line.size() || line[hashes] != ' ') continue;
        const std::string text = plain(trim(std::string_view(line).substr(hashes)));
        if (hashes == 1) {
            if (Title.empty()) Title = text;
            continue;
        }
        Sections.push_back({text, slug(text), static_cast<int>(hashes), static_cast<int>(i), 0});
    }
    for (size_t s = 0; s < Sections.size(); s++) {
        Sections[s].End = static_cast<int>(lines.size());
        for (size_t later = s + 1; later < Sections.size(); later++) {
            if (Sections[later].Level <= Sections[s].Level) {
                Sections[s].End = Sections[later].Start;
                break;
            }
        }
    }
}

const Section* Page::section(std::string_view slugPrefix) const {
    for (const Section& s : Sections) {
        // An empty prefix matches the first section. The slug is lower-case and compared as it
        // stands, so the caller must pass lower case.
        if (s.Slug.starts_with(slugPrefix)) return &s;
    }
    return nullptr;
}

const Section* Page::findSection(const std::vector<std::string>& words) const {
    const std::string q = Lower(join(words, " "));
    if (const Section* s = section(slug(q))) return s;
    for (const Section& s : Sections) {
        if (Lower(s.Title).find(q) != std::string::npos) return &s;
    }
    return nullptr;
}

std::string Page::part(const Section& s) const {
    const std::vector<std::string> lines = splitLines(Text);
    // Start and End are indexes into the same split made by parse, so Text must not have changed
    // since, and s must belong to this page.
    std::vector<std::string> kept(lines.begin() + s.Start, lines.begin() + s.End);
    return join(kept, "\n");
}

std::vector<std::string> Manual::Topics() const {
    std::vector<std::string> out;
    out.reserve(topics_.size());
    for (const auto& [word, target] : topics_) out.push_back(word);
    return out;
}

support::Error Manual::add(const std::string& name, const Page* page, const std::string& section) {
    const std::string key = Lower(name);
    auto it = topics_.find(key);
    // A repeated key fails even when both claims come from the same page.
    if (it != topics_.end()) {
        return support::NewError(support::Format("topic %q is claimed by both %s and %s", key,
                                                 it->second.page->Path, page->Path));
    }
    topics_.emplace(key, Target{page, section});
    return {};
}

const Manual::Target* Manual::lookup(std::string_view word) const {
    auto it = topics_.find(Lower(word));
    return it == topics_.end() ? nullptr : &it->second;
}

support::Result<std::unique_ptr<Manual>> Load(const Folder& folder) {
    auto manual = std::make_unique<Manual>();
    std::vector<const File*> files;
    for (const File& f : folder) files.push_back(&f);
    std::stable_sort(files.begin(), files.end(),
                     [](const File* a, const File* b) { return treeOrder(*a, *b); });
    for (const File* f : files) {
        const size_t slash = f->path.rfind('/');
        std::string name = slash == std::string::npos ? f->path : f->path.substr(slash + 1);
        const size_t dot = name.rfind('.');
        if (dot == std::string::npos || name.substr(dot) != ".md") continue;
        auto page = std::make_unique<Page>();
        page->Path = f->path;
        page->Text = f->content;
        name.resize(name.size() - 3);
        // README becomes overview in whatever folder it lies, so two of them fail later in add as
        // a repeated name.
        page->Name = name == "README" ? "overview" : name;
        page->parse();
        manual->Pages.push_back(std::move(page));
    }
    std::stable_sort(manual->Pages.begin(), manual->Pages.end(),
                     [](const auto& a, const auto& b) { return a->Name < b->Name; });
    for (const auto& page : manual->Pages) {
        if (auto err = manual->add(page->Name, page.get(), "")) return err;
    }
    for (const auto& page : manual->Pages) {
        for (const std::string& entry : page->Topics) {
            const size_t hash = entry.find('#');
            const std::string name = entry.substr(0, hash);
            const std::string section = hash == std::string::npos ? "" : entry.substr(hash + 1);
            // A topic whose section matches no slug fails the whole load. An entry such as append#
            // has an empty section and is stored like a plain append.
            if (!section.empty() && !page->section(section)) {
                return support::NewError(support::Format("%s: topic %s: the page has no section %q",
                                                         page->Path, entry, section));
            }
            if (auto err = manual->add(name, page.get(), section)) return err;
        }
    }
    return manual;
}

}  // namespace mivo::doc
