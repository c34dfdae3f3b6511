/*
 * Runs ffprobe and ffmpeg through the shell and turns their text into results. probeMedia parses
 * ffprobe's compact lines in one pass, then adds the packet times to the streams they belong to;
 * decodesCleanly judges a full decode by its exit status and its messages. Both build their
 * commands with shellQuote and run them with runCommand, which blocks until the command ends.
 */
#include "support/MediaProbe.h"

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>

namespace vistrelo::testsupport {

std::string shellQuote(const std::string& text) {
    std::string out = "'";
    // Nothing can be escaped inside single quotes, so a quote closes the string, adds an escaped
    // quote and opens it again: it's becomes 'it'\''s'.
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

std::string runCommand(const std::string& command, int* status) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) {
        // -1 stands for no exit status: the shell could not be started or, below, it did not exit
        // normally.
        if (status) *status = -1;
        return out;
    }
    char buffer[4096];
    size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    // Reached only after the output's end, so the command is never cut off while writing. Its
    // standard error is not captured unless the command redirects it.
    const int rc = ::pclose(pipe);
    if (status) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return out;
}

// The first stream of that type, or null. The pointer goes into `streams`, so it is valid only
// while this object lives and the vector is unchanged.
const ProbedStream* ProbedFile::stream(const std::string& codecType) const {
    for (const auto& s : streams)
        if (s.codecType == codecType) return &s;
    return nullptr;
}

std::optional<ProbedFile> probeMedia(const std::string& path, std::string* error) {
    int status = 0;
    // Messages go to a file beside the media, apart from the output parsed below, so that
    // directory must be writable.
    const std::string errFile = path + ".ffprobe-errors";
    const std::string out = runCommand(
        "ffprobe -v error -show_entries "
        "format=format_name:stream=index,codec_name,codec_type,width,height,sample_rate,"
        "channels:packet=stream_index,pts_time,duration_time -of compact " +
            shellQuote(path) + " 2>" + shellQuote(errFile),
        &status);
    // Read and removed before the status is checked, so the file goes away on success as well as
    // on failure.
    const std::string errors =
        runCommand("cat " + shellQuote(errFile) + "; rm -f " + shellQuote(errFile));
    if (status != 0) {
        if (error) *error = errors;
        return std::nullopt;
    }
    ProbedFile file;
    // From ffprobe's stream index to the position in file.streams.
    std::map<int, size_t> byIndex;
    std::vector<std::pair<int, std::pair<double, double>>> packets;  // stream, pts, end
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        // "packet|stream_index=0|pts_time=0.033|duration_time=0.033"
        std::map<std::string, std::string> fields;
        std::istringstream parts(line);
        std::string kind, part;
        std::getline(parts, kind, '|');
        while (std::getline(parts, part, '|')) {
            const auto eq = part.find('=');
            if (eq != std::string::npos) fields[part.substr(0, eq)] = part.substr(eq + 1);
        }
        // A missing field gives 0, and so does text such as "N/A", which atof cannot read.
        auto num = [&](const char* key) {
            auto it = fields.find(key);
            return it == fields.end() ? 0.0 : std::atof(it->second.c_str());
        };
        if (kind == "stream") {
            ProbedStream s;
            s.codecName = fields["codec_name"];
            s.codecType = fields["codec_type"];
            s.width = static_cast<int>(num("width"));
            s.height = static_cast<int>(num("height"));
            s.sampleRate = static_cast<int>(num("sample_rate"));
            s.channels = static_cast<int>(num("channels"));
            byIndex[static_cast<int>(num("index"))] = file.streams.size();
            file.streams.push_back(s);
        } else if (kind == "packet") {
            // A packet without a presentation time would count as time 0 and pull the stream's
            // start back, so it is left out of the packet count too.
            if (fields["pts_time"] == "N/A") continue;
            const double pts = num("pts_time");
            packets.push_back(
                {static_cast<int>(num("stream_index")), {pts, pts + num("duration_time")}});
        } else if (kind == "format") {
            file.formatName = fields["format_name"];
        }
    }
    // ffprobe lists the packets before the streams.
    for (const auto& [index, times] : packets) {
        auto it = byIndex.find(index);
        if (it == byIndex.end()) continue;
        auto& s = file.streams[it->second];
        // Packets come in decoding order, which differs from presentation order when there are
        // B-frames, so the earliest start and latest end are searched for. With times 0, 0.1 and
        // 0.033 the end comes from the second packet. The first packet sets both values outright;
        // otherwise a stream starting at 5 s would keep the default start of 0.
        if (s.packets == 0 || times.first < s.firstTime) s.firstTime = times.first;
        if (s.packets == 0 || times.second > s.endTime) s.endTime = times.second;
        ++s.packets;
    }
    return file;
}

bool decodesCleanly(const std::string& path, std::string* errors) {
    int status = 0;
    const std::string out =
        // The file's own time base for the null output: a camera's frames closer than the
        // guessed frame rate's tick are not an error of the file.
        runCommand(
            "ffmpeg -nostdin -v error -i " + shellQuote(path) + " -enc_time_base -1 -f null - 2>&1",
            &status);
    if (errors) *errors = out;
    // Both are needed: ffmpeg can report damaged frames and still exit with 0. The null format
    // writes no data, so any text in `out` is a message.
    return status == 0 && out.empty();
}

}  // namespace vistrelo::testsupport
