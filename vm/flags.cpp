// The program's command-line flags: "--name=value", "--name value", or "--name" alone for a
// bool. Built programs parse their command lines by the same rules with the same messages.
#include "support/format.h"
#include "vm/machine.h"
#include "vm/vm.h"

namespace mivo::vm {

namespace {

support::Error flagError(std::string msg) {
    return support::MakeError<RuntimeError>("error: " + msg);
}

}  // namespace

// On success values holds one value per flag, in the order of program.Flags. After an error it may
// be partly filled: defaults plus the flags read so far.
support::Error ParseFlags(const ir::Program& program, const std::vector<std::string>& args,
                          std::vector<Value>& values) {
    values.clear();
    // A program without flags ignores its arguments, whatever they are.
    if (program.Flags.empty()) return {};
    // Defaults go in first, so a flag that is not given keeps its own.
    for (const ir::Flag& f : program.Flags) {
        Value v(f.Num);
        if (f.Type == ir::TypeStr) v = MakeStr(f.Str);
        values.push_back(std::move(v));
    }
    for (size_t k = 0; k < args.size(); k++) {
        const std::string& arg = args[k];
        if (arg.size() < 2 || arg[0] != '-' || arg[1] != '-') {
            return flagError(support::Format(
                "unexpected argument \"%s\" (flags start with --; this program has %s)", arg,
                program.FlagList()));
        }
        const std::string_view rest = std::string_view(arg).substr(2);
        // Only the first "=" splits: "--a=b=c" gives the name "a" and the text "b=c". Without one,
        // eq is npos and the name is all of rest.
        const size_t eq = rest.find('=');
        const std::string_view name = rest.substr(0, eq);
        size_t which = program.Flags.size();
        for (size_t n = 0; n < program.Flags.size(); n++) {
            if (program.Flags[n].Name == name) {
                which = n;
                break;
            }
        }
        if (which == program.Flags.size()) {
            return flagError(support::Format("unknown flag --%s (this program has %s)", name,
                                             program.FlagList()));
        }
        const ir::Flag& flag = program.Flags[which];
        std::string_view text;
        if (eq != std::string_view::npos) {
            text = rest.substr(eq + 1);
        } else if (flag.Type == ir::TypeBool) {
            // A bare bool never takes the next argument: in "--v false" the "false" is then
            // refused as unexpected. Turning one off needs "=".
            values[which] = Value(1);
            continue;
        } else if (k + 1 < args.size()) {
            // The next argument is taken whatever it looks like, even one starting with "--", and
            // the loop skips it.
            text = args[++k];
        } else {
            return flagError(support::Format("flag --%s needs a value: --%s=VALUE or --%s VALUE",
                                             name, name, name));
        }
        ReadResult r = ReadAs(text, flag.Type);
        if (!r.ok) {
            return flagError(support::Format("invalid value \"%s\" for --%s: %s", text, name,
                                             Expectation(flag.Type)));
        }
        // A flag given twice keeps the last value.
        values[which] = std::move(r.value);
    }
    return {};
}

}  // namespace mivo::vm
