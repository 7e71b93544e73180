// The instructions of the internal primitives that need nothing of the loop but the operand
// stack: the clock, the environment, the platform, bit patterns of floats and text searches.
#include "vm/primitives.h"

#include <bit>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string_view>

#include "ir/subops.h"
#include "support/utf8.h"
#include "vm/zone.h"

#if !defined(_WIN32)
extern "C" char** environ;
#endif

namespace mivo::vm {

Value* RunPrimitive(const Code& in, Value* sp, Run& run) {
    switch (in.op) {
        case ir::NOW: {
            const auto now = std::chrono::system_clock::now().time_since_epoch();
            *sp++ = Value(static_cast<int64_t>(
                std::chrono::duration_cast<std::chrono::milliseconds>(now).count()));
            return sp;
        }
        case ir::GETENV: {
            if (ir::GetenvSub(in.b) == ir::GetenvSub::ZoneFile) {
                // The dates library's time-zone file.
                sp[-1] = MakeStr(ReadZoneFile(sp[-1].s()));
                return sp;
            }
            // Windows gives every name the empty text, in both ways of running.
            const std::string name(sp[-1].s());
            const char* v = nullptr;
#ifndef _WIN32
            if (name.find('\0') == std::string::npos) v = std::getenv(name.c_str());
#endif
            sp[-1] = MakeStr(v == nullptr ? std::string_view() : std::string_view(v));
            return sp;
        }
        case ir::ENVIRON: {
            // The sandbox lets no variable through.
            List* l = new List;
#if !defined(_WIN32)
            if (!run.sandbox) {
                for (char** e = environ; e != nullptr && *e != nullptr; e++) {
                    l->add(MakeStr(*e));
                }
            }
#endif
            *sp++ = Value::Adopt(&l->h);
            return sp;
        }
        case ir::SYS_OFFSET:
            sp[-1] = Value(SystemOffset(sp[-1].i));
            return sp;
        case ir::IS_WINDOWS: {
#if defined(_WIN32)
            const bool on = ir::PlatformSub(in.b) == ir::PlatformSub::Windows;
#elif defined(__APPLE__)
            const bool on = ir::PlatformSub(in.b) == ir::PlatformSub::Macos;
#else
            const bool on = false;
#endif
            *sp++ = Value(static_cast<int64_t>(on));
            return sp;
        }
        case ir::FSQRT:
            sp[-1] = Value(std::bit_cast<int64_t>(std::sqrt(std::bit_cast<double>(sp[-1].i))));
            return sp;
        case ir::STDERR: {
            // What the program printed before comes out first; when it can't, the run ends
            // there, as a built program's does.
            if (run.output.Flush()) {
                sp[-1] = Value();
                return sp - 1;
            }
            const std::string_view text = sp[-1].s();
            errno = 0;
            const bool wrote = std::fwrite(text.data(), 1, text.size(), stderr) == text.size();
            // A failure is no error of the program's, but the run must not end as a success.
            if ((std::fflush(stderr) != 0 || !wrote) && run.errFailed == 0) {
                run.errFailed = errno ? errno : EIO;
            }
            sp[-1] = Value();
            return sp - 1;
        }
        default:
            return nullptr;
    }
}

}  // namespace mivo::vm
