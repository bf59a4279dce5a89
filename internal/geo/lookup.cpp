/*
 * Answers country queries from a MaxMind DB file and lists the networks that belong to given
 * countries. MMDBReader owns one open library handle and is not changed after Open; MaxMindLookup
 * holds the current reader and its path as a pair guarded by mu_. A query parses the address,
 * takes the lock shared, lets the reader find the record and upper-cases the decoded code. Reload
 * and Close swap the pair under the exclusive lock and destroy the old reader after releasing it.
 * The listing opens a second reader from the stored path, so a long walk does not hold up a swap.
 */
#include "internal/geo/lookup.h"

#include <arpa/inet.h>
#include <maxminddb.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string_view>
#include <unordered_set>

#include "internal/base/text.h"

namespace quarn::geo {

namespace {

// Database types the reader knows, and whether their records carry the
// country block that Country reads. Any other type is refused at open.
struct KnownType {
  std::string_view name;
  bool hasCountry;
};
// Names are compared exactly, case included. The flag decides what happens after a successful
// open: with false, Country reports an error instead of an empty code, so a wrong kind of file
// does not pass for one without matches.
constexpr KnownType kKnownTypes[] = {
    {"GeoIP2-Country", true},
    {"GeoLite2-Country", true},
    {"GeoIP2-City", true},
    {"GeoLite2-City", true},
    {"GeoIP2-City-Africa", true},
    {"GeoIP2-City-Asia-Pacific", true},
    {"GeoIP2-City-Europe", true},
    {"GeoIP2-City-North-America", true},
    {"GeoIP2-City-South-America", true},
    {"GeoIP2-Precision-City", true},
    {"GeoIP2-Enterprise", true},
    {"DBIP-Country", true},
    {"DBIP-Country-Lite", true},
    {"DBIP-City-Lite", true},
    {"DBIP-Location (compat=City)", true},
    {"DBIP-ISP (compat=Enterprise)", true},
    {"DBIP-Location-ISP (compat=Enterprise)", true},
    {"GeoLite2-ASN", false},
    {"DBIP-ASN-Lite (compat=GeoLite2-ASN)", false},
    {"GeoIP2-ISP", false},
    {"GeoIP2-Precision-ISP", false},
    {"GeoIP2-Anonymous-IP", false},
    {"GeoIP2-Connection-Type", false},
    {"GeoIP2-Domain", false},
};

// The caller passes errno in, because building strings can overwrite it. It is appended for open
// and I/O failures alone, where the system call explains the cause; 0 leaves it out.
std::string MMDBErrorText(int status, int savedErrno) {
  std::string msg = MMDB_strerror(status);
  if ((status == MMDB_FILE_OPEN_ERROR || status == MMDB_IO_ERROR) && savedErrno != 0) {
    msg += ": ";
    msg += std::strerror(savedErrno);
  }
  return msg;
}

// Reads the record's country → iso_code. A record without one gives "".
base::Result<std::string> DecodeCountryCode(MMDB_entry_s entry) {
  MMDB_entry_data_s data{};
  int status = MMDB_get_value(&entry, &data, "country", "iso_code", nullptr);
  // A record with no country, or a country with no iso_code, is ordinary data and becomes an empty
  // code. The statuses left over are real decoding failures and go to the caller as errors.
  if (status == MMDB_LOOKUP_PATH_DOES_NOT_MATCH_DATA_ERROR || status == MMDB_INVALID_LOOKUP_PATH_ERROR)
    return std::string();
  if (status != MMDB_SUCCESS) return base::Error("decode country iso_code: " + MMDBErrorText(status, 0));
  if (!data.has_data) return std::string();
  if (data.type != MMDB_DATA_TYPE_UTF8_STRING) return base::Error("decode country iso_code: not a string");
  // The library's string is not NUL-terminated, so the length must be given. The copy also lets
  // the code outlive the reader whose mapped file it came from.
  return std::string(data.utf8_string, data.data_size);
}

}  // namespace

// Owner of one library handle, filled in by Open and then used through const methods. Several
// threads may therefore query one reader, as long as something else keeps it alive until they
// finish; MaxMindLookup does that with its lock.
class MMDBReader {
 public:
  static base::Result<std::unique_ptr<MMDBReader>> Open(const std::string& path, bool checkType) {
    auto r = std::unique_ptr<MMDBReader>(new MMDBReader());
    // Cleared first so that a value left by some earlier call is not reported as the reason for
    // this failure.
    errno = 0;
    int status = MMDB_open(path.c_str(), MMDB_MODE_MMAP, &r->db_);
    if (status != MMDB_SUCCESS) {
      int saved = errno;
      return base::Error("open " + path + ": " + MMDBErrorText(status, saved));
    }
    // Set as soon as the library has opened the file, so that the early returns below still close
    // the handle through the destructor, while a failed open is not closed.
    r->open_ = true;
    if (r->db_.metadata.ip_version != 4 && r->db_.metadata.ip_version != 6)
      return base::Error("open " + path + ": unsupported IP version " + std::to_string(r->db_.metadata.ip_version));
    std::string_view type = r->db_.metadata.database_type ? r->db_.metadata.database_type : "";
    // Without the check hasCountry_ stays false, so such a reader serves Walk but refuses Country.
    if (checkType) {
      bool known = false;
      for (const auto& k : kKnownTypes) {
        if (k.name == type) {
          known = true;
          r->hasCountry_ = k.hasCountry;
        }
      }
      if (!known) return base::Error("open " + path + ": unsupported database type \"" + std::string(type) + "\"");
    }
    r->type_ = std::string(type);
    // The library finds the IPv4 root of an IPv6 tree lazily on the first
    // IPv4 lookup and caches it inside the handle; do that here, before the
    // handle is shared, so that concurrent lookups only read it.
    if (r->db_.metadata.ip_version == 6) {
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      int err = 0;
      (void)MMDB_lookup_sockaddr(&r->db_, reinterpret_cast<const sockaddr*>(&sa), &err);
    }
    return r;
  }

