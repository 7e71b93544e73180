/*
 * Exercises the way from proto3 text to Mivo source one stage at a time: text is parsed, files are
 * loaded with their imports, and loaded files are turned into source whose lines are compared. The
 * disk is a map served by fakeDisk, with its files under the folder d. The generate helper joins
 * the stages: it loads a file, generates it and has compileGenerated compile what comes out of all
 * the loaded files. Generate has to run before Descriptor, since it fills the type references of
 * the file. Expected positions allow for the one-line head, kHead.
 */
#include "proto/proto.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "mivo/frontend.h"
#include "proto/gen.h"
#include "support/path.h"
#include "support/result.h"
#include "tests/txtar.h"

namespace mivo::proto {
namespace {

const std::string kHead = "syntax = \"proto3\";\n";

// The whole message is compared, not a part of it, so a change of wording, quoting or column in
// the parser has to be made here too.
TEST(Parse, Errors) {
    struct Case {
        std::string text, want;
    };
    // Columns count from 1. In "message M { int32 x = 19000; }" the name, the brace and the spaces
    // end at column 12 and "int32 x = " takes 13 to 22, so the number stands at 2:23. The refused
    // field numbers lie at the edges: 0, 19000 and 536870912, which is 2 to the 29th. 1_000 reads
    // as the number 1 and then a name, so the complaint is about _000, one column later. The NUL
    // case gives its length, 1, because a plain C string would end before that byte.
    const Case cases[] = {
        {"",
         "a.proto:1:1: a .proto file starts with syntax = \"proto3\"; (proto2 and editions "
         "aren't supported)"},
        {"package x;",
         "a.proto:1:1: a .proto file starts with syntax = \"proto3\"; (proto2 and "
         "editions aren't supported)"},
        {"syntax = \"proto2\";", "a.proto:1:10: only proto3 is supported, not proto2"},
        {"syntax = proto3;", "a.proto:1:10: expected \"proto3\", found \"proto3\""},
        {"syntax = \"proto3", "a.proto:1:10: a string that doesn't end"},
        {kHead + "  /* x", "a.proto:2:3: a /* comment that doesn't end"},
        {kHead + "message M { int32 x = 1; }\n #", "a.proto:3:2: unexpected '#'"},
        {kHead + "-x", "a.proto:2:1: unexpected '-'"},
        {kHead + std::string("\0", 1), "a.proto:2:1: unexpected '\\x00'"},
        {kHead + "extend Foo {}", "a.proto:2:1: extensions aren't supported (they are proto2's)"},
        {kHead + "foo",
         "a.proto:2:1: expected message, enum, service, import, package or option, "
         "found \"foo\""},
        {kHead + "message M {", "a.proto:2:12: message M doesn't end: '}' is missing"},
        {kHead + "message M { required int32 x = 1; }", "a.proto:2:13: required isn't in proto3"},
        {kHead + "message M { group G = 1 {} }", "a.proto:2:13: group isn't in proto3"},
        {kHead + "message M { oneof o {", "a.proto:2:22: oneof o doesn't end"},
        {kHead + "message M { oneof o { repeated int32 x = 1; } }",
         "a.proto:2:38: a field of a oneof can't be repeated or a map"},
        {kHead + "message M { = }", "a.proto:2:13: expected a field, found '='"},
        {kHead + "message M { oneof o { map<string, int32> m = 1; } }",
         "a.proto:2:42: a field of a oneof can't be repeated or a map"},
        {kHead + "message M { map<float, int32> m = 1; }",
         "a.proto:2:17: a map's key is a string, bool or integer type, not float"},
        {kHead + "message M { repeated map<string, int32> m = 1; }",
         "a.proto:2:13: a map can't be repeated or optional"},
        {kHead + "message M { int32 x = 09; }", "a.proto:2:23: 09 isn't a whole number"},
        {kHead + "message M { int32 x = 1.5; }", "a.proto:2:23: 1.5 isn't a whole number"},
        {kHead + "message M { int32 x = 1_000; }", "a.proto:2:24: expected ';', found \"_000\""},
        {kHead + "message M { int32 x = 19000; }",
         "a.proto:2:23: field numbers are 1 to 536870911, without 19000 to 19999"},
        {kHead + "message M { int32 x = 0; }",
         "a.proto:2:23: field numbers are 1 to 536870911, without 19000 to 19999"},
        {kHead + "message M { int32 x = 536870912; }",
         "a.proto:2:23: field numbers are 1 to 536870911, without 19000 to 19999"},
        {kHead + "enum E { A = 1; B = 0; }",
         "a.proto:2:6: enum E: its first value must be 0 (proto3's default)"},
        {kHead + "enum E { }", "a.proto:2:6: enum E: its first value must be 0 (proto3's default)"},
        {kHead + "enum E { A = 0;", "a.proto:2:16: enum E doesn't end: '}' is missing"},
        {kHead + "enum E { = }", "a.proto:2:10: expected a value of enum E, found '='"},
        {kHead + "service S {", "a.proto:2:12: service S doesn't end: '}' is missing"},
        {kHead + "service S { foo }", "a.proto:2:13: expected rpc in service S, found \"foo\""},
        {kHead + "service S { rpc A(B) gives (C); }",
         "a.proto:2:22: expected returns, found \"gives\""},
        {kHead + "service S { rpc A(B) returns (C) {", "a.proto:2:35: rpc A doesn't end"},
        {kHead + "service S { rpc A(B) returns (C) }", "a.proto:2:34: expected ';', found '}'"},
        {kHead + "option x = 1", "a.proto:2:13: an option that doesn't end with ';'"},
        {kHead + "message M { int32 x = 1 [deprecated = true",
         "a.proto:2:43: a '[' that doesn't end"},
        {kHead + "message M { int32 .x = 1; }",
         "a.proto:2:19: expected the field's name, found \".x\""},
        {kHead + "message a.b {}", "a.proto:2:9: expected the message's name, found \"a.b\""},
        {kHead + "enum E { Z = 0; .Y = 1; }",
         "a.proto:2:17: expected a value of enum E, found \".Y\""},
        {kHead + "import foo;",
         "a.proto:2:8: expected the file to import, in quotes, found \"foo\""},
        {kHead + "message M { int32 x \xff }", "a.proto:2:21: expected '=', found \"\\xff\""},
    };
    std::string deep = kHead;
    for (int i = 0; i < 100; i++) deep += "message A {\n";
    deep += " message B {";
    const Case more[] = {{deep, "a.proto:102:2: messages nest more than 100 deep"}};
    for (const Case& c : more) {
        auto f = Parse("a.proto", c.text);
        // ASSERT leaves the test at once, so error() isn't asked of a result that holds a value.
        // The EXPECT after it only notes a difference and lets the next case run.
        ASSERT_FALSE(f);
        EXPECT_EQ(f.error().Message(), c.want);
    }
    // Exactly 100 levels must still parse, which fixes the limit from the other side. That all of
    // them are called A is no clash, since each lies inside the one before.
    std::string ok = kHead;
    for (int i = 0; i < 100; i++) ok += "message A {";
    for (int i = 0; i < 100; i++) ok += "}";
    EXPECT_TRUE(Parse("a.proto", ok));
    for (const Case& c : cases) {
        auto f = Parse("a.proto", c.text);
        // The text is printed because the rows have no names: without it a failure wouldn't show
        // which one it was.
        ASSERT_FALSE(f) << c.text;
        EXPECT_EQ(f.error().Message(), c.want) << c.text;
    }
}

TEST(Parse, Model) {
    auto f = Parse("a.proto", kHead + R"(package shop.v1;
import public "b.proto";
import 'c.proto';
// a
// b
message Order {
  optional string note = 1 [json_name = "n", deprecated = true];
  int32 id = 0x10 [(x) = { deprecated = true }];
  repeated int32 ids = 010 [deprecated = false];
  map<string, Item> by = 3;
  oneof kind { optional int32 a = 4; Item b = 5; }
  reserved 9, 10;
  message Line { .shop.Item it = 1; }
  enum Kind { A = 0; B = -1 [deprecated = true]; }
}

// dropped

enum Status { NEW = 0; }
service Shop {
  // get one
  rpc Get(Order) returns (stream Order) { option (x) = { a: 1 }; };
  rpc Put(stream Order) returns (Order) {}
}
)");
    ASSERT_TRUE(f) << f.error().Message();
    const File& file = *f.value();
    EXPECT_EQ(file.Package, "shop.v1");
    ASSERT_EQ(file.Imports.size(), 2u);
    // The path is kept without its quotes, single ones included, and the word public before the
    // other import leaves no trace in the list.
    EXPECT_EQ(file.Imports[1], "c.proto");
    const Message& o = *file.Messages[0];
    EXPECT_EQ(o.Comment, "a\nb");
    // At is where the name stands, not the keyword: "message " takes columns 1 to 8, so Order is
    // at column 9.
    EXPECT_EQ(o.At.String(), "7:9");
    // The six are note, id, ids, by and the two members of kind. A oneof's fields lie flat among
    // the others, while the reserved numbers, the nested message and the enum add none.
    ASSERT_EQ(o.Fields.size(), 6u);
    EXPECT_TRUE(o.Fields[0].Optional);
    EXPECT_TRUE(o.Fields[0].Deprecated);
    // Numbers follow C's notation: 0x10 is 16, and 010, with its leading zero, is octal and so 8.
    EXPECT_EQ(o.Fields[1].Number, 16);
    EXPECT_TRUE(o.Fields[1].Deprecated);  // braces aren't counted
    EXPECT_EQ(o.Fields[2].Number, 8);
    // The option's value counts, not its mere presence: deprecated = false leaves the flag unset.
    EXPECT_FALSE(o.Fields[2].Deprecated);
    // A map is one field with two types: the key's goes to Key and the value's to Type.
    EXPECT_EQ(o.Fields[3].Key, "string");
    EXPECT_EQ(o.Fields[3].Type, "Item");
    // This name is the only link from the field back to its group, as a Message keeps no list of
    // its oneofs.
    EXPECT_EQ(o.Fields[4].Oneof, "kind");
    // The parser takes optional inside a oneof and records it, whereas repeated and maps are
    // refused there.
    EXPECT_TRUE(o.Fields[4].Optional);
    // Full leaves the package out: the file is in shop.v1, yet the name is Order.Line and not
    // shop.v1.Order.Line.
    EXPECT_EQ(o.Messages[0]->Full, "Order.Line");
    // Parsing keeps a type as written, leading dot included, and doesn't ask whether it exists. No
    // .shop.Item is declared here and the text still parses; unknown types come to light in
    // Generate.
    EXPECT_EQ(o.Messages[0]->Fields[0].Type, ".shop.Item");
    EXPECT_EQ(o.Enums[0]->Full, "Order.Kind");
    // An enum value may be negative, which a field number may not.
    EXPECT_EQ(o.Enums[0]->Values[1].Number, -1);
    // The blank line between the comment and the enum cuts the two apart.
    EXPECT_EQ(file.Enums[0]->Comment, "");
    const Service& s = file.Services[0];
    ASSERT_EQ(s.Methods.size(), 2u);
    EXPECT_EQ(s.Methods[0].Comment, "get one");
    // Each side of an rpc has its own stream mark: Get streams its answers and Put its requests.
    EXPECT_TRUE(s.Methods[0].OutStream);
    EXPECT_TRUE(s.Methods[1].InStream);
}

// Takes numbers right beside the refused band, 18999 and 20000, and the highest one, 536870911.
// The options then show where a deprecated counts: only directly in the field's own brackets, or
// in braces when written with an equals sign.
TEST(Parse, NumbersAndOptions) {
    auto f = Parse("a.proto", kHead + R"(message M {
  int32 a = 18999;
  int32 b = 20000;
  int32 c = 536870911 [(x) = { y: [1] }, deprecated = true];
  int32 d = 4 [(x) = [deprecated = true]];
  int32 e = 5 [(x) = { deprecated: true }];
  int32 g = -0x7 [deprecated=false];
}
)");
    // A field number of -7 is refused; here the sign only shows the number reads.
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().Message(),
              "a.proto:8:13: field numbers are 1 to 536870911, without 19000 to 19999");
    // The same fields without g, since a failed parse leaves no model to look at.
    f = Parse("a.proto", kHead + R"(message M {
  int32 a = 18999;
  int32 b = 20000;
  int32 c = 536870911 [(x) = { y: [1] }, deprecated = true];
  int32 d = 4 [(x) = [deprecated = true]];
  int32 e = 5 [(x) = { deprecated: true }];
})");
    ASSERT_TRUE(f) << f.error().Message();
    const auto& fields = f.value()->Messages[0]->Fields;
    EXPECT_EQ(fields[2].Number, 536870911);
    // The brackets in { y: [1] } must not end the option list, or the deprecated behind them would
    // be missed.
    EXPECT_TRUE(fields[2].Deprecated);
    EXPECT_FALSE(fields[3].Deprecated);  // inside nested brackets
    EXPECT_FALSE(fields[4].Deprecated);  // written with a colon
}

