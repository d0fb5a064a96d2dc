#include "config/url.h"

#include <boost/url/parse.hpp>

namespace oxa::config {

base::Result<boost::urls::url_view> ParseURL(std::string_view text) {
    auto r = boost::urls::parse_uri_reference(text);
    if (!r)
        return base::Errorf("parse \"{}\": {}", text, r.error().message());
    if (r->has_authority()) {
        // The parser can stop an authority early (at a port that is not a number) and
        // read the rest as path; the authority must run to the first "/", "?" or "#".
        std::string_view raw = text.substr(text.find("//") + 2);
        raw = raw.substr(0, raw.find_first_of("/?#"));
        if (raw != std::string_view(r->encoded_authority()))
            return base::Errorf("parse \"{}\": invalid port after host", text);
    }
    return *r;
}

std::string_view HostPort(const boost::urls::url_view &u) {
    return u.has_authority() ? std::string_view(u.encoded_host_and_port()) : std::string_view{};
}

} // namespace oxa::config
