// The machine-readable forms of `vistrelo-tv list`.

#include <gtest/gtest.h>

#include "vistrelo-tv/CameraBrowser.h"
#include "vistrelo-tv/CameraList.h"

namespace vistrelo::tv {
namespace {

// Pins the exact text of the parsable and JSON camera listings, and the rule that picks one camera
// when several share a name. Each escaper is first checked string by string, then through the
// function that prints a whole list, so a failure shows whether the escaping or the layout is at
// fault. Everything runs on literal data, with no network and no state shared between tests.
TEST(CameraList, ParsableFieldsEscapeWhatWouldSplitThem) {
    struct Case {
        std::string text, escaped;
    };
    for (const Case& c : std::vector<Case>{
             {"vm #2", "vm #2"},
             {"tab\there", "tab\\there"},
             {"two\nlines", "two\\nlines"},
             {"cr\rhere", "cr\\rhere"},
             {"back\\slash", "back\\\\slash"},
             {"\\t literally", "\\\\t literally"},
             {"Caméra ☃", "Caméra ☃"},
             {"", ""},
         }) {
        EXPECT_EQ(escapeParsableField(c.text), c.escaped) << c.text;
    }
    // The tab inside the first name must come out as backslash-t, since a real tab separates
    // fields. The second camera's empty device leaves a trailing tab, so its row still has five
    // fields.
    const std::vector<CameraService> cameras = {
        {"vm #2\tx", "vm.local", "127.0.0.1", 5000, "Laptop 1"},
        {"b\\", "b.local", "::1", 1, ""},
    };
    EXPECT_EQ(cameraParsable(cameras),
              "vm #2\\tx\tvm.local\t127.0.0.1\t5000\tLaptop 1\n"
              "b\\\\\tb.local\t::1\t1\t\n");
    EXPECT_EQ(cameraParsable({}), "");
}

TEST(CameraList, JsonStringsAreEscapedAndValidUtf8) {
    struct Case {
        std::string text, json;
    };
    // Each byte that cannot be decoded becomes one U+FFFD (EF BF BD), so the three-byte surrogate
    // yields three of them.
    for (const Case& c : std::vector<Case>{
             {"vm #2", "\"vm #2\""},
             {"say \"hi\"", "\"say \\\"hi\\\"\""},
             {"a\\b", "\"a\\\\b\""},
             {"t\tn\nr\r", "\"t\\tn\\nr\\r\""},
             {std::string("bell\x07", 5), "\"bell\\u0007\""},
             {"Caméra ☃", "\"Caméra ☃\""},
             {"bad\xC3", "\"bad\xEF\xBF\xBD\""},    // a lead byte cut short
             {"bad\xFFx", "\"bad\xEF\xBF\xBDx\""},  // a byte no character starts with
             {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // a surrogate
         }) {
        EXPECT_EQ(jsonString(c.text), c.json) << c.text;
    }
    EXPECT_EQ(cameraJson({}), "[]\n");
    EXPECT_EQ(cameraJson({{"vm #2", "vm.local", "127.0.0.1", 5000, "Laptop"}}),
              "[\n  {\"name\": \"vm #2\", \"host\": \"vm.local\", \"address\": \"127.0.0.1\", "
              "\"port\": 5000, \"device\": \"Laptop\"}\n]\n");
}

TEST(CameraList, ANameThatStandsForSeveralServicesIsTriedInTurn) {
    const std::vector<CameraService> found = {
        {"vm #2", "vm.local", "127.0.0.1", 4000, "laptop"},
        {"vm", "vm.local", "127.0.0.1", 5000, "laptop"},  // the last run, still cached
        {"vm #3", "vm.local", "127.0.0.1", 6000, "laptop"},
        {"vm", "vm.local", "127.0.0.1", 5001, "laptop"},  // the camera now
    };
    std::vector<uint16_t> ports;
    // Attempts count through the matches in list order and wrap: 0 gives 5000, 1 gives 5001, 2
    // gives 5000 again. A stale entry therefore costs one try.
    for (size_t attempt = 0; attempt < 5; ++attempt)
        ports.push_back(pickByName(found, "vm", attempt).value().port);
    EXPECT_EQ(ports, (std::vector<uint16_t>{5000, 5001, 5000, 5001, 5000}));
    // With a single match, a high attempt number still lands on it.
    EXPECT_EQ(pickByName(found, "vm #3", 7).value().port, 6000);
    EXPECT_FALSE(pickByName(found, "vm #4", 0));
    EXPECT_FALSE(pickByName({}, "vm", 0));
}

}  // namespace
}  // namespace vistrelo::tv
