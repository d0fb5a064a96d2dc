#pragma once
// ICE server strings: scheme "://" [user ":" password "@"] host [":" port]
// ["?transport=" tcp|udp] ["#" tags]. Tag selection is on Config and Peer (config.h).
#include "config/config.h"

#include <boost/url/url_view.hpp>

namespace oxa::config {

// The WebRTC stack's entry for one parsed server string: "scheme:host[:port]" plus a
// tcp/udp transport, with the user information as credentials.
ICEServer ParseICEServer(const boost::urls::url_view &u);

} // namespace oxa::config
