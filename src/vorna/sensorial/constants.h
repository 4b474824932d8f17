#pragma once

// Named limits, weights and thresholds of the sensorial layer. Only
// ATTENTION_SENSORIAL_DOMAIN_BOOST is read in this system (by the attention
// allocator); the others are published with their values all the same.

namespace vorna::sensorial {

// Observations and the world model.
inline constexpr int MAX_OBSERVATIONS_PER_BATCH = 25;
inline constexpr double MIN_OBSERVATION_CONFIDENCE = 0.5;
inline constexpr int MAX_WORLD_MODEL_ENTITIES = 500;
inline constexpr int MAX_PROPERTIES_PER_ENTITY = 20;
inline constexpr int MODEL_ENTRY_MAX_AGE_HOURS = 168;
inline constexpr double CONFIDENCE_DECAY_PER_HOUR = 0.01;
inline constexpr double MIN_ENTRY_CONFIDENCE = 0.05;

// Deltas and their divergence grades. The significant grade shares the
// notable grade's 0.4.
inline constexpr int MAX_DELTAS_PER_CYCLE = 50;
inline constexpr double NEGLIGIBLE_DIVERGENCE_THRESHOLD = 0.1;
inline constexpr double MINOR_DIVERGENCE_THRESHOLD = 0.25;
inline constexpr double NOTABLE_DIVERGENCE_THRESHOLD = 0.4;
inline constexpr double SIGNIFICANT_DIVERGENCE_THRESHOLD = 0.4;
inline constexpr double CRITICAL_DIVERGENCE_THRESHOLD = 0.7;
inline constexpr int DELTA_LEARNING_INTERVAL_SECONDS = 300;
inline constexpr double NOVELTY_WEIGHT = 0.3;
inline constexpr double MISSING_PROPERTY_PENALTY = 0.1;

// Memory nodes and alerts per cycle.
inline constexpr int MAX_MEMORY_NODES_PER_CYCLE = 10;
inline constexpr int MAX_ALERTS_PER_CYCLE = 3;
inline constexpr double SIGNIFICANT_MEMORY_CONFIDENCE = 0.65;
inline constexpr double CRITICAL_MEMORY_CONFIDENCE = 0.85;

// Social and news input.
inline constexpr int MIN_SOCIAL_POST_LENGTH_FOR_OBSERVATION = 20;
inline constexpr double NEWS_TRUST_TO_CONFIDENCE_FACTOR = 0.8;

// Cross-modal conflicts.
inline constexpr int CROSS_MODAL_TIME_WINDOW_SECONDS = 30;
inline constexpr int MAX_CROSS_MODAL_CONFLICTS_PER_BATCH = 10;
inline constexpr double MIN_CROSS_MODAL_CONFIDENCE = 0.6;

// Fusion of sources.
inline constexpr int MIN_FUSION_SOURCES = 2;
inline constexpr double FUSION_AGREEMENT_BONUS = 0.1;
inline constexpr double FUSION_CONFLICT_PENALTY = 0.15;
inline constexpr int MAX_FUSION_SOURCES = 5;

// Temporal histories and profiles.
inline constexpr int MAX_TEMPORAL_HISTORY = 20;
inline constexpr int MIN_TEMPORAL_OBSERVATIONS = 3;
inline constexpr int OSCILLATION_REVERSAL_THRESHOLD = 3;
inline constexpr double SUDDEN_CHANGE_THRESHOLD = 0.6;
inline constexpr int MAX_TEMPORAL_PROFILES = 200;

// Attention weight of a domain named by a sensorial event.
inline constexpr double ATTENTION_SENSORIAL_DOMAIN_BOOST = 1.5;

// Simulations.
inline constexpr int MAX_SIMULATION_PROVIDERS = 5;
inline constexpr double MAX_SIMULATION_TIMEOUT_SECONDS = 10.0;
inline constexpr double MAX_SIMULATION_TIME_HORIZON = 3600.0;
inline constexpr double SIMULATION_CONFIDENCE_WEIGHT = 0.6;
inline constexpr double PROPERTY_BAG_CONFIDENCE_WEIGHT = 0.4;
inline constexpr int MAX_SIMULATION_REQUESTS_PER_CYCLE = 10;

}  // namespace vorna::sensorial
