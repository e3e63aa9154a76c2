// Command lines in the Windows form: one string whose first token names the program. Services,
// tasks and user-session processes are started from such lines, split here by the Windows
// quoting rules and then run without a shell, so no text in them is ever interpreted further.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace corvane::platform {

// Splits as the Windows run time does: the program name ends at the first blank or, when it
// begins with a double quote, at the next double quote (no escapes in it); in the arguments,
// blanks outside quotes separate, 2n backslashes before a quote give n backslashes and toggle
// quoting, 2n+1 give n backslashes and a literal quote, "" inside quotes gives one quote, and
// backslashes before anything else are literal.
std::vector<std::string> SplitCommandLine(std::string_view commandLine);

}  // namespace corvane::platform
