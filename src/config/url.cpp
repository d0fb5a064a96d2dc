#include "config/url.h"

#include <boost/url/parse.hpp>

namespace oxa::config {

base::Result<boost::urls::url_view> ParseURL(std::string_view text) {
    auto r = boost::urls::parse_uri_reference(text);
    if (!r) return base::Errorf("parse \"{}\": {}", text, r.error().message());
    return *r;
}

std::string_view HostPort(const boost::urls::url_view &u) {
    return u.has_authority() ? std::string_view(u.encoded_host_and_port()) : std::string_view{};
}

} // namespace oxa::config
