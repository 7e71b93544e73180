/*
 * Checks the manual that Load builds from the folder named by MIVO_DOCS_DIR. The fixture reads
 * that folder once for the suite and shares the result through static pointers, so no test depends
 * on another having run. One group of tests holds the page sources to a fixed table, to fixed
 * totals and to links that resolve; the other asks Command, Topics and Brief for their output and
 * compares it with the expected text. The numbers are exact on purpose: a change to the
 * documentation has to be repeated here.
 */
#include <gtest/gtest.h>

#include <set>

#include "doc/doc.h"
#include "doc/render.h"

namespace mivo::doc {
namespace {

// Every page of the manual: its name, path, title and topic comment line.
struct Listed {
    // The key for page(), compared with Page::Name. It is the file name without its ending, except
    // for README.md, which is called overview.
    const char* name;
    // Relative to the documentation folder, with forward slashes, and compared as a whole with
    // Page::Path.
    const char* path;
    // The heading text without the leading "# ", which the test puts in front before comparing.
    const char* title;
    // The complete third line of the page, comment marks included, so even a changed space or a
    // new order of the words fails the test. A word such as len#len names a section after the
    // hash; a word without a hash stands for the page.
    const char* topics;
};
// One row for each file of the folder. A new page needs a row here and new numbers in the tests
// below: the count of its folder, the totals, and the entries of its group in the contents.
const Listed kPages[] = {
    {"basics", "language/basics.md", "Basics",
     "<!-- topics: names keywords reserved#reserved-words layout block blocks statement -->"},
    {"buffer", "language/buffer.md", "Binary data: buffer",
     "<!-- topics: binary packet protocol endian#byte-order endianness#byte-order -->"},
    {"builtins", "language/builtins.md", "Built-in functions",
     "<!-- topics: builtin print#print len#len remove#remove has#has "
     "stdout#stdoutwrite-and-stderrwrite stderr#stdoutwrite-and-stderrwrite -->"},
    {"claude", "language/claude.md", "AI models: the claude mod",
     "<!-- topics: ai llm anthropic model tool tools agent extract structured-output#extract "
     "chat#a-conversation batch#batches -->"},
    {"cli", "cli.md", "The mivo command",
     "<!-- topics: command commands sandbox#mivo-run--sandbox-file "
     "playground#mivo-run--sandbox-file run#mivo-run build#mivo-build help#mivo-help doc#mivo-doc "
     "manual#mivo-doc man#mivo-doc search#mivo-doc target windows linux asm ir ast tokens "
     "exit#exit-codes -->"},
    {"comments", "language/comments.md", "Comments", "<!-- topics: comment -->"},
    {"conversion", "language/conversion.md", "Converting between types: convert",
     "<!-- topics: convert cast parse -->"},
    {"crypto", "language/crypto.md", "Hashes, passwords and encodings: crypto",
     "<!-- topics: hash hashes sha256 sha1 md5 hmac#keys-hmac password#passwords "
     "passwords#passwords token#random-bytes secure#random-bytes hex#encodings base64#encodings "
     "encoding#encodings encodings#encodings -->"},
    {"database", "language/database.md", "Databases: db",
     "<!-- topics: databases sql query exec transaction#transactions sqlite mysql postgres "
     "postgresql -->"},
    {"dates", "language/dates.md", "Dates and times: date, time, datetime",
     "<!-- topics: date time datetime times now#making-them today#making-them calendar "
     "until#counting-until-and-since since#counting-until-and-since age#counting-until-and-since "
     "weekday#parts timezone#the-local-clock tz#the-local-clock clock#the-local-clock "
     "unix#unix-time timestamp#unix-time -->"},
    {"defer", "language/defer.md", "defer", "<!-- topics: cleanup finally flush#an-example -->"},
    {"drivers", "language/drivers.md", "Writing a database driver",
     "<!-- topics: driver db.driver mark db.fail db.quote db.result -->"},
    {"editors", "editors.md", "Editors",
     "<!-- topics: editor lsp vscode code neovim helix highlighting completion rename references "
     "signature -->"},
    {"env", "language/env.md", "Environment variables: env",
     "<!-- topics: environment dotenv#env-files config#env-files configuration#env-files getenv "
     "os#the-system operating-system#the-system platform#the-system -->"},
    {"error-handling", "language/error-handling.md", "Error handling",
     "<!-- topics: try throw error err catch exception codes#mivos -->"},
    {"errors", "errors.md", "Errors",
     "<!-- topics: compile#compile-errors runtime#runtime-errors messages -->"},
    {"files", "language/files.md", "Files",
     "<!-- topics: file read#reading write#writing add#adding exists#checking delete#checking "
     "size#checking path#paths folder#folders directory#folders mkdir#folders dir#folders "
     "name#the-parts-of-a-path ext#the-parts-of-a-path extension#the-parts-of-a-path "
     "this#where-this-file-is copy#copying-and-moving move#copying-and-moving "
     "modified#times-and-permissions mtime#times-and-permissions chmod#times-and-permissions "
     "permissions#times-and-permissions find#finding-files-by-pattern "
     "glob#finding-files-by-pattern pattern#finding-files-by-pattern clear#emptying-a-folder "
     "rmtree#emptying-a-folder open#reading-and-writing-in-place-open "
     "handle#reading-and-writing-in-place-open seek#reading-and-writing-in-place-open locks#locks "
     "locking#locks share#locks own#locks -->"},
    {"flags", "language/flags.md", "Command-line flags",
     "<!-- topics: flag args arguments option options -->"},
    {"functions", "language/functions.md", "Functions",
     "<!-- topics: fn function return parameter parameters callback#functions-as-values "
     "callbacks#functions-as-values higher-order#functions-as-values tuple#several-results "
     "results#several-results multiple#several-results _#several-results "
     "one-line#one-line-functions =>#one-line-functions arrow#one-line-functions "
     "expression-body#one-line-functions lambda#lambdas lambdas#lambdas closure#lambdas "
     "closures#lambdas anonymous#lambdas capture#lambdas default#default-values "
     "defaults#default-values optional-parameters#default-values -->"},
    {"getting-started", "getting-started.md", "Getting started",
     "<!-- topics: install setup start hello -->"},
    {"gguf", "language/gguf.md", "Model files: the gguf mod",
     "<!-- topics: model-file quantization tensors llama.cpp -->"},
    {"grpc", "language/grpc.md", "gRPC",
     "<!-- topics: rpc service services#server status#errors-and-status deadline#client "
     "metadata#client interceptor#server health#health-checks probe#health-checks "
     "kubernetes#health-checks reflection#reflection grpcurl#reflection -->"},
    {"html", "language/html.md", "HTML documents",
     "<!-- topics: web-page scraping whatwg css#searching-css-selectors "
     "selector#searching-css-selectors selectors#searching-css-selectors "
     "queryselector#searching-css-selectors markdown#text-and-markdown innertext#text-and-markdown "
     "html-template#pages-from-templates templates#pages-from-templates innerhtml#changing-a-page "
     "dom#changing-a-page -->"},
    {"http", "language/http.md", "Web requests: http",
     "<!-- topics: https#https request response api rest web url redirect#redirects "
     "redirects#redirects form#sending-data header#building-a-request headers#the-response "
     "event-stream#event-streams streaming#event-streams feed#event-streams "
     "client-websocket#websockets wss#websockets http2#http2 h2#http2 -->"},
    {"if-else", "language/if-else.md", "if / else", "<!-- topics: if else condition decision -->"},
    {"imports", "language/imports.md", "Imports: programs of several files",
     "<!-- topics: import pub module modules package as get mods -->"},
    {"input", "language/input.md", "Reading input: prompt",
     "<!-- topics: prompt stdin keyboard -->"},
    {"interpolation", "language/interpolation.md", "Interpolated strings",
     "<!-- topics: interpolate template format -->"},
    {"json", "language/json.md", "JSON",
     "<!-- topics: null pretty kind is-json#looking-inside fill#filling-an-object-you-have "
     "schema#a-schema-from-a-type json-schema#a-schema-from-a-type -->"},
    {"limitations", "limitations.md", "Limitations", "<!-- topics: missing todo -->"},
    {"lists", "language/lists.md", "Lists",
     "<!-- topics: list append#adding index#reading array slice#a-part-of-a-list "
     "sort#sorting-searching-and-more sorting#sorting-by-a-function "
     "reverse#sorting-searching-and-more unique#sorting-searching-and-more filter#map-and-filter "
     "-->"},
    {"llama", "language/llama.md", "Running a model yourself: the llama mod",
     "<!-- topics: inference run-a-model offline chat-template#how-a-question-is-put "
     "sampling#picking-the-next-token temperature#picking-the-next-token "
     "logits#scores-of-the-next-token smollm qwen -->"},
    {"maps", "language/maps.md", "Maps", "<!-- topics: map key keys dict dictionary -->"},
    {"match", "language/match.md", "match", "<!-- topics: switch case -->"},
    {"mcp", "language/mcp.md", "MCP servers and clients: the mcp mod",
     "<!-- topics: model-context-protocol claude-code claude-desktop "
     "resource#resources-and-prompts json-rpc -->"},
    {"memory", "language/memory.md", "Memory",
     "<!-- topics: free#free memcheck leak leaks gc garbage rc reference cycle#limits "
     "cycles#limits -->"},
    {"objects", "language/objects.md", "Objects: obj",
     "<!-- topics: obj object self init#init method methods struct class constructor#init field "
     "fields -->"},
    {"openai", "language/openai.md", "Other AI models: the openai mod",
     "<!-- topics: gpt llama-server lm-studio vllm openrouter groq mistral deepseek gemini "
     "local-model chat-completions llm.model#any-model-llmmodel -->"},
    {"operators", "language/operators.md", "Operators",
     "<!-- topics: operator math arithmetic#arithmetic compare#comparison comparison#comparison "
     "logic#logic and#logic or#logic not#logic precedence#precedence overflow#overflow "
     "division#whole bitwise#bitwise bits#bitwise shift#shifts xor#bitwise -->"},
    {"optional", "language/optional.md", "Optional values: ?T and nil",
     "<!-- topics: nil ?? maybe nullable -->"},
    {"overview", "README.md", "Mivo documentation", "<!-- topics: mivo glance intro -->"},
    {"protobuf", "language/protobuf.md", "Protocol buffers",
     "<!-- topics: proto well-known#well-known-types timestamp-proto#well-known-types "
     "wrappers#well-known-types protocol-buffers .proto encode#using-them decode#using-them -->"},
    {"random", "language/random.md", "Random numbers: random",
     "<!-- topics: dice shuffle#lists pick#lists sample#lists seed#the-same-numbers-again "
     "chance#numbers -->"},
    {"server", "language/server.md", "Web servers: http.server",
     "<!-- topics: cookie#cookies-and-sessions cookies#cookies-and-sessions session#sessions "
     "sessions#sessions login#sessions logout#sessions upload#file-uploads uploads#file-uploads "
     "multipart#file-uploads download#handlers html-pages#html-pages escape#html-pages "
     "xss#html-pages tls#https certificate#https webserver route#routes routes#routes "
     "middleware#middleware handler#handlers handlers#handlers static#files listen "
     "serve#a-server-in-ten-lines sse#server-sent-events events#server-sent-events "
     "stream#server-sent-events push#server-sent-events websocket#websockets websockets#websockets "
     "ws#websockets realtime#websockets h2c#http2 http2-server#http2 -->"},
    {"sets", "language/sets.md", "Sets", "<!-- topics: set union intersect diff -->"},
    {"shell", "language/shell.md", "Running commands: shell",
     "<!-- topics: process#talking-to-a-program-shellstart subprocess system pipe#the-command-line "
     "git script -->"},
    {"strings", "language/strings.md", "Working with text",
     "<!-- topics: str string text upper lower trim contains starts ends "
     "matches#matching-a-pattern wildcard#matching-a-pattern split chars replace part join "
     "unicode#characters lpad#padding rpad#padding pad#padding padding#padding zeros#padding "
     "align#padding -->"},
    {"table", "language/table.md", "Tables of data: the table mod",
     "<!-- topics: dataframe spreadsheet group-by#statistics-sorting-groups statistics "
     "data-analysis pandas -->"},
    {"tcp", "language/tcp.md", "Network connections: tcp",
     "<!-- topics: network socket sockets connect dns#finding-the-host internet client "
     "timeout#timeouts tcp-server#waiting-for-connections-a-server "
     "accept#waiting-for-connections-a-server mock#waiting-for-connections-a-server "
     "peer#waiting-for-connections-a-server -->"},
    {"testing", "language/testing.md", "Testing: assert and mivo test",
     "<!-- topics: test tests unit assert _test test_ -->"},
    {"traits", "language/traits.md", "Traits",
     "<!-- topics: interface interfaces polymorphism impl is#which-obj-it-is "
     "downcast#which-obj-it-is default-method#code-in-a-trait -->"},
    {"types", "language/types.md", "Types",
     "<!-- topics: type int#int float#float byte#byte bool#bool number numbers nan#infinity "
     "infinity#infinity mix#types-dont-mix -->"},
    {"uuid", "language/uuid.md", "Unique IDs: uuid",
     "<!-- topics: guid v4#v4-and-v7 v7#v4-and-v7 ids identifier -->"},
    {"variables", "language/variables.md", "Variables",
     "<!-- topics: variable declare#declaring assign#assigning scope#where shadowing#no-shadowing "
     "lock#locked-values const#locked-values constant#locked-values -->"},
    {"vectors", "language/vectors.md", "Vectors and search by meaning",
     "<!-- topics: vec embedding embeddings rag similarity cosine semantic-search "
     "chunk#cutting-texts-into-chunks voyage ollama softmax#arithmetic "
     "qmat#matrices-of-model-weights-qmat matrix#matrices-of-model-weights-qmat "
     "tensor#matrices-of-model-weights-qmat quantized#matrices-of-model-weights-qmat -->"},
    {"wait", "language/wait.md", "Doing several things at once",
     "<!-- topics: concurrency concurrent pause sleep at-once#how-many-at-once "
     "spawn#background-work-spawn background#background-work-spawn -->"},
    {"walk", "language/walk.md", "Walk loops",
     "<!-- topics: loop loops skip stop for foreach each iterate position#lists-sets-and-maps "
     "range#ranges count#ranges step#steps -->"},
    {"while", "language/while.md", "While loops", "<!-- topics: repeat forever endless -->"},
    {"zip", "language/zip.md", "Zip archives: the zip mod",
     "<!-- topics: unzip archive pack unpack -->"},
};

// Holds the loaded manual for the whole suite. The tests read it through the static members and
// start with ASSERT_TRUE(manual), because a failed load leaves that pointer null.
class PageSet : public ::testing::Test {
  protected:
    // GoogleTest calls this once, before the first test of the suite. An ASSERT that fails here
    // only returns from this function, so the tests still need their own check of the pointer.
    static void SetUpTestSuite() {
        auto folder = ReadFolder(MIVO_DOCS_DIR);
        ASSERT_TRUE(folder.ok()) << folder.error().Message();
        // The folder moves to the heap because the local result ends with this function, while the
        // tests go on reading the files.
        files = new Folder(std::move(folder.value()));
        auto m = Load(*files);
        ASSERT_TRUE(m.ok()) << m.error().Message();
        // release() takes the manual out of its owning pointer; otherwise it would be destroyed
        // together with m when this function returns.
        manual = m.value().release();
    }
    // Looks through the pages one by one and gives null for an unknown name, so a caller has to
    // check before using the result. The pointer belongs to the manual and must not be deleted.
    static const Page* page(std::string_view name) {
        for (const auto& p : manual->Pages) {
            if (p->Name == name) return p.get();
        }
        return nullptr;
    }
    // Both stay null until the matching step of SetUpTestSuite has succeeded. If reading works but
    // Load fails, files is set and manual is not, which is why the tests check manual.
    static inline Folder* files = nullptr;
    static inline Manual* manual = nullptr;
};

// Goes from the table to the pages, while the size comparison covers the other direction: a file
// without a row makes the two counts differ even when each row finds its page.
TEST_F(PageSet, EveryListedPageWithItsFirstLines) {
    ASSERT_TRUE(manual);
    EXPECT_EQ(files->size(), std::size(kPages));
    int top = 0, language = 0;
    for (const File& f : *files) {
        top += f.path.find('/') == std::string::npos;
        // The second search starts at 9, the length of "language/". So language/basics.md counts,
        // while a file one folder deeper, such as language/a/b.md, has another slash from there on
        // and does not.
        language += f.path.starts_with("language/") && f.path.find('/', 9) == std::string::npos;
    }
    // The two counts add up to 59, the number of rows in the table. A file in some other folder
    // would be in neither of them.
    EXPECT_EQ(top, 6);
    EXPECT_EQ(language, 53);
    for (const Listed& want : kPages) {
        const Page* p = page(want.name);
        // This has to be an ASSERT, since p is dereferenced on the next line.
        ASSERT_TRUE(p) << want.name;
        EXPECT_EQ(p->Path, want.path);
        const std::vector<std::string> lines = splitLines(p->Text);
        // Guards the fixed indexes below. The final newline gives one empty last entry, so five
        // entries mean the title, a blank line, the topics, a blank line and that last entry or
        // more text.
        ASSERT_GE(lines.size(), 5u) << want.name;
        EXPECT_EQ(lines[0], std::string("# ") + want.title) << want.path;
        EXPECT_EQ(lines[1], "") << want.path;
        EXPECT_EQ(lines[2], want.topics) << want.path;
        EXPECT_EQ(lines[3], "") << want.path;
        // Exactly one newline ends the page: a missing one fails the first half, a blank line at
        // the end fails the second.
        EXPECT_TRUE(p->Text.ends_with("\n") && !p->Text.ends_with("\n\n")) << want.path;
        int titles = 0, topicLines = 0;
        bool code = false;
        for (const auto& l : lines) {
            // An opening fence sets the flag and is skipped by the next line. A closing fence
            // clears it and is looked at below, where it counts for nothing because it starts with
            // backquotes. Inside a block, a line such as "# build" would otherwise be taken for a
            // second title.
            if (l.starts_with("```")) code = !code;
            if (code) continue;
            // Only a first-level heading matches, because in "## Limits" the second character is a
            // hash and not a blank.
            titles += l.starts_with("# ");
            topicLines += l.find("<!-- topics:") != std::string::npos;
        }
        EXPECT_EQ(titles, 1) << want.path;
        EXPECT_EQ(topicLines, 1) << want.path;
    }
}

// The set as a whole: 59 pages, 536 topic words besides the page names (268 of them name a
// section) and 476 sections.
TEST_F(PageSet, Totals) {
    ASSERT_TRUE(manual);
    size_t further = 0, toSections = 0;
    for (const auto& p : manual->Pages) {
        further += p->Topics.size();
        // A hash marks a word that leads to a section, as in free#free; the comparison adds 1 for
        // such a word and 0 for a plain one.
        for (const auto& t : p->Topics) toSections += t.find('#') != std::string::npos;
    }
    size_t sections = 0;
    for (const auto& p : manual->Pages) sections += p->Sections.size();
    EXPECT_EQ(sections, 476u);
    EXPECT_EQ(manual->Pages.size(), 59u);
    EXPECT_EQ(further, 536u);
    EXPECT_EQ(toSections, 268u);
    // Topics() is expected to hold the page names as well as the further words: 59 + 536 = 595
    // entries.
    EXPECT_EQ(manual->Topics().size(), 59u + 536u);
}

// Follows the links outside code blocks as a reader would: it resolves the path against the folder
// of the page, finds the target page, then looks for the anchor among the slugs of its sections.
// Links with a scheme are not followed.
TEST_F(PageSet, LinksAndCommentsResolve) {
    ASSERT_TRUE(manual);
    for (const auto& p : manual->Pages) {
        // The folder keeps its final slash so that a target can be appended directly:
        // language/maps.md gives "language/", and cli.md gives an empty string.
        const std::string dir =
            p->Path.find('/') == std::string::npos ? "" : p->Path.substr(0, p->Path.rfind('/') + 1);
        bool code = false;
        for (const auto& line : splitLines(p->Text)) {
            if (line.starts_with("```")) code = !code;
            if (code) continue;
            const size_t open = line.find("<!--");
            // The end mark must stand on the same line as the start. Render drops lines until it
            // meets that mark, so a comment left open would take the following text with it.
            if (open != std::string::npos) {
                EXPECT_NE(line.find("-->", open), std::string::npos) << p->Path << ": " << line;
            }
            size_t at = 0;
            while ((at = line.find("](", at)) != std::string::npos) {
                const size_t close = line.find(')', at);
                ASSERT_NE(close, std::string::npos) << p->Path << ": " << line;
                // In "[a](b.md)" the search stops at 2 and the bracket closes at 8, so the target
                // is the 4 characters from position 4. Setting at to the closing bracket lets the
                // loop find a second link on the same line.
                std::string target = line.substr(at + 2, close - at - 2);
                at = close;
                if (target.find("://") != std::string::npos) continue;
                std::string anchor;
                // "types.md#int" splits into the target types.md and the anchor int. For "#int"
                // the target becomes empty, and the link stays on its own page.
                if (const size_t hash = target.find('#'); hash != std::string::npos) {
                    anchor = target.substr(hash + 1);
                    target.resize(hash);
                }
                const Page* to = p.get();
                if (!target.empty()) {
                    std::string path = dir + target;
                    // Each round removes one "../" with the folder before it. For
                    // language/../cli.md it is found at 9; the search back starts at 7, in front
                    // of the slash at 8, and finds no other slash, so the whole front goes and
                    // cli.md remains. At position 0 there is no folder to remove and just the
                    // three characters go.
                    while (path.find("../") != std::string::npos) {
                        const size_t up = path.find("../");
                        const size_t before = up == 0 ? std::string::npos : path.rfind('/', up - 2);
                        path = (before == std::string::npos ? "" : path.substr(0, before + 1)) +
                               path.substr(up + 3);
                    }
                    // Cleared first, so that a path matching no page leaves null and fails the
                    // check below instead of silently testing the anchor against the linking page.
                    to = nullptr;
                    for (const auto& q : manual->Pages) {
                        if (q->Path == path) to = q.get();
                    }
                    ASSERT_TRUE(to) << p->Path << " links to " << path;
                }
                if (anchor.empty()) continue;
                bool found = false;
                for (const Section& s : to->Sections) found = found || s.Slug == anchor;
                EXPECT_TRUE(found) << p->Path << " links to " << to->Path << "#" << anchor;
            }
        }
    }
}

// Command without words is expected to give the contents. The test checks that a page has exactly
// one row there, that the groups come in a fixed order, and how many rows each group holds.
TEST_F(PageSet, ContentsListEveryPageOnce) {
    ASSERT_TRUE(manual);
    const std::string text = manual->Command({}, 79, false).text;
    for (const auto& p : manual->Pages) {
        size_t count = 0;
        // The newline and two blanks tie the name to the start of a row, and the blank after it
        // keeps a longer name with the same beginning from matching. A mention inside a title is
        // therefore not counted.
        for (size_t at = text.find("\n  " + p->Name + " "); at != std::string::npos;
             at = text.find("\n  " + p->Name + " ", at + 1)) {
            count++;
        }
        EXPECT_EQ(count, 1u) << p->Name;
    }
    const size_t start = text.find("\nStart here\n"), lang = text.find("\nThe language\n"),
                 ref = text.find("\nReference\n"),
                 also = text.find("\nAlso\n\n  overview         Mivo documentation\n\nTopics\n");
    // Only this position needs its own check. npos is the largest size_t, so a missing earlier
    // heading breaks one of the comparisons below, but a missing last one would satisfy ref <
    // also.
    ASSERT_NE(also, std::string::npos);
    EXPECT_TRUE(start < lang && lang < ref && ref < also);
    // Counts the rows between two positions: a newline, exactly two blanks, then something else.
    // Headings have no blanks in front, and a line indented further is left out.
    auto entries = [&](size_t from, size_t to) {
        int n = 0;
        for (size_t i = from; i < to; i++)
            n += text.compare(i, 3, "\n  ") == 0 && text[i + 3] != ' ';
        return n;
    };
    // With the overview page, which stands alone under Also, the groups make 3 + 53 + 2 + 1 = 59
    // pages.
    EXPECT_EQ(entries(start, lang), 3);
    EXPECT_EQ(entries(lang, ref), 53);
    EXPECT_EQ(entries(ref, also), 2);
}

// Checks where a word leads by the first line of the answer, which is the heading of the page or
// section shown. The cases mix words bound to sections, words made of signs only, and a page name
// followed by a section.
TEST_F(PageSet, TopicsLandWhereTheyShould) {
    ASSERT_TRUE(manual);
    struct Case {
        // The arguments for Command, in order. The list must not be empty, because the first word
        // also labels a failure.
        std::vector<std::string> words;
        const char* heading;  // the first line of the screen
    };
    const Case cases[] = {
        {{"manual"}, "mivo doc"},
        {{"man"}, "mivo doc"},
        {{"search"}, "mivo doc"},
        {{"doc"}, "mivo doc"},
        {{"help"}, "mivo help"},
        {{"_"}, "Several results"},
        {{"??"}, "Optional values: ?T and nil"},
        {{"db.driver"}, "Writing a database driver"},
        {{"codes"}, "Mivo's error codes"},
        {{"obj", "init"}, "init"},
        {{"run"}, "mivo run <file>"},
        {{"sandbox"}, "mivo run -sandbox <file>"},
        {{"cycle"}, "Limits of reference counting"},
    };
    for (const Case& c : cases) {
        const CommandResult r = manual->Command(c.words, 79, false);
        ASSERT_TRUE(r.ok) << c.words[0];
        EXPECT_EQ(r.text.substr(0, r.text.find('\n')), c.heading) << c.words[0];
    }
    // The usage text suggests this search: the memory page explains why a cycle is not freed.
    const CommandResult cycle = manual->Command({"-s", "cycle"}, 79, false);
    ASSERT_TRUE(cycle.ok) << cycle.text;
    // The newline at the end of the expected text makes sure that the section heading closes its
    // line, so a longer heading with the same start would not pass.
    EXPECT_NE(cycle.text.find("memory \u203a Limits of reference counting\n"), std::string::npos)
        << cycle.text;
}

// Goes through page names and further words alike. A brief has to open with bold text and close
// with a command in italics that repeats the very topic asked for, so a brief that points to
// another word fails.
TEST_F(PageSet, EveryTopicHasABrief) {
    ASSERT_TRUE(manual);
    for (const auto& t : manual->Topics()) {
        const auto [text, found] = manual->Brief(t);
        EXPECT_TRUE(found && text.starts_with("**") && text.ends_with("*mivo doc " + t + "*")) << t;
    }
}

}  // namespace
}  // namespace mivo::doc
