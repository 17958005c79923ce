// orvane-server's settings: the record both programs share. The options the server takes
// are the rows of the settings table that carry a server default (tunnel/settings.cpp).
#pragma once

#include "tunnel/settings.h"

namespace server {

using Config = tunnel::Settings;

}  // namespace server
