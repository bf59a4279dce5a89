#include "internal/ebpf/loader/loader.h"

#include <bpf/bpf.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "internal/base/log.h"
#include "internal/ebpf/nettest/nettest.h"

namespace quarn::ebpf::loader {
namespace {

std::string ReadObject(const char* name) {
  std::ifstream in(std::string(QUARN_BPF_OBJECT_DIR) + "/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

int RunProgram(int fd, unsigned repeat) {
  unsigned char frame[64] = {};
  LIBBPF_OPTS(bpf_test_run_opts, opts, .data_in = frame, .data_size_in = sizeof frame,
              .repeat = static_cast<int>(repeat));
  return bpf_prog_test_run_opts(fd, &opts) == 0 ? static_cast<int>(opts.retval) : -1;
}

// The sum of a per-CPU lookup's 8-byte values.
uint64_t SumPerCPU(const std::vector<uint8_t>& values) {
  uint64_t sum = 0;
  for (size_t i = 0; i + 8 <= values.size(); i += 8) {
    uint64_t v;
    std::memcpy(&v, &values[i], 8);
    sum += v;
  }
  return sum;
}

std::vector<std::string>* g_lines = nullptr;
void Capture(std::string_view line) {
  if (g_lines) g_lines->emplace_back(line);
}

// A non-ELF object fails, and libbpf's own message reaches the process log.
TEST(Loader, OpenRejectsNonELFAndLogsThroughOurLog) {
  std::vector<std::string> lines;
  g_lines = &lines;
  base::SetLogSinkForTest(&Capture);
  EXPECT_FALSE(Collection::Open("not an object", "junk_obj").ok());
  EXPECT_FALSE(Collection::Open("", "x").ok());
  base::SetLogSinkForTest(nullptr);
  g_lines = nullptr;
  bool seen = false;
  for (const auto& l : lines) seen = seen || l.find("libbpf: elf: 'junk_obj' is not a proper ELF object") != std::string::npos;
  EXPECT_TRUE(seen);
}

class LoaderKernel : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why = nettest::SkipReason();
    if (!why.empty()) GTEST_SKIP() << "kernel test skipped: " << why;
    auto c = Collection::Open(ReadObject("loader_test.o"), "loader_test");
    ASSERT_TRUE(c.ok()) << c.error().message();
    coll_ = std::move(*c);
  }
  std::unique_ptr<Collection> coll_;
};

// A batched walk hands over what the per-key walk gives, in its order,
// whatever room each call has; a map kind without batches is refused.
TEST_F(LoaderKernel, BatchWalkMatchesTheKeyWalk) {
  struct Key {
    uint32_t a, b;
  };
  // 1,000 entries in 1,024 buckets: some buckets hold two or more, which a
  // room of one cannot take.
  int fd = bpf_map_create(BPF_MAP_TYPE_HASH, "batch_walk", sizeof(Key), sizeof(uint64_t), 1024, nullptr);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  Map map(fd, "batch_walk", BPF_MAP_TYPE_HASH, sizeof(Key), sizeof(uint64_t));
  for (uint32_t i = 0; i < 1000; i++) {
    Key k{i, i * 7};
    uint64_t v = uint64_t{i} << 32 | 5;
    ASSERT_TRUE(map.Update(&k, &v).ok());
  }
  std::vector<std::pair<uint64_t, uint64_t>> want;
  Key prev{}, next{};
  bool found = true;
  for (const void* p = nullptr; map.NextKey(p, &next, found).ok() && found; p = &prev) {
    uint64_t v = 0;
    ASSERT_TRUE(map.Lookup(&next, &v).ok());
    want.push_back({uint64_t{next.a} << 32 | next.b, v});
    prev = next;
  }
  ASSERT_EQ(want.size(), 1000u);
  for (uint32_t room : {1u, 3u, 64u, 4096u}) {
    SCOPED_TRACE(room);
    std::vector<std::pair<uint64_t, uint64_t>> got;
    std::vector<uint8_t> cursor;
    uint32_t r = room;
    bool too_small = false;
    for (int calls = 0; calls < 5000; calls++) {
      std::vector<Key> keys(r);
      std::vector<uint64_t> values(r);
      uint32_t n = r;
      auto b = map.LookupBatch(cursor, keys.data(), values.data(), n);
      ASSERT_NE(b, Map::Batch::kRefused);
      if (b == Map::Batch::kTooSmall) {
        EXPECT_EQ(n, 0u);
        too_small = true;
        r *= 2;
        continue;
      }
      for (uint32_t i = 0; i < n; i++) got.push_back({uint64_t{keys[i].a} << 32 | keys[i].b, values[i]});
      if (b == Map::Batch::kEnd) break;
      r = room;
    }
    EXPECT_EQ(got, want);
    if (room == 1) {
      EXPECT_TRUE(too_small);
    }
  }
  // An empty map ends at once.
  int empty_fd = bpf_map_create(BPF_MAP_TYPE_HASH, "batch_empty", 4, 4, 16, nullptr);
  ASSERT_GE(empty_fd, 0);
  Map empty(empty_fd, "batch_empty", BPF_MAP_TYPE_HASH, 4, 4);
  std::vector<uint8_t> cursor;
  uint32_t k[4], v[4], n = 4;
  EXPECT_EQ(empty.LookupBatch(cursor, k, v, n), Map::Batch::kEnd);
  EXPECT_EQ(n, 0u);
  // A ring buffer has no lookups at all.
  int ring_fd = bpf_map_create(BPF_MAP_TYPE_RINGBUF, "batch_ring", 0, 0, 4096, nullptr);
  ASSERT_GE(ring_fd, 0) << std::strerror(errno);
  Map ring(ring_fd, "batch_ring", BPF_MAP_TYPE_RINGBUF, 0, 0);
  uint64_t keys[4], vals[4];
  n = 4;
  cursor.clear();
  EXPECT_EQ(ring.LookupBatch(cursor, keys, vals, n), Map::Batch::kRefused);
  EXPECT_EQ(n, 0u);
  close(fd);
  close(empty_fd);
  close(ring_fd);
}

TEST_F(LoaderKernel, LayoutCheckNamesTheMap) {
  const MapLayout good[] = {{"test_count", BPF_MAP_TYPE_PERCPU_ARRAY, 4, 8}, {"absent", BPF_MAP_TYPE_HASH, 1, 1}};
  EXPECT_TRUE(coll_->CheckLayout(good).ok());
  const MapLayout bad[] = {{"test_count", BPF_MAP_TYPE_PERCPU_ARRAY, 4, 16}};
  EXPECT_EQ(coll_->CheckLayout(bad).message(),
            "map test_count: type 6 key 4 value 8, want type 6 key 4 value 16");
  const MapLayout kind[] = {{"test_count", BPF_MAP_TYPE_HASH, 4, 8}};
  EXPECT_FALSE(coll_->CheckLayout(kind).ok());
}

TEST_F(LoaderKernel, ReadersAndPerCPUValues) {
  ASSERT_TRUE(coll_->Load().ok());
  int fd = coll_->ProgramFd("test_emit");
  ASSERT_GE(fd, 0);
  EXPECT_EQ(coll_->ProgramFd("nothing"), -1);
  const Map* perf = coll_->FindMap("test_perf");
  const Map* ring = coll_->FindMap("test_ring");
  const Map* count = coll_->FindMap("test_count");
  ASSERT_TRUE(perf && ring && count);
  EXPECT_EQ(coll_->FindMap("nothing"), nullptr);

  auto pr = PerfReader::New(*perf, 8 * 4096);
  ASSERT_TRUE(pr.ok()) << pr.error().message();
  auto rr = RingReader::New(*ring);
  ASSERT_TRUE(rr.ok()) << rr.error().message();
  ASSERT_EQ(RunProgram(fd, 3), 2);

  for (int i = 0; i < 3; i++) {
    auto rec = (*pr)->Read();
    ASSERT_TRUE(rec.ok()) << rec.error().message();
    EXPECT_EQ(rec->lost, 0u);
    ASSERT_GE(rec->sample.size(), 64u);
    EXPECT_EQ(rec->sample[0], 0x88);
    auto r = (*rr)->Read();
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->size(), 64u);
  }

