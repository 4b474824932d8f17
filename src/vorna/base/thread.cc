#include "vorna/base/thread.h"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <string>
#include <thread>

namespace vorna {
namespace {

thread_local std::string t_thread_name;

// The kernel keeps at most 15 bytes of a thread name. The cut falls on a
// code-point boundary so that tools showing the name see valid UTF-8.
std::string os_thread_name(std::string_view name) {
  auto nul = name.find('\0');
  if (nul != std::string_view::npos) name = name.substr(0, nul);
  std::size_t cut = name.size() < 15 ? name.size() : 15;
  if (cut < name.size()) {
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  }
  return std::string(name.substr(0, cut));
}

}  // namespace

void set_thread_name(std::string_view name) {
  t_thread_name = std::string(name);
  std::string os_name = os_thread_name(name);
  // Naming is cosmetic: a failure leaves the OS name as it was.
  (void)::pthread_setname_np(::pthread_self(), os_name.c_str());
}

std::string current_thread_name() { return t_thread_name; }

std::size_t usable_cores() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) > 0) {
    return static_cast<std::size_t>(CPU_COUNT(&allowed));
  }
  const unsigned processors = std::thread::hardware_concurrency();
  return processors == 0 ? 1 : processors;
}

namespace {
std::atomic<std::size_t> g_cores_lent{0};
}  // namespace

bool enter_idle_scheduling() {
  sched_param none{};
  none.sched_priority = 0;
  return ::sched_setscheduler(0, SCHED_IDLE, &none) == 0;
}

CoresLent::CoresLent(std::size_t cores) noexcept : _cores(cores) { g_cores_lent.fetch_add(_cores); }

CoresLent::~CoresLent() { g_cores_lent.fetch_sub(_cores); }

std::size_t foreground_cores() {
  const std::size_t all = usable_cores();
  const std::size_t lent = g_cores_lent.load(std::memory_order_relaxed);
  return lent >= all ? 1 : all - lent;
}

void lower_thread_priority(int by) {
  if (by <= 0) return;
  const auto self = static_cast<id_t>(::gettid());
  errno = 0;
  const int started_with = ::getpriority(PRIO_PROCESS, self);
  if (errno == 0) (void)::setpriority(PRIO_PROCESS, self, std::min(19, started_with + by));
}

}  // namespace vorna
