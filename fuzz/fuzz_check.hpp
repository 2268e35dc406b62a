// What every harness shares: a check that stops the run with a message (an
// abort is what libFuzzer records as a finding), the input as text and a
// scratch folder per process.
#pragma once

#include <sched.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#define FUZZ_CHECK(cond)                                                                \
  do {                                                                                  \
    if (!(cond)) {                                                                      \
      std::fprintf(stderr, "%s:%d: invariant broken: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                     \
    }                                                                                   \
  } while (0)

namespace velkin::fuzz {

inline std::string_view as_text(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// A folder of this process's own, created once and removed when the run
// ends: in memory (/dev/shm) where there is one, since the harnesses that
// write stores and files would otherwise wait on the disk for every input.
inline const std::filesystem::path& scratch_dir(std::string_view harness) {
  static const std::filesystem::path dir = [harness] {
    std::error_code no_shm;
    const auto base = std::filesystem::is_directory("/dev/shm", no_shm) && ::access("/dev/shm", W_OK) == 0
                          ? std::filesystem::path("/dev/shm")
                          : std::filesystem::temp_directory_path();
    auto path = base / ("velkin-" + std::string(harness) + "-fuzz-" + std::to_string(::getpid()));
    std::filesystem::remove_all(path);
    std::filesystem::create_directories(path);
    return path;
  }();
  static const bool cleanup = [] {
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(dir, ignored);
    });
    return true;
  }();
  (void)cleanup;
  return dir;
}

// Keeps the calling thread, and the threads it starts meanwhile, on the CPU
// it runs on, until the scope ends. Threads that hand work back and forth a
// few times an input (the recorder's writer and the harness) then wait on
// no wake-up across CPUs: on a virtual machine those cost more than the
// work handed over. Between inputs the scheduler moves the thread as usual.
class OneCpu {
 public:
  OneCpu() {
    pinned_ = ::sched_getaffinity(0, sizeof all_, &all_) == 0;
    const int cpu = ::sched_getcpu();
    if (!pinned_ || cpu < 0) {
      pinned_ = false;
      return;
    }
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    pinned_ = ::sched_setaffinity(0, sizeof one, &one) == 0;
  }
  ~OneCpu() {
    if (pinned_) ::sched_setaffinity(0, sizeof all_, &all_);
  }
  OneCpu(const OneCpu&) = delete;
  OneCpu& operator=(const OneCpu&) = delete;

 private:
  cpu_set_t all_{};
  bool pinned_ = false;
};

// Which of `ways` equal shares (0 .. ways - 1) an input falls in, chosen by
// its bytes: a harness that runs each costly stage on some shares only does
// the same stages for a saved input run alone.
inline unsigned share_of(const uint8_t* data, size_t size, unsigned ways) {
  uint32_t hash = 2166136261u;  // FNV-1a
  for (size_t i = 0; i < size; ++i) hash = (hash ^ data[i]) * 16777619u;
  return hash % ways;
}

// Whether an input is one of the share (one in `one_in`) that also goes
// through a harness's costly stages. Chosen by the input's bytes, so that an
// input saved by a run does the same stages when run alone.
inline bool in_share(const uint8_t* data, size_t size, unsigned one_in) { return share_of(data, size, one_in) == 0; }

// For LLVMFuzzerInitialize, which libFuzzer calls before it reads its flags:
// `flag` ("-name=value") is added unless the command line sets that name.
inline void default_flag(int* argc, char*** argv, const char* flag) {
  const std::string_view name = std::string_view(flag).substr(0, std::string_view(flag).find('=') + 1);
  for (int i = 1; i < *argc; ++i)
    if (std::string_view((*argv)[i]).starts_with(name)) return;
  static std::vector<char*> args;
  args.assign(*argv, *argv + *argc);
  args.insert(args.begin() + 1, const_cast<char*>(flag));
  args.push_back(nullptr);
  *argv = args.data();
  ++*argc;
}

}  // namespace velkin::fuzz
