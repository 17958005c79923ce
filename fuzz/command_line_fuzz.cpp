// The command-line parser of both programs: the input is split at zero bytes into
// arguments. A run must either hand back settings (and write nothing) or write its own
// output; settings handed back go through the start-up check.
#include <sstream>
#include <string>
#include <vector>

#include "tunnel/settings.h"
#include "fuzz/fuzz_input.h"
#include "fuzz/settings_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args;
  std::string cur;
  for (size_t i = 0; i < size && args.size() < 64; i++) {
    if (data[i] == 0) {
      args.push_back(cur);
      cur.clear();
    } else {
      cur += static_cast<char>(data[i]);
    }
  }
  if (!cur.empty() && args.size() < 64) args.push_back(cur);
  // Both programs parse with the same rules over their own options.
  for (tunnel::Program p : {tunnel::CLIENT, tunnel::SERVER}) {
    std::ostringstream out;
    tunnel::CommandLine c = tunnel::parseCommandLine(p, args, out);
    if (c.run) {
      FUZZ_CHECK(out.str().empty());
      fuzz::checkSettled(c.settings, p);
    } else {
      FUZZ_CHECK(!out.str().empty());
    }
  }
  return 0;
}
