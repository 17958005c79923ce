// The host's settings: the environment variables the host proxy app passes to its plugin,
// and the plugin-options string ("key=value;key;..." with backslash escapes) inside them.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "client/config.h"

namespace client {

// A multimap from key to the ordered list of its values.
class Args {
 public:
  // The first value of key, and whether the key has any value.
  std::pair<std::string, bool> Get(const std::string& key) const;
  void Add(const std::string& key, const std::string& value);
  // Replaces the key's whole list.
  void Set(const std::string& key, std::vector<std::string> values);
  const std::map<std::string, std::vector<std::string>>& All() const { return values_; }
  bool Empty() const { return values_.empty(); }

 private:
  std::map<std::string, std::vector<std::string>> values_;
};

// Scans s up to the first byte of `terminators` that is not escaped. Returns the offset of
// that byte (or s.size()), the scanned part with its escapes removed, and an error when s
// ends in a lone backslash.
struct UnescapedScan {
  size_t offset = 0;
  std::string text;
  base::Error err;
};
UnescapedScan indexUnescaped(std::string_view s, std::string_view terminators);

// Parses "k=v;k;..." into Args; a bare key gets the value "1".
std::pair<Args, base::Error> parsePluginOptions(std::string_view s);

// True when host is an IP address literal that contains ':'.
bool isIPv6(const std::string& host);

// Reads LM_REMOTE_HOST, LM_REMOTE_PORT, LM_LOCAL_HOST, LM_LOCAL_PORT and LM_PLUGIN_OPTIONS.
std::pair<Args, base::Error> parseEnv();

// Stores the first value of every plugin key present in args into config, converted by the
// key's kind; a value that does not convert leaves its field unchanged.
void applyArgs(Config& config, const Args& args);

// s in double quotes, for messages. A double quote or a backslash gets a backslash before it;
// the controls BEL, BS, FF, LF, CR, TAB and VT become \a \b \f \n \r \t \v; other control bytes,
// DEL and bytes that are not valid UTF-8 become \xHH, and the C1 controls U+0080-U+009F \uHHHH;
// everything else stays as it is.
std::string quote(std::string_view s);

}  // namespace client
