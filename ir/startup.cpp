#include "ir/startup.h"

#include <atomic>

namespace mivo::ir {

namespace {

struct ModuleDetails {
    const char* module;
    std::vector<const char*> details;
};

// Every item is a function; its name is the word between "module." and "(" of its detail.
const ModuleDetails kModuleDetails[] = {
    {"date", {"date.now(): date", "date.parse(text: str): date"}},
    {"time", {"time.now(): time", "time.parse(text: str): time"}},
    {"datetime",
     {"datetime.now(): datetime", "datetime.utc(): datetime",
      "datetime.parse(text: str): datetime"}},
    {"tcp",
     {"tcp.connect(host: str, port: int[, seconds: float]): tcp",
      "tcp.listen([host: str,] port: int): tcp.listener",
      "tcp.serve([host: str,] port: int, handler: fn(tcp)[, limit: int]) / "
      "tcp.serve(listener: tcp.listener, handler: fn(tcp)[, limit: int])"}},
    {"crypto",
     {"crypto.md5(data[, key]): str", "crypto.sha1(data[, key]): str",
      "crypto.sha224(data[, key]): str", "crypto.sha256(data[, key]): str",
      "crypto.sha384(data[, key]): str", "crypto.sha512(data[, key]): str",
      "crypto.crc32(data): int (a checksum, as zip and gzip use)", "crypto.random(n: int): str",
      "crypto.equal(a, b): bool", "crypto.password(password: str): str",
      "crypto.verify(password: str, hash: str): bool"}},
    {"random",
     {"random.int(min: int, max: int): int", "random.float([min: float, max: float]): float",
      "random.bool([chance: float]): bool", "random.pick(list): an element", "random.shuffle(list)",
      "random.sample(list, n: int): list", "random.seed(seed: int)"}},
    {"env",
     {"env.get(name: str[, default]): str (or the default's type)", "env.has(name: str): bool",
      "env.set(name: str, value: str)", "env.unset(name: str)", "env.load(path: str)",
      "env.all(): {str: str}", "env.os(): str, the system: \"windows\", \"linux\" or \"macos\""}},
    {"shell", {"shell.start(program and arguments: [str]): process, running beside the program"}},
    {"stdout", {"stdout.write(text: str): the text, without a line break after it"}},
    {"stderr", {"stderr.write(text: str): the text, to the error output"}},
    {"file", {"file.this(): file (the .mivo file this is written in)"}},
    {"html",
     {"html.parse(text: str): html, the document",
      "html.load(f: file): html, the document in the file",
      "html.make(name: str): html, a new element"}},
    {"uuid", {"uuid.v4(): str", "uuid.v7(): str", "uuid.valid(text: str): bool"}},
    {"http",
     {"http.get(path: str, handler): http.route", "http.post(path: str, handler): http.route",
      "http.put(path: str, handler): http.route", "http.patch(path: str, handler): http.route",
      "http.delete(path: str, handler): http.route",
      "http.events(path: str, handler: fn(http.request, http.stream)): http.route",
      "http.websocket(path: str, handler: fn(http.request, http.socket)): http.route",
      "http.text(text: str): http.response", "http.html(page: str): http.response",
      "http.escape(text: str): str", "http.file(path: str): http.response",
      "http.bytes(data: [byte], kind: str = \"application/octet-stream\"): http.response",
      "http.json(value: json): http.response", "http.status(status: int, text: str): http.response",
      "http.redirect(url: str): http.response", "http.serve(port: int, routes: [http.route])"}},
    {"db", {"db.open(driver: db.driver): db", "db.fail(message: str)", "db.quote(text: str): str"}},
};

const char* const kReservedNames[] = {
    "int",     "byte",   "bool",  "str",       "float",  "true",  "false",  "print",  "len",
    "remove",  "has",    "union", "intersect", "diff",   "error", "nil",    "prompt", "flag",
    "file",    "folder", "free",  "convert",   "json",   "null",  "self",   "wait",   "spawn",
    "fill",    "date",   "time",  "datetime",  "buffer", "tcp",   "handle", "http",   "grpc",
    "crypto",  "random", "env",   "uuid",      "db",     "shell", "schema", "stdout", "stderr",
    "process", "vec",    "html",  "qmat"};
static_assert(std::size(kReservedNames) == 49);

// The steps run in this order and no other: the first composite types of every process come
// from steps 19 and 20, so no earlier step may intern a type. Steps whose tables belong to the
// expression compiler and the library lowering are filled in here by those parts as they land.
StartupTables* build() {
    auto* t = new StartupTables;
    // 1. The comparison operators of assert.
    t->AssertOps = {"==", "!=", "<", "<=", ">", ">="};
    // 2. Encoding and decoding method names.
    // 3. The compression module's method table.
    // 4. The compression methods open to programs.
    t->OpenCompression = {"gzip", "gunzip", "deflate", "inflate"};
    // 5. Date parts, units of date arithmetic and their singulars and plurals.
    // 6. The reserved names.
    for (const char* name : kReservedNames) {
        t->ReservedNames.emplace_back(name);
        t->Reserved.emplace(name);
    }
    // 7. Arithmetic, bitwise and comparison operators to their opcodes.
    // 8. Integer opcodes to their float opcodes.
    // 9. The methods of open file handles.
    // 10. The library modules' source texts.
    // 11. Internal primitives that share one opcode.
    // 12. TLS slot sub-operations.
    // 13. JSON kind names.
    // 14. List method templates.
    // 15. The templates of map and filter.
    // 16. The completion items of the built-in modules.
    for (const ModuleDetails& m : kModuleDetails) {
        std::vector<Item>& items = t->ModuleItems[m.module];
        for (const char* detail : m.details) {
            const std::string_view d = detail;
            const size_t dot = d.find('.');
            const size_t paren = d.find('(', dot);
            items.push_back(
                Item{std::string(d.substr(dot + 1, paren - dot - 1)), "function", std::string(d)});
        }
        t->ModuleNames.emplace_back(m.module);
    }
    // 17. Hidden field names of library objs.
    // 18. The basic type names.
    for (int64_t i = 0; i < kBasicTypes; i++) t->BasicTypes.emplace(kBasicNames[i], i);
    // 19. The string-method table: split and chars give lists of str, the first composite type.
    t->StrList = ListOf(TypeStr);
    // 20. The internal primitives: __mont, __addm and __subm take lists of int, the second.
    t->IntList = ListOf(TypeInt);
    // 21. The vec methods.
    return t;
}

thread_local bool building = false;
std::atomic<bool> built{false};

}  // namespace

bool StartupTables::IsReserved(std::string_view name) const {
    return Reserved.contains(std::string(name));
}

Type StartupTables::Basic(std::string_view name) const {
    const auto it = BasicTypes.find(std::string(name));
    return it == BasicTypes.end() ? NoType : it->second;
}

const std::vector<Item>* StartupTables::Items(std::string_view module) const {
    const auto it = ModuleItems.find(std::string(module));
    return it == ModuleItems.end() ? nullptr : &it->second;
}

const StartupTables& Startup() {
    static const StartupTables* tables = [] {
        building = true;
        StartupTables* t = build();
        building = false;
        built.store(true, std::memory_order_release);
        return t;
    }();
    return *tables;
}

void EnsureStartup() {
    if (!built.load(std::memory_order_acquire) && !building) Startup();
}

namespace {
// Builds the tables before main runs.
[[maybe_unused]] const StartupTables& kBuiltAtStart = Startup();
}  // namespace

}  // namespace mivo::ir
