// Debugger output on POSIX: every OutputDebugStringA call becomes one
// datagram on a per-user AF_UNIX socket, if a viewer (`vorlogctl dbgview`)
// listens there. The datagram is a DbwinHeader followed by the text, without
// terminator.
#pragma once

#include <cstdint>
#include <string>

namespace vorlog::posix {

inline constexpr std::uint32_t kDbwinMagic = 0x31444C56u;  // "VLD1" in memory order
inline constexpr std::size_t kDbwinMaxText = 65000;        // longer texts are cut

struct DbwinHeader {
    std::uint32_t magic;
    std::uint32_t pid;
    std::uint32_t tid;
};
static_assert(sizeof(DbwinHeader) == 12);

// Where the viewer listens: VORLOG_DBWIN_SOCKET when set, otherwise
// $XDG_RUNTIME_DIR/vorlog-dbwin.sock when that is an absolute path, otherwise
// dbwin.sock in the private temporary directory of the user.
std::string DbwinSocketPath();

// Whether the socket's directory must be checked to be the user's own before
// anything is sent there (the default locations; not an explicit path).
bool DbwinSocketNeedsPrivateDir();

}  // namespace vorlog::posix
