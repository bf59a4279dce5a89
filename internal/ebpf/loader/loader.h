// Thin RAII layer over libbpf for the agent's BPF objects.
//
// Collection: an ELF object opened from memory (optionally with a pin
// directory for its maps marked for pinning, and with maps replaced by maps
// of another collection), checked against the expected map layouts, then
// loaded. Map: a handle to one map of a loaded collection, valid as long as
// the collection lives. Link: one attachment (XDP, TCX or tracepoint); closing
// it detaches, so a crashed process leaves nothing attached. PerfReader and
// RingReader: blocking readers of a perf event array and of a ring buffer;
// Close() from any thread ends a blocked Read().
//
// Errors are values; nothing here throws. Map operations may run from many
// threads at once (the kernel serialises them); a Collection, a Link and a
// reader are owned by one object that decides when they go.
#pragma once

#include <linux/bpf.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"

struct bpf_object;
struct bpf_link;
struct perf_buffer;
struct ring_buffer;
struct perf_event_header;

namespace quarn::ebpf::loader {

// Sends libbpf's warnings and information lines to the process log
// ("libbpf: ..."); debug lines are dropped. Idempotent.
void RouteLibbpfLogs();

// Number of possible CPUs (the count of values of a per-CPU map entry).
int PossibleCPUs();

// The expected kind and sizes of a named map.
struct MapLayout {
  std::string_view name;
  bpf_map_type type;
  uint32_t key_size;
  uint32_t value_size;
};

class Map {
 public:
  Map(int fd, std::string name, bpf_map_type type, uint32_t key_size, uint32_t value_size)
      : fd_(fd), name_(std::move(name)), type_(type), key_size_(key_size), value_size_(value_size) {}

  int fd() const { return fd_; }
  const std::string& name() const { return name_; }
  bpf_map_type type() const { return type_; }
  uint32_t key_size() const { return key_size_; }
  uint32_t value_size() const { return value_size_; }

  // Errors read "lookup <map>: key does not exist" and so on.
  base::Error Lookup(const void* key, void* value) const;
  base::Error Update(const void* key, const void* value, uint64_t flags = BPF_ANY) const;
  base::Error Delete(const void* key) const;
  // The key after key (the first key when key is null); found is false at
  // the end of the walk.
  base::Error NextKey(const void* key, void* next, bool& found) const;
  // A per-CPU entry: PossibleCPUs() values of value_size() bytes each, packed
  // back to back in out.
  base::Error LookupPerCPU(const void* key, std::vector<uint8_t>& out) const;

  // One step of a batched walk (BPF_MAP_LOOKUP_BATCH) in the kernel's
  // iteration order, the order NextKey walks in. cursor holds the walk's
  // position (empty: from the start; the kernel fills it). Up to count
  // entries go to keys (key_size() each) and values (value_size() each);
  // count becomes the number read. Outcomes:
  //  - kOk: entries read, the walk goes on;
  //  - kEnd: the walk is over (count may still be above 0);
  //  - kTooSmall: the next group of entries the kernel hands out at once
  //    does not fit in count; nothing was read, ask again with more room;
  //  - kRefused: the kernel refused (an older kernel, a map kind without
  //    batches, any other error); nothing was read, walk by NextKey.
  enum class Batch { kOk, kEnd, kTooSmall, kRefused };
  Batch LookupBatch(std::vector<uint8_t>& cursor, void* keys, void* values, uint32_t& count) const;

  template <class K, class V>
  base::Error Get(const K& key, V& value) const {
    return Lookup(&key, &value);
  }
  template <class K, class V>
  base::Error Put(const K& key, const V& value) const {
    return Update(&key, &value, BPF_ANY);
  }

 private:
  int fd_;
  std::string name_;
  bpf_map_type type_;
  uint32_t key_size_;
  uint32_t value_size_;
};

class Collection {
 public:
  ~Collection();
  Collection(const Collection&) = delete;
  Collection& operator=(const Collection&) = delete;

  // Parses an ELF BPF object held in memory. name names the object in
  // libbpf's messages; pin_root, when not empty, is where maps marked for
  // pinning by name live. Fails when the bytes are no BPF ELF object.
  static base::Result<std::unique_ptr<Collection>> Open(std::string_view elf, const std::string& name,
                                                        const std::string& pin_root = "");

  // Checks each map of the object named in layouts: kind, key and value size.
  // The first mismatch fails, naming the map. Maps not listed, and listed
  // maps the object lacks, are not checked.
  base::Error CheckLayout(std::span<const MapLayout> layouts) const;

