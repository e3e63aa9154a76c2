// What the benchmarks share: a private machine root in a temporary folder, deterministic data,
// and running a program to its end.
#pragma once

#include <cstdint>
#include <string>

namespace corvane::bench {

// A fresh temporary folder, exported as CORVANE_ROOT before any installer is made; removed when
// the program ends.
const std::string& BenchRoot();

// `size` bytes from a fixed seed: text-like (compresses about as well as program files) or
// random (like already-compressed data).
std::string MakeContent(std::uint64_t seed, std::size_t size, bool compressible);

// Runs a /bin/sh script with its output discarded (it would scramble the benchmark table) and
// returns its exit code (-1 when the shell could not start). Arguments are quoted with Quoted.
int RunShell(const std::string& script);
// `text` in single quotes for the shell (our own paths and URLs: no quote inside).
std::string Quoted(const std::string& text);

// Removes a folder and everything below it.
void RemoveTree(const std::string& folder);

}  // namespace corvane::bench
