#include "internal/ebpf/loader/loader.h"

#include <bpf/bpf.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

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
  uint64_t sum = 0;
  for (size_t i = 0; i < values.size(); i += 8) {
    uint64_t v;
    std::memcpy(&v, &values[i], 8);
    sum += v;
  }
  EXPECT_EQ(sum, 3u);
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

}  // namespace
}  // namespace quarn::ebpf::loader
