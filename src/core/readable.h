// Host objects that can be read as a stream of bytes.
//
// File handles are readable, and so may be other host objects (a response body, a pipe).
// Built-ins that accept "anything readable" (`read`, `write`'s copying, request bodies) find
// the interface with dynamic_cast on a native's host object.
#pragma once

#include <cstddef>

#include "core/token.h"

namespace loam {

class Readable {
 public:
  virtual ~Readable() = default;
  // Reads at most n bytes into buffer; 0 means the end of the input. Fails with the source's
  // error text.
  virtual Outcome<size_t> ReadSome(char* buffer, size_t n) = 0;
};

// The readable object behind a value, or nullptr.
inline Readable* AsReadable(const Token& value) {
  return dynamic_cast<Readable*>(value.hostObject());
}

}  // namespace loam
