// HTTP/2 of the http module through a test-only part joined to it (testdata/h2_probe.mivo):
// HPACK against the examples of its RFC and against Python's hpack.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ir/library.h"
#include "ir/testing.h"
#include "vm/testing.h"

namespace mivo::vm {
namespace {

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The standard table with the probe joined to the http module.
const ir::LibraryTable& probeTable() {
    static const std::string probe = readFile(MIVO_VM_TESTDATA "/h2_probe.mivo");
    static const ir::LibraryTable table = [] {
        ir::LibraryTable t = ir::StandardLibrary();
        for (ir::LibraryText& m : t) {
            if (m.name == "http.mivo") m.parts.push_back({"h2_probe.mivo", probe});
        }
        return t;
    }();
    return table;
}

// Runs a program whose calls `probe_x(...)` reach the probe's function of that name.
testing::Outcome probe(const std::string& text, const std::vector<std::string>& funcs) {
    auto parsed = ir::testing::ParseModules({{"main.mivo", text}});
    EXPECT_TRUE(parsed.ok()) << text;
    if (!parsed.ok()) return {};
    ir::LibrarySetup setup;
    setup.table = &probeTable();
    for (const std::string& f : funcs) setup.bridges.push_back({f, "http.mivo", f, ""});
    ir::LibraryCompile c = ir::CompileWithLibrary(setup, parsed.value());
    EXPECT_TRUE(c.result.ok()) << (c.result.ok() ? "" : c.result.error().Message());
    if (!c.result.ok()) return {};
    return testing::Run(c.result.value());
}

std::string quoted(const std::vector<std::string>& items) {
    std::string s = "[";
    for (size_t i = 0; i < items.size(); i++) s += (i ? ", \"" : "\"") + items[i] + "\"";
    return s + "]";
}

std::string decode(const std::vector<std::string>& blocks, int max = 4096) {
    return probe("probe_decode(" + quoted(blocks) + ", " + std::to_string(max) + ")\n",
                 {"probe_decode"})
        .out;
}

TEST(Hpack, DecodesTheRfcExamplesWithTheirTables) {
    const std::string requests =
        ":method: GET\n:scheme: http\n:path: /\n:authority: www.example.com\n"
        "table 57: :authority=www.example.com\n"
        ":method: GET\n:scheme: http\n:path: /\n:authority: www.example.com\n"
        "cache-control: no-cache\n"
        "table 110: cache-control=no-cache | :authority=www.example.com\n"
        ":method: GET\n:scheme: https\n:path: /index.html\n:authority: www.example.com\n"
        "custom-key: custom-value\n"
        "table 164: custom-key=custom-value | cache-control=no-cache | "
        ":authority=www.example.com\n";
    // Without Huffman coding, then with it: the same fields and tables.
    EXPECT_EQ(decode({"828684410f7777772e6578616d706c652e636f6d", "828684be58086e6f2d6361636865",
                      "828785bf400a637573746f6d2d6b65790c637573746f6d2d76616c7565"}),
              requests);
    EXPECT_EQ(decode({"828684418cf1e3c2e5f23a6ba0ab90f4ff", "828684be5886a8eb10649cbf",
                      "828785bf408825a849e95ba97d7f8925a849e95bb8e8b4bf"}),
              requests);
    // Responses with Huffman coding in a table of 256 bytes, which evicts as it goes.
    EXPECT_EQ(
        decode({"488264025885aec3771a4b6196d07abe941054d444a8200595040b8166e082a62d1bff6e919d29ad1"
                "71863c78f0b97c8e9ae82ae43d3",
                "4883640effc1c0bf",
                "88c16196d07abe941054d444a8200595040b8166e084a62d1bffc05a839bd9ab77ad94e7821dd7f2e6"
                "c7b335dfdfcd5b3960d5af27087f3672c1ab270fb5291f9587316065c003ed4ee5b1063d5007"},
               256),
        ":status: 302\ncache-control: private\ndate: Mon, 21 Oct 2013 20:13:21 GMT\n"
        "location: https://www.example.com\n"
        "table 222: location=https://www.example.com | date=Mon, 21 Oct 2013 20:13:21 GMT | "
        "cache-control=private | :status=302\n"
        ":status: 307\ncache-control: private\ndate: Mon, 21 Oct 2013 20:13:21 GMT\n"
        "location: https://www.example.com\n"
        "table 222: :status=307 | location=https://www.example.com | date=Mon, 21 Oct 2013 "
        "20:13:21 GMT | cache-control=private\n"
        ":status: 200\ncache-control: private\ndate: Mon, 21 Oct 2013 20:13:22 GMT\n"
        "location: https://www.example.com\ncontent-encoding: gzip\n"
        "set-cookie: foo=ASDJKHQKBZXOQWEOPIUAXQWEOIU; max-age=3600; version=1\n"
        "table 215: set-cookie=foo=ASDJKHQKBZXOQWEOPIUAXQWEOIU; max-age=3600; version=1 | "
        "content-encoding=gzip | date=Mon, 21 Oct 2013 20:13:22 GMT\n");
}

TEST(Hpack, DecodesWhatPythonEncodes) {
    std::FILE* peer = popen("/usr/bin/python3 " MIVO_VM_TESTDATA "/hpack_peer.py", "r");
    ASSERT_NE(peer, nullptr);
    std::string text;
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, peer)) > 0) text.append(chunk, n);
    ASSERT_EQ(pclose(peer), 0);
    const size_t eol = text.find('\n');
    ASSERT_NE(eol, std::string::npos);
    std::vector<std::string> blocks;
    std::istringstream line(text.substr(0, eol));
    for (std::string b; line >> b;) blocks.push_back(b);
    ASSERT_EQ(blocks.size(), 3u);
    std::string got;
    std::istringstream out(decode(blocks));
    for (std::string l; std::getline(out, l);) {
        if (l.rfind("table ", 0) != 0) got += l + "\n";
    }
    EXPECT_EQ(got, text.substr(eol + 1));
}

