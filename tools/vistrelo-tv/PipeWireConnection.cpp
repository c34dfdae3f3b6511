/*
 * Sets up what a PipeWire client needs, each part on top of the one before: thread loop, context,
 * core connection, and last the running thread. Teardown goes the other way round. Streams are
 * made on core(), and their owners call stop() before destroying them.
 */
#include "vistrelo-tv/PipeWireConnection.h"

#include <pipewire/pipewire.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace vistrelo::tv {

namespace {

// The library is set up once per process and never torn down: pw_deinit() while another
// part of the process still uses it is not safe.
void initPipeWireOnce() {
    // The initialisation of a local static runs once even when several threads get here together.
    static const bool done = [] {
        pw_init(nullptr, nullptr);
        return true;
    }();
    (void)done;
}

}  // namespace

std::unique_ptr<PipeWireConnection> PipeWireConnection::open(std::string& error) {
    initPipeWireOnce();
    // From here on each early return destroys a partly built object; the destructor checks each
    // pointer for null.
    std::unique_ptr<PipeWireConnection> c(new PipeWireConnection());
    c->_loop = pw_thread_loop_new("vistrelo-pipewire", nullptr);
    if (!c->_loop) {
        error = std::string("cannot start PipeWire's thread: ") + std::strerror(errno);
        return nullptr;
    }
    c->_context = pw_context_new(pw_thread_loop_get_loop(c->_loop),
                                 pw_properties_new(PW_KEY_APP_NAME, "vistrelo-tv", nullptr), 0);
    if (!c->_context) {
        error = std::string("cannot set up PipeWire: ") + std::strerror(errno);
        return nullptr;
    }
    c->_core = pw_context_connect(c->_context, nullptr, 0);
    if (!c->_core) {
        const char* runtime = std::getenv("PIPEWIRE_RUNTIME_DIR");
        if (!runtime) runtime = std::getenv("XDG_RUNTIME_DIR");
        error = std::string("cannot connect to PipeWire (") + std::strerror(errno) +
                "): is it running? It is looked for in " +
                (runtime ? runtime : "(no runtime directory: set XDG_RUNTIME_DIR)");
        return nullptr;
    }
    // The thread starts last, so nothing above needed the loop's lock.
    if (pw_thread_loop_start(c->_loop) < 0) {
        error = "cannot start PipeWire's thread";
        return nullptr;
    }
    c->_running = true;
    return c;
}

void PipeWireConnection::stop() {
    // Waits for the thread to end, so the caller must not hold a Lock. _running makes a second
    // call harmless, as when an owner stopped the loop before the destructor does.
    if (_running) pw_thread_loop_stop(_loop);
    _running = false;
}

PipeWireConnection::~PipeWireConnection() {
    stop();
    // The loop's thread has ended: what it used can go without its lock.
    if (_core) pw_core_disconnect(_core);
    if (_context) pw_context_destroy(_context);
    // The loop goes last because the context was built on it.
    if (_loop) pw_thread_loop_destroy(_loop);
}

PipeWireConnection::Lock::Lock(const PipeWireConnection& connection) : _loop(connection._loop) {
    pw_thread_loop_lock(_loop);
}

PipeWireConnection::Lock::~Lock() {
    pw_thread_loop_unlock(_loop);
}

std::string pipeWireNodeName(const std::string& camera) {
    std::string name = "vistrelo.";
    for (const char c : camera) {
        // The test is per byte, so a two-byte UTF-8 letter becomes two dashes: "Küche 1" gives
        // "vistrelo.K--che-1".
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                          (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
        name += keep ? c : '-';
    }
    return name;
}

}  // namespace vistrelo::tv
