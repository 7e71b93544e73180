// The built-in type names of library objs over a table of small stand-in texts: which names
// resolve, the errors of the others, the display names, opaque objs, and the shield around
// their methods.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ir/library.h"
#include "ir/testing.h"

namespace mivo::ir {
namespace {

// Rows pair a module file with a text that holds just enough for the names to resolve, so a test
// doesn't depend on what the real library says. The gaps matter too: there is no row for db or
// qmat, which the "isn't available yet" cases rely on, and html has a __kids method so that a test
// can see it left out of a method list.
const LibraryTable kStandIns = {
    {"net.mivo",
     "pub obj listener {\n    handle: int = -1\n    number: int = 0\n    fn port(): int {\n"
     "        return self.number\n    }\n    fn fail() {\n        __fail(14, \"closed\")\n    "
     "}\n}\n",
     {}},
    {"http.mivo",
     "pub obj client {\n    url: str = \"\"\n    fn get(): str {\n        return self.url\n    }\n"
     "    fn send() {\n    }\n}\n"
     "pub obj request {\n    path: str = \"\"\n}\npub obj response {\n    body: str = \"\"\n}\n"
     "pub obj stream {\n    n: int = 0\n}\npub obj grpc_conn {\n    n: int = 0\n}\n"
     "pub obj grpc_reflect {\n    n: int = 0\n}\n",
     {}},
    {"html.mivo",
     "pub obj htmlnode {\n    tag: str = \"\"\n    fn text(): str {\n        return self.tag\n"
     "    }\n    fn find(s: str): str {\n        return s\n    }\n    fn __kids(): int {\n"
     "        return 0\n    }\n}\n",
     {}},
};

LibraryCompile compile(const std::string& text, const LibraryTable& table = kStandIns) {
    LibrarySetup setup;
    // The setup borrows the table by address, so the table has to live at least until
    // CompileWithLibrary is done.
    setup.table = &table;
    auto parsed = testing::ParseModules({{"main.mivo", text}});
    EXPECT_TRUE(parsed.ok()) << parsed.error().Message();
    return CompileWithLibrary(setup,
                              parsed.ok() ? std::move(parsed).value() : std::vector<Module>{});
}

TEST(BuiltinObjs, NamesResolveToTheLibraryObjAndBringItsModuleIn) {
    struct Case {
        std::string program;
        std::vector<std::string> files;
    } cases[] = {
        {"fn f(x: tcp.listener) {\n}\n", {"net.mivo", "main.mivo"}},
        {"x: ?http = nil\nprint(x == nil)\n", {"http.mivo", "main.mivo"}},
        {"fn f(r: http.request): http.response {\n    return http.response{}\n}\n",
         {"http.mivo", "main.mivo"}},
        {"fn f(xs: [grpc.conn], m: {str: html}) {\n}\n", {"http.mivo", "html.mivo", "main.mivo"}},
    };
    // The last row uses two library modules at once, with the names nested in a list and in a map,
    // so resolving has to reach inside element and value types.
    for (const Case& c : cases) {
        LibraryCompile r = compile(c.program);
        // ASSERT, since the next check reads the result's Files, which a failed compile doesn't
        // have.
        ASSERT_TRUE(r.result.ok()) << c.program << r.result.error().Message();
        // The whole list is compared: a library module that isn't needed, or one placed after
        // main.mivo, fails the row just as a missing one does.
        EXPECT_EQ(r.result->Files, c.files) << c.program;
    }
}

// The assignments carry the check: h and m are plain functions, and a and b accept them only if
// http.handler and http.middleware stand for the same function types as written out in their
// signatures. Calling b with a, and next inside m, shows that such values can be called as well. c
// is only ever nil, so for http.streamer the check is that the name resolves.
TEST(BuiltinObjs, HandlerTypesAreTheSameFunctionTypesAsNamedFunctions) {
    LibraryCompile r = compile(
        "fn h(req: http.request): http.response {\n    return http.response{}\n}\n"
        "fn m(req: http.request, next: http.handler): http.response {\n    return next(req)\n}\n"
        "a: http.handler = h\nb: http.middleware = m\nc: ?http.streamer = nil\n"
        "print(b(http.request{}, a).body == \"\")\n");
    ASSERT_TRUE(r.result.ok()) << r.result.error().Message();
}

// Each message is compared whole, with its position. In "fn f(c: tcp.conn)" the type starts at
// column 9, so the error is at 1:9; in "x: [qmat] = []" it is at 1:5, inside the bracket.
TEST(BuiltinObjs, WrongNamesAndMissingModules) {
    const LibraryTable none = {};
    struct Case {
        std::string program;
        const LibraryTable* table;
        std::string want;
    } cases[] = {
        {"fn f(c: tcp.conn) {\n}\n", &kStandIns,
         "1:9: unknown type tcp.conn (tcp.listener is the type of tcp.listen's)"},
        {"fn f(c: grpc.reflect) {\n}\n", &kStandIns,
         "1:9: unknown type grpc.reflect (the gRPC types are grpc.conn, grpc.reader, "
         "grpc.sender, grpc.pipe and grpc.health)"},
        {"fn f(c: http.client) {\n}\n", &kStandIns,
         "1:9: unknown type http.client (the HTTP types are http, http.request, "
         "http.response, http.route, http.server, http.handler, http.middleware, http.upload, "
         "http.session, for events http.stream, http.streamer, http.feed and http.event, and "
         "http.socket)"},
        {"fn f(c: db.rows) {\n}\n", &kStandIns,
         "1:9: unknown type db.rows (the database types are db, db.driver and "
         "db.result)"},
        // A row whose text the toolchain doesn't carry: a clean error, no fault.
        {"fn f(c: db) {\n}\n", &kStandIns, "1:9: db isn't available yet"},
        {"x: [qmat] = []\n", &kStandIns, "1:5: qmat isn't available yet"},
        {"fn f(l: tcp.listener) {\n}\n", &none, "1:9: tcp.listener isn't available yet"},
        {"fn f(r: http.handler) {\n}\n", &none, "1:9: http.handler isn't available yet"},
        // Opaque: no fields outside library code, and the methods listed without __ names.
        {"fn f(d: html): str {\n    return d.tag\n}\n", &kStandIns,
         "2:14: an html has no fields to use; it has methods: find, text"},
    };
    for (const Case& c : cases) {
        LibraryCompile r = compile(c.program, *c.table);
        // A row that compiles by mistake has no error to read, so the test stops here.
        ASSERT_FALSE(r.result.ok()) << c.program;
        EXPECT_EQ(r.result.error().Message(), c.want) << c.program;
    }
}

// The program has its own http.mivo with an obj request, the same file and obj name as in the
// library. The two types are told apart by their fields: path exists only in the library's request
// and other only in the program's, so the return line compiles only if http.request and
// web.request each reach their own.
TEST(BuiltinObjs, AFileOfTheSameNameKeepsItsOwnTypesUnderItsImportName) {
    auto parsed = testing::ParseModules(
        {{"http.mivo", "pub obj request {\n    other: int = 1\n}\n"},
         {"main.mivo",
          "import \"http\" as web\nfn f(r: http.request, w: web.request): str {\n"
          "    return \"${r.path}${w.other}\"\n}\n"}});
    // The modules are moved out of parsed below, which needs a parse that worked.
    ASSERT_TRUE(parsed.ok()) << parsed.error().Message();
    // Set up by hand because compile() takes a single text, and this program has two modules.
    LibrarySetup setup;
    setup.table = &kStandIns;
    LibraryCompile r = CompileWithLibrary(setup, std::move(parsed).value());
    ASSERT_TRUE(r.result.ok()) << r.result.error().Message();
}

TEST(BuiltinObjs, MethodsOfLibraryObjsRunInsideTheShieldAtTheProgramsCall) {
    LibraryCompile r = compile(
        "fn f(l: tcp.listener, d: html) {\n    print(l.port())\n    l.fail()\n"
        "    print(d.find(\"p\"))\n}\n");
    ASSERT_TRUE(r.result.ok()) << r.result.error().Message();
    const std::string code = testing::CodeOf(r.result.value());
    // Each of the three calls re-raises at its own line of main.mivo.
    for (std::string at : {"2:", "main.mivo:3:", "main.mivo:4:"}) {
        const size_t call = code.find("THROW");
        ASSERT_NE(call, std::string::npos) << code;
        EXPECT_NE(code.find(at), std::string::npos) << at << "\n" << code;
    }
    // The positions above are looked up anywhere in the listing, so the count is checked apart
    // from them: three calls must give exactly three THROWs, neither one shared by all nor extra
    // ones for the print calls.
    size_t throws = 0;
    // Going on from i + 1 is enough to count each one once, as THROW can't overlap itself.
    for (size_t i = code.find("THROW"); i != std::string::npos; i = code.find("THROW", i + 1)) {
        throws++;
    }
    EXPECT_EQ(throws, 3u) << code;
}

// The http and grpc functions over the real http text: each row's argument rules and
// messages, and the calls that compile.
TEST(HttpCalls, ArgumentsAndMessages) {
    const std::string h =
        "fn h(r: http.request): http.response {\n    return http.text(\"x\")\n}\n";
    // Positions point at the part that is wrong. For "x: http.response = http.status(...)" a bad
    // name or count would be reported at column 25, the function's name, but a first argument of
    // the wrong type at column 32, the argument itself.
    struct Case {
        std::string program;
        std::string want;  // empty: it compiles
    } cases[] = {
        {"r: http.route = http.get(\"/\", fn(req) => http.text(req.path))\n", ""},
        {h + "r: http.route = http.delete(\"/x\", h)\n", ""},
        {"b: [byte] = [1]\nr: http.response = http.bytes(b)\n", ""},
        {"r: http.response = http.bytes(\"x\", \"text/csv\")\n", ""},
        {"c: http = http(\"ftp://x\")\n", ""},
        {"print(grpc.NOT_FOUND + grpc.OK)\n", ""},
        {"d: html = html.parse(\"<p>x</p>\")\nr: http.response = http.html(d)\n", ""},
        {"d: html = html.parse(\"<p>x</p>\")\nhttp.html(d)\n",
         "2:6: the result of http.html is not used"},
        {"x: http.response = http.fetch(\"/\")\n",
         "1:25: http has no function fetch (it has get, post, put, patch, delete, events, "
         "websocket, text, html, json, file, bytes, status, redirect, escape and serve)"},
        {"x: http.route = http.get(\"/\")\n",
         "1:22: http.get expects 2 arguments (path, handler), got 1"},
        {"x: http.response = http.text(\"a\", \"b\")\n",
         "1:25: http.text expects 1 argument (text), got 2"},
        {"http.text(\"a\")\n", "1:6: the result of http.text is not used"},
        {"x: http.response = http.status(\"a\", \"b\")\n",
         "1:32: the status of http.status must be an int, got str"},
        {"x: http.response = http.redirect(3)\n",
         "1:34: the where to of http.redirect must be a str, got int"},
        {"x: http.response = http.bytes()\n",
         "1:25: http.bytes expects 1 or 2 arguments (the data, and its content type), got 0"},
        {"http.bytes(\"a\")\n", "1:6: the result of http.bytes is not used"},
        {"x: http.response = http.bytes(\"a\", 3)\n",
         "1:36: the content type of http.bytes must be a str, got int"},
        {"routes: [http.route] = []\nx: int = http.serve(80, routes)\n",
         "2:15: http.serve does not return a value: it serves until the program is stopped"},
        {"c: http = http()\n", "1:11: http expects 1 argument (the URL), got 0"},
        {"x: int = grpc.OKAY\n",
         "1:15: grpc has no status OKAY (it has OK, CANCELLED, UNKNOWN, INVALID_ARGUMENT, "
         "DEADLINE_EXCEEDED, NOT_FOUND, ALREADY_EXISTS, PERMISSION_DENIED, RESOURCE_EXHAUSTED, "
         "FAILED_PRECONDITION, ABORTED, OUT_OF_RANGE, UNIMPLEMENTED, INTERNAL, UNAVAILABLE, "
         "DATA_LOSS, UNAUTHENTICATED)"},
        {"c: grpc.conn = grpc.connect(\"127.0.0.1:50051\")\n", ""},
        {"c: grpc.conn = grpc.connect()\n",
         "1:21: grpc.connect expects 1 argument (address), got 0"},
        {"grpc.connect(\"a\")\n", "1:6: the result of grpc.connect is not used"},
        {"c: grpc.conn = grpc.connect(5)\n",
         "1:29: the address of grpc.connect must be a str, got int"},
        {"x: int = grpc.dial(\"a\")\n",
         "1:15: grpc has no function dial (it has connect, unary, stream, collect, bidi, health "
         "and reflection; the rest comes from mivo proto)"},
    };
    for (const Case& c : cases) {
        LibraryCompile r = compile(c.program, StandardLibrary());
        // Rows that should compile use EXPECT, so one failure doesn't hide the rows after it.
        if (c.want.empty()) {
            EXPECT_TRUE(r.result.ok()) << c.program << r.result.error().Message();
            continue;
        }
        // From here on the row expects an error, and reading it needs a compile that failed.
        ASSERT_FALSE(r.result.ok()) << c.program;
        EXPECT_EQ(r.result.error().Message(), c.want) << c.program;
    }
}

// The socket's read and send take another method by the type wanted or given.
TEST(HttpCalls, SocketReadsAndSendsByType) {
    // The three reads differ only in the declared type of the variable, and the three sends only
    // in the type of the argument, so nothing but those types can pick the method.
    LibraryCompile r = compile(
        "fn f(ws: http.socket) {\n    b: ?[byte] = ws.read()\n    s: ?str = ws.read()\n"
        "    u: ?buffer = ws.read()\n    x: [byte] = [1]\n    ws.send(x)\n    ws.send(\"t\")\n"
        "    ws.send(buffer(x))\n}\n",
        StandardLibrary());
    ASSERT_TRUE(r.result.ok()) << r.result.error().Message();
    const std::string code = testing::CodeOf(r.result.value());
    // The comma after socket.read and socket.send matters: without it the plain names would also
    // be found inside socket.read_bytes and socket.send_bytes, and the str forms would go
    // unchecked.
    for (std::string want : {"socket.read_bytes", "socket.read_buffer", "socket.send_bytes",
                             "socket.send_buffer", "socket.read,", "socket.send,"}) {
        // Only the start of the listing is printed on a failure, as the real library makes it
        // long; substr accepts a shorter text too.
        EXPECT_NE(code.find(want), std::string::npos) << want << "\n" << code.substr(0, 3000);
    }
}

}  // namespace
}  // namespace mivo::ir
