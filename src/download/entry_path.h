// Where an archive entry may land. Entry names and link targets come from outside; these checks
// keep every file, folder and link of an archive inside the extraction folder.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corvane {

// The entry's path below the extraction folder: '/'-separated, without empty or "." parts, with
// each ".." taken back lexically ('\' counts as a separator, as in archives made on Windows).
// nullopt when the name is absolute (a leading separator or a drive) or climbs above the
// folder. An empty path names the folder itself.
std::optional<std::string> ConfinedEntryPath(std::string_view name);

// True when a symbolic link at `linkPath` (a confined entry path) holding `target` points
// inside the extraction folder. Only leading ".." parts are accepted: a ".." after a name would
// be resolved through whatever that name is on disk, possibly another link, which no check on
// the text can judge. A target holding a NUL byte is refused: a link would keep only its start.
bool LinkTargetStaysInside(std::string_view linkPath, std::string_view target);

}  // namespace corvane
