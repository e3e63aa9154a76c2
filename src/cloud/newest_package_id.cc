// GetNewestIdbyModelname: the id of the newest package published under a
// product name.
#include <cpprest/http_client.h>

#include "cloud/cloud_request.h"
#include "cloud/cloud_requests.h"
#include "cloud/cloud_variables.h"
#include "cloud/version_order.h"

namespace corvane {
namespace {

using web::json::value;

// The member's newest entry: the first one until an entry with a strictly higher version comes.
// Stores that entry's id in g_NewestId when the member has any entry. False ends the lookup: an
// entry without a string "version", a version that does not compare, a newest entry without a
// 32-bit integer "id", or entries that cannot be read by index.
bool StoreNewestOfMember(const value& member) {
  // Only a list's entries can be read by index; an empty object simply has none.
  if (member.is_object()) return member.size() == 0;
  std::string bestVersion;
  int best = -1;
  for (size_t i = 0; i < member.size(); ++i) {
    const std::optional<std::string> version = StringMember(member.at(i), "version");
    if (!version) return false;
    if (i > 0) {
      const std::optional<bool> newer = IsNewerVersion(*version, bestVersion);
      if (!newer) return false;
      if (!*newer) continue;
    }
    bestVersion = *version;
    best = static_cast<int>(i);
  }
  if (best < 0) return true;
  const value& entry = member.at(best);
  if (!entry.has_field("id")) return false;
  const value& id = entry.at("id");
  if (!id.is_number() || !id.as_number().is_int32()) return false;
  g_NewestId = id.as_number().to_int32();
  return true;
}

// Every list in the answer is searched, in the parsed object's member order (sorted by name);
// the last one with an entry decides.
void StoreNewestId(const value& answer) {
  if (!answer.is_object()) return;
  for (const auto& [name, member] : answer.as_object()) {
    if (!member.is_array() && !member.is_object()) continue;
    if (!StoreNewestOfMember(member)) return;
  }
}

}  // namespace

pplx::task<void> GetNewestIdbyModelname(platform::Logger& log, std::string modelname,
                                        std::string other_key, std::string other_value) {
  EnsureCloudInitialized();
  log.WriteLog("GetNewestIdbyModelname modelname: %s, other_key: %s, other_value: %s", modelname,
               other_key, other_value);
  // Each value is percent-encoded so that a board name with blanks, "&" or "=" stays one value.
  using web::uri;
  std::string url = g_ProfileServiceUrl + "?model=" + uri::encode_data_string(modelname);
  if (!other_key.empty()) {
    url += "&" + uri::encode_data_string(other_key) + "=" + uri::encode_data_string(other_value);
  }
  return SendCloudRequest({url, web::http::methods::GET, ProfileRequestHeaders(), std::nullopt},
                          StoreNewestId);
}

}  // namespace corvane
