/*
 * Implements, on Linux, a small model of SIDs, ACLs and security descriptors and their SDDL text
 * form, and checks a connecting peer against them. A descriptor comes from
 * InitializeSecurityDescriptor with SetSecurityDescriptorDacl, or from SecurityDescriptorFromSddl,
 * and ToSddl writes the same subset back. TokenForPeer turns a peer's uid and gid into a token of
 * SIDs, adding capability SIDs hashed from names listed for that uid. AccessCheck walks the DACL
 * once for the token's SIDs and, for an app container, a second time for its capability SIDs.
 * SocketModeFor reduces a descriptor to a file mode.
 */
#include "platform/rpc/security_descriptor.h"

#include <openssl/sha.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>

#include "platform/root.h"

namespace corvane::platform::rpc {
namespace {

// The authority is held to 48 bits, the widest value Sid::FromString accepts for the first number
// after "S-1-".
constexpr std::uint64_t kMaxAuthority = (std::uint64_t{1} << 48) - 1;
// Caps how much of the app-containers file TokenForPeer reads, counted as each line's length plus
// one for its newline.
constexpr std::size_t kMaxAppContainerFile = 64 * 1024;

// Reads the whole string as decimal, or as hex after a 0x or 0X prefix. It fails on empty text,
// trailing characters, 64-bit overflow or a value above `max`. A bare "0x" stays decimal and fails
// on the 'x'; "0x1F" yields 31.
bool ParseNumber(std::string_view text, std::uint64_t max, std::uint64_t& value) {
  if (text.empty()) return false;
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
    base = 16;
  }
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  return ec == std::errc() && end == text.data() + text.size() && value <= max;
}

// UTF-8 to UTF-16LE bytes with ASCII letters upper-cased; false for malformed text.
bool UpperUtf16Bytes(std::string_view text, std::string& out) {
  const auto put = [&](std::uint32_t unit) {
    out.push_back(static_cast<char>(unit & 0xFF));
    out.push_back(static_cast<char>(unit >> 8));
  };
  // Each pass decodes one sequence: the lead byte gives the length and the first payload bits, and
  // each continuation byte must be 10xxxxxx and adds six more bits.
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::uint32_t cp = 0;
    std::size_t length = 0;
    if (lead < 0x80) {
      cp = lead, length = 1;
    } else if ((lead & 0xE0) == 0xC0) {
      cp = lead & 0x1F, length = 2;
    } else if ((lead & 0xF0) == 0xE0) {
      cp = lead & 0x0F, length = 3;
    } else if ((lead & 0xF8) == 0xF0) {
      cp = lead & 0x07, length = 4;
    } else {
      return false;
    }
    if (i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (next & 0x3F);
    }
    // Rejects overlong forms by the smallest code point each length may carry: C0 80 decodes to 0,
    // but a two-byte form must reach 0x80. Surrogates and values past 0x10FFFF are rejected too.
    static constexpr std::uint32_t kMinimum[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMinimum[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += length;
    // Only ASCII letters change case; every other code point passes through unchanged.
    if (cp >= 'a' && cp <= 'z') cp -= 'a' - 'A';
    // A supplementary code point becomes a surrogate pair. For U+1F600, subtracting 0x10000 leaves
    // 0xF600, which gives 0xD83D then 0xDE00, each written low byte first by put.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      put(0xD800 | (cp >> 10));
      put(0xDC00 | (cp & 0x3FF));
    } else {
      put(cp);
    }
  }
  return true;
}

// Maps the SDDL aliases this parser knows to SIDs. SY and BA give the same SIDs that TokenForPeer
// gives root and that SocketModeFor treats as system and administrators.
bool SidAlias(std::string_view alias, Sid& sid) {
  if (alias == "WD")
    sid = EveryoneSid();
  else if (alias == "AC")
    sid = AllApplicationPackagesSid();
  else if (alias == "SY")
    sid = Sid{5, {18}};
  else if (alias == "BA")
    sid = Sid{5, {32, 544}};
  else if (alias == "AU")
    sid = Sid{5, {11}};
  else
    return false;
  return true;
}

// Writes the mask as two-letter names in the fixed order GA, GR, GW, GX, so GR|GW gives "GRGW".
// When any other bit is set, or the mask is zero, the whole mask is written in hex instead
// ("0x0"), and ParseRights reads the same bits back.
std::string RightsText(std::uint32_t mask) {
  static constexpr std::pair<std::uint32_t, const char*> kNames[] = {
      {GENERIC_ALL, "GA"}, {GENERIC_READ, "GR"}, {GENERIC_WRITE, "GW"}, {GENERIC_EXECUTE, "GX"}};
  std::string text;
  std::uint32_t rest = mask;
  for (const auto& [bit, name] : kNames) {
    if (rest & bit) text += name, rest &= ~bit;
  }
  if (rest != 0 || text.empty()) {
    std::ostringstream hex;
    hex << "0x" << std::hex << mask;
    return hex.str();
  }
  return text;
}

// Accepts either hex up to 32 bits or a run of two-letter names, OR-ing each one in. An empty
// string, an odd length or an unknown pair returns false, with `mask` holding whatever pairs came
// before.
bool ParseRights(std::string_view text, std::uint32_t& mask) {
  if (text.starts_with("0x") || text.starts_with("0X")) {
    std::uint64_t value = 0;
    if (!ParseNumber(text, 0xFFFFFFFFu, value)) return false;
    mask = static_cast<std::uint32_t>(value);
    return true;
  }
  if (text.empty() || text.size() % 2 != 0) return false;
  mask = 0;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const std::string_view pair = text.substr(i, 2);
    if (pair == "GA")
      mask |= GENERIC_ALL;
    else if (pair == "GR")
      mask |= GENERIC_READ;
    else if (pair == "GW")
      mask |= GENERIC_WRITE;
    else if (pair == "GX")
      mask |= GENERIC_EXECUTE;
    else
      return false;
  }
  return true;
}

