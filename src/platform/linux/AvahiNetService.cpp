/*
 * Advertises a network service through the Avahi daemon and reports the outcome to a delegate.
 * publish() creates a client; once the daemon is running, the client callback fills an entry group
 * with the name, type, port and TXT data and commits it, and the group callback later tells
 * whether the name was established, collided or failed. A collision picks another name and
 * registers again. Reports pass through the callback queue, so the delegate is not called from
 * inside an Avahi callback. stop() ends the poll thread before it frees the Avahi objects, and
 * publish() may follow it again.
 */
#include "platform/linux/AvahiNetService.h"

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>

#include <atomic>
#include <mutex>

#include "platform/Log.h"

namespace vistrelo::platform::linux_backend {
namespace {

// What a person can do without the daemon; the advertisement follows once it runs.
constexpr const char* kNoDaemonAdvice =
    " (avahi-daemon is not running or the system bus is not reachable): receivers cannot find "
    "this camera by name until it runs (sudo systemctl start avahi-daemon), but can connect to "
    "HOST:PORT meanwhile; the camera is advertised as soon as the daemon starts";

// "_Vistrelo._tcp." -> "_Vistrelo._tcp"; Avahi takes names without the root dot.
std::string withoutTrailingDot(const std::string& name) {
    if (!name.empty() && name.back() == '.') return name.substr(0, name.size() - 1);
    return name;
}

// Splits DNS TXT data, where each string follows a byte with its length: the bytes 3 'a' '=' '1'
// give the one entry "a=1". The caller frees the list; empty input gives a null list, which Avahi
// takes as an empty one.
AvahiStringList* toStringList(const std::vector<uint8_t>& txt) {
    AvahiStringList* list = nullptr;
    size_t i = 0;
    while (i < txt.size()) {
        const size_t length = txt[i];
        // A length that runs past the end stops the parse and keeps the entries before it: with 5
        // bytes in all, a first byte of 5 would need 6.
        if (i + 1 + length > txt.size()) break;
        list = avahi_string_list_add_arbitrary(list, txt.data() + i + 1, length);
        i += 1 + length;
    }
    // Avahi adds each entry at the head, so the list is reversed to restore the original order.
    return avahi_string_list_reverse(list);
}

// One publication, with its own Avahi client on its own threaded poll.
// Threading: Avahi callbacks run on the poll thread with the poll lock held; public methods
// take the poll lock. Delegate callbacks are handed to the callback queue. Fields below are
// guarded by the poll lock, except where noted.
class AvahiNetService final : public NetService {
  public:
    AvahiNetService(std::string domain, std::string type, std::string name, int port,
                    std::shared_ptr<SerialQueue> queue)
        : domain_(std::move(domain)),
          type_(std::move(type)),
          requestedName_(std::move(name)),
          port_(port),
          queue_(std::move(queue)) {
        poll_ = avahi_threaded_poll_new();
    }

    // The flag is cleared first so that reports still queued see it, and the poll is freed last
    // because the client and group that stop() frees depend on it.
    ~AvahiNetService() override {
        *alive_ = false;
        stop();
        if (poll_) avahi_threaded_poll_free(poll_);
    }

    void setDelegate(std::weak_ptr<NetServiceDelegate> delegate) override {
        std::lock_guard lock(delegateMutex_);
        delegate_ = std::move(delegate);
    }

    void publish() override {
        if (!poll_) {
            reportFailure("cannot create the Avahi poll");
            return;
        }
        // A repeated call while running does nothing, so one client exists at a time; stop()
        // clears the flag.
        if (started_) return;
        started_ = true;
        int error = 0;
        // First try without waiting, so that a missing daemon is reported at once.
        client_ = avahi_client_new(avahi_threaded_poll_get(poll_), AvahiClientFlags(0),
                                   &AvahiNetService::onClientState, this, &error);
        if (!client_) {
            reportFailure(std::string("Avahi: ") + avahi_strerror(error) +
                          (error == AVAHI_ERR_NO_DAEMON ? kNoDaemonAdvice : ""));
            // Then wait for the daemon to come up and publish when it does.
            client_ = avahi_client_new(avahi_threaded_poll_get(poll_), AVAHI_CLIENT_NO_FAIL,
                                       &AvahiNetService::onClientState, this, &error);
        }
        // The thread starts only after the client exists. Avahi calls the client callback from
        // within avahi_client_new, so addService may already have run on the caller's thread,
        // before client_ was assigned; the callbacks therefore use the client they are handed.
        avahi_threaded_poll_start(poll_);
    }

