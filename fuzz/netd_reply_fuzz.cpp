// The netd resolver reply parser, which reads what another process sends. Whatever it accepts
// is one to 64 addresses whose length and sa_family agree with a known family, taken from no
// more bytes than the input holds; whatever it refuses comes with a reason and no address.
#include <netinet/in.h>

#include <span>

#include "base/resolver.h"
#include "fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  size_t used = 0;
  base::ResolveResult r = base::parseNetdReply(std::span<const uint8_t>(data, size), &used);
  FUZZ_CHECK(used <= size);
  if (r.err) {
    FUZZ_CHECK(r.addrs.empty());
    FUZZ_CHECK(!r.err.Text().empty());
    return 0;
  }
  FUZZ_CHECK(!r.addrs.empty() && r.addrs.size() <= base::MAX_NETD_ADDRS);
  for (const base::SocketAddr& a : r.addrs) {
    FUZZ_CHECK((a.Family() == AF_INET && a.len == sizeof(sockaddr_in)) ||
               (a.Family() == AF_INET6 && a.len == sizeof(sockaddr_in6)));
  }
  return 0;
}
