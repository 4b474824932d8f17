#pragma once

// The memory graph's undirected adjacency: vertices are node ids, a link
// joins two vertices at most once whatever the number and direction of the
// edges between them, and each link carries the id of the edge that last
// wrote it. A vertex linked to itself is its own neighbour and that link
// counts twice in its degree.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorna/core/graph_slot_map.h"
#include "vorna/core/id_set.h"
#include "vorna/core/slot_list.h"

namespace vorna::core {

// Neighbours are kept per vertex in the order their links were made, so
// `neighbors` answers in a stable order. Vertices and edge ids are interned
// slots of the graph's interners; each vertex and each link end holds a
// reference to its slot, so no id it uses is released. Link tests scan the
// smaller of the two neighbour lists. Owned by the graph.
// Thread-safety: none; the graph's owner serialises every call, but for
// `link_end`, which may run on several threads at once for distinct
// vertices (see there).
class Adjacency {
 public:
  Adjacency(IdInternerPtr vertex_names, IdInternerPtr edge_names);
  ~Adjacency();
  Adjacency(const Adjacency&) = delete;
  Adjacency& operator=(const Adjacency&) = delete;

  void add_vertex(std::string_view id);
  // add_vertex by interned slot (the caller holds a reference to it).
  void add_vertex_slot(std::uint32_t slot) { ensure_vertex(slot); }
  bool has_vertex(std::string_view id) const;
  // Removes the vertex and every link at it; false when it was no vertex.
  bool remove_vertex(std::string_view id);
  // Links `a` and `b` (adding missing vertices); an existing link keeps its
  // place and takes `edge_id`.
  void add_link(std::string_view a, std::string_view b, std::string_view edge_id);
  // add_link by interned slots (the caller holds a reference to each).
  void add_link_slots(std::uint32_t a, std::uint32_t b, std::uint32_t edge);
  // Room for `count` more links at the vertex of `slot`; nothing when it is
  // no vertex.
  void reserve_links(std::uint32_t slot, std::size_t count);

  // What calls of `link_end` owe the adjacency: the references their link
  // ends took and gave up, and the links they made. `settle` pays it.
  struct PendingLinks {
    std::vector<std::uint32_t> held;      // edge slots a link end now names
    std::vector<std::uint32_t> released;  // edge slots a link end stopped naming
    std::size_t made = 0;                 // new links, each counted at one end
  };
  // One end of add_link_slots(at, neighbor, edge): the link of the vertex
  // `at` towards `neighbor` takes `edge`, or is added last. Calling it for
  // both ends of each edge, each vertex's calls in the edges' order, leaves
  // the lists add_link_slots leaves. The vertex `at` must be present; the
  // references and the link count are only recorded in `pending`. Calls
  // for distinct `at` vertices may run on several threads at once, each
  // with its own `pending`, while nothing else uses the adjacency.
  void link_end(std::uint32_t at, std::uint32_t neighbor, std::uint32_t edge, PendingLinks& pending);
  // Takes the references and counts the links that `pending` recorded, and
  // empties it (writer only).
  void settle(PendingLinks& pending);
  // settle of each of `parts` in turn, with the same outcome; when none
  // gave up a reference, the references are taken on up to `workers`
  // threads, each counting its own run of edge slots (writer only, while
  // nothing else uses the adjacency or its edge interner).
  void settle_all(std::vector<PendingLinks>& parts, std::size_t workers);
  bool has_link(std::string_view a, std::string_view b) const;
  // The edge id that the link of the pair carries, or nothing.
  std::optional<std::string> link_edge_id(std::string_view a, std::string_view b) const;
  // False when the pair was not linked; both vertices stay.
  bool remove_link(std::string_view a, std::string_view b);
  // remove_link by interned slots.
  bool remove_link_slots(std::uint32_t a, std::uint32_t b);
  // Neighbour ids in link order (a self-linked vertex lists itself once);
  // empty for an id that is no vertex.
  std::vector<std::string> neighbors(std::string_view id) const;
  // Links at the vertex, a self-link counted twice; 0 for no vertex.
  std::size_t degree(std::string_view id) const;
  // Vertex ids, in the order their ids were first seen by the graph.
  std::vector<std::string> vertices() const;
  std::size_t vertex_count() const noexcept { return _vertex_count; }
  std::size_t link_count() const noexcept { return _link_count; }
  // Calls fn(a, b, edge_id) once per link; the texts are valid for the call.
  void for_each_link(const std::function<void(const std::string&, const std::string&, const std::string&)>& fn) const;
  void clear() noexcept;

 private:
  struct Link {
    std::uint32_t neighbor;
    std::uint32_t edge;
  };
  // The links of a slot; the list's flag says the slot is a vertex.
  struct Vertex {
    SlotList<Link> links;
    bool present() const noexcept { return links.flag(); }
  };
  Vertex* vertex(std::string_view id);
  const Vertex* vertex(std::string_view id) const;
  // The present vertex of a slot, or null.
  Vertex* present(std::uint32_t slot) noexcept;
  Vertex& ensure_vertex(std::uint32_t slot);
  static Link* find_link(Vertex& v, std::uint32_t neighbor);
  void drop_link(Vertex& v, std::uint32_t neighbor);
  // Points an existing link end at `edge`, moving the reference.
  void retarget(Link& link, std::uint32_t edge);

  IdInternerPtr _vertex_names;
  IdInternerPtr _edge_names;
  SlotChunks<Vertex> _vertices;  // by vertex slot
  std::size_t _vertex_count = 0;
  std::size_t _link_count = 0;
};

}  // namespace vorna::core
