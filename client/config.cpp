#include "client/config.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>

namespace client {

namespace {

using Json = nlohmann::ordered_json;

// Compares byte by byte through tolower. The casts matter: tolower is undefined for negative char
// values other than EOF, which bytes above 0x7F can become.
bool equalFold(const std::string& a, const char* b) {
  size_t n = std::strlen(b);
  if (a.size() != n) return false;
  for (size_t i = 0; i < n; i++) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

// An exact match first, then one without regard to case.
const tunnel::Option* optionForKey(const std::string& key) {
  for (const tunnel::Option& o : tunnel::options()) {
    if (o.jsonKey && key == o.jsonKey) return &o;
  }
  for (const tunnel::Option& o : tunnel::options()) {
    if (o.jsonKey && equalFold(key, o.jsonKey)) return &o;
  }
  return nullptr;
}

base::Error typeError(const std::string& key, const char* want, const Json& v) {
  // For numbers the value itself is shown, such as "number 1.5", as the type name alone would not
  // explain why an int64 field refused it.
  std::string got = v.is_number() ? "number " + v.dump() : v.type_name();
  return base::Error::Make("json: cannot unmarshal " + got + " into field \"" + key + "\" of type " +
                           want);
}

// Stores one JSON value into its field; JSON null leaves the field as it was.
base::Error storeValue(Config& c, const tunnel::Option& o, const std::string& key, const Json& v) {
  if (v.is_null()) return {};
  if (auto* text = std::get_if<std::string Config::*>(&o.field)) {
    if (!v.is_string()) return typeError(key, "string", v);
    c.**text = v.get<std::string>();
  } else if (auto* num = std::get_if<int64_t Config::*>(&o.field)) {
    if (v.is_number_unsigned() && v.get<uint64_t>() <= uint64_t(std::numeric_limits<int64_t>::max())) {
      c.**num = static_cast<int64_t>(v.get<uint64_t>());
    } else if (v.is_number_integer() && !v.is_number_unsigned()) {
      c.**num = v.get<int64_t>();
    } else {
      return typeError(key, "int64", v);
    }
  } else if (auto* flag = std::get_if<bool Config::*>(&o.field)) {
    if (!v.is_boolean()) return typeError(key, "bool", v);
    c.**flag = v.get<bool>();
  }
  return {};
}

}  // namespace

base::Error parseJSONConfig(Config& config, const std::string& path) {
  std::ifstream in(path);
  if (!in.is_open()) return base::Error::FromErrno("open " + path, errno);
  in >> std::ws;
  if (in.peek() == std::char_traits<char>::eof()) return base::Error::Make("EOF");
  Json doc;
  try {
    // operator>> reads the first JSON value only; whatever follows it is not looked at.
    in >> doc;
  } catch (const Json::exception& e) {
    return base::Error::Make(std::string("json: ") + e.what());
  }
  if (doc.is_null()) return {};
  if (!doc.is_object()) {
    return base::Error::Make(std::string("json: cannot unmarshal ") + doc.type_name() +
                             " into the configuration object");
  }
  for (const auto& [key, value] : doc.items()) {
    if (const tunnel::Option* o = optionForKey(key)) {
      if (auto err = storeValue(config, *o, key, value)) return err;
    }
  }
  return {};
}

}  // namespace client
