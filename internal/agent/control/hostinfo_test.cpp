/*
 * Checks how host facts are read, cached and written as JSON. Nearly every test builds a throwaway
 * directory tree that serves as the root, then passes it to a reader directly or, inside
 * HostFactsSources, to DetectVirt or HostFacts, so the expected values can be exact. Table tests
 * make a fresh tree per case, so no file of one case reaches the next. The tests around program
 * detection write real shell scripts into the tree and run them, which needs a Linux host with
 * /bin/sh and a temporary directory that allows execution. Hostname, kernel, disk and CPU count
 * still come from the machine, so they are overwritten or checked loosely.
 */
#include "internal/agent/control/hostinfo.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/agent/control/hostinfo_readers.h"
#include "internal/base/json.h"
#include "internal/base/version.h"

namespace quarn::agent::control {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A temporary directory tree, removed at the end of the test.
class Tree {
 public:
  Tree() {
    // mkdtemp replaces the XXXXXX inside the buffer it is given, so the template has to be a
    // writable string and not a literal.
    std::string tmpl = (fs::temp_directory_path() / "hostinfo-XXXXXX").string();
    root_ = ::mkdtemp(tmpl.data());
  }
  ~Tree() {
    // With an error_code remove_all reports a failed removal there instead of throwing, which
    // would end the process if it left a destructor.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  const std::string& root() const { return root_; }
  // Plain joining keeps a path with a leading slash inside the tree; the / operator of fs::path
  // would drop root_ for an absolute right-hand side.
  std::string Path(std::string_view rel) const { return root_ + "/" + std::string(rel); }
  // Creates the parent directories and replaces what the file held before, which tests use to
  // change a source between two collections.
  void Write(std::string_view rel, std::string_view content, fs::perms mode = fs::perms(0644)) const {
    fs::path p = Path(rel);
    fs::create_directories(p.parent_path());
    // The stream is a temporary, closed at the end of this statement. That matters for scripts:
    // Linux refuses to execute a file that is still open for writing.
    std::ofstream(p, std::ios::binary) << content;
    fs::permissions(p, mode);
  }
  void Dir(std::string_view rel) const { fs::create_directories(Path(rel)); }
  // Stores the target text as given, without checking that it exists. Tests use this for dangling
  // links whose text alone carries the answer.
  void Link(std::string_view rel, std::string_view target) const {
    fs::create_directories(fs::path(Path(rel)).parent_path());
    fs::create_symlink(std::string(target), Path(rel));
  }
  // Gives the whole file as bytes. A file that can't be opened reads as "", the same as an empty
  // one.
  std::string Read(std::string_view rel) const {
    std::ifstream in(Path(rel), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  std::string root_;
};

NetInterface::Address Addr(const char* text) {
  NetInterface::Address a;
  if (::inet_pton(AF_INET, text, a.bytes.data()) == 1) {
    a.family = AF_INET;
  } else {
    // A text that is neither form marks the test failed but doesn't stop it, since EXPECT goes on.
    EXPECT_EQ(::inet_pton(AF_INET6, text, a.bytes.data()), 1) << text;
    a.family = AF_INET6;
  }
  return a;
}

// Keeps the addresses in the order given; ReadPrimaryIP depends on that order when an interface
// has several.
NetInterface Ifc(std::string name, bool up, bool loopback, std::vector<const char*> addrs) {
  NetInterface i;
  i.name = std::move(name);
  i.up = up;
  i.loopback = loopback;
  for (const char* a : addrs) i.addresses.push_back(Addr(a));
  return i;
}

// A search path with no programs at all.
HostFactsSources Sources(const Tree& t) {
  HostFactsSources s;
  s.root = t.root();
  s.search_path = t.Path("nobin");
  // An empty list keeps the interfaces of the machine running the test out of the result; a test
  // that needs some sets its own function.
  s.interfaces = [] { return std::vector<NetInterface>{}; };
  return s;
}

// Fills every file source with a plausible value, for tests that check a whole record. A change
// here has to be carried into the expected values and the byte-exact JSON below.
void WriteTypicalHost(const Tree& t) {
  t.Write("etc/os-release",
          "NAME=\"Ubuntu\"\nVERSION_ID=\"22.04\"\nPRETTY_NAME=\"Ubuntu 22.04.4 LTS\"\nID=ubuntu\nID_LIKE=debian\n");
  // The second processor block differs on purpose: "other" and 1.0 would show up in the record if
  // a later match replaced the first.
  t.Write("proc/cpuinfo",
          "processor\t: 0\nvendor_id\t: GenuineIntel\nmodel name\t: Intel(R) Xeon(R) CPU @ 2.40GHz\n"
          "cpu MHz\t\t: 2399.998\ncache size\t: 4096 KB\n\nprocessor\t: 1\nmodel name\t: other\ncpu MHz\t\t: 1.0\n");
  // MemFree and MemAvailable differ so that a mix-up shows: MemoryFree in the record is the
  // MemAvailable figure, 8000000 kB.
  t.Write("proc/meminfo", "MemTotal:       16318424 kB\nMemFree:         1000000 kB\nMemAvailable:    8000000 kB\n");
  t.Write("proc/loadavg", "0.00 0.25 1.50 1/200 12345\n");
  t.Write("proc/stat", "cpu  1 2 3\nbtime 1700000000\nprocesses 10\n");
  t.Write("etc/timezone", "Europe/Berlin\n");
  t.Write("sys/fs/selinux/enforce", "1\n");
  t.Dir("sys/kernel/security/apparmor");
  t.Write("sys/module/apparmor/parameters/enabled", "Y\n");
  t.Write("sys/kernel/security/lsm", "lockdown,capability,landlock,yama,apparmor,bpf");
  t.Write("sys/class/dmi/id/sys_vendor", "QEMU\n");
  // An empty regular file is enough here, because detection goes by the path being present and
  // doesn't connect to a socket.
  t.Write("run/containerd/containerd.sock", "");
}

TEST(HostFacts, FixtureHostGivesKnownRecordAndExactJSON) {
  Tree t;
  WriteTypicalHost(t);
  HostFactsSources src = Sources(t);
  // Each entry before eth0 is passed over for a different reason: loopback, down, IPv6 only. On
  // eth0 itself the IPv6 address comes first, so the answer is its second entry, 192.0.2.10.
  src.interfaces = [] {
    return std::vector<NetInterface>{Ifc("lo", true, true, {"127.0.0.1", "::1"}),
                                     Ifc("docker0", false, false, {"172.17.0.1"}),
                                     Ifc("v6only", true, false, {"fe80::1", "2001:db8::5"}),
                                     Ifc("eth0", true, false, {"fe80::2", "192.0.2.10", "192.0.2.11"})};
  };
  HostFacts facts(src);
  HostInfo h = facts.Collect("waf");

  EXPECT_EQ(h.OS, "linux");
  EXPECT_EQ(h.Arch, "amd64");
  EXPECT_EQ(h.OSVersion, "Ubuntu 22.04.4 LTS");
  EXPECT_EQ(h.Distro, "ubuntu");
  EXPECT_EQ(h.DistroLike, "debian");
  EXPECT_EQ(h.CPUModel, "Intel(R) Xeon(R) CPU @ 2.40GHz");
  EXPECT_EQ(h.CPUMHz, 2399.998);
  // 16318424 kB * 1024 = 16710066176 bytes; the kB of meminfo are units of 1024.
  EXPECT_EQ(h.MemoryTotal, 16710066176u);
  EXPECT_EQ(h.MemoryFree, 8000000ull * 1024);
  // Used is total minus available: 8318424 * 1024 = 8518066176, the figure in the JSON below.
  EXPECT_EQ(h.MemoryUsed, (16318424u - 8000000u) * 1024ull);
  EXPECT_EQ(h.LoadAvg1, 0);
  EXPECT_EQ(h.LoadAvg5, 0.25);
  EXPECT_EQ(h.LoadAvg15, 1.5);
  EXPECT_EQ(h.BootTime, 1700000000);
  EXPECT_EQ(h.UptimeSec, std::time(nullptr) - 1700000000);
  EXPECT_EQ(h.AgentVersion, base::BuildVersion());
  EXPECT_EQ(h.AgentKind, "waf");
  EXPECT_EQ(h.VirtType, "kvm");
  EXPECT_EQ(h.Timezone, "Europe/Berlin");
  EXPECT_EQ(h.SELinuxMode, "enforcing");
  EXPECT_EQ(h.AppArmorEnabled, "enabled");
  EXPECT_EQ(h.BPFLSMEnabled, "enabled");
  EXPECT_EQ(h.ContainerRuntime, "containerd");
  EXPECT_EQ(h.PrimaryIP, "192.0.2.10");
  EXPECT_EQ(h.PrimaryInterface, "eth0");
  EXPECT_EQ(h.PublicIP, "");
  EXPECT_GE(h.CPUCount, 1);

  // The live facts, fixed for the byte comparison.
  h.Hostname = "web-1";
  h.KernelName = "Linux";
  h.KernelRel = "6.1.0-18-amd64";
  h.CPUCount = 4;
  h.UptimeSec = 3600;
  h.AgentVersion = "dev";
  // Zero makes the key vanish from the JSON, while the nonzero free size beside it is still
  // written.
  h.DiskTotalBytes = 0;
  h.DiskFreeBytes = 52428800;
  h.PublicIP = "203.0.113.9";  // never written
  // Compares bytes, so key order and number format count too. load_avg_1 is absent because its
  // value is 0, and disk_total_bytes for the same reason.
  EXPECT_EQ(HostInfoJSON(h),
            R"({"hostname":"web-1","os":"linux","os_version":"Ubuntu 22.04.4 LTS","kernel_name":"Linux",)"
            R"("kernel_release":"6.1.0-18-amd64","arch":"amd64","cpu_count":4,)"
            R"("cpu_model":"Intel(R) Xeon(R) CPU @ 2.40GHz","cpu_mhz":2399.998,)"
            R"("memory_total_bytes":16710066176,"memory_used_bytes":8518066176,"memory_free_bytes":8192000000,)"
            R"("load_avg_5":0.25,"load_avg_15":1.5,"uptime_seconds":3600,"boot_time":1700000000,)"
            R"("agent_version":"dev","agent_kind":"waf","distro":"ubuntu","distro_like":"debian",)"
            R"("virt_type":"kvm","timezone":"Europe/Berlin","disk_free_bytes":52428800,)"
            R"("primary_ip":"192.0.2.10","primary_interface":"eth0","selinux_mode":"enforcing",)"
            R"("apparmor":"enabled","bpf_lsm":"enabled","container_runtime":"containerd"})");
}

TEST(HostFacts, EmptyRecordKeepsTheAlwaysWrittenKeys) {
  HostInfo h;
  // These keys are written even when empty or zero; the other fields are left out at that value. A
  // reader of the JSON can rely on these being present.
  EXPECT_EQ(HostInfoJSON(h),
            R"({"hostname":"","os":"","os_version":"","kernel_name":"","kernel_release":"","arch":"",)"
            R"("cpu_count":0,"memory_total_bytes":0,"uptime_seconds":0,"boot_time":0,"agent_version":"",)"
            R"("agent_kind":""})");
  // A quote has to be escaped and angle brackets may be. Parsing the text back checks the value
  // without fixing which escape form is used.
  h.Hostname = "a\"<b>";
  // A negative number is not zero, so the key must be written; a test for "greater than zero" in
  // the writer would lose it.
  h.CPUMHz = -0.5;
  std::string json = HostInfoJSON(h);
  auto back = base::ParseJSON(json);
  ASSERT_TRUE(back.ok()) << json;
  EXPECT_EQ((*back)["hostname"], "a\"<b>");
  EXPECT_EQ((*back)["cpu_mhz"], -0.5);
}

// The comparison is exact, so 2399.998 and 0.05 must come out as the same double the compiler
// makes of the literal; adding up rounded tenths could miss by a bit. In "--1" the second minus
// ends the read before any digit, and " 1" gives 0 because leading space is not skipped.
TEST(HostFacts, ParseFloat) {
  struct Case {
    const char* in;
    double want;
  } cases[] = {
      {"", 0},       {"0.00", 0},   {"2.5kB", 2.5},  {"1.2.3", 1.23}, {"-1.5", -1.5}, {"1-2", 1},
      {"--1", 0},    {"abc", 0},    {"12kB", 12},    {".5", 0.5},     {"7.", 7},      {" 1", 0},
      {"2399.998", 2399.998},       {"0.05", 0.05},  {"-", 0},        {"3..4", 3.4},
  };
  for (const auto& c : cases) EXPECT_EQ(readers::ParseFloat(c.in), c.want) << '"' << c.in << '"';
}

// Every reader against missing, empty, quoted, garbage and over-long input.
TEST(HostFacts, ReadersFallBackOnBadSources) {
  // 70 * 1024 = 71680 characters, above the kMaxLine of 65536; the case just under the limit uses
  // 60 * 1024 = 61440.
  const std::string long_line(70 * 1024, 'x');
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, std::string>> files;
    std::function<void(const std::string& root)> check;
  } cases[] = {
      {"missing files",
       {},
       [](const std::string& r) {
         auto os = readers::ReadOSRelease(r);
         EXPECT_EQ(os.pretty_name, "");
         EXPECT_EQ(os.id, "");
         EXPECT_EQ(readers::ReadCPUModel(r), "");
         EXPECT_EQ(readers::ReadCPUMHz(r), 0);
         EXPECT_EQ(readers::ReadMemTotal(r), 0u);
         EXPECT_EQ(readers::ReadMemAvailable(r), 0u);
         // 42 is passed as the current time, so getting it back shows that the fallback was taken.
         EXPECT_EQ(readers::ReadBootTime(r, 42), 42);
         auto d = readers::ReadDynamicStats(r);
         EXPECT_EQ(d.memory_used, 0u);
         EXPECT_EQ(d.load1 + d.load5 + d.load15, 0);
         // An absent enforce file means "not-installed", while a present but empty one, in the
         // next case, means "disabled". The lsm list makes a similar split: "unknown" when absent,
         // "disabled" when empty.
         EXPECT_EQ(readers::ReadSELinux(r), "not-installed");
         EXPECT_EQ(readers::ReadAppArmor(r), "not-installed");
         EXPECT_EQ(readers::ReadBPFLSM(r), "unknown");
         EXPECT_EQ(readers::DetectContainerRuntime(r), "none");
       }},
      {"empty files",
       {{"etc/os-release", ""},
        {"proc/cpuinfo", ""},
        {"proc/meminfo", ""},
        {"proc/stat", ""},
        {"proc/loadavg", ""},
        {"sys/fs/selinux/enforce", ""},
        {"sys/kernel/security/lsm", ""},
        {"etc/timezone", ""}},
       [](const std::string& r) {
         EXPECT_EQ(readers::ReadOSRelease(r).pretty_name, "");
         EXPECT_EQ(readers::ReadCPUMHz(r), 0);
         EXPECT_EQ(readers::ReadMemTotal(r), 0u);
         EXPECT_EQ(readers::ReadBootTime(r, 42), 42);
         EXPECT_EQ(readers::ReadDynamicStats(r).load5, 0);
         EXPECT_EQ(readers::ReadSELinux(r), "disabled");
         EXPECT_EQ(readers::ReadBPFLSM(r), "disabled");
       }},
      {"quoted values, last ID wins, CRLF lines",
       {{"etc/os-release",
         "ID=\"debian\"\r\nPRETTY_NAME=\"\"Debian GNU/Linux 12 (bookworm)\"\"\r\nPRETTY_NAME=second\nID=ubuntu\n"
         "ID_LIKE=\"rhel fedora\"\nVERSION_ID=\"12\"\n"}},
       [](const std::string& r) {
         auto os = readers::ReadOSRelease(r);
         // PRETTY_NAME keeps its first value, so "second" is ignored, whereas ID takes its last.
         // Both layers of quotes and the carriage return are stripped.
         EXPECT_EQ(os.pretty_name, "Debian GNU/Linux 12 (bookworm)");
         EXPECT_EQ(os.id, "ubuntu");
         EXPECT_EQ(os.id_like, "rhel fedora");
       }},
      {"garbage numbers",
       {{"proc/cpuinfo", "model name: \t  x  \ncpu MHz : abc\n"},
        {"proc/meminfo", "MemTotal: 12kB\nMemAvailable: abc kB\n"},
        {"proc/stat", "btime\nbtime x99\nbtime 5\n"},
        {"proc/loadavg", "1.2.3 -0.5 2.5kB\n"}},
       [](const std::string& r) {
         EXPECT_EQ(readers::ReadCPUModel(r), "x");
         EXPECT_EQ(readers::ReadCPUMHz(r), 0);
         // The unit may stick to the number: "12kB" parses as 12 and is scaled to 12288 bytes.
         EXPECT_EQ(readers::ReadMemTotal(r), 12u * 1024);
         EXPECT_EQ(readers::ReadMemAvailable(r), 0u);
         // The bare "btime" is skipped; "btime x99" is then taken and parses to 0. Neither the
         // later 5 nor the fallback 42 is used.
         EXPECT_EQ(readers::ReadBootTime(r, 42), 0);  // first btime line with two fields
         auto d = readers::ReadDynamicStats(r);
         EXPECT_EQ(d.memory_used, 12u * 1024);  // available 0: used = total
         EXPECT_EQ(d.load1, 1.23);
         // A negative load is passed through as read, without clamping.
         EXPECT_EQ(d.load5, -0.5);
         EXPECT_EQ(d.load15, 2.5);
       }},
      {"no MemAvailable line gives used = total; two load fields give none",
       {{"proc/meminfo", "MemTotal: 1000 kB\nMemFree: 10 kB\n"}, {"proc/loadavg", "1.0 2.0\n"}},
       [](const std::string& r) {
         auto d = readers::ReadDynamicStats(r);
         // MemFree does not replace the absent MemAvailable, so available counts as 0 and used
         // equals the full total.
         EXPECT_EQ(d.memory_used, 1000u * 1024);
         // The three loads are set together or not at all: the first field is a good 1.0, yet
         // load1 stays 0 because the third is missing.
         EXPECT_EQ(d.load1, 0);
         EXPECT_EQ(readers::ReadMemAvailable(r), 0u);
       }},
      {"available above total gives used 0; unreadable loadavg alone",
       {{"proc/meminfo", "MemAvailable: 2000 kB\nMemTotal: 1000 kB\n"}},
       [](const std::string& r) { EXPECT_EQ(readers::ReadDynamicStats(r).memory_used, 0u); }},
      {"a line over 64 KiB ends the read",
       {{"proc/meminfo", "MemFree: 1 kB\n" + long_line + "\nMemTotal: 1000 kB\nMemAvailable: 10 kB\n"},
        {"proc/cpuinfo", "model name: a\n" + long_line + "\ncpu MHz: 3.5\n"},
        {"etc/os-release", "ID=a\n" + long_line + "\nID=b\n"},
        {"proc/stat", long_line + "\nbtime 7\n"}},
       [](const std::string& r) {
         EXPECT_EQ(readers::ReadMemTotal(r), 0u);
         EXPECT_EQ(readers::ReadDynamicStats(r).memory_used, 0u);
         // Lines before the over-long one still count, so the model name is kept, while the MHz
         // line after it is not reached.
         EXPECT_EQ(readers::ReadCPUModel(r), "a");
         EXPECT_EQ(readers::ReadCPUMHz(r), 0);
         EXPECT_EQ(readers::ReadOSRelease(r).id, "a");
         // btime lies beyond the over-long line, so the caller's time is returned.
         EXPECT_EQ(readers::ReadBootTime(r, 42), 42);
       }},
      {"a line just under 64 KiB is read",
       {{"proc/meminfo", std::string(60 * 1024, 'y') + "\nMemTotal: 1000 kB\n"}},
       [](const std::string& r) { EXPECT_EQ(readers::ReadMemTotal(r), 1000u * 1024); }},
      {"selinux permissive, apparmor disabled, lsm without bpf",
       {{"sys/fs/selinux/enforce", " 0 \n"},
        {"sys/kernel/security/apparmor/x", ""},
        {"sys/module/apparmor/parameters/enabled", "n\n"},
        {"sys/kernel/security/lsm", "capability,yama"}},
       [](const std::string& r) {
         EXPECT_EQ(readers::ReadSELinux(r), "permissive");
         // Writing the file x creates the apparmor directory, which marks it as installed; the
         // parameter "n" then turns the answer to "disabled".
         EXPECT_EQ(readers::ReadAppArmor(r), "disabled");
         EXPECT_EQ(readers::ReadBPFLSM(r), "disabled");
       }},
      {"selinux garbage, apparmor parameter unreadable",
       {{"sys/fs/selinux/enforce", "2"}, {"sys/kernel/security/apparmor/x", ""}},
       [](const std::string& r) {
         EXPECT_EQ(readers::ReadSELinux(r), "disabled");
         // With the directory present and no parameter to read, the answer is "enabled"; only the
         // directory's absence gives "not-installed".
         EXPECT_EQ(readers::ReadAppArmor(r), "enabled");
       }},
      {"container runtimes in order",
       {{"run/podman/podman.sock", ""}, {"run/crio/crio.sock/x", ""}},
       [](const std::string& r) { EXPECT_EQ(readers::DetectContainerRuntime(r), "cri-o"); }},
      {"docker socket first",
       {{"var/run/docker.sock", ""}, {"run/containerd/containerd.sock", ""}},
       [](const std::string& r) { EXPECT_EQ(readers::DetectContainerRuntime(r), "docker"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Tree t;
    for (const auto& [path, content] : c.files) t.Write(path, content);
    c.check(t.root());
  }
}

// Checks the three sources in order of preference: the text file, the localtime link, then the
// zone of the process.
TEST(HostFacts, Timezone) {
  {
    Tree t;
    t.Write("etc/timezone", "  Asia/Tokyo \n");
    // The link names another zone, so a reader that looked at it first would answer Europe/Berlin.
    t.Link("etc/localtime", "/usr/share/zoneinfo/Europe/Berlin");
    EXPECT_EQ(readers::ReadTimezone(t.root()), "Asia/Tokyo");
  }
  {
    Tree t;
    t.Write("etc/timezone", "\n");
    // The blank timezone file counts as no answer. The target doesn't exist in the tree, so the
    // name has to come from the link text after zoneinfo/, and a relative target must work as
    // well.
    t.Link("etc/localtime", "../usr/share/zoneinfo/America/New_York");
    EXPECT_EQ(readers::ReadTimezone(t.root()), "America/New_York");
  }
  {
    Tree t;  // no file, no link: the zone abbreviation of this process
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    EXPECT_EQ(readers::ReadTimezone(t.root()), tm.tm_zone);
  }
}

// Goes from container marks through the hardware vendor to the detection program. A vendor that
// matches no known name is still kept in mind: when the program gives no answer, the vendor file's
// presence turns "" into "bare-metal".
TEST(HostFacts, DetectVirtInOrder) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> files;
    const char* program;  // script body of systemd-detect-virt, or nullptr for none
    const char* want;
  } cases[] = {
      {"dockerenv wins without running anything",
       {{".dockerenv", ""}, {"proc/1/cgroup", "0::/kubepods/x"}},
       "#!/bin/sh\necho kvm\n",
       "docker"},
      {"cgroup docker", {{"proc/1/cgroup", "0::/system.slice/docker-abc.scope\n"}}, nullptr, "docker"},
      {"cgroup kubepods", {{"proc/1/cgroup", "0::/kubepods/burstable/pod1\n"}}, nullptr, "kubernetes"},
      {"cgroup lxc", {{"proc/1/cgroup", "0::/lxc/c1\n"}}, nullptr, "lxc"},
      {"vendor kvm", {{"proc/1/cgroup", "0::/\n"}, {"sys/class/dmi/id/sys_vendor", " KVM\n"}}, nullptr, "kvm"},
      {"vendor vmware", {{"sys/class/dmi/id/sys_vendor", "VMware, Inc.\n"}}, nullptr, "vmware"},
      {"vendor xen", {{"sys/class/dmi/id/sys_vendor", "Xen\n"}}, nullptr, "xen"},
      {"vendor microsoft", {{"sys/class/dmi/id/sys_vendor", "Microsoft Corporation\n"}}, nullptr, "hyperv"},
      {"vendor amazon", {{"sys/class/dmi/id/sys_vendor", "Amazon EC2\n"}}, nullptr, "ec2"},
      {"vendor google", {{"sys/class/dmi/id/sys_vendor", "Google\n"}}, nullptr, "gcp"},
      {"program output", {{"sys/class/dmi/id/sys_vendor", "Dell Inc.\n"}}, "#!/bin/sh\necho ' oracle '\n", "oracle"},
      {"program says none", {}, "#!/bin/sh\necho none\n", "bare-metal"},
      {"program fails, vendor file present",
       {{"sys/class/dmi/id/sys_vendor", "Dell Inc.\n"}},
       "#!/bin/sh\necho none\nexit 1\n",
       "bare-metal"},
      {"program fails, no vendor file", {}, "#!/bin/sh\necho none\nexit 1\n", ""},
      {"program prints nothing", {}, "#!/bin/sh\nexit 0\n", ""},
      {"no program, vendor file", {{"sys/class/dmi/id/sys_vendor", "Dell Inc.\n"}}, nullptr, "bare-metal"},
      {"nothing at all", {}, nullptr, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Tree t;
    for (const auto& [path, content] : c.files) t.Write(path, content);
    HostFactsSources src = Sources(t);
    if (c.program != nullptr) {
      t.Write("bin/systemd-detect-virt", c.program, fs::perms(0755));
      // The first entry is relative and the second doesn't exist, so the program is found only if
      // the search steps over both and goes on to the third.
      src.search_path = "relative/bin:" + t.Path("empty") + ":" + t.Path("bin");
    }
    EXPECT_EQ(readers::DetectVirt(src), c.want);
  }
}

TEST(HostFacts, DetectProgramRunsBoundedWithAnEmptyEnvironment) {
  Tree t;
  const std::string bin = t.Path("bin");
  ::setenv("QUARN_HOST_KEY", "secret-host-key", 1);
  // The environ file in /proc shows what the program was started with, not variables the shell
  // added later, so an inherited QUARN_HOST_KEY would appear in it. cat is named by full path
  // because the script gets no PATH.
  t.Write("bin/env-probe",
          "#!/bin/sh\n/bin/cat /proc/$$/environ > " + t.Path("environ") + "\necho \"$0 $#\"\nexit 3\n",
          fs::perms(0755));
  readers::DetectRun run = readers::RunDetectProgram("env-probe", bin, 20s);
  ::unsetenv("QUARN_HOST_KEY");
  // ran says the program was started, not that it succeeded: here it exits 3 and its output is
  // kept all the same.
  EXPECT_TRUE(run.ran);
  EXPECT_FALSE(run.killed);
  EXPECT_EQ(run.exit_status, 3);
  // The line break is still there, so the runner returns raw output; trimming shows only in the
  // result of DetectVirt, as in its ' oracle ' case.
  EXPECT_TRUE(run.output.ends_with("/env-probe 0\n")) << run.output;  // no arguments
  EXPECT_EQ(t.Read("environ"), "");

  // A program that hangs, with a child of its own: both killed at the limit.
  t.Write("bin/hang", "#!/bin/sh\n/bin/sleep 60 &\necho $! > " + t.Path("child") + "\nwait\n", fs::perms(0755));
  // The script waits on a 60-second sleep whose pid it has written out. Killing the shell alone
  // would leave that child running, so the checks below hold only if the whole process group is
  // killed.
  run = readers::RunDetectProgram("hang", bin, 300ms);
  EXPECT_TRUE(run.ran);
  EXPECT_TRUE(run.killed);
  std::string child = t.Read("child");
  ASSERT_FALSE(child.empty());
  pid_t child_pid = std::stoi(child);
  // The killed grandchild is gone or a zombie waiting for its new parent.
  for (int i = 0; i < 2000; ++i) {
    std::ifstream stat("/proc/" + std::to_string(child_pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) break;
    // The state letter comes two characters after the last closing bracket, as in "1234 (sleep) S
    // 1". Searching from the end is needed because the program name in brackets may itself contain
    // one.
    auto close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') break;
    std::this_thread::sleep_for(5ms);
    // 2000 tries of 5 ms give about 10 seconds, well under the child's own 60, so the child can't
    // pass by simply finishing its sleep.
    ASSERT_LT(i, 1999) << "child still running";
  }

  // Endless output: capped at 4 KiB, the program ends when its pipe closes.
  t.Write("bin/chatty", "#!/bin/sh\nexec /usr/bin/yes\n", fs::perms(0755));
  run = readers::RunDetectProgram("chatty", bin, 20s);
  EXPECT_TRUE(run.ran);
  EXPECT_EQ(run.output.size(), readers::kMaxDetectOutput);
  // Output cut off at the cap must not look like success, since a caller takes the text as an
  // answer only with exit status 0.
  EXPECT_NE(run.exit_status, 0);

  // Not found: relative entries are not searched, directories are no programs.
  t.Dir("bin/dir-prog");
  // A directory normally carries execute permission, so a check of that bit alone would accept it
  // as a program.
  EXPECT_FALSE(readers::RunDetectProgram("dir-prog", bin, 1s).ran);
  EXPECT_FALSE(readers::RunDetectProgram("hang", "bin", 1s).ran);
  EXPECT_FALSE(readers::RunDetectProgram("absent", bin, 1s).ran);
}

TEST(HostFacts, HungDetectionIsKilledAndIgnored) {
  Tree t;
  // "kvm" is already printed when the limit strikes, which shows that partial output of a killed
  // program is dropped. exec keeps the sleep in the same process.
  t.Write("bin/systemd-detect-virt", "#!/bin/sh\necho kvm\nexec /bin/sleep 60\n", fs::perms(0755));
  HostFactsSources src = Sources(t);
  src.search_path = t.Path("bin");
  src.detect_virt_limit = 200ms;
  EXPECT_EQ(readers::DetectVirt(src), "");
}

TEST(HostFacts, PrimaryIP) {
  struct Case {
    const char* name;
    std::vector<NetInterface> interfaces;
    const char* ip;
    const char* ifname;
  } cases[] = {
      {"IPv6 only gives nothing", {Ifc("lo", true, true, {"127.0.0.1"}), Ifc("eth0", true, false, {"2001:db8::1"})},
       "", ""},
      {"down and loopback skipped",
       {Ifc("lo", true, true, {"127.0.0.1"}), Ifc("eth1", false, false, {"192.0.2.1"}),
        Ifc("eth2", true, false, {"198.51.100.7"})},
       "198.51.100.7", "eth2"},
      {"IPv4-mapped form, loopback address skipped",
       {Ifc("tun0", true, false, {"127.0.0.2", "::ffff:203.0.113.5"})},
       "203.0.113.5", "tun0"},
      {"first address wins", {Ifc("a", true, false, {"10.0.0.1", "10.0.0.2"}), Ifc("b", true, false, {"10.1.0.1"})},
       "10.0.0.1", "a"},
      {"none", {}, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = readers::ReadPrimaryIP(c.interfaces);
    EXPECT_EQ(got.address, c.ip);
    EXPECT_EQ(got.interface, c.ifname);
  }
}

TEST(HostFacts, ConcurrentFirstCallsGatherStaticFactsOnce) {
  Tree t;
  WriteTypicalHost(t);
  t.Write("sys/class/dmi/id/sys_vendor", "Dell Inc.\n");  // so that the program runs
  // The script appends a line each time it runs, so the file counts the runs independently of the
  // counter in HostFacts.
  t.Write("bin/systemd-detect-virt", "#!/bin/sh\necho run >> " + t.Path("runs") + "\necho none\n",
          fs::perms(0755));
  HostFactsSources src = Sources(t);
  src.search_path = t.Path("bin");
  HostFacts facts(src);
  // Constructing the object gathers nothing; the first Collect does.
  EXPECT_EQ(facts.static_collections(), 0);
  std::vector<std::thread> threads;
  // Sized before any thread starts, so each thread writes its own element and no lock is needed;
  // the results are read after the joins.
  std::vector<HostInfo> got(16);
  // i is captured by value: by reference, a thread could see a later index and write into
  // another's element.
  for (int i = 0; i < 16; ++i) threads.emplace_back([&, i] { got[i] = facts.Collect(i % 2 ? "waf" : "ebpf"); });
  for (auto& th : threads) th.join();
  EXPECT_EQ(facts.static_collections(), 1);
  EXPECT_EQ(t.Read("runs"), "run\n");
  for (int i = 0; i < 16; ++i) {
    EXPECT_EQ(got[i].VirtType, "bare-metal");
    // The kind belongs to the call and is not part of the cached facts, even when the calls
    // overlap.
    EXPECT_EQ(got[i].AgentKind, i % 2 ? "waf" : "ebpf");
    EXPECT_EQ(got[i].MemoryTotal, 16710066176u);
  }
  // Static facts stay cached, dynamic ones are read again.
  t.Write("proc/meminfo", "MemTotal: 1 kB\nMemAvailable: 1 kB\n");
  t.Write("proc/loadavg", "9.5 0 0\n");
  HostInfo later = facts.Collect("waf");
  // The file now says 1 kB, but the total is a static fact and keeps its first value. The
  // available figure is read anew and gives 1024 bytes.
  EXPECT_EQ(later.MemoryTotal, 16710066176u);
  EXPECT_EQ(later.MemoryFree, 1024u);
  EXPECT_EQ(later.LoadAvg1, 9.5);
  EXPECT_EQ(t.Read("runs"), "run\n");
}

TEST(HostFacts, BootTimeFallbackIsTheFirstCollection) {
  Tree t;
  HostFacts facts(Sources(t));
  // Taken before Collect, so it is a lower bound: with no /proc/stat in the tree, the boot time is
  // the moment of the first collection.
  int64_t before = std::time(nullptr);
  HostInfo h = facts.Collect("waf");
  EXPECT_GE(h.BootTime, before);
  // Uptime is then about 0; 1 is allowed in case the second changes during the call.
  EXPECT_LE(h.UptimeSec, 1);
  EXPECT_GE(h.UptimeSec, 0);
  std::string json = HostInfoJSON(h);
  // Uptime may well be 0 here and must still be written, unlike load_avg_1, which is dropped at 0.
  EXPECT_NE(json.find("\"uptime_seconds\":"), std::string::npos);
  EXPECT_NE(json.find("\"boot_time\":"), std::string::npos);
  EXPECT_EQ(json.find("load_avg_1"), std::string::npos);
  EXPECT_EQ(json.find("public_ip"), std::string::npos);
}

// Reads the real machine through the function without sources, so it checks only what holds on any
// Linux host that runs it.
TEST(HostFacts, LiveMachineGivesParseableJSON) {
  HostInfo h = CollectHostInfo("waf");
  char name[256] = {};
  // One byte of the zeroed buffer is held back, so the name stays terminated even if gethostname
  // fills all it is given.
  ASSERT_EQ(::gethostname(name, sizeof name - 1), 0);
  std::string json = HostInfoJSON(h);
  auto doc = base::ParseJSON(json);
  ASSERT_TRUE(doc.ok()) << json;
  EXPECT_EQ((*doc)["hostname"], std::string(name));
  EXPECT_EQ((*doc)["os"], "linux");
  EXPECT_EQ((*doc)["agent_kind"], "waf");
  EXPECT_EQ((*doc)["kernel_name"], "Linux");
  EXPECT_GT((*doc)["memory_total_bytes"].get<uint64_t>(), 0u);
  EXPECT_GE((*doc)["cpu_count"].get<int64_t>(), 1);
  EXPECT_FALSE(doc->contains("public_ip"));
  // A second call with another kind must return that kind, not the one from the first call.
  EXPECT_EQ(CollectHostInfo("ebpf").AgentKind, "ebpf");
}

}  // namespace
}  // namespace quarn::agent::control
