#pragma once

// Asio plumbing shared by the server and its sessions. Included by their .cpp files only; the
// public headers stay free of Asio.

#include <asio.hpp>
#include <memory>
#include <thread>

namespace vistrelo::rtsp::detail {

// The io_context of one server and the thread that runs it. The server and each of its
// sessions hold it by shared_ptr, so it outlives every socket made on it. Handlers never hold
// it (nor a strong reference to a session), so it is never destroyed on its own thread.
class IoThread {
  public:
    IoThread() : guard_(asio::make_work_guard(io_)) {
        thread_ = std::thread([this] { io_.run(); });
    }
    ~IoThread() {
        guard_.reset();
        io_.stop();
        if (thread_.joinable()) thread_.join();
    }
    IoThread(const IoThread&) = delete;
    IoThread& operator=(const IoThread&) = delete;

    asio::io_context& io() { return io_; }
    bool isCurrent() const { return std::this_thread::get_id() == thread_.get_id(); }

  private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    std::thread thread_;
};

}  // namespace vistrelo::rtsp::detail
