// Find all references and rename over the workspace folder: every .mivo file of it is
// compiled, open documents with their unsaved text, and the compiler's references decide
// which names mean the same thing.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <exception>

#include "ir/startup.h"
#include "lexer/lexer.h"
#include "lsp/server.h"
#include "support/files.h"
#include "support/format.h"
#include "support/path.h"

namespace mivo::lsp {

namespace {

// Turns a position in an open document into the set of occurrences that share its declaration.
// files() picks the paths, analyze() compiles each as an entry of its own and pools the references
// in a workspace, then at() finds the name under the cursor and all() the ones that mean the same.
// renamable() holds the refusals that prepareRename() and rename() share, and rename() analyzes a
// second time with its edits applied before it replies. The mutex is held only while root and the
// open documents are copied, so compiling works on a private copy.
constexpr int kRefused = -32803;

// lstat does not follow links, so a link to a folder is no folder here, and isFile() rejects it
// too. That keeps walkInto() out of loops made by links.
bool isDir(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A regular file, or a link to one; links to folders are never followed.
bool isFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A folder that can't be opened gives an empty list, so the walk passes over it instead of
// failing.
std::vector<std::string> entries(const std::string& folder) {
    std::vector<std::string> names;
    DIR* d = ::opendir(folder.c_str());
    if (!d) return names;
    while (const dirent* e = ::readdir(d)) {
        // Copied at once, because the next readdir may overwrite the entry.
        const std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(d);
    // readdir promises no order. Sorting makes the walk repeatable, which matters when the limit
    // cuts it short.
    std::sort(names.begin(), names.end());
    return names;
}

// Folders nested deeper than this are not searched.
constexpr int kMaxDepth = 64;

// Depth first, with one output list for the whole recursion, so the limit counts files in total
// and not per folder. The root has depth 0: a folder 64 levels down is still searched, its
// subfolders are not.
void walkInto(const std::string& folder, size_t limit, int depth, std::vector<std::string>& out) {
    for (const std::string& n : entries(folder)) {
        // Tested before every entry, so the callers' loops stop as well once the list is full.
        if (out.size() >= limit) return;
        const std::string path = support::JoinPath(folder, n);
        if (isDir(path)) {
            // These exclusions apply to subfolders only: the root is walked whatever its name, and
            // a .mivo file whose own name begins with a dot is still listed.
            if (n.starts_with('.') || n == "node_modules" || depth >= kMaxDepth) continue;
            walkInto(path, limit, depth + 1, out);
        } else if (n.ends_with(".mivo") && isFile(path)) {
            // analyze() looks texts up by cleaned path, so the list holds the same form.
            out.push_back(support::CleanPath(path));
        }
    }
}

// A name the compiler gives without a declaration of its own: a built-in function, type or
// module, or a function of a built-in module written after its module's name.
bool builtinAt(std::string_view text, lexer::Pos cursor) {
    auto tokens = lexer::Tokenize(text);
    if (!tokens) return false;
    const lexer::Tokens& ts = tokens.value();
    const ir::StartupTables& tables = ir::Startup();
    for (size_t k = 0; k < ts.size(); k++) {
        const lexer::Token& t = ts[k];
        const std::string_view name = ts.Text(t);
        // The column after the name is outside it: a name of 5 at column 3 covers columns 3 to 7.
        if (t.Kind != lexer::IDENT || t.Pos().Line != cursor.Line || cursor.Col < t.Pos().Col ||
            cursor.Col >= t.Pos().Col + static_cast<int64_t>(name.size())) {
            continue;
        }
        // In "a.b" with the cursor on b, only the items of a count. When a has none the answer is
        // false, even if b alone would be a reserved name.
        if (k >= 2 && ts[k - 1].Kind == lexer::DOT && ts[k - 2].Kind == lexer::IDENT) {
            const auto* items = tables.Items(ts.Text(ts[k - 2]));
            if (!items) return false;
            return std::any_of(items->begin(), items->end(),
                               [&](const ir::Item& it) { return it.Name == name; });
        }
        return tables.IsReserved(name);
    }
    return false;
}

// Orders by path first, so the results of all() come grouped by file and run from top to bottom
// within each.
bool before(const occurrence& a, const occurrence& b) {
    if (a.path != b.path) return a.path < b.path;
    if (a.pos.Line != b.pos.Line) return a.pos.Line < b.pos.Line;
    return a.pos.Col < b.pos.Col;
}

}  // namespace

std::vector<std::string> walkFolder(const std::string& root, size_t limit) {
    std::vector<std::string> out;
    if (isDir(root)) walkInto(root, limit, 0, out);
    return out;
}

// Open documents go in first and are never dropped for the limit; files from the folder fill what
// room is left. With 3 documents open, at most 1997 others are added. The set merges a document
// with its copy found on disk.
std::vector<std::string> Server::files(const std::string& requester) {
    std::set<std::string> set;
    std::string from;
    {
        std::lock_guard<std::mutex> lock(mu);
        for (const auto& [path, text] : docs) set.insert(path);
        from = root.empty() ? folderOf(requester) : root;
    }
    if (set.size() < kMaxWorkspaceFiles) {
        for (std::string& p : walkFolder(from, kMaxWorkspaceFiles)) {
            // The size is tested again for each path, since a path already in the set takes no
            // room.
            if (set.size() >= kMaxWorkspaceFiles) break;
            set.insert(std::move(p));
        }
    }
    return {set.begin(), set.end()};
}

// Besides the names, the result keeps every text that was read, so callers can work out ranges
// from exactly what was compiled. A path lands in fails when its compile reports an error or
// throws.
workspace Server::analyze(const std::vector<std::string>& paths, const docMap* replace) {
    workspace ws;
    {
        std::lock_guard<std::mutex> lock(mu);
        ws.texts = docs;
    }
    if (replace) {
        // Applied after the open documents are copied, so a replacement wins over the editor's
        // text.
        for (const auto& [p, t] : *replace) ws.texts[p] = t;
    }
    auto read = [&ws](const std::string& path) -> support::Result<std::string> {
        const std::string clean = support::CleanPath(path);
        if (auto it = ws.texts.find(clean); it != ws.texts.end()) return it->second;
        auto got = support::ReadFile(clean);
        // Kept for the rest of the request: a module imported by many files is read from disk
        // once, and all compiles see the same content.
        if (got) ws.texts[clean] = got.value();
        return got;
    };
    // A module is compiled again for each entry that imports it. With three importers, and itself
    // in the list, its names can turn up four times; only the first record of a place is kept.
    std::set<std::tuple<std::string, int64_t, int64_t, int64_t>> seen;
    for (const std::string& path : paths) {
        auto text = read(path);
        // An unreadable file is skipped without counting as failed.
        if (!text) continue;
        const std::string folder = folderOf(path);
        try {
            ir::Analysis a = Analyze(folder, nameOf(path), text.value(), read);
            if (a.error) ws.fails.insert(path);
            const ir::Program& prog = a.program;
            const int64_t n = static_cast<int64_t>(prog.Files.size());
            for (const ir::Ref& r : prog.Refs) {
                if (r.File < 0 || r.File >= n) continue;
                occurrence o;
                o.path = modulePath(folder, prog.Files[static_cast<size_t>(r.File)]);
                o.pos = r.Pos;
                o.len = r.Len;
                // A definition outside the program's files leaves defPath empty. Such a name
                // matches nothing in sameThing(), references() gives an empty list for it and
                // renamable() calls it built-in.
                if (r.DefFile >= 0 && r.DefFile < n) {
                    o.defPath = modulePath(folder, prog.Files[static_cast<size_t>(r.DefFile)]);
                }
                o.def = r.Def;
                o.info = r.Info;
                if (!seen.emplace(o.path, o.pos.Line, o.pos.Col, o.len).second) continue;
                ws.names.push_back(std::move(o));
            }
        } catch (...) {
            // An exception costs only this entry; names already collected stay and the loop goes
            // on to the next path.
            ws.fails.insert(path);
        }
    }
    return ws;
}

// The pointer leads into names, so it is good only while the workspace lives and names is
// unchanged. Both ends are included: column 5 with length 3 matches 5, 6 and 7.
const occurrence* workspace::at(const std::string& path, lexer::Pos pos) const {
    for (const occurrence& o : names) {
        if (o.path == path && o.pos.Line == pos.Line && pos.Col >= o.pos.Col &&
            pos.Col <= o.pos.Col + o.len - 1) {
            return &o;
        }
    }
    return nullptr;
}

std::vector<occurrence> workspace::all(bool withDeclaration, const occurrence& target) const {
    std::vector<occurrence> out;
    for (const occurrence& o : names) {
        if (!o.sameThing(target)) continue;
        // The declaration is the occurrence that stands at its own definition's place.
        if (!withDeclaration && o.path == o.defPath && o.pos == o.def) continue;
        out.push_back(o);
    }
    std::sort(out.begin(), out.end(), before);
    return out;
}

json Server::references(const json& params) {
    auto p = place(params);
    if (!p) return nullptr;
    bool withDeclaration = false;
    if (const json* ctx = member(params, "context")) {
        withDeclaration = flagOf(*ctx, "includeDeclaration");
    }
    workspace ws = analyze(files(p->path), nullptr);
    json out = json::array();
    const occurrence* target = ws.at(p->path, p->pos);
    // No name, or one without a declaration in a file, answers with an empty array; null is kept
    // for a position that can't be placed.
    if (!target || target->defPath.empty()) return out;
    for (const occurrence& o : ws.all(withDeclaration, *target)) {
        out.push_back(
            {{"uri", pathURI(o.path)}, {"range", toJSON(span(ws.texts[o.path], o.pos, o.len))}});
    }
    return out;
}

// An empty reason means the rename may go ahead, and only then is target filled in. Callers must
// test reason first.
Server::renameTarget Server::renamable(const json& params) {
    renameTarget r;
    auto p = place(params);
    if (!p) {
        r.reason = "this file isn't open";
        return r;
    }
    r.requester = p->path;
    r.ws = analyze(files(p->path), nullptr);
    const occurrence* t = r.ws.at(p->path, p->pos);
    if (!t) {
        // The compiler recorded no name here, so the tokens are searched just to choose the
        // fitting message.
        r.reason = builtinAt(p->text, p->pos) ? "a built-in name can't be renamed"
                                              : "there is no name here to rename";
    } else if (t->defPath.empty()) {
        r.reason = "a built-in name can't be renamed";
    } else if (t->info.starts_with("import ")) {
        r.reason = "this is a file: rename the file, then its imports";
    } else if (t->info.starts_with("self:")) {
        r.reason = "self can't be renamed";
    } else {
        r.target = *t;
    }
    return r;
}

void Server::prepareRename(const json& id, const json& params) {
    renameTarget r = renamable(params);
    if (!r.reason.empty()) return replyError(id, kRefused, r.reason);
    const std::string& text = r.ws.texts[r.target.path];
    const auto lines = splitLines(text);
    std::string placeholder;
    if (r.target.pos.Line >= 1 && r.target.pos.Line <= static_cast<int64_t>(lines.size())) {
        const std::u32string rs = lineRunes(lines[static_cast<size_t>(r.target.pos.Line - 1)]);
        // Columns count from 1, so column 5 is offset 4. The clamp is needed because substr throws
        // when the start lies past the end.
        const size_t from = std::min<size_t>(static_cast<size_t>(r.target.pos.Col - 1), rs.size());
        placeholder = utf8(std::u32string_view(rs).substr(from, static_cast<size_t>(r.target.len)));
    }
    reply(id, {{"range", toJSON(span(text, r.target.pos, r.target.len))},
               {"placeholder", placeholder}});
}

std::string replaceAll(std::string_view text, std::vector<occurrence> list,
                       std::string_view newName) {
    auto lines = splitLines(text);
    std::vector<std::string> out(lines.begin(), lines.end());
    // Within a line the rightmost name is replaced first, so columns still to be used stay valid.
    // Renaming a to long at columns 1 and 5 from the left would shift the second to column 8.
    std::sort(list.begin(), list.end(), [](const occurrence& a, const occurrence& b) {
        if (a.pos.Line != b.pos.Line) return a.pos.Line < b.pos.Line;
        return a.pos.Col > b.pos.Col;
    });
    const std::u32string name = runes(newName);
    for (const occurrence& o : list) {
        if (o.pos.Line < 1 || o.pos.Line > static_cast<int64_t>(out.size())) continue;
        std::string& line = out[static_cast<size_t>(o.pos.Line - 1)];
        // Decoded with runes() and not lineRunes(), so a carriage return at the line's end
        // survives the edit.
        std::u32string rs = runes(line);
        const size_t from = std::min<size_t>(static_cast<size_t>(o.pos.Col - 1), rs.size());
        const size_t to = std::min<size_t>(from + static_cast<size_t>(o.len), rs.size());
        rs = rs.substr(0, from) + name + rs.substr(to);
        line = utf8(rs);
    }
    std::string joined;
    for (size_t k = 0; k < out.size(); k++) {
        if (k > 0) joined += '\n';
        joined += out[k];
    }
    return joined;
}

void Server::rename(const json& id, const json& params) {
    const std::string newName = textOf(params, "newName");
    // One name token and nothing else: no blank, comment or line break around it either.
    auto tokens = lexer::Tokenize(newName);
    // A lone name gives two tokens, itself and the end of file. Comparing the text as well rejects
    // " x", whose token is only "x".
    const bool isName = tokens && tokens->size() == 2 && (*tokens)[0].Kind == lexer::IDENT &&
                        (*tokens)[1].Kind == lexer::EOF_ && tokens->Text((*tokens)[0]) == newName;
    if (!isName) {
        return replyError(id, kRefused,
                          support::Format("%q isn't a name: names are letters, digits and _, not "
                                          "starting with a digit, and not a keyword",
                                          newName));
    }
    renameTarget r = renamable(params);
    if (!r.reason.empty()) return replyError(id, kRefused, r.reason);
    std::string folder;
    std::set<std::string> open;
    {
        std::lock_guard<std::mutex> lock(mu);
        folder = root.empty() ? folderOf(r.requester) : root;
        for (const auto& [path, text] : docs) open.insert(path);
    }
    // Only files of the workspace, or open in the editor, are edited; a name whose uses
    // elsewhere would then go stale shows up below as a file that breaks.
    std::map<std::string, std::vector<occurrence>> groups;
    // The declaration is included, or it would keep the old name while its uses change.
    for (occurrence& o : r.ws.all(true, r.target)) {
        if (under(o.path, folder) || open.contains(o.path)) groups[o.path].push_back(std::move(o));
    }
    // The new texts exist only in memory, for the trial compile; the editor makes the real edits
    // from the reply.
    docMap changed;
    for (const auto& [path, list] : groups)
        changed[path] = replaceAll(r.ws.texts[path], list, newName);
    const std::vector<std::string> paths = files(r.requester);
    workspace after = analyze(paths, &changed);
    for (const std::string& path : paths) {
        // Only a file that compiled before and fails now stops the rename. One that was already
        // broken doesn't block it.
        if (r.ws.fails.contains(path) || !after.fails.contains(path)) continue;
        std::string msg = "renaming would break " + nameOf(path);
        if (auto it = after.texts.find(path); it != after.texts.end()) {
            // analyze() keeps only the failing path, so the file is compiled once more to get the
            // error's text. If that throws, the message ends with the file name.
            try {
                auto texts = std::make_shared<const docMap>(after.texts);
                ir::Analysis a =
                    Analyze(folderOf(path), nameOf(path), it->second, readerOver(texts));
                if (a.error) msg += ": " + a.error.Message();
            } catch (...) {
            }
        }
        return replyError(id, kRefused, msg);
    }
    json changes = json::object();
    for (const auto& [path, list] : groups) {
        json edits = json::array();
        for (const occurrence& o : list) {
            // Ranges come from the text before the rename, because the editor applies all edits of
            // a file against its original content.
            edits.push_back(
                {{"range", toJSON(span(r.ws.texts[path], o.pos, o.len))}, {"newText", newName}});
        }
        changes[pathURI(path)] = edits;
    }
    reply(id, {{"changes", changes}});
}

}  // namespace mivo::lsp
