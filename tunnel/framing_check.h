// Noticing a peer that frames its byte stream otherwise than we do: one end compresses and
// the other runs with -nocomp. A compressed stream always opens with the stream identifier
// chunk (first byte 0xff), a plain one with a multiplexer frame (first byte the protocol
// version), so the first byte the peer sends tells. What the check found is told to the log
// (rate-limited) and kept for the session's owner to say why the session failed.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/io.h"
#include "base/stream_conn.h"
#include "base/sync.h"
#include "base/thread_annotations.h"

namespace kcp {
class UDPSession;
}

namespace tunnel {

class framingCheck {
 public:
  // oursCompressed: how our own stream is framed. answer: on a mismatch, send the peer the
  // start of a stream in our framing, so that its end can tell too, and read nothing more
  // (the owner's wait for a first frame then ends the session); else fail the read at once.
  framingCheck(bool oursCompressed, std::string peer, bool answer);
  framingCheck(const framingCheck&) = delete;
  framingCheck& operator=(const framingCheck&) = delete;

  // Whether first, the peer's first byte, belongs to the other framing; if so, told.
  bool Mismatch(uint8_t first) EXCLUDES(mu_);
  // A compressed stream that opened well and then did not parse: told, and kept.
  void Unparsed(const base::Error& err) EXCLUDES(mu_);
  bool Answers() const { return answer_; }
  bool OursCompressed() const { return oursCompressed_; }
  // The error a read fails with after a mismatch when the check does not answer.
  base::Error MismatchError() const;
  // What was found, empty when nothing.
  std::string Trouble() const EXCLUDES(mu_);

 private:
  const bool oursCompressed_;
  const std::string peer_;
  const bool answer_;
  mutable base::Mutex mu_;
  std::string trouble_ GUARDED_BY(mu_);
};

// The bytes a stream of our framing opens with, harmless to a peer of the same framing: the
// stream identifier when compressed, a keep-alive frame when not.
std::string framingGreeting(bool compressed);

// Discards whatever conn has (without wait: until it would block) and returns nothing but
// conn's error; with wait it returns only on one. buf is scratch space.
base::IoResult swallow(base::StreamConn& conn, uint8_t* buf, size_t len, bool wait);

// The stream of a session without compression: the session itself, but for a look at the
// first byte the peer sends. Used by one reader and one writer, as the session is.
class plainStream : public base::StreamConn {
 public:
  plainStream(std::shared_ptr<base::StreamConn> conn, std::shared_ptr<framingCheck> check);

  base::IoResult Read(uint8_t* buf, size_t len) override { return read(buf, len, true); }
  base::IoResult TryRead(uint8_t* buf, size_t len) override { return read(buf, len, false); }
  base::IoResult Write(const uint8_t* buf, size_t len) override { return conn_->Write(buf, len); }
  bool SetReadableHook(base::ReadableHook* hook) override { return conn_->SetReadableHook(hook); }
  base::Error Close() override { return conn_->Close(); }
  std::string LocalAddr() const override { return conn_->LocalAddr(); }
  std::string RemoteAddr() const override { return conn_->RemoteAddr(); }

 private:
  base::IoResult read(uint8_t* buf, size_t len, bool wait);

  const std::shared_ptr<base::StreamConn> conn_;
  const std::shared_ptr<framingCheck> check_;
  bool looked_ = false;      // the first byte has been looked at (the reader's alone)
  bool swallowing_ = false;  // a mismatch was answered: nothing more is read
  bool failed_ = false;      // a mismatch was not answered: every read fails
};

// A byte stream from configureSession with its framing check.
struct checkedStream {
  std::shared_ptr<base::StreamConn> conn;
  std::shared_ptr<framingCheck> check;
};

// Puts a framing check on conn, the stream configureSession made over sess: on the
// compStream's reading, or as a plainStream over sess when conn is sess itself.
checkedStream watchFraming(std::shared_ptr<base::StreamConn> conn,
                           const std::shared_ptr<kcp::UDPSession>& sess, bool answer);

}  // namespace tunnel