TEST(Hpack, RefusesBrokenBlocks) {
    struct Case {
        std::string block;
        std::string want;
    } cases[] = {
        {"80", "no table entry 0"},
        {"be", "no table entry 62"},
        {"3fe21f", "a table larger than was agreed"},  // 4097
        {"ff", "a number"},
        {"ff8080808080808001", "a number"},
        {"40", "they end too early"},
        {"400161", "they end too early"},
        {"4005616263", "a string goes past their end"},
        {"4081ff", "bad Huffman padding"},                      // eight one bits
        {"408100", "bad Huffman padding"},                      // "0" and three zero bits
        {"4084ffffffff", "a Huffman code that doesn't exist"},  // EOS
    };
    for (const Case& c : cases) {
        const std::string got = decode({c.block});
        EXPECT_EQ(got, "error 14: invalid HTTP/2 headers: " + c.want + "\n") << c.block;
    }
}

TEST(Hpack, SizeUpdatesAndEviction) {
    // A field added, then a size update to 0 empties the table, and 62 is gone.
    EXPECT_EQ(decode({"400161016220", "be"}),
              "a: b\ntable 0: \nerror 14: invalid HTTP/2 headers: no table entry 62\n");
    // An entry larger than the limit empties the table, itself included.
    EXPECT_EQ(decode({"4001610162"}, 33), "a: b\ntable 0: \n");
}

TEST(Hpack, NamesComeInLowerCase) {
    // A literal name added to the table ("X-Up") comes out lowered, from the table too, which
    // keeps its size; one not indexed ("ABC") likewise.
    EXPECT_EQ(decode({"4004582d55700176", "be", "00034142430178"}),
              "x-up: v\ntable 37: x-up=v\nx-up: v\ntable 37: x-up=v\n"
              "abc: x\ntable 37: x-up=v\n");
}

TEST(Hpack, FieldsDecodeToAtMost64KiB) {
    // One 4000-byte entry, then indexed 17 times: 68 KiB of fields from 4 KiB of block.
    std::string value(8000, '6');  // the hex of 4000 bytes "f"
    std::string add = "4001617f";  // name "a", value length 127 + the rest
    int rest = 4000 - 127;
    std::string len;
    while (rest >= 128) {
        char b[3];
        snprintf(b, sizeof b, "%02x", (rest & 127) | 128);
        len += b;
        rest >>= 7;
    }
    char b[3];
    snprintf(b, sizeof b, "%02x", rest);
    len += b;
    std::string refs;
    for (int i = 0; i < 17; i++) refs += "be";
    // The fields within the bound are kept (the entry and 15 of its references: 16 x 4033
    // bytes), the block is marked, and the table is still the peer's: the next block's
    // reference decodes.
    const std::string got = decode({add + len + value + refs, "be"});
    const std::string field = "a: " + std::string(4000, 'f') + "\n";
    const std::string table = "table 4033: a=" + std::string(4000, 'f') + "\n";
    std::string want;
    for (int i = 0; i < 16; i++) want += field;
    want += "over 16\n" + table + field + table;
    EXPECT_EQ(got, want) << got.substr(0, 200);
}

