// Security identifiers, access-control lists and security descriptors as real data, the way the
// local RPC endpoint is protected: a descriptor is built from explicit-access entries, can be
// written and read as SDDL text, and is checked against the token of a connecting Unix peer.
//
// The functions return a Win32 error code (0 on success) where the platform's own functions
// return FALSE and leave the code for GetLastError.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors.h"

namespace corvane::platform::rpc {

// A security identifier: revision 1, a 48-bit identifier authority and up to 15 sub-authorities.
struct Sid {
  std::uint64_t authority = 0;
  std::vector<std::uint32_t> subAuthorities;

  // "S-1-<authority>-<sub>-<sub>...".
  std::string ToString() const;
  // Parses the text form; false for anything else (also for more than 15 sub-authorities).
  static bool FromString(std::string_view text, Sid& sid);

  friend bool operator==(const Sid&, const Sid&) = default;
};

inline constexpr std::size_t kSidMaxSubAuthorities = 15;

// S-1-1-0, "Everyone" (SDDL alias WD).
Sid EveryoneSid();
// S-1-15-2-1, every application package (SDDL alias AC).
Sid AllApplicationPackagesSid();

// The platform's derivation of the SIDs of a capability name: SHA-256 over the UTF-16LE bytes of
// the upper-cased name, read as eight little-endian 32-bit words; the capability SID is
// S-1-15-3-1024-<words>, the capability-group SID S-1-5-32-<words>. Returns
// ERROR_INVALID_PARAMETER for an empty name or text that is not UTF-8.
DWORD DeriveCapabilitySidsFromName(std::string_view capabilityName, std::vector<Sid>& groupSids,
                                   std::vector<Sid>& capabilitySids);

// Access rights.
inline constexpr std::uint32_t GENERIC_READ = 0x80000000u;
inline constexpr std::uint32_t GENERIC_WRITE = 0x40000000u;
inline constexpr std::uint32_t GENERIC_EXECUTE = 0x20000000u;
inline constexpr std::uint32_t GENERIC_ALL = 0x10000000u;
// What a client needs to connect to an RPC endpoint.
inline constexpr std::uint32_t kRpcConnectAccess = GENERIC_READ | GENERIC_WRITE;

enum AccessMode : std::uint32_t {
  NOT_USED_ACCESS = 0,
  GRANT_ACCESS = 1,
  SET_ACCESS = 2,
  DENY_ACCESS = 3,
  REVOKE_ACCESS = 4,
};
inline constexpr std::uint32_t NO_INHERITANCE = 0;
enum TrusteeForm : std::uint32_t { TRUSTEE_IS_SID = 0, TRUSTEE_IS_NAME = 1 };
enum TrusteeType : std::uint32_t {
  TRUSTEE_IS_UNKNOWN = 0,
  TRUSTEE_IS_USER = 1,
  TRUSTEE_IS_GROUP = 2,
  TRUSTEE_IS_WELL_KNOWN_GROUP = 5,
};
inline constexpr std::uint32_t NO_MULTIPLE_TRUSTEE = 0;

struct Trustee {
  std::uint32_t multipleTrusteeOperation = NO_MULTIPLE_TRUSTEE;
  TrusteeForm form = TRUSTEE_IS_SID;
  TrusteeType type = TRUSTEE_IS_UNKNOWN;
  Sid sid;
};

struct ExplicitAccess {
  std::uint32_t permissions = 0;
  AccessMode mode = NOT_USED_ACCESS;
  std::uint32_t inheritance = NO_INHERITANCE;
  Trustee trustee;
};

struct Ace {
  enum Type : std::uint8_t { kAllow = 0, kDeny = 1 };
  Type type = kAllow;
  std::uint32_t mask = 0;
  Sid sid;
  friend bool operator==(const Ace&, const Ace&) = default;
};

struct Acl {
  std::vector<Ace> aces;
  friend bool operator==(const Acl&, const Acl&) = default;
};

// Builds a new list from `entries` (applied in order) on top of `oldAcl` (may be null): SET_ACCESS
// replaces what the trustee had with one allow entry, GRANT_ACCESS adds to it, DENY_ACCESS puts a
// deny entry first, REVOKE_ACCESS removes the trustee's entries. Only SID trustees without
// inheritance are supported (ERROR_INVALID_PARAMETER otherwise).
DWORD SetEntriesInAcl(const std::vector<ExplicitAccess>& entries, const Acl* oldAcl, Acl& newAcl);

inline constexpr std::uint32_t SECURITY_DESCRIPTOR_REVISION = 1;

// An absolute descriptor with a DACL only (no owner, group or SACL).
struct SecurityDescriptor {
  std::uint32_t revision = 0;
  bool daclPresent = false;
  bool daclDefaulted = false;
  Acl dacl;  // meaningful when daclPresent; an absent DACL admits everyone

  // "D:" followed by one "(A;;<rights>;;;<sid>)" or "(D;;...)" per entry; "" without a DACL.
  std::string ToSddl() const;
};

DWORD InitializeSecurityDescriptor(SecurityDescriptor& descriptor, std::uint32_t revision);
DWORD SetSecurityDescriptorDacl(SecurityDescriptor& descriptor, bool daclPresent, const Acl* dacl,
                                bool daclDefaulted);

// Reads the DACL part of SDDL text ("D:" with optional flags "P", then ACEs). Rights are GA, GR,
// GW, GX, a combination of these or a 0x number; SIDs are S-... or the aliases WD, AC, SY, BA,
// AU. ERROR_INVALID_PARAMETER for anything else.
DWORD SecurityDescriptorFromSddl(std::string_view sddl, SecurityDescriptor& descriptor);

// The identity of a local peer as the access check sees it.
struct PeerToken {
  std::vector<Sid> sids;            // user, groups, Everyone
  bool appContainer = false;        // the peer runs inside the front-end app's sandbox
  std::vector<Sid> capabilitySids;  // its capabilities (with AC) when appContainer
};

// The token of the peer with these credentials (read with SO_PEERCRED): uid 0 is LocalSystem
// (S-1-5-18) and an administrator (S-1-5-32-544); other users are S-1-22-1-<uid> with their
// primary group S-1-22-2-<gid>; everyone holds S-1-1-0 and, except root, S-1-5-11. A uid listed
// in <root>/etc/corvane/app-containers ("<uid> <capability name>..." per line) is an
// app-container peer with the SIDs of those capabilities.
PeerToken TokenForPeer(uid_t uid, gid_t gid);

// True when the descriptor grants every bit of `desired` to `token`. Entries are read in order:
// a deny entry naming one of the token's SIDs refuses bits not yet granted. An app-container
// peer must pass a second check with only its capability SIDs, as on the platform.
bool AccessCheck(const SecurityDescriptor& descriptor, const PeerToken& token,
                 std::uint32_t desired);

// The permission bits of the endpoint's socket file: 0600 (root only) when the descriptor admits
// nobody but LocalSystem and administrators, else 0666; the access check at connect time decides.
unsigned SocketModeFor(const SecurityDescriptor& descriptor);

}  // namespace corvane::platform::rpc
