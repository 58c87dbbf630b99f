// The floor of the bridge's figures: the least a message between two machines costs on the same
// client library, server and stream settings. One message published to JetStream (with a
// de-duplication id, acknowledged by the server), pulled from a durable pull consumer and
// acknowledged, again and again; p50 and p99 of that round trip and the messages per second.
//
//   bridge_floor <server url> [rounds]      (default 1000; prints "p50_us p99_us per_second")
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <nats/nats.h>

namespace {

void check(natsStatus status, const char* what) {
  if (status == NATS_OK) return;
  std::fprintf(stderr, "bridge_floor: %s: %s (%s)\n", what, natsStatus_GetText(status), nats_GetLastError(nullptr));
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("usage: bridge_floor <server url> [rounds]\n", stderr);
    return 2;
  }
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 1000;
  natsConnection* nc = nullptr;
  check(natsConnection_ConnectTo(&nc, argv[1]), "connect");
  jsCtx* js = nullptr;
  check(natsConnection_JetStream(&js, nc, nullptr), "JetStream");

  // The bridge's stream settings (src/bridge/jetstream.cc), under names of its own.
  jsStreamConfig stream;
  jsStreamConfig_Init(&stream);
  const char* subjects[] = {"floor.>"};
  stream.Name = "FLOOR";
  stream.Subjects = subjects;
  stream.SubjectsLen = 1;
  stream.Retention = js_WorkQueuePolicy;
  stream.Storage = js_FileStorage;
  stream.Discard = js_DiscardNew;
  stream.MaxAge = 7LL * 24 * 3600 * 1000000000;
  stream.MaxBytes = 1LL << 30;
  stream.Duplicates = 120LL * 1000000000;
  jsStreamInfo* info = nullptr;
  check(js_AddStream(&info, js, &stream, nullptr, nullptr), "add stream");
  jsStreamInfo_Destroy(info);
  jsConsumerConfig consumer;
  jsConsumerConfig_Init(&consumer);
  consumer.Durable = "floor";
  consumer.FilterSubject = "floor.b";
  consumer.AckPolicy = js_AckExplicit;
  consumer.MaxDeliver = -1;
  consumer.MaxAckPending = 10000;
  jsConsumerInfo* cinfo = nullptr;
  check(js_AddConsumer(&cinfo, js, "FLOOR", &consumer, nullptr, nullptr), "add consumer");
  jsConsumerInfo_Destroy(cinfo);
  jsSubOptions bind;
  jsSubOptions_Init(&bind);
  bind.Stream = "FLOOR";
  bind.Consumer = "floor";
  natsSubscription* sub = nullptr;
  check(js_PullSubscribe(&sub, js, "floor.b", "floor", nullptr, &bind, nullptr), "pull subscribe");

  std::vector<double> micros;
  const std::string body(64, 'x');
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; ++i) {
    const auto begin = std::chrono::steady_clock::now();
    natsMsg* message = nullptr;
    check(natsMsg_Create(&message, "floor.b", nullptr, body.data(), static_cast<int>(body.size())), "message");
    const std::string id = "floor." + std::to_string(i);
    check(natsMsgHeader_Set(message, "Nats-Msg-Id", id.c_str()), "header");
    jsPubAck* ack = nullptr;
    check(js_PublishMsg(&ack, js, message, nullptr, nullptr), "publish");
    jsPubAck_Destroy(ack);
    natsMsg_Destroy(message);
    natsMsgList list{};
    check(natsSubscription_Fetch(&list, sub, 1, 5000, nullptr), "fetch");
    for (int j = 0; j < list.Count; ++j) check(natsMsg_Ack(list.Msgs[j], nullptr), "ack");
    natsMsgList_Destroy(&list);
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - begin).count());
  }
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::sort(micros.begin(), micros.end());
  std::printf("%.0f %.0f %.0f\n", micros[micros.size() / 2], micros[micros.size() * 99 / 100], rounds / took);
  natsSubscription_Unsubscribe(sub);
  natsSubscription_Destroy(sub);
  js_DeleteStream(js, "FLOOR", nullptr, nullptr);
  jsCtx_Destroy(js);
  natsConnection_Destroy(nc);
  nats_Close();
  return 0;
}
