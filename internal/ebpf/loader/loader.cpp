/*
 * Opens BPF objects from memory, adjusts and loads them, attaches their programs and reads the
 * records they send. An opened object can have its layouts checked, maps replaced and read-only
 * globals set; loading then fills the table that name lookups use. Both readers work alike: a
 * library callback copies records into a queue, Read hands them out one at a time, and an empty
 * queue makes it wait on an epoll set that joins the library's descriptor with an eventfd. Close
 * sets an atomic flag and writes that eventfd, which is how another thread ends a wait.
 */
#include "internal/ebpf/loader/loader.h"

#include <bpf/bpf.h>
#include <bpf/btf.h>
#include <bpf/libbpf.h>
#include <linux/perf_event.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "internal/base/log.h"

namespace quarn::ebpf::loader {
namespace {

// Takes either sign, because callers pass both positive errno values and the negative codes libbpf
// functions return.
std::string ErrnoText(int err) {
  if (err < 0) err = -err;
  if (err == ENOENT) return "key does not exist";
  return std::strerror(err);
}

base::Error OpError(std::string_view op, const std::string& map, int err) {
  std::string m(op);
  m += " ";
  m += map;
  m += ": ";
  m += ErrnoText(err);
  return base::Error(std::move(m));
}

int PrintToLog(enum libbpf_print_level level, const char* fmt, va_list args) {
  if (level == LIBBPF_DEBUG) return 0;
  char buf[1024];
  int n = std::vsnprintf(buf, sizeof buf, fmt, args);
  if (n <= 0) return n;
  // vsnprintf returns the length the full text would have had, so a cut message needs the cap: for
  // 1500 characters n is 1500, but only 1023 are in buf before the terminator.
  std::string_view line(buf, std::min<size_t>(static_cast<size_t>(n), sizeof buf - 1));
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.empty()) return n;
  std::string msg(line);
  // rfind with position 0 tests only the start of the line, so a message that already carries the
  // prefix does not get it twice.
  if (msg.rfind("libbpf: ", 0) != 0) msg.insert(0, "libbpf: ");
  base::Log(msg);
  return n;
}

// An epoll set of a library's own epoll fd and our eventfd.
base::Error MakeWaitSet(int lib_epfd, int& epfd, int& wakefd) {
  // Both descriptors are written straight to the caller's variables, even when a later step fails.
  // The readers pass their own members, so their destructors close whatever was opened before an
  // error.
  epfd = epoll_create1(EPOLL_CLOEXEC);
  if (epfd < 0) return base::Error(std::string("epoll_create1: ") + std::strerror(errno));
  wakefd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakefd < 0) return base::Error(std::string("eventfd: ") + std::strerror(errno));
  epoll_event ev{};
  ev.events = EPOLLIN;
  // The tag tells WaitReady which descriptor fired: 1 is the library's, 2 the eventfd.
  ev.data.u32 = 1;
  if (epoll_ctl(epfd, EPOLL_CTL_ADD, lib_epfd, &ev) != 0)
    return base::Error(std::string("epoll_ctl: ") + std::strerror(errno));
  ev.data.u32 = 2;
  if (epoll_ctl(epfd, EPOLL_CTL_ADD, wakefd, &ev) != 0)
    return base::Error(std::string("epoll_ctl: ") + std::strerror(errno));
  return {};
}

// Waits for data (true) or the wake fd (false); EINTR retries. With a
// timeout (ms, -1 for none), its expiry also answers true: the caller then
// reads whatever the buffers hold.
base::Result<bool> WaitReady(int epfd, int timeout_ms = -1) {
  for (;;) {
    epoll_event evs[2];
    int n = epoll_wait(epfd, evs, 2, timeout_ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Error(std::string("epoll_wait: ") + std::strerror(errno));
    }
    if (n == 0) return true;
    bool data = false;
    for (int i = 0; i < n; i++) {
      // The wake descriptor wins when both are ready, so a steady flow of data cannot hold off a
      // Close.
      if (evs[i].data.u32 == 2) return false;
      data = true;
    }
    if (data) return true;
  }
}

// An eventfd takes writes of exactly 8 bytes. The result can be dropped: the descriptor is
// non-blocking, and a write refused because the counter is full means it is already readable.
void Wake(int wakefd) {
  if (wakefd < 0) return;
  uint64_t one = 1;
  ssize_t r = write(wakefd, &one, sizeof one);
  (void)r;
}

}  // namespace

// call_once lets Open and both New functions call this from any thread, with the print hook
// installed a single time.
void RouteLibbpfLogs() {
  static std::once_flag once;
  std::call_once(once, [] { libbpf_set_print(PrintToLog); });
}