TEST(Hpack, EncodesLiteralsPythonDecodes) {
    EXPECT_EQ(
        probe("print(probe_encode([\"a\"], [\"" + std::string(127, 'x') + "\"]).part(0, 10))\n",
              {"probe_encode"})
            .out,
        "0001617f00\n");
    const std::string hex =
        probe("print(probe_encode([\":status\", \"x-a\", \"e\"], [\"200\", \"h\u00e9\", \"\"]))\n",
              {"probe_encode"})
            .out;
    const std::string cmd =
        "/usr/bin/python3 -c \"import hpack,sys; print(hpack.Decoder().decode("
        "bytes.fromhex(sys.argv[1])))\" " +
        hex;
    std::FILE* peer = popen(cmd.c_str(), "r");
    ASSERT_NE(peer, nullptr);
    char line[256] = {};
    ASSERT_NE(fgets(line, sizeof line, peer), nullptr);
    pclose(peer);
    EXPECT_STREQ(line, "[(':status', '200'), ('x-a', 'h\u00e9'), ('e', '')]\n");
}

// A peer in Python that prints its port on its first line and ends by itself.
class Peer {
  public:
    explicit Peer(const std::string& cmd) {
        f_ = popen(("exec /usr/bin/python3 " + cmd).c_str(), "r");
        char line[32] = {};
        if (f_ && fgets(line, sizeof line, f_)) port_ = std::atoi(line);
    }
    ~Peer() {
        if (f_) pclose(f_);
    }
    int port() const { return port_; }

  private:
    std::FILE* f_ = nullptr;
    int port_ = 0;
};

// Requests over one connection, each path in turn.
std::string get(int port, const std::vector<std::string>& paths, const std::string& body = "") {
    return probe("probe_get(" + std::to_string(port) + ", " + quoted(paths) + ", \"" + body +
                     "\", 3000)\n",
                 {"probe_get"})
        .out;
}

std::string headers(int from, int to, const std::string& value) {
    std::string s;
    for (int i = from; i < to; i++) s += "x-h" + std::to_string(i) + ": " + value + "\n";
    return s;
}

TEST(H2Client, AgainstAScriptedServer) {
    struct Case {
        std::vector<std::string> paths;
        std::string body;
        std::string want;
    } cases[] = {
        // Repeated fields joined, set-cookie with a line feed.
        {{"/hello"},
         "",
         "status 200\ncontent-type: text/plain\nset-cookie: a=1\nb=2\nx-two: 1, 2\nbody hello\n"},
        // An interim 100 is skipped with its fields.
        {{"/interim"}, "", "status 201\nx-late: yes\nbody \n"},
        // Far more than one window: it flows only as the reader gives the windows back.
        {{"/big"}, "", "status 200\nbody 200000 bytes\n"},
        {{"/trailers"}, "", "status 200\ntrailer grpc-status: 0\ntrailer x-t: end\nbody data\n"},
        // A NO_ERROR reset after the end leaves the answer; before it, the answer is cut short.
        {{"/reset-after"}, "", "status 200\nbody whole\n"},
        {{"/reset-before"}, "", "error 14: peer reset the request: NO_ERROR (0)\n"},
        {{"/refused"},
         "",
         "error 14: peer reset the request: REFUSED_STREAM (7), before an answer came\n"},
        {{"/goaway"},
         "",
         "error 14: the HTTP/2 connection to peer closed before an answer came (GOAWAY)\n"},
        {{"/continuation"}, "", "status 200\n" + headers(0, 40, "1000 bytes") + "body \n"},
        {{"/ping"}, "", "status 200\nx-ping: acked\nbody \n"},
        // A connection broken before the answer began says so.
        {{"/bigframe"},
         "",
         "error 14: invalid HTTP/2 from peer: a frame of 16385 bytes, before an answer came\n"},
        {{"/hugeheaders"},
         "",
         "error 14: invalid HTTP/2 from peer: a header block of more than 64 KiB, before an answer "
         "came\n"},
        // The second request's body waits for the window the first one's SETTINGS closed.
        {{"/w0-setup", "/w0-body"}, std::string(300, 'x'), "status 200\nx-got: 300\nbody \n"},
    };
    Peer peer(MIVO_VM_TESTDATA "/h2_server_peer.py " + std::to_string(std::size(cases)));
    ASSERT_GT(peer.port(), 0);
    for (const Case& c : cases) {
        std::string want;
        for (size_t i = 0; i < c.paths.size(); i++) {
            want += "-- " + c.paths[i] + "\n";
            if (i + 1 < c.paths.size()) {
                want += "status 200\nx-got: " + std::to_string(c.body.size()) + "\nbody \n";
            }
        }
        EXPECT_EQ(get(peer.port(), c.paths, c.body), want + c.want) << c.paths[0];
    }
}

