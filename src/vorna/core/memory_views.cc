#include "vorna/core/memory_views.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "vorna/base/format.h"
#include "vorna/base/numbers.h"
#include "vorna/base/regex.h"
#include "vorna/base/text.h"
#include "vorna/core/materialize.h"

namespace vorna::core {
namespace {

const std::string kRule(40, '=');

std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += sep;
    out += items[i];
  }
  return out;
}

// The first `n` code points of `text`, then "..." when `text` was longer.
std::string preview(std::string_view text, std::size_t n) {
  if (utf8_length(text) <= n) return std::string(text);
  return utf8_cut(text, n) + "...";
}

std::string short_id(std::string_view id) { return utf8_cut(id, 8); }

std::string upper(std::string_view text) { return unicode_upper(text); }

std::string time_text(Timestamp t) { return format_utc(t, "%Y-%m-%d %H:%M:%S"); }

std::shared_ptr<MemoryNode> resolve_node(ViewHost& pipeline, std::string_view node_id) {
  const auto resolved = resolve_partial_node_id(pipeline.graph(), node_id);
  if (!resolved || resolved->empty()) return nullptr;
  return pipeline.get_node(*resolved);
}

std::size_t listed_count(std::int64_t limit, std::size_t total) {
  return std::min(static_cast<std::size_t>(std::max<std::int64_t>(limit, 0)), total);
}

}  // namespace

std::optional<std::string> resolve_partial_node_id(const MemoryGraph& graph, std::string_view partial) {
  const std::string wanted = py_strip(unicode_lower(partial));
  if (wanted.empty()) return std::nullopt;
  for (const auto& node : graph.all_nodes()) {
    if (starts_with(unicode_lower(node->id), wanted)) return node->id;
  }
  return std::nullopt;
}

std::string _render_content(std::string_view content) {
  const std::size_t length = utf8_length(content);
  if (length <= SHOW_CONTENT_LIMIT) return "Content: " + std::string(content);
  const auto hidden = static_cast<std::int64_t>(length - SHOW_CONTENT_LIMIT);
  return "Content: " + utf8_cut(content, SHOW_CONTENT_LIMIT) + "\n... [TRUNCATED] showing " +
         format_thousands(static_cast<std::int64_t>(SHOW_CONTENT_LIMIT)) + " of " +
         format_thousands(static_cast<std::int64_t>(length)) + " characters; " + format_thousands(hidden) +
         " not shown. The node is intact -- this view is bounded so the reply fits the daemon's 4 MB RPC cap and "
         "the reader's context window.";
}

std::pair<std::string, std::optional<std::string>> build_show_view(ViewHost& pipeline, std::string_view node_id) {
  const auto node = resolve_node(pipeline, node_id);
  if (!node) return {"Node not found: " + std::string(node_id), std::nullopt};

  std::vector<std::string> lines = {"Node Details", kRule, "ID: " + node->id, _render_content(node->content), ""};
  lines.push_back("Classification: " + upper(to_string(node->epistemic.classification)));
  lines.push_back("Confidence: " + format_percent(node->epistemic.confidence, 0));
  lines.push_back("Memory Kind: " + std::string(to_string(node->memory_kind)));
  lines.push_back("State: " + std::string(to_string(node->state)));

  const double trust = node->get_trust_score();
  std::string trust_line =
      "Trust Score: " + format_percent(trust, 0) + " (origin: " + std::string(to_string(node->provenance.origin_type));
  const std::int64_t depth = node->provenance.get_chain_depth();
  if (depth > 0) trust_line += ", depth: " + std::to_string(depth);
  lines.push_back(trust_line + ")");

  if (node->sensitivity && !node->sensitivity->empty()) lines.push_back("Sensitivity: " + upper(*node->sensitivity));
  if (!node->data_type_tags.empty()) {
    std::vector<std::string> tags;
    for (const auto& tag : node->data_type_tags) tags.push_back(upper(tag));
    lines.push_back("Data Types: " + join(tags, ", "));
  }
  if (!node->context.entities.empty()) lines.push_back("Entities: " + join(node->context.entities, ", "));
  if (!node->context.domain.empty()) lines.push_back("Domain: " + join(node->context.domain, ", "));

  if (node->validation.validated) {
    const auto& flags = node->validation.flags;
    if (!flags.empty()) {
      lines.push_back("");
      lines.push_back("Validation flags:");
      for (std::size_t i = 0; i < flags.size() && i < 5; ++i) {
        std::string flag = flags[i];
        std::replace(flag.begin(), flag.end(), '_', ' ');
        lines.push_back("  - " + title_case(flag));
      }
    } else {
      lines.push_back("Validation: OK (no issues)");
    }
  }

  const auto neighbors = pipeline.graph().get_neighbors(node->id);
  if (!neighbors.empty()) {
    lines.push_back("");
    lines.push_back("Connections: " + std::to_string(neighbors.size()));
    for (std::size_t i = 0; i < neighbors.size() && i < 5; ++i) {
      lines.push_back("  -> " + preview(neighbors[i]->content, 40));
    }
    if (neighbors.size() > 5) lines.push_back("  ... and " + std::to_string(neighbors.size() - 5) + " more");
  }
  return {join_lines(lines), node->id};
}

