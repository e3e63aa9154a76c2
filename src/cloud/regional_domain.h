// The regional form of a package URL: download hosts for a region are the vendor's domain with
// the region's suffix appended ("cdn.example.com" becomes "cdn.example.com.cn").
#pragma once

#include <string>

namespace corvane {

// `url` with `suffix` inserted right after the first occurrence of `vendorDomain` (exact,
// case-sensitive, anywhere in the URL); unchanged when the domain does not occur or is empty.
std::string WithRegionalDomain(const std::string& url, const std::string& vendorDomain,
                               const std::string& suffix);

}  // namespace corvane
