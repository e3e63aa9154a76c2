// corvane-client: asks the service over the local command channel whether a companion service is
// there ("isexist") or installs it ("download"), as a desktop client does, with a live progress
// bar, or one JSON object a line for scripts.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "channel/channel_client.h"
#include "channel/value_set.h"
#include "client_output.h"
#include "rpc_commands.h"

namespace {

using namespace corvane::client;
using corvane::ChannelClient;
using corvane::VelmoraValueSet::AEFValueSet;
using corvane::VelmoraValueSet::Utf16ToUtf8;
using corvane::VelmoraValueSet::Utf8ToUtf16;

// Printed to stdout for --help, and to stderr after every command-line error.
const char kUsage[] =
    "Usage: corvane-client [OPTIONS] isexist|download CVN|ZLS\n"
    "       corvane-client [OPTIONS] rpc isinstalled|install 0|1\n"
    "\n"
    "Asks the Corvane Control Interface service on 127.0.0.1 whether a companion service is\n"
    "installed and running (isexist; a stopped one is started), or installs it (download).\n"
    "CVN is the product's main service, ZLS the family's live service.\n"
    "\n"
    "With rpc, the same over the local RPC endpoint CVNRpcEndpoint of a service in console mode,\n"
    "as the front-end app asks: isinstalled or install a service by its id, 0 the main service,\n"
    "1 the live service. An installation's progress comes by callback once a second and is\n"
    "shown whenever it changes.\n"
    "\n"
    "Options:\n"
    "  --encrypted     AES-256 encrypted connection (the default)\n"
    "  --plain         unencrypted connection\n"
    "  --port N        the service's port (default 7777; not used by rpc)\n"
    "  --json          one JSON object a line: each progress message, then the reply\n"
    "  --help          this text\n"
    "\n"
    "Exit status: 0 success (StartSuccess, DownloadSuccess); 1 the service answered Error;\n"
    "2 the service exists but does not run (StartFail) or is not installed (NotExist);\n"
    "3 no connection, refused handshake or connection lost; 64 bad command line.\n";

// Filled by ParseArguments. When rpc is set, only rpcCommand is used, so command, service, port
// and encrypted are ignored.
struct Options {
  bool encrypted = true;
  bool json = false;
  int port = 7777;
  std::string command;  // "IsExist" or "Download"
  std::string service;
  bool rpc = false;
  RpcCommand rpcCommand;
};

// Returns kExitUsage, so ParseArguments can hand the result straight back to main as the exit
// status.
int UsageError(const std::string& message) {
  std::fprintf(stderr, "corvane-client: %s\n%s", message.c_str(), kUsage);
  return kExitUsage;
}

// Assembles up to the first 8 bytes little-endian, and a shorter value is zero-extended. Bytes 2A
// 00 give 42, and eight FF bytes give -1.
std::int64_t Int64Of(const corvane::VelmoraValueSet::AEFValue& value) {
  std::uint64_t bits = 0;
  const std::string_view bytes = value.bytes();
  for (std::size_t i = 0; i < 8 && i < bytes.size(); ++i) {
    bits |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[i])) << (8 * i);
  }
  return static_cast<std::int64_t>(bits);
}

// Recurses into nested sets. Strings are converted from UTF-16, and only an 8-byte int64 becomes a
// JSON number. Any other value, including an int64 of another length, is written as a hex string,
// so bytes 01 FF give "01ff".
std::string ToJson(const AEFValueSet& set) {
  std::string out = "{";
  bool first = true;
  for (const auto& [key, value] : set.entries()) {
    if (!first) out += ",";
    first = false;
    out += JsonString(key) + ":";
    if (value->type() == corvane::VelmoraValueSet::kTypeString) {
      out += JsonString(Utf16ToUtf8(set.GetString(key)));
    } else if (value->type() == corvane::VelmoraValueSet::kTypeInt64 && value->length() == 8) {
      out += std::to_string(Int64Of(*value));
    } else if (value->set()) {
      out += ToJson(*value->set());
    } else {
      std::string hex;
      for (unsigned char c : value->bytes()) {
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02x", c);
        hex += pair;
      }
      out += JsonString(hex);
    }
  }
  return out + "}";
}

// The callback that Request calls for each progress message. `context` is main's ProgressView. In
// JSON mode the whole message is printed; otherwise only Status and Progress are used, and a
// missing Progress counts as 0.
void ShowProgress(const AEFValueSet& message, void* context) {
  auto& view = *static_cast<ProgressView*>(context);
  if (view.json) {
    std::printf("%s\n", ToJson(message).c_str());
    std::fflush(stdout);
    return;
  }
  const std::string status = Utf16ToUtf8(message.GetString("Status"));
  const auto* value = message.Find("Progress");
  DrawProgress(view, status, value ? Int64Of(*value) : 0);
}

