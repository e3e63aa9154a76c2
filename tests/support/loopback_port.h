// A loopback TCP port for a program under test to listen on.
#pragma once

#include <cstdint>

namespace corvane::test {

// A port on 127.0.0.1 that nobody listens on now, outside the range the system picks ports
// from; 0 when none was found.
std::uint16_t FreeLoopbackPort();

}  // namespace corvane::test