// Generic-all stands for every right the endpoint knows.
std::uint32_t Expand(std::uint32_t mask) {
  // GA alone becomes GA|GR|GW|GX, so a GA grant satisfies a GR request and a GA deny blocks one.
  return (mask & GENERIC_ALL) ? mask | GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE : mask;
}

bool HoldsSid(const std::vector<Sid>& sids, const Sid& sid) {
  return std::find(sids.begin(), sids.end(), sid) != sids.end();
}

// Walks the ACEs in order for one set of SIDs. An absent DACL admits all, and ACEs for SIDs
// outside the set are skipped. A deny fails the check only if it covers a desired right not yet
// granted, while allows add rights until all desired rights are held. For example, with desired
// GR, allow GR to Everyone, then deny GA to Everyone, the first ACE grants GR and returns true
// before the deny is read. A present empty DACL fails.
bool CheckOnce(const SecurityDescriptor& descriptor, const std::vector<Sid>& sids,
               std::uint32_t desired) {
  if (!descriptor.daclPresent) return true;
  desired = Expand(desired);
  std::uint32_t granted = 0;
  for (const Ace& ace : descriptor.dacl.aces) {
    if (!HoldsSid(sids, ace.sid)) continue;
    // Masking with ~granted is what lets an earlier allow outrank a later deny for the same right.
    const std::uint32_t bits = Expand(ace.mask) & desired & ~granted;
    if (ace.type == Ace::kDeny) {
      if (bits != 0) return false;
    } else {
      granted |= bits;
    }
    if (granted == desired) return true;
  }
  return false;
}

}  // namespace

// Authority 5 with sub-authorities 32 and 544 gives "S-1-5-32-544".
std::string Sid::ToString() const {
  std::string text = "S-1-" + std::to_string(authority);
  for (std::uint32_t sub : subAuthorities) text += "-" + std::to_string(sub);
  return text;
}

