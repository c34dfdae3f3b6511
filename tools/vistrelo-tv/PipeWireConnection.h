#pragma once

// A connection to the user's PipeWire daemon with a thread loop of its own, for the virtual
// camera's nodes. The daemon is found as every PipeWire client finds it:
// PIPEWIRE_REMOTE (default "pipewire-0") in PIPEWIRE_RUNTIME_DIR, else XDG_RUNTIME_DIR.
//
// Threading: the loop's thread runs the streams' events with the loop's lock held; any other
// thread takes the lock (Lock) around calls into PipeWire and around what it shares with them.

#include <memory>
#include <string>

struct pw_thread_loop;
struct pw_context;
struct pw_core;

namespace vistrelo::tv {

class PipeWireConnection {
  public:
    // Null with `error` saying why (no daemon, no runtime directory).
    static std::unique_ptr<PipeWireConnection> open(std::string& error);
    // Stops the loop's thread first: the streams made on this connection must be destroyed
    // after stop() and before this.
    ~PipeWireConnection();
    PipeWireConnection(const PipeWireConnection&) = delete;
    PipeWireConnection& operator=(const PipeWireConnection&) = delete;

    pw_core* core() const { return _core; }
    // Ends the loop's thread (no event runs after it); called by the destructor too.
    void stop();

    class Lock {
      public:
        explicit Lock(const PipeWireConnection& connection);
        ~Lock();
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

      private:
        pw_thread_loop* _loop;
    };

  private:
    PipeWireConnection() = default;
    pw_thread_loop* _loop = nullptr;
    pw_context* _context = nullptr;
    pw_core* _core = nullptr;
    bool _running = false;
};

// A node name from a camera's: "vistrelo." and the name in the characters node names keep
// (letters, digits, . _ -; the rest becomes '-').
std::string pipeWireNodeName(const std::string& camera);

}  // namespace vistrelo::tv
