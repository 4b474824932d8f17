#pragma once

// The host's registry of knowledge domains, as the background agents see
// it: a list of domains, each naming its gateway memories (the memories
// that link the domain to the rest of the graph).

#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

namespace vorna::agents {

// One domain of the host's registry. Owned by the host; every member may
// throw an ordinary error, which the caller reports as its own failure.
class RegistryDomain {
 public:
  virtual ~RegistryDomain() = default;
  // Whether `node_id` is one of the domain's gateway memories.
  virtual bool contains_gateway(std::string_view node_id) const = 0;
  // How many gateway memories the domain lists.
  virtual std::size_t gateway_count() const = 0;
};

// The host's domain registry. Owned by the host and shared with the agents
// that read it; its members are called from the agents' threads, under the
// graph mutex where a caller says so, so an implementation must not wait
// for another thread that needs the graph. May throw an ordinary error.
class DomainRegistry {
 public:
  virtual ~DomainRegistry() = default;
  // The domains in the registry's own order.
  virtual std::vector<std::shared_ptr<const RegistryDomain>> list_domains() const = 0;
};

}  // namespace vorna::agents
