// Walks arbitrary bytes as an AAC converter's magic cookie. Beyond staying within the input,
// the walk must hand back bytes of the input itself, and bytes after the configuration must
// not change it (the walk reads forward only).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "capture/AACEncode.h"

namespace {

bool isPartOf(const std::vector<uint8_t>& piece, std::span<const uint8_t> whole) {
    if (piece.size() > whole.size()) {
        return false;
    }
    for (size_t at = 0; at + piece.size() <= whole.size(); ++at) {
        if (std::memcmp(whole.data() + at, piece.data(), piece.size()) == 0) {
            return true;
        }
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> cookie(data, size);
    for (bool skip : {true, false}) {
        const auto config = vistrelo::capture::decoderConfigFromMagicCookie(cookie, skip);
        if (config.empty()) {
            continue;
        }
        if (!isPartOf(config, cookie.subspan(skip ? 4 : 0))) {
            std::abort();
        }
        std::vector<uint8_t> longer(data, data + size);
        longer.insert(longer.end(), {0x05, 0x7F, 0xFF, 0x00});
        if (vistrelo::capture::decoderConfigFromMagicCookie(longer, skip) != config) {
            std::abort();
        }
    }
    return 0;
}
