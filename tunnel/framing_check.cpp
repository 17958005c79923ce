#include "tunnel/framing_check.h"

#include <utility>

#include "kcp/mismatch.h"
#include "kcp/sess.h"
#include "strand/frame.h"
#include "tunnel/compstream.h"

namespace tunnel {

namespace {

constexpr uint8_t IDENTIFIER_CHUNK = 0xff;

}  // namespace

framingCheck::framingCheck(bool oursCompressed, std::string peer, bool answer)
    : oursCompressed_(oursCompressed), peer_(std::move(peer)), answer_(answer) {}

bool framingCheck::Mismatch(uint8_t first) {
  const bool theirsCompressed = first == IDENTIFIER_CHUNK;
  const bool theirsPlain = first == strand::PROTOCOL_VERSION;
  // Anything else is neither framing: the stream's own parser reports it.
  if (oursCompressed_ ? !theirsPlain : !theirsCompressed) return false;
  kcp::mismatchFacts f;
  f.peer = peer_;
  f.oursCompressed = oursCompressed_;
  kcp::Mismatches().Note(kcp::mismatchKind::framing, kcp::peerID(peer_), 1, [&](uint64_t) {
    return kcp::describeMismatch(kcp::mismatchKind::framing, 1, f);
  });
  base::MutexLock lk(mu_);
  trouble_ = kcp::describeMismatch(kcp::mismatchKind::framing, 0, f);
  return true;
}

void framingCheck::Unparsed(const base::Error& err) {
  const std::string text = err.Text();
  kcp::mismatchFacts f;
  f.peer = peer_;
  f.detail = text;
  kcp::Mismatches().Note(kcp::mismatchKind::unparsed, kcp::peerID(peer_), 1, [&](uint64_t) {
    return kcp::describeMismatch(kcp::mismatchKind::unparsed, 1, f);
  });
  base::MutexLock lk(mu_);
  if (trouble_.empty()) trouble_ = kcp::describeMismatch(kcp::mismatchKind::unparsed, 0, f);
}

base::Error framingCheck::MismatchError() const {
  return base::Error::Make(oursCompressed_ ? "the peer's stream is not compressed"
                                           : "the peer's stream is compressed");
}

std::string framingCheck::Trouble() const {
  base::MutexLock lk(mu_);
  return trouble_;
}

std::string framingGreeting(bool compressed) {
  if (compressed) return std::string(compStream::STREAM_IDENTIFIER, compStream::IDENTIFIER_SIZE);
  uint8_t frame[strand::HEADER_SIZE];
  strand::encodeFrame(strand::newFrame(strand::cmdPing, 0), frame);
  return std::string(reinterpret_cast<const char*>(frame), sizeof frame);
}

base::IoResult swallow(base::StreamConn& conn, uint8_t* buf, size_t len, bool wait) {
  if (len == 0) return {0, {}};
  for (;;) {
    base::IoResult r = wait ? conn.Read(buf, len) : conn.TryRead(buf, len);
    if (r.err) return {0, r.err};
  }
}

plainStream::plainStream(std::shared_ptr<base::StreamConn> conn,
                         std::shared_ptr<framingCheck> check)
    : conn_(std::move(conn)), check_(std::move(check)) {}

base::IoResult plainStream::read(uint8_t* buf, size_t len, bool wait) {
  if (swallowing_) return swallow(*conn_, buf, len, wait);
  if (failed_) return {0, check_->MismatchError()};
  base::IoResult r = wait ? conn_->Read(buf, len) : conn_->TryRead(buf, len);
  if (looked_ || r.n == 0) return r;
  looked_ = true;
  if (!check_->Mismatch(buf[0])) return r;
  if (!check_->Answers()) {
    failed_ = true;
    return {0, check_->MismatchError()};
  }
  const std::string greeting = framingGreeting(false);
  conn_->Write(reinterpret_cast<const uint8_t*>(greeting.data()), greeting.size());
  swallowing_ = true;
  return swallow(*conn_, buf, len, wait);
}

checkedStream watchFraming(std::shared_ptr<base::StreamConn> conn,
                           const std::shared_ptr<kcp::UDPSession>& sess, bool answer) {
  if (auto comp = std::dynamic_pointer_cast<compStream>(conn)) {
    auto check = std::make_shared<framingCheck>(true, sess->RemoteAddr(), answer);
    comp->WatchFraming(check);
    return {conn, check};
  }
  auto check = std::make_shared<framingCheck>(false, sess->RemoteAddr(), answer);
  return {std::make_shared<plainStream>(std::move(conn), check), check};
}

}  // namespace tunnel
