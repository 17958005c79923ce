// The per-connection relay: one local TCP connection carried over one multiplexer stream,
// copied both ways until either direction ends (there is no half-close), then both ends
// closed. Each direction's buffer starts at 32768 bytes and doubles, up to 256 KB, whenever a
// read fills it (a bulk flow), and drops back once reads come back small again. Also the
// connected-socket StreamConn it runs over.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/sync.h"
#include "base/io.h"
#include "base/stream_conn.h"

namespace strand {
class Session;
}

namespace tunnel {

// A connected stream socket. Close shuts the socket down, which wakes a reader or writer
// blocked on it in another task; the descriptor itself is released with the object, so it
// cannot be reused while such a task still holds it.
class tcpConn : public base::StreamConn {
 public:
  // Takes ownership of fd.
  explicit tcpConn(int fd);
  ~tcpConn() override;
  tcpConn(const tcpConn&) = delete;
  tcpConn& operator=(const tcpConn&) = delete;

  // End of stream is Error::Eof().
  base::IoResult Read(uint8_t* buf, size_t len) override;
  base::IoResult Write(const uint8_t* buf, size_t len) override;
  // A second call returns "broken pipe".
  base::Error Close() override;
  // As Close, but the peer sees the connection reset instead of a clean end.
  base::Error Abort();
  std::string LocalAddr() const override;
  std::string RemoteAddr() const override;
  int Fd() const { return fd_; }

 private:
  const int fd_;
  std::atomic<bool> closed_{false};
};

// Runs fn in a detached task of its own; false, with fn not run, when the system cannot
// start another thread (the caller then drops what fn would have served).
bool startTask(std::function<void()> fn);

// How a relay ended: the first direction to end.
struct relayEnd {
  base::Error err;      // what ended it; none for the end of its input
  bool fromB = false;   // it was the direction from b to a
  uint64_t copied = 0;  // the bytes it had copied
};

// Copies a to b and b to a, each in a task of its own, and returns as soon as either
// direction has ended (end of input, a read error or a write error). Closes neither end:
// the caller does, which stops the other direction. Ends with an error too once `broken`
// (when given) fires, since a direction may then be blocked for good on a socket nobody
// reads. Used by both ends of the tunnel.
relayEnd relayBoth(std::shared_ptr<base::StreamConn> a, std::shared_ptr<base::StreamConn> b,
                   base::DieEvent* broken = nullptr);

// Carries `local` over a new stream of `sess`; logs "stream opened" and "stream closed", and
// closes the stream (when it was opened) and `local` on every way out. `local` is reset
// rather than ended when the connection could not be served: the stream could not be
// opened, the relay ended on an error, or the server ended the stream before a single byte
// came back (its way of refusing: the target could not be reached, or it had no task,
// descriptor or room for the stream). A failure to open the stream has no message of its
// own. Runs in its own task.
void handleClient(std::shared_ptr<strand::Session> sess, std::shared_ptr<base::StreamConn> local);

// Ends a connection that could not be served: a reset for a TCP connection, so that its user
// cannot take it for a clean end with nothing to say; a plain close for anything else.
void refuse(base::StreamConn& conn);

}  // namespace tunnel
