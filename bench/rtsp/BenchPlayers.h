#pragma once

// Players for the whole-program RTSP benchmarks: a plain RTSP client that sets up the video
// track of a server over UDP or over the RTSP connection (interleaved, RFC 2326 10.12), plays
// it, and counts what arrives: RTP packets, the ones missing by sequence number, whole
// pictures, and when the first complete, decodable IDR picture came. Many players are driven
// by one thread (Players::run), so that the measured servers' CPU is theirs alone.
//
// Threading: a Player is set up on the caller's thread, then read and written only by the
// thread in Players::run; its counters are read after that thread has stopped, or as atomics.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vistrelo::bench {

using BenchClock = std::chrono::steady_clock;

struct ParsedUrl {
    std::string host;
    uint16_t port = 554;
};

inline ParsedUrl parseUrl(const std::string& url) {
    ParsedUrl out;
    std::string rest = url.substr(url.find("://") + 3);
    rest = rest.substr(0, rest.find('/'));
    const size_t colon = rest.find(':');
    out.host = rest.substr(0, colon);
    if (colon != std::string::npos)
        out.port = static_cast<uint16_t>(std::stoi(rest.substr(colon + 1)));
    return out;
}

inline std::string headerOf(const std::string& response, const std::string& name) {
    size_t at = 0;
    while ((at = response.find("\r\n", at)) != std::string::npos) {
        at += 2;
        if (strncasecmp(response.c_str() + at, name.c_str(), name.size()) == 0 &&
            response[at + name.size()] == ':') {
            size_t start = at + name.size() + 1;
            while (start < response.size() && response[start] == ' ') ++start;
            return response.substr(start, response.find("\r\n", start) - start);
        }
    }
    return {};
}

// One RTSP player of the video track.
class Player {
  public:
    // Counters, read after the run (or as they grow, atomically).
    std::atomic<long long> packets{0};   // RTP packets of the video track
    std::atomic<long long> lost{0};      // missing by sequence number
    std::atomic<long long> pictures{0};  // marker bits
    std::atomic<long long> bytes{0};
    std::atomic<long long> delimiters{0};   // packets of an access unit delimiter alone
    std::atomic<long long> keyPictures{0};  // first slices of IDR pictures
    // When the first complete, decodable IDR picture's last packet came (steady clock, ns);
    // 0 until then.
    std::atomic<int64_t> firstIdrAt{0};
    BenchClock::time_point playSent;
    // The text of the first x264 options SEI seen; read once firstIdrAt is set.
    std::string sei;
    std::atomic<bool> seiSeen{false};

    // Seconds from sending PLAY to the first complete IDR picture; negative before it.
    double playToIdr() const {
        const int64_t at = firstIdrAt.load();
        if (at == 0) return -1;
        return std::chrono::duration<double>(BenchClock::time_point(BenchClock::duration(at)) -
                                             playSent)
            .count();
    }

    Player(std::string url, bool tcp) : url_(std::move(url)), tcp_(tcp) {}
    ~Player() {
        for (int fd : {control_, rtp_, rtcp_})
            if (fd >= 0) ::close(fd);
    }

