/*
 * Builds the regional form of a package URL by inserting a suffix right after the first match of
 * the vendor domain.
 */
#include "cloud/regional_domain.h"

namespace corvane {

std::string WithRegionalDomain(const std::string& url, const std::string& vendorDomain,
                               const std::string& suffix) {
  // An empty domain would match at position 0, so it is refused before the search.
  if (vendorDomain.empty()) return url;
  const size_t match = url.find(vendorDomain);
  if (match == std::string::npos) return url;
  std::string regional = url;
  regional.insert(match + vendorDomain.size(), suffix);
  return regional;
}

}  // namespace corvane
