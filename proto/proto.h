#pragma once
// The protobuf compiler: a proto3 reader, the loader of a file with its imports and the
// well-known types carried inside mivo, and the generator of Mivo source for its messages
// and services.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/result.h"

namespace mivo::proto {

struct Pos {
    int64_t Line = 0;
    int64_t Col = 0;
    std::string String() const;
};

// The error of the whole package: the file as loaded, a position and the message.
class Error : public support::ErrorInfo {
  public:
    Error(std::string file, Pos pos, std::string msg)
        : File(std::move(file)), At(pos), Msg(std::move(msg)) {}
    std::string Message() const override;

    std::string File;
    Pos At;
    std::string Msg;
};

struct File;
struct Message;
struct Enum;

struct Field {
    std::string Name;
    int64_t Number = 0;
    std::string Type;  // as written; for a map, the value type
    bool Repeated = false;
    bool Optional = false;
    std::string Oneof;
    std::string Key;  // a map's key type; empty for every other field
    bool Deprecated = false;
    std::string Comment;
    Pos At;
    // Set by resolution.
    Message* Msg = nullptr;
    Enum* EnumType = nullptr;
};

struct EnumValue {
    std::string Name;
    int64_t Number = 0;
    std::string Comment;
    Pos At;
};

// What messages and enums share: their names, the comment before them, where they stand.
struct Decl {
    std::string Name;
    std::string Full;  // the names of the messages it lies in and its own, dotted
    std::string Comment;
    Pos At;
    Message* parent = nullptr;
    File* file = nullptr;
};

struct Enum : Decl {
    std::vector<EnumValue> Values;
};

struct Message : Decl {
    std::vector<Field> Fields;
    std::vector<std::unique_ptr<Message>> Messages;
    std::vector<std::unique_ptr<Enum>> Enums;
};

struct Method {
    std::string Name;
    std::string In, Out;
    bool InStream = false, OutStream = false;
    std::string Comment;
    Pos At;
    Message* InMsg = nullptr;
    Message* OutMsg = nullptr;
};

struct Service {
    std::string Name;
    std::vector<Method> Methods;
    std::string Comment;
    Pos At;
};

// A parsed .proto file; Name is the file name as imported, with "/" separators.
struct File {
    std::string Name;
    std::string Package;
    std::vector<std::string> Imports;
    std::vector<Pos> ImportsAt;  // where each import's path stands
    std::vector<std::unique_ptr<Message>> Messages;
    std::vector<std::unique_ptr<Enum>> Enums;
    std::vector<Service> Services;
    std::string Comment;
};

// Parses one proto3 text; the error is an Error naming the file.
support::Result<std::unique_ptr<File>> Parse(const std::string& name, std::string_view text);

struct Loaded {
    std::vector<std::shared_ptr<File>> files;  // the named file first, then its imports
    std::map<std::string, std::shared_ptr<File>> byName;
};

using ReadFunc = std::function<support::Result<std::string>(const std::string& path)>;

// Whether the name is one of the files under google/protobuf/ that mivo carries.
bool WellKnown(std::string_view name);
// The text of a well-known file by its name (google/protobuf/...), or null.
const std::string_view* WellKnownText(std::string_view name);

support::Result<Loaded> Load(const std::string& folder, const std::string& name,
                             const ReadFunc& read);

// The Mivo source of one loaded file; fills the file's type references.
support::Result<std::string> Generate(File& file,
                                      const std::map<std::string, std::shared_ptr<File>>& all);

// The serialized FileDescriptorProto of a resolved file.
std::string Descriptor(const File& file);

}  // namespace mivo::proto
