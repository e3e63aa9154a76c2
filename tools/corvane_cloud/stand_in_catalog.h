// The catalog a person writes for corvane-cloud: a folder holding the package files and a
// manifest, "catalog.json", that lists them:
//
//   {"country": "CN",
//    "packages": [{"model": "CorvaneService", "category": "13", "version": "4.2.0",
//                  "file": "CorvaneService-4.2.0.zip"}]}
//
// "country" is optional. Each package needs the four texts shown; "file" names a file inside
// the folder. A package may add "md5" (a checksum to announce in place of the true one, which the
// stand-in computes) and "status" (an HTTP status to serve the file with). Nothing else is
// allowed, so that a misspelt member is reported rather than ignored.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "stand_in_cloud.h"

namespace corvane::standin {

inline constexpr const char* kManifestName = "catalog.json";

struct Catalog {
  std::optional<std::string> country;
  std::vector<StandInPackage> packages;  // each with its filePath, in the manifest's order
};

// Reads the catalog at `path`: a folder holding the manifest, or the manifest itself (its
// folder then holds the files). Returns an error text naming the file and what is wrong with
// it, or empty when `catalog` was filled.
std::string LoadCatalog(const std::string& path, Catalog* catalog);

}  // namespace corvane::standin