// What a server sets or answers that the client can't take fails that call alone, or the
// connection with a clear error; nothing waits without bound.
TEST(H2Client, RefusesWhatItCannotTake) {
    const std::string hello =
        "-- /hello\nstatus 200\ncontent-type: text/plain\nset-cookie: a=1\nb=2\nx-two: 1, 2\nbody "
        "hello\n";
    struct Case {
        std::vector<std::string> paths;
        std::string want;
    } cases[] = {
        // 68 KiB of fields, more than the 64 KiB advertised: that answer fails, the next comes.
        {{"/bigfields", "/hello"},
         "-- /bigfields\nerror 14: peer answered with more than 64 KiB of header fields\n" + hello},
        // Frames of 0 bytes could never carry a block.
        {{"/frame0"},
         "-- /frame0\nerror 14: invalid HTTP/2 from peer: SETTINGS_MAX_FRAME_SIZE of 0, before an "
         "answer came\n"},
        // No stream allowed: the next request waits only as long as the call may.
        {{"/nostreams", "/hello"},
         "-- /nostreams\nstatus 200\nx-got: 0\nbody \n-- /hello\nerror 14: timed out waiting for "
         "peer to take another stream\n"},
    };
    Peer peer(MIVO_VM_TESTDATA "/h2_server_peer.py " + std::to_string(std::size(cases)));
    ASSERT_GT(peer.port(), 0);
    for (const Case& c : cases) EXPECT_EQ(get(peer.port(), c.paths), c.want) << c.paths[0];
}

std::string grpcCall(int port, const std::string& path, const std::string& mode,
                     const std::vector<std::string>& msgs, const std::string& seconds = "0.0",
                     bool gz = false) {
    return probe("probe_grpc(" + std::to_string(port) + ", \"" + path + "\", \"" + mode + "\", " +
                     quoted(msgs) + ", " + seconds + ", " + (gz ? "true" : "false") + ")\n",
                 {"probe_grpc"})
        .out;
}

TEST(GrpcClient, EveryCallShapeAgainstGrpcio) {
    for (bool gz : {false, true}) {
        // The peer counts the eight calls its handlers answer (the echo is two) and then ends,
        // so the call of a method it doesn't have comes first.
        Peer peer(MIVO_VM_TESTDATA "/grpc_server_peer.py 8" + std::string(gz ? " gzip" : ""));
        ASSERT_GT(peer.port(), 0);
        const int port = peer.port();
        EXPECT_EQ(grpcCall(port, "/t.S/Nope", "unary", {"a"}, "0.0", gz),
                  "error 1012: UNIMPLEMENTED: Method not found!\n");
        EXPECT_EQ(grpcCall(port, "/t.S/Echo", "unary", {"a", "b"}, "0.0", gz),
                  "answer echo a m1 mivo-grpc\nanswer echo b m1 mivo-grpc\n");
        EXPECT_EQ(grpcCall(port, "/t.S/Fail", "unary", {"a"}, "0.0", gz),
                  "error 1005: NOT_FOUND: no order \u00e9\n");
        EXPECT_EQ(grpcCall(port, "/t.S/List", "stream", {"n"}, "0.0", gz),
                  "answer n 0\nanswer n 1\nanswer n 2\n");
        EXPECT_EQ(grpcCall(port, "/t.S/Sum", "pipe", {"1", "2", "3"}, "0.0", gz),
                  "answer 1+2+3\nerror 1009: FAILED_PRECONDITION: /t.S/Sum: sending after end()\n");
        EXPECT_EQ(grpcCall(port, "/t.S/Chat", "pipe", {"x", "y"}, "0.0", gz),
                  "answer re x\nanswer re y\nerror 1009: FAILED_PRECONDITION: /t.S/Chat: sending "
                  "after end()\n");
        // Whichever side sees the deadline first ends the call.
        EXPECT_EQ(grpcCall(port, "/t.S/Slow", "unary", {"a"}, "0.2", gz)
                      .rfind("error 1004: DEADLINE_EXCEEDED: ", 0),
                  0u);
        EXPECT_EQ(grpcCall(port, "/t.S/Big", "unary", {"a"}, "0.0", gz),
                  "error 1008: RESOURCE_EXHAUSTED: a message of 5242880 bytes, more than the "
                  "4194304 this side takes\n");
    }
}

