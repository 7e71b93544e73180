#pragma once
// Loopback ports handed out to the archives that serve on one, so that the suites of several
// trees run on one machine at once. An archive writes the placeholder kPortPlaceholder where
// its port goes (in its files, args, stdin, stdout and stderr); the runner replaces it with a
// port that no socket of the machine holds, outside the range the system gives connections
// their own ports from, and that no other runner has handed out while this one holds it.
#include <string>
#include <string_view>

namespace mivo::tests {

inline constexpr std::string_view kPortPlaceholder = "@PORT@";

// A handed-out port: it stays this holder's until the holder goes.
class HeldPort {
  public:
    HeldPort() = default;
    HeldPort(const HeldPort&) = delete;
    HeldPort& operator=(const HeldPort&) = delete;
    ~HeldPort();

    // Takes a free port; an empty text, or why none could be taken.
    std::string Take();
    int Port() const { return port_; }

  private:
    int port_ = 0;
    int lock_ = -1;
};

// text with every placeholder replaced by port.
std::string WithPort(std::string text, int port);

}  // namespace mivo::tests
