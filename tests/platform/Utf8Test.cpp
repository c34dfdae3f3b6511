#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/Utf8.h"

namespace vistrelo::platform {
namespace {

TEST(Utf8Test, AcceptsWellFormedTextOnly) {
    struct Case {
        std::string bytes;
        bool valid;
    };
    const std::vector<Case> cases = {
        {"", true},
        {"plain", true},
        {"caf\xc3\xa9", true},
        {"sesame \xc3\xbc", true},
        {"\xe2\x82\xac", true},
        {"\xf0\x9f\x98\x80", true},
        {"\xf4\x8f\xbf\xbf", true},   // U+10FFFF, the last code point
        {"\xc0\xaf", false},          // overlong two-byte form of '/'
        {"\xe0\x80\xaf", false},      // overlong three-byte form
        {"\xed\xa0\x80", false},      // surrogate U+D800
        {"\xf4\x90\x80\x80", false},  // above U+10FFFF
        {"\xe2\x82", false},          // cut short
        {"\xf0\x9f\x98", false},      // cut short
        {"\x80", false},              // continuation byte without a lead
        {"\xc3\x28", false},          // lead followed by a non-continuation byte
        {"\xf8\x88\x80\x80\x80", false},
        {"\xff", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isValidUtf8({reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size()}),
                  c.valid)
            << testing::PrintToString(c.bytes);
    }
}

}  // namespace
}  // namespace vistrelo::platform
