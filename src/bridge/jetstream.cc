/*
 * Creates and looks up what the bridge uses on the NATS server: a stream, a durable consumer per
 * machine on it, and a key-value bucket for presence. The ensure functions ask first, create only
 * when the answer is that nothing is there, and hand other failures to check, which throws. The
 * stream has to exist before ensure_consumer can add to it. In these functions what the client
 * library allocates goes into a NatsPtr before the status is checked, so it is released when check
 * throws too.
 */
#include "bridge/jetstream.h"

#include "bridge/names.h"

namespace pelk::bridge {

namespace {

// The client library takes ages and waits in nanoseconds, the settings give seconds: the 30
// seconds of kAckWait become 30000000000.
constexpr std::int64_t kNsPerSecond = 1000000000;

}  // namespace

void ensure_stream(const Connection& connection, const Settings& settings) {
  const std::string stream(kStream);
  jsStreamInfo* info = nullptr;
  jsErrCode code = static_cast<jsErrCode>(0);
  natsStatus status = js_GetStreamInfo(&info, connection.js(), stream.c_str(), nullptr, &code);
  NatsPtr<jsStreamInfo> owned(info);
  if (status == NATS_OK) return;
  // Absence can show in the status or in the JetStream code, so either one leads on to creating.
  if (status != NATS_NOT_FOUND && code != JSStreamNotFoundErr)
    check(status, "cannot look up the stream " + stream, code);

  jsStreamConfig config;
  check(jsStreamConfig_Init(&config), "jsStreamConfig_Init");
  // The config only points at these strings, so they have to live until js_AddStream returns.
  const std::string subjects(kStreamSubjects);
  const char* subject_list[] = {subjects.c_str()};
  config.Name = stream.c_str();
  config.Subjects = subject_list;
  config.SubjectsLen = 1;
  // Gone once acknowledged: a consumer made again later cannot be handed old messages.
  config.Retention = js_WorkQueuePolicy;
  config.Storage = js_FileStorage;
  config.MaxAge = settings.max_age_seconds * kNsPerSecond;
  config.MaxBytes = settings.max_bytes;
  // A full stream refuses new messages, which then wait in their senders' outboxes, rather than
  // dropping old ones that nobody has received.
  config.Discard = js_DiscardNew;
  // Within this window the server drops a message whose id it has already stored.
  config.Duplicates = settings.duplicate_window_seconds * kNsPerSecond;
  config.Replicas = settings.replicas;
  code = static_cast<jsErrCode>(0);
  status = js_AddStream(&info, connection.js(), &config, nullptr, &code);
  owned.reset(info);
  // Another bridge may have made it meanwhile.
  if (code == JSStreamNameExistErr) return;
  check(status, "cannot create the stream " + stream, code);
}

void ensure_consumer(const Connection& connection, const Settings& settings) {
  const std::string stream(kStream);
  const std::string durable = consumer_name(settings.machine);
  const std::string filter = machine_filter(settings.machine);
  jsConsumerInfo* info = nullptr;
  jsErrCode code = static_cast<jsErrCode>(0);
  natsStatus status = js_GetConsumerInfo(&info, connection.js(), stream.c_str(), durable.c_str(), nullptr, &code);
  NatsPtr<jsConsumerInfo> owned(info);
  if (status == NATS_OK) return;
  if (status != NATS_NOT_FOUND && code != JSConsumerNotFoundErr)
    check(status, "cannot look up the consumer " + durable, code);
  jsConsumerConfig config;
  check(jsConsumerConfig_Init(&config), "jsConsumerConfig_Init");
  config.Durable = durable.c_str();
  config.FilterSubject = filter.c_str();
  config.AckPolicy = js_AckExplicit;
  // Begins with the oldest message stored, so what arrived before the consumer existed is handed
  // out too.
  config.DeliverPolicy = js_DeliverAll;
  config.AckWait = kAckWait.count() * kNsPerSecond;
  config.MaxDeliver = -1;  // a message the store cannot take now (a full disk) is tried until it can
  // Once this many messages are out and unacknowledged, the server hands out no more until some
  // are acknowledged.
  config.MaxAckPending = settings.max_ack_pending;
  code = static_cast<jsErrCode>(0);
  status = js_AddConsumer(&info, connection.js(), stream.c_str(), &config, nullptr, &code);
  owned.reset(info);
  check(status, "cannot create the consumer " + durable + " on " + filter, code);
}

bool delete_consumer(const Connection& connection, const Settings& settings) {
  const std::string stream(kStream);
  const std::string durable = consumer_name(settings.machine);
  jsErrCode code = static_cast<jsErrCode>(0);
  const natsStatus status = js_DeleteConsumer(connection.js(), stream.c_str(), durable.c_str(), nullptr, &code);
  return status == NATS_OK || status == NATS_NOT_FOUND || code == JSConsumerNotFoundErr;
}

// Works in two steps: the bucket is found or made, then the stream behind it is read and, if need
// be, changed. The second step runs for a bucket made just now as well.
void ensure_presence_bucket(const Connection& connection, const Settings& settings) {
  const std::string bucket(kPresenceBucket), stream(kPresenceStream);
  kvStore* kv = nullptr;
  natsStatus status = js_KeyValue(&kv, connection.js(), bucket.c_str());
  NatsPtr<kvStore> owned(kv);
  if (status == NATS_NOT_FOUND) {
    kvConfig config;
    check(kvConfig_Init(&config), "kvConfig_Init");
    config.Bucket = bucket.c_str();
    // Keeps the latest value alone for each key; with the TTL below, a value that is not written
    // again in time expires.
    config.History = 1;
    config.TTL = settings.presence_ttl_seconds * kNsPerSecond;
    config.Replicas = static_cast<int>(settings.replicas);
    status = js_CreateKeyValue(&kv, connection.js(), &config);
    owned.reset(kv);
    check(status, "cannot create the bucket " + bucket);
  } else {
    check(status, "cannot look up the bucket " + bucket);
  }
  // libnats makes every bucket with roll-ups allowed; the bucket's stream is changed after.
  jsStreamInfo* info = nullptr;
  jsErrCode code = static_cast<jsErrCode>(0);
  status = js_GetStreamInfo(&info, connection.js(), stream.c_str(), nullptr, &code);
  NatsPtr<jsStreamInfo> described(info);
  check(status, "cannot look up the stream " + stream + " of the bucket " + bucket, code);
  // Nothing is sent when roll-ups are already denied, so a user without the right to change
  // streams gets through.
  if (!info->Config->AllowRollup) return;
  // Alters the configuration just read and sends it back, so the other limits stay as they were.
  // It belongs to `described`, which has to outlive the update.
  info->Config->AllowRollup = false;
  jsStreamInfo* updated = nullptr;
  code = static_cast<jsErrCode>(0);
  status = js_UpdateStream(&updated, connection.js(), info->Config, nullptr, &code);
  NatsPtr<jsStreamInfo> owned_update(updated);
  if (status == NATS_OK) return;
  std::string servers;
  for (const std::string& url : settings.servers) servers += " --server " + redact_url(url);
  // check is used here to word the error, and the handler adds to it. A JetStream code means the
  // server answered with a refusal, reported as NATS_NOT_PERMITTED, while a failure without one,
  // such as a timeout, keeps its own status.
  try {
    check(status, "cannot deny roll-ups in the bucket " + bucket, code);
  } catch (const NatsError& e) {
    // The server refused the change, or this user may not make it (the connection then reports
    // it): either way what it cannot do is for an administrator.
    throw NatsError(code != 0 ? NATS_NOT_PERMITTED : e.status(), e.code(),
                    std::string(e.what()) + ". The bucket allows roll-ups (an earlier bridge made it so), with which " +
                        "one machine can remove every machine's presence; an administrator changes it, once, with: " +
                        "pelk bridge --prepare --machine " + settings.machine + servers +
                        " (with an administrator's credentials: --creds, or user:password@ in the URL)");
  }
}

NatsPtr<kvStore> presence_bucket(const Connection& connection) {
  const std::string bucket(kPresenceBucket);
  kvStore* kv = nullptr;
  check(js_KeyValue(&kv, connection.js(), bucket.c_str()), "cannot look up the bucket " + bucket);
  return NatsPtr<kvStore>(kv);
}

std::vector<std::string> presence_keys(const Connection& connection) {
  const std::string stream(kPresenceStream);
  // The > wildcard matches whatever follows the prefix. Without a subject filter the server leaves
  // the list of subjects out of its answer.
  const std::string filter = std::string(kPresenceKeyPrefix) + ">";
  jsOptions options;
  check(jsOptions_Init(&options), "jsOptions_Init");
  options.Stream.Info.SubjectsFilter = filter.c_str();
  jsStreamInfo* info = nullptr;
  jsErrCode code = static_cast<jsErrCode>(0);
  const natsStatus status = js_GetStreamInfo(&info, connection.js(), stream.c_str(), &options, &code);
  NatsPtr<jsStreamInfo> owned(info);
  check(status, "cannot list the machines present", code);
  std::vector<std::string> keys;
  if (const jsStreamStateSubjects* subjects = info->State.Subjects) {
    for (int i = 0; i < subjects->Count; ++i) {
      // A view into memory that `owned` frees on return, so the keys are copied out of it.
      const std::string_view subject = subjects->List[i].Subject;
      if (subject.starts_with(kPresenceKeyPrefix)) keys.emplace_back(subject.substr(kPresenceKeyPrefix.size()));
    }
  }
  return keys;
}

}  // namespace pelk::bridge
