// links: corvane_rpc_runtime
// Capability SIDs, access lists and descriptors as data, the access check of local peers, and the
// request decoder of the local RPC run time.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/rpc/rpc_wire.h"
#include "platform/rpc/security_descriptor.h"
#include "support/temp_root.h"

namespace corvane::platform::rpc {
namespace {

// The capability name whose derived SIDs the tests compare with kCapabilitySid.
constexpr char kCapability[] = "Velmora.CorvaneControlInterface_h4rk2nd8xw0pe";
// Worked out independently: SHA-256 over the UTF-16LE bytes of the upper-cased name.
constexpr char kCapabilitySid[] =
    "S-1-15-3-1024-2983027101-2143918907-2923078842-2092873837-469569350-414700444-4116081363-"
    "2162757874";

// A parse failure is recorded but the Sid is still returned, so the comparison that follows fails
// too.
Sid ParsedSid(const char* text) {
  Sid sid;
  EXPECT_TRUE(Sid::FromString(text, sid)) << text;
  return sid;
}

// The descriptor the RPC endpoint is built with: Everyone, then the app's capability.
SecurityDescriptor EndpointDescriptor() {
  std::vector<Sid> groups, capabilities;
  // Only the first capability SID goes into the descriptor; the group SIDs are not used.
  EXPECT_EQ(DeriveCapabilitySidsFromName(kCapability, groups, capabilities), ERROR_SUCCESS);
  std::vector<ExplicitAccess> entries(2);
  // Everyone comes first and the capability second, the order the SDDL check expects.
  entries[0] = {GENERIC_ALL,
                SET_ACCESS,
                NO_INHERITANCE,
                {NO_MULTIPLE_TRUSTEE, TRUSTEE_IS_SID, TRUSTEE_IS_WELL_KNOWN_GROUP, EveryoneSid()}};
  entries[1] = {GENERIC_ALL,
                SET_ACCESS,
                NO_INHERITANCE,
                {NO_MULTIPLE_TRUSTEE, TRUSTEE_IS_SID, TRUSTEE_IS_UNKNOWN, capabilities.at(0)}};
  Acl acl;
  // With no old list, the new list holds exactly these entries.
  EXPECT_EQ(SetEntriesInAcl(entries, nullptr, acl), ERROR_SUCCESS);
  SecurityDescriptor descriptor;
  EXPECT_EQ(InitializeSecurityDescriptor(descriptor, SECURITY_DESCRIPTOR_REVISION), ERROR_SUCCESS);
  // The DACL is marked present and not defaulted.
  EXPECT_EQ(SetSecurityDescriptorDacl(descriptor, true, &acl, false), ERROR_SUCCESS);
  return descriptor;
}

TEST(CapabilitySidTest, DerivesTheCapabilityAndGroupSidsFromTheUpperCasedName) {
  std::vector<Sid> groups, capabilities;
  // Each name derives exactly one capability SID and one group SID.
  ASSERT_EQ(DeriveCapabilitySidsFromName(kCapability, groups, capabilities), ERROR_SUCCESS);
  ASSERT_EQ(capabilities.size(), 1u);
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(capabilities[0].ToString(), kCapabilitySid);
  // Skipping the 14 characters "S-1-15-3-1024-" shows that the group SID keeps the capability's
  // sub-authorities under the prefix "S-1-5-32-".
  EXPECT_EQ(groups[0].ToString(), std::string("S-1-5-32-") + (kCapabilitySid + 14));

  std::vector<Sid> otherGroups, lower;
  // The same name in other cases derives the same SIDs, since it is upper-cased before hashing;
  // changing one character changes them.
  ASSERT_EQ(DeriveCapabilitySidsFromName("velmora.corvanecontrolinterface_H4RK2ND8XW0PE",
                                         otherGroups, lower),
            ERROR_SUCCESS);
  EXPECT_EQ(lower, capabilities);
  ASSERT_EQ(DeriveCapabilitySidsFromName("Velmora.CorvaneControlInterface_h4rk2nd8xw0pf",
                                         otherGroups, lower),
            ERROR_SUCCESS);
  EXPECT_NE(lower, capabilities);

  // The empty name and text that is not valid UTF-8 are refused.
  for (const std::string& bad : {std::string(), std::string("caf\xC3"), std::string("\xC0\xAF")}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(DeriveCapabilitySidsFromName(bad, otherGroups, lower), ERROR_INVALID_PARAMETER);
    // lower was filled by the previous call, so this proves a refusal clears the output.
    EXPECT_TRUE(lower.empty());
  }
}

TEST(SidTest, ReadsBackWhatItWritesAndRefusesOtherText) {
  // Each text must come back unchanged; 281474976710655 is 2^48 - 1, the largest authority
  // accepted.
  for (const char* text : {"S-1-1-0", "S-1-5-32-544", kCapabilitySid, "S-1-281474976710655-7"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(ParsedSid(text).ToString(), text);
  }
  // Refused are a missing or empty part, revision 2, a letter, a sub-authority of 2^32, an
  // authority of 2^48, trailing blanks, and sixteen sub-authorities.
  for (const char* text :
       {"", "S-1", "S-1-", "S-2-1-0", "S-1-1-", "S-1-1--0", "S-1-x-0", "S-1-1-4294967296",
        "S-1-281474976710656-0", "S-1-1-0 ", "S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15-16"}) {
    SCOPED_TRACE(text);
    Sid sid;
    EXPECT_FALSE(Sid::FromString(text, sid));
  }
}

TEST(SecurityDescriptorTest, TheEndpointDescriptorWritesAndReadsAsSddl) {
  const SecurityDescriptor descriptor = EndpointDescriptor();
  const std::string sddl = descriptor.ToSddl();
  // Everyone is written as its numeric SID, not as an alias.
  EXPECT_EQ(sddl, std::string("D:(A;;GA;;;S-1-1-0)(A;;GA;;;") + kCapabilitySid + ")");
  SecurityDescriptor parsed;
  ASSERT_EQ(SecurityDescriptorFromSddl(sddl, parsed), ERROR_SUCCESS);
  EXPECT_TRUE(parsed.daclPresent);
  EXPECT_EQ(parsed.dacl, descriptor.dacl);

  // Aliases, a combined right, a hex mask and the P flag are all read.
  ASSERT_EQ(
      SecurityDescriptorFromSddl("D:P(D;;GW;;;S-1-22-1-7)(A;;GRGW;;;WD)(A;;0x3;;;SY)", parsed),
      ERROR_SUCCESS);
  ASSERT_EQ(parsed.dacl.aces.size(), 3u);
  EXPECT_EQ(parsed.dacl.aces[0], (Ace{Ace::kDeny, GENERIC_WRITE, ParsedSid("S-1-22-1-7")}));
  EXPECT_EQ(parsed.dacl.aces[1].mask, GENERIC_READ | GENERIC_WRITE);
  EXPECT_EQ(parsed.dacl.aces[2], (Ace{Ace::kAllow, 3, ParsedSid("S-1-5-18")}));
  // Written back, the P flag is gone and WD and SY become S-1-1-0 and S-1-5-18, so the text does
  // not survive a round trip unchanged.
  EXPECT_EQ(parsed.ToSddl(), "D:(D;;GW;;;S-1-22-1-7)(A;;GRGW;;;S-1-1-0)(A;;0x3;;;S-1-5-18)");

  // Refused are an owner-only descriptor, an unclosed entry, a missing field, an unknown type,
  // inheritance flags, an unknown right or alias, stray text, empty rights, a hex mask with no
  // digits, and text after the last entry.
  for (const char* bad : {"O:SY", "D:(A;;GA;;;WD", "D:(A;;GA;;WD)", "D:(X;;GA;;;WD)",
                          "D:(A;CI;GA;;;WD)", "D:(A;;GZ;;;WD)", "D:(A;;GA;;;ZZ)", "D:x",
                          "D:(A;;;;;WD)", "D:(A;;0x;;;WD)", "D:(A;;GA;;;WD);"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(SecurityDescriptorFromSddl(bad, parsed), ERROR_INVALID_PARAMETER);
  }
}

TEST(SecurityDescriptorTest, SetEntriesAppliesEachAccessModeInOrder) {
  const Sid user = ParsedSid("S-1-22-1-1000");
  // Builds an entry for one fixed user SID that varies only in mode and rights.
  const auto entry = [&](AccessMode mode, std::uint32_t rights) {
    return ExplicitAccess{
        rights, mode, NO_INHERITANCE, {NO_MULTIPLE_TRUSTEE, TRUSTEE_IS_SID, TRUSTEE_IS_USER, user}};
  };
  Acl acl;
  ASSERT_EQ(SetEntriesInAcl({entry(GRANT_ACCESS, GENERIC_READ), entry(GRANT_ACCESS, GENERIC_WRITE),
                             entry(SET_ACCESS, GENERIC_ALL)},
                            nullptr, acl),
            ERROR_SUCCESS);
  // After two grants and a set, one allow entry remains, so SET_ACCESS replaces whatever the user
  // held before.
  EXPECT_EQ(acl.aces, (std::vector<Ace>{{Ace::kAllow, GENERIC_ALL, user}}));
  Acl denied;
  ASSERT_EQ(SetEntriesInAcl({entry(DENY_ACCESS, GENERIC_WRITE)}, &acl, denied), ERROR_SUCCESS);
  // Starting from the old list, the new deny entry comes first, ahead of the allow entry.
  EXPECT_EQ(denied.aces.front(), (Ace{Ace::kDeny, GENERIC_WRITE, user}));
  Acl revoked;
  ASSERT_EQ(SetEntriesInAcl({entry(REVOKE_ACCESS, 0)}, &denied, revoked), ERROR_SUCCESS);
  // REVOKE_ACCESS removes the user's deny and allow entries alike.
  EXPECT_TRUE(revoked.aces.empty());

  ExplicitAccess byName = entry(SET_ACCESS, GENERIC_ALL);
  byName.trustee.form = TRUSTEE_IS_NAME;
  ExplicitAccess inherited = entry(SET_ACCESS, GENERIC_ALL);
  inherited.inheritance = 3;
  // A trustee given by name, or any inheritance, is refused, and the output list is left as it
  // was.
  for (const ExplicitAccess& bad : {byName, inherited}) {
    Acl untouched = acl;
    EXPECT_EQ(SetEntriesInAcl({bad}, nullptr, untouched), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(untouched, acl);
  }
  SecurityDescriptor descriptor;
  // Only SECURITY_DESCRIPTOR_REVISION is accepted; 2 is refused.
  EXPECT_EQ(InitializeSecurityDescriptor(descriptor, 2), ERROR_UNKNOWN_REVISION);
}

// The fixture gives every test an emptied root, so the app-containers file is always written
// fresh.
class PeerAccessTest : public corvane::test::RootTest {};

TEST_F(PeerAccessTest, LocalPeersAreAdmittedAsTheDescriptorSays) {
  // uid 2001 holds the endpoint's capability and uid 2002 holds a different one; the comment line
  // is part of the file's text.
  corvane::test::WriteRootFile("etc/corvane/app-containers",
                                  "# uid and capabilities of the app's sandbox\n"
                                  "2001 " +
                                      std::string(kCapability) +
                                      "\n"
                                      "2002 someOtherCapability\n");
  SecurityDescriptor everyoneOnly, capabilityOnly, denyUser, empty, absent;
  ASSERT_EQ(SecurityDescriptorFromSddl("D:(A;;GA;;;WD)", everyoneOnly), ERROR_SUCCESS);
  ASSERT_EQ(
      SecurityDescriptorFromSddl(std::string("D:(A;;GA;;;") + kCapabilitySid + ")", capabilityOnly),
      ERROR_SUCCESS);
  // The cases show that uid 1000 carries S-1-22-1-1000, so the deny entry hits only that user.
  ASSERT_EQ(SecurityDescriptorFromSddl("D:(D;;GW;;;S-1-22-1-1000)(A;;GA;;;WD)", denyUser),
            ERROR_SUCCESS);
  // "D:" is a present but empty list, which refuses everyone; "" has no list at all, which admits
  // everyone.
  ASSERT_EQ(SecurityDescriptorFromSddl("D:", empty), ERROR_SUCCESS);
  ASSERT_EQ(SecurityDescriptorFromSddl("", absent), ERROR_SUCCESS);
  const SecurityDescriptor endpoint = EndpointDescriptor();

  struct Case {
    const char* what;
    const SecurityDescriptor& descriptor;
    uid_t uid;
    bool admitted;
  };
  // A uid listed in app-containers needs both its user allowed, here through Everyone, and its
  // capability allowed; any other uid needs only the user part.
  const Case cases[] = {
      {"the endpoint admits root", endpoint, 0, true},
      {"the endpoint admits an ordinary user", endpoint, 1000, true},
      {"the endpoint admits the app with its capability", endpoint, 2001, true},
      {"the endpoint refuses a sandboxed app without the capability", endpoint, 2002, false},
      {"Everyone alone does not admit a sandboxed app", everyoneOnly, 2001, false},
      {"the capability alone admits no one: the user must be let in too", capabilityOnly, 2001,
       false},
      {"the capability alone refuses ordinary users", capabilityOnly, 1000, false},
      {"a deny entry before the allow entry refuses that user", denyUser, 1000, false},
      {"a deny entry for one user leaves others in", denyUser, 1001, true},
      {"an empty list refuses everyone", empty, 0, false},
      {"no list admits everyone", absent, 1000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The same uid is passed as both arguments of TokenForPeer.
    EXPECT_EQ(AccessCheck(c.descriptor, TokenForPeer(c.uid, c.uid), kRpcConnectAccess), c.admitted);
  }
  // Descriptors naming Everyone or a capability give mode 0666; one naming only SY and BA gives
  // 0600.
  EXPECT_EQ(SocketModeFor(endpoint), 0666u);
  EXPECT_EQ(SocketModeFor(capabilityOnly), 0666u);
  SecurityDescriptor rootOnly;
  ASSERT_EQ(SecurityDescriptorFromSddl("D:(A;;GA;;;SY)(A;;GA;;;BA)", rootOnly), ERROR_SUCCESS);
  EXPECT_EQ(SocketModeFor(rootOnly), 0600u);
}

// Wraps a parameter list as a signature, so the table below reads as one line per procedure.
ProcedureSignature Signature(std::vector<ParamKind> params) { return {std::move(params)}; }

TEST(RpcWireTest, UuidsTravelWithTheirFirstThreeFieldsLittleEndian) {
  Uuid uuid;
  ASSERT_TRUE(UuidFromString("{cd9957f4-2be8-4673-af53-13e86d03d5d4}", uuid));
  // The first three fields are stored byte-reversed; the last eight bytes stay in written order.
  const Uuid expected{0xF4, 0x57, 0x99, 0xCD, 0xE8, 0x2B, 0x73, 0x46,
                      0xAF, 0x53, 0x13, 0xE8, 0x6D, 0x03, 0xD5, 0xD4};
  EXPECT_EQ(uuid, expected);
  // Written back in upper case without braces.
  EXPECT_EQ(UuidToString(uuid), "CD9957F4-2BE8-4673-AF53-13E86D03D5D4");
  // Refused are one digit short, a misplaced hyphen, a non-hex digit, and an unclosed brace.
  for (const char* bad :
       {"CD9957F4-2BE8-4673-AF53-13E86D03D5D", "CD9957F42-BE8-4673-AF53-13E86D03D5D4",
        "CD9957F4-2BE8-4673-AF53-13E86D03D5DG", "{CD9957F4-2BE8-4673-AF53-13E86D03D5D4"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(UuidFromString(bad, uuid));
  }
}

TEST(RpcWireTest, RequestsAreCheckedBeforeAnyProcedureRuns) {
  RpcInterfaceDescription description;
  // A procedure's number is its index in this table, so 3 and above lie beyond it.
  description.procedures = {
      Signature({ParamKind::kOutContext}),
      Signature({ParamKind::kInOutContext}),
      Signature(
          {ParamKind::kInContext, ParamKind::kInInt64, ParamKind::kOutInt64, ParamKind::kInInt64}),
  };
  // Twenty bytes per context handle; the nonzero last byte makes it non-null, while twenty zero
  // bytes are the null handle.
  const std::string handle = std::string("\0\0\0\0", 4) + std::string(15, '\0') + "\x01";
  const std::string nullHandle(20, '\0');
  // Eight little-endian bytes each: all 0xFF reads as -1, and 0x02 followed by zeros reads as 2.
  const std::string minusOne(8, '\xFF');
  const std::string two = std::string("\x02", 1) + std::string(7, '\0');
  struct Case {
    const char* what;
    std::uint32_t procedure;
    std::string body;
    DWORD status;
  };
  // Requests carry nothing for [out] parameters, and the body must match the signature exactly,
  // with no byte missing or left over.
  const Case cases[] = {
      {"nothing travels in for an [out] handle", 0, "", RPC_S_OK},
      {"a stray byte", 0, "x", RPC_X_BAD_STUB_DATA},
      {"a null [in, out] handle is allowed", 1, nullHandle, RPC_S_OK},
      {"a short handle", 1, nullHandle.substr(1), RPC_X_BAD_STUB_DATA},
      {"handle and two integers, the [out] one skipped", 2, handle + minusOne + two, RPC_S_OK},
      {"a null [in] handle", 2, nullHandle + minusOne + two, RPC_X_SS_IN_NULL_CONTEXT},
      {"a missing integer", 2, handle + minusOne, RPC_X_BAD_STUB_DATA},
      {"an integer too many", 2, handle + minusOne + two + two, RPC_X_BAD_STUB_DATA},
      {"a procedure beyond the table", 3, "", RPC_S_PROCNUM_OUT_OF_RANGE},
      {"a huge procedure number", 0xFFFFFFFFu, "", RPC_S_PROCNUM_OUT_OF_RANGE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<WireValue> values;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(c.body.data());
    ASSERT_EQ(DecodeRequest(c.procedure, {bytes, c.body.size()}, description, values), c.status);
    if (c.status == RPC_S_OK && c.procedure == 2) {
      // values has one slot per parameter, the [out] integer included, so the two inputs sit at 1
      // and 3.
      EXPECT_EQ(values[1].integer, -1);
      EXPECT_EQ(values[3].integer, 2);
      // Encoding the decoded values with true must reproduce the request body byte for byte.
      EXPECT_EQ(EncodeStub(description.procedures[2], true, values), c.body);
    }
  }
}

TEST(RpcWireTest, HeadersOutsideTheFormatAreProtocolErrors) {
  // A request with call id 7, word 3 and a 5-byte body.
  const std::string good = EncodeMessage(MessageType::kRequest, 7, 3, std::string(5, 'x'));
  MessageHeader header;
  const auto decode = [&](const std::string& bytes) {
    // Only the first kHeaderSize bytes are decoded, so the body's real length is never checked
    // here.
    return DecodeHeader({reinterpret_cast<const std::uint8_t*>(bytes.data()), kHeaderSize}, header);
  };
  ASSERT_EQ(decode(good), RPC_S_OK);
  EXPECT_EQ(header.type, MessageType::kRequest);
  EXPECT_EQ(header.callId, 7u);
  EXPECT_EQ(header.word, 3u);
  EXPECT_EQ(header.bodyLength, 5u);
  struct Case {
    std::size_t at;
    char byte;
  };
  // version, type 0 and 9, reserved bytes, a body of 64 KiB + 1 and one of 4 GiB - 1
  const Case cases[] = {{0, 2}, {1, 0}, {1, 9}, {2, 1}, {3, 1}, {10, 1}, {11, '\xFF'}};
  // Each case changes a single byte of the good header.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.at);
    std::string bad = good;
    bad[c.at] = c.byte;
    if (c.at == 10) bad[8] = 1;  // 0x00010001
    EXPECT_EQ(decode(bad), RPC_S_PROTOCOL_ERROR);
  }
  std::string largest = good;
  // Bytes 8 to 11 now read 00 00 01 00, which is 65536 little-endian; it is accepted, so 64 KiB is
  // the largest body, and the 0x00010001 case above is the first one refused.
  largest[8] = 0, largest[9] = 0, largest[10] = 1;  // exactly 64 KiB
  EXPECT_EQ(decode(largest), RPC_S_OK);
}

}  // namespace
}  // namespace corvane::platform::rpc
