// The walk over a cluster's API: the core group and every API group and
// version are discovered, the resources that can be recreated through the API
// are chosen, and each is listed at cluster scope page by page. Every object
// read is stamped with its kind and API version, cleaned up for restore and
// handed to a recorder (the capture's encrypted store).
#pragma once

#include <cstddef>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "wick_core/json.hpp"
#include "wick_core/kubernetes/cluster.hpp"
#include "wick_core/kubernetes/resources.hpp"

namespace wick_core::kubernetes {

// Objects asked for per page, the longest continue token, and the most
// tokens per resource and objects per backup.
inline constexpr std::string_view PAGE_SIZE = "250";
inline constexpr std::size_t MAX_TOKEN = 16'384;
inline constexpr std::size_t MAX_TOKENS = 99'999;
inline constexpr std::size_t MAX_OBJECTS = 99'999;

// Where listed objects go. `record` is called once per cleaned object, in
// walk order, and may throw to end the walk.
class Recorder {
public:
    virtual ~Recorder() = default;
    virtual void record(json::Value object) = 0;
    virtual std::size_t recorded() const = 0;
};

// 1 to 253 bytes of ASCII letters, digits, "-" and ".", and neither "." nor "..".
bool identifier(std::string_view name);

// Whether the resource is never listed (nodes, events, leases and other
// objects that the cluster makes for itself).
bool skip_resource(std::string_view group, std::string_view resource);

// Lists every chosen resource of one group version (`path` is "/api/v1" or
// "/apis/<group>/<version>"; `group` is empty for the core group). A resource
// name already in `captured` (offered by an earlier version of the group) is
// skipped; the others are added. Stop requests are seen before each read and
// each item; the resources' pages are read ahead as in `walk`.
void capture_resources(const Cluster& cluster, std::string_view path, std::string_view group,
                       std::set<std::string>& captured, Recorder& recorder);

// Told of a group version ("metrics.k8s.io/v1beta1") left out because its
// discovery was answered with 503.
using Unavailable = std::function<void(const std::string& group_version)>;

// The whole walk: the core group, then every group of /apis in reply order,
// each group's preferred version first. Up to four requests run at once on
// threads of their own (the discovery replies, and the pages of the next
// resources, each at most one page ahead); the objects are still recorded,
// and failures met, in walk order on the calling thread. Groups the skip table drops whole are
// not read at all; a group version whose discovery answers 503 is left out
// and reported to `unavailable` (any other failure ends the walk).
void walk(const Cluster& cluster, Recorder& recorder, const Unavailable& unavailable = {});

}  // namespace wick_core::kubernetes
