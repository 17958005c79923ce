// The JSON configuration loader, through a file as the program uses it. A document it
// accepts must leave a configuration that a second load of the same file reproduces, and
// one that the start-up check passes or refuses by naming an option.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "client/config.h"
#include "fuzz/fuzz_input.h"
#include "fuzz/settings_check.h"

namespace {

const std::string& scratchPath() {
  static const std::string path = [] {
    char tmpl[] = "/tmp/orvane-json-fuzz-XXXXXX";
    int fd = mkstemp(tmpl);
    FUZZ_CHECK(fd >= 0);
    close(fd);
    std::string p = tmpl;
    static std::string forCleanup;
    forCleanup = p;
    std::atexit([] { unlink(forCleanup.c_str()); });
    return p;
  }();
  return path;
}

bool same(const client::Config& a, const client::Config& b) {
  for (const tunnel::Option& o : tunnel::options()) {
    bool eq = std::visit(
        [&](auto member) {
          if constexpr (std::is_same_v<decltype(member), std::monostate>) {
            return true;
          } else {
            return a.*member == b.*member;
          }
        },
        o.field);
    if (!eq) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& path = scratchPath();
  FILE* f = std::fopen(path.c_str(), "wb");
  FUZZ_CHECK(f != nullptr);
  if (size > 0) FUZZ_CHECK(std::fwrite(data, 1, size, f) == size);
  std::fclose(f);

  client::Config a, b;
  base::Error err = client::parseJSONConfig(a, path);
  base::Error err2 = client::parseJSONConfig(b, path);
  FUZZ_CHECK(err == err2);
  if (err) return 0;
  FUZZ_CHECK(same(a, b));
  // Loaded over the defaults, as start-up does, the result goes through the check.
  client::Config c = tunnel::defaults(tunnel::CLIENT);
  if (!client::parseJSONConfig(c, path)) fuzz::checkSettled(c, tunnel::CLIENT);
  return 0;
}