std::string build_history_view(ViewHost& pipeline, std::string_view node_id) {
  const auto node = resolve_node(pipeline, node_id);
  if (!node) return "Node not found: " + std::string(node_id);

  const auto& epistemic = node->epistemic;
  const auto& temporal = node->temporal;
  std::vector<std::string> lines = {"History for: " + short_id(node->id), kRule,
                                    "Content: " + preview(node->content, 60), "", "Timeline:"};
  lines.push_back("  [CREATED] " + time_text(temporal.created_at));
  if (temporal.consolidated_at) lines.push_back("  [CONSOLIDATED] " + time_text(*temporal.consolidated_at));
  if (epistemic.verification_count > 0 && epistemic.last_verified) {
    lines.push_back("  [VERIFIED] " + time_text(*epistemic.last_verified) + " via " +
                    std::string(to_string(epistemic.verification_method)));
    lines.push_back("            Verification count: " + std::to_string(epistemic.verification_count));
  }
  if (epistemic.contradiction_count > 0 && epistemic.last_contradiction) {
    lines.push_back("  [CONTESTED] " + time_text(*epistemic.last_contradiction));
    lines.push_back("              Contradiction count: " + std::to_string(epistemic.contradiction_count));
  }
  lines.push_back("  [ACCESSED] " + time_text(temporal.last_accessed) + " (total: " +
                  std::to_string(temporal.access_count) + "x)");
  lines.push_back("");
  lines.push_back("Current State: " + upper(to_string(node->state)));
  lines.push_back("Classification: " + upper(to_string(epistemic.classification)));
  lines.push_back("Confidence: " + format_percent(epistemic.confidence, 0));
  if (node->superseded_by && !node->superseded_by->empty()) {
    lines.insert(lines.end(), {"", "Supersession:", "  Superseded by: " + short_id(*node->superseded_by)});
  }
  if (node->supersedes && !node->supersedes->empty()) {
    lines.insert(lines.end(), {"", "Supersession:", "  Supersedes: " + short_id(*node->supersedes)});
  }
  const std::int64_t depth = node->provenance.get_chain_depth();
  if (depth > 0) {
    lines.push_back("");
    lines.push_back("Derivation depth: " + std::to_string(depth));
    const auto& derived = node->provenance.derived_from;
    if (!derived.empty()) {
      std::vector<std::string> shown;
      for (std::size_t i = 0; i < derived.size() && i < 3; ++i) shown.push_back(short_id(derived[i]));
      lines.push_back("  Derived from: " + join(shown, ", "));
    }
  }
  return join_lines(lines);
}

