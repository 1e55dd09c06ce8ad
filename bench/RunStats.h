// Wall time, client CPU time and peak RSS of a whole benchmark run, printed
// as one JSON line that scripts/bench.sh collects.
#pragma once

#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

namespace qmbench {

// Adds user and system time over the process's threads, with microseconds scaled to seconds.
inline double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}
// The peak covers the process's whole life, so memory used before a RunClock was made counts too.
// Linux reports it in KiB.
inline long peakRssKiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// Timing starts at construction, so make it right before the measured work; reading wall or cpu
// does not stop it.
class RunClock {
 public:
  RunClock() : m_t0(std::chrono::steady_clock::now()), m_cpu0(cpuSeconds()) {}
  double wall() const { return std::chrono::duration<double>(std::chrono::steady_clock::now() - m_t0).count(); }
  double cpu() const { return cpuSeconds() - m_cpu0; }

 private:
  std::chrono::steady_clock::time_point m_t0;
  double m_cpu0;
};

// {"name":..,"rows":..,"bytes":..,"wall_s":..,"cpu_s":..,"rss_kib":..}
inline void printRun(const std::string& name, std::uint64_t rows, std::uint64_t bytes, const RunClock& c) {
  // The name goes in unescaped, so it must hold no quotes or backslashes.
  std::printf("{\"name\":\"%s\",\"rows\":%llu,\"bytes\":%llu,\"wall_s\":%.6f,\"cpu_s\":%.6f,\"rss_kib\":%ld}\n",
              name.c_str(), static_cast<unsigned long long>(rows), static_cast<unsigned long long>(bytes), c.wall(),
              c.cpu(), peakRssKiB());
  std::fflush(stdout);
}

}  // namespace qmbench
