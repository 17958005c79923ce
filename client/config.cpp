/*
 * Holds the table that ties setting names to Config members, and loads a JSON file through it.
 * parseJSONConfig reads one object, looks up each key with fieldForKey and lets storeValue check
 * the JSON type against the member's type. Keys without a matching field are skipped, and fields
 * the file doesn't mention keep their values, so the file acts as a layer over what config already
 * holds.
 */
#include "client/config.h"

#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>

namespace client {

// Each row gives the JSON key, the plugin key and the member pointer, whose type later selects the
// conversion. The two keys differ only for Vpn: "vpn" in JSON, "V" in plugin options. The array is
// static, so the span and pointers to its rows stay valid; its size has to be kept in step with
// the rows.
std::span<const ConfigField> configFields() {
  static const std::array<ConfigField, 28> fields = {{
      {"localaddr", "localaddr", &Config::LocalAddr},
      {"remoteaddr", "remoteaddr", &Config::RemoteAddr},
      {"key", "key", &Config::Key},
      {"crypt", "crypt", &Config::Crypt},
      {"mode", "mode", &Config::Mode},
      {"conn", "conn", &Config::Conn},
      {"autoexpire", "autoexpire", &Config::AutoExpire},
      {"scavengettl", "scavengettl", &Config::ScavengeTTL},
      {"mtu", "mtu", &Config::MTU},
      {"sndwnd", "sndwnd", &Config::SndWnd},
      {"rcvwnd", "rcvwnd", &Config::RcvWnd},
      {"datashard", "datashard", &Config::DataShard},
      {"parityshard", "parityshard", &Config::ParityShard},
      {"dscp", "dscp", &Config::DSCP},
      {"nocomp", "nocomp", &Config::NoComp},
      {"acknodelay", "acknodelay", &Config::AckNodelay},
      {"thinrepair", "thinrepair", &Config::ThinRepair},
      {"pacerate", "pacerate", &Config::PaceRate},
      {"nodelay", "nodelay", &Config::NoDelay},
      {"interval", "interval", &Config::Interval},
      {"resend", "resend", &Config::Resend},
      {"nc", "nc", &Config::NoCongestion},
      {"sockbuf", "sockbuf", &Config::SockBuf},
      {"keepalive", "keepalive", &Config::KeepAlive},
      {"log", "log", &Config::Log},
      {"snmplog", "snmplog", &Config::SnmpLog},
      {"snmpperiod", "snmpperiod", &Config::SnmpPeriod},
      {"vpn", "V", &Config::Vpn},
  }};
  return fields;
}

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

const ConfigField* fieldForKey(const std::string& key) {
  // The whole table is searched for an exact name before case is ignored, so an exact match wins
  // wherever it stands. "MTU" finds nothing here and matches "mtu" in the second pass.
  for (const ConfigField& f : configFields()) {
    if (key == f.jsonKey) return &f;
  }
  for (const ConfigField& f : configFields()) {
    if (equalFold(key, f.jsonKey)) return &f;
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
base::Error storeValue(Config& c, const ConfigField& f, const std::string& key, const Json& v) {
  if (v.is_null()) return {};
  if (auto* text = std::get_if<std::string Config::*>(&f.member)) {
    if (!v.is_string()) return typeError(key, "string", v);
    c.**text = v.get<std::string>();
  } else if (auto* num = std::get_if<int64_t Config::*>(&f.member)) {
    // The library keeps non-negative integers as unsigned, so they are range-checked before the
    // cast: 9223372036854775808 is refused, not wrapped to a negative number.
    if (v.is_number_unsigned() && v.get<uint64_t>() <= uint64_t(std::numeric_limits<int64_t>::max())) {
      c.**num = static_cast<int64_t>(v.get<uint64_t>());
    } else if (v.is_number_integer() && !v.is_number_unsigned()) {
      c.**num = v.get<int64_t>();
    } else {
      return typeError(key, "int64", v);
    }
  } else {
    if (!v.is_boolean()) return typeError(key, "bool", v);
    c.*std::get<bool Config::*>(f.member) = v.get<bool>();
  }
  return {};
}

}  // namespace

base::Error parseJSONConfig(Config& config, const std::string& path) {
  std::ifstream in(path);
  if (!in.is_open()) return base::Error::FromErrno("open " + path, errno);
  in >> std::ws;
  // An empty or blank file is reported as an error of its own before the JSON parser sees it.
  if (in.peek() == std::char_traits<char>::eof()) return base::Error::Make("EOF");
  Json doc;
  try {
    // operator>> reads the first JSON value only; whatever follows it is not looked at.
    in >> doc;
  } catch (const Json::exception& e) {
    return base::Error::Make(std::string("json: ") + e.what());
  }
  // A file holding just null is accepted and changes nothing, in line with how a null field is
  // treated.
  if (doc.is_null()) return {};
  if (!doc.is_object()) {
    return base::Error::Make(std::string("json: cannot unmarshal ") + doc.type_name() +
                             " into the configuration object");
  }
  // Entries are taken in the order ordered_json keeps, so with both "mtu" and "MTU" present the
  // later one wins.
  for (const auto& [key, value] : doc.items()) {
    if (const ConfigField* f = fieldForKey(key)) {
      // Stops at the first bad value. Fields stored before it keep their new values, so after an
      // error config may be partly updated.
      if (auto err = storeValue(config, *f, key, value)) return err;
    }
  }
  return {};
}

}  // namespace client
