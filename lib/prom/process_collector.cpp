/*
 * Reads the Linux proc files of one process on each collect() and turns the numbers it finds into
 * up to seven unlabelled metric families. collect() reads the process's stat file once and takes
 * CPU time, virtual and resident memory and start time from its fields. It counts the entries of
 * the fd directory, takes two soft limits from the limits file, and reads the system-wide stat
 * file for the boot time. Each value passes through emit(), which drops it when its source could
 * not be read or parsed, so a scrape carries whatever subset is available and collect() always
 * succeeds.
 */
#include "lib/prom/process_collector.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <optional>
#include <string_view>

namespace prom {

namespace {

// Used both for CPU time and for the start time, which the stat file gives in clock ticks.
constexpr double kTicksPerSecond = 100;

// Reads in chunks until read() returns 0 instead of relying on a file size. Any read error throws
// away what was already read.
std::optional<std::string> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string data;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

template <class T>
std::optional<T> parseNumber(std::string_view s) {
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole string must be a number: "12" reads, while "12 ", "-1" for an unsigned type, or an
  // empty string give nothing.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// The soft limit of the limits-file line that begins with label: -1 for "unlimited".
std::optional<double> softLimit(std::string_view limits, std::string_view label) {
  while (!limits.empty()) {
    size_t eol = limits.find('\n');
    std::string_view line = limits.substr(0, eol);
    limits = eol == std::string_view::npos ? std::string_view() : limits.substr(eol + 1);
    // A matching line looks like "Max open files  1024  4096  files". The label must be at the
    // very start of the line.
    if (!line.starts_with(label)) continue;
    std::string_view rest = trimBlanks(line.substr(label.size()));
    // The soft limit is the first column after the label: "1024" in the example above.
    std::string_view soft = rest.substr(0, rest.find_first_of(" \t"));
    if (soft == "unlimited") return -1;
    auto v = parseNumber<uint64_t>(soft);
    if (!v) return std::nullopt;
    return static_cast<double>(*v);
  }
  return std::nullopt;
}

// The fields of a stat file after "pid (comm)"; fields[0] is the state (field 3).
std::vector<std::string_view> statFields(std::string_view stat) {
  std::vector<std::string_view> fields;
  // The command name in parentheses may itself hold spaces or ')', so fields start after the last
  // ')'.
  size_t close = stat.rfind(')');
  if (close == std::string_view::npos) return fields;
  std::string_view rest = stat.substr(close + 1);
  size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && (rest[i] == ' ' || rest[i] == '\n')) ++i;
    size_t start = i;
    while (i < rest.size() && rest[i] != ' ' && rest[i] != '\n') ++i;
    // Runs of spaces and newlines separate fields, so the trailing newline adds no empty field.
    if (i > start) fields.push_back(rest.substr(start, i - start));
  }
  return fields;
}

std::optional<double> statField(const std::vector<std::string_view>& fields, size_t number) {
  // Fields are numbered from 1 and fields[0] is field 3, so field 14 is fields[11]. A number below
  // 3 wraps to a huge index and gives nothing.
  size_t index = number - 3;
  if (index >= fields.size()) return std::nullopt;
  auto v = parseNumber<uint64_t>(fields[index]);
  if (!v) return std::nullopt;
  return static_cast<double>(*v);
}

std::optional<double> bootTime(std::string_view stat) {
  while (!stat.empty()) {
    size_t eol = stat.find('\n');
    std::string_view line = stat.substr(0, eol);
    stat = eol == std::string_view::npos ? std::string_view() : stat.substr(eol + 1);
    if (line.starts_with("btime ")) {
      // 6 is the length of "btime ".
      auto v = parseNumber<uint64_t>(trimBlanks(line.substr(6)));
      if (v) return static_cast<double>(*v);
      return std::nullopt;
    }
  }
  return std::nullopt;
}

std::optional<double> countEntries(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return std::nullopt;
  double n = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    // Every entry except "." and ".." counts as one open descriptor.
    if (name != "." && name != "..") ++n;
  }
  ::closedir(d);
  return n;
}

struct Def {
  const char* name;
  const char* help;
  MetricType type;
};
constexpr Def kCpu{"process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
                   MetricType::Counter};
constexpr Def kOpenFds{"process_open_fds", "Number of open file descriptors.", MetricType::Gauge};
constexpr Def kMaxFds{"process_max_fds", "Maximum number of open file descriptors.",
                      MetricType::Gauge};
constexpr Def kVirtual{"process_virtual_memory_bytes", "Virtual memory size in bytes.",
                       MetricType::Gauge};
constexpr Def kVirtualMax{"process_virtual_memory_max_bytes",
                          "Maximum amount of virtual memory available in bytes.",
                          MetricType::Gauge};
constexpr Def kResident{"process_resident_memory_bytes", "Resident memory size in bytes.",
                        MetricType::Gauge};
constexpr Def kStart{"process_start_time_seconds",
                     "Start time of the process since unix epoch in seconds.", MetricType::Gauge};
constexpr Def kAll[] = {kCpu, kOpenFds, kMaxFds, kVirtual, kVirtualMax, kResident, kStart};

void emit(std::vector<MetricFamily>& out, const Def& def, std::optional<double> value) {
  if (!value) return;
  // Each process metric is a family of one sample without labels.
  out.push_back(MetricFamily{def.name, def.help, def.type, {Metric{{}, *value}}});
}

}  // namespace

// processDir_ is built from procRoot_, which is already set because it is declared first.
ProcessCollector::ProcessCollector(std::string procRoot, std::string process)
    : procRoot_(std::move(procRoot)), processDir_(procRoot_ + "/" + process) {}

std::vector<Desc> ProcessCollector::describe() const {
  std::vector<Desc> descs;
  // All seven are described, whether or not a later collect() can read them.
  for (const Def& d : kAll) descs.push_back(Desc{d.name, d.help, {}});
  return descs;
}

base::Result<void> ProcessCollector::collect(std::vector<MetricFamily>& out) const {
  std::optional<std::string> stat = readFile(processDir_ + "/stat");
  std::vector<std::string_view> fields;
  // Without a readable stat file, fields stays empty and every statField() below gives nothing.
  if (stat) fields = statFields(*stat);
  std::optional<double> utime = statField(fields, 14);
  std::optional<double> stime = statField(fields, 15);
  // User plus system time in ticks, e.g. (300 + 200) / 100 = 5 seconds.
  if (utime && stime) emit(out, kCpu, (*utime + *stime) / kTicksPerSecond);

  emit(out, kOpenFds, countEntries(processDir_ + "/fd"));

  std::optional<std::string> limits = readFile(processDir_ + "/limits");
  if (limits) {
    emit(out, kMaxFds, softLimit(*limits, "Max open files"));
    emit(out, kVirtualMax, softLimit(*limits, "Max address space"));
  }

  emit(out, kVirtual, statField(fields, 23));
  std::optional<double> rss = statField(fields, 24);
  // Resident size is counted in pages: 500 pages with 4096-byte pages is 2048000 bytes.
  if (rss) emit(out, kResident, *rss * static_cast<double>(::sysconf(_SC_PAGESIZE)));

  std::optional<double> start = statField(fields, 22);
  if (start) {
    std::optional<std::string> sysStat = readFile(procRoot_ + "/stat");
    std::optional<double> btime = sysStat ? bootTime(*sysStat) : std::nullopt;
    // Start time is seconds since boot added to the boot time: btime 1000 and start 250 ticks give
    // 1002.5.
    if (btime) emit(out, kStart, *btime + *start / kTicksPerSecond);
  }
  return {};
}

}  // namespace prom
