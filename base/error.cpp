#include "base/error.h"

#include <cstring>
#include <string>

namespace base {

Error Error::FromErrno(const std::string& context, int errnum) {
  // Lower case, as error texts are joined into sentences ("open x: no such file or directory").
  std::string cause = std::strerror(errnum);
  if (!cause.empty() && cause[0] >= 'A' && cause[0] <= 'Z') cause[0] = static_cast<char>(cause[0] - 'A' + 'a');
  return context.empty() ? Make(cause) : Make(context + ": " + cause);
}

}  // namespace base