// Only a comment that ends on the line right above a declaration belongs to it. The table gives
// the text before a message, and then the comments in and around a whole file are checked.
TEST(Parse, Comments) {
    struct Case {
        std::string text, want;
    };
    // Lines of // comments that follow each other are joined by a newline, and a blank line starts
    // afresh, so "a", blank, "b" gives just "b". A block comment on the declaration's own line is
    // not taken. The two styles treat an empty line differently: in a starred block it is dropped,
    // giving "one\ntwo", while an empty // line stays, so "x" and an empty one give "x\n".
    const Case cases[] = {
        {"// a\n// b\nmessage M {}", "a\nb"},
        {"// a\n\nmessage M {}", ""},
        {"// a\n\n// b\nmessage M {}", "b"},
        {"/* a */ message M {}", ""},
        {"/**\n * one\n *\n * two\n */\nmessage M {}", "one\ntwo"},
        {"//\nmessage M {}", ""},
        {"// x\n//\nmessage M {}", "x\n"},
    };
    for (const Case& c : cases) {
        auto f = Parse("a.proto", kHead + c.text);
        ASSERT_TRUE(f) << f.error().Message();
        EXPECT_EQ(f.value()->Messages[0]->Comment, c.want) << c.text;
    }
    // Here the comment stands before the syntax line, which makes it the file's own. The //
    // comment behind field a is not passed on to b, whereas the block comment behind b does go to
    // c, on the next line.
    auto f = Parse("a.proto",
                   "// file\nsyntax = 'proto3';\nmessage M {\n  int32 a = 1; // behind\n  "
                   "int32 b = 2; /* next */\n  int32 c = 3;\n}");
    ASSERT_TRUE(f) << f.error().Message();
    EXPECT_EQ(f.value()->Comment, "file");
    EXPECT_EQ(f.value()->Messages[0]->Fields[1].Comment, "");
    EXPECT_EQ(f.value()->Messages[0]->Fields[2].Comment, "next");
}