std::string _search_partial_line(std::int64_t scanned, std::int64_t unscannable, std::int64_t skipped_cold,
                                 std::int64_t unscanned) {
  const std::int64_t shortfall = unscannable + skipped_cold + unscanned;
  if (shortfall == 0) return "";
  std::vector<std::string> reasons;
  if (skipped_cold != 0) reasons.push_back(std::to_string(skipped_cold) + " not yet warm (demand-paged)");
  if (unscannable != 0) reasons.push_back(std::to_string(unscannable) + " encrypted");
  if (unscanned != 0) reasons.push_back(std::to_string(unscanned) + " beyond the time budget");
  return "[PARTIAL] content scan covered " + std::to_string(scanned) + " of " + std::to_string(scanned + shortfall) +
         " active nodes; " + join(reasons, ", ") +
         " -- results may be incomplete. A semantic recall covers all nodes; coverage grows as the graph warms.";
}

std::string build_search_view(ViewHost& pipeline, std::string_view pattern, const SearchViewOptions& options) {
  if (pipeline.node_count() == 0) return "Memory graph is empty. Add memories first.";
  std::optional<Regex> regex;
  try {
    regex.emplace(pattern, options.case_sensitive ? REGEX_NONE : REGEX_IGNORECASE);
  } catch (const InvalidValueError& e) {
    return "Invalid regex pattern: " + std::string(e.what());
  }
  const Clock& clock = options.clock ? *options.clock : system_clock();
  std::optional<double> deadline;
  if (options.time_budget_s && *options.time_budget_s != 0.0) deadline = clock.monotonic() + *options.time_budget_s;

  struct Hit {
    std::shared_ptr<MemoryNode> node;
    std::size_t start;
    std::size_t end;
  };
  std::vector<Hit> hits;
  std::int64_t scanned = 0, unscannable = 0, skipped_cold = 0, unscanned = 0;
  const auto nodes = pipeline.graph().all_nodes();
  for (std::size_t idx = 0; idx < nodes.size(); ++idx) {
    if (deadline && (idx & 2047U) == 0 && clock.monotonic() > *deadline) {
      unscanned = static_cast<std::int64_t>(nodes.size() - idx);
      break;
    }
    const auto& node = nodes[idx];
    if (!node->_materialized) {
      ++skipped_cold;
      continue;
    }
    if (node->state == NodeState::RETRACTED) continue;
    if (is_unreadable(node->content)) {
      ++unscannable;
      continue;
    }
    ++scanned;
    if (auto match = regex->search(node->content)) {
      hits.push_back({node, utf8_length(std::string_view(node->content).substr(0, match->begin())),
                      utf8_length(std::string_view(node->content).substr(0, match->end()))});
    }
  }

  const std::string partial = _search_partial_line(scanned, unscannable, skipped_cold, unscanned);
  if (hits.empty()) {
    std::string reply = "No matches found for: " + std::string(pattern);
    if (!partial.empty()) reply += "\n" + partial;
    return reply;
  }
  std::vector<std::string> lines = {"Search: " + std::string(pattern), "Matches: " + std::to_string(hits.size())};
  if (!partial.empty()) lines.push_back(partial);
  lines.push_back("");
  const std::size_t listed = listed_count(options.limit, hits.size());
  for (std::size_t i = 0; i < listed; ++i) {
    const auto& hit = hits[i];
    const std::string& content = hit.node->content;
    lines.push_back(std::to_string(i + 1) + ". [" + short_id(hit.node->id) + "] " +
                    upper(to_string(hit.node->epistemic.classification)));
    const std::size_t length = utf8_length(content);
    std::string snippet;
    if (length <= 80) {
      snippet = content;
    } else {
      const std::size_t begin = hit.start > 20 ? hit.start - 20 : 0;
      const std::size_t end = std::min(length, hit.end + 40);
      snippet = utf8_substr(content, begin, end - begin);
      if (begin > 0) snippet = "..." + snippet;
      if (end < length) snippet += "...";
    }
    lines.push_back("   " + snippet);
  }
  if (hits.size() > listed) lines.push_back("... and " + std::to_string(hits.size() - listed) + " more matches");
  return join_lines(lines);
}