int PossibleCPUs() {
  static int n = libbpf_num_possible_cpus();
  return n;
}

// ---- Map ----

base::Error Map::Lookup(const void* key, void* value) const {
  if (bpf_map_lookup_elem(fd_, key, value) != 0) return OpError("lookup", name_, errno);
  return {};
}

base::Error Map::Update(const void* key, const void* value, uint64_t flags) const {
  if (bpf_map_update_elem(fd_, key, value, flags) != 0) return OpError("update", name_, errno);
  return {};
}

base::Error Map::Delete(const void* key) const {
  if (bpf_map_delete_elem(fd_, key) != 0) return OpError("delete", name_, errno);
  return {};
}

// ENOENT is how the kernel reports that no key follows, so it returns success with found left
// false; other codes are real errors.
base::Error Map::NextKey(const void* key, void* next, bool& found) const {
  found = false;
  if (bpf_map_get_next_key(fd_, key, next) != 0) {
    if (errno == ENOENT) return {};
    return OpError("next key", name_, errno);
  }
  found = true;
  return {};
}

base::Error Map::LookupPerCPU(const void* key, std::vector<uint8_t>& out) const {
  // The kernel writes each CPU's value at an 8-byte boundary, so the raw buffer needs the rounded
  // size. With 12-byte values and 4 CPUs the stride is 16: 64 bytes are read, then packed into 48
  // in out.
  size_t stride = (value_size_ + 7) / 8 * 8;
  size_t n = static_cast<size_t>(PossibleCPUs());
  std::vector<uint8_t> raw(stride * n);
  if (bpf_map_lookup_elem(fd_, key, raw.data()) != 0) return OpError("lookup", name_, errno);
  out.resize(value_size_ * n);
  for (size_t i = 0; i < n; i++) std::memcpy(out.data() + i * value_size_, raw.data() + i * stride, value_size_);
  return {};
}

Map::Batch Map::LookupBatch(std::vector<uint8_t>& cursor, void* keys, void* values, uint32_t& count) const {
  // The position is a bucket number for hash maps and a key for arrays.
  const size_t pos_size = std::max<size_t>(key_size_, 8);
  const bool first = cursor.empty();
  // The new position goes to a separate buffer, so a failed call leaves cursor as it was and a
  // retry with more room resumes at the same place. A 4-byte key still gets 8 bytes here, a
  // 16-byte key gets 16.
  std::vector<uint8_t> next(pos_size);
  LIBBPF_OPTS(bpf_map_batch_opts, opts);
  uint32_t n = count;
  // n goes in as the room available and comes back as the number of entries written. A null
  // position starts the walk.
  int rc = bpf_map_lookup_batch(fd_, first ? nullptr : cursor.data(), next.data(), keys, values, &n, &opts);
  int err = rc == 0 ? 0 : errno;
  // ENOENT marks the end of the walk but can come with a last group of entries, so count is set
  // for it as for success. A caller must use those entries before stopping.
  if (rc == 0 || err == ENOENT) {
    count = n;
    cursor = std::move(next);
    return rc == 0 ? Batch::kOk : Batch::kEnd;
  }
  count = 0;
  return err == ENOSPC && n == 0 ? Batch::kTooSmall : Batch::kRefused;
}

// ---- Collection ----

Collection::~Collection() {
  maps_.clear();
  if (obj_) bpf_object__close(obj_);
}

base::Result<std::unique_ptr<Collection>> Collection::Open(std::string_view elf, const std::string& name,
                                                           const std::string& pin_root) {
  RouteLibbpfLogs();
  std::unique_ptr<Collection> c(new Collection(nullptr));
  // The bytes are copied into the collection, so the caller's view need not outlive this call.
  c->elf_copy_.assign(elf);
  LIBBPF_OPTS(bpf_object_open_opts, opts, .object_name = name.c_str(),
              .pin_root_path = pin_root.empty() ? nullptr : pin_root.c_str());
  bpf_object* obj = bpf_object__open_mem(c->elf_copy_.data(), c->elf_copy_.size(), &opts);
  // Depending on its mode, libbpf reports failure as an encoded pointer or as null with errno set;
  // libbpf_get_error reads both. EINVAL stands in when a null comes with no code.
  long err = libbpf_get_error(obj);
  if (!obj || err) return base::Error(ErrnoText(err ? static_cast<int>(err) : EINVAL));
  c->obj_ = obj;
  return c;
}

