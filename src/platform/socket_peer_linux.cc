// The process behind the other end of a loopback TCP connection: its socket is the line of
// /proc/net/tcp whose local end is our remote end and whose remote end is our local end; that
// line gives the owner's uid and the socket's inode, and the process is the one holding a
// descriptor "socket:[inode]".
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/socket.h"

namespace corvane::platform {
namespace {

// /proc/net/tcp prints an IPv4 address as the 32-bit value as it lies in memory (network order)
// in hexadecimal, and the port in host order.
std::string ProcAddress(std::uint32_t address, std::uint16_t port) {
  const std::uint32_t raw = ((address & 0xFF) << 24) | ((address & 0xFF00) << 8) |
                            ((address >> 8) & 0xFF00) | (address >> 24);
  char text[24];
  std::snprintf(text, sizeof text, "%08X:%04X", raw, port);
  return text;
}

std::string ReadLink(const std::string& path) {
  char target[4096];
  const ssize_t length = ::readlink(path.c_str(), target, sizeof target - 1);
  return length < 0 ? std::string() : std::string(target, static_cast<std::size_t>(length));
}

int FindSocketHolder(const std::string& inodeLink) {
  DIR* proc = ::opendir("/proc");
  if (!proc) return 0;
  int holder = 0;
  while (dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    const std::string fdFolder = std::string("/proc/") + entry->d_name + "/fd";
    DIR* fds = ::opendir(fdFolder.c_str());
    if (!fds) continue;  // another user's process, or one that just ended
    while (dirent* fd = ::readdir(fds)) {
      if (fd->d_name[0] == '.') continue;
      if (ReadLink(fdFolder + "/" + fd->d_name) == inodeLink) {
        holder = static_cast<int>(pid);
        break;
      }
    }
    ::closedir(fds);
    if (holder) break;
  }
  ::closedir(proc);
  return holder;
}

std::string Executable(int pid) {
  const std::string base = "/proc/" + std::to_string(pid);
  std::string exe = ReadLink(base + "/exe");
  if (!exe.empty()) return exe;
  std::ifstream cmdline(base + "/cmdline", std::ios::binary);
  std::string argv0;
  std::getline(cmdline, argv0, '\0');
  return argv0;
}

}  // namespace

std::optional<SocketPeer> FindLoopbackPeer(const SocketEnds& ends) {
  const std::string peerLocal = ProcAddress(ends.remoteAddress, ends.remotePort);
  const std::string peerRemote = ProcAddress(ends.localAddress, ends.localPort);
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // header
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode)) {
      continue;
    }
    if (local != peerLocal || remote != peerRemote) continue;
    SocketPeer peer;
    peer.uid = static_cast<std::uint32_t>(std::strtoul(uid.c_str(), nullptr, 10));
    if (inode != "0") peer.pid = FindSocketHolder("socket:[" + inode + "]");
    if (peer.pid) peer.executable = Executable(peer.pid);
    return peer;
  }
  return std::nullopt;
}

}  // namespace corvane::platform
