#include "tests/ports.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <fstream>

namespace mivo::tests {
namespace {

// Ports from here up to the system's range for connections are handed out.
constexpr int kFirstPort = 20000;
// The runners of every tree mark the ports they hold with a lock on a file here.
constexpr const char* kLockFolder = "/tmp/mivo-test-ports";

// The first port the system may give a connection of its own (32768 by default).
int firstEphemeralPort() {
    std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
    int low = 0;
    if (!(in >> low) || low <= kFirstPort + 1000) return 32768;
    return low;
}

// Whether a listener could take port now, on every address (so also on 127.0.0.1 and
// localhost), with no connection of the port lingering.
bool bindable(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_ANY);
    at.sin_port = htons(uint16_t(port));
    const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0;
    close(fd);
    return ok;
}

}  // namespace

HeldPort::~HeldPort() {
    if (lock_ >= 0) close(lock_);
}

std::string HeldPort::Take() {
    mkdir(kLockFolder, 0777);
    chmod(kLockFolder, 01777);
    const int span = firstEphemeralPort() - kFirstPort;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Runners that start together begin their search at different ports.
    const unsigned start = unsigned(getpid()) * 7919u + unsigned(now.tv_nsec);
    for (int i = 0; i < span; i++) {
        const int port = kFirstPort + int((start + unsigned(i)) % unsigned(span));
        const std::string path = std::string(kLockFolder) + "/" + std::to_string(port);
        const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (fd < 0) continue;
        if (flock(fd, LOCK_EX | LOCK_NB) != 0 || !bindable(port)) {
            close(fd);
            continue;
        }
        port_ = port, lock_ = fd;
        return {};
    }
    return "no free loopback port to hand out";
}

std::string WithPort(std::string text, int port) {
    const std::string number = std::to_string(port);
    for (size_t at = 0; (at = text.find(kPortPlaceholder, at)) != std::string::npos;) {
        text.replace(at, kPortPlaceholder.size(), number);
        at += number.size();
    }
    return text;
}

}  // namespace mivo::tests
