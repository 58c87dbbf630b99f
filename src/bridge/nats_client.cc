#include "bridge/nats_client.h"

#include <vector>

#include "bridge/names.h"

namespace pelk::bridge {

bool NatsError::retry_cannot_help() const {
  return status_ == NATS_CONNECTION_AUTH_FAILED || status_ == NATS_NOT_PERMITTED || status_ == NATS_SSL_ERROR ||
         status_ == NATS_SECURE_CONNECTION_WANTED;
}

void check(natsStatus status, std::string_view what, jsErrCode code) {
  if (status == NATS_OK) return;
  std::string message = std::string(what) + ": " + natsStatus_GetText(status);
  // The library's own words say more (the server's reason, the file it could not read).
  if (const char* detail = nats_GetLastError(nullptr);
      detail && *detail && std::string_view(detail) != natsStatus_GetText(status)) {
    message += " (" + std::string(detail) + ")";
  }
  if (code != 0) message += " [JetStream error " + std::to_string(static_cast<int>(code)) + "]";
  throw NatsError(status, code, redact(message));
}

namespace {

void on_disconnected(natsConnection*, void* closure) { static_cast<ConnectionEvents*>(closure)->changed(false); }
void on_reconnected(natsConnection*, void* closure) { static_cast<ConnectionEvents*>(closure)->changed(true); }
void on_error(natsConnection*, natsSubscription*, natsStatus status, void* closure) {
  std::string what = natsStatus_GetText(status);
  if (const char* detail = nats_GetLastError(nullptr); detail && *detail) what += std::string(" (") + detail + ")";
  static_cast<ConnectionEvents*>(closure)->error(status, redact(what));
}

}  // namespace

Connection::Connection(const Settings& settings, ConnectionEvents* events) {
  natsOptions* options = nullptr;
  check(natsOptions_Create(&options), "natsOptions_Create");
  options_.reset(options);
  std::vector<const char*> urls;
  for (const std::string& url : settings.servers) urls.push_back(url.c_str());
  check(natsOptions_SetServers(options, urls.data(), static_cast<int>(urls.size())), "the server URLs");
  const std::string name = "pelk bridge " + settings.machine;
  check(natsOptions_SetName(options, name.c_str()), "natsOptions_SetName");
  check(natsOptions_SetTimeout(options, 2000), "natsOptions_SetTimeout");
  // Reconnecting is libnats' work, forever; the bridge only retries what failed meanwhile.
  check(natsOptions_SetMaxReconnect(options, -1), "natsOptions_SetMaxReconnect");
  check(natsOptions_SetReconnectWait(options, 250), "natsOptions_SetReconnectWait");
  check(natsOptions_SetReconnectJitter(options, 100, 500), "natsOptions_SetReconnectJitter");
  check(natsOptions_SetFailRequestsOnDisconnect(options, true), "natsOptions_SetFailRequestsOnDisconnect");
  check(natsOptions_SetPingInterval(options, 5000), "natsOptions_SetPingInterval");
  check(natsOptions_SetMaxPingsOut(options, 3), "natsOptions_SetMaxPingsOut");
  const std::string inboxes = inbox_prefix(settings.machine);
  check(natsOptions_SetCustomInboxPrefix(options, inboxes.c_str()), "natsOptions_SetCustomInboxPrefix");
  if (settings.creds) {
    check(natsOptions_SetUserCredentialsFromFiles(options, settings.creds->c_str(), nullptr),
          "the credentials file " + settings.creds->string());
  }
  // Secure, libnats refuses a server whose INFO does not require TLS before it sends CONNECT, the
  // credentials or anything else; without it, libnats 3.4 speaks plain to a plain server even
  // for a tls:// URL. Without tls_ca, the system's trusted CAs verify the server.
  const std::string tls_reason = tls_required_by(settings);
  if (!tls_reason.empty()) check(natsOptions_SetSecure(options, true), "natsOptions_SetSecure");
  if (settings.tls_ca) {
    check(natsOptions_LoadCATrustedCertificates(options, settings.tls_ca->c_str()),
          "the TLS CA file " + settings.tls_ca->string());
  }
  check(natsOptions_SetClosedCB(options, on_closed, this), "natsOptions_SetClosedCB");
  if (events) {
    check(natsOptions_SetDisconnectedCB(options, on_disconnected, events), "natsOptions_SetDisconnectedCB");
    check(natsOptions_SetReconnectedCB(options, on_reconnected, events), "natsOptions_SetReconnectedCB");
    check(natsOptions_SetErrorHandler(options, on_error, events), "natsOptions_SetErrorHandler");
  }
  natsConnection* nc = nullptr;
  const std::string servers = shown_servers(settings);
  const natsStatus connected = natsConnection_Connect(&nc, options);
  if (connected == NATS_SECURE_CONNECTION_WANTED) {
    throw NatsError(
        connected, static_cast<jsErrCode>(0),
        "refused to connect to " + servers + ": the server does not offer TLS, and " + tls_reason +
            "; nothing was sent. Run the server with TLS (tls { cert_file, key_file } in its configuration) "
            "and give the bridge its CA (--tls-ca) unless this system trusts its certificate");
  }
  check(connected, "cannot connect to " + servers);
  nc_.reset(nc);
  jsOptions js_options;
  check(jsOptions_Init(&js_options), "jsOptions_Init");
  js_options.Wait = 5000;
  jsCtx* js = nullptr;
  check(natsConnection_JetStream(&js, nc, &js_options), "natsConnection_JetStream");
  js_.reset(js);
}

Connection::~Connection() {
  // Closed before the context and options it uses go; closing ends its reading thread, after
  // which no subscription can be in its hands.
  if (!nc_) return;
  natsConnection_Close(nc_.get());
  // The callbacks come on a thread of libnats' own, the closed one last.
  std::unique_lock lock(closed_mutex_);
  closed_cv_.wait_for(lock, std::chrono::seconds(5), [this] { return closed_; });
  lock.unlock();
  retired_.clear();
}

void Connection::on_closed(natsConnection*, void* closure) {
  auto* connection = static_cast<Connection*>(closure);
  std::lock_guard lock(connection->closed_mutex_);
  connection->closed_ = true;
  connection->closed_cv_.notify_all();
}

void Connection::retire(NatsPtr<natsSubscription> subscription) {
  if (!subscription) return;
  natsSubscription_Unsubscribe(subscription.get());
  std::lock_guard hold(retired_mutex_);
  retired_.push_back(std::move(subscription));
  // Everything the server sent before its answer to this ping has been handled by then, the
  // messages for the retired subscriptions among it.
  if (natsConnection_FlushTimeout(nc_.get(), 2000) == NATS_OK) retired_.clear();
}

std::string Connection::server() const {
  char url[512];
  if (natsConnection_GetConnectedUrl(nc_.get(), url, sizeof url) != NATS_OK) return "";
  return redact_url(url);
}

}  // namespace pelk::bridge
