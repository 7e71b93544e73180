#pragma once
// The interpreter's connections, listeners, name lookup and child processes. Internal to
// package vm: net.cpp holds the sockets, proc.cpp the children and commands.
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "ir/program.h"
#include "vm/machine.h"
#include "vm/tcp.h"
#include "vm/value.h"

namespace mivo::vm {

// What one run opened: closed, ended or killed when the run ends.
struct NetRun {
    std::mutex mu;
    std::vector<std::weak_ptr<Conn>> conns;
    std::vector<int64_t> listeners;  // indexes in the process's table
    std::vector<std::shared_ptr<Child>> kids;
    std::atomic<bool> stop{false};
    void Track(const std::shared_ptr<Conn>& c);
};

// Makes the run's record and sets the process up for sockets and children: SIGPIPE ignored,
// SIGCHLD back to its default so that waits see their children.
void NetStart(Run& run);
// Closes the run's listeners and connections (waking whatever waits on them) and ends its
// children. Called with the lock released or held; safe to call twice.
void NetEnd(Run& run);

// What a failed step raises: code 0 for nothing.
struct NetFailure {
    int64_t code = 0;
    std::string msg;
};

// Runs an op of the Net group of the op table on the stack whose top is *sp, popping its
// operands and pushing its result. False when the run ended while the step waited outside the
// lock.
bool NetStep(Run& run, const ir::Instr& in, Value*& sp, NetFailure* fail);

// ---- Shared by net.cpp and proc.cpp

// Waits until fd is ready for events or the deadline (milliseconds of the monotonic clock; -1
// none) has passed, letting the run's other coroutines go on: 1 ready, 0 timed out, -1 the
// run is ending. Work sent aside with Unlocked waits in slices on its own thread.
int WaitFd(Run& run, int fd, short events, int64_t deadline);
int64_t NowMillis();
// Runs work that waits on the system while the run's other coroutines go on (on a thread of
// its own when there are any), to its end; false when the run ended meanwhile. The work
// touches nothing of the run and looks at Ending to stop early.
template <typename F>
bool Unlocked(Run& run, F&& work) {
    return run.sched->Aside(std::function<void()>(std::ref(work)));
}
bool Ending(Run& run);

// Processes (proc.cpp).
void ProcStep(Run& run, const ir::Instr& in, Value*& sp, bool* ok);
// TCP 2, 3 and 4 on a process; false when the run ended during a wait.
bool ProcSub(Run& run, int64_t b, Value*& sp);
void EndChild(Child& c);

// How the system's error number reads in messages.
std::string ErrText(int err);

}  // namespace mivo::vm
