#include "base/error.h"

#include <cstring>

namespace base {

Error Error::FromErrno(const std::string& context, int errnum) {
  const std::string cause = std::strerror(errnum);
  return context.empty() ? Make(cause) : Make(context + ": " + cause);
}

}  // namespace base