// Makes a reader that serves files from memory. The map moves into the returned function, so the
// caller needn't keep it, but reads is held as a bare pointer and must outlive that function; null
// means the paths aren't recorded.
ReadFunc fakeDisk(std::map<std::string, std::string> files, std::vector<std::string>* reads) {
    return
        [files = std::move(files), reads](const std::string& path) -> support::Result<std::string> {
            // Noted before the lookup, so a path that isn't found counts as a read too. Tests that
            // expect one read rely on this: an attempt on a refused path would show up as a
            // second.
            if (reads) reads->push_back(path);
            auto it = files.find(path);
            // Worded like the error of opening a real file, path first, because the Load tests
            // compare it word for word.
            if (it == files.end())
                return support::NewError("open " + path + ": no such file or directory");
            return it->second;
        };
}

// c.proto is imported three times, once by a.proto and twice by b.proto, but must be listed and
// read once. The files under google/protobuf/ aren't on the fake disk and are expected in the list
// all the same, together with what they import themselves.
TEST(Load, Order) {
    std::vector<std::string> reads;
    auto l = Load("d", "a.proto",
                  fakeDisk({{"d/a.proto", kHead + "import \"b.proto\"; import \"c.proto\";"},
                            {"d/b.proto", kHead + "import \"c.proto\"; import \"c.proto\";"},
                            {"d/c.proto", kHead + "import \"google/protobuf/api.proto\";"}},
                           &reads));
    ASSERT_TRUE(l) << l.error().Message();
    std::vector<std::string> names;
    for (const auto& f : l->files) names.push_back(f->Name);
    // The named file has to come first. The last three names are not written in any of the texts
    // above: they are pulled in through api.proto and the files it imports.
    const std::vector<std::string> want = {"a.proto",
                                           "b.proto",
                                           "c.proto",
                                           "google/protobuf/api.proto",
                                           "google/protobuf/source_context.proto",
                                           "google/protobuf/type.proto",
                                           "google/protobuf/any.proto"};
    EXPECT_EQ(names, want);
    // Just the three files of the disk are asked for, each once and under the folder d; the
    // well-known ones must never reach the reader.
    EXPECT_EQ(reads, (std::vector<std::string>{"d/a.proto", "d/b.proto", "d/c.proto"}));
}

// Errors come in two shapes. A path that is refused or can't be read is reported by the importing
// file with the import it wrote, while a mistake inside an imported file is reported as that
// file's own, with its position.
TEST(Load, Errors) {
    struct Case {
        std::string text, want;
    };
    // The common end of the messages for refused paths. It also marks those rows: the loop below
    // uses it to tell which cases may not cause a second read.
    const std::string refused =
        ": an import is a path inside the folder of the first file (no leading /, backslash, NUL, "
        "or empty, . or .. part)";
    // The backslash row is escaped twice: four in this source are two in the .proto text and one
    // in the path, which the message quotes as two again. A drive letter such as c:/ is refused as
    // well. The last row starts with google/protobuf/ but holds .. parts, so the check of the path
    // has to come before the lookup of well-known names, whose message would be another.
    const Case cases[] = {
        {"import \"missing.proto\";",
         "a.proto: import \"missing.proto\": open d/missing.proto: no such file or directory"},
        {"import \"google/protobuf/descriptor.proto\";",
         "a.proto: import \"google/protobuf/descriptor.proto\": google/protobuf/descriptor.proto "
         "isn't one of the well-known types Mivo has (any, api, duration, empty, field_mask, "
         "source_context, struct, timestamp, type, wrappers)"},
        {"import \"bad.proto\";",
         "bad.proto:2:1: expected message, enum, service, import, package "
         "or option, found \"oops\""},
        {"import \"/etc/passwd\";", "a.proto: import \"/etc/passwd\"" + refused},
        {"import \"../up.proto\";", "a.proto: import \"../up.proto\"" + refused},
        {"import \"sub/../../up.proto\";", "a.proto: import \"sub/../../up.proto\"" + refused},
        {"import \"./b.proto\";", "a.proto: import \"./b.proto\"" + refused},
        {"import \"sub//b.proto\";", "a.proto: import \"sub//b.proto\"" + refused},
        {"import \"\";", "a.proto: import \"\"" + refused},
        {"import \"a\\\\b.proto\";", "a.proto: import \"a\\\\b.proto\"" + refused},
        {"import \"c:/b.proto\";", "a.proto: import \"c:/b.proto\"" + refused},
        {"import \"google/protobuf/../../x.proto\";",
         "a.proto: import \"google/protobuf/../../x.proto\"" + refused},
    };
    for (const Case& c : cases) {
        std::vector<std::string> reads;
        auto l = Load(
            "d", "a.proto",
            fakeDisk({{"d/a.proto", kHead + c.text}, {"d/bad.proto", kHead + "oops"}}, &reads));
        ASSERT_FALSE(l) << c.text;
        EXPECT_EQ(l.error().Message(), c.want) << c.text;
        // The one read is a.proto itself. A refused path has to be turned down before the reader
        // sees it, not after a failed attempt to open it.
        if (c.want.ends_with(refused)) { EXPECT_EQ(reads.size(), 1u) << c.text; }
    }
    // When the named file can't be read, the reader's error comes back as it is, since there is no
    // importing file to put before it. The reads aren't recorded here, hence the null.
    auto first = Load("d", "none.proto", fakeDisk({}, nullptr));
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().Message(), "open d/none.proto: no such file or directory");
}

// Each file becomes a module that imports its imports' modules, so an import may not lead back
// to a file that is still being loaded.
TEST(Load, CircularImports) {
    struct Case {
        std::map<std::string, std::string> files;
        std::string want;
    };
    // The position is that of the path in the import that closes the circle: in the second case
    // two spaces and "import " fill columns 1 to 9, giving 3:10. The chain starts at the file that
    // is reached again, not at the first one loaded, so the third case begins with b.proto and
    // leaves a.proto out. In the second case c.proto is already finished and doesn't appear. The
    // third case also shows that sub/c.proto finds b.proto from the first file's folder, not from
    // sub.
    const Case cases[] = {
        {{{"d/a.proto", kHead + "message M {}\nimport \"a.proto\";"}},
         "a.proto:3:8: circular import: a.proto -> a.proto"},
        {{{"d/a.proto", kHead + "import \"b.proto\";"},
          {"d/b.proto", kHead + "import \"c.proto\";\n  import \"a.proto\";"},
          {"d/c.proto", kHead}},
         "b.proto:3:10: circular import: a.proto -> b.proto -> a.proto"},
        {{{"d/a.proto", kHead + "import \"b.proto\";"},
          {"d/b.proto", kHead + "import \"sub/c.proto\";"},
          {"d/sub/c.proto", kHead + "import \"b.proto\";"}},
         "sub/c.proto:2:8: circular import: b.proto -> sub/c.proto -> b.proto"},
    };
    for (const Case& c : cases) {
        auto l = Load("d", "a.proto", fakeDisk(c.files, nullptr));
        ASSERT_FALSE(l) << c.want;
        EXPECT_EQ(l.error().Message(), c.want);
    }
}

TEST(Load, NulInImport) {
    // A NUL written by escape reaches the loader as a byte of the path.
    std::string text = kHead + "import \"b";
    // Puts a single backslash before the NUL, inside the quotes of the import.
    text += '\\';
    // The length is needed: built from a plain C string this would be empty, and the path would
    // hold no NUL at all.
    text += std::string("\0", 1);
    text += ".proto\";";
    std::vector<std::string> reads;
    auto l = Load("d", "a.proto", fakeDisk({{"d/a.proto", text}}, &reads));
    ASSERT_FALSE(l);
    // Only the rule is looked for, so this test doesn't depend on how the message shows the NUL.
    EXPECT_NE(l.error().Message().find("an import is a path inside the folder"), std::string::npos);
    EXPECT_EQ(reads.size(), 1u);
}

