// What `mivo doc` shows: the contents, a page, a section, the lines that mention a word, or
// a not-found answer with the topics near it.
#include <algorithm>

#include "doc/doc.h"
#include "doc/render.h"
#include "support/format.h"
#include "support/utf8.h"

namespace mivo::doc {

namespace {

constexpr std::string_view kNeedsWord =
    "mivo doc -s needs a word to search for: mivo doc -s cycle\n";

// Also the key by which hits and notFound group their results, so two sections with the same title
// on one page share a group.
std::string label(const Hit& h) {
    return h.Section.empty() ? h.page->Name : h.page->Name + " \u203a " + h.Section;
}

// Splits UTF-8 text into one string per code point, so that clip can cut without breaking a
// character. The loop moves on by the decoded length, which must therefore be at least 1.
std::vector<std::string> characters(std::string_view s) {
    std::vector<std::string> out;
    for (size_t i = 0; i < s.size();) {
        const int n = support::DecodeRune(s, i).length;
        out.emplace_back(s.substr(i, n));
        i += n;
    }
    return out;
}

// A search line cut to a window around its first match, so it fits the width.
std::string clip(const std::string& line, std::string_view words, int lineWidth) {
    // The 4 columns are the indent hits puts before each line. A line that fits is returned whole,
    // and so is any line when the width is 14 or less, too narrow for a useful window.
    const int room = lineWidth - 4;
    if (width(line) <= room || room <= 10) return line;
    const std::string lowerLine = Lower(line);
    int at = 0;
    const size_t found = lowerLine.find(Lower(words));
    // The match is found in the lowercased copy but its byte offset is used on the original, which
    // works only if lowercasing kept the length. Otherwise, or without a match, the window begins
    // at the start of the line.
    if (found != std::string::npos && lowerLine.size() == line.size()) {
        at = static_cast<int>(characters(std::string_view(line).substr(0, found)).size());
    }
    const std::vector<std::string> chars = characters(line);
    const int n = static_cast<int>(chars.size());
    const int window = lineWidth - 5;
    // Puts the match about a third into the window. At width 80, room is 76 and window 75, so a
    // match at character 100 gives start 75. In a line of 120 characters that would run past the
    // end, so start is pulled back to 45.
    int start = at - room / 3;
    if (start < 0) start = 0;
    if (start > n - window) start = n - window;
    std::vector<std::string> kept(chars.begin() + start, chars.begin() + start + window);
    // The ellipsis replaces a character of the window instead of being added, so the cut line does
    // not grow.
    if (start > 0) kept.front() = "\u2026";
    if (start + window < n) kept.back() = "\u2026";
    return join(kept, "");
}

// Wraps each match in colour codes, working on what is left after the previous one. Matching
// ignores case, while the output keeps the line's own spelling.
std::string mark(const renderer& r, const std::string& line, std::string_view words) {
    if (!r.color) return line;
    const std::string lw = Lower(words);
    // An empty text matches everywhere; nothing is worth marking then.
    if (lw.empty()) return line;
    std::string out;
    std::string_view rest = line;
    while (true) {
        const std::string lowerRest = Lower(rest);
        // Offsets in the lowercased text are valid here only when both have the same length; if
        // not, the remainder is added unmarked.
        if (lowerRest.size() != rest.size()) break;
        const size_t at = lowerRest.find(lw);
        if (at == std::string::npos) break;
        out += rest.substr(0, at);
        out += kHeading;
        out += rest.substr(at, lw.size());
        out += kReset;
        rest.remove_prefix(at + lw.size());
    }
    out += rest;
    return out;
}

}  // namespace

// Looks for the words as one phrase, ignoring case, and records a line once however often it
// matches. Hits come out in page and line order, which hits relies on for grouping. They point
// into Pages, so they must not outlive the manual.
std::vector<Hit> Manual::Search(std::string_view words) const {
    const std::string q = Lower(words);
    std::vector<Hit> found;
    for (const auto& page : Pages) {
        std::string current;
        const std::vector<std::string> lines = splitLines(page->Text);
        size_t next = 0;
        for (size_t k = 0; k < lines.size(); k++) {
            // Sections must be sorted by Start, a line index counted from 0. The title changes
            // before the line is tested, so the line at Start already belongs to the new section;
            // lines before the first section have an empty title.
            while (next < page->Sections.size() &&
                   page->Sections[next].Start == static_cast<int>(k)) {
                current = page->Sections[next++].Title;
            }
            std::string_view t = trim(lines[k]);
            if (t.starts_with("<!--")) continue;
            // Strips table bars, heading marks and list dashes from both ends, so "| a | b |"
            // becomes "a | b" after the trim and a table rule such as "|---|---|" becomes empty.
            while (!t.empty() && (t.front() == '|' || t.front() == '#' || t.front() == '-'))
                t.remove_prefix(1);
            while (!t.empty() && (t.back() == '|' || t.back() == '#' || t.back() == '-'))
                t.remove_suffix(1);
            std::string text(trim(plain(t)));
            // Tested on the same cleaned text the hit stores, so clip and mark can find the words
            // in it again.
            if (Lower(text).find(q) != std::string::npos)
                found.push_back({page.get(), current, std::move(text)});
        }
    }
    return found;
}

std::string Manual::hits(std::string_view words, const std::vector<Hit>& found, int width,
                         bool color) const {
    renderer r(width, color);
    std::string out;
    std::string previous;
    for (size_t i = 0; i < found.size(); i++) {
        const std::string l = label(found[i]);
        // Compares only with the label just before, so a heading is printed once per run of
        // neighbouring hits.
        if (i == 0 || l != previous) {
            if (i > 0) out += '\n';
            out += r.style(l, kBold);
            out += '\n';
            previous = l;
        }
        out += "    ";
        // Cutting comes before marking, since colour codes would otherwise count as characters of
        // the line and could be cut in half.
        out += mark(r, clip(found[i].Line, words, width), words);
        out += '\n';
    }
    return out;
}

// Expects a word already in lower case. Distance 2 counts only for words of more than 4 bytes:
// "list" gets topics at distance 0 or 1, "lists" also those at 2, since two changes to a short
// word leave little of it.
std::vector<std::string> Manual::near(std::string_view lowerWord) const {
    std::vector<std::string> out;
    for (const auto& [word, target] : topics_) {
        const int d = distance(lowerWord, word);
        if (d <= 1 || (d == 2 && lowerWord.size() > 4)) out.push_back(word);
    }
    return out;
}

// Combines near topics with a count of search hits per place. The result is false in both forms,
// even when there are suggestions.
CommandResult Manual::notFound(std::string_view word, int width, bool color) const {
    const std::vector<std::string> suggestions = near(Lower(word));
    const std::vector<Hit> found = Search(word);
    if (suggestions.empty() && found.empty()) {
        return {support::Format("%q is not in the manual; mivo doc lists what is\n", word), false};
    }
    renderer r(width, color);
    std::string out = support::Format("No topic %q.\n", word);
    if (!suggestions.empty()) out += support::Format("Did you mean: %s\n", join(suggestions, ", "));
    if (!found.empty()) {
        out += "\nIt appears in:\n\n";
        // A list of pairs instead of a map keeps the places in the order they were first met. Hits
        // labelled A, B, A give A (2), then B (1).
        std::vector<std::pair<std::string, int>> places;
        for (const Hit& h : found) {
            const std::string l = label(h);
            bool seen = false;
            for (auto& [name, count] : places) {
                if (name == l) {
                    count++;
                    seen = true;
                }
            }
            if (!seen) places.push_back({l, 1});
        }
        for (const auto& [name, count] : places) {
            out += support::Format("  %s  %s\n", r.style(name, kBold),
                                   r.style(support::Format("(%d)", count), kDim));
        }
        out += support::Format(
            "\nmivo doc <page> <words of a section> shows that section; mivo doc -s %s shows the "
            "lines.\n",
            word);
    }
    return {out, false};
}

std::string Manual::sectionList(const Page& page) const {
    std::string out;
    for (const Section& s : page.Sections) {
        // Level 1 gets no indent and level 3 gets 4 spaces. Level must be at least 1, or the count
        // goes negative and becomes a huge size.
        out.append(2 * (s.Level - 1), ' ');
        out += s.Title;
        out += '\n';
    }
    return out;
}

std::string Manual::from(const Page& page, int width, bool color) const {
    renderer r(width, color);
    return "\n" +
           r.style(support::Format("  From the page %q: mivo doc %s", page.Title, page.Name),
                   kDim) +
           "\n";
}

// The see-also part is built from the section's text alone, not from the whole page.
std::string Manual::sectionScreen(const Page& page, const Section& s, int width, bool color) const {
    const std::string t = page.part(s);
    return Render(t, width, color) + SeeAlso(t, page.Name, width, color) + from(page, width, color);
}

// The overview page's "Contents" section sets the groups, order and descriptions of the list.
// Pages it does not link follow under "Also", then the topic words that are not simply page names.
// Without an overview page, every page lands under "Also".
std::string Manual::contents(int width, bool color) const {
    renderer r(width, color);
    std::string out = r.style("The Mivo manual", kTitle) + "\n\n";
    out += "  mivo doc <topic>            a page, or the part a topic is about\n";
    out += "  mivo doc <topic> <section>  one section of a page: mivo doc objects init\n";
    out += "  mivo doc -s <word>          every line that mentions a word\n";
    std::vector<const Page*> listed;
    const Page* overview = nullptr;
    for (const auto& p : Pages) {
        if (p->Name == "overview") overview = p.get();
    }
    auto entry = [&](const Page& p) { return r.style(support::Format("  %-17s", p.Name), kCode); };
    if (overview) {
        bool open = false;
        for (const auto& line : splitLines(overview->Text)) {
            if (line.starts_with("## ")) {
                // Each second-level heading sets this anew, so the one after "Contents" ends the
                // list. Deeper headings do not start with "## " and leave it unchanged.
                open = trim(std::string_view(line).substr(3)) == "Contents";
                continue;
            }
            if (!open) continue;
            if (line.starts_with("**") && line.ends_with("**")) {
                std::string_view name = line;
                while (name.starts_with("*")) name.remove_prefix(1);
                while (name.ends_with("*")) name.remove_suffix(1);
                out += "\n" + r.style(name, kHeading) + "\n\n";
            } else if (line.starts_with("- [")) {
                const size_t mid = line.find("](");
                // A missing "](" passes npos on to close, so the one check below covers both
                // failures.
                const size_t close = mid == std::string::npos ? mid : line.find(')', mid + 2);
                if (close == std::string::npos) continue;
                const std::string target = line.substr(mid + 2, close - mid - 2);
                const Page* page = nullptr;
                for (const auto& p : Pages) {
                    if (p->Path == target) page = p.get();
                }
                // A link to a path that is not a page of the manual is left out, description
                // included.
                if (!page) continue;
                listed.push_back(page);
                std::string_view description = std::string_view(line).substr(close + 1);
                if (description.starts_with(":")) description.remove_prefix(1);
                // 19 is the width of an entry: 2 spaces and a name padded to 17. The first line
                // loses its indent because the entry stands in its place; the others keep it and
                // line up below.
                const auto wrapped = r.wrap(trim(description), 19, 19);
                out += entry(*page);
                out += trimLeft(wrapped[0]);
                out += '\n';
                for (size_t i = 1; i < wrapped.size(); i++) out += wrapped[i] + "\n";
            }
        }
    }
    bool also = false;
    for (const auto& p : Pages) {
        // The overview page shows up here too, unless its own contents link to it.
        if (std::find(listed.begin(), listed.end(), p.get()) != listed.end()) continue;
        if (!also) out += "\n" + r.style("Also", kHeading) + "\n\n";
        also = true;
        out += entry(*p) + p->Title + "\n";
    }
    out += "\n" + r.style("Topics", kHeading) + "\n\n";
    std::vector<std::string> extra;
    for (const auto& [word, target] : topics_) {
        // A topic named like its page is already in the lists above.
        if (word != target.page->Name) extra.push_back(word);
    }
    for (const auto& l : r.wrap(join(extra, ", "), 2, 2)) out += l + "\n";
    return out;
}

// Picks the answer from the words after "mivo doc". The flag in the result is true only when what
// was asked for was found; a missing search word, an unknown topic and an unknown section give
// false with a text to show. The search option is tested first, so it is never looked up as a
// topic.
CommandResult Manual::Command(const std::vector<std::string>& w, int width, bool color) const {
    if (w.empty()) return {contents(width, color), true};
    if (w[0] == "-s" || w[0] == "--search") {
        if (w.size() == 1) return {std::string(kNeedsWord), false};
        // Several words are joined with single spaces and searched as one phrase, not one by one.
        const std::string s = join(std::vector<std::string>(w.begin() + 1, w.end()), " ");
        const std::vector<Hit> found = Search(s);
        if (found.empty()) return {support::Format("%q is not in the manual\n", s), false};
        return {hits(s, found, width, color), true};
    }
    const Target* target = lookup(w[0]);
    if (!target) return notFound(w[0], width, color);
    const Page& page = *target->page;
    if (w.size() == 1) {
        if (!target->section.empty()) {
            return {sectionScreen(page, *page.section(target->section), width, color), true};
        }
        return {Render(page.Text, width, color) + SeeAlso(page.Text, page.Name, width, color),
                true};
    }
    // Further words pick a section on the topic's page; the section the topic itself points at
    // plays no part then. If none matches, the answer lists the sections the page has.
    const std::vector<std::string> rest(w.begin() + 1, w.end());
    if (const Section* s = page.findSection(rest))
        return {sectionScreen(page, *s, width, color), true};
    return {support::Format("the page %s has no section %q; it has:\n%s", page.Name,
                            join(rest, " "), sectionList(page)),
            false};
}

}  // namespace mivo::doc