  // Per-CPU entries: one value per possible CPU, summing to the runs.
  std::vector<uint8_t> values;
  uint32_t zero = 0;
  ASSERT_TRUE(count->LookupPerCPU(&zero, values).ok());
  ASSERT_EQ(values.size(), 8u * static_cast<size_t>(PossibleCPUs()));
  EXPECT_EQ(SumPerCPU(values), 3u);
  std::vector<uint8_t> value(8 * static_cast<size_t>(PossibleCPUs()));
  uint32_t far = 5;
  EXPECT_EQ(count->Lookup(&far, value.data()).message(), "lookup test_count: key does not exist");

  // Close ends a blocked read on another thread, for both readers.
  auto perf_wait = std::async(std::launch::async, [&] { return (*pr)->Read(); });
  auto ring_wait = std::async(std::launch::async, [&] { return (*rr)->Read(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  (*pr)->Close();
  (*rr)->Close();
  ASSERT_EQ(perf_wait.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  ASSERT_EQ(ring_wait.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(perf_wait.get().error().message(), "perf reader closed");
  EXPECT_EQ(ring_wait.get().error().message(), "ring reader closed");
}

// A buffer that overflows gives a lost-samples record once there is room
// again; samples and lost ones add up to what was sent. Fewer samples than
// the reader's wake-up batch still arrive, by its timed poll.
TEST_F(LoaderKernel, PerfReaderCountsLostSamples) {
  ASSERT_TRUE(coll_->Load().ok());
  int fd = coll_->ProgramFd("test_emit");
  const Map* perf = coll_->FindMap("test_perf");
  const Map* count = coll_->FindMap("test_count");
  ASSERT_TRUE(fd >= 0 && perf && count);
  auto sent = [&] {
    uint32_t zero = 0;
    std::vector<uint8_t> values;
    return count->LookupPerCPU(&zero, values).ok() ? SumPerCPU(values) : 0;
  };
  auto pr = PerfReader::New(*perf, 4096);  // one page: about 56 samples
  ASSERT_TRUE(pr.ok()) << pr.error().message();
  // The program writes to the buffer of the processor it runs on. This
  // thread stays on one, so the overflow and the later single runs that
  // bring its lost count meet in one buffer; a thread moved during the
  // burst left overflowed buffers that no later run reached.
  cpu_set_t before;
  ASSERT_EQ(sched_getaffinity(0, sizeof before, &before), 0);
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(sched_getcpu(), &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  struct Unpin {
    cpu_set_t set;
    ~Unpin() { sched_setaffinity(0, sizeof set, &set); }
  } unpin{before};
  ASSERT_EQ(RunProgram(fd, 500), 2);  // nobody reads yet: most are lost

  std::atomic<uint64_t> samples{0}, lost{0};
  std::atomic<bool> bad{false};
  auto reader = std::async(std::launch::async, [&] {
    for (;;) {
      auto rec = (*pr)->Read();
      if (!rec.ok()) return rec.error().message();
      if (rec->lost) {
        lost += rec->lost;
      } else {
        if (rec->sample.size() < 64 || rec->sample[0] != 0x88) bad = true;
        samples++;
      }
    }
  });
  // The lost count is written before the next sample that finds room.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while ((lost.load() == 0 || samples.load() + lost.load() < sent()) && std::chrono::steady_clock::now() < deadline) {
    if (lost.load() == 0) RunProgram(fd, 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  (*pr)->Close();
  ASSERT_EQ(reader.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(reader.get(), "perf reader closed");
  EXPECT_FALSE(bad.load());
  EXPECT_GT(lost.load(), 0u);
  EXPECT_GT(samples.load(), 0u);
  EXPECT_LT(samples.load(), 500u);
  EXPECT_EQ(samples.load() + lost.load(), sent());
}

}  // namespace
}  // namespace quarn::ebpf::loader
