// Generated gRPC code: a client obj, call objs for streams, a server trait, the objs a server
// reads and sends streams through, and the routes that serve an implementation.
#include <string>

#include "proto/gen.h"
#include "support/format.h"

namespace mivo::proto {

namespace {

// The `next` method of a call obj or an In obj: the next message read through the field.
void nextLines(gen& g, int L, const std::string& type, const std::string& field) {
    // The generated method hands nil straight on, so the caller's loop ends when the underlying
    // reader or pipe has no more messages. Otherwise it starts from an empty message, decodes the
    // bytes into it and returns that. With type "Pong" and field "p" the signature is "fn next():
    // ?Pong" and the read is "self.p.next()". The caller must already have written a field of that
    // name into the obj, and L is the indent level of the method itself.
    g.line(L, support::Format("fn next(): ?%s {", type));
    g.line(L + 1, support::Format("data: ?[byte] = self.%s.next()", field));
    g.line(L + 1, "if data == nil {");
    g.line(L + 2, "return nil");
    g.line(L + 1, "}");
    g.line(L + 1, support::Format("res: %s = %s {}", type, type));
    g.line(L + 1, "res.decode(data)");
    g.line(L + 1, "return res");
    g.line(L, "}");
}

}  // namespace

void gen::service(const Service& s) {
    const std::string& S = s.Name;
    // The full name has no leading dot when there is no package. With package "demo", service
    // "Echo" and method "Say", Q is "demo.Echo" and the path is "/demo.Echo/Say"; without a
    // package the path is "/Echo/Say". Client and routes both take the path from the same lambda,
    // so the two sides can't drift apart.
    const std::string Q = f->Package.empty() ? S : f->Package + "." + S;
    const std::string routes = snake(S);
    auto path = [&](const Method& m) { return mivoQuote("/" + Q + "/" + m.Name); };

    comment(0, s.Comment);
    line(0, support::Format("// %sClient calls the methods of %s on a server: %sClient { conn: "
                            "grpc.connect(\"host:port\") }.",
                            S, Q, S));
    line(0, support::Format("pub obj %sClient {", S));
    line(1, "conn: grpc.conn");
    for (const Method& m : s.Methods) {
        const std::string In = typeName(*m.InMsg), Out = typeName(*m.OutMsg);
        line(0, "");
        comment(1, m.Comment);
        // InStream is tested first, so this branch covers client streaming and both-way streaming
        // alike. The method takes no request, because messages go out later through send on the
        // returned obj.
        if (m.InStream) {
            line(1, support::Format("fn %s(): %s_%s {", methodName(m.Name), S, m.Name));
            line(2, support::Format("return %s_%s { p: self.conn.pipe(%s) }", S, m.Name, path(m)));
        } else if (m.OutStream) {
            // Only the answers stream here, so the one request is encoded and sent as the call is
            // opened, and the caller gets an obj to read from.
            line(1, support::Format("fn %s(req: %s): %s_%s {", methodName(m.Name), In, S, m.Name));
            line(2, support::Format("return %s_%s { r: self.conn.stream(%s, req.encode()) }", S,
                                    m.Name, path(m)));
        } else {
            line(1, support::Format("fn %s(req: %s): %s {", methodName(m.Name), In, Out));
            line(2, support::Format("data: [byte] = self.conn.call(%s, req.encode())", path(m)));
            line(2, support::Format("res: %s = %s {}", Out, Out));
            line(2, "res.decode(data)");
            line(2, "return res");
        }
        line(1, "}");
    }
    line(0, "}");
    line(0, "");

    for (const Method& m : s.Methods) {
        // Plain calls return their answer directly from the client method and need no call obj.
        if (!m.InStream && !m.OutStream) continue;
        const std::string In = typeName(*m.InMsg), Out = typeName(*m.OutMsg);
        const std::string& M = m.Name;
        if (m.InStream && m.OutStream) {
            line(0, support::Format("// %s_%s is a call of %s both ways: send(...) a %s at a time, "
                                    "next() each %s",
                                    S, M, M, m.InMsg->Name, m.OutMsg->Name));
            line(0, "// the server sends (then nil), end() when done sending.");
        } else if (m.InStream) {
            line(0, support::Format("// %s_%s is a call of %s: send(...) each %s, then end() gives "
                                    "the answer.",
                                    S, M, M, m.InMsg->Name));
        } else {
            line(0, support::Format("// %s_%s is the answer of %s: next() gives each %s, then nil.",
                                    S, M, M, m.OutMsg->Name));
        }
        line(0, support::Format("pub obj %s_%s {", S, M));
        // The field written here must match the obj literal the client method returns: "p" for a
        // pipe when the client streams, "r" for a reader when only the server does.
        if (m.InStream) {
            line(1, "p: grpc.pipe");
            line(0, "");
            line(1, support::Format("fn send(req: %s) {", In));
            line(2, "self.p.send(req.encode())");
            line(1, "}");
            line(0, "");
            // Both branches leave "fn end" open; the brace after them closes it. With streamed
            // answers end() returns nothing, since the caller reads them with next().
            if (m.OutStream) {
                nextLines(*this, 1, Out, "p");
                line(0, "");
                line(1, "// end tells the server the client is done sending.");
                line(1, "fn end() {");
                line(2, "self.p.end()");
            } else {
                line(1,
                     "// end tells the server the client is done sending, and gives its answer.");
                line(1, support::Format("fn end(): %s {", Out));
                line(2, "self.p.end()");
                // The read comes after end() because the server may wait for the last message
                // before it answers. A nil here means the call finished without a message, which
                // the generated code turns into an INTERNAL error rather than returning an empty
                // result.
                line(2, "data: ?[byte] = self.p.next()");
                line(2, "if data == nil {");
                // The path is joined by hand instead of through the path lambda, because it lands
                // inside a string literal whose quotes are already written here.
                line(3,
                     support::Format("throw error(grpc.INTERNAL, \"INTERNAL: %s gave no answer\")",
                                     "/" + Q + "/" + M));
                line(2, "}");
                line(2, support::Format("res: %s = %s {}", Out, Out));
                line(2, "res.decode(data)");
                // In gRPC the status follows the last message, so the generated code reads once
                // more to get past the answer before it returns. The value read is not used.
                line(2, "rest: ?[byte] = self.p.next() // (the status)");
                line(2, "return res");
            }
            line(1, "}");
            line(0, "");
            line(1, "// close cancels the call (the server is told).");
            line(1, "fn close() {");
            line(2, "self.p.close()");
        } else {
            line(1, "r: grpc.reader");
            line(0, "");
            nextLines(*this, 1, Out, "r");
            line(0, "");
            line(1, "// close stops reading (the server is told).");
            line(1, "fn close() {");
            line(2, "self.r.close()");
        }
        // Closes "fn close", which both branches above leave open.
        line(1, "}");
        line(0, "}");
        line(0, "");
    }

    line(0, support::Format("// %sServer is what a server of %s has: an obj that is one serves it",
                            S, Q));
    line(0, support::Format("// with %s_routes(...). A method raises error(grpc.NOT_FOUND, ...) "
                            "and the like",
                            routes));
    line(0, "// to answer with that status.");
    line(0, support::Format("pub trait %sServer {", S));
    // The signatures must agree with the calls the routes make further down. Streamed input
    // arrives as an In obj in place of the request, and streamed output goes through an Out
    // parameter in place of a return value.
    for (const Method& m : s.Methods) {
        const std::string In = typeName(*m.InMsg), Out = typeName(*m.OutMsg);
        const std::string& M = m.Name;
        comment(1, m.Comment);
        if (m.InStream && m.OutStream) {
            line(1,
                 support::Format("fn %s(in: %s_%sIn, out: %s_%sOut)", methodName(M), S, M, S, M));
        } else if (m.InStream) {
            line(1, support::Format("fn %s(in: %s_%sIn): %s", methodName(M), S, M, Out));
        } else if (m.OutStream) {
            line(1, support::Format("fn %s(req: %s, out: %s_%sOut)", methodName(M), In, S, M));
        } else {
            line(1, support::Format("fn %s(req: %s): %s", methodName(M), In, Out));
        }
    }
    line(0, "}");
    line(0, "");

    for (const Method& m : s.Methods) {
        const std::string In = typeName(*m.InMsg), Out = typeName(*m.OutMsg);
        const std::string& M = m.Name;
        // These are two separate tests, not an else chain, because a method that streams both ways
        // needs an In and an Out obj.
        if (m.InStream) {
            line(0, support::Format("// %s_%sIn gives what the client sends to %s: next() each %s, "
                                    "then nil.",
                                    S, M, M, m.InMsg->Name));
            line(0, support::Format("pub obj %s_%sIn {", S, M));
            line(1, "r: grpc.reader");
            line(0, "");
            nextLines(*this, 1, In, "r");
            line(0, "}");
            line(0, "");
        }
        if (m.OutStream) {
            line(0, support::Format("// %s_%sOut sends the answers of %s: send(...) sends one at "
                                    "once.",
                                    S, M, M));
            line(0, support::Format("pub obj %s_%sOut {", S, M));
            line(1, "s: grpc.sender");
            line(0, "");
            line(1, support::Format("fn send(res: %s) {", Out));
            line(2, "self.s.send(res.encode())");
            line(1, "}");
            line(0, "}");
            line(0, "");
        }
    }

    line(0, support::Format("// %s_routes are the routes of %s's methods, for http.server: impl "
                            "answers them.",
                            routes, Q));
    line(0, support::Format("pub fn %s_routes(impl: %sServer): [http.route] {", routes, S));
    line(1, "routes: [http.route] = []");
    // Each method gets one route, whose grpc helper fits its streaming shape. The closure turns
    // raw bytes, readers and senders into the typed arguments the trait asks for, so an
    // implementation never handles encoding itself.
    for (const Method& m : s.Methods) {
        const std::string In = typeName(*m.InMsg);
        const std::string& M = m.Name;
        if (m.InStream && m.OutStream) {
            line(1, support::Format("routes[] = grpc.bidi(%s, fn(r, s) {", path(m)));
            line(2, support::Format("impl.%s(%s_%sIn { r: r }, %s_%sOut { s: s })", methodName(M),
                                    S, M, S, M));
        } else if (m.InStream) {
            // One answer comes back after the streamed input, so the closure returns it encoded;
            // the shapes with an Out obj return nothing.
            line(1, support::Format("routes[] = grpc.collect(%s, fn(r) {", path(m)));
            line(2,
                 support::Format("return impl.%s(%s_%sIn { r: r }).encode()", methodName(M), S, M));
        } else if (m.OutStream) {
            line(1, support::Format("routes[] = grpc.stream(%s, fn(data, s) {", path(m)));
            line(2, support::Format("req: %s = %s {}", In, In));
            line(2, "req.decode(data)");
            line(2, support::Format("impl.%s(req, %s_%sOut { s: s })", methodName(M), S, M));
        } else {
            line(1, support::Format("routes[] = grpc.unary(%s, fn(data) {", path(m)));
            line(2, support::Format("req: %s = %s {}", In, In));
            line(2, "req.decode(data)");
            line(2, support::Format("return impl.%s(req).encode()", methodName(M)));
        }
        // Closes both the closure and the grpc call, for whichever of the four branches opened
        // them.
        line(1, "})");
    }
    line(1, "return routes");
    line(0, "}");
    line(0, "");
}

}  // namespace mivo::proto
