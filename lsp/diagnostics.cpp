// Open documents, the check that runs after a pause in typing, and the diagnostics it
// publishes.
#include <algorithm>
#include <exception>

#include "lexer/errors.h"
#include "lexer/lexer.h"
#include "lsp/server.h"
#include "support/files.h"
#include "support/format.h"
#include "support/path.h"

namespace mivo::lsp {

namespace {

// Counted anew from each change, so steady typing keeps putting the check off.
constexpr auto kPause = std::chrono::milliseconds(150);

// Several open documents can import the same faulty file, and the check of each reports it again;
// dropping equal entries leaves one copy, in order of first arrival.
void appendNew(std::vector<diagnostic>& list, diagnostic d) {
    if (std::find(list.begin(), list.end(), d) == list.end()) list.push_back(std::move(d));
}

diagnostic at(std::string_view text, lexer::Pos pos, std::string msg) {
    return {pieceAt(text, pos), std::move(msg)};
}

// Severity 1 is the protocol's Error, the one level used here.
json toJSON(const diagnostic& d) {
    return {{"range", lsp::toJSON(d.Range)},
            {"severity", 1},
            {"source", "mivo"},
            {"message", d.Message}};
}

// What a fault of the compiler leaves of a check: one diagnostic that says so.
result failed(const std::string& path, const std::string& fault) {
    result r;
    r.diags[path].push_back(
        {{}, support::Format("the compiler failed on this file: %v (please report it)", fault)});
    return r;
}

}  // namespace

bool diagnostic::operator==(const diagnostic& o) const {
    return Range.Start.Line == o.Range.Start.Line &&
           Range.Start.Character == o.Range.Start.Character && Range.End.Line == o.Range.End.Line &&
           Range.End.Character == o.Range.End.Character && Message == o.Message;
}

std::string folderOf(const std::string& path) {
    return support::PathDir(path);
}

std::string nameOf(const std::string& path) {
    return std::string(support::PathBase(path));
}

std::string modulePath(const std::string& folder, const std::string& moduleName) {
    // Names like "lib/../lib/a.mivo" come from import paths as written; cleaned, one file
    // has one path whichever way it was reached.
    return support::CleanPath(support::JoinPath(folder, moduleName));
}

// Text held in an open document wins over the file on disk, so a check sees unsaved edits in
// imported files too. The lambda shares ownership of the snapshot, so the map lives as long as the
// reader does.
ReadFunc readerOver(std::shared_ptr<const docMap> docs) {
    return [docs](const std::string& path) -> support::Result<std::string> {
        if (auto it = docs->find(support::CleanPath(path)); it != docs->end()) return it->second;
        return support::ReadFile(path);
    };
}

// Looks for an import keyword followed by a string that resolves to importedPath. In /w/a.mivo,
// import "lib/b" becomes lib/b.mivo and then /w/lib/b.mivo. When no import matches, as with a file
// reached only through another import, the first import stands in for it; text without imports, or
// that does not tokenize, gives 1:1.
lexer::Pos importPos(std::string_view text, const std::string& docPath,
                     const std::string& importedPath) {
    auto tokens = lexer::Tokenize(text);
    if (!tokens) return {1, 1};
    const auto& ts = tokens.value();
    const std::string folder = folderOf(docPath);
    const std::string want = support::CleanPath(importedPath);
    std::optional<lexer::Pos> first;
    // Written as k + 1 < size because size() - 1 would wrap around on an empty list.
    for (size_t k = 0; k + 1 < ts.size(); k++) {
        if (ts[k].Kind != lexer::IMPORT || ts[k + 1].Kind != lexer::STRING) continue;
        std::string p(ts.Text(ts[k + 1]));
        if (!p.ends_with(".mivo")) p += ".mivo";
        if (modulePath(folder, p) == want) return ts[k + 1].Pos();
        if (!first) first = ts[k + 1].Pos();
    }
    return first.value_or(lexer::Pos{1, 1});
}

// Analyzes one document against the snapshot, gathering its references and its diagnostics keyed
// by file path, which may include files other than the document. An exception replaces everything
// gathered so far with a single diagnostic, so it does not reach the checking thread.
result check(const std::string& path, const std::string& text,
             std::shared_ptr<const docMap> snapshot) {
    result r;
    const std::string folder = folderOf(path);
    try {
        ir::Analysis a = Analyze(folder, nameOf(path), text, readerOver(snapshot));
        const ir::Program& prog = a.program;
        const bool compiled = !prog.Files.empty();
        if (compiled) {
            r.compiled = true;
            // The document itself is taken to be the last entry of Files; references located in
            // other files are skipped.
            const int64_t self = static_cast<int64_t>(prog.Files.size()) - 1;
            const auto lines = splitLines(text);
            for (const ir::Ref& ref : prog.Refs) {
                if (ref.File != self) continue;
                symbol s;
                s.pos = ref.Pos;
                s.len = ref.Len;
                // Lines and columns count from 1: Col 5 with Len 3 takes runes 4 to 6. The start
                // is clamped to the line's length because substr throws beyond it, while a count
                // that is too long is simply cut. A line outside the text leaves the name empty.
                if (ref.Pos.Line >= 1 && ref.Pos.Line <= static_cast<int64_t>(lines.size())) {
                    const std::u32string rs =
                        lineRunes(lines[static_cast<size_t>(ref.Pos.Line - 1)]);
                    const size_t from = std::min<size_t>(
                        static_cast<size_t>(std::max<int64_t>(ref.Pos.Col - 1, 0)), rs.size());
                    s.name = rs.substr(from, static_cast<size_t>(std::max<int64_t>(ref.Len, 0)));
                }
                // An index outside Files, such as a negative one, leaves defPath empty.
                if (ref.DefFile >= 0 && ref.DefFile < static_cast<int64_t>(prog.Files.size())) {
                    s.defPath = modulePath(folder, prog.Files[static_cast<size_t>(ref.DefFile)]);
                }
                s.def = ref.Def;
                s.info = ref.Info;
                r.symbols.push_back(std::move(s));
            }
        }
        std::vector<support::Error> errors;
        // The program's own list comes first, since it can hold several errors; the single a.error
        // counts only when that list is not used.
        if (compiled && !prog.Errors.empty()) {
            errors = prog.Errors;
        } else if (a.error) {
            errors.push_back(a.error);
        }
        for (const support::Error& err : errors) {
            // A fault in an imported file is shown twice: at its own place in that file, and at
            // the import in this document that leads to it.
            if (const auto* fe = err.As<lexer::FileError>(); fe && fe->Inner()) {
                const std::string other = modulePath(folder, fe->File);
                std::optional<std::string> otherText;
                // Same order as readerOver, open text before disk, so the range is worked out on
                // the text that was analyzed. If neither can be had, only the diagnostic at the
                // import remains.
                if (auto it = snapshot->find(other); it != snapshot->end()) {
                    otherText = it->second;
                } else if (auto read = support::ReadFile(other)) {
                    otherText = std::move(read).value();
                }
                if (otherText) {
                    appendNew(r.diags[other], at(*otherText, fe->Inner()->Pos, fe->Inner()->Msg));
                }
                appendNew(r.diags[path], at(text, importPos(text, path, other), fe->Message()));
            } else if (const auto* e = err.As<lexer::Error>()) {
                appendNew(r.diags[path], at(text, e->Pos, e->Msg));
            } else {
                // An error without a position goes to the start of the document.
                appendNew(r.diags[path], at(text, {1, 1}, err.Message()));
            }
        }
    } catch (const std::exception& e) {
        r = failed(path, e.what());
    } catch (...) {
        r = failed(path, "an unknown fault");
    }
    return r;
}

void Server::setDoc(const std::string& uri, const std::string& text, bool open) {
    auto path = uriPath(uri);
    if (!path) return;
    {
        std::lock_guard<std::mutex> lock(mu);
        if (open) {
            docs[*path] = text;
        } else {
            docs.erase(*path);
            symbols.erase(*path);
        }
    }
    // Called after the block above has released mu, because later locks it again and a std::mutex
    // cannot be locked twice by one thread.
    later();
}

void Server::later() {
    std::lock_guard<std::mutex> lock(mu);
    pending = true;
    due = std::chrono::steady_clock::now() + kPause;
    wake.notify_all();
}

// One check at a time, on one thread: events during a check leave exactly one more check
// due, so diagnostics of an older text never come after those of a newer one.
void Server::checkLoop() {
    std::unique_lock<std::mutex> lock(mu);
    for (;;) {
        wake.wait(lock, [this] { return stopping || pending; });
        if (stopping) return;
        while (!stopping && std::chrono::steady_clock::now() < due) wake.wait_until(lock, due);
        if (stopping) return;
        // Cleared before the lock is released, so a change that arrives during the check sets it
        // again and gets its own round.
        pending = false;
        // checkAll locks mu itself, and changes can be recorded while it runs.
        lock.unlock();
        checkAll();
        lock.lock();
    }
}

void Server::stopChecks() {
    {
        // Setting the flag under the lock keeps the wake-up from falling between the loop's test
        // and its wait. A check already running is finished before join returns.
        std::lock_guard<std::mutex> lock(mu);
        stopping = true;
        wake.notify_all();
    }
    if (checker.joinable()) checker.join();
}

void Server::checkAll() {
    auto snap = snapshot();
    std::map<std::string, std::vector<diagnostic>> merged;
    std::map<std::string, std::vector<symbol>> kept;
    for (const auto& [path, text] : *snap) {
        result r = check(path, text, snap);
        for (auto& [file, list] : r.diags) {
            // An entry in merged means the file has something to show, so an empty list must not
            // create one.
            if (list.empty()) continue;
            auto& into = merged[file];
            for (auto& d : list) appendNew(into, std::move(d));
        }
        // A document that did not compile keeps the symbols of its last good check.
        if (r.compiled) kept[path] = std::move(r.symbols);
    }
    std::lock_guard<std::mutex> lock(mu);
    for (auto& [path, list] : kept) {
        // A document closed during the check must not get its symbols back.
        if (docs.contains(path)) symbols[path] = std::move(list);
    }
    // Clients keep a file's diagnostics until a new list replaces them, so a file that had some
    // last round and has none now is sent an empty list.
    for (auto it = published.begin(); it != published.end();) {
        if (merged.contains(*it)) {
            ++it;
            continue;
        }
        notify("textDocument/publishDiagnostics",
               {{"uri", pathURI(*it)}, {"diagnostics", json::array()}});
        it = published.erase(it);
    }
    for (auto& [file, list] : merged) {
        // Stable, so diagnostics with the same start stay in the order they were found.
        std::stable_sort(list.begin(), list.end(), [](const diagnostic& a, const diagnostic& b) {
            if (a.Range.Start.Line != b.Range.Start.Line) {
                return a.Range.Start.Line < b.Range.Start.Line;
            }
            return a.Range.Start.Character < b.Range.Start.Character;
        });
        json arr = json::array();
        for (const diagnostic& d : list) arr.push_back(toJSON(d));
        notify("textDocument/publishDiagnostics", {{"uri", pathURI(file)}, {"diagnostics", arr}});
        published.insert(file);
    }
}

// The copy lets a whole round of checks read one consistent state without holding mu.
std::shared_ptr<const docMap> Server::snapshot() {
    std::lock_guard<std::mutex> lock(mu);
    return std::make_shared<const docMap>(docs);
}

}  // namespace mivo::lsp
