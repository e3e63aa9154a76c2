// Writes the starting corpus of every fuzz target: fuzz_seeds FOLDER creates FOLDER/<target>/
// with a few inputs each (real archives made here with libzip, typical texts). Existing corpus
// files are kept; the seeds are rewritten.
#include <zip.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "channel/channel_protocol.h"
#include "channel/value_set.h"
#include "cloud/cloud_settings.h"
#include "fuzz_support.h"
#include "platform/rpc/rpc_wire.h"

namespace corvane::fuzz {
namespace {

namespace fs = std::filesystem;

// One archive entry for WriteZip; unixType 0 leaves the external attributes as libzip sets them,
// as for the data\windows.ini seed.
struct Item {
  std::string name;
  std::string content;  // a link's target
  unsigned unixType;    // 0: no Unix attributes; 0100000 file, 0040000 folder, 0120000 link
  unsigned mode;
  bool deflate;
};

// Builds a zip at path from items in order; ZIP_TRUNCATE replaces any file already there, and any
// libzip failure stops the run.
void WriteZip(const std::string& path, const std::vector<Item>& items) {
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  FUZZ_CHECK(archive != nullptr, "cannot create " + path);
  for (const Item& item : items) {
    zip_int64_t index = -1;
    if (item.unixType == 0040000u) {
      index = zip_dir_add(archive, item.name.c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      // libzip neither frees this buffer (last argument 0) nor reads it before zip_close, so items
      // must outlive the close.
      zip_source_t* source =
          zip_source_buffer(archive, item.content.data(), item.content.size(), 0);
      index = zip_file_add(archive, item.name.c_str(), source, ZIP_FL_ENC_UTF_8);
    }
    FUZZ_CHECK(index >= 0, "cannot add " + item.name);
    const auto at = static_cast<zip_uint64_t>(index);
    zip_set_file_compression(archive, at, item.deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 0);
    if (item.unixType != 0) {
      // Unix attributes sit in the upper 16 bits: file type 0100000 with mode 0755 gives 0100755,
      // stored as 0100755 << 16.
      zip_file_set_external_attributes(archive, at, 0, ZIP_OPSYS_UNIX,
                                       (item.unixType | item.mode) << 16);
    }
  }
  FUZZ_CHECK(zip_close(archive) == 0, "cannot write " + path);
}

// FuzzedDataProvider's ConsumeRandomLengthString reads up to a backslash followed by another
// character; a doubled backslash is one backslash.
std::string ProviderString(const std::string& text) {
  std::string out;
  for (char c : text) out += c == '\\' ? std::string("\\\\") : std::string(1, c);
  // The closing backslash and ';' end the string, so a\b becomes a\\b\; and whatever follows is
  // left for the next read.
  return out + "\\;";
}

void WriteTexts(const fs::path& folder, const std::vector<std::string>& texts) {
  fs::create_directories(folder);
  for (std::size_t i = 0; i < texts.size(); ++i) {
    // Seeds are named seed-0, seed-1 and so on by position, so a rerun overwrites them while other
    // corpus files stay.
    WriteBytes((folder / ("seed-" + std::to_string(i))).string(), texts[i]);
  }
}

void WriteArchiveSeeds(const fs::path& folder) {
  fs::create_directories(folder);
  const auto at = [&](const char* name) { return (folder / name).string(); };
  // A single stored file without Unix attributes. The archives after it add a folder, deflate, a
  // backslash name, links, and names that climb or start at the root.
  WriteZip(at("seed-file.zip"), {{"setup.exe", "MZ program", 0, 0, false}});
  WriteZip(at("seed-tree.zip"),
           {{"bin/", "", 0040000u, 0755, false},
            {"bin/run.sh", "#!/bin/sh\necho installed\n", 0100000u, 0755, true},
            {"data/readme.txt", std::string(300, 'r'), 0100000u, 0644, true},
            {"data\\windows.ini", "[section]\nkey=value\n", 0, 0, true}});
  // A library link beside its target, and a link up whose target lib/.. resolves back to the
  // folder holding it.
  WriteZip(at("seed-link.zip"), {{"lib/libx.so.1", "binary", 0100000u, 0644, false},
                                 {"lib/libx.so", "libx.so.1", 0120000u, 0777, false},
                                 {"up", "lib/..", 0120000u, 0777, false}});
  WriteZip(at("seed-climb.zip"), {{"ok.txt", "fine", 0, 0, false},
                                  {"a/../../escape.txt", "outside", 0, 0, false},
                                  {"/etc/absolute", "outside", 0, 0, true}});
  // An empty archive is its end record alone.
  WriteBytes(at("seed-empty.zip"), std::string("PK\x05\x06", 4) + std::string(18, '\0'));
}

// A well-formed settings text from FormatCloudSettings, the counterpart of the malformed seeds
// beside it.
std::string SettingsSeed() {
  CloudSettings settings;
  settings.profileServiceUrl = "https://api.example.test/developer/glint/v1/profiles/";
  settings.tokenServiceUrl = "https://api.example.test/developer/api-token-auth/";
  settings.apiKey = std::string(40, 'a');
  settings.testProfileServiceUrl = "https://test.example.test/developer/glint/v1/profiles/";
  settings.testTokenServiceUrl = "https://test.example.test/developer/api-token-auth/";
  settings.testApiKey = "0123456789abcdef0123456789abcdef01234567";
  settings.countryCodeUrl = "https://geo.example.test:8443/api/V1/Config/GetCountryCode";
  settings.vendorDomain = "downloads.example.test";
  return FormatCloudSettings(settings);
}

// A value set's encoding, as a frame carries it.
std::string Encoded(const VelmoraValueSet::AEFValueSet& set) {
  // The buffer is sized from GetSize so that Serialize fills exactly that many bytes.
  std::int32_t size = set.GetSize();
  std::string bytes(static_cast<std::size_t>(size), '\0');
  FUZZ_CHECK(set.Serialize(reinterpret_cast<std::uint8_t*>(bytes.data()), size), "cannot encode");
  return bytes;
}

std::string Request(const std::u16string& command, const std::u16string& service) {
  VelmoraValueSet::AEFValueSet set;
  set.SetString("Command", command);
  set.SetString("ServiceName", service);
  set.SetString("Sender", u"seed");
  return Encoded(set);
}

// DataFrameHeader is given the payload length, and its bytes go in front of the payload.
std::string Frame(const std::string& payload) {
  const auto header = DataFrameHeader(static_cast<std::int32_t>(payload.size()));
  return std::string(header.begin(), header.end()) + payload;
}

// The reply holds a nested set besides plain strings and an integer, so its seed carries a nested
// value; the empty text is the third seed.
void WriteChannelSeeds(const fs::path& corpus) {
  VelmoraValueSet::AEFValueSet reply;
  reply.SetString("Command", u"Download");
  reply.SetString("Result", u"Error");
  reply.SetInt64("ErrorCode", -2147467263);
  auto nested = std::make_unique<VelmoraValueSet::AEFValueSet>();
  nested->SetString("Inner", u"x");
  auto value = std::make_unique<VelmoraValueSet::AEFValue>();
  value->SetSet(std::move(nested));
  reply.SetValue("Nested", std::move(value));
  WriteTexts(corpus / "value_set_fuzz", {Encoded(reply), Request(u"IsExist", u"CVN"), ""});

  // Even first byte: the stream from the hello on; odd: after the handshake (mode message, then
  // frames or the key message).
  const std::string hello("\x4E\x56\x43\x4C\xA7\x00", 6);
  // An all-zero mode message. encryptedMode sets kModeMarker and then 1, and in its seed a key
  // message follows instead of frames.
  const std::string plainMode(kModeMessageSize, '\0');
  std::string encryptedMode(kModeMessageSize, '\0');
  encryptedMode[0] = static_cast<char>(kModeMarker);
  encryptedMode[1] = 1;
  const std::string keepAlive("\xFA\x01\xAC\x00\x00\x00\x00\x00", 8);
  // Explicit lengths on the byte literals keep their zero bytes.
  WriteTexts(corpus / "channel_stream_fuzz",
             {std::string(1, '\0') + hello,
              std::string(1, '\0') + hello + std::string("\x02\x00\x46\x00\x40\x00", 6) +
                  std::string(64, 'a'),
              std::string(1, '\1') + plainMode + Frame(Request(u"IsExist", u"CVN")),
              std::string(1, '\1') + plainMode + keepAlive + Frame(Request(u"Download", u"ZLS")) +
                  Frame(Request(u"IsExist", u"cvn")),
              std::string(1, '\1') + encryptedMode + std::string("\xFA\x01\x00\x01\x00\x00", 6) +
                  std::string(256, 'k')});
}

void WriteAllSeeds(const fs::path& corpus) {
  WriteChannelSeeds(corpus);
  WriteArchiveSeeds(corpus / "unzip_archive_fuzz");
  fs::create_directories(corpus / "unzip_tree_fuzz");  // built from nothing: its input is a recipe
  // Each seed is a name as ProviderString writes it, followed by the link target as the remaining
  // bytes. lib/l with ../../x is a link that climbs out of the folder.
  WriteTexts(corpus / "entry_path_fuzz",
             {ProviderString("a/b/c.txt") + "../c.txt", ProviderString("dir\\..\\file") + "x",
              ProviderString("a/./b//c/") + "../../b", ProviderString("C:/boot.ini") + "",
              ProviderString("../escape") + "", ProviderString("lib/l") + "../../x"});
  // The explicit length on the last seed keeps its NUL bytes inside the command line.
  WriteTexts(corpus / "command_line_fuzz",
             {"\"C:/Program Files/app.exe\" /quiet /norestart",
              "msiexec /i \"package name.msi\" PROP=\"a \\\"b\\\" c\" \\\\server\\share\\",
              "prog a\\\\\\\"b \"c\"\"d\" \te", std::string("prog\0arg one\0\0two\\\"", 20)});
  // Plain values, escaped quotes and backslashes, then the largest dword, a dword with non-hex
  // digits and an unclosed name.
  WriteTexts(corpus / "registry_values_fuzz",
             {"\"Version\"=\"1.2.3\"\n\"Installed\"=dword:00000001\n",
              "\"Path\"=\"C:\\\\Program Files\\\\App\"\n\"Quote\"=\"say \\\"hi\\\"\"\n",
              "\"Big\"=dword:ffffffff\n\"Bad\"=dword:xyz\n\"Unclosed\n=\"\"\n"});
  WriteTexts(corpus / "cloud_settings_fuzz", {SettingsSeed(), "{}", "[1, \"two\", null]"});
  // Two ProviderString fields and then the remaining bytes. 2147483647 and 2147483648 sit on
  // either side of the largest 32-bit signed value.
  WriteTexts(corpus / "version_order_fuzz",
             {ProviderString("1.10.2") + ProviderString("1.9.12") + "1.2",
              ProviderString(" +3.-1.x") + ProviderString("3.2147483647") + "3.2147483648",
              ProviderString("1..2") + ProviderString("1.0.2") + "1."});
  {
    using namespace corvane::platform::rpc;
    RpcInterfaceId id;
    UuidFromString("CD9957F4-2BE8-4673-AF53-13E86D03D5D4", id.uuid);
    id.majorVersion = 1;
    // A non-null context handle: four zero bytes and sixteen 0x5A bytes, 20 in all. The all-zero
    // 20 bytes further down are the null case.
    const std::string handle = std::string(4, '\0') + std::string(16, '\x5A');
    const std::string integer("\x57\x00\x07\x80\xFF\xFF\xFF\xFF", 8);
    // The arguments are type, call id, procedure number and stub data. Matching rpc_request_fuzz's
    // description, procedure 0 takes nothing in, 1 a handle, 2 a handle and two integers, and 4 a
    // null handle and an integer.
    WriteTexts(corpus / "rpc_request_fuzz",
               {EncodeMessage(MessageType::kBind, 0, 0, EncodeBind(id)),
                EncodeMessage(MessageType::kRequest, 1, 0),
                EncodeMessage(MessageType::kRequest, 2, 1, handle),
                EncodeMessage(MessageType::kRequest, 3, 2, handle + integer + integer),
                EncodeMessage(MessageType::kRequest, 4, 4, std::string(20, '\0') + integer),
                EncodeMessage(MessageType::kCallbackFault, 4, 5)});
  }
  // The 32 digits fill a 16-byte digest. The other seeds add one unpaired character, include a
  // non-hex digit, or have an odd length.
  WriteTexts(corpus / "hex_to_bytes_fuzz", {"d41d8cd98f00b204e9800998ecf8427e",
                                            "D41D8CD98F00B204E9800998ECF8427E0", "0g", "abc"});
}

}  // namespace
}  // namespace corvane::fuzz

int main(int argc, char** argv) {
  // A wrong argument count exits with status 2; a failure while writing aborts through FUZZ_CHECK
  // instead.
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz_seeds CORPUS-FOLDER\n");
    return 2;
  }
  corvane::fuzz::WriteAllSeeds(argv[1]);
  return 0;
}