// Parses "S-1-" or "s-1-" followed by dash-separated numbers in decimal or 0x hex. The first is
// the authority (48 bits); the rest are sub-authorities of 32 bits each, at most
// kSidMaxSubAuthorities. An empty part, as in "S-1-" or "S-1-5-", fails, and `sid` changes only on
// success.
bool Sid::FromString(std::string_view text, Sid& sid) {
  if (!text.starts_with("S-1-") && !text.starts_with("s-1-")) return false;
  text.remove_prefix(4);
  Sid parsed;
  bool first = true;
  while (true) {
    const std::size_t dash = text.find('-');
    const std::string_view part = text.substr(0, dash);
    std::uint64_t value = 0;
    if (!ParseNumber(part, first ? kMaxAuthority : 0xFFFFFFFFu, value)) return false;
    if (first) {
      parsed.authority = value;
      first = false;
    } else {
      if (parsed.subAuthorities.size() == kSidMaxSubAuthorities) return false;
      parsed.subAuthorities.push_back(static_cast<std::uint32_t>(value));
    }
    if (dash == std::string_view::npos) break;
    text.remove_prefix(dash + 1);
  }
  sid = std::move(parsed);
  return true;
}

Sid EveryoneSid() { return Sid{1, {0}}; }
Sid AllApplicationPackagesSid() { return Sid{15, {2, 1}}; }

// Upper-cases the name as UTF-16LE bytes, hashes it with SHA-256 and reads the 32-byte digest as
// eight little-endian words. The capability SID is authority 15 with 3, 1024 and those words; the
// group SID is authority 5 with 32 and the same words. Names differing only in ASCII case give
// equal SIDs. Both outputs are cleared first, so an empty or malformed name leaves them empty.
DWORD DeriveCapabilitySidsFromName(std::string_view capabilityName, std::vector<Sid>& groupSids,
                                   std::vector<Sid>& capabilitySids) {
  groupSids.clear();
  capabilitySids.clear();
  std::string bytes;
  if (capabilityName.empty() || !UpperUtf16Bytes(capabilityName, bytes)) {
    return ERROR_INVALID_PARAMETER;
  }
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  std::vector<std::uint32_t> words;
  for (int i = 0; i < SHA256_DIGEST_LENGTH; i += 4) {
    words.push_back(std::uint32_t{digest[i]} | std::uint32_t{digest[i + 1]} << 8 |
                    std::uint32_t{digest[i + 2]} << 16 | std::uint32_t{digest[i + 3]} << 24);
  }
  Sid capability{15, {3, 1024}};
  capability.subAuthorities.insert(capability.subAuthorities.end(), words.begin(), words.end());
  Sid group{5, {32}};
  group.subAuthorities.insert(group.subAuthorities.end(), words.begin(), words.end());
  capabilitySids.push_back(std::move(capability));
  groupSids.push_back(std::move(group));
  return ERROR_SUCCESS;
}

// Applies the entries in order to a copy of `oldAcl`, or to an empty ACL, and stores the result
// only on success, so a rejected entry leaves `newAcl` as it was. Only SID trustees without a
// multiple-trustee operation or inheritance are taken.
DWORD SetEntriesInAcl(const std::vector<ExplicitAccess>& entries, const Acl* oldAcl, Acl& newAcl) {
  Acl acl = oldAcl ? *oldAcl : Acl{};
  for (const ExplicitAccess& entry : entries) {
    if (entry.trustee.form != TRUSTEE_IS_SID ||
        entry.trustee.multipleTrusteeOperation != NO_MULTIPLE_TRUSTEE ||
        entry.inheritance != NO_INHERITANCE ||
        entry.trustee.sid.subAuthorities.size() > kSidMaxSubAuthorities) {
      return ERROR_INVALID_PARAMETER;
    }
    const Sid& sid = entry.trustee.sid;
    const auto removeAllows = [&] {
      std::erase_if(acl.aces,
                    [&](const Ace& ace) { return ace.type == Ace::kAllow && ace.sid == sid; });
    };
    switch (entry.mode) {
      case NOT_USED_ACCESS:
        break;
      case SET_ACCESS:
        // SET replaces this SID's allow ACEs but keeps its deny ACEs.
        removeAllows();
        acl.aces.push_back(Ace{Ace::kAllow, entry.permissions, sid});
        break;
      case GRANT_ACCESS:
        acl.aces.push_back(Ace{Ace::kAllow, entry.permissions, sid});
        break;
      case DENY_ACCESS:
        // Deny ACEs go to the front so CheckOnce meets them before any allow; a later deny lands
        // ahead of earlier ones.
        acl.aces.insert(acl.aces.begin(), Ace{Ace::kDeny, entry.permissions, sid});
        break;
      case REVOKE_ACCESS:
        // Revoke drops every ACE of the SID, allow and deny alike.
        std::erase_if(acl.aces, [&](const Ace& ace) { return ace.sid == sid; });
        break;
      default:
        return ERROR_INVALID_PARAMETER;
    }
  }
  newAcl = std::move(acl);
  return ERROR_SUCCESS;
}

