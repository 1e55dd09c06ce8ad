/*
 * Keeps one process-wide table of drivers by name, created on first use and locked for each
 * registration, lookup or listing.
 */
#include "platform/dbi/Driver.h"

#include <map>
#include <mutex>

#include "platform/Format.h"

namespace qm::dbi {
namespace {

struct Registry {
  std::mutex mu;
  // The transparent comparator lets FindDriver search by string_view without building a string,
  // and the map's order gives DriverNames its sorted result.
  std::map<std::string, std::shared_ptr<Driver>, std::less<>> drivers;
};

Registry& TheRegistry() {
  static Registry* const registry = new Registry;  // drivers stay registered until the process ends
  return *registry;
}

}  // namespace

const Error& ErrSkip() {
  static const Error e = Error::New("dbi: value left to the converter");
  return e;
}

Error RegisterDriver(std::string name, std::shared_ptr<Driver> driver) {
  if (name.empty()) return Error::New("dbi: a driver needs a name");
  if (!driver) return Error::New(Sprintf("dbi: no driver given for %q", name));
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> lock(r.mu);
  // A taken name leaves the earlier driver in place. The name is copied, not moved, because the
  // error message still needs it.
  if (!r.drivers.emplace(name, std::move(driver)).second) {
    return Error::New(Sprintf("dbi: a driver named %q is already registered", name));
  }
  return Error();
}

std::shared_ptr<Driver> FindDriver(std::string_view name) {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> lock(r.mu);
  auto it = r.drivers.find(name);
  // The shared_ptr is copied under the lock, so the caller holds its own reference afterwards.
  return it == r.drivers.end() ? nullptr : it->second;
}

std::vector<std::string> DriverNames() {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> lock(r.mu);
  std::vector<std::string> names;
  for (const auto& entry : r.drivers) names.push_back(entry.first);
  return names;
}

}  // namespace qm::dbi