    bool setTXTRecordData(const std::vector<uint8_t>& txt) override {
        if (!poll_) return false;
        lockPoll();
        txt_ = txt;
        bool ok = true;
        // Without a filled group there is nothing to update: the data stays in txt_ and addService
        // picks it up, and the call returns true.
        if (group_ && !avahi_entry_group_is_empty(group_)) {
            AvahiStringList* list = toStringList(txt_);
            ok = avahi_entry_group_update_service_txt_strlst(
                     group_, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0),
                     publishedName_.c_str(), avahiType().c_str(), avahiDomain(), list) >= 0;
            avahi_string_list_free(list);
        }
        unlockPoll();
        return ok;
    }

    void stop() override {
        if (!poll_ || !started_) return;
        // This waits for the poll thread to end, so it must not be called from that thread or with
        // the poll lock held. Afterwards no callback can run, and the objects are freed without
        // the lock.
        avahi_threaded_poll_stop(poll_);
        // The group goes before the client, because freeing a client also frees its groups and
        // would leave group_ dangling.
        if (group_) avahi_entry_group_free(group_);
        group_ = nullptr;
        if (client_) avahi_client_free(client_);
        client_ = nullptr;
        started_ = false;
    }

    std::string domain() const override { return domain_; }
    std::string type() const override { return type_; }
    // Gives the name in use, which differs from the requested one after a collision. It takes its
    // own mutex, so it does not wait for the poll lock.
    std::string name() const override {
        std::lock_guard lock(nameMutex_);
        return publishedName_.empty() ? requestedName_ : publishedName_;
    }
    int port() const override { return port_; }

  private:
    // Public methods run on other threads than the poll's; Avahi wants its lock around calls.
    void lockPoll() {
        // While not started there is no poll thread to exclude, so no lock is taken.
        if (started_) avahi_threaded_poll_lock(poll_);
    }
    void unlockPoll() {
        if (started_) avahi_threaded_poll_unlock(poll_);
    }

    std::string avahiType() const { return withoutTrailingDot(type_); }
    // Null makes Avahi use its default domain. The pointer otherwise refers to domain_, which is
    // const and lives as long as the service.
    const char* avahiDomain() const {
        return domain_.empty() || domain_ == "local." ? nullptr : domain_.c_str();
    }

    static void onClientState(AvahiClient* client, AvahiClientState state, void* userdata) {
        static_cast<AvahiNetService*>(userdata)->clientState(client, state);
    }

    static void onGroupState(AvahiEntryGroup* group, AvahiEntryGroupState state, void* userdata) {
        static_cast<AvahiNetService*>(userdata)->groupState(group, state);
    }

    // Poll thread.
    void clientState(AvahiClient* client, AvahiClientState state) {
        switch (state) {
            case AVAHI_CLIENT_S_RUNNING:
                if (!group_) addService(client);
                break;
            case AVAHI_CLIENT_S_COLLISION:
            case AVAHI_CLIENT_S_REGISTERING:
                if (group_) avahi_entry_group_reset(group_);
                break;
            case AVAHI_CLIENT_FAILURE:
                reportFailure(std::string("Avahi: ") + avahi_strerror(avahi_client_errno(client)));
                break;
            case AVAHI_CLIENT_CONNECTING:
                break;
        }
    }

    // Poll thread.
    void addService(AvahiClient* client) {
        // The name is chosen only once, so one changed by a collision is kept on later calls, even
        // after stop() and a new publish().
        if (publishedName_.empty()) {
            const char* host = avahi_client_get_host_name(client);
            std::lock_guard lock(nameMutex_);
            publishedName_ = requestedName_.empty() ? (host ? host : "vistrelo") : requestedName_;
        }
        if (!group_) group_ = avahi_entry_group_new(client, &AvahiNetService::onGroupState, this);
        if (!group_) {
            reportFailure(std::string("Avahi: ") + avahi_strerror(avahi_client_errno(client)));
            return;
        }
        AvahiStringList* list = toStringList(txt_);
        int result = avahi_entry_group_add_service_strlst(
            group_, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0),
            publishedName_.c_str(), avahiType().c_str(), avahiDomain(), nullptr,
            static_cast<uint16_t>(port_), list);
        avahi_string_list_free(list);
        // The name is already taken on this host, which Avahi reports at once; collisions with
        // other hosts arrive in groupState. The retry reuses the same group and repeats until a
        // name is accepted or another error occurs.
        if (result == AVAHI_ERR_COLLISION) {
            renameAfterCollision();
            addService(client);
            return;
        }
        // Commit only starts the registration; success is reported later, when the group becomes
        // established. A failed add skips the commit and falls through to the report.
        if (result >= 0) result = avahi_entry_group_commit(group_);
        if (result < 0) reportFailure(std::string("Avahi: ") + avahi_strerror(result));
    }

