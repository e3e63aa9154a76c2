/*
 * Reads a catalog manifest with cpprest's JSON parser and turns it into StandInPackage entries.
 * LoadCatalog finds the manifest, checks the document's shape and its top-level members, then
 * hands each entry of "packages" to ReadPackage. ReadPackage checks the entry's members, its
 * required texts, where its file lies, and its optional "md5" and "status". The first problem
 * found ends the load, with a text naming the manifest and, for a package, its 1-based position.
 */
#include "stand_in_catalog.h"

#include <cpprest/json.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace corvane::standin {
namespace {

namespace fs = std::filesystem;
using web::json::value;

// Members every package entry needs as non-empty strings; ReadPackage's own allowed list adds the
// two optional ones.
constexpr const char* kPackageTexts[] = {"model", "category", "version", "file"};

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

// The member names of `object` that are not among `allowed`, quoted and joined.
template <size_t N>
std::string UnknownMembers(const value& object, const char* const (&allowed)[N]) {
  // Example: with allowed {"model", "file"} and members "model", "colour" and "sise", the result
  // is "\"colour\", \"sise\"", in the object's member order; it is empty when every member is
  // known.
  std::string unknown;
  for (const auto& member : object.as_object()) {
    const std::string& name = member.first;  // clang 14 lambdas cannot capture a binding
    if (std::find_if(std::begin(allowed), std::end(allowed),
                     [&](const char* known) { return name == known; }) == std::end(allowed)) {
      unknown += (unknown.empty() ? "" : ", ") + Quoted(name);
    }
  }
  return unknown;
}

// A relative path that stays inside the folder it is relative to.
bool StaysInside(const fs::path& relative) {
  // Meant for a path already made lexically normal, so a ".." left in it can only climb out of the
  // folder; "a/../b" has become "b" before this check.
  if (relative.empty() || relative.is_absolute()) return false;
  return std::none_of(relative.begin(), relative.end(),
                      [](const fs::path& part) { return part == ".."; });
}

// Fills `package` from the manifest's entry; an error text without the manifest's name.
std::string ReadPackage(const value& entry, const fs::path& folder, StandInPackage* package) {
  static constexpr const char* kAllowed[] = {"model", "category", "version",
                                             "file",  "md5",      "status"};
  if (!entry.is_object()) return "is not an object";
  if (const std::string unknown = UnknownMembers(entry, kAllowed); !unknown.empty()) {
    return "has members a package does not have: " + unknown;
  }
  for (const char* name : kPackageTexts) {
    if (!entry.has_string_field(name) || entry.at(name).as_string().empty()) {
      return "needs " + Quoted(name) + " as a non-empty text";
    }
  }
  const fs::path file = fs::path(entry.at("file").as_string()).lexically_normal();
  if (!StaysInside(file)) return "names a file outside the catalog folder";
  if (!fs::is_regular_file(folder / file))
    return "names " + (folder / file).string() + ", which is no file";
  package->model = entry.at("model").as_string();
  package->category = entry.at("category").as_string();
  package->version = entry.at("version").as_string();
  package->fileName = file.filename().string();
  package->filePath = (folder / file).string();
  if (entry.has_field("md5")) {
    if (!entry.at("md5").is_string()) return "has an \"md5\" that is not text";
    package->md5 = entry.at("md5").as_string();
  }
  if (entry.has_field("status")) {
    const value& status = entry.at("status");
    // Example: 200 or 404 pass; 99, 600 or the text "404" are refused.
    if (!status.is_integer() || status.as_integer() < 100 || status.as_integer() > 599) {
      return "has a \"status\" that is not an HTTP status";
    }
    package->fileStatus = status.as_integer();
  }
  return {};
}

}  // namespace

std::string LoadCatalog(const std::string& path, Catalog* catalog) {
  std::error_code error;
  // An error while asking also counts as absent, since exists then returns false.
  if (!fs::exists(path, error)) return "there is no catalog at " + path;
  const bool isFolder = fs::is_directory(path, error);
  // A folder gets "catalog.json" appended; any other path is taken as the manifest itself, and the
  // package files are looked for beside it.
  const fs::path manifest = isFolder ? fs::path(path) / kManifestName : fs::path(path);
  const fs::path folder = manifest.parent_path();
  if (isFolder && !fs::exists(manifest, error)) {
    return "the catalog folder " + path + " holds no " + kManifestName;
  }
  std::ifstream in(manifest, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  // A manifest that cannot be opened leaves the stream failed, which ends the load here.
  if (!in) return "cannot read " + manifest.string();

  const value document = value::parse(text.str(), error);
  if (error) return manifest.string() + " is not valid JSON: " + error.message();
  static constexpr const char* kAllowed[] = {"country", "packages"};
  // The shape is checked before UnknownMembers, whose as_object call needs an object.
  if (!document.is_object() || !document.has_array_field("packages")) {
    return manifest.string() + " is not an object with a \"packages\" list";
  }
  if (const std::string unknown = UnknownMembers(document, kAllowed); !unknown.empty()) {
    return manifest.string() + " has members a catalog does not have: " + unknown;
  }
  // Filled aside and moved into *catalog only at the end, so a failed load leaves the caller's
  // catalog as it was.
  Catalog loaded;
  if (document.has_field("country")) {
    if (!document.at("country").is_string()) return manifest.string() + ": \"country\" is not text";
    loaded.country = document.at("country").as_string();
  }
  const auto& entries = document.at("packages").as_array();
  for (size_t i = 0; i < entries.size(); ++i) {
    StandInPackage package;
    if (const std::string problem = ReadPackage(entries.at(i), folder, &package);
        !problem.empty()) {
      // i + 1, so the first entry is reported as "package 1".
      return manifest.string() + ": package " + std::to_string(i + 1) + " " + problem;
    }
    loaded.packages.push_back(std::move(package));
  }
  *catalog = std::move(loaded);
  return {};
}

}  // namespace corvane::standin
