#pragma once
// A stream that gives back bytes already peeked from it before reading on.
#include "stream.hpp"

namespace kestrine::detail {

// The tunnel's first bytes go back in front of the client's stream exactly as the bytes that
// the HTTP layer read past a request head do: a read that finds prefix bytes never touches the
// inner stream, the prefix once empty is gone for good, and writes and shutdowns go
// straight through. One type serves both.
using RewindStream = PrefixedStream;

}  // namespace kestrine::detail
