#pragma once
// The generator's state and the naming rules that its parts share (internal to proto).
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "proto/proto.h"

namespace mivo::proto {

struct EmbeddedFile {
    std::string_view name;
    std::string_view bytes;
};

// The support texts of generated files (wire.mivo, ts.mivo, value.mivo), by file name.
std::string_view SupportText(std::string_view name);

// How deep messages, and Values inside them, may nest in data being decoded.
constexpr int kMaxMessageDepth = 100;
constexpr int kMaxValueDepth = 1000;

std::string upper(std::string_view text);
std::string snake(std::string_view text);
std::string objName(const Message& m);
// The method of an rpc in the client and the server trait: snake of its name, with "_" behind
// a keyword as a field gets (rpc Stop is stop_); its route keeps the name as written.
std::string methodName(std::string_view rpc);
std::string fieldName(std::string_view name);
// The Mivo type of a proto3 scalar, or empty.
std::string_view languageType(std::string_view scalar);
// The zero value of a plain Mivo type, or empty.
std::string_view zero(std::string_view type);
// A text as a Mivo string literal.
std::string mivoQuote(std::string_view text);
bool isScalar(std::string_view type);

struct gen {
    File* f;
    const std::map<std::string, std::shared_ptr<File>>& files;
    std::string b;
    std::set<std::string> need;
    // The name under which this file's code reaches each file it imports.
    std::map<const File*, std::string> modules;

    void line(int indent, std::string_view text);
    void comment(int indent, std::string_view text);

    // Naming.
    std::string module(const File* file) const;
    std::string typeName(const Message& m) const;
    std::string mapped(const Message* m) const;
    std::string valueType(const Field& fl) const;
    struct typed {
        std::string type;
        std::string def;  // empty: none
    };
    typed mivoType(const Field& fl) const;

    // Resolution.
    support::Error resolve();
    // Every name that the generated code declares must be one that Mivo reads as a name.
    support::Error checkNames() const;
    // No two declarations of the generated text, at its top or inside one obj, may share a
    // name; run on the written text.
    support::Error checkDeclared() const;
    void lookup(const std::string& name, const Message* scope, Message*& msg, Enum*& en) const;
    bool find(const std::string& full, Message*& msg, Enum*& en) const;

    // Writers.
    void importNames();
    void file();
    void message(const Message& m);
    void service(const Service& s);
    void encoder(const Message& m);
    void decoder(const Message& m);
    void field(int level, const Field& fl, const std::string& value);
    void message2(int level, const Message& t, int64_t number, const std::string& value,
                  const std::string& buf);
    void entry(int level, const Field& fl);
    void put(int level, std::string_view type, const std::string& value, const std::string& buf);
    // Writes the key and then the value of a scalar field.
    void tagged(int level, const std::string& buf, int64_t number, std::string_view type,
                const std::string& value);
    void read(int level, const Message& m, const Field& fl);
    // Reads a value of the field (of its key's type for a map's key) into a new variable var.
    void value(int level, const Field& fl, std::string_view type, const std::string& var);
    // Fails unless the variable wire holds the wire type want.
    void want(int level, const std::string& wire, int want, int64_t field);
    void putMapped(int level, const std::string& kind, const std::string& value);
    std::string getMapped(const std::string& kind, const std::string& end);
    std::string helper(const std::string& key) const;
};

// The wire type of a field's type: 2 for a message.
int wireOf(std::string_view type, bool isMessage);

}  // namespace mivo::proto
