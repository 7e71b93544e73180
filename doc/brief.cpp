// Short texts for an editor's hover box: the start of a topic's page or section, as Markdown.
#include "doc/doc.h"
#include "doc/render.h"

namespace mivo::doc {

namespace {

// Counts the lines kept: headings and blank lines use up places, skipped comment lines do not.
constexpr size_t kMaxLines = 30;

// Every Markdown link "[text](target)" replaced by its text; an empty text is no link.
std::string dropLinks(std::string_view text) {
    std::string out;
    size_t i = 0;
    while (i < text.size()) {
        if (text[i] == '[') {
            const size_t close = text.find(']', i + 1);
            if (close != std::string_view::npos && close > i + 1 && close + 1 < text.size() &&
                text[close + 1] == '(') {
                const size_t end = text.find(')', close + 2);
                if (end != std::string_view::npos) {
                    out += text.substr(i + 1, close - i - 1);
                    i = end + 1;
                    continue;
                }
            }
        }
        out += text[i++];
    }
    return out;
}

}  // namespace

// Resolves the name, then walks the page or section line by line into taken. The walk ends after
// the first code block that closes once prose has been seen, or at the line limit. An unknown name
// gives an empty text and false.
std::pair<std::string, bool> Manual::Brief(std::string_view name) const {
    const Target* target = lookup(name);
    if (!target) return {"", false};
    const Page& page = *target->page;
    const std::string source =
        target->section.empty() ? page.Text : page.part(*page.section(target->section));
    std::vector<std::string> taken;
    bool inCode = false, prose = false;
    for (std::string line : splitLines(source)) {
        const std::string_view t = trim(line);
        if (t.starts_with("<!--")) continue;
        if (t.starts_with("#") && !inCode) {
            std::string_view h = t;
            while (h.starts_with("#")) h.remove_prefix(1);
            line = "**" + std::string(trim(h)) + "**";
        }
        if (t.starts_with("```")) {
            taken.push_back(line);
            if (inCode && prose) break;
            inCode = !inCode;
            continue;
        }
        // Headings are bold by now and do not count as prose, so a block straight under a heading
        // does not end the brief.
        if (!inCode && !t.empty() && !line.starts_with("**")) prose = true;
        // Checked only outside code, so a block opened in time is kept whole: 28 lines followed by
        // a block of 12 give 40.
        if (taken.size() >= kMaxLines && !inCode) break;
        taken.push_back(line);
    }
    std::string text(trim(dropLinks(join(taken, "\n"))));
    return {text + "\n\n*mivo doc " + Lower(name) + "*", true};
}

}  // namespace mivo::doc
