// The tcp module and the methods of connections and processes: connect, read, write, line,
// timeout and close are instructions; listening, serving and name lookup are calls of net.mivo.
#include <cstring>

#include "ir/calls.h"
#include "ir/subops.h"
#include "support/format.h"

namespace mivo::ir {

using lexer::An;
using lexer::Errorf;

namespace {

// Compiles calls on the tcp module, on connections and on processes into instructions or into
// calls of library functions in net.mivo and tls.mivo. The table at the end ties each kind of call
// to a lowering function and to its result type, fixed or inferred. Lowering settles the method's
// name, the argument count and the use of the result before it compiles operands, and then pushes
// the receiver ahead of the arguments. connIO is shared by connections and processes and relies on
// its caller having pushed the receiver.
constexpr const char* kNet = "net.mivo";
constexpr const char* kTls = "tls.mivo";

// PUSH_FLOAT carries its number in an integer argument, so the bits are copied unchanged; a cast
// would turn 1000.5 into 1000.
int64_t bitsOf(double f) {
    int64_t n;
    std::memcpy(&n, &f, sizeof n);
    return n;
}

// The counts each method takes, and how a wrong one reads.
struct methodCount {
    std::string_view name;
    // Both ends are allowed counts, and equal ends ask for exactly that many.
    int fewest, most;
    std::string_view says;  // empty: "takes no arguments"
};

// countError takes its limits and wording from here. A new method also needs its place in
// lowerConn's lists and error text, and in inferConn if it gives a value.
constexpr methodCount kConnMethods[] = {
    {"write", 1, 1, "1 argument (what to send)"},
    {"read", 0, 1, "0 arguments (everything) or 1 (how many bytes)"},
    {"line", 0, 0, ""},
    {"timeout", 1, 1, "1 argument (the seconds to wait)"},
    {"close", 0, 0, ""},
    {"peer", 0, 0, ""},
    {"secure", 1, 1, "1 argument (the server's name, for its certificate)"},
    {"insecure", 0, 0, ""},
    {"trust", 1, 1, "1 argument (a file of certificates)"},
    {"pin", 1, 1, "1 argument (the key's pin, sha256//...)"},
    // Only for library code other than the tls module's own.
    {"alpn", 1, 1, "1 argument (the protocols to offer)"},
    {"protocol", 0, 0, ""},
};

// The entries shared with connections are repeated because lowerProcess searches this table alone;
// a connection method missing here, such as peer, is an unknown method on a process.
constexpr methodCount kProcMethods[] = {
    {"write", 1, 1, "1 argument (what to send)"},
    {"read", 0, 1, "0 arguments (everything) or 1 (how many bytes)"},
    {"line", 0, 0, ""},
    {"timeout", 1, 1, "1 argument (the seconds to wait)"},
    {"close", 0, 0, ""},
    {"wait", 0, 0, ""},
    {"kill", 0, 0, ""},
};

// The result points into one of the constant tables, so it stays valid after the call. An unknown
// name gives null, which callers must test before countError.
template <size_t N>
const methodCount* findMethod(const methodCount (&table)[N], std::string_view name) {
    for (const methodCount& m : table) {
        if (m.name == name) return &m;
    }
    return nullptr;
}

// An empty error means that the count fits. read with 2 arguments gives "read expects 0 arguments
// (everything) or 1 (how many bytes), got 2".
support::Error countError(const methodCount& m, size_t given, lexer::Pos pos) {
    if (given >= static_cast<size_t>(m.fewest) && given <= static_cast<size_t>(m.most)) return {};
    if (m.says.empty()) return Errorf(pos, "%s takes no arguments, got %d", m.name, given);
    return Errorf(pos, "%s expects %s, got %d", m.name, m.says, given);
}

}  // namespace

// Compiles a time in seconds and leaves whole milliseconds on the stack as an int, whichever of
// the two types it was written in: 2 becomes 2000.
support::Error Millis(gen& g, const ast::Expr* e, std::string_view what, lexer::Pos pos) {
    auto t = g.value(e, NoType);
    if (!t) return t.error();
    if (t.value() == TypeInt) {
        g.emit(PUSH_INT, 1000);
        g.emit(MUL);
        return {};
    }
    if (t.value() == TypeFloat) {
        // Multiplied before the conversion to int, which keeps fractions of a second: 0.25 becomes
        // 250.0 and then 250. Converting first would lose them.
        g.emit(PUSH_FLOAT, bitsOf(1000.0));
        g.emit(FMUL);
        g.emit(CONVERT, g.at(pos), TypeFloat, TypeInt);
        return {};
    }
    return Errorf(ast::Start(e), "%s is in seconds, an int or a float, got %s", what, t.value());
}

static support::Result<Type> tcpServer(gen& g, const ast::MethodCall* c, bool asStmt);

// For connect, TCP_CONNECT finds on the stack the "host:port" text, what resolve gave, the port
// and the time to wait, pushed in that order.
static support::Result<Type> lowerTcp(gen& g, const ast::MethodCall* c, Type, Type, bool asStmt) {
    const std::string& name = c->Name;
    if (name == "listen" || name == "serve") return tcpServer(g, c, asStmt);
    if (name != "connect") {
        return Errorf(c->Pos, "tcp has no function %s (it has connect, listen and serve)", name);
    }
    if (c->Args.size() != 2 && c->Args.size() != 3) {
        return Errorf(c->Pos,
                      "connect expects 2 arguments (host, port) or 3 (host, port, the seconds to "
                      "wait), got %d",
                      c->Args.size());
    }
    if (asStmt) return Errorf(c->Pos, "the connection made here is not used");
    // Host and port are each needed twice below, so they are kept in variables of a scope of their
    // own and the program's expressions run only once. Each return from here on has to close the
    // scope first.
    g.openScope();
    variable* host = g.ownVar(g.scopes.back(), " host", TypeStr, ast::Start(c->Args[0]));
    variable* port = g.ownVar(g.scopes.back(), " port", TypeInt, ast::Start(c->Args[1]));
    // held and names run in parallel: the same k picks the variable, its word in the error and the
    // argument.
    variable* held[] = {host, port};
    const char* names[] = {"host", "port"};
    for (size_t k = 0; k < 2; k++) {
        auto t = g.value(c->Args[k], held[k]->typ);
        // t is tested before its value is read, and the scope is closed once for both kinds of
        // failure.
        if (!t || t.value() != held[k]->typ) {
            g.closeScope();
            if (!t) return t.error();
            return Errorf(ast::Start(c->Args[k]), "the %s of connect must be %s, got %s", names[k],
                          An(held[k]->typ), t.value());
        }
        // false, because the variable was just made and holds no earlier value to replace.
        g.store(held[k], false);
    }
    g.load(host);
    g.emit(PUSH_STR, g.intern(":"));
    g.load(port);
    g.emit(TO_STR, 0, TypeInt);
    // Joins the three texts just pushed: host "db" and port 5432 give "db:5432".
    g.emit(CONCAT, 3);
    // Lookup raises nothing of its own; the shield puts a refusal of the sandbox (of a file
    // read or a question to a name server) at the program's call.
    if (auto err = g.shield(c->Pos, [&]() -> support::Error {
            g.load(host);
            g.callInternal(kNet, "resolve", c->Pos);
            return {};
        })) {
        g.closeScope();
        return err;
    }
    g.load(port);
    // Without a third argument -1 is pushed in place of the milliseconds, so the instruction finds
    // the same number of operands in both forms.
    if (c->Args.size() == 3) {
        if (auto err = Millis(g, c->Args[2], "the time to wait", c->Pos)) {
            g.closeScope();
            return err;
        }
    } else {
        g.emit(PUSH_INT, -1);
    }
    g.emit(TCP_CONNECT, g.at(c->Pos));
    g.closeScope();
    return TypeTCP;
}

// The type of the first argument picks the form, and params then lists what that form expects, in
// order. With a host, serve expects host, port, handler and limit; with a listener, it expects
// listener, handler and limit.
static support::Result<Type> tcpServer(gen& g, const ast::MethodCall* c, bool asStmt) {
    const bool serve = c->Name == "serve";
    const Type listener = LibraryObj(g, kNet, "listener");
    const Type handler = FuncOf({TypeTCP}, NoValue);
    bool hostForm = false, listenerForm = false;
    if (!c->Args.empty()) {
        inferred first = g.infer(c->Args[0]);
        // If inference fails both flags stay false and the port form is assumed; the argument's
        // own error then comes out when it is compiled below.
        if (!first.err) {
            hostForm = first.t == TypeStr;
            // Only serve takes a listener. Given to listen, it is checked as a port and refused
            // for its type.
            listenerForm = serve && first.t == listener;
        }
    }
    std::vector<std::pair<std::string, Type>> params;
    if (hostForm) params.push_back({"host", TypeStr});
    if (listenerForm) {
        params.push_back({"listener", listener});
    } else {
        params.push_back({"port", TypeInt});
    }
    if (serve) {
        params.push_back({"handler", handler});
        params.push_back({"limit", TypeInt});
    }
    const size_t given = c->Args.size();
    // serve's last parameter, the limit, may be left out: the port and listener forms take 2 or 3
    // arguments and the host form takes 3 or 4. For listen the count must match exactly.
    const size_t fewest = serve ? params.size() - 1 : params.size();
    if (given < fewest || given > params.size()) {
        if (serve) {
            return Errorf(c->Pos,
                          "tcp.serve expects 2 to 4 arguments ([the host,] the port or a "
                          "listener, the handler: fn(tcp)[, how many clients]), got %d",
                          given);
        }
        return Errorf(c->Pos,
                      "tcp.listen expects 1 argument (the port) or 2 (the host, the port), got %d",
                      given);
    }
    if (!serve && asStmt) return Errorf(c->Pos, "the listener made here is not used");
    if (serve && !asStmt) return Errorf(c->Pos, "tcp.serve does not return a value");
    auto err = g.shield(c->Pos, [&]() -> support::Error {
        // The port form pushes a text in the host's place, so listen and serve in net.mivo get the
        // same arguments in both forms. serving takes the listener instead and needs none.
        if (!hostForm && !listenerForm) g.emit(PUSH_STR, g.intern(""));
        for (size_t k = 0; k < given; k++) {
            const Type want = params[k].second;
            auto t = g.value(c->Args[k], want);
            if (!t) return t.error();
            if (t.value() != want) {
                return Errorf(ast::Start(c->Args[k]), "the %s of tcp.%s must be %s, got %s",
                              params[k].first, c->Name, An(want), t.value());
            }
        }
        // Only serve without its limit gets here, since listen's count was already required to
        // match; 0 goes in the limit's place.
        if (given < params.size()) g.emit(PUSH_INT, 0);
        g.callInternal(kNet, !serve ? "listen" : listenerForm ? "serving" : "serve", c->Pos);
        return {};
    });
    if (err) return err;
    return serve ? NoValue : listener;
}

// Whether the module being compiled is the tls module itself.
static bool inTlsModule(gen& g) {
    // A program without the tls module has no entry, which gives false. Inside the module, reads
    // and writes have to stay plain instructions: sent through its own functions, they would call
    // themselves.
    auto it = g.internal.find(kTls);
    return it != g.internal.end() && it->second == g.mod;
}

// A connection's method as a call of the tls module's function.
static support::Result<Type> tlsMethod(gen& g, const ast::MethodCall* c, Type want);
// read, line, write, timeout and close with the receiver on the stack.
static support::Result<Type> connIO(gen& g, const ast::MethodCall* c, Type want);

static support::Result<Type> lowerConn(gen& g, const ast::MethodCall* c, Type, Type want,
                                       bool asStmt) {
    const std::string& name = c->Name;
    const methodCount* m = findMethod(kConnMethods, name);
    // Clearing m makes these two names fail exactly like an unknown method.
    if (m != nullptr && IsOneOf(name, {"alpn", "protocol"}) && (!g.inLibrary() || inTlsModule(g))) {
        m = nullptr;
    }
    if (m == nullptr) {
        return Errorf(c->Pos, "a tcp connection has no method %s (it has %s)", name,
                      "write, read, line, timeout, peer, secure, insecure, trust, pin and close");
    }
    if (auto err = countError(*m, c->Args.size(), c->Pos)) return err;
    // A method that gives a value must have it used, and one that gives none can't stand where a
    // value is needed; the two tests below refuse each mismatch before code is emitted.
    const bool gives = IsOneOf(name, {"read", "line", "peer", "protocol"});
    if (gives && asStmt) return Errorf(c->Pos, "the result of %s is not used", name);
    if (!gives && !asStmt) return Errorf(c->Pos, "%s does not return a value", name);
    if (IsOneOf(name, {"secure", "insecure", "trust", "pin", "alpn", "protocol"})) {
        return tlsMethod(g, c, want);
    }
    // A program with TLS anywhere routes every connection's reads and writes through the tls
    // module, which falls back to the plain connection while it holds no finished session.
    if (IsOneOf(name, {"write", "read", "line", "close"}) && g.internal.count(kTls) != 0 &&
        !inTlsModule(g)) {
        // timeout and peer are not in this list, so they are compiled below whether or not the
        // program has TLS.
        return tlsMethod(g, c, want);
    }
    // The receiver is compiled only here, after both ways into tlsMethod, which pushes it itself;
    // done earlier it would be pushed twice.
    auto r = g.value(c->X, NoType);
    if (!r) return r;
    if (name == "peer") {
        g.emit(TLS_SLOT, g.at(c->Pos), int64_t(TlsSlotSub::Name));
        return TypeStr;
    }
    return connIO(g, c, want);
}

// Pushes the receiver, then the argument if there is one, then calls the function picked by name.
// The call hands back text where it gives a result, and the conversion to the wanted type comes
// after it.
static support::Result<Type> tlsMethod(gen& g, const ast::MethodCall* c, Type want) {
    const std::string& name = c->Name;
    std::string func = name;
    if (name == "write") func = "t_write";
    if (name == "close") func = "t_close";
    if (name == "line") func = "t_line";
    // read is two functions: t_all without an argument and t_read with a byte count. Names not
    // mapped here, such as secure and pin, are called as they stand.
    if (name == "read") func = c->Args.empty() ? "t_all" : "t_read";
    Type result = NoValue;
    if (name == "protocol") result = TypeStr;
    if (name == "read" || name == "line") {
        // With no type wanted the result is a str, which agrees with inferConn.
        result = want == NoType ? TypeStr : want;
        if (name == "line" && result != TypeStr) {
            return Errorf(c->Pos, "line gives a str, not %s", An(result));
        }
        if (result != TypeStr && result != TypeBuffer && result != ListOf(TypeByte)) {
            return Errorf(c->Pos, "read gives a str, a [byte] or a buffer, not %s", An(result));
        }
    }
    auto err = g.shield(c->Pos, [&]() -> support::Error {
        auto r = g.value(c->X, NoType);
        if (!r) return r.error();
        if (IsOneOf(name, {"secure", "trust", "pin", "alpn"})) {
            auto t = g.value(c->Args[0], TypeStr);
            if (!t) return t.error();
            if (t.value() != TypeStr) {
                const std::string_view what = name == "secure"  ? "the server's name"
                                              : name == "trust" ? "a file's path"
                                              : name == "pin"   ? "a pin"
                                                                : "the protocols to offer";
                return Errorf(ast::Start(c->Args[0]), "%s needs %s (a str), got %s", name, what,
                              t.value());
            }
            // secure passes one argument more than the program wrote: roots, pushed after the
            // server's name.
            if (name == "secure") g.loadInternal(kTls, "roots");
        } else if (name == "read" && !c->Args.empty()) {
            auto n = g.value(c->Args[0], TypeInt);
            if (!n) return n.error();
            if (n.value() != TypeInt) {
                return Errorf(ast::Start(c->Args[0]),
                              "how many bytes to read must be an int, got %s", n.value());
            }
        } else if (name == "write") {
            auto t = g.value(c->Args[0], ListOf(TypeByte));
            if (!t) return t.error();
            if (t.value() == TypeBuffer || t.value() == ListOf(TypeByte)) {
                // The function is given text, so bytes and buffers are converted first, while a
                // str goes through as it is.
                g.emit(CONVERT, g.at(c->Pos), t.value(), TypeStr);
            } else if (t.value() != TypeStr) {
                return Errorf(ast::Start(c->Args[0]),
                              "write sends a str, a [byte] or a buffer, not %s", An(t.value()));
            }
        }
        g.callInternal(kTls, func, c->Pos);
        return {};
    });
    if (err) return err;
    // Only a buffer or a [byte] needs converting; a method with NoValue left nothing on the stack
    // to convert.
    if (result != TypeStr && result != NoValue) g.emit(CONVERT, g.at(c->Pos), TypeStr, result);
    return result;
}

// Checks the name, the count and the use of the result as lowerConn does, but never goes through
// the tls module.
static support::Result<Type> lowerProcess(gen& g, const ast::MethodCall* c, Type, Type want,
                                          bool asStmt) {
    const std::string& name = c->Name;
    const methodCount* m = findMethod(kProcMethods, name);
    if (m == nullptr) {
        return Errorf(c->Pos, "a process has no method %s (it has %s)", name,
                      "write, read, line, timeout, close, wait and kill");
    }
    if (auto err = countError(*m, c->Args.size(), c->Pos)) return err;
    const bool gives = IsOneOf(name, {"read", "line"});
    if (gives && asStmt) return Errorf(c->Pos, "the result of %s is not used", name);
    // wait is left out of this test because it may be used both ways: as a value, or as a
    // statement that only waits.
    if (!gives && name != "wait" && !asStmt) {
        return Errorf(c->Pos, "%s does not return a value", name);
    }
    auto r = g.value(c->X, NoType);
    if (!r) return r;
    if (IsOneOf(name, {"close", "wait", "kill"})) {
        // A process's close is Shut, whereas a connection's close is Close in connIO, so this case
        // must be handled before connIO is reached.
        const TcpSub b = name == "close"  ? TcpSub::Shut
                         : name == "wait" ? TcpSub::Wait
                                          : TcpSub::Kill;
        g.emit(TCP, g.at(c->Pos), int64_t(b));
        if (name != "wait") return NoValue;
        // As a statement nobody takes the int that wait leaves, so it is dropped to keep the stack
        // level.
        if (asStmt) g.emit(DROP, 1);
        return TypeInt;
    }
    return connIO(g, c, want);
}

// The receiver must already be on the stack; an argument is pushed above it, and then the
// instruction is emitted.
static support::Result<Type> connIO(gen& g, const ast::MethodCall* c, Type want) {
    const std::string& name = c->Name;
    const int64_t pos = g.at(c->Pos);
    if (name == "read" || name == "line") {
        Type result = want == NoType ? TypeStr : want;
        if (name == "line" && result != TypeStr) {
            return Errorf(c->Pos, "line gives a str, not %s", An(result));
        }
        if (result != TypeStr && result != TypeBuffer && result != ListOf(TypeByte)) {
            return Errorf(c->Pos, "read gives a str, a [byte] or a buffer, not %s", An(result));
        }
        // line keeps this mode. read becomes All without an argument and Count with one, and only
        // Count has a number pushed for it.
        TcpReadSub mode = TcpReadSub::Line;
        if (name == "read") {
            mode = TcpReadSub::All;
            if (c->Args.size() == 1) {
                mode = TcpReadSub::Count;
                auto n = g.value(c->Args[0], TypeInt);
                if (!n) return n;
                if (n.value() != TypeInt) {
                    return Errorf(ast::Start(c->Args[0]),
                                  "how many bytes to read must be an int, got %s", n.value());
                }
            }
        }
        g.emit(TCP_READ, pos, int64_t(mode));
        // TCP_READ leaves a str in all modes, so other result types need a conversion.
        if (result != TypeStr) g.emit(CONVERT, pos, TypeStr, result);
        return result;
    }
    if (name == "write") {
        auto t = g.value(c->Args[0], ListOf(TypeByte));
        if (!t) return t;
        if (t.value() == TypeBuffer || t.value() == ListOf(TypeByte)) {
            // TCP_WRITE is given a str, so a [byte] or a buffer is converted first.
            g.emit(CONVERT, pos, t.value(), TypeStr);
        } else if (t.value() != TypeStr) {
            return Errorf(ast::Start(c->Args[0]), "write sends a str, a [byte] or a buffer, not %s",
                          An(t.value()));
        }
        g.emit(TCP_WRITE, pos);
        return NoValue;
    }
    if (name == "timeout") {
        if (auto err = Millis(g, c->Args[0], "the time to wait", c->Pos)) return err;
        g.emit(TCP, pos, int64_t(TcpSub::Timeout));
        return NoValue;
    }
    // What is left is a connection's close. A new method that reaches connIO without a branch of
    // its own would be compiled as a close too.
    g.emit(TCP, pos, int64_t(TcpSub::Close));
    return NoValue;
}

namespace {

// The listener type is looked up through g at each call, so the table can't hold it as a constant
// in gives.
inferred inferListen(gen& g, const ast::MethodCall*, Type) {
    return {LibraryObj(g, "net.mivo", "listener"), false, {}};
}

// The wanted type is ignored: read infers as str, though lowering gives a [byte] or a buffer where
// one is wanted.
inferred inferConn(gen&, const ast::MethodCall* c, Type) {
    if (IsOneOf(c->Name, {"read", "line", "peer", "protocol"})) return {TypeStr, false, {}};
    return {NoValue, false, {}};
}

// wait infers as int even when used as a statement, matching the type that lowerProcess returns.
inferred inferProcess(gen&, const ast::MethodCall* c, Type) {
    if (c->Name == "wait") return {TypeInt, false, {}};
    return {IsOneOf(c->Name, {"read", "line"}) ? TypeStr : NoValue, false, {}};
}

// The tcp row without a name stands for what has no row of its own: serve, which gives no value,
// and unknown names, for which lowerTcp words the error.
constexpr BuiltinCall kTcpCalls[] = {
    {.module = "tcp", .name = "listen", .infer = inferListen, .lower = lowerTcp},
    {.module = "tcp", .name = "connect", .gives = TypeTCP, .lower = lowerTcp},
    {.module = "tcp", .gives = NoValue, .lower = lowerTcp},
    {.recv = Receiver::TCP, .infer = inferConn, .lower = lowerConn},
    {.recv = Receiver::Process, .infer = inferProcess, .lower = lowerProcess},
};

}  // namespace

// constinit has the span set at compile time, so start-up code in other files can read it in any
// order; it views kTcpCalls and copies nothing.
constinit const std::span<const BuiltinCall> TcpCalls = kTcpCalls;

}  // namespace mivo::ir