// Returns -1 after --help (main turns this into success), 0 when the options are complete, or
// kExitUsage after a message. Options may come before, between or after the words, and the last
// --plain or --encrypted given wins.
int ParseArguments(int argc, char** argv, Options& options) {
  std::vector<std::string> words;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return -1;
    } else if (arg == "--plain") {
      options.encrypted = false;
    } else if (arg == "--encrypted") {
      options.encrypted = true;
    } else if (arg == "--json") {
      options.json = true;
    } else if (arg == "--port" || arg.rfind("--port=", 0) == 0) {
      std::string value;
      if (arg == "--port") {
        if (i + 1 >= argc) return UsageError("--port needs a number");
        value = argv[++i];
      } else {
        value = arg.substr(7);
      }
      char* end = nullptr;
      const long port = std::strtol(value.c_str(), &end, 10);
      // The check on `end` rejects trailing characters such as "80x". The range 1..65535 keeps the
      // later cast to uint16 lossless.
      if (value.empty() || *end != '\0' || port < 1 || port > 65535) {
        return UsageError("bad port '" + value + "'");
      }
      options.port = static_cast<int>(port);
    } else if (arg.size() > 1 && arg[0] == '-') {
      return UsageError("unknown option '" + arg + "'");
    } else {
      words.push_back(arg);
    }
  }
  if (!words.empty() && words[0] == "rpc") {
    if (words.size() != 3) return UsageError("expected rpc, a procedure and a service id");
    options.rpc = true;
    if (words[1] == "isinstalled") {
      options.rpcCommand.install = false;
    } else if (words[1] == "install") {
      options.rpcCommand.install = true;
    } else {
      return UsageError("unknown rpc procedure '" + words[1] + "' (isinstalled or install)");
    }
    if (words[2] != "0" && words[2] != "1") {
      return UsageError("unknown service id '" + words[2] + "' (0 or 1)");
    }
    options.rpcCommand.serviceId = words[2] == "1" ? 1 : 0;
    // Copied because RunRpcCommand receives only the RpcCommand, not the whole Options.
    options.rpcCommand.json = options.json;
    return 0;
  }
  if (words.size() != 2) return UsageError("expected a command and a service");
  if (words[0] == "isexist") {
    options.command = "IsExist";
  } else if (words[0] == "download") {
    options.command = "Download";
  } else {
    return UsageError("unknown command '" + words[0] + "'");
  }
  if (words[1] != "CVN" && words[1] != "ZLS") {
    return UsageError("unknown service '" + words[1] + "' (CVN or ZLS)");
  }
  options.service = words[1];
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  const int parsed = ParseArguments(argc, argv, options);
  if (parsed == -1) return kExitSuccess;
  if (parsed != 0) return parsed;
  // The rpc path returns its own exit code and never opens the channel.
  if (options.rpc) return RunRpcCommand(options.rpcCommand);

  // The connection and handshake are bounded; a download may take minutes between messages.
  ChannelClient client(10000);
  if (!client.Open(static_cast<std::uint16_t>(options.port), options.encrypted)) {
    std::fprintf(stderr, "corvane-client: %s (port %d)\n", client.lastError().c_str(),
                 options.port);
    return kExitConnection;
  }
  client.SetTimeout(0);
  AEFValueSet request, reply;
  request.SetString("Command", Utf8ToUtf16(options.command));
  request.SetString("ServiceName", Utf8ToUtf16(options.service));
  // When stdout is redirected rather than a terminal, progress comes as one line per message
  // instead of a redrawn bar.
  ProgressView view{options.json, ::isatty(STDOUT_FILENO) == 1};
  const bool answered = client.Request(request, reply, ShowProgress, &view);
  // Runs before the no-reply check as well, so the error message does not start on the bar's line.
  if (view.drawn) std::printf("\n");
  if (!answered) {
    std::fprintf(stderr, "corvane-client: no reply: %s\n", client.lastError().c_str());
    return kExitConnection;
  }

  const std::string result = Utf16ToUtf8(reply.GetString("Result"));
  // JSON mode prints the whole reply, but the exit status is still decided by Result below.
  if (options.json) {
    std::printf("%s\n", ToJson(reply).c_str());
  } else if (result == "Error") {
    const auto* code = reply.Find("ErrorCode");
    // A missing ErrorCode prints as 0x00000000, and the cast keeps only the low 32 bits.
    const auto value = static_cast<std::uint32_t>(code ? Int64Of(*code) : 0);
    const char* name = ErrorName(value);
    // For example, "Download CVN: Error 0x80070057 (E_INVALIDARG)"; a code ErrorName does not know
    // is printed without the parentheses.
    std::printf("%s %s: Error 0x%08X%s%s%s\n", options.command.c_str(), options.service.c_str(),
                value, name ? " (" : "", name ? name : "", name ? ")" : "");
  } else {
    std::printf("%s %s: %s\n", options.command.c_str(), options.service.c_str(), result.c_str());
  }
  if (result == "StartSuccess" || result == "DownloadSuccess") return kExitSuccess;
  if (result == "StartFail" || result == "NotExist") return kExitNotRunning;
  // Any Result word besides the four above, including Error, gives kExitError.
  return kExitError;
}
