#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace vistrelo::h264::testing {

// Writes H.264 syntax elements MSB first; rbsp() adds the stop bit and emulation prevention.
class BitWriter {
  public:
    void bit(uint32_t b) {
        if (bits_ % 8 == 0) {
            bytes_.push_back(0);
        }
        if (b & 1) {
            bytes_.back() |= static_cast<uint8_t>(0x80 >> (bits_ % 8));
        }
        ++bits_;
    }
    void bits(uint64_t value, int n) {
        for (int i = n - 1; i >= 0; --i) {
            bit(static_cast<uint32_t>((value >> i) & 1));
        }
    }
    void ue(uint64_t value) {
        const uint64_t code = value + 1;
        int width = 0;
        while ((code >> width) > 1) {
            ++width;
        }
        bits(0, width);
        bits(code, width + 1);
    }
    void se(int64_t value) {
        ue(value > 0 ? 2 * static_cast<uint64_t>(value) - 1 : 2 * static_cast<uint64_t>(-value));
    }
    // Header byte, then the written bits with rbsp_stop_one_bit, with 03 bytes inserted.
    std::vector<uint8_t> nal(uint8_t header) const {
        BitWriter copy = *this;
        copy.bit(1);
        while (copy.bits_ % 8 != 0) {
            copy.bit(0);
        }
        std::vector<uint8_t> out{header};
        int zeros = 0;
        for (uint8_t b : copy.bytes_) {
            if (zeros >= 2 && b <= 3) {
                out.push_back(3);
                zeros = 0;
            }
            out.push_back(b);
            zeros = b == 0 ? zeros + 1 : 0;
        }
        return out;
    }
    const std::vector<uint8_t>& bytes() const { return bytes_; }

  private:
    std::vector<uint8_t> bytes_;
    size_t bits_ = 0;
};

// Bits given as a string of '0' and '1' (other characters ignored), padded with zero bits.
inline std::vector<uint8_t> bitBytes(const std::string& text) {
    BitWriter w;
    for (char c : text) {
        if (c == '0' || c == '1') {
            w.bit(c == '1');
        }
    }
    return w.bytes();
}

inline std::vector<uint8_t> runCommandBytes(const std::string& command) {
    std::vector<uint8_t> out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return out;
    }
    uint8_t buffer[65536];
    size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        out.insert(out.end(), buffer, buffer + n);
    }
    ::pclose(pipe);
    return out;
}

// Annex B byte stream to NAL units (start codes removed).
inline std::vector<std::vector<uint8_t>> splitAnnexB(const std::vector<uint8_t>& s) {
    std::vector<std::vector<uint8_t>> units;
    auto startCode = [&](size_t at) {
        return at + 3 <= s.size() && s[at] == 0 && s[at + 1] == 0 && s[at + 2] == 1;
    };
    size_t i = 0;
    while (i < s.size() && !startCode(i)) {
        ++i;
    }
    while (i < s.size()) {
        i += 3;
        size_t j = i;
        while (j < s.size() && !startCode(j)) {
            ++j;
        }
        size_t end = j;
        while (j < s.size() && end > i && s[end - 1] == 0) {
            --end;  // the leading zero of the next 4-byte start code
        }
        units.emplace_back(s.begin() + static_cast<std::ptrdiff_t>(i),
                           s.begin() + static_cast<std::ptrdiff_t>(end));
        i = j;
    }
    return units;
}

// x264 output of the ffmpeg command-line tool for a test picture, as NAL units.
inline std::vector<std::vector<uint8_t>> x264Units(const std::string& size, int frames,
                                                   const std::string& options) {
    return splitAnnexB(runCommandBytes("ffmpeg -v error -f lavfi -i testsrc2=s=" + size +
                                       ":r=30 -frames:v " + std::to_string(frames) +
                                       " -c:v libx264 " + options + " -f h264 - 2>/dev/null"));
}

}  // namespace vistrelo::h264::testing
