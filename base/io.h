// The result of a byte-stream read or write: how many bytes moved, and the error if any.
// A read may return bytes and an error together; callers consume n first.
#pragma once

#include <cstddef>

#include "base/error.h"

namespace base {

struct IoResult {
  size_t n = 0;
  Error err;
};

}  // namespace base