// An absent DACL gives the empty string, which SecurityDescriptorFromSddl reads back as absent.
// Each ACE is written with empty flag and GUID fields, as in "D:(A;;GR;;;S-1-1-0)".
std::string SecurityDescriptor::ToSddl() const {
  if (!daclPresent) return "";
  std::string text = "D:";
  for (const Ace& ace : dacl.aces) {
    text += ace.type == Ace::kAllow ? "(A;;" : "(D;;";
    text += RightsText(ace.mask) + ";;;" + ace.sid.ToString() + ")";
  }
  return text;
}

DWORD InitializeSecurityDescriptor(SecurityDescriptor& descriptor, std::uint32_t revision) {
  if (revision != SECURITY_DESCRIPTOR_REVISION) return ERROR_UNKNOWN_REVISION;
  descriptor = SecurityDescriptor{};
  descriptor.revision = revision;
  return ERROR_SUCCESS;
}

DWORD SetSecurityDescriptorDacl(SecurityDescriptor& descriptor, bool daclPresent, const Acl* dacl,
                                bool daclDefaulted) {
  // Requires a descriptor that InitializeSecurityDescriptor has set up.
  if (descriptor.revision != SECURITY_DESCRIPTOR_REVISION) return ERROR_INVALID_SECURITY_DESCR;
  descriptor.daclPresent = daclPresent;
  descriptor.daclDefaulted = daclPresent && daclDefaulted;
  // A present but null DACL admits everyone, the same as an absent one.
  descriptor.dacl = daclPresent && dacl ? *dacl : Acl{};
  if (daclPresent && !dacl) descriptor.daclPresent = false;
  return ERROR_SUCCESS;
}

// Reads only a DACL: "D:", an optional P, then ACEs of six fields. The flags and both GUIDs must
// be empty, the type is A or D, the rights go through ParseRights, and the SID is an alias or S-1
// text. "D:(A;;GA;;;WD)" grants everything to Everyone, while "D:" alone yields a present empty
// DACL that denies all. `descriptor` is assigned only after everything parses.
DWORD SecurityDescriptorFromSddl(std::string_view sddl, SecurityDescriptor& descriptor) {
  SecurityDescriptor parsed;
  InitializeSecurityDescriptor(parsed, SECURITY_DESCRIPTOR_REVISION);
  if (sddl.empty()) {
    descriptor = parsed;
    return ERROR_SUCCESS;
  }
  if (!sddl.starts_with("D:")) return ERROR_INVALID_PARAMETER;
  sddl.remove_prefix(2);
  if (sddl.starts_with("P")) sddl.remove_prefix(1);  // protected: nothing to inherit here anyway
  parsed.daclPresent = true;
  while (!sddl.empty()) {
    if (sddl.front() != '(') return ERROR_INVALID_PARAMETER;
    const std::size_t close = sddl.find(')');
    if (close == std::string_view::npos) return ERROR_INVALID_PARAMETER;
    // The body runs to the first ')', so no field may contain one.
    std::string_view body = sddl.substr(1, close - 1);
    sddl.remove_prefix(close + 1);
    std::vector<std::string_view> fields;
    while (true) {
      const std::size_t semi = body.find(';');
      fields.push_back(body.substr(0, semi));
      if (semi == std::string_view::npos) break;
      body.remove_prefix(semi + 1);
    }
    // type;flags;rights;object guid;inherited object guid;sid
    if (fields.size() != 6 || !fields[1].empty() || !fields[3].empty() || !fields[4].empty()) {
      return ERROR_INVALID_PARAMETER;
    }
    Ace ace;
    if (fields[0] == "A")
      ace.type = Ace::kAllow;
    else if (fields[0] == "D")
      ace.type = Ace::kDeny;
    else
      return ERROR_INVALID_PARAMETER;
    if (!ParseRights(fields[2], ace.mask)) return ERROR_INVALID_PARAMETER;
    if (!SidAlias(fields[5], ace.sid) && !Sid::FromString(fields[5], ace.sid)) {
      return ERROR_INVALID_PARAMETER;
    }
    parsed.dacl.aces.push_back(std::move(ace));
  }
  descriptor = std::move(parsed);
  return ERROR_SUCCESS;
}

