#include "pkg/wgtypes/types.h"

#include <gtest/gtest.h>

using namespace oxa::pkg::wgtypes;

TEST(Key, ParseKeyMessages) {
    struct Case {
        std::string in;
        std::string err;
    } cases[] = {
        {"yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=", ""},
        {"", "wgtypes: incorrect key size: 0"},
        {"AAAAAAAAAAAAAAAAAAAAAA==", "wgtypes: incorrect key size: 16"},
        {"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==", "wgtypes: incorrect key size: 31"},
        {"yAnz5TF-lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=",
         "wgtypes: failed to parse base64-encoded key: illegal base64 data at input byte 7"},
        {"yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk",
         "wgtypes: failed to parse base64-encoded key: illegal base64 data at input byte 40"},
    };
    for (const auto &c : cases) {
        auto k = ParseKey(c.in);
        EXPECT_EQ(k.ok() ? "" : k.err().Text(), c.err) << c.in;
        if (k.ok()) {
            EXPECT_EQ(k->String(), c.in);
        }
    }
}