base::Error Collection::CheckLayout(std::span<const MapLayout> layouts) const {
  for (const auto& want : layouts) {
    std::string n(want.name);
    bpf_map* m = bpf_object__find_map_by_name(obj_, n.c_str());
    if (!m) continue;
    auto type = bpf_map__type(m);
    uint32_t ks = bpf_map__key_size(m), vs = bpf_map__value_size(m);
    if (type != want.type || ks != want.key_size || vs != want.value_size) {
      char buf[256];
      std::snprintf(buf, sizeof buf, "map %s: type %d key %u value %u, want type %d key %u value %u", n.c_str(),
                    static_cast<int>(type), ks, vs, static_cast<int>(want.type), want.key_size, want.value_size);
      return base::Error(buf);
    }
  }
  return {};
}

base::Error Collection::ReuseMap(const std::string& name, const Map& other) {
  bpf_map* m = bpf_object__find_map_by_name(obj_, name.c_str());
  if (!m) return {};
  // libbpf duplicates the descriptor, so this object and the other collection each close their
  // own.
  int err = bpf_map__reuse_fd(m, other.fd());
  if (err) return base::Error("reuse map " + name + ": " + ErrnoText(err));
  return {};
}

// Finds the variable through the object's BTF: each map whose name ends in .rodata has a data
// section type listing its variables with offset and size. The value is then patched into the
// map's initial contents, which become fixed at load.
base::Error Collection::SetReadOnlyU32(std::string_view name, uint32_t value) {
  std::string n(name);
  const btf* b = bpf_object__btf(obj_);
  bpf_map* m;
  bpf_object__for_each_map(m, obj_) {
    const char* mn = bpf_map__name(m);
    if (!b || !mn || !std::string_view(mn).ends_with(".rodata")) continue;
    const btf_type* sec = btf__type_by_id(b, bpf_map__btf_value_type_id(m));
    if (!sec || !btf_is_datasec(sec)) continue;
    const btf_var_secinfo* vs = btf_var_secinfos(sec);
    for (int i = 0; i < btf_vlen(sec); i++, vs++) {
      const btf_type* var = btf__type_by_id(b, vs->type);
      if (!var || n != btf__name_by_offset(b, var->name_off)) continue;
      size_t size = 0;
      auto* init = static_cast<const uint8_t*>(bpf_map__initial_value(m, &size));
      // The variable must be exactly 4 bytes and lie inside the image: offset 8 in a 12-byte image
      // passes, in a 10-byte one it fails.
      if (!init || vs->size != sizeof value || vs->offset + sizeof value > size)
        return base::Error("read-only global " + n + ": not a 32-bit variable");
      // libbpf accepts only a whole image of the map's size, so the current contents are copied, 4
      // bytes replaced and all of it set again. Other globals keep their values.
      std::vector<uint8_t> data(init, init + size);
      std::memcpy(data.data() + vs->offset, &value, sizeof value);
      int err = bpf_map__set_initial_value(m, data.data(), data.size());
      if (err) return base::Error("read-only global " + n + ": " + ErrnoText(err));
      return {};
    }
  }
  return base::Error("read-only global " + n + " not found");
}

base::Error Collection::Load() {
  int err = bpf_object__load(obj_);
  if (err) return base::Error(ErrnoText(err));
  bpf_map* m;
  bpf_object__for_each_map(m, obj_) {
    const char* n = bpf_map__name(m);
    // A map without a descriptor was not created in the kernel, so it gets no handle and FindMap
    // answers null for it.
    if (!n || bpf_map__fd(m) < 0) continue;
    maps_.emplace(n, std::make_unique<Map>(bpf_map__fd(m), n, bpf_map__type(m), bpf_map__key_size(m),
                                           bpf_map__value_size(m)));
  }
  return {};
}

const Map* Collection::FindMap(std::string_view name) const {
  auto it = maps_.find(name);
  return it == maps_.end() ? nullptr : it->second.get();
}

// A program that is present but not loaded also gives a negative descriptor, so HasProgram is true
// only after a successful Load.
int Collection::ProgramFd(std::string_view name) const {
  std::string n(name);
  bpf_program* p = bpf_object__find_program_by_name(obj_, n.c_str());
  if (!p) return -1;
  return bpf_program__fd(p);
}

// ---- Link ----

Link::~Link() {
  if (link_) bpf_link__destroy(link_);
  if (fd_ >= 0) close(fd_);
}

