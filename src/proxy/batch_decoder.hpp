#pragma once
// The batch's messages read field by field into the decoded tree; the field numbers live here.
#include "proxy/measurement_batch.hpp"
#include "proxy/wire_reader.hpp"

namespace orvalis::proxy {

// Appends the bundles of the top-level message `r` to `batch`. Throws wire::Malformed or
// wire::TooLarge.
void decode_batch(wire::Reader& r, Batch& batch);

}  // namespace orvalis::proxy