    // DESCRIBE, SETUP of the video track, PLAY. False with `error` on any failure.
    bool start(std::string& error) {
        const ParsedUrl where = parseUrl(url_);
        control_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(where.port);
        ::inet_pton(AF_INET, where.host.c_str(), &addr.sin_addr);
        if (::connect(control_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            error = "connect";
            return false;
        }
        const int one = 1;
        ::setsockopt(control_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (tcp_) {
            // A player that keeps up: the kernel buffers as much as a few frames.
            const int big = 4 << 20;
            ::setsockopt(control_, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
        }
        auto describe = request("DESCRIBE", url_, "Accept: application/sdp\r\n");
        if (!describe || describe->find(" 200 ") == std::string::npos) {
            error = "DESCRIBE: " + describe.value_or("no answer").substr(0, 40);
            return false;
        }
        const std::string sdp = describe->substr(describe->find("\r\n\r\n") + 4);
        haveParameterSets_ = sdp.find("sprop-parameter-sets=") != std::string::npos;
        const std::string control = videoControl(sdp);
        std::string base = headerOf(*describe, "Content-Base");
        if (base.empty()) base = url_;
        if (base.back() != '/') base += '/';
        const std::string trackUrl = control.rfind("rtsp://", 0) == 0 ? control
                                     : control == "*"                 ? url_
                                                                      : base + control;
        std::string transport;
        if (tcp_) {
            transport = "RTP/AVP/TCP;unicast;interleaved=0-1";
        } else {
            rtp_ = udpSocket(rtpPort_);
            rtcp_ = udpSocket(rtcpPort_);
            transport = "RTP/AVP;unicast;client_port=" + std::to_string(rtpPort_) + "-" +
                        std::to_string(rtcpPort_);
        }
        auto setup = request("SETUP", trackUrl, "Transport: " + transport + "\r\n");
        if (!setup || setup->find(" 200 ") == std::string::npos) {
            error = "SETUP: " + setup.value_or("no answer").substr(0, 40);
            return false;
        }
        session_ = headerOf(*setup, "Session");
        session_ = session_.substr(0, session_.find(';'));
        playSent = BenchClock::now();
        sendRequest("PLAY", url_, "Session: " + session_ + "\r\nRange: npt=0.000-\r\n");
        if (!tcp_) {
            // Over UDP the answer is read here; over TCP it arrives among the media frames.
            auto play = readResponse(std::chrono::seconds(10));
            if (!play || play->find(" 200 ") == std::string::npos) {
                error = "PLAY: " + play.value_or("no answer").substr(0, 40);
                return false;
            }
        }
        ::fcntl(control_, F_SETFL, O_NONBLOCK);
        if (rtp_ >= 0) ::fcntl(rtp_, F_SETFL, O_NONBLOCK);
        return true;
    }

    // The sockets to wait on: the control connection (TCP media too), and the RTP socket.
    int controlFd() const { return control_; }
    int rtpFd() const { return rtp_; }

    // Reads what is there on `fd`; answers false when the server closed the connection.
    bool onReadable(int fd) {
        if (fd == rtp_) {
            uint8_t buf[2048];
            for (;;) {
                const ssize_t n = ::recv(rtp_, buf, sizeof buf, 0);
                if (n <= 0) return true;
                onRtp(buf, static_cast<size_t>(n));
            }
        }
        char buf[65536];
        for (;;) {
            const ssize_t n = ::recv(control_, buf, sizeof buf, 0);
            if (n == 0) return false;
            if (n < 0) break;
            pending_.append(buf, static_cast<size_t>(n));
        }
        parseInterleaved();
        return true;
    }

    void keepAlive() { sendRequest("GET_PARAMETER", url_, "Session: " + session_ + "\r\n"); }
    void teardown() { sendRequest("TEARDOWN", url_, "Session: " + session_ + "\r\n"); }

  private:
    static int udpSocket(uint16_t& port) {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const int big = 4 << 20;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        socklen_t len = sizeof addr;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
        port = ntohs(addr.sin_port);
        return fd;
    }

    // The a=control of the first m=video section.
    static std::string videoControl(const std::string& sdp) {
        const size_t video = sdp.find("m=video");
        if (video == std::string::npos) return "*";
        const size_t next = sdp.find("\nm=", video + 1);
        const size_t control = sdp.find("a=control:", video);
        if (control == std::string::npos || control > next) return "*";
        const size_t start = control + 10;
        return sdp.substr(start, sdp.find_first_of("\r\n", start) - start);
    }

    void sendRequest(const std::string& method, const std::string& url, const std::string& extra) {
        const std::string text = method + " " + url +
                                 " RTSP/1.0\r\nCSeq: " + std::to_string(++cseq_) +
                                 "\r\nUser-Agent: vistrelo-bench\r\n" + extra + "\r\n";
        ::send(control_, text.data(), text.size(), MSG_NOSIGNAL);
    }
    std::optional<std::string> request(const std::string& method, const std::string& url,
                                       const std::string& extra) {
        sendRequest(method, url, extra);
        return readResponse(std::chrono::seconds(10));
    }
    // A whole response (head and Content-Length body), blocking; before PLAY only.
    std::optional<std::string> readResponse(std::chrono::milliseconds timeout) {
        const auto deadline = BenchClock::now() + timeout;
        for (;;) {
            const size_t end = pending_.find("\r\n\r\n");
            if (end != std::string::npos) {
                const std::string head = pending_.substr(0, end + 4);
                const std::string length = headerOf(head, "Content-Length");
                const size_t total = end + 4 + (length.empty() ? 0 : std::stoul(length));
                if (pending_.size() >= total) {
                    std::string out = pending_.substr(0, total);
                    pending_.erase(0, total);
                    return out;
                }
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - BenchClock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd p{control_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char buf[4096];
            const ssize_t n = ::recv(control_, buf, sizeof buf, 0);
            if (n <= 0) return std::nullopt;
            pending_.append(buf, static_cast<size_t>(n));
        }
    }

    // "$", channel, 16-bit length, then the packet; RTSP answers (to PLAY, keep-alives) between.
    void parseInterleaved() {
        size_t at = 0;
        while (at < pending_.size()) {
            if (pending_[at] == '$') {
                if (pending_.size() - at < 4) break;
                const auto* p = reinterpret_cast<const uint8_t*>(pending_.data() + at);
                const size_t length = size_t(p[2]) << 8 | p[3];
                if (pending_.size() - at < 4 + length) break;
                if (p[1] == 0) onRtp(p + 4, length);
                at += 4 + length;
            } else {
                const size_t end = pending_.find("\r\n\r\n", at);
                if (end == std::string::npos) break;
                const std::string head = pending_.substr(at, end + 4 - at);
                const std::string length = headerOf(head, "Content-Length");
                const size_t total = end + 4 + (length.empty() ? 0 : std::stoul(length)) - at;
                if (pending_.size() - at < total) break;
                at += total;
            }
        }
        pending_.erase(0, at);
    }

    void onRtp(const uint8_t* p, size_t n) {
        if (n < 13 || (p[0] & 0xC0) != 0x80) return;
        const size_t header = 12 + 4 * size_t(p[0] & 0x0F);
        if (n <= header) return;
        const uint16_t seq = uint16_t(p[2] << 8 | p[3]);
        const uint32_t stamp =
            uint32_t(p[4]) << 24 | uint32_t(p[5]) << 16 | uint32_t(p[6]) << 8 | p[7];
        const bool marker = (p[1] & 0x80) != 0;
        packets.fetch_add(1, std::memory_order_relaxed);
        bytes.fetch_add(static_cast<long long>(n), std::memory_order_relaxed);
        bool gap = false;
        if (haveSeq_) {
            const uint16_t ahead = uint16_t(seq - uint16_t(lastSeq_ + 1));
            if (ahead < 0x8000) {
                lost.fetch_add(ahead, std::memory_order_relaxed);
                gap = ahead != 0;
                lastSeq_ = seq;
            }  // else: late or repeated, not counted again
        } else {
            lastSeq_ = seq;
        }
        if (marker) pictures.fetch_add(1, std::memory_order_relaxed);
        if ((p[header] & 0x1F) == 9) delimiters.fetch_add(1, std::memory_order_relaxed);
        if (firstIdrSlice(p + header, n - header))
            keyPictures.fetch_add(1, std::memory_order_relaxed);
        if (firstIdrAt.load(std::memory_order_relaxed) != 0) {
            haveSeq_ = true;
            return;
        }
        // Following the access unit (pictures share one timestamp) toward a complete IDR.
        const uint8_t* payload = p + header;
        const size_t size = n - header;
        if (!haveSeq_ || stamp != stamp_ || gap) {
            // A new unit is whole from its start if the previous packet ended a picture, or if
            // this is the first packet and it opens a picture (parameter sets, or a first slice).
            unitClean_ = !gap && (haveSeq_ ? lastMarker_ : opensPicture(payload, size));
            unitIdr_ = false;
            stamp_ = stamp;
        }
        haveSeq_ = true;
        scanUnits(payload, size);
        if (marker) {
            if (unitClean_ && unitIdr_ && haveParameterSets_) {
                firstIdrAt = BenchClock::now().time_since_epoch().count();
            }
            unitClean_ = true;
        }
        lastMarker_ = marker;
    }

    // An IDR slice with first_mb_in_slice 0 (its ue(v) code is the single bit 1), alone or as
    // the first fragment of an FU-A.
    static bool firstIdrSlice(const uint8_t* p, size_t n) {
        const int type = p[0] & 0x1F;
        if (type == 5) return n > 1 && (p[1] & 0x80);
        return type == 28 && n > 2 && (p[1] & 0x80) && (p[1] & 0x1F) == 5 && (p[2] & 0x80);
    }

    static bool opensPicture(const uint8_t* p, size_t n) {
        const int type = p[0] & 0x1F;
        if (type == 7 || type == 8 || type == 6 || type == 9) return true;
        if (type == 24) return n > 3 && opensPicture(p + 3, n - 3);
        if ((type == 1 || type == 5) && n > 1) return (p[1] & 0x80) != 0;  // first_mb_in_slice 0
        if (type == 28 && n > 2) return (p[1] & 0x80) && (p[2] & 0x80);    // FU-A start
        return false;
    }

    void onNal(const uint8_t* p, size_t n) {
        const int type = p[0] & 0x1F;
        if (type == 5) unitIdr_ = true;
        if (type == 7) sawSps_ = true;
        if (type == 8 && sawSps_) haveParameterSets_ = true;
        if (type == 6 && sei.empty() && n > 20) {
            // user_data_unregistered: x264 writes its version and options as text.
            const std::string text(reinterpret_cast<const char*>(p), n);
            const size_t options = text.find("options: ");
            if (options != std::string::npos) {
                sei = text.substr(options + 9);
                sei = sei.substr(0, sei.find('\0'));
                seiSeen = true;
            }
        }
    }
    void scanUnits(const uint8_t* p, size_t n) {
        const int type = p[0] & 0x1F;
        if (type >= 1 && type <= 23) {
            onNal(p, n);
        } else if (type == 24) {
            for (size_t at = 1; at + 2 <= n;) {
                const size_t size = size_t(p[at]) << 8 | p[at + 1];
                at += 2;
                if (at + size > n || size == 0) break;
                onNal(p + at, size);
                at += size;
            }
        } else if (type == 28 && n > 2 && (p[1] & 0x80)) {
            if ((p[1] & 0x1F) == 5) unitIdr_ = true;
        }
    }

    const std::string url_;
    const bool tcp_;
    int control_ = -1, rtp_ = -1, rtcp_ = -1;
    uint16_t rtpPort_ = 0, rtcpPort_ = 0;
    int cseq_ = 0;
    std::string session_;
    std::string pending_;
    bool haveSeq_ = false;
    uint16_t lastSeq_ = 0;
    bool lastMarker_ = false;
    uint32_t stamp_ = 0;
    bool unitClean_ = false, unitIdr_ = false;
    bool haveParameterSets_ = false, sawSps_ = false;
};

// Drives players on one thread of its own until stopped.
class Players {
  public:
    ~Players() { stop(); }

    // Starts a player (on the caller's thread) and hands it to the running thread.
    Player* add(const std::string& url, bool tcp, std::string& error) {
        auto player = std::make_unique<Player>(url, tcp);
        if (!player->start(error)) return nullptr;
        Player* raw = player.get();
        epoll_event e{};
        e.events = EPOLLIN;
        e.data.ptr = raw;
        ::epoll_ctl(epoll_, EPOLL_CTL_ADD, raw->controlFd(), &e);
        if (raw->rtpFd() >= 0) {
            // The RTP socket's events carry the player with its low bit set.
            e.data.u64 = reinterpret_cast<uintptr_t>(raw) | 1;
            ::epoll_ctl(epoll_, EPOLL_CTL_ADD, raw->rtpFd(), &e);
        }
        {
            std::lock_guard lock(mutex_);
            players_.push_back(std::move(player));
        }
        if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
        return raw;
    }
    void stop() {
        if (thread_.joinable()) {
            stop_ = true;
            thread_.join();
        }
        for (auto& p : players_) p->teardown();
        players_.clear();
        if (epoll_ >= 0) ::close(epoll_);
        epoll_ = -1;
    }
    // The players; the vector changes only in add(), on the caller's thread.
    const std::vector<std::unique_ptr<Player>>& all() const { return players_; }
    long long closedByServer() const { return closed_.load(); }

  private:
    void run() {
        epoll_event events[64];
        auto nextKeepAlive = BenchClock::now() + std::chrono::seconds(10);
        while (!stop_) {
            const int n = ::epoll_wait(epoll_, events, 64, 50);
            for (int i = 0; i < n; ++i) {
                const uintptr_t tag = events[i].data.u64;
                auto* player = reinterpret_cast<Player*>(tag & ~uintptr_t(1));
                const int fd = (tag & 1) ? player->rtpFd() : player->controlFd();
                if (!player->onReadable(fd)) {
                    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
                    closed_++;
                }
            }
            if (BenchClock::now() > nextKeepAlive) {
                std::lock_guard lock(mutex_);
                for (auto& p : players_) p->keepAlive();
                nextKeepAlive += std::chrono::seconds(10);
            }
        }
    }

    int epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    std::mutex mutex_;
    std::vector<std::unique_ptr<Player>> players_;  // guarded by mutex_ while run() goes
    std::atomic<bool> stop_{false};
    std::atomic<long long> closed_{0};
    std::thread thread_;
};

}  // namespace vistrelo::bench