    // Avahi derives the next candidate from the current name, for example "Cam" and then "Cam #2".
    // The string it returns is allocated by Avahi, hence avahi_free.
    void renameAfterCollision() {
        char* alternative = avahi_alternative_service_name(publishedName_.c_str());
        std::lock_guard lock(nameMutex_);
        publishedName_ = alternative;
        avahi_free(alternative);
    }

    // Poll thread.
    void groupState(AvahiEntryGroup* group, AvahiEntryGroupState state) {
        switch (state) {
            case AVAHI_ENTRY_GROUP_ESTABLISHED:
                report([](NetServiceDelegate& d, NetService& s) { d.netServiceDidPublish(s); });
                break;
            case AVAHI_ENTRY_GROUP_COLLISION:
                renameAfterCollision();
                // The reset withdraws the old entry so that the same group can take the new name.
                // The group is not freed, as this runs inside its own callback.
                avahi_entry_group_reset(group);
                addService(avahi_entry_group_get_client(group));
                break;
            case AVAHI_ENTRY_GROUP_FAILURE:
                reportFailure(std::string("Avahi: ") + avahi_strerror(avahi_client_errno(
                                                           avahi_entry_group_get_client(group))));
                break;
            // The remaining states are steps on the way to one of the outcomes above and need no
            // action.
            default:
                break;
        }
    }

    void reportFailure(const std::string& error) {
        // The text is captured by value, because the task runs after the caller's string may be
        // gone.
        report(
            [error](NetServiceDelegate& d, NetService& s) { d.netServiceDidNotPublish(s, error); });
    }

    template <typename Call>
    void report(Call call) {
        std::weak_ptr<NetServiceDelegate> delegate;
        {
            // The lock covers only the copy of the weak pointer; it is not held while the delegate
            // runs.
            std::lock_guard lock(delegateMutex_);
            delegate = delegate_;
        }
        // The service may be gone by the time the task runs; the delegate decides through its
        // own weak reference, and the service pointer is only used while the delegate holds
        // the service (it owns it).
        queue_->async([delegate, call, self = this, alive = alive_]() {
            // `self` is a plain pointer and must not be used before this check. The flag is held
            // through its own shared pointer, so it can be read even after the service is gone.
            if (!*alive) return;
            // A delegate that has gone away, or was never set, drops the report.
            if (auto strong = delegate.lock()) call(*strong, *self);
        });
    }

    const std::string domain_;
    const std::string type_;
    const std::string requestedName_;
    const int port_;
    std::shared_ptr<SerialQueue> queue_;
    AvahiThreadedPoll* poll_ = nullptr;
    AvahiClient* client_ = nullptr;
    AvahiEntryGroup* group_ = nullptr;
    // Kept in wire form and converted on each registration, so a registration under a new name
    // carries the latest data.
    std::vector<uint8_t> txt_;
    bool started_ = false;
    mutable std::mutex nameMutex_;
    std::string publishedName_;  // guarded by nameMutex_
    std::mutex delegateMutex_;
    std::weak_ptr<NetServiceDelegate> delegate_;  // guarded by delegateMutex_

  public:
    // Cleared when the service is destroyed, so that queued reports are dropped.
    std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
};

class AvahiNetServiceFactory final : public NetServiceFactory {
  public:
    std::unique_ptr<NetService> makeService(const std::string& domain, const std::string& type,
                                            const std::string& name, int port,
                                            std::shared_ptr<SerialQueue> queue) override {
        return std::make_unique<AvahiNetService>(domain, type, name, port, std::move(queue));
    }
};

}  // namespace

std::shared_ptr<NetServiceFactory> makeAvahiNetServiceFactory() {
    return std::make_shared<AvahiNetServiceFactory>();
}

}  // namespace vistrelo::platform::linux_backend
