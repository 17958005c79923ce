#include "client/args.h"

#include <arpa/inet.h>

#include <cstdint>
#include <cstdlib>

namespace client {

std::pair<std::string, bool> Args::Get(const std::string& key) const {
  auto it = values_.find(key);
  // Set can store an empty list, and front() on one is undefined, so a key with no values counts
  // as absent.
  if (it == values_.end() || it->second.empty()) return {"", false};
  return {it->second.front(), true};
}

// Repeated keys pile up in order, and since Get reads the front, the value added first is the one
// that counts.
void Args::Add(const std::string& key, const std::string& value) { values_[key].push_back(value); }

void Args::Set(const std::string& key, std::vector<std::string> values) {
  values_[key] = std::move(values);
}

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when the bytes there are not one.
size_t utf8Length(std::string_view s, size_t i, uint32_t& rune) {
  // The lead byte gives the length and the top bits of the code point; each following byte adds
  // six more. For E2 82 AC: 0xE2 & 0x0F = 2, then 0x82, then 0x20AC, with length 3.
  auto b = static_cast<unsigned char>(s[i]);
  size_t len;
  if (b < 0x80) {
    rune = b;
    return 1;
  } else if ((b & 0xE0) == 0xC0) {
    len = 2;
    rune = b & 0x1F;
  } else if ((b & 0xF0) == 0xE0) {
    len = 3;
    rune = b & 0x0F;
  } else if ((b & 0xF8) == 0xF0) {
    len = 4;
    rune = b & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the string is invalid, and this check keeps the loop below
  // from reading past it.
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; k++) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    rune = (rune << 6) | (c & 0x3F);
  }
  // Indexed by length; entries 0 and 1 are padding, as only lengths 2 to 4 get here. The minimum
  // rejects overlong forms: C0 80 decodes to 0, below 0x80. Surrogates and values above 0x10FFFF
  // are refused too.
  static const uint32_t minRune[] = {0, 0, 0x80, 0x800, 0x10000};
  if (rune < minRune[len] || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) return 0;
  return len;
}

void appendHex(std::string& out, const char* prefix, uint32_t v, int digits) {
  static const char* hex = "0123456789abcdef";
  out += prefix;
  // Writes the highest digit first and keeps leading zeros: 0x85 with 4 digits gives "0085".
  for (int d = digits - 1; d >= 0; d--) out += hex[(v >> (4 * d)) & 0xF];
}

}  // namespace

std::string quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    uint32_t rune = 0;
    size_t len = utf8Length(s, i, rune);
    // Only one byte is consumed after a failure, so decoding picks up again at the next byte and
    // valid text after a stray byte still prints as it is.
    if (len == 0) {
      appendHex(out, "\\x", static_cast<unsigned char>(s[i]), 2);
      i++;
      continue;
    }
    switch (rune) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (rune < 0x20 || rune == 0x7F) {
          appendHex(out, "\\x", rune, 2);
        } else if (rune >= 0x80 && rune < 0xA0) {
          appendHex(out, "\\u", rune, 4);
        } else {
          out.append(s.substr(i, len));
        }
    }
    i += len;
  }
  out += '"';
  return out;
}

UnescapedScan indexUnescaped(std::string_view s, std::string_view terminators) {
  UnescapedScan r;
  size_t i = 0;
  for (; i < s.size(); i++) {
    char b = s[i];
    // Tested before the backslash is handled, so a byte that follows a backslash never ends the
    // scan. For "a\=b=c" with "=;" the text is "a=b" and the offset is 4: the offset counts raw
    // bytes, and callers must advance by it and not by the text's length.
    if (terminators.find(b) != std::string_view::npos) break;
    if (b == '\\') {
      if (++i >= s.size()) {
        r.err = base::Error::Make("nothing following final escape in " + quote(s));
        return r;
      }
      b = s[i];
    }
    r.text += b;
  }
  r.offset = i;
  return r;
}

std::pair<Args, base::Error> parsePluginOptions(std::string_view s) {
  Args args;
  size_t pos = 0;
  // Traced on "a=1;b;a=2": pos goes 0, 4, 6, and the result is a = [1, 2], b = [1]. One trailing
  // ";" is accepted, but a leading or doubled one leaves an empty key and fails the whole string.
  while (pos < s.size()) {
    UnescapedScan key = indexUnescaped(s.substr(pos), "=;");
    if (key.err) return {Args{}, key.err};
    if (key.text.empty()) return {Args{}, base::Error::Make("empty key in " + quote(""))};
    pos += key.offset;
    if (pos < s.size() && s[pos] == '=') {
      pos++;
      // Only ";" ends a value, so a further "=" belongs to it: "k=a=b" stores "a=b". A "k=" at the
      // end stores an empty value.
      UnescapedScan value = indexUnescaped(s.substr(pos), ";");
      if (value.err) return {Args{}, value.err};
      args.Add(key.text, value.text);
      // Steps over the ";" as well. After the last value pos may be one past s.size(), which the
      // loop condition tolerates.
      pos += value.offset + 1;
    } else {
      args.Add(key.text, "1");
      pos++;
    }
  }
  return {args, {}};
}

bool isIPv6(const std::string& host) {
  in6_addr a6;
  return host.find(':') != std::string::npos && inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string joinHostPort(const std::string& host, const std::string& port) {
  // The brackets keep the port apart from the colons of an IPv6 address: "::1" and "80" give
  // "[::1]:80".
  return isIPv6(host) ? "[" + host + "]:" + port : host + ":" + port;
}

}  // namespace

std::pair<Args, base::Error> parseEnv() {
  Args args;
  const std::string remoteHost = env("LM_REMOTE_HOST"), remotePort = env("LM_REMOTE_PORT");
  const std::string localHost = env("LM_LOCAL_HOST"), localPort = env("LM_LOCAL_PORT");
  // Without these three the result is empty and carries no error, so a caller can tell this case
  // by Empty().
  if (remoteHost.empty() || remotePort.empty() || localHost.empty()) return {args, {}};
  args.Add("remoteaddr", joinHostPort(remoteHost, remotePort));
  args.Add("localaddr", joinHostPort(localHost, localPort));

  const std::string options = env("LM_PLUGIN_OPTIONS");
  if (options.empty()) return {args, {}};
  auto [parsed, err] = parsePluginOptions(options);
  if (err) return {Args{}, err};
  // Set rather than Add: Get returns the first value, so an appended "remoteaddr" option would
  // lose to the address from the environment.
  for (const auto& [key, values] : parsed.All()) args.Set(key, values);
  return {args, {}};
}

void applyArgs(Config& c, const Args& args) {
  for (const tunnel::Option& o : tunnel::options()) {
    if (o.pluginKey == nullptr) continue;
    // A value that does not convert leaves the field as it was.
    if (auto [v, ok] = args.Get(o.pluginKey); ok) tunnel::storeText(c, o, v);
  }
}

}  // namespace client
