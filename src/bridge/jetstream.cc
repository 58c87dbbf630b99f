#include "bridge/jetstream.h"

#include "bridge/names.h"

namespace pelk::bridge {

namespace {

constexpr std::int64_t kNsPerSecond = 1000000000;

}  // namespace

void ensure_stream(const Connection& connection, const Settings& settings) {
  const std::string stream(kStream);
  jsStreamInfo* info = nullptr;
  jsErrCode code = static_cast<jsErrCode>(0);
  natsStatus status = js_GetStreamInfo(&info, connection.js(), stream.c_str(), nullptr, &code);
  NatsPtr<jsStreamInfo> owned(info);
  if (status == NATS_OK) return;
  if (status != NATS_NOT_FOUND && code != JSStreamNotFoundErr)
    check(status, "cannot look up the stream " + stream, code);

  jsStreamConfig config;
  check(jsStreamConfig_Init(&config), "jsStreamConfig_Init");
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
  config.Duplicates = settings.duplicate_window_seconds * kNsPerSecond;
  config.Replicas = settings.replicas;
  code = static_cast<jsErrCode>(0);
  status = js_AddStream(&info, connection.js(), &config, nullptr, &code);
  owned.reset(info);
  // Another bridge may have made it meanwhile.
  if (code == JSStreamNameExistErr) return;
  check(status, "cannot create the stream " + stream, code);
}

NatsPtr<natsSubscription> subscribe_machine(const Connection& connection, const Settings& settings) {
  const std::string stream(kStream);
  const std::string durable = consumer_name(settings.machine);
  const std::string filter = machine_filter(settings.machine);
  jsConsumerInfo* info = nullptr;
  jsErrCode code = static_cast<jsErrCode>(0);
  natsStatus status = js_GetConsumerInfo(&info, connection.js(), stream.c_str(), durable.c_str(), nullptr, &code);
  NatsPtr<jsConsumerInfo> owned(info);
  if (status != NATS_OK) {
    if (status != NATS_NOT_FOUND && code != JSConsumerNotFoundErr)
      check(status, "cannot look up the consumer " + durable, code);
    jsConsumerConfig config;
    check(jsConsumerConfig_Init(&config), "jsConsumerConfig_Init");
    config.Durable = durable.c_str();
    config.FilterSubject = filter.c_str();
    config.AckPolicy = js_AckExplicit;
    config.DeliverPolicy = js_DeliverAll;
    config.AckWait = kAckWait.count() * kNsPerSecond;
    config.MaxDeliver = -1;  // a message for a missing perch waits as long as the stream keeps it
    config.MaxAckPending = settings.max_ack_pending;
    code = static_cast<jsErrCode>(0);
    status = js_AddConsumer(&info, connection.js(), stream.c_str(), &config, nullptr, &code);
    owned.reset(info);
    check(status, "cannot create the consumer " + durable + " on " + filter, code);
  }
  jsSubOptions options;
  check(jsSubOptions_Init(&options), "jsSubOptions_Init");
  options.Stream = stream.c_str();
  options.Consumer = durable.c_str();
  natsSubscription* subscription = nullptr;
  code = static_cast<jsErrCode>(0);
  status = js_PullSubscribe(&subscription, connection.js(), filter.c_str(), durable.c_str(), nullptr, &options, &code);
  check(status, "cannot pull from the consumer " + durable, code);
  return NatsPtr<natsSubscription>(subscription);
}

bool delete_consumer(const Connection& connection, const Settings& settings) {
  const std::string stream(kStream);
  const std::string durable = consumer_name(settings.machine);
  jsErrCode code = static_cast<jsErrCode>(0);
  const natsStatus status = js_DeleteConsumer(connection.js(), stream.c_str(), durable.c_str(), nullptr, &code);
  return status == NATS_OK || status == NATS_NOT_FOUND || code == JSConsumerNotFoundErr;
}

NatsPtr<kvStore> presence_bucket(const Connection& connection, const Settings& settings) {
  const std::string bucket(kPresenceBucket);
  kvStore* kv = nullptr;
  natsStatus status = js_KeyValue(&kv, connection.js(), bucket.c_str());
  if (status == NATS_OK) return NatsPtr<kvStore>(kv);
  if (status != NATS_NOT_FOUND) check(status, "cannot look up the bucket " + bucket);
  kvConfig config;
  check(kvConfig_Init(&config), "kvConfig_Init");
  config.Bucket = bucket.c_str();
  config.History = 1;
  config.TTL = settings.presence_ttl_seconds * kNsPerSecond;
  config.Replicas = static_cast<int>(settings.replicas);
  check(js_CreateKeyValue(&kv, connection.js(), &config), "cannot create the bucket " + bucket);
  return NatsPtr<kvStore>(kv);
}

std::vector<std::string> presence_keys(const Connection& connection) {
  const std::string stream(kPresenceStream);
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
      const std::string_view subject = subjects->List[i].Subject;
      if (subject.starts_with(kPresenceKeyPrefix)) keys.emplace_back(subject.substr(kPresenceKeyPrefix.size()));
    }
  }
  return keys;
}

}  // namespace pelk::bridge
