/*
 * Supplies the command-line help as one constant block of text, laid out by hand with the commands
 * and their flags first and the build targets last.
 */
#include "cmd/mivo/usage.h"

namespace mivo::cli {

// The compiler joins the adjacent literals into one string, so a line ends only where a \n is
// written: leave one out and two lines run together. The view points into static storage and is
// set up at compile time, so it stays valid for the whole run and can be read from other static
// initialisers. A const at namespace scope is normally private to its source file; the extern
// declaration in the included header is what lets other files link to it. A line added or dropped
// here also changes the line count stated in that header.
const std::string_view kUsage =
    "Mivo v0.2 — a tiny language with its own compiler\n"
    "\n"
    "Usage:\n"
    "  mivo run    <file.mivo> [flags...]           interpret it (no binary); the\n"
    "                                               rest goes to the program: --name=Oak\n"
    "  mivo run    -sandbox <file.mivo>             ... a program that only computes, as the\n"
    "                                               playground runs it: no files, network,\n"
    "                                               env, other programs or imports\n"
    "  mivo test   [folder | file.mivo] [-build]   run the tests: fn test_...() in\n"
    "              [-run names]                     name_test.mivo files (-build: compiled;\n"
    "                                               -run cart,total: those with these in their names)\n"
    "  mivo build  <file.mivo> [-o out] [-target T] compile to a native executable\n"
    "              [-memcheck]                      ... that checks its memory (slower):\n"
    "                                               reports objects never freed\n"
    "  mivo asm    <file.mivo> [-target T]          show generated x86-64 assembly\n"
    "  mivo ir     <file.mivo>                      show the IR (stack machine code)\n"
    "  mivo ast    <file.mivo>                      show the syntax tree\n"
    "  mivo tokens <file.mivo>                      show the tokens\n"
    "  mivo doc    [topic [section] | -s word]      the manual: mivo doc obj,\n"
    "                                               mivo doc obj init, mivo doc -s cycle\n"
    "  mivo get    [-y] <url>                      download a mod: the .mivo file and\n"
    "                                               the files it imports, into this folder\n"
    "                                               (-y: overwrite files that differ)\n"
    "  mivo proto  <file.proto>                     write Mivo code for its messages:\n"
    "                                               file.mivo (and for the files it imports)\n"
    "  mivo lsp                                     the language server, for editors\n"
    "                                               (see mivo doc editors)\n"
    "\n"
    "Targets: linux, windows (default: this computer's OS)\n";

}  // namespace mivo::cli
