// The server end of the tunnel: a UDP listener that takes one session per remote address,
// a server-side multiplexer over each (through the compressing stream unless nocomp), and
// one TCP connection to the target per accepted stream, relayed both ways.
#pragma once

#include <chrono>
#include <functional>
#include <new>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/shortage_log.h"
#include "base/sync.h"
#include "base/thread_annotations.h"
#include "kcp/crypt.h"
#include "kcp/listener.h"
#include "server/options.h"
#include "strand/mux.h"
#include "strand/session.h"

namespace server {

class peer {
 public:
  // REQUIRES: mux passes strand::VerifyConfig.
  peer(const Config& c, std::shared_ptr<kcp::BlockCrypt> block, const strand::Config& mux);
  peer(const peer&) = delete;
  peer& operator=(const peer&) = delete;

  base::Error Listen();
  std::string Addr() const { return listener_->Addr(); }
  // Accepts sessions until the listener is closed.
  void Run();
  // Closes the listener and every open session.
  void Stop();
  // Once per period until Stop: gives idle memory back to the system and logs, when they
  // changed, the listener's refusals ("sessions refused:"), so a flood costs one line per
  // period. Started by Listen.
  void housekeeping(std::chrono::milliseconds period);
  // Whether Stop was called (Run then returns without an error of its own).
  bool Stopping();

 private:
  // What has gone wrong with a session's client (its framing, its datagrams), empty when
  // nothing has.
  using troubleSource = std::function<std::string()>;
  // One period's work of housekeeping; *logged is what its last line said.
  void housekeepOnce(kcp::ListenerStats* logged);
  // Puts the multiplexer over a new session and starts its task.
  void startSession(const std::shared_ptr<kcp::UDPSession>& kcpconn);
  void serveSession(std::shared_ptr<strand::Session> sess, std::string remote,
                    troubleSource trouble);
  // Waits for the peer's next stream; false once the session is closed or, while it has not
  // yet sent one valid frame, when the frame wait is over (the session is then closed).
  bool nextStream(strand::Session& sess, const std::string& remote, const troubleSource& trouble,
                  strand::StreamResult* out);
  void serveStream(std::shared_ptr<strand::Stream> stream, std::string remote);
  void dialTarget(const std::shared_ptr<strand::Stream>& stream, const std::string& remote);

  const Config c_;
  const std::shared_ptr<kcp::BlockCrypt> block_;
  const strand::Config mux_;
  std::shared_ptr<kcp::Listener> listener_;

  base::Mutex mu_;
  std::vector<std::weak_ptr<strand::Session>> sessions_ GUARDED_BY(mu_);
  bool stopped_ GUARDED_BY(mu_) = false;
  // Sessions and streams that could not be served for want of a task, of memory or of a
  // descriptor: each refused alone, and logged at most once a second per kind, since when
  // the system runs short every datagram of a flood would otherwise add a line.
  base::ShortageLog sessionNoTask_{"session refused:", std::chrono::seconds(1)};
  base::ShortageLog sessionNoMemory_{"session refused:", std::chrono::seconds(1)};
  base::ShortageLog streamNoTask_{"stream refused:", std::chrono::seconds(1)};
  base::ShortageLog streamNoMemory_{"stream refused:", std::chrono::seconds(1)};
  base::ShortageLog dialShortage_{"dial target:", std::chrono::seconds(1)};
  base::DieEvent stop_;
  std::thread housekeeper_;
};

struct dialResult {
  int fd = -1;
  base::Error err;
  bool shortage = false;  // it failed for want of a descriptor or of memory
};
// "host:port" dialled over TCP: the connected descriptor, or -1 and the error.
dialResult dialTCP(const std::string& addr);

}  // namespace server
