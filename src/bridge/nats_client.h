// The NATS client library (libnats), wrapped: owners for its objects, and its failures as
// pelk::Error with the call that failed, the library's text and JetStream's error code.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nats/nats.h>

#include "bridge/settings.h"
#include "store/error.h"

namespace pelk::bridge {

class NatsError : public Error {
 public:
  NatsError(natsStatus status, jsErrCode code, const std::string& message)
      : Error(Exit::Failure, message), status_(status), code_(code) {}
  natsStatus status() const { return status_; }
  jsErrCode code() const { return code_; }
  // The server refused who we are, or the connection cannot be the TLS it must be: retrying
  // will not help.
  bool retry_cannot_help() const;

 private:
  natsStatus status_;
  jsErrCode code_;
};

// Throws NatsError naming `what` unless `status` is NATS_OK.
void check(natsStatus status, std::string_view what, jsErrCode code = static_cast<jsErrCode>(0));

struct NatsDeleter {
  void operator()(natsConnection* p) const { natsConnection_Destroy(p); }
  void operator()(natsOptions* p) const { natsOptions_Destroy(p); }
  void operator()(jsCtx* p) const { jsCtx_Destroy(p); }
  void operator()(natsSubscription* p) const { natsSubscription_Destroy(p); }
  void operator()(natsMsg* p) const { natsMsg_Destroy(p); }
  void operator()(kvStore* p) const { kvStore_Destroy(p); }
  void operator()(kvEntry* p) const { kvEntry_Destroy(p); }
  void operator()(jsStreamInfo* p) const { jsStreamInfo_Destroy(p); }
  void operator()(jsConsumerInfo* p) const { jsConsumerInfo_Destroy(p); }
  void operator()(jsPubAck* p) const { jsPubAck_Destroy(p); }
};
template <typename T>
using NatsPtr = std::unique_ptr<T, NatsDeleter>;

// What the connection tells as it goes: called on libnats' threads.
struct ConnectionEvents {
  std::function<void(bool connected)> changed = [](bool) {};
  std::function<void(natsStatus status, const std::string& what)> error = [](natsStatus, const std::string&) {};
};

// One connection to the servers of `settings` and its JetStream context. libnats reconnects by
// itself, forever; requests fail at once while it is disconnected.
class Connection {
 public:
  // Throws NatsError when no server could be reached, the server refused the credentials, or it
  // does not offer the TLS that the settings ask for (tls_required_by); nothing is sent to such a
  // server but what TLS begins with.
  Connection(const Settings& settings, ConnectionEvents* events);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  natsConnection* get() const { return nc_.get(); }
  jsCtx* js() const { return js_.get(); }
  // The server connected to now, without credentials; "" while disconnected.
  std::string server() const;
  std::int64_t max_payload() const { return natsConnection_GetMaxPayload(nc_.get()); }

  // Ends a subscription of this connection. libnats 3.4's reading thread can still be handing a
  // message to a subscription that another thread unsubscribes, and then locks it after it was
  // freed (fixed upstream in 3.6). So it is freed only once a round trip to the server shows that
  // thread past it: at once while connected, else when the connection closes.
  void retire(NatsPtr<natsSubscription> subscription);

 private:
  static void on_closed(natsConnection*, void* closure);

  NatsPtr<natsOptions> options_;
  // Set by libnats' last callback of a connection, after which it calls none of ConnectionEvents:
  // the connection waits for it as it goes, so that no callback outlives the events it calls.
  std::mutex closed_mutex_;
  std::condition_variable closed_cv_;
  bool closed_ = false;
  NatsPtr<natsConnection> nc_;
  NatsPtr<jsCtx> js_;
  std::mutex retired_mutex_;
  std::vector<NatsPtr<natsSubscription>> retired_;
};

}  // namespace pelk::bridge
