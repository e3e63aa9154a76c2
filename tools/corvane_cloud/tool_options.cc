/*
 * Turns the tool's command line into ToolOptions: ParseToolOptions walks argv, sets the plain
 * flags itself and hands each value-taking option, with the argument after it, to ApplyOption.
 * Faults and scripted answers are kept in maps keyed by Route and filled in place, so several
 * options aimed at one route add up to one Fault or one ScriptedResponse. The first bad option
 * stops parsing with an error text. The route-name table serves both parsing and RouteName, the
 * reverse lookup.
 */
#include "tool_options.h"

#include <charconv>
#include <limits>
#include <utility>

namespace corvane::standin {
namespace {

// Each route appears once, so a name-to-route lookup and a route-to-name lookup both find at most
// one entry; kOther has no name here.
constexpr std::pair<const char*, Route> kRouteNames[] = {
    {"token", Route::kToken},
    {"newest", Route::kNewestPackage},
    {"details", Route::kPackageDetails},
    {"country", Route::kCountry},
    {"file", Route::kPackageFile},
};

// The whole text must be a number in range: "12x" fails because parsing stops at 'x', "" fails
// with an error, and a value past int's range fails as out of range.
std::optional<int> ToNumber(const std::string& text, int low, int high) {
  int number = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (error != std::errc() || end != text.data() + text.size() || number < low || number > high) {
    return std::nullopt;
  }
  return number;
}

// Splits "ROUTE=VALUE" into the route and the value.
std::optional<std::pair<Route, std::string>> RouteAndValue(const std::string& text) {
  const size_t equals = text.find('=');
  if (equals == std::string::npos) return std::nullopt;
  for (const auto& [name, route] : kRouteNames) {
    // Compares only the part before the first '=' with the whole name, so "token=5" matches but
    // "tok=5" does not; the value may be empty or hold more '=' ("file=a=b" gives "a=b").
    if (text.compare(0, equals, name) == 0) return std::make_pair(route, text.substr(equals + 1));
  }
  return std::nullopt;
}

// The service route named `name`; nullopt for the package files and unknown names.
std::optional<Route> ServiceRouteNamed(const std::string& name) {
  for (const auto& [known, route] : kRouteNames) {
    // The package-file route is refused because Fault's endless filler applies to scripted service
    // answers.
    if (name == known && route != Route::kPackageFile) return route;
  }
  return std::nullopt;
}

// The scripted answer of `route`, made on first use: status 200 and the body "{}" until an
// option changes one of them.
ScriptedResponse& ScriptOf(ToolOptions& options, Route route) {
  // try_emplace leaves an existing script alone, so "--status token=503 --body token=x" ends as
  // 503 with body "x" in either order.
  return options.scripts.try_emplace(route, ScriptedResponse{200, "{}", "application/json"})
      .first->second;
}

// Applies the option `name` with its `text`; an error text when either is wrong.
std::string ApplyOption(const std::string& name, const std::string& text, ToolOptions& options) {
  if (name == "--catalog") {
    options.catalog = text;
  } else if (name == "--country") {
    options.country = text;
  } else if (name == "--certificate") {
    options.certificate = text;
  } else if (name == "--lifetime") {
    // Accepts 1 to 604800 seconds, one week.
    options.lifetimeSeconds = ToNumber(text, 1, 7 * 24 * 3600);
    if (!options.lifetimeSeconds) return "--lifetime takes a number of seconds";
  } else if (name == "--transfer") {
    // operator[] creates a default Fault on first use, so --transfer, --rate and --cut-after all
    // add to the same package-file fault.
    Fault& fault = options.faults[Route::kPackageFile];
    if (text == "chunked") {
      fault.transfer = FileTransfer::kChunked;
    } else if (text == "zero-length") {
      fault.transfer = FileTransfer::kZeroLength;
    } else if (text == "endless") {
      fault.transfer = FileTransfer::kEndless;
    } else {
      return "--transfer takes chunked, zero-length or endless";
    }
  } else if (name == "--rate") {
    const auto rate = ToNumber(text, 1, std::numeric_limits<int>::max());
    if (!rate) return "--rate takes a number of bytes per second";
    // The lower bound of 1 keeps the Fault's 0, "as fast as they can", out of reach from the
    // command line.
    options.faults[Route::kPackageFile].bytesPerSecond = static_cast<std::uint64_t>(*rate);
  } else if (name == "--request-log") {
    options.requestLog = text;
  } else if (name == "--endless") {
    const auto route = ServiceRouteNamed(text);
    if (!route) return "--endless takes token, newest, details or country";
    options.faults[*route].endless = true;
    // Endless filler follows a scripted body, so a script is made here; with no --status or --body
    // it is 200 and "{}".
    ScriptOf(options, *route);
  } else if (name == "--cut-after") {
    // 0 is allowed: the connection drops before any byte of the body goes out.
    const auto bytes = ToNumber(text, 0, std::numeric_limits<int>::max());
    if (!bytes) return "--cut-after takes a number of bytes";
    options.faults[Route::kPackageFile].cutAfterBytes = static_cast<std::uint64_t>(*bytes);
  } else {
    // TakesValue has already limited the names, so only --status, --body, --delay-ms and
    // --redirect reach this branch.
    const auto routed = RouteAndValue(text);
    if (!routed)
      return name + " takes ROUTE=VALUE with ROUTE one of token, newest, details, country, file";
    const auto& [route, value] = *routed;
    if (name == "--status") {
      const auto status = ToNumber(value, 100, 599);
      if (!status) return "--status takes an HTTP status";
      ScriptOf(options, route).status = *status;
    } else if (name == "--body") {
      ScriptOf(options, route).body = value;
    } else if (name == "--delay-ms") {
      // Accepts up to one day.
      const auto delay = ToNumber(value, 0, 24 * 3600 * 1000);
      if (!delay) return "--delay-ms takes a number of milliseconds";
      options.faults[route].delay = std::chrono::milliseconds(*delay);
    } else if (name == "--redirect") {
      // An empty redirectTo means no redirect, so an empty URL would silently do nothing.
      if (value.empty()) return "--redirect takes a URL";
      options.faults[route].redirectTo = value;
    }
  }
  return {};
}

// Must list every name ApplyOption handles; a name missing here is reported as unknown before
// ApplyOption sees it.
bool TakesValue(const std::string& name) {
  for (const char* known :
       {"--catalog", "--country", "--certificate", "--lifetime", "--transfer", "--cut-after",
        "--rate", "--endless", "--request-log", "--status", "--body", "--delay-ms", "--redirect"}) {
    if (name == known) return true;
  }
  return false;
}

}  // namespace

std::optional<ToolOptions> ParseToolOptions(int argc, char** argv, std::string* error) {
  ToolOptions options;
  // Starts at 1 to skip the program name.
  for (int i = 1; i < argc; ++i) {
    const std::string name = argv[i];
    if (name == "--help" || name == "-h") {
      options.help = true;
    } else if (name == "--write-settings") {
      options.writeSettings = true;
    } else if (name == "--ignore-input") {
      options.watchInput = false;
    } else if (!TakesValue(name)) {
      *error = "unknown option " + name;
      return std::nullopt;
    } else if (i + 1 == argc) {
      *error = name + " needs a value";
      return std::nullopt;
    } else if (*error = ApplyOption(name, argv[++i], options); !error->empty()) {
      return std::nullopt;
    }
  }
  return options;
}

// Gives "other" for kOther, the route without a table entry, as the request log's ROUTE field.
std::string RouteName(Route route) {
  for (const auto& [name, known] : kRouteNames) {
    if (known == route) return name;
  }
  return "other";
}

std::string ToolUsage() {
  return R"(usage: corvane-cloud [options]

Serves the stand-in cloud on 127.0.0.1: the token, profile and country services over https, and
the package files over http. Prints "package ID URL" for each package, the URLs it serves, then
"ready"; serves until standard input ends, the lifetime is over, or SIGINT or SIGTERM comes.
Exits 0, or 3 when a request broke the cloud contract (listed on standard error), 1 when it
cannot start (a bad catalog among others), 2 on a bad command line.

  --catalog DIR          serve the packages DIR/catalog.json lists (DIR may also name the
                         manifest itself)
  --country CODE         the country service's answer (default: the catalog's, else US)
  --write-settings       write client settings for this stand-in into the root
                         ($CORVANE_ROOT/etc/corvane/cloud-settings.json)
  --certificate FILE     write the TLS certificate (PEM) to FILE, for SSL_CERT_FILE
  --lifetime SECONDS     stop after this long
  --ignore-input         do not stop when standard input ends
  --request-log FILE     write a line for each request as it comes to FILE:
                         "ROUTE METHOD TARGET STATUS", ROUTE as below or "other"
  --help                 show this text

Misbehaviour on command; ROUTE is token, newest, details, country or file (package files):
  --status ROUTE=CODE    answer with this status (body "{}" unless --body says otherwise)
  --body ROUTE=TEXT      answer with this body, declared as JSON
  --delay-ms ROUTE=MS    wait this long before answering
  --redirect ROUTE=URL   answer 302 with this Location
  --transfer MODE        send package files chunked (no Content-Length), zero-length
                         (Content-Length 0, no bytes) or endless (chunks without end: the
                         package's bytes, then zero bytes until the client goes)
  --rate BYTES           send package files at about BYTES bytes per second
  --endless ROUTE        answer a service route (not file) with its body ("{}" unless --body
                         says otherwise) followed by blanks without end, in chunks
  --cut-after BYTES      drop the connection of a package file after BYTES bytes of its body,
                         its Content-Length still announcing them all
)";
}

}  // namespace corvane::standin
