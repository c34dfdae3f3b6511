/*
 * Turns an AVC decoder configuration record, and optionally the parameters of an AAC track, into
 * the SDP text that tells a player what streams there are. The record is split into its NAL units;
 * the first SPS is parsed for the profile and the picture size, while the raw SPS and PPS go into
 * the text as base64. The same two units can also be had as plain bytes. Nothing is kept between
 * calls, so each result depends on the arguments alone.
 */
#include "rtsp/SessionDescription.h"

#include <cstdio>

#include "h264/SeqParamSet.h"
#include "h264/avcCHeader.h"

namespace vistrelo::rtsp {

std::string base64Encode(std::span<const uint8_t> bytes) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Three bytes make four characters and a partial group is padded to a full one, so 4 bytes
    // reserve (4 + 2) / 3 * 4 = 8.
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const uint32_t v =
            (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    // Zero, one or two bytes remain. A single 0x4D becomes 0x4D0000, whose top two sextets are 19
    // and 16, so the output is "TQ==".
    const size_t left = bytes.size() - i;
    if (left == 1) {
        const uint32_t v = uint32_t{bytes[i]} << 16;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += "==";
    } else if (left == 2) {
        const uint32_t v = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

std::vector<std::vector<uint8_t>> parameterSetsOf(std::span<const uint8_t> configRecord) {
    const h264::avcCHeader avcC(configRecord);
    std::vector<std::vector<uint8_t>> units;
    for (const h264::NALUnit* unit : {&avcC.sps(), &avcC.pps()}) {
        // The bytes are copied into the result, which therefore outlives the record parsed here.
        const auto bytes = unit->Bytes();
        if (!bytes.empty()) units.emplace_back(bytes.begin(), bytes.end());
    }
    return units;
}

std::string audioMediaSection(const AudioTrackConfig& audio) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string config;
    // High nibble first, two digits a byte: 0x12 0x10 becomes "1210".
    for (uint8_t b : audio.audioSpecificConfig) {
        config += kHex[b >> 4];
        config += kHex[b & 0xF];
    }
    std::string section = "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 mpeg4-generic/" +
                          std::to_string(audio.sampleRate) + "/" + std::to_string(audio.channels) +
                          "\r\n";
    section +=
        "a=fmtp:97 streamtype=5;profile-level-id=1;mode=AAC-hbr;sizelength=13;indexlength=3;"
        "indexdeltalength=3;config=" +
        config + "\r\n";
    section += "a=control:";
    section += kAudioControl;
    section += "\r\n";
    return section;
}

std::string makeSessionDescription(std::span<const uint8_t> configRecord, int32_t bitrate,
                                   std::string_view localAddress, long version,
                                   const AudioTrackConfig& audio) {
    const h264::avcCHeader avcC(configRecord);
    h264::SeqParamSet sps;
    h264::NALUnit firstSps = avcC.sps();
    sps.ParseSps(firstSps);  // a failed parse leaves what it had reached

    // Room for six digits and the terminator. Profile 66, compatibility 192 and level 30 give
    // "42c01e".
    char profileLevelId[8];
    std::snprintf(profileLevelId, sizeof profileLevelId, "%02x%02x%02x",
                  static_cast<unsigned>(sps.Profile() & 0xFF),
                  static_cast<unsigned>(sps.Compatibility()),
                  static_cast<unsigned>(sps.Level() & 0xFF));
    const std::string spsText = base64Encode(avcC.sps().Bytes());
    const std::string ppsText = base64Encode(avcC.pps().Bytes());

    // Only a dotted address goes into the text.
    std::string address;
    // Other characters are dropped, line breaks among them, so the address cannot start an SDP
    // line of its own.
    for (char c : localAddress) {
        if ((c >= '0' && c <= '9') || c == '.') address += c;
    }

    std::string sdp;
    char line[256];
    std::snprintf(line, sizeof line,
                  "v=0\r\no=- %ld %ld IN IP4 %s\r\ns=Live stream from iOS\r\nc=IN IP4 "
                  "0.0.0.0\r\nt=0 0\r\na=control:*\r\n",
                  version, version, address.c_str());
    sdp += line;
    // The division drops the remainder and 1 is added: 1000000 gives 104 + 1, written as 105.0000.
    // The control name is a string_view, so its length is passed along instead of relying on a
    // terminator.
    std::snprintf(line, sizeof line,
                  "m=video 0 RTP/AVP 96\r\nb=TIAS:%d\r\na=maxprate:%d.0000\r\na=control:%.*s\r\n",
                  bitrate, bitrate / 9600 + 1, static_cast<int>(kVideoControl.size()),
                  kVideoControl.data());
    sdp += line;
    const long long cx = sps.EncodedWidth();
    const long long cy = sps.EncodedHeight();
    std::snprintf(line, sizeof line,
                  "a=rtpmap:96 H264/90000\r\na=mimetype:string;\"video/H264\"\r\na=framesize:96 "
                  "%lld-%lld\r\na=Width:integer;%lld\r\na=Height:integer;%lld\r\n",
                  cx, cy, cx, cy);
    sdp += line;
    sdp += "a=fmtp:96 packetization-mode=1;profile-level-id=";
    sdp += profileLevelId;
    sdp += ";sprop-parameter-sets=";
    sdp += spsText;
    sdp += ',';
    sdp += ppsText;
    sdp += "\r\n";
    // An SDP attribute belongs to the m= line above it, so the audio section has to follow the
    // last video attribute. The default `audio` is not valid() and adds nothing.
    if (audio.valid()) sdp += audioMediaSection(audio);
    return sdp;
}

}  // namespace vistrelo::rtsp
