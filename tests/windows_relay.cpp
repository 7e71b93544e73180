#include "tests/windows_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <sstream>

#include "tests/process.h"

namespace fs = std::filesystem;

namespace mivo::tests {

// The relay sends the peer's arguments as "a N" and N bytes; the service sends what the peer
// writes as "o N" or "e N" and N bytes, and "x S" with its exit status at the end.
const char* const kRelaySource = R"(args: [byte] = file("relay.args").read()
print("ready")
c: tcp = tcp.connect("127.0.0.1", convert(file("relay.port").read().trim()))
c.timeout(600)
c.write("a ${len(args)}\n")
c.write(args)
going: bool = true
while going {
    head: str = c.line()
    n: int = convert(head.part(2, len(head)))
    if head.starts("o ") {
        text: str = c.read(n)
        stdout.write(text)
    } else if head.starts("e ") {
        text: str = c.read(n)
        stderr.write(text)
    } else {
        if n != 0 {
            throw error(100, "the peer ended with status ${n}")
        }
        going = false
    }
}
)";

namespace {

bool sendAll(int fd, const std::string& data) {
    for (size_t at = 0; at < data.size();) {
        const ssize_t n = send(fd, data.data() + at, data.size() - at, MSG_NOSIGNAL);
        if (n <= 0) return false;
        at += size_t(n);
    }
    return true;
}

// How much of text ends on a whole UTF-8 character, so the relay's texts never split one.
size_t wholeCharacters(const std::string& text) {
    size_t start = text.size();
    for (int back = 0; back < 4 && start > 0; back++) {
        const unsigned char c = text[--start];
        if ((c & 0xC0) != 0x80) {
            const int need = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
            return int(text.size() - start) >= need ? text.size() : start;
        }
    }
    return text.size();
}

// Runs one listed peer for the relay on conn and sends it what the peer writes; never returns.
[[noreturn]] void servePeer(int conn, const fs::path& dir, const std::vector<std::string>& argv) {
    int in[2], out[2], err[2];
    if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0) _exit(1);
    const pid_t peer = fork();
    if (peer == 0) {
        if (chdir(dir.c_str()) != 0) _exit(127);
        dup2(in[0], 0), dup2(out[1], 1), dup2(err[1], 2);
        for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1], conn}) close(fd);
        ExecOrExit(argv);
    }
    // The input's write end stays open, unwritten, until the relay goes.
    close(in[0]), close(out[1]), close(err[1]);
    std::string pending[2];
    int ends[2] = {out[0], err[0]};
    alarm(kTimeoutSeconds + 60);
    int status = 0;
    bool ended = false;
    while (ends[0] >= 0 || ends[1] >= 0) {
        pollfd fds[3] = {{conn, POLLIN, 0}, {ends[0], POLLIN, 0}, {ends[1], POLLIN, 0}};
        const int ready = poll(fds, 3, ended ? 0 : 50);
        if (ready < 0) {
            if (errno == EINTR) continue;
            break;
        }
        // A peer that ended is done once what it wrote is read, even while a child of its own
        // keeps its output open.
        if (ready == 0) {
            if (ended) break;
            ended = waitpid(peer, &status, WNOHANG) == peer;
            continue;
        }
        if (fds[0].revents) {
            char c;
            if (recv(conn, &c, 1, MSG_DONTWAIT) <= 0) {
                // The relay ended or was killed: so does its peer.
                kill(peer, SIGKILL);
                waitpid(peer, nullptr, 0);
                _exit(0);
            }
        }
        for (int i = 0; i < 2; i++) {
            if (ends[i] < 0 || !fds[i + 1].revents) continue;
            char buf[65536];
            const ssize_t n = read(ends[i], buf, sizeof buf);
            if (n <= 0) {
                close(ends[i]);
                ends[i] = -1;
            } else {
                pending[i].append(buf, size_t(n));
            }
            const size_t whole = ends[i] < 0 ? pending[i].size() : wholeCharacters(pending[i]);
            if (whole == 0) continue;
            const std::string frame =
                (i == 0 ? "o " : "e ") + std::to_string(whole) + "\n" + pending[i].substr(0, whole);
            pending[i].erase(0, whole);
            if (!sendAll(conn, frame)) {
                kill(peer, SIGKILL);
                waitpid(peer, nullptr, 0);
                _exit(0);
            }
        }
    }
    for (int i = 0; i < 2; i++) {
        if (!pending[i].empty())
            sendAll(conn,
                    (i == 0 ? "o " : "e ") + std::to_string(pending[i].size()) + "\n" + pending[i]);
    }
    if (!ended) waitpid(peer, &status, 0);
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    sendAll(conn, "x " + std::to_string(code) + "\n");
    _exit(0);
}

