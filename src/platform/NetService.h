#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/SerialQueue.h"

namespace vistrelo::platform {

class NetService;

// Callbacks of a DNS-SD publication, run on the queue the service was made with.
class NetServiceDelegate {
  public:
    virtual ~NetServiceDelegate() = default;
    virtual void netServiceDidPublish(NetService& service) = 0;
    virtual void netServiceDidNotPublish(NetService& service, const std::string& error) = 0;
};

// One DNS-SD service publication. The empty name publishes under the machine's own name;
// name() answers the name actually published once the publication succeeded.
class NetService {
  public:
    virtual ~NetService() = default;
    virtual void setDelegate(std::weak_ptr<NetServiceDelegate> delegate) = 0;
    virtual void publish() = 0;
    // Sets the TXT record (bytes as dataFromTXTRecordDictionary builds them); may come after
    // publish().
    virtual bool setTXTRecordData(const std::vector<uint8_t>& txt) = 0;
    // Withdraws the publication. No callback follows.
    virtual void stop() = 0;

    virtual std::string domain() const = 0;
    virtual std::string type() const = 0;
    virtual std::string name() const = 0;
    virtual int port() const = 0;

    // RFC 6763 TXT record: each entry "key=value" preceded by its length byte, sorted by key.
    // Entries longer than 255 bytes are left out.
    static std::vector<uint8_t> dataFromTXTRecordDictionary(
        const std::map<std::string, std::string>& entries);
};

class NetServiceFactory {
  public:
    virtual ~NetServiceFactory() = default;
    virtual std::unique_ptr<NetService> makeService(const std::string& domain,
                                                    const std::string& type,
                                                    const std::string& name, int port,
                                                    std::shared_ptr<SerialQueue> callbackQueue) = 0;
};

}  // namespace vistrelo::platform
