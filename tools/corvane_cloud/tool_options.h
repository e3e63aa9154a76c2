// The command line of corvane-cloud.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "stand_in_cloud.h"

namespace corvane::standin {

struct ToolOptions {
  bool help = false;
  std::string catalog;                 // a folder with catalog.json, or the manifest itself
  std::optional<std::string> country;  // wins over the catalog's
  bool writeSettings = false;
  std::string certificate;  // where to write the certificate's PEM
  std::optional<int> lifetimeSeconds;
  bool watchInput = true;  // stop when standard input ends
  std::string requestLog;  // where to write a line for each request as it comes
  std::map<Route, ScriptedResponse> scripts;
  std::map<Route, Fault> faults;
};

// The options of `argv`, or an error text saying what is wrong with them.
std::optional<ToolOptions> ParseToolOptions(int argc, char** argv, std::string* error);

// The name of `route` on the command line ("token", ..., "file"); "other" for the rest.
std::string RouteName(Route route);

// The text --help prints.
std::string ToolUsage();

}  // namespace corvane::standin
