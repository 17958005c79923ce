// The plugin-options parser. Whatever it accepts must survive a round trip: escaping every
// key and value again and parsing the result gives the same multimap. Accepted options are
// then applied to the client's defaults and checked, as start-up does.
#include <string>
#include <string_view>

#include "client/args.h"
#include "client/config.h"
#include "fuzz/fuzz_input.h"
#include "fuzz/settings_check.h"

namespace {

std::string escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\\' || c == '=' || c == ';') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto [args, err] = client::parsePluginOptions(text);
  if (err) {
    FUZZ_CHECK(args.Empty());
    return 0;
  }
  std::string again;
  for (const auto& [key, values] : args.All()) {
    FUZZ_CHECK(!key.empty());
    for (const auto& v : values) again += escape(key) + "=" + escape(v) + ";";
  }
  auto [args2, err2] = client::parsePluginOptions(again);
  FUZZ_CHECK(!err2);
  FUZZ_CHECK(args2.All() == args.All());

  client::Config config = tunnel::defaults(tunnel::CLIENT);
  client::applyArgs(config, args);
  fuzz::checkSettled(config, tunnel::CLIENT);
  return 0;
}