std::string build_nodes_view(ViewHost& pipeline, std::optional<std::string_view> filter_type, std::int64_t limit) {
  if (pipeline.node_count() == 0) return "Memory graph is empty.";
  const std::string filter = py_strip(unicode_lower(filter_type.value_or("")));
  MemoryGraph& graph = pipeline.graph();
  std::vector<std::shared_ptr<MemoryNode>> nodes;
  std::string title;
  if (filter == "facts") {
    nodes = graph.get_facts();
    title = "Facts";
  } else if (filter == "assumptions") {
    nodes = graph.get_assumptions();
    title = "Assumptions";
  } else if (filter == "speculations") {
    nodes = graph.get_speculations();
    title = "Speculations";
  } else if (filter.empty()) {
    nodes = graph.all_nodes();
    title = "All Nodes";
  } else {
    return "Unknown filter: " + std::string(filter_type.value_or("")) + ". Use: facts, assumptions, speculations";
  }
  std::vector<std::string> lines = {title + ": " + std::to_string(nodes.size()), ""};
  const std::size_t listed = listed_count(limit, nodes.size());
  for (std::size_t i = 0; i < listed; ++i) {
    const auto& node = nodes[i];
    lines.push_back("[" + short_id(node->id) + "] " + upper(to_string(node->epistemic.classification)) + " (" +
                    format_percent(node->epistemic.confidence, 0) + "): " + preview(node->content, 50));
  }
  if (nodes.size() > listed) lines.push_back("... and " + std::to_string(nodes.size() - listed) + " more");
  return join_lines(lines);
}

namespace {

std::mutex& factory_mutex() {
  static std::mutex mutex;
  return mutex;
}

RecursiveRetrieverFactory& factory_slot() {
  static RecursiveRetrieverFactory factory;
  return factory;
}

}  // namespace

void set_recursive_retriever_factory(RecursiveRetrieverFactory factory) {
  std::lock_guard lock(factory_mutex());
  factory_slot() = std::move(factory);
}

RecursiveRetrievalResult run_recall_deep(ViewHost& pipeline, const std::string& query, std::int64_t max_passes,
                                         std::int64_t limit, bool use_llm, llm::LLMProvider* llm_provider,
                                         llm::RateLimiter* rate_limiter) {
  RecursiveRetrieverFactory factory;
  {
    std::lock_guard lock(factory_mutex());
    factory = factory_slot();
  }
  if (!factory) throw NoRecursiveRetrieverError("no recursive retriever is registered");
  RecursiveRetrievalConfig config;
  config.max_passes = std::clamp<std::int64_t>(max_passes, 1, 10);
  config.max_total_results = std::clamp<std::int64_t>(limit, 1, 100);
  config.enable_llm_refinement = use_llm;
  retrieval::GossipRetriever* gossip = pipeline.retriever();
  MemoryGraph& graph = pipeline.graph();
  auto retriever = factory(gossip, graph, use_llm ? llm_provider : nullptr, config, use_llm ? rate_limiter : nullptr);
  if (!retriever) throw NoRecursiveRetrieverError("the recursive retriever factory built nothing");
  return retriever->retrieve(query);
}

std::optional<Timestamp> parse_iso_or_none(std::string_view value) {
  if (value.empty()) return std::nullopt;
  std::string text;
  for (char c : value) {
    if (c == 'Z') {
      text += "+00:00";
    } else {
      text += c;
    }
  }
  return parse_iso(text);
}

std::int64_t filter_recall_deep_by_dates(ViewHost& pipeline, RecursiveRetrievalResult& result,
                                         std::string_view date_from, std::string_view date_to) {
  if (date_from.empty() && date_to.empty()) return 0;
  const auto lower = parse_iso_or_none(date_from);
  const auto upper_bound = parse_iso_or_none(date_to);
  std::vector<RecallDeepEntry> kept;
  std::int64_t dropped = 0;
  for (const auto& entry : result.nodes) {
    const auto node = pipeline.get_node(entry.node_id);
    if (!node || (lower && node->temporal.created_at < *lower) ||
        (upper_bound && node->temporal.created_at > *upper_bound)) {
      ++dropped;
      continue;
    }
    kept.push_back(entry);
  }
  result.nodes = std::move(kept);
  return dropped;
}

