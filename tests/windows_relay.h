#pragma once
// The relay between a Windows build under Wine and the Linux peers its archive starts. Under
// Wine a Linux program started as a child gets no pipes, so an archive whose program talks to
// Linux peers names their programs in a `windows peers` section, one a line. On Windows its
// program writes the arguments of a peer, one a line, to relay.args and starts `.\relay.exe`
// in its place, reading one line from it before anything else. The relay (kRelaySource, built
// for Windows once and copied into the work folder) reads relay.args, says so with that line,
// and has the peer service start the peer on the Linux side, in the work folder, with its input
// a pipe that stays open while the relay lives (nothing is passed on to it: a built program
// waiting on its own input would hold up the copying). The relay copies the peer's output and
// errors to its own and ends when the peer ends, failing when the peer's status is not 0. A
// relay that goes kills its peer.
#include <sys/types.h>

#include <filesystem>
#include <string>

namespace mivo::tests {

// The relay's Mivo source.
extern const char* const kRelaySource;

// Starts the service that runs, one per connection, the peers that relays ask for, if listing
// (the `windows peers` section) names their programs; the peers run in dir and the service's
// process group holds them. It writes its port to relay.port in dir. The service's process id,
// or -1.
pid_t StartPeerService(const std::filesystem::path& dir, const std::string& listing);

// Ends the service and every peer still running.
void StopPeerService(pid_t service);

}  // namespace mivo::tests
