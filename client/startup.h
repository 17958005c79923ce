// Start-up helpers of the orvane program: the fatal-error exit, the log file and the
// parameter lines.
#pragma once

#include <string>

#include "base/error.h"
#include "client/config.h"

namespace client {

// Does nothing without an error; otherwise logs the error's full text and ends the process
// with exit status 255.
void checkError(const base::Error& err);

// Opens the log file for appending (created 0666) and makes it the logger's sink.
base::Error openLogFile(const std::string& path);

// The listener's address and the resolved parameters, one labelled line each, in their
// fixed order.
void logParameters(const Config& config, const std::string& listenAddr);

}  // namespace client
