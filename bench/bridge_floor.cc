// The floor of the bridge's figures: the least a message between two machines costs on the same
// client library, server and stream settings, with the least file work that a message needs on
// each machine (FloorFiles). One message spooled (untimed), then read from its file, published
// to JetStream (with a de-duplication id, acknowledged by the server) and its file removed,
// pulled from a durable pull consumer, written into an inbox and acknowledged, again and again;
// p50 and p99 of that round trip and the messages per second.
//
//   bridge_floor <server url> [rounds] [directory]
//       (default 1000 rounds, files in a new directory below $TMPDIR that is removed at the end;
//        prints "p50_us p99_us per_second")
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nats/nats.h>

namespace {

namespace fs = std::filesystem;

void check(natsStatus status, const char* what) {
  if (status == NATS_OK) return;
  std::fprintf(stderr, "bridge_floor: %s: %s (%s)\n", what, natsStatus_GetText(status), nats_GetLastError(nullptr));
  std::exit(1);
}

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "bridge_floor: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

// The file work of one message apart from the network's, the least that a bridge must do with it
// on each machine, with every directory opened once. On the sending machine the message waits
// whole in the outbox; it is read, and removed once the server has acknowledged it. On the
// receiving machine it is written whole under a staging directory and renamed into the perch's
// inbox before it is acknowledged. A message acknowledged to the server must survive a power loss
// of the receiving machine, so the floor syncs the file and the inbox's entry before it answers:
// a write and an fsync of a file and of its directory, as the bridge must do at the least.
class FloorFiles {
 public:
  explicit FloorFiles(const fs::path& dir) {
    for (const char* sub : {"outbox", "staging", "inbox"}) fs::create_directories(dir / sub);
    outbox_ = open_dir(dir / "outbox");
    staging_ = open_dir(dir / "staging");
    inbox_ = open_dir(dir / "inbox");
  }
  ~FloorFiles() {
    for (int fd : {outbox_, staging_, inbox_}) ::close(fd);
  }

  // Untimed: the message as the sender left it in the outbox.
  void spool(int i, const std::string& body) { write_whole(outbox_, name(i), body); }

  // The sending side, before the message is published: its bytes.
  std::string take_spooled(int i) {
    const int fd = ::openat(outbox_, name(i).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) fail("open a spooled message");
    std::string bytes(64 * 1024, '\0');
    const ssize_t n = ::read(fd, bytes.data(), bytes.size());
    if (n < 0) fail("read a spooled message");
    ::close(fd);
    bytes.resize(static_cast<std::size_t>(n));
    return bytes;
  }

  // The sending side, once the server has acknowledged the message.
  void sent(int i) {
    if (::unlinkat(outbox_, name(i).c_str(), 0) != 0) fail("remove a sent message");
  }

  // The receiving side, before the message is acknowledged.
  void receive(int i, const char* data, int length) {
    write_whole(staging_, name(i), std::string(data, static_cast<std::size_t>(length)), Sync::File);
    if (::renameat(staging_, name(i).c_str(), inbox_, name(i).c_str()) != 0) fail("rename into the inbox");
    if (::fsync(inbox_) != 0) fail("sync the inbox");
  }

 private:
  static int open_dir(const fs::path& dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) fail("open " + dir.string());
    return fd;
  }
  static std::string name(int i) { return "m" + std::to_string(i); }
  enum class Sync { None, File };
  static void write_whole(int dir, const std::string& name, const std::string& bytes, Sync sync = Sync::None) {
    const int fd = ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) fail("create " + name);
    if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) fail("write " + name);
    if (sync == Sync::File && ::fsync(fd) != 0) fail("sync " + name);
    if (::close(fd) != 0) fail("close " + name);
  }

  int outbox_ = -1, staging_ = -1, inbox_ = -1;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 4) {
    std::fputs("usage: bridge_floor <server url> [rounds] [directory]\n", stderr);
    return 2;
  }
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 1000;
  std::string made;
  if (argc <= 3) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/bridge_floor.XXXXXX";
    if (!::mkdtemp(pattern.data())) fail("make a directory");
    made = pattern;
  }
  const fs::path dir = argc > 3 ? fs::path(argv[3]) : fs::path(made);
  std::optional<FloorFiles> files(std::in_place, dir);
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
    files->spool(i, body);
    const auto begin = std::chrono::steady_clock::now();
    const std::string bytes = files->take_spooled(i);
    natsMsg* message = nullptr;
    check(natsMsg_Create(&message, "floor.b", nullptr, bytes.data(), static_cast<int>(bytes.size())), "message");
    const std::string id = "floor." + std::to_string(i);
    check(natsMsgHeader_Set(message, "Nats-Msg-Id", id.c_str()), "header");
    jsPubAck* ack = nullptr;
    check(js_PublishMsg(&ack, js, message, nullptr, nullptr), "publish");
    jsPubAck_Destroy(ack);
    natsMsg_Destroy(message);
    files->sent(i);
    natsMsgList list{};
    check(natsSubscription_Fetch(&list, sub, 1, 5000, nullptr), "fetch");
    for (int j = 0; j < list.Count; ++j) {
      files->receive(i, natsMsg_GetData(list.Msgs[j]), natsMsg_GetDataLength(list.Msgs[j]));
      check(natsMsg_Ack(list.Msgs[j], nullptr), "ack");
    }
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
  files.reset();
  if (!made.empty()) fs::remove_all(made);
  return 0;
}