  ~MMDBReader() {
    if (open_) MMDB_close(&db_);
  }
  // A copy would share the handle, and both destructors would close it.
  MMDBReader(const MMDBReader&) = delete;
  MMDBReader& operator=(const MMDBReader&) = delete;

  base::Result<std::string> Country(const IP& ip) const {
    if (!hasCountry_) return base::Error("country lookup does not support the " + type_ + " database");
    int err = MMDB_SUCCESS;
    MMDB_lookup_result_s res{};
    IP v4 = ip.To4();
    // A mapped address goes in as IPv4, which lets an IPv4-only database answer it. The bytes are
    // already in network order, so they are copied without swapping.
    if (!v4.empty()) {
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      std::memcpy(&sa.sin_addr, v4.bytes.data(), 4);
      res = MMDB_lookup_sockaddr(&db_, reinterpret_cast<const sockaddr*>(&sa), &err);
    } else {
      sockaddr_in6 sa{};
      sa.sin6_family = AF_INET6;
      std::memcpy(&sa.sin6_addr, ip.bytes.data(), 16);
      res = MMDB_lookup_sockaddr(&db_, reinterpret_cast<const sockaddr*>(&sa), &err);
    }
    if (err != MMDB_SUCCESS) return base::Error("lookup " + ip.String() + ": " + MMDBErrorText(err, 0));
    // An address the database does not cover is a normal answer, not an error.
    if (!res.found_entry) return std::string();
    return DecodeCountryCode(res.entry);
  }