  // Before Load: the object's map of this name uses the given map instead
  // (the other collection keeps ownership). A map the object lacks is skipped.
  base::Error ReuseMap(const std::string& name, const Map& other);

  // Before Load: sets a read-only global (`const volatile __u32 name`) of the
  // object's .rodata section. Fails when the object has no such variable.
  base::Error SetReadOnlyU32(std::string_view name, uint32_t value);

  // Creates the maps (pinning those marked) and loads the programs.
  base::Error Load();

  // After Load: a map or program by name; null / -1 when absent.
  const Map* FindMap(std::string_view name) const;
  int ProgramFd(std::string_view name) const;
  bool HasProgram(std::string_view name) const { return ProgramFd(name) >= 0; }
  bpf_object* raw() const { return obj_; }

 private:
  explicit Collection(bpf_object* obj) : obj_(obj) {}
  bpf_object* obj_;
  std::string elf_copy_;
  std::map<std::string, std::unique_ptr<Map>, std::less<>> maps_;
};

class Link {
 public:
  ~Link();
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  // An XDP link on ifindex with flags 0 (kernel's choice), 2 (generic/skb),
  // 4 (driver) or 8 (offload).
  static base::Result<std::unique_ptr<Link>> AttachXDP(int prog_fd, int ifindex, uint32_t flags);
  // A TCX link (attach type 46 ingress, 47 egress).
  static base::Result<std::unique_ptr<Link>> AttachTCX(int prog_fd, int ifindex, bool egress);
  // A tracepoint link for the named program of a loaded collection.
  static base::Result<std::unique_ptr<Link>> AttachTracepoint(const Collection& coll, std::string_view program,
                                                              const std::string& group, const std::string& event);

 private:
  Link(int fd, bpf_link* link) : fd_(fd), link_(link) {}
  int fd_ = -1;
  bpf_link* link_ = nullptr;
};

// One record of a perf event array: a sample, or a count of lost samples.
struct PerfRecord {
  int cpu = 0;
  uint64_t lost = 0;  // > 0: a lost-samples record without a sample
  std::vector<uint8_t> sample;
};

// Reads a perf event array through per-CPU buffers.
// Read() and Close() may run on different threads; destroy the reader only
// after no thread is inside Read().
class PerfReader {
 public:
  ~PerfReader();
  PerfReader(const PerfReader&) = delete;
  PerfReader& operator=(const PerfReader&) = delete;

  // per_cpu_bytes is rounded down to whole pages; the page count must be a
  // power of two.
  static base::Result<std::unique_ptr<PerfReader>> New(const Map& events, size_t per_cpu_bytes);

  // The next record, waiting for one; fails with "perf reader closed" once
  // Close() was called. Read(out) fills out in place, reusing its buffer.
  // The kernel wakes the reader once per kWakeupEvents samples of a CPU, so
  // a record may wait in its buffer for up to kPollMs before it is read.
  base::Result<PerfRecord> Read();
  base::Error Read(PerfRecord& out);
  void Close();
  bool closed() const { return closed_.load(); }

 private:
  PerfReader() = default;
  static void OnEvent(void* ctx, int cpu, const perf_event_header* ev);
  static constexpr unsigned kWakeupEvents = 64;
  static constexpr int kPollMs = 50;

  perf_buffer* pb_ = nullptr;
  int epfd_ = -1;
  int wakefd_ = -1;
  std::atomic<bool> closed_{false};
  // Records consumed but not yet read: pending_[head_, count_). Slots keep
  // their buffers, so a steady stream allocates nothing. Reading thread only.
  std::vector<PerfRecord> pending_;
  size_t head_ = 0, count_ = 0;
  PerfRecord& nextSlot();
};

// Reads a BPF ring buffer. Same threading rules as PerfReader.
class RingReader {
 public:
  ~RingReader();
  RingReader(const RingReader&) = delete;
  RingReader& operator=(const RingReader&) = delete;

  static base::Result<std::unique_ptr<RingReader>> New(const Map& ring);

  // The next record's bytes, waiting for one; "ring reader closed" after Close().
  base::Result<std::vector<uint8_t>> Read();
  void Close();

 private:
  RingReader() = default;
  static int OnRecord(void* ctx, void* data, size_t size);

  ring_buffer* rb_ = nullptr;
  int epfd_ = -1;
  int wakefd_ = -1;
  std::atomic<bool> closed_{false};
  std::deque<std::vector<uint8_t>> pending_;
};

}  // namespace quarn::ebpf::loader
