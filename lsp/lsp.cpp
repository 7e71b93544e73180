// The server's shell: messages, the method table, "initialize", "shutdown" and "exit".
#include "lsp/lsp.h"

#include <csignal>
#include <exception>

#include "lsp/server.h"

namespace mivo::lsp {

namespace {

// Deeper JSON than any message of the protocol needs is refused before it is parsed, so no
// part of the server ever walks a tree of unbounded depth.
constexpr int kMaxDepth = 64;

// Counts open brackets in the raw bytes, without building a tree. Depth 64 passes and the 65th
// open bracket is refused. It does not check that brackets match: a malformed body is left to the
// parser.
bool tooDeep(std::string_view body) {
    int depth = 0;
    bool inString = false;
    for (size_t k = 0; k < body.size(); k++) {
        const char c = body[k];
        if (inString) {
            if (c == '\\') {
                // Skips the escaped character, so \" does not end the string and expose the
                // brackets that follow.
                k++;
            } else if (c == '"') {
                inString = false;
            }
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > kMaxDepth) return true;
        } else if (c == ']' || c == '}') {
            depth--;
        }
    }
    return false;
}

// What is promised here must match the method table in handle(). Change kind 1 asks the editor for
// the full text on every change, which didChange relies on.
json capabilities() {
    return {
        {"capabilities",
         {
             {"textDocumentSync", {{"openClose", true}, {"change", 1}, {"save", json::object()}}},
             {"hoverProvider", true},
             {"definitionProvider", true},
             {"completionProvider", {{"triggerCharacters", json::array({"."})}}},
             {"referencesProvider", true},
             {"signatureHelpProvider",
              {{"triggerCharacters", json::array({"(", ","})},
               {"retriggerCharacters", json::array({")"})}}},
             {"renameProvider", {{"prepareProvider", true}}},
         }},
        {"serverInfo", {{"name", "mivo"}, {"version", "0.1"}}},
    };
}

}  // namespace

// An exact name wins over one that differs in case. The pointer leads into obj, so obj must
// outlive it. A value that is no object gives null, as a missing member does.
const json* member(const json& obj, std::string_view name) {
    if (!obj.is_object()) return nullptr;
    if (auto it = obj.find(name); it != obj.end()) return &*it;
    for (auto it = obj.begin(); it != obj.end(); ++it) {
        if (EqualFold(it.key(), name)) return &it.value();
    }
    return nullptr;
}

// A missing member and one of another type both read as an empty string.
std::string textOf(const json& obj, std::string_view name) {
    const json* v = member(obj, name);
    return v && v->is_string() ? v->get<std::string>() : std::string();
}

// Only a JSON true counts; a number or a string reads as false.
bool flagOf(const json& obj, std::string_view name) {
    const json* v = member(obj, name);
    return v && v->is_boolean() && v->get<bool>();
}

