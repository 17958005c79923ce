// The command-line parser: the input is split at zero bytes into arguments. A run must
// either hand back a configuration (and write nothing) or write its own output.
#include <sstream>
#include <string>
#include <vector>

#include "client/cli.h"
#include "fuzz/fuzz_input.h"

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
  std::ostringstream out;
  client::CommandLine c = client::parseCommandLine(args, out);
  if (c.run) {
    FUZZ_CHECK(out.str().empty());
  } else {
    FUZZ_CHECK(!out.str().empty());
  }
  return 0;
}
