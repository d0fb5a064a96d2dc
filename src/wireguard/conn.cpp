/*
 * Defines the transport's shared error values and formats an address with inet_ntop, the v4 flag
 * choosing the family.
 */
#include "wireguard/conn.h"

#include <arpa/inet.h>

namespace oxa::wireguard {

const base::Error ErrNetClosed = base::Error::New("use of closed network connection");
const base::Error ErrTemporary = base::Error::New("temporary");

std::string IPAddr::String() const {
    char s[INET6_ADDRSTRLEN] = {};
    inet_ntop(v4 ? AF_INET : AF_INET6, bytes.data(), s, sizeof s);
    return s;
}

} // namespace oxa::wireguard