std::string slurp(const std::string& cmd) {
    std::FILE* f = popen(cmd.c_str(), "r");
    std::string text;
    if (!f) return text;
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) text.append(chunk, n);
    pclose(f);
    return text;
}

std::vector<std::string> words(const std::string& line) {
    std::vector<std::string> out;
    std::istringstream in(line);
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

TEST(GrpcClient, OverTlsWithH2ChosenByAlpn) {
    char dir[] = "/tmp/mivo-grpc-tls-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string cert = std::string(dir) + "/cert.pem", key = std::string(dir) + "/key.pem";
    ASSERT_EQ(std::system(("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
                           "-keyout " +
                           key + " -out " + cert +
                           " -days 2 -subj /CN=localhost -addext subjectAltName=DNS:localhost "
                           "2>/dev/null")
                              .c_str()),
              0);
    setenv("SSL_CERT_FILE", cert.c_str(), 1);
    {
        Peer peer(MIVO_VM_TESTDATA "/grpc_tls_peer.py " + cert + " " + key);
        ASSERT_GT(peer.port(), 0);
        EXPECT_EQ(probe("probe_tls(\"https://localhost:" + std::to_string(peer.port()) + "\")\n",
                        {"probe_tls"})
                      .out,
                  "tls hi\n");
    }
    {
        Peer peer(MIVO_VM_TESTDATA "/tls_h1_peer.py " + cert + " " + key);
        ASSERT_GT(peer.port(), 0);
        const std::string name = "localhost:" + std::to_string(peer.port());
        EXPECT_EQ(probe("probe_tls(\"https://" + name + "\")\n", {"probe_tls"}).out,
                  "error 1014: UNAVAILABLE: " + name + " doesn't speak HTTP/2, which gRPC needs\n");
    }
    unsetenv("SSL_CERT_FILE");
    std::system(("rm -rf " + std::string(dir)).c_str());
}

TEST(GrpcReflection, AnswersWhatPythonReads) {
    const std::string oracle = "/usr/bin/python3 " MIVO_VM_TESTDATA "/reflect_peer.py ";
    std::istringstream gen(slurp(oracle + "gen"));
    std::string files, reqs;
    std::getline(gen, files);
    std::getline(gen, reqs);
    ASSERT_FALSE(reqs.empty());
    const std::string answers =
        probe("probe_reflect(" + quoted(words(files)) +
                  ", [\"shop.Shop\", \"grpc.reflection.v1.ServerReflection\"], " +
                  quoted(words(reqs)) + ")\n",
              {"probe_reflect"})
            .out;
    EXPECT_EQ(slurp(oracle + "show " + answers),
              "h list_services list_services_response shop.Shop "
              "grpc.reflection.v1.ServerReflection\n"
              "- file_by_filename file_descriptor_response shop.proto common.proto\n"
              "- file_by_filename file_descriptor_response common.proto\n"
              "- file_by_filename error_response 5 no file nope.proto\n"
              "- file_containing_symbol file_descriptor_response shop.proto common.proto\n"
              "- file_containing_symbol file_descriptor_response shop.proto common.proto\n"
              "- file_containing_symbol file_descriptor_response shop.proto common.proto\n"
              "- file_containing_symbol file_descriptor_response shop.proto common.proto\n"
              "- file_containing_symbol file_descriptor_response grpc/health/v1/health.proto\n"
              "- file_containing_symbol error_response 5 no symbol no.Such\n"
              "- all_extension_numbers_of_type all_extension_numbers_response shop.Order 0\n"
              "- file_containing_extension error_response 5 proto3 has no extensions\n");
}

// The server with a client of its own that the program starts: the client's lines, in order.
// `client` is the peer's command line before the port, as the items of a list.
std::string serve(const std::string& client, int conns, int maxBody = 100000) {
    const std::string text =
        "h: int = probe_listen()\n"
        "peer: process = shell.start([" +
        client + ", \"${probe_port(h)}\"])\n" + "probe_serve(h, " + std::to_string(conns) + ", " +
        std::to_string(maxBody) + ", peer)\nprint(peer.read())\nprint(peer.wait())\n";
    testing::Outcome o = probe(text, {"probe_listen", "probe_port", "probe_serve"});
    return o.out + o.err;
}

TEST(H2Server, AgainstAScriptedClient) {
    EXPECT_EQ(serve("\"/usr/bin/python3\", \"" MIVO_VM_TESTDATA "/h2_client_peer.py\"", 12),
              "settings: 100\n"
              "hello: 200 text/plain 5\n"
              "echo: 200 None 16\n"
              "too big: 413 text/plain; charset=utf-8 39\n"
              "small window: 200 None 100000\n"
              "ping: mivo-png\n"
              "continuation: 200 text/plain 5\n"
              "huge headers: goaway ENHANCE_YOUR_CALM\n"
              "even stream: PROTOCOL_ERROR\n"
              "big frame: FRAME_SIZE_ERROR\n"
              "101 streams: [(201, 7)]\n"
              "goaway: 200 text/plain 5\n\n0\n");
}

TEST(GrpcServer, EveryCallShapeHealthAndReflectionForGrpcio) {
    const std::string want =
        "echo: echo hi\nempty: echo \nlarge: 300005\n"
        "huge: RESOURCE_EXHAUSTED a message of 5242880 bytes, more than the 4194304 this side "
        "takes\n"
        "fail: PERMISSION_DENIED no way\n"
        "crash: INTERNAL index 99 out of range (length 1)\n"
        "nope: UNIMPLEMENTED unknown method /t.S/Nope\n"
        "list: ['n 0', 'n 1', 'n 2']\nsum: 1+2+3\nchat: ['re a', 're b']\n"
        "check -: SERVING\ncheck t.S: SERVING\ncheck t.Down: NOT_SERVING\n"
        "check shop.Shop: NOT_FOUND unknown service shop.Shop\n"
        "broken check: INVALID_ARGUMENT a broken message\n"
        "watch: ['SERVING', 'NOT_SERVING']\n"
        "services: ['t.S', 'grpc.health.v1.Health', 'grpc.reflection.v1.ServerReflection', "
        "'grpc.reflection.v1alpha.ServerReflection']\n"
        "health file: [458]\nno file: no file none.proto\n\n0\n";
    // Messages as they are, and gzipped both ways.
    for (const char* extra : {"", ", \"gzip\""}) {
        EXPECT_EQ(serve("\"/usr/bin/python3\", \"" MIVO_VM_TESTDATA "/grpc_client_peer.py\"" +
                            std::string(extra),
                        1),
                  want)
            << extra;
    }
}

TEST(H2Server, NghttpGetsItsAnswers) {
    // What nghttp received, without its clock: the SETTINGS first, then each answer's fields
    // and the end of each stream.
    const std::string cmd =
        "exec nghttp -nv -t 5 http://127.0.0.1:$0/hello http://127.0.0.1:$0/big | sed -n "
        "'s/^\\\\[[ 0-9.]*\\\\] //; /^recv SETTINGS/p; /^recv (stream_id/p; "
        "/^recv DATA.*flags=0x01/{s/length=[0-9]*, //; p}'";
    EXPECT_EQ(serve("\"/bin/sh\", \"-c\", \"" + cmd + "\"", 1),
              "recv SETTINGS frame <length=12, flags=0x00, stream_id=0>\n"
              "recv SETTINGS frame <length=0, flags=0x01, stream_id=0>\n"
              "recv (stream_id=13) :status: 200\n"
              "recv (stream_id=13) content-type: text/plain\n"
              "recv (stream_id=13) content-length: 5\n"
              "recv DATA frame <flags=0x01, stream_id=13>\n"
              "recv (stream_id=15) :status: 200\n"
              "recv (stream_id=15) content-length: 100000\n"
              "recv DATA frame <flags=0x01, stream_id=15>\n\n0\n");
}

}  // namespace
}  // namespace mivo::vm
