/*
 * Gives the tests their inputs and an independent way to check results: scratch directories,
 * synthetic NV12 pictures, whole-file reads and writes, and ffprobe's view of a finished movie.
 * The ffprobe helpers run a shell command, capture its text and parse that into bytes or packet
 * records. Packet records carry an Adler-32 of the payload, which a test can compare with the
 * checksum computed here over its own bytes. Failures to open a file or start a command show up as
 * empty results, not as exceptions.
 */
#pragma once

#include <stdlib.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "h264/H264TestSupport.h"
#include "platform/VideoFrame.h"

namespace vistrelo::filetail::testing {

// A private directory removed at the end of the test.
class TempDir {
  public:
    TempDir() {
        std::string pattern = std::filesystem::temp_directory_path().string() + "/ft-test-XXXXXX";
        // mkdtemp writes the chosen name over the X characters in place, so it needs the mutable
        // buffer, and pattern then holds the real path. On failure path_ is left empty.
        path_ = ::mkdtemp(pattern.data()) ? pattern : std::string();
    }
    ~TempDir() {
        std::error_code ignored;
        // The error_code overload reports file system errors through its argument instead of
        // throwing, which matters inside a destructor.
        std::filesystem::remove_all(path_, ignored);
    }
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

// An NV12 picture with moving content (so the encoder has motion to predict).
struct OwnedFrame {
    std::vector<uint8_t> y;
    std::vector<uint8_t> uv;
    platform::VideoFrame frame;
};

// The picture depends only on the arguments, so a test can rebuild the same frame later for
// comparison.
inline OwnedFrame makeFrame(int width, int height, int index, double time, int noise = 0) {
    OwnedFrame f;
    f.y.resize(static_cast<size_t>(width) * height);
    // The interleaved chroma plane has half the rows, rounded up: a height of 5 gives 3 rows. Each
    // row is width bytes, one U and one V for every two pixels.
    f.uv.resize(static_cast<size_t>(width) * ((height + 1) / 2));
    uint32_t seed = 2166136261u ^ static_cast<uint32_t>(index * 7919);
    for (int r = 0; r < height; ++r) {
        for (int c = 0; c < width; ++c) {
            // Raising index by one shifts this pattern 3 pixels left and 1 up.
            int v = ((c + index * 3) ^ (r + index)) & 0xFF;
            // Adds 90 inside a disc of radius 40 (1600 is 40 squared) centred on column 160 - 4 *
            // index, row 120. At index 10 the centre is column 120, so the disc moves at a
            // different speed from the background.
            v += ((c - 160 + index * 4) * (c - 160 + index * 4) + (r - 120) * (r - 120)) < 1600 ? 90
                                                                                                : 0;
            if (noise > 0) {
                // Unsigned arithmetic wraps by definition, so the noise repeats exactly on every
                // run. The top byte is used because the low bits of such a generator have short
                // periods.
                seed = seed * 1664525u + 1013904223u;
                v += static_cast<int>((seed >> 24) % static_cast<uint32_t>(noise));
            }
            // The cast keeps the low eight bits, so sums past 255 wrap: 200 + 90 is stored as 34.
            f.y[static_cast<size_t>(r) * width + c] = static_cast<uint8_t>(v);
        }
    }
    for (size_t i = 0; i < f.uv.size(); ++i) {
        // i / 2 gives both bytes of a U/V pair the same value, which stays between 128 and 159.
        f.uv[i] = static_cast<uint8_t>(128 + ((i / 2 + static_cast<size_t>(index)) % 32));
    }
    f.frame.width = width;
    f.frame.height = height;
    f.frame.y = f.y;
    f.frame.yStride = width;
    f.frame.uv = f.uv;
    f.frame.uvStride = width;
    f.frame.time = time;
    return f;
}

inline std::string runCommand(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return out;
    }
    char buffer[4096];
    size_t n = 0;
    // Appending by count keeps zero bytes in the output. The loop ends at end of stream or on a
    // read error, and the exit status is not passed on.
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        out.append(buffer, n);
    }
    ::pclose(pipe);
    return out;
}