// A body that is too deep, no JSON, no object, or has a method that is no string gives an empty
// message, which handle() drops.
message decodeMessage(std::string_view body) {
    message m;
    if (tooDeep(body)) return m;
    // With exceptions turned off, a parse error comes back as a discarded value, tested on the
    // next line.
    json j = json::parse(body, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return m;
    const json* method = member(j, "method");
    if (method && !method->is_string()) return m;
    // Set only after the method has been checked, so a refused message carries no id and gets no
    // reply. The id is kept as it came, whatever its type, for the reply to repeat.
    if (auto it = j.find("id"); it != j.end()) m.ID = *it;
    if (method) m.Method = method->get<std::string>();
    if (auto it = j.find("params"); it != j.end()) m.Params = *it;
    return m;
}

// The checking thread starts in the body, when the members have been initialized, because its loop
// uses this object at once.
Server::Server(std::FILE* input, std::FILE* output) : in(input), out(output) {
    checker = std::thread([this] { checkLoop(); });
}

// Serve() has normally called stopChecks() already, so that call must bear being repeated. It is
// needed here too for when run() is left by an exception.
Server::~Server() {
    stopChecks();
}

// Takes the message by value in order to add the version member. The text is built before the lock
// is taken.
void Server::write(json msg) {
    msg["jsonrpc"] = "2.0";
    // Texts read from disk may hold bytes that are no UTF-8; they go out replaced.
    const std::string body = msg.dump(-1, ' ', false, json::error_handler_t::replace);
    // Keeps header and body together when two threads write at once; a frame broken up by another
    // would lose the editor its place in the stream.
    std::lock_guard<std::mutex> lock(writeMu);
    // The length counts the bytes of the finished body, after any replacement, not its characters.
    std::fprintf(out, "Content-Length: %zu\r\n\r\n", body.size());
    std::fwrite(body.data(), 1, body.size(), out);
    // Without the flush a reply could sit in the buffer while the editor waits for it.
    std::fflush(out);
}

void Server::notify(const std::string& method, json params) {
    write({{"method", method}, {"params", std::move(params)}});
}

// A null result is sent like any other: it is how "nothing found" is answered.
void Server::reply(const json& id, json result) {
    write({{"id", id}, {"result", std::move(result)}});
}

void Server::replyError(const json& id, int code, const std::string& text) {
    write({{"id", id}, {"error", {{"code", code}, {"message", text}}}});
}

// Document notifications come first and return without a reply. Past them, a message without an id
// or a method is dropped, and the rest are requests that get an answer.
void Server::handle(const message& m) {
    const std::string& method = m.Method;
    const json& p = m.Params;
    const bool request = m.ID.has_value();
    // Params that do not decode leave the documents as they are.
    if (method == "textDocument/didOpen") {
        const json* d = member(p, "textDocument");
        const json* text = d ? member(*d, "text") : nullptr;
        if (text && text->is_string()) setDoc(textOf(*d, "uri"), text->get<std::string>(), true);
        return;
    }
    if (method == "textDocument/didChange") {
        const json* d = member(p, "textDocument");
        const json* changes = member(p, "contentChanges");
        if (!d || !changes || !changes->is_array() || changes->empty()) return;
        // The editor sends the whole text with each change, so the last entry alone gives the
        // final state.
        const json* text = member(changes->back(), "text");
        if (text && text->is_string()) setDoc(textOf(*d, "uri"), text->get<std::string>(), true);
        return;
    }
    if (method == "textDocument/didClose") {
        if (const json* d = member(p, "textDocument")) setDoc(textOf(*d, "uri"), "", false);
        return;
    }
    if (method == "textDocument/didSave") {
        later();
        return;
    }
    if (!request || method.empty()) return;
    const json& id = *m.ID;
    if (method == "initialize") {
        std::string uri = textOf(p, "rootUri");
        // The first workspace folder takes precedence over rootUri. If the chosen URI names no
        // file path, root stays as it was.
        if (const json* folders = member(p, "workspaceFolders");
            folders && folders->is_array() && !folders->empty()) {
            uri = textOf(folders->front(), "uri");
        }
        if (auto path = uriPath(uri)) {
            std::lock_guard<std::mutex> lock(mu);
            root = *path;
        }
        reply(id, capabilities());
    } else if (method == "shutdown") {
        // Only notes the request and answers it; the loop goes on until exit or the end of input,
        // and run() then returns this flag.
        shutdown = true;
        reply(id, nullptr);
    } else if (method == "textDocument/hover") {
        reply(id, hover(p));
    } else if (method == "textDocument/definition") {
        reply(id, definition(p));
    } else if (method == "textDocument/completion") {
        reply(id, completion(p));
    } else if (method == "textDocument/references") {
        reply(id, references(p));
    } else if (method == "textDocument/signatureHelp") {
        reply(id, signatureHelp(p));
    } else if (method == "textDocument/prepareRename") {
        // Gets the id in place of returning a result, so no reply is sent from this branch; rename
        // below works the same way.
        prepareRename(id, p);
    } else if (method == "textDocument/rename") {
        rename(id, p);
    } else {
        // The code is JSON-RPC's "method not found".
        replyError(id, -32601, "mivo lsp can't do " + method + " yet");
    }
}

bool Server::run() {
    for (;;) {
        auto body = in.Next();
        // A frame that can't be read ends the loop, as the end of input does.
        if (!body) break;
        const message m = decodeMessage(body.value());
        // Ends the loop whether or not a shutdown came first; only the returned flag tells the two
        // apart.
        if (m.Method == "exit") break;
        // Each message is handled on its own: whatever one of them does wrong ends with it,
        // and a request still gets its answer.
        try {
            handle(m);
        } catch (const std::exception& e) {
            // The code is JSON-RPC's "internal error". A failed notification has no id and so
            // stays silent.
            if (m.ID) replyError(*m.ID, -32603, std::string("mivo lsp failed: ") + e.what());
        } catch (...) {
            if (m.ID) replyError(*m.ID, -32603, "mivo lsp failed");
        }
    }
    return shutdown;
}

bool Serve(std::FILE* input, std::FILE* output) {
    // An editor that went away closes the output: a reply is then lost, not the process.
    std::signal(SIGPIPE, SIG_IGN);
    Server server(input, output);
    const bool result = server.run();
    // The checking thread is stopped while the server and its output are still in place.
    server.stopChecks();
    return result;
}

}  // namespace mivo::lsp
