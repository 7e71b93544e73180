#pragma once
// The interpreter: runs a compiled program on a stack of value cells. Output goes through a
// 4096-byte buffer that is flushed when the run ends (and before an error line is made), input
// through a 4096-byte read buffer.
#include <cstddef>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "ir/program.h"
#include "support/result.h"

namespace mivo::vm {

// The interpreter's run-time failure: Msg is the whole line to print, "file:line:col: runtime
// error: message" for codes below 100, "file:line:col: error N: message" from 100 up, or
// "error: " and the message for a wrong command-line flag of the program. Any other failure of
// a run is a fault of the toolchain ("vm: ...") or a failed write of the output.
class RuntimeError : public support::ErrorInfo {
  public:
    explicit RuntimeError(std::string msg) : Msg(std::move(msg)) {}
    std::string Message() const override { return Msg; }
    std::string Msg;
};

// The failure of a run that was stopped from outside before it ended.
class Stopped : public support::ErrorInfo {
  public:
    std::string Message() const override { return "vm: the run was stopped"; }
};

class Scheduler;

// Stops a run from another thread: its loops end at their next jump or call, its waits at
// once, and the run fails with Stopped. A stop that comes before the run starts ends it at
// its first jump or call. One Stopper serves one run at a time.
class Stopper {
  public:
    void Stop();
    // Called by the run itself as it starts and ends.
    void Attach(Scheduler* sched);
    void Detach();

  private:
    std::mutex mu_;
    Scheduler* sched_ = nullptr;
    bool stopped_ = false;
};

// Readies the allocator for runs: large blocks come from the heap, which keeps what is freed,
// and its first kRunHeap bytes fault in as huge pages. Done once per process, at the first run
// or before it (mivo run calls it ahead of the compile, whose blocks then share that heap).
inline constexpr size_t kRunHeap = size_t(64) << 20;
void PrepareRunHeap();

// For a process that exits as soon as its one run ends (mivo run): what the run still holds
// when it ends, a tree of many megabytes maybe, is left to the exit, which takes the memory
// back at once, instead of being freed object by object. Connections, listeners and children
// end with the run as always; files still open close at the exit. Sanitized builds free
// everything, so their leak check still sees whatever a run loses.
void LeaveToExit();

// Runs the program outside the sandbox. args are the program's own arguments, read as its
// flags before anything runs; a program without flags ignores them.
support::Error RunWith(const ir::Program& program, const std::vector<std::string>& args,
                       std::FILE* input, std::FILE* output);
// The same, stoppable through stopper.
support::Error RunWith(const ir::Program& program, const std::vector<std::string>& args,
                       std::FILE* input, std::FILE* output, Stopper& stopper);

// Runs the program in the sandbox with no arguments; place turns a refusal message into a
// position text for refused instructions that carry none.
support::Error RunSandboxed(const ir::Program& program, std::FILE* input, std::FILE* output,
                            const std::function<std::string(const std::string&)>& place);

}  // namespace mivo::vm
