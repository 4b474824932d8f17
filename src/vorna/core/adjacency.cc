/*
 * Keeps an undirected graph as one link list per vertex, with vertex and edge ids interned to
 * integer slots. A link is stored at both ends, or once if it joins a vertex to itself, and each
 * stored end holds one reference on its edge name, while each present vertex holds one on its own
 * name. Single changes update the lists, references and link count together. Bulk building splits
 * this: link_end changes one vertex's list and notes the rest in a PendingLinks, which settle or
 * settle_all must apply afterwards.
 */
#include "vorna/core/adjacency.h"

#include <algorithm>
#include <utility>

#include "vorna/base/slices.h"

namespace vorna::core {

Adjacency::Adjacency(IdInternerPtr vertex_names, IdInternerPtr edge_names)
    : _vertex_names(std::move(vertex_names)), _edge_names(std::move(edge_names)) {}

// The interners are handed in from outside and may outlive this object, so its references have to
// be given back.
Adjacency::~Adjacency() { clear(); }

// Takes the name reference only when the vertex first becomes present, so repeated calls for one
// slot do not add up.
Adjacency::Vertex& Adjacency::ensure_vertex(std::uint32_t slot) {
  Vertex& v = _vertices.ensure(slot);
  if (!v.present()) {
    v.links.set_flag(true);
    ++_vertex_count;
    _vertex_names->add_ref(slot);
  }
  return v;
}

// A removed vertex keeps its place in the table with the flag cleared, so finding a slot is not
// enough.
Adjacency::Vertex* Adjacency::present(std::uint32_t slot) noexcept {
  Vertex* v = _vertices.find(slot);
  return v && v->present() ? v : nullptr;
}

Adjacency::Vertex* Adjacency::vertex(std::string_view id) {
  auto slot = _vertex_names->find(id);
  return slot ? present(*slot) : nullptr;
}

const Adjacency::Vertex* Adjacency::vertex(std::string_view id) const {
  return const_cast<Adjacency*>(this)->vertex(id);
}

Adjacency::Link* Adjacency::find_link(Vertex& v, std::uint32_t neighbor) {
  for (Link& link : v.links) {
    if (link.neighbor == neighbor) return &link;
  }
  return nullptr;
}

// Drops one end and its reference but leaves _link_count to the caller. The reference goes first
// because erasing invalidates the entry that it is read from.
void Adjacency::drop_link(Vertex& v, std::uint32_t neighbor) {
  const Link* it = std::find_if(v.links.begin(), v.links.end(), [&](const Link& l) { return l.neighbor == neighbor; });
  if (it == v.links.end()) return;
  _edge_names->drop_ref(it->edge);
  v.links.erase(it);
}

void Adjacency::add_vertex(std::string_view id) { ensure_vertex(_vertex_names->intern(id)); }

bool Adjacency::has_vertex(std::string_view id) const { return vertex(id) != nullptr; }

bool Adjacency::remove_vertex(std::string_view id) {
  auto slot = _vertex_names->find(id);
  Vertex* found = slot ? present(*slot) : nullptr;
  if (!found) return false;
  Vertex& v = *found;
  for (const Link& link : v.links) {
    // A self-link is skipped because dropping it would erase from the list being walked. Its
    // single entry is released by the next line like the others.
    if (link.neighbor != *slot) drop_link(_vertices[link.neighbor], *slot);
    _edge_names->drop_ref(link.edge);
    --_link_count;
  }
  v.links.clear();
  v.links.set_flag(false);
  --_vertex_count;
  _vertex_names->drop_ref(*slot);
  return true;
}

void Adjacency::add_link(std::string_view a, std::string_view b, std::string_view edge_id) {
  const std::uint32_t sa = _vertex_names->intern(a);
  const std::uint32_t sb = _vertex_names->intern(b);
  add_link_slots(sa, sb, _edge_names->intern(edge_id));
}

void Adjacency::add_link_slots(std::uint32_t sa, std::uint32_t sb, std::uint32_t edge) {
  // va is still used after the second call, so growing _vertices must not move vertices already in
  // it.
  Vertex& va = ensure_vertex(sa);
  Vertex& vb = ensure_vertex(sb);
  // A pair has at most one link; adding it again only swaps the edge id and leaves the count
  // alone. The lookup at vb is dereferenced unchecked, which relies on both ends being present
  // together.
  if (Link* existing = find_link(va, sb)) {
    retarget(*existing, edge);
    if (sa != sb) retarget(*find_link(vb, sa), edge);
    return;
  }
  va.links.push_back({sb, edge});
  _edge_names->add_ref(edge);
  if (sa != sb) {
    vb.links.push_back({sa, edge});
    _edge_names->add_ref(edge);
  }
  ++_link_count;
}

// The count is on top of the links already there. An absent vertex is ignored, not created.
void Adjacency::reserve_links(std::uint32_t slot, std::size_t count) {
  if (Vertex* v = present(slot)) v->links.reserve(v->links.size() + count);
}

// Handles one end only, so a link between two vertices needs a call for each; for 3 and 7, the
// call at 3 counts it and the call at 7 does not. The vertex must already exist. Name references
// and the link count stay untouched until the pending record is settled.
void Adjacency::link_end(std::uint32_t at, std::uint32_t neighbor, std::uint32_t edge, PendingLinks& pending) {
  Vertex& v = _vertices[at];
  if (Link* existing = find_link(v, neighbor)) {
    if (existing->edge == edge) return;
    pending.released.push_back(existing->edge);
    pending.held.push_back(edge);
    existing->edge = edge;
    return;
  }
  v.links.push_back({neighbor, edge});
  pending.held.push_back(edge);
  // A link between two vertices is made at both; it counts at the lower.
  if (at <= neighbor) ++pending.made;
}

void Adjacency::settle(PendingLinks& pending) {
  // The references taken first: a link end moved between two edges never
  // lets its old edge's count pass through zero on the way.
  for (std::uint32_t edge : pending.held) _edge_names->add_ref(edge);
  for (std::uint32_t edge : pending.released) _edge_names->drop_ref(edge);
  _link_count += pending.made;
  // Emptied so that settling the same record again changes nothing.
  pending = PendingLinks{};
}

void Adjacency::settle_all(std::vector<PendingLinks>& parts, std::size_t workers) {
  const bool only_taken =
      std::all_of(parts.begin(), parts.end(), [](const PendingLinks& p) { return p.released.empty(); });
  std::size_t held = 0;
  for (const PendingLinks& p : parts) held += p.held.size();
  // A reference given up may let a count reach zero on the way, which
  // queues its slot: those follow the parts' order, one by one.
  constexpr std::size_t LARGE = std::size_t{1} << 16;
  // An ordinary new link holds two references, so 65,536 of them stand for 32,768 links. Below
  // that, the parts are settled one after another.
  if (!only_taken || held < LARGE) {
    for (PendingLinks& p : parts) settle(p);
    return;
  }
  // Each thread reads every list and counts only the slots of its run, so
  // no two threads write one count.
  run_in_slices(_edge_names->size(), workers, 4096, "vorna-edge-refs", [&](std::size_t begin, std::size_t end) {
    for (const PendingLinks& p : parts) {
      _edge_names->add_refs_in(p.held, static_cast<std::uint32_t>(begin), static_cast<std::uint32_t>(end));
    }
  });
  for (PendingLinks& p : parts) {
    // Added up outside the slices, so the link count is not written from several threads.
    _link_count += p.made;
    p = PendingLinks{};
  }
}

bool Adjacency::has_link(std::string_view a, std::string_view b) const {
  const Vertex* va = vertex(a);
  const Vertex* vb = vertex(b);
  if (!va || !vb) return false;
  const auto sb = *_vertex_names->find(b);
  const auto sa = *_vertex_names->find(a);
  // Scan the shorter list.
  if (va->links.size() <= vb->links.size()) {
    return std::any_of(va->links.begin(), va->links.end(), [&](const Link& l) { return l.neighbor == sb; });
  }
  return std::any_of(vb->links.begin(), vb->links.end(), [&](const Link& l) { return l.neighbor == sa; });
}

std::optional<std::string> Adjacency::link_edge_id(std::string_view a, std::string_view b) const {
  const Vertex* va = vertex(a);
  if (!va || !vertex(b)) return std::nullopt;
  const auto sb = *_vertex_names->find(b);
  for (const Link& l : va->links) {
    if (l.neighbor == sb) return std::string(_edge_names->name(l.edge));
  }
  return std::nullopt;
}

// The check comes first because the name lookups below are dereferenced and need both ids to be
// known.
bool Adjacency::remove_link(std::string_view a, std::string_view b) {
  if (!has_link(a, b)) return false;
  return remove_link_slots(*_vertex_names->find(a), *_vertex_names->find(b));
}

bool Adjacency::remove_link_slots(std::uint32_t sa, std::uint32_t sb) {
  Vertex* pa = present(sa);
  Vertex* pb = present(sb);
  if (!pa || !pb) return false;
  Vertex& va = *pa;
  Vertex& vb = *pb;
  const Vertex& shorter = va.links.size() <= vb.links.size() ? va : vb;
  const std::uint32_t other = &shorter == &va ? sb : sa;
  // Searching the shorter list settles whether the link exists before either end is changed.
  if (std::none_of(shorter.links.begin(), shorter.links.end(), [&](const Link& l) { return l.neighbor == other; })) {
    return false;
  }
  drop_link(va, sb);
  if (sa != sb) drop_link(vb, sa);
  --_link_count;
  return true;
}

std::vector<std::string> Adjacency::neighbors(std::string_view id) const {
  std::vector<std::string> out;
  const Vertex* v = vertex(id);
  if (!v) return out;
  out.reserve(v->links.size());
  for (const Link& l : v->links) out.emplace_back(_vertex_names->name(l.neighbor));
  return out;
}

// One ordinary link plus a self-link makes two entries but a degree of 3.
std::size_t Adjacency::degree(std::string_view id) const {
  const Vertex* v = vertex(id);
  if (!v) return 0;
  const auto slot = *_vertex_names->find(id);
  std::size_t degree = v->links.size();
  for (const Link& l : v->links) {
    if (l.neighbor == slot) ++degree;  // a self-link has two ends here
  }
  return degree;
}

std::vector<std::string> Adjacency::vertices() const {
  std::vector<std::string> out;
  out.reserve(_vertex_count);
  _vertices.for_each([&](std::uint32_t slot, const Vertex& v) {
    if (v.present()) out.emplace_back(_vertex_names->name(slot));
  });
  return out;
}

// The strings passed to fn are overwritten for the next link, so a callback that keeps them must
// copy them. The first name is the one with the lower slot, whatever order add_link was given.
void Adjacency::for_each_link(
    const std::function<void(const std::string&, const std::string&, const std::string&)>& fn) const {
  // One buffer per argument for the whole walk: the names are views.
  std::string a, b, edge_id;
  _vertices.for_each([&](std::uint32_t slot, const Vertex& v) {
    if (!v.present()) return;
    for (const Link& l : v.links) {
      if (l.neighbor < slot) continue;  // each link once, from its lower end
      a.assign(_vertex_names->name(slot));
      b.assign(_vertex_names->name(l.neighbor));
      edge_id.assign(_edge_names->name(l.edge));
      fn(a, b, edge_id);
    }
  });
}

// Moves one link end's reference from its old edge to the new one. An unchanged edge returns
// early, so its count does not move.
void Adjacency::retarget(Link& link, std::uint32_t edge) {
  if (link.edge == edge) return;
  _edge_names->add_ref(edge);
  _edge_names->drop_ref(link.edge);
  link.edge = edge;
}

// Each vertex gives back the references of its own entries, so both ends are covered without
// looking up neighbours.
void Adjacency::clear() noexcept {
  _vertices.for_each([&](std::uint32_t slot, const Vertex& v) {
    if (!v.present()) return;
    for (const Link& l : v.links) _edge_names->drop_ref(l.edge);
    _vertex_names->drop_ref(slot);
  });
  _vertices.clear();
  _vertex_count = 0;
  _link_count = 0;
}

}  // namespace vorna::core