  // Depth-first walk over the search tree, left before right, calling
  // visit(network, entry) for every data record. Every node of a sound tree
  // is reached at most once, so the walk is bounded by the node count; a
  // node reached twice (other than through an IPv4 alias) means a damaged
  // tree and ends the walk with an error.
  template <class Visit>
  base::Error Walk(Visit&& visit) const {
    const uint32_t nodeCount = db_.metadata.node_count;
    const bool v6 = db_.metadata.ip_version == 6;
    const int totalBits = v6 ? 128 : 32;

    // The node at ::/96, where IPv4 lives; the writer points the IPv4
    // aliases (mapped, Teredo, 6to4) at it.
    uint64_t ipv4Start = 0;
    bool ipv4StartIsNode = false;
    if (v6) {
      // Follows the left record, a zero bit, up to 96 times from the root. The descent stops early
      // when a record is not a node, as happens when a shorter network covers ::/96 or nothing is
      // stored there; then no shared IPv4 node exists and the alias test below is off.
      uint64_t node = 0;
      for (int i = 0; i < 96 && node < nodeCount; ++i) {
        MMDB_search_node_s n{};
        int status = MMDB_read_node(&db_, static_cast<uint32_t>(node), &n);
        if (status != MMDB_SUCCESS) return base::Error("read search tree: " + MMDBErrorText(status, 0));
        node = n.left_record;
      }
      ipv4Start = node;
      ipv4StartIsNode = node < nodeCount && node != 0;
    }

    // A subtree still to be visited. The first `bit` bits of ip are the path from the root and the
    // rest are zero, so the pair is also the network address and its prefix length.
    struct Frame {
      uint64_t pointer;
      std::array<uint8_t, 16> ip;
      int bit;
      MMDB_entry_s entry;  // meaningful when decodable
      bool decodable;      // the record points inside the data section
    };
    // An explicit stack instead of recursion. It holds at most one waiting right branch per level,
    // so it stays within 128 frames.
    std::vector<Frame> stack;
    stack.push_back(Frame{0, {}, 0, {}, false});
    std::vector<bool> visited(nodeCount, false);
    while (!stack.empty()) {
      Frame f = stack.back();
      stack.pop_back();
      // A record equal to nodeCount means no data, a smaller one is a node index and a larger one
      // points to data. The inner loop goes down the left side until it meets one of the last two.
      while (f.pointer != nodeCount) {
        if (f.pointer > nodeCount) {
          visit(ReportedNet(f.ip, f.bit, v6), f.entry, f.decodable);
          break;
        }
        // Below 2002::/16, for example, the tree points back to the IPv4 node while the first 12
        // bytes are not all zero. This test must come before the visited check, which would
        // otherwise report a sound tree as damaged.
        if (v6 && ipv4StartIsNode && f.pointer == ipv4Start && !InIPv4Subtree(f.ip)) break;  // an alias
        // A node at full depth has no address bit left to branch on. Stopping here also keeps the
        // byte index below inside the array: bit 128 would select byte 16.
        if (f.bit >= totalBits)
          return base::Error("invalid search tree at " + ReportedNet(f.ip, f.bit, v6).String());
        if (visited[f.pointer])
          return base::Error("invalid search tree: node " + std::to_string(f.pointer) + " reached twice");
        visited[f.pointer] = true;
        MMDB_search_node_s n{};
        int status = MMDB_read_node(&db_, static_cast<uint32_t>(f.pointer), &n);
        if (status != MMDB_SUCCESS) return base::Error("read search tree: " + MMDBErrorText(status, 0));
        Frame right{n.right_record, f.ip, f.bit + 1, n.right_record_entry,
                    n.right_record_type == MMDB_RECORD_TYPE_DATA};
        // Sets the bit that leads right, counted from the top of the address: bit 9 is in byte 1
        // with mask 1 << 6, or 0x40. The left branch needs no change because its bit is already
        // zero.
        right.ip[f.bit >> 3] |= static_cast<uint8_t>(1u << (7 - (f.bit % 8)));
        stack.push_back(right);
        f.pointer = n.left_record;
        f.bit += 1;
        f.entry = n.left_record_entry;
        f.decodable = n.left_record_type == MMDB_RECORD_TYPE_DATA;
      }
    }
    return {};
  }

 private:
  MMDBReader() = default;

  // Also true for short all-zero prefixes such as the root, so ReportedNet checks the depth as
  // well.
  static bool InIPv4Subtree(const std::array<uint8_t, 16>& ip) {
    for (int i = 0; i < 12; ++i)
      if (ip[i] != 0) return false;
    return true;
  }

  // IPv4 networks of an IPv6 tree (below ::/96) come out in 4-byte form.
  static IPNet ReportedNet(const std::array<uint8_t, 16>& ip, int bit, bool v6) {
    IPNet net;
    if (!v6) {
      net.ip = IP::V4(ip[0], ip[1], ip[2], ip[3]);
      net.mask = CIDRMask(bit, 32);
    } else if (bit >= 96 && InIPv4Subtree(ip)) {
      // The 96 leading zero bits are dropped from the prefix: a record at depth 123 is reported as
      // a /27.
      net.ip = IP::V4(ip[12], ip[13], ip[14], ip[15]);
      net.mask = CIDRMask(bit - 96, 32);
    } else {
      net.ip = IP::From16(ip);
      net.mask = CIDRMask(bit, 128);
    }
    return net;
  }