// Every loaded file generated, and each generated file compiled as a program of its own with
// the others beside it: whatever the generator accepts must be Mivo the compiler takes.
support::Error compileGenerated(const Loaded& l) {
    // The name of a folder that exists only in the map below; the generated files keep their own
    // subfolders under it, so that imports between them still lead to each other.
    const std::string root = "/generated";
    std::map<std::string, std::string> texts;
    for (const auto& file : l.files) {
        auto g = Generate(*file, l.byName);
        if (!g) return g.error();
        // Six is the length of ".proto": common/x.proto becomes /generated/common/x.mivo. A name
        // shorter than that would make the subtraction wrap, so loaded names must carry the
        // ending.
        texts[root + "/" + file->Name.substr(0, file->Name.size() - 6) + ".mivo"] = *g;
    }
    // Written with mivo:: because plain ReadFunc inside this namespace is the one of mivo::proto.
    // It looks into texts by reference, which is why all files are generated in a first loop and
    // compiled in a second: an import may lead to any of them.
    const mivo::ReadFunc read = [&](const std::string& path) -> support::Result<std::string> {
        // An import may go up a folder, as from common/x to other/money. The path
        // /generated/common/../other/money.mivo must lose its .. before it equals a key of the
        // map.
        auto it = texts.find(support::CleanPath(path));
        if (it == texts.end()) return support::NewError("open " + path + ": no such file");
        return it->second;
    };
    for (const auto& [path, text] : texts) {
        auto program =
            FrontendRead(support::PathDir(path), std::string(support::PathBase(path)), text, read);
        if (!program) {
            // The path is put in front because the failing file may be an import and not the one
            // the test is about.
            return support::NewError(path + " does not compile: " + program.error().Message());
        }
    }
    // An empty error stands for success, so callers can write if (auto err = ...).
    return {};
}

// Loads the named file from a disk given without the folder, generates it and returns its text.
// The result is an error if loading, generating or compiling fails, so a test that gets a text
// also knows that the compiler took it and all the files loaded with it.
support::Result<std::string> generate(const std::map<std::string, std::string>& disk,
                                      const std::string& name = "a.proto") {
    std::map<std::string, std::string> prefixed;
    for (const auto& [k, v] : disk) prefixed["d/" + k] = v;
    auto l = Load("d", name, fakeDisk(prefixed, nullptr));
    if (!l) return l.error();
    // Only the named file's text is returned; at() throws if loading gave no file of that name.
    auto g = Generate(*l->byName.at(name), l->byName);
    if (g) {
        // Compiled only when generating worked, so the generator's own error reaches the caller
        // unchanged. The named file is generated a second time in there, from the same File, so
        // Generate must cope with references that are already filled in.
        if (auto err = compileGenerated(*l)) return err;
    }
    return g;
}

// Covers mistakes that the parser lets through, since they need the whole message or the other
// files: numbers and names used twice, and types that can't be found.
TEST(Generate, ResolutionErrors) {
    struct Case {
        std::string text, want;
    };
    // A clash is reported at the name of the second field: "message Order { " and the first field
    // take 30 columns and "string " seven more, which puts item at 38. Deep lies in c.proto, which
    // only b.proto imports, so a.proto can't see it: imports aren't passed on. An rpc takes
    // messages only, so the enum E is as unknown to it as the missing N.
    const Case cases[] = {
        {"message Order { int32 id = 2; string item = 2; }",
         "a.proto:2:38: field number 2 is used twice in Order (id and item)"},
        {"message Order { int32 id = 1; string id = 2; }",
         "a.proto:2:38: Order has two fields named id"},
        {"import \"b.proto\"; message M { Deep d = 1; }",
         "a.proto:2:36: unknown type Deep (a message or enum of this file or one it imports)"},
        {"enum E { Z = 0; } message M {} service Shop { rpc GetOrder(E) returns (M); }",
         "a.proto:0:0: service Shop: rpc GetOrder: unknown message type E"},
        {"message M {} service Shop { rpc GetOrder(M) returns (N); }",
         "a.proto:0:0: service Shop: rpc GetOrder: unknown message type N"},
    };
    for (const Case& c : cases) {
        // All rows share this disk, but b.proto and c.proto are loaded only for the row that
        // imports b.proto.
        auto g = generate({{"a.proto", kHead + c.text},
                           {"b.proto", kHead + "import \"c.proto\";"},
                           {"c.proto", kHead + "message Deep {}"}});
        ASSERT_FALSE(g) << c.text;
        EXPECT_EQ(g.error().Message(), c.want) << c.text;
    }
}

// A name the generated code declares as it stands must be one Mivo takes; a field named like a
// keyword is escaped instead, and a file reached by two roads is imported once.
TEST(Generate, NamesMivoCantTake) {
    struct Case {
        std::string text, want;
    };
    const std::string latin = "\xc3\xaa";  // two letters to a .proto file, byte by byte
    // Clashes are judged by the names after conversion, and the later declaration is the one
    // reported. The message if becomes if_ and so collides with a message really called if_; GetX
    // and get_x both become get_x; A_B collides with B nested in A. Names the generator uses
    // itself count as well: the client's field conn, proto_files, a helper such as pb_put_bytes,
    // and variables like data.
    const Case cases[] = {
        {"message if {} message if_ {}",
         "a.proto:2:23: message if_ gives if_, a name the generated code declares twice"},
        {"message str {}",
         "a.proto:2:9: message str can't be a name in Mivo: it is a built-in name"},
        {"message M" + latin + " {}", "a.proto:2:9: message M" + latin +
                                          " can't be a name in Mivo: only ASCII letters, digits "
                                          "and _ make a name"},
        {"message M { int32 x" + latin + " = 1; }",
         "a.proto:2:19: field x" + latin + " can't be a name in Mivo: only ASCII"},
        {"enum E" + latin + " { Z = 0; }", "a.proto:2:6: enum E" + latin + " can't be"},
        {"enum E { Z = 0;\n  Y" + latin + " = 1; }",
         "a.proto:3:3: enum value Y" + latin + " can't be"},
        {"message M {} service S" + latin + " { rpc Get(M) returns (M); }",
         "a.proto:2:22: service S" + latin + " can't be"},
        {"message M {} service S { rpc If(M) returns (M); rpc if_(M) returns (M); }",
         "a.proto:2:53: service S has two methods named if_ in Mivo (If and if_)"},
        {"message M {} service S { rpc Print(M) returns (M); }",
         "a.proto:2:30: rpc Print can't be a name in Mivo: it gives print, and it is a built-in "
         "name"},
        {"message M {} service S { rpc Init(M) returns (M); }",
         "a.proto:2:30: rpc Init can't be a name in Mivo: it gives init, the method that makes an "
         "object"},
        // Two declarations of one name, in one obj or at the top of the generated file.
        {"message M { int32 if = 1; int32 if_ = 2; }",
         "a.proto:2:33: M has two fields named if_ in Mivo (if and if_)"},
        {"message M {} service S { rpc GetX(M) returns (M); rpc get_x(M) returns (M); }",
         "a.proto:2:55: service S has two methods named get_x in Mivo (GetX and get_x)"},
        {"message M {} service S { rpc Conn(M) returns (M); }",
         "a.proto:2:30: service S has two methods named conn in Mivo (the connection and Conn)"},
        {"message A_B {} message A { message B {} }",
         "a.proto:2:36: message B gives A_B, a name the generated code declares twice"},
        {"message bytes {}",
         "a.proto:2:9: message bytes gives pb_put_bytes, a name the generated code declares "
         "twice"},
        {"message proto_files {}",
         "a.proto:2:9: message proto_files gives proto_files, a name the generated code declares "
         "twice"},
        {"message M {} message data {}",
         "a.proto:2:22: message data gives data, a name the generated code gives its own "
         "variables"},
        {"enum E { Z = 0; E_Z = 1; }",
         "a.proto:2:17: enum value E_Z gives E_Z, a name the generated code declares twice"},
    };
    for (const Case& c : cases) {
        auto g = generate({{"a.proto", kHead + c.text}});
        ASSERT_FALSE(g) << c.text;
        // Compared by its beginning only, as some rows stop after "can't be" and leave the reason
        // out.
        EXPECT_TRUE(g.error().Message().starts_with(c.want)) << g.error().Message();
    }
    // Names that look reserved but end up harmless. A field called print is fine although an rpc
    // Print is not. Nested messages and enum values get a prefix, as in Match_if, so the keyword
    // no longer stands alone, and GetIf turns into get_if.
    const std::string fine[] = {
        "message M { int32 if = 1; string match = 2; bool self = 3; int32 print = 4; }",
        "message Match { message if {} } enum Kind { if = 0; match = 1; }",
        "message M {} service If { rpc GetIf(M) returns (M); }",
    };
    for (const std::string& text : fine) {
        auto g = generate({{"a.proto", kHead + text}});
        EXPECT_TRUE(g) << text << ": " << g.error().Message();
    }
    auto diamond = generate({{"a.proto", kHead + "import \"b.proto\"; import \"c.proto\";"},
                             {"b.proto", kHead + "import \"c.proto\"; message B {}"},
                             {"c.proto", kHead + "message C {}"}});
    EXPECT_TRUE(diamond) << diamond.error().Message();
}

