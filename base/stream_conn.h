// StreamConn: any reliable, ordered byte stream with Read, Write and Close, and optionally
// its local and remote addresses. The multiplexer runs over one; a UDP session and the
// compressing stream are both StreamConns. The multiplexer knows nothing else about it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/error.h"
#include "base/io.h"

namespace base {

class StreamConn {
 public:
  virtual ~StreamConn() = default;
  // Blocks until at least one byte is read or an error occurs (end of stream: Error::Eof()).
  virtual base::IoResult Read(uint8_t* buf, size_t len) = 0;
  // Writes all of buf or returns an error.
  virtual base::IoResult Write(const uint8_t* buf, size_t len) = 0;
  // Idempotent; a second call returns an error ("broken pipe").
  virtual base::Error Close() = 0;
  // "host:port", or empty when the stream has no such address.
  virtual std::string LocalAddr() const { return {}; }
  virtual std::string RemoteAddr() const { return {}; }
};

}  // namespace base