  MMDB_s db_{};
  bool open_ = false;
  bool hasCountry_ = false;
  std::string type_;
};

}  // namespace quarn::geo

namespace quarn::geo {

base::Result<std::string> NoopLookup::Country(const std::string&) { return std::string(); }

MaxMindLookup::MaxMindLookup(std::unique_ptr<MMDBReader> db, std::string path)
    : db_(std::move(db)), path_(std::move(path)) {}

// Defined here because destroying the unique_ptr needs the complete MMDBReader, which the header
// just declares.
MaxMindLookup::~MaxMindLookup() = default;

base::Result<std::shared_ptr<MaxMindLookup>> MaxMindLookup::Open(std::string_view path) {
  std::string p(base::TrimSpace(path));
  auto r = MMDBReader::Open(p, true);
  if (!r.ok()) return r.error();
  return std::shared_ptr<MaxMindLookup>(new MaxMindLookup(std::move(r).value(), std::move(p)));
}

base::Result<std::string> MaxMindLookup::Country(const std::string& ip) {
  auto addr = ParseIP(ip);
  // Settled before the database is consulted, so bad text gives an empty code even where the
  // database type has no country data.
  if (!addr) return std::string();
  std::shared_lock lock(mu_);
  if (!db_) return std::string();
  auto code = db_->Country(*addr);
  if (!code.ok()) return code.error();
  if (code->empty()) return std::string();
  return base::ToUpper(*code);
}

base::Error MaxMindLookup::Reload(std::string_view path) {
  std::string p(base::TrimSpace(path));
  std::unique_ptr<MMDBReader> fresh;
  if (!p.empty()) {
    auto r = MMDBReader::Open(p, true);
    if (!r.ok()) return r.error();
    fresh = std::move(r).value();
  }
  // Declared outside the locked block so that the old file is closed after the lock is released
  // and lookups do not wait for it.
  std::unique_ptr<MMDBReader> old;
  {
    std::unique_lock lock(mu_);
    old = std::move(db_);
    db_ = std::move(fresh);
    // Changed under the same lock as db_, so Path does not name a file without a reader.
    path_ = db_ ? p : std::string();
  }
  old.reset();  // the library's close reports nothing
  return {};
}

base::Error MaxMindLookup::Close() {
  std::unique_ptr<MMDBReader> old;
  {
    std::unique_lock lock(mu_);
    // Moving out leaves db_ null, which Country reads as no database and which makes a second
    // Close harmless.
    old = std::move(db_);
    path_.clear();
  }
  old.reset();
  return {};
}

std::string MaxMindLookup::Path() const {
  std::shared_lock lock(mu_);
  return path_;
}

base::Error MaxMindLookup::ForEachCountryCIDR(const std::vector<std::string>& codes,
                                              const std::function<void(const IPNet&)>& fn) {
  // A snapshot: a Reload or Close during the walk does not affect it. The file is opened anew, so
  // if it was replaced on disk the walk sees the new content while Country still uses the old
  // reader.
  std::string path = Path();
  if (path.empty()) return {};
  std::unordered_set<std::string> wanted;
  for (const auto& c : codes) wanted.insert(base::ToUpper(c));
  // The walk reads records of any type; only the country code matters.
  auto r = MMDBReader::Open(path, false);
  if (!r.ok()) return r.error();
  const auto& reader = *r.value();
  return reader.Walk([&](const IPNet& net, const MMDB_entry_s& entry, bool decodable) {
    // Checked before decoding, because such an entry does not point to data that can be read.
    if (!decodable) return;
    auto code = DecodeCountryCode(entry);
    if (!code.ok()) return;
    if (wanted.count(base::ToUpper(*code)) != 0) fn(net);
  });
}

base::Result<std::shared_ptr<domain::GeoLookup>> NewMaxMindLookup(std::string_view path) {
  if (base::TrimSpace(path).empty()) return std::shared_ptr<domain::GeoLookup>(std::make_shared<NoopLookup>());
  auto r = MaxMindLookup::Open(path);
  if (!r.ok()) return r.error();
  return std::shared_ptr<domain::GeoLookup>(std::move(r).value());
}

}  // namespace quarn::geo
