// Files, folders and handles beyond reading and writing whole files: the folder methods and a
// file's path parts, copying, moving, times and permission bits (through folder.mivo), the
// handle methods, text patterns, file.this() and the writes to stdout and stderr.
#include "ir/calls.h"
#include "ir/library.h"
#include "ir/subops.h"
#include "support/format.h"

namespace mivo::ir {

using lexer::An;
using lexer::Errorf;

namespace {

// folderCall looks up each function it is given in this one module, so the names in the fn column
// below and the literals such as "parent" or "getmode" must match functions there.
constexpr std::string_view kFolderModule = "folder.mivo";

// A folder method: the function of folder.mivo, its number of arguments and its result.
struct folderMethodSpec {
    // The name as written in the program; fn differs from it where one name has two forms or needs
    // another function, as with file (inner_file) and folder (inner_folder or parent).
    std::string_view name;
    std::string_view fn;
    size_t args;
    Type result;
};

// Finds the row for a method name, or null for an unknown one. The argument count matters just for
// folder, which has two forms; otherwise a wrong count still yields the row, so that the caller
// can report it with a message fitting the method.
const folderMethodSpec* folderMethodOf(std::string_view name, size_t given) {
    // Static, because callers keep the returned pointer after this function has ended.
    static const folderMethodSpec table[] = {
        {"make", "make", 0, NoValue},
        {"exists", "exists", 0, TypeBool},
        {"delete", "delete", 0, NoValue},
        {"clear", "clear", 0, NoValue},
        {"file", "inner_file", 1, TypeFile},
        {"folder", "inner_folder", 1, TypeFolder},
        {"name", "name", 0, TypeStr},
        {"files", "files", 0, ListOf(TypeFile)},
        {"folders", "folders", 0, ListOf(TypeFolder)},
        {"find", "find", 1, ListOf(TypeFile)},
    };
    static const folderMethodSpec parentSpec{"folder", "parent", 0, TypeFolder};
    // This test has to come before the loop: the table's own folder row takes one argument, so
    // folder() would match it and be refused for its count instead of giving the parent.
    if (name == "folder" && given == 0) return &parentSpec;
    for (const folderMethodSpec& m : table) {
        if (m.name == name) return &m;
    }
    return nullptr;
}

// A handle method: its argument descriptions (their count is the number of arguments).
struct handleMethodSpec {
    std::string_view name;
    int64_t op;  // HANDLE_IO or HANDLE
    // Goes out as the last operand of the instruction, telling apart methods that share the same
    // op.
    HandleSub b;
    // In the order the arguments are written and compiled. The texts also serve in messages:
    // cut("x") gives "the new size must be an int, got str".
    std::vector<std::string_view> args;
    Type result;
};

// Adding a row here is not enough for a new method: the list of names in lowerHandle's error is
// written by hand, and inferHandle must give the same result type as the row.
const std::vector<handleMethodSpec>& handleMethods() {
    static const std::vector<handleMethodSpec> table = {
        {"read", HANDLE_IO, HandleSub::Read, {"where to read", "how many bytes"}, TypeStr},
        {"map", HANDLE_IO, HandleSub::Map, {"where to map", "how many bytes"}, TypeBuffer},
        {"write", HANDLE_IO, HandleSub::Write, {"where to write", "what to write"}, NoValue},
        {"size", HANDLE, HandleSub::Size, {}, TypeInt},
        {"cut", HANDLE, HandleSub::Cut, {"the new size"}, NoValue},
        {"sync", HANDLE, HandleSub::Sync, {}, NoValue},
        {"share", HANDLE, HandleSub::Share, {"where the bytes start", "how many"}, TypeBool},
        {"own", HANDLE, HandleSub::Own, {"where the bytes start", "how many"}, TypeBool},
        {"release", HANDLE, HandleSub::Release, {"where the bytes start", "how many"}, NoValue},
        {"close", HANDLE, HandleSub::Close, {}, NoValue},
    };
    return table;
}

}  // namespace

// Compiles a call of a folder.mivo function, running the operand closures in order so that their
// values become its arguments. An operand emits nothing until it is run here, which lets the
// caller build the list first. The result is the function's declared type; most callers here
// ignore it and return the type of the method they lower.
support::Result<Type> gen::folderCall(std::string_view fn, const std::vector<gen::operand>& ops,
                                      lexer::Pos pos, bool shielded) {
    const int64_t index = internalFunc(std::string(kFolderModule), std::string(fn));
    const Type result = p->Funcs.at(index).Result;
    // A shielded call made from inside the library takes the plain path too: operands first, then
    // a bare CALL.
    if (!shielded || inLibrary()) {
        for (const operand& op : ops) {
            // Just failure is looked at. The types are not compared with the function's
            // parameters, so an operand that needs a check must carry it itself, as textOperand
            // does.
            if (auto t = op(); !t) return t;
        }
        emit(CALL, index, at(pos));
        return result;
    }
    // The operands are the program's own code: they run before the shield, so their errors
    // keep their own positions.
    auto one = [&](size_t i) -> support::Error {
        // heldCall wants an Error for each operand, so the type is dropped and just the failure is
        // passed on.
        auto t = ops[i]();
        return t ? support::Error() : t.error();
    };
    // The second lambda gives the same position for each operand, that of the method call.
    if (auto err = heldCall(
            index, ops.size(), one, [&](size_t) { return pos; }, pos))
        return err;
    return result;
}

// An operand compiled wanting a str, refused at its position with the message (its %s the
// type given).
gen::operand gen::textOperand(const ast::Expr* e, std::string message) {
    // The message is captured by copy because the closure runs later, from folderCall, when this
    // function's parameters are gone.
    return [this, e, message]() -> support::Result<Type> {
        auto t = value(e, TypeStr);
        if (!t) return t;
        if (t.value() != TypeStr) return Errorf(ast::Start(e), message, t.value());
        return t;
    };
}

// Used for the receiver of a method, with no wanted type and no check of what comes out.
gen::operand gen::pathOperand(const ast::Expr* e) {
    return [this, e]() -> support::Result<Type> { return value(e, NoType); };
}

// Shared by stdout and stderr; the stream name both fills the messages and picks the instruction.
// All checks on name, use and count come before the argument is compiled, so a call refused for
// those has emitted nothing.
static support::Result<Type> stdCall(gen& g, const ast::MethodCall* c, std::string_view stream,
                                     bool asStmt) {
    if (c->Name != "write") {
        return Errorf(c->Pos, "%s has no function %s (it has write)", stream, c->Name);
    }
    if (!asStmt) {
        return Errorf(c->Pos, "%s.write writes and gives nothing back; write it on its own line",
                      stream);
    }
    if (c->Args.size() != 1) {
        return Errorf(c->Pos, "%s.write expects 1 argument (the text), got %d", stream,
                      c->Args.size());
    }
    auto t = g.value(c->Args[0], TypeStr);
    if (!t) return t;
    // TypeStr above is a wish, not a guarantee: value may still come back with another type, so it
    // is compared here. No conversion is tried; an int has to be put in a string by the program.
    if (t.value() != TypeStr) {
        return Errorf(ast::Start(c->Args[0]),
                      "%s.write writes a str, got %s; to write another value, put it in one: "
                      "\"${x}\"",
                      stream, t.value());
    }
    if (stream == "stdout") {
        g.emit(PRINT_STR, 1);
    } else {
        g.emit(STDERR);
    }
    return NoValue;
}

// Lowers file.this(). No lookup is left for run time: the path is known while compiling and goes
// out as a string constant, which is then typed as a file.
static support::Result<Type> lowerFileThis(gen& g, const ast::MethodCall* c, Type, Type,
                                           bool asStmt) {
    if (c->Name != "this") {
        return Errorf(c->Pos,
                      "file has no function %s (it has this; a file's methods are on a file, "
                      "e.g. file(\"notes.txt\").%s())",
                      c->Name, c->Name);
    }
    if (!c->Args.empty()) {
        return Errorf(c->Pos, "this takes no arguments, got %d", c->Args.size());
    }
    if (asStmt) return Errorf(c->Pos, "the result of this is not used");
    // The name stands in when the current source has an empty path.
    g.emit(PUSH_STR, g.intern(g.cur().Path.empty() ? g.cur().Name : g.cur().Path));
    return TypeFile;
}

// Lowers a handle method from its row in handleMethods: receiver, then arguments in order, then
// one instruction. The wanted type matters for read alone. Name, count and use are checked before
// anything is emitted.
static support::Result<Type> lowerHandle(gen& g, const ast::MethodCall* c, Type, Type want,
                                         bool asStmt) {
    const std::string& name = c->Name;
    const handleMethodSpec* spec = nullptr;
    // The loop runs on after a match, which does no harm while the names in the table are unique.
    for (const handleMethodSpec& m : handleMethods()) {
        if (m.name == name) spec = &m;
    }
    if (spec == nullptr) {
        return Errorf(c->Pos, "a handle has no method %s (it has %s)", name,
                      "read, map, write, size, cut, sync, share, own, release and close");
    }
    // The messages below cover zero, one and two arguments, and the last one reads args[1]. A row
    // with three descriptions would need a message of its own.
    const size_t n = spec->args.size();
    if (c->Args.size() != n) {
        if (n == 0) return Errorf(c->Pos, "%s takes no arguments, got %d", name, c->Args.size());
        if (n == 1) {
            return Errorf(c->Pos, "%s expects 1 argument (%s), got %d", name, spec->args[0],
                          c->Args.size());
        }
        return Errorf(c->Pos, "%s expects 2 arguments (%s, and %s), got %d", name, spec->args[0],
                      spec->args[1], c->Args.size());
    }
    // Use is checked both ways: h.size() alone on a line is refused, and so is x = h.close().
    if (spec->result != NoValue && asStmt) {
        return Errorf(c->Pos, "the result of %s is not used", name);
    }
    if (spec->result == NoValue && !asStmt) {
        return Errorf(c->Pos, "%s does not return a value", name);
    }
    // The type read will end up with. It stays str when the context asks for nothing particular; a
    // wanted [byte] or buffer is remembered here and reached by a conversion after the
    // instruction.
    Type read = TypeStr;
    if (name == "read" && want != NoType && want != OpenConvert) {
        if (want != TypeStr && want != ListOf(TypeByte) && want != TypeBuffer) {
            return Errorf(c->Pos, "read gives a str, a [byte] or a buffer, not %s", An(want));
        }
        read = want;
    }
    auto r = g.value(c->X, NoType);
    if (!r) return r;
    // Taken once and shared by the handle instruction and the conversions around it, so they all
    // carry the position of the method call.
    const int64_t pos = g.at(c->Pos);
    for (size_t k = 0; k < n; k++) {
        const ast::Expr* arg = c->Args[k];
        // The contents given to write are the one argument in the table that is not an int. The
        // wanted type [byte] is a hint, and a str or a buffer is accepted as well. Whatever comes
        // is brought to str, so the instruction sees a single form: h.write(0, "abc") needs no
        // CONVERT, while a [byte] gets one.
        if (name == "write" && k == 1) {
            auto t = g.value(arg, ListOf(TypeByte));
            if (!t) return t;
            if (t.value() == ListOf(TypeByte) || t.value() == TypeBuffer) {
                g.emit(CONVERT, pos, t.value(), TypeStr);
            } else if (t.value() != TypeStr) {
                return Errorf(ast::Start(arg), "write writes a str, a [byte] or a buffer, not %s",
                              An(t.value()));
            }
            // Skips the int check below, which would refuse the contents.
            continue;
        }
        auto t = g.value(arg, TypeInt);
        if (!t) return t;
        if (t.value() != TypeInt) {
            return Errorf(ast::Start(arg), "%s must be an int, got %s", spec->args[k], t.value());
        }
    }
    // The row keeps op as a plain integer, hence the cast back to Op.
    g.emit(static_cast<Op>(spec->op), pos, int64_t(spec->b));
    // The instruction leaves a str, so for a wanted buffer the code is HANDLE_IO followed by
    // CONVERT from str to buffer.
    if (name == "read" && read != TypeStr) {
        g.emit(CONVERT, pos, TypeStr, read);
        return read;
    }
    return spec->result;
}

// Declared ahead because lowerFolder hands copy and move to it.
static support::Result<Type> lowerMove(gen& g, const ast::MethodCall* c, Type recv, Type,
                                       bool asStmt);

// Lowers a folder method as a call of a folder.mivo function, with the folder as first argument
// and the name or pattern, if there is one, as second.
static support::Result<Type> lowerFolder(gen& g, const ast::MethodCall* c, Type, Type,
                                         bool asStmt) {
    const std::string& name = c->Name;
    // These two are not in the method table, so they must leave before the lookup, which would
    // call them unknown. TypeFolder is passed explicitly because lowerMove picks its rules and its
    // function by the receiver's type.
    if (name == "copy" || name == "move") return lowerMove(g, c, TypeFolder, NoType, asStmt);
    const folderMethodSpec* spec = folderMethodOf(name, c->Args.size());
    if (spec == nullptr) {
        return Errorf(c->Pos, "a folder has no method %s (it has %s)", name,
                      "make, exists, delete, clear, files, folders, find, file, folder, name, "
                      "copy and move");
    }
    // For folder this is reached with two or more arguments: folder("a", "b") finds the
    // one-argument row, and 2 differs from 1. With none it has already matched the parent row.
    if (c->Args.size() != spec->args) {
        if (spec->args == 0) {
            return Errorf(c->Pos, "%s takes no arguments, got %d", name, c->Args.size());
        }
        if (name == "find") {
            return Errorf(c->Pos, "find expects 1 argument (a pattern, e.g. \"**/*.csv\"), got %d",
                          c->Args.size());
        }
        return Errorf(c->Pos,
                      "%s expects 1 argument (the name of what is in the folder, or none for the "
                      "folder it is in), got %d",
                      name, c->Args.size());
    }
    if (spec->result != NoValue && asStmt) {
        return Errorf(c->Pos, "the result of %s is not used", name);
    }
    if (spec->result == NoValue && !asStmt) {
        return Errorf(c->Pos, "%s does not return a value", name);
    }
    std::vector<gen::operand> ops{g.pathOperand(c->X)};
    // The subject is built into the message now, while its %s is left for textOperand to fill with
    // the type given.
    if (spec->args == 1) {
        const std::string subject =
            name == "find" ? "the pattern of find" : "the name given to " + name;
        ops.push_back(g.textOperand(c->Args[0], subject + " must be a str, got %s"));
    }
    auto t = g.folderCall(spec->fn, ops, c->Pos, true);
    if (!t) return t;
    // The table's type is what the program sees, not the one folderCall returned.
    return spec->result;
}

// Lowers a file's name, ext and folder. It does not check the name, so any other would be looked
// up as a folder.mivo function; the table at the end must bind it to these three alone.
static support::Result<Type> lowerPath(gen& g, const ast::MethodCall* c, Type, Type, bool asStmt) {
    const std::string& name = c->Name;
    if (!c->Args.empty()) {
        return Errorf(c->Pos, "%s takes no arguments, got %d", name, c->Args.size());
    }
    if (asStmt) return Errorf(c->Pos, "the result of %s is not used", name);
    // A file's folder() uses the same parent function as a folder's folder(). These calls are not
    // shielded, so the receiver is compiled straight before a plain CALL.
    auto t = g.folderCall(name == "folder" ? "parent" : name, {g.pathOperand(c->X)}, c->Pos, false);
    if (!t) return t;
    return name == "folder" ? TypeFolder : TypeStr;
}

// Lowers copy and move for files and folders. The library function gets three arguments: the
// source, the target, and a bool saying whether the target is a folder to put a file into.
static support::Result<Type> lowerMove(gen& g, const ast::MethodCall* c, Type recv, Type,
                                       bool asStmt) {
    const std::string& name = c->Name;
    const bool folder = recv == TypeFolder;
    const char* where =
        folder ? "a folder (its new path)" : "a file (its new path) or a folder (into it)";
    if (c->Args.size() != 1) {
        return Errorf(c->Pos, "%s expects 1 argument (where to: %s), got %d", name, where,
                      c->Args.size());
    }
    if (!asStmt) return Errorf(c->Pos, "%s does not return a value", name);
    const ast::Expr* arg = c->Args[0];
    // Set while the target operand compiles and read by the operand after it, so the operands must
    // run in list order and before this function returns; the lambdas hold references to its
    // locals.
    bool into = false;
    std::vector<gen::operand> ops{g.pathOperand(c->X),
                                  [&]() -> support::Result<Type> {
                                      auto t = g.value(arg, NoType);
                                      if (!t) return t;
                                      const Type got = t.value();
                                      // A folder may go to a folder path alone, a file to a file
                                      // or a folder. File to file gives into = 0, file to folder
                                      // gives 1, and folder to folder gives 0, since there the
                                      // target is the new path itself.
                                      if (got != TypeFolder && (folder || got != TypeFile)) {
                                          return Errorf(ast::Start(arg), "%s takes %s, got %s",
                                                        name, where, An(got));
                                      }
                                      into = !folder && got == TypeFolder;
                                      return got;
                                  },
                                  [&]() -> support::Result<Type> {
                                      g.emit(PUSH_INT, into ? 1 : 0);
                                      return TypeBool;
                                  }};
    // For example, move on a folder calls move_folder, and on a file it calls move. Both forms
    // receive the into argument.
    const std::string fn = folder ? name + "_folder" : name;
    auto t = g.folderCall(fn, ops, c->Pos, true);
    if (!t) return t;
    return NoValue;
}

// Whether the dates module can serve a file's times in this compilation.
static bool haveDates(const LibrarySetup* lib) {
    // A compilation without a library, or with one that has no table, counts as having no dates.
    if (lib == nullptr || lib->table == nullptr) return false;
    for (const LibraryText& t : *lib->table) {
        if (t.name == "dates.mivo") return true;
    }
    return false;
}

// Lowers modified and mode, where the number of arguments decides between reading (none) and
// setting (one). Any name but modified is treated as mode, so it relies on being bound to those
// two names.
static support::Result<Type> lowerMeta(gen& g, const ast::MethodCall* c, Type, Type, bool asStmt) {
    const std::string& name = c->Name;
    const bool time = name == "modified";
    if (c->Args.size() > 1) {
        return Errorf(c->Pos, "%s expects no arguments, or 1 (%s), got %d", name,
                      time ? "the time it changed" : "the permission bits, e.g. \"644\"",
                      c->Args.size());
    }
    const bool setter = c->Args.size() == 1;
    if (!setter && asStmt) return Errorf(c->Pos, "the result of %s is not used", name);
    if (setter && !asStmt) {
        return Errorf(c->Pos, "%s with an argument sets it, and does not return a value", name);
    }
    // The permission bits travel as text in both directions, through getmode and setmode of
    // folder.mivo.
    if (!time) {
        std::vector<gen::operand> ops{g.pathOperand(c->X)};
        if (setter) {
            ops.push_back(g.textOperand(c->Args[0],
                                        "the permission bits must be a str, e.g. \"644\", got %s"));
        }
        auto t = g.folderCall(setter ? "setmode" : "getmode", ops, c->Pos, true);
        if (!t) return t;
        return setter ? NoValue : TypeStr;
    }
    // Both directions below use zone and a conversion function from dates.mivo, so without that
    // module the method is refused before any code is emitted.
    if (!haveDates(g.lib)) return notYet(c->Pos, "a file's modified time");
    // Unlike folderCall, which runs a program's operands ahead of the shield, this compiles the
    // receiver and the new time inside the shielded body.
    auto err = g.shield(c->Pos, [&]() -> support::Error {
        auto r = g.value(c->X, NoType);
        if (!r) return r.error();
        const int64_t pos = g.at(c->Pos);
        // Reading: FILE_TIME turns the file into its time, zone is loaded after it, and from_ms
        // makes the datetime out of them.
        if (!setter) {
            g.emit(FILE_TIME, pos);
            g.loadInternal("dates.mivo", "zone");
            g.callInternal("dates.mivo", "from_ms", c->Pos);
            return {};
        }
        auto t = g.value(c->Args[0], TypeDatetime);
        if (!t) return t.error();
        if (t.value() != TypeDatetime) {
            return Errorf(ast::Start(c->Args[0]), "the time must be a datetime, got %s", t.value());
        }
        // Setting: the file was compiled first and stays underneath while to_ms turns the
        // datetime, with the zone, into a number; FILE_TOUCH then finds the file and the time in
        // that order.
        g.loadInternal("dates.mivo", "zone");
        g.callInternal("dates.mivo", "to_ms", c->Pos);
        g.emit(FILE_TOUCH, pos);
        return {};
    });
    if (err) return err;
    return setter ? NoValue : TypeDatetime;
}

// Lowers matches on a text, with the text as first argument and the pattern as second. It has no
// row in the table below and is called by name from elsewhere.
support::Result<Type> MatchesMethod(gen& g, const ast::MethodCall* c, bool asStmt) {
    if (c->Args.size() != 1) {
        return Errorf(c->Pos, "matches expects 1 argument (a pattern, e.g. \"*.csv\"), got %d",
                      c->Args.size());
    }
    if (asStmt) return Errorf(c->Pos, "the result of matches is not used");
    auto t =
        g.folderCall("matches",
                     {g.textOperand(c->X, "%s"),
                      g.textOperand(c->Args[0], "the pattern of matches must be a str, got %s")},
                     c->Pos, true);
    if (!t) return t;
    return TypeBool;
}

// The methods lowerFile compiles itself. A file's other methods, such as copy or ext, have their
// own rows and handlers, so a name added here also needs a branch in lowerFile, or it would end up
// compiled as open.
bool IsFileMethod(std::string_view name) {
    return IsOneOf(name, {"read", "write", "add", "exists", "delete", "size", "open"});
}

// Lowers the file methods that have an instruction of their own, without going through
// folder.mivo. The receiver is compiled first, then the argument if there is one, then the
// instruction.
static support::Result<Type> lowerFile(gen& g, const ast::MethodCall* c, Type, Type want,
                                       bool asStmt) {
    const std::string& name = c->Name;
    if (!IsFileMethod(name)) {
        return Errorf(c->Pos, "a file has no method %s (it has %s)", name,
                      "read, write, add, exists, delete, size, open, name, ext, folder, copy, "
                      "move, modified and mode");
    }
    const bool oneArg = name == "write" || name == "add";
    if (oneArg && c->Args.size() != 1) {
        return Errorf(c->Pos, "%s expects 1 argument (%s), got %d", name,
                      name == "write" ? "the new contents" : "the line to add", c->Args.size());
    }
    if (!oneArg && !c->Args.empty()) {
        return Errorf(c->Pos, "%s takes no arguments, got %d", name, c->Args.size());
    }
    // So read, exists, size and open must have their result used, and write, add and delete must
    // stand as statements.
    const bool gives = !IsOneOf(name, {"write", "add", "delete"});
    if (gives && asStmt) return Errorf(c->Pos, "the result of %s is not used", name);
    if (!gives && !asStmt) return Errorf(c->Pos, "%s does not return a value", name);
    // The form FILE_READ is asked for. A wanted [str] or [byte] is passed to the instruction,
    // which needs no conversion after it. A buffer is kept out of the check: the file is read as a
    // str and converted afterwards.
    Type read = TypeStr;
    if (name == "read" && want != TypeBuffer && want != NoType) {
        if (want != TypeStr && want != ListOf(TypeStr) && want != ListOf(TypeByte)) {
            return Errorf(c->Pos,
                          "read gives a str, a [str] (the lines), a [byte] or a buffer, not %s",
                          An(want));
        }
        read = want;
    }
    auto r = g.value(c->X, NoType);
    if (!r) return r;
    const int64_t pos = g.at(c->Pos);
    if (name == "read") {
        g.emit(FILE_READ, pos, read);
        if (want == TypeBuffer) {
            g.emit(CONVERT, pos, TypeStr, TypeBuffer);
            return TypeBuffer;
        }
        return read;
    }
    if (name == "write") {
        const ast::Expr* arg = c->Args[0];
        // No type is wanted here: the argument's own type decides how it is written, and
        // FILE_WRITE carries that type as an operand.
        auto vt = g.value(arg, NoType);
        if (!vt) return vt;
        Type t = vt.value();
        // FILE_WRITE is given no buffer form, so a buffer becomes a str first and t must follow,
        // or the check below would refuse it.
        if (t == TypeBuffer) {
            g.emit(CONVERT, pos, TypeBuffer, TypeStr);
            t = TypeStr;
        }
        if (t != TypeStr && t != ListOf(TypeStr) && t != ListOf(TypeByte)) {
            return Errorf(ast::Start(arg),
                          "write takes a str, a [str] (one line each), a [byte] or a buffer, got "
                          "%s",
                          vt.value());
        }
        g.emit(FILE_WRITE, pos, t);
        return NoValue;
    }
    if (name == "add") {
        if (auto err = g.valueAs(c->Args[0], TypeStr, "add takes a str (one line), got %s")) {
            return err;
        }
        g.emit(FILE_ADD, pos);
        return NoValue;
    }
    if (name == "exists") {
        g.emit(FILE_EXISTS);
        return TypeBool;
    }
    if (name == "delete") {
        g.emit(FILE_DELETE, pos);
        return NoValue;
    }
    if (name == "size") {
        g.emit(FILE_SIZE, pos);
        return TypeInt;
    }
    // Just open is left here, since IsFileMethod let the name through and the other six have
    // returned.
    g.emit(FILE_OPEN, pos);
    return TypeHandle;
}

namespace {

// Gives the type of a folder method without compiling it, so it must agree with the table in
// folderMethodOf. Both forms of folder give a folder, which is why the arguments are not looked
// at.
inferred inferFolder(gen&, const ast::MethodCall* c, Type) {
    const std::string& name = c->Name;
    if (name == "file") return {TypeFile, false, {}};
    if (name == "find" || name == "files") return {ListOf(TypeFile), false, {}};
    if (name == "exists") return {TypeBool, false, {}};
    if (name == "folder") return {TypeFolder, false, {}};
    if (name == "folders") return {ListOf(TypeFolder), false, {}};
    // Meant for name, but methods without a value and unknown names land here too; lowerFolder
    // refuses those when the call is compiled as a value.
    return {TypeStr, false, {}};
}

// Has to agree with the results in handleMethods. For read it answers str, the type it has when
// nothing else is wanted, though lowerHandle can give a [byte] or a buffer.
inferred inferHandle(gen&, const ast::MethodCall* c, Type) {
    const std::string& name = c->Name;
    if (name == "map") return {TypeBuffer, false, {}};
    if (name == "own" || name == "share") return {TypeBool, false, {}};
    if (name == "read") return {TypeStr, false, {}};
    if (name == "size") return {TypeInt, false, {}};
    return {NoValue, false, {}};
}

// A handler is not told which module name it was found under, so each stream has a small wrapper
// that supplies it.
support::Result<Type> lowerStdout(gen& g, const ast::MethodCall* c, Type, Type, bool asStmt) {
    return stdCall(g, c, "stdout", asStmt);
}
support::Result<Type> lowerStderr(gen& g, const ast::MethodCall* c, Type, Type, bool asStmt) {
    return stdCall(g, c, "stderr", asStmt);
}

// A row without a name leaves the name to its handler, and the handlers bound that way refuse
// names they don't know. lowerPath, lowerMove and lowerMeta make no such check for files, so their
// rows must spell the name out. The open row shares lowerFile with the unnamed one and adds a
// result type.
constexpr BuiltinCall kPathCalls[] = {
    {.module = "stdout", .lower = lowerStdout},
    {.module = "stderr", .lower = lowerStderr},
    {.module = "file", .lower = lowerFileThis},
    {.recv = Receiver::File, .name = "name", .gives = TypeStr, .lower = lowerPath},
    {.recv = Receiver::File, .name = "ext", .gives = TypeStr, .lower = lowerPath},
    {.recv = Receiver::File, .name = "folder", .gives = TypeFolder, .lower = lowerPath},
    {.recv = Receiver::File, .name = "copy", .lower = lowerMove},
    {.recv = Receiver::File, .name = "move", .lower = lowerMove},
    {.recv = Receiver::File, .name = "modified", .gives = TypeDatetime, .lower = lowerMeta},
    {.recv = Receiver::File, .name = "mode", .gives = TypeStr, .lower = lowerMeta},
    {.recv = Receiver::File, .name = "open", .gives = TypeHandle, .lower = lowerFile},
    {.recv = Receiver::File, .lower = lowerFile},
    {.recv = Receiver::Folder, .infer = inferFolder, .lower = lowerFolder},
    {.recv = Receiver::Handle, .infer = inferHandle, .lower = lowerHandle},
};

}  // namespace

// Set up at compile time, so it can be read during the start-up of other source files whatever
// their order. It views kPathCalls, which lives as long as the program.
constinit const std::span<const BuiltinCall> PathCalls = kPathCalls;

}  // namespace mivo::ir
