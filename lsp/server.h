#pragma once
// The language server's shared state and the pieces its handlers share: the message record,
// the conversions between the editor's positions and the compiler's, and the check of open
// documents. One Server per run of Serve.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "doc/doc.h"
#include "ir/compile.h"
#include "lexer/token.h"
#include "lsp/framing.h"
#include "mivo/frontend.h"

namespace mivo::lsp {

using json = nlohmann::json;

// One message in either direction. A request has an id; a notification has none.
struct message {
    std::optional<json> ID;
    std::string Method;
    json Params;  // null when absent
};

// A message read from a frame body; an empty message (no id, no method) when the body is not
// a JSON message of the right shape, or nests deeper than the server follows.
message decodeMessage(std::string_view body);

// The member of an object whose name matches without regard to case; null when there is none
// or the value is no object.
const json* member(const json& obj, std::string_view name);
// A member's text, number or flag; empty, 0 or false when it is missing or of another type.
std::string textOf(const json& obj, std::string_view name);
bool flagOf(const json& obj, std::string_view name);

// ---- Positions, ranges and URIs (positions.cpp)

struct position {
    int64_t Line = 0;
    int64_t Character = 0;
};
struct rng {
    position Start, End;
};
json toJSON(const rng& r);

// The text's lines, split at line feeds only (a lone carriage return is a blank to the lexer,
// so it is one more character of its line here too); each line keeps a carriage return that
// ends it.
std::vector<std::string_view> splitLines(std::string_view text);
// A line without the carriage return that ends it, as code points.
std::u32string lineRunes(std::string_view line);
std::u32string runes(std::string_view text);
std::string utf8(std::u32string_view runes);
// UTF-16 code units of a run of code points.
int64_t units(std::u32string_view runes);
bool wordChar(char32_t c);

std::optional<std::string> uriPath(std::string_view uri);
std::string pathURI(std::string_view path);
// The range of the token-sized piece of text at a compiler position.
rng pieceAt(std::string_view text, lexer::Pos pos);
// The exact range of a name of known length.
rng span(std::string_view text, lexer::Pos pos, int64_t len);
// Whether the path lies inside the folder (or is it).
bool under(std::string_view path, std::string_view folder);

// ---- Documents and diagnostics

struct diagnostic {
    rng Range;
    std::string Message;
    bool operator==(const diagnostic& o) const;
};

// A navigation record of an open document: a name, where it is declared and its hover text.
struct symbol {
    lexer::Pos pos;
    int64_t len = 0;
    std::u32string name;  // the name as the checked text held it
    std::string defPath;  // empty: nothing to jump to
    lexer::Pos def;
    std::string info;
};

struct result {
    std::map<std::string, std::vector<diagnostic>> diags;
    std::vector<symbol> symbols;
    bool compiled = false;
};

using docMap = std::map<std::string, std::string>;

// Reads a file for the compiler: the open document's text, else the disk.
ReadFunc readerOver(std::shared_ptr<const docMap> docs);
result check(const std::string& path, const std::string& text,
             std::shared_ptr<const docMap> snapshot);
lexer::Pos importPos(std::string_view text, const std::string& docPath,
                     const std::string& importedPath);
// The folder and file name of a document's path, for the compiler's entries.
std::string folderOf(const std::string& path);
std::string nameOf(const std::string& path);
// The path of a module of a compilation, from the folder of the file it was compiled for.
std::string modulePath(const std::string& folder, const std::string& moduleName);

// ---- The workspace (refs.cpp)

struct occurrence {
    std::string path;
    lexer::Pos pos;
    int64_t len = 0;
    std::string defPath;
    lexer::Pos def;
    std::string info;
    bool sameThing(const occurrence& o) const {
        return !defPath.empty() && defPath == o.defPath && def == o.def;
    }
};

struct workspace {
    std::map<std::string, std::string> texts;
    std::vector<occurrence> names;
    std::set<std::string> fails;
    const occurrence* at(const std::string& path, lexer::Pos pos) const;
    std::vector<occurrence> all(bool withDeclaration, const occurrence& target) const;
};

// The most files one request looks at, open documents included.
constexpr size_t kMaxWorkspaceFiles = 2000;
// The .mivo files under a folder in byte order, at most `limit`, without following links to
// folders and without folders named "node_modules" or beginning with ".".
std::vector<std::string> walkFolder(const std::string& root, size_t limit);
std::string replaceAll(std::string_view text, std::vector<occurrence> list,
                       std::string_view newName);

// ---- Signature help (signature.cpp)

struct call {
    std::u32string name;
    size_t line = 0;
    size_t start = 0;
    int64_t commas = 0;
    int64_t open = 0;
    size_t endLine = 0;  // the line of the call's closing parenthesis, or the cursor's line
};
std::optional<call> callAt(const std::vector<std::string_view>& lines, size_t line, size_t col);
std::optional<std::string> signatureOf(const std::string& name, const std::string& kind,
                                       const std::string& detail);
json sigHelp(const std::string& header, int64_t active);

// ---- The server

class Server {
  public:
    Server(std::FILE* input, std::FILE* output);
    ~Server();
    bool run();

    // Sends one whole frame; a closed output only loses it.
    void write(json msg);
    void notify(const std::string& method, json params);
    void reply(const json& id, json result);
    void replyError(const json& id, int code, const std::string& text);
    void handle(const message& m);

    // Documents and diagnostics (diagnostics.cpp)
    void setDoc(const std::string& uri, const std::string& text, bool open);
    void later();
    void checkAll();
    void checkLoop();
    void stopChecks();

    // Position requests
    struct placed {
        std::string path;
        std::string text;
        lexer::Pos pos;
    };
    std::optional<placed> place(const json& params);
    std::optional<symbol> symbolAt(const std::string& path, lexer::Pos pos);
    std::shared_ptr<const docMap> snapshot();
    json hover(const json& params);
    json definition(const json& params);
    json completion(const json& params);
    json signatureHelp(const json& params);
    std::optional<std::pair<std::string, bool>> manualBrief(const std::string& word);

    // Workspace (refs.cpp)
    std::vector<std::string> files(const std::string& requester);
    workspace analyze(const std::vector<std::string>& paths, const docMap* replace);
    json references(const json& params);
    struct renameTarget {
        workspace ws;
        occurrence target;
        std::string reason;
        std::string requester;
    };
    renameTarget renamable(const json& params);
    void prepareRename(const json& id, const json& params);
    void rename(const json& id, const json& params);

    FrameReader in;
    std::FILE* out;

    std::mutex mu;  // guards everything below up to writeMu
    std::string root;
    docMap docs;
    std::map<std::string, std::vector<symbol>> symbols;
    std::set<std::string> published;
    // The check: one thread that runs one check at a time, due 150 ms after the last event.
    std::condition_variable wake;
    bool pending = false;
    bool stopping = false;
    std::chrono::steady_clock::time_point due;
    std::thread checker;

    std::mutex writeMu;
    bool shutdown = false;

    std::once_flag manualOnce;
    std::unique_ptr<doc::Manual> manual;
};

// The completion items at a position, or none; a fault of the compiler gives none.
std::optional<ir::Completion> complete(const std::string& path, const std::string& text,
                                       const ReadFunc& read, lexer::Pos at);

}  // namespace mivo::lsp