// The kernel link holds its own reference to the program, so the attachment does not depend on
// prog_fd staying open.
base::Result<std::unique_ptr<Link>> Link::AttachXDP(int prog_fd, int ifindex, uint32_t flags) {
  LIBBPF_OPTS(bpf_link_create_opts, opts, .flags = flags);
  int fd = bpf_link_create(prog_fd, ifindex, BPF_XDP, &opts);
  if (fd < 0) return base::Error(ErrnoText(errno));
  return std::unique_ptr<Link>(new Link(fd, nullptr));
}

base::Result<std::unique_ptr<Link>> Link::AttachTCX(int prog_fd, int ifindex, bool egress) {
  // BPF_TCX_INGRESS and BPF_TCX_EGRESS: newer than this libbpf's headers.
  constexpr int kTCXIngress = 46, kTCXEgress = 47;
  int fd = bpf_link_create(prog_fd, ifindex, static_cast<bpf_attach_type>(egress ? kTCXEgress : kTCXIngress), nullptr);
  if (fd < 0) return base::Error(ErrnoText(errno));
  return std::unique_ptr<Link>(new Link(fd, nullptr));
}

base::Result<std::unique_ptr<Link>> Link::AttachTracepoint(const Collection& coll, std::string_view program,
                                                           const std::string& group, const std::string& event) {
  std::string n(program);
  bpf_program* p = bpf_object__find_program_by_name(coll.raw(), n.c_str());
  if (!p) return base::Error("program " + n + " not found");
  bpf_link* l = bpf_program__attach_tracepoint(p, group.c_str(), event.c_str());
  long err = libbpf_get_error(l);
  if (!l || err) return base::Error(ErrnoText(err ? static_cast<int>(err) : EINVAL));
  // The libbpf link owns its descriptor, so fd_ stays -1 and the destructor does not close
  // anything twice.
  return std::unique_ptr<Link>(new Link(-1, l));
}

// ---- PerfReader ----

PerfReader::~PerfReader() {
  if (pb_) perf_buffer__free(pb_);
  if (epfd_ >= 0) close(epfd_);
  if (wakefd_ >= 0) close(wakefd_);
}

// Reuses a slot left from an earlier round before growing the vector. With 3 slots and count_ at 2
// it returns the third; the next call appends a fourth. Growth may move the slots, so the
// reference holds only until the next call.
PerfRecord& PerfReader::nextSlot() {
  if (count_ == pending_.size()) pending_.emplace_back();
  return pending_[count_++];
}

// A record as the kernel lays it out: a sample is the header, a u32 size
// and the raw bytes; a lost-samples record the header, a u64 id and the
// u64 number lost. Other kinds are not asked for.
void PerfReader::OnEvent(void* ctx, int cpu, const perf_event_header* ev) {
  auto* self = static_cast<PerfReader*>(ctx);
  const auto* body = reinterpret_cast<const uint8_t*>(ev) + sizeof *ev;
  if (ev->type == PERF_RECORD_SAMPLE) {
    uint32_t size;
    std::memcpy(&size, body, sizeof size);
    PerfRecord& r = self->nextSlot();
    r.cpu = cpu;
    // Slots are reused, so both kinds of record set every field; a stale lost count would make
    // this sample look like a loss.
    r.lost = 0;
    // size includes the kernel's alignment padding: a 64-byte payload arrives as 68 bytes, so
    // consumers must accept a longer sample.
    r.sample.assign(body + sizeof size, body + sizeof size + size);
  } else if (ev->type == PERF_RECORD_LOST) {
    uint64_t lost;
    // Skips the 8-byte id that precedes the count.
    std::memcpy(&lost, body + sizeof(uint64_t), sizeof lost);
    PerfRecord& r = self->nextSlot();
    r.cpu = cpu;
    r.lost = lost;
    r.sample.clear();
  }
}

base::Result<std::unique_ptr<PerfReader>> PerfReader::New(const Map& events, size_t per_cpu_bytes) {
  RouteLibbpfLogs();
  std::unique_ptr<PerfReader> r(new PerfReader());
  size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  // With 4096-byte pages, 32768 bytes give 8 pages, and 10000 bytes are cut to 2.
  size_t pages = per_cpu_bytes / page;
  // The kernel wakes the reader after every kWakeupEvents samples of a CPU
  // rather than after each one: a wake-up per sample costs the sending
  // program several microseconds on a virtual machine. A sample that waits
  // for company is read by the next timed poll, kPollMs later at most.
  perf_event_attr attr{};
  attr.type = PERF_TYPE_SOFTWARE;
  attr.config = PERF_COUNT_SW_BPF_OUTPUT;
  attr.sample_type = PERF_SAMPLE_RAW;
  attr.sample_period = 1;
  attr.wakeup_events = kWakeupEvents;
  perf_buffer* pb = perf_buffer__new_raw(
      events.fd(), pages, &attr,
      [](void* ctx, int cpu, perf_event_header* ev) {
        OnEvent(ctx, cpu, ev);
        return LIBBPF_PERF_EVENT_CONT;
      },
      r.get(), nullptr);
  long err = libbpf_get_error(pb);
  if (!pb || err) return base::Error(ErrnoText(err ? static_cast<int>(err) : EINVAL));
  // Stored before the wait set is made, so a failure there still frees the buffer through the
  // destructor.
  r->pb_ = pb;
  base::Error e = MakeWaitSet(perf_buffer__epoll_fd(pb), r->epfd_, r->wakefd_);
  if (!e.ok()) return e;
  return r;
}

