#pragma once
// The language's manual: Markdown pages with sections and topic words, loaded once into a
// read-only Manual that `mivo doc` and the editor hover answer from.
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"

namespace mivo::doc {

// One file of the manual's folder: its path inside the folder with "/" between folders.
struct File {
    std::string path;
    std::string content;
};
// The manual's folder as a list of files; Load walks it in folder order.
using Folder = std::vector<File>;

// Reads a folder from disk, every file below it, with paths relative to it.
support::Result<Folder> ReadFolder(const std::string& root);

struct Section {
    std::string Title;
    std::string Slug;
    int Level = 2;
    int Start = 0;  // index of the heading's line
    int End = 0;    // index of the first line after the section
};

struct Page {
    std::string Name;
    std::string Path;
    std::string Title;
    std::string Text;
    std::vector<std::string> Topics;
    std::vector<Section> Sections;

    void parse();
    // The first section whose slug begins with the text.
    const Section* section(std::string_view slugPrefix) const;
    // The section that the words of `mivo doc <topic> <words>` name.
    const Section* findSection(const std::vector<std::string>& words) const;
    // The section's lines, heading first, joined with line feeds.
    std::string part(const Section& s) const;
};

struct Hit {
    const Page* page = nullptr;
    std::string Section;
    std::string Line;
};

struct CommandResult {
    std::string text;
    bool ok = false;
};

class Manual {
  public:
    std::vector<std::unique_ptr<Page>> Pages;

    // Every topic word, in ascending byte order.
    std::vector<std::string> Topics() const;
    support::Error add(const std::string& name, const Page* page, const std::string& section);

    // What `mivo doc` shows for the words after it.
    CommandResult Command(const std::vector<std::string>& words, int width, bool color) const;
    // Every line of the manual that mentions the words, ignoring case.
    std::vector<Hit> Search(std::string_view words) const;
    // The start of a topic's page or section as Markdown for an editor's hover box; found is
    // false (and the text empty) for a word that is no topic.
    std::pair<std::string, bool> Brief(std::string_view name) const;

    // The parts of Command, open for tests.
    std::string hits(std::string_view words, const std::vector<Hit>& found, int width,
                     bool color) const;
    CommandResult notFound(std::string_view word, int width, bool color) const;
    std::vector<std::string> near(std::string_view lowerWord) const;
    std::string sectionList(const Page& page) const;
    std::string from(const Page& page, int width, bool color) const;
    std::string contents(int width, bool color) const;

  private:
    struct Target {
        const Page* page = nullptr;
        std::string section;
    };
    const Target* lookup(std::string_view word) const;
    std::string sectionScreen(const Page& page, const Section& s, int width, bool color) const;

    std::map<std::string, Target> topics_;
};

support::Result<std::unique_ptr<Manual>> Load(const Folder& folder);

// The Unicode lower-case mapping used for topic words, slugs and search text.
std::string Lower(std::string_view text);
// A heading's slug: lower-case, blanks and "-" as "-", punctuation dropped.
std::string slug(std::string_view text);
// A heading's text without its inline markup.
std::string plain(std::string_view text);
// The Levenshtein distance of two texts, counted in code points.
int distance(std::string_view a, std::string_view b);

}  // namespace mivo::doc