inline std::vector<uint8_t> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // Stream buffer iterators take raw bytes, whereas formatted extraction would skip whitespace.
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

inline void writeFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

// The "extradata=" hex dump of ffprobe -show_data for the first stream.
inline std::vector<uint8_t> ffprobeExtradata(const std::string& path) {
    const std::string text = runCommand(
        "ffprobe -v error -select_streams v:0 -show_streams -show_data '" + path + "' 2>/dev/null");
    std::vector<uint8_t> bytes;
    std::istringstream lines(text);
    std::string line;
    bool inDump = false;
    while (std::getline(lines, line)) {
        // rfind with position 0 can only match at the start of the line, so this is a prefix test.
        if (line.rfind("extradata=", 0) == 0) {
            inDump = true;
            continue;
        }
        if (!inDump) {
            continue;
        }
        // A dump line has eight offset digits and then a colon. The first line of another shape
        // ends the dump, and the length test keeps both line[8] and the substr at 10 in range.
        if (line.size() < 10 || line[8] != ':') {
            break;
        }
        // "00000000: 0164 000d ffe1 ...  text": hex groups between column 10 and the two spaces.
        const std::string hex = line.substr(10, line.find("  ", 10) - 10);
        std::string digits;
        for (char c : hex) {
            if (std::isxdigit(static_cast<unsigned char>(c))) {
                digits += c;
            }
        }
        // Two digits make one byte: "0164000d" gives 01, 64, 00, 0d. A leftover single digit is
        // ignored.
        for (size_t i = 0; i + 1 < digits.size(); i += 2) {
            bytes.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
        }
    }
    return bytes;
}

struct ProbePacket {
    int64_t pts = 0;
    int64_t dts = 0;
    uint32_t adler = 0;
    bool key = false;
};

// ffprobe's packets of the first video stream in file (decoding) order.
inline std::vector<ProbePacket> ffprobePackets(const std::string& path) {
    const std::string text = runCommand(
        "ffprobe -v error -select_streams v:0 -show_packets -show_data_hash adler32 "
        "-show_entries packet=pts,dts,flags,data_hash -of compact=p=0:nk=0 '" +
        path + "' 2>/dev/null");
    std::vector<ProbePacket> packets;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        ProbePacket p;
        std::istringstream fields(line);
        std::string field;
        // A line such as "pts=512|dts=0|flags=K__" is cut at the bars, then at the first equals
        // sign. Fields without one are skipped, and unknown keys are ignored.
        while (std::getline(fields, field, '|')) {
            const auto eq = field.find('=');
            if (eq == std::string::npos) {
                continue;
            }
            const std::string key = field.substr(0, eq);
            const std::string value = field.substr(eq + 1);
            if (key == "pts") {
                p.pts = std::stoll(value);
            } else if (key == "dts") {
                p.dts = std::stoll(value);
            } else if (key == "flags") {
                p.key = value.find('K') != std::string::npos;
            } else if (key == "data_hash") {
                // The value looks like "adler32:00620062". If there is no colon, npos + 1 wraps to
                // 0 and the whole value is parsed.
                p.adler = static_cast<uint32_t>(
                    std::stoul(value.substr(value.find(':') + 1), nullptr, 16));
            }
        }
        packets.push_back(p);
    }
    return packets;
}

inline uint32_t adler32(const uint8_t* data, size_t n) {
    uint32_t a = 1;
    uint32_t b = 0;
    for (size_t i = 0; i < n; ++i) {
        // Reducing at every byte keeps both sums below 65521, so neither can overflow. Empty input
        // gives 1; the single byte 97 makes both sums 98, hence 0x00620062.
        a = (a + data[i]) % 65521;
        b = (b + a) % 65521;
    }
    return (b << 16) | a;
}

using h264::testing::splitAnnexB;

}  // namespace vistrelo::filetail::testing