base::Result<PerfRecord> PerfReader::Read() {
  PerfRecord r;
  base::Error e = Read(r);
  if (!e.ok()) return e;
  return r;
}

base::Error PerfReader::Read(PerfRecord& out) {
  for (;;) {
    // Checked before the queue, so records still pending at Close are not delivered.
    if (closed_.load()) return base::Error("perf reader closed");
    if (head_ < count_) {
      PerfRecord& r = pending_[head_++];
      out.cpu = r.cpu;
      out.lost = r.lost;
      // Swapping hands the caller the bytes without a copy and leaves the caller's old buffer in
      // the slot for OnEvent to overwrite. This is why a caller that passes the same record each
      // time avoids allocations.
      out.sample.swap(r.sample);
      // The indexes return to 0 once all queued records are read. New ones are consumed only at
      // that point, so filling starts again at the first slot.
      if (head_ == count_) head_ = count_ = 0;
      return {};
    }
    auto ready = WaitReady(epfd_, kPollMs);
    if (!ready.ok()) return ready.error();
    if (!*ready) return base::Error("perf reader closed");
    // Runs the callback for what the CPU buffers hold. After a mere timeout that may be nothing,
    // and the loop waits again.
    int n = perf_buffer__consume(pb_);
    if (n < 0 && n != -EINTR) return base::Error("perf consume: " + ErrnoText(n));
  }
}

// Nothing reads the eventfd, so it stays readable: a Read that checked the flag just before the
// store still leaves its wait, and so does any later one.
void PerfReader::Close() {
  closed_.store(true);
  Wake(wakefd_);
}

// ---- RingReader ----

RingReader::~RingReader() {
  if (rb_) ring_buffer__free(rb_);
  if (epfd_ >= 0) close(epfd_);
  if (wakefd_ >= 0) close(wakefd_);
}

int RingReader::OnRecord(void* ctx, void* data, size_t size) {
  auto* self = static_cast<RingReader*>(ctx);
  auto* b = static_cast<const uint8_t*>(data);
  // The bytes are copied because the ring may reuse their space once the callback returns.
  // Returning 0 lets consumption continue.
  self->pending_.emplace_back(b, b + size);
  return 0;
}

base::Result<std::unique_ptr<RingReader>> RingReader::New(const Map& ring) {
  RouteLibbpfLogs();
  std::unique_ptr<RingReader> r(new RingReader());
  // The callback context is the reader's heap address, which stays the same when the unique_ptr is
  // moved to the caller.
  ring_buffer* rb = ring_buffer__new(ring.fd(), &RingReader::OnRecord, r.get(), nullptr);
  long err = libbpf_get_error(rb);
  if (!rb || err) return base::Error(ErrnoText(err ? static_cast<int>(err) : EINVAL));
  r->rb_ = rb;
  base::Error e = MakeWaitSet(ring_buffer__epoll_fd(rb), r->epfd_, r->wakefd_);
  if (!e.ok()) return e;
  return r;
}

base::Result<std::vector<uint8_t>> RingReader::Read() {
  for (;;) {
    if (closed_.load()) return base::Error("ring reader closed");
    if (!pending_.empty()) {
      auto r = std::move(pending_.front());
      pending_.pop_front();
      return r;
    }
    // Waits without a timeout, unlike PerfReader, so it depends on the ring's own notification or
    // on Close to return.
    auto ready = WaitReady(epfd_);
    if (!ready.ok()) return ready.error();
    if (!*ready) return base::Error("ring reader closed");
    int n = ring_buffer__consume(rb_);
    if (n < 0 && n != -EINTR) return base::Error("ring consume: " + ErrnoText(n));
  }
}

void RingReader::Close() {
  closed_.store(true);
  Wake(wakefd_);
}

}  // namespace quarn::ebpf::loader
