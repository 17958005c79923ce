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

// What a stream that delivers from its own task tells its consumer (StreamConn::SetReadableHook).
class ReadableHook {
 public:
  // Bytes may have become readable, or the stream failed or ended: a TryRead tells which.
  // Called from the stream's own tasks, outside its locks, at most one call at a time; it
  // must not block, and must not call Close or SetReadableHook of that stream.
  virtual void Readable() = 0;

 protected:
  ~ReadableHook() = default;
};

class StreamConn {
 public:
  virtual ~StreamConn() = default;
  // Blocks until at least one byte is read or an error occurs (end of stream: Error::Eof()).
  virtual base::IoResult Read(uint8_t* buf, size_t len) = 0;
  // Writes all of buf or returns an error.
  virtual base::IoResult Write(const uint8_t* buf, size_t len) = 0;
  // Idempotent; a second call returns an error ("broken pipe").
  virtual base::Error Close() = 0;
  // As Read, but where Read would wait it returns at once with Error::WouldBlock(). Only
  // streams that take a ReadableHook have it; the others fail every call.
  virtual base::IoResult TryRead(uint8_t* /*buf*/, size_t /*len*/) {
    return {0, base::Error::Make("non-blocking read not supported")};
  }
  // Has hook told whenever a TryRead may find something new; null removes it. False, and
  // nothing installed, when the stream cannot tell: its reader must then block in Read. Once
  // a call that removes the hook has returned, no call of the old one is running or will run.
  virtual bool SetReadableHook(ReadableHook* /*hook*/) { return false; }
  // "host:port", or empty when the stream has no such address.
  virtual std::string LocalAddr() const { return {}; }
  virtual std::string RemoteAddr() const { return {}; }
};

}  // namespace base
