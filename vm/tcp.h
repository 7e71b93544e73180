#pragma once
// The object of a `tcp` or `process` value and what it holds. Internal to package vm.
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "vm/value.h"

namespace mivo::vm {

// The file descriptors of one connection: a socket (rfd == wfd), or a child's two pipes. They
// are closed when the last user lets go, so a coroutine still waiting on them never polls a
// number that has been handed out again; close only shuts them down, which wakes that waiter.
struct Conn {
    int rfd = -1;
    int wfd = -1;
    bool pipe = false;
    std::atomic<bool> shut{false};
    std::mutex wmu;  // guards closing the child's input against a write in progress
    ~Conn();
    // Shuts both directions down (the waiting reader wakes); the numbers stay until the end.
    void Shut();
    // Closes a pipe's writing end, once.
    void CloseWrite();
};

// A child process of a `process` value.
struct Child {
    pid_t pid = -1;
    int pidfd = -1;
    int err = 0;  // 0 once started; else the system's error number
    bool waited = false;
    int64_t code = 0;
    std::mutex mu;  // waited and code, between a wait and a kill
    ~Child();
};

// The object of a `tcp` or `process` value.
struct TcpV {
    Heap h{Kind::Conn};
    std::shared_ptr<Conn> conn;  // none once closed, or when a child could not start
    std::string name;
    int64_t timeout = 0;   // milliseconds; 0 is none
    std::string pending;   // received and not given out yet; gathered only by the one reader
    bool reading = false;  // a read waits for more: a second reader waits for it to end
    Value tls;
    std::shared_ptr<Child> kid;
};
inline TcpV* AsTcp(const Value& v) {
    return reinterpret_cast<TcpV*>(v.p);
}
void FreeTcp(Heap* h);

}  // namespace mivo::vm
