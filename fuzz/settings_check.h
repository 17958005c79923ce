// What the parsing targets ask of the start-up check once a parser has handed back settings:
// it passes them, or refuses them with one line that begins with the name of an option the
// program takes, a colon and a blank.
#pragma once

#include <string>

#include "fuzz/fuzz_input.h"
#include "tunnel/settings.h"

namespace fuzz {

inline void checkSettled(tunnel::Settings s, tunnel::Program p) {
  tunnel::settle(s);
  const base::Error err = tunnel::checkSettings(s, p);
  if (!err) return;
  FUZZ_CHECK(err.Text().find('\n') == std::string::npos);
  bool named = false;
  for (const tunnel::Option& o : tunnel::options()) {
    if (o.OfferedBy(p) && err.Text().rfind(std::string(o.name) + ": ", 0) == 0) named = true;
  }
  FUZZ_CHECK(named);
}

}  // namespace fuzz
