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
    for (const Case& c : cases) {
        LibraryCompile r = compile(c.program);
        ASSERT_TRUE(r.result.ok()) << c.program << r.result.error().Message();
        EXPECT_EQ(r.result->Files, c.files) << c.program;
    }
}

TEST(BuiltinObjs, HandlerTypesAreTheSameFunctionTypesAsNamedFunctions) {
    LibraryCompile r = compile(
        "fn h(req: http.request): http.response {\n    return http.response{}\n}\n"
        "fn m(req: http.request, next: http.handler): http.response {\n    return next(req)\n}\n"
        "a: http.handler = h\nb: http.middleware = m\nc: ?http.streamer = nil\n"
        "print(b(http.request{}, a).body == \"\")\n");
    ASSERT_TRUE(r.result.ok()) << r.result.error().Message();
}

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
        ASSERT_FALSE(r.result.ok()) << c.program;
        EXPECT_EQ(r.result.error().Message(), c.want) << c.program;
    }
}

TEST(BuiltinObjs, AFileOfTheSameNameKeepsItsOwnTypesUnderItsImportName) {
    auto parsed = testing::ParseModules(
        {{"http.mivo", "pub obj request {\n    other: int = 1\n}\n"},
         {"main.mivo",
          "import \"http\" as web\nfn f(r: http.request, w: web.request): str {\n"
          "    return \"${r.path}${w.other}\"\n}\n"}});
    ASSERT_TRUE(parsed.ok()) << parsed.error().Message();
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
    size_t throws = 0;
    for (size_t i = code.find("THROW"); i != std::string::npos; i = code.find("THROW", i + 1)) {
        throws++;
    }
    EXPECT_EQ(throws, 3u) << code;
}

}  // namespace
}  // namespace mivo::ir