std::pair<std::string, std::vector<std::string>> format_recall_deep_result(
    ViewHost& pipeline, std::string_view query, const RecursiveRetrievalResult& result, std::int64_t limit,
    std::string_view fmt, const std::vector<std::string>* header_extra_lines,
    const std::vector<std::string>* compact_extra_lines) {
  const bool compact = fmt == "compact";
  const std::size_t shown = listed_count(limit, result.nodes.size());
  std::vector<std::string> accessed;
  for (std::size_t i = 0; i < shown; ++i) accessed.push_back(result.nodes[i].node_id);

  std::vector<std::string> lines;
  if (compact) {
    lines.push_back("Q: " + std::string(query) + " (" + std::to_string(result.total_passes) + " passes, " +
                    std::to_string(result.total_unique_nodes) + " unique, " +
                    format_percent(result.cluster_coverage, 0) + " coverage)");
    if (compact_extra_lines) lines.insert(lines.end(), compact_extra_lines->begin(), compact_extra_lines->end());
  } else {
    lines.push_back("Query: " + std::string(query));
    lines.push_back("Passes: " + std::to_string(result.total_passes) +
                    ", Unique results: " + std::to_string(result.total_unique_nodes));
    lines.push_back("Clusters: " + std::to_string(result.clusters_covered.size()) + "/" +
                    format_percent(result.cluster_coverage, 0) +
                    " coverage, Diversity: " + format_fixed(result.topic_diversity, 2));
    lines.push_back("Termination: " + result.termination_reason);
    lines.push_back("Volume: " + format_fixed(result.volume_achieved, 2));
    if (header_extra_lines) lines.insert(lines.end(), header_extra_lines->begin(), header_extra_lines->end());
    lines.push_back("");
    lines.push_back("Results:");
  }

  for (std::size_t i = 0; i < shown; ++i) {
    const auto& entry = result.nodes[i];
    const auto node = pipeline.get_node(entry.node_id);
    std::string content = entry.content;
    if (is_unreadable(content) && node && !node->content.empty()) content = node->content;
    const std::size_t cut = compact ? 40 : 80;
    if (utf8_length(content) > cut) content = utf8_cut(content, cut - 3) + "...";
    std::string class_word = "?";
    if (node) {
      class_word = upper(to_string(node->epistemic.classification));
      if (compact) class_word = utf8_cut(class_word, 4);
    }
    const std::string number = std::to_string(i + 1);
    const std::string activation = format_fixed(entry.activation, 3);
    if (compact) {
      lines.push_back(number + ". [" + short_id(entry.node_id) + "] " + class_word + " [" + activation + "] " +
                      content);
      continue;
    }
    std::string pass_label = "?";
    if (entry.found_in_passes && !entry.found_in_passes->empty()) {
      std::vector<std::string> numbers;
      for (auto pass : *entry.found_in_passes) numbers.push_back(std::to_string(pass));
      pass_label = "pass " + join(numbers, ",");
    }
    lines.push_back(number + ". [" + short_id(entry.node_id) + "] " + class_word + " (" + pass_label + ") [" +
                    activation + "]");
    lines.push_back("   " + content);
  }

  if (!compact) {
    lines.push_back("");
    lines.push_back("Pass Summary:");
    for (const auto& pass : result.passes) {
      std::string line = "  Pass " + std::to_string(pass.pass_number) + ": '" + preview(pass.query, 50) + "' -> " +
                         std::to_string(pass.new_node_ids.size()) + " new, " + std::to_string(pass.duplicate_count) +
                         " dup";
      if (pass.refinement_strategy && !pass.refinement_strategy->empty()) {
        line += " [" + *pass.refinement_strategy + "]";
      }
      if (pass.llm_used) line += " +LLM";
      lines.push_back(line);
    }
    if (result.horn_triggered) {
      lines.push_back("");
      lines.push_back("[Veroviv'a Vevo triggered: " + result.termination_reason + "]");
    }
  }
  return {join_lines(lines), accessed};
}

}  // namespace vorna::core
