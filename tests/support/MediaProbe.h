#pragma once

// Reads media files with the real ffprobe and ffmpeg: what streams a file holds, how long each
// one runs by its packets, and whether it decodes without errors.

#include <optional>
#include <string>
#include <vector>

namespace vistrelo::testsupport {

struct ProbedStream {
    std::string codecName;  // "h264", "pcm_s16le"
    std::string codecType;  // "video", "audio"
    int width = 0;
    int height = 0;
    int sampleRate = 0;
    int channels = 0;
    int packets = 0;
    double firstTime = 0;  // first packet's presentation time
    double endTime = 0;    // last packet's presentation time plus its duration
    double duration() const { return endTime - firstTime; }
};

struct ProbedFile {
    std::string formatName;
    std::vector<ProbedStream> streams;
    const ProbedStream* stream(const std::string& codecType) const;
};

// None when ffprobe cannot read the file; `error` then holds its message.
std::optional<ProbedFile> probeMedia(const std::string& path, std::string* error = nullptr);

// Decodes every stream to nowhere; true when ffmpeg reports no error. `errors` gets its
// messages.
bool decodesCleanly(const std::string& path, std::string* errors = nullptr);

// Runs a shell command and returns its standard output (and its exit status in `status`).
std::string runCommand(const std::string& command, int* status = nullptr);

// A shell-quoted argument.
std::string shellQuote(const std::string& text);

}  // namespace vistrelo::testsupport