// Root gets the SY and BA SIDs; other users get authority-22 SIDs for their uid and gid plus the
// AU SID, and every token holds Everyone. Lines of the app-containers file hold a uid (decimal or
// 0x hex) and then capability names, and '#' marks a comment. Only the first line matching the uid
// counts. It makes the token an app container holding the all-packages SID plus one SID per name
// that derives.
PeerToken TokenForPeer(uid_t uid, gid_t gid) {
  PeerToken token;
  if (uid == 0) {
    token.sids = {Sid{5, {18}}, Sid{5, {32, 544}}};
  } else {
    token.sids = {Sid{22, {1, static_cast<std::uint32_t>(uid)}},
                  Sid{22, {2, static_cast<std::uint32_t>(gid)}}, Sid{5, {11}}};
  }
  token.sids.push_back(EveryoneSid());

  std::ifstream file(RootPath("/etc/corvane/app-containers"));
  std::string line;
  std::size_t readSoFar = 0;
  // The loop stops once the running byte count passes kMaxAppContainerFile, so a line that brings
  // the total to 65537 is not examined. A missing file ends the loop at once, leaving a plain
  // token.
  while (std::getline(file, line) && (readSoFar += line.size() + 1) <= kMaxAppContainerFile) {
    std::istringstream fields(line);
    std::string first;
    std::uint64_t listed = 0;
    if (!(fields >> first) || first.starts_with("#") || !ParseNumber(first, 0xFFFFFFFFu, listed) ||
        listed != uid) {
      continue;
    }
    token.appContainer = true;
    token.capabilitySids.push_back(AllApplicationPackagesSid());
    std::string name;
    while (fields >> name) {
      std::vector<Sid> groups, capabilities;
      // A name that fails to derive, such as malformed UTF-8, is skipped rather than failing the
      // whole token.
      if (DeriveCapabilitySidsFromName(name, groups, capabilities) == ERROR_SUCCESS) {
        token.capabilitySids.push_back(capabilities.front());
      }
    }
    break;
  }
  return token;
}

// An app container must pass twice: its user SIDs and, separately, its capability SIDs must each
// be granted every desired right. A DACL naming only the user therefore denies it.
bool AccessCheck(const SecurityDescriptor& descriptor, const PeerToken& token,
                 std::uint32_t desired) {
  if (!CheckOnce(descriptor, token.sids, desired)) return false;
  return !token.appContainer || CheckOnce(descriptor, token.capabilitySids, desired);
}

// Gives 0666 when the DACL is absent or any allow ACE names a SID other than system or
// administrators, and 0600 otherwise; deny ACEs never change the mode.
unsigned SocketModeFor(const SecurityDescriptor& descriptor) {
  if (!descriptor.daclPresent) return 0666;
  const Sid system{5, {18}}, administrators{5, {32, 544}};
  for (const Ace& ace : descriptor.dacl.aces) {
    if (ace.type == Ace::kAllow && ace.sid != system && ace.sid != administrators) return 0666;
  }
  return 0600;
}

}  // namespace corvane::platform::rpc