// A type name is looked up from the innermost message outwards, so Item inside Line finds
// Order.Line.Item before the Item at the top. A leading dot starts at the root instead, package
// first, and .shop.Item finds the outer one.
TEST(Generate, Lookup) {
    auto g = generate({{"a.proto", kHead + R"(package shop;
message Item { int32 top = 1; }
message Order {
  message Line {
    message Item { int32 inner = 1; }
    Item near = 1;
    .shop.Item far = 2;
  }
}
)"}});
    ASSERT_TRUE(g) << g.error().Message();
    // The names of the enclosing messages are joined with underscores, and the question mark makes
    // the field one that may be nil.
    EXPECT_NE(g->find("    near: ?Order_Line_Item\n"), std::string::npos);
    EXPECT_NE(g->find("    far: ?Item\n"), std::string::npos);
}

TEST(Naming, UpperSnake) {
    struct Case {
        std::string text, up, low;
    };
    // An underscore goes before a capital that follows a small letter or a digit, as in v2Kind. A
    // run of capitals isn't split, so ListHTTPRoutes gives list_httproutes, and a dot turns into
    // an underscore without a second one being added. The last row has letters beyond ASCII, which
    // need the conversion to work on characters and not on single bytes.
    const Case cases[] = {
        {"Status", "STATUS", "status"},
        {"OrderStatus", "ORDER_STATUS", "order_status"},
        {"Order.Kind", "ORDER_KIND", "order_kind"},
        {"v2Kind", "V2_KIND", "v2_kind"},
        {"HTTPCode", "HTTPCODE", "httpcode"},
        {"already_SNAKE", "ALREADY_SNAKE", "already_snake"},
        {"GetOrder", "GET_ORDER", "get_order"},
        {"ListHTTPRoutes", "LIST_HTTPROUTES", "list_httproutes"},
        {"ÄrgerÜber", "ÄRGER_ÜBER", "ärger_über"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(upper(c.text), c.up);
        EXPECT_EQ(snake(c.text), c.low);
    }
}

// Writes bytes as pairs of hex digits with a space between them, so that a failed comparison can
// be read.
std::string hex(std::string_view bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    // The loop variable is unsigned because plain char may be signed: 0xff would then be negative
    // and c >> 4 would index before the digits. Unsigned, it is 255 and gives 15 twice, "ff".
    for (unsigned char c : bytes) {
        if (!out.empty()) out += ' ';
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Compares serialized descriptors byte for byte, for a message, an empty file and an enum with a
// negative value. The order of the parts is therefore fixed too, not just their content.
TEST(Descriptor, Bytes) {
    struct Case {
        std::string text, want;
    };
    const Case cases[] = {
        {"package p; message M { int32 x = 1; }",
         "0a 07 61 2e 70 72 6f 74 6f 12 01 70 22 11 0a 01 4d 12 0c 0a 01 78 18 01 20 01 28 05 52 "
         "01 "
         "78 62 06 70 72 6f 74 6f 33"},
        {"", "0a 07 61 2e 70 72 6f 74 6f 62 06 70 72 6f 74 6f 33"},
        {"enum E { Z = 0; N = -1; }",
         "0a 07 61 2e 70 72 6f 74 6f 2a 1a 0a 01 45 12 05 0a 01 5a 10 00 12 0e 0a 01 4e 10 ff ff "
         "ff "
         "ff ff ff ff ff ff 01 62 06 70 72 6f 74 6f 33"},
    };
    for (const Case& c : cases) {
        auto l = Load("d", "a.proto", fakeDisk({{"d/a.proto", kHead + c.text}}, nullptr));
        ASSERT_TRUE(l) << l.error().Message();
        // The text isn't compared here; the call is needed because Descriptor expects a file whose
        // type references are filled.
        auto g = Generate(*l->files[0], l->byName);
        ASSERT_TRUE(g) << g.error().Message();
        EXPECT_EQ(hex(Descriptor(*l->files[0])), c.want) << c.text;
    }
    // The generated source carries the descriptor as base64 text and unpacks it when proto_files
    // is called. The input is that of the first row above, so both checks speak of the same
    // descriptor.
    auto g = generate({{"a.proto", kHead + "package p; message M { int32 x = 1; }"}});
    ASSERT_TRUE(g);
    EXPECT_NE(g->find("    mine: [byte] = \"CgdhLnByb3RvEgFwIhEKAU0SDAoBeBgBIAEoBVIBeGIGcHJvdG8z\""
                      ".unbase64()\n"),
              std::string::npos);
}

TEST(Generate, Imports) {
    // Imports are written from the generated file's own folder, and each gets a module name
    // that compiles: two files named money, one whose name is built in and one that isn't a name.
    auto g = generate({{"common/x.proto", kHead + R"(
import "common/money.proto";
import "other/money.proto";
import "json.proto";
import "9lives.proto";
import "common/money.proto";
import "google/protobuf/timestamp.proto";
import "b.proto";
message X { M a = 1; }
)"},
                       {"b.proto", kHead},
                       {"common/money.proto", kHead + "message M {}"},
                       {"other/money.proto", kHead + "message N {}"},
                       {"json.proto", kHead},
                       {"9lives.proto", kHead}},
                      "common/x.proto");
    ASSERT_TRUE(g) << g.error().Message();
    // The file lies in common, so common/money is plain "money" and the others start with "../".
    // The second money and the built-in json get the suffix _2, and 9lives gets m_ in front
    // because a name can't start with a digit. b is renamed as well, a name the generated coders
    // use for their buffer. common/money.proto is imported twice above and appears once. The head
    // names the file briefly, but the command to repeat has its full path.
    EXPECT_NE(
        g->find("// Generated by mivo proto from x.proto. Don't change it: change x.proto and "
                "run\n// mivo proto common/x.proto again.\n\n"
                "import \"money\"\n"
                "import \"../other/money\" as money_2\n"
                "import \"../json\" as json_2\n"
                "import \"../9lives\" as m_9lives\n"
                "import \"../google/protobuf/timestamp\"\n"
                "import \"../b\" as b_2\n\n"),
        std::string::npos)
        << *g;
    // An alias must be used wherever the module is mentioned, not only in its import line.
    EXPECT_NE(g->find("    money_2.proto_files().walk(f) {\n"), std::string::npos);
    EXPECT_NE(g->find("    a: ?money.M\n"), std::string::npos);

    auto api = generate({{"a.proto", kHead + "import \"google/protobuf/api.proto\";"}});
    ASSERT_TRUE(api);
    // Loaded again by hand because generate returns only the text of a.proto, and here the text of
    // the import is wanted.
    auto l =
        Load("d", "a.proto",
             fakeDisk({{"d/a.proto", kHead + "import \"google/protobuf/api.proto\";"}}, nullptr));
    ASSERT_TRUE(l);
    auto text = Generate(*l->byName.at("google/protobuf/api.proto"), l->byName);
    ASSERT_TRUE(text);
    // Both imports lie in the same folder as api.proto, so they need no path and no alias.
    EXPECT_NE(text->find("import \"source_context\"\nimport \"type\"\n"), std::string::npos);
    // A field may have the same name as the module its type comes from. Lists of messages start
    // empty, and an enum field is a plain int with the enum's name in a comment.
    EXPECT_NE(text->find("    source_context: ?source_context.SourceContext\n"), std::string::npos);
    EXPECT_NE(text->find("    options: [type.Option] = []\n"), std::string::npos);
    EXPECT_NE(text->find("    syntax: int = 0 // Syntax: SYNTAX_...\n"), std::string::npos);
}

TEST(Generate, PackedStopAfterLength) {
    auto g =
        generate({{"a.proto", kHead + "message M { repeated int32 v = 3; map<int32, M> m = 4; }"}});
    ASSERT_TRUE(g);
    // The length must be read on a line of its own before the position is taken, since reading it
    // moves the position. With the length byte at 5 and two bytes of values, the position is 6
    // after reading and the stop is 8; a position taken earlier would give 7 and lose the last
    // value.
    const std::string want =
        "                if wire == 2 {\n"
        "                    pb_size: int = pb_len(b)\n"
        "                    pb_stop: int = b.position() + pb_size\n";
    EXPECT_NE(g->find(want), std::string::npos) << *g;
}

// Compares whole stretches of the writer and the reader for one message that has a fixed, a
// varint, a packed, a map and a message field.
TEST(Generate, CodersCallTheWireFormatText) {
    // Keys, values, sub-messages and wire-type checks all go through the functions of the
    // wire-format text; a key of a high field number is the same call as a low one.
    auto g = generate({{"a.proto", kHead + R"(message M {
  fixed64 f = 2;
  int32 a = 1;
  repeated sint32 v = 3;
  map<string, M> m = 4;
  M sub = 20;
})"}});
    ASSERT_TRUE(g);
    // The writer goes by field number, a before f, while the reader's branches keep the order of
    // the .proto file. A key holds the number above three bits of wire type: 162 for field 20
    // gives 162 & 7 = 2 and 162 >> 3 = 20. Zero values and nil messages aren't written.
    // Sub-messages, map entries and packed lists first go to a buffer of their own, because their
    // length comes before their bytes. The reader takes a repeated number both packed, wire type
    // 2, and one at a time.
    const std::string_view want[] = {
        "fn pb_put_M(m: M, b: buffer) {\n"
        "    if m.a != 0 {\n"
        "        pb_tag(b, 1, 0)\n"
        "        pb_varint(b, m.a)\n"
        "    }\n"
        "    if m.f != 0 {\n"
        "        pb_tag(b, 2, 1)\n"
        "        b.write(m.f, 8)\n"
        "    }\n"
        "    if len(m.v) > 0 {\n"
        "        p: buffer = buffer()\n"
        "        m.v.walk(pb_x) {\n"
        "            pb_varint(p, pb_zigzag(pb_x))\n"
        "        }\n"
        "        pb_put_sub(b, 3, p)\n"
        "    }\n"
        "    m.m.walk(pb_k, pb_x) {\n"
        "        e: buffer = buffer()\n"
        "        pb_tag(e, 1, 2)\n"
        "        pb_put_str(e, pb_k)\n"
        "        s: buffer = buffer()\n"
        "        pb_put_M(pb_x, s)\n"
        "        pb_put_sub(e, 2, s)\n"
        "        pb_put_sub(b, 4, e)\n"
        "    }\n"
        "    pb_v20: ?M = m.sub\n"
        "    if pb_v20 != nil {\n"
        "        s: buffer = buffer()\n"
        "        pb_put_M(pb_v20, s)\n"
        "        pb_put_sub(b, 20, s)\n"
        "    }\n"
        "}\n",
        "    while b.position() < end {\n"
        "        key: int = pb_uvarint(b)\n"
        "        wire: int = key & 7\n"
        "        match key >> 3 {\n"
        "            2 {\n"
        "                pb_want(wire, 1, 2)\n"
        "                pb_x: int = pb_signed(b, 8)\n"
        "                m.f = pb_x\n"
        "            }\n"
        "            1 {\n"
        "                pb_want(wire, 0, 1)\n"
        "                pb_x: int = pb_i32(pb_uvarint(b))\n"
        "                m.a = pb_x\n"
        "            }\n",
        "                    while b.position() < pb_stop {\n"
        "                        pb_x: int = pb_unzigzag(pb_uvarint(b))\n"
        "                        m.v[] = pb_x\n"
        "                    }\n",
        "                } else {\n"
        "                    pb_want(wire, 0, 3)\n"
        "                    pb_x: int = pb_unzigzag(pb_uvarint(b))\n"
        "                    m.v[] = pb_x\n"
        "                }\n",
        "                while b.position() < pb_stop {\n"
        "                    k2: int = pb_uvarint(b)\n"
        "                    w2: int = k2 & 7\n"
        "                    match k2 >> 3 {\n"
        "                        1 {\n"
        "                            pb_want(w2, 2, 4)\n"
        "                            pb_k2: str = pb_get_str(b)\n"
        "                            pb_k = pb_k2\n"
        "                        }\n"
        "                        2 {\n"
        "                            pb_want(w2, 2, 4)\n",
        "            20 {\n"
        "                pb_want(wire, 2, 20)\n"
        "                pb_n: int = pb_len(b)\n",
    };
    // Each piece only has to occur somewhere; the order of the pieces isn't checked. The whole
    // text is printed on failure, as find alone wouldn't show what differs.
    for (auto w : want) EXPECT_NE(g->find(w), std::string::npos) << w << "\n----\n" << *g;

    // The wire-format text defines these functions, in this order, and no others.
    std::vector<std::string> names;
    std::istringstream wire{std::string(SupportText("wire.mivo"))};
    for (std::string l; std::getline(wire, l);) {
        // Takes the name between "fn " and the bracket: in "fn pb_tag(" the bracket is at 9, so 9
        // - 3 = 6 characters are kept. Indented lines and lines that start with another word are
        // passed over.
        if (l.starts_with("fn ")) names.push_back(l.substr(3, l.find('(') - 3));
    }
    // A helper that is added, removed or moved in wire.mivo has to be changed here as well.
    const std::vector<std::string> order = {
        "pb_fail",   "pb_varint", "pb_uvarint",  "pb_len",       "pb_tag",
        "pb_want",   "pb_skip",   "pb_room",     "pb_zigzag",    "pb_unzigzag",
        "pb_i32",    "pb_bool",   "pb_fixed",    "pb_signed",    "pb_float",
        "pb_put_str", "pb_put_bytes", "pb_put_sub", "pb_get_str", "pb_get_bytes"};
    EXPECT_EQ(names, order);
}

// Compares the complete output for a file that declares nothing, which shows what is written in
// any case: the head, proto_files and the wire-format text, with nothing between or after them.
TEST(Generate, EmptyFile) {
    auto g = generate({{"a.proto", "// about\n" + kHead}});
    ASSERT_TRUE(g);
    // The comment above the syntax line moves into the head, after an empty comment line. With no
    // imports the list of descriptors holds only the file's own.
    const std::string want =
        "// Generated by mivo proto from a.proto. Don't change it: change a.proto and run\n"
        "// mivo proto a.proto again.\n"
        "//\n"
        "// about\n"
        "\n"
        "// proto_files are the descriptors of a.proto and the files it imports, for\n"
        "// grpc.reflection: what tools like grpcurl read to know the services.\n"
        "pub fn proto_files(): [[byte]] {\n"
        "    mine: [byte] = \"CgdhLnByb3RvYgZwcm90bzM=\".unbase64()\n"
        "    files: [[byte]] = [mine]\n"
        "    return files\n"
        "}\n"
        "\n" +
        std::string(SupportText("wire.mivo"));
    EXPECT_EQ(*g, want);
}

TEST(Generate, EnumsAndFields) {
    auto g = generate({{"a.proto", kHead + R"(
enum Status { NEW = 0; STATUS_PAID = 1; ok = -2; }
// Kinds
// of orders.
enum Kind { KIND_A = 0; }
message Order {
  // the id
  //
  int32 match = 1;
  Status status = 2;
  oneof pay { string card = 3; Status how = 4; }
  message Line { enum Size { BIG = 0; } }
}
message Empty {}
)"}});
    ASSERT_TRUE(g);
    // A value gets its enum's name as a prefix unless it already has it: NEW becomes STATUS_NEW,
    // STATUS_PAID stays, and ok keeps its small letters in STATUS_ok. A nested enum uses its full
    // path, hence ORDER_LINE_SIZE_BIG. Members of a oneof may be nil, so a value of 0 that was set
    // differs from none. Reading card clears how, which lets the last one received win. A message
    // without fields still checks the depth and skips whatever it is sent.
    const std::string_view want[] = {
        "\n// Status\npub lock STATUS_NEW: int = 0\npub lock STATUS_PAID: int = 1\n"
        "pub lock STATUS_ok: int = -2\n\n// Kinds\n// of orders.\npub lock KIND_A: int = 0\n\n"
        "// Order.Line.Size\npub lock ORDER_LINE_SIZE_BIG: int = 0\n\n",
        "pub obj Order {\n    // the id\n    // \n    match_: int = 0\n"
        "    status: int = 0 // Status: STATUS_...\n"
        "    card: ?str // oneof pay: only one of them is sent\n"
        "    how: ?int // Status: STATUS_...\n\n",
        "pub obj Empty {\n    // encode gives",
        "pub obj Order_Line {\n",
        "                pb_want(wire, 2, 3)\n"
        "                pb_x: str = pb_get_str(b)\n"
        "                m.how = nil\n"
        "                m.card = pb_x\n",
        "fn pb_get_Empty(m: Empty, b: buffer, end: int, depth: int) {\n"
        "    if depth > 100 {\n"
        "        pb_fail(\"messages nest more than 100 deep\")\n"
        "    }\n"
        "    while b.position() < end {\n"
        "        key: int = pb_uvarint(b)\n"
        "        wire: int = key & 7\n"
        "        pb_skip(b, wire)\n"
        "    }\n",
        "fn pb_put_Empty(m: Empty, b: buffer) {\n}\n",
    };
    for (auto w : want) EXPECT_NE(g->find(w), std::string::npos) << w << "\n----\n" << *g;
}

// Helpers for the wrapper types follow the wire-format text and the timestamp's, sorted by their
// key and not by their use: StringValue is the first field here, yet pb_w_int32 comes before
// pb_w_string.
TEST(Generate, WrapperReadersInKeyOrder) {
    auto g = generate({{"a.proto", kHead + R"(import "google/protobuf/wrappers.proto";
import "google/protobuf/timestamp.proto";
message M {
  google.protobuf.StringValue s = 1;
  google.protobuf.Int32Value i = 2;
  google.protobuf.Timestamp t = 3;
})"}});
    ASSERT_TRUE(g);
    const size_t wire = g->find("// ---- the protobuf wire format ----");
    const size_t ts = g->find("\nfn pb_put_ts(");
    const size_t i32 = g->find(
        "\n// pb_w_int32 reads a int32 wrapper's value.\nfn pb_w_int32(b: buffer, end: int): int "
        "{\n");
    const size_t str = g->find(
        "\n// pb_w_string reads a string wrapper's value.\nfn pb_w_string(b: buffer, end: int): "
        "str {\n    v: str = \"\"\n");
    ASSERT_NE(wire, std::string::npos);
    EXPECT_LT(wire, ts);
    EXPECT_LT(ts, i32);
    EXPECT_LT(i32, str);
    // Needed beside the comparison above: find gives npos for a missing text, which is the largest
    // size_t and would pass as coming after i32.
    EXPECT_NE(str, std::string::npos);
    // Helpers are written only for what the file uses, and no field here is a
    // google.protobuf.Value.
    EXPECT_EQ(g->find("fn pb_put_value("), std::string::npos);
}

// Has one rpc for each mix of single and streamed sides, one with imported types, and a service
// without any rpc.
TEST(Generate, Service) {
    auto g = generate({{"a.proto", kHead + R"(package shop;
import "google/protobuf/empty.proto";
message OrderRequest {} message Order {} message Filter {} message Summary {} message Msg {}
// Shop sells.
service Shop {
  rpc GetOrder(OrderRequest) returns (Order);
  rpc Watch(Filter) returns (stream Order);
  rpc Upload(stream Order) returns (Summary);
  rpc Chat(stream Msg) returns (stream Msg);
  rpc Ping(google.protobuf.Empty) returns (google.protobuf.Empty);
}
service Idle {}
)"}});
    ASSERT_TRUE(g);
    // The route keeps the .proto names, as in /shop.Shop/GetOrder, while the methods are in snake
    // case. A call that streams its requests takes no req and returns an object to send with. In
    // end(), a missing answer is thrown as an error, and one more next() after the answer reads
    // the status. Idle still gets its client, trait and routes, so a service can be empty.
    const std::string_view want[] = {
        "// Shop sells.\n"
        "// ShopClient calls the methods of shop.Shop on a server: ShopClient { conn: "
        "grpc.connect(\"host:port\") }.\n"
        "pub obj ShopClient {\n"
        "    conn: grpc.conn\n"
        "\n"
        "    fn get_order(req: OrderRequest): Order {\n"
        "        data: [byte] = self.conn.call(\"/shop.Shop/GetOrder\", req.encode())\n"
        "        res: Order = Order {}\n"
        "        res.decode(data)\n"
        "        return res\n"
        "    }\n"
        "\n"
        "    fn watch(req: Filter): Shop_Watch {\n"
        "        return Shop_Watch { r: self.conn.stream(\"/shop.Shop/Watch\", req.encode()) }\n"
        "    }\n"
        "\n"
        "    fn upload(): Shop_Upload {\n"
        "        return Shop_Upload { p: self.conn.pipe(\"/shop.Shop/Upload\") }\n"
        "    }\n",
        "    fn ping(req: empty.Empty): empty.Empty {\n",
        "// Shop_Upload is a call of Upload: send(...) each Order, then end() gives the answer.\n"
        "pub obj Shop_Upload {\n"
        "    p: grpc.pipe\n"
        "\n"
        "    fn send(req: Order) {\n"
        "        self.p.send(req.encode())\n"
        "    }\n"
        "\n"
        "    // end tells the server the client is done sending, and gives its answer.\n"
        "    fn end(): Summary {\n"
        "        self.p.end()\n"
        "        data: ?[byte] = self.p.next()\n"
        "        if data == nil {\n"
        "            throw error(grpc.INTERNAL, \"INTERNAL: /shop.Shop/Upload gave no answer\")\n"
        "        }\n"
        "        res: Summary = Summary {}\n"
        "        res.decode(data)\n"
        "        rest: ?[byte] = self.p.next() // (the status)\n"
        "        return res\n"
        "    }\n",
        "// Shop_Chat is a call of Chat both ways: send(...) a Msg at a time, next() each Msg\n"
        "// the server sends (then nil), end() when done sending.\n",
        "pub trait ShopServer {\n"
        "    fn get_order(req: OrderRequest): Order\n"
        "    fn watch(req: Filter, out: Shop_WatchOut)\n"
        "    fn upload(in: Shop_UploadIn): Summary\n"
        "    fn chat(in: Shop_ChatIn, out: Shop_ChatOut)\n"
        "    fn ping(req: empty.Empty): empty.Empty\n"
        "}\n",
        "pub fn shop_routes(impl: ShopServer): [http.route] {\n"
        "    routes: [http.route] = []\n"
        "    routes[] = grpc.unary(\"/shop.Shop/GetOrder\", fn(data) {\n"
        "        req: OrderRequest = OrderRequest {}\n"
        "        req.decode(data)\n"
        "        return impl.get_order(req).encode()\n"
        "    })\n"
        "    routes[] = grpc.stream(\"/shop.Shop/Watch\", fn(data, s) {\n"
        "        req: Filter = Filter {}\n"
        "        req.decode(data)\n"
        "        impl.watch(req, Shop_WatchOut { s: s })\n"
        "    })\n"
        "    routes[] = grpc.collect(\"/shop.Shop/Upload\", fn(r) {\n"
        "        return impl.upload(Shop_UploadIn { r: r }).encode()\n"
        "    })\n"
        "    routes[] = grpc.bidi(\"/shop.Shop/Chat\", fn(r, s) {\n"
        "        impl.chat(Shop_ChatIn { r: r }, Shop_ChatOut { s: s })\n"
        "    })\n",
        "pub obj IdleClient {\n    conn: grpc.conn\n}\n",
        "pub trait IdleServer {\n}\n",
        "pub fn idle_routes(impl: IdleServer): [http.route] {\n    routes: [http.route] = []\n"
        "    return routes\n}\n",
    };
    for (auto w : want) EXPECT_NE(g->find(w), std::string::npos) << w << "\n----\n" << *g;
    // Objects are made only for a side that streams: GetOrder has none, Watch takes its single
    // request as an argument, and Upload returns its single answer.
    EXPECT_EQ(g->find("pub obj Shop_GetOrder"), std::string::npos);
    EXPECT_EQ(g->find("Shop_WatchIn"), std::string::npos);
    EXPECT_EQ(g->find("Shop_UploadOut"), std::string::npos);
}

// A message or rpc named like a keyword gets the "_" a field gets; the route keeps the name.
TEST(Generate, KeywordNamesEscaped) {
    auto g = generate({{"a.proto", kHead + R"(package p;
message match { int64 if = 1; }
message Outer { message stop {} }
service S {
  rpc Stop(match) returns (match);
  rpc Match(stream Outer.stop) returns (stream match);
  rpc Is(match) returns (Outer.stop);
}
)"}});
    ASSERT_TRUE(g) << g.error().Message();
    // The underscore is added only if the finished name is a keyword: match becomes match_, but
    // Outer.stop becomes Outer_stop and needs none. Likewise the call objects of the rpc Match are
    // S_Match, S_MatchIn and S_MatchOut.
    const std::string_view want[] = {
        "pub obj match_ {\n    if_: int = 0\n",
        "fn pb_put_match_(m: match_, b: buffer) {\n",
        "pub obj Outer_stop {\n",
        "    fn stop_(req: match_): match_ {\n"
        "        data: [byte] = self.conn.call(\"/p.S/Stop\", req.encode())\n",
        "    fn match_(): S_Match {\n"
        "        return S_Match { p: self.conn.pipe(\"/p.S/Match\") }\n",
        "pub trait SServer {\n"
        "    fn stop_(req: match_): match_\n"
        "    fn match_(in: S_MatchIn, out: S_MatchOut)\n"
        "    fn is_(req: match_): Outer_stop\n"
        "}\n",
        "    routes[] = grpc.unary(\"/p.S/Stop\", fn(data) {\n"
        "        req: match_ = match_ {}\n"
        "        req.decode(data)\n"
        "        return impl.stop_(req).encode()\n",
        "    routes[] = grpc.bidi(\"/p.S/Match\", fn(r, s) {\n"
        "        impl.match_(S_MatchIn { r: r }, S_MatchOut { s: s })\n",
    };
    for (auto w : want) EXPECT_NE(g->find(w), std::string::npos) << w << "\n----\n" << *g;
}

// The program archives hold generated code beside the .proto file it comes from, so that it
// runs on every road; it must be what the generator writes now.
TEST(Generate, ArchivesAreCurrent) {
    // Counts the files compared, so that a folder without archives fails at the end instead of
    // passing with nothing done.
    int checked = 0;
    for (const auto& entry : std::filesystem::directory_iterator(MIVO_PROTO_ARCHIVES)) {
        std::ifstream in(entry.path());
        std::stringstream text;
        text << in.rdbuf();
        const tests::Archive archive = tests::ParseArchive(text.str());
        std::map<std::string, std::string> disk;
        std::string first;
        for (const auto& section : archive.sections) {
            disk["d/" + section.name] = section.body;
            // The first .proto section is the one loaded; the others are reached only through its
            // imports. In an archive of several files the one that imports the rest must therefore
            // stand first.
            if (first.empty() && section.name.ends_with(".proto")) first = section.name;
        }
        ASSERT_FALSE(first.empty()) << entry.path();
        auto l = Load("d", first, fakeDisk(disk, nullptr));
        ASSERT_TRUE(l) << l.error().Message();
        // This list includes the well-known files that are imported, so an archive must hold their
        // generated text too, such as google/protobuf/timestamp.mivo.
        for (const auto& file : l->files) {
            auto g = Generate(*file, l->byName);
            ASSERT_TRUE(g) << g.error().Message();
            const std::string name = file->Name.substr(0, file->Name.size() - 6) + ".mivo";
            const tests::Section* section = archive.find(name);
            // Has to stop the test, as the next check reads through this pointer.
            ASSERT_NE(section, nullptr) << entry.path() << " has no " << name;
            // Doesn't stop the test, so one run names all the files of an archive that differ.
            EXPECT_EQ(section->body, *g)
                << entry.path() << ": " << name << " is not what mivo proto writes now";
            checked++;
        }
        // Equal text alone doesn't show that the compiler takes it, so the files are compiled as
        // well. A failure is noted and the next archive still gets its turn.
        if (auto err = compileGenerated(*l)) ADD_FAILURE() << entry.path() << ": " << err.Message();
    }
    EXPECT_GT(checked, 0);
}

}  // namespace
}  // namespace mivo::proto
