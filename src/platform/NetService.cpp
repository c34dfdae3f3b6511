/*
 * Packs a key/value map into TXT record bytes, entry after entry.
 */
#include "platform/NetService.h"

namespace vistrelo::platform {

std::vector<uint8_t> NetService::dataFromTXTRecordDictionary(
    const std::map<std::string, std::string>& entries) {
    std::vector<uint8_t> txt;
    for (const auto& [key, value] : entries) {
        const std::string entry = key + "=" + value;
        // The length must fit one byte. "a" with "bc" gives 4, then a=bc.
        if (key.empty() || entry.size() > 255) continue;
        txt.push_back(static_cast<uint8_t>(entry.size()));
        txt.insert(txt.end(), entry.begin(), entry.end());
    }
    return txt;
}

}  // namespace vistrelo::platform