// The arguments a relay sends ("a N" and N bytes, one a line), or none when it sends no such
// thing within the time of a run.
std::vector<std::string> relayArguments(int conn) {
    std::string got;
    for (int waited = 0; waited < kTimeoutSeconds * 10;) {
        if (const size_t feed = got.find('\n');
            feed != std::string::npos && got.starts_with("a ")) {
            const size_t n = std::strtoul(got.c_str() + 2, nullptr, 10);
            if (got.size() >= feed + 1 + n) {
                std::vector<std::string> argv;
                std::istringstream lines(got.substr(feed + 1, n));
                for (std::string line; std::getline(lines, line);) argv.push_back(line);
                return argv;
            }
        }
        pollfd fd{conn, POLLIN, 0};
        if (poll(&fd, 1, 100) == 0) {
            waited++;
            continue;
        }
        char buf[4096];
        const ssize_t n = recv(conn, buf, sizeof buf, 0);
        if (n <= 0 || got.size() > 65536) break;
        got.append(buf, size_t(n));
    }
    return {};
}

}  // namespace

// Starts the service that runs the peers the relays ask for, one per connection, if the archive
// lists their programs; its process group holds the peers. Its port is in relay.port in the
// work folder. The service's process id, or -1.
pid_t StartPeerService(const fs::path& dir, const std::string& listing) {
    const std::vector<std::string> programs = SplitWords(listing);
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof at;
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
        listen(listener, 16) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&at), &size) != 0 ||
        !WriteAll(dir / "relay.port", std::to_string(ntohs(at.sin_port)) + "\n")) {
        if (listener >= 0) close(listener);
        return -1;
    }
    const pid_t service = fork();
    if (service == 0) {
        setpgid(0, 0);
        // Nothing of the worker's stays open in the service or its peers: the run waits for the
        // end of the workers' pipe.
        for (int fd = 3; fd < 1024; fd++) {
            if (fd != listener) close(fd);
        }
        // Bounded even if the runner never stops it.
        alarm(kTimeoutSeconds + 60);
        for (;;) {
            const int conn = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (conn < 0) {
                if (errno == EINTR) continue;
                _exit(1);
            }
            if (fork() == 0) {
                close(listener);
                const std::vector<std::string> argv = relayArguments(conn);
                if (argv.empty() ||
                    std::find(programs.begin(), programs.end(), argv[0]) == programs.end()) {
                    const std::string why = "the archive lists no such windows peer: " +
                                            (argv.empty() ? "(none)" : argv[0]) + "\n";
                    sendAll(conn, "e " + std::to_string(why.size()) + "\n" + why + "x 1\n");
                    _exit(0);
                }
                servePeer(conn, dir, argv);
            }
            close(conn);
            while (waitpid(-1, nullptr, WNOHANG) > 0) {
            }
        }
    }
    close(listener);
    if (service > 0) setpgid(service, service);
    return service;
}

// Ends the service and every peer still running.
void StopPeerService(pid_t service) {
    kill(-service, SIGKILL);
    kill(service, SIGKILL);
    waitpid(service, nullptr, 0);
}

}  // namespace mivo::tests
